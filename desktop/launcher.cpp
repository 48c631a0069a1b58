// desktop/launcher.cpp: the main sequence of the desktop program.
#include "desktop/launcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>

#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "desktop/geometry.hpp"
#include "desktop/menus.hpp"
#include "desktop/window.hpp"
#include "platform/firewall.hpp"
#include "platform/prevent_sleep.hpp"
#include "platform/sleep_dbus.hpp"
#include "server/cardela.hpp"
#include "server/diagnostics.hpp"
#include "show/file_dialog.hpp"
#include "show/show_file.hpp"

namespace qv::desktop {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view SWITCHES[] = {"--demo", "--test", "--allow-firewall"};

constexpr std::string_view USAGE =
    "Usage: quorvel-desktop [--demo] [--test] [--allow-firewall]\n"
    "\n"
    "Opens the Quorvel window, starting the server unless a copy already runs.\n"
    "\n"
    "  --demo            show animated fake gear; nothing on the network is contacted\n"
    "  --test            start the server, check that it answers, stop it and quit\n"
    "  --allow-firewall  add the firewall rule for port 1176 and quit\n"
    "  --help            print this text\n";

std::mutex log_lock_;  // one writer at a time for crash.log and trace.log

// An unset variable and an empty one both come back as empty text, so callers cannot tell them
// apart.
std::string _env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string _thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
    return name;
}

// Returns the text of a failure and of each failure nested inside it.
std::string _failure_text(std::exception_ptr failure) {
    std::string text;
    // Each round handles one level of nesting, and the limit of 8 bounds the text for a very deep
    // chain. A null failure skips the loop and gives empty text.
    for (int depth = 0; failure && depth < 8; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text += failure_type_name() + ": " + e.what() + "\n";
            try {
                // Returns normally when nothing is nested, and the next line then ends the loop.
                // Otherwise it throws the inner failure, which the handler below keeps for the
                // next round.
                std::rethrow_if_nested(e);
                failure = nullptr;
            } catch (...) {
                failure = std::current_exception();
            }
        } catch (...) {
            text += failure_type_name() + "\n";
            failure = nullptr;
        }
    }
    return text;
}

// When terminate is called with no exception in flight, current_exception is null and the entry
// holds only its heading. A terminate handler must not return, hence the abort.
void _on_terminate() {
    _logcrash("THREAD " + _thread_name(), std::current_exception());
    std::abort();
}

// Runs as the body of RunningServer's thread. Catching here keeps a failed serve loop from
// reaching the terminate handler, so the window outlives it. The pointer is borrowed: the owner
// joins this thread before freeing the server.
void _serve(server::HttpServer* server) noexcept {
    pthread_setname_np(pthread_self(), "serve");
    try {
        server->serve_forever();
    } catch (...) {
        _logcrash("serve_forever", std::current_exception());
    }
}

// The headless check: /status answers 200, and the port is free once the server stopped.
int _self_test(std::unique_ptr<RunningServer>& server) {
    // The status has to be asked for before the server is stopped. If another copy holds the port,
    // `server` is null, stopping does nothing and that copy goes on answering, so the test reports
    // port_freed false and returns 1.
    const std::optional<int> code =
        _http_status(server::PORT, "/status", SELF_TEST_STATUS_TIMEOUT_MS);
    const bool status200 = code == 200;
    stop_server(server);
    // Polls for the opposite of readiness: the inner wait has a zero timeout, which leaves the
    // repeated tries to this outer poll.
    const bool port_freed = poll_until(std::chrono::duration<double>(SELF_TEST_FREED_S),
                                       std::chrono::milliseconds(CONNECT_RETRY_MS),
                                       [] { return !_wait_ready(server::PORT, 0.0); });
    std::printf("%s\n", _test_line(status200, port_freed).c_str());
    std::fflush(stdout);
    return status200 && port_freed ? 0 : 1;
}

