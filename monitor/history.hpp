// monitor/history.hpp: the rolling 24-hour history of every channel in "history.db", the logger
// that samples every 2 s (and drives alerts and line check), the timeline query, and the reset
// of a damaged database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/backend.hpp"
#include "monitor/alerts.hpp"
#include "monitor/sqlite.hpp"

namespace qv::monitor {

constexpr double LOG_EVERY_S = 2.0;         // pause after each logger tick
constexpr int RETAIN_HOURS = 24;            // older rows are deleted
constexpr int PRUNE_EVERY_TICKS = 30;       // about once a minute
constexpr std::size_t HISTORY_POINTS = 80;  // /history thins each channel to about this
constexpr int READER_BUSY_MS = 5000;        // a reader waits this long for the logger's lock
constexpr int LOGGER_BUSY_MS = 1000;        // the logger waits this long, then skips the tick
constexpr int HISTORY_MAX_MINS = RETAIN_HOURS * 60;

// Returns the path of "history.db" in the data folder.
std::filesystem::path history_path();

// Opens a connection to "history.db" and creates the samples table and its indexes when
// missing. Throws DbError (the connection is closed then).
std::unique_ptr<Database> db_conn(int busy_ms = READER_BUSY_MS);

// A reader's short-lived connection. It holds the reset gate shared while it is open, so that
// no reset moves the file from under it (a reset waits for open readers to finish).
struct ReaderConn {
    std::shared_lock<std::shared_mutex> gate;  // released after the connection has closed
    std::unique_ptr<Database> db;
    Database* operator->() const { return db.get(); }
    Database& operator*() const { return *db; }
};
// Opens a reader's connection (db_conn). Throws DbError. Never call a reset while holding one.
ReaderConn reader_conn();

// Returns the number of resets so far in this process: read it before opening a reader's
// connection and hand it to _history_bad, so a reader that saw the old file never resets the
// fresh one.
std::uint64_t history_generation();

// Returns the time from which the logger's tick and change tables hold every tick and every
// change (samples before it were written without them), or nothing.
std::optional<double> _complete_since(Database& conn);

// Moves "history.db" and its "-wal", "-shm" and "-journal" companions aside as
// "history.corrupt-<stamp>[suffix].db" and says so on the error stream. Returns true once
// every existing file has moved; then the generation moves on and the next db_conn starts a
// fresh database. Waits for open readers' connections to close; the caller must have closed
// its own. While a logger runs, only the logger calls it (after closing its connection).
bool _do_history_reset(std::string_view reason);

// A reader's answer to a database error, after it has closed its connection: when the file is
// damaged and no reset has happened since `seen_generation`, a running logger is woken to
// close its connection and move the file aside; with no logger running the reader moves it
// aside itself, and a move that fails waits for the logger. Never waits for the logger.
void _history_bad(const DbError& error, std::uint64_t seen_generation);

// Takes the reset a reader asked for, if any and if no reset has happened since (the logger's
// side of _history_bad).
std::optional<std::string> take_pending_reset();

// The start-up check: "PRAGMA quick_check" on the file; anything but "ok", or a database
// error, resets it with the reason "quick_check failed at startup". Never throws.
void check_history_at_start();

// One point of a channel's timeline.
struct HistoryPoint {
    double t = 0.0;
    std::optional<int> rf, af;
    std::string batt, flags, name;
};
// Channels in the order of their first sample in the window, each with its points oldest
// first.
using History = std::vector<std::pair<std::string, std::vector<HistoryPoint>>>;

// Returns the timeline of the last `mins` minutes before `now`, each channel thinned to every
// n-th point (n = count / 80) when it has more than 80. A database error gives an empty
// history (and a damaged file is moved aside).
History history_since(int mins, double now);

// Returns the /history reply text: card address -> [{"t","rf","af","batt","flags","name"}].
std::string history_json(const History& history);

// Returns `mins` as the routes read it: a whole number clamped to 1..1440, else `fallback`.
int clamp_mins(std::string_view text, int fallback);

// What one channel sees on every tick besides its row: alerts and line check. `label` is the
// operator's name for the card, empty when it has none.
using TickObserver =
    std::function<void(const std::string& key, const backends::ChannelCard& card,
                       const std::vector<std::string>& flags, double now, std::string_view label)>;

// The operator's card names (card address -> name) for the channels of one status map, read
// once per tick.
using Labels = std::map<std::string, std::string, std::less<>>;
using LabelSource = std::function<Labels(const backends::StatusMap& status)>;

// Samples the current client every LOG_EVERY_S into the history, and on each tick hands every
// channel with its flags to the observer. The only writer of the database.
// Threads: start() runs one thread that uses this object and whatever the source, observer
// and label source capture; the destructor stops that thread and waits for it, so nothing it
// touches may die before the logger does (capture shared owners, not references).
class HistoryLogger {
public:
    using StatusSource = std::function<backends::StatusMap()>;

    HistoryLogger(StatusSource source, TickObserver observer, LabelSource labels = {});
    ~HistoryLogger();  // stops the thread and waits for it

    // Starts the thread; a second call does nothing.
    void start();

    // Writes one row per channel of `status`, sampled at `now`, in one transaction, after
    // handing each channel with its label to the observer. Returns the number of rows written.
    int snapshot(Database& conn, const backends::StatusMap& status, double now);

    // Runs one tick on the logger's connection (opened when missing, and opened again when a
    // reset moved the file since): a reset a reader asked for (the connection closed first),
    // the snapshot of the current status at `now`, and every 30th tick the pruning of rows
    // older than a day and a checkpoint of the write-ahead log. Throws DbError.
    void tick(std::unique_ptr<Database>& conn, double now);

    // Deletes every row older than a day before `now` and folds the write-ahead log back into
    // the database (the once-a-minute part of a tick).
    void prune(Database& conn, double now);

private:
    // A channel's last stored sample, as far as change rows need it.
    struct Last {
        double ts = 0.0;
        bool online = false;
        std::string flags;
    };

    void _run(std::stop_token stop) noexcept;
    // Reads each channel's last sample and marks the change tables complete from now on.
    void _prepare(Database& conn, double now);

    StatusSource source_;
    TickObserver observer_;
    LabelSource labels_;
    const Database* prepared_for_ = nullptr;  // the connection last_ was read through
    std::uint64_t conn_generation_ = 0;       // the reset generation the connection was opened in
    std::unordered_map<std::string, Last> last_;
    std::atomic<long long> ticks_{0};
    std::jthread thread_;  // last: stops first
};

}  // namespace qv::monitor
