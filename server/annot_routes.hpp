// server/annot_routes.hpp: the card annotation and photo routes, the write-names switch, and the
// annotation part of the state feeds.
#pragma once

#include <chrono>
#include <memory>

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

// The annotation maps as stored at one static revision, before the IEM links are applied.
struct StoredNotes {
    long long rev = 0;  // STATIC_REV when they were read; 0 when none could be read
    bool demo = false;  // the demo flag they were read under (photos and faces differ)
    Json labels, links, photos, colors, groups, consolech;
    Json frames;  // of the photos with the IEM links applied
};

// Returns the newest stored maps. When the static revision or the demo flag has moved since
// they were read, a reader thread is asked to read them again and the older maps are returned
// meanwhile (their `rev` says which revision they are): a poll never waits for the files. Only
// the very first call waits for the first reading. `devices` (the poll's units) places the
// photos of linked in-ear packs. Thread-safe.
std::shared_ptr<const StoredNotes> stored_notes(const backends::StatusMap& devices);

// Waits up to `limit` until the stored maps are those of the current static revision; false
// when they are not by then. A request that changed a note calls this before it answers, so
// the next poll of its screen shows the change.
bool notes_caught_up(std::chrono::milliseconds limit);

// Returns the annotation maps for `devices` (the status map of this poll) from `stored`. With
// `full` false (the caller's revision is current) only `frames` is filled; the rest stays
// empty. Never throws: a failure is logged and leaves empty maps.
CardNotes card_notes(const StoredNotes& stored, const backends::StatusMap& devices, bool full);
// The same from the newest stored maps.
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
