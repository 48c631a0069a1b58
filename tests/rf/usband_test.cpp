// tests/rf/usband_test.cpp: intermodulation products, the suggestion engine's picks and
// ranking, and the replies that refuse a suggestion.
#include "rf/usband.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "rf/usband_internal.hpp"

namespace qv::rf {
namespace {

constexpr std::int64_t khz(std::int64_t value) { return value * 1000; }

// Spacing profiles that guard only the orders a case looks at.
Spacing guards(std::int64_t t2o3, std::int64_t t2o5, std::int64_t t2o7, std::int64_t t2o9,
               std::int64_t t3o3) {
    return {0, {t2o3, t2o5, t2o7, t2o9, t3o3}};
}

std::vector<std::int64_t> hz_of(const std::vector<Suggestion>& picks) {
    std::vector<std::int64_t> out;
    for (const Suggestion& pick : picks) out.push_back(pick.hz);
    return out;
}

TEST(UsBand, UhfChannelArithmetic) {
    EXPECT_EQ(uhf_channel_edges_hz(14), (HzRange{khz(470000), khz(476000)}));
    EXPECT_EQ(uhf_channel_edges_hz(36), (HzRange{khz(602000), khz(608000)}));
    struct Case {
        std::int64_t hz;
        std::optional<int> want;
    };
    const Case cases[] = {
        {khz(519500), 22},           {khz(470000), 14},
        {469999999, std::nullopt},   {607999999, 36},
        {khz(608000), std::nullopt}, {khz(609000), std::nullopt},
        {khz(518000), 22},           {517999999, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        EXPECT_EQ(channel_for_hz(c.hz), c.want);
    }
}

// The products of the carriers in use, per order, inside the envelope 470-608 MHz.
TEST(UsBand, ExistingProductsOfEachOrder) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> carriers;
        Spacing sp;
        ImOrder order;
        std::vector<std::int64_t> want;
    };
    const std::vector<std::int64_t> pair = {khz(500000), khz(500400)};
    const std::vector<std::int64_t> three = {khz(500000), khz(501000), khz(503000)};
    const Case cases[] = {
        // 2a - b = 1000 - 500.4 = 499.6; 2b - a = 1000.8 - 500 = 500.8.
        {"2t3o", pair, guards(1, 1, 1, 1, 0), ImOrder::T2O3, {khz(499600), khz(500800)}},
        // 3a - 2b = 1500 - 1000.8 = 499.2; 3b - 2a = 1501.2 - 1000 = 501.2.
        {"2t5o", pair, guards(1, 1, 1, 1, 0), ImOrder::T2O5, {khz(499200), khz(501200)}},
        // 4a - 3b = 2000 - 1501.2 = 498.8; 4b - 3a = 2001.6 - 1500 = 501.6.
        {"2t7o", pair, guards(1, 1, 1, 1, 0), ImOrder::T2O7, {khz(498800), khz(501600)}},
        // 5a - 4b = 2500 - 2001.6 = 498.4; 5b - 4a = 2502 - 2000 = 502.0.
        {"2t9o", pair, guards(1, 1, 1, 1, 0), ImOrder::T2O9, {khz(498400), khz(502000)}},
        {"an order the profile does not guard", pair, guards(1, 0, 0, 0, 0), ImOrder::T2O5, {}},
        // Pairs of 500, 501, 503: 499 and 502; 497 and 506; 499 and 505.
        {"2t3o of three carriers",
         three,
         guards(1, 0, 0, 0, 1),
         ImOrder::T2O3,
         {khz(497000), khz(499000), khz(499000), khz(502000), khz(505000), khz(506000)}},
        // 500 + 501 - 503 = 498; 500 + 503 - 501 = 502; 501 + 503 - 500 = 504.
        {"3t3o",
         three,
         guards(1, 0, 0, 0, 1),
         ImOrder::T3O3,
         {khz(498000), khz(502000), khz(504000)}},
        {"3t3o needs three carriers", pair, guards(0, 0, 0, 0, 1), ImOrder::T3O3, {}},
        // 2 * 470.5 - 480 = 461 lies below the envelope; 2 * 480 - 470.5 = 489.5 inside.
        {"outside the band",
         {khz(470500), khz(480000)},
         guards(1, 0, 0, 0, 0),
         ImOrder::T2O3,
         {khz(489500)}},
        // 2 * 539 - 470 = 608: the envelope's edge counts as inside; 2 * 470 - 539 = 401 not.
        {"on the envelope's edge",
         {khz(470000), khz(539000)},
         guards(1, 0, 0, 0, 0),
         ImOrder::T2O3,
         {khz(608000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProductLists lists = _existing_products(c.carriers, c.sp, khz(470000), khz(608000));
        EXPECT_EQ(lists[static_cast<std::size_t>(c.order)], c.want);
    }
}

// Whether a candidate sits on a product of the carriers or makes one that lands on a carrier.
TEST(UsBand, CandidateIntermodHits) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> others;
        std::int64_t current;
        Spacing sp;
        HzRange envelope;
        std::int64_t candidate;
        bool want;
    };
    const HzRange band = {khz(470000), khz(608000)};
    const Spacing ulxd = guards(khz(75), 0, 0, 0, 0);
    const Spacing only_3t = guards(0, 0, 0, 0, khz(50));
    const std::vector<std::int64_t> pair = {khz(500000), khz(500400)};
    const Case cases[] = {
        // The existing products of 500.0 and 500.4 are 499.6 and 500.8 (guard 75 kHz).
        {"on a product", pair, 0, ulxd, band, khz(499650), true},
        {"a guard away from a product", pair, 0, ulxd, band, khz(499675), true},
        // 499.7: 2c - e gives 499.4 and 499.0, 2e - c gives 500.3 and 501.1: all clear.
        {"just outside the guard", pair, 0, ulxd, band, khz(499700), false},
        // 2 * 502.5 - 500 = 505, the channel's own current frequency.
        {"makes a product on the current carrier",
         {khz(500000)},
         khz(505000),
         ulxd,
         band,
         khz(502500),
         true},
        // 2 * 502.6 - 500 = 505.2, 200 kHz from 505; 2 * 500 - 502.6 = 497.4.
        {"makes a product beside it", {khz(500000)}, khz(505000), ulxd, band, khz(502600), false},
        // 2 * 501.5 - 501 = 502, the backup; without it nothing lands on a carrier.
        {"makes a product on a backup",
         {khz(502000), khz(501000)},
         khz(500000),
         ulxd,
         band,
         khz(501500),
         true},
        {"no backup, no hit", {khz(501000)}, khz(500000), ulxd, band, khz(501500), false},
        // Fifth order only: 3 * 470.3 - 2 * 470.5 = 469.9, on the carrier at 469.9, which is
        // below the band 470.125-509.875, so it is ignored there; 3 * 470.5 - 2 * 470.3 =
        // 470.9, 3 * 470.3 - 2 * 469.9 = 471.1, 3 * 470.5 - 2 * 469.9 = 471.7 are all clear.
        {"a product below the band is ignored",
         {khz(470500), khz(469900)},
         0,
         guards(0, khz(100), 0, 0, 0),
         {khz(470125), khz(509875)},
         khz(470300),
         false},
        {"the same product inside a wider band",
         {khz(470500), khz(469900)},
         0,
         guards(0, khz(100), 0, 0, 0),
         {khz(469000), khz(509875)},
         khz(470300),
         true},
        // Three carriers: 500 + 501 - 503 = 498 exists; 498.05 is 50 kHz from it.
        {"on a three-carrier product",
         {khz(500000), khz(501000), khz(503000)},
         0,
         only_3t,
         band,
         khz(498050),
         true},
        // c + 501 - 500 = 500: 499.0 makes a product on the carrier 500.
        {"c + a - b lands on a carrier",
         {khz(500000), khz(501000)},
         0,
         only_3t,
         band,
         khz(499000),
         true},
        {"c + a - b a guard away", {khz(500000), khz(501000)}, 0, only_3t, band, khz(499050), true},
        // 499.06 + 1 = 500.06 is 60 kHz away; 499.06 - 1 and 1001 - 499.06 = 501.94 are clear.
        {"c + a - b beyond the guard",
         {khz(500000), khz(501000)},
         0,
         only_3t,
         band,
         499060000,
         false},
        // 500 + 502 - 497 = 505, the current carrier.
        {"a + b - c lands on the current carrier",
         {khz(500000), khz(502000)},
         khz(505000),
         only_3t,
         band,
         khz(497000),
         true},
        {"a + b - c beside it",
         {khz(500000), khz(502000)},
         khz(505000),
         only_3t,
         band,
         khz(497100),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ImContext ctx = _im_context(c.others, c.current, c.sp, c.envelope.lo, c.envelope.hi);
        EXPECT_EQ(_im_hits(c.candidate, ctx), c.want);
    }
}

// The three-transmitter check searches sorted sums and differences instead of walking every
// pair; it must agree with the walk over pairs on a crowded plan.
TEST(UsBand, ThreeCarrierCheckAgreesWithTheWalkOverPairs) {
    std::vector<std::int64_t> others;
    for (int i = 0; i < 14; ++i) others.push_back(khz(470000) + (i * i * 7919 % 1500) * 25000);
    const std::int64_t current = khz(512300);
    const std::int64_t lo = khz(480000), hi = khz(560000), guard = khz(150);
    const ImContext ctx = _im_context(others, current, guards(0, 0, 0, 0, guard), lo, hi);
    std::vector<std::int64_t> carriers = others;
    carriers.push_back(current);
    int hits = 0;
    for (std::int64_t c = lo; c <= hi; c += 25000) {
        bool walk = false;
        for (std::size_t i = 0; i < others.size() && !walk; ++i) {
            for (std::size_t j = i + 1; j < others.size() && !walk; ++j) {
                for (std::int64_t p : {c + others[i] - others[j], c + others[j] - others[i],
                                       others[i] + others[j] - c}) {
                    if (p < lo || p > hi) continue;
                    for (std::int64_t x : carriers) walk = walk || std::llabs(p - x) <= guard;
                }
            }
        }
        const ProductLists& existing = ctx.existing;
        const bool on_existing = _near(existing[static_cast<std::size_t>(ImOrder::T3O3)], c, guard);
        ASSERT_EQ(_im_hits(c, ctx), walk || on_existing) << c;
        hits += walk ? 1 : 0;
    }
    EXPECT_GT(hits, 0);
}

TEST(UsBand, SuggestionsInPickOrder) {
    struct Case {
        const char* what;
        const char* model;
        std::int64_t current;
        std::vector<std::int64_t> in_use;
        std::vector<int> occupied;
        const char* country;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        // G53, spacing 350 kHz: nearest first, the lower one first on equal distance, each
        // pick 350 kHz from the last.
        {"ULXD alone",
         "ULXD4",
         khz(500000),
         {},
         {},
         "US",
         {khz(499650), khz(500350), khz(499300), khz(500700), khz(498950), khz(501050)}},
        // With 500.4 in use: 500.35 is too close to it, and 500.75 to 500.875 make
        // 2 * 500.4 - c within 75 kHz of 500.0.
        {"ULXD beside 500.4",
         "ULXD4",
         khz(500000),
         {khz(500000), khz(500400)},
         {},
         "US",
         {khz(499650), khz(499300), khz(500900), khz(498950), khz(501250), khz(498600)}},
        // G62 510.1-529.9 less channel 22 (518-524): 518.000 is channel 22's lower edge and
        // is not offered; the low side is nearer than 524.
        {"ULXD inside an occupied TV channel",
         "ULXD4",
         khz(520000),
         {},
         {22},
         "US",
         {khz(517975), khz(517625), khz(517275), khz(516925), khz(516575), khz(516225)}},
        // No band profile: 25 kHz steps, 400 kHz spacing, within 520-580 MHz.
        {"generic plan",
         "MysteryMic",
         khz(550000),
         {},
         {},
         "US",
         {khz(549600), khz(550400), khz(549200), khz(550800), khz(548800), khz(551200)}},
        {"Canada as the US",
         "ULXD4",
         khz(500000),
         {},
         {},
         "CA",
         {khz(499650), khz(500350), khz(499300), khz(500700), khz(498950), khz(501050)}},
        // G62 clamped to Australia's 520 MHz: the same pattern around 525.
        {"Australia",
         "ULXD4",
         khz(525000),
         {},
         {},
         "AU",
         {khz(524650), khz(525350), khz(524300), khz(525700), khz(523950), khz(526050)}},
        {"licensed GB", "ULXD4", khz(500000), {}, {}, "GB", {}},
        {"licensed JP", "ULXD4", khz(500000), {}, {}, "JP", {}},
        {"carriers outside every band change nothing",
         "ULXD4",
         khz(500000),
         {khz(9000000), -khz(500000), std::numeric_limits<std::int64_t>::max()},
         {},
         "US",
         {khz(499650), khz(500350), khz(499300), khz(500700), khz(498950), khz(501050)}},
        {"a frequency no band or window reaches", "MysteryMic", khz(2000000), {}, {}, "US", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Suggestion> picks =
            suggest_frequencies(c.model, c.current, c.in_use, c.occupied, {}, 6, c.country);
        EXPECT_EQ(hz_of(picks), c.want);
        for (const Suggestion& pick : picks) {
            EXPECT_DOUBLE_EQ(pick.mhz, std::round(pick.hz / 1000.0) / 1000.0);
        }
    }
}

TEST(UsBand, QuietAirRanksFirst) {
    const ScanFn above_505_is_loud = [](std::int64_t hz) -> std::optional<double> {
        if (hz > khz(505000)) return -100.0;
        return std::nullopt;
    };
    const ScanFn nan_everywhere = [](std::int64_t) -> std::optional<double> {
        return std::numeric_limits<double>::quiet_NaN();
    };
    struct Case {
        const char* what;
        ScanFn scan;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        // Unmeasured candidates count as -120 dBm, below the -100 above 505 MHz.
        {"loud above 505",
         above_505_is_loud,
         {khz(504650), khz(504300), khz(503950), khz(503600), khz(503250), khz(502900)}},
        {"no scan",
         {},
         {khz(504650), khz(505350), khz(504300), khz(505700), khz(503950), khz(506050)}},
        {"a level that is no number counts as unmeasured",
         nan_everywhere,
         {khz(504650), khz(505350), khz(504300), khz(505700), khz(503950), khz(506050)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hz_of(suggest_frequencies("ULXD4", khz(505000), {}, {}, c.scan)), c.want);
    }
}

// A backup is a carrier in use: a candidate whose product with another carrier lands on it is
// dropped. The scan makes 501.5 MHz the quietest, so it comes first whenever it survives.
TEST(UsBand, BackupsCountAsCarriers) {
    const ScanFn quiet_at_501_5 = [](std::int64_t hz) -> std::optional<double> {
        if (hz == khz(501500)) return -130.0;
        return std::nullopt;
    };
    const std::vector<std::int64_t> cards = {khz(500000), khz(501000)};
    const std::vector<std::int64_t> with_backup = {khz(502000), khz(500000), khz(501000)};
    const auto first = [&](const std::vector<std::int64_t>& in_use, bool hd) {
        const auto picks =
            suggest_frequencies("ULXD4", khz(500000), in_use, {}, quiet_at_501_5, 6, "US", hd);
        return picks.empty() ? 0 : picks.front().hz;
    };
    EXPECT_EQ(first(cards, false), khz(501500));
    // 2 * 501.5 - 501 = 502, the backup.
    EXPECT_NE(first(with_backup, false), khz(501500));
    // High Density turns the intermod guards off.
    EXPECT_EQ(first(with_backup, true), khz(501500));
}

TEST(UsBand, HighDensityRelaxesSpacingAndIntermod) {
    // 2 * 500.5 - 500.0 = 501.0: never offered in Standard mode, offered in High Density
    // (spacing 350000 / 3 = 116666 Hz, picks every 125 kHz out from 505).
    const std::vector<std::int64_t> in_use = {khz(500000), khz(500500)};
    const auto standard = hz_of(suggest_frequencies("ULXD4", khz(505000), in_use, {}, {}, 500));
    const auto dense =
        hz_of(suggest_frequencies("ULXD4", khz(505000), in_use, {}, {}, 500, "US", true));
    EXPECT_EQ(std::count(standard.begin(), standard.end(), khz(501000)), 0);
    EXPECT_EQ(std::count(dense.begin(), dense.end(), khz(501000)), 1);
    EXPECT_GT(dense.size(), standard.size());
    ASSERT_GE(dense.size(), 2u);
    EXPECT_EQ(dense[0], khz(504875));
    EXPECT_EQ(dense[1], khz(505125));
}

TEST(UsBand, SuggestReplyRefusesWithItsReason) {
    SuggestQuery us{.model = "ULXD4", .current_hz = khz(500000)};
    struct Case {
        const char* what;
        SuggestQuery query;
        Json want;
    };
    SuggestQuery no_freq = us;
    no_freq.current_hz = 0;
    SuggestQuery no_location = us;
    no_location.tv_available = true;
    SuggestQuery unknown_country = us;
    unknown_country.country = "ZZ";
    SuggestQuery gb = us;
    gb.country = "GB";
    const Case cases[] = {
        {"no frequency", no_freq, {{"ok", false}, {"reason", "no frequency for this channel"}}},
        // Without the TV lookup its empty values stand: no data, no location.
        {"no TV data", us, {{"ok", false}, {"need_location", true}, {"no_tvdata", true}}},
        {"no location", no_location, {{"ok", false}, {"need_location", true}}},
        {"an unknown country is the US",
         unknown_country,
         {{"ok", false}, {"need_location", true}, {"no_tvdata", true}}},
        {"licensed country",
         gb,
         {{"ok", true},
          {"model", "ULXD4"},
          {"current_mhz", 500.0},
          {"suggestions", Json::array()},
          {"country", "GB"},
          {"coordinate", false},
          {"licensed_note",
           "In United Kingdom, wireless-mic frequencies are licensed and coordinated by the "
           "regulator per event. Enter your assigned frequencies \u2014 Quorvel monitors and "
           "cross-checks them. (Autonomous use is limited to the licence-exempt band.)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(suggest_reply(c.query), c.want);
    }
}

TEST(UsBand, SuggestReplyCarriesSuggestionsAndDisclaimer) {
    SuggestQuery us{.model = "ULXD4",
                    .current_hz = khz(500000),
                    .country = "",
                    .tv_available = true,
                    .has_latitude = true,
                    .occupied = {22},
                    .in_use_hz = {khz(500000)}};
    const Json reply = suggest_reply(us);
    const Json want = {{"ok", true},
                       {"model", "ULXD4"},
                       {"family", "Shure/ULXD"},
                       {"current_mhz", 500.0},
                       {"suggestions",
                        {{{"hz", 499650000}, {"mhz", 499.65}},
                         {{"hz", 500350000}, {"mhz", 500.35}},
                         {{"hz", 499300000}, {"mhz", 499.3}},
                         {{"hz", 500700000}, {"mhz", 500.7}},
                         {{"hz", 498950000}, {"mhz", 498.95}},
                         {{"hz", 501050000}, {"mhz", 501.05}}}},
                       {"coordinate", true},
                       {"tv_channels", {22}},
                       {"country", "US"},
                       {"profiled", true},
                       {"disclaimer", "Based on this system's Standard profile (US)."}};
    EXPECT_EQ(reply, want);

    struct Case {
        const char* what;
        std::string model;
        std::string country;
        bool hd;
        const char* disclaimer;
    };
    const Case cases[] = {
        {"generic, High Density", "MysteryMic", "US", true,
         "Generic estimate (US). High Density: relaxed spacing, intermod guards off."},
        {"Canada", "ULXD4", "CA", false,
         "Based on this system's Standard profile (CA). No local-TV data for Canada yet \u2014 "
         "coordinated among your own systems only."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SuggestQuery query = us;
        query.model = c.model;
        query.country = c.country;
        query.hd = c.hd;
        const Json got = suggest_reply(query);
        EXPECT_EQ(got["disclaimer"], c.disclaimer);
        EXPECT_EQ(got["profiled"], c.model == "ULXD4");
        EXPECT_EQ(got["family"].is_null(), c.model != "ULXD4");
        EXPECT_FALSE(got["suggestions"].empty());
        // TV channels apply to the US only.
        EXPECT_EQ(got["tv_channels"], c.country == "US" ? Json({22}) : Json::array());
    }
}

}  // namespace
}  // namespace qv::rf
