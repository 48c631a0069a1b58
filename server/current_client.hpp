// server/current_client.hpp: the current backend client, the demo switch and the port: what the
// routes read of the server module.
#pragma once

#include <atomic>
#include <memory>

#include "backends/backend.hpp"
#include "backends/multi_client.hpp"

namespace qv::server {

constexpr unsigned short DEFAULT_PORT = 1176;

// TCP port of the HTTP service: CARDELA_PORT, default 1176. Set by load_module.
extern unsigned short PORT;
// True while the demo client is the current client. Set by boot and /toggle.
extern std::atomic<bool> DEMO;
// The demo client. Set by boot before serving (a benchmark may set its own rig before boot);
// read by every request.
extern std::shared_ptr<backends::Backend> DEMO_CLIENT;

// Returns the client every route reads: the demo client in demo mode, else the live client,
// built on first need (concurrent first callers wait and all receive the one client).
std::shared_ptr<backends::Backend> current_client();

// Returns the live client when it has been built, else null (never builds it).
std::shared_ptr<backends::MultiClient> live_client_if_built();

}  // namespace qv::server
