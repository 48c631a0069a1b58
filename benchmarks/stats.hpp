// benchmarks/stats.hpp: the figures the benchmark programs print from their samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv::bench {

// Returns the value at fraction `q` (0..1) of the sorted `values`, nearest rank (0.5: the
// middle one, the upper of the two middle ones for an even count); 0 for no values.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

}  // namespace qv::bench
