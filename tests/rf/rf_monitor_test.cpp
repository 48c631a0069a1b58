// tests/rf/rf_monitor_test.cpp: the RF monitor: the interference analysis on fixed traces, the
// window planning and thinning, the simulated analyser, and the monitor's worker driven through
// a scripted analyser (reports, risk hold, High Density, probing, stalls, failures, stopping).
#include "rf/rf_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "rf/rf_monitor_internal.hpp"
#include "rf/sim_driver.hpp"

namespace qv::rf {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t F0 = 500000000;  // the channel most cases look at
constexpr std::int64_t khz(std::int64_t value) { return value * 1000; }

// A window trace around F0: a point every 10 kHz from -400 to +400 kHz (81 points) at
// -100 dBm, except the points given as (offset kHz, dBm). Fewer than 41 raised points keep the
// median floor at -100 dBm, so the signal line (floor + 12) is -88 dBm.
Trace window_trace(std::vector<std::pair<int, double>> raised,
                   const std::vector<std::pair<int, double>>& more = {}) {
    // Entries of `more` go last so that they win over `raised` at the same offset.
    raised.insert(raised.end(), more.begin(), more.end());
    Trace trace;
    for (int offset = -400; offset <= 400; offset += 10) {
        double dbm = -100.0;
        for (const auto& [at, level] : raised) {
            // The search goes on after a match, so the last entry for an offset counts. An offset
            // that is not a multiple of 10, or lies beyond 400, matches no point and is silently
            // lost.
            if (at == offset) dbm = level;
        }
        trace.push_back({static_cast<double>(F0 + khz(offset)), dbm});
    }
    return trace;
}

// A carrier of `dbm` filling +-60 kHz around `centre_khz` (13 points).
std::vector<std::pair<int, double>> carrier(int centre_khz, double dbm) {
    std::vector<std::pair<int, double>> points;
    for (int offset = -60; offset <= 60; offset += 10)
        points.emplace_back(centre_khz + offset, dbm);
    return points;
}

// Joins two point lists so that the case table can write own + neighbour. Both operands are std
// types, so the operator is found because it stands in the same namespace as its callers.
std::vector<std::pair<int, double>> operator+(std::vector<std::pair<int, double>> a,
                                              const std::vector<std::pair<int, double>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every branch of the analysis, hand-checked: floor -100 dBm (median), signal line -88 dBm,
// own carrier -40 dBm, occupied +-120 kHz, guard +-300 kHz, minimum margin 10 dB.
TEST(AnalyzeWindow, EveryBranchWithKnownNumbers) {
    // One trace and the report expected for F0. The offsets in `interferers` and `hits` are in kHz
    // from F0, and both lists are compared in order, strongest first.
    struct Case {
        const char* what;
        Trace trace;
        std::vector<std::int64_t> targets;
        std::vector<std::int64_t> intermod;
        double peak;
        double floor;
        // The peak minus the strongest interferer, -40 - -46 = 6, or minus the floor when there is
        // no interferer, -40 - -100 = 60.
        double margin;
        std::vector<OffsetLevel> interferers;
        std::vector<OffsetLevel> hits;
        Risk risk;
    };
    const auto own = carrier(0, -40.0);
    const auto neighbour = carrier(300, -40.0);  // the operator's own carrier at 500.3 MHz
    // With both channels as targets, points within 120 kHz of 500.3 MHz count as the operator's
    // own, not as interferers of 500.0 MHz.
    const std::vector<std::int64_t> pair = {F0, F0 + khz(300)};
    const std::int64_t product = F0 - khz(300);  // 2 * 500.0 - 500.3 = 499.7 MHz
    // In the edge case the point at +120 kHz lifts the peak to -30 dBm and the one at -300 kHz
    // sets the margin, -30 - -50 = 20, while +310 kHz is ignored. In the last case the points lie
    // 200 and 400 kHz away, so none belongs to the channel. The floor is (-100 + -90) / 2 = -95
    // and the signal line -83 dBm; the point of -80 dBm reaches it but lies outside the guard
    // band. A margin of 0 without an interferer is still Clear.
    const Case cases[] = {
        {"clean channel: margin -40 - -100",
         window_trace(own),
         {F0},
         {},
         -40,
         -100,
         60,
         {},
         {},
         Risk::Clear},
        {"signal 180 kHz up, -46 dBm: margin 6 < 10",
         window_trace(
             own + std::vector<std::pair<int, double>>{{170, -52.0}, {180, -46.0}, {190, -52.0}}),
         {F0},
         {},
         -40,
         -100,
         6,
         {{180.0, -46.0}},
         {},
         Risk::Interference},
        {"weak signal: margin 15 is enough",
         window_trace(own, {{200, -55.0}}),
         {F0},
         {},
         -40,
         -100,
         15,
         {{200.0, -55.0}},
         {},
         Risk::Clear},
        {"0.1 dB under the signal line is no signal",
         window_trace(own, {{200, -88.1}}),
         {F0},
         {},
         -40,
         -100,
         60,
         {},
         {},
         Risk::Clear},
        {"on the signal line is a signal",
         window_trace(own, {{200, -88.0}}),
         {F0},
         {},
         -40,
         -100,
         48,
         {{200.0, -88.0}},
         {},
         Risk::Clear},
        {"120 kHz is the channel's own, 300 kHz the guard band's, 310 kHz neither",
         window_trace(own, {{120, -30.0}, {-300, -50.0}, {310, -20.0}}),
         {F0},
         {},
         -30,
         -100,
         20,
         {{-300.0, -50.0}},
         {},
         Risk::Clear},
        {"a neighbour's carrier and a product beside it never count",
         window_trace(own, {{290, -35.0}, {300, -35.0}, {310, -35.0}}),
         pair,
         {F0 + khz(250)},
         -40,
         -100,
         60,
         {},
         {},
         Risk::Clear},
        {"four signals: the three strongest, margin exactly 10",
         window_trace(own, {{-280, -70.0}, {-140, -50.0}, {140, -60.0}, {280, -65.0}}),
         {F0},
         {},
         -40,
         -100,
         10,
         {{-140.0, -50.0}, {140.0, -60.0}, {280.0, -65.0}},
         {},
         Risk::Clear},
        {"points 120 kHz apart are one signal, at its strongest point",
         window_trace(own, {{130, -70.0}, {250, -60.0}}),
         {F0},
         {},
         -40,
         -100,
         20,
         {{250.0, -60.0}},
         {},
         Risk::Clear},
        {"points 130 kHz apart are two signals, strongest first",
         window_trace(own, {{130, -70.0}, {260, -60.0}}),
         {F0},
         {},
         -40,
         -100,
         20,
         {{260.0, -60.0}, {130.0, -70.0}},
         {},
         Risk::Clear},
        {"product 499.7 MHz on the air at -60 dBm: margin 20, so intermod",
         window_trace(own + neighbour, {{-300, -60.0}}),
         pair,
         {product},
         -40,
         -100,
         20,
         {{-300.0, -60.0}},
         {{-300.0, -60.0}},
         Risk::Intermod},
        {"the same air without products to look for",
         window_trace(own + neighbour, {{-300, -60.0}}),
         pair,
         {},
         -40,
         -100,
         20,
         {{-300.0, -60.0}},
         {},
         Risk::Clear},
        {"a product where the air is quiet",
         window_trace(own + neighbour),
         pair,
         {product},
         -40,
         -100,
         60,
         {},
         {},
         Risk::Clear},
        {"interference outranks intermod: margin 5",
         window_trace(own + neighbour, {{-300, -45.0}}),
         pair,
         {product},
         -40,
         -100,
         5,
         {{-300.0, -45.0}},
         {{-300.0, -45.0}},
         Risk::Interference},
        {"no point on the channel: its peak is the floor, the mean of the middle two",
         {{499.6e6, -100.0}, {499.8e6, -100.0}, {500.2e6, -90.0}, {500.4e6, -80.0}},
         {F0},
         {},
         -95,
         -95,
         0,
         {},
         {},
         Risk::Clear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reports = analyze_window(c.trace, c.targets, c.intermod);
        // One report for each target. An ASSERT, because at() below would throw for a missing F0.
        ASSERT_EQ(reports.size(), c.targets.size());
        const ChannelReport& report = reports.at(F0);
        // Exact comparison of doubles works because the expected levels are whole or half
        // decibels, which subtract without rounding.
        EXPECT_EQ(report.peak_db, c.peak);
        EXPECT_EQ(report.floor_db, c.floor);
        EXPECT_EQ(report.margin_db, c.margin);
        EXPECT_EQ(report.interferers, c.interferers);
        EXPECT_EQ(report.intermod, c.hits);
        // Comparing the texts makes a failure print the names of the risks.
        EXPECT_EQ(risk_text(report.risk), risk_text(c.risk));
        // The analysis leaves the spectrum empty; reports from a running monitor do carry one.
        EXPECT_TRUE(report.spectrum.empty());
    }
    // A trace without points gives no report, even for a requested target.
    EXPECT_TRUE(analyze_window({}, {F0}).empty());
}

TEST(ClusterWindows, NeighboursCloserThanTwoWindowsShareOne) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> freqs;
        std::vector<Window> want;
    };
    // Half the width of a single channel's window. Two neighbours share a window while their gap
    // is at most 2 * w, the distance at which their own windows would just touch.
    const std::int64_t w = khz(WINDOW_KHZ);
    // The last case also gives its input unsorted and with F0 twice: the targets come out
    // ascending and without repeats. Each link of the chain is compared with the member before it,
    // so a window can grow beyond two widths, here to 1600 + 800 = 2400 kHz.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"500.0, 500.3 and 520.0 MHz: two windows",
         {F0, F0 + khz(300), khz(520000)},
         {{F0 - w, F0 + khz(300) + w, {F0, F0 + khz(300)}},
          {khz(520000) - w, khz(520000) + w, {khz(520000)}}}},
        {"800 kHz apart: one",
         {F0, F0 + khz(800)},
         {{F0 - w, F0 + khz(800) + w, {F0, F0 + khz(800)}}}},
        {"800.001 kHz apart: two",
         {F0, F0 + 800001},
         {{F0 - w, F0 + w, {F0}}, {F0 + 800001 - w, F0 + 800001 + w, {F0 + 800001}}}},
        {"a chain joins on its last member",
         {F0 + khz(1600), F0, F0 + khz(800), F0},
         {{F0 - w, F0 + khz(1600) + w, {F0, F0 + khz(800), F0 + khz(1600)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_cluster(c.freqs, w), c.want);
    }
}

TEST(IntermodProducts, ThirdOrderOfPairsAndTriples) {
    // The expected products are ascending and without repeats. Three carriers give 3 * 2 = 6
    // products of the form 2a - b and 3 of the form a + b - c, nine in the uncut triple.
    struct Case {
        const char* what;
        std::vector<std::int64_t> carriers;
        std::int64_t lo;
        std::int64_t hi;
        std::vector<std::int64_t> want;
    };
    // Serves as an open upper limit, and negated as an open lower one, so that the last case tests
    // the rule about zero and not the span.
    const std::int64_t any = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"one carrier has none", {F0}, 0, any, {}},
        // 2 * 500.0 - 500.3 and 2 * 500.3 - 500.0.
        {"a pair", {F0, F0 + khz(300)}, 0, any, {F0 - khz(300), F0 + khz(600)}},
        // Pairs of 500.0, 500.3, 501.0: 499.7, 500.6, 499.0, 502.0, 499.6, 501.7; triples
        // a + b - c: 499.3, 500.7, 501.3.
        {"a triple",
         {F0, F0 + khz(300), F0 + khz(1000)},
         0,
         any,
         {F0 - khz(1000), F0 - khz(700), F0 - khz(400), F0 - khz(300), F0 + khz(600), F0 + khz(700),
          F0 + khz(1300), F0 + khz(1700), F0 + khz(2000)}},
        {"cut to a span",
         {F0, F0 + khz(300), F0 + khz(1000)},
         F0 - khz(350),
         F0 + khz(650),
         {F0 - khz(300), F0 + khz(600)}},
        // 2 * 1000 - 3000 is below zero.
        {"only products above zero", {1000, 3000}, -any, any, {5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_intermod_products(c.carriers, c.lo, c.hi), c.want);
    }
}

// The products one window's sweep can find: by hand for two small rigs, and the same as every
// product listed and filtered one by one for rigs on a 25 kHz raster (where no two distinct
// products share a kilohertz), among them 40 carriers spread over 100 MHz.
TEST(IntermodProducts, OnlyThoseAWindowCanFind) {
    // The analysis works in hertz while the constants are in kilohertz.
    const std::int64_t guard = GUARD_KHZ * 1000;
    const std::int64_t occupied = OCCUPIED_KHZ * 1000;
    // 2 * 501.0 - 500.0 = 502.0 MHz lies 100 kHz from the window's 502.1: found, unless 502.1 is
    // one of the carriers, when 502.0 is within 120 kHz of the operator's own signal.
    EXPECT_EQ(_window_intermod({F0, F0 + khz(1000)}, {F0 + khz(2100)}, guard, occupied),
              (std::vector<std::int64_t>{F0 + khz(2000)}));
    // The third carrier adds products, but the nearest of them, 501.1 and 503.1 MHz, lie 1 MHz
    // from the window's channel, so dropping 502.0 leaves nothing.
    EXPECT_EQ(
        _window_intermod({F0, F0 + khz(1000), F0 + khz(2100)}, {F0 + khz(2100)}, guard, occupied),
        std::vector<std::int64_t>{});

    // The slow reference: lists every product in the span around the window, then filters. The
    // window must be ascending and not empty, since its first and last members set the span.
    const auto listed = [&](const std::vector<std::int64_t>& carriers,
                            const std::vector<std::int64_t>& window) {
        std::vector<std::int64_t> want;
        for (std::int64_t p :
             _intermod_products(carriers, window.front() - guard, window.back() + guard)) {
            // The span alone is not enough. Targets in one window can be 800 kHz apart, and with
            // 300 kHz of guard on each side the middle 200 kHz belongs to neither.
            const bool near_window = std::any_of(window.begin(), window.end(),
                                                 [&](auto w) { return std::abs(p - w) <= guard; });
            // Checked against all carriers of the rig, because a carrier that is not a target of
            // this window can cover a product too.
            const bool own = std::any_of(carriers.begin(), carriers.end(),
                                         [&](auto c) { return std::abs(p - c) <= occupied; });
            if (near_window && !own) want.push_back(p);
        }
        return want;
    };
    std::vector<std::int64_t> rig;
    // Scatters the carriers in a fixed, repeatable way: i = 1 gives 7950 % 4000 = 3950 steps of 25
    // kHz, so 598.75 MHz. The remainder stays below 4000, which keeps the rig within 100 MHz.
    for (int i = 0; i < 40; ++i) rig.push_back(F0 + khz(25) * ((i * i * 7919 + i * 31) % 4000));
    std::sort(rig.begin(), rig.end());
    std::size_t found = 0;
    for (const Window& window : _cluster(rig, WINDOW_KHZ * 1000)) {
        SCOPED_TRACE(window.start_hz);
        const std::vector<std::int64_t> want = listed(rig, window.targets);
        EXPECT_EQ(_window_intermod(rig, window.targets, guard, occupied), want);
        // Counts the expected products, because two empty lists would also compare equal and a rig
        // without products would prove nothing.
        found += want.size();
    }
    EXPECT_GT(found, 0u) << "the rig makes products near its channels";
}

TEST(Thinning, WindowSpectrumAndPeakDecimation) {
    Trace ramp;  // levels 0 .. 99 dBm
    for (int i = 0; i < 100; ++i) ramp.push_back({F0 + i * 1000.0, static_cast<double>(i)});
    // Step ceil(100 / 48) = 3: indices 0, 3, ..., 99 (34 values), level i scaled by 100 / 99.
    const std::vector<int> values = _downsample(ramp, SPECTRUM_VALUES);
    ASSERT_EQ(values.size(), 34u);
    // Levels are scaled so that the lowest is 0 and the highest 100: index 3 gives 3 * 100 / 99 =
    // 3.03, rounded to 3.
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 3);
    EXPECT_EQ(values[33], 100);
    // All levels are equal, so the range to scale by is zero; the values must be 0 and not the
    // result of a division by zero. Five points are below the limit of 48 and all stay.
    EXPECT_EQ(_downsample(Trace(5, {F0, -90.0}), 48), std::vector<int>(5, 0));  // flat
    EXPECT_TRUE(_downsample({}, 48).empty());
    // 300 points, as a window sweep gives: step ceil(300 / 48) = 7, so 43 values.
    EXPECT_EQ(_downsample(Trace(300, {F0, -100.0}), 48).size(), 43u);