// Marks every open descriptor close-on-exec, so the web view's helper processes inherit none of
// ours: a listening socket held by them would keep the port taken after the window closes.
void _close_on_exec_all() {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename();
        const int fd = std::atoi(name.c_str());
        // Descriptors 0 to 2 stay inheritable, so the helpers keep their standard streams.
        if (fd <= STDERR_FILENO) continue;
        // The descriptor may have been closed since it was listed, in which case the call gives -1
        // and it is skipped. Other flags are kept by adding the new one to them.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags != -1) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

fs::path crash_dir() { return server::crash_log_dir(); }

void _logcrash(std::string_view where, std::exception_ptr failure) noexcept {
    try {
        // The text is built before the lock is taken, so other writers wait only for the file
        // work.
        const std::string text = _failure_text(failure);
        const std::scoped_lock hold(log_lock_);
        fs::create_directories(crash_dir());
        std::ofstream out(crash_dir() / "crash.log", std::ios::app | std::ios::binary);
        char head[256];
        // The precision argument is needed because a string_view need not end in a null character.
        // A heading longer than 255 characters is cut off.
        std::snprintf(head, sizeof head, "\n--- %.*s @ %.1f ---\n", static_cast<int>(where.size()),
                      where.data(), epoch_seconds());
        out << head << text;
        // Turning exceptions on after the writes still catches their errors: this call throws at
        // once if the stream has already failed, and the flush below throws if it fails itself.
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out.flush();
    } catch (...) {
        dbg("crash.log");
    }
}

// The environment is read again on each call, nothing is cached.
bool trace_on() { return _env("QUORVEL_TRACE") == "1"; }

void _trace(std::string_view message) noexcept {
    if (!trace_on()) return;
    try {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.2f", epoch_seconds());
        // The whole line is put together first and written under the lock, so lines from different
        // threads do not mix.
        const std::string line =
            std::string(stamp) + " " + _thread_name() + " " + std::string(message) + "\n";
        const std::scoped_lock hold(log_lock_);
        fs::create_directories(crash_dir());
        std::ofstream out(crash_dir() / "trace.log", std::ios::app | std::ios::binary);
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out << line;
    } catch (...) {
        dbg("trace.log");
    }
}

void prepare_process() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        // The call fails only for a closed descriptor. Left closed, number 1 or 2 would go to the
        // next file or socket opened, and printed text would end up in it.
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // open takes the lowest free number. With 0 in use and 1 closed it returns 1 itself, which
        // must then stay open; with 0 closed as well it returns 0, which is copied to 1 and
        // closed.
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    if (_env("SSL_CERT_FILE").empty() && _env("SSL_CERT_DIR").empty()) {
        std::error_code ec;
        const fs::path bundle = _resource("cacert.pem");
        // The overwrite argument is 1 because the variable may exist with an empty value, which
        // the test above treats as unset.
        if (fs::is_regular_file(bundle, ec)) ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(_on_terminate);
}

// The thread starts inside this initialiser and uses the raw pointer at once, so server_ must stay
// declared before serving_ in the class.
RunningServer::RunningServer(std::unique_ptr<server::HttpServer> server)
    : server_(std::move(server)), serving_(_serve, server_.get()) {}

RunningServer::~RunningServer() {
    // The order matters: shutdown makes serve_forever return, the join waits for that, and only
    // then may the server be destroyed, since the thread still uses it until it ends.
    server_->shutdown();
    if (serving_.joinable()) serving_.join();
    server_.reset();  // closes the listening socket: the port is free
}

std::unique_ptr<RunningServer> start_server(bool demo) {
    std::unique_ptr<server::HttpServer> built;
    try {
        // Only a system_error is read as a held port. Any other exception passes on to the caller.
        built = server::build_server();
    } catch (const boost::system::system_error&) {
        return nullptr;  // another copy holds the port: the window attaches to it
    }
    // Booting comes after the build has succeeded, so a second copy that finds the port held does
    // not boot anything.
    server::boot(demo);
    return std::make_unique<RunningServer>(std::move(built));
}

void stop_server(std::unique_ptr<RunningServer>& server) noexcept {
    try {
        server.reset();
    } catch (...) {
        dbg("stop_server");
    }
}

namespace {

// True when one TCP connection to 127.0.0.1:`port` succeeds within CONNECT_TIMEOUT_MS.
bool _connects(unsigned short port) {
    try {
        // The stream's timeout applies to asynchronous operations only, so a private io_context
        // runs a single asynchronous connect to its end.
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::milliseconds(CONNECT_TIMEOUT_MS));
        beast::error_code ec;
        bool done = false;
        stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                             [&](beast::error_code result) {
                                 ec = result;
                                 done = true;
                             });
        // Blocks until the handler has run. On a timeout the stream is closed and the handler gets
        // an error, so the wait is bounded.
        io.run();
        // `ec` starts out as success, so `done` is what proves that the handler really ran.
        return done && !ec;
    } catch (...) {
        dbg("wait_ready");
        return false;
    }
}

}  // namespace

bool _wait_ready(unsigned short port, double timeout_s) {
    return poll_until(std::chrono::duration<double>(timeout_s),
                      std::chrono::milliseconds(CONNECT_RETRY_MS),
                      [port] { return _connects(port); });
}

