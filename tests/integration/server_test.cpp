// tests/integration/server_test.cpp: the real quorvel binary over HTTP: access rules,
// connection handling, the state feeds, stores across restarts, start and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <random>
#include <thread>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using fakes::Reply;
using fakes::ServerProcess;
using fakes::TempDir;
using http = boost::beast::http::verb;

using fakes::body_json;

// Gives each test its own data folder. Processes started through start() within one test share
// that folder, so a second start reads what the first one stored. Tests that need another folder,
// port or command line build a ServerProcess themselves.
class Server : public ::testing::Test {
protected:
    // The caller owns the process. No port is passed in, so tests take it from server->port().
    // Before a second call in the same test the earlier process has to be gone, because both would
    // use data_.
    std::unique_ptr<ServerProcess> start(bool demo = true) {
        return std::make_unique<ServerProcess>(
            ServerProcess::Options{.data_dir = data_.path(), .demo = demo});
    }
    // A fixture member, so it outlives the process objects local to a test body: files can still
    // be read here after the server has been stopped or killed.
    TempDir data_;
};

// One server answers every row in turn, so a row that changed its state would affect later ones.
// The accepted toggles send demo=1, the mode the server already runs in, and the LAN row with
// demo=0 expects a refusal.
TEST_F(Server, HostOriginAndPermissionMatrix) {
    auto server = start();
    const bool lan = fakes::lan_available();
    // One request and its expected answer. Rows with from_lan set are passed over when the test
    // network is absent. An empty error means no refusal text is expected, and the body is then
    // judged by the status alone.
    struct Case {
        const char* what;
        http method;
        std::string target;
        bool from_lan;
        std::map<std::string, std::string> headers;
        unsigned status;
        std::string error;  // the POST refusal text, when one is expected
    };
    // The port is known only once the server is up, so the origin that equals the request's own
    // Host has to be put together here.
    const std::string own_host = "127.0.0.1:" + std::to_string(server->port());
    const Case cases[] = {
        {"public Host name", http::get, "/", false, {{"Host", "evil.example.com:1176"}}, 421, ""},
        {"mDNS Host name", http::get, "/hello", false, {{"Host", "Mac.local:1176"}}, 200, ""},
        {"no Host header", http::get, "/hello", false, {{"Host", ""}}, 200, ""},
        {"foreign origin",
         http::get,
         "/status",
         false,
         {{"Origin", "https://attacker.example"}},
         403,
         ""},
        {"foreign origin POST",
         http::post,
         "/toggle?demo=1",
         false,
         {{"Origin", "http://evil.local"}},
         403,
         ""},
        {"LAN origin",
         http::get,
         "/hello",
         false,
         {{"Origin", "http://192.168.1.20:1176"}},
         200,
         ""},
        {"loopback reads", http::get, "/status", false, {}, 200, ""},
        // From loopback, only the host's own page holds the host's rights; other pages count
        // as the network and need the key.
        {"the host's own page",
         http::post,
         "/toggle?demo=1",
         false,
         {{"Origin", "http://localhost:1176"}},
         200,
         ""},
        {"a page with the request's own Host",
         http::get,
         "/net",
         false,
         {{"Origin", "http://" + own_host}},
         200,
         ""},
        {"sandboxed page",
         http::post,
         "/host/label?name=x",
         false,
         {{"Origin", "null"}},
         403,
         "Only on the Quorvel computer"},
        {"sandboxed page reads the key", http::get, "/net", false, {{"Origin", "null"}}, 403, ""},
        {"a router's page",
         http::get,
         "/net",
         false,
         {{"Origin", "http://192.168.1.20:1176"}},
         403,
         ""},
        {"a router's page reads",
         http::get,
         "/status",
         false,
         {{"Origin", "http://10.1.2.3"}},
         403,
         ""},
        {"a router's page labels",
         http::post,
         "/label?key=10.0.0.1:1&name=x",
         false,
         {{"Origin", "http://172.16.0.1"}},
         403,
         "Pair with the QR code to make changes"},
        {"a local file page", http::get, "/status", false, {{"Origin", "file://"}}, 403, ""},
        {"public IPv4 mapped into IPv6",
         http::get,
         "/hello",
         false,
         {{"Origin", "http://[::ffff:8.8.8.8]"}},
         403,
         ""},
        {"public IPv4 in 6to4",
         http::get,
         "/hello",
         false,
         {{"Origin", "http://[2002:808:808::1]:1176"}},
         403,
         ""},
        {"loopback toggles", http::post, "/toggle?demo=1", false, {}, 200, ""},
        {"unknown GET", http::get, "/nothing", false, {}, 404, ""},
        {"label without a key, loopback", http::post, "/label?n=1", false, {}, 400, ""},
        {"unknown POST, loopback", http::post, "/nothing", false, {}, 404, ""},
        {"LAN page", http::get, "/", true, {}, 200, ""},
        {"LAN hello", http::get, "/hello", true, {}, 200, ""},
        {"LAN status without key", http::get, "/status", true, {}, 403, ""},
        {"LAN meters with a wrong key", http::get, "/meters?k=nope", true, {}, 403, ""},
        {"LAN state feed", http::get, "/api/v1/state", true, {}, 403, ""},
        {"LAN update check", http::get, "/update/check", true, {}, 403, ""},
        {"LAN history", http::get, "/history", true, {}, 403, ""},
        {"LAN line check",
         http::post,
         "/linecheck/start",
         true,
         {},
         403,
         "Pair with the QR code to make changes"},
        {"LAN export", http::post, "/export/csv", true, {}, 403, "Only on the Quorvel computer"},
        {"LAN host label read", http::get, "/host/label", true, {}, 200, ""},
        {"LAN toggle", http::post, "/toggle?demo=0", true, {}, 403, "Only on the Quorvel computer"},
        {"LAN host label",
         http::post,
         "/host/label?name=x",
         true,
         {},
         403,
         "Only on the Quorvel computer"},
        {"LAN unknown POST", http::post, "/nothing", true, {}, 403, "Only on the Quorvel computer"},
        {"LAN view", http::post, "/view", true, {}, 403, "Pair with the QR code to make changes"},
        {"LAN label, wrong key",
         http::post,
         "/label?k=nope",
         true,
         {},
         403,
         "Pair with the QR code to make changes"},
        {"LAN open path",
         http::post,
         "/pair/request",
         true,
         {},
         400,
         "need a 4-digit code and a nonce"},
        {"LAN non-ASCII key", http::get, "/status?k=%FF%FE%C3%A9", true, {}, 403, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the LAN rows are passed over here. The loopback rows still run and can still fail
        // the test on a machine without the network.
        if (c.from_lan && !lan) continue;
        std::map<std::string, std::string> headers = c.headers;
        // A LAN request has to name the address it dials, or the Host check could answer before
        // the key check under test is reached. A Host given in the row would win.
        if (c.from_lan && !headers.count("Host")) {
            headers["Host"] = std::string(fakes::LAN_HOST) + ":" + std::to_string(server->port());
        }
        // A new connection for each row, so a refusal that closes the connection can't disturb the
        // next row.
        Client client(server->port(), c.from_lan ? fakes::LAN_HOST : "127.0.0.1",
                      c.from_lan ? std::optional<std::string>(fakes::LAN_PEER) : std::nullopt);
        const Reply reply = client.request(c.method, c.target, headers);
        EXPECT_EQ(reply.result_int(), c.status);
        // Both headers are checked before the rows split by status, so refusals must carry them
        // just as successful answers do.
        EXPECT_EQ(reply["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(reply["X-Frame-Options"], "SAMEORIGIN");
        // Refusals with a text are compared as whole JSON objects, so an extra field fails too.
        // The other 403, 404 and 421 answers must have an empty body, apart from the route below.
        // A 400 row without a text, such as the loopback label, gets no body check.
        if (!c.error.empty()) {
            EXPECT_EQ(body_json(reply), (Json{{"ok", 0}, {"error", c.error}}));
        } else if (c.status == 403 || c.status == 404 || c.status == 421) {
            // A refused update check still answers with an empty JSON object, so a page that
            // parses the reply as JSON doesn't trip over an empty body.
            const bool neutral = c.target == "/update/check";
            EXPECT_EQ(reply.body(), neutral ? "{}" : "");
        }
    }
    // Comes after the loop on purpose: skipping at the top would drop the loopback rows as well. A
    // failure already recorded still counts as a failure.
    if (!lan) GTEST_SKIP() << "no test network: run through ./test for the LAN rows";
}

// Makes a store write fail inside a request, then checks three things: the client gets a JSON
// answer, the same connection goes on working, and the log names the route without its query.
TEST_F(Server, InternalErrorKeepsTheConnectionUsable) {
    auto server = start();
    // A directory under this name can't be opened as a file, not even by root, who would get past
    // a read-only permission. It is made after the start, so only the later write meets it.
    fs::create_directory(data_ / "host_label.json.tmp");  // the label store can't be written
    Client client(server->port());
    ASSERT_EQ(client.get("/hello").result_int(), 200);
    const Reply failed = client.post("/host/label?name=FOH");
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_EQ(body_json(failed),
              (Json{{"ok", 0}, {"error", "internal error - see Help > Report a problem"}}));
    // Sent through the same Client as the failed request: a server that dropped the connection on
    // an internal error would fail here.
    const Reply next = client.get("/hello");
    EXPECT_EQ(next.result_int(), 200);
    EXPECT_EQ(body_json(next)["app"], "Quorvel");
    const std::string log = fakes::read_file(data_ / "debug.log");
    // The path must stand between a space and a bar, with nothing after it. Had the query been
    // logged, the text would read /host/label?name=FOH and this search would miss.
    EXPECT_NE(log.find(" /host/label | "), std::string::npos) << log;
    EXPECT_EQ(log.find("FOH"), std::string::npos) << "the query never reaches the log";
}

// The LAN limit is 24 open connections, counted apart from loopback. The test fills it, sees the
// next one refused, opens more than 24 from loopback, then frees one place and waits for it to be
// given out again.
TEST_F(Server, TwentyFifthLanConnectionIsDroppedWhileLoopbackIsServed) {
    if (!fakes::lan_available()) GTEST_SKIP() << "no test network: run through ./test";
    auto server = start();
    std::vector<std::unique_ptr<Client>> held;
    // These connections send nothing yet, so it is open connections that count, not requests. The
    // vector keeps them open; destroying an entry gives its place back.
    for (int i = 0; i < 24; ++i) {
        held.push_back(std::make_unique<Client>(server->port(), fakes::LAN_HOST, fakes::LAN_PEER));
    }
    Client extra(server->port(), fakes::LAN_HOST, fakes::LAN_PEER);
    EXPECT_TRUE(extra.closed_by_peer()) << "closed at once, without a reply";

    std::vector<std::unique_ptr<Client>> local;
    // 30 is above the LAN limit of 24, so a limit shared with loopback, or the same one applied to
    // it, would show here. The last connection is the one asked, as it would be the first to
    // suffer.
    for (int i = 0; i < 30; ++i) local.push_back(std::make_unique<Client>(server->port()));
    EXPECT_EQ(local.back()->get("/hello").result_int(), 200);

    EXPECT_EQ(held.front()->get("/hello").result_int(), 200);  // admitted ones still work
    held.pop_back();  // one place frees up once the server sees the close
    bool admitted = false;
    // The server notices the close in its own time, so a refused try is repeated, up to 100 times.
    // Each try costs about 40 ms at most, some 4 seconds in total. A refused Client is destroyed
    // at the end of its pass, so tries don't pile up.
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        Client again(server->port(), fakes::LAN_HOST, fakes::LAN_PEER);
        // Being admitted has no signal of its own: a connection still open after 20 ms counts as
        // admitted, since refused ones are closed at once.
        admitted = !again.closed_by_peer(std::chrono::milliseconds(20));
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(admitted);
}

TEST_F(Server, HeadHasNoBodyAndOtherMethodsAreNotImplemented) {
    auto server = start();
    Client client(server->port());
    // Fetched first because its body size is the Content-Length that HEAD has to announce without
    // sending the body.
    const Reply page = client.get("/");
    const Reply head = client.request(http::head, "/");
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[boost::beast::http::field::content_length], std::to_string(page.body().size()));
    EXPECT_EQ(head["Content-Type"], "text/html; charset=utf-8");
    // On a kept connection, body bytes sent after HEAD would be read as the start of this reply
    // and break its parsing.
    EXPECT_EQ(client.get("/hello").result_int(), 200) << "no stray body bytes after HEAD";

    // Each method gets its own connection, so the test doesn't depend on whether the server keeps
    // one open after a 501.
    for (const http method : {http::options, http::put, http::delete_}) {
        Client other(server->port());
        EXPECT_EQ(other.request(method, "/").result_int(), 501);
    }
}

// A client passes the static_rev it last saw. On a match the server answers static_same and leaves
// out parts such as labels, while devices still come. On a mismatch, or without rev, the static
// part is sent in full.
TEST_F(Server, StatusSendsTheStaticPartOnlyWhenItsRevisionMoved) {
    auto server = start();
    Client client(server->port());
    const Json full = body_json(client.get("/status"));
    ASSERT_EQ(full["devices"].size(), 4u);
    EXPECT_TRUE(full.contains("labels"));
    EXPECT_EQ(full["demo"], true);
    const std::string rev = std::to_string(full["static_rev"].get<long long>());

    const Json lean = body_json(client.get("/status?rev=" + rev));
    EXPECT_EQ(lean["static_same"], true);
    EXPECT_FALSE(lean.contains("labels"));
    EXPECT_TRUE(lean.contains("devices"));

    // Demo mode is already on, so this toggle leaves the mode as it was, yet the revision must
    // still move. The old rev then no longer matches and the labels come back.
    ASSERT_EQ(body_json(client.post("/toggle?demo=1")), (Json{{"demo", true}}));
    const Json after = body_json(client.get("/status?rev=" + rev));
    EXPECT_FALSE(after.contains("static_same"));
    EXPECT_TRUE(after.contains("labels"));
    // The revision has to grow, not merely differ: a number used before could match a client that
    // still holds the older static part.
    EXPECT_GT(after["static_rev"].get<long long>(), full["static_rev"].get<long long>());
}

TEST_F(Server, StateFeedAnswers304WhileNothingChanged) {
    auto server = start(/*demo=*/false);  // live mode without gear: nothing moves
    Client client(server->port());
    const Reply first = client.get("/api/v1/state");
    ASSERT_EQ(first.result_int(), 200);
    // Copied into a string and sent back exactly as received, quotes included, because
    // If-None-Match compares the quoted form.
    const std::string tag(first[boost::beast::http::field::etag]);
    ASSERT_EQ(tag.size(), 18u);
    const Reply again = client.get("/api/v1/state", {{"If-None-Match", tag}});
    EXPECT_EQ(again.result_int(), 304);
    EXPECT_EQ(again.body(), "");
    // The 304 repeats the tag, so the client can go on using it for its next request.
    EXPECT_EQ(again[boost::beast::http::field::etag], tag);
    // A tag that doesn't match gets the full answer again, although nothing has changed in
    // between.
    EXPECT_EQ(client.get("/api/v1/state", {{"If-None-Match", "\"0\""}}).result_int(), 200);
}

TEST_F(Server, DemoFeedsAndToggle) {
    auto server = start();
    Client client(server->port());
    const Json meters = body_json(client.get("/meters"));
    // Meters are keyed by address and channel joined with a colon, the same form the history, the
    // suggestions and the state feed use for a card.
    EXPECT_TRUE(meters.contains("10.10.21.10:1"));
    EXPECT_EQ(meters["10.10.21.10:1"].size(), 3u);
    const Json state = body_json(client.get("/api/v1/state"));
    EXPECT_EQ(state["cards"].size(), 8u);
    // The value yes does not count as on: the reply reports demo false and the server goes live,
    // which empties the device list below. Sending demo=1 brings the four demo devices back.
    EXPECT_EQ(body_json(client.post("/toggle?demo=yes")), (Json{{"demo", false}}));
    EXPECT_EQ(body_json(client.get("/status"))["devices"], Json::object());  // live: no gear yet
    EXPECT_EQ(body_json(client.post("/toggle?demo=1")), (Json{{"demo", true}}));
    EXPECT_EQ(body_json(client.get("/status"))["devices"].size(), 4u);
    // Compared as a whole object, so a field added to /hello fails here until the test lists it.
    // The version is written out and has to follow each release, as in the update check and the
    // start banner tests below.
    EXPECT_EQ(
        body_json(client.get("/hello")),
        (Json{{"app", "Quorvel"}, {"version", "0.9.36"}, {"name", "Host Name"}, {"pair", 1}}));
}

TEST_F(Server, PagesIconsManifestAndDocuments) {
    auto server = start();
    Client client(server->port());
    struct Case {
        std::string target;
        unsigned status;
        std::string type;
        std::string starts;  // the body starts with this
    };
    // The PNG row starts with byte 0x89, the first byte of every PNG file. The escape ends there
    // because P is not a hex digit. The last row expects a 404 that still has a plain text type.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<!"},
        {"/scenes", 200, "text/html; charset=utf-8", "<!"},
        {"/favicon.svg", 200, "image/svg+xml", "<svg"},
        {"/icon.png?v=2", 200, "image/png", "\x89PNG"},
        {"/manifest.webmanifest", 200, "application/manifest+json", "{\"name\":\"Quorvel\""},
        {"/doc?name=guide", 200, "text/plain; charset=utf-8", "#"},
        {"/doc?name=privacy", 200, "text/plain; charset=utf-8", "#"},
        {"/doc?name=eula", 200, "text/plain; charset=utf-8", "#"},
        {"/doc?name=other", 404, "text/plain; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = client.get(c.target);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(reply["Content-Type"], c.type);
        EXPECT_EQ(reply["Cache-Control"], "no-store");
        // Cuts the body to the length of the expected start. For an empty start this compares two
        // empty strings and proves nothing, which is why the 404 body gets its own check below.
        EXPECT_EQ(reply.body().substr(0, c.starts.size()), c.starts);
        if (c.status == 404) {
            EXPECT_EQ(reply.body(), "");
        }
    }
    const Json manifest = body_json(client.get("/manifest.webmanifest"));
    EXPECT_EQ(manifest["icons"][1]["src"], "/icon.png?v=2");
    EXPECT_EQ(manifest["theme_color"], "#0d1217");
}

// Sets values in several stores, stops the server properly and reads them back from a second
// process on the same folder. The inner block ends the first process before the second one starts.
TEST_F(Server, StoresSurviveARestart) {
    {
        auto server = start();
        Client client(server->port());
        // A plus in a query is a space, so the name arrives as two spaces, FOH Left and two
        // spaces. The outer spaces are trimmed, the inner one stays.
        EXPECT_EQ(body_json(client.post("/host/label?name=++FOH+Left++")),
                  (Json{{"ok", 1}, {"name", "FOH Left"}}));
        // %23 is the # sign. The colour is sent in capitals and comes back as #a78bfa after the
        // restart, so it is kept in lower case.
        EXPECT_EQ(client.post("/host/accent?c=%23A78BFA").result_int(), 200);
        // Refused after a good colour was stored: the check after the restart therefore also shows
        // that a bad value doesn't overwrite the good one.
        EXPECT_EQ(client.post("/host/accent?c=red;}").result_int(), 400);
        EXPECT_EQ(body_json(client.post("/update/pref?on=0")), (Json{{"ok", 1}, {"on", false}}));
        EXPECT_EQ(body_json(client.post("/remote/allow?on=1")),
                  (Json{{"ok", 1}, {"allow_remote", true}}));
        const Json view = body_json(client.post("/view", R"({"size": "l", "order": ["a", "b"]})"));
        EXPECT_EQ(view["view"]["size"], "l");
        // Only rf and backup_dbm are sent. The reply holds the full set, with clip 95 and batt 2
        // still at their defaults.
        EXPECT_EQ(body_json(client.post("/thresholds?rf=40&backup_dbm=-70")),
                  (Json{{"rf", 40}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -70}}));
        EXPECT_EQ(body_json(client.post("/notify/allow?on=0")),
                  (Json{{"ok", 1}, {"native_alerts", false}}));
        // The exit code must be 0 before the folder is used again. What the second process reads
        // is then what an orderly stop left on disk.
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
    auto server = start();
    Client client(server->port());
    EXPECT_EQ(body_json(client.get("/host/label"))["name"], "FOH Left");
    // With the preference off, the answer holds just these two fields and no result of a check.
    // The exact comparison would catch an extra one.
    EXPECT_EQ(body_json(client.get("/update/check")),
              (Json{{"pref", false}, {"current", "0.9.36"}}));
    const Json status = body_json(client.get("/status"));
    EXPECT_EQ(status["host_label"], "FOH Left");
    EXPECT_EQ(status["accent"], "#a78bfa");
    EXPECT_EQ(status["allow_remote"], true);
    EXPECT_EQ(status["view"]["size"], "l");
    // Two plain strings in braces build a JSON array. The library builds an object only when each
    // element is itself a pair that starts with a string.
    EXPECT_EQ(status["view"]["order"], (Json{"a", "b"}));
    EXPECT_EQ(status["thresholds"],
              (Json{{"rf", 40}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -70}}));
    EXPECT_EQ(status["native_alerts"], false);
}

// The rows share one server and build on each other: a value that is ignored shows up as the one
// left by the row before, so their order matters.
TEST_F(Server, ThresholdsTakeWholeNumbersClampedAndIgnoreTheRest) {
    auto server = start();
    Client client(server->port());
    struct Case {
        std::string query;
        Json want;
    };
    // Row one clamps rf 150 to 100, clip -5 to 0 and backup_dbm -500 to -120. In row two 30.5,
    // ninety and the empty value are ignored, but the number too large for an integer is clamped
    // to -10. In row three %2B20 is +20 and gives 20, and 90 between two spaces gives 90.
    const Case cases[] = {
        {"rf=150&clip=-5&batt=7&backup_dbm=-500",
         {{"rf", 100}, {"clip", 0}, {"batt", 7}, {"backup_dbm", -120}}},
        {"rf=30.5&clip=ninety&batt=&backup_dbm=99999999999999999999",
         {{"rf", 100}, {"clip", 0}, {"batt", 7}, {"backup_dbm", -10}}},
        {"rf=%2B20&clip=+90+", {{"rf", 20}, {"clip", 90}, {"batt", 7}, {"backup_dbm", -10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Reply reply = client.post("/thresholds?" + c.query);
        // The status stays 200 even when values were ignored; a client learns what was taken from
        // the returned set.
        EXPECT_EQ(reply.result_int(), 200);
        EXPECT_EQ(body_json(reply), c.want);
    }
}

// The venue location from the page to the cards: a ZIP finds the TV channels on the air around
// it (from the shipped tables), a demo card inside one is flagged, bad input changes nothing, and
// the record outlives a restart.
TEST_F(Server, LocationMarksCardsInsideOccupiedTvChannels) {
    // Returns a copy, so the result stays good when status is assigned again. The const [] needs
    // each key to exist, so ip has to be one of the demo devices.
    const auto flags_of = [](const Json& status, const char* ip) {
        return status["devices"][ip]["channels"]["1"]["flags"];
    };
    const auto has_tv = [](const Json& flags) {
        return std::find(flags.begin(), flags.end(), "tv") != flags.end();
    };
    {
        auto server = start();
        Client client(server->port());
        // The tables are read on a thread of their own after start.
        ASSERT_TRUE(poll_until(std::chrono::seconds(20), std::chrono::milliseconds(50), [&] {
            return body_json(client.get("/tv/status"))["available"] == true;
        }));
        EXPECT_EQ(body_json(client.get("/tv/status"))["meta"]["low_power_rows"], 0);
        Json status = body_json(client.get("/status"));
        // The state before a location is set: nothing occupied and no tv flag on the card. The
        // flag found later must therefore come from the location.
        EXPECT_EQ(status["tv_occupied"], Json::array());
        EXPECT_FALSE(has_tv(flags_of(status, "10.10.21.10")));

        // 02134 (Boston): channel 20 (506-512 MHz) is on the air within 50 miles; the demo
        // receiver at 10.10.21.10 sits on 507.150 MHz.
        const Json placed = body_json(client.post("/location?zip=02134"));
        EXPECT_EQ(placed["resolved"], true);
        EXPECT_EQ(placed["location"]["zip"], "02134");
        const Json occupied = placed["occupied"];
        EXPECT_NE(std::find(occupied.begin(), occupied.end(), 20), occupied.end()) << occupied;
        status = body_json(client.get("/status"));
        EXPECT_EQ(status["tv_occupied"], occupied);
        EXPECT_EQ(status["location"]["zip"], "02134");
        // Worked out from the frequency: 507.150 is 37.15 MHz above 470, which is 6 full steps of
        // 6 MHz, and channels count from 14 there, so 14 + 6 = 20.
        EXPECT_EQ(status["devices"]["10.10.21.10"]["channels"]["1"]["tv_channel"], 20);
        EXPECT_TRUE(has_tv(flags_of(status, "10.10.21.10")));

        // The exact file text before the refused requests. It is compared again after them, so
        // even a rewrite with changed formatting would show.
        const std::string stored = fakes::read_file(data_.path() / "location.json");
        struct Refused {
            const char* target;
            const char* error_starts;
        };
        // Covers text that isn't a number, values out of range, and a latitude sent without its
        // longitude. A distance of zero, below zero or nan is refused, unlike one that is too
        // large, which is cut to the limit further down.
        const Refused refused[] = {
            {"/location?zip=ABCDE", "A ZIP code"},
            {"/location?zip=1234567", "A ZIP code"},
            {"/location?lat=91&lon=0", ""},
            {"/location?lat=abc&lon=1", ""},
            {"/location?lat=40", ""},
            {"/tv/prefs?distance=0", "The distance"},
            {"/tv/prefs?distance=nan", "The distance"},
            {"/tv/prefs?distance=-5", "The distance"},
            {"/country?country=XX", "Unknown country code"},
        };
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.target);
            const Reply reply = client.post(r.target);
            EXPECT_EQ(reply.result_int(), 400);
            const std::string error = body_json(reply)["error"];
            // rfind with position 0 tests only the start of the text. An empty error_starts
            // matches any text, so for those rows the check asks only for a 400 with an error
            // string in it.
            EXPECT_EQ(error.rfind(r.error_starts, 0), 0u) << error;
        }
        EXPECT_EQ(fakes::read_file(data_.path() / "location.json"), stored);

        // 1000 km is accepted but held at 500, and the held value is what the restart reads back.
        EXPECT_EQ(body_json(client.post("/tv/prefs?unit=km&distance=1000"))["radius_km"], 500.0);
        // The code is sent in small letters and read back as GB after the restart.
        EXPECT_EQ(body_json(client.post("/country?country=gb"))["country"]["coordinate"], false);
        EXPECT_EQ(body_json(client.post("/hd?on=1"))["hd"], true);
        EXPECT_EQ(server->stop(SIGTERM), 0);
    }
    auto server = start();
    Client client(server->port());
    const Json location = body_json(client.get("/location"))["location"];
    EXPECT_EQ(location["zip"], "02134");
    EXPECT_EQ(location["radius_km"], 500.0);
    EXPECT_EQ(location["unit"], "km");
    EXPECT_EQ(location["country"], "GB");
    EXPECT_EQ(location["hd"], true);
    EXPECT_EQ(body_json(client.get("/status"))["country"]["name"], "United Kingdom");
}

// In demo mode the simulated analyser stands in: the state says so, every card gets its report,
// and the spectrum route draws the band with the TV channels occupied around the venue.
TEST_F(Server, DemoRfMonitorReportsEveryCardAndTheSpectrum) {
    auto server = start();
    Client client(server->port());
    // Declared outside the poll so that the last answer is still there for the failure message and
    // the checks that follow.
    Json status;
    ASSERT_TRUE(poll_until(std::chrono::seconds(30), std::chrono::milliseconds(100), [&] {
        status = body_json(client.get("/status"));
        // One card without a report is enough to poll again. The reports arrive some time after
        // the start, so a single look could come too early.
        for (const auto& [ip, device] : status["devices"].items()) {
            for (const auto& [ch, card] : device["channels"].items()) {
                if (!card.contains("rf")) return false;
            }
        }
        return true;
    })) << status.dump();
    EXPECT_EQ(status["rf_present"], true);
    EXPECT_EQ(status["rf_backend"], "simulated");
    EXPECT_EQ(status["rf_status"], "simulated (no analyzer plugged in)");
    const Json report = status["devices"]["10.10.21.10"]["channels"]["1"]["rf"];
    for (const char* key : {"peak_db", "floor_db", "margin_db", "risk", "spectrum"}) {
        EXPECT_TRUE(report.contains(key)) << key << " in " << report;
    }

    // The report wait above says nothing about the TV tables, so they need a wait of their own
    // before the ZIP can be resolved.
    ASSERT_TRUE(poll_until(std::chrono::seconds(20), std::chrono::milliseconds(50), [&] {
        return body_json(client.get("/tv/status"))["available"] == true;
    }));
    ASSERT_EQ(body_json(client.post("/location?zip=02134"))["resolved"], true);
    const Json scan = body_json(client.get("/rf/scan"));
    EXPECT_EQ(scan["present"], true);
    EXPECT_EQ(scan["band"], (Json{470000000, 608000000}));
    EXPECT_EQ(scan["location_set"], true);
    EXPECT_GT(scan["overview"]["pts"].size(), 100u);
    // A reference into scan, which has to stay alive and unchanged while tv and the iterator found
    // in it are in use.
    const Json& tv = scan["tv"];
    const auto ch20 =
        std::find_if(tv.begin(), tv.end(), [](const Json& t) { return t["ch"] == 20; });
    ASSERT_NE(ch20, tv.end()) << tv;
    // Channel 20 is 6 steps above channel 14: 470 MHz + 6 x 6 MHz = 506 MHz, and it ends 6 MHz
    // higher at 512. The values are in Hz.
    EXPECT_EQ((*ch20)["lo"], 506000000);
    EXPECT_EQ((*ch20)["hi"], 512000000);
}

// Where can this mic move? Refused until the venue is known, then up to six frequencies clear
// of the TV channels on the air and of every carrier and backup; backups pasted as text are
// watched and flagged; a licensed country gets the regulator's note instead.
TEST_F(Server, SuggestionsAndBackupFrequencies) {
    // The order matters: suggestions are asked for before the location, then with it, then after
    // the switch to a licensed country. The backups are pasted before the location, so their TV
    // channel must be worked out afterwards.
    auto server = start();
    Client client(server->port());
    const auto suggest = [&](const std::string& key) {
        return body_json(client.get("/rf/suggest?key=" + key));
    };
    ASSERT_TRUE(poll_until(std::chrono::seconds(20), std::chrono::milliseconds(50), [&] {
        return body_json(client.get("/tv/status"))["available"] == true;
    }));
    EXPECT_EQ(suggest("10.10.21.10:1"), (Json{{"ok", false}, {"need_location", true}}));
    // An address that no demo device has gets its own reason even with no location set, so the
    // card is looked up before the location is asked for.
    EXPECT_EQ(suggest("10.10.99.1:1"),
              (Json{{"ok", false}, {"reason", "no frequency for this channel"}}));

    // Four lines give two entries. The 1 in Ch 1 and the 3 in group 3 are not taken as
    // frequencies, 518.4 repeats 518.400 and is kept once, and 612.000 is left out.
    const Json pasted =
        body_json(client.post("/backups", "Ch 1, 518.400 MHz\n518.4\n612.000\n541.225 group 3"));
    // The inner double braces make one object with a single mhz field; the outer braces put the
    // two objects into an array.
    EXPECT_EQ(pasted["backups"], (Json{{{"mhz", 518.4}}, {{"mhz", 541.225}}}));
    EXPECT_EQ(body_json(client.get("/backups")), pasted);

    ASSERT_EQ(body_json(client.post("/location?zip=02134"))["resolved"], true);
    // 518.4 MHz lies in channel 22 (518-524 MHz), on the air around 02134.
    const Json rows = body_json(client.get("/status"))["backups"];
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0]["mhz"], 518.4);
    EXPECT_EQ(rows[0]["tv_channel"], 22);
    EXPECT_EQ(rows[0]["risk"], true);

    const Json picks = suggest("10.10.21.10:1");
    ASSERT_EQ(picks["ok"], true) << picks;
    EXPECT_EQ(picks["current_mhz"], 507.15);
    EXPECT_EQ(picks["profiled"], true);
    const Json occupied = picks["tv_channels"];
    // Must not be empty, or the loop below would pass without having checked a single suggestion.
    ASSERT_FALSE(picks["suggestions"].empty());
    EXPECT_LE(picks["suggestions"].size(), 6u);
    for (const Json& pick : picks["suggestions"]) {
        const std::int64_t hz = pick["hz"];
        SCOPED_TRACE(hz);
        // Turns a frequency into its TV channel. Integer division drops the rest: 533 MHz is 63
        // MHz above 470, 63 / 6 gives 10, and 10 + 14 is channel 24.
        const int channel = static_cast<int>((hz - 470000000) / 6000000) + 14;
        EXPECT_EQ(std::find(occupied.begin(), occupied.end(), channel), occupied.end())
            << "suggested inside a TV channel on the air";
        // Each suggestion has to keep more than 100 kHz away from the pasted 518.4 MHz backup, on
        // either side.
        EXPECT_GT(std::abs(hz - 518400000), 100000) << "on a backup";
        EXPECT_TRUE(pick.contains("dbm"));
    }

    // The location stays set, so the empty list and the note come from the country, not from a
    // missing venue.
    ASSERT_EQ(client.post("/country?country=gb").result_int(), 200);
    const Json licensed = suggest("10.10.21.10:1");
    EXPECT_EQ(licensed["coordinate"], false);
    EXPECT_EQ(licensed["suggestions"], Json::array());
    EXPECT_EQ(licensed["licensed_note"].get<std::string>().rfind("In United Kingdom,", 0), 0u);

    {  // a paste too long to read is refused and the list kept
        Client big(server->port());
        // Only the headers are sent, with a length of 300000 and no body. The 413 must therefore
        // be decided from Content-Length alone; a server that waited for the body would leave this
        // read hanging. A separate connection keeps the main client usable.
        big.send_raw("POST /backups HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                     "\r\nContent-Length: 300000\r\n\r\n");
        EXPECT_EQ(big.read_reply().result_int(), 413);
    }
    // Equal to the first paste, so neither the refused request nor the change of country touched
    // the list.
    EXPECT_EQ(body_json(client.get("/backups")), pasted);
    EXPECT_EQ(body_json(client.post("/backups?clear=1"))["backups"], Json::array());
    EXPECT_EQ(body_json(client.get("/status"))["backups"], Json::array());
}

TEST_F(Server, DemoCardsCarryTheirFlags) {
    auto server = start();
    Client client(server->port());
    const Json status = body_json(client.get("/status"));
    const Json& low_battery = status["devices"]["10.10.19.78"]["channels"]["1"]["flags"];
    EXPECT_NE(std::find(low_battery.begin(), low_battery.end(), "batt"), low_battery.end())
        << low_battery;
    EXPECT_EQ(status["devices"]["10.10.21.10"]["channels"]["1"]["flags"], Json::array());
    // The defaults of a fresh data folder, as no threshold has been sent yet.
    EXPECT_EQ(status["thresholds"],
              (Json{{"rf", 25}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -80}}));
    EXPECT_EQ(status["native_alerts"], true);
    const Json state = body_json(client.get("/api/v1/state"));
    // In this feed the cards are an array, so the address is checked first to be sure that index 2
    // is the same card whose flag was read from /status.
    EXPECT_EQ(state["cards"][2]["address"], "10.10.19.78:1");
    EXPECT_NE(
        std::find(state["cards"][2]["flags"].begin(), state["cards"][2]["flags"].end(), "batt"),
        state["cards"][2]["flags"].end());
}