    Trace wide;  // 1000 points, one -30 dBm among -100 dBm
    // One raised point among a thousand: taking every third or fourth point could step over it.
    for (int i = 0; i < 1000; ++i) wide.push_back({F0 + i * 1000.0, i == 517 ? -30.0 : -100.0});
    const Trace thin = _peak_decimate(wide, 300);
    ASSERT_EQ(thin.size(), 300u);
    EXPECT_EQ(thin.front().hz, wide.front().hz);
    // Exactly one: the peak must neither be lost nor appear in two neighbouring groups.
    EXPECT_EQ(
        std::count_if(thin.begin(), thin.end(), [](const TracePoint& p) { return p.dbm == -30.0; }),
        1);
    // A limit of 0 means no thinning, and a trace that already fits the limit comes back
    // unchanged.
    EXPECT_EQ(_peak_decimate(wide, 0), wide);
    EXPECT_EQ(_peak_decimate(wide, 1000), wide);
}

TEST(RiskHold, ARiskShowsFromItsSecondSweepInARow) {
    struct Step {
        Risk raw;
        Risk shown;
    };
    // A change of risk starts the count again, so the first Intermod after Interference shows
    // Clear. A Clear sweep also breaks the row, which is why the last Intermod is held back.
    const Step steps[] = {
        {Risk::Interference, Risk::Clear},
        {Risk::Interference, Risk::Interference},
        {Risk::Interference, Risk::Interference},
        {Risk::Intermod, Risk::Clear},
        {Risk::Intermod, Risk::Intermod},
        {Risk::Clear, Risk::Clear},
        {Risk::Intermod, Risk::Clear},
    };
    // Carries the count from step to step, so the steps depend on their order.
    RiskHold hold;
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(risk_text(_hold_risk(hold, "500.000 MHz", step.raw)), risk_text(step.shown));
    }
    // Another channel has its own count.
    EXPECT_EQ(_hold_risk(hold, "500.300 MHz", Risk::Intermod), Risk::Clear);
}

