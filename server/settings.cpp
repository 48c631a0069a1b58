// server/settings.cpp: the host-wide stores and their routes.
#include "server/settings.hpp"

#include <unistd.h>

#include <cmath>
#include <mutex>

#include "monitor/alerts.hpp"
#include "server/cardela.hpp"
#include "server/dbglog.hpp"
#include "server/stores.hpp"
#include "server/text.hpp"

namespace qv::server {

HostLabel HOST_LABEL;
PhoneNet PHONE_NET;
UpdatePref UPDATE_PREF;
View VIEW;
Remote REMOTE;

namespace {

// Guards the five values above for the moment of a copy or of putting a new value in place.
// Writers also hold STORE_LOCK across their whole change and its file write; readers take
// this lock alone, so a poll never waits behind file work.
std::mutex values_lock_;

// Puts `next` in place of `value` under values_lock_.
template <class T>
void _put(T& value, T next) {
    const std::scoped_lock hold(values_lock_);
    value = std::move(next);
}

// Returns a copy of `value` taken under values_lock_.
template <class T>
T _copy(const T& value) {
    const std::scoped_lock hold(values_lock_);
    return value;
}

constexpr std::string_view VIEW_SIZES[] = {"s", "m", "l", "a", "d"};
constexpr std::string_view VIEW_SORTS[] = {"custom", "free", "alert", "name",
                                           "device", "rf",   "batt"};
constexpr std::string_view VIEW_TYPES[] = {"mic", "iem", "batt"};

// SHA-256 digests of the two hidden label words, each with what it answers as "pick"; the
// word answering 0 also clears the accent colour.
struct HiddenWord {
    std::string_view digest;
    int pick;
};
constexpr HiddenWord _HL_KEYS[] = {
    {"ad958d0a31b85cee3445c283105619ca75a123ce0cc809e8c8717c70d6b0a46b", 1},
    {"fdc59cabfd1fd02460b011e6dbd8f11d896fc0b64e6ab80d089e07decb658dce", 0},
};

template <std::size_t N>
bool _one_of(std::string_view value, const std::string_view (&allowed)[N]) {
    for (std::string_view a : allowed) {
        if (a == value) return true;
    }
    return false;
}

std::string _computer_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "Quorvel";
    return name;
}

// Returns the valid card keys of a JSON list, the first 512.
std::vector<std::string> _card_keys(const Json& list) {
    std::vector<std::string> keys;
    for (const Json& item : list) {
        if (keys.size() == VIEW_LIST_MAX) break;
        if (item.is_string() && _card_key_ok(item.get_ref<const std::string&>())) {
            keys.push_back(item.get<std::string>());
        }
    }
    return keys;
}

bool _coordinate_ok(const Json& value) {
    if (!is_number(value)) return false;
    const double v = value.get<double>();
    return !std::isnan(v) && v >= 0.0 && v <= VIEW_FREE_MAX;
}

// Returns the valid entries of a "free" map, the last 512, in the order given.
Json _free_positions(const Json& map) {
    std::vector<std::pair<std::string, const Json*>> valid;
    for (const auto& [key, value] : map.items()) {
        if (_card_key_ok(key) && value.is_array() && value.size() == 2 &&
            _coordinate_ok(value[0]) && _coordinate_ok(value[1])) {
            valid.emplace_back(key, &value);
        }
    }
    const std::size_t skip = valid.size() > VIEW_LIST_MAX ? valid.size() - VIEW_LIST_MAX : 0;
    Json free = Json::object();
    for (std::size_t i = skip; i < valid.size(); ++i) free[valid[i].first] = *valid[i].second;
    return free;
}

// Returns the valid entries of an "acks" map (a card key or "*" -> a time of 0 or more), the
// last 512, in the order given.
Json _acks(const Json& map) {
    std::vector<std::pair<std::string, double>> valid;
    for (const auto& [key, value] : map.items()) {
        if (!_card_key_ok(key) || !is_number(value)) continue;
        const double when = value.get<double>();
        if (std::isfinite(when) && when >= 0.0) valid.emplace_back(key, when);
    }
    const std::size_t skip = valid.size() > VIEW_LIST_MAX ? valid.size() - VIEW_LIST_MAX : 0;
    Json acks = Json::object();
    for (std::size_t i = skip; i < valid.size(); ++i) acks[valid[i].first] = valid[i].second;
    return acks;
}

// Lays the valid keys of `patch` over `view`; keys this version does not know go to extra
// when `keep_unknown` is set (a stored file), and are ignored otherwise (a client's patch).
void _merge_view(View& view, const Json& patch, bool keep_unknown) {
    for (const auto& [key, value] : patch.items()) {
        if (key == "size") {
            if (value.is_string() && _one_of(value.get_ref<const std::string&>(), VIEW_SIZES)) {
                view.size = value.get<std::string>();
            }
        } else if (key == "sortMode") {
            if (value.is_string() && _one_of(value.get_ref<const std::string&>(), VIEW_SORTS)) {
                view.sort_mode = value.get<std::string>();
            }
        } else if (key == "type") {
            if (value.is_array()) {
                view.type.clear();
                for (const Json& item : value) {
                    if (item.is_string() &&
                        _one_of(item.get_ref<const std::string&>(), VIEW_TYPES)) {
                        view.type.push_back(item.get<std::string>());
                    }
                }
            } else if (value.is_string()) {
                const std::string& one = value.get_ref<const std::string&>();
                if (one == "all") view.type.clear();
                if (_one_of(one, VIEW_TYPES)) view.type = {one};
            }
        } else if (key == "order" || key == "hidden") {
            if (value.is_array()) (key == "order" ? view.order : view.hidden) = _card_keys(value);
        } else if (key == "free") {
            if (value.is_object()) view.free = _free_positions(value);
        } else if (key == "acks") {
            if (value.is_object()) view.acks = _acks(value);
        } else if (keep_unknown) {
            view.extra[key] = value;
        }
    }
}

}  // namespace

