// backends/backend.cpp: frequency text, status-map lookups and the JSON form of the device
// records and channel cards.
#include "backends/backend.hpp"

#include <cstdio>

namespace qv::backends {

namespace {

// Returns the JSON form of a reading: the number, or "N/A".
Json _reading_json(const Reading& reading) {
    if (std::optional<int> n = number(reading)) return *n;
    return "N/A";
}

// Writes `value` under `key` when it is set.
template <typename T>
void _put(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// Writes `value` under `key` when it is set: null when set to null.
void _put(Json& out, const char* key, const std::optional<std::optional<int>>& value) {
    if (!value) return;
    if (*value) {
        out[key] = **value;
    } else {
        out[key] = nullptr;
    }
}

}  // namespace

std::string frequency_text(Frequency frequency) {
    if (!frequency.known()) return "---.--- MHz";
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%03lld MHz",
                  static_cast<long long>(frequency.khz / 1000),
                  static_cast<long long>(frequency.khz % 1000));
    return text;
}

Device* find_device(StatusMap& status, std::string_view ip) {
    for (Device& device : status) {
        if (device.ip == ip) return &device;
    }
    return nullptr;
}

const Device* find_device(const StatusMap& status, std::string_view ip) {
    for (const Device& device : status) {
        if (device.ip == ip) return &device;
    }
    return nullptr;
}

std::string card_address(std::string_view ip, int channel) {
    std::string address(ip);
    address += ':';
    address += std::to_string(channel);
    return address;
}

bool _is_charger_ch(const ChannelCard& card) {
    return card.charge_status.has_value() || card.charge_percent.has_value();
}

Json to_json(const ChannelCard& card) {
    Json out = Json::object();
    out["name"] = card.name;
    out["frequency"] = frequency_text(card.frequency);
    out["rf_level"] = card.rf_level ? Json(*card.rf_level) : Json(nullptr);
    _put(out, "rf_dbm", card.rf_dbm);
    out["audio_level"] = card.audio_level ? Json(*card.audio_level) : Json(nullptr);
    if (card.audio_raw) out["audio_raw"] = true;
    out["battery"] = _reading_json(card.battery);
    if (card.battery_runtime) out["battery_runtime"] = _reading_json(*card.battery_runtime);
    _put(out, "battery_type", card.battery_type);
    out["q_level"] = _reading_json(card.q_level);
    out["online"] = card.online;
    _put(out, "antenna", card.antenna);
    _put(out, "iem", card.iem);
    _put(out, "on_air", card.on_air);
    _put(out, "tx", card.tx);
    _put(out, "tx_power", card.tx_power);
    _put(out, "showlink", card.showlink);
    _put(out, "interference", card.interference);
    _put(out, "detected", card.detected);
    _put(out, "charge_percent", card.charge_percent);
    _put(out, "charge_status", card.charge_status);
    _put(out, "time_to_full", card.time_to_full);
    _put(out, "squelch", card.squelch);
    if (!card.warnings.is_null()) out["warnings"] = card.warnings;
    if (!card.rf.is_null()) out["rf"] = card.rf;
    _put(out, "tv_occupied", card.tv_occupied);
    _put(out, "tv_channel", card.tv_channel);
    _put(out, "flags", card.flags);
    _put(out, "last_seen", card.last_seen);
    return out;
}

Json to_json(const Device& device) {
    Json out = Json::object();
    out["ip"] = device.ip;
    out["model"] = device.model;
    out["device_id"] = device.device_id;
    if (!device.cid.empty()) out["cid"] = device.cid;
    if (!device.serial.empty()) out["serial"] = device.serial;
    if (!device.vendor.empty()) out["vendor"] = device.vendor;
    out["online"] = device.online;
    Json channels = Json::object();
    for (const auto& [channel, card] : device.channels) {
        channels[std::to_string(channel)] = to_json(card);
    }
    out["channels"] = std::move(channels);
    return out;
}

Json to_json(const StatusMap& status) {
    Json out = Json::object();
    for (const Device& device : status) out[device.ip] = to_json(device);
    return out;
}

}  // namespace qv::backends
