// server/show_routes.hpp: the routes of scenes, show files and the start-up prompt.
#pragma once

#include "server/http_server.hpp"

namespace qv::server {

// GET
Response route_snapshots(Call& call);
Response route_remote_scenes(Call& call);
Response route_remote_current(Call& call);
Response route_startup(Call& call);

// POST
Response route_snapshots_save(Call& call);
Response route_snapshots_load(Call& call);
Response route_snapshots_delete(Call& call);
Response route_snapshots_rename(Call& call);
Response route_snapshots_update(Call& call);
Response route_snapshots_reorder(Call& call);
Response route_snapshots_archive(Call& call);
Response route_remote_recall(Call& call);
Response route_show_new(Call& call);
Response route_show_open(Call& call);
Response route_show_save(Call& call);
Response route_show_saveas(Call& call);
// Brings back the show kept by the last new show or open ("Before new show.qvl"), untitled and
// unsaved: {"ok", "path": null, "error"}.
Response route_show_restore(Call& call);
Response route_startup_prompt(Call& call);

// The start-up steps of scenes and shows: the open file, the current scene, the start-up
// prompt and the autosave thread. Called once by boot.
void boot_shows();

}  // namespace qv::server
