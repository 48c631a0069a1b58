// server/firewall_routes.cpp: /net/firewall and /net/firewall/fix.
#include "server/firewall_routes.hpp"

#include "platform/firewall.hpp"

namespace qv::server {

Response route_firewall(Call& call) {
    if (!call.loopback) return _json(call, Json::object());
    // Any non-empty `force` asks for a re-read, even "0".
    const std::optional<platform::FirewallState> state =
        platform::firewall_state(!call.q("force").empty());
    return _json(call, state ? platform::firewall_json(*state) : Json::object());
}

Response route_firewall_fix(Call& call) {
    // The && stops before firewall_fix for a caller that is not loopback, so nothing is started
    // and the reply is false.
    const bool ok = call.loopback && platform::firewall_fix();
    return _json(call, Json{{"ok", ok}});
}

}  // namespace qv::server
