// tests/monitor/history_test.cpp: the history database on a real SQLite file: snapshots,
// thinning, corruption resets, event derivation, CSV exports and line check.
#include "monitor/history.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "monitor/events.hpp"
#include "monitor/linecheck.hpp"
#include "platform/run.hpp"
#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::monitor {
namespace {

namespace fs = std::filesystem;
using backends::ChannelCard;
using backends::Device;
using backends::NA;
using backends::StatusMap;

// A fixed time in epoch seconds that the tests pass in as now, so that windows do not depend on
// the clock. Whole seconds of this size are exact in a double, so sums such as T0 + 2.0 * i can be
// compared for equality.
constexpr double T0 = 1.8e9;

// Builds an online card. With RF 80, audio 40 and battery 4 its sample carries no flag, so a test
// provokes one by changing a single reading, such as RF 12 for "rf".
ChannelCard _mic(std::string name, int rf, int af, int battery) {
    ChannelCard card;
    card.name = std::move(name);
    card.online = true;
    card.rf_level = rf;
    card.audio_level = af;
    card.battery = battery;
    card.q_level = 5;
    return card;
}

StatusMap _one(const ChannelCard& card, std::string ip = "10.0.0.9", int channel = 1) {
    Device device{.ip = std::move(ip), .model = "ULXD4", .online = true};
    device.channels[channel] = card;
    return {device};
}

// Gives each test its own data folder. DATA_DIR is a global, so it is set before the calls that
// save the default thresholds and reload the line-check state.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        save_thresholds(Thresholds{});
        _lc_load();
    }
    // Writes one snapshot and returns the number of rows added. The connection lives for this call
    // alone, so a test may overwrite the database file afterwards without one of its own still
    // open.
    int snap(const StatusMap& status, double now) {
        auto conn = db_conn();
        return logger_.snapshot(*conn, status, now);
    }
    fakes::TempDir dir_;
    // Its source of gear gives an empty map, because snap() hands the status straight to
    // snapshot(). Declared after dir_, it is destroyed before the folder.
    HistoryLogger logger_{[] { return StatusMap{}; }, {}};
};

TEST_F(History, SnapshotWritesRowsWithTheirFlags) {
    EXPECT_EQ(snap(_one(_mic("Vox", 12, 40, 4)), T0), 1);
    ChannelCard silent = _mic("", 0, 0, 4);
    // An absent RF reading is not zero: it has to come back as nullopt, while the battery constant
    // NA comes back as the text "N/A".
    silent.rf_level = std::nullopt;
    silent.battery = NA;
    EXPECT_EQ(snap(_one(silent, "10.0.0.10"), T0), 1);
    EXPECT_EQ(snap(StatusMap{}, T0), 0);

    monitor::History history = history_since(60, T0 + 10);
    ASSERT_EQ(history.size(), 2u);
    // Rows of one time come in the order of their card address.
    std::swap(history[0], history[1]);
    EXPECT_EQ(history[0].first, "10.0.0.9:1");
    const HistoryPoint& point = history[0].second.at(0);
    EXPECT_EQ(point.rf, 12);
    EXPECT_EQ(point.af, 40);
    EXPECT_EQ(point.flags, "rf");
    EXPECT_EQ(point.batt, "4");
    EXPECT_EQ(point.name, "Vox");
    EXPECT_EQ(history[1].second.at(0).rf, std::nullopt);
    EXPECT_EQ(history[1].second.at(0).name, "10.0.0.10:1");  // no name: the card address
    EXPECT_EQ(history[1].second.at(0).batt, "N/A");
    EXPECT_TRUE(history_json(history).starts_with(
        R"({"10.0.0.9:1":[{"t":1800000000.0,"rf":12,"af":40,"batt":"4","flags":"rf","name":"Vox"}],)"))
        << history_json(history);
    // One minute back from T0 + 120 starts at T0 + 60, so the samples at T0 are too old.
    EXPECT_TRUE(history_since(1, T0 + 120).empty());  // outside the window
}

