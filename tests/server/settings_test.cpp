// tests/server/settings_test.cpp: the host-wide stores: label, accent, view merge, remote.
#include "server/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "backends/demo_client.hpp"
#include "server/cardela.hpp"
#include "server/data_dir.hpp"
#include "server/stores.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using fakes::read_file;
using fakes::write_file;

// Puts the process-wide stores back to their defaults before each test and points DATA_DIR at a
// fresh temporary folder. The settings functions work on these globals, so without the reset a
// label or view saved by one test would show up in the next. DEMO starts false; tests that need
// demo behaviour turn it on themselves.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        HOST_LABEL = {};
        VIEW = {};
        REMOTE = {};
        DEMO = false;
    }
    fakes::TempDir dir_;
};

// An accepted colour comes back in lower case and a refused one as an empty string, so the result
// serves as both the check and the value to store. The refused rows cover five digits, seven
// digits, a missing hash, letters past f and empty input.
TEST(Accent, AcceptsOnlyHashAndSixHexDigits) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"#A78BFA", "#a78bfa"}, {"#f5b301", "#f5b301"}, {"red;}", ""},   {"#f5b30", ""},
        {"#f5b3011", ""},       {"f5b3011", ""},        {"#gggggg", ""}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(_accent_ok(c.in), c.want);
    }
}

// The length limit counts characters, not bytes, and applies after the outer spaces are gone: 41
// letters between spaces leave exactly 40.
TEST_F(Settings, HostLabelIsTrimmedCutByCharactersAndFallsBack) {
    save_host_label("  " + std::string(41, 'a') + "  ", std::nullopt);
    EXPECT_EQ(host_label(), std::string(40, 'a'));

    // 41 two-byte characters: cut to 40 characters, never inside one.
    std::string accents;
    // Each step appends one character of two bytes, so 41 characters are 82 bytes and the 40 that
    // are kept are the first 80.
    for (int i = 0; i < 41; ++i) accents += "\xC3\xA9";
    save_host_label(accents, "#A78BFA");
    EXPECT_EQ(host_label(), accents.substr(0, 80));
    EXPECT_EQ(host_label_record().accent, "#a78bfa");

    // An empty name is a valid save: the stored name becomes empty and host_label() supplies a
    // fallback when asked. Passing nullopt for the accent leaves the earlier one alone, which the
    // reload below confirms.
    save_host_label("", std::nullopt);
    EXPECT_NE(host_label(), "");
    DEMO = true;
    EXPECT_EQ(host_label(), "Host Name");

    // Emptying the global first means that whatever is found afterwards was read from the file.
    HOST_LABEL = {};
    load_host_label();
    EXPECT_EQ(host_label_record().accent, "#a78bfa");  // survives a reload
    // The file holds the empty name itself, not the fallback text that host_label() returned.
    EXPECT_EQ(host_label_record().name, "");
}

