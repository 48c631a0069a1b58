// rf/analyser.hpp: the contract every spectrum analyser driver implements for the RF monitor,
// the trace a sweep returns, and the peak-keeping thinning that drivers of analysers returning
// far more points than asked for use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::rf {

constexpr int MAX_PROBES = 6;  // detection attempts per serial port before it is left alone

// One point of a sweep: frequency in Hz and level in dBm.
struct TracePoint {
    double hz = 0.0;
    double dbm = 0.0;
    bool operator==(const TracePoint&) const = default;
};

// The result of one sweep, in ascending frequency. It may hold more or fewer points than were
// asked for, or none.
using Trace = std::vector<TracePoint>;

// Serial device name -> detection attempts so far. The monitor owns it; serial drivers count
// their attempts in it and skip a port once it reaches MAX_PROBES.
using ProbeCounts = std::map<std::string, int>;

// One kind of spectrum analyser. A driver object is made fresh for each probe; after a
// successful detect it owns the open analyser until close.
// Thread-safety: only the monitor's worker calls detect, sweep and note; close may come from
// any thread, also while the worker is inside detect or sweep, and must make that call end
// soon (it may then throw).
class AnalyserDriver {
public:
    virtual ~AnalyserDriver() = default;

    // Returns the fixed display name of this kind of driver ("tinySA"), which the monitor
    // reports as its backend.
    virtual std::string_view name() const = 0;

    // Returns why the last detect found nothing or what last went wrong; empty when there is
    // nothing to say.
    virtual std::string note() const { return note_; }

    // Looks for an analyser and opens it: returns its description and keeps the connection, or
    // nothing. `attempts` is the monitor's probe counts (serial drivers only); may be null.
    virtual std::optional<std::string> detect(ProbeCounts* attempts) = 0;

    // Returns one trace of the span [start_hz, stop_hz] with about `points` points. Blocks for
    // the sweep; throws on failure.
    virtual Trace sweep(std::int64_t start_hz, std::int64_t stop_hz, int points) = 0;

    // Releases the analyser. Never throws; a second call does nothing.
    virtual void close() noexcept = 0;

protected:
    std::string note_;
};

// Returns `trace` thinned to `points` entries, each the strongest point of its bin (the first on
// equal levels), so a narrow signal survives; unchanged when `points` is 0 or the trace has at
// most `points` entries.
Trace _peak_decimate(const Trace& trace, std::size_t points);

}  // namespace qv::rf
