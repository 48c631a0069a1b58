// benchmarks/show_bench.cpp: show files and scenes at show scale: 256 cards, a 200 KB photo on
// each and 20 scenes. Prints the median time of saving and opening the show with the file's size
// against the photos' own, and the time from a scene recall until /status shows that scene.
// Then, on the 256-channel rig with 250 photos of 1 MB, the /status build time (p50, p99,
// longest) while a scene is saved, recalled and the show autosaved.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backends/demo_client.hpp"
#include "base/data_dir.hpp"
#include "benchmarks/rig.hpp"
#include "benchmarks/stats.hpp"
#include "server/cardela.hpp"
#include "server/settings.hpp"
#include "server/state_api.hpp"
#include "show/annotations.hpp"
#include "show/blobs.hpp"
#include "show/scenes.hpp"
#include "show/show_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CARDS = 256;
constexpr std::size_t PHOTO_BYTES = 200 * 1024;
constexpr int SCENES = 20;
constexpr int RUNS = 5;

double _ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string _photo(std::mt19937& rng) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    bytes.resize(PHOTO_BYTES);
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
    return bytes;
}

// Builds /status on the rig over and over while `work` runs on another thread; prints p50, p99
// and the longest time. Returns false when `work` failed or p99 missed the 50 ms target.
bool _polls_during(const char* what, const std::function<bool()>& work) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread worker([&] {
        ok = work();
        done.store(true);
    });
    std::vector<double> ms;
    while (!done.load()) {
        const auto t0 = Clock::now();
        (void)qv::server::status_reply(true, "");
        ms.push_back(_ms(t0));
    }
    worker.join();
    const double p99 = qv::bench::quantile(ms, 0.99);
    std::printf("  %-9s /status p50 %6.2f ms  p99 %6.2f ms  longest %7.2f ms  (%zu polls)%s\n",
                what, qv::bench::quantile(ms, 0.5), p99, qv::bench::quantile(ms, 1.0), ms.size(),
                ok ? "" : "  FAILED");
    return ok && p99 < 50.0;
}

// The rig's 256 channels, 250 photos of 1 MB, one scene: /status while it is saved, recalled
// and autosaved. Returns false when a target was missed.
bool _status_during_photo_work(const fs::path& dir) {
    using namespace qv;
    fs::remove_all(dir);
    fs::create_directories(dir);
    DATA_DIR = dir;
    server::DEMO_CLIENT = std::make_shared<bench::RigClient>();
    std::mt19937 rng(11);
    std::string bytes = _photo(rng);
    bytes.resize(1'000'000);
    fs::create_directories(dir / "photos");
    for (int i = 0; i < 250; ++i) {
        bytes[10] = static_cast<char>(i);  // each photo its own bytes
        std::FILE* f = std::fopen(
            (dir / "photos" / ("10_30_0_" + std::to_string(i) + "_1.jpg")).c_str(), "wb");
        if (f == nullptr) return false;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    (void)server::status_reply(true, "");  // warm
    std::printf("256-channel rig, 250 photos of 1 MB (target: /status p99 < 50 ms)\n");
    bool ok = _polls_during("save", [] { return show::save_snapshot("Big"); });
    ok = _polls_during("recall", [] { return show::load_snapshot("Big"); }) && ok;
    ok = _polls_during("autosave", [] { return show::autosave(true); }) && ok;
    return ok;
}

}  // namespace

int main() {
    using namespace qv;
    const fs::path dir =
        fs::temp_directory_path() / ("qv-show-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    DATA_DIR = dir;
    server::DEMO.store(true);  // /status reads the demo client: no network
    server::DEMO_CLIENT = std::make_shared<backends::FakeClient>();
    std::mt19937 rng(7);
    Json labels = Json::object();
    for (int i = 0; i < CARDS; ++i) {
        const std::string key =
            "10.20." + std::to_string(i / 4) + "." + std::to_string(10 + i % 4) + ":1";
        labels[key] = "Performer " + std::to_string(i);
        (void)show::save_photo(key, _photo(rng));
    }
    show::save_labels(labels);
    for (int s = 1; s <= SCENES; ++s) (void)show::save_snapshot("Scene " + std::to_string(s));

    const fs::path file = dir / "bench.qvl";
    std::vector<double> save_ms, open_ms, recall_ms;
    for (int r = 0; r < RUNS; ++r) {
        const auto t0 = Clock::now();
        if (!show::save_show_to(file).ok) return 1;
        save_ms.push_back(_ms(t0));
    }
    const double size_mb = static_cast<double>(fs::file_size(file)) / 1e6;
    const double photos_mb = static_cast<double>(CARDS * PHOTO_BYTES) / 1e6;
    for (int r = 0; r < 3; ++r) {
        show::new_show();
        const auto t0 = Clock::now();
        if (!show::open_show_from(file).ok) return 1;
        open_ms.push_back(_ms(t0));
    }
    (void)server::status_reply(true, "");  // warm
    for (int r = 0; r < RUNS * 2; ++r) {
        const std::string name = "Scene " + std::to_string(1 + r % SCENES);
        const auto t0 = Clock::now();
        if (!show::load_snapshot(name)) return 1;
        const std::string reply = server::status_reply(false, "");
        if (reply.find("\"current_scene\":{\"name\":\"" + name + "\"") == std::string::npos)
            return 1;
        recall_ms.push_back(_ms(t0));
    }
    std::printf("show of %d cards, %zu KB photo each, %d scenes\n", CARDS, PHOTO_BYTES / 1024,
                SCENES);
    std::printf("  save   median %8.1f ms  (%d runs)\n", qv::bench::quantile(save_ms, 0.5), RUNS);
    std::printf("  open   median %8.1f ms  (3 runs, includes writing %d scene folders)\n",
                qv::bench::quantile(open_ms, 0.5), SCENES);
    std::printf("  file   %.1f MB for %.1f MB of photos (x%.2f; base64 alone is x1.33)\n", size_mb,
                photos_mb, size_mb / photos_mb);
    std::printf("  recall median %8.1f ms  until the next /status names the scene (%d runs)\n",
                qv::bench::quantile(recall_ms, 0.5), RUNS * 2);
    const bool polls_ok = _status_during_photo_work(dir / "rig");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return polls_ok ? 0 : 1;
}
