// benchmarks/state_bench.cpp: building and serialising one reply of each state feed (/status full
// and static_same, /meters, /api/v1/state) on the demo client and on the 256-channel rig.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/demo_client.hpp"
#include "base/data_dir.hpp"
#include "base/json.hpp"
#include "benchmarks/bench_main.hpp"
#include "benchmarks/rig.hpp"
#include "monitor/alerts.hpp"
#include "server/cardela.hpp"
#include "server/state_api.hpp"

namespace qv::bench {
namespace {

using Client = std::shared_ptr<backends::Backend>;

// Runs `reply` once per iteration with `client` as the current client; records the size of
// the last reply's text.
template <typename Reply>
void _run(benchmark::State& state, const Client& client, Reply reply) {
    server::DEMO_CLIENT = client;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = reply();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void _status_full(benchmark::State& state, const Client& client) {
    _run(state, client, [] { return server::status_reply(true); });
}

void _status_same(benchmark::State& state, const Client& client) {
    _run(state, client, [] {
        const std::string rev = std::to_string(STATIC_REV.load());
        return server::status_reply(true, rev);
    });
}

void _meters(benchmark::State& state, const Client& client) {
    _run(state, client, [] { return server::meters(); });
}

void _api_state(benchmark::State& state, const Client& client) {
    _run(state, client, [] { return server::api_state(); });
}

// The backend's own share: the fresh copy every request starts from.
void _get_status(benchmark::State& state, const Client& client) {
    for (auto _ : state) {
        backends::StatusMap status = client->get_status();
        benchmark::DoNotOptimize(status);
    }
}

// One alert tick of the history logger: flags_for and _maybe_notify for every channel. The
// status maps are taken beforehand, 2 s apart as the logger ticks, so the state machine sees
// flags come and go.
void _alerts_tick(benchmark::State& state, const Client& client) {
    const auto& rig = static_cast<const RigClient&>(*client);
    std::vector<backends::StatusMap> ticks;
    for (int i = 0; i < 32; ++i) ticks.push_back(rig.get_status_at(1.8e9 + 2.0 * i));
    monitor::AlertMachine alerts([](const std::string&, const std::string&) {});
    std::size_t tick = 0;
    double now = 1.8e9;
    for (auto _ : state) {
        const backends::StatusMap& status = ticks[tick++ % ticks.size()];
        const monitor::Thresholds set = monitor::thresholds();
        for (const backends::Device& device : status) {
            for (const auto& [channel, card] : device.channels) {
                alerts._maybe_notify(backends::card_address(device.ip, channel), card,
                                     monitor::flags_for(card, set), now);
            }
        }
        now += 2.0;
    }
}

void _register(const char* name, void (*fn)(benchmark::State&, const Client&),
               const Client& client) {
    benchmark::RegisterBenchmark(name, fn, client)->Unit(benchmark::kMicrosecond);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    using namespace qv::bench;
    std::string folder = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    qv::DATA_DIR = folder;
    qv::server::DEMO = true;

    const Client demo = std::make_shared<qv::backends::FakeClient>();
    const auto show = std::make_shared<RigClient>();
    const Client rig = show;
    std::printf("demo: 4 units, 8 channels; rig: %d units, %d channels\n", RIG_DEVICES,
                show->channel_count());

    _register("status_full/demo", _status_full, demo);
    _register("status_full/rig", _status_full, rig);
    _register("status_same/demo", _status_same, demo);
    _register("status_same/rig", _status_same, rig);
    _register("meters/demo", _meters, demo);
    _register("meters/rig", _meters, rig);
    _register("api_state/demo", _api_state, demo);
    _register("api_state/rig", _api_state, rig);
    _register("get_status/demo", _get_status, demo);
    _register("get_status/rig", _get_status, rig);
    _register("alerts_tick/rig", _alerts_tick, rig);

    const int code = run_benchmarks(argc, argv);
    qv::server::DEMO_CLIENT.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}