TEST_F(Settings, ViewMergeTakesOnlyValidValues) {
    // Each key is judged by itself: the bad size is dropped and "m" stays, while the sort mode in
    // the same patch is taken. Within a list the same holds for each entry, so "<b>" goes and its
    // neighbour stays.
    View view =
        update_view(Json{{"size", "XL"}, {"sortMode", "name"}, {"hidden", {"10_0_0_9_1", "<b>"}}});
    EXPECT_EQ(view.size, "m");
    EXPECT_EQ(view.sort_mode, "name");
    EXPECT_EQ(view.hidden, std::vector<std::string>{"10_0_0_9_1"});

    view = update_view(Json{{"type", {"iem", "tv", "mic"}}});
    EXPECT_EQ(view.type, (std::vector<std::string>{"iem", "mic"}));
    // A single string is accepted in place of a list and becomes a list of one.
    view = update_view(Json{{"type", "batt"}});
    EXPECT_EQ(view.type, std::vector<std::string>{"batt"});
    // "all" is not stored as a type; it empties the list, and an empty list is how the view says
    // that nothing is filtered.
    view = update_view(Json{{"type", "all"}});
    EXPECT_TRUE(view.type.empty());
    view = update_view(Json{{"type", 3}, {"unknown", 1}});
    EXPECT_TRUE(view.type.empty());
    EXPECT_FALSE(to_json(view).contains("unknown"));

    Json order = Json::array();
    // With 600 keys offered, the order list keeps the first 512, k0 to k511. The free positions
    // and acks tested further down keep their last 512 instead.
    for (int i = 0; i < 600; ++i) order.push_back("k" + std::to_string(i));
    view = update_view(Json{{"order", order}});
    ASSERT_EQ(view.order.size(), 512u);
    EXPECT_EQ(view.order.front(), "k0");
    EXPECT_EQ(view.order.back(), "k511");

    const std::string key64(64, 'k');
    // This probes the rule for keys: 64 characters pass and 65 do not, an empty key and one with a
    // space are refused, and letters outside ASCII are allowed.
    view = update_view(Json{{"hidden", {key64, key64 + "k", "", "caf\xC3\xA9:1", "a b"}}});
    EXPECT_EQ(view.hidden, (std::vector<std::string>{key64, "caf\xC3\xA9:1"}));
}

// A position is a pair of numbers, neither negative nor too large. Bad entries are dropped one by
// one, so the two good cards keep their places, and zero counts as valid.
TEST_F(Settings, FreePlacementKeepsValidPositionsInOrder) {
    Json free = Json::object();
    free["10_0_0_9_1"] = {40, 20.5};
    free["10_0_0_9_2"] = {0, 0};
    free["<b>"] = {1, 1};
    free["neg"] = {-1, 5};
    free["str"] = {"5", 5};
    free["one"] = {5};
    // NaN needs its own case because every ordered comparison with it is false, so a check written
    // as "refuse if below or above" would let it through.
    free["nan"] = {std::numeric_limits<double>::quiet_NaN(), 5};
    free["big"] = {5, 100001};
    // A JSON boolean must not pass as the number 1.
    free["flag"] = {true, 5};
    View view = update_view(Json{{"free", free}});
    EXPECT_EQ(view.free, (Json{{"10_0_0_9_1", {40, 20.5}}, {"10_0_0_9_2", {0, 0}}}));

    // A value that is not an object leaves the stored positions as they were; it does not clear
    // them.
    view = update_view(Json{{"free", "nope"}});
    EXPECT_EQ(view.free.size(), 2u);

    Json many = Json::object();
    for (int i = 0; i < 520; ++i) many["c" + std::to_string(i)] = {i, i};
    view = update_view(Json{{"free", many}});
    ASSERT_EQ(view.free.size(), 512u);
    // Of c0 to c519 the first eight are dropped, as 520 - 512 = 8. That c8 comes first also shows
    // that the object keeps insertion order, since sorted keys would put c10 before c8.
    EXPECT_EQ(view.free.begin().key(), "c8");  // the last 512
}

TEST_F(Settings, ViewFilesOfOtherVersionsLoad) {
    write_file(
        dir_ / "view.json",
        R"({"hidden": ["a"], "order": [], "size": "l", "sortMode": "rf", "future": {"x": 1}})");
    View view = load_view();
    EXPECT_EQ(view.size, "l");
    EXPECT_EQ(view.sort_mode, "rf");
    EXPECT_TRUE(view.type.empty());
    EXPECT_EQ(view.free, Json::object());
    // A newer version's key survives the next save.
    update_view(Json{{"size", "s"}});
    const Json stored = Json::parse(read_file(dir_ / "view.json"));
    EXPECT_EQ(stored["future"], (Json{{"x", 1}}));
    EXPECT_EQ(stored["size"], "s");
}

