// tests/backends/live_test.cpp: the aggregate client and device identity.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "backends/demo_client.hpp"
#include "backends/identity.hpp"
#include "backends/multi_client.hpp"
#include "server/changes.hpp"
#include "server/data_dir.hpp"
#include "server/stores.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::backends {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

// A backend with a fixed map that records what it was asked.
class ListClient final : public Backend {
public:
    explicit ListClient(StatusMap status, bool fail_status = false)
        : status_(std::move(status)), fail_status_(fail_status) {}
    void start_polling() override {}
    StatusMap get_status() const override { return status_; }
    bool identify(const std::string& ip, std::optional<int>) override {
        asked.push_back(ip);
        return true;
    }
    std::optional<BackendHealth> status() const override {
        if (fail_status_) throw std::runtime_error(std::string(200, 'x'));
        return std::nullopt;
    }
    int purge_offline() override {
        const auto before = status_.size();
        std::erase_if(status_, [](const Device& d) { return !d.online; });
        return static_cast<int>(before - status_.size());
    }
    std::vector<std::string> asked;

private:
    StatusMap status_;
    bool fail_status_;
};

Device _device(std::string ip, std::string id, bool online = true, std::string cid = {}) {
    Device device{.ip = std::move(ip),
                  .model = "ULXD4Q",
                  .device_id = std::move(id),
                  .cid = std::move(cid),
                  .online = online};
    device.channels[1].online = online;
    return device;
}

TEST(MultiClient, MergesRoutesPurgesAndReportsEachBackend) {
    auto first = std::make_shared<ListClient>(StatusMap{_device("10.0.0.1", "A")});
    auto second = std::make_shared<ListClient>(StatusMap{
        _device("10.0.0.2", "B"), _device("10.0.0.1", "A2"), _device("10.0.0.3", "C", false)});
    auto broken = std::make_shared<ListClient>(StatusMap{}, /*fail_status=*/true);
    MultiClient live({first, nullptr, second, broken});

    const StatusMap merged = live.get_status();
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].ip, "10.0.0.1");
    EXPECT_EQ(merged[0].device_id, "A2");  // the later backend's record, first position
    EXPECT_TRUE(live.identify("10.0.0.2", 1));
    EXPECT_EQ(second->asked, std::vector<std::string>{"10.0.0.2"});
    EXPECT_TRUE(first->asked.empty());
    EXPECT_FALSE(live.identify("9.9.9.9", std::nullopt));
    EXPECT_FALSE(live.set_channel_name("10.0.0.2", "1", "Vox"));  // nobody names channels

    const std::vector<BackendHealth> health = live.backend_status();
    ASSERT_EQ(health.size(), 3u);
    EXPECT_EQ(health[0].name, "List");
    EXPECT_EQ(health[1].devices, 3);
    EXPECT_EQ(health[2].error.value_or("").size(), 80u);
    EXPECT_EQ(to_json(health[2]).size(), 2u);  // {"name", "error"}

    EXPECT_EQ(live.purge_offline(), 1);
    EXPECT_EQ(live.get_status().size(), 2u);  // 10.0.0.3 went; 10.0.0.1 still merges

    live.replace_backend("List", nullptr);
    EXPECT_EQ(live.backend_status().size(), 2u);
}

TEST(Identity, WhatCountsAsAnIdentity) {
    EXPECT_EQ(_device_uid(_device("8.8.8.8", "AD4Q-Stage", true, "abc-1")), "cid:ABC-1");
    Device sennheiser = _device("8.8.8.8", "EM 6000");
    sennheiser.serial = "1234";
    EXPECT_EQ(_device_uid(sennheiser), "sn:1234");
    EXPECT_EQ(_device_uid(_device("8.8.8.8", " Rack L ")), "did:Rack L");
    for (const char* generic : {"", "Shure Device", "Shure Receiver", "Shure Receiver (Cached)"}) {
        EXPECT_EQ(_device_uid(_device("8.8.8.8", generic)), std::nullopt) << generic;
    }
}

TEST(Identity, MacTextsFromTheNeighbourTable) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"  0x1 0x2 AA:BB:CC:DD:EE:0F * qv0", "aa:bb:cc:dd:ee:0f"},
        {" at 0:a:b:c:d:e on en0", "00:0a:0b:0c:0d:0e"},
        {" 00-1b-2c-3d-4e-5f dynamic", "00:1b:2c:3d:4e:5f"},
        {" ff:ff:ff:ff:ff:ff", std::nullopt},
        {" 00:00:00:00:00:00", std::nullopt},
        {" (incomplete)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(_mac_from_text(c.text), c.want) << c.text;
}

