// tests/server/state_api_test.cpp: /status, /api/v1/state and /meters over a fixed rig, the
// card kinds, dBFS, and the one live client.
#include "server/state_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/data_dir.hpp"
#include "base/stores.hpp"
#include "server/annot_routes.hpp"
#include "server/cardela.hpp"
#include "server/settings.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

using backends::ChannelCard;
using backends::Device;
using backends::NA;
using backends::StatusMap;

// A backend that hands out a fixed status map.
class FixedClient final : public backends::Backend {
public:
    explicit FixedClient(StatusMap status) : status_(std::move(status)) {}
    void start_polling() override {}
    StatusMap get_status() const override { return status_; }

private:
    StatusMap status_;
};

// The levels are the same for every card, online or not, and the tests count on them: audio 40
// becomes -30 dBFS and appears beside RF 80 in the meters. The frequency is given in kHz.
ChannelCard _card(std::string name, std::int64_t khz, bool online) {
    ChannelCard card;
    card.name = std::move(name);
    card.frequency = {khz};
    card.online = online;
    card.rf_level = 80;
    card.audio_level = 40;
    return card;
}

// One receiver with two opposite channels. Channel 1 is online but its battery values are
// placeholders; channel 2 is offline, with no frequency and a real battery value. The integration
// reply must turn the placeholders and the zero frequency into null while passing the real numbers
// through.
StatusMap _rig() {
    Device ulxd{.ip = "10.0.0.9", .model = "ULXD4", .device_id = "ULXD4", .online = true};
    ChannelCard vox = _card("Vox", 512100, true);
    vox.battery = NA;
    vox.battery_runtime = 65535;
    vox.rf_dbm = -75;
    ulxd.channels[1] = vox;
    ChannelCard unknown = _card("Gtr", 0, false);
    unknown.battery = 3;
    ulxd.channels[2] = unknown;
    return {ulxd};
}

class StateApi : public ::testing::Test {
protected:
    // With DEMO on, the replies are built from the fixed rig in DEMO_CLIENT instead of a live
    // client. The last-seen record outlives a single test, so it is cleared to keep an earlier
    // test from giving the offline channel a time.
    void SetUp() override {
        DATA_DIR = dir_.path();
        DEMO = true;
        DEMO_CLIENT = std::make_shared<FixedClient>(_rig());
        clear_last_seen_for_test();
    }
    void TearDown() override { DEMO_CLIENT.reset(); }
    fakes::TempDir dir_;
};

// A caller sends back the static_rev it last received. While that is still current, the reply
// leaves out the static keys and says static_same; once something has changed, the same revision
// brings the full reply again.
TEST_F(StateApi, StatusLeavesOutTheStaticKeysWhileTheRevisionIsCurrent) {
    const Json full = Json::parse(status_reply(/*loopback=*/true));
    for (std::string_view key : STATIC_KEYS) EXPECT_TRUE(full.contains(key)) << key;
    EXPECT_FALSE(full.contains("static_same"));
    EXPECT_TRUE(full["host"]);
    EXPECT_TRUE(full.contains("pair_pending"));

    const std::string rev = std::to_string(full["static_rev"].get<long long>());
    const Json lean = Json::parse(status_reply(true, rev));
    for (std::string_view key : STATIC_KEYS) EXPECT_FALSE(lean.contains(key)) << key;
    EXPECT_EQ(lean["static_same"], true);
    for (const char* kept : {"static_rev", "frames", "view", "thresholds", "country", "devices"}) {
        EXPECT_TRUE(lean.contains(kept)) << kept;
    }

    // This moves the revision on, so the rev taken above is now out of date.
    _changed(/*mark_dirty=*/false);
    ASSERT_TRUE(notes_caught_up(std::chrono::seconds(2)));  // as a request that changed a note
    EXPECT_FALSE(Json::parse(status_reply(true, rev)).contains("static_same"));

    // A caller that is not on the host machine gets a smaller reply: "host" is false, the keys
    // about pairing, network and store damage are missing altogether, and the location is present
    // but empty.
    const Json phone = Json::parse(status_reply(/*loopback=*/false));
    EXPECT_FALSE(phone["host"]);
    for (const char* absent : {"pair_pending", "paired_apps", "rf_net", "store_damage"}) {
        EXPECT_FALSE(phone.contains(absent)) << absent;
    }
    EXPECT_EQ(phone["location"], Json::object());
}

TEST_F(StateApi, StatusEnrichesCardsWithFlagsAndLastSeen) {
    const Json devices = Json::parse(status_reply(true))["devices"];
    const Json& online = devices["10.0.0.9"]["channels"]["1"];
    const Json& offline = devices["10.0.0.9"]["channels"]["2"];
    // The flags are an empty list rather than absent when there is nothing to flag, so a reader
    // can loop over them without a check.
    EXPECT_EQ(online["flags"], Json::array());
    EXPECT_TRUE(online.contains("last_seen"));
    EXPECT_FALSE(offline.contains("last_seen"));  // never seen online
    EXPECT_FALSE(offline.contains("rf"));
    EXPECT_FALSE(offline.contains("tv_occupied"));
}

