// rf/rf_monitor_internal.hpp: the RF monitor's window planning, intermod products, thinning and
// risk hold, shared with its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rf/analyser.hpp"
#include "rf/rf_monitor.hpp"

namespace qv::rf {

// One channel window: the span to sweep and the channels analysed in it.
struct Window {
    std::int64_t start_hz = 0;
    std::int64_t stop_hz = 0;
    std::vector<std::int64_t> targets;
    bool operator==(const Window&) const = default;
};

// Returns the channel windows of the frequencies, ascending: a frequency at most 2 * window_hz
// above the previous one joins its window; each window reaches window_hz beyond its first and
// last frequency.
std::vector<Window> _cluster(std::vector<std::int64_t> freqs_hz, std::int64_t window_hz);

// Returns the distinct third-order products 2a - b (every ordered pair of distinct carriers)
// and a + b - c (every triple) of the carriers that lie in [lo_hz, hi_hz] and above zero,
// ascending.
std::vector<std::int64_t> _intermod_products(const std::vector<std::int64_t>& carriers_hz,
                                             std::int64_t lo_hz, std::int64_t hi_hz);

// Returns the third-order products 2a - b and a + b - c of distinct carriers (ascending) that
// a sweep of `window_targets` can find: within `guard_hz` of a window target and more than
// `occupied_hz` from every carrier (those are the operator's own signals). Products less than
// 1 kHz apart count once, as the lowest of them. Only products inside the window are ever
// formed, so a wide rig costs the pairs and the products near the window, never every triple
// kept in memory.
std::vector<std::int64_t> _window_intermod(std::vector<std::int64_t> carriers_hz,
                                           std::vector<std::int64_t> window_targets_hz,
                                           std::int64_t guard_hz, std::int64_t occupied_hz);

// Returns at most `n` values 0..100: every ceil(size / n)-th level of the trace, scaled
// between the trace's lowest (0) and highest (100) level.
std::vector<int> _downsample(const Trace& trace, std::size_t n);

// Returns the overview of a non-empty trace of `band`: the band, the lowest and highest level
// and each point as whole hertz, all levels to 0.1 dB.
OverviewTrace _overview_of(const Trace& trace, HzRange band);

// Key -> (last raw risk, sweeps in a row with it).
using RiskHold = std::map<std::string, std::pair<Risk, int>>;

// Returns the risk to report for a raw risk of the channel `key` and records it: a risk other
// than clear shows from its RISK_HOLD_SWEEPS-th sweep in a row.
Risk _hold_risk(RiskHold& hold, const std::string& key, Risk raw);

}  // namespace qv::rf
