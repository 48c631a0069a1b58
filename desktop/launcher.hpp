// desktop/launcher.hpp: the desktop program around the window: its own server on a thread,
// the wait for the port, the headless self-test, the crash and trace logs, and the main
// sequence of `quorvel-desktop`.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/window.hpp"
#include "server/http_server.hpp"

namespace qv::desktop {

constexpr double WAIT_READY_S = 8.0;     // the port must answer within this
constexpr int CONNECT_TIMEOUT_MS = 300;  // one connection attempt of _wait_ready
constexpr int CONNECT_RETRY_MS = 100;    // pause between attempts
constexpr int SELF_TEST_STATUS_TIMEOUT_MS = 3000;
constexpr double SELF_TEST_FREED_S = 1.5;  // the port must stop answering within this

// Returns the folder of crash.log, trace.log and window.json: the one the diagnostics read
// (server::crash_log_dir).
std::filesystem::path crash_dir();

// Appends an entry to crash.log: an empty line, "--- <where> @ <unix time> ---", then the
// failure's text when there is one. Creates the folder. Never throws.
void _logcrash(std::string_view where, std::exception_ptr failure = nullptr) noexcept;

// True when QUORVEL_TRACE is "1".
bool trace_on();

// Appends "<unix time> <thread name> <message>" to trace.log when tracing is on. Never throws.
void _trace(std::string_view message) noexcept;

// Makes the process ready before anything else runs: missing standard streams point at the
// null device, SSL_CERT_FILE names the shipped CA bundle when neither it nor SSL_CERT_DIR is
// set and one ships, broken pipes are errors rather than signals, and a failure that escapes
// any thread is written to crash.log under "THREAD <name>".
void prepare_process();

// What the closing guard does with the answer to "Save changes to {name} before quitting?".
// Save writes to `file`, or, for an untitled show, to the path `choose` asks for; a save that
// is cancelled in the dialog or fails turns into Cancel, so that the window stays open and
// nothing is lost. `save` returns true when the show was written.
CloseAnswer _close_decision(CloseAnswer answer, const std::optional<std::filesystem::path>& file,
                            const std::function<std::optional<std::filesystem::path>()>& choose,
                            const std::function<bool(const std::filesystem::path&)>& save);

// The launcher's own server, serving on a thread of its own.
class RunningServer {
public:
    explicit RunningServer(std::unique_ptr<server::HttpServer> server);
    // Shuts the serve loop down, waits for it and closes the listening socket.
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

private:
    std::unique_ptr<server::HttpServer> server_;
    std::thread serving_;
};

// Builds the server (build_server), boots it and serves it on a thread. Returns null when the
// port is held (normally by another running copy): then nothing has started. A failure that
// escapes the serve loop goes to crash.log under "serve_forever".
std::unique_ptr<RunningServer> start_server(bool demo);

// Stops the server when there is one and frees the port. Never throws.
void stop_server(std::unique_ptr<RunningServer>& server) noexcept;

// True as soon as a TCP connection to 127.0.0.1:`port` succeeds; false at the deadline.
bool _wait_ready(unsigned short port, double timeout_s = WAIT_READY_S);

// Returns the status code of GET `path` from 127.0.0.1:`port`, or nothing on any failure
// within `timeout_ms`.
std::optional<int> _http_status(unsigned short port, std::string_view path, int timeout_ms);

// Returns the self-test's line: "test: OK | status200 true | port_freed true" (FAIL when
// either is false).
std::string _test_line(bool status200, bool port_freed);

// The desktop program: `quorvel-desktop [--demo] [--test] [--allow-firewall]`. Checks the
// switches before anything else (an unknown one starts nothing). Returns the exit code; the
// caller ends the process at once with it. Call from the main thread.
int desktop_main(int argc, char** argv);

}  // namespace qv::desktop
