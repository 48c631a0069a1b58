// benchmarks/qr_bench.cpp: the phone link's QR code as /qr sends it: encoding the modules and
// writing the PNG (deflate level 9), for a typical link and a long one; the PNG size in bytes.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "benchmarks/bench_main.hpp"
#include "server/pairing.hpp"

namespace qv::bench {
namespace {

void _qr(benchmark::State& state, const std::string& link) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::optional<std::string> png = server::_qr_png(link);
        if (!png) {
            state.SkipWithError("not encodable");
            return;
        }
        bytes = png->size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(_qr, phone_link,
                  std::string("http://192.168.100.200:1176/?k=rWZawGy2bBvVyhkQFDkRkQ-G"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(_qr, keyless_host, std::string("http://10.0.0.4:1176/"))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::run_benchmarks(argc, argv); }