TEST_F(StateApi, IntegrationCardsCarryNumbersOrNullNeverPlaceholders) {
    const Json state = Json::parse(api_state());
    EXPECT_EQ(state["api"], 1);
    EXPECT_EQ(state["app"], "Quorvel");
    ASSERT_EQ(state["cards"].size(), 2u);
    const Json& vox = state["cards"][0];
    EXPECT_EQ(vox["key"], "10_0_0_9_1");
    EXPECT_EQ(vox["address"], "10.0.0.9:1");
    EXPECT_EQ(vox["channel"], "1");
    EXPECT_EQ(vox["name"], "Vox");
    EXPECT_EQ(vox["kind"], "mic");
    EXPECT_EQ(vox["battery"], nullptr);
    // The runtime of 65535 set in _rig must not come out as a number of minutes.
    EXPECT_EQ(vox["battery_runtime"], nullptr);
    // 512100 kHz divided by 1000 is 512.1 MHz. The second card's frequency of 0 becomes null, not
    // 0.0.
    EXPECT_EQ(vox["frequency_mhz"], 512.1);
    EXPECT_EQ(vox["audio_dbfs"], -30.0);
    EXPECT_EQ(vox["rf_dbm"], -75);
    const Json& gtr = state["cards"][1];
    EXPECT_EQ(gtr["frequency_mhz"], nullptr);
    EXPECT_EQ(gtr["battery"], 3);
    EXPECT_EQ(gtr["rf_dbm"], nullptr);
    // Searching the whole text also catches a placeholder in a field that is not checked above.
    EXPECT_EQ(api_state().find("N/A"), std::string::npos);
}

// Each entry is audio level, RF level and RF in dBm, in that order. Channel 2 carries the same
// levels but is offline, so it has no entry.
TEST_F(StateApi, MetersListOnlyOnlineChannels) {
    EXPECT_EQ(Json::parse(meters()), (Json{{"10.0.0.9:1", {40, 80, -75}}}));
}

// The same check as for the settings copies, but through the real server, so anything on the way
// to a /status reply that took STORE_LOCK would show up here.
TEST_F(StateApi, StatusNeverWaitsForTheStoreLock) {
    save_host_label("FOH", std::nullopt);
    HttpServer server(0, dispatch);
    std::thread serving([&] { server.serve_forever(); });
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        const std::scoped_lock hold(STORE_LOCK);  // a scene save copying 250 photos
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto poll = std::async(std::launch::async,
                           [&] { return fakes::Client(server.port()).get("/status").body(); });
    // Only the result is noted at this point. The lock must be released and both threads joined
    // before an ASSERT may return from the test.
    const bool prompt = poll.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    holder.join();
    // By now the lock is free, so get() can finish even if the request had been waiting for it.
    const Json state = Json::parse(poll.get());
    server.shutdown();
    serving.join();
    ASSERT_TRUE(prompt) << "/status waited for the store lock";
    EXPECT_EQ(state["host_label"], "FOH");
    EXPECT_EQ(state["view"]["size"], "m");
}

// A card can be classed by its model, its device id or its own fields. The iem flag makes an ULXD4
// an in-ear although its name alone would not, and a card that matches nothing is a mic.
TEST(CardKind, SplitsMicsInEarsAndChargers) {
    struct Case {
        const char* model;
        const char* device_id;
        bool iem;
        bool charge;
        const char* want;
    };
    const Case cases[] = {
        {"P10T", "PSM1000", false, false, "iem"},
        {"ULXD4", "", true, false, "iem"},
        {"Sennheiser SR G3 IEM", "", false, false, "iem"},
        {"SBC220", "", false, false, "charger"},
        {"AD4Q", "", false, true, "charger"},
        {"Rack", "Bay charger", false, false, "charger"},
        {"AD4D", "AD4D A", false, false, "mic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Device device{.model = c.model, .device_id = c.device_id};
        ChannelCard card;
        if (c.iem) card.iem = true;
        // An empty inner optional still sets the field: it says that the card has a charge reading
        // whose value is unknown. That alone must make the AD4Q row a charger.
        if (c.charge) card.charge_percent = std::optional<int>{};
        EXPECT_EQ(card_kind(device, card), c.want);
    }
}

// The percent scale covers 50 dB, so the value is (level - 100) / 2: 40 gives -30 and 0 gives -50.
// Level 91 gives -4.5, which integer division would lose.
TEST(AudioDbfs, UndoesThePercentScale) {
    ChannelCard card;
    // A card with no audio level has no dBFS value, which is different from level 0.
    EXPECT_EQ(audio_dbfs(card), std::nullopt);
    for (const auto& [level, want] : {std::pair{100, 0.0}, {40, -30.0}, {0, -50.0}, {91, -4.5}}) {
        card.audio_level = level;
        EXPECT_EQ(audio_dbfs(card), want) << level;
    }
    card.audio_level = 90;
    // A raw level is not on the percent scale, so it gives no value even though a level is set.
    card.audio_raw = true;
    EXPECT_EQ(audio_dbfs(card), std::nullopt);
}

TEST(CurrentClient, ConcurrentFirstCallersShareOneLiveClient) {
    DEMO = false;
    // The live client lasts for the whole process. If an earlier test already built it, these
    // callers must add none; otherwise they must add exactly one between them.
    const int before = live_clients_built_for_test();
    std::shared_ptr<backends::Backend> got[4];
    {
        // Each thread writes only its own slot. The jthreads join at the end of this block, so the
        // slots are complete before they are compared.
        std::vector<std::jthread> callers;
        for (auto& slot : got) callers.emplace_back([&slot] { slot = current_client(); });
    }
    EXPECT_EQ(live_clients_built_for_test() - before, before == 0 ? 1 : 0);
    for (const auto& client : got) EXPECT_EQ(client, got[0]);
    EXPECT_NE(got[0], nullptr);
}

}  // namespace
}  // namespace qv::server
