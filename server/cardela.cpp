// server/cardela.cpp: module load, the current client, routing, the start-up path and the
// console entry.
#include "server/cardela.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "backends/demo_client.hpp"
#include "backends/multi_client.hpp"
#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "monitor/alerts.hpp"
#include "monitor/linecheck.hpp"
#include "server/access.hpp"
#include "server/annot_routes.hpp"
#include "server/chat.hpp"
#include "server/diagnostics.hpp"
#include "server/firewall_routes.hpp"
#include "server/gear_routes.hpp"
#include "server/history_routes.hpp"
#include "server/icon.hpp"
#include "server/net_addr.hpp"
#include "server/pairing.hpp"
#include "server/rf_routes.hpp"
#include "server/settings.hpp"
#include "server/show_routes.hpp"
#include "server/state_api.hpp"
#include "server/ui_bus.hpp"
#include "show/photos.hpp"

// Reads the settings and pages, binds the port, prepares the demo or live client, and answers HTTP
// requests until a stop signal arrives. The calls must run in the order load_module, build_server,
// boot, serve_forever, because each relies on what the earlier one set. A request enters at
// dispatch, passes the Host and Origin checks, and is then looked up by exact path in the GET or
// POST table. Handlers share the DEMO flag, which decides the client that current_client hands
// out. A warm-start thread is created with the server but sleeps until boot signals that the mode
// is set.
extern char** environ;