// The step is the sample count divided by 80 in whole numbers, and at least 1. 81 samples give
// step 1 and all stay; 160 give step 2 and 80 stay; 161 also give step 2, but 81 stay because the
// first point counts. A result can therefore hold more than 80 points.
TEST_F(History, ThinsToEveryNthPointFromTheFirst) {
    struct Case {
        int samples;
        std::size_t kept;
    };
    for (const Case c : {Case{80, 80}, Case{81, 81}, Case{160, 80}, Case{161, 81}}) {
        SCOPED_TRACE(c.samples);
        const std::string ip = "10.1.0." + std::to_string(c.samples);
        // The cases share one database, so each writes under its own address. The longest run ends
        // at T0 + 320, inside the window read at T0 + 400.
        for (int i = 0; i < c.samples; ++i) snap(_one(_mic("x", 80, i % 100, 4), ip), T0 + 2.0 * i);
        for (const auto& [key, points] : history_since(60, T0 + 400)) {
            // Channels of the earlier cases are still in the window and have other counts.
            if (key != ip + ":1") continue;
            ASSERT_EQ(points.size(), c.kept);
            EXPECT_EQ(points[0].t, T0);
            if (c.samples > 80) {
                EXPECT_EQ(points[1].t, T0 + 2.0 * (c.samples / 80));
            }
        }
    }
}

// The tick and change tables must answer exactly what reading every sample answers.
TEST_F(History, TickAndChangeTablesAnswerAsTheSamplesDo) {
    // 400 ticks two seconds apart cover T0 to T0 + 798, with up to six channels in each tick.
    for (int i = 0; i < 400; ++i) {
        StatusMap status;
        for (int unit = 0; unit < 3; ++unit) {
            Device device{.ip = "10.2.0." + std::to_string(unit), .online = true};
            for (int ch = 1; ch <= 2; ++ch) {
                ChannelCard card = _mic("M" + std::to_string(unit * 2 + ch), 80, 50, 4);
                // Each channel runs through a cycle of 37 ticks, shifted by unit and channel so
                // that changes fall on different ticks. Unit 0 channel 1 starts at phase 3, clips
                // at tick 2, is offline from tick 28 to 33, and returns at tick 34 with low RF, so
                // one step brings both an online change and a new flag.
                const int phase = (i + unit * 7 + ch * 3) % 37;
                if (phase < 3) card.rf_level = 10;
                if (phase == 5) card.audio_level = 99;
                if (phase > 30) card.online = false;
                device.channels[ch] = card;
            }
            if (unit < 2 || i >= 50) status.push_back(device);  // a unit joins late
        }
        snap(status, T0 + 2.0 * i);
    }
    const auto json_of = [](const monitor::History& h) { return history_json(h); };
    // Flattens the events with their order, so one string comparison covers time, key, name,
    // severity and message.
    const auto events_text = [](const std::vector<Event>& events) {
        std::string text;
        for (const Event& e : events) {
            text += std::to_string(e.t) + e.key + e.name + (e.bad ? "b" : "o") + e.msg + "\n";
        }
        return text;
    };
    // Seen from here the 5 minute window holds 150 samples a channel, which is step 1 and
    // unthinned; 9 minutes hold 270, step 3. The late unit joins at T0 + 100, inside the 12 minute
    // window that starts at T0 + 80.
    const double now = T0 + 800;
    // These answers are collected before history_meta is emptied, since afterwards there is
    // nothing left to compare the samples with.
    std::vector<std::string> fast_history, fast_events;
    const int windows[] = {1, 5, 9, 12, 14};  // thinned or not, after the late unit or across
    for (const int mins : windows) {
        fast_history.push_back(json_of(history_since(mins, now)));
        fast_events.push_back(events_text(events_since(mins, now)));
    }
    db_conn()->exec("DELETE FROM history_meta");  // now every answer reads the samples
    for (std::size_t i = 0; i < std::size(windows); ++i) {
        SCOPED_TRACE(windows[i]);
        EXPECT_EQ(json_of(history_since(windows[i], now)), fast_history[i]);
        EXPECT_EQ(events_text(events_since(windows[i], now)), fast_events[i]);
        // Two empty answers would also be equal, so each window must contain events for the
        // comparison to mean something.
        EXPECT_FALSE(fast_events[i].empty());
    }
}

