// server/state_api.hpp: the state feeds every screen polls (/status, /meters), the versioned
// integration feed (/api/v1/state), the greeting (/hello) and change tracking.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "backends/backend.hpp"
#include "base/changes.hpp"
#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// The /status keys sent only when the caller's revision is not current. The backup rows are
// not among them: their risk comes from the RF monitor's latest sweep, so they go every time.
inline constexpr std::array<std::string_view, 10> STATIC_KEYS = {
    "labels", "colors",  "groups",   "consolech",   "iemlinks",
    "photos", "patches", "location", "tv_occupied", "tv_available"};

// Returns "iem", "charger" or "mic": the split of the Mics, IEM and Batteries tabs.
std::string card_kind(const backends::Device& device, const backends::ChannelCard& card);

// Returns the card's audio level in dBFS (level / 2 - 50, one decimal), or nothing for a raw
// meter or a card without an audio level.
std::optional<double> audio_dbfs(const backends::ChannelCard& card);

// Returns the /status reply text as a loopback or network caller sees it; with `rev` equal to
// the current STATIC_REV the static keys are left out and "static_same" is true.
std::string status_reply(bool loopback, std::string_view rev = {});

// Returns the /api/v1/state body text.
std::string api_state();

// Returns the /meters reply text: card address -> [audio level, RF level, RF dBm or null] for
// every online channel.
std::string meters();

// Forgets every last-seen time (tests).
void clear_last_seen_for_test();

// Routes.
Response route_status(Call& call);
Response route_api_state(Call& call);
Response route_meters(Call& call);
Response route_hello(Call& call);

}  // namespace qv::server
