// tests/server/settings_test.cpp: the host-wide stores: label, accent, view merge, remote.
#include "server/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/cardela.hpp"
#include "server/data_dir.hpp"
#include "server/stores.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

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

TEST_F(Settings, HostLabelIsTrimmedCutByCharactersAndFallsBack) {
    save_host_label("  " + std::string(41, 'a') + "  ", std::nullopt);
    EXPECT_EQ(host_label(), std::string(40, 'a'));

    // 41 two-byte characters: cut to 40 characters, never inside one.
    std::string accents;
    for (int i = 0; i < 41; ++i) accents += "\xC3\xA9";
    save_host_label(accents, "#A78BFA");
    EXPECT_EQ(host_label(), accents.substr(0, 80));
    EXPECT_EQ(host_label_record().accent, "#a78bfa");

    save_host_label("", std::nullopt);
    EXPECT_NE(host_label(), "");
    DEMO = true;
    EXPECT_EQ(host_label(), "Host Name");

    HOST_LABEL = {};
    load_host_label();
    EXPECT_EQ(host_label_record().accent, "#a78bfa");  // survives a reload
    EXPECT_EQ(host_label_record().name, "");
}

TEST_F(Settings, ViewMergeTakesOnlyValidValues) {
    View view =
        update_view(Json{{"size", "XL"}, {"sortMode", "name"}, {"hidden", {"10_0_0_9_1", "<b>"}}});
    EXPECT_EQ(view.size, "m");
    EXPECT_EQ(view.sort_mode, "name");
    EXPECT_EQ(view.hidden, std::vector<std::string>{"10_0_0_9_1"});

    view = update_view(Json{{"type", {"iem", "tv", "mic"}}});
    EXPECT_EQ(view.type, (std::vector<std::string>{"iem", "mic"}));
    view = update_view(Json{{"type", "batt"}});
    EXPECT_EQ(view.type, std::vector<std::string>{"batt"});
    view = update_view(Json{{"type", "all"}});
    EXPECT_TRUE(view.type.empty());
    view = update_view(Json{{"type", 3}, {"unknown", 1}});
    EXPECT_TRUE(view.type.empty());
    EXPECT_FALSE(to_json(view).contains("unknown"));

    Json order = Json::array();
    for (int i = 0; i < 600; ++i) order.push_back("k" + std::to_string(i));
    view = update_view(Json{{"order", order}});
    ASSERT_EQ(view.order.size(), 512u);
    EXPECT_EQ(view.order.front(), "k0");
    EXPECT_EQ(view.order.back(), "k511");

    const std::string key64(64, 'k');
    view = update_view(Json{{"hidden", {key64, key64 + "k", "", "caf\xC3\xA9:1", "a b"}}});
    EXPECT_EQ(view.hidden, (std::vector<std::string>{key64, "caf\xC3\xA9:1"}));
}

TEST_F(Settings, FreePlacementKeepsValidPositionsInOrder) {
    Json free = Json::object();
    free["10_0_0_9_1"] = {40, 20.5};
    free["10_0_0_9_2"] = {0, 0};
    free["<b>"] = {1, 1};
    free["neg"] = {-1, 5};
    free["str"] = {"5", 5};
    free["one"] = {5};
    free["nan"] = {std::numeric_limits<double>::quiet_NaN(), 5};
    free["big"] = {5, 100001};
    free["flag"] = {true, 5};
    View view = update_view(Json{{"free", free}});
    EXPECT_EQ(view.free, (Json{{"10_0_0_9_1", {40, 20.5}}, {"10_0_0_9_2", {0, 0}}}));

    view = update_view(Json{{"free", "nope"}});
    EXPECT_EQ(view.free.size(), 2u);

    Json many = Json::object();
    for (int i = 0; i < 520; ++i) many["c" + std::to_string(i)] = {i, i};
    view = update_view(Json{{"free", many}});
    ASSERT_EQ(view.free.size(), 512u);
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

TEST_F(Settings, ViewSaveFailureKeepsTheChangeInMemory) {
    fs::create_directory(dir_ / "view.json.tmp");
    const View view = update_view(Json{{"size", "a"}});
    EXPECT_EQ(view.size, "a");
    EXPECT_EQ(view_copy().size, "a");
    EXPECT_FALSE(fs::exists(dir_ / "view.json"));
}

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

}  // namespace
}  // namespace qv::server
