// rf/rf_monitor.cpp: the RF monitor's worker, the interference analysis and the JSON forms of
// its results.
#include "rf/rf_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "rf/rf_monitor_internal.hpp"
#include "rf/sim_driver.hpp"
#include "rf/usband_internal.hpp"

namespace qv::rf {

namespace {

// Runs a worker thread that finds a spectrum analyser, sweeps it and turns the traces into
// interference reports per channel. Each pass opens a driver if none is held, takes a wide
// overview sweep and then sweeps one window of channels, so several windows are refreshed in turn
// over several passes. Results go out as shared pointers swapped under lock_, and readers copy
// those pointers. Drivers are closed outside lock_, because closing is what ends a sweep in
// progress. The free functions hold the analysis and keep no state of their own.
constexpr const char* STALLED_TEXT = "analyzer stopped responding \u2014 reconnecting\u2026";

// Rounds to one decimal with halves away from zero: -72.25 becomes -72.3.
double _round1(double value) { return std::round(value * 10.0) / 10.0; }

// The median of the levels (the mean of the two middle ones for an even count); not empty.
double _median(std::vector<double> levels) {
    // Sorting touches the by-value copy alone, so the caller's order survives.
    std::sort(levels.begin(), levels.end());
    const std::size_t mid = levels.size() / 2;
    if (levels.size() % 2 == 1) return levels[mid];
    return (levels[mid - 1] + levels[mid]) / 2.0;
}

Json _signals_json(const std::vector<OffsetLevel>& signals) {
    Json out = Json::array();
    for (const OffsetLevel& signal : signals) {
        out.push_back({{"offset_khz", signal.offset_khz}, {"level_db", signal.level_db}});
    }
    return out;
}

}  // namespace

// With no default case a compiler can flag a Risk value that is left out; Clear and an
// out-of-range value both reach the last return.
std::string_view risk_text(Risk risk) {
    switch (risk) {
        case Risk::Interference:
            return "interference";
        case Risk::Intermod:
            return "intermod";
        case Risk::Clear:
            break;
    }
    return "clear";
}

// Rounds to the nearest kHz by adding 500 before the division: 470125499 Hz gives "470.125 MHz"
// and 470125500 Hz gives "470.126 MHz". Frequencies that round to the same kHz therefore share one
// key in the results and in the risk hold.
std::string frequency_key(std::int64_t hz) {
    const long long khz = (static_cast<long long>(hz) + 500) / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%03lld MHz", khz / 1000, khz % 1000);
    return text;
}

// Judges each target against one trace. A signal is a level at least over_floor_db above the
// median. Signals beyond the occupied width but inside the guard band, and away from known
// carriers, are interferers; computed products count as intermod only where the trace really shows
// a signal. Distances are in Hz and the limits in kHz, hence the factor of 1000.
std::map<std::int64_t, ChannelReport> analyze_window(
    const Trace& trace, const std::vector<std::int64_t>& targets_hz,
    const std::vector<std::int64_t>& intermod_hz,
    const std::optional<std::vector<std::int64_t>>& others_hz, const WindowLimits& limits) {
    std::map<std::int64_t, ChannelReport> out;
    // No trace means no reports, so _sweep leaves the earlier ones in place; it also meets the
    // need of _median for at least one level.
    if (trace.empty()) return out;
    // Products in order, so that each channel looks only at those in its guard band.
    std::vector<std::int64_t> sorted_products;
    // The binary search below needs ascending products. A list that is already sorted is used
    // where it stands, without a copy.
    const std::vector<std::int64_t>* products = &intermod_hz;
    if (!std::is_sorted(intermod_hz.begin(), intermod_hz.end())) {
        sorted_products = intermod_hz;
        std::sort(sorted_products.begin(), sorted_products.end());
        products = &sorted_products;
    }
    std::vector<double> levels;
    levels.reserve(trace.size());
    for (const TracePoint& point : trace) levels.push_back(point.dbm);
    // The median serves as the noise floor because a few strong carriers hardly move it: levels of
    // -101, -100, -100, -99 and -40 give -100.
    const double floor = _median(std::move(levels));
    const double signal_from = floor + limits.over_floor_db;
    const std::int64_t occ = limits.occupied_khz * 1000;
    const std::int64_t guard = limits.guard_khz * 1000;
    // _sweep passes its full target list here, so a carrier belonging to a neighbouring window is
    // not taken for an interferer.
    const std::vector<std::int64_t>& others = others_hz ? *others_hz : targets_hz;
    const auto coordinated = [&](double hz) {
        return std::any_of(others.begin(), others.end(), [&](std::int64_t other) {
            return std::abs(hz - static_cast<double>(other)) <= static_cast<double>(occ);
        });
    };
    // The strongest level within occ of `hz`, inclusive.
    const auto strongest_near = [&](double hz) {
        std::optional<double> best;
        for (const TracePoint& point : trace) {
            if (std::abs(point.hz - hz) <= static_cast<double>(occ)) {
                best = std::max(best.value_or(point.dbm), point.dbm);
            }
        }
        return best;
    };
    for (std::int64_t target : targets_hz) {
        const auto f = static_cast<double>(target);
        std::vector<TracePoint> candidates;
        for (const TracePoint& point : trace) {
            const double d = std::abs(point.hz - f);
            // The lower bound is exclusive and the upper one inclusive. With an occupied width of
            // 100 kHz and a guard of 400 kHz, a point 100 kHz away belongs to the channel itself
            // and one 400 kHz away still counts.
            if (d > static_cast<double>(occ) && d <= static_cast<double>(guard) &&
                point.dbm >= signal_from && !coordinated(point.hz)) {
                candidates.push_back(point);
            }
        }
        // The grouping below compares neighbours, so the points must be in ascending frequency.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const TracePoint& a, const TracePoint& b) { return a.hz < b.hz; });
        // Points less than occ apart are one signal, reported at its strongest point.
        std::vector<OffsetLevel> interferers;
        for (std::size_t first = 0; first < candidates.size();) {
            std::size_t best = first;
            std::size_t next = first + 1;
            // The gap is measured to the previous point, not to the first, so a broad signal stays
            // whole. With a width of 100 kHz, points at +150, +240 and +330 kHz form one group
            // although its ends are 180 kHz apart.
            while (next < candidates.size() &&
                   candidates[next].hz - candidates[next - 1].hz <= static_cast<double>(occ)) {
                if (candidates[next].dbm > candidates[best].dbm) best = next;
                ++next;
            }
            interferers.push_back(
                {_round1((candidates[best].hz - f) / 1000.0), _round1(candidates[best].dbm)});
            first = next;
        }
        std::stable_sort(
            interferers.begin(), interferers.end(),
            [](const OffsetLevel& a, const OffsetLevel& b) { return a.level_db > b.level_db; });
        // Cut after the sort by level, so the three strongest remain and interferers[0], used for
        // the margin, is the strongest of them.
        if (interferers.size() > 3) interferers.resize(3);

        ChannelReport report;
        for (auto it = std::lower_bound(products->begin(), products->end(), target - guard);
             it != products->end() && *it <= target + guard; ++it) {
            const std::int64_t product = *it;
            if (coordinated(static_cast<double>(product))) continue;
            // Takes the strongest point within the occupied width of the product; if the trace has
            // no point there, the product is skipped.
            const std::optional<double> level = strongest_near(static_cast<double>(product));
            if (level && *level >= signal_from) {
                report.intermod.push_back(
                    {_round1(static_cast<double>(product - target) / 1000.0), _round1(*level)});
            }
        }
        // With no trace point near the target the peak falls back to the floor, which gives a
        // margin of 0 when there are no interferers either.
        const double peak = strongest_near(f).value_or(floor);
        // The margin is measured against the strongest interferer, or the floor without one. A
        // peak of -50 over a floor of -100 gives 50; an interferer at -70 brings that down to 20.
        report.margin_db = _round1(peak - (interferers.empty() ? floor : interferers[0].level_db));
        // Interference outranks intermod. An interferer that leaves enough margin is still listed
        // but does not raise the risk by itself.
        if (!interferers.empty() && report.margin_db < limits.min_margin_db) {
            report.risk = Risk::Interference;
        } else if (!report.intermod.empty()) {
            report.risk = Risk::Intermod;
        }
        report.peak_db = _round1(peak);
        report.floor_db = _round1(floor);
        report.interferers = std::move(interferers);
        out.emplace(target, std::move(report));
    }
    return out;
}

// Returns the level of the nearest overview point, which needs pts in ascending frequency. A
// frequency beyond either end takes the end point's level, and a tie goes to the lower point: 150
// between 100 and 200 takes the level at 100.
std::optional<double> level_at(const OverviewTrace& overview, std::int64_t hz) {
    const auto& pts = overview.pts;
    if (pts.empty()) return std::nullopt;
    const auto above = std::lower_bound(pts.begin(), pts.end(), hz,
                                        [](const std::pair<std::int64_t, double>& point,
                                           std::int64_t x) { return point.first < x; });
    if (above == pts.begin()) return above->second;
    if (above == pts.end()) return pts.back().second;
    const auto below = std::prev(above);
    return (hz - below->first <= above->first - hz) ? below->second : above->second;
}

bool raises_rfint(const ChannelReport& report) { return report.risk != Risk::Clear; }

Json report_json(const ChannelReport& report) {
    return {{"peak_db", report.peak_db},
            {"floor_db", report.floor_db},
            {"margin_db", report.margin_db},
            {"interferers", _signals_json(report.interferers)},
            {"intermod", _signals_json(report.intermod)},
            {"risk", risk_text(report.risk)},
            {"spectrum", report.spectrum}};
}

Json rf_json(const RFState& state) {
    Json channels = Json::object();
    // A state without a channel map still yields an empty object, not null.
    if (state.channels) {
        for (const auto& [key, report] : *state.channels) channels[key] = report_json(report);
    }
    return {{"present", state.present},
            {"info", state.info},
            {"status", state.status},
            {"backend", state.backend},
            {"channels", std::move(channels)}};
}

Json overview_json(const OverviewTrace& overview) {
    Json pts = Json::array();
    for (const auto& [hz, dbm] : overview.pts) pts.push_back({hz, dbm});
    return {{"band", {overview.band.lo, overview.band.hi}},
            {"lo", overview.lo},
            {"hi", overview.hi},
            {"pts", std::move(pts)}};
}

Json scan_json(const ScanState& state) {
    return {{"present", state.present},
            {"backend", state.backend},
            {"status", state.status},
            {"overview", state.overview ? overview_json(*state.overview) : Json(nullptr)}};
}

// Groups sorted, distinct frequencies into sweep windows. A gap of up to twice window_hz joins the
// current window, since the padded ranges would touch or overlap anyway. With 500 kHz of padding,
// 470.0, 470.9 and 472.5 MHz give the windows 469.5-471.4 and 472.0-473.0 MHz. Empty input gives
// no windows.
std::vector<Window> _cluster(std::vector<std::int64_t> freqs_hz, std::int64_t window_hz) {
    std::sort(freqs_hz.begin(), freqs_hz.end());
    freqs_hz.erase(std::unique(freqs_hz.begin(), freqs_hz.end()), freqs_hz.end());
    std::vector<Window> windows;
    for (std::int64_t hz : freqs_hz) {
        if (windows.empty() || hz - windows.back().targets.back() > 2 * window_hz) {
            windows.push_back({.targets = {}});
        }
        windows.back().targets.push_back(hz);
    }
    for (Window& window : windows) {
        window.start_hz = window.targets.front() - window_hz;
        window.stop_hz = window.targets.back() + window_hz;
    }
    return windows;
}

// Joins the T2O3 and T3O3 lists into one ascending list without repeats, since the same frequency
// can be reached in both ways. A low end of zero or less is raised to 1 Hz.
std::vector<std::int64_t> _intermod_products(const std::vector<std::int64_t>& carriers_hz,
                                             std::int64_t lo_hz, std::int64_t hi_hz) {
    Spacing third_order;  // only the guards' being non-zero matters here
    third_order.im[static_cast<std::size_t>(ImOrder::T2O3)] = 1;
    third_order.im[static_cast<std::size_t>(ImOrder::T3O3)] = 1;
    const ProductLists lists =
        _existing_products(carriers_hz, third_order, std::max<std::int64_t>(1, lo_hz), hi_hz);
    std::vector<std::int64_t> products = lists[static_cast<std::size_t>(ImOrder::T2O3)];
    const auto& three = lists[static_cast<std::size_t>(ImOrder::T3O3)];
    products.insert(products.end(), three.begin(), three.end());
    std::sort(products.begin(), products.end());
    products.erase(std::unique(products.begin(), products.end()), products.end());
    return products;
}

// Finds the products 2a - b and a + b - c that matter to one window and keeps the lowest per 1 kHz
// bucket. The result is thus bounded by the width of the window, not by the number of carrier
// combinations, and comes out ascending. Fewer than two carriers, no targets or a negative guard
// give an empty list.
std::vector<std::int64_t> _window_intermod(std::vector<std::int64_t> carriers_hz,
                                           std::vector<std::int64_t> window_targets_hz,
                                           std::int64_t guard_hz, std::int64_t occupied_hz) {
    std::vector<std::int64_t>& c = carriers_hz;
    std::vector<std::int64_t>& w = window_targets_hz;
    std::sort(c.begin(), c.end());
    std::sort(w.begin(), w.end());
    if (c.size() < 2 || w.empty() || guard_hz < 0) return {};
    constexpr std::int64_t BUCKET_HZ = 1000;
    const std::int64_t lo = std::max<std::int64_t>(1, w.front() - guard_hz);
    const std::int64_t hi = w.back() + guard_hz;
    if (hi < lo) return {};
    // Whether a product at `p` can be found in this window's sweep, exactly.
    const auto wanted = [&](std::int64_t p) {
        return _near(w, p, guard_hz) && !_near(c, p, occupied_hz);
    };
    // Each 1 kHz bucket of the window: none of it wanted (0), all of it (1), or some (2).
    const std::size_t buckets = static_cast<std::size_t>((hi - lo) / BUCKET_HZ + 1);
    std::vector<char> kind(buckets);
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::int64_t b0 = lo + static_cast<std::int64_t>(b) * BUCKET_HZ;
        // The last bucket is clipped to hi: a range of 2500 Hz has three buckets, the third
        // covering offsets 2000 to 2500.
        const std::int64_t b1 = std::min(hi, b0 + BUCKET_HZ - 1);
        const bool near_window = _any_in(w, b0 - guard_hz, b1 + guard_hz);
        if (!near_window || _any_in(c, b1 - occupied_hz, b0 + occupied_hz)) continue;  // own
        const bool touches_own = _any_in(c, b0 - occupied_hz, b1 + occupied_hz);
        const bool whole_window = _any_in(w, b1 - guard_hz, b0 + guard_hz);
        // Kind 1 spares keep the exact test for products in that bucket; just the buckets on a
        // boundary, kind 2, pay for it.
        kind[b] = !touches_own && whole_window ? 1 : 2;
    }
    // As the largest possible value, NONE marks an empty bucket and also loses to the first
    // product compared with it.
    constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> lowest(buckets, NONE);
    const auto keep = [&](std::int64_t p) {
        if (p < lo || p > hi) return;
        const auto b = static_cast<std::size_t>((p - lo) / BUCKET_HZ);
        // The cheap rejections come first, because this runs once per carrier combination in
        // range. The bucket is updated after the exact test, so an unwanted lower product cannot
        // displace a wanted one.
        if (kind[b] == 0 || p >= lowest[b]) return;
        if (kind[b] == 2 && !wanted(p)) return;
        lowest[b] = p;
    };
    const auto from = [&](std::int64_t x) { return std::lower_bound(c.begin(), c.end(), x); };
    const std::size_t n = c.size();
    for (std::size_t i = 0; i < n; ++i) {  // 2a - b lands in [lo, hi] for b in [2a - hi, 2a - lo]
        // Walks just the carriers that can land in the window. For a at 471.0 MHz and a window of
        // 470.0-470.5 MHz, b must lie in 471.5-472.0 MHz.
        for (auto it = from(2 * c[i] - hi); it != c.end() && *it <= 2 * c[i] - lo; ++it) {
            // Pairing a carrier with itself would give 2a - a, which is the carrier and not a
            // product.
            if (it - c.begin() != static_cast<std::ptrdiff_t>(i)) keep(2 * c[i] - *it);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {  // a + b - c, c in [a + b - hi, a + b - lo]
        // Starting at i + 1 visits each pair once, as a + b equals b + a. Carriers at 470.0, 470.4
        // and 471.0 MHz give, among others, 470.0 + 470.4 - 471.0 = 469.4 MHz.
        for (std::size_t j = i + 1; j < n; ++j) {
            const std::int64_t sum = c[i] + c[j];
            for (auto it = from(sum - hi); it != c.end() && *it <= sum - lo; ++it) {
                const auto k = static_cast<std::size_t>(it - c.begin());
                // Subtracting one of the two summed carriers would just give back the other.
                if (k != i && k != j) keep(sum - *it);
            }
        }
    }
    std::vector<std::int64_t> out;
    for (const std::int64_t p : lowest) {
        if (p != NONE) out.push_back(p);
    }
    return out;
}

// Scales levels to 0-100 between the trace's own lowest and highest, so values from different
// traces are not comparable. It picks single points at a fixed step and does not look for peaks in
// between.
std::vector<int> _downsample(const Trace& trace, std::size_t n) {
    std::vector<int> out;
    if (trace.empty() || n == 0) return out;
    const auto [low, high] =
        std::minmax_element(trace.begin(), trace.end(),
                            [](const TracePoint& a, const TracePoint& b) { return a.dbm < b.dbm; });
    const double lo = low->dbm;
    // A flat trace would divide by zero; a span of 1 turns it into zeros.
    const double span = high->dbm - lo == 0.0 ? 1.0 : high->dbm - lo;
    // Rounding the step up can give fewer than n values: 450 points with n at 100 use a step of 5
    // and give 90.
    const std::size_t step = std::max<std::size_t>(1, (trace.size() + n - 1) / n);
    for (std::size_t i = 0; i < trace.size() && out.size() < n; i += step) {
        out.push_back(static_cast<int>(std::lround((trace[i].dbm - lo) / span * 100.0)));
    }
    return out;
}

// Needs a trace with at least one point, which _sweep checks first. The order of the trace is
// kept, and level_at depends on it being ascending.
OverviewTrace _overview_of(const Trace& trace, HzRange band) {
    OverviewTrace overview{.band = band};
    overview.lo = trace.front().dbm;
    overview.hi = trace.front().dbm;
    overview.pts.reserve(trace.size());
    for (const TracePoint& point : trace) {
        overview.lo = std::min(overview.lo, point.dbm);
        overview.hi = std::max(overview.hi, point.dbm);
        overview.pts.emplace_back(std::llround(point.hz), _round1(point.dbm));
    }
    overview.lo = _round1(overview.lo);
    overview.hi = _round1(overview.hi);
    return overview;
}

// Holds a risk back until the same kind has been seen RISK_HOLD_SWEEPS times in a row for the
// channel; clear takes effect at once. If the limit were 3, two interference results followed by
// three intermod results would give clear four times and then intermod, as a change of kind
// restarts the count at 1.
Risk _hold_risk(RiskHold& hold, const std::string& key, Risk raw) {
    if (raw == Risk::Clear) {
        hold[key] = {Risk::Clear, 0};
        return Risk::Clear;
    }
    auto& [last, count] = hold[key];  // a new entry is ("clear", 0)
    count = last == raw ? count + 1 : 1;
    last = raw;
    return count < RISK_HOLD_SWEEPS ? Risk::Clear : raw;
}

// results_ starts as an empty map and not as null, because _sweep copies *results_ without a
// check; _drop keeps to the same rule.
RFMonitor::RFMonitor(bool simulate, std::vector<DriverFactory> drivers, MonitorTiming timing)
    : simulate_(simulate),
      factories_(std::move(drivers)),
      timing_(timing),
      results_(std::make_shared<const ChannelReports>()) {}

RFMonitor::~RFMonitor() { stop(); }

// Does nothing while a worker is running. life_lock_ keeps start and stop from handling worker_ at
// the same time.
void RFMonitor::start() {
    const std::scoped_lock life(life_lock_);
    if (worker_.joinable() && !worker_.get_stop_token().stop_requested()) return;
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

// Requests the stop, detaches the driver under lock_, closes it and then joins. lock_ must be free
// by the join, since the worker takes it to finish its pass, and closing first is what gets a
// blocked sweep or probe to return.
void RFMonitor::stop() {
    const std::scoped_lock life(life_lock_);
    worker_.request_stop();  // before taking the driver: the worker checks it when opening one
    std::shared_ptr<AnalyserDriver> driver;
    std::shared_ptr<AnalyserDriver> probing;
    {
        const std::scoped_lock hold(lock_);
        driver = std::exchange(driver_, nullptr);
        // Copied, not taken: _open clears probing_ itself once detect returns.
        probing = probing_;
        present_ = false;
    }
    if (driver) driver->close();  // a sweep in progress fails and the worker sees the stop
    if (probing) probing->close();
    if (worker_.joinable()) worker_.join();
}

// Takes the analyser away so that the worker's next pass looks for one again. A sweep in progress
// may fail through this, which _pass counts as a failed pass. A pausing worker is not woken, so
// the new search starts after the pause.
void RFMonitor::reselect() {
    std::shared_ptr<AnalyserDriver> driver;
    {
        const std::scoped_lock hold(lock_);
        driver = std::exchange(driver_, nullptr);
        present_ = false;
    }
    if (driver) driver->close();  // the worker's own copy stays valid until its sweep returns
}

// Keeps frequencies from 1 Hz to MAX_TARGET_HZ, sorted and without repeats, and makes the lowest
// the victim handed to the simulated driver. The list is prepared before lock_ is taken, and a
// sweep already under way goes on with its old copy.
void RFMonitor::set_targets(const std::vector<std::int64_t>& freqs_hz) {
    std::vector<std::int64_t> targets;
    targets.reserve(freqs_hz.size());
    for (std::int64_t hz : freqs_hz) {
        if (hz > 0 && hz <= MAX_TARGET_HZ) targets.push_back(hz);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    std::optional<std::int64_t> victim;
    if (!targets.empty()) victim = targets.front();
    const std::scoped_lock hold(lock_);
    targets_ = std::move(targets);
    victim_ = victim;
}

// Drops fractions of a hertz, so 470125000.9 becomes 470125000, and leaves the sorting and removal
// of repeats to the integer overload.
void RFMonitor::set_targets(const std::vector<double>& freqs_hz) {
    std::vector<std::int64_t> whole;
    whole.reserve(freqs_hz.size());
    for (double hz : freqs_hz) {
        // Also false for NaN; anything larger than MAX_TARGET_HZ is dropped before the cast.
        if (hz >= 1.0 && hz <= static_cast<double>(MAX_TARGET_HZ)) {
            whole.push_back(static_cast<std::int64_t>(hz));
        }
    }
    set_targets(whole);
}

// Read once per pass by _sweep; while it is on, no intermod products are computed.
void RFMonitor::set_hd(bool on) { hd_.store(on); }

void RFMonitor::set_overview_band(std::int64_t lo_hz, std::int64_t hi_hz) {
    // An empty or reversed range is ignored and the previous band stays in use.
    if (hi_hz <= lo_hz) return;
    const std::scoped_lock hold(lock_);
    overview_band_ = {lo_hz, hi_hz};
}

// The fields are read under one lock, so they belong together. The channel map is shared, not
// copied; the worker publishes a new map instead of changing this one, so a caller may keep it.
RFState RFMonitor::get_rf() const {
    const std::scoped_lock hold(lock_);
    return {.present = present_,
            .info = info_,
            .status = status_,
            .backend = backend_,
            .channels = results_};
}

ScanState RFMonitor::get_scan() const {
    const std::scoped_lock hold(lock_);
    return {.present = present_, .backend = backend_, .status = status_, .overview = overview_};
}

std::optional<double> RFMonitor::level_at(std::int64_t hz) const {
    std::shared_ptr<const OverviewTrace> overview;
    {
        const std::scoped_lock hold(lock_);
        // Holding the pointer keeps this overview alive during the search, even if the worker
        // replaces it meanwhile.
        overview = overview_;
    }
    if (!overview) return std::nullopt;
    return rf::level_at(*overview, hz);
}

// Repeats passes until asked to stop. As it is noexcept, an exception leaving a pass must be
// caught here or it would end the program.
void RFMonitor::_run(std::stop_token stop) noexcept {
    PassState pass{.last_good = monotonic_seconds()};
    while (!stop.stop_requested()) {
        // Set before the try, so a pass that throws is still followed by a pause and not by a busy
        // loop.
        double pause = timing_.sweep_period_s;
        try {
            pause = _pass(stop, pass);
        } catch (...) {
            dbg("rf pass");
        }
        if (pause <= 0.0) continue;
        std::unique_lock hold(pause_lock_);
        // The predicate is constantly false, so the wait ends on the time-out or a stop request
        // and not on a spurious wake-up.
        pause_cv_.wait_for(hold, stop, std::chrono::duration<double>(pause), [] { return false; });
    }
}

// Does one round of work and returns the seconds to wait before the next. It reuses the driver
// held or opens one, and turns a throwing sweep into a counted failure.
double RFMonitor::_pass(const std::stop_token& stop, PassState& pass) {
    std::shared_ptr<AnalyserDriver> driver;
    {
        const std::scoped_lock hold(lock_);
        if (present_) driver = driver_;
    }
    if (!driver) {
        const double now = monotonic_seconds();
        // Serial drivers give up on a port after MAX_PROBES attempts. Clearing the counts now and
        // then gives such a port another chance.
        if (!pass.last_reprobe || now - *pass.last_reprobe > CLEAR_PROBES_S) {
            probe_counts_.clear();
            pass.last_reprobe = now;
        }
        driver = _open(stop);
        if (!driver) return timing_.reprobe_s;
        pass.failures = 0;
        pass.last_good = monotonic_seconds();
    }
    try {
        return _sweep(driver, pass);
    } catch (...) {
        dbg("rf sweep");  // a failed pass; the analyser may have gone or been closed
        // _sweep resets the count on success, so it measures failures in a row. The simulated
        // driver is not dropped.
        if (++pass.failures >= FAILED_PASSES_DROP && !simulate_) {
            _drop(driver, /*keep_overview=*/false, nullptr);
            probe_counts_.clear();
        }
        return timing_.sweep_period_s;
    }
}

// Takes the overview, sweeps the next window and publishes the reports. Settings are copied under
// lock_ first, so the slow sweeps run without it and a change made meanwhile applies from the next
// pass.
double RFMonitor::_sweep(const std::shared_ptr<AnalyserDriver>& driver, PassState& pass) {
    std::vector<std::int64_t> targets;
    std::optional<std::int64_t> victim;
    HzRange band;
    {
        const std::scoped_lock hold(lock_);
        targets = targets_;
        victim = victim_;
        band = overview_band_;
    }
    // Null for a real analyser. The simulated one must be told the victim and the targets before
    // it sweeps.
    auto* sim = dynamic_cast<SimDriver*>(driver.get());
    if (sim) sim->set_victim(victim);
    std::size_t received = 0;

    if (sim) sim->set_window_targets(targets);
    const Trace wide = driver->sweep(band.lo, band.hi, OVERVIEW_POINTS);
    received += wide.size();
    // An empty overview sweep leaves the previous overview standing.
    if (!wide.empty()) {
        auto overview = std::make_shared<const OverviewTrace>(_overview_of(wide, band));
        const std::scoped_lock hold(lock_);
        overview_ = std::move(overview);
    }

    auto results = std::make_shared<ChannelReports>();
    if (targets.empty()) {
        risk_hold_.clear();
    } else {
        {
            // Starts from the last reports, because this pass refreshes one window and the
            // channels of the others must keep theirs.
            const std::scoped_lock hold(lock_);
            *results = *results_;
        }
        const std::vector<Window> windows = _cluster(targets, WINDOW_KHZ * 1000);
        // The number of windows can shrink between passes, hence the modulo on reading: index 4
        // with 3 windows picks window 1, and 2 comes next.
        const Window& window = windows[window_index_ % windows.size()];
        window_index_ = (window_index_ % windows.size() + 1) % windows.size();
        // Only products near this window's channels can be found in its sweep.
        const std::vector<std::int64_t> intermod =
            hd_.load()
                ? std::vector<std::int64_t>{}
                : _window_intermod(targets, window.targets, GUARD_KHZ * 1000, OCCUPIED_KHZ * 1000);
        if (sim) sim->set_window_targets(window.targets);
        const Trace trace = driver->sweep(window.start_hz, window.stop_hz, POINTS);
        received += trace.size();
        std::map<std::int64_t, ChannelReport> reports =
            analyze_window(trace, window.targets, intermod, targets);
        const std::vector<int> spectrum = _downsample(trace, SPECTRUM_VALUES);
        for (auto& [hz, report] : reports) {
            const std::string key = frequency_key(hz);
            // The count advances once per sweep of this channel's window, so with several windows
            // a risk takes more passes to show.
            report.risk = _hold_risk(risk_hold_, key, report.risk);
            report.spectrum = spectrum;
            (*results)[key] = std::move(report);
        }
        // Channels that are no longer targets lose their report and their hold count.
        std::set<std::string> keys;
        for (std::int64_t hz : targets) keys.insert(frequency_key(hz));
        std::erase_if(*results, [&](const auto& entry) { return !keys.contains(entry.first); });
        std::erase_if(risk_hold_, [&](const auto& entry) { return !keys.contains(entry.first); });
    }
    {
        const std::scoped_lock hold(lock_);
        results_ = std::move(results);
    }
    pass.failures = 0;

    const double now = monotonic_seconds();
    // This catches an analyser that answers without points; one that throws is handled by _pass.
    // The simulated driver counts as good even with an empty trace.
    if (received > 0 || sim) {
        pass.last_good = now;
    } else if (now - pass.last_good > timing_.wedge_s) {
        // Sweeps that keep returning nothing: the analyser has stalled, with or without a
        // channel window in the pass.
        _drop(driver, /*keep_overview=*/true, STALLED_TEXT);
        probe_counts_.clear();
        // Restarts the stall timer for the next connection; the pause of 0 makes _run look for the
        // analyser at once.
        pass.last_good = now;
        return 0.0;
    }
    return timing_.sweep_period_s;
}

// Installs the simulated driver, or tries the factories in order and keeps the first whose detect
// finds something. If none does, the collected notes become the status.
std::shared_ptr<AnalyserDriver> RFMonitor::_open(const std::stop_token& stop) {
    if (simulate_) {
        auto sim = std::make_shared<SimDriver>();
        const std::scoped_lock hold(lock_);
        driver_ = sim;
        info_ = "RF analyzer (simulated)";
        backend_ = sim->name();
        present_ = true;
        status_ = "simulated (no analyzer plugged in)";
        return sim;
    }
    std::vector<std::string> notes;
    for (const DriverFactory& make : factories_) {
        std::shared_ptr<AnalyserDriver> candidate;
        std::optional<std::string> found;
        std::string note;
        try {
            candidate = make();
            if (!candidate) continue;
            {
                const std::scoped_lock hold(lock_);
                // stop requests the stop before it takes lock_. Checking under the same lock means
                // that either the stop is seen here or stop finds probing_ set and closes it.
                if (stop.stop_requested()) return nullptr;
                probing_ = candidate;  // so that stop can cut a long probe short
            }
            found = candidate->detect(&probe_counts_);
            note = candidate->note();
        } catch (...) {
            // A throwing probe becomes a note, so the remaining drivers still get their turn.
            if (candidate) note = std::string(candidate->name()) + ": " + failure_type_name();
        }
        {
            const std::scoped_lock hold(lock_);
            probing_.reset();
            // Publishing under lock_ with a second check keeps a driver from being installed after
            // stop has already emptied driver_.
            if (found && !stop.stop_requested()) {
                driver_ = candidate;
                info_ = *found;
                backend_ = candidate->name();
                present_ = true;
                status_ = "connected: " + *found;
                return candidate;
            }
        }
        if (found) {  // stopped while probing: nobody else will close it
            candidate->close();
            return nullptr;
        }
        if (!note.empty()) notes.push_back(std::move(note));
    }
    const std::scoped_lock hold(lock_);
    status_ = notes.empty() ? std::string("no analyzer found on USB") : join(notes, "; ");
    return nullptr;
}

// Forgets a driver and its reports, then closes it. A null status leaves the current text.
void RFMonitor::_drop(const std::shared_ptr<AnalyserDriver>& driver, bool keep_overview,
                      const char* status) {
    {
        const std::scoped_lock hold(lock_);
        // reselect or stop may have taken the driver out already.
        if (driver_ == driver) driver_.reset();
        present_ = false;
        if (status) status_ = status;
        results_ = std::make_shared<const ChannelReports>();
        if (!keep_overview) overview_.reset();
    }
    driver->close();
}

}  // namespace qv::rf