TEST_F(History, DamagedFilesAreMovedAsideAndAFreshOneStarts) {
    snap(_one(_mic("Vox", 80, 40, 4)), T0);
    fakes::write_file(history_path(), std::string(4096, 'x'));  // not a database
    // A write-ahead log left from the old file could still supply pages to SQLite. Without the
    // side files the bad bytes are all it finds. Removing a file that does not exist is no error
    // here.
    fs::remove(DATA_DIR / "history.db-wal");
    fs::remove(DATA_DIR / "history.db-shm");
    // The read itself meets the damage: it answers with an empty history and moves the file aside,
    // which the directory listing then confirms.
    EXPECT_TRUE(history_since(60, T0 + 10).empty());
    int moved = 0;
    for (const auto& entry : fs::directory_iterator(DATA_DIR)) {
        moved += entry.path().filename().string().starts_with("history.corrupt-");
    }
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(snap(_one(_mic("Vox", 80, 40, 4)), T0 + 20), 1);  // a fresh database works
    EXPECT_EQ(history_since(60, T0 + 30).size(), 1u);

    // The text starts like a real SQLite header, but a space stands where the header has a zero
    // byte. This time the check at start has to notice it, before any read or write.
    fakes::write_file(history_path(), "SQLite format 3 but not really");
    check_history_at_start();
    auto conn = db_conn();
    Statement check = conn->prepare("PRAGMA quick_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}

// The logger runs by itself here; the test just watches the folder, so no read or snapshot from
// the test can cause the reset.
TEST_F(History, TheLoggerResetsADamagedFileItself) {
    HistoryLogger logger([] { return _one(_mic("Vox", 80, 40, 4)); }, {});
    fakes::write_file(history_path(), std::string(4096, 'x'));
    logger.start();
    bool reset = false;
    // Polls for about four seconds at most and stops as soon as the moved file appears.
    for (int i = 0; i < 400 && !reset; ++i) {  // the first tick comes at once
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& entry : fs::directory_iterator(DATA_DIR)) {
            reset = reset || entry.path().filename().string().starts_with("history.corrupt-");
        }
    }
    EXPECT_TRUE(reset);
}

// A status map of `units` receivers with four channels each; every 37th tick a channel's RF
// drops.
StatusMap _rig(int units, int tick) {
    StatusMap status;
    for (int unit = 0; unit < units; ++unit) {
        // Splitting at 200 keeps both last parts of the address valid: unit 250 becomes 10.3.1.50.
        Device device{.ip = "10.3." + std::to_string(unit / 200) + "." + std::to_string(unit % 200),
                      .online = true};
        for (int ch = 1; ch <= 4; ++ch) {
            ChannelCard card = _mic("U" + std::to_string(unit) + "C" + std::to_string(ch), 80,
                                    (tick * 7 + ch) % 90, 4);
            // The drop lasts one tick, so it makes two changes, there and back. With 32 units at
            // most one unit per channel number drops in a tick, so no more than four of the 128
            // channels do.
            if ((tick + unit + ch) % 37 == 0) card.rf_level = 10;
            device.channels[ch] = card;
        }
        status.push_back(device);
    }
    return status;
}

// Returns how many pages the write-ahead log holds now.
int _wal_frames(Database& conn) {
    // The second column of the answer is the number of frames in the log. A passive checkpoint
    // does not wait for other connections.
    Statement check = conn.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    return check.step() ? static_cast<int>(check.integer(1)) : -1;
}

// Each tick's rows land together at the end of the file: a tick writes a handful of pages,
// not one per channel, however many channels and however long the history.
TEST_F(History, ATickWritesAFewPagesNotOnePerChannel) {
    int tick_no = 0;
    // The source captures tick_no by reference, so the loops below choose the readings of each
    // tick by advancing the counter.
    HistoryLogger logger([&tick_no] { return _rig(32, tick_no); }, {});
    std::unique_ptr<Database> conn;
    // Writes 25,600 rows first, so that the cost is measured on a long history. The first tick
    // opens the connection into conn, and the later ones reuse it.
    for (; tick_no < 200; ++tick_no) logger.tick(conn, T0 + 2.0 * tick_no);
    // Empties the log so that the next count covers one tick alone; the loop does the same after
    // each measurement.
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::vector<int> frames;
    for (int i = 0; i < 5; ++i, ++tick_no) {
        logger.tick(conn, T0 + 2.0 * tick_no);
        frames.push_back(_wal_frames(*conn));
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const int n : frames) EXPECT_LE(n, 12) << "pages written by one tick of 128 channels";
    EXPECT_EQ(history_since(60, T0 + 2.0 * tick_no).size(), 128u);
}

// A file of an earlier version (a rowid table indexed by channel) goes on: the logger drops the
// index by channel, the old samples stay readable, and the next change of a channel is recorded
// against its last old sample.
TEST_F(History, AFileOfTheEarlierLayoutGoesOn) {
    {
        // The inner scope closes this connection before the logger opens the file.
        Database old(history_path(), 1000);
        old.exec(
            "CREATE TABLE samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, "
            "af INTEGER, batt TEXT, online INTEGER, flags TEXT);"
            "CREATE INDEX ix_key_ts ON samples(key, ts);"
            "INSERT INTO samples VALUES (1799999990.0, '10.0.0.9:1', 'Vox', 80, '5', 40, '4', 1, "
            "''), (1799999998.0, '10.0.0.9:1', 'Vox', 80, '5', 40, '4', 1, '');");
    }
    HistoryLogger logger([] { return _one(_mic("Vox", 12, 40, 4)); }, {});
    std::unique_ptr<Database> conn;
    // One tick opens the old file, changes its indexes and writes the sample with low RF. This
    // logger has seen no earlier tick, so the previous state must come from the stored rows.
    logger.tick(conn, T0);
    Statement indexes = conn->prepare(
        "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
        "AND tbl_name = 'samples' ORDER BY name)");
    ASSERT_TRUE(indexes.step());
    EXPECT_EQ(indexes.text(0), "ix_ts");
    Statement change = conn->prepare("SELECT prev_ts, prev_flags, flags FROM history_changes");
    ASSERT_TRUE(change.step());
    // The change refers to the nearest old sample, at T0 - 2, and not to the one at T0 - 10.
    EXPECT_EQ(change.real(0), T0 - 2.0);
    EXPECT_EQ(change.text(1), "");
    EXPECT_EQ(change.text(2), "rf");
    const monitor::History history = history_since(60, T0 + 10);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].second.size(), 3u);
}