namespace qv::server {

namespace fs = std::filesystem;

// Holds DEFAULT_PORT until load_module replaces it; build_server, the banner and the browser
// address all read it, so it must be final before build_server runs.
unsigned short PORT = DEFAULT_PORT;
// Atomic because route_toggle changes it while other threads may be choosing a client.
std::atomic<bool> DEMO{false};
// Filled by boot unless already set. current_client returns it without taking client_lock_, so the
// pointer must not be replaced once requests are being served.
std::shared_ptr<backends::Backend> DEMO_CLIENT;
std::string PAGE;
std::string SCENES_PAGE;

namespace {

using Route = Response (*)(Call&);

// How long a request that changed a note waits for the stored maps to hold it.
constexpr int NOTES_WAIT_MS = 2000;

// Held for the whole build of the live client, so callers that arrive meanwhile wait and then get
// the same one.
std::mutex client_lock_;  // _CLIENT_LOCK
// Guarded by client_lock_.
std::shared_ptr<backends::MultiClient> LIVE_CLIENT;
// Guarded by client_lock_.
int live_clients_built_ = 0;

// Lets the warm-start thread wait until boot has set the mode.
std::mutex boot_lock_;
// Signalled once, at the end of boot; the waiter tests booted_ as well, so a boot that finishes
// before the wait begins is not missed.
std::condition_variable booted_cv_;
// Guarded by boot_lock_.
bool booted_ = false;

// Copies the whole file byte for byte and throws when it cannot be opened. load_module turns that
// into a start-up failure, while read_doc turns it into an empty result. An empty file gives an
// empty string, not an error.
std::string _read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An unset or empty variable gives DEFAULT_PORT, but a value with nothing left after trimming is
// refused like any other bad text. "8080" builds up as 8, 80, 808, 8080.
unsigned short _port_from_env() {
    const char* value = std::getenv("CARDELA_PORT");
    if (value == nullptr || *value == '\0') return DEFAULT_PORT;
    const std::string_view text = trim(value);
    int port = 0;
    // The five-character limit keeps the sum at 99999 or less, so it cannot overflow an int; the
    // range test below then refuses 65536 and up. Leading zeros count towards the limit: "00080"
    // gives 80, "000080" is refused.
    bool digits = !text.empty() && text.size() <= 5;
    for (const char c : text) {
        // Once a character fails, digits stays false for the rest of the loop, so "80a1" is
        // refused rather than read as 801.
        digits = digits && c >= '0' && c <= '9';
        if (digits) port = port * 10 + (c - '0');
    }
    if (!digits || port < 1 || port > 65535) {
        throw std::runtime_error("CARDELA_PORT must be a port number from 1 to 65535, not \"" +
                                 std::string(value) + "\"");
    }
    return static_cast<unsigned short>(port);
}

// Pays the first-call costs off the request path, once boot has chosen the mode.
void _warm_start() noexcept {
    try {
        std::unique_lock hold(boot_lock_);
        // Waiting matters because current_client depends on DEMO and DEMO_CLIENT, which boot sets.
        // The predicate also covers spurious wake-ups.
        booted_cv_.wait(hold, [] { return booted_; });
    } catch (...) {
        dbg("warm-start");
        return;
    }
    // Runs only after the port was bound and boot has finished, which is what the store=false
    // argument in load_module relies on.
    store_token();
    try {
        (void)lan_ips();
    } catch (...) {
        dbg("warm-start addresses");
    }
    // The first status read has its own try block, so a failed address lookup above does not
    // prevent it.
    try {
        (void)current_client()->get_status();
    } catch (...) {
        dbg("warm-start status");
    }
}

// Opens the system's default browser at `url` (installed program only).
void _open_browser(const std::string& url) {
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    // The address is passed as one argument with no shell in between, so its characters are not
    // interpreted. A non-zero result means nothing was started, and there is then no child to wait
    // for.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
        0) {
        int status = 0;
        // Collects the finished child so that it does not remain as a zombie; this blocks only the
        // detached thread that main made for it.
        waitpid(pid, &status, 0);
    }
}

// --- Routes of the server module ---------------------------------------------------------

Response _page(Call& call, const std::string& page) {
    return _send(call, page, "text/html; charset=utf-8");
}
Response route_index(Call& call) { return _page(call, PAGE); }
Response route_scenes(Call& call) { return _page(call, SCENES_PAGE); }

Response route_favicon(Call& call) {
    return _send(call, std::string(FAVICON_SVG), "image/svg+xml");
}

Response route_icon(Call& call) { return _send(call, icon_png(), "image/png"); }

Response route_manifest(Call& call) {
    const Json manifest = {
        {"name", "Quorvel"},
        {"short_name", "Quorvel"},
        {"display", "standalone"},
        {"background_color", "#0d1217"},
        {"theme_color", "#0d1217"},
        {"start_url", "/"},
        {"icons",
         Json::array({{{"src", "/favicon.svg"}, {"sizes", "any"}, {"type", "image/svg+xml"}},
                      {{"src", "/icon.png?v=2"}, {"sizes", "180x180"}, {"type", "image/png"}}})},
    };
    return _send(call, json_text(manifest), "application/manifest+json");
}

Response route_doc(Call& call) {
    std::optional<std::string> text = read_doc(call.q("name"));
    // An unknown name and an unreadable file both arrive here as an empty optional, so the caller
    // sees the same 404 for either.
    if (!text) return _send(call, "", "text/plain; charset=utf-8", http::status::not_found);
    return _send(call, std::move(*text), "text/plain; charset=utf-8");
}

// Only the exact value "1" selects demo mode; a missing or different value selects live. After a
// start in demo mode, the first switch to live leaves the live client to be built by the next
// current_client call.
Response route_toggle(Call& call) {
    const bool demo = call.q("demo") == "1";
    DEMO.store(demo);
    _changed(/*mark_dirty=*/false);
    return _json(call, Json{{"demo", demo}});
}

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// only read afterwards, so lookups need no lock. The string_view keys point at literals, which
// last as long as the process.
const std::unordered_map<std::string_view, Route>& _get_routes() {
    static const std::unordered_map<std::string_view, Route> ROUTES = {
        {"/", route_index},
        {"/scenes", route_scenes},
        {"/favicon.svg", route_favicon},
        {"/icon.png", route_icon},
        {"/manifest.webmanifest", route_manifest},
        {"/doc", route_doc},
        {"/status", route_status},
        {"/api/v1/state", route_api_state},
        {"/meters", route_meters},
        {"/hello", route_hello},
        {"/host/label", route_host_label_get},
        {"/update/check", route_update_check},
        {"/history", route_history},
        {"/eventlog", route_eventlog},
        {"/history.csv", route_history_csv},
        {"/photo", route_photo_get},
        {"/chat", route_chat},
        {"/events", route_events},
        {"/diag/report", route_diag_report},
        {"/pair/poll", route_pair_poll},
        {"/qr", route_qr},
        {"/net", route_net},
        {"/net/firewall", route_firewall},
        {"/snapshots", route_snapshots},
        {"/remote/scenes", route_remote_scenes},
        {"/remote/current", route_remote_current},
        {"/startup", route_startup},
        {"/location", route_location_get},
        {"/tv/status", route_tv_status},
        {"/rf/scan", route_rf_scan},
        {"/rf/suggest", route_rf_suggest},
        {"/backups", route_backups_get},
    };
    return ROUTES;
}

// Handlers listed here run only after _do_POST has passed _post_allowed. A path may appear in both
// tables with different handlers, as /photo, /location, /backups and /host/label do.
const std::unordered_map<std::string_view, Route>& _post_routes() {
    static const std::unordered_map<std::string_view, Route> ROUTES = {
        {"/toggle", route_toggle},
        {"/host/label", route_host_label_post},
        {"/host/accent", route_host_accent},
        {"/update/pref", route_update_pref},
        {"/view", route_view},
        {"/remote/allow", route_remote_allow},
        {"/thresholds", route_thresholds},
        {"/notify/allow", route_notify_allow},
        {"/export/events", route_export_events},
        {"/export/csv", route_export_csv},
        {"/linecheck/start", route_linecheck_start},
        {"/linecheck/stop", route_linecheck_stop},
        {"/identify", route_identify},
        {"/devices/purge", route_devices_purge},
        {"/label", route_label},
        {"/color", route_color},
        {"/group", route_group},
        {"/consolech", route_consolech},
        {"/iemlink", route_iemlink},
        {"/swap", route_swap},
        {"/gear/writenames", route_writenames},
        {"/photo", route_photo_post},
        {"/chat/send", route_chat_send},
        {"/chat/clear", route_chat_clear},
        {"/ui/command", route_ui_command},
        {"/report/send", route_report_send},
        {"/pair/request", route_pair_request},
        {"/pair/decide", route_pair_decide},
        {"/pair/revoke", route_pair_revoke},
        {"/net/setup", route_net_setup},
        {"/net/firewall/fix", route_firewall_fix},
        {"/snapshots/save", route_snapshots_save},
        {"/snapshots/load", route_snapshots_load},
        {"/snapshots/delete", route_snapshots_delete},
        {"/snapshots/rename", route_snapshots_rename},
        {"/snapshots/update", route_snapshots_update},
        {"/snapshots/reorder", route_snapshots_reorder},
        {"/snapshots/archive", route_snapshots_archive},
        {"/remote/recall", route_remote_recall},
        {"/show/new", route_show_new},
        {"/show/restore", route_show_restore},
        {"/show/open", route_show_open},
        {"/show/save", route_show_save},
        {"/show/saveas", route_show_saveas},
        {"/startup/prompt", route_startup_prompt},
        {"/location", route_location_post},
        {"/tv/prefs", route_tv_prefs},
        {"/country", route_country},
        {"/hd", route_hd},
        {"/backups", route_backups_post},
    };
    return ROUTES;
}

// Matches the whole path exactly, with no prefixes or patterns; anything else gets 404.
Response _route(Call& call, const std::unordered_map<std::string_view, Route>& routes) {
    const auto it = routes.find(call.path);
    if (it == routes.end()) return _status(call, http::status::not_found);
    return it->second(call);
}

Response _do_GET(Call& call) { return _route(call, _get_routes()); }

Response _do_POST(Call& call) {
    // Permission is tested before the lookup, so a refused path answers 403 with a reason even
    // when no such route exists.
    if (!_post_allowed(call.path, call.peer, call.q("k"))) {
        return _json(call, Json{{"ok", 0}, {"error", refusal_text(call.path)}},
                     http::status::forbidden);
    }
    return _route(call, _post_routes());
}

}  // namespace

