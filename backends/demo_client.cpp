// backends/demo_client.cpp: the demo client, four fake units whose values follow the clock.
#include "backends/demo_client.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "backends/levels.hpp"
#include "base/clock.hpp"

namespace qv::backends {

namespace {

// One fake unit of the demo: its address, identity and the performers on its channels
// (channel n carries names[n - 1]).
struct DemoDevice {
    const char* ip;
    const char* model;
    const char* device_id;
    int channels;
    std::array<const char*, 3> names;
};

// The demo units, in the order they appear; the index feeds each channel's phase.
constexpr std::array<DemoDevice, 4> DEVS = {{
    {"10.10.21.10", "AD4D", "AD4D A", 2, {"Maya", "Jonas"}},
    {"10.10.19.78", "ULXD4Q", "ULXD4Q", 3, {"Priya", "Mateo", "Lena"}},
    {"10.10.20.40", "P10T", "PSM1000 Rack", 2, {"Kofi", "Sofia"}},
    {"10.10.22.30", "SLXD4", "SLXD4 B", 1, {"Ravi"}},
}};

// Returns `a` modulo `n`, never negative.
std::int64_t _mod(std::int64_t a, std::int64_t n) { return ((a % n) + n) % n; }

// Returns `value` truncated toward zero and clamped to 0..100.
int _level(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 100.0) return 100;
    return static_cast<int>(value);
}

// Returns a card of an in-ear transmitter (P10T) at whole second `secs`.
ChannelCard _iem_card(const char* name, int channel, std::int64_t secs) {
    ChannelCard card;
    card.name = name;
    card.frequency = Frequency{(560 + channel) * 1000 + 400};
    card.iem = true;
    card.on_air = !(channel == 2 && _mod(secs, 20) < 5);  // channel 2 goes off air 5 s in 20
    card.tx_power = "100 mW";
    card.battery = NA;
    card.q_level = NA;
    card.online = true;
    return card;
}

// Returns a card of a receiver channel of unit `i` at time `t` (whole second `secs`).
ChannelCard _rx_card(const DemoDevice& dev, int i, int channel, bool online, double t,
                     std::int64_t secs) {
    const std::string_view model = dev.model;
    const double ph = 2 * i + channel;
    double rf = 87 + 4 * std::sin(t / 17 + ph) + 1.2 * std::sin(t / 2.6 + ph);
    double af = 54 + 20 * std::fabs(std::sin(t / 1.9 + ph)) + 8 * std::sin(t / 0.7 + 1.7 * ph);
    int battery = 4;
    if (model == "ULXD4Q" && channel == 2 && _mod(secs, 28) < 4) {
        rf = 11 + 4 * std::sin(3 * t);  // the RF-dropout channel
    }
    if (model == "ULXD4Q" && channel == 1) {  // the low-battery channel, clipping now and then
        battery = 1;
        if (_mod(secs, 18) < 3) af = 98 + std::sin(5 * t);
    }

    ChannelCard card;
    card.name = dev.names[channel - 1];
    card.frequency = Frequency{(506 + 2 * i + channel) * 1000 + 150};
    card.rf_level = _level(rf);
    card.audio_level = _level(af);
    card.battery = battery;
    card.battery_runtime = Reading{battery * 90};
    if (model == "AD4D") {
        const int q = static_cast<int>(rf / 20) + 1;
        card.q_level = q < 1 ? 1 : (q > 5 ? 5 : q);
    } else {
        card.q_level = NA;
    }
    card.online = online;
    if (model == "ULXD4Q" || model == "SLXD4") {
        card.rf_dbm = static_cast<int>(std::nearbyint(-95.0 + *card.rf_level * 25.0 / 100.0));
    }
    if (model == "ULXD4Q") {
        card.antenna = *card.rf_level < 15 ? "XX" : (channel == 1 ? "AX" : "XB");
    }
    return card;
}

}  // namespace

StatusMap FakeClient::get_status() const { return get_status_at(epoch_seconds()); }

StatusMap FakeClient::get_status_at(double t) const {
    const auto secs = static_cast<std::int64_t>(t);  // truncated toward zero
    StatusMap status;
    for (int i = 0; i < static_cast<int>(DEVS.size()); ++i) {
        const DemoDevice& dev = DEVS[i];
        const std::string_view model = dev.model;
        Device device;
        device.ip = dev.ip;
        device.demo = true;
        device.model = dev.model;
        device.device_id = dev.device_id;
        if (model == "P10T") {
            device.online = true;
        } else {
            device.online = !(model == "SLXD4" && _mod(secs, 40) >= 30);  // offline 10 s in 40
        }
        for (int channel = 1; channel <= dev.channels; ++channel) {
            device.channels[channel] = model == "P10T"
                                           ? _iem_card(dev.names[channel - 1], channel, secs)
                                           : _rx_card(dev, i, channel, device.online, t, secs);
        }
        status.push_back(std::move(device));
    }
    return status;
}

bool FakeClient::identify(const std::string& /*ip*/, std::optional<int> /*channel*/) {
    return true;
}

}  // namespace qv::backends