// Writes one row of hand-made history.
void _row(Database& db, double ts, const std::string& key, bool online, const std::string& flags) {
    // RF and audio stay the same in each row while the flags are given as text, so the events
    // expected from these rows can come only from the stored flags and online state. Channel "a:1"
    // alone gets a name.
    Statement insert = db.prepare(
        "INSERT INTO samples (ts, key, name, rf, qual, af, batt, online, flags) "
        "VALUES (?, ?, ?, 80, '5', 50, '4', ?, ?)");
    insert.bind(1, ts).bind(2, key).bind(3, key == "a:1" ? "Lead" : "").bind(4, online ? 1 : 0);
    insert.bind(5, flags).step();
}

TEST_F(History, EventsAreDerivedFromChangesBetweenNeighbouringSamples) {
    {
        auto db = db_conn();
        // Channel a: rf, then clear, then offline, all inside the window, with a predecessor.
        _row(*db, T0 - 60, "a:1", true, "");
        _row(*db, T0 + 10, "a:1", true, "rf");
        _row(*db, T0 + 12, "a:1", true, "");
        _row(*db, T0 + 14, "a:1", false, "");
        // Channel b: its flag is already there just before the window: no event; then a second
        // flag and the return after an outage.
        _row(*db, T0 - 30, "b:1", true, "batt");
        // "batt" was already set at T0 - 30, so only "clip" is new here.
        _row(*db, T0 + 10, "b:1", true, "batt,clip");
        _row(*db, T0 + 12, "b:1", false, "");
        _row(*db, T0 + 14, "b:1", true, "batt");
        // Channel c: its predecessor is older than the two minutes before the window.
        _row(*db, T0 - 500, "c:1", true, "");
        // Without a predecessor in reach this counts as the channel's first sample, so its "rf"
        // makes no event.
        _row(*db, T0 + 10, "c:1", true, "rf");
    }
    const std::vector<Event> events = events_since(1, T0 + 60);  // window starts at T0
    std::vector<std::string> said;
    for (const Event& e : events) {
        said.push_back(std::to_string(static_cast<int>(e.t - T0)) + " " + e.key + " " +
                       (e.bad ? "bad " : "ok ") + e.msg);
    }
    // Newest first, then by key, then the online change before the flags. Going offline with empty
    // flags also reports each earlier flag as cleared, which is why b:1 has three lines at 12.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "14 a:1 bad Went offline",
                        "14 b:1 ok Back online",
                        "14 b:1 bad Low battery",
                        "12 a:1 ok Low RF cleared",
                        "12 b:1 bad Went offline",
                        "12 b:1 ok Low battery cleared",
                        "12 b:1 ok Audio clipping cleared",
                        "10 a:1 bad Low RF",
                        "10 b:1 bad Audio clipping",
                    }));
    EXPECT_EQ(events.front().name, "Lead");
}

