// benchmarks/history_bench.cpp: the history at show scale: 24 hours of the 256-channel rig
// (about 11 million rows), then the logger tick, the timeline, the event log and the CSV export.
//   history_bench [FOLDER]   keeps the filled database in FOLDER between runs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backends/levels.hpp"
#include "benchmarks/rig.hpp"
#include "monitor/events.hpp"
#include "monitor/history.hpp"
#include "server/data_dir.hpp"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One tick every 2 seconds makes 43200 ticks, or 11,059,200 rows with 256 channels.
constexpr int DAY_TICKS = 24 * 3600 / 2;

// Bytes this process has caused to be written to storage so far (write_bytes of /proc/self/io).
long long _written_bytes() {
    // Returns -1 when the file can't be opened or has no such entry.
    std::FILE* in = std::fopen("/proc/self/io", "r");
    if (in == nullptr) return -1;
    char name[64];
    long long value = -1;
    while (std::fscanf(in, "%63s %lld", name, &value) == 2) {
        if (std::string_view(name) == "write_bytes:") break;
        // Forgets the value of a label that didn't match, so reaching the end of the file yields
        // -1 and not the last unrelated number.
        value = -1;
    }
    std::fclose(in);
    return value;
}

double _ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double _percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    return values[at];
}

// Fills the database with a day of rig samples ending at `end`, tick by tick as the logger
// writes them.
void _fill(const RigClient& rig, double end) {
    auto conn = monitor::db_conn();
    // With synchronous off, SQLite doesn't wait for the disk, which speeds up the bulk fill at the
    // price of durability in a power cut. Automatic checkpoints are off so that they happen only
    // where this function asks for them.
    conn->exec("PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0");
    // The status callback returns an empty map because snapshot is handed each tick's status
    // directly.
    monitor::HistoryLogger logger([] { return backends::StatusMap{}; }, {});
    for (int tick = 0; tick < DAY_TICKS; ++tick) {
        // The first tick lies 86400 seconds before `end` and the last one 2 seconds before it, so
        // the measured ticks, which start at end + 2, don't overlap the fill.
        const double t = end - (DAY_TICKS - tick) * 2.0;
        logger.snapshot(*conn, rig.get_status_at(t), t);
        // Moves the write-ahead log into the database and empties it every 1000 ticks, which
        // bounds its size. The last of these comes at tick 42999; the checkpoint after the loop
        // takes the remaining 200 ticks.
        if (tick % 1000 == 999) conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        if (tick % 4320 == 0) std::fprintf(stderr, "  filling: %d%%\r", tick * 100 / DAY_TICKS);
    }
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "                 \r");
}

