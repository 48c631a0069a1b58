// benchmarks/rig.cpp: the benchmark rig's layout and its clock-driven values.
#include "benchmarks/rig.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "backends/levels.hpp"
#include "base/clock.hpp"

namespace qv::bench {

using backends::ChannelCard;
using backends::Device;
using backends::Frequency;
using backends::NA;
using backends::Reading;
using backends::StatusMap;

namespace {

// Performers of a large show; past the end of the list a name repeats with a number.
constexpr std::array<const char*, 48> PERFORMERS = {
    "Maya",   "Jonas", "Priya", "Mateo", "Lena",  "Kofi",  "Sofia", "Ravi",  "Amara", "Elias",
    "Noor",   "Tomas", "Yuki",  "Ines",  "Dario", "Freya", "Omar",  "Clara", "Hugo",  "Zara",
    "Felix",  "Aiko",  "Bruno", "Leila", "Marco", "Nadia", "Oskar", "Rosa",  "Samir", "Thea",
    "Viktor", "Wren",  "Ada",   "Basil", "Cora",  "Dev",   "Esme",  "Finn",  "Gia",   "Hana",
    "Ivo",    "Juno",  "Kai",   "Luca",  "Mira",  "Nico",  "Otto",  "Pia"};

constexpr int RUNTIME_FULL_MIN = 600;  // a full pack's run time; drains one minute a second

// Returns `a` modulo `n`, never negative.
std::int64_t _mod(std::int64_t a, std::int64_t n) { return ((a % n) + n) % n; }

// Returns `value` truncated toward zero and clamped to 0..100.
int _level(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 100.0) return 100;
    return static_cast<int>(value);
}

// Returns meter noise of -3..3 for call `call` on channel `index`.
int _noise(std::uint64_t call, int index) {
    std::uint64_t x = call * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index) * 40503U;
    x ^= x >> 29;
    return static_cast<int>(x % 7) - 3;
}

// Returns the name on channel `index` (from 0, across the whole rig).
std::string _name(int index) {
    char text[32];
    const int n = static_cast<int>(PERFORMERS.size());
    if (index % 4 == 3) {
        std::snprintf(text, sizeof text, "Ch %d", index + 1);  // an unnamed spare
    } else if (index < n) {
        std::snprintf(text, sizeof text, "%s", PERFORMERS[index]);
    } else {
        std::snprintf(text, sizeof text, "%s %d", PERFORMERS[index % n], index / n + 1);
    }
    return text;
}

// Returns a card of channel `index` (from 0, across the rig) of a unit of `model` at time `t`
// (whole second `secs`) for call `call`.
ChannelCard _card(const std::string& model, const std::string& name, int index, bool online,
                  double t, std::int64_t secs, std::uint64_t call) {
    const bool ad = model == "AD4Q";
    const double ph = 0.7 * index;
    double rf = 80 + 10 * std::sin(t / 17 + ph) + 3 * std::sin(t / 2.6 + ph);
    double af = 45 + 25 * std::fabs(std::sin(t / 1.9 + ph)) + 8 * std::sin(t / 0.7 + 1.7 * ph);
    af += _noise(call, index);
    rf += _noise(call + 1, index) / 3.0;
    if (index % 17 == 3 && _mod(secs + index, 30) < 3) rf = 11 + 4 * std::sin(3 * t);  // dropout
    if (index % 19 == 7 && _mod(secs, 18) < 3) af = 98 + std::sin(5 * t);              // clipping

    ChannelCard card;
    card.name = name;
    card.frequency = Frequency{470125 + 350 * index};
    card.online = online;
    card.rf_level = _level(rf);
    card.audio_level = _level(af);
    card.rf_dbm = static_cast<int>(std::nearbyint(-100.0 + *card.rf_level * 0.6));
    const int runtime = RUNTIME_FULL_MIN - static_cast<int>(_mod(secs + 37 * index, 600));
    card.battery_runtime = Reading{runtime};
    card.battery = (runtime * 5 + RUNTIME_FULL_MIN - 1) / RUNTIME_FULL_MIN;  // bars, rounded up
    if (ad) {
        card.q_level = std::clamp(static_cast<int>(rf / 20) + 1, 1, 5);
        card.battery_type = "LION";
    } else {
        card.q_level = NA;
        card.battery_type = "ALKA";
    }
    if (*card.rf_level < 15) {
        card.antenna = "XX";
    } else {
        const int pick = static_cast<int>(_mod(static_cast<std::int64_t>(t * 3) + index, 5));
        card.antenna = pick == 0 ? "AX" : (pick == 1 ? "XB" : "AB");
    }
    return card;
}

}  // namespace

RigClient::RigClient(int devices, int channels) : channels_(std::max(channels, 1)) {
    devices = std::max(devices, 1);
    units_.reserve(devices);
    for (int d = 0; d < devices; ++d) {
        Unit unit;
        unit.ip = "10.20." + std::to_string(d / 250) + "." + std::to_string(d % 250 + 1);
        unit.model = d % 2 == 0 ? "ULXD4Q" : "AD4Q";
        char text[64];
        std::snprintf(text, sizeof text, "%s %02d", unit.model.c_str(), d + 1);
        unit.device_id = text;
        std::snprintf(text, sizeof text, "5A8E%04X-1C2D-4E5F-8A9B-3C1E%08X", d, d * 2654435761U);
        unit.cid = text;
        for (int c = 0; c < channels_; ++c) unit.names.push_back(_name(d * channels_ + c));
        unit.flaps = d % 13 == 6;
        units_.push_back(std::move(unit));
    }
}

StatusMap RigClient::get_status() const { return get_status_at(epoch_seconds()); }

StatusMap RigClient::get_status_at(double t) const {
    const auto secs = static_cast<std::int64_t>(t);  // truncated toward zero
    const std::uint64_t call = calls_.fetch_add(1, std::memory_order_relaxed);
    StatusMap status;
    status.reserve(units_.size());
    for (int d = 0; d < static_cast<int>(units_.size()); ++d) {
        const Unit& unit = units_[d];
        Device device;
        device.ip = unit.ip;
        device.model = unit.model;
        device.device_id = unit.device_id;
        device.cid = unit.cid;
        device.online = !(unit.flaps && _mod(secs + 7 * d, 40) >= 30);
        for (int c = 1; c <= channels_; ++c) {
            device.channels[c] = _card(unit.model, unit.names[c - 1], d * channels_ + c - 1,
                                       device.online, t, secs, call);
        }
        status.push_back(std::move(device));
    }
    return status;
}

}  // namespace qv::bench
