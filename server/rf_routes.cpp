// server/rf_routes.cpp: the venue location and TV routes.
#include "server/rf_routes.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "rf/tvlookup.hpp"
#include "rf/usband.hpp"
#include "server/access.hpp"
#include "show/location.hpp"

namespace qv::server {

namespace {

// A query parameter when the request holds it, else nothing.
std::optional<std::string> _given(const Call& call, std::string_view name) {
    if (!call.has(name)) return std::nullopt;
    return call.q(name);
}

// 400 with {"ok": 0, "error": text}.
Response _refused(const Call& call, std::string_view text) {
    return _json(call, Json{{"ok", 0}, {"error", text}}, http::status::bad_request);
}

}  // namespace

Json country_json(std::string_view country) {
    const rf::CountryInfo info = rf::country_info(country.empty() ? "US" : country);
    return Json{{"country", info.country},
                {"name", info.name},
                {"model", info.model},
                {"coordinate", info.coordinate},
                {"tv", info.tv.empty() ? Json() : Json(info.tv)}};
}

namespace {

Json _channels_json(const std::vector<int>& channels) {
    Json out = Json::array();
    for (const int ch : channels) out.push_back(ch);
    return out;
}

}  // namespace

void boot_location() {
    try {
        rf::set_resource_dir(_resource("tvdata").parent_path());
        rf::set_override_dir(DATA_DIR);
        show::load_location();
    } catch (...) {
        dbg("boot location");
    }
    std::thread([] {
        if (rf::load_tables()) _changed(/*mark_dirty=*/false);  // screens fetch the TV state
    }).detach();
}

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
    return _json(call, Json{{"location", rf::location_json(show::location())},
                            {"tv_available", rf::available()},
                            {"occupied", _channels_json(show::occupied_channels())}});
}

Response route_location_post(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::location_with_place(current, _given(call, "clear"), _given(call, "zip"),
                                       _given(call, "lat"), _given(call, "lon"));
    });
    if (!change.location) return _refused(call, change.error);
    return _json(call, Json{{"ok", 1},
                            {"location", rf::location_json(*change.location)},
                            {"resolved", change.location->lat.has_value()},
                            {"tv_available", rf::available()},
                            {"occupied", _channels_json(show::occupied_channels())}});
}

Response route_tv_prefs(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::location_with_tv_prefs(current, _given(call, "unit"), _given(call, "distance"),
                                          _given(call, "low_power"));
    });
    if (!change.location) return _refused(call, change.error);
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
    if (!change.location) return _refused(call, change.error);
    return _json(call, Json{{"ok", 1}, {"country", country_json(change.location->country)}});
}

Response route_hd(Call& call) {
    const rf::LocationChange change = show::change_location([&](const rf::Location& current) {
        return rf::LocationChange{rf::location_with_hd(current, call.q("on")), {}};
    });
    return _json(call, Json{{"ok", 1}, {"hd", change.location && change.location->hd}});
}

Response route_tv_status(Call& call) {
    return _json(call, Json{{"available", rf::available()},
                            {"meta", rf::data_meta()},
                            {"update", Json::object()}});
}

}  // namespace qv::server