TEST_F(Server, HiddenLabelWordsAreNeverStored) {
    auto server = start();
    Client client(server->port());
    // Gives the accent a value first, in a form the restart test sees accepted. The empty accent
    // at the end then has to come from the label requests.
    client.post("/host/accent?c=%23123456");
    // The reply holds q and pick instead of the name field that an ordinary label gets back. The
    // spaces around the word are no hindrance, and the two words differ in pick.
    EXPECT_EQ(body_json(client.post("/host/label?name=+ShowTime+")),
              (Json{{"ok", 1}, {"q", 1}, {"pick", 1}}));
    EXPECT_EQ(body_json(client.post("/host/label?name=House+Lights")),
              (Json{{"ok", 1}, {"q", 1}, {"pick", 0}}));
    // The label still reads as the default name, so neither word took its place.
    const Json status = body_json(client.get("/status"));
    EXPECT_EQ(status["host_label"], "Host Name");
    EXPECT_EQ(status["accent"], "");
}

// Each block opens its own connection, because several of these answers end with the server
// closing it. Requests that a normal client wouldn't send are written as raw bytes.
TEST_F(Server, BadRequestsGetClearAnswers) {
    auto server = start();
    {
        Client client(server->port());
        client.send_raw("GARBAGE\r\n\r\n");
        EXPECT_EQ(client.read_reply().result_int(), 400);
        // After a line that can't be parsed there is no telling where the next request would
        // begin, so the connection can't be used further.
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        Client client(server->port());
        client.send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') +
                        "\r\n\r\n");
        EXPECT_EQ(client.read_reply().result_int(), 431);
    }
    {  // an oversized view body is not read; the view is unchanged; the connection closes
        Client client(server->port());
        // Announces 200001 bytes and sends none. The reply has to come without waiting for them,
        // and the connection must close, since bytes arriving later would be taken for a new
        // request.
        client.send_raw("POST /view HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200001\r\n\r\n");
        const Reply reply = client.read_reply();
        EXPECT_EQ(reply.result_int(), 200);
        EXPECT_EQ(body_json(reply)["view"]["size"], "m");
        EXPECT_TRUE(client.closed_by_peer());
    }
    {  // bodies that are not JSON (or not UTF-8) are refused; one that is not an object is an
       // empty change; neither changes the view
        Client client(server->port());
        // The rows share one connection, so a refused body must leave it usable. The second body
        // has valid JSON syntax, but the byte 0xFF can't occur in UTF-8.
        const std::pair<std::string, unsigned> cases[] = {{"not json", 400},
                                                          {"{\"size\": \"\xff\"}", 400},
                                                          {"{\"size\":", 400},
                                                          {"[\"l\"]", 200}};
        for (const auto& [body, status] : cases) {
            EXPECT_EQ(client.post("/view", body).result_int(), status) << body;
            EXPECT_EQ(body_json(client.get("/status"))["view"]["size"], "m") << body;
        }
    }
    {  // two Host headers: which one would the checks judge? Refused.
        Client client(server->port());
        client.send_raw("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example.com\r\n\r\n");
        EXPECT_EQ(client.read_reply().result_int(), 400);
        EXPECT_TRUE(client.closed_by_peer());
    }
    {  // a body on a route that reads none is left unread: the connection closes after it
        Client client(server->port());
        const Reply reply = client.post("/toggle?demo=1", "junk");
        EXPECT_EQ(reply.result_int(), 200);
        EXPECT_TRUE(client.closed_by_peer());
    }
    // None of these requests may count as an internal error: the debug log isn't even created. The
    // file is read only when the check fails, as the message is built just then.
    EXPECT_EQ(fs::exists(data_ / "debug.log"), false) << fakes::read_file(data_ / "debug.log");
}

