// server/diagnostics.hpp: the diagnostics text, the scrubbing of secrets from anything that
// leaves the computer, and problem reports sent to the maker only when the operator says so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/http_server.hpp"

namespace qv::server {

inline constexpr std::string_view REMOVED = "[removed]";
// The maker's report service, used when neither QUORVEL_REPORT_URL nor "report.json" names one.
inline constexpr std::string_view DEFAULT_REPORT_URL =
    "https://support.ferrowl-wardeny.com/api/report";
constexpr long REPORT_TIMEOUT_S = 20;
constexpr std::size_t REPORT_BODY_MAX_BYTES = 100000;  // what /report/send reads
constexpr std::size_t REPORT_TEXT_MAX_CHARS = 20000;
constexpr std::size_t REPORT_GEAR_MAX_CHARS = 200;
constexpr std::size_t REPORT_CONTACT_MAX_CHARS = 254;
constexpr std::size_t REPORT_DIAG_MAX_CHARS = 200000;
constexpr std::size_t DIAG_LOG_TAIL_LINES = 40;

// Returns `text` with secrets replaced by "[removed]": every occurrence of `key` (when not
// empty), the values of the query parameters k, token, key, nonce and code, Bearer and Basic
// credentials, password-like assignments, and the user name and password of URLs.
std::string scrub_secrets(std::string_view text, std::string_view key);
// The same with the pairing key.
std::string scrub_secrets(std::string_view text);

// Returns the folder of the desktop program's own files (crash.log, trace.log, window.json):
// "<APPDATA>/Ferrowl Wardeny" when APPDATA is set, else installed_data_dir(), whether or not the
// server's data folder differs. The launcher writes there and the diagnostics read there.
std::filesystem::path crash_log_dir();

// Returns the diagnostics text: versions, time, data folder, gear counts, the show, remote
// recall, line check, the addresses and the tails of crash.log, trace.log and debug.log in the
// data folder and then in crash_log_dir() (each line cut before " | "), scrubbed with `key`. Never
// throws on a part that cannot be gathered: that part becomes an error line or is left out.
std::string diag_report(std::string_view key);
// The same with the pairing key.
std::string diag_report();

// Returns where reports go: QUORVEL_REPORT_URL when set, else the "url" of "report.json" in the
// data folder, else DEFAULT_REPORT_URL.
std::string report_url();

// True when a report may go to `url`: https, or plain http to 127.0.0.1 with a port (tests);
// no user name or password in it.
bool _report_target_ok(std::string_view url);

struct ReportResult {
    bool ok = false;
    std::string
        reason;  // "sent", "busy", "unavailable", "too big", "rejected", "failed", "offline"
};

// Builds the report body (kind, text, version, platform, time; gear and contact when given;
// the diagnostics when asked for) as JSON text.
std::string _report_body(std::string_view kind, std::string_view text, std::string_view gear,
                         std::string_view contact, bool include_diag);

// Posts a report to `url` (refused with "failed" and nothing sent when _report_target_ok is
// false). Blocks the calling thread for up to 20 s. Never throws.
ReportResult send_report_to(const std::string& url, std::string_view kind, std::string_view text,
                            std::string_view gear = {}, std::string_view contact = {},
                            bool include_diag = true) noexcept;
// The same to report_url().
ReportResult send_report(std::string_view kind, std::string_view text, std::string_view gear = {},
                         std::string_view contact = {}, bool include_diag = true) noexcept;

// Routes.
Response route_diag_report(Call& call);
Response route_report_send(Call& call);

}  // namespace qv::server
