// server/history_routes.cpp: the history logger's start and the history, event and line-check
// routes.
#include "server/history_routes.hpp"

#include <ctime>
#include <memory>

#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "monitor/alerts.hpp"
#include "monitor/events.hpp"
#include "monitor/history.hpp"
#include "monitor/linecheck.hpp"
#include "server/access.hpp"
#include "server/annot_routes.hpp"
#include "server/current_client.hpp"
#include "server/rf_routes.hpp"
#include "show/file_dialog.hpp"

namespace qv::server {
namespace {

// Runs for the life of the process once started.
std::unique_ptr<monitor::HistoryLogger> HISTORY_LOGGER;

// Returns the local time as "%Y%m%d-%H%M", for proposed file names.
std::string _file_stamp() { return local_time_text(/*with_seconds=*/false); }

Response _csv(Call& call, std::string text, std::string_view file_name) {
    Response res = _send(call, std::move(text), "text/csv; charset=utf-8");
    // The name goes between the quotes unescaped, so it must contain no quote or line break; the
    // callers here pass literals.
    res.set(http::field::content_disposition,
            "attachment; filename=\"" + std::string(file_name) + "\"");
    return res;
}

// Runs an export: the save dialog in the documents folder, then `write(path)`.
template <class Write>
Response _export(Call& call, const char* label, const char* filter, const char* base, Write write) {
    const std::optional<std::filesystem::path> path = show::native_file_dialog({
        .kind = show::DialogKind::Save,
        .label = label,
        .filt = filter,
        .ext = "csv",
        .default_name = std::string(base) + _file_stamp() + ".csv",
        .start_dir = show::_documents_dir(),
    });
    // A closed dialog is reported as "cancelled" with no error text, which lets the page tell it
    // from a failed write.
    if (!path) return _json(call, Json{{"ok", 0}, {"cancelled", 1}});
    // Only the write is covered: an exception from the dialog passes on to the caller instead of
    // becoming this route's error reply.
    try {
        if (!write(*path)) {
            return _json(call, Json{{"ok", 0}, {"path", nullptr}, {"error", "could not write"}});
        }
        return _json(call, Json{{"ok", 1}, {"path", path->string()}, {"error", ""}});
    } catch (const std::exception& e) {
        return _json(call, Json{{"ok", 0}, {"path", nullptr}, {"error", e.what()}});
    }
}

bool _paired_get(const Call& call) { return _paired(call.peer, call.q("k")); }

}  // namespace

monitor::Labels card_labels(const backends::StatusMap& status) {
    monitor::Labels labels;
    // Kept in a named variable because items() refers to the object it walks, which must outlive
    // the loop.
    const Json linked = card_notes(status, /*full=*/true).labels;
    for (const auto& [key, name] : linked.items()) {
        // Channels with an empty or non-string name get no entry at all, so callers see a missing
        // key and never an empty label.
        if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
            labels.emplace(key, name.get<std::string>());
        }
    }
    return labels;
}

std::unique_ptr<monitor::HistoryLogger> make_history_logger(monitor::Notifier notifier) {
    // Owned by the logger's observer, so it lives as long as the logger thread that drives it.
    auto alerts = std::make_shared<monitor::AlertMachine>(std::move(notifier));
    // The logger gets three callables: one takes a sample, one observes each channel of it, and
    // one supplies the labels.
    return std::make_unique<monitor::HistoryLogger>(
        [] {
            // The client is looked up for every sample, so a change of client takes effect at the
            // next one without rebuilding the logger.
            backends::StatusMap status = current_client()->get_status();
            // The RF and TV flags raise their alerts like every other flag.
            attach_rf_reports(status);
            mark_tv_channels(status);
            return status;
        },
        [alerts](const std::string& key, const backends::ChannelCard& card,
                 const std::vector<std::string>& flags, double now, std::string_view label) {
            // Alerts come first, so an exception there would skip line check for this channel.
            alerts->_maybe_notify(key, card, flags, now, label);
            monitor::_linecheck_observe(key, card);
        },
        card_labels);
}

void start_history() {
    // The database check comes before the logger starts, so it is over before this logger takes
    // its first sample.
    monitor::check_history_at_start();
    HISTORY_LOGGER = make_history_logger();
    HISTORY_LOGGER->start();
}

Response route_history(Call& call) {
    // Checked before any history is read; an unpaired caller gets a 403 with an empty body.
    if (!_paired_get(call)) return _status(call, http::status::forbidden);
    const int mins = monitor::clamp_mins(call.q("mins"), 10);
    return _send(call, monitor::history_json(monitor::history_since(mins, epoch_seconds())));
}

Response route_eventlog(Call& call) {
    if (!_paired_get(call)) return _status(call, http::status::forbidden);
    const int mins = monitor::clamp_mins(call.q("mins"), 240);
    const double now = epoch_seconds();
    // The CSV branch leaves before the client is asked for its status, since only the JSON reply
    // needs the labels.
    if (call.q("csv") == "1")
        return _csv(call, monitor::events_csv(mins, now), "Quorvel-events.csv");
    const monitor::Labels labels = card_labels(current_client()->get_status());
    return _send(call, monitor::events_json(monitor::events_since(mins, now), mins, labels));
}

Response route_history_csv(Call& call) {
    if (!_paired_get(call)) return _status(call, http::status::forbidden);
    const int mins = monitor::clamp_mins(call.q("mins"), 1440);
    // Uses the same 1440 in clamp_mins as route_export_csv, so the download and the saved file
    // treat `mins` alike.
    return _csv(call, monitor::history_csv(mins, epoch_seconds()), "Quorvel-timeline.csv");
}

Response route_export_events(Call& call) {
    const int mins = monitor::clamp_mins(call.q("mins"), 240);
    return _export(call, "events", "CSV event log (*.csv)|*.csv", "Quorvel-events-",
                   [mins](const std::filesystem::path& path) {
                       // Nothing is returned to test here, so a failure can reach the reply only
                       // as an exception, which _export turns into its error text.
                       monitor::save_events_csv(path, mins, epoch_seconds());
                       return true;
                   });
}

Response route_export_csv(Call& call) {
    const int mins = monitor::clamp_mins(call.q("mins"), 1440);
    return _export(call, "timeline", "CSV timeline (*.csv)|*.csv", "Quorvel-timeline-",
                   [mins](const std::filesystem::path& path) {
                       // The clock is read after the dialog closes: if the operator takes five
                       // minutes to choose a name, the period ends at the save and not at the
                       // request.
                       return monitor::save_history_csv(path, mins, epoch_seconds());
                   });
}

Response route_linecheck_start(Call& call) {
    const double now = epoch_seconds();
    // Must come before the status is built, so that the reply already describes the new run. Both
    // calls share one `now`, which keeps the time between them at exactly zero. A missing
    // "min_audio" reaches linecheck_level as empty text.
    monitor::linecheck_start(monitor::linecheck_level(call.q("min_audio")), now);
    return _json(
        call, Json{{"ok", 1},
                   {"linecheck", monitor::linecheck_status(current_client()->get_status(), now)}});
}

Response route_linecheck_stop(Call& call) {
    const double now = epoch_seconds();
    // Stops first and reads the status afterwards, with the same `now`, so the reply shows the
    // state after the stop. The reply has "ok" 1 whether or not a check was running.
    monitor::linecheck_stop("manual", now);
    return _json(
        call, Json{{"ok", 1},
                   {"linecheck", monitor::linecheck_status(current_client()->get_status(), now)}});
}

}  // namespace qv::server
