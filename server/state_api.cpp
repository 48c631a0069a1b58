// server/state_api.cpp: building /status, /api/v1/state and /meters from the current client.
#include "server/state_api.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "server/access.hpp"
#include "server/cardela.hpp"
#include "server/dbglog.hpp"
#include "server/settings.hpp"
#include "server/text.hpp"

namespace qv::server {

using backends::ChannelCard;
using backends::Device;

std::atomic<long long> STATIC_REV{1};
std::atomic<bool> DIRTY{false};

namespace {

// Card address -> when that channel was last reported online (seconds since the epoch).
std::mutex last_seen_lock_;
// Guarded by last_seen_lock_.
std::unordered_map<std::string, double> LAST_SEEN;

constexpr int BATTERY_RUNTIME_MAX = 65532;  // larger run times are the units' "unknown" codes

double _epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What one request gathers before it becomes a reply.
struct State {
    long long static_rev = 0;
    backends::StatusMap devices;  // the client's copy, each card enriched
    double now = 0.0;
};

State _gather() {
    State state;
    state.static_rev = STATIC_REV.load();  // read before the static maps, never after
    state.devices = current_client()->get_status();
    state.now = _epoch_now();
    for (Device& device : state.devices) {
        for (auto& [channel, card] : device.channels) {
            card.flags = std::vector<std::string>{};
            const std::string address = backends::card_address(device.ip, channel);
            const std::scoped_lock hold(last_seen_lock_);
            if (card.online) LAST_SEEN[address] = state.now;
            if (const auto it = LAST_SEEN.find(address); it != LAST_SEEN.end()) {
                card.last_seen = it->second;
            }
        }
    }
    return state;
}

bool _contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string _upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns the number when it lies in [lo, hi], else null.
Json _in_range(std::optional<int> value, int lo, int hi) {
    if (!value || *value < lo || *value > hi) return nullptr;
    return *value;
}

Json _number_or_null(std::optional<int> value) { return value ? Json(*value) : Json(nullptr); }

Json _api_card(const Device& device, int channel, const ChannelCard& card) {
    const std::string address = backends::card_address(device.ip, channel);
    const std::optional<double> dbfs = audio_dbfs(card);
    const std::optional<int> runtime =
        card.battery_runtime ? backends::number(*card.battery_runtime) : std::nullopt;
    const std::optional<int> charge = card.charge_percent.value_or(std::nullopt);
    return Json{
        {"key", safe_key(address)},
        {"uid", nullptr},
        {"address", address},
        {"model", device.model},
        {"channel", std::to_string(channel)},
        {"kind", card_kind(device, card)},
        {"name", card.name},
        {"device_name", card.name},
        {"online", card.online},
        {"rf_level", _number_or_null(card.rf_level)},
        {"rf_dbm", _number_or_null(card.rf_dbm)},
        {"audio_level", _number_or_null(card.audio_level)},
        {"audio_dbfs", dbfs ? Json(*dbfs) : Json(nullptr)},
        {"battery", _in_range(backends::number(card.battery), 0, 5)},
        {"battery_runtime", _in_range(runtime, 0, BATTERY_RUNTIME_MAX)},
        {"charge_percent", _in_range(charge, 0, 100)},
        {"flags", card.flags.value_or(std::vector<std::string>{})},
        {"frequency_mhz", card.frequency.known()
                              ? Json(static_cast<double>(card.frequency.khz) / 1000.0)
                              : Json(nullptr)},
        {"consolech", nullptr},
        {"group", nullptr},
        {"tape", nullptr},
        {"photo_stamp", nullptr},
    };
}

}  // namespace

void _changed(bool mark_dirty) {
    STATIC_REV.fetch_add(1);
    if (mark_dirty) DIRTY.store(true);
}

std::string card_kind(const Device& device, const ChannelCard& card) {
    const std::string model = _upper(device.model);
    if (card.iem.value_or(false) ||
        _contains_any(model, {"ADTQ", "ADTD", "P10T", "P10R", "PSM", "IEM"})) {
        return "iem";
    }
    if (backends::_is_charger_ch(card) ||
        _contains_any(_upper(device.model + " " + device.device_id), {"SBC", "SBRC", "CHARGER"})) {
        return "charger";
    }
    return "mic";
}

std::optional<double> audio_dbfs(const ChannelCard& card) {
    if (card.audio_raw || !card.audio_level) return std::nullopt;
    return std::round((*card.audio_level / 2.0 - 50.0) * 10.0) / 10.0;
}

Json status_reply(bool loopback, std::string_view rev) {
    const State state = _gather();
    const View view = view_copy();
    const Remote remote = remote_copy();
    const std::string label = host_label();
    const std::string accent = host_label_record().accent;
    Json reply = {
        {"devices", backends::to_json(state.devices)},
        {"photos", Json::object()},
        {"frames", Json::object()},
        {"labels", Json::object()},
        {"iemlinks", Json::object()},
        {"host", loopback},
        {"host_label", label},
        {"accent", accent},
        {"codename", CODENAME},
        {"chat", {{"last", 0}}},
        {"dirty", DIRTY.load()},
        {"static_rev", state.static_rev},
        {"colors", Json::object()},
        {"groups", Json::object()},
        {"consolech", Json::object()},
        {"view", to_json(view)},
        {"allow_remote", remote.allow},
        {"current_scene", {{"name", nullptr}, {"n", nullptr}}},
        {"current_file", nullptr},
        {"linecheck", Json::object()},
        {"demo", DEMO.load()},
        {"now", state.now},
        {"thresholds", Json::object()},
        {"rf_present", false},
        {"rf_backend", ""},
        {"rf_status", ""},
        {"version", VERSION},
        {"backends", Json::array()},
        {"native_alerts", false},
        {"startup_prompt", false},
        {"write_names", remote.write_names},
        {"audio", false},
        {"location", Json::object()},
        {"country", Json::object()},
        {"tv_available", false},
        {"tv_occupied", Json::array()},
        {"backups", Json::array()},
        {"patches", Json::object()},
    };
    if (loopback) {
        reply["pair_pending"] = nullptr;
        reply["paired_apps"] = Json::array();
        reply["rf_net"] = "";
    }
    if (!rev.empty() && rev == std::to_string(state.static_rev)) {
        for (std::string_view key : STATIC_KEYS) reply.erase(std::string(key));
        reply["static_same"] = true;
    }
    return reply;
}

Json api_state() {
    const State state = _gather();
    Json cards = Json::array();
    for (const Device& device : state.devices) {
        for (const auto& [channel, card] : device.channels) {
            cards.push_back(_api_card(device, channel, card));
        }
    }
    return Json{{"api", 1},
                {"app", "Quorvel"},
                {"version", VERSION},
                {"host", host_label()},
                {"scene", Json::object()},
                {"linecheck", {{"active", false}, {"pending", Json::array()}}},
                {"cards", std::move(cards)}};
}

Json meters() {
    Json reply = Json::object();
    try {
        for (const Device& device : current_client()->get_status()) {
            for (const auto& [channel, card] : device.channels) {
                if (!card.online) continue;
                reply[backends::card_address(device.ip, channel)] =
                    Json::array({card.audio_level.value_or(0), card.rf_level.value_or(0),
                                 _number_or_null(card.rf_dbm)});
            }
        }
    } catch (...) {
        dbg("meters");  // send what was gathered
    }
    return reply;
}

void clear_last_seen_for_test() {
    const std::scoped_lock hold(last_seen_lock_);
    LAST_SEEN.clear();
}

Response route_status(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    return _json(call, status_reply(call.loopback, call.q("rev")));
}

Response route_api_state(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    std::string body = json_text(api_state());
    const std::string tag = "\"" + sha1_hex(body).substr(0, 16) + "\"";
    if (header(call.req, http::field::if_none_match) == std::optional<std::string_view>(tag)) {
        Response res{http::status::not_modified, 11};
        res.set(http::field::etag, tag);
        return res;
    }
    Response res = _send(call, std::move(body));
    res.set(http::field::etag, tag);
    return res;
}

Response route_meters(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    return _json(call, meters());
}

Response route_hello(Call& call) {
    return _json(
        call, Json{{"app", "Quorvel"}, {"version", VERSION}, {"name", host_label()}, {"pair", 1}});
}

}  // namespace qv::server
