// server/rf_routes.cpp: the venue location and TV routes.
#include "server/rf_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "monitor/alerts.hpp"
#include "rf/rf_monitor.hpp"
#include "rf/tvlookup.hpp"
#include "rf/usband.hpp"
#include "server/access.hpp"
#include "server/current_client.hpp"
#include "show/backups.hpp"
#include "show/location.hpp"

namespace qv::server {

namespace {

// Sent with status 413 by route_backups_post. The number in the text repeats BODY_MAX there, so
// the two must be changed together.
constexpr std::string_view BACKUPS_TOO_LONG =
    "the pasted text is over 200000 bytes: paste the frequencies alone";

// A query parameter when the request holds it, else nothing.
std::optional<std::string> _given(const Call& call, std::string_view name) {
    // An absent parameter and an empty one stay apart: "zip=" gives an empty string, no "zip" at
    // all gives nothing. The location functions take both forms, so a request can name just the
    // parts it means to change.
    if (!call.has(name)) return std::nullopt;
    return call.q(name);
}

}  // namespace

// An empty code is looked up as "US", so a venue that has no country yet still gets a complete
// record. An empty `tv` goes out as JSON null rather than as "".
Json country_json(std::string_view country) {
    const rf::CountryInfo info = rf::country_info(country.empty() ? "US" : country);
    return Json{{"country", info.country},
                {"name", info.name},
                {"model", info.model},
                {"coordinate", info.coordinate},
                {"tv", info.tv.empty() ? Json() : Json(info.tv)}};
}

namespace {

// The RF monitors: the live one (with no analyser driver on this host it reports itself not
// present) and, in demo mode, the simulated one that stands in while the live one has none.
// Made at first use; both run for the life of the process and are never destroyed, so that no
// request thread still finishing at exit can reach a monitor that is gone.
std::mutex rf_lock_;  // serialises their making only
// Guarded by rf_lock_.
rf::RFMonitor* LIVE_RF = nullptr;
// Null until a call in demo mode finds no live analyser. Guarded by rf_lock_ as well.
rf::RFMonitor* SIM_RF = nullptr;

// Picks the monitor afresh on each call: the live one while it has an analyser, else the simulated
// one in demo mode, else the live one although it is not present. An analyser plugged in during a
// demo therefore takes over at the next call. Returns null only when the live monitor could not be
// made and demo mode is off, so callers test the pointer.
rf::RFMonitor* _current_rf() {
    const std::scoped_lock hold(rf_lock_);
    if (LIVE_RF == nullptr) {
        try {
            auto monitor = std::make_unique<rf::RFMonitor>(/*simulate=*/false);
            monitor->start();
            // Ownership is given up only after start() has returned. If start() throws, the
            // unique_ptr destroys the monitor and LIVE_RF stays null, which is what lets a later
            // call try again.
            LIVE_RF = monitor.release();
        } catch (...) {
            dbg("live rf");  // the next call tries again
        }
    }
    if (LIVE_RF != nullptr && LIVE_RF->get_rf().present) return LIVE_RF;
    if (DEMO.load()) {
        if (SIM_RF == nullptr) {
            // An exception here is not caught but goes to the caller. SIM_RF is still null then,
            // so the next call makes a new one.
            auto monitor = std::make_unique<rf::RFMonitor>(/*simulate=*/true);
            monitor->start();
            SIM_RF = monitor.release();
        }
        return SIM_RF;
    }
    return LIVE_RF;
}

// Sets each card's report from `reports` where its frequency has one.
void _attach(backends::StatusMap& devices, const rf::ChannelReports& reports) {
    // With nothing to attach, the cards are left as they came. A card without a matching report
    // also keeps the `rf` it had, since nothing is cleared here.
    if (reports.empty()) return;
    for (backends::Device& device : devices) {
        for (auto& [channel, card] : device.channels) {
            if (!card.frequency.known()) continue;
            // Cards hold kHz and the monitor works in Hz: 518200 kHz is looked up as 518200000 Hz.
            // The key must come from frequency_key, the same function backup_rows uses for its
            // lookups.
            const auto it = reports.find(rf::frequency_key(card.frequency.khz * 1000));
            if (it != reports.end()) card.rf = rf::report_json(it->second);
        }
    }
}

// The stations behind the occupied channels: [{ch, callsign, km}], by channel then distance.
Json _stations_json(const rf::Location& place) {
    Json out = Json::array();
    for (const rf::NearStation& s : rf::occupied_tv_stations(place)) {
        out.push_back(Json{{"ch", s.rf_chan}, {"callsign", s.callsign}, {"km", s.km}});
    }
    return out;
}

Json _channels_json(const std::vector<int>& channels) {
    Json out = Json::array();
    for (const int ch : channels) out.push_back(ch);
    return out;
}

}  // namespace

void boot_location() {
    try {
        // The directory set is the parent of "tvdata", not "tvdata" itself. Both directories are
        // set before the location is read and before the table thread starts, so neither runs
        // without them.
        rf::set_resource_dir(_resource("tvdata").parent_path());
        rf::set_override_dir(DATA_DIR);
        show::load_location();
        show::load_backups();
    } catch (...) {
        dbg("boot location");
    }
    (void)_current_rf();  // the live monitor starts looking for an analyser
    // The thread is detached, so start-up does not wait for the tables, and nothing joins it
    // later. Screens are told only when load_tables reports success.
    std::thread([] {
        if (rf::load_tables()) _changed(/*mark_dirty=*/false);  // screens fetch the TV state
    }).detach();
}

// Runs in a fixed order: collect the targets, pass them to the monitor with the HD mode and scan
// band, then read its state and attach the reports. With no monitor, or after an exception, the
// summary is the default one, with `present` false and empty texts.
RfSummary mark_rf_reports(backends::StatusMap& devices) {
    try {
        rf::RFMonitor* monitor = _current_rf();
        if (monitor == nullptr) return {};
        // Backup frequencies are targets too, so that backup_rows can find reports for frequencies
        // no card is tuned to. The same frequency may be added twice, as duplicates are not
        // removed here.
        std::vector<std::int64_t> targets = show::backup_freqs_hz();
        for (const backends::Device& device : devices) {
            for (const auto& [channel, card] : device.channels) {
                if (card.frequency.known()) targets.push_back(card.frequency.khz * 1000);
            }
        }
        const rf::Location place = show::location();
        monitor->set_targets(targets);
        monitor->set_hd(place.hd);
        // An empty country scans the US band, the same fallback country_json and route_rf_suggest
        // use.
        const rf::HzRange band = rf::scan_band(place.country.empty() ? "US" : place.country);
        monitor->set_overview_band(band.lo, band.hi);
        // One copy of the state serves both the cards and the summary, so the two describe the
        // same moment.
        const rf::RFState state = monitor->get_rf();
        _attach(devices, *state.channels);
        return {state.present, state.backend, state.status};
    } catch (...) {
        dbg("rf reports");
        return {};
    }
}

// For callers that must leave the monitor's targets, HD mode and band as the last poll set them.
// With no monitor, or when reading fails, the cards pass through without new reports.
void attach_rf_reports(backends::StatusMap& devices) {
    try {
        if (rf::RFMonitor* monitor = _current_rf()) _attach(devices, *monitor->get_rf().channels);
    } catch (...) {
        dbg("rf reports");
    }
}

// `occupied` must be sorted ascending, because it is searched with binary_search. An empty backup
// list returns before the monitor is touched. Each row combines three sources: the monitor's
// report, the measured level and the TV channel.
Json backup_rows(const std::vector<int>& occupied) {
    Json rows = Json::array();
    const std::vector<double> list = show::backups();
    if (list.empty()) return rows;
    rf::RFMonitor* monitor = nullptr;
    std::shared_ptr<const rf::ChannelReports> reports;
    bool present = false;
    // A failure here costs the rows their RF details only: `reports` stays null and `present`
    // false, so the loop below still returns a row for each backup, with its TV channel checked.
    try {
        monitor = _current_rf();
        if (monitor != nullptr) {
            const rf::RFState state = monitor->get_rf();
            reports = state.channels;
            present = state.present;
        }
    } catch (...) {
        dbg("backup rows");
    }
    // Read once, so that all rows of a reply are judged by the same limit.
    const int hot_above = monitor::thresholds().backup_dbm;
    for (const double mhz : list) {
        // Rounded rather than cut: a decimal MHz value often has no exact binary form, and a
        // product just under the whole number would otherwise come out 1 Hz low and could miss its
        // report.
        const std::int64_t hz = std::llround(mhz * 1e6);
        Json why;
        if (reports) {
            // A report fills `why` only when raises_rfint holds for it. A report that does not is
            // passed over, and the measured level can still give a reason below.
            if (const auto it = reports->find(rf::frequency_key(hz)); it != reports->end()) {
                if (rf::raises_rfint(it->second)) why = std::string(rf::risk_text(it->second.risk));
            }
        }
        // The level measured there, when an analyser is present (NaN: none).
        double level = std::numeric_limits<double>::quiet_NaN();
        if (present && monitor != nullptr) {
            if (const std::optional<double> read = monitor->level_at(hz)) level = *read;
        }
        const bool measured = !std::isnan(level);
        // The report's reason comes first; "rf_hot" is used only when there is none. The test is
        // strict and uses the unrounded level: with a limit of -65, a level of -64.96 is hot
        // although the row shows -65.0, while exactly -65 is not.
        if (why.is_null() && measured && level > hot_above) why = "rf_hot";
        const std::optional<int> tv = rf::channel_for_hz(hz);
        const bool tv_taken = tv && std::binary_search(occupied.begin(), occupied.end(), *tv);
        // `risk` can be true with `why` null: an occupied TV channel alone sets it, and
        // `tv_channel` then holds the cause. `dbm` is null when nothing was measured, because NaN
        // has no JSON form.
        rows.push_back(Json{{"mhz", mhz},
                            {"why", why},
                            {"risk", !why.is_null() || tv_taken},
                            {"dbm", measured ? Json(std::round(level * 10.0) / 10.0) : Json()},
                            {"tv_channel", tv_taken ? Json(*tv) : Json()}});
    }
    return rows;
}

// The list is given only to a paired client; others get 403 before the backups are read. The scan,
// suggestion and location GET routes start with the same check.
Response route_backups_get(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    return _json(call, Json{{"backups", show::backups_json(show::backups())}});
}

// Replaces the whole list rather than adding to it. With "clear=1" the body is not looked at and
// an empty list is stored.
Response route_backups_post(Call& call) {
    constexpr std::size_t BODY_MAX = 200000;
    std::vector<double> list;
    if (call.q("clear") != "1") {
        // A list too long to read is refused and the one in place kept: treating it as empty
        // would throw the operator's backups away.
        if (const std::optional<std::uint64_t> length = _content_length(call);
            length && *length > BODY_MAX) {
            // Returns before set_backups, which is what keeps the old list in place.
            Response refused = _json(call, Json{{"ok", 0}, {"error", BACKUPS_TOO_LONG}},
                                     http::status::payload_too_large);
            // On a connection kept open, the unread bytes would be taken for the start of the next
            // request.
            refused.keep_alive(false);  // the body is left unread
            return refused;
        }
        const std::optional<std::string> body = call.body(BODY_MAX);
        // The text is passed through utf8_fix before parsing, since pasted bytes need not be valid
        // UTF-8. The reply is built from the parsed list, so the operator sees which frequencies
        // were recognised.
        if (body) list = show::parse_backups(utf8_fix(*body));
    }
    show::set_backups(list);
    return _json(call, Json{{"backups", show::backups_json(list)}});
}

// Gathers what suggest_reply needs to know: the frequencies in use, the card's model and present
// frequency, the venue, the occupied TV channels and the latest overview scan. A key that matches
// no card leaves the model and present frequency at their defaults.
Response route_rf_suggest(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    const std::string key = call.q("key");
    // Splits at the last colon, so an address that has colons itself stays whole: "a:b:2" gives
    // "a:b" and "2". Without a colon the id is empty and matches no channel number.
    const std::size_t colon = key.rfind(':');
    const std::string ip = colon == std::string::npos ? key : key.substr(0, colon);
    const std::string id = colon == std::string::npos ? "" : key.substr(colon + 1);
    const backends::StatusMap status = current_client()->get_status();
    rf::SuggestQuery query;
    query.in_use_hz = show::backup_freqs_hz();
    for (const backends::Device& device : status) {
        for (const auto& [channel, card] : device.channels) {
            if (card.frequency.known()) query.in_use_hz.push_back(card.frequency.khz * 1000);
            // The channel is compared as text, so "2" matches channel 2 but "02" does not. The
            // loop goes on after a match because it must still collect the frequencies of all
            // other cards.
            if (device.ip == ip && std::to_string(channel) == id) {
                query.model = device.model;
                query.current_hz = card.frequency.khz * 1000;
            }
        }
    }
    const rf::Location place = show::location();
    query.country = place.country;
    query.hd = place.hd;
    query.tv_available = rf::available();
    query.has_latitude = place.lat.has_value();
    const rf::CountryInfo info = rf::country_info(place.country.empty() ? "US" : place.country);
    // The occupied list is filled in only where the country's TV data is "us"; elsewhere it stays
    // at its default.
    if (info.tv == "us") query.occupied = show::occupied_channels();
    std::shared_ptr<const rf::OverviewTrace> overview;
    if (rf::RFMonitor* monitor = _current_rf()) overview = monitor->get_scan().overview;
    if (overview) {
        // The lambda holds its own shared_ptr to the trace, so the trace lives as long as the
        // query, even if the monitor replaces its overview meanwhile.
        query.scan = [overview](std::int64_t hz) { return rf::level_at(*overview, hz); };
    }
    Json reply = rf::suggest_reply(query);
    // Each suggestion with the level the air has there, so the operator sees why it is good.
    if (const auto list = reply.find("suggestions"); list != reply.end() && list->is_array()) {
        for (Json& pick : *list) {
            const std::optional<double> level =
                overview ? rf::level_at(*overview, pick.value("hz", std::int64_t{0}))
                         : std::nullopt;
            // Rounded to a tenth: -87.46 becomes -87.5. Null when there is no overview or it has
            // no level at that frequency. The levels come from the same trace that suggest_reply
            // was given.
            pick["dbm"] = level ? Json(std::round(*level * 10.0) / 10.0) : Json();
        }
    }
    return _json(call, reply);
}

Response route_rf_scan(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    Json reply = Json{{"present", false}, {"windows", Json::array()}};
    // This replaces the whole reply, so the band, TV and location keys must be added after it.
    // With no monitor, the default above still gives the client a valid, empty scan.
    if (rf::RFMonitor* monitor = _current_rf()) reply = rf::scan_json(monitor->get_scan());
    reply["band"] = Json::array({rf::CORE_LO_HZ, rf::CORE_HI_HZ});
    const rf::Location place = show::location();
    Json tv = Json::array();
    for (const int ch : show::occupied_channels()) {
        const rf::HzRange edges = rf::uhf_channel_edges_hz(ch);
        tv.push_back(Json{{"ch", ch}, {"lo", edges.lo}, {"hi", edges.hi}});
    }
    reply["tv"] = std::move(tv);
    reply["tv_available"] = rf::available();
    // A ZIP code alone counts as a set location, even when no coordinates are known for it.
    // route_location_post reports the coordinates separately, as "resolved".
    reply["location_set"] = place.lat.has_value() || !place.zip.empty();
    return _json(call, reply);
}

// Only sets the marks and never clears them, so a card that does not match keeps the values it
// came with. As in backup_rows, the occupied list must be in ascending order for the search.
void mark_tv_channels(backends::StatusMap& devices) {
    const std::vector<int> occupied = show::occupied_channels();
    if (occupied.empty()) return;
    for (backends::Device& device : devices) {
        for (auto& [channel, card] : device.channels) {
            if (!card.frequency.known()) continue;
            const std::optional<int> tv = rf::channel_for_hz(card.frequency.khz * 1000);
            if (tv && std::binary_search(occupied.begin(), occupied.end(), *tv)) {
                card.tv_occupied = true;
                card.tv_channel = *tv;
            }
        }
    }
}

Response route_location_get(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    const rf::Location place = show::location();
    return _json(call, Json{{"location", rf::location_json(place)},
                            {"tv_available", rf::available()},
                            {"occupied", _channels_json(show::occupied_channels())},
                            {"stations", _stations_json(place)}});
}

// The lambda works out the new record from the current one that change_location hands it, so parts
// the request leaves out are taken from there. No location in the result means a refusal, and
// `error` says why. The reply uses the returned record rather than reading the store again, so it
// describes this request's own change.
Response route_location_post(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::location_with_place(current, _given(call, "clear"), _given(call, "zip"),
                                       _given(call, "lat"), _given(call, "lon"));
    });
    if (!change.location) return _refuse(call, change.error);
    return _json(call, Json{{"ok", 1},
                            {"location", rf::location_json(*change.location)},
                            {"resolved", change.location->lat.has_value()},
                            {"tv_available", rf::available()},
                            {"occupied", _channels_json(show::occupied_channels())},
                            {"stations", _stations_json(*change.location)}});
}

