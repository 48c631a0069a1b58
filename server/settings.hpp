// server/settings.hpp: the routes of the host-wide stores (host label and accent colour, update
// preference, the shared card view, the remote switches) and of the alert settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_settings.hpp"
#include "base/json.hpp"
#include "base/stores.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// Returns the stored name; when empty, "Host Name" in demo mode, else the computer's name.
std::string host_label();

// Returns the 500 reply for a store write refused because its file could not be read:
// {"ok": 0, "error": the refusal, which names the file}.
Response store_refused_reply(const Call& call, const StoreRefused& refusal);

// Routes.
Response route_host_label_get(Call& call);
Response route_host_label_post(Call& call);
Response route_host_accent(Call& call);
Response route_update_check(Call& call);
Response route_update_pref(Call& call);
Response route_view(Call& call);
Response route_remote_allow(Call& call);
Response route_thresholds(Call& call);
Response route_notify_allow(Call& call);

}  // namespace qv::server