// A folder with the name of the temporary file makes the save fail. update_view does not throw
// here: it returns the changed view, and later readers see the change too, although nothing
// reached the disk.
TEST_F(Settings, ViewSaveFailureKeepsTheChangeInMemory) {
    fs::create_directory(dir_ / "view.json.tmp");
    const View view = update_view(Json{{"size", "a"}});
    EXPECT_EQ(view.size, "a");
    EXPECT_EQ(view_copy().size, "a");
    EXPECT_FALSE(fs::exists(dir_ / "view.json"));
}

// The port is stored as text, so it is not taken and 10023 stands. On saving, "source" is removed,
// the unknown key "later" is carried over, and defaults that were missing from the file, such as
// osc_offset, are written out.
TEST_F(Settings, RemoteLoadFillsConsoleDefaultsAndDropsSource) {
    write_file(dir_ / "remote.json",
               R"({"allow": true, "source": "x32", "osc_listen_port": "10024", "later": 5})");
    load_remote();
    const Remote remote = remote_copy();
    EXPECT_TRUE(remote.allow);
    EXPECT_EQ(remote.osc_listen_port, 10023);
    EXPECT_EQ(remote.osc_subscribe, "/xremote");
    EXPECT_EQ(remote.osc_mode, "poll");
    save_remote();
    const Json stored = Json::parse(read_file(dir_ / "remote.json"));
    EXPECT_FALSE(stored.contains("source"));
    EXPECT_EQ(stored["later"], 5);
    EXPECT_EQ(stored["osc_offset"], 1);
}

// The holder thread keeps STORE_LOCK until told to let go, while a second thread calls the copy
// functions. If any of them took that lock, the read would not finish within the five seconds.
TEST_F(Settings, CopiesNeverWaitForTheStoreLock) {
    save_host_label("FOH", "#a78bfa");
    (void)update_view(Json{{"size", "l"}});
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        const std::scoped_lock hold(STORE_LOCK);  // a scene save copying photos
        locked.set_value();
        release.get_future().wait();
    });
    // The reader may start only once the lock is really held; otherwise it could finish first and
    // the test would prove nothing.
    locked.get_future().wait();
    auto read = std::async(std::launch::async, [] {
        return host_label() + " " + host_label_record().accent + " " + view_copy().size + " " +
               (remote_copy().allow ? "on" : "off");
    });
    const bool prompt = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The lock is released and the holder joined before the assertion. A failed ASSERT returns at
    // once, and destroying a thread that is still joinable would end the whole test program.
    release.set_value();
    holder.join();
    ASSERT_TRUE(prompt) << "a reader waited for the store lock";
    EXPECT_EQ(read.get(), "FOH #a78bfa l off");
}

// The real routes on a loopback server, over the data folder of the test.
class SettingsHttp : public Settings {
protected:
    // The base SetUp must run first because it sets DEMO to false, which is then turned on here.
    // Port 0 lets the system pick a free port, and post() asks the server for the number it got.
    void SetUp() override {
        Settings::SetUp();
        clear_damaged_stores_for_test();
        DEMO = true;
        DEMO_CLIENT = std::make_shared<backends::FakeClient>();
        server_ = std::make_unique<HttpServer>(0, dispatch);
        serving_ = std::thread([this] { server_->serve_forever(); });
    }
    // shutdown() lets serve_forever() return so that the join can finish. The client is dropped
    // only after that, when the serving thread can no longer be using it.
    void TearDown() override {
        server_->shutdown();
        serving_.join();
        DEMO_CLIENT.reset();
        clear_damaged_stores_for_test();
    }
    fakes::Reply post(const std::string& target, const std::string& body = {}) {
        return Client(server_->port()).post(target, body);
    }
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
};

