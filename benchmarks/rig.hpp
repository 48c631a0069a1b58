// benchmarks/rig.hpp: the benchmark rig, a backend of N receivers × M channels of animated
// fake gear at show scale. Linked only into the benchmark programs, never into the product.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend.hpp"

namespace qv::bench {

constexpr int RIG_DEVICES = 64;
constexpr int RIG_CHANNELS = 4;  // 64 × 4 = 256 channels, a large show

// N four-channel Shure-style receivers (ULXD4Q and AD4Q in turn) whose values follow the clock
// like the demo client's: RF and audio levels, dBm, quality and antennas move on every call
// (a call counter adds meter noise, so two calls in the same microsecond still differ),
// battery bars and run times drain once a second, a few channels drop out now and then and a
// few units go off line 10 s in 40. Each get_status builds a fresh copy.
// Thread-safety: any member may be called from any thread (the layout is fixed at
// construction; the call counter is atomic).
class RigClient final : public backends::Backend {
public:
    // Lays out `devices` units of `channels` channels each (both at least 1).
    explicit RigClient(int devices = RIG_DEVICES, int channels = RIG_CHANNELS);

    // Does nothing: the rig computes its values on each call.
    void start_polling() override {}
    // Returns the rig's status map at the current wall-clock time.
    backends::StatusMap get_status() const override;
    // Returns the rig's status map at `t` seconds since the epoch (fractional).
    backends::StatusMap get_status_at(double t) const;
    // Always true: the rig pretends every unit flashes.
    bool identify(const std::string& /*ip*/, std::optional<int> /*channel*/) override {
        return true;
    }

    // Returns how many channels the rig has in all.
    int channel_count() const { return static_cast<int>(units_.size()) * channels_; }

private:
    // One unit's fixed identity and the names on its channels.
    struct Unit {
        std::string ip;
        std::string model;
        std::string device_id;
        std::string cid;
        std::vector<std::string> names;  // channel n carries names[n - 1]
        bool flaps = false;              // goes off line 10 s in 40
    };

    std::vector<Unit> units_;
    int channels_;
    mutable std::atomic<std::uint64_t> calls_{0};
};

}  // namespace qv::bench
