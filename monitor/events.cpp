// monitor/events.cpp: event derivation and the CSV exports.
#include "monitor/events.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <unordered_map>

#include "base/json.hpp"
#include "base/text.hpp"
#include "monitor/history.hpp"

namespace qv::monitor {

namespace fs = std::filesystem;

namespace {

struct EventLabel {
    std::string_view flag;
    std::string_view label;
};
// Wording used in event messages, keyed by the flag names as stored in the flags column. _label
// scans it front to back, and the log and the events CSV both take their text from here.
constexpr EventLabel EVENT_LABEL[] = {
    {"rf", "Low RF"},           {"rfint", "RF interference"}, {"tv", "Inside a TV channel"},
    {"clip", "Audio clipping"}, {"batt", "Low battery"},
};

std::string _label(std::string_view flag) {
    for (const EventLabel& entry : EVENT_LABEL) {
        if (entry.flag == flag) return std::string(entry.label);
    }
    // A flag with no entry in the table is shown under its own name, so a new flag still gives a
    // readable event.
    return std::string(flag);
}

// Undoes the comma joining the logger applies before storing flags. Empty text gives an empty set
// and empty parts are skipped, so "rf,,tv" gives {rf, tv}. The set is sorted, which makes the
// events of one sample come out in alphabetical order of flag.
std::set<std::string> _flag_set(std::string_view flags) {
    std::set<std::string> set;
    while (!flags.empty()) {
        const std::size_t comma = flags.find(',');
        const std::string_view part = flags.substr(0, comma);
        if (!part.empty()) set.emplace(part);
        // The last part has no comma after it. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        flags.remove_prefix(comma + 1);
    }
    return set;
}

std::string _local_time(double t) {
    return local_time_text(static_cast<std::time_t>(t), TimeShape::Readable);
}

// Appends one CSV cell: quoted only when it holds a comma, a quote or a line break.
void _put_cell(std::string& out, std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (const char c : cell) {
        // A quote inside a quoted cell is written twice: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The cells are only views, so temporaries passed in the braces must last until the call returns,
// which they do when built in the call itself.
void _put_row(std::string& out, std::initializer_list<std::string_view> cells) {
    bool first = true;
    for (const std::string_view cell : cells) {
        if (!first) out += ',';
        first = false;
        _put_cell(out, cell);
    }
    out += "\r\n";
}

// The text a number has in the export: the shortest that reads back the same.
std::string _real_text(double value) {
    std::string text;
    JsonWriter(text).number(value);
    return text;
}

// Writes `text` to `path`, creating the folder. Throws on failure.
void _write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Switched on after the open, yet still catches a failed one: exceptions() throws at once if
    // the stream is already in a failed state.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out << text;
    // Closed explicitly so that an error in the final flush throws here; the destructor would
    // swallow it.
    out.close();
}

}  // namespace

// Both read paths feed the same compare step with a sample and its predecessor, so the event rules
// exist once. The result is then sorted and cut to EVENTS_MAX.
std::vector<Event> events_since(int mins, double now) {
    struct Ordered {
        Event event;
        std::size_t seq;  // order of derivation within a key
    };
    const double cutoff = now - mins * 60.0;
    std::vector<Ordered> found;
    // Compares one sample with its channel's previous one and adds the events of the change.
    const auto compare = [&found](double t, const std::string& key, const std::string& name,
                                  bool online, const std::set<std::string>& flags, bool was_online,
                                  const std::set<std::string>& had) {
        const auto add = [&](bool bad, std::string msg) {
            // The size before the push serves as the sequence number, so it rises with each event
            // derived.
            found.push_back({Event{t, key, name, bad, std::move(msg)}, found.size()});
        };
        if (online && !was_online) add(false, "Back online");
        if (!online && was_online) add(true, "Went offline");
        // Only differences count: going from "rf" to "rf,tv" adds one bad event for tv, and going
        // back adds one "cleared" event.
        for (const std::string& flag : flags) {
            if (!had.count(flag)) add(true, _label(flag));
        }
        for (const std::string& flag : had) {
            if (!flags.count(flag)) add(false, _label(flag).append(" cleared"));
        }
    };
    // Read before the connection opens. If a reset moves the file in the meantime, the numbers
    // differ and _history_bad leaves the fresh file alone.
    const std::uint64_t generation = history_generation();
    try {
        ReaderConn conn = reader_conn();
        conn->exec("BEGIN");  // one consistent view of every table
        const std::optional<double> since = _complete_since(*conn);
        if (since && cutoff - EVENT_LOOKBACK_S >= *since) {
            // Every change since then is on record with the sample it followed: a change counts
            // when that sample lies within the look-back, as it would reading the samples.
            Statement rows = conn->prepare(
                "SELECT ts, key, name, online, flags, prev_online, prev_flags FROM history_changes "
                "WHERE ts >= ? AND prev_ts >= ? ORDER BY ts, rowid");
            rows.bind(1, cutoff).bind(2, cutoff - EVENT_LOOKBACK_S);
            while (rows.step()) {
                compare(rows.real(0), rows.text(1), rows.text(2), rows.integer(3) != 0,
                        _flag_set(rows.text_view(4)), rows.integer(5) != 0,
                        _flag_set(rows.text_view(6)));
            }
        } else {
            // Time order with each key's previous row remembered gives the same pairs as
            // reading key by key, without sorting the whole window.
            struct Seen {
                bool online;
                std::set<std::string> flags;
            };
            Statement rows = conn->prepare(
                "SELECT ts, key, name, online, flags FROM samples WHERE ts >= ? ORDER BY ts");
            rows.bind(1, cutoff - EVENT_LOOKBACK_S);
            std::unordered_map<std::string, Seen> previous;
            while (rows.step()) {
                const double t = rows.real(0);
                std::string key = rows.text(1);
                Seen seen{rows.integer(3) != 0, _flag_set(rows.text_view(4))};
                const auto it = previous.find(key);
                // Samples before the cutoff only fill in the predecessor. With a cutoff of 1000, a
                // sample at 995 gives no event, but the one at 1005 is compared with it. A
                // channel's first sample read has nothing to be compared with and gives none.
                if (it != previous.end() && t >= cutoff) {
                    compare(t, key, rows.text(2), seen.online, seen.flags, it->second.online,
                            it->second.flags);
                }
                // Must come after compare, which still refers to the old entry's flags.
                previous.insert_or_assign(std::move(key), std::move(seen));
            }
        }
        conn->exec("COMMIT");
    } catch (const DbError& error) {
        // The connection was local to the try block, so its shared hold on the gate is already
        // released. _history_bad may reset the file, which needs that gate exclusively and would
        // otherwise wait forever.
        _history_bad(error, generation);
        return {};
    }
    // Newest first; equal times keep the order by key, then the order of derivation.
    std::stable_sort(found.begin(), found.end(), [](const Ordered& a, const Ordered& b) {
        if (a.event.t != b.event.t) return a.event.t > b.event.t;
        if (a.event.key != b.event.key) return a.event.key < b.event.key;
        // seq differs for every event, so the order is fully determined whichever path found them.
        return a.seq < b.seq;
    });
    std::vector<Event> events;
    events.reserve(std::min(found.size(), EVENTS_MAX));
    // The list is newest first by now, so the cap drops the oldest events.
    for (std::size_t i = 0; i < found.size() && i < EVENTS_MAX; ++i) {
        events.push_back(std::move(found[i].event));
    }
    return events;
}

std::string events_json(const std::vector<Event>& events, int mins,
                        const std::map<std::string, std::string, std::less<>>& labels) {
    std::string text;
    JsonWriter out(text);
    out.begin_object().key("events").begin_array();
    for (const Event& event : events) {
        out.begin_object();
        out.key("t").number(event.t);
        out.key("key").string(event.key);
        out.key("name").string(event.name);
        const auto label = labels.find(event.key);
        out.key("label").string(label == labels.end() ? std::string_view() : label->second);
        out.key("kind").string(event.bad ? "bad" : "ok");
        out.key("msg").string(event.msg);
        out.end_object();
    }
    out.end_array().key("mins").number(static_cast<long long>(mins)).end_object();
    return text;
}

std::string _csv_cell(std::string_view value) {
    // The empty check must come first, as front() is undefined on an empty view.
    if (!value.empty() &&
        std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
        std::string guarded(1, '\'');
        guarded += value;
        return guarded;
    }
    return std::string(value);
}

std::string events_csv(int mins, double now) {
    std::string out;
    _put_row(out, {"time", "card", "event"});
    const std::vector<Event> events = events_since(mins, now);
    // events_since answers newest first, so walking backwards gives oldest first. Its cap applies
    // here too: a busy window exports only its newest EVENTS_MAX events.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        _put_row(out, {_local_time(it->t), _csv_cell(it->name.empty() ? it->key : it->name),
                       _csv_cell(it->msg)});
    }
    return out;
}

