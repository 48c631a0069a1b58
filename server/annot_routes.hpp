// server/annot_routes.hpp: the card annotation and photo routes, the write-names switch, and the
// annotation part of the state feeds.
#pragma once

#include "backends/backend.hpp"
#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// The annotation maps of one /status reply, as every screen sees them.
struct CardNotes {
    Json labels = Json::object();  // IEM links applied
    Json photos = Json::object();  // IEM links applied
    Json frames = Json::object();  // sent on every poll
    Json iemlinks = Json::object();
    Json colors = Json::object();
    Json groups = Json::object();
    Json consolech = Json::object();
};

// Returns the annotation maps for `devices` (the status map of this poll). With `full` false
// (the caller's revision is current) only `frames` is filled; the rest stays empty. Never
// throws: a failure is logged and leaves empty maps.
CardNotes card_notes(const backends::StatusMap& devices, bool full);

// Routes.
Response route_label(Call& call);
Response route_color(Call& call);
Response route_group(Call& call);
Response route_consolech(Call& call);
Response route_iemlink(Call& call);
Response route_swap(Call& call);
Response route_writenames(Call& call);
Response route_photo_post(Call& call);
Response route_photo_get(Call& call);

}  // namespace qv::server
