// tests/monitor/alerts_test.cpp: card flags, the thresholds store, the alert preference and the
// alert state machine.
#include "monitor/alerts.hpp"

#include <gtest/gtest.h>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::monitor {
namespace {

using backends::ChannelCard;
using backends::NA;
using backends::Reading;

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

// A mic card: online, transmitting, nothing wrong.
ChannelCard _mic() {
    // The values keep clear of the default limits (RF 25, clip 95, battery 2), so a test that
    // changes one field sees the effect of that field alone.
    ChannelCard card;
    card.name = "Vox";
    card.online = true;
    card.rf_level = 80;
    card.audio_level = 50;
    card.battery = 5;
    return card;
}

TEST(FlagsFor, JudgesEachCardAgainstTheThresholds) {
    struct Case {
        const char* what;
        ChannelCard card;
        std::vector<std::string> want;
    };
    // Copies the healthy card, applies one change and returns the copy, so no case inherits from
    // another.
    const auto with = [](auto change) {
        ChannelCard card = _mic();
        change(card);
        return card;
    };
    // The limits differ at the edge: RF must be below its threshold, so 25 is fine, while audio at
    // 95 and battery at 2 already raise their flags.
    const Case cases[] = {
        {"healthy", _mic(), {}},
        {"low RF", with([](ChannelCard& c) { c.rf_level = 10; }), {"rf"}},
        {"RF at the threshold", with([](ChannelCard& c) { c.rf_level = 25; }), {}},
        {"clipping at 99", with([](ChannelCard& c) { c.audio_level = 99; }), {"clip"}},
        {"clipping at the threshold", with([](ChannelCard& c) { c.audio_level = 95; }), {"clip"}},
        {"low battery", with([](ChannelCard& c) { c.battery = 1; }), {"batt"}},
        {"battery at the threshold", with([](ChannelCard& c) { c.battery = 2; }), {"batt"}},
        {"everything, in order",
         with([](ChannelCard& c) {
             // All five conditions at once pin the order of the flags, since the vectors are
             // compared element by element.
             c.rf_level = 3;
             c.audio_level = 100;
             c.battery = 0;
             c.rf = Json{{"risk", "intermod"}};
             c.tv_occupied = true;
         }),
         {"rf", "clip", "batt", "rfint", "tv"}},
        {"offline",
         with([](ChannelCard& c) {
             // RF 0 and battery 1 would each raise a flag on an online card; being offline
             // suppresses both.
             c.online = false;
             c.rf_level = 0;
             c.battery = 1;
         }),
         {}},
        {"battery N/A, RF fine", with([](ChannelCard& c) { c.battery = NA; }), {}},
        {"no transmitter: N/A battery, RF at the dBm floor",
         with([](ChannelCard& c) {
             // With no battery reading and no RF there is nothing to warn about: the receiver is
             // on but no transmitter is. The next case shows the same without a dBm value.
             c.rf_level = 0;
             c.audio_level = 0;
             c.battery = NA;
             c.rf_dbm = -108;
         }),
         {}},
        {"no transmitter: N/A battery, RF 0 without dBm",
         with([](ChannelCard& c) {
             c.rf_level = 0;
             c.battery = NA;
         }),
         {}},
        {"battery bars make a transmitter present",
         with([](ChannelCard& c) {
             // A battery reading proves that a transmitter is there, so RF 10 against the limit of
             // 25 is a real warning.
             c.rf_level = 10;
             c.battery = 40;
             c.rf_dbm = -70;
         }),
         {"rf"}},
        {"a battery reading keeps a silent transmitter present",
         with([](ChannelCard& c) {
             // The battery stays at 5 from the healthy card, which is enough to count as present,
             // so RF 0 is flagged even at -100 dBm.
             c.rf_level = 0;
             c.rf_dbm = -100;
         }),
         {"rf"}},
        {"RF level null", with([](ChannelCard& c) { c.rf_level = std::nullopt; }), {}},
        {"charger bay",
         with([](ChannelCard& c) {
             // A charger bay has no radio link to judge, so neither RF 0 nor battery 1 raises a
             // flag.
             c.charge_status = "FULL";
             c.charge_percent = 100;
             c.rf_level = 0;
             c.battery = 1;
         }),
         {}},
        {"RF report clear",
         with([](ChannelCard& c) {
             // A report alone is not a warning: "clear" gives no flag, while "intermod" above and
             // "interference" below both give "rfint".
             c.rf = Json{{"risk", "clear"}};
         }),
         {}},
        {"RF report interference",
         with([](ChannelCard& c) {
             c.rf = Json{{"risk", "interference"}};
         }),
         {"rfint"}},
        {"IEM at 96",
         with([](ChannelCard& c) {
             // An IEM is judged differently: 96 is over the clip limit of 95 and battery 0 is
             // under its limit, yet neither is flagged. The last case shows that 100 does count as
             // clipping.
             c.iem = true;
             c.audio_level = 96;
             c.battery = 0;
         }),
         {}},
        {"IEM off air",
         with([](ChannelCard& c) {
             c.iem = true;
             c.on_air = false;
         }),
         {}},
        {"IEM at 100",
         with([](ChannelCard& c) {
             c.iem = true;
             c.audio_level = 100;
         }),
         {"clip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The thresholds are passed in, so values stored by other tests have no influence.
        EXPECT_EQ(flags_for(c.card, Thresholds{}), c.want);
    }
}

TEST(Thresholds, QueryValuesAreClampedOrIgnored) {
    struct Case {
        const char* what;
        std::map<std::string, std::string, std::less<>> query;
        Thresholds want;
    };
    // The expected values are in the order RF, clip, battery, backup dBm. The first three are held
    // to 0..100 and the backup to -120..-10. Whole numbers of any length are clamped by their
    // sign, so one just past the 64-bit range becomes -10 instead of being ignored; text that is
    // not a whole number leaves the old value.
    const Case cases[] = {
        {"nothing asked", {}, {25, 95, 2, -80}},
        {"signs and blanks",
         {{"rf", "40"}, {"clip", " 90 "}, {"batt", "+3"}, {"backup_dbm", "-70"}},
         {40, 90, 3, -70}},
        {"beyond the range", {{"rf", "150"}, {"clip", "-5"}}, {100, 0, 2, -80}},
        {"too long for any integer, either sign",
         {{"rf", "-99999999999999999999999"},
          {"batt", "999999999999999999999"},
          {"backup_dbm", "-9223372036854775809"}},
         {0, 95, 100, -120}},
        {"just past the 64-bit range", {{"backup_dbm", "9223372036854775808"}}, {25, 95, 2, -10}},
        {"dBm below and above", {{"backup_dbm", "-500"}}, {25, 95, 2, -120}},
        {"dBm at zero", {{"backup_dbm", "0"}}, {25, 95, 2, -10}},
        {"not whole numbers",
         {{"rf", "30.5"}, {"clip", "ninety"}, {"batt", ""}, {"backup_dbm", "1e3"}},
         {25, 95, 2, -80}},
        {"signs alone or doubled, inner blanks",
         {{"rf", "-"}, {"clip", "+-3"}, {"batt", "4 0"}, {"backup_dbm", "--70"}},
         {25, 95, 2, -80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The defaults are the starting point, so a missing or unreadable key shows up as 25, 95,
        // 2 or -80.
        EXPECT_EQ(_thresholds_from_query(Thresholds{}, c.query), c.want);
    }
}

class Stores : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory is a global, so it has to point at the temporary one before anything
        // is saved or loaded.
        DATA_DIR = dir_.path();
        dbglog::start(dir_.path());
        // Thresholds and the alert preference live in memory across tests; these two calls clear
        // what an earlier test left.
        save_thresholds(Thresholds{});
        forget_notify_for_test();
    }
    // Runs before dir_ is destroyed, so the log is closed while its directory still exists.
    void TearDown() override { dbglog::stop_for_test(); }
    fakes::TempDir dir_;
};

TEST_F(Stores, SavedThresholdsReloadAndMoveTheRevision) {
    const long long rev = STATIC_REV.load();
    DIRTY = false;
    // Only RF is named; the other fields take their defaults, as the file contents below confirm.
    save_thresholds(Thresholds{.rf = 40});
    EXPECT_GT(STATIC_REV.load(), rev);
    EXPECT_TRUE(DIRTY.load());
    EXPECT_EQ(Json::parse(read_file(dir_ / "thresholds.json")),
              (Json{{"rf", 40}, {"clip", 95}, {"batt", 2}, {"backup_dbm", -80}}));

    // Puts the defaults back in memory, so the values checked after the load must have come from
    // the file.
    save_thresholds(Thresholds{});
    write_file(dir_ / "thresholds.json", R"({"rf": 40, "clip": 90, "batt": 3, "backup_dbm": -80})");
    load_thresholds();
    EXPECT_EQ(thresholds(), (Thresholds{40, 90, 3, -80}));
    ChannelCard card = _mic();
    card.rf_level = 35;
    // Without a thresholds argument the stored ones apply: RF 35 is below the loaded 40 but would
    // pass the default 25.
    EXPECT_EQ(flags_for(card), std::vector<std::string>{"rf"});
}

TEST_F(Stores, ThresholdLoadsStopAtTheFirstBadValue) {
    struct Case {
        const char* what;
        const char* text;
        Thresholds want;
        bool logged;
    };
    // Values are taken one after another. In the second case RF 30 is already applied when the
    // text "90" ends the load, so battery stays at 2 instead of becoming 4. The first case shows
    // that loading is looser than a query: 30.9 becomes 30 and clip 150 is kept, while the backup
    // is still raised from -300 to -120.
    const Case cases[] = {
        {"fractions truncate, backup clamps, no clamping of the rest",
         R"({"rf": 30.9, "clip": 150, "batt": -1.5, "backup_dbm": -300})",
         {30, 150, -1, -120},
         false},
        {"a text value ends the load",
         R"({"rf": 30, "clip": "90", "batt": 4})",
         {30, 95, 2, -80},
         true},
        {"not JSON", "{\"rf\": 3", {25, 95, 2, -80}, true},
        {"not an object", "[40]", {25, 95, 2, -80}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the defaults, or values kept from the previous one would hide
        // where the load stopped.
        save_thresholds(Thresholds{});
        write_file(dir_ / "thresholds.json", c.text);
        // The old log is removed and logging restarted, so that the file exists afterwards only if
        // this load wrote to it.
        fs::remove(dir_ / "debug.log");
        dbglog::stop_for_test();
        dbglog::start(dir_.path());
        load_thresholds();
        EXPECT_EQ(thresholds(), c.want);
        EXPECT_EQ(fs::exists(dir_ / "debug.log"), c.logged);
    }
}

TEST_F(Stores, AlertPreferenceDefaultsOnAndSurvives) {
    EXPECT_TRUE(load_notify());
    save_notify(false);
    EXPECT_FALSE(load_notify());
    // Drops the value held in memory, which forces the next load to go to the file.
    forget_notify_for_test();
    EXPECT_FALSE(load_notify());  // read back from notify.json
    write_file(dir_ / "notify.json", "{\"on\": fa");
    forget_notify_for_test();
    EXPECT_TRUE(load_notify());  // damaged: the default
    // The save writes through a temporary file of this name; a directory in its place makes that
    // write fail.
    fs::create_directory(dir_ / "notify.json.tmp");
    save_notify(false);  // the write fails: logged, the value stands
    EXPECT_FALSE(load_notify());
}

// Drives an AlertMachine and keeps what it announced.
class Alerts : public Stores {
protected:
    // The time is an argument in seconds, so tests can step over the repeat gap without waiting.
    void observe(const ChannelCard& card, double now, const std::string& key = "10.0.0.9:1") {
        machine_._maybe_notify(key, card, flags_for(card, Thresholds{}), now);
    }
    std::vector<std::string> said_;
    // The callback stores into said_ through this, and said_ is declared first so that it exists
    // before the machine does and outlives it.
    AlertMachine machine_{[this](const std::string& title, const std::string& body) {
        EXPECT_EQ(title, "Quorvel");
        said_.push_back(body);
    }};
};

TEST_F(Alerts, FirstPassSeedsOnlyAndChangesAlertOnce) {
    ChannelCard card = _mic();
    card.battery = 1;
    observe(card, 1000);  // already in trouble at start: no alert
    EXPECT_TRUE(said_.empty());

    card.rf_level = 5;
    card.audio_level = 99;
    observe(card, 1002);
    // Clipping is announced before low RF, although the flags list them the other way round. The
    // battery was already low on the first pass and stays silent.
    EXPECT_EQ(said_, (std::vector<std::string>{"Vox: audio clipping", "Vox: low RF"}));

    observe(card, 1004);  // nothing new
    EXPECT_EQ(said_.size(), 2u);
}

TEST_F(Alerts, OfflineAndReturnWithTheRepeatGap) {
    ChannelCard card = _mic();
    observe(card, 1000);
    card.rf_level = 5;
    observe(card, 1002);  // low RF
    card.online = false;
    // The repeat gap is kept for each kind: this alert comes 2 s after the low RF one and is still
    // announced. An offline card has no flags, so low RF counts as new when the card returns.
    observe(card, 1004);  // offline; its flags simply disappear
    card.online = true;
    observe(card, 1006);  // low RF again, 4 s after the last: quiet
    card.online = false;
    observe(card, 1010);  // offline again within 120 s: quiet
    card.online = true;
    // The last low RF alert was at 1002, so 198 s have passed and the 120 s gap is over.
    observe(card, 1200);  // low RF 198 s after the last one: alerts
    EXPECT_EQ(said_, (std::vector<std::string>{"Vox: low RF", "Vox: went OFFLINE", "Vox: low RF"}));
}

TEST_F(Alerts, AlertsOffStillAdvanceSoNothingReplaysLater) {
    ChannelCard card = _mic();
    observe(card, 1000);
    save_notify(false);
    card.battery = 1;
    // The machine records the low battery although nothing is announced, so at 1004 it is no
    // longer a change.
    observe(card, 1002);
    save_notify(true);
    observe(card, 1004);  // the low battery was seen while off: not announced now
    EXPECT_TRUE(said_.empty());
}

TEST_F(Alerts, ChargersTvAndLabels) {
    ChannelCard charger = _mic();
    // A charge percentage alone, without a status, makes the card a charger bay.
    charger.charge_percent = 50;
    observe(charger, 1000, "10.0.0.7:1");
    charger.online = false;
    observe(charger, 1002, "10.0.0.7:1");  // a charger bay never alerts, not even offline

    ChannelCard card = _mic();
    card.name.clear();
    observe(card, 1000);
    card.tv_occupied = true;
    observe(card, 1002);  // "tv" is a flag, not an alert kind
    card.battery = 0;
    observe(card, 1004);  // no name: the card address stands in
    // Flags are handed in directly here. "batt" is already known from 1004, so just "clip" is new,
    // and the given label is used in place of the address.
    machine_._maybe_notify("10.0.0.9:1", card, {"batt", "clip"}, 1006, "Lead");
    EXPECT_EQ(said_, (std::vector<std::string>{"10.0.0.9:1: low battery", "Lead: audio clipping"}));
}

TEST_F(Alerts, AFailingNotifierDoesNotStopTheOtherKinds) {
    int calls = 0;
    AlertMachine machine([&calls](const std::string&, const std::string&) {
        // Counts before throwing, so failed attempts are counted too.
        ++calls;
        throw std::runtime_error("no notification service");
    });
    ChannelCard card = _mic();
    // The first pass seeds the state; without it the second would announce nothing.
    machine._maybe_notify("k", card, flags_for(card, Thresholds{}), 1000);
    card.battery = 0;
    card.audio_level = 100;
    machine._maybe_notify("k", card, flags_for(card, Thresholds{}), 1002);
    // Battery and clipping each reach the notifier once: the first exception is caught inside the
    // machine and does not skip the second kind.
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qv::monitor
