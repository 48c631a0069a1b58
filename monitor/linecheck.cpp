// monitor/linecheck.cpp: the line-check record, its store and its rules.
#include "monitor/linecheck.hpp"

#include <algorithm>
#include <mutex>

#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "monitor/alerts.hpp"

namespace qv::monitor {

using backends::ChannelCard;

namespace {

// Guards only the in-memory record. Functions that change it copy it under this lock, let go, and
// then call _save, so a slow file write holds up no reader and lock_ is never held together with
// STORE_LOCK.
std::mutex lock_;
// Guarded by lock_. Written to the file under STORE_LOCK.
LineCheck LINECHECK;

Json _record_json(const LineCheck& check) {
    Json passed = Json::object();
    for (const auto& [key, when] : check.passed) passed[key] = when;
    // An unset start is written as null; _lc_load accepts only a number here, so null comes back
    // as unset.
    return Json{{"active", check.active},
                {"started", check.started ? Json(*check.started) : Json(nullptr)},
                {"ended", check.ended},
                {"min_audio", check.min_audio},
                {"passed", passed}};
}

// Saves the record; a failed write is logged and the record stands in memory.
void _save(const LineCheck& check) {
    try {
        const std::scoped_lock store(STORE_LOCK);
        write_store(store_path("linecheck.json"), _record_json(check));
    } catch (...) {
        dbg("linecheck save");
    }
}

// A card without an iem value counts as a mic. Observing and the pending list share this test, so
// a channel that could never pass is not waited for.
bool _is_mic(const ChannelCard& card) {
    return card.online && !card.iem.value_or(false) && !backends::_is_charger_ch(card);
}

Json _sorted_keys(const std::map<std::string, double>& passed) {
    Json keys = Json::array();
    for (const auto& [key, when] : passed) keys.push_back(key);  // std::map: sorted
    return keys;
}

}  // namespace

// Fills a local record first: a "started", "ended" or "passed" of the wrong type keeps its
// default, and the lock is needed only for the final move.
void _lc_load() {
    LineCheck check;
    const std::optional<Json> stored = read_store(store_path("linecheck.json"));
    if (stored && stored->is_object() && stored->contains("active")) {
        take(*stored, "active", check.active);
        if (const auto it = stored->find("started"); it != stored->end() && is_number(*it)) {
            check.started = it->get<double>();
        }
        if (const auto it = stored->find("ended"); it != stored->end() && it->is_object()) {
            check.ended = *it;
        }
        take(*stored, "min_audio", check.min_audio);
        // The file may hold any number, so it gets the same range as linecheck_start: 0 becomes 1,
        // 250 becomes 100.
        check.min_audio = std::clamp(check.min_audio, 1, 100);
        if (const auto it = stored->find("passed"); it != stored->end() && it->is_object()) {
            for (const auto& [key, when] : it->items()) {
                if (is_number(when)) check.passed[key] = when.get<double>();
            }
        }
    }
    const std::scoped_lock hold(lock_);
    LINECHECK = std::move(check);
}

int linecheck_level(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Blank text or a lone sign has no digits and gives the default.
    if (text.empty()) return LINECHECK_DEFAULT_AUDIO;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return LINECHECK_DEFAULT_AUDIO;
        // Capping at every digit keeps long input from overflowing: "99999" runs 9, 99, 999, 1000,
        // 1000 and is then clamped to 100.
        value = std::min<long long>(value * 10 + (c - '0'), 1000);
    }
    // A negative number is still a number, so "-5" gives 1 and not the default.
    return static_cast<int>(std::clamp<long long>(negative ? -value : value, 1, 100));
}

void linecheck_start(int min_audio, double now) {
    // Starting from a fresh record drops the passes and the "ended" entry of the previous check.
    LineCheck check;
    check.active = true;
    check.started = now;
    check.min_audio = std::clamp(min_audio, 1, 100);
    {
        const std::scoped_lock hold(lock_);
        LINECHECK = check;
    }
    _save(check);
}

void linecheck_stop(std::string_view how, double now) {
    LineCheck check;
    {
        const std::scoped_lock hold(lock_);
        LINECHECK.active = false;
        LINECHECK.ended = Json{{"how", how}, {"ts", now}};
        check = LINECHECK;
    }
    _save(check);
}

void _linecheck_observe(const std::string& key, const ChannelCard& card) {
    try {
        LineCheck check;
        {
            const std::scoped_lock hold(lock_);
            // Skipping channels that have passed keeps the first pass time and limits saving to
            // once per channel, not once per tick. Test and insert share one lock hold, so no
            // other call can slip in between.
            if (!LINECHECK.active || LINECHECK.passed.count(key) || !_is_mic(card)) return;
            if (!card.rf_level || *card.rf_level < thresholds().rf) return;
            // A missing level fails like a low one; a level equal to the limit passes (at 20,
            // audio 20 passes and 19 does not).
            if (!card.audio_level || *card.audio_level < LINECHECK.min_audio) return;
            LINECHECK.passed[key] = epoch_seconds();
            check = LINECHECK;
        }
        _save(check);
    } catch (...) {
        dbg("linecheck observe");
    }
}

Json linecheck_status(const backends::StatusMap& status, double now) {
    LineCheck check;
    {
        const std::scoped_lock hold(lock_);
        check = LINECHECK;
    }
    if (check.active) {
        Json pending = Json::array();
        std::vector<std::string> keys;
        for (const backends::Device& device : status) {
            for (const auto& [channel, card] : device.channels) {
                // Must be spelled like the key given to _linecheck_observe, or a passed mic would
                // stay pending.
                std::string key = backends::card_address(device.ip, channel);
                if (_is_mic(card) && !check.passed.count(key)) keys.push_back(std::move(key));
            }
        }
        std::sort(keys.begin(), keys.end());
        // With no mic online the list is empty too; asking for at least one pass keeps such a
        // check running. Offline mics are not pending, so if A has passed and B is switched off,
        // the check ends.
        if (keys.empty() && !check.passed.empty()) {
            // linecheck_stop takes lock_ itself and std::mutex is not recursive, so it is called
            // with the lock free. The record is then copied again to pick up the new "ended".
            linecheck_stop("auto", now);
            const std::scoped_lock hold(lock_);
            check = LINECHECK;
        } else {
            for (std::string& key : keys) pending.push_back(std::move(key));
            return Json{{"active", true},
                        {"started", check.started ? Json(*check.started) : Json(nullptr)},
                        {"min_audio", check.min_audio},
                        {"passed", _sorted_keys(check.passed)},
                        {"pending", pending},
                        {"ended", check.ended}};
        }
    }
    // Also reached right after an automatic stop, so the call that ends the check already reports
    // it as not running.
    return Json{{"active", false}, {"ended", check.ended}, {"passed", _sorted_keys(check.passed)}};
}

LineCheck linecheck_for_test() {
    const std::scoped_lock hold(lock_);
    return LINECHECK;
}

}  // namespace qv::monitor
