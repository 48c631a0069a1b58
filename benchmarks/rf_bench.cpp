// benchmarks/rf_bench.cpp: the RF coordination work at show scale: one channel's suggestions with
// 24, 96 and 200 carriers in use (every two- and three-carrier product checked), one RF monitor
// pass's intermodulation products for a window, and the TV channels around a ZIP with the tables
// warm (the tables' first read is timed once as `tv_tables_load`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/data_dir.hpp"
#include "benchmarks/bench_main.hpp"
#include "rf/rf_monitor_internal.hpp"
#include "rf/tvlookup.hpp"
#include "rf/usband.hpp"

namespace qv::bench {
namespace {

// `n` carriers on a 25 kHz raster spread irregularly over 470-608 MHz, as a coordinated rig is.
std::vector<std::int64_t> _carriers(int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(470000000 +
                      25000LL * ((static_cast<long long>(i) * i * 7919 + i * 31) % 5520));
    }
    return out;
}

void _suggest(benchmark::State& state) {
    const std::vector<std::int64_t> in_use = _carriers(static_cast<int>(state.range(0)));
    std::size_t picks = 0;
    for (auto _ : state) {
        const std::vector<rf::Suggestion> found =
            rf::suggest_frequencies("ULXD4Q", 500125000, in_use, {15, 18, 27});
        picks = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["picks"] = static_cast<double>(picks);
}
BENCHMARK(_suggest)->Arg(24)->Arg(96)->Arg(200)->Unit(benchmark::kMillisecond);

// The products one monitor pass forms for the window around one channel of the rig.
void _pass_products(benchmark::State& state) {
    const std::vector<std::int64_t> rig = _carriers(static_cast<int>(state.range(0)));
    const std::vector<std::int64_t> window = {rig[rig.size() / 2]};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            rf::_window_intermod(rig, window, rf::GUARD_KHZ * 1000, rf::OCCUPIED_KHZ * 1000));
    }
}
BENCHMARK(_pass_products)->Arg(200)->Arg(256)->Unit(benchmark::kMillisecond);

void _active_channels(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rf::active_channels(std::nullopt, std::nullopt, "59901"));
}
BENCHMARK(_active_channels)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    qv::rf::set_resource_dir(qv::_resource("tvdata").parent_path());
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = qv::rf::load_tables();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("tv_tables_load (cold): %.1f ms%s\n", ms, loaded ? "" : " (tables missing!)");
    return qv::bench::run_benchmarks(argc, argv);
}
