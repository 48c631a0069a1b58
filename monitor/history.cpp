// monitor/history.cpp: the history database, the logger thread and the timeline query.
#include "monitor/history.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qv::monitor {

namespace fs = std::filesystem;
using backends::ChannelCard;

namespace {

// Resets and the connections open on the file. Readers hold the gate shared while their
// connection is open; a reset holds it exclusively while it moves the files, so no connection
// but the logger's can be open on a moved file, and the logger closes its own before any reset
// it carries out.
std::shared_mutex gate_;
// Moves on with every reset that moved every file; written under gate_ held exclusively.
std::atomic<std::uint64_t> generation_{0};

// A reset a reader asked for, and the generation it saw the damage in.
struct PendingReset {
    std::string why;
    std::uint64_t generation = 0;
};
std::mutex pending_lock_;
// Wakes the logger when a reader asks for a reset.
std::condition_variable_any pending_cv_;
// Guarded by pending_lock_.
std::optional<PendingReset> _DB_RESET;
// Guarded by pending_lock_: loggers whose thread runs; while one does, only it resets.
int loggers_running_ = 0;

// The samples are stored in time order, clustered by (ts, key): a tick's rows land on the few
// pages at the end of the table, and every time-ordered read of a window (timeline, events,
// exports) walks the table itself. There is deliberately no index by channel: with one,
// each tick's rows landed on a page per channel, and every commit wrote hundreds of pages.
constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, "
    "af INTEGER, batt TEXT, online INTEGER, flags TEXT, PRIMARY KEY (ts, key)) WITHOUT ROWID;"
    // Written by the logger with each tick, so that a day's timeline and event log need not
    // read every sample: one row per tick with a digest of its channel set, and one row per
    // sample whose online state or flags differ from the channel's previous sample.
    // "complete_since" in history_meta says from when on both are complete.
    "CREATE TABLE IF NOT EXISTS history_ticks (ts REAL PRIMARY KEY, keyset INTEGER);"
    "CREATE TABLE IF NOT EXISTS history_changes (ts REAL, key TEXT, name TEXT, online INTEGER, "
    "flags TEXT, prev_ts REAL, prev_online INTEGER, prev_flags TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_changes_ts ON history_changes(ts);"
    "CREATE TABLE IF NOT EXISTS history_meta (name TEXT PRIMARY KEY, value REAL);";

// Thins one channel's points to every n-th from the first (n = count / 80) above 80 points.
template <class Points>
void _thin(Points& points) {
    if (points.size() <= HISTORY_POINTS) return;
    const std::size_t every = points.size() / HISTORY_POINTS;
    Points kept;
    kept.reserve(points.size() / every + 1);
    for (std::size_t i = 0; i < points.size(); i += every) kept.push_back(std::move(points[i]));
    points = std::move(kept);
}

HistoryPoint _point(const Statement& rows, int t, int first) {
    return HistoryPoint{
        .t = rows.real(t),
        .rf = rows.is_null(first + 1) ? std::nullopt : std::optional<int>(rows.integer(first + 1)),
        .af = rows.is_null(first + 2) ? std::nullopt : std::optional<int>(rows.integer(first + 2)),
        .batt = rows.text(first + 3),
        .flags = rows.text(first + 4),
        .name = rows.text(first),
    };
}

// The timeline from every sample of the window.
History _history_from_samples(Database& conn, double cutoff) {
    History history;
    Statement rows = conn.prepare(
        "SELECT ts, key, name, rf, af, batt, flags FROM samples WHERE ts >= ? ORDER BY ts");
    rows.bind(1, cutoff);
    std::unordered_map<std::string, std::size_t> slot;
    std::string key;
    while (rows.step()) {
        key.assign(rows.text_view(1));
        auto it = slot.find(key);
        if (it == slot.end()) {
            it = slot.emplace(key, history.size()).first;
            history.emplace_back(key, std::vector<HistoryPoint>{});
        }
        history[it->second].second.push_back(_point(rows, 0, 2));
    }
    for (auto& [channel, points] : history) _thin(points);
    return history;
}

// The timeline from the tick table, when every tick of the window carries the same channels:
// then each channel's n-th sample is the n-th tick's, and only the kept ticks are read.
// Nothing when the window does not qualify.
std::optional<History> _history_from_ticks(Database& conn, double cutoff) {
    const std::optional<double> since = _complete_since(conn);
    if (!since || cutoff < *since) return std::nullopt;
    std::vector<double> ticks;
    {
        Statement rows =
            conn.prepare("SELECT ts, keyset FROM history_ticks WHERE ts >= ? ORDER BY ts");
        rows.bind(1, cutoff);
        std::optional<std::int64_t> keyset;
        while (rows.step()) {
            if (keyset && *keyset != rows.integer(1)) return std::nullopt;
            keyset = rows.integer(1);
            ticks.push_back(rows.real(0));
        }
    }
    if (ticks.empty()) return std::nullopt;
    _thin(ticks);
    History history;
    std::unordered_map<std::string, std::size_t> slot;
    Statement rows =
        conn.prepare("SELECT key, name, rf, af, batt, flags, ts FROM samples WHERE ts = ?");
    for (const double tick : ticks) {
        rows.bind(1, tick);
        while (rows.step()) {
            const std::string key(rows.text_view(0));
            auto it = slot.find(key);
            if (it == slot.end()) {
                it = slot.emplace(key, history.size()).first;
                history.emplace_back(key, std::vector<HistoryPoint>{});
            }
            history[it->second].second.push_back(_point(rows, 6, 1));
        }
        rows.reset();
    }
    return history;
}

std::uint64_t _keyset(const std::vector<std::string>& keys) {
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    Fingerprint print;
    for (const std::string& key : sorted) print.add(key);
    return print.value();
}

std::string _stamp() { return local_time_text(); }

std::string _reading_text(const backends::Reading& reading) {
    const std::optional<int> n = backends::number(reading);
    return n ? std::to_string(*n) : "N/A";
}

std::string _joined(const std::vector<std::string>& flags) {
    std::string text;
    for (const std::string& flag : flags) {
        if (!text.empty()) text += ',';
        text += flag;
    }
    return text;
}

}  // namespace

