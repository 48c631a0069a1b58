// server/gear_routes.cpp: identify, purge and the backend list.
#include "server/gear_routes.hpp"

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "server/current_client.hpp"

namespace qv::server {

// Reports on the gear and acts on it through a client object. The backend list uses the live
// client only if it already exists, while both routes go through the current client. Exceptions
// from the client work are logged and replaced by a fallback value, so a reply still follows.
Json backends_status() {
    Json list = Json::array();
    try {
        if (DEMO.load()) return list;
        const std::shared_ptr<backends::MultiClient> live = live_client_if_built();
        if (!live) return list;
        for (const backends::BackendHealth& health : live->backend_status()) {
            list.push_back(backends::to_json(health));
        }
    } catch (...) {
        dbg("backends_status");
        // A new array drops the records already collected, so a failure halfway gives an empty
        // list.
        return Json::array();
    }
    return list;
}

Response route_identify(Call& call) {
    bool ok = false;
    try {
        const std::string key = call.q("key");
        const std::size_t colon = key.find(':');
        const std::string ip = key.substr(0, colon);
        std::optional<int> channel;
        if (colon != std::string::npos) {
            const std::string text = key.substr(colon + 1);
            // At most six digits keep stoi within int: "unit:12" gives channel 12, while "unit:1a"
            // leaves the channel empty and identify is still called.
            if (!text.empty() && text.size() <= 6 &&
                text.find_first_not_of("0123456789") == std::string::npos) {
                channel = std::stoi(text);
            }
        }
        ok = current_client()->identify(ip, channel);
    } catch (...) {
        dbg("/identify");
    }
    return _json(call, Json{{"ok", ok ? 1 : 0}});
}

Response route_devices_purge(Call& call) {
    int removed = 0;
    try {
        removed = current_client()->purge_offline();
    } catch (...) {
        dbg("/devices/purge");
    }
    _changed(/*mark_dirty=*/false);
    return _json(call, Json{{"ok", 1}, {"removed", removed}});
}

}  // namespace qv::server
