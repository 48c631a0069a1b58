// rf/rf_monitor.hpp: the RF monitor. One background worker sweeps the country's band for the
// spectrum overview and, in turn, one window around the channel frequencies in use, and
// reports per channel its own level, the noise floor, the margin, and any outside signal or
// intermodulation product of the operator's own carriers inside the guard band.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "rf/analyser.hpp"
#include "rf/rf_profiles.hpp"

namespace qv::rf {

constexpr std::int64_t WINDOW_KHZ = 400;    // a channel window reaches this far either side of
                                            // its channels; closer than twice this they share one
constexpr std::int64_t OCCUPIED_KHZ = 120;  // half-width of a channel's own signal, and how
                                            // near a signal must be to count as on a channel
constexpr std::int64_t GUARD_KHZ = 300;     // half-width searched for interferers and intermod
constexpr int POINTS = 300;                 // points asked for in a window sweep
constexpr double INTERFERER_OVER_FLOOR_DB = 12.0;  // a point this far above the floor is a signal
constexpr double MIN_MARGIN_DB = 10.0;  // a channel's peak must beat its worst interferer by this
constexpr int RISK_HOLD_SWEEPS = 2;     // sweeps in a row with one risk before it is reported
constexpr double SWEEP_PERIOD_S = 0.5;  // pause after every pass of the worker
constexpr double WEDGE_SECONDS = 6.0;   // without any sweep points this long, re-probe
constexpr int OVERVIEW_POINTS = 290;    // points asked for in the overview sweep
constexpr HzRange DEFAULT_BAND = {470000000, 608000000};  // overview band until one is set
constexpr double REPROBE_S = 8.0;            // pause after a probe that found no analyser
constexpr double CLEAR_PROBES_S = 60.0;      // while not present, probe counts clear this often
constexpr int FAILED_PASSES_DROP = 3;        // failed passes in a row that drop the analyser
constexpr std::size_t SPECTRUM_VALUES = 48;  // values of a report's thinned window trace
// Channel frequencies above this are not frequencies at all and are never monitored.
constexpr std::int64_t MAX_TARGET_HZ = 100000000000;

// What threatens a channel.
enum class Risk { Clear, Interference, Intermod };

// Returns "clear", "interference" or "intermod".
std::string_view risk_text(Risk risk);

// A signal near a channel: offset from the channel in kHz and level in dBm, both to 0.1.
struct OffsetLevel {
    double offset_khz = 0.0;
    double level_db = 0.0;
    bool operator==(const OffsetLevel&) const = default;
};

// The monitor's findings for one channel frequency; levels in dBm to 0.1.
struct ChannelReport {
    double peak_db = 0.0;    // strongest level on the channel itself (the floor when unmeasured)
    double floor_db = 0.0;   // median level of the window
    double margin_db = 0.0;  // peak minus the strongest interferer, or minus the floor
    std::vector<OffsetLevel> interferers;  // at most 3, strongest first
    std::vector<OffsetLevel> intermod;     // intermod products found on the air in the guard band
    Risk risk = Risk::Clear;               // after the risk hold
    std::vector<int> spectrum;             // the window trace thinned to 48 values 0..100
};

// Frequency key -> report.
using ChannelReports = std::map<std::string, ChannelReport>;

// The overview sweep of the band, levels in dBm to 0.1.
struct OverviewTrace {
    HzRange band;  // the band swept
    double lo = 0.0;
    double hi = 0.0;
    std::vector<std::pair<std::int64_t, double>> pts;  // (Hz, dBm), ascending
};

// What get_rf returns.
struct RFState {
    bool present = false;
    std::string info;
    std::string status;
    std::string backend;
    std::shared_ptr<const ChannelReports> channels;  // never null; shared, never changed
};

// What get_scan returns.
struct ScanState {
    bool present = false;
    std::string backend;
    std::string status;
    std::shared_ptr<const OverviewTrace> overview;  // null until the first overview sweep
};

// The thresholds of the interference analysis.
struct WindowLimits {
    std::int64_t guard_khz = GUARD_KHZ;
    std::int64_t occupied_khz = OCCUPIED_KHZ;
    double over_floor_db = INTERFERER_OVER_FLOOR_DB;
    double min_margin_db = MIN_MARGIN_DB;
};

// Returns the frequency key of a positive frequency: MHz with three decimals and " MHz"
// ("507.150 MHz" for 507150000), rounded to the nearest kHz. Channel reports are keyed by it.
std::string frequency_key(std::int64_t hz);

// Returns, for each target, its report (without `spectrum`; risk before the hold) from one
// window trace: the channel's own peak, the floor, up to three interferers in the guard band,
// intermod products of `intermod_hz` found on the air there, the margin and the raw risk.
// Signals within the occupied half-width of a frequency of `others_hz` (default: the targets)
// are the operator's own and never count. An empty trace gives an empty map. Pure.
std::map<std::int64_t, ChannelReport> analyze_window(
    const Trace& trace, const std::vector<std::int64_t>& targets_hz,
    const std::vector<std::int64_t>& intermod_hz = {},
    const std::optional<std::vector<std::int64_t>>& others_hz = std::nullopt,
    const WindowLimits& limits = {});

// Returns the level of the overview point nearest to `hz` (the lower one of two equally near),
// or nothing when the overview has no points.
std::optional<double> level_at(const OverviewTrace& overview, std::int64_t hz);

// True when a report raises the card flag `rfint`: its risk is not "clear".
bool raises_rfint(const ChannelReport& report);

// The JSON forms sent to clients: a channel report; get_rf's {present, info, status, backend,
// channels}; get_scan's {present, backend, status, overview}; the overview {band, lo, hi, pts}.
Json report_json(const ChannelReport& report);
Json rf_json(const RFState& state);
Json scan_json(const ScanState& state);
Json overview_json(const OverviewTrace& overview);

// Makes a fresh driver of one kind, to be probed.
using DriverFactory = std::function<std::unique_ptr<AnalyserDriver>()>;

// The worker's pauses; tests shorten them.
struct MonitorTiming {
    double sweep_period_s = SWEEP_PERIOD_S;
    double wedge_s = WEDGE_SECONDS;
    double reprobe_s = REPROBE_S;
};

// Watches the air through at most one open analyser, with one worker thread. In simulate mode
// it only ever uses SimDriver; otherwise it probes `drivers` in order and the first that
// detects an analyser is used (with none, it reports itself not present).
// Thread-safety: every member may be called from any thread. The setters and getters take only
// the short state lock and never wait for a sweep or a probe.
class RFMonitor {
public:
    explicit RFMonitor(bool simulate = false, std::vector<DriverFactory> drivers = {},
                       MonitorTiming timing = {});
    RFMonitor(const RFMonitor&) = delete;
    RFMonitor& operator=(const RFMonitor&) = delete;
    ~RFMonitor();  // stops the worker (see stop)

