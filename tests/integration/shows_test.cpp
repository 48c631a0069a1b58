// tests/integration/shows_test.cpp: scenes and show files through the real binary: the native
// file dialog through a stand-in zenity, and remote recall from another address.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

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

using fakes::body_json;

class Shows : public ::testing::Test {
protected:
    // Starts the server with `bin` first on PATH (or PATH = `bin` alone with `only`).
    std::unique_ptr<ServerProcess> start(bool only = false) {
        const char* path = std::getenv("PATH");
        const std::string search =
            only ? bin_.path().string() : bin_.path().string() + ":" + (path ? path : "");
        // The script gets the paths of its two files, not their contents, so a test can change the
        // answer while the server is running.
        return std::make_unique<ServerProcess>(
            ServerProcess::Options{.data_dir = data_.path(),
                                   .env = {{"PATH", search},
                                           {"ZENITY_ANSWER", (bin_ / "answer").string()},
                                           {"ZENITY_ARGS", (bin_ / "args").string()}}});
    }
    // A stand-in zenity: prints the answer file and succeeds, or fails (cancel) without one.
    // Like the real one on kiosk and remote sessions, it warns on standard error first.
    void stand_in_zenity() {
        // The arguments are written before the answer is looked for, so even a cancelled dialog
        // leaves an args file behind. The warnings go to standard error; if they were read as part
        // of the answer, the exact path comparisons in the tests would fail.
        fakes::write_file(bin_ / "zenity",
                          "#!/bin/sh\n"
                          "echo \"$@\" > \"$ZENITY_ARGS\"\n"
                          "echo 'Gtk-WARNING: cannot open display: :0' >&2\n"
                          "echo 'dbind-WARNING: AT-SPI: no accessibility bus' >&2\n"
                          "[ -f \"$ZENITY_ANSWER\" ] || exit 1\n"
                          "cat \"$ZENITY_ANSWER\"\n");
        ::chmod((bin_ / "zenity").c_str(), 0755);
    }
    // The script prints this line break too, so the server has to drop it before using the path.
    void answer(const std::string& text) { fakes::write_file(bin_ / "answer", text + "\n"); }
    // Without the answer file the script exits with 1. Removing a file that is already gone is no
    // error, so this may be called repeatedly.
    void cancel() { fs::remove(bin_ / "answer"); }

    // Outlives every server of a test, since those are locals of the test body; a restart
    // therefore finds what the earlier process wrote.
    TempDir data_;
    TempDir bin_;
};