TEST(RfValues, FrequencyKeyAndNearestOverviewLevel) {
    struct KeyCase {
        std::int64_t hz;
        const char* want;
    };
    // The key is rounded to the nearest kilohertz with halves going up: 499 Hz over stays at .150
    // and 500 Hz over becomes .151. Three decimals are always written.
    const KeyCase keys[] = {{507150000, "507.150 MHz"},   {470000000, "470.000 MHz"},
                            {507150499, "507.150 MHz"},   {507150500, "507.151 MHz"},
                            {1200000000, "1200.000 MHz"}, {25000, "0.025 MHz"}};
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.hz);
        EXPECT_EQ(frequency_key(c.hz), c.want);
    }
    const OverviewTrace overview{.pts = {{500, -90.0}, {600, -80.0}}};
    EXPECT_EQ(level_at(overview, 549), -90.0);
    EXPECT_EQ(level_at(overview, 550), -90.0);  // equally near: the lower frequency
    EXPECT_EQ(level_at(overview, 551), -80.0);
    // Frequencies outside the trace take the level of the nearer end; a trace without points has
    // no level to give.
    EXPECT_EQ(level_at(overview, 0), -90.0);
    EXPECT_EQ(level_at(overview, 9000), -80.0);
    EXPECT_EQ(level_at(OverviewTrace{}, 500), std::nullopt);
}