    // Starts the worker; a second call while it runs does nothing.
    void start();
    // Stops the worker and closes the open analyser (which cuts a sweep in progress short);
    // returns once the worker has ended. start may run it again.
    void stop();
    // Closes the open analyser so that the worker probes again on its next pass (the network
    // analyser address changed).
    void reselect();

    // Sets the channel frequencies to monitor: the positive ones up to MAX_TARGET_HZ, each once;
    // fractions are cut to whole hertz. The lowest is the simulator's victim.
    void set_targets(const std::vector<std::int64_t>& freqs_hz);
    void set_targets(const std::vector<double>& freqs_hz);
    // Sets High Density mode: intermod detection off, interference detection unchanged.
    void set_hd(bool on);
    // Sets the band of the next overview sweeps; ignored unless hi_hz is above lo_hz.
    void set_overview_band(std::int64_t lo_hz, std::int64_t hi_hz);

    // Returns the state and a snapshot of the channel reports.
    RFState get_rf() const;
    // Returns the state and the latest overview.
    ScanState get_scan() const;
    // Returns the overview level nearest to `hz`, or nothing before the first overview.
    std::optional<double> level_at(std::int64_t hz) const;

private:
    // The worker's memory between passes.
    struct PassState {
        int failures = 0;
        std::optional<double> last_reprobe;  // monotonic seconds of the last clearing of probes
        double last_good = 0.0;              // monotonic seconds of the last pass with points
    };

    void _run(std::stop_token stop) noexcept;
    // Runs one pass; returns the pause before the next one in seconds.
    double _pass(const std::stop_token& stop, PassState& pass);
    // Sweeps the overview and one channel window with `driver` and stores the results.
    double _sweep(const std::shared_ptr<AnalyserDriver>& driver, PassState& pass);
    // Probes for an analyser and makes it the open one; null when none was found.
    std::shared_ptr<AnalyserDriver> _open(const std::stop_token& stop);
    // Forgets `driver` (when still the open one) and closes it, clears the results and, unless
    // `keep_overview`, the overview; sets the status when given.
    void _drop(const std::shared_ptr<AnalyserDriver>& driver, bool keep_overview,
               const char* status);

    const bool simulate_;
    const std::vector<DriverFactory> factories_;
    const MonitorTiming timing_;
    std::atomic<bool> hd_{false};

    mutable std::mutex lock_;
    // Guarded by lock_.
    std::vector<std::int64_t> targets_;  // sorted, distinct, positive
    std::optional<std::int64_t> victim_;
    std::shared_ptr<const ChannelReports> results_;
    std::shared_ptr<const OverviewTrace> overview_;
    HzRange overview_band_ = DEFAULT_BAND;
    std::shared_ptr<AnalyserDriver> driver_;   // the open analyser, or null
    std::shared_ptr<AnalyserDriver> probing_;  // the driver inside detect, or null
    bool present_ = false;
    std::string info_;
    std::string backend_;
    std::string status_ = "starting";

    // Worker thread only.
    std::size_t window_index_ = 0;
    ProbeCounts probe_counts_;
    std::map<std::string, std::pair<Risk, int>> risk_hold_;  // key -> (last raw risk, count)

    std::mutex pause_lock_;  // the worker's pause, cut short by a stop
    std::condition_variable_any pause_cv_;
    std::mutex life_lock_;  // serialises start and stop
    std::jthread worker_;   // last: stops first
};

}  // namespace qv::rf