fs::path history_path() { return DATA_DIR / "history.db"; }

std::optional<double> _complete_since(Database& conn) {
    Statement since = conn.prepare("SELECT value FROM history_meta WHERE name = 'complete_since'");
    if (!since.step() || since.is_null(0)) return std::nullopt;
    return since.real(0);
}

std::unique_ptr<Database> db_conn(int busy_ms) {
    auto conn = std::make_unique<Database>(history_path(), busy_ms);
    // Readers never block the logger and the logger never blocks readers; one sync per
    // checkpoint instead of per commit.
    conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    conn->exec(SCHEMA);
    // A file of an earlier version keeps its rowid table: reads of a window walk its time index.
    Statement layout = conn->prepare("SELECT sql FROM sqlite_master WHERE name = 'samples'");
    if (layout.step() && layout.text_view(0).find("WITHOUT ROWID") == std::string_view::npos) {
        conn->exec("CREATE INDEX IF NOT EXISTS ix_ts ON samples(ts)");
    }
    return conn;
}

ReaderConn reader_conn() {
    ReaderConn conn{std::shared_lock(gate_), nullptr};
    conn.db = db_conn();
    return conn;
}

std::uint64_t history_generation() { return generation_.load(); }

bool _do_history_reset(std::string_view reason) {
    const std::unique_lock gate(gate_);  // open readers finish first
    std::string stamp = _stamp();
    const fs::path folder = history_path().parent_path();
    // A second reset within the same second must not replace the first one's files.
    for (int n = 2; fs::exists(folder / ("history.corrupt-" + stamp + ".db")); ++n) {
        stamp = _stamp() + "-" + std::to_string(n);
    }
    bool moved_all = true;
    for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path from = history_path();
        from += suffix;
        std::error_code ec;
        if (!fs::exists(from, ec)) continue;
        fs::rename(from, folder / ("history.corrupt-" + stamp + std::string(suffix) + ".db"), ec);
        if (ec) moved_all = false;
    }
    std::fprintf(stderr, "[history] %s: %s (kept as history.corrupt-%s.db)\n",
                 moved_all ? "reset" : "reset pending", std::string(reason).c_str(), stamp.c_str());
    if (moved_all) ++generation_;
    return moved_all;
}

void _history_bad(const DbError& error, std::uint64_t seen_generation) {
    if (!_db_bad(error)) return;
    {
        const std::scoped_lock hold(pending_lock_);
        if (seen_generation != generation_.load()) return;  // that file has gone already
        if (loggers_running_ > 0) {  // the logger closes its connection, then moves the file
            _DB_RESET = PendingReset{error.what(), seen_generation};
            pending_cv_.notify_all();
            return;
        }
    }
    if (_do_history_reset(error.what())) return;
    const std::scoped_lock hold(pending_lock_);
    _DB_RESET = PendingReset{error.what(), seen_generation};
}

std::optional<std::string> take_pending_reset() {
    const std::scoped_lock hold(pending_lock_);
    std::optional<PendingReset> pending = std::move(_DB_RESET);
    _DB_RESET.reset();
    if (!pending || pending->generation != generation_.load()) return std::nullopt;
    return std::move(pending->why);
}