void load_module() {
    try {
        DATA_DIR = choose_data_dir();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("can't use the data folder: ") + e.what());
    }
    // Needs DATA_DIR, and has to come before the dbg call below that reports a failed key load.
    dbglog::start(DATA_DIR);
    PORT = _port_from_env();
    try {
        // A new key is written once serving starts: a second copy that cannot bind writes none.
        load_token(/*store=*/false);
    } catch (...) {
        dbg("pairing key");  // no random source: no phone can pair in this run
    }
    // Runs after DATA_DIR has been chosen and before the server is built.
    monitor::_lc_load();
    try {
        PAGE = _read_text(_resource("ui/index.html"));
        SCENES_PAGE = _read_text(_resource("ui/scenes.html"));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the interface pages are missing: ") + e.what());
    }
}

std::unique_ptr<HttpServer> build_server() {
    // Constructing the server comes first on purpose: if it throws, the warm-start thread is never
    // created. The once_flag keeps later successful calls in the same process from starting a
    // second one.
    auto server = std::make_unique<HttpServer>(PORT, dispatch);
    static std::once_flag started;
    std::call_once(started, [] { std::thread(_warm_start).detach(); });
    return server;
}

void boot(bool demo) {
    // One try block covers all these loaders. If one throws, those after it are skipped, the
    // failure is logged, and start-up goes on.
    try {
        monitor::load_thresholds();
        load_host_label();
        load_phone_net();
        load_update_pref();
        load_view();
        load_remote();
        (void)monitor::load_notify();
        load_chat();
    } catch (...) {
        dbg("boot settings");
    }
    boot_shows();
    boot_location();
    // Photo writes that a crash or a kill broke off left their temporary files behind.
    (void)show::remove_leftover_uploads();
    // Must be set before current_client below, which picks the client by this flag.
    DEMO.store(demo);
    if (!DEMO_CLIENT) DEMO_CLIENT = std::make_shared<backends::FakeClient>();
    // Started in live mode too, so a later switch to demo finds a client that is already polling.
    DEMO_CLIENT->start_polling();
    (void)current_client();  // in live mode this builds and starts the live client now
    start_history();
    {
        // Setting the flag under the lock means the warm-start thread cannot check it, find it
        // false and then sleep through the notification.
        const std::scoped_lock hold(boot_lock_);
        booted_ = true;
    }
    booted_cv_.notify_all();
}

