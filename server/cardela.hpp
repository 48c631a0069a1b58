// server/cardela.hpp: the server module: settings fixed at load, the current backend client,
// the HTTP service's routes, the one start-up path and the console entry.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/current_client.hpp"
#include "server/http_server.hpp"

namespace qv::server {

// The two pages, read once by load_module and kept for the life of the process.
extern std::string PAGE;
extern std::string SCENES_PAGE;

// Loads the module, in order: chooses the data folder, starts the debug log, reads the port and
// the two pages. Throws std::runtime_error with an operator's message when the program cannot
// run (data folder, a non-numeric CARDELA_PORT, a missing page).
void load_module();

// Returns the server bound to 0.0.0.0:PORT and listening. Throws boost::system::system_error
// when the port is taken (a second copy) or cannot be bound; then no worker has started. The
// first success also starts the warm-start thread.
std::unique_ptr<HttpServer> build_server();

// The one start-up path: loads the saved settings, creates (unless set) and starts the demo
// client, and builds the live client unless in demo mode. Call once, after build_server.
void boot(bool demo);

// Console entry: builds the server, boots, prints the banner and serves until an interrupt,
// terminate or hang-up signal. Returns the process exit code. Call from the main thread
// before any other thread starts (it blocks the stop signals for every thread).
int main(bool demo);

// Checks a program's command line against its known switches before anything else runs.
// "--help" (or "-h") prints `usage` to standard output: returns 0. Any other argument that is
// not in `known` prints it with `usage` to the error stream: returns 2. Returns nothing when
// every argument is known. Touches neither the network nor the data folder.
std::optional<int> check_switches(int argc, const char* const* argv,
                                  std::span<const std::string_view> known, std::string_view usage);

// Returns how many live clients were built in this process (tests).
int live_clients_built_for_test();

// Returns the text of a shipped document ("guide", "privacy", "eula"), or nothing for an
// unknown name or an unreadable file.
std::optional<std::string> read_doc(std::string_view name);

// Answers one request: the Host and Origin checks, the POST permission check, then the route.
Response dispatch(Call& call);

}  // namespace qv::server
