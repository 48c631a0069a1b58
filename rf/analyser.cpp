// rf/analyser.cpp: the peak-keeping thinning of traces.
#include "rf/analyser.hpp"

#include <algorithm>

namespace qv::rf {

// Thins a trace by cutting its indexes into bins of a fractional step and copying the strongest
// point of each. Ten points thinned to 4 give a step of 2.5 and the bins 0-1, 2-4, 5-6 and 7-9.
Trace _peak_decimate(const Trace& trace, std::size_t points) {
    if (points == 0 || trace.size() <= points) return trace;
    const double step = static_cast<double>(trace.size()) / static_cast<double>(points);
    Trace out;
    out.reserve(points);
    for (std::size_t i = 0; i < points; ++i) {
        const auto first = static_cast<std::size_t>(static_cast<double>(i) * step);
        const auto next = static_cast<std::size_t>(static_cast<double>(i + 1) * step);
        const std::size_t end = std::min(trace.size(), std::max(next, first + 1));
        std::size_t best = first;
        for (std::size_t k = first + 1; k < end; ++k) {
            if (trace[k].dbm > trace[best].dbm) best = k;
        }
        out.push_back(trace[best]);
    }
    return out;
}

}  // namespace qv::rf