// The simulated air over the US core band: carriers stand well out of a noise floor.
TEST(SimDriver, PlausibleOverview) {
    SimDriver sim;
    const std::vector<std::int64_t> targets = {507150000, 561400000};
    sim.set_window_targets(targets);
    // The time is passed in, so the result does not depend on when the test runs; a large value is
    // tried besides zero.
    for (double t : {0.0, 1765000000.25}) {
        SCOPED_TRACE(t);
        const Trace trace = sim.sweep_at(DEFAULT_BAND.lo, DEFAULT_BAND.hi, OVERVIEW_POINTS, t);
        ASSERT_EQ(trace.size(), static_cast<std::size_t>(OVERVIEW_POINTS));
        EXPECT_EQ(trace.front().hz, 470e6);
        // The last frequency is allowed 1 Hz of rounding, while the first must be exact.
        EXPECT_NEAR(trace.back().hz, 608e6, 1.0);
        std::vector<double> levels;
        for (const TracePoint& point : trace) levels.push_back(point.dbm);
        std::sort(levels.begin(), levels.end());
        // With few points raised by carriers, the middle of the sorted levels stands for the noise
        // floor. For an even number of points this is the upper of the middle two.
        const double median = levels[levels.size() / 2];
        EXPECT_LT(median, -90.0);
        EXPECT_GT(levels.back(), median + 40.0);
        for (std::int64_t target : targets) {
            // Starts far below the air, so a target without a point within 600 kHz fails the check
            // below.
            double near = -200.0;
            for (const TracePoint& point : trace) {
                if (std::abs(point.hz - static_cast<double>(target)) < 600000.0) {
                    near = std::max(near, point.dbm);
                }
            }
            EXPECT_GT(near, median + 20.0) << target;
        }
    }
    // The counter argument is optional: a null pointer is accepted.
    EXPECT_EQ(sim.detect(nullptr), "RF analyzer (simulated)");
}

// ---- The monitor's worker, driven through a scripted analyser.

