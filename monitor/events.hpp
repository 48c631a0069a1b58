// monitor/events.hpp: the show-wide event log derived from the history (what went wrong and
// when it came right), and the event and timeline CSV exports.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::monitor {

constexpr std::size_t EVENTS_MAX = 500;     // the newest events of an answer
constexpr double EVENT_LOOKBACK_S = 120.0;  // gives the window's first sample a predecessor

struct Event {
    double t = 0.0;    // the sample at which the change was seen
    std::string key;   // card address
    std::string name;  // the card name stored with that sample
    bool bad = false;  // "bad" or "ok"
    std::string msg;
};

// Returns the events of the last `mins` minutes before `now`, newest first, at most 500. A
// database error gives none (and a damaged file is moved aside).
std::vector<Event> events_since(int mins, double now);

// Returns the /eventlog reply text: {"events": [...], "mins": mins}. Each event carries its
// "name" as stored with the sample and its "label": the operator's name for the card in
// `labels` (card address -> name), empty when it has none.
std::string events_json(const std::vector<Event>& events, int mins,
                        const std::map<std::string, std::string, std::less<>>& labels = {});

// Returns `value` with a single quote in front when it starts with "=", "+", "-", "@", a tab
// or a carriage return, so a spreadsheet never runs it as a formula.
std::string _csv_cell(std::string_view value);

// Returns the events CSV (time, card, event; oldest first), CR LF line ends.
std::string events_csv(int mins, double now);

// Returns the timeline CSV of every sample after now - mins (time, ts, key, name, rf_pct,
// quality, audio_pct, battery, online, flags). A database error ends it where it was.
std::string history_csv(int mins, double now);

// Writes the timeline CSV to `path` through a ".tmp" file and a rename (creating the folder).
// Returns false for an empty path; throws when writing fails.
bool save_history_csv(const std::filesystem::path& path, int mins, double now);

// Writes the events CSV at `path` (creating the folder). Throws when writing fails.
void save_events_csv(const std::filesystem::path& path, int mins, double now);

}  // namespace qv::monitor
