// monitor/linecheck.hpp: line check: every online mic passes by itself the first time the
// logger sees it with healthy RF and enough audio; the check ends itself when all have passed.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "backends/backend.hpp"
#include "base/json.hpp"

namespace qv::monitor {

constexpr int LINECHECK_DEFAULT_AUDIO = 20;

// The line-check record, kept in "linecheck.json".
struct LineCheck {
    bool active = false;
    std::optional<double> started;
    Json ended;  // {"how": "manual" or "auto", "ts": end time} of the last check, or null
    int min_audio = LINECHECK_DEFAULT_AUDIO;
    std::map<std::string, double> passed;  // card address -> when it passed
};

// Reads "linecheck.json" once at start (an unreadable file is logged; one that is not an
// object with "active" is ignored); the defaults stand otherwise.
void _lc_load();

// Starts (or restarts) a check at `min_audio` clamped to 1..100 and saves it.
void linecheck_start(int min_audio, double now);
// Parses the route's `min_audio`: a whole number clamped to 1..100, else 20.
int linecheck_level(std::string_view text);
// Ends the running check ("manual" or "auto") and saves it; the passes stay for display.
void linecheck_stop(std::string_view how, double now);

// Lets one channel pass when it qualifies (a running check, online, not an in-ear pack or
// charger bay, RF at or above the rf threshold and audio at or above the check level). Never
// throws.
void _linecheck_observe(const std::string& key, const backends::ChannelCard& card);

// Returns the status for the state feeds: the running form with the pending mics of `status`,
// or the not-running form. Ends the check ("auto") when no mic is pending and one has passed.
Json linecheck_status(const backends::StatusMap& status, double now);

// Returns a copy of the record (tests).
LineCheck linecheck_for_test();

}  // namespace qv::monitor