std::string _accent_ok(std::string_view colour) {
    const std::string c = lower(colour);
    if (c.size() != 7 || c[0] != '#') return "";
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return "";
    }
    return c;
}

void load_host_label() {
    const std::scoped_lock hold(STORE_LOCK);
    HostLabel label;
    if (const std::optional<Json> stored = read_store(store_path("host_label.json"))) {
        take(*stored, "name", label.name);
        take(*stored, "accent", label.accent);
    }
    label.name = cut_chars(trim(utf8_fix(label.name)), HOST_LABEL_MAX_CHARS);
    label.accent = _accent_ok(label.accent);
    _put(HOST_LABEL, std::move(label));
}

void save_host_label(std::optional<std::string_view> name, std::optional<std::string_view> accent) {
    const std::scoped_lock hold(STORE_LOCK);
    HostLabel next = _copy(HOST_LABEL);
    if (name) next.name = cut_chars(trim(*name), HOST_LABEL_MAX_CHARS);
    if (accent) next.accent = _accent_ok(*accent);
    write_store(store_path("host_label.json"), Json{{"name", next.name}, {"accent", next.accent}});
    _put(HOST_LABEL, std::move(next));
}

HostLabel host_label_record() { return _copy(HOST_LABEL); }

std::string host_label() {
    std::string name = host_label_record().name;
    if (!name.empty()) return name;
    return DEMO ? "Host Name" : _computer_name();
}

void load_phone_net() {
    const std::scoped_lock hold(STORE_LOCK);
    PhoneNet net;
    if (const std::optional<Json> stored = read_store(store_path("phone_net.json"))) {
        take(*stored, "device_ip", net.device_ip);
        take(*stored, "ip", net.ip);
    }
    net.device_ip = std::string(trim(net.device_ip));
    net.ip = std::string(trim(net.ip));
    _put(PHONE_NET, std::move(net));
}