TEST_F(SettingsHttp, DamagedStoresAreNamedOnThePageAndNeverLost) {
    const std::string cut_short = R"({"size": "l", "hidden": ["10.0.0.9:1", "10.0.)";
    write_file(dir_ / "view.json", cut_short);
    fs::create_directory(dir_ / "host_label.json");  // a folder in its place
    // The order of these two loads is the order in which /status lists the damage below.
    load_view();
    load_host_label();

    const std::string status = Client(server_->port()).get("/status").body();
    const Json damage = Json::parse(status)["store_damage"];
    ASSERT_EQ(damage.size(), 2u) << status;
    EXPECT_EQ(damage[0]["file"], "view.json");
    const std::string aside = damage[0]["moved_to"];
    EXPECT_TRUE(aside.starts_with("view.corrupt-")) << aside;
    EXPECT_EQ(read_file(dir_ / aside), cut_short);
    EXPECT_EQ(damage[1]["file"], "host_label.json");
    // A null moved_to means the file was left where it is, unlike the view, which has the name of
    // its copy.
    EXPECT_TRUE(damage[1]["moved_to"].is_null());

    // The view starts again from its defaults; the damaged copy stays where it was moved.
    fakes::Reply reply = post("/view", R"({"size": "s"})");
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(Json::parse(read_file(dir_ / "view.json"))["size"], "s");
    EXPECT_EQ(read_file(dir_ / aside), cut_short);

    // What could not be read is never replaced: the change is refused, naming the file.
    for (const char* target : {"/host/label?name=FOH", "/host/accent?c=%23a78bfa"}) {
        SCOPED_TRACE(target);
        reply = post(target);
        EXPECT_EQ(reply.result_int(), 500u);
        const std::string error = Json::parse(reply.body()).value("error", "");
        EXPECT_NE(error.find("host_label.json"), std::string::npos) << error;
        EXPECT_TRUE(fs::is_directory(dir_ / "host_label.json"));
    }
}

TEST_F(SettingsHttp, ViewBodyMustBeJsonOfSaneDepth) {
    const std::string deep =
        R"({"order": )" + std::string(60000, '[') + std::string(60000, ']') + "}";
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        const char* size;  // the view's size after
    };
    // The rows run in order against one view. Only the first changes it, so "l" in the later rows
    // shows that a refused or useless body leaves the view alone. Valid JSON that is not an
    // object, and an empty body, are answered with 200 and do nothing.
    const Case cases[] = {
        {"a patch", R"({"size": "l"})", 200, "l"},
        {"nested 60,000 deep", deep, 400, "l"},
        {"not JSON", "size=s", 400, "l"},
        {"not an object", R"(["s"])", 200, "l"},
        {"no body", "", 200, "l"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fakes::Reply reply = post("/view", c.body);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(view_copy().size, c.size);
    }
}

TEST_F(SettingsHttp, AcknowledgementsAndTheDenseSizeReachEveryScreen) {
    // One screen acknowledges a held alert and picks the dense strips; the next poll of any
    // other screen carries both.
    const fakes::Reply reply = post(
        "/view",
        R"({"size": "d", "acks": {"10.0.0.9:1": 1800000000.5, "*": 1800000001,)"
        R"( "<b>": 5, "10.0.0.9:2": "soon", "10.0.0.9:3": -1}})");
    ASSERT_EQ(reply.result_int(), 200);
    const Json view = Json::parse(Client(server_->port()).get("/status").body())["view"];
    EXPECT_EQ(view["size"], "d");
    // Only keys of the allowed form with a number that is not negative remain, so "<b>", "soon"
    // and -1 are gone. The integer 1800000001 compares equal to its floating-point form.
    EXPECT_EQ(view["acks"], (Json{{"10.0.0.9:1", 1800000000.5}, {"*", 1800000001.0}}));

    Json many = Json::object();
    for (int i = 0; i < 520; ++i) many["10.0.0.9:" + std::to_string(i + 1)] = i;
    update_view(Json{{"acks", many}});
    EXPECT_EQ(view_copy().acks.size(), 512u);  // the newest 512
    // The values rise with the key numbers, from 0 for :1 to 519 for :520. Dropping the eight
    // oldest removes :1 to :8, so :9 leads.
    EXPECT_EQ(view_copy().acks.begin().key(), "10.0.0.9:9");
}

}  // namespace
}  // namespace qv::server