// Kills the server while another thread keeps replacing the view, then parses what is on disk. The
// older or the newer view is fine; a missing, cut or mixed file is not. From the second round on,
// the file of the round before is already there.
TEST_F(Server, KillDuringStoreWritesNeverLeavesAHalfFile) {
    // The fixed seed gives the same delays on every run. Where the kill lands in a write still
    // varies with the machine.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        auto server = start();
        // Both are shared with the writer thread, hence atomic. They are declared before it, so
        // they still exist when its destructor joins.
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        // The port is copied into the thread, which therefore doesn't touch the server object
        // while this thread stops it.
        std::jthread writer([&, port = server->port()] {
            // An exception that left the thread function would end the whole test program through
            // std::terminate.
            try {
                Client client(port);
                for (int i = 0; !stop; ++i) {
                    Json order = Json::array();
                    // The names shift with i, so consecutive writes differ in content. 512 entries
                    // make the file long enough for a cut to be possible and give the count
                    // checked at the end.
                    for (int k = 0; k < 512; ++k) order.push_back("card-" + std::to_string(i + k));
                    client.post("/view", json_text(Json{{"order", order}}));
                    // Counted after the reply has arrived, so a value above zero means that at
                    // least one write was answered.
                    ++written;
                }
            } catch (...) {  // the server died under the writer: expected
            }
        });
        // The kill lands at a random point of the writes, however slow the machine is.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Killing before the first write was answered could leave no view.json at all, and the
        // check for an empty file would then fail for the wrong reason.
        while (written == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(written.load(), 0) << "round " << round << ": no write answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        // SIGKILL can't be caught, so no shutdown code gets to finish a write. The writer is told
        // to stop only afterwards, which keeps it writing up to the kill.
        server->stop(SIGKILL);
        stop = true;
        writer.join();
        const std::string text = fakes::read_file(data_ / "view.json");
        ASSERT_FALSE(text.empty()) << "round " << round;
        // Parsing without exceptions: broken text gives a discarded value that is not an object,
        // so a half file fails the next assertion with its first 80 characters shown.
        const Json stored = Json::parse(text, nullptr, false);
        ASSERT_TRUE(stored.is_object()) << "round " << round << ": " << text.substr(0, 80);
        EXPECT_EQ(stored["order"].size(), 512u);
    }
}

