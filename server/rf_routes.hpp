// server/rf_routes.hpp: the venue location and TV routes, and what the state reply carries of
// them.
#pragma once

#include <string>
#include <vector>

#include "backends/backend.hpp"
#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// Reads the location record, starts the live RF monitor, and starts reading the TV tables on a
// thread of their own; until they are read the TV data counts as unavailable. Once read, every
// screen refetches.
void boot_location();

// What clients see of a country code: its code ("US" for one the band plans do not know), name,
// licensing model, whether the program may propose frequencies there, and its TV data ("us" or
// null).
Json country_json(std::string_view country);

// Marks each card whose frequency lies in an occupied TV channel (tv_occupied, tv_channel).
// Memory only: a poll and the history logger's tick may call it.
void mark_tv_channels(backends::StatusMap& devices);

// What a state reply says of the RF monitor.
struct RfSummary {
    bool present = false;
    std::string backend;
    std::string status;
};

// Hands the monitor every card's frequency as its targets, with the venue's High Density mode
// and scan band, and attaches its report for each card's frequency (`rf`). Takes only the
// monitor's short lock: a poll may call it. Never throws.
RfSummary mark_rf_reports(backends::StatusMap& devices);

// Attaches the monitor's latest reports without changing its targets (the history logger).
void attach_rf_reports(backends::StatusMap& devices);

// The backup rows of the state reply: for each backup frequency, in list order, {mhz, why,
// risk, dbm, tv_channel} from the RF monitor's reports and the occupied TV channels.
Json backup_rows(const std::vector<int>& occupied);

Response route_rf_scan(Call& call);
Response route_rf_suggest(Call& call);
Response route_backups_get(Call& call);
Response route_backups_post(Call& call);
Response route_location_get(Call& call);
Response route_location_post(Call& call);
Response route_tv_prefs(Call& call);
Response route_country(Call& call);
Response route_hd(Call& call);
Response route_tv_status(Call& call);

}  // namespace qv::server
