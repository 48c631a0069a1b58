// tests/monitor/history_routes_test.cpp: the history logger as the server wires it (alerts with
// the operator's card names), and the real quorvel binary's event log and timeline over HTTP.
#include "server/history_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.hpp"
#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "monitor/history.hpp"
#include "server/cardela.hpp"
#include "show/annotations.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using backends::ChannelCard;
using backends::Device;
using backends::StatusMap;
using fakes::body_json;

constexpr double T0 = 1.8e9;

// Gear whose status the test sets between logger ticks.
class Rig final : public backends::Backend {
public:
    void start_polling() override {}
    StatusMap get_status() const override {
        const std::scoped_lock hold(lock_);
        return status_;
    }
    void set(StatusMap status) {
        const std::scoped_lock hold(lock_);
        status_ = std::move(status);
    }

private:
    mutable std::mutex lock_;
    StatusMap status_;  // Guarded by lock_.
};

ChannelCard _mic(std::string name, bool online, int rf) {
    ChannelCard card;
    card.name = std::move(name);
    card.online = online;
    card.rf_level = rf;
    card.audio_level = 40;
    card.battery = 4;
    return card;
}

// A rack of three channels: "Mateo" and "Ravi" by the receiver, an in-ear pack on another unit.
StatusMap _rack(bool online, int rf) {
    Device rx{.ip = "10.0.0.9", .model = "ULXD4Q", .online = true};
    rx.channels[1] = _mic("Mateo", online, rf);
    rx.channels[2] = _mic("Ravi", online, rf);
    Device iem{.ip = "10.0.0.20", .model = "P10T", .online = true};
    ChannelCard pack = _mic("IEM 1", online, rf);
    pack.iem = true;
    pack.audio_level = online ? 100 : 40;  // an in-ear pack alerts only on clipping
    iem.channels[1] = pack;
    return {rx, iem};
}

TEST(LoggerWiring, AlertsNameTheOperatorsLabel) {
    fakes::TempDir dir;
    DATA_DIR = dir.path();
    DEMO = true;
    auto rig = std::make_shared<Rig>();
    const std::shared_ptr<backends::Backend> before = DEMO_CLIENT;
    DEMO_CLIENT = rig;
    monitor::forget_notify_for_test();
    show::save_labels(Json{{"10.0.0.9:1", "Lead Vox"}});
    show::save_iemlinks(Json{{"10.0.0.20:1", "10.0.0.9:1"}});  // the pack follows the singer

    std::vector<std::string> shown;
    const std::unique_ptr<monitor::HistoryLogger> logger =
        make_history_logger([&shown](const std::string& title, const std::string& body) {
            shown.push_back(title + " | " + body);
        });
    std::unique_ptr<monitor::Database> conn;
    rig->set(_rack(true, 80));
    logger->tick(conn, T0);  // the first tick only learns the channels
    rig->set(_rack(false, 80));
    logger->tick(conn, T0 + 2);
    rig->set(_rack(true, 10));
    logger->tick(conn, T0 + 4);
    DEMO_CLIENT = before;

    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Quorvel | Lead Vox: went OFFLINE",
                         "Quorvel | Ravi: went OFFLINE",  // no label: the receiver's name
                         "Quorvel | Lead Vox: went OFFLINE",
                         "Quorvel | Lead Vox: low RF",
                         "Quorvel | Ravi: low RF",
                         "Quorvel | Lead Vox: audio clipping",
                     }));
}

// Writes samples of one channel into the data folder's history.
void _samples(const fs::path& data, const std::string& key, const std::string& name,
              const std::vector<std::pair<double, bool>>& online_at) {
    DATA_DIR = data;
    auto conn = monitor::db_conn();
    monitor::Statement insert = conn->prepare(
        "INSERT INTO samples (ts, key, name, rf, qual, af, batt, online, flags) "
        "VALUES (?, ?, ?, 80, '5', 50, '4', ?, '')");
    for (const auto& [ts, online] : online_at) {
        insert.bind(1, ts).bind(2, key).bind(3, name).bind(4, online ? 1 : 0);
        insert.step();
        insert.reset();
    }
}

TEST(EventLog, CarriesTheOperatorsLabelBesideTheStoredName) {
    fakes::TempDir data;
    const double now = epoch_seconds();
    _samples(data.path(), "10.9.9.9:1", "U5C1", {{now - 90, true}, {now - 60, false}});
    fakes::write_file(data / "labels.json", R"({"10.9.9.9:1": "Lead vocal"})");
    fakes::ServerProcess server({.data_dir = data.path()});
    fakes::Client client(server.port());

    const Json reply = body_json(client.get("/eventlog?mins=10"));
    Json offline;
    for (const Json& event : reply["events"]) {
        if (event["key"] == "10.9.9.9:1") offline = event;
    }
    EXPECT_EQ(offline["msg"], "Went offline") << reply;
    EXPECT_EQ(offline["label"], "Lead vocal") << reply;
    EXPECT_EQ(offline["name"], "U5C1");
}

// Counts the channels of a /history reply.
std::size_t _channels(fakes::Client& client) {
    const Json reply = body_json(client.get("/history?mins=60"));
    return reply.is_object() ? reply.size() : 0;
}

TEST(HistoryReset, APageRequestOnADamagedFileLeavesAWorkingTimeline) {
    fakes::TempDir data;
    fakes::ServerProcess server({.data_dir = data.path()});
    fakes::Client client(server.port());
    const auto wait_for_channels = [&client] {
        for (int i = 0; i < 100; ++i) {
            if (_channels(client) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(wait_for_channels()) << "the logger writes the demo gear";

    // Damage it the way a second copy of the program or a bad disk would: new bytes under the
    // name, while the logger's connection stays open on the old file.
    fakes::write_file(data / "history.db.new", std::string(4096, 'x'));
    fs::rename(data / "history.db.new", data / "history.db");
    EXPECT_EQ(_channels(client), 0u);  // this request finds the damage

    bool moved = false;
    for (const auto& entry : fs::directory_iterator(data.path())) {
        moved = moved || entry.path().filename().string().starts_with("history.corrupt-");
    }
    EXPECT_TRUE(wait_for_channels()) << "the timeline fills again without a restart";
    for (const auto& entry : fs::directory_iterator(data.path())) {
        moved = moved || entry.path().filename().string().starts_with("history.corrupt-");
    }
    EXPECT_TRUE(moved);
    const std::string csv = client.get("/history.csv?mins=60").body();
    EXPECT_GT(std::count(csv.begin(), csv.end(), '\n'), 1) << "the exports read the fresh file";
}

}  // namespace
}  // namespace qv::server
