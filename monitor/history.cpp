// monitor/history.cpp: the history database, the logger thread and the timeline query.
#include "monitor/history.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "backends/levels.hpp"
#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "server/json.hpp"
#include "server/text.hpp"

namespace qv::monitor {

namespace fs = std::filesystem;
using backends::ChannelCard;

namespace {

// A reset a reader could not carry out itself; the logger does it at its next tick.
std::mutex pending_lock_;
// Guarded by pending_lock_.
std::optional<std::string> _DB_RESET;

constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, "
    "af INTEGER, batt TEXT, online INTEGER, flags TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_key_ts ON samples(key, ts);"
    // Time-ordered reads of a window (timeline, events, exports) walk this instead of sorting
    // the whole table.
    "CREATE INDEX IF NOT EXISTS ix_ts ON samples(ts);";

std::string _stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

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

std::unique_ptr<Database> db_conn(int busy_ms) {
    auto conn = std::make_unique<Database>(history_path(), busy_ms);
    // Readers never block the logger and the logger never blocks readers; one sync per
    // checkpoint instead of per commit.
    conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    conn->exec(SCHEMA);
    return conn;
}

bool _do_history_reset(std::string_view reason) {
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
    return moved_all;
}

void _history_bad(const DbError& error) {
    if (!_db_bad(error)) return;
    if (_do_history_reset(error.what())) return;
    const std::scoped_lock hold(pending_lock_);
    _DB_RESET = error.what();
}

std::optional<std::string> take_pending_reset() {
    const std::scoped_lock hold(pending_lock_);
    std::optional<std::string> why = std::move(_DB_RESET);
    _DB_RESET.reset();
    return why;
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
    History history;
    try {
        auto conn = db_conn();
        Statement rows = conn->prepare(
            "SELECT ts, key, name, rf, af, batt, flags FROM samples WHERE ts >= ? ORDER BY ts");
        rows.bind(1, now - mins * 60.0);
        std::unordered_map<std::string, std::size_t> slot;
        while (rows.step()) {
            const std::string_view key = rows.text_view(1);
            auto it = slot.find(std::string(key));
            if (it == slot.end()) {
                it = slot.emplace(std::string(key), history.size()).first;
                history.emplace_back(std::string(key), std::vector<HistoryPoint>{});
            }
            history[it->second].second.push_back(HistoryPoint{
                .t = rows.real(0),
                .rf = rows.is_null(3) ? std::nullopt : std::optional<int>(rows.integer(3)),
                .af = rows.is_null(4) ? std::nullopt : std::optional<int>(rows.integer(4)),
                .batt = rows.text(5),
                .flags = rows.text(6),
                .name = rows.text(2),
            });
        }
    } catch (const DbError& error) {
        _history_bad(error);
        return {};
    }
    for (auto& [key, points] : history) {
        if (points.size() <= HISTORY_POINTS) continue;
        const std::size_t every = points.size() / HISTORY_POINTS;
        std::vector<HistoryPoint> kept;
        kept.reserve(points.size() / every + 1);
        for (std::size_t i = 0; i < points.size(); i += every) kept.push_back(std::move(points[i]));
        points = std::move(kept);
    }
    return history;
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

HistoryLogger::HistoryLogger(StatusSource source, TickObserver observer)
    : source_(std::move(source)), observer_(std::move(observer)) {}

HistoryLogger::~HistoryLogger() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void HistoryLogger::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { _run(stop); });
}

int HistoryLogger::snapshot(Database& conn, const backends::StatusMap& status, double now) {
    struct Row {
        std::string key, name, qual, batt, flags;
        std::optional<int> rf, af;
        bool online;
    };
    std::vector<Row> rows;
    const Thresholds set = thresholds();
    for (const backends::Device& device : status) {
        for (const auto& [channel, card] : device.channels) {
            std::string key = backends::card_address(device.ip, channel);
            const std::vector<std::string> flags = flags_for(card, set);
            if (observer_) {
                try {
                    observer_(key, card, flags, now);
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
    conn.exec("BEGIN");
    try {
        Statement insert = conn.prepare(
            "INSERT INTO samples (ts, key, name, rf, qual, af, batt, online, flags) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const Row& row : rows) {
            insert.bind(1, now).bind(2, row.key).bind(3, row.name).bind(4, row.rf);
            insert.bind(5, row.qual).bind(6, row.af).bind(7, row.batt);
            insert.bind(8, row.online ? 1 : 0).bind(9, row.flags);
            insert.step();
            insert.reset();
        }
        conn.exec("COMMIT");
    } catch (...) {
        try {
            conn.exec("ROLLBACK");
        } catch (...) {
            dbg("rollback");
        }
        throw;
    }
    return static_cast<int>(rows.size());
}

void HistoryLogger::_tick(std::unique_ptr<Database>& conn) {
    if (std::optional<std::string> why = take_pending_reset()) {
        conn.reset();
        _do_history_reset(*why);
    }
    if (!conn) conn = db_conn(LOGGER_BUSY_MS);
    const double now = backends::epoch_seconds();
    snapshot(*conn, source_(), now);
    if (++ticks_ % PRUNE_EVERY_TICKS == 0) {
        Statement prune = conn->prepare("DELETE FROM samples WHERE ts < ?");
        prune.bind(1, now - RETAIN_HOURS * 3600.0);
        prune.step();
    }
}

void HistoryLogger::_run(std::stop_token stop) noexcept {
    std::unique_ptr<Database> conn;
    std::mutex wait_lock;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        try {
            _tick(conn);
        } catch (const DbError& error) {
            std::printf("[HistoryLogger] %s\n", error.what());
            std::fflush(stdout);
            if (_db_bad(error)) {
                conn.reset();
                _do_history_reset(error.what());
            }
        } catch (const std::exception& error) {
            std::printf("[HistoryLogger] %s\n", error.what());
            std::fflush(stdout);
        } catch (...) {
            dbg("logger tick");
        }
        std::unique_lock hold(wait_lock);
        wake.wait_for(hold, stop, std::chrono::duration<double>(LOG_EVERY_S), [] { return false; });
    }
}

}  // namespace qv::monitor
