// monitor/alerts.cpp: thresholds and their store, card flags, the alert preference and the
// alert state machine.
#include "monitor/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "platform/osnotify.hpp"

namespace qv::monitor {

using backends::ChannelCard;

namespace {

// Turns a channel card's readings into warning flags, and changes in those flags into
// notifications. Thresholds stay in memory under their own lock and are handed out as copies,
// which flags_for compares with a card. _maybe_notify compares the flags with the last ones seen
// for the same key and announces what is new, unless the preference is off or that kind was
// announced too recently. Where STORE_LOCK and the thresholds lock are both held, STORE_LOCK is
// taken first; the opposite order could deadlock.
constexpr int PERCENT_MIN = 0, PERCENT_MAX = 100;
constexpr int BACKUP_DBM_MIN = -120, BACKUP_DBM_MAX = -10;

std::mutex thresholds_lock_;
// Guarded by thresholds_lock_. Written under STORE_LOCK too, so a saved set and the file agree.
Thresholds THRESHOLDS;

std::mutex notify_lock_;
// Guarded by notify_lock_: the alert preference, unset until first read.
std::optional<bool> NOTIFY;

struct AlertKind {
    std::string_view kind;
    std::string_view text;
};
// In the order new kinds are announced.
constexpr AlertKind _ALERT_TEXT[] = {
    {"batt", "low battery"}, {"clip", "audio clipping"},   {"offline", "went OFFLINE"},
    {"rf", "low RF"},        {"rfint", "RF interference"},
};

// Filters out flags without an alert text. "tv" from flags_for is one: it marks the card but is
// never announced.
bool _alert_kind(std::string_view kind) {
    return std::any_of(std::begin(_ALERT_TEXT), std::end(_ALERT_TEXT),
                       [kind](const AlertKind& a) { return a.kind == kind; });
}

// Returns a stored threshold as an integer (a fraction truncated toward zero). Throws for a
// value that is not a number, which ends the load.
int _stored_int(const Json& value) {
    if (!is_number(value)) throw std::invalid_argument("threshold is not a number");
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw std::invalid_argument("threshold is not finite");
    // Converting a double that doesn't fit an int is undefined, so the value is clamped first.
    // 12.9 gives 12 and 5e12 gives 1000000000.
    return static_cast<int>(std::clamp(std::trunc(number), -1e9, 1e9));
}

}  // namespace

Thresholds thresholds() {
    const std::scoped_lock hold(thresholds_lock_);
    return THRESHOLDS;
}

Json to_json(const Thresholds& set) {
    return Json{
        {"rf", set.rf}, {"clip", set.clip}, {"batt", set.batt}, {"backup_dbm", set.backup_dbm}};
}

void load_thresholds() {
    // Held from the read until the set is published, so a save can't land in between and be
    // overwritten in memory by older values.
    const std::scoped_lock store(STORE_LOCK);
    // Starting from the current set lets keys absent from the file keep their values.
    Thresholds set = thresholds();
    try {
        const std::optional<Json> read = read_store(store_path("thresholds.json"));
        if (!read)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        const Json& stored = *read;
        if (!stored.is_object()) throw std::invalid_argument("thresholds.json is not an object");
        // The order matters when a value is bad: a text under "clip" ends the load with rf already
        // taken, while clip, batt and backup_dbm keep their earlier values.
        for (auto [key, field] :
             {std::pair{"rf", &set.rf}, {"clip", &set.clip}, {"batt", &set.batt}}) {
            if (stored.contains(key)) *field = _stored_int(stored[key]);
        }
        if (stored.contains("backup_dbm")) {
            set.backup_dbm =
                std::clamp(_stored_int(stored["backup_dbm"]), BACKUP_DBM_MIN, BACKUP_DBM_MAX);
        }
    } catch (...) {
        dbg("load_thresholds");  // what was applied before the failure stays applied
    }
    const std::scoped_lock hold(thresholds_lock_);
    THRESHOLDS = set;
}

void save_thresholds(const Thresholds& next) {
    const std::scoped_lock store(STORE_LOCK);
    {
        // The inner scope frees this lock before the file is written, so readers don't wait for
        // the disk. STORE_LOCK spans both steps, so two saves can't interleave.
        const std::scoped_lock hold(thresholds_lock_);
        THRESHOLDS = next;
    }
    write_store(store_path("thresholds.json"), to_json(next));
    _changed();  // only once the new file is in place
}

Thresholds _thresholds_from_query(Thresholds current,
                                  const std::map<std::string, std::string, std::less<>>& query) {
    // A missing key or a text that yields no integer leaves the field alone. With the range 0 to
    // 100, "250" sets 100.
    const auto take = [&query](std::string_view key, int& field, int lo, int hi) {
        const auto it = query.find(key);
        if (it == query.end()) return;
        // A number beyond the range, however long, sets the nearest end of it.
        if (const std::optional<long long> value = parse_int_clamped(trim(it->second), lo, hi)) {
            field = static_cast<int>(*value);
        }
    };
    take("rf", current.rf, PERCENT_MIN, PERCENT_MAX);
    take("clip", current.clip, PERCENT_MIN, PERCENT_MAX);
    take("batt", current.batt, PERCENT_MIN, PERCENT_MAX);
    take("backup_dbm", current.backup_dbm, BACKUP_DBM_MIN, BACKUP_DBM_MAX);
    return current;
}

std::vector<std::string> flags_for(const ChannelCard& card, const Thresholds& set) {
    std::vector<std::string> flags;
    // An offline card has no flags; _maybe_notify derives the offline alert from the online field
    // instead.
    if (!card.online) return flags;
    // These cards are checked for clipping only, against a fixed level rather than the adjustable
    // threshold.
    if (card.iem.value_or(false)) {
        if (card.audio_level && *card.audio_level >= IEM_CLIP_LEVEL) flags.emplace_back("clip");
        return flags;
    }
    if (backends::_is_charger_ch(card)) return flags;

    const std::optional<int> battery = backends::number(card.battery);
    // A dBm reading decides when there is one. Otherwise a missing or zero level counts as the
    // floor.
    const bool rf_at_floor =
        card.rf_dbm ? *card.rf_dbm <= TX_FLOOR_DBM : (!card.rf_level || *card.rf_level == 0);
    // Keeps an idle channel from being flagged: level 0 with neither dBm nor battery gives no
    // "rf", but with a battery reading it does if set.rf is above 0.
    const bool transmitter = battery || !rf_at_floor;
    // The limit itself still passes here, whereas clip and batt include theirs: at a limit of 20,
    // level 20 is fine but battery 20 is flagged.
    if (transmitter && card.rf_level && *card.rf_level < set.rf) flags.emplace_back("rf");
    if (card.audio_level && *card.audio_level >= set.clip) flags.emplace_back("clip");
    if (battery && *battery <= set.batt) flags.emplace_back("batt");
    if (card.rf.is_object()) {
        const auto risk = card.rf.find("risk");
        if (risk != card.rf.end() && (*risk == "interference" || *risk == "intermod")) {
            flags.emplace_back("rfint");
        }
    }
    if (card.tv_occupied.value_or(false)) flags.emplace_back("tv");
    return flags;
}

std::vector<std::string> flags_for(const ChannelCard& card) {
    return flags_for(card, thresholds());
}

bool load_notify() {
    const std::scoped_lock hold(notify_lock_);
    if (NOTIFY) return *NOTIFY;
    // Set before the read, so a missing or bad file leaves the preference on and is not read again
    // at each call.
    NOTIFY = true;
    try {
        const std::optional<Json> read = read_store(store_path("notify.json"));
        if (!read)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        const Json& stored = *read;
        bool on = true;
        take(stored, "on", on);
        NOTIFY = on;
    } catch (...) {
        dbg("load_notify");
    }
    return *NOTIFY;
}

void save_notify(bool on) {
    {
        // Released before STORE_LOCK is taken, so this function never holds both locks.
        const std::scoped_lock hold(notify_lock_);
        NOTIFY = on;
    }
    try {
        const std::scoped_lock store(STORE_LOCK);
        write_store(store_path("notify.json"), Json{{"on", on}});
    } catch (...) {
        dbg("save_notify");  // the preference stands in memory
    }
}

void forget_notify_for_test() {
    const std::scoped_lock hold(notify_lock_);
    NOTIFY.reset();
}

std::string_view alert_text(std::string_view kind) {
    for (const AlertKind& a : _ALERT_TEXT) {
        if (a.kind == kind) return a.text;
    }
    return {};
}

AlertMachine::AlertMachine(Notifier notifier) : notifier_(std::move(notifier)) {
    // Calling an empty std::function throws, so a default is put in its place.
    if (!notifier_) {
        notifier_ = [](const std::string& title, const std::string& body) {
            platform::notify(title, body);
        };
    }
}

void AlertMachine::_maybe_notify(const std::string& key, const ChannelCard& card,
                                 const std::vector<std::string>& flags, double now,
                                 std::string_view label) {
    try {
        if (backends::_is_charger_ch(card)) return;
        Observation current{.online = card.online};
        for (const std::string& flag : flags) {
            if (_alert_kind(flag)) current.kinds.insert(flag);
        }
        const auto previous_it = alert_state_.find(key);
        const std::optional<Observation> previous =
            previous_it == alert_state_.end() ? std::nullopt
                                              : std::optional<Observation>(previous_it->second);
        // Stored even when the preference is off, so switching it on later does not announce
        // conditions that were already there.
        alert_state_[key] = current;
        if (!previous || !load_notify()) return;  // the first pass only seeds the state

        std::set<std::string> fresh;
        // Needs sorted input, which std::set provides. Previous {batt} and current {batt, rf}
        // leave {rf}.
        std::set_difference(current.kinds.begin(), current.kinds.end(), previous->kinds.begin(),
                            previous->kinds.end(), std::inserter(fresh, fresh.end()));
        // Only the change from online to offline counts, so a card that stays offline is not
        // announced again.
        if (previous->online && !current.online) fresh.insert("offline");
        if (fresh.empty()) return;

        const std::string name = !label.empty()       ? std::string(label)
                                 : !card.name.empty() ? card.name
                                                      : key;
        for (const AlertKind& kind : _ALERT_TEXT) {  // alphabetical
            if (!fresh.count(std::string(kind.kind))) continue;
            // A new entry starts at 0.0, meaning not announced yet. Each key and kind has its own
            // time, so a battery alert doesn't hold back one for RF.
            double& last = alert_last_[{key, std::string(kind.kind)}];
            // A kind skipped here is not queued: the state already holds it, so it must clear and
            // return before it counts as new again.
            if (last > 0.0 && now - last < NOTIFY_REPEAT_S) continue;
            // Stamped before the call, so a failed attempt also starts the waiting time.
            last = now;
            try {
                notifier_("Quorvel", name + ": " + std::string(kind.text));
            } catch (...) {
                dbg("notify");  // the next kind is still tried
            }
        }
    } catch (...) {
        dbg("alerts");
    }
}

}  // namespace qv::monitor