void save_phone_net(std::string_view device_ip, std::string_view phone_ip) {
    const std::scoped_lock hold(STORE_LOCK);
    PhoneNet next{std::string(trim(device_ip)), std::string(trim(phone_ip))};
    write_store(store_path("phone_net.json"), Json{{"device_ip", next.device_ip}, {"ip", next.ip}});
    _put(PHONE_NET, std::move(next));
}

PhoneNet phone_net_copy() { return _copy(PHONE_NET); }

void load_update_pref() {
    const std::scoped_lock hold(STORE_LOCK);
    UpdatePref pref;
    if (const std::optional<Json> stored = read_store(store_path("update.json"))) {
        take(*stored, "on", pref.on);
    }
    _put(UPDATE_PREF, pref);
}

void save_update_pref(bool on) {
    const std::scoped_lock hold(STORE_LOCK);
    write_store(store_path("update.json"), Json{{"on", on}});
    _put(UPDATE_PREF, UpdatePref{on});
}

UpdatePref update_pref_copy() { return _copy(UPDATE_PREF); }

bool _card_key_ok(std::string_view key) {
    if (key.empty() || char_count(key) > CARD_KEY_MAX_CHARS) return false;
    if (utf8_fix(key) != key) return false;
    return for_each_char(key, [](char32_t c) {
        return c == '_' || c == '.' || c == ':' || c == '*' || c == '-' || is_alnum(c);
    });
}

Json to_json(const View& view) {
    Json out = {{"hidden", view.hidden},      {"order", view.order}, {"size", view.size},
                {"sortMode", view.sort_mode}, {"type", view.type},   {"free", view.free},
                {"acks", view.acks}};
    for (const auto& [key, value] : view.extra.items()) out[key] = value;
    return out;
}

View load_view() {
    const std::scoped_lock hold(STORE_LOCK);
    View view = _copy(VIEW);
    if (const std::optional<Json> stored = read_store(store_path("view.json"))) {
        if (stored->is_object()) _merge_view(view, *stored, /*keep_unknown=*/true);
    }
    _put(VIEW, view);
    return view;
}

void save_view() {
    const std::scoped_lock hold(STORE_LOCK);
    try {
        write_store(store_path("view.json"), to_json(view_copy()));
    } catch (const StoreRefused&) {
        throw;  // the file there could not be read: the operator must hear of it
    } catch (...) {
        dbg("save_view");  // the view stays changed in memory
    }
}

View update_view(const Json& patch) {
    const std::scoped_lock hold(STORE_LOCK);
    View view = _copy(VIEW);
    if (!patch.is_object()) return view;
    _merge_view(view, patch, /*keep_unknown=*/false);
    _put(VIEW, view);
    save_view();
    return view;
}

View view_copy() { return _copy(VIEW); }

namespace {

// Calls `each(key, field)` for every stored field of the remote switches, in file order.
template <class Record, class Each>
void _remote_fields(Record& remote, Each each) {
    each("allow", remote.allow);
    each("write_names", remote.write_names);
    each("osc", remote.osc);
    each("osc_addr", remote.osc_addr);
    each("osc_mode", remote.osc_mode);
    each("osc_listen_port", remote.osc_listen_port);
    each("osc_scene_addr", remote.osc_scene_addr);
    each("osc_store", remote.osc_store);
    each("osc_name", remote.osc_name);
    each("osc_offset", remote.osc_offset);
    each("osc_family", remote.osc_family);
    each("osc_subscribe", remote.osc_subscribe);
}

}  // namespace

Json to_json(const Remote& remote) {
    Json out = Json::object();
    _remote_fields(remote, [&](const char* key, const auto& field) { out[key] = field; });
    for (const auto& [key, value] : remote.extra.items()) out[key] = value;
    return out;
}

void load_remote() {
    const std::scoped_lock hold(STORE_LOCK);
    Remote remote;
    if (const std::optional<Json> stored = read_store(store_path("remote.json"))) {
        _remote_fields(remote, [&](const char* key, auto& field) { take(*stored, key, field); });
        if (stored->is_object()) {
            const Json known = to_json(Remote{});
            for (const auto& [key, value] : stored->items()) {
                if (key != "source" && !known.contains(key)) remote.extra[key] = value;
            }
        }
    }
    _put(REMOTE, std::move(remote));
}

