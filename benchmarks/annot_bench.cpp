// benchmarks/annot_bench.cpp: the annotation share of a /status poll on the 256-channel rig with
// a photo (and a face box) on every card: the photo and frame maps once the frames are cached,
// the whole annotation step, and the lean and full /status replies around it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/data_dir.hpp"
#include "benchmarks/bench_main.hpp"
#include "benchmarks/rig.hpp"
#include "server/annot_routes.hpp"
#include "server/cardela.hpp"
#include "server/state_api.hpp"
#include "show/annotations.hpp"

namespace qv::bench {
namespace {

backends::StatusMap RIG_STATUS;
Json LINKS = Json::object();

// photos_map + frames_map as a poll runs them, frames already cached.
void _photos_frames(benchmark::State& state) {
    std::size_t frames = 0;
    for (auto _ : state) {
        const Json photos = show::photos_map(false);
        const Json framed = show::frames_map(photos, LINKS, false);
        frames = framed.size();
        benchmark::DoNotOptimize(framed);
    }
    state.counters["frames"] = static_cast<double>(frames);
}

// The first poll after start: every frame read from its file.
void _frames_cold(benchmark::State& state) {
    const Json photos = show::photos_map(false);
    for (auto _ : state) {
        show::clear_frame_cache_for_test();
        benchmark::DoNotOptimize(show::frames_map(photos, LINKS, false));
    }
}

void _notes(benchmark::State& state, bool full) {
    for (auto _ : state) {
        server::CardNotes notes = server::card_notes(RIG_STATUS, full);
        benchmark::DoNotOptimize(notes);
    }
}

void _status(benchmark::State& state, bool lean) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text =
            server::status_reply(true, lean ? std::to_string(STATIC_REV.load()) : "");
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    using namespace qv;
    using namespace qv::bench;
    std::string folder = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    DATA_DIR = folder;
    server::DEMO = true;  // the rig stands in as the demo client
    const auto rig = std::make_shared<RigClient>();
    server::DEMO_CLIENT = rig;
    RIG_STATUS = rig->get_status();

    // A framed portrait on every card, a label on every card, and every eighth card an IEM
    // following the card before it.
    const std::optional<std::string> face = show::demo_face_bytes("10_10_21_10_1");
    if (!face) {
        std::fprintf(stderr, "no demo face beside the program\n");
        return 1;
    }
    Json labels = Json::object();
    int cards = 0;
    std::string previous;
    for (const backends::Device& device : RIG_STATUS) {
        for (const auto& [channel, card] : device.channels) {
            const std::string address = backends::card_address(device.ip, channel);
            show::save_photo(address, *face);
            labels[address] = "Performer " + std::to_string(++cards);
            if (cards % 8 == 0 && !previous.empty()) LINKS[address] = previous;
            previous = address;
        }
    }
    show::save_labels(labels);
    show::save_iemlinks(LINKS);
    std::printf("rig: %d cards, each with a framed photo; %zu IEM links\n", cards, LINKS.size());

    benchmark::RegisterBenchmark("photos_frames_cached/rig", _photos_frames)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("frames_cold/rig", _frames_cold)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("card_notes_lean/rig", _notes, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("card_notes_full/rig", _notes, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("status_same_photos/rig", _status, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("status_full_photos/rig", _status, false)
        ->Unit(benchmark::kMicrosecond);

    const int code = run_benchmarks(argc, argv);
    server::DEMO_CLIENT.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}
