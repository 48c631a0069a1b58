// backends/backend.cpp: frequency text, status-map lookups and the JSON form of the device
// records and channel cards.
#include "backends/backend.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <typeinfo>

namespace qv::backends {

namespace {

// Turns cards, devices and status maps into JSON text through a JsonWriter, each level writing a
// key and handing the nested record down: map to device to card. The tree forms parse that same
// text, so both forms share one set of field names. A health record takes another path and is
// built directly as a Json value. The remaining functions format a frequency, look up a device by
// address, tell charger channels apart and derive a backend's name from its run-time type.
void _put(JsonWriter& out, const Reading& reading) {
    if (const std::optional<int> n = number(reading)) {
        out.number(static_cast<long long>(*n));
    } else {
        out.string("N/A");
    }
}

// Here an empty value becomes null, while an empty Reading becomes the text "N/A"; the argument's
// type picks the overload.
void _put(JsonWriter& out, const std::optional<int>& value) {
    if (value) {
        out.number(static_cast<long long>(*value));
    } else {
        out.null();
    }
}

// Writes `key` and `value` when the value is set.
template <typename T>
void _put_set(JsonWriter& out, const char* key, const std::optional<T>& value) {
    // Returning before the key is written leaves the field out entirely.
    if (!value) return;
    out.key(key);
    if constexpr (std::is_same_v<T, std::string>) {
        out.string(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(*value);
    } else if constexpr (std::is_same_v<T, double>) {
        out.number(*value);
    } else if constexpr (std::is_same_v<T, int>) {
        out.number(static_cast<long long>(*value));
    } else if constexpr (std::is_same_v<T, Reading> || std::is_same_v<T, std::optional<int>>) {
        // A nested optional has three outcomes: outer unset, no key; outer set but inner empty,
        // the key with null; both set, the number.
        _put(out, *value);
    } else {
        // Depends on T, so a field of a type not handled above stops the build instead of being
        // written wrongly.
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        out.begin_array();
        for (const std::string& item : *value) out.string(item);
        out.end_array();
    }
}

}  // namespace

std::string frequency_text(Frequency frequency) {
    // Also catches negative values, so the remainder below is never negative.
    if (!frequency.known()) return "---.--- MHz";
    char text[48];
    // The zero padding keeps the decimals in place: 470025 kHz gives 470 and 25, printed as
    // "470.025 MHz" rather than "470.25 MHz".
    std::snprintf(text, sizeof text, "%lld.%03lld MHz",
                  static_cast<long long>(frequency.khz / 1000),
                  static_cast<long long>(frequency.khz % 1000));
    return text;
}

Device* find_device(StatusMap& status, std::string_view ip) {
    for (Device& device : status) {
        // Points into the vector itself, so adding or removing devices can invalidate it.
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
    // For the percent this tests the outer optional, so a bay reporting a null percent still
    // counts as a charger.
    return card.charge_status.has_value() || card.charge_percent.has_value();
}

void write_json(JsonWriter& out, const ChannelCard& card) {
    out.begin_object();
    out.key("name").string(card.name);
    out.key("frequency").string(frequency_text(card.frequency));
    out.key("rf_level");
    // Written without a check, so the key is present even when the level is null.
    _put(out, card.rf_level);
    _put_set(out, "rf_dbm", card.rf_dbm);
    out.key("audio_level");
    _put(out, card.audio_level);
    if (card.audio_raw) out.key("audio_raw").boolean(true);
    out.key("battery");
    _put(out, card.battery);
    _put_set(out, "battery_runtime", card.battery_runtime);
    _put_set(out, "battery_type", card.battery_type);
    out.key("q_level");
    _put(out, card.q_level);
    out.key("online").boolean(card.online);
    _put_set(out, "antenna", card.antenna);
    _put_set(out, "iem", card.iem);
    _put_set(out, "on_air", card.on_air);
    _put_set(out, "tx", card.tx);
    _put_set(out, "tx_power", card.tx_power);
    _put_set(out, "showlink", card.showlink);
    _put_set(out, "interference", card.interference);
    _put_set(out, "detected", card.detected);
    _put_set(out, "charge_percent", card.charge_percent);
    _put_set(out, "charge_status", card.charge_status);
    _put_set(out, "time_to_full", card.time_to_full);
    _put_set(out, "squelch", card.squelch);
    // For these Json fields a null value plays the part of an unset optional.
    if (!card.warnings.is_null()) out.key("warnings").json(card.warnings);
    if (!card.rf.is_null()) out.key("rf").json(card.rf);
    _put_set(out, "tv_occupied", card.tv_occupied);
    _put_set(out, "tv_channel", card.tv_channel);
    _put_set(out, "flags", card.flags);
    _put_set(out, "last_seen", card.last_seen);
    out.end_object();
}

void write_json(JsonWriter& out, const Device& device) {
    out.begin_object();
    out.key("ip").string(device.ip);
    out.key("model").string(device.model);
    out.key("device_id").string(device.device_id);
    if (!device.cid.empty()) out.key("cid").string(device.cid);
    if (!device.serial.empty()) out.key("serial").string(device.serial);
    if (!device.vendor.empty()) out.key("vendor").string(device.vendor);
    out.key("online").boolean(device.online);
    out.key("channels").begin_object();
    for (const auto& [channel, card] : device.channels) {
        // JSON keys are text, but the map is ordered by number, so channel 2 is written before
        // channel 10.
        out.key(std::to_string(channel));
        write_json(out, card);
    }
    out.end_object();
    out.end_object();
}

void write_json(JsonWriter& out, const StatusMap& status) {
    out.begin_object();
    for (const Device& device : status) {
        out.key(device.ip);
        write_json(out, device);
    }
    out.end_object();
}

namespace {

template <class Record>
Json _tree(const Record& record) {
    std::string text;
    JsonWriter out(text);
    write_json(out, record);
    // Parsing must wait until write_json has closed the outermost object, since only then is the
    // text complete.
    return Json::parse(text);
}

}  // namespace

Json to_json(const ChannelCard& card) { return _tree(card); }
Json to_json(const Device& device) { return _tree(device); }
Json to_json(const StatusMap& status) { return _tree(status); }

std::string Backend::backend_name() const {
    int status = 0;
    // typeid on a polymorphic object yields the derived class, so one base method serves each
    // backend. The returned buffer is allocated with malloc and belongs to the caller.
    char* readable = abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status);
    // Copies the text before the buffer is freed, and falls back to the raw type name if
    // demangling fails.
    std::string name = (status == 0 && readable != nullptr) ? readable : typeid(*this).name();
    std::free(readable);
    // Cuts through the last "::", so "qv::backends::FakeClient" becomes "FakeClient", and the step
    // below leaves "Fake".
    if (const std::size_t colons = name.rfind("::"); colons != std::string::npos) {
        name.erase(0, colons + 2);
    }
    if (const std::size_t client = name.find("Client"); client != std::string::npos) {
        name.erase(client, 6);
    }
    return name;
}

Json to_json(const BackendHealth& health) {
    Json out = {{"name", health.name}};
    // A failed backend reports only its name and error; a reader must not expect the counts beside
    // an error.
    if (health.error) {
        out["error"] = *health.error;
        return out;
    }
    out["configured"] = health.configured;
    out["connected"] = health.connected;
    out["devices"] = health.devices;
    // Copied only when set, so an empty list (reported, none found) stays distinct from a missing
    // key.
    if (health.found) out["found"] = *health.found;
    if (health.needs_pass) out["needs_pass"] = *health.needs_pass;
    if (health.bad_pass) out["bad_pass"] = *health.bad_pass;
    if (health.has_pass) out["has_pass"] = *health.has_pass;
    if (!health.peaks.is_null()) out["peaks"] = health.peaks;
    if (!health.cal.is_null()) out["cal"] = health.cal;
    return out;
}

}  // namespace qv::backends