TEST_F(Shows, FileMenuThroughTheNativeDialog) {
    stand_in_zenity();
    auto server = start();
    Client host(server->port());
    // This size is looked for again after the show is reopened, as proof that the view travels in
    // the show file.
    ASSERT_EQ(body_json(host.post("/view", R"({"size": "l"})"))["view"]["size"], "l");
    // The plus sign stands for a space: the scene is found as "Act 1" further down.
    ASSERT_EQ(body_json(host.post("/snapshots/save?name=Act+1"))["ok"], 1);
    EXPECT_EQ(body_json(host.get("/status"))["dirty"], true);

    // Untitled: Save asks where; the answer gets the extension.
    const fs::path gig = data_ / "Gig.qvl";
    answer((data_ / "Gig").string());
    Json reply = body_json(host.post("/show/save"));
    EXPECT_EQ(reply, (Json{{"ok", 1}, {"path", gig.string()}, {"error", ""}}));
    // The script joins its arguments with spaces on one line, so the options are searched for as
    // substrings.
    const std::string args = fakes::read_file(bin_ / "args");
    EXPECT_NE(args.find("--save"), std::string::npos) << args;
    EXPECT_NE(args.find("--confirm-overwrite"), std::string::npos) << args;
    Json status = body_json(host.get("/status"));
    EXPECT_EQ(status["current_file"], gig.string());
    EXPECT_EQ(status["dirty"], false);
    EXPECT_EQ(status["current_scene"], (Json{{"name", nullptr}, {"n", nullptr}}));

    // Titled: Save writes without asking.
    cancel();
    // The args file of the first save has to go, or its presence would say nothing about this one.
    // The removed answer is a second guard: a dialog opened anyway would be cancelled and ok would
    // not be 1.
    fs::remove(bin_ / "args");
    EXPECT_EQ(body_json(host.post("/show/save"))["ok"], 1);
    EXPECT_FALSE(fs::exists(bin_ / "args")) << "no dialog for a titled show";

    // Cancelled dialogs, and an answer that is not an absolute path.
    answer("Gig2.qvl");
    // A relative path gets the same reply as a cancelled dialog, with no error text.
    EXPECT_EQ(body_json(host.post("/show/saveas")), (Json{{"ok", 0}, {"cancelled", 1}}));
    cancel();
    EXPECT_EQ(body_json(host.post("/show/saveas")), (Json{{"ok", 0}, {"cancelled", 1}}));
    EXPECT_EQ(body_json(host.post("/show/open")), (Json{{"ok", 0}, {"cancelled", 1}}));

    // A new show, then open the saved one again; a file that is not a show changes nothing.
    EXPECT_EQ(body_json(host.post("/show/new")), (Json{{"ok", 1}}));
    status = body_json(host.get("/status"));
    EXPECT_TRUE(status["current_file"].is_null());
    EXPECT_EQ(body_json(host.get("/snapshots"))["snapshots"], Json::object());
    fakes::write_file(data_ / "notes.qvl", "shopping list");
    answer((data_ / "notes.qvl").string());
    // The name has the right extension, so it is the content that gets refused. Unlike a cancel,
    // this reply carries an error and a null path.
    EXPECT_EQ(body_json(host.post("/show/open")),
              (Json{{"ok", 0}, {"path", nullptr}, {"error", "not a Quorvel show file"}}));
    answer(gig.string());
    EXPECT_EQ(body_json(host.post("/show/open"))["ok"], 1);
    status = body_json(host.get("/status"));
    EXPECT_EQ(status["current_file"], gig.string());
    EXPECT_EQ(status["view"]["size"], "l");
    EXPECT_TRUE(body_json(host.get("/snapshots"))["snapshots"].contains("Act 1"));

    // The start-up prompt offers the show after a restart.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    // The new server is started before the assignment releases the old one, so the explicit stop
    // above is what keeps two processes from sharing the data directory.
    server = start();
    Client again(server->port());
    // Reading with consume=1 still reports the prompt as pending, but uses it up: the plain read
    // below finds nothing pending.
    const Json startup = body_json(again.get("/startup?consume=1"));
    EXPECT_EQ(startup["pending"], true);
    EXPECT_EQ(startup["name"], "Gig.qvl");
    EXPECT_EQ(startup["scenes"], 1);
    EXPECT_EQ(body_json(again.get("/startup"))["pending"], false);
    EXPECT_EQ(body_json(again.post("/startup/prompt?on=0")),
              (Json{{"ok", true}, {"enabled", false}}));
    EXPECT_EQ(body_json(again.get("/status"))["startup_prompt"], false);
}

TEST_F(Shows, TheUnsavedFlagReachesTheDiskAtOnce) {
    auto server = start();
    Client host(server->port());
    // Reads the file anew at each call. Text that does not parse becomes an empty Json, whose
    // "dirty" is not true, so the first check asks for no particular file content.
    const auto recorded = [&] {
        return parse_json(fakes::read_file(data_ / "current_file.json")).value_or(Json());
    };
    EXPECT_NE(recorded()["dirty"], true) << "a fresh show is saved";
    // A channel label is enough to mark the show unsaved; no scene is involved.
    ASSERT_EQ(host.post("/label?key=10.0.0.1:1&name=Lead").result_int(), 200);
    EXPECT_EQ(recorded()["dirty"], true) << "recorded before the reply, not a second later";
}

