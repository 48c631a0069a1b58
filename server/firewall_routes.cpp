// server/firewall_routes.cpp: /net/firewall and /net/firewall/fix.
#include "server/firewall_routes.hpp"

#include "desktop/firewall.hpp"

namespace qv::server {

Response route_firewall(Call& call) {
    if (!call.loopback) return _json(call, Json::object());
    const std::optional<desktop::FirewallState> state =
        desktop::firewall_state(!call.q("force").empty());
    return _json(call, state ? desktop::firewall_json(*state) : Json::object());
}

Response route_firewall_fix(Call& call) {
    const bool ok = call.loopback && desktop::firewall_fix();
    return _json(call, Json{{"ok", ok}});
}

}  // namespace qv::server