TEST_F(Server, SecondCopyPrintsThePortMessageAndStartsNothing) {
    auto first = start();
    TempDir second_data;
    // Takes the port of the running copy but a folder of its own, so any file found there must
    // come from this process. It isn't waited for, as it is expected to exit instead of serving.
    ServerProcess second(
        {.data_dir = second_data.path(), .port = first->port(), .wait_ready = false});
    EXPECT_EQ(second.wait_exit(), 1);
    const std::string said = second.output();
    EXPECT_NE(said.find("Can't start on port " + std::to_string(first->port()) + ": "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Another copy of Quorvel is probably already running."), std::string::npos);
    // The start banner must be absent. The message above doesn't trip this search, because its
    // words are "is probably already running".
    EXPECT_EQ(said.find("is running"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(second_data.path()));
    Client client(first->port());
    EXPECT_EQ(client.get("/hello").result_int(), 200);
}

TEST_F(Server, StopsCleanlyOnInterruptTerminateAndHangUp) {
    // Each signal gets a new process on the same folder, so the second and third rounds also start
    // from what the stop before left behind.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        auto server = start();
        Client idle(server->port());  // an open connection does not hold the stop up
        EXPECT_EQ(server->stop(signal), 0) << server->output();
        const std::string said = server->output();
        // Holds the version number and has to be changed along with it, like the /hello and update
        // check expectations.
        EXPECT_NE(said.find("Quorvel v0.9.36 is running - DEMO (fake mics)."), std::string::npos);
        EXPECT_NE(said.find("\nStopping Quorvel...\n"), std::string::npos) << said;
        EXPECT_NE(said.find("Stopped. You can close this window."), std::string::npos) << said;
    }
}

TEST_F(Server, MissingDataFolderIsCreated) {
    // Two levels are missing, so the parent has to be created as well.
    const fs::path nested = data_ / "new" / "folder";
    ServerProcess server({.data_dir = nested});
    EXPECT_TRUE(fs::is_directory(nested));
    // The mask keeps just the nine access bits, so a set-group-ID bit inherited from the parent
    // doesn't matter. What remains must be 0700.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all)
        << "it holds the pairing key: this account only";
    Client client(server.port());
    EXPECT_EQ(client.post("/update/pref?on=1").result_int(), 200);
    // Shows that the new folder is really the one the stores write to.
    EXPECT_TRUE(fs::exists(nested / "update.json"));
}

TEST_F(Server, HistoryEventsAndLineCheckRoutes) {
    auto server = start();
    Client client(server->port());
    struct Case {
        std::string target;
        int mins;
    };
    // Minutes are held between 1 and 1440, one day: 5000 becomes 1440 and 0 becomes 1. Text that
    // isn't a number is treated like a missing value and gives 240.
    for (const Case& c : {Case{"/eventlog?mins=5000", 1440}, Case{"/eventlog?mins=0", 1},
                          Case{"/eventlog?mins=x", 240}, Case{"/eventlog", 240}}) {
        EXPECT_EQ(body_json(client.get(c.target))["mins"], c.mins) << c.target;
    }
    Json history;
    // Asks up to 100 times, 50 ms apart, so about 5 seconds. A null Json counts as empty, which
    // lets the first pass run. The unreadable mins is accepted here as well.
    for (int i = 0; i < 100 && history.empty(); ++i) {  // the logger's first tick comes at start
        history = body_json(client.get("/history?mins=x"));
        if (history.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(history.contains("10.10.19.78:1")) << history;
    EXPECT_EQ(history["10.10.19.78:1"][0]["name"], "Priya");

    const Reply csv = client.get("/history.csv");
    EXPECT_EQ(csv["Content-Type"], "text/csv; charset=utf-8");
    EXPECT_EQ(csv["Content-Disposition"], "attachment; filename=\"Quorvel-timeline.csv\"");
    EXPECT_TRUE(csv.body().starts_with(
        "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n"));
    EXPECT_TRUE(client.get("/eventlog?csv=1").body().starts_with("time,card,event\r\n"));

    // The requested level of 150 is cut to 100. The run is then followed through three routes, its
    // own replies, the state feed and /status, which must agree on whether it is active.
    const Json started = body_json(client.post("/linecheck/start?min_audio=150"));
    EXPECT_EQ(started["linecheck"]["active"], true);
    EXPECT_EQ(started["linecheck"]["min_audio"], 100);
    EXPECT_EQ(body_json(client.get("/api/v1/state"))["linecheck"]["active"], true);
    const Json stopped = body_json(client.post("/linecheck/stop"));
    EXPECT_EQ(stopped["linecheck"]["active"], false);
    EXPECT_EQ(stopped["linecheck"]["ended"]["how"], "manual");
    EXPECT_EQ(body_json(client.get("/status"))["linecheck"]["active"], false);

    // No dialog can open here (no display): the export says it was cancelled.
    EXPECT_EQ(body_json(client.post("/export/csv")), (Json{{"ok", 0}, {"cancelled", 1}}));
}

TEST_F(Server, HardKillWhileLoggingThenARestartStartsCleanly) {
    for (int round = 0; round < 3; ++round) {
        auto server = start();
        // Waits 300, 1000 and 1700 ms, so the kills land at different stages of the logging. The
        // rounds share one folder, so damage from an early round would still be there at the final
        // start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 700 * round));
        server->stop(SIGKILL);
    }
    auto server = start();
    Client client(server->port());
    EXPECT_EQ(client.get("/history?mins=5").result_int(), 200);
    // Read after /history has answered, so the history store has been used by then. Neither a
    // reset message nor a file set aside as corrupt may have come from the kills.
    const std::string said = server->output();
    EXPECT_EQ(said.find("[history] reset"), std::string::npos) << said;
    for (const auto& entry : fs::directory_iterator(data_.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("history.corrupt-"));
    }
}

TEST_F(Server, UnknownSwitchesAndHelpPrintTheUsageAndTouchNothing) {
    const fs::path console = fakes::quorvel_binary();
    // The desktop program is looked for next to the console one.
    const fs::path desktop = console.parent_path() / "quorvel-desktop";
    struct Case {
        fs::path binary;
        std::vector<std::string> args;
        int code;
    };
    // Help ends with 0, an unknown argument with 2. A valid switch in front doesn't save a wrong
    // one behind it, and demo without its dashes is refused too.
    const Case cases[] = {
        {console, {"--help"}, 0},
        {console, {"-h"}, 0},
        {console, {"--dmeo"}, 2},  // a typo must not start live mode
        {console, {"--demo", "--verbose"}, 2},
        {console, {"demo"}, 2},
        {desktop, {"--help"}, 0},
        {desktop, {"--demo", "--tset"}, 2},
    };
    // One path for every row, and nothing creates it beforehand: if one program made it, that row
    // and the later ones would fail.
    const fs::path data = data_ / "never";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary.filename().string() + " " + c.args.front());
        if (!fs::exists(c.binary)) continue;  // the desktop program is built by ./test
        ServerProcess run(
            {.data_dir = data, .wait_ready = false, .args = c.args, .binary = c.binary});
        EXPECT_EQ(run.wait_exit(), c.code);
        const std::string said = run.output();
        // The usage names the program that was started, so the console and desktop programs each
        // print their own name.
        EXPECT_NE(said.find("Usage: " + c.binary.filename().string()), std::string::npos) << said;
        EXPECT_EQ(said.find("is running"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(data)) << "the data folder is never made";
    }
}

TEST_F(Server, NonNumericPortStopsTheStart) {
    // The value starts with digits on purpose: a lenient conversion would stop at the x and
    // quietly use port 11. The start must end with code 1 and a message that names the variable.
    ServerProcess server(
        {.data_dir = data_.path(), .wait_ready = false, .env = {{"CARDELA_PORT", "11x76"}}});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.output().find("CARDELA_PORT"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace qv
