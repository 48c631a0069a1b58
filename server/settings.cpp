// server/settings.cpp: the routes of the host-wide stores and of the alert settings.
#include "server/settings.hpp"

#include <unistd.h>

#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "monitor/alerts.hpp"
#include "server/current_client.hpp"

namespace qv::server {

namespace {

// SHA-256 digests of the two hidden label words, each with what it answers as "pick"; the
// word answering 0 also clears the accent colour.
struct HiddenWord {
    // Compared as text with the output of sha256_hex, so it must be written in exactly that form.
    std::string_view digest;
    int pick;
};
constexpr HiddenWord _HL_KEYS[] = {
    {"ad958d0a31b85cee3445c283105619ca75a123ce0cc809e8c8717c70d6b0a46b", 1},
    {"fdc59cabfd1fd02460b011e6dbd8f11d896fc0b64e6ab80d089e07decb658dce", 0},
};

std::string _computer_name() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even if a long host name is cut. A failed call falls back to the program's name.
    if (::gethostname(name, sizeof name - 1) != 0) return "Quorvel";
    return name;
}

}  // namespace

// Tries the stored name, then a fixed text in demo mode, which keeps the real computer name off
// demo screens, then the computer's name.
std::string host_label() {
    std::string name = host_label_record().name;
    if (!name.empty()) return name;
    return DEMO ? "Host Name" : _computer_name();
}

Response store_refused_reply(const Call& call, const StoreRefused& refusal) {
    return _json(call, Json{{"ok", 0}, {"error", refusal.what()}},
                 http::status::internal_server_error);
}

Response route_host_label_get(Call& call) {
    // Other machines get an empty object instead of an error, and so never learn the computer's
    // name here. "default" is the real name even in demo mode, unlike host_label().
    if (!call.loopback) return _json(call, Json::object());
    return _json(call, Json{{"name", host_label_record().name}, {"default", _computer_name()}});
}

// The handler is a function-try-block: a StoreRefused from any statement in it becomes the 500
// reply. Other exceptions pass to the caller. The other store routes here with this form work the
// same way.
Response route_host_label_post(Call& call) try {
    const std::string name = call.q("name");
    // Trimmed and lower-cased before hashing, so case and outer spaces do not matter. A match
    // returns from the loop, so such a word is not stored as the label.
    const std::string digest = sha256_hex(lower(trim(name)));
    for (const HiddenWord& word : _HL_KEYS) {
        if (word.digest != digest) continue;
        // nullopt leaves a part of the record alone, while an empty string clears it: here the
        // name stays and the accent returns to the default.
        if (word.pick == 0) save_host_label(std::nullopt, "");
        return _json(call, Json{{"ok", 1}, {"q", 1}, {"pick", word.pick}});
    }
    save_host_label(name, std::nullopt);
    // Returns the label in effect, so clearing the name shows the fallback at once.
    return _json(call, Json{{"ok", 1}, {"name", host_label()}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_host_accent(Call& call) try {
    const std::string colour = call.q("c");
    // An empty colour is valid and means the default. _accent_ok also returns "" for a bad colour,
    // so the two cases must be told apart before calling it.
    if (!colour.empty() && _accent_ok(colour).empty()) {
        return _json(call, Json{{"ok", 0}}, http::status::bad_request);
    }
    save_host_label(std::nullopt, colour);
    return _json(call, Json{{"ok", 1}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

// Reports the stored preference and the running version, and starts no check itself.
Response route_update_check(Call& call) {
    if (!call.loopback) return _json(call, Json::object(), http::status::forbidden);
    return _json(call, Json{{"pref", update_pref_copy().on}, {"current", VERSION}});
}

Response route_update_pref(Call& call) try {
    // Only "1" means on; a missing parameter or "true" switches it off. The other on/off routes
    // here read "on" the same way.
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
                return _refuse(call, "the view must be a JSON object");
            }
            patch = std::move(*parsed);
        }
    }
    // Valid JSON that is not an object, such as a list, gets this far; update_view then changes
    // and saves nothing, and the reply holds the view as it stands.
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
    // Starts from the current thresholds and lays the query over them. The result is then saved as
    // a whole.
    const monitor::Thresholds next =
        monitor::_thresholds_from_query(monitor::thresholds(), call.query);
    try {
        monitor::save_thresholds(next);
    } catch (const StoreRefused& refusal) {
        return store_refused_reply(call, refusal);
    } catch (...) {
        dbg("/thresholds");  // not reported: the new values hold in memory
    }
    // Read back from the monitor rather than taken from `next`, so the client sees the values in
    // force.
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
