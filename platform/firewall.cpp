// platform/firewall.cpp: firewall rule classification, the launch question and the fix.
#include "platform/firewall.hpp"

#include <algorithm>

#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::platform {

namespace {

// Turns a text listing of firewall rules and network profiles into a verdict on whether phones can
// connect. Query output goes through _fw_split into rule and profile lines, _fw_classify weighs
// them into a FirewallState, and _fw_prompt_text and firewall_json present that state.
// FirewallProbe runs the query and keeps the last result and its time behind one mutex. The free
// functions at the end ask firewall_applies first and return early when it says no, so the shared
// probe is then not even built.
std::vector<std::string> _split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        // Empty parts are kept, so "a||b" gives three parts and an empty text gives one empty
        // part; _fw_classify relies on this to keep its field positions fixed.
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// True when a rule's profile field ("Private,Public", "Any") covers `profile`.
bool _covers(std::string_view field, std::string_view profile) {
    if (lower(trim(field)) == "any") return true;
    const std::string want = lower(profile);
    for (const std::string& entry : _split(field, ',')) {
        if (lower(trim(entry)) == want) return true;
    }
    return false;
}

}  // namespace

FirewallState _fw_classify(const std::vector<std::string>& rule_lines,
                           const std::vector<std::string>& profile_lines) {
    FirewallState state;
    for (const std::string& line : profile_lines) {
        std::string name(trim(line));
        if (name.empty()) continue;
        // Connections report "DomainAuthenticated" while rules say "Domain"; without the rename a
        // domain network would match no rule that names it.
        if (name == "DomainAuthenticated") name = "Domain";
        state.profiles.push_back(name);
    }
    // Counts each line handed in, also those skipped below as short, disabled or outbound, and is
    // set before the early return so it is reported even without a profile.
    state.rules = static_cast<int>(rule_lines.size());
    if (state.profiles.empty()) return state;
    std::vector<std::string> allow;
    std::vector<std::string> block;
    for (const std::string& line : rule_lines) {
        std::vector<std::string> fields = _split(line, '|');
        if (fields.size() < 4) continue;
        for (std::string& field : fields) field = std::string(trim(field));
        // Fields are 0 enabled, 1 action, 2 profiles, 3 direction. A rule that passes this test
        // and whose action is not "Allow" is filed as a block.
        if (fields[0] != "True" || fields[3] != "Inbound") continue;
        (fields[1] == "Allow" ? allow : block).push_back(fields[2]);
    }
    for (const std::string& profile : state.profiles) {
        const auto covered = [&](const std::vector<std::string>& fields) {
            return std::any_of(fields.begin(), fields.end(),
                               [&](const std::string& field) { return _covers(field, profile); });
        };
        // With "True|Allow|Any|Inbound" and "True|Block|Public|Inbound", the profile Public lands
        // in blocked but not in missing, and ok becomes false. A profile can also be in both
        // lists.
        if (covered(block)) state.blocked.push_back(profile);  // Block wins over Allow
        if (!covered(allow)) state.missing.push_back(profile);
    }
    state.ok = state.blocked.empty() && state.missing.empty();
    return state;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _fw_split(std::string_view output) {
    std::vector<std::string> rules;
    std::vector<std::string> profiles;
    bool in_profiles = false;
    for (const std::string_view line : lines_of(output)) {
        // Only the first "--" switches sections; a later one would be taken as a profile line.
        // Blank profile lines pass through here and are dropped by _fw_classify.
        if (!in_profiles && trim(line) == "--") {
            in_profiles = true;
            continue;
        }
        if (in_profiles) {
            profiles.emplace_back(line);
        } else if (!trim(line).empty()) {
            rules.emplace_back(line);
        }
    }
    return {rules, profiles};
}

std::string _ps_quote(std::string_view path) {
    std::string out = "'";
    for (const char c : path) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string _fw_query_script(std::string_view exe) {
    const std::string program = _ps_quote(exe);
    // The order of the four fields must match the indexes _fw_classify reads, and the '--' line is
    // the separator _fw_split looks for.
    return "$ErrorActionPreference='Stop'; "
           "Get-NetFirewallApplicationFilter -Program " +
           program +
           " | Get-NetFirewallRule | ForEach-Object { "
           "\"$($_.Enabled)|$($_.Action)|$($_.Profile)|$($_.Direction)\" }; "
           "'--'; Get-NetConnectionProfile | ForEach-Object { \"$($_.NetworkCategory)\" }";
}

std::string _fw_allow_script(std::string_view exe) {
    const std::string program = _ps_quote(exe);
    // Old rules go first because a leftover Block would win over the new Allow. SilentlyContinue
    // lets the script go on when there is no rule to remove, which 'Stop' would otherwise end.
    return "$ErrorActionPreference='Stop'; "
           "Get-NetFirewallApplicationFilter -Program " +
           program +
           " -ErrorAction SilentlyContinue | Get-NetFirewallRule | Remove-NetFirewallRule; "
           "New-NetFirewallRule -DisplayName 'Quorvel' "
           "-Description 'Lets phones reach the Quorvel dashboard' -Direction Inbound "
           "-Action Allow -Profile Any -Program " +
           program + " | Out-Null";
}

std::optional<std::string> _fw_prompt_text(const std::optional<FirewallState>& state) {
    if (!state || state->ok) return std::nullopt;
    // Blocked profiles are named alone when there are some, as in "Private + Public"; missing ones
    // are named only when nothing is blocked.
    std::string nets = join(state->blocked, " + ");
    if (nets.empty()) nets = join(state->missing, " + ");
    if (nets.empty()) nets = "this";
    return "Windows Firewall is blocking phones from reaching Quorvel on " + nets +
           " networks, so the Pair a phone QR will not connect.\n\n"
           "Allow Quorvel through the firewall now? Windows will ask for admin approval.";
}

Json firewall_json(const FirewallState& state) {
    return Json{{"ok", state.ok},
                {"blocked", state.blocked},
                {"missing", state.missing},
                {"profiles", state.profiles},
                {"rules", state.rules}};
}

FirewallProbe::FirewallProbe(Query query, Clock now)
    : query_(std::move(query)), now_(std::move(now)) {}

std::optional<FirewallState> FirewallProbe::state(bool force) {
    // Held while the query runs, so callers arriving together wait and then share one result. The
    // query must not call back into this probe, since the mutex is not recursive.
    const std::scoped_lock hold(lock_);
    const auto now = now_();
    if (!force && taken_ && now - *taken_ < std::chrono::seconds(FIREWALL_CACHE_S)) return cached_;
    // Cleared before the query, so a failure or exception leaves nothing instead of an outdated
    // state.
    cached_.reset();
    try {
        if (std::optional<std::string> output = query_()) {
            auto [rules, profiles] = _fw_split(*output);
            cached_ = _fw_classify(rules, profiles);
        }
    } catch (...) {
        dbg("firewall state");
    }
    // Set after failures too, so a failed query is also remembered for the cache time and not
    // repeated on each call. The time was read before the query, so its duration counts towards
    // the age.
    taken_ = now;
    return cached_;
}

void FirewallProbe::expire() {
    const std::scoped_lock hold(lock_);
    taken_.reset();
}

bool firewall_applies() {
    // Only the packaged Windows program; this build has no Windows Firewall to ask.
    return false;
}

namespace {

FirewallProbe& _probe() {
    static FirewallProbe probe([]() -> std::optional<std::string> { return std::nullopt; },
                               [] { return std::chrono::steady_clock::now(); });
    return probe;
}

}  // namespace

std::optional<FirewallState> firewall_state(bool force) {
    if (!firewall_applies()) return std::nullopt;
    return _probe().state(force);
}

bool firewall_fix() {
    if (!firewall_applies()) return false;
    _probe().expire();
    return false;
}

int firewall_allow_now() {
    if (!firewall_applies()) return 1;
    return 1;
}

}  // namespace qv::platform