// A shape on the scripted air: `dbm` at the centre, falling `slope` dB per kHz, out to
// `half_width_hz`.
struct Bump {
    // Where bumps overlap the strongest counts, and outside all of them the air is -100 dBm. With
    // -46 dBm and a slope of 1, a point 10 kHz from the centre is at -56 dBm.
    std::int64_t centre_hz;
    std::int64_t half_width_hz;
    double dbm;
    double slope = 0.0;
};

enum class Detect { Found, Nothing, Throws, Blocks };

// What the scripted analyser does; shared by the test and every driver the monitor makes.
struct Script {
    // The test thread changes the script while the monitor's worker reads it, so both sides take
    // this lock.
    std::mutex lock;
    // Shared by all drivers of the script, so a wake-up may be meant for another driver and each
    // waiter checks its own closed_.
    std::condition_variable changed;
    // Guarded by lock.
    std::vector<Bump> air;
    Detect detect = Detect::Found;
    bool silent = false;         // sweeps return no points
    bool failing = false;        // sweeps throw
    bool blocking = false;       // sweeps wait until the driver is closed
    // Compared with `windows`, which runs from the start of the test, so a limit of 1 lets the
    // very first window sweep deliver and no later one.
    int window_limit = INT_MAX;  // window sweeps after this many return no points
    int detects = 0;
    int windows = 0;  // window sweeps asked for
    int blocked = 0;  // calls now waiting inside detect or sweep
    HzRange last_window;

    // Runs f under the lock and returns its result by value, so that a copy leaves the locked
    // part. f must not call with again: the mutex is not recursive and the thread would block
    // itself.
    template <class F>
    auto with(F f) {
        const std::scoped_lock hold(lock);
        return f();
    }
};

