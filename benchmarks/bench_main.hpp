// benchmarks/bench_main.hpp: running the registered benchmarks the way ./bench reads them.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace qv::bench {

// Runs every registered benchmark, ten repetitions reported as aggregates (median, spread)
// unless the command line says otherwise: later flags win. Returns the exit code: 1 for an
// unrecognised argument.
inline int run_benchmarks(int argc, char** argv) {
    std::vector<char*> args = {argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=10", "--benchmark_min_time=0.2",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& flag : defaults) args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qv::bench