TEST_F(Shows, ADeepOrderIsRefusedAndTheServerCarriesOn) {
    auto server = start();
    Client host(server->port());
    // Saving order sets the numbering, so A starts as scene 1.
    for (const char* name : {"A", "B"}) {
        ASSERT_EQ(body_json(host.post(std::string("/snapshots/save?name=") + name))["ok"], 1);
    }
    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* first;  // the scene numbered 1 afterwards
    };
    // The cases share one server and their order matters: the two refused bodies must leave A in
    // front before the last one moves B there. The brackets of the deep body are balanced, so it
    // is valid JSON and its depth is the reason for the 400. In the last case the object, the 7
    // and the null are skipped and "B" still counts.
    const Case cases[] = {
        {"60,000 levels deep",
         R"({"order":)" + std::string(60000, '[') + std::string(60000, ']') + "}", 400, "A"},
        {"not JSON", "{order: B}", 400, "A"},
        {"names and what is not a name", R"({"order": [{"x": 1}, 7, "B", null]})", 200, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Client(server->port()).post("/snapshots/reorder", c.body);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(body_json(host.get("/remote/scenes"))["scenes"][0]["name"], c.first);
    }
}

TEST_F(Shows, WithoutADialogToolNothingHappens) {
    auto server = start(/*only=*/true);  // PATH holds no zenity
    Client host(server->port());
    EXPECT_EQ(body_json(host.post("/show/saveas")), (Json{{"ok", 0}, {"cancelled", 1}}));
    EXPECT_EQ(body_json(host.post("/show/open")), (Json{{"ok", 0}, {"cancelled", 1}}));
}

TEST_F(Shows, RemoteRecallFromTheLanOnlyWhenAllowed) {
    if (!fakes::lan_available()) GTEST_SKIP() << "no test network: run through ./test";
    auto server = start();
    Client host(server->port());
    for (const char* name : {"Intro", "Finale"}) {
        ASSERT_EQ(body_json(host.post(std::string("/snapshots/save?name=") + name))["ok"], 1);
    }
    // Opens a new connection for each request, using the LAN addresses instead of the client's
    // defaults.
    const auto lan = [&] { return Client(server->port(), fakes::LAN_HOST, fakes::LAN_PEER); };
    const std::map<std::string, std::string> lan_host = {
        {"Host", std::string(fakes::LAN_HOST) + ":" + std::to_string(server->port())}};

    // The list can be read from the LAN while recall is still off. Numbers count from 1, so index
    // 1 holds scene 2.
    Json scenes = body_json(lan().get("/remote/scenes", lan_host));
    EXPECT_EQ(scenes["allow_remote"], false);
    EXPECT_EQ(scenes["scenes"][1], (Json{{"n", 2}, {"name", "Finale"}, {"active", false}}));
    Reply refused = lan().request(boost::beast::http::verb::post, "/remote/recall?n=2", lan_host);
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_TRUE(refused.body().empty());
    EXPECT_EQ(lan()
                  .request(boost::beast::http::verb::post, "/snapshots/save?name=X", lan_host)
                  .result_int(),
              403)
        << "creating scenes needs pairing";

    // The switch is set through the host client and takes effect on the running server.
    ASSERT_EQ(body_json(host.post("/remote/allow?on=1"))["allow_remote"], true);
    const Reply recalled =
        lan().request(boost::beast::http::verb::post, "/remote/recall?n=2", lan_host);
    ASSERT_EQ(recalled.result_int(), 200);
    EXPECT_EQ(
        body_json(recalled),
        (Json{{"ok", 1}, {"recalled", "Finale"}, {"current", {{"name", "Finale"}, {"n", 2}}}}));
    EXPECT_EQ(body_json(lan().get("/remote/current", lan_host)),
              (Json{{"name", "Finale"}, {"n", 2}}));
    EXPECT_EQ(body_json(host.get("/status"))["current_scene"],
              (Json{{"name", "Finale"}, {"n", 2}}));
    // With two scenes saved, 99 matches none. A 404 instead of the earlier 403 shows that the
    // request got past the permission check.
    EXPECT_EQ(
        lan().request(boost::beast::http::verb::post, "/remote/recall?n=99", lan_host).result_int(),
        404);
    EXPECT_EQ(lan()
                  .request(boost::beast::http::verb::post, "/remote/recall?name=Intro", lan_host)
                  .result_int(),
              200);
    // Allowing remote recall does not open the rest: the full snapshot list stays refused.
    EXPECT_EQ(lan().get("/snapshots", lan_host).result_int(), 403);
}

}  // namespace
}  // namespace qv
