// tests/integration/live_gear_test.cpp: the real binary in live mode against simulated Shure
// units on the isolated test network: cards, identify, offline and back, purge, discovery by
// sweep, and a unit's names following it to a new address.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "server/json.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/shure_sim.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using fakes::ServerProcess;
using fakes::ShureSim;

// Each test gets its own simulator and data directory. Tests add units first, then start the
// server with the addresses it should try, and follow its progress through /status.
class LiveGear : public ::testing::Test {
protected:
    void SetUp() override {
        const char* isolated = std::getenv("QV_ISOLATED");
        // The null test comes first because a std::string cannot be built from a null pointer.
        // Skipping in SetUp() also keeps the test body from running, so no test meets an empty
        // sim_.
        if (isolated == nullptr || std::string(isolated) != "1") {
            GTEST_SKIP() << "live mode runs only inside the isolated test network (./test)";
        }
        sim_ = std::make_unique<ShureSim>();
    }

    void add(const std::string& unit) {
        // Only the first two characters are compared, since a reply may carry more after "ok".
        ASSERT_EQ(sim_->command("add " + unit).substr(0, 2), "ok");
    }

    std::unique_ptr<ServerProcess> start(std::vector<std::pair<std::string, std::string>> env) {
        // Demo mode is switched off explicitly, so the cards come from the simulated units.
        return std::make_unique<ServerProcess>(
            ServerProcess::Options{.data_dir = data_.path(), .demo = false, .env = std::move(env)});
    }