// Spreadsheets may run a cell that begins with one of these characters as a formula; a leading
// apostrophe makes it text. Other cells, plain numbers and the empty cell stay unchanged.
TEST(Csv, FormulaGuard) {
    EXPECT_EQ(_csv_cell("=HYPERLINK(1)"), "'=HYPERLINK(1)");
    for (const char* risky : {"+1", "-1", "@SUM(A1)", "\tx", "\rx"}) {
        EXPECT_EQ(_csv_cell(risky), std::string("'") + risky);
    }
    EXPECT_EQ(_csv_cell("Lead Vox"), "Lead Vox");
    EXPECT_EQ(_csv_cell("42"), "42");
    EXPECT_EQ(_csv_cell(""), "");
}

TEST_F(History, CsvReadsBackThroughARealCsvParser) {
    // One name combines what a CSV writer must handle: a leading equals sign, a comma, double
    // quotes and a line break.
    const std::string hostile = "=cmd|' /C calc'!A0, \"quoted\"\nnext line";
    snap(_one(_mic(hostile, 12, 40, 4)), T0);
    ChannelCard plain = _mic("Ana", 80, 40, 4);
    snap(_one(plain, "10.0.0.2"), T0 + 2);
    const fs::path file = dir_ / "timeline.csv";
    ASSERT_TRUE(save_history_csv(file, 1440, T0 + 10));
    EXPECT_FALSE(save_history_csv("", 1440, T0 + 10));
    const std::string text = fakes::read_file(file);
    EXPECT_TRUE(
        text.starts_with("time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n"));

    // sqlite3's own CSV import reads the file back cell by cell.
    const platform::RunResult read = platform::run_command(
        {"sqlite3", ":memory:", "-cmd", ".import --csv " + file.string() + " t",
         "SELECT name || '|' || rf_pct || '|' || flags || '|' || ts FROM t ORDER BY ts;"},
        std::chrono::seconds(20));
    ASSERT_EQ(read.exit_code, 0) << read.output;
    // The quotes and the line break return intact, and the apostrophe is the one addition. Ana has
    // no flags, hence the empty field.
    EXPECT_EQ(read.output, "'" + hostile + "|12|rf|1800000000.0\nAna|80||1800000002.0\n");

    fakes::write_file(history_path(), std::string(4096, 'x'));  // damaged: the header still comes
    EXPECT_TRUE(history_csv(1440, T0 + 10).starts_with("time,ts"));
}

TEST_F(History, EventsCsvOldestFirstWithGuardedCells) {
    {
        auto db = db_conn();
        _row(*db, T0, "a:1", true, "");
        _row(*db, T0 + 2, "a:1", true, "rf");
        _row(*db, T0 + 4, "a:1", false, "");
    }
    const std::string csv = events_csv(10, T0 + 10);
    const std::size_t header = csv.find("\r\n");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(csv.substr(0, header), "time,card,event");
    // The line end after "Low RF" matters: the sample that goes offline also clears the flag, and
    // "Low RF cleared" must not match.
    EXPECT_NE(csv.find(",Lead,Low RF\r\n"), std::string::npos);
    EXPECT_LT(csv.find("Low RF\r\n"), csv.find("Went offline"));
}