void check_history_at_start() {
    try {
        bool ok = false;
        {
            auto conn = db_conn();
            Statement check = conn->prepare("PRAGMA quick_check");
            ok = check.step() && check.text_view(0) == "ok";
        }
        if (!ok) _do_history_reset("quick_check failed at startup");
    } catch (const DbError&) {
        _do_history_reset("quick_check failed at startup");
    } catch (...) {
        dbg("history check");
    }
}

History history_since(int mins, double now) {
    const double cutoff = now - mins * 60.0;
    const std::uint64_t generation = history_generation();
    try {
        ReaderConn conn = reader_conn();
        conn->exec("BEGIN");  // one consistent view of every table
        std::optional<History> history = _history_from_ticks(*conn, cutoff);
        if (!history) history = _history_from_samples(*conn, cutoff);
        conn->exec("COMMIT");
        return std::move(*history);
    } catch (const DbError& error) {
        _history_bad(error, generation);
        return {};
    }
}

std::string history_json(const History& history) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    for (const auto& [key, points] : history) {
        out.key(key).begin_array();
        for (const HistoryPoint& point : points) {
            out.begin_object();
            out.key("t").number(point.t);
            out.key("rf");
            point.rf ? out.number(static_cast<long long>(*point.rf)) : out.null();
            out.key("af");
            point.af ? out.number(static_cast<long long>(*point.af)) : out.null();
            out.key("batt").string(point.batt);
            out.key("flags").string(point.flags);
            out.key("name").string(point.name);
            out.end_object();
        }
        out.end_array();
    }
    out.end_object();
    return text;
}

int clamp_mins(std::string_view text, int fallback) {
    text = trim(text);
    if (text.empty()) return fallback;
    bool negative = false;
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fallback;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = std::min<long long>(value * 10 + (c - '0'), HISTORY_MAX_MINS);
    }
    return static_cast<int>(std::clamp<long long>(negative ? -value : value, 1, HISTORY_MAX_MINS));
}

HistoryLogger::HistoryLogger(StatusSource source, TickObserver observer, LabelSource labels)
    : source_(std::move(source)), observer_(std::move(observer)), labels_(std::move(labels)) {}

HistoryLogger::~HistoryLogger() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void HistoryLogger::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

void HistoryLogger::_prepare(Database& conn, double now) {
    prepared_for_ = &conn;
    last_.clear();
    // What each channel's last stored sample said, so the next one can be compared with it:
    // one walk through the day in time order, once per connection.
    Statement samples =
        conn.prepare("SELECT key, ts, online, flags FROM samples WHERE ts >= ? ORDER BY ts");
    samples.bind(1, now - RETAIN_HOURS * 3600.0);
    std::string key;
    while (samples.step()) {
        key.assign(samples.text_view(0));
        Last& last = last_[key];
        last.ts = samples.real(1);
        last.online = samples.integer(2) != 0;
        last.flags.assign(samples.text_view(3));
    }
    // From now on every tick and change is written; samples from before (a file of another
    // version) are read the long way.
    Statement any = conn.prepare("SELECT 1 FROM samples LIMIT 1");
    const bool empty = !any.step();
    Statement mark = conn.prepare(
        "INSERT OR IGNORE INTO history_meta (name, value) VALUES ('complete_since', ?)");
    mark.bind(1, empty ? 0.0 : now);
    mark.step();
}