class Moves : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        forget_identity_for_test();
        fs::create_directories(dir_ / "photos");
    }
    // Key order is not part of a store's meaning: compare the maps.
    nlohmann::json labels() const { return nlohmann::json::parse(read_file(dir_ / "labels.json")); }
    fakes::TempDir dir_;
};

TEST_F(Moves, AnnotationsFollowADeviceToItsNewAddress) {
    reconcile_identity({_device("10.0.0.5", "Rack L")});
    write_file(dir_ / "labels.json",
               R"({"10.0.0.5:1": "Lead", "10.0.0.5:2": "Bass", "10.0.0.7:1": "Keys"})");
    write_file(dir_ / "photos" / "10_0_0_5_1.jpg", "jpeg-bytes");
    write_file(dir_ / "photos" / "10_0_0_5_3.jpg", "third");
    write_file(dir_ / "colors.json", R"({"10.0.0.5:1": "#f5b301"})");
    write_file(dir_ / "groups.json", R"({"10.0.0.5:1": "Band"})");
    write_file(dir_ / "consolech.json", R"({"10.0.0.5:1": 12})");
    write_file(dir_ / "iemlinks.json", R"({"10.0.0.7:1": "10.0.0.5:1"})");
    const long long rev = STATIC_REV.load();
    // Back before it lists its channels: nothing moves yet, and the old address is kept.
    Device bare = _device("10.0.0.9", "Rack L");
    bare.channels.clear();
    reconcile_identity({_device("10.0.0.5", "Rack L", /*online=*/false), bare});
    EXPECT_EQ(labels()["10.0.0.5:1"], "Lead");
    // The unit left an offline record at its old address: that does not make it ambiguous. It
    // has listed only its first channel so far; the others' names and photos move with it.
    reconcile_identity(
        {_device("10.0.0.5", "Rack L", /*online=*/false), _device("10.0.0.9", "Rack L")});
    EXPECT_EQ(
        labels(),
        (nlohmann::json{{"10.0.0.7:1", "Keys"}, {"10.0.0.9:1", "Lead"}, {"10.0.0.9:2", "Bass"}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "colors.json")), (Json{{"10.0.0.9:1", "#f5b301"}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "groups.json")), (Json{{"10.0.0.9:1", "Band"}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "consolech.json")), (Json{{"10.0.0.9:1", 12}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "iemlinks.json")), (Json{{"10.0.0.7:1", "10.0.0.9:1"}}));
    EXPECT_GT(STATIC_REV.load(), rev);  // every screen refetches the moved annotations
    EXPECT_FALSE(fs::exists(dir_ / "photos" / "10_0_0_5_1.jpg"));
    EXPECT_EQ(read_file(dir_ / "photos" / "10_0_0_9_1.jpg"), "jpeg-bytes");
    EXPECT_EQ(read_file(dir_ / "photos" / "10_0_0_9_3.jpg"), "third");
    EXPECT_EQ(Json::parse(read_file(dir_ / "identity.json")), (Json{{"did:Rack L", "10.0.0.9"}}));
}

TEST_F(Moves, SwapsResolveAndAmbiguousIdentitiesStay) {
    reconcile_identity({_device("10.9.9.1", "x", true, "A"), _device("10.9.9.2", "x", true, "B")});
    write_file(dir_ / "labels.json", R"({"10.9.9.1:1": "Lead", "10.9.9.2:1": "Bass"})");
    write_file(dir_ / "iemlinks.json", R"({"10.9.9.2:1": "10.9.9.1:1"})");
    reconcile_identity({_device("10.9.9.1", "x", true, "B"), _device("10.9.9.2", "x", true, "A")});
    EXPECT_EQ(labels(), (nlohmann::json{{"10.9.9.2:1", "Lead"}, {"10.9.9.1:1", "Bass"}}));
    EXPECT_EQ(Json::parse(read_file(dir_ / "iemlinks.json")), (Json{{"10.9.9.1:1", "10.9.9.2:1"}}));

    write_file(dir_ / "labels.json", R"({"10.0.0.1:1": "One", "10.0.0.2:1": "Two"})");
    for (int i = 0; i < 3; ++i) {
        reconcile_identity({_device("10.0.0.1", "ULXD4Q"), _device("10.0.0.2", "ULXD4Q")});
        reconcile_identity({_device("10.0.0.2", "ULXD4Q"), _device("10.0.0.1", "ULXD4Q")});
    }
    EXPECT_EQ(labels(), (nlohmann::json{{"10.0.0.1:1", "One"}, {"10.0.0.2:1", "Two"}}));

    // Two units answer with one identity, one of them still listing its channels: that is no
    // move of the other's names onto it.
    reconcile_identity({_device("10.0.0.5", "Twin")});
    write_file(dir_ / "labels.json", R"({"10.0.0.5:1": "Five"})");
    Device listing = _device("10.0.0.5", "Twin");
    listing.channels.clear();
    reconcile_identity({listing, _device("10.0.0.6", "Twin")});
    EXPECT_EQ(labels(), (nlohmann::json{{"10.0.0.5:1", "Five"}}));
}

TEST_F(Moves, TwinsKeepTheirNamesWhenOneGoesOffline) {
    // F and G report one generic identity (no component ID, no MAC). F was seen alone first.
    reconcile_identity({_device("10.0.0.1", "ULXD4Q")});
    write_file(dir_ / "labels.json", R"({"10.0.0.1:1": "F-one", "10.0.0.2:1": "G-one"})");
    reconcile_identity({_device("10.0.0.1", "ULXD4Q"), _device("10.0.0.2", "ULXD4Q")});
    // F goes offline (still listed), then off the list altogether: G never takes its names.
    reconcile_identity({_device("10.0.0.1", "ULXD4Q", false), _device("10.0.0.2", "ULXD4Q")});
    reconcile_identity({_device("10.0.0.2", "ULXD4Q")});
    EXPECT_EQ(labels(), (nlohmann::json{{"10.0.0.1:1", "F-one"}, {"10.0.0.2:1", "G-one"}}));

    // A twin that is only away counts even when the two were never online together.
    reconcile_identity({_device("10.0.0.5", "Rack")});
    write_file(dir_ / "labels.json", R"({"10.0.0.5:1": "Five"})");
    reconcile_identity({_device("10.0.0.7", "Rack", false), _device("10.0.0.6", "Rack")});
    EXPECT_EQ(labels(), (nlohmann::json{{"10.0.0.5:1", "Five"}}));
}

TEST_F(Moves, DemoUnitsTakeNoPart) {
    write_file(dir_ / "labels.json", R"({"10.10.19.78:1": "Practice"})");
    reconcile_identity(FakeClient().get_status());
    EXPECT_FALSE(fs::exists(dir_ / "identity.json"));
    // The first live unit with the demo's device ID gets none of the practice names.
    reconcile_identity({_device("10.0.0.5", "ULXD4Q")});
    EXPECT_EQ(labels(), (nlohmann::json{{"10.10.19.78:1", "Practice"}}));
}

TEST_F(Moves, APollThatMovesNothingNeverWaitsForTheStoreLock) {
    const StatusMap status = {_device("10.0.0.5", "Rack L")};
    reconcile_identity(status);  // remembered: this one writes
    std::promise<void> holding;
    std::promise<void> release;
    std::jthread holder([&] {
        const std::scoped_lock hold(STORE_LOCK);  // a long file write elsewhere
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto poll = std::async(std::launch::async, [&] { reconcile_identity(status); });
    EXPECT_EQ(poll.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // A unit that moves while the lock is taken: the poll still never waits, and a poll after
    // the lock is free makes the move.
    const StatusMap moved = {_device("10.0.0.6", "Rack L")};
    auto moving = std::async(std::launch::async, [&] { reconcile_identity(moved); });
    EXPECT_EQ(moving.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(Json::parse(read_file(dir_ / "identity.json")), (Json{{"did:Rack L", "10.0.0.5"}}));
    release.set_value();
    holder.join();
    reconcile_identity(moved);
    EXPECT_EQ(Json::parse(read_file(dir_ / "identity.json")), (Json{{"did:Rack L", "10.0.0.6"}}));
}

TEST(ShureIps, TheSettingOrTheLastLineOfADotEnvFile) {
    fakes::TempDir dir;
    write_file(dir / ".env", "SHURE_IPS=10.0.0.1\n  SHURE_IPS=10.0.0.5, 10.0.1.0/30 \nOTHER=1\n");
    ::setenv("SHURE_DASHBOARD_DIR", dir.path().c_str(), 1);
    ::unsetenv("SHURE_IPS");
    EXPECT_EQ(shure_ips_setting(), (std::vector<std::string>{"10.0.0.5", "10.0.1.0/30"}));
    ::setenv("SHURE_IPS", "10.0.0.9", 1);
    EXPECT_EQ(shure_ips_setting(), std::vector<std::string>{"10.0.0.9"});
    ::setenv("SHURE_IPS", " 10.83.0.5 10.83.0.13,10.83.1.0/30 ,\t10.83.2.1-3 ", 1);
    EXPECT_EQ(shure_ips_setting(),
              (std::vector<std::string>{"10.83.0.5", "10.83.0.13", "10.83.1.0/30", "10.83.2.1-3"}));
    ::unsetenv("SHURE_IPS");
    ::unsetenv("SHURE_DASHBOARD_DIR");
    EXPECT_EQ(shure_ips_setting(), std::nullopt);
}

}  // namespace
}  // namespace qv::backends