// Times each call separately and takes the middle one, so a slow first call with a cold cache
// doesn't decide the result when there are several runs. With a single run, the result is simply
// its time.
template <class Run>
double _median_ms(int runs, Run run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(_ms(Clock::now() - start));
    }
    return _percentile(times, 0.5);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    using namespace qv::bench;
    namespace monitor = qv::monitor;
    const fs::path folder =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qv-history-bench";
    fs::create_directories(folder);
    // Has to be set before the first use of history_path or db_conn, as neither is given a folder
    // here.
    qv::DATA_DIR = folder;
    const RigClient rig;
    // Holds the time at which the stored day ends. A later run needs it to ask for windows that
    // actually contain the rows, since the data doesn't move with the clock.
    const fs::path stamp_file = folder / "filled-until";
    double end = 0.0;
    if (FILE* in = std::fopen(stamp_file.c_str(), "r")) {
        if (std::fscanf(in, "%lf", &end) != 1) end = 0.0;
        std::fclose(in);
    }
    // Reuse needs both a readable stamp and the database. The stamp is written only after _fill
    // returns, so in a new folder an interrupted fill leaves none and the next run starts over.
    if (end == 0.0 || !fs::exists(monitor::history_path())) {
        fs::remove(monitor::history_path());
        end = qv::backends::epoch_seconds();
        const auto start = Clock::now();
        _fill(rig, end);
        std::printf("filled 24 h of %d channels in %.0f s\n", rig.channel_count(),
                    _ms(Clock::now() - start) / 1000.0);
        if (FILE* out = std::fopen(stamp_file.c_str(), "w")) {
            std::fprintf(out, "%.3f\n", end);
            std::fclose(out);
        }
    }
    const std::uintmax_t bytes = fs::file_size(monitor::history_path());
    std::printf("database: %.0f MB on disk for 24 h (%d channels every 2 s)\n", bytes / 1e6,
                rig.channel_count());

    // Logger ticks on top of the full day, as the logger runs them: the insert and commit of
    // every channel's row, and on every 30th tick the pruning and checkpoint after it.
    {
        monitor::HistoryLogger logger([] { return qv::backends::StatusMap{}; }, {});
        auto conn = monitor::db_conn(monitor::LOGGER_BUSY_MS);
        conn->exec("PRAGMA wal_autocheckpoint=0; PRAGMA secure_delete=FAST");  // as the logger
        std::vector<double> ticks, prunes;
        // Taken after the connection is set up, so only the loop's writes count, the pruning
        // included. If the counter can't be read, both readings are -1 and the printed rate is 0.
        const long long written = _written_bytes();
        for (int i = 1; i <= 300; ++i) {
            const double t = end + 2.0 * i;
            // Built before the clock starts, so the cost of making up the rig's values is not
            // charged to the logger.
            const qv::backends::StatusMap status = rig.get_status_at(t);
            auto start = Clock::now();
            logger.snapshot(*conn, status, t);
            ticks.push_back(_ms(Clock::now() - start));
            if (i % monitor::PRUNE_EVERY_TICKS == 0) {
                // Pruning is timed on its own so that it doesn't raise the tick percentiles. At
                // least one prune must happen within the 300 ticks, because _percentile needs a
                // value.
                start = Clock::now();
                logger.prune(*conn, t);
                prunes.push_back(_ms(Clock::now() - start));
            }
        }
        std::printf(
            "logger tick, insert and commit of 256 rows, 300 ticks: median %.2f ms, p99 "
            "%.2f ms (target p99 < 20 ms)\n",
            _percentile(ticks, 0.5), _percentile(ticks, 0.99));
        std::printf(
            "  once a minute after its tick, pruning a minute of rows and the checkpoint: "
            "median %.1f ms, max %.1f ms\n",
            _percentile(prunes, 0.5), _percentile(prunes, 1.0));
        // 300 ticks at 2 seconds each stand for 600 seconds of logging, however fast the loop ran,
        // so the rate per second is half the amount per tick: 60 KB per tick means 30 KB/s.
        std::printf(
            "  written to storage by those 300 ticks (10 minutes of logging): %.1f KB per tick "
            "= %.1f KB/s of logging (target < 50 KB/s)\n",
            static_cast<double>(_written_bytes() - written) / 300 / 1000.0,
            static_cast<double>(_written_bytes() - written) / 600.0 / 1000.0);
        // Moves the end to the last tick just inserted, so the windows queried below finish at the
        // newest row.
        end += 600.0;
    }
    const double h60 = _median_ms(5, [&] { (void)monitor::history_since(60, end); });
    std::printf("/history?mins=60: median of 5 %.0f ms (target < 50 ms)\n", h60);
    const double h1440 = _median_ms(3, [&] { (void)monitor::history_since(1440, end); });
    std::printf("/history?mins=1440: median of 3 %.0f ms (target < 1000 ms)\n", h1440);
    const double e1440 = _median_ms(3, [&] { (void)monitor::events_since(1440, end); });
    std::printf("/eventlog?mins=1440: median of 3 %.0f ms (target < 1000 ms)\n", e1440);
    // Filled by the lambda during its only run, so size and time come from the same export and can
    // be divided into a rate.
    std::size_t csv_bytes = 0;
    const double csv_ms =
        _median_ms(1, [&] { csv_bytes = monitor::history_csv(1440, end).size(); });
    std::printf("/history.csv for 24 h: %.0f MB in %.1f s = %.1f MB/s\n", csv_bytes / 1e6,
                csv_ms / 1000.0, csv_bytes / 1e6 / (csv_ms / 1000.0));
    // The targets above are only printed; missing one doesn't change the exit status.
    return 0;
}
