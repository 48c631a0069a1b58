// tests/rf/rf_profiles_test.cpp: the band-plan tables, the country rules and the lookup of a
// model's band at the band edges.
#include "rf/rf_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rf/usband.hpp"
#include "rf/usband_internal.hpp"

namespace qv::rf {

void PrintTo(const HzRange& range, std::ostream* out) { *out << range.lo << "-" << range.hi; }

namespace {

constexpr std::int64_t khz(std::int64_t value) { return value * 1000; }

TEST(RfProfiles, TablesHoldEverySeriesAndTheirExceptions) {
    int bands = 0;
    for (const Series& series : SERIES) bands += static_cast<int>(series.bands.size());
    EXPECT_EQ(SERIES.size(), 11u);
    EXPECT_EQ(bands, 207);
    // Each model prefix leads to a series that exists.
    for (const ModelPrefix& entry : MODEL_MAP) {
        SCOPED_TRACE(std::string(entry.prefix));
        EXPECT_NE(find_series(entry.series), nullptr);
    }

    struct Case {
        const char* series;
        const char* band;
        std::int64_t step;
        std::int64_t ch_ch;
        std::int64_t t2o3;
        std::int64_t t3o3;
        std::vector<HzRange> ranges;
    };
    const Case cases[] = {
        {"Shure/SLXD",
         "G57",
         25000,
         450000,
         200000,
         0,
         {{khz(470125), khz(546100)},
          {khz(546150), khz(551850)},
          {khz(552150), khz(557850)},
          {khz(557900), khz(607875)}}},
        {"Shure/PSM1000",
         "A24",
         125000,
         350000,
         250000,
         50000,
         {{khz(779250), khz(787750)}, {khz(797250), khz(805750)}}},
        {"Shure/ULXD", "X52", 25000, 1000000, 600000, 0, {{khz(902400), khz(927600)}}},
        {"Shure/QLXD", "X54", 25000, 1000000, 600000, 0, {{khz(915400), khz(927600)}}},
        {"Shure/ULXD",
         "AB",
         125000,
         350000,
         75000,
         0,
         {{khz(770250), khz(805750)}, {khz(806125), khz(809750)}}},
        {"Shure/SLXD", "JB", 125000, 450000, 125000, 0, {{khz(806125), khz(809750)}}},
        {"Shure/AD", "G56", 25000, 350000, 75000, 0, {{khz(470150), khz(636000)}}},
        {"Shure/ULXD", "G56", 25000, 350000, 75000, 0, {{khz(470150), khz(636000)}}},
        {"Shure/QLXD", "G62", 25000, 350000, 75000, 0, {{khz(510100), khz(529900)}}},
        {"Shure/PSM1000", "G62", 25000, 350000, 250000, 50000, {{khz(510125), khz(529875)}}},
        {"Sennheiser/EM 6000 US", "A5A8", 25000, 400000, 0, 0, {{khz(550000), khz(607800)}}},
        {"Sennheiser/EW 100 G3", "E", 25000, 400000, 200000, 150000, {{khz(823000), khz(865000)}}},
        {"Sennheiser/EW-D EM",
         "U1/5",
         25000,
         600000,
         200000,
         0,
         {{khz(823200), khz(831800)}, {khz(863200), khz(864800)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.series) + " " + c.band);
        const Series* series = find_series(c.series);
        ASSERT_NE(series, nullptr);
        const BandProfile* band = nullptr;
        for (const BandProfile& b : series->bands) {
            if (b.band == c.band && !band) band = &b;
        }
        ASSERT_NE(band, nullptr);
        EXPECT_EQ(band->step, c.step);
        EXPECT_EQ(band->sp.ch_ch, c.ch_ch);
        EXPECT_EQ(band->sp.guard(ImOrder::T2O3), c.t2o3);
        EXPECT_EQ(band->sp.guard(ImOrder::T3O3), c.t3o3);
        EXPECT_EQ(band->sp.guard(ImOrder::T2O5) + band->sp.guard(ImOrder::T2O9), 0);
        EXPECT_EQ(std::vector<HzRange>(band->ranges.begin(), band->ranges.end()), c.ranges);
    }
    const Series* em6000_us = find_series("Sennheiser/EM 6000 US");
    ASSERT_NE(em6000_us, nullptr);
    EXPECT_EQ(em6000_us->bands.size(), 1u);
}

TEST(RfProfiles, CountryRules) {
    struct Case {
        const char* code;
        const char* want_code;
        const char* name;
        bool coordinate;
        const char* tv;
        HzRange scan;
    };
    const Case cases[] = {
        {"US", "US", "United States", true, "us", {khz(470000), khz(608000)}},
        {"CA", "CA", "Canada", true, "", {khz(470000), khz(608000)}},
        // 1790-1800 MHz lies above 1 GHz and is left out of the overview.
        {"AU", "AU", "Australia", true, "", {khz(520000), khz(694000)}},
        {"GB", "GB", "United Kingdom", false, "", {khz(470000), khz(694000)}},
        {"EU", "EU", "Europe (general)", false, "", {khz(470000), khz(694000)}},
        {"JP", "JP", "Japan", false, "", {khz(470000), khz(714000)}},
        {"ZZ", "US", "United States", true, "us", {khz(470000), khz(608000)}},
        {"", "US", "United States", true, "us", {khz(470000), khz(608000)}},
        {"gb", "US", "United States", true, "us", {khz(470000), khz(608000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const CountryInfo info = country_info(c.code);
        EXPECT_EQ(info.country, c.want_code);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.coordinate, c.coordinate);
        EXPECT_EQ(info.model, c.coordinate ? "open" : "licensed");
        EXPECT_EQ(info.tv, c.tv);
        EXPECT_EQ(scan_band(c.code), c.scan);
    }
}

// Where a suggestion may lie: the band clamped to the country, less the US exclusions and the
// occupied TV channels where US TV data applies, and nothing at all in a licensed country.
TEST(RfProfiles, LegalRangesFollowTheCountry) {
    using R = std::vector<HzRange>;
    struct Case {
        const char* what;
        const char* model;
        std::int64_t current;
        std::vector<int> occupied;
        const char* country;
        R want;
    };
    const Case cases[] = {
        {"ULXD G53 in the US", "ULXD4", khz(500000), {}, "US", {{khz(470125), khz(509875)}}},
        // The US exclusions start at 608 MHz, at the top of the legal spectrum: nothing goes.
        {"no band, 600 MHz, US", "MysteryMic", khz(600000), {}, "US", {{khz(570000), khz(608000)}}},
        {"channel 22 (518-524) cut out",
         "MysteryMic",
         khz(520000),
         {22},
         "US",
         {{khz(490000), khz(518000)}, {khz(524000), khz(550000)}}},
        {"TV channels do not apply in Canada",
         "MysteryMic",
         khz(520000),
         {22},
         "CA",
         {{khz(490000), khz(550000)}}},
        {"an unknown code follows the US, TV channels too",
         "MysteryMic",
         khz(520000),
         {22},
         "ZZ",
         {{khz(490000), khz(518000)}, {khz(524000), khz(550000)}}},
        // SLXD G57 is the narrowest band holding 605.95 MHz; its gaps stay.
        {"SLXD G57 keeps its gaps",
         "SLXD4",
         khz(605950),
         {},
         "US",
         {{khz(470125), khz(546100)},
          {khz(546150), khz(551850)},
          {khz(552150), khz(557850)},
          {khz(557900), khz(607875)}}},
        {"AU clamps G62 to 520 MHz", "ULXD4", khz(525000), {}, "AU", {{khz(520000), khz(529900)}}},
        {"no model, no frequency: the legal spectrum",
         "",
         0,
         {},
         "CA",
         {{khz(470000), khz(608000)}}},
        {"licensed GB: nothing", "ULXD4", khz(500000), {}, "GB", {}},
        {"licensed JP: its exempt band lies outside the legal one",
         "ULXD4",
         khz(500000),
         {},
         "JP",
         {}},
        {"a frequency outside every band and window", "MysteryMic", khz(2000000), {}, "US", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(legal_ranges_hz(c.model, c.current, c.occupied, c.country), c.want);
    }
}

TEST(RfProfiles, UsExclusionsCutAWiderRangeOneHoleAfterTheOther) {
    // 600-700 MHz less 608-614, 614-617, 617-652, 652-653 and 663-698 MHz.
    const Ranges holes(ILLEGAL_HZ.begin(), ILLEGAL_HZ.end());
    const Ranges want = {
        {khz(600000), khz(608000)}, {khz(653000), khz(663000)}, {khz(698000), khz(700000)}};
    EXPECT_EQ(_subtract({{khz(600000), khz(700000)}}, holes), want);
    // A hole that only touches a range's edge leaves it whole.
    EXPECT_EQ(_subtract({{khz(470000), khz(608000)}}, holes), Ranges({{khz(470000), khz(608000)}}));
}

TEST(RfProfiles, ModelToBandForEverySeriesAtTheBandEdges) {
    struct Case {
        const char* model;
        std::int64_t hz;
        const char* country;
        const char* series;  // nullptr: no series
        const char* band;    // nullptr: no band
    };
    const Case cases[] = {
        // Shure/AD: G53 and G55 both start at 470.125, G56 only at 470.150; G53 is narrower.
        {"AD4D", khz(470125), "US", "Shure/AD", "G53"},
        {"ADX2", khz(470100), "US", "Shure/AD", nullptr},
        {"Shure AD4Q", khz(606000), "US", "Shure/AD", "K54"},  // 606-662.875, narrowest
        {"ADX1", khz(806125), "US", "Shure/AD", nullptr},      // JB is not legal in the US
        // Shure/ULXD: G53 up to 509.875, then G52; G62 from 510.1.
        {"ULXD4", khz(500000), "US", "Shure/ULXD", "G53"},
        {"ULXD4", khz(509875), "US", "Shure/ULXD", "G53"},
        {"ULXD4", khz(510075), "US", "Shure/ULXD", "G52"},
        {"shure-ulxd4d", khz(510100), "US", "Shure/ULXD", "G62"},
        {"ULXD4", khz(902400), "US", "Shure/ULXD", nullptr},  // X52 is legal nowhere we know
        // Shure/QLXD: the 1.8 GHz bands only where that spectrum is legal.
        {"QLXD4", khz(1800000), "AU", "Shure/QLXD", "Z19"},
        {"QLXD4", khz(1800025), "AU", "Shure/QLXD", "Z20"},
        {"QLXD4", khz(1800000), "US", "Shure/QLXD", nullptr},
        // Shure/SLXD: 605.95 MHz lies only in G57 and G64 (G57 is narrower); K59 starts at
        // 606.5.
        {"SLXD4D", khz(605950), "US", "Shure/SLXD", "G57"},
        {"SLXD4D", khz(606500), "US", "Shure/SLXD", "K59"},
        {"SLXD4D", khz(600000), "US", "Shure/SLXD", "J53"},
        // Shure/PSM1000: G62 starts at 510.125 here, not 510.1.
        {"P10T", khz(510100), "US", "Shure/PSM1000", "G11"},
        {"PSM1000", khz(510125), "US", "Shure/PSM1000", "G62"},
        // Sennheiser/EW-D EM: Q1-6 starts at 470.2.
        {"Sennheiser EW-DX EM 4", khz(470200), "US", "Sennheiser/EW-D EM", "Q1-6"},
        {"EW-D EM", khz(470175), "US", "Sennheiser/EW-D EM", nullptr},
        // Sennheiser/EM 6000: A1A4 ends at 558, A5A8 takes over above it.
        {"EM 6000", khz(558000), "US", "Sennheiser/EM 6000", "A1A4"},
        {"Digital 6000", khz(558025), "US", "Sennheiser/EM 6000", "A5A8"},
        {"EM6000", khz(558025), "US", "Sennheiser/EM 6000", "A5A8"},
        // Sennheiser G3: band A starts at 516; band B (626-668) is outside the US spectrum.
        {"EW 300 G3", khz(516000), "US", "Sennheiser/EW 300 G3", "A"},
        {"EM 300", khz(515975), "US", "Sennheiser/EW 300 G3", nullptr},
        {"EM 500 G3", khz(608000), "US", "Sennheiser/EW 500 G3", "G"},
        {"EW 100 G3", khz(626000), "US", "Sennheiser/EW 100 G3", nullptr},
        {"EW 100 G3", khz(626000), "AU", "Sennheiser/EW 100 G3", "B"},
        // No series: unknown names, a prefix in the middle, no model.
        {"Totally Unknown 9000", khz(500000), "US", nullptr, nullptr},
        {"XAD4", khz(500000), "US", nullptr, nullptr},
        {"", khz(500000), "US", nullptr, nullptr},
        // No frequency, no band.
        {"ULXD4", 0, "US", "Shure/ULXD", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " at " + std::to_string(c.hz) + " in " + c.country);
        const std::optional<std::string_view> key = series_key(c.model);
        EXPECT_EQ(key.has_value(), c.series != nullptr);
        if (key && c.series) {
            EXPECT_EQ(*key, c.series);
        }
        const BandProfile* band = band_for(c.model, c.hz, c.country);
        EXPECT_EQ(band != nullptr, c.band != nullptr);
        if (band && c.band) {
            EXPECT_EQ(band->band, c.band);
        }
    }
}

}  // namespace
}  // namespace qv::rf
