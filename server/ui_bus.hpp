// server/ui_bus.hpp: the UI command bus: commands from phones and local integrations pushed to
// the host computer's own open pages over a server-sent event stream (/events).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

constexpr auto UI_PING_EVERY = std::chrono::seconds(15);  // keep-alive comment on a quiet stream
constexpr std::size_t UI_ACTION_MAX_CHARS = 40;
constexpr std::size_t UI_CARD_MAX_CHARS = 64;

// One open event stream: the messages waiting for its connection thread.
struct UiSub {
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock.
    std::deque<std::string> queue;
};

// Guards UI_SUBS.
extern std::mutex UI_LOCK;
// The open event streams. Guarded by UI_LOCK.
extern std::set<std::shared_ptr<UiSub>> UI_SUBS;

// Queues the command's JSON text for every open stream without waiting for any of them and
// returns how many it reached. Safe from any thread; never throws.
int ui_broadcast(const Json& command) noexcept;

// Returns how many streams are open.
std::size_t ui_stream_count();

// Routes.
Response route_events(Call& call);
Response route_ui_command(Call& call);

}  // namespace qv::server