std::optional<int> _http_status(unsigned short port, std::string_view path, int timeout_ms) {
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        // Set once and not renewed, so a single deadline covers the connect, the write and the
        // read together.
        stream.expires_after(std::chrono::milliseconds(timeout_ms));
        beast::http::request<beast::http::empty_body> req(beast::http::verb::get, std::string(path),
                                                          11);
        req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
        beast::flat_buffer buffer;
        beast::http::response<beast::http::string_body> res;
        std::optional<int> code;
        // Each step starts the next from its handler. An error simply starts nothing more, so
        // run() returns with `code` still empty. The handlers hold references to the locals above,
        // which must therefore outlive run().
        stream.async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
                if (ec) return;
                beast::http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
                    if (wec) return;
                    beast::http::async_read(stream, buffer, res,
                                            [&](beast::error_code rec, std::size_t) {
                                                if (!rec) code = res.result_int();
                                            });
                });
            });
        io.run();
        return code;
    } catch (...) {
        dbg("http_status");
        return std::nullopt;
    }
}

// A server that answered but whose port stayed in use gives "test: FAIL | status200 true |
// port_freed false".
std::string _test_line(bool status200, bool port_freed) {
    return std::string("test: ") + (status200 && port_freed ? "OK" : "FAIL") + " | status200 " +
           (status200 ? "true" : "false") + " | port_freed " + (port_freed ? "true" : "false");
}

CloseAnswer _close_decision(CloseAnswer answer, const std::optional<fs::path>& file,
                            const std::function<std::optional<fs::path>()>& choose,
                            const std::function<bool(const fs::path&)>& save) {
    // Any answer but Save goes straight back, without `choose` or `save` being called.
    if (answer != CloseAnswer::Save) return answer;
    const std::optional<fs::path> path = file ? file : choose();
    if (!path) return CloseAnswer::Cancel;
    return save(*path) ? CloseAnswer::Save : CloseAnswer::Cancel;
}

namespace {

// The closing guard's question while the show has unsaved changes, answered on this computer.
CloseAnswer _ask_unsaved() {
    // The file is read once, so the name in the question and the path written to belong to the
    // same show.
    const std::optional<fs::path> file = show::current_file();
    return _close_decision(
        ask_save_changes(file ? file->filename().string() : std::string("this show")), file,
        [] {
            show::DialogRequest request;
            request.kind = show::DialogKind::Save;
            request.start_dir = show::shows_default_dir();
            return show::native_file_dialog(request);
        },
        [](const fs::path& path) {
            const show::ShowResult saved = show::save_show_to(path);
            // The reason for a failed save goes only to the trace log; returning false is what
            // keeps the window open.
            if (!saved.ok) _trace("closing: the show could not be saved: " + saved.error);
            return saved.ok;
        });
}

}  // namespace

int desktop_main(int argc, char** argv) {
    // Before anything else: a mistyped switch must not start live mode and sweep the network.
    if (const std::optional<int> stop = server::check_switches(argc, argv, SWITCHES, USAGE)) {
        return *stop;
    }
    prepare_process();
    bool demo = false;
    bool test = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns from inside the loop, so with "--test --allow-firewall" only the firewall step
        // runs and no server is started.
        if (arg == "--allow-firewall") return platform::firewall_allow_now();
        demo = demo || arg == "--demo";
        test = test || arg == "--test";
    }
    _trace("start");
    try {
        server::load_module();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n  Quorvel can't start: %s\n\n", e.what());
        _logcrash("load_module", std::current_exception());
        return 1;
    }

    // A null server is not an error here: the window then uses the copy that holds the port, and
    // `demo` has no effect because boot is not called.
    std::unique_ptr<RunningServer> server = start_server(demo);
    _trace(server ? "server started" : "port held: attaching to the running copy");
    // Covers both cases, our own server and a copy already running. A port that is held but
    // accepts no connection ends the program here too.
    if (!_wait_ready(server::PORT)) {
        std::printf("server did not come up\n");
        std::fflush(stdout);
        stop_server(server);
        return 1;
    }
    if (test) return _self_test(server);

    WindowOptions options;
    options.title = _title_for(MenuState{});  // no show open yet
    options.url = "http://127.0.0.1:" + std::to_string(server::PORT) + "/?shell=1";
    options.storage_dir = DATA_DIR / "webview";
    options.frame_path = crash_dir() / "window.json";
    options.hooks.autosave = [] { (void)show::autosave(true); };
    options.hooks.ask_unsaved = _ask_unsaved;

    // Must come after the server has opened its listening socket and before run_window starts the
    // web view.
    _close_on_exec_all();
    std::unique_ptr<platform::SleepBlocker> blocker =
        platform::screensaver_sleep_blocker();  // held while open
    int code = 0;
    try {
        // The callback holds a reference to `blocker`, which lives until this function returns and
        // so outlasts the window.
        code = run_window(options, [&blocker] { (void)blocker->start(); });
    } catch (...) {
        // The failure is logged and not passed on, so the sleep blocker and the server below are
        // still stopped.
        _logcrash("window", std::current_exception());
        code = 1;
    }
    _trace("window closed");
    (void)blocker->stop();
    // Stopped after the window has closed, because the page is loaded from this server. Does
    // nothing when attached to another copy.
    stop_server(server);
    return code;
}

}  // namespace qv::desktop