int HistoryLogger::snapshot(Database& conn, const backends::StatusMap& status, double now) {
    struct Row {
        std::string key, name, qual, batt, flags;
        std::optional<int> rf, af;
        bool online;
    };
    if (prepared_for_ != &conn) _prepare(conn, now);
    std::vector<Row> rows;
    const Thresholds set = thresholds();
    Labels labels;
    if (labels_ && observer_) {
        try {
            labels = labels_(status);
        } catch (...) {
            dbg("tick labels");  // the channels' own names stand in
        }
    }
    for (const backends::Device& device : status) {
        for (const auto& [channel, card] : device.channels) {
            std::string key = backends::card_address(device.ip, channel);
            const std::vector<std::string> flags = flags_for(card, set);
            if (observer_) {
                try {
                    const auto label = labels.find(key);
                    observer_(key, card, flags, now,
                              label == labels.end() ? std::string_view() : label->second);
                } catch (...) {
                    dbg("tick observer");
                }
            }
            rows.push_back(Row{
                .key = key,
                .name = card.name.empty() ? key : card.name,
                .qual = _reading_text(card.q_level),
                .batt = _reading_text(card.battery),
                .flags = _joined(flags),
                .rf = card.rf_level,
                .af = card.audio_level,
                .online = card.online,
            });
        }
    }
    if (rows.empty()) return 0;
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows) keys.push_back(row.key);
    conn.exec("BEGIN");
    try {
        // A card address seen twice in one status map keeps its last row.
        Statement insert = conn.prepare(
            "INSERT OR REPLACE INTO samples (ts, key, name, rf, qual, af, batt, online, flags) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Statement change = conn.prepare(
            "INSERT INTO history_changes (ts, key, name, online, flags, prev_ts, prev_online, "
            "prev_flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const Row& row : rows) {
            insert.bind(1, now).bind(2, row.key).bind(3, row.name).bind(4, row.rf);
            insert.bind(5, row.qual).bind(6, row.af).bind(7, row.batt);
            insert.bind(8, row.online ? 1 : 0).bind(9, row.flags);
            insert.step();
            insert.reset();
            const auto before = last_.find(row.key);
            if (before != last_.end() &&
                (before->second.online != row.online || before->second.flags != row.flags)) {
                change.bind(1, now).bind(2, row.key).bind(3, row.name).bind(4, row.online ? 1 : 0);
                change.bind(5, row.flags).bind(6, before->second.ts);
                change.bind(7, before->second.online ? 1 : 0).bind(8, before->second.flags);
                change.step();
                change.reset();
            }
        }
        Statement tick =
            conn.prepare("INSERT OR REPLACE INTO history_ticks (ts, keyset) VALUES (?, ?)");
        tick.bind(1, now).bind(2, static_cast<std::int64_t>(_keyset(keys))).step();
        conn.exec("COMMIT");
    } catch (...) {
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
            dbg("rollback");
        }
        prepared_for_ = nullptr;  // read the last samples again before the next tick
        throw;
    }
    for (Row& row : rows) last_[row.key] = Last{now, row.online, std::move(row.flags)};
    return static_cast<int>(rows.size());
}

void HistoryLogger::tick(std::unique_ptr<Database>& conn, double now) {
    if (std::optional<std::string> why = take_pending_reset()) {
        conn.reset();  // closed before its file moves
        prepared_for_ = nullptr;
        _do_history_reset(*why);
    }
    if (conn && conn_generation_ != history_generation()) {
        conn.reset();  // a reset moved the file it was opened on
        prepared_for_ = nullptr;
    }
    if (!conn) {
        conn_generation_ = history_generation();
        conn = db_conn(LOGGER_BUSY_MS);
        prepared_for_ = nullptr;
        // The logger folds the write-ahead log back itself after pruning, never in the middle of
        // a tick's commit.
        conn->exec("PRAGMA wal_autocheckpoint=0");
        // Pruned rows need not be overwritten with zeros: the file holds nothing secret, and
        // zeroing a minute of rows doubles what the pruning writes.
        conn->exec("PRAGMA secure_delete=FAST");
        // Files of earlier versions carried an index by channel that every tick wrote to all
        // over; nothing reads it.
        conn->exec("DROP INDEX IF EXISTS ix_key_ts");
    }
    snapshot(*conn, source_(), now);
    if (++ticks_ % PRUNE_EVERY_TICKS == 0) prune(*conn, now);
}

void HistoryLogger::prune(Database& conn, double now) {
    const double old = now - RETAIN_HOURS * 3600.0;
    for (const char* table : {"samples", "history_ticks", "history_changes"}) {
        Statement prune = conn.prepare(std::string("DELETE FROM ") + table + " WHERE ts < ?");
        prune.bind(1, old);
        prune.step();
    }
    conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

void HistoryLogger::_run(std::stop_token stop) noexcept {
    {
        const std::scoped_lock hold(pending_lock_);
        ++loggers_running_;
    }
    std::unique_ptr<Database> conn;
    while (!stop.stop_requested()) {
        try {
            tick(conn, epoch_seconds());
        } catch (const DbError& error) {
            std::printf("[HistoryLogger] %s\n", error.what());
            std::fflush(stdout);
            if (_db_bad(error)) {
                conn.reset();
                prepared_for_ = nullptr;
                _do_history_reset(error.what());
            }
        } catch (const std::exception& error) {
            std::printf("[HistoryLogger] %s\n", error.what());
            std::fflush(stdout);
        } catch (...) {
            dbg("logger tick");
        }
        // Ends early on stop, or when a reader asks for a reset.
        std::unique_lock hold(pending_lock_);
        pending_cv_.wait_for(hold, stop, std::chrono::duration<double>(LOG_EVERY_S),
                             [] { return _DB_RESET.has_value(); });
    }
    try {
        conn.reset();
    } catch (...) {
        dbg("logger close");
    }
    const std::scoped_lock hold(pending_lock_);
    --loggers_running_;
}

}  // namespace qv::monitor