// Plays one analyser connection on the shared script. The script outlives the driver and keeps the
// counts over several probes, while closed_ belongs to one driver and is never reset.
class ScriptedDriver : public AnalyserDriver {
public:
    explicit ScriptedDriver(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string_view name() const override { return "Scripted"; }

    std::optional<std::string> detect(ProbeCounts* /*attempts*/) override {
        std::unique_lock hold(script_->lock);
        // Counted before the outcome is chosen, so probes that fail, throw or wait count as well.
        ++script_->detects;
        switch (script_->detect) {
            case Detect::Found:
                return "Scripted analyser 1.0";
            case Detect::Nothing:
                // The monitor takes this note into its status line when no analyser is found.
                note_ = "Scripted: nothing on the bench";
                return std::nullopt;
            case Detect::Throws:
                throw std::runtime_error("probe failed");
            case Detect::Blocks:
                _wait_closed(hold);
                return std::nullopt;
        }
        return std::nullopt;
    }

    Trace sweep(std::int64_t start_hz, std::int64_t stop_hz, int points) override {
        std::unique_lock hold(script_->lock);
        // Window and overview sweeps are told apart by their number of points alone, so POINTS and
        // OVERVIEW_POINTS must differ.
        const bool window = points == POINTS;
        if (window) {
            ++script_->windows;
            script_->last_window = {start_hz, stop_hz};
        }
        // Works for a driver that is already closed too: the wait then ends at once and the sweep
        // throws.
        if (script_->blocking) {
            _wait_closed(hold);
            throw std::runtime_error("closed");
        }
        // A closed driver must not go on delivering points, or the monitor could keep using one it
        // has dropped.
        if (closed_) throw std::runtime_error("closed");
        if (script_->failing) throw std::runtime_error("sweep failed");
        // The count was raised above, so with a limit of 1 the first sweep compares 1 > 1 and
        // delivers, and the second compares 2 > 1 and returns nothing.
        if (script_->silent || (window && script_->windows > script_->window_limit)) return {};
        Trace trace;
        // Divides by the number of gaps, so the first and last points lie on the ends of the span.
        // It needs at least two points.
        const double step = static_cast<double>(stop_hz - start_hz) / (points - 1);
        for (int i = 0; i < points; ++i) {
            const double hz = static_cast<double>(start_hz) + i * step;
            double dbm = -100.0;
            for (const Bump& bump : script_->air) {
                const double d = std::abs(hz - static_cast<double>(bump.centre_hz));
                if (d <= static_cast<double>(bump.half_width_hz)) {
                    // The slope is per kHz while d is in hertz, hence the division by 1000.
                    dbm = std::max(dbm, bump.dbm - bump.slope * d / 1000.0);
                }
            }
            trace.push_back({hz, dbm});
        }
        return trace;
    }

    // Can run on another thread while detect or sweep waits, because the wait gives up the lock.
    // Setting the flag under the lock means that a waiter cannot miss it between its check and its
    // sleep.
    void close() noexcept override {
        const std::scoped_lock hold(script_->lock);
        closed_ = true;
        script_->changed.notify_all();
    }

private:
    // Waits until closed, or 30 s so that a monitor that never closes fails instead of hanging.
    void _wait_closed(std::unique_lock<std::mutex>& hold) {
        // Tests wait for this count to know that the worker is really inside a call before they go
        // on.
        ++script_->blocked;
        script_->changed.wait_for(hold, 30s, [&] { return closed_; });
        --script_->blocked;
    }

    std::shared_ptr<Script> script_;
    bool closed_ = false;  // guarded by script_->lock
};

// Each call makes a new driver that is not closed, so a probe after a drop or a reselect starts
// afresh with the same script. The copied shared_ptr keeps the script alive as long as the
// factory.
DriverFactory scripted(std::shared_ptr<Script> script) {
    return [script] { return std::make_unique<ScriptedDriver>(script); };
}

// Short times keep the tests quick. The wedge time is 30 sweep periods, which leaves room for some
// late sweeps before an analyser counts as stalled.
constexpr MonitorTiming FAST = {.sweep_period_s = 0.01, .wedge_s = 0.3, .reprobe_s = 0.05};
constexpr auto DEADLINE = 30s;  // generous: the machine may be busy

// The long deadline is used up only when the condition never comes true; otherwise the wait ends
// within about 5 ms of it.
bool wait_for(const std::function<bool()>& done) { return poll_until(DEADLINE, 5ms, done); }

// Looks up one channel in a fresh state and returns a copy of its report. The result is empty
// while the channel has no report, so callers that dereference it directly must have seen a report
// before.
std::optional<ChannelReport> report_of(const RFMonitor& monitor, std::int64_t hz) {
    const RFState state = monitor.get_rf();
    const auto found = state.channels->find(frequency_key(hz));
    if (found == state.channels->end()) return std::nullopt;
    return found->second;
}

// Own carrier -40 dBm over +-60 kHz at 500.0 MHz and a peaked -46 dBm signal 180 kHz above.
std::vector<Bump> interfered_air() {
    // The margin is -40 - -46 = 6 dB, under the minimum of 10, so this air is an interference
    // risk.
    return {{F0, khz(60), -40.0}, {F0 + khz(180), khz(10), -46.0, 1.0}};
}

TEST(RFMonitor, ReportsAnInterfererFromTheSecondSweepOfItsWindow) {
    auto script = std::make_shared<Script>();
    script->air = interfered_air();
    script->window_limit = 1;  // later window sweeps come back empty: the report stays
    RFMonitor monitor(false, {scripted(script)}, FAST);
    // Zero, negative, NaN, huge and repeated values are dropped; fractions cut to whole hertz.
    monitor.set_targets(std::vector<double>{0.0, -5.0, std::nan(""), 1e300, F0 + 0.7, F0 + 0.2});
    monitor.start();

    ASSERT_TRUE(wait_for([&] { return report_of(monitor, F0).has_value(); }));
    // The window spans F0 alone, which also shows that the unusable targets above were dropped.
    EXPECT_EQ(script->with([&] { return script->last_window; }),
              (HzRange{F0 - khz(400), F0 + khz(400)}));
    const RFState state = monitor.get_rf();
    EXPECT_TRUE(state.present);
    EXPECT_EQ(state.backend, "Scripted");
    EXPECT_EQ(state.info, "Scripted analyser 1.0");
    EXPECT_EQ(state.status, "connected: Scripted analyser 1.0");
    ChannelReport first = *report_of(monitor, F0);
    EXPECT_EQ(first.risk, Risk::Clear);  // held back after one sweep
    ASSERT_EQ(first.interferers.size(), 1u);
    // The 300 points of 499.6-500.4 MHz lie 2.676 kHz apart; the one nearest 500.18 MHz is
    // at most 1.34 kHz off, so 1.34 dB under the -46 dBm peak at most.
    EXPECT_NEAR(first.interferers[0].offset_khz, 180.0, 1.5);
    EXPECT_NEAR(first.interferers[0].level_db, -46.0, 1.5);
    EXPECT_EQ(first.peak_db, -40.0);
    // About 52 of the 300 points are raised, far from half, so the median stays exactly at the
    // air's -100 dBm.
    EXPECT_EQ(first.floor_db, -100.0);
    // Between 6 dB and about 7.4 dB, depending on how near a point comes to the signal's tip.
    EXPECT_LT(first.margin_db, 10.0);
    EXPECT_EQ(first.spectrum.size(), 43u);  // 300 points thinned by 7
    // The alarm follows the risk that is shown, so it waits for the second sweep as well.
    EXPECT_FALSE(raises_rfint(first));

    // From here on window sweeps bring points again, so the risk can be seen twice in a row.
    script->with([&] { script->window_limit = INT_MAX; });
    ASSERT_TRUE(wait_for([&] { return report_of(monitor, F0)->risk == Risk::Interference; }));
    const Json reply = rf_json(monitor.get_rf());
    const Json& channel = reply["channels"]["500.000 MHz"];
    EXPECT_EQ(channel["risk"], "interference");
    EXPECT_EQ(channel["peak_db"], -40.0);
    EXPECT_TRUE(channel["interferers"][0]["offset_khz"].is_number());
    EXPECT_EQ(channel["spectrum"].size(), 43u);
    EXPECT_TRUE(raises_rfint(*report_of(monitor, F0)));
}

TEST(RFMonitor, IntermodFoundUnlessHighDensityAndStaleReportsGo) {
    auto script = std::make_shared<Script>();
    // Own carriers at 500.0 and 500.3 MHz and a -60 dBm product at 2 * 500.0 - 500.3.
    script->air = {
        {F0, khz(60), -40.0}, {F0 + khz(300), khz(60), -40.0}, {F0 - khz(300), khz(20), -60.0}};
    RFMonitor monitor(false, {scripted(script)}, FAST);
    // Given in descending order on purpose; both channels lie 300 kHz apart and share the window
    // 499.6-500.7 MHz.
    monitor.set_targets(std::vector<std::int64_t>{F0 + khz(300), F0});
    monitor.start();

    ASSERT_TRUE(wait_for([&] {
        const auto report = report_of(monitor, F0);
        return report && report->risk == Risk::Intermod;
    }));
    const ChannelReport hit = *report_of(monitor, F0);
    ASSERT_EQ(hit.intermod.size(), 1u);
    // Exact although no point falls on 499.7 MHz, the 300 points being about 3.68 kHz apart: the
    // offset is that of the computed product, not of the point where it was seen.
    EXPECT_EQ(hit.intermod[0].offset_khz, -300.0);
    EXPECT_EQ(hit.intermod[0].level_db, -60.0);
    EXPECT_GE(hit.margin_db, 10.0);  // the product is also an interferer, but a weak one
    // The product at 499.7 MHz is 600 kHz away, outside this channel's guard band, and the air at
    // the other product, 500.6 MHz, is quiet.
    EXPECT_EQ(report_of(monitor, F0 + khz(300))->risk, Risk::Clear);

    monitor.set_hd(true);
    // Read after the switch to High Density. The count rises when a sweep starts, so at seen + 3
    // the sweeps seen + 1 and seen + 2 have returned, and the report no longer comes from before
    // the switch.
    const int seen = script->with([&] { return script->windows; });
    ASSERT_TRUE(
        wait_for([&] { return script->with([&] { return script->windows; }) >= seen + 3; }));
    // The signal is still an interferer, but its margin of 20 dB is enough, so without the product
    // search no risk is left.
    EXPECT_EQ(report_of(monitor, F0)->risk, Risk::Clear);
    EXPECT_TRUE(report_of(monitor, F0)->intermod.empty());

    monitor.set_targets(std::vector<std::int64_t>{F0});
    ASSERT_TRUE(wait_for([&] { return !report_of(monitor, F0 + khz(300)).has_value(); }));
    monitor.set_targets(std::vector<std::int64_t>{});
    ASSERT_TRUE(wait_for([&] { return monitor.get_rf().channels->empty(); }));
    const auto overview = monitor.get_scan().overview;
    // Compares the pointers: a new overview object shows that the band is still swept when there
    // are no channels.
    ASSERT_TRUE(wait_for([&] { return monitor.get_scan().overview != overview; }));
}

TEST(RFMonitor, ProbeFailuresBecomeTheStatusLine) {
    struct Case {
        const char* what;
        std::vector<Detect> drivers;
        const char* status;
    };
    // Each driver adds its part in order, joined by a semicolon. A probe that throws is reported
    // by the type of its exception, not by its message.
    const Case cases[] = {
        {"no driver at all", {}, "no analyzer found on USB"},
        {"a note and a failure, in probe order",
         {Detect::Nothing, Detect::Throws},
         "Scripted: nothing on the bench; Scripted: std::runtime_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DriverFactory> factories;
        for (Detect detect : c.drivers) {
            auto script = std::make_shared<Script>();
            script->detect = detect;
            factories.push_back(scripted(script));
        }
        RFMonitor monitor(false, factories, FAST);
        monitor.set_targets(std::vector<std::int64_t>{F0});
        // The status stays "starting" until the first probe ends, so the wait below can use its
        // change as the signal.
        EXPECT_EQ(monitor.get_rf().status, "starting");
        monitor.start();
        ASSERT_TRUE(wait_for([&] { return monitor.get_rf().status != "starting"; }));
        const RFState state = monitor.get_rf();
        EXPECT_EQ(state.status, c.status);
        EXPECT_FALSE(state.present);
        EXPECT_TRUE(state.channels->empty());
        EXPECT_EQ(monitor.get_scan().overview, nullptr);
        EXPECT_EQ(monitor.level_at(F0), std::nullopt);
    }
}

// Sweeps that bring no points for longer than the wedge time drop the analyser, also when
// there is no channel to look at and only the overview is swept.
TEST(RFMonitor, StalledAnalyserIsDroppedAndProbedAgainKeepingTheOverview) {
    for (const bool with_channel : {true, false}) {
        SCOPED_TRACE(with_channel ? "with a channel" : "overview only");
        auto script = std::make_shared<Script>();
        script->air = interfered_air();
        RFMonitor monitor(false, {scripted(script)}, FAST);
        if (with_channel) monitor.set_targets(std::vector<std::int64_t>{F0});
        monitor.start();
        // Waits for good results first, so that the checks below can tell what is dropped from
        // what is kept.
        ASSERT_TRUE(wait_for([&] {
            return monitor.get_scan().overview && (!with_channel || report_of(monitor, F0));
        }));

        // Both are set under one lock, so the worker cannot stall, probe successfully again and
        // overwrite the status in between.
        script->with([&] {
            script->silent = true;
            script->detect = Detect::Blocks;  // the next probe waits, keeping the status
        });
        // A blocked call can only be the second detect, since sweeps do not block here. The
        // analyser has been dropped by then and the state holds still while it is checked.
        ASSERT_TRUE(wait_for([&] { return script->with([&] { return script->blocked; }) == 1; }));
        const RFState state = monitor.get_rf();
        EXPECT_EQ(state.status, "analyzer stopped responding \u2014 reconnecting\u2026");
        EXPECT_FALSE(state.present);
        EXPECT_TRUE(state.channels->empty());
        EXPECT_NE(monitor.get_scan().overview, nullptr);
        // The first probe and the one now waiting. The count can be exact because the worker
        // cannot probe again before that one returns.
        EXPECT_EQ(script->with([&] { return script->detects; }), 2);
    }
}

TEST(RFMonitor, ThreeFailedPassesDropResultsAndOverview) {
    auto script = std::make_shared<Script>();
    script->air = interfered_air();
    RFMonitor monitor(false, {scripted(script)}, FAST);
    monitor.set_targets(std::vector<std::int64_t>{F0});
    monitor.start();
    ASSERT_TRUE(wait_for([&] { return report_of(monitor, F0).has_value(); }));
    ASSERT_NE(monitor.get_scan().overview, nullptr);

    script->with([&] { script->failing = true; });
    // Unlike a stall, which keeps the last overview, sweeps that throw end up removing it too.
    ASSERT_TRUE(wait_for([&] { return monitor.get_scan().overview == nullptr; }));
    EXPECT_TRUE(monitor.get_rf().channels->empty());
    // The monitor goes on probing after the failures and does not give up.
    ASSERT_TRUE(wait_for([&] { return script->with([&] { return script->detects; }) >= 2; }));
}

// A poll never waits for a sweep or a probe, and stopping ends the worker promptly when it is
// inside either: stop closes the driver, which cuts the call short.
TEST(RFMonitor, PollsDoNotWaitAndStoppingCutsASweepOrProbeShort) {
    for (const bool in_probe : {false, true}) {
        SCOPED_TRACE(in_probe ? "inside detect" : "inside sweep");
        auto script = std::make_shared<Script>();
        // Exactly one of the two calls blocks in each round, so the worker is stuck at a known
        // place.
        script->detect = in_probe ? Detect::Blocks : Detect::Found;
        script->blocking = !in_probe;
        // Held by pointer so that the test can choose the moment of destruction and time it.
        auto monitor = std::make_unique<RFMonitor>(false, std::vector{scripted(script)}, FAST);
        monitor->start();
        ASSERT_TRUE(wait_for([&] { return script->with([&] { return script->blocked; }) == 1; }));

        const double polled = monotonic_seconds();
        monitor->set_targets(std::vector<std::int64_t>{F0});
        monitor->set_hd(true);
        monitor->set_overview_band(khz(470000), khz(700000));
        (void)monitor->get_rf();
        (void)monitor->get_scan();
        (void)monitor->level_at(F0);
        // The blocked call would last up to 30 s, so a setter or getter that waited for it would
        // go far past this limit.
        EXPECT_LT(monotonic_seconds() - polled, 1.0);

        const double stopping = monotonic_seconds();
        // The destructor has to close the driver to get the worker out. The limit of 5 s lies well
        // under the driver's own 30 s, so a wait that merely ran out would fail.
        monitor.reset();
        EXPECT_LT(monotonic_seconds() - stopping, 5.0);
        // The worker has left the driver's call by the time the destructor returns.
        EXPECT_EQ(script->with([&] { return script->blocked; }), 0);
    }
}

TEST(RFMonitor, ReselectClosesTheAnalyserMidSweepAndProbesAgain) {
    auto script = std::make_shared<Script>();
    script->blocking = true;
    RFMonitor monitor(false, {scripted(script)}, FAST);
    monitor.start();
    ASSERT_TRUE(wait_for([&] { return script->with([&] { return script->blocked; }) == 1; }));
    monitor.reselect();
    // Checked without waiting: the analyser must count as gone as soon as reselect returns.
    EXPECT_FALSE(monitor.get_rf().present);
    ASSERT_TRUE(wait_for([&] { return script->with([&] { return script->detects; }) >= 2; }));
    // Sweeps still block here, so an analyser counts as present once detect succeeds, before a
    // sweep has finished.
    ASSERT_TRUE(wait_for([&] { return monitor.get_rf().present; }));
}

TEST(RFMonitor, SimulatedMonitorSweepsTheBandItIsGiven) {
    RFMonitor monitor(true);
    monitor.set_targets(std::vector<std::int64_t>{507150000, 561400000});
    // The default band must stay in force; the overview's band is checked against it below.
    monitor.set_overview_band(600, 500);  // ignored: high not above low
    monitor.start();
    monitor.start();  // a second start does nothing
    // The channels are 54.25 MHz apart, so each has a window of its own and two sweeps are needed.
    ASSERT_TRUE(wait_for([&] { return monitor.get_rf().channels->size() == 2; }));
    const RFState state = monitor.get_rf();
    EXPECT_TRUE(state.present);
    EXPECT_EQ(state.backend, "simulated");
    EXPECT_EQ(state.info, "RF analyzer (simulated)");
    EXPECT_EQ(state.status, "simulated (no analyzer plugged in)");
    for (const auto& [key, report] : *state.channels) {
        SCOPED_TRACE(key);
        EXPECT_GT(report.peak_db, report.floor_db);
        EXPECT_EQ(report.spectrum.size(), 43u);
    }
    const ScanState scan = monitor.get_scan();
    ASSERT_NE(scan.overview, nullptr);
    EXPECT_EQ(scan.overview->band, DEFAULT_BAND);
    EXPECT_EQ(scan.overview->pts.size(), static_cast<std::size_t>(OVERVIEW_POINTS));
    // The frequencies in an overview are whole hertz, so both ends can be compared exactly with
    // the band.
    EXPECT_EQ(scan.overview->pts.front().first, DEFAULT_BAND.lo);
    EXPECT_EQ(scan.overview->pts.back().first, DEFAULT_BAND.hi);
    EXPECT_TRUE(monitor.level_at(507150000).has_value());
    const Json json = scan_json(scan);
    EXPECT_EQ(json["overview"]["band"], Json::array({470000000, 608000000}));
    EXPECT_EQ(json["overview"]["pts"].size(), static_cast<std::size_t>(OVERVIEW_POINTS));
    // Each point is written as an array whose first element is its frequency in hertz.
    EXPECT_EQ(json["overview"]["pts"][0][0], 470000000);

    // A new band is taken up while the monitor runs. An overview of the old band may still be the
    // latest one for a while, so the test polls for the new one.
    monitor.set_overview_band(khz(470000), khz(698000));
    ASSERT_TRUE(wait_for([&] {
        const auto overview = monitor.get_scan().overview;
        return overview && overview->band == HzRange{khz(470000), khz(698000)};
    }));
}

}  // namespace
}  // namespace qv::rf