std::string history_csv(int mins, double now) {
    std::string out;
    _put_row(out, {"time", "ts", "key", "name", "rf_pct", "quality", "audio_pct", "battery",
                   "online", "flags"});
    const std::uint64_t generation = history_generation();
    try {
        ReaderConn conn = reader_conn();
        Statement rows = conn->prepare(
            "SELECT ts, key, name, rf, qual, af, batt, online, flags FROM samples "
            "WHERE ts > ? ORDER BY ts");
        rows.bind(1, now - mins * 60.0);
        while (rows.step()) {
            const auto number = [&rows](int column) {
                // A missing reading becomes an empty cell, distinct from a stored 0.
                return rows.is_null(column) ? std::string() : std::to_string(rows.integer(column));
            };
            const double ts = rows.real(0);
            // Text columns pass through _csv_cell; numbers do not, so a negative one stays a
            // number in a spreadsheet.
            _put_row(out, {_local_time(ts), _real_text(ts), _csv_cell(rows.text_view(1)),
                           _csv_cell(rows.text_view(2)), number(3), _csv_cell(rows.text_view(4)),
                           number(5), _csv_cell(rows.text_view(6)), number(7),
                           _csv_cell(rows.text_view(8))});
        }
    } catch (const DbError& error) {
        _history_bad(error, generation);  // what was written so far goes out
    }
    return out;
}

bool save_history_csv(const fs::path& path, int mins, double now) {
    if (path.empty()) return false;
    const std::string text = history_csv(mins, now);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    fs::path tmp = path;
    // The temporary file sits beside the target, so the rename stays within one folder and an
    // earlier export survives a failed write.
    tmp += ".tmp";
    try {
        _write_file(tmp, text);
        fs::rename(tmp, path);
    } catch (...) {
        std::error_code ignored;
        // The error_code form does not throw, so a failed cleanup cannot replace the error being
        // passed on.
        fs::remove(tmp, ignored);
        throw;
    }
    return true;
}

void save_events_csv(const fs::path& path, int mins, double now) {
    // The text is built in full before the file is opened. A window without events still writes
    // the header row.
    _write_file(path, events_csv(mins, now));
}

}  // namespace qv::monitor
