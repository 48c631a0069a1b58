// platform/firewall.hpp: whether the OS firewall lets phones reach this program, the question
// put to the operator, and the elevated fix. Only the packaged Windows program has such a
// firewall to fix; everywhere else the state is null and the fix does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv::platform {

constexpr int FIREWALL_CACHE_S = 20;          // a state is reused this long
constexpr int FIREWALL_QUERY_TIMEOUT_S = 20;  // the rule listing gets this long
constexpr int FIREWALL_FIX_TIMEOUT_S = 60;    // the rule replacement gets this long
constexpr int FIREWALL_PROMPT_DELAY_S = 3;    // the launch question waits this long

// What the firewall does to this program's inbound connections.
struct FirewallState {
    bool ok = true;
    std::vector<std::string> blocked;   // profiles an enabled inbound Block rule covers
    std::vector<std::string> missing;   // profiles no enabled inbound Allow rule covers
    std::vector<std::string> profiles;  // the machine's current network profiles
    int rules = 0;                      // rule lines read
    bool operator==(const FirewallState&) const = default;
};

// Returns the state for the rule lines ("Enabled|Action|Profile|Direction") and the current
// profile names. "DomainAuthenticated" counts as "Domain"; no profile means ok.
FirewallState _fw_classify(const std::vector<std::string>& rule_lines,
                           const std::vector<std::string>& profile_lines);

// Splits the query's output at its first "--" line into rule lines (blank ones dropped) and
// profile lines; carriage returns are removed first.
std::pair<std::vector<std::string>, std::vector<std::string>> _fw_split(std::string_view output);

// Returns `path` as a single-quoted PowerShell literal (single quotes doubled).
std::string _ps_quote(std::string_view path);

// Returns the PowerShell script that lists the rules naming `exe`, then "--", then the
// category of every connected network.
std::string _fw_query_script(std::string_view exe);

// Returns the PowerShell script that replaces every rule naming `exe` with one inbound Allow
// rule on every profile.
std::string _fw_allow_script(std::string_view exe);

// Returns the question asked at launch, or nothing when the state needs none (null or ok).
std::optional<std::string> _fw_prompt_text(const std::optional<FirewallState>& state);

// Returns the state as /net/firewall answers it.
Json firewall_json(const FirewallState& state);

// The state query with its 20 s cache. `query` runs the listing and returns its output, or
// nothing on failure; `now` gives the time. Safe from any thread.
class FirewallProbe {
public:
    using Query = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    FirewallProbe(Query query, Clock now);

    // Returns the state, re-read when `force` or when the cached one is 20 s old. Nothing when
    // the query failed.
    std::optional<FirewallState> state(bool force);
    // Makes the next state() read afresh.
    void expire();

private:
    Query query_;
    Clock now_;
    std::mutex lock_;
    // Guarded by lock_.
    std::optional<FirewallState> cached_;
    // Guarded by lock_.
    std::optional<std::chrono::steady_clock::time_point> taken_;
};

// True when this is the packaged Windows program (the only one with a firewall to fix).
bool firewall_applies();

// Returns the firewall state, or nothing when the firewall does not apply or the query failed.
std::optional<FirewallState> firewall_state(bool force = false);

// Starts this program elevated with "--allow-firewall" and blocks until the elevation is
// answered; true when it was approved. False where the firewall does not apply.
bool firewall_fix();

// The body of "--allow-firewall": replaces the rules; returns the exit code (0 done, 1 when
// the firewall does not apply or the command failed).
int firewall_allow_now();

}  // namespace qv::platform