void save_remote() {
    const std::scoped_lock hold(STORE_LOCK);
    try {
        write_store(store_path("remote.json"), to_json(remote_copy()));
    } catch (const StoreRefused&) {
        throw;  // the file there could not be read: the operator must hear of it
    } catch (...) {
        dbg("save_remote");  // the switches stay changed in memory
    }
}

void set_remote_switch(bool Remote::*field, bool on) {
    const std::scoped_lock hold(STORE_LOCK);
    Remote next = _copy(REMOTE);
    next.*field = on;
    _put(REMOTE, std::move(next));
    save_remote();
}

Remote remote_copy() { return _copy(REMOTE); }

Response store_refused_reply(const Call& call, const StoreRefused& refusal) {
    return _json(call, Json{{"ok", 0}, {"error", refusal.what()}},
                 http::status::internal_server_error);
}

Response route_host_label_get(Call& call) {
    if (!call.loopback) return _json(call, Json::object());
    return _json(call, Json{{"name", host_label_record().name}, {"default", _computer_name()}});
}

Response route_host_label_post(Call& call) try {
    const std::string name = call.q("name");
    const std::string digest = sha256_hex(lower(trim(name)));
    for (const HiddenWord& word : _HL_KEYS) {
        if (word.digest != digest) continue;
        if (word.pick == 0) save_host_label(std::nullopt, "");
        return _json(call, Json{{"ok", 1}, {"q", 1}, {"pick", word.pick}});
    }
    save_host_label(name, std::nullopt);
    return _json(call, Json{{"ok", 1}, {"name", host_label()}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_host_accent(Call& call) try {
    const std::string colour = call.q("c");
    if (!colour.empty() && _accent_ok(colour).empty()) {
        return _json(call, Json{{"ok", 0}}, http::status::bad_request);
    }
    save_host_label(std::nullopt, colour);
    return _json(call, Json{{"ok", 1}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_update_check(Call& call) {
    if (!call.loopback) return _json(call, Json::object(), http::status::forbidden);
    return _json(call, Json{{"pref", update_pref_copy().on}, {"current", VERSION}});
}

Response route_update_pref(Call& call) try {
    const bool on = call.q("on") == "1";
    save_update_pref(on);
    return _json(call, Json{{"ok", 1}, {"on", on}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_view(Call& call) try {
    // An empty body is an empty patch; a body that is not JSON, nests deeper than any view
    // could, or is too large to read is refused.
    Json patch = Json::object();
    if (const std::optional<std::string> body = call.body(VIEW_BODY_MAX_BYTES)) {
        if (!body->empty()) {
            std::optional<Json> parsed = parse_json(*body);
            if (!parsed) {
                return _json(call, Json{{"ok", 0}, {"error", "the view must be a JSON object"}},
                             http::status::bad_request);
            }
            patch = std::move(*parsed);
        }
    }
    return _json(call, Json{{"view", to_json(update_view(patch))}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_remote_allow(Call& call) try {
    const bool allow = call.q("on") == "1";
    set_remote_switch(&Remote::allow, allow);
    return _json(call, Json{{"ok", 1}, {"allow_remote", allow}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_thresholds(Call& call) {
    const monitor::Thresholds next =
        monitor::_thresholds_from_query(monitor::thresholds(), call.query);
    try {
        monitor::save_thresholds(next);
    } catch (const StoreRefused& refusal) {
        return store_refused_reply(call, refusal);
    } catch (...) {
        dbg("/thresholds");  // not reported: the new values hold in memory
    }
    return _json(call, monitor::to_json(monitor::thresholds()));
}

Response route_notify_allow(Call& call) try {
    const bool on = call.q("on") == "1";
    monitor::save_notify(on);
    return _json(call, Json{{"ok", 1}, {"native_alerts", monitor::load_notify()}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

}  // namespace qv::server
