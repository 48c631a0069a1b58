// rf/sim_driver.cpp: the simulated analyser's sweep.
#include "rf/sim_driver.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"

namespace qv::rf {

namespace {

// A bell of `peak` dBm that has fallen 66 dB at distance `reach` from its centre.
double _hay(double d, double peak, double reach) { return peak - 66.0 * (d / reach) * (d / reach); }

}  // namespace

std::optional<std::string> SimDriver::detect(ProbeCounts* /*attempts*/) {
    return "RF analyzer (simulated)";
}

Trace SimDriver::sweep(std::int64_t start_hz, std::int64_t stop_hz, int points) {
    return sweep_at(start_hz, stop_hz, points, epoch_seconds());
}

Trace SimDriver::sweep_at(std::int64_t start_hz, std::int64_t stop_hz, int points, double t) const {
    const double start = static_cast<double>(start_hz);
    // Dividing by one less than the count puts the first point on start_hz and the last on
    // stop_hz: 401 points over 4 MHz are 10 kHz apart. A single point would divide by zero without
    // the max.
    const double step = static_cast<double>(stop_hz - start_hz) / std::max(1, points - 1);
    std::optional<double> planted;
    // The range test looks at the channel, not the interferer, so a victim exactly at stop_hz
    // shows only the lower side of its bell.
    if (victim_ && start_hz <= *victim_ && *victim_ <= stop_hz) {
        planted = static_cast<double>(*victim_ + 180000);
    }
    Trace trace;
    trace.reserve(static_cast<std::size_t>(std::max(0, points)));
    for (int i = 0; i < points; ++i) {
        const double fr = start + i * step;
        // The three waves add up to 5.4 dB at most, so the floor stays between -109.4 and -98.6
        // dBm.
        double level = -104.0 + 2.0 * std::sin(fr / 6000000.0 + 0.3 * t) +
                       1.3 * std::sin(fr / 730000.0 + t) + 2.1 * std::sin(fr * 3.1e-06 + 1.7 * i);
        for (std::int64_t target : window_targets_) {
            const double d = std::abs(fr - static_cast<double>(target));
            // Signals overlay by maximum, not by sum. At the 600 kHz cut-off the bell is already
            // near -121 dBm, under the floor, so no step shows.
            if (d < 600000.0) level = std::max(level, _hay(d, -33.0, 520000.0));
        }
        for (const AmbientSignal& row : SIM_AMBIENT) {
            const double d = std::abs(fr - static_cast<double>(row.centre_hz));
            const auto half = static_cast<double>(row.half_width_hz);
            // Wide rows get a rippling flat top with sharp edges; narrow ones get a bell.
            if (row.half_width_hz > 1000000 && d < half) {
                level = std::max(level, row.peak_dbm + 2.5 * std::sin(fr / 200000.0 + t));
            } else if (row.half_width_hz <= 1000000 && d < 3.0 * half) {
                level = std::max(level, _hay(d, row.peak_dbm, 2.2 * half));
            }
        }
        if (planted) {
            const double d = std::abs(fr - *planted);
            if (d < 300000.0) level = std::max(level, _hay(d, -46.0, 240000.0));
        }
        trace.push_back({fr, level});
    }
    return trace;
}

}  // namespace qv::rf
