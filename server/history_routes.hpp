// server/history_routes.hpp: starting the history logger, and the routes of the timeline, the
// event log, the CSV exports and line check.
#pragma once

#include <memory>

#include "monitor/alerts.hpp"
#include "monitor/history.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// Checks the history database and starts the one history logger, which samples the current
// client every 2 s and drives alerts and line check. Call once, from boot.
void start_history();

// Returns the history logger wired as start_history wires it, not started: it samples the
// current client, hands each channel with the operator's label (IEM links applied) to the
// alerts, which show through `notifier` (the OS notification when empty), and to line check.
std::unique_ptr<monitor::HistoryLogger> make_history_logger(monitor::Notifier notifier = {});

// Returns the operator's card names for the channels of `status`, as every screen shows them.
monitor::Labels card_labels(const backends::StatusMap& status);

Response route_history(Call& call);
Response route_eventlog(Call& call);
Response route_history_csv(Call& call);
Response route_export_events(Call& call);
Response route_export_csv(Call& call);
Response route_linecheck_start(Call& call);
Response route_linecheck_stop(Call& call);

}  // namespace qv::server
