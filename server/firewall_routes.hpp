// server/firewall_routes.hpp: the firewall state and its fix, for the host's own page.
#pragma once

#include "server/http_server.hpp"

namespace qv::server {

// GET /net/firewall: the firewall state for a loopback caller (re-read when `force` is not
// empty); an empty object for anyone else or when there is no state.
Response route_firewall(Call& call);
// POST /net/firewall/fix: {"ok": true} when the elevated fix was approved; acts only for a
// loopback caller.
Response route_firewall_fix(Call& call);

}  // namespace qv::server
