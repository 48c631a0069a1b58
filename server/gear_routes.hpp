// server/gear_routes.hpp: the live gear's routes: identify a unit, forget offline devices, and
// the backend list of the state feed.
#pragma once

#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// Returns the backend health records for /status: empty in demo mode, before the live client
// exists, or on any failure.
Json backends_status();

Response route_identify(Call& call);
Response route_devices_purge(Call& call);

}  // namespace qv::server
