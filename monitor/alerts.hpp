// monitor/alerts.hpp: alert thresholds, the flags every card carries, the alert preference and
// the alert state machine that turns flag changes into OS notifications.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/backend.hpp"
#include "base/json.hpp"

namespace qv::monitor {

// The operator's alert thresholds.
struct Thresholds {
    int rf = 25;           // below this RF % a transmitting mic is "low RF"
    int clip = 95;         // at or above this audio % counts as clipping
    int batt = 2;          // at or below this many bars the battery is low
    int backup_dbm = -80;  // above this an analyser reading makes a backup frequency "hot"
    friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

constexpr int TX_FLOOR_DBM = -90;   // an RF reading at or below this: no transmitter received
constexpr int IEM_CLIP_LEVEL = 99;  // in-ear transmitters clip at this fixed audio level
constexpr double NOTIFY_REPEAT_S = 120.0;  // one alert per channel and kind this often at most

// Returns a copy of the current thresholds. Safe from any thread.
Thresholds thresholds();

// Reads "thresholds.json": rf, clip and batt as stored (fractions truncated), backup_dbm
// clamped to -120..-10. The first failure (missing file, bad JSON, a value that is not a
// number) is logged and ends the load; what was applied stays.
void load_thresholds();

// Sets the thresholds, writes them whole under the store lock, then raises the static revision
// and marks the show changed. Throws when the write fails (the new values stay in memory).
void save_thresholds(const Thresholds& next);

// Returns {"rf", "clip", "batt", "backup_dbm"}.
Json to_json(const Thresholds& set);

// Returns the thresholds with each present query value that is a whole number clamped to its
// range and taken; values that are not whole numbers leave their key unchanged.
Thresholds _thresholds_from_query(Thresholds current,
                                  const std::map<std::string, std::string, std::less<>>& query);

// Returns the card's flags, in the order rf, clip, batt, rfint, tv. Pure; never throws.
std::vector<std::string> flags_for(const backends::ChannelCard& card, const Thresholds& set);
// The same against the current thresholds.
std::vector<std::string> flags_for(const backends::ChannelCard& card);

// Returns the alert preference, reading "notify.json" on the first call (default on).
bool load_notify();
// Sets the alert preference and stores it; a failed write is logged and the value stands.
void save_notify(bool on);
// Forgets the cached preference (tests).
void forget_notify_for_test();

// What an alert kind says in a notification: "low RF", "audio clipping", "low battery",
// "RF interference", "went OFFLINE".
std::string_view alert_text(std::string_view kind);

// Shows one notification (title, body). The default shows an OS notification.
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

// Turns the flags of successive observations into native alerts: only on a change, never on
// the first observation of a channel, never while alerts are off, and at most once per channel
// and kind every NOTIFY_REPEAT_S. Owned and driven by one thread (the history logger); not
// thread-safe.
class AlertMachine {
public:
    explicit AlertMachine(Notifier notifier = {});

    // Observes one channel (card address `key`) with the flags flags_for gave it at `now`
    // (seconds since the epoch), and raises the alerts the change calls for. `label` is the
    // channel's display name when it has one. Never throws.
    void _maybe_notify(const std::string& key, const backends::ChannelCard& card,
                       const std::vector<std::string>& flags, double now,
                       std::string_view label = {});

private:
    struct Observation {
        std::set<std::string> kinds;  // current flags that are alert kinds
        bool online = false;
    };

    Notifier notifier_;
    // The last observation of each channel, by card address.
    std::map<std::string, Observation> alert_state_;
    // When each (card address, kind) last alerted, seconds since the epoch.
    std::map<std::pair<std::string, std::string>, double> alert_last_;
};

}  // namespace qv::monitor
