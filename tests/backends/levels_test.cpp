// tests/backends/levels_test.cpp: the level scales, battery bars, peak hold, frequency text and
// the JSON form of cards and device records.
#include "backends/levels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backends/backend.hpp"

namespace qv::backends {
namespace {

// The held level falls by 65 per second since the stamp, is cut to a whole number and loses to a
// higher instant value. After 0.5 s, 80 becomes 47.5 and so 47; an instant value of 50 then wins.
TEST(PeakHold, DecaysLinearlyAndNeverHidesANewPeak) {
    struct Case {
        const char* what;
        std::optional<int> level;
        std::optional<double> ago;  // seconds since the last sample; nothing: no earlier sample
        int inst;
        int want;
    };
    const double now = 1000.0;
    const Case cases[] = {
        {"decays 65/s, truncated", 80, 0.5, 0, 47},
        {"new peak shows at once", 80, 0.5, 90, 90},
        {"instant above the decayed hold", 80, 0.5, 50, 50},
        {"no earlier sample takes the instant", std::nullopt, std::nullopt, 33, 33},
        {"no level yet counts as 0", std::nullopt, 0.2, 12, 12},
        {"never below zero", 10, 9.0, 0, 0},
        {"clock behind the stamp: no decay", 80, -2.0, 0, 80},
        {"same instant: holds", 80, 0.0, 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelCard card;
        card.audio_level = c.level;
        // A negative `ago` puts the stamp in the future: -2.0 gives 1002 against a `now` of 1000.
        // The hold must then stay at 80 and not rise by the negative time.
        if (c.ago) card._aud_ts = now - *c.ago;
        EXPECT_EQ(_peak_hold(card, c.inst, now), c.want);
        // The stamp moves to `now` on every call, including a first sample and a clock that went
        // back; otherwise the next call would count its decay from the wrong moment.
        EXPECT_EQ(card._aud_ts, now);
    }
}

// Each step decays from the truncated result before it, so the lost fractions add up. 80 falls by
// 16.25 to 63, and 63 falls to 46; carrying 63.75 along would have given 47 at the second step.
TEST(PeakHold, FollowsSuccessiveSamplesAsAnEnvelope) {
    struct Step {
        double now;
        int inst;
        int want;
    };
    const Step steps[] = {
        {100.0, 80, 80},  {100.25, 0, 63}, {100.5, 0, 46},
        {100.75, 70, 70}, {101.75, 0, 5},  {102.0, 0, 0},
    };
    ChannelCard card;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        // The result is stored as the held level for the next step, as a caller has to do to get a
        // continuous envelope.
        card.audio_level = _peak_hold(card, step.inst, step.now);
        EXPECT_EQ(card.audio_level, step.want);
    }
}

TEST(Levels, PercentScales) {
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The g3 and 3k rows round instead of truncating. g3 sends exact halves to the even number: 1
    // of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38. The 3k value 56 fits ln 56 / ln 300
    // = 0.706, so 71. A g3 calibration point of 0 must answer 0 and not divide by it.
    const Case cases[] = {
        {"audio -50 dBFS", audio_pct(-50), 0},
        {"audio below the floor", audio_pct(-80), 0},
        {"audio 0 dBFS", audio_pct(0), 100},
        {"audio above full scale", audio_pct(6), 100},
        {"audio -12 dBFS", audio_pct(-12), 76},
        {"audio truncates", audio_pct(-12.4), 75},
        {"audio just under the floor truncates to 0", audio_pct(-50.3), 0},
        {"shure -60 dBm", shure_rf_pct(-60), 100},
        {"shure -70 dBm", shure_rf_pct(-70), 100},
        {"shure -80 dBm", shure_rf_pct(-80), 60},
        {"shure -95 dBm", shure_rf_pct(-95), 0},
        {"shure -96 dBm", shure_rf_pct(-96), 0},
        {"shure truncates", shure_rf_pct(-85.1), 39},
        {"shure antenna XX", shure_rf_pct(-60, "XX"), 0},
        {"shure antenna AX", shure_rf_pct(-60, "AX"), 100},
        {"ssc -75 dBm", _dbm_to_pct(-75.0), 50},
        {"ssc -100 dBm", _dbm_to_pct(-100.0), 0},
        {"ssc -50 dBm", _dbm_to_pct(-50.0), 100},
        {"ssc -40 dBm", _dbm_to_pct(-40.0), 100},
        {"ssc -62 dBm", _dbm_to_pct(-62.0), 76},
        {"ssc below the floor", _dbm_to_pct(-120.0), 0},
        {"ssc missing", _dbm_to_pct(std::nullopt), 0},
        {"g3 full scale", g3_rf_pct(116, 116), 100},
        {"g3 above full scale", g3_rf_pct(200, 116), 100},
        {"g3 rounds to nearest", g3_rf_pct(56, 116), 48},
        {"g3 half rounds down to even", g3_rf_pct(1, 8), 12},
        {"g3 half rounds up to even", g3_rf_pct(3, 8), 38},
        {"g3 zero", g3_rf_pct(0, 116), 0},
        {"g3 without a calibration point", g3_rf_pct(50, 0), 0},
        {"3k floor", rf3k_pct(1), 0},
        {"3k below the floor", rf3k_pct(0), 0},
        {"3k logarithmic", rf3k_pct(56), 71},
        {"3k top", rf3k_pct(300), 100},
        {"3k above the top", rf3k_pct(1000), 100},
    };
    // The conversions already ran while the table was built, so the loop only compares, and the
    // trace names the row that differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

// Two rounding rules meet here, both at 20 % per bar. The gauge sends halves to the even number,
// so 50 % (2.5 bars) gives 2 and 70 % (3.5) gives 4, while g3 rounds halves up, so 50 % gives 3.
// Shure codes are bar counts already, and anything outside 0..5 in the table becomes NA rather
// than being clamped.
TEST(Levels, BatteryBars) {
    struct Case {
        const char* what;
        Reading got;
        Reading want;
    };
    const Case cases[] = {
        {"shure 0", shure_battery_bars(0), 0},
        {"shure 5", shure_battery_bars(5), 5},
        {"shure unknown code", shure_battery_bars(255), NA},
        {"shure 6", shure_battery_bars(6), NA},
        {"gauge 80 %", gauge_battery_bars(80), 4},
        {"gauge 100 %", gauge_battery_bars(100), 5},
        {"gauge half to even, down", gauge_battery_bars(50), 2},
        {"gauge half to even, up", gauge_battery_bars(70), 4},
        {"gauge 4.5 bars", gauge_battery_bars(90), 4},
        {"gauge over 100 %", gauge_battery_bars(130), 5},
        {"gauge negative", gauge_battery_bars(-10), 0},
        {"g3 100 %", g3_battery_bars(100.0), 5},
        {"g3 capped at 100 %", g3_battery_bars(180.0), 5},
        {"g3 halves up", g3_battery_bars(50.0), 3},
        {"g3 10 %", g3_battery_bars(10.0), 1},
        {"g3 empty", g3_battery_bars(0.0), 0},
        {"g3 unknown", g3_battery_bars(std::nullopt), NA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

// The input is in kHz. The fraction must keep its leading zeros, so 542005 reads 542.005 and 5
// reads 0.005, while zero and negative values give the dashes.
TEST(FrequencyText, ThreeDecimalsOrUnknown) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "---.--- MHz"},        {-1, "---.--- MHz"},     {606100, "606.100 MHz"},
        {512345, "512.345 MHz"},   {542005, "542.005 MHz"}, {5, "0.005 MHz"},
        {1000000, "1000.000 MHz"}, {470000, "470.000 MHz"},
    };
    for (const auto& [khz, want] : cases) {
        SCOPED_TRACE(khz);
        EXPECT_EQ(frequency_text(Frequency{khz}), want);
    }
}

// Comparing the dumped text, not the parsed object, fixes the order of the keys as well as their
// values.
TEST(CardJson, WritesSetFieldsInOrderWithSentinelsAsText) {
    ChannelCard card;
    card.name = "Vox";
    card.frequency = Frequency{0};
    card.rf_level = 80;
    card.audio_level = std::nullopt;  // no transmitter to meter: null
    card.battery = NA;
    // An unknown runtime that was set is written as "N/A"; the second card leaves the field unset,
    // and its key is absent.
    card.battery_runtime = Reading{NA};
    card.q_level = 4;
    card.online = true;
    card.iem = false;
    card.showlink.emplace();  // set, but null
    card.charge_percent = 55;
    card.warnings = Json::array({"Low Signal"});
    card._aud_ts = 12.5;  // working state: never written
    card.flags = std::vector<std::string>{"rf"};
    EXPECT_EQ(to_json(card).dump(),
              R"({"name":"Vox","frequency":"---.--- MHz","rf_level":80,"audio_level":null,)"
              R"("battery":"N/A","battery_runtime":"N/A","q_level":4,"online":true,"iem":false,)"
              R"("showlink":null,"charge_percent":55,"warnings":["Low Signal"],"flags":["rf"]})");

    // Few fields are set here, to show which keys appear regardless: the name even when empty,
    // rf_level as null, q_level as "N/A" and online as false. A level of 0 stays 0 and does not
    // turn into null.
    ChannelCard raw;
    raw.frequency = Frequency{606100};
    raw.audio_level = 0;
    raw.audio_raw = true;
    raw.battery = 3;
    EXPECT_EQ(to_json(raw).dump(),
              R"({"name":"","frequency":"606.100 MHz","rf_level":null,"audio_level":0,)"
              R"("audio_raw":true,)"
              R"("battery":3,"q_level":"N/A","online":false})");
}

TEST(DeviceJson, KeysChannelsByNumberAndLeavesEmptyIdentityOut) {
    Device device;
    device.ip = "10.0.0.9";
    device.model = "EW-DX EM 2";
    device.device_id = "Stage L";
    device.vendor = "Sennheiser";
    device.online = true;
    // Channel 10 is added before channel 2, yet 2 must be written first. Sorting the keys as text
    // would put "10" ahead of "2".
    device.channels[10].name = "Ten";
    device.channels[2].name = "Two";
    const Json json = to_json(device);
    EXPECT_EQ(json.dump(),
              R"({"ip":"10.0.0.9","model":"EW-DX EM 2","device_id":"Stage L",)"
              R"("vendor":"Sennheiser","online":true,"channels":{)"
              R"("2":{"name":"Two","frequency":"---.--- MHz","rf_level":null,"audio_level":null,)"
              R"("battery":"N/A","q_level":"N/A","online":false},)"
              R"("10":{"name":"Ten","frequency":"---.--- MHz","rf_level":null,"audio_level":null,)"
              R"("battery":"N/A","q_level":"N/A",)"
              R"("online":false}}})");

    // The larger address comes first on purpose, so a map that sorted its keys would fail the
    // order check below.
    StatusMap status(2);
    status[0].ip = "10.0.0.9";
    status[1].ip = "10.0.0.1";
    status[1].cid = "AB-1";
    const Json map = to_json(status);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin().key(), "10.0.0.9");  // the backend's order, not sorted
    EXPECT_EQ(map["10.0.0.1"]["cid"], "AB-1");
    // An empty cid must leave the key out altogether, not write an empty string.
    EXPECT_FALSE(map["10.0.0.9"].contains("cid"));
}

}  // namespace
}  // namespace qv::backends