// Answers with the stored values, not the request's text, together with the occupied channels,
// since distance and low-power choices affect which stations count.
Response route_tv_prefs(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::location_with_tv_prefs(current, _given(call, "unit"), _given(call, "distance"),
                                          _given(call, "low_power"));
    });
    if (!change.location) return _refuse(call, change.error);
    return _json(call, Json{{"ok", 1},
                            {"radius_km", change.location->radius_km},
                            {"unit", change.location->unit},
                            {"low_power", change.location->low_power},
                            {"occupied", _channels_json(show::occupied_channels())}});
}

Response route_country(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::location_with_country(current, call.q("country"));
    });
    if (!change.location) return _refuse(call, change.error);
    return _json(call, Json{{"ok", 1}, {"country", country_json(change.location->country)}});
}

// The lambda gives no error, so there is no refusal branch as in the other location routes. Should
// no location come back, "hd" is reported as false.
Response route_hd(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::LocationChange{rf::location_with_hd(current, call.q("on")), {}};
    });
    return _json(call, Json{{"ok", 1}, {"hd", change.location && change.location->hd}});
}

// "update" is always an empty object here; clients still get the key.
Response route_tv_status(Call& call) {
    return _json(call, Json{{"available", rf::available()},
                            {"meta", rf::data_meta()},
                            {"update", Json::object()}});
}

}  // namespace qv::server