    // Polls /status until `ready` holds for it; returns the last reply.
    Json wait_for(ServerProcess& server, const std::function<bool(const Json&)>& ready,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
        Client client(server.port());
        Json status;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // At 200 ms a pause, the default 20 seconds allow at most about 100 polls.
        while (std::chrono::steady_clock::now() < deadline) {
            status = Json::parse(client.get("/status").body());
            if (ready(status)) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // This records a failure without stopping the test: the caller gets the last status and
        // its own checks still run against it.
        ADD_FAILURE() << "not reached in time; last /status devices: " << status["devices"];
        return status;
    }

    static bool online(const Json& status, const std::string& ip) {
        // contains() has to come first, because [] on a const Json must not be used with an absent
        // key. An unknown address thus counts as not online.
        return status["devices"].contains(ip) && status["devices"][ip]["online"] == true;
    }

    fakes::TempDir data_;
    std::unique_ptr<ShureSim> sim_;
};

TEST_F(LiveGear, ConfiguredUnitsFillTheirCardsAndHiddenModelsNeverShow) {
    add("ULXD4Q 10.77.0.20 Rack-A");
    add("AD4Q 10.77.0.21 Stage");
    add("P10T 10.77.0.22");
    add("SBC220 10.77.0.23");
    add("ADTD 10.77.0.24");
    // The list mixes ", " and "," on purpose of coverage: the unit after the space must come
    // online too.
    auto server = start({{"SHURE_IPS", "10.77.0.20, 10.77.0.21,10.77.0.22,10.77.0.23,10.77.0.24"}});
    bool hidden_seen = false;
    std::string hidden_shown;
    // The condition sees every polled status, not just the final one, so it can also catch a
    // hidden unit that shows up briefly and vanishes again.
    const Json status = wait_for(*server, [&](const Json& s) {
        if (s["devices"].contains("10.77.0.24") &&
            s["devices"]["10.77.0.24"]["model"] != "Shure Receiver (Configured)") {
            hidden_seen = true;  // only its placeholder may show, before it says its model
            hidden_shown = s["devices"]["10.77.0.24"].dump();
        }
        // The address ending in .24 is left out here, as the ADTD is the hidden model; the return
        // below demands that it is gone.
        for (const char* ip : {"10.77.0.20", "10.77.0.21", "10.77.0.22", "10.77.0.23"}) {
            if (!online(s, ip)) return false;
        }
        const Json& rx = s["devices"]["10.77.0.20"]["channels"];
        // Being online is not enough: the frequency starts as a dashed placeholder and rf_dbm may
        // be absent at first, so the checks below wait for real values.
        return rx.size() == 4 && rx["1"]["frequency"] != "---.--- MHz" &&
               rx["1"].contains("rf_dbm") && !s["devices"].contains("10.77.0.24");
    });
    EXPECT_FALSE(hidden_seen) << hidden_shown;
    const Json& rack = status["devices"]["10.77.0.20"];
    EXPECT_EQ(rack["model"], "ULXD4Q");
    EXPECT_EQ(rack["device_id"], "Rack-A");
    EXPECT_TRUE(rack["channels"]["1"]["rf_dbm"].is_number());
    EXPECT_EQ(status["devices"]["10.77.0.21"]["channels"].size(), 4u);
    EXPECT_EQ(status["devices"]["10.77.0.22"]["channels"]["1"]["iem"], true);
    EXPECT_EQ(status["devices"]["10.77.0.23"]["channels"]["1"].contains("charge_status"), true);
    // Five addresses are configured but both counts are 4: the hidden unit is not counted as a
    // device or as connected.
    EXPECT_EQ(status["backends"],
              (Json::array(
                  {{{"name", "Shure"}, {"configured", true}, {"connected", 4}, {"devices", 4}}})));

    Client client(server->port());
    const Json state = Json::parse(client.get("/api/v1/state").body());
    bool stage_has_uid = false;
    // The cards form a list, so they are picked out by address. The flag starts false, so a
    // missing Stage card fails the check after the loop.
    for (const Json& card : state["cards"]) {
        if (card["address"] == "10.77.0.21:1") {
            stage_has_uid = card["uid"] == "did:Stage/1";  // its cid comes only with SLP
            EXPECT_EQ(card["kind"], "mic");
        }
        if (card["address"] == "10.77.0.23:1") {
            EXPECT_EQ(card["kind"], "charger");
        }
        if (card["address"] == "10.77.0.22:1") {
            EXPECT_EQ(card["kind"], "iem");
        }
    }
    EXPECT_TRUE(stage_has_uid);
}

TEST_F(LiveGear, IdentifyOfflineAndBackThenPurge) {
    add("ULXD4Q 10.77.0.20 Rack-A");
    add("P10T 10.77.0.22");
    auto server = start({{"SHURE_IPS", "10.77.0.20,10.77.0.22"}});
    wait_for(*server,
             [](const Json& s) { return online(s, "10.77.0.20") && online(s, "10.77.0.22"); });

    Client client(server->port());
    // The key is address and channel, here channel 2 of the rack unit. The later key names an
    // address with no unit, which gives ok 0.
    EXPECT_EQ(Json::parse(client.post("/identify?key=10.77.0.20:2").body()), (Json{{"ok", 1}}));
    // The whole reply is compared, so an extra entry, a missing one or another order fails.
    EXPECT_EQ(sim_->command("flash? 10.77.0.20"), R"(ok ["2 ON","0 ON"])");
    EXPECT_EQ(Json::parse(client.post("/identify?key=10.77.0.99:1").body()), (Json{{"ok", 0}}));

    sim_->command("stop 10.77.0.22");
    sim_->command("close 10.77.0.22");
    // A lost unit stays listed: both the device and its channel must turn to online false, rather
    // than disappear.
    wait_for(*server, [](const Json& s) {
        return s["devices"].contains("10.77.0.22") &&
               s["devices"]["10.77.0.22"]["online"] == false &&
               s["devices"]["10.77.0.22"]["channels"]["1"]["online"] == false;
    });
    sim_->command("start 10.77.0.22");
    // The unit has to be seen back before it is stopped again; otherwise the next wait could be
    // met by the first outage.
    wait_for(*server, [](const Json& s) { return online(s, "10.77.0.22"); });

    sim_->command("stop 10.77.0.22");
    sim_->command("close 10.77.0.22");
    wait_for(*server, [](const Json& s) { return !online(s, "10.77.0.22"); });
    // Exactly one entry goes, the offline P10T; the rack unit is still online and must survive.
    EXPECT_EQ(Json::parse(client.post("/devices/purge").body()), (Json{{"ok", 1}, {"removed", 1}}));
    const Json after = Json::parse(client.get("/status").body());
    EXPECT_FALSE(after["devices"].contains("10.77.0.22"));
    EXPECT_TRUE(online(after, "10.77.0.20"));
    // Read straight after the purge with no waiting, so the cache file must already be up to date
    // when the reply arrives.
    const Json cache = Json::parse(fakes::read_file(data_ / "devices_cache.json"));
    EXPECT_TRUE(cache.contains("10.77.0.20"));
    EXPECT_FALSE(cache.contains("10.77.0.22"));
}

TEST_F(LiveGear, TheSweepFindsUnitsWithoutAnAddressList) {
    add("AD4Q 10.77.0.30 Found");
    auto server = start({});
    // No address is configured, so the unit must first be found by the sweep; hence 40 seconds
    // instead of the usual 20.
    const Json status = wait_for(
        *server, [](const Json& s) { return online(s, "10.77.0.30"); }, std::chrono::seconds(40));
    EXPECT_EQ(status["devices"]["10.77.0.30"]["model"], "AD4Q");
    EXPECT_NE(server->output().find("[ShureClient] Found Shure device at 10.77.0.30"),
              std::string::npos);
}

TEST_F(LiveGear, NamesFollowAUnitToItsNewAddress) {
    fakes::write_file(data_ / "labels.json", R"({"10.77.0.21:1": "Lead", "10.77.0.21:2": "Keys"})");
    fakes::write_file(data_ / "colors.json", R"({"10.77.0.21:1": "red"})");
    fs::create_directories(data_ / "photos");
    // The space before "face" ends the last hex escape; without it the letters f, a, c and e would
    // be read as more hex digits.
    fakes::write_file(data_ / "photos" / "10_77_0_21_1.jpg", "\xFF\xD8\xFF face");
    add("AD4Q 10.77.0.21 Stage");
    // The new address is listed from the start, although no unit answers there until the move.
    auto server = start({{"SHURE_IPS", "10.77.0.21,10.77.0.31"}});
    // The server must have met the unit at its old address before the move, or it would have
    // nothing to recognize it by at the new one.
    wait_for(*server, [](const Json& s) { return online(s, "10.77.0.21"); });
    ASSERT_EQ(sim_->command("move 10.77.0.21 10.77.0.31").substr(0, 8), "ok moved");
    // The names move once the unit answers at its new address and its old connection is
    // seen gone; every screen sees them at the next poll.
    const Json s =
        wait_for(*server, [](const Json& st) { return st["labels"].contains("10.77.0.31:1"); });
    // The file is compared as a whole: both channels must have moved, and the old keys must be
    // gone rather than copied.
    const nlohmann::json labels = nlohmann::json::parse(fakes::read_file(data_ / "labels.json"));
    EXPECT_EQ(labels, (nlohmann::json{{"10.77.0.31:1", "Lead"}, {"10.77.0.31:2", "Keys"}}));
    // Colors and photos come from the same status reply that first showed the moved label, so all
    // three must change together.
    EXPECT_EQ(s["colors"], (Json{{"10.77.0.31:1", "red"}}));
    EXPECT_TRUE(s["photos"].contains("10_77_0_31_1"));
    EXPECT_FALSE(s["photos"].contains("10_77_0_21_1"));
}

TEST_F(LiveGear, NamesGoToTheReceiverOnlyWhenSwitchedOnAndFromTheHost) {
    add("ULXD4Q 10.77.0.22 Rack");
    auto server = start({{"SHURE_IPS", "10.77.0.22"}});
    wait_for(*server, [](const Json& s) { return online(s, "10.77.0.22"); });
    Client host(server->port());
    // Writing to the gear is off at the start, so this label goes no further than the server and
    // sent is false.
    EXPECT_EQ(Json::parse(host.post("/label?key=10.77.0.22:1&name=Lead").body())["sent"], false);
    EXPECT_EQ(Json::parse(host.post("/gear/writenames?on=1").body())["write_names"], true);
    EXPECT_EQ(Json::parse(host.post("/label?key=10.77.0.22:1&name=Lead%20Vox").body())["sent"],
              true);
    // sent true only says the name was passed on; this waits until the channel's own name in
    // /status has changed.
    wait_for(*server, [](const Json& s) {
        return s["devices"]["10.77.0.22"]["channels"]["1"]["name"] == "Lead Vox";
    });
    // A plain condition instead of a skip, so without the LAN the host checks above still count as
    // a full pass.
    if (fakes::lan_available()) {  // a phone without the pairing key changes nothing
        Client phone(server->port(), fakes::LAN_HOST, std::string(fakes::LAN_PEER));
        EXPECT_EQ(phone.post("/label?key=10.77.0.22:1&name=Other").result_int(), 403);
        EXPECT_EQ(phone.post("/gear/writenames?on=0").result_int(), 403);
    }
}

}  // namespace
}  // namespace qv
