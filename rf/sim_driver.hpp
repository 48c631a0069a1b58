// rf/sim_driver.hpp: the built-in analyser simulator the RF monitor uses in demo mode: a noisy
// floor, a few fixed ambient signals, a carrier on every channel being looked at and one
// planted interferer next to the lowest channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rf/analyser.hpp"

namespace qv::rf {

// A fixed signal on the simulated air.
struct AmbientSignal {
    std::int64_t centre_hz;
    double peak_dbm;
    std::int64_t half_width_hz;
};

// What the simulated air always holds: three narrow signals and one wide TV-like block.
constexpr std::array<AmbientSignal, 4> SIM_AMBIENT = {{
    {497600000, -73.0, 240000},
    {534000000, -68.0, 3100000},
    {551400000, -79.0, 200000},
    {585200000, -76.0, 300000},
}};

// The simulated analyser. Its detect always succeeds and its close does nothing; levels move
// slowly with the wall clock. Only the monitor's worker uses it.
class SimDriver : public AnalyserDriver {
public:
    std::string_view name() const override { return "simulated"; }
    std::optional<std::string> detect(ProbeCounts* attempts) override;
    // Returns `points` evenly spaced points from start_hz to stop_hz.
    Trace sweep(std::int64_t start_hz, std::int64_t stop_hz, int points) override;
    void close() noexcept override {}

    // Sets the channel that gets an interferer planted 180 kHz above it (none: no interferer).
    void set_victim(std::optional<std::int64_t> hz) { victim_ = hz; }
    // Sets the channels whose own carriers appear in the next sweeps.
    void set_window_targets(std::vector<std::int64_t> hz) { window_targets_ = std::move(hz); }

    // The same sweep at wall-clock time `t` seconds (tests).
    Trace sweep_at(std::int64_t start_hz, std::int64_t stop_hz, int points, double t) const;

private:
    std::optional<std::int64_t> victim_;
    std::vector<std::int64_t> window_targets_;
};

}  // namespace qv::rf