std::optional<int> check_switches(int argc, const char* const* argv,
                                  std::span<const std::string_view> known, std::string_view usage) {
    // A separate first pass lets a help request win wherever it stands: "--bad --help" prints the
    // usage and returns 0, not 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
    }
    // Stops at the first unknown argument, so only that one is named. An empty result tells the
    // caller to carry on.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (std::find(known.begin(), known.end(), arg) != known.end()) continue;
        std::fprintf(stderr, "Unknown option: %s\n\n", argv[i]);
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        std::fflush(stderr);
        return 2;
    }
    return std::nullopt;
}

std::shared_ptr<backends::Backend> current_client() {
    // Demo mode returns here without the lock and without building a live client.
    if (DEMO.load()) return DEMO_CLIENT;
    const std::scoped_lock hold(client_lock_);
    // Built on first need. If make_live_client throws, LIVE_CLIENT stays null and the counter is
    // unchanged, so the next call tries again.
    if (!LIVE_CLIENT) {
        LIVE_CLIENT = backends::make_live_client(DATA_DIR);
        ++live_clients_built_;
    }
    return LIVE_CLIENT;
}

// Returns null while no live client exists and never builds one, unlike current_client. It ignores
// DEMO, so a client built earlier is still returned in demo mode.
std::shared_ptr<backends::MultiClient> live_client_if_built() {
    const std::scoped_lock hold(client_lock_);
    return LIVE_CLIENT;
}

int live_clients_built_for_test() {
    const std::scoped_lock hold(client_lock_);
    return live_clients_built_;
}