// Numbers are limited to 1 through 1440, the minutes of a day, and the default is for text that is
// no number. So "-5" gives 1 and not 240, and a number too long for 64 bits still counts as large
// and gives 1440.
TEST(Mins, WholeNumbersClampedElseTheDefault) {
    EXPECT_EQ(clamp_mins("0", 10), 1);
    EXPECT_EQ(clamp_mins("5000", 10), 1440);
    EXPECT_EQ(clamp_mins("x", 10), 10);
    EXPECT_EQ(clamp_mins("-5", 240), 1);
    EXPECT_EQ(clamp_mins("", 240), 240);
    EXPECT_EQ(clamp_mins("99999999999999999999", 10), 1440);
    EXPECT_EQ(clamp_mins("60", 10), 60);
}

TEST_F(History, LineCheckPassesMicsAndEndsItself) {
    EXPECT_EQ(linecheck_level("0"), 1);
    EXPECT_EQ(linecheck_level("150"), 100);
    EXPECT_EQ(linecheck_level("x"), 20);

    // Four channels, of which the check should wait for Vox alone: the others are a charging bay,
    // an in-ear pack and a microphone that is offline.
    Device rack{.ip = "10.0.0.9", .online = true};
    rack.channels[1] = _mic("Vox", 80, 0, 4);
    ChannelCard bay = _mic("Bay 2", 0, 0, 4);
    bay.charge_percent = 80;
    bay.charge_status = "Charging";
    rack.channels[2] = bay;
    ChannelCard iem = _mic("IEM", 100, 50, 4);
    iem.iem = true;
    rack.channels[3] = iem;
    ChannelCard gone = _mic("Gone", 80, 50, 4);
    gone.online = false;
    rack.channels[4] = gone;
    const StatusMap status = {rack};

    linecheck_start(30, T0);
    Json state = linecheck_status(status, T0);
    EXPECT_EQ(state["active"], true);
    EXPECT_EQ(state["pending"], Json::array({"10.0.0.9:1"}));

    ChannelCard vox = _mic("Vox", 25, 29, 4);  // RF at the threshold, audio one below the level
    _linecheck_observe("10.0.0.9:1", vox);
    // Now audio is high enough but RF is one too low. Both must hold in the same observation; two
    // halves from different moments do not add up to a pass.
    vox.rf_level = 24;
    vox.audio_level = 30;
    _linecheck_observe("10.0.0.9:1", vox);
    EXPECT_EQ(linecheck_status(status, T0)["pending"], Json::array({"10.0.0.9:1"}));
    vox.rf_level = 25;
    _linecheck_observe("10.0.0.9:1", vox);

    _lc_load();  // survives a restart
    EXPECT_EQ(linecheck_for_test().passed.count("10.0.0.9:1"), 1u);
    // Asking for the status is what ends the check: Vox was the last pending channel, so the reply
    // is inactive, with "auto" as the reason and no pending list.
    state = linecheck_status(status, T0 + 5);
    EXPECT_EQ(state["active"], false);
    EXPECT_EQ(state["ended"]["how"], "auto");
    EXPECT_EQ(state["passed"], Json::array({"10.0.0.9:1"}));
    EXPECT_FALSE(state.contains("pending"));

    linecheck_start(20, T0 + 10);
    // An empty rack also has nothing pending, but a check without a single pass must not end
    // itself.
    EXPECT_EQ(linecheck_status(StatusMap{}, T0 + 10)["active"], true);  // nothing passed yet
    linecheck_stop("manual", T0 + 11);
    state = linecheck_status(status, T0 + 12);
    // Comparing the whole object shows that the second start cleared the pass of the first run.
    EXPECT_EQ(state, (Json{{"active", false},
                           {"ended", {{"how", "manual"}, {"ts", T0 + 11}}},
                           {"passed", Json::array()}}));
}

}  // namespace
}  // namespace qv::monitor
