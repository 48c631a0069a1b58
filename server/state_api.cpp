// server/state_api.cpp: building /status, /api/v1/state and /meters from the current client.
#include "server/state_api.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "backends/identity.hpp"
#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/coalesced.hpp"
#include "base/dbglog.hpp"
#include "base/hash.hpp"
#include "base/latest_work.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "monitor/alerts.hpp"
#include "monitor/linecheck.hpp"
#include "server/access.hpp"
#include "server/annot_routes.hpp"
#include "server/chat.hpp"
#include "server/current_client.hpp"
#include "server/gear_routes.hpp"
#include "server/pairing.hpp"
#include "server/rf_routes.hpp"
#include "server/settings.hpp"
#include "show/location.hpp"
#include "show/scenes.hpp"
#include "show/show_file.hpp"

namespace qv::server {

using backends::ChannelCard;
using backends::Device;

namespace {

// Card address -> when that channel was last reported online (seconds since the epoch).
std::mutex last_seen_lock_;
// Guarded by last_seen_lock_.
std::unordered_map<std::string, double> LAST_SEEN;

constexpr int BATTERY_RUNTIME_MAX = 65532;  // larger run times are the units' "unknown" codes

// The live part of the state, gathered once for all the requests waiting for it.
struct Gathered {
    backends::StatusMap devices;  // the client's copy, each card enriched
    double now = 0.0;
    Json linecheck;            // the line-check status for these devices
    RfSummary rf;              // the RF monitor's state
    std::string devices_text;  // `devices` as JSON
};

// Units that moved to another address take their names and photos along, on a thread of
// their own: a move rewrites the note files and the photos, and the first look reads the
// identity file, none of which a poll may wait for. Made at first use, so that it goes (and
// its thread ends) before the statics the work uses.
LatestWork<backends::StatusMap>& _identity_work() {
    static LatestWork<backends::StatusMap> work(backends::reconcile_identity);
    return work;
}

// What the identity work looks at in a status map: addresses, identities, online and channels.
std::uint64_t _identity_print(const backends::StatusMap& devices) {
    Fingerprint print;
    for (const Device& device : devices) {
        print.add(device.ip).add(device.cid).add(device.serial).add(device.device_id);
        print.add(static_cast<long long>(device.demo) * 2 + backends::_dev_online(device));
        for (const auto& [channel, card] : device.channels) print.add(channel);
    }
    return print.value();
}

// Hands the status to the identity work when what it looks at changed, and every few seconds
// besides: a MAC can turn up in the neighbour table later, and a move found while a show held
// the store lock is made at a later look. Copying every gathered status for a worker that
// finds nothing to do was most of what this added to a poll.
void _post_identity(const backends::StatusMap& devices) {
    constexpr auto LOOK_AGAIN = std::chrono::seconds(5);
    static std::mutex lock;
    static std::uint64_t posted_print = 0;
    static std::chrono::steady_clock::time_point posted_at{};
    const std::uint64_t print = _identity_print(devices);
    const auto now = std::chrono::steady_clock::now();
    {
        const std::scoped_lock hold(lock);
        if (print == posted_print && now - posted_at < LOOK_AGAIN) return;
        posted_print = print;
        posted_at = now;
    }
    _identity_work().post(devices);
}

Gathered _gather() {
    Gathered state;
    state.devices = current_client()->get_status();
    _post_identity(state.devices);
    state.rf = mark_rf_reports(state.devices);
    mark_tv_channels(state.devices);
    state.now = epoch_seconds();
    const monitor::Thresholds set = monitor::thresholds();
    {
        const std::scoped_lock hold(last_seen_lock_);
        for (Device& device : state.devices) {
            for (auto& [channel, card] : device.channels) {
                card.flags = monitor::flags_for(card, set);
                const std::string address = backends::card_address(device.ip, channel);
                if (card.online) LAST_SEEN[address] = state.now;
                if (const auto it = LAST_SEEN.find(address); it != LAST_SEEN.end()) {
                    card.last_seen = it->second;
                }
            }
        }
    }
    state.linecheck = monitor::linecheck_status(state.devices, state.now);
    state.devices_text.reserve(512 * state.devices.size() + 16);
    JsonWriter out(state.devices_text);
    backends::write_json(out, state.devices);
    return state;
}

// Every poller's /status and /api/v1/state share one gathering at a time, and every /meters
// one reading, each started after the request arrived.
Coalesced<Gathered> GATHERED;
Coalesced<std::string> METERS;

std::shared_ptr<const Gathered> _gathered() {
    return GATHERED.get([] { return _gather(); });
}

bool _contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// Writes the number when there is one and it lies in [lo, hi], else null.
void _number_in(JsonWriter& out, std::optional<int> value, int lo, int hi) {
    if (!value || *value < lo || *value > hi) {
        out.null();
    } else {
        out.number(static_cast<long long>(*value));
    }
}

void _number_or_null(JsonWriter& out, std::optional<int> value) {
    _number_in(out, value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// Writes the value at `key` of an annotation map, or null.
void _note(JsonWriter& out, const Json& map, const std::string& key) {
    if (const auto it = map.find(key); it != map.end()) {
        out.json(*it);
    } else {
        out.null();
    }
}

void _api_card(JsonWriter& out, const Device& device, const std::optional<std::string>& uid,
               int channel, const ChannelCard& card, const CardNotes& notes) {
    const std::string address = backends::card_address(device.ip, channel);
    const auto label = notes.labels.find(address);
    const std::optional<double> dbfs = audio_dbfs(card);
    const std::optional<int> runtime =
        card.battery_runtime ? backends::number(*card.battery_runtime) : std::nullopt;
    out.begin_object();
    out.key("key").string(safe_key(address));
    out.key("uid");
    if (uid) {
        out.string(*uid + "/" + std::to_string(channel));
    } else {
        out.null();
    }
    out.key("address").string(address);
    out.key("model").string(device.model);
    out.key("channel").string(std::to_string(channel));
    out.key("kind").string(card_kind(device, card));
    out.key("name").string(label != notes.labels.end() && label->is_string()
                               ? label->get_ref<const std::string&>()
                               : card.name);
    out.key("device_name").string(card.name);
    out.key("online").boolean(card.online);
    _number_or_null(out.key("rf_level"), card.rf_level);
    _number_or_null(out.key("rf_dbm"), card.rf_dbm);
    _number_or_null(out.key("audio_level"), card.audio_level);
    out.key("audio_dbfs");
    if (dbfs) {
        out.number(*dbfs);
    } else {
        out.null();
    }
    _number_in(out.key("battery"), backends::number(card.battery), 0, 5);
    _number_in(out.key("battery_runtime"), runtime, 0, BATTERY_RUNTIME_MAX);
    _number_in(out.key("charge_percent"), card.charge_percent.value_or(std::nullopt), 0, 100);
    out.key("flags").begin_array();
    for (const std::string& flag : card.flags.value_or(std::vector<std::string>{})) {
        out.string(flag);
    }
    out.end_array();
    out.key("frequency_mhz");
    if (card.frequency.known()) {
        out.number(static_cast<double>(card.frequency.khz) / 1000.0);
    } else {
        out.null();
    }
    _note(out.key("consolech"), notes.consolech, address);
    _note(out.key("group"), notes.groups, address);
    _note(out.key("tape"), notes.colors, address);
    _note(out.key("photo_stamp"), notes.photos, safe_key(address));
    out.end_object();
}

bool _static_key(std::string_view key) {
    return std::find(STATIC_KEYS.begin(), STATIC_KEYS.end(), key) != STATIC_KEYS.end();
}

}  // namespace

std::string card_kind(const Device& device, const ChannelCard& card) {
    const std::string model = upper(device.model);
    if (card.iem.value_or(false) ||
        _contains_any(model, {"ADTQ", "ADTD", "P10T", "P10R", "PSM", "IEM"})) {
        return "iem";
    }
    if (backends::_is_charger_ch(card) ||
        _contains_any(upper(device.model + " " + device.device_id), {"SBC", "SBRC", "CHARGER"})) {
        return "charger";
    }
    return "mic";
}

std::optional<double> audio_dbfs(const ChannelCard& card) {
    if (card.audio_raw || !card.audio_level) return std::nullopt;
    return std::round((*card.audio_level / 2.0 - 50.0) * 10.0) / 10.0;
}

std::string status_reply(bool loopback, std::string_view rev) {
    const std::shared_ptr<const Gathered> state = _gathered();
    const std::shared_ptr<const StoredNotes> stored = stored_notes(state->devices);
    // The revision of the maps sent, which may lag a change by the time its files take to read:
    // the screen then asks again with the older revision and gets the newer maps.
    const long long static_rev = stored->rev;
    const View view = view_copy();
    const Remote remote = remote_copy();
    const std::string label = host_label();
    const std::string accent = host_label_record().accent;
    const bool lean = !rev.empty() && rev == std::to_string(static_rev);
    const CardNotes notes = card_notes(*stored, state->devices, /*full=*/!lean);

    std::string text;
    text.reserve(1024 + state->devices_text.size());
    JsonWriter out(text);
    // Each member in reply order; a static one is left out while the caller's revision holds.
    const auto member = [&](std::string_view key) -> bool {
        if (lean && _static_key(key)) return false;
        out.key(key);
        return true;
    };
    const auto empty_object = [&](std::string_view key) {
        if (member(key)) out.begin_object().end_object();
    };
    out.begin_object();
    out.key("devices").raw(state->devices_text);
    const auto note = [&](std::string_view key, const Json& map) {
        if (member(key)) out.json(map);
    };
    note("photos", notes.photos);
    note("frames", notes.frames);
    note("labels", notes.labels);
    note("iemlinks", notes.iemlinks);
    out.key("host").boolean(loopback);
    out.key("host_label").string(label);
    out.key("accent").string(accent);
    out.key("codename").string(CODENAME);
    out.key("chat").begin_object().key("last").number(chat_last()).end_object();
    out.key("dirty").boolean(DIRTY.load());
    out.key("static_rev").number(static_rev);
    note("colors", notes.colors);
    note("groups", notes.groups);
    note("consolech", notes.consolech);
    out.key("view").json(to_json(view));
    out.key("allow_remote").boolean(remote.allow);
    out.key("current_scene").json(show::to_json(show::current_scene()));
    out.key("current_file");
    if (const auto file = show::current_file()) {
        out.string(loopback ? file->string() : file->filename().string());
    } else {
        out.null();
    }
    out.key("linecheck").json(state->linecheck);
    out.key("demo").boolean(DEMO.load());
    out.key("now").number(state->now);
    out.key("thresholds").json(monitor::to_json(monitor::thresholds()));
    out.key("rf_present").boolean(state->rf.present);
    out.key("rf_backend").string(state->rf.backend);
    out.key("rf_status").string(state->rf.status);
    out.key("version").string(VERSION);
    out.key("backends").json(backends_status());
    out.key("native_alerts").boolean(monitor::load_notify());
    out.key("startup_prompt").boolean(show::load_startup());
    out.key("write_names").boolean(remote.write_names);
    out.key("audio").boolean(false);
    const rf::Location place = show::location();
    if (member("location")) {
        if (loopback) {
            out.json(rf::location_json(place));
        } else {
            out.begin_object().end_object();
        }
    }
    out.key("country").json(country_json(place.country));
    if (member("tv_available")) out.boolean(rf::available());
    const std::vector<int> occupied = rf::occupied_tv_channels(place);
    if (member("tv_occupied")) {
        out.begin_array();
        for (const int ch : occupied) out.number(static_cast<long long>(ch));
        out.end_array();
    }
    out.key("backups").json(backup_rows(occupied));
    empty_object("patches");
    if (loopback) {
        out.key("pair_pending").json(pair_pending_view(pair_now()));
        out.key("paired_apps").json(paired_apps_view());
        out.key("rf_net").string("");
        // Store files found damaged since start, for the operator's banner.
        out.key("store_damage").begin_array();
        for (const DamagedStore& damaged : damaged_stores()) {
            out.begin_object();
            out.key("file").string(damaged.file);
            out.key("moved_to");
            if (damaged.moved_to.empty()) {
                out.null();
            } else {
                out.string(damaged.moved_to);
            }
            out.key("problem").string(damaged.problem);
            out.end_object();
        }
        out.end_array();
    }
    if (lean) out.key("static_same").boolean(true);
    out.end_object();
    return text;
}

std::string api_state() {
    const std::shared_ptr<const Gathered> state = _gathered();
    const CardNotes notes = card_notes(state->devices, /*full=*/true);
    std::string text;
    text.reserve(256 + 2 * state->devices_text.size());
    JsonWriter out(text);
    out.begin_object();
    out.key("api").number(1LL);
    out.key("app").string("Quorvel");
    out.key("version").string(VERSION);
    out.key("host").string(host_label());
    if (const show::CurrentScene scene = show::current_scene(); scene.name) {
        out.key("scene").json(show::to_json(scene));
    } else {
        out.key("scene").begin_object().end_object();
    }
    out.key("linecheck").begin_object();
    out.key("active").boolean(state->linecheck.value("active", false));
    out.key("pending").begin_array();
    if (const auto pending = state->linecheck.find("pending"); pending != state->linecheck.end()) {
        for (const Json& key : *pending) out.string(safe_key(key.get<std::string>()));
    }
    out.end_array().end_object();
    out.key("cards").begin_array();
    for (const Device& device : state->devices) {
        const std::optional<std::string> uid = backends::_device_uid(device);
        for (const auto& [channel, card] : device.channels) {
            _api_card(out, device, uid, channel, card, notes);
        }
    }
    out.end_array();
    out.end_object();
    return text;
}

std::string meters() {
    return *METERS.get([] {
        backends::StatusMap status;
        try {
            status = current_client()->get_status();
        } catch (...) {
            dbg("meters");  // an empty map goes out
        }
        std::string text;
        JsonWriter out(text);
        out.begin_object();
        for (const Device& device : status) {
            for (const auto& [channel, card] : device.channels) {
                if (!card.online) continue;
                out.key(backends::card_address(device.ip, channel)).begin_array();
                out.number(static_cast<long long>(card.audio_level.value_or(0)));
                out.number(static_cast<long long>(card.rf_level.value_or(0)));
                _number_or_null(out, card.rf_dbm);
                out.end_array();
            }
        }
        out.end_object();
        return text;
    });
}

void clear_last_seen_for_test() {
    const std::scoped_lock hold(last_seen_lock_);
    LAST_SEEN.clear();
}

Response route_status(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    return _send(call, status_reply(call.loopback, call.q("rev")));
}

Response route_api_state(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    std::string body = api_state();
    std::string tag = sha1_hex(body).substr(0, 16);
    tag.insert(tag.begin(), '"');
    tag.push_back('"');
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
    return _send(call, meters());
}

Response route_hello(Call& call) {
    return _json(
        call, Json{{"app", "Quorvel"}, {"version", VERSION}, {"name", host_label()}, {"pair", 1}});
}

}  // namespace qv::server