std::optional<std::string> read_doc(std::string_view name) {
    // The requested name is only compared with these keys and never becomes part of a path, so no
    // other file can be asked for.
    static constexpr std::pair<std::string_view, std::string_view> DOCS[] = {
        {"guide", "USER_GUIDE.md"}, {"privacy", "PRIVACY.md"}, {"eula", "EULA.md"}};
    for (const auto& [doc, file] : DOCS) {
        if (doc != name) continue;
        try {
            return utf8_fix(_read_text(_resource(file)));
        } catch (...) {
            return std::nullopt;  // unreadable: the route answers 404
        }
    }
    return std::nullopt;
}

namespace {

// True for the polled feeds that every screen reads over and over.
bool _feed(std::string_view path) {
    return path == "/status" || path == "/meters" || path == "/api/v1/state" || path == "/events";
}

}  // namespace

Response dispatch(Call& call) {
    // Both header checks come before any routing, so a request that fails them reaches no handler
    // and changes nothing.
    if (!_host_ok(header(call.req, http::field::host))) {
        return _status(call, http::status::misdirected_request);
    }
    if (!_origin_ok(header(call.req, http::field::origin), header(call.req, http::field::host))) {
        return _status(call, http::status::forbidden);
    }
    // Must be read before the handler runs, because the comparison afterwards is what reveals a
    // change. The counter is shared, so a change made by another request in the meantime also
    // causes the wait.
    const long long rev = STATIC_REV.load();
    // Every method other than POST is looked up in the GET table.
    Response res = call.req.method() == http::verb::post ? _do_POST(call) : _do_GET(call);
    // A request that changed a note answers once the stored maps hold the change, so its
    // screen's next poll shows it. The feeds never wait: a change elsewhere is not theirs.
    if (STATIC_REV.load() != rev && !_feed(call.path)) {
        (void)notes_caught_up(std::chrono::milliseconds(NOTES_WAIT_MS));
    }
    return res;
}

int main(bool demo) {
    // Every thread started from here on inherits this mask, so only the stop thread below
    // receives the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
    // Has to precede build_server, which starts the first thread: a thread created earlier would
    // keep the signals unblocked and could be ended by them instead of leaving them to sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<HttpServer> server;
    try {
        // Binding happens before boot, so a second copy stops here with exit code 1 before it
        // loads settings or starts any client.
        server = build_server();
    } catch (const boost::system::system_error& e) {
        std::printf(
            "\n  Can't start on port %u: %s\n"
            "  Another copy of Quorvel is probably already running.\n"
            "  Close its window (or quit it), then launch this again.\n"
            "  (A stray copy also holds the tinySA/RF analyzer, so close it first.)\n\n",
            static_cast<unsigned>(PORT), e.code().message().c_str());
        std::fflush(stdout);
        return 1;
    }
    boot(demo);

    std::printf(
        "  Quorvel v%s is running - %s. Toggle with the Demo tickbox.\n"
        "  On this machine:  http://localhost:%u\n"
        "  Phones/iPads:     %s   (scan the QR on the page \u2014 works on any phone)\n"
        "\n"
        "  >> To STOP it: close this window, or press Control-C. <<\n",
        std::string(VERSION).c_str(), demo ? "DEMO (fake mics)" : "LIVE gear",
        static_cast<unsigned>(PORT), host_url().c_str());
    std::fflush(stdout);

    // A plain pointer is enough because the stopper is joined before the server is destroyed at
    // the end of main.
    HttpServer* serving = server.get();
    std::thread stopper([stop_signals, serving] {
        int sig = 0;
        // sigwait returns 0 once it has taken a signal; any other result is an error, and the wait
        // is repeated.
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        std::printf("\nStopping Quorvel...\n");
        std::fflush(stdout);
        serving->shutdown();
    });

    if (packaged()) {
        const std::string url = "http://localhost:" + std::to_string(PORT) + "/";
        // Detached so that the delay and the wait for the launcher do not hold up serving; the
        // address is captured by value because the local string goes out of scope at once.
        std::thread([url] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            _open_browser(url);
        }).detach();
    }

    server->serve_forever();  // returns only once the stopper has asked it to
    // The stopper has already called shutdown when serve_forever returns, so this join is short;
    // destroying a thread that is still joinable would terminate the program.
    stopper.join();
    std::printf("Stopped. You can close this window.\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace qv::server
