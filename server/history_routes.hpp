// server/history_routes.hpp: starting the history logger, and the routes of the timeline, the
// event log, the CSV exports and line check.
#pragma once

#include "server/http_server.hpp"

namespace qv::server {

// Checks the history database and starts the one history logger, which samples the current
// client every 2 s and drives alerts and line check. Call once, from boot.
void start_history();

Response route_history(Call& call);
Response route_eventlog(Call& call);
Response route_history_csv(Call& call);
Response route_export_events(Call& call);
Response route_export_csv(Call& call);
Response route_linecheck_start(Call& call);
Response route_linecheck_stop(Call& call);

}  // namespace qv::server
