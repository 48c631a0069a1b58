// server/diagnostics.cpp: scrubbing, the diagnostics text and report sending.
#include "server/diagnostics.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "monitor/linecheck.hpp"
#include "server/current_client.hpp"
#include "server/net_addr.hpp"
#include "server/pairing.hpp"
#include "server/settings.hpp"
#include "show/scenes.hpp"
#include "show/show_file.hpp"

namespace qv::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DOT = " \u00b7 ";         // joins the items of a diagnostics line
constexpr std::size_t LOG_READ_MAX_BYTES = 1 << 20;  // of a log file's end, for its tail

// The cast matters: isspace is undefined for a negative char, which a byte of a non-ASCII
// character can be.
bool _space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A character of a word: ASCII letters, digits, "_", and any byte of a non-ASCII character.
bool _word(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0 || c == '_';
}

// True when `text` holds `word` (ASCII, any case) at `at`.
bool _iat(std::string_view text, std::size_t at, std::string_view word) {
    // `word` must be given in lower case, since only the character from `text` is lowered. A word
    // that would run past the end is no match, so callers may pass any position inside the text.
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// These two keep a name from matching inside a longer word: "tokens" is not "token". Both ends of
// the text count as word borders.
bool _word_start(std::string_view text, std::size_t at) { return at == 0 || !_word(text[at - 1]); }
bool _word_end(std::string_view text, std::size_t at) {
    return at >= text.size() || !_word(text[at]);
}

// Step 1: the key itself, wherever it is.
std::string _scrub_key(std::string_view text, std::string_view key) {
    std::string out;
    // An empty key would be found at every position without moving `from` forward, so the loop
    // below would never end.
    if (key.empty()) return std::string(text);
    std::size_t from = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
        out.append(text, from, at - from);
        out += REMOVED;
        // The search goes on after the match in the source text, so the inserted mark is never
        // searched itself.
        from = at + key.size();
    }
    out.append(text, from);
    return out;
}

// Step 2: "?k=", "&token=" ... values, up to "&", white space, a quote, "<" or ">".
std::string _scrub_query(std::string_view text) {
    static constexpr std::array<std::string_view, 5> NAMES = {"k", "token", "key", "nonce", "code"};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // The character is copied before the test, so "?" or "&" is already in the output when a
        // name is looked for right behind it.
        out += c;
        ++i;
        if (c != '?' && c != '&') continue;
        for (const std::string_view name : NAMES) {
            // The "=" must follow the name directly, so "k" does not match "kind=". The size test
            // comes first and keeps the read of that character in range.
            if (!_iat(text, i, name) || i + name.size() >= text.size() ||
                text[i + name.size()] != '=') {
                continue;
            }
            std::size_t end = i + name.size() + 1;
            while (end < text.size() && text[end] != '&' && !_space(text[end]) &&
                   text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>') {
                ++end;
            }
            // The name is copied from the source and keeps its case. An empty value gets no mark:
            // "?k=&x=1" stays as it is.
            out.append(text, i, name.size() + 1);
            if (end > i + name.size() + 1) out += REMOVED;
            // Scanning resumes on the character that ended the value. If that is "&", it can
            // introduce the next name: "?k=ab&token=cd" becomes "?k=[removed]&token=[removed]".
            i = end;
            break;
        }
    }
    return out;
}

bool _credential_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

// Step 3: "Bearer xxxxxx" and "Basic xxxxxx".
std::string _scrub_auth(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool done = false;
        for (const std::string_view word :
             {std::string_view("bearer"), std::string_view("basic")}) {
            // Both tests apply at position i, so the scheme name must start a word. The white
            // space required below rules out longer words such as "basics".
            if (!_word_start(text, i) || !_iat(text, i, word)) continue;
            std::size_t at = i + word.size();
            if (at >= text.size() || !_space(text[at])) continue;
            while (at < text.size() && _space(text[at])) ++at;
            std::size_t end = at;
            while (end < text.size() && _credential_char(text[end])) ++end;
            // Fewer than six credential characters are taken for ordinary prose: "basic setup" has
            // five after the space and is kept.
            if (end - at < 6) continue;
            out.append(text, i, word.size());
            // White space of any length or kind between the scheme and the credential comes out as
            // one space.
            out += ' ';
            out += REMOVED;
            i = end;
            done = true;
            break;
        }
        if (!done) out += text[i++];
    }
    return out;
}

// Returns the length of a secret's name at `at` ("password", "api_key" ...), or 0.
std::size_t _secret_name(std::string_view text, std::size_t at) {
    if (!_word_start(text, at)) return 0;
    for (const std::string_view name : {"password", "passcode", "passwd", "token", "secret"}) {
        // Without the word-end test "secretary" would count as "secret".
        if (_iat(text, at, name) && _word_end(text, at + name.size())) return name.size();
    }
    if (!_iat(text, at, "api")) return 0;
    std::size_t end = at + 3;
    // The separator is optional: "apikey" gives length 6, while "api_key" and "api-key" move `end`
    // on by one and give 7.
    if (end < text.size() && (text[end] == '_' || text[end] == '-')) ++end;
    if (_iat(text, end, "key") && _word_end(text, end + 3)) return end + 3 - at;
    return 0;
}

// Step 4: "password: x", "token=x", "\"api_key\": \"x\"" ...
std::string _scrub_assignments(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    const auto quote = [&](std::size_t at) {
        return at < text.size() && (text[at] == '"' || text[at] == '\'');
    };
    while (i < text.size()) {
        // Tried at each position reached; the word-start test inside makes it return 0 in the
        // middle of a word.
        const std::size_t name = _secret_name(text, i);
        if (name == 0) {
            out += text[i++];
            continue;
        }
        std::size_t at = i + name;
        // This is the closing quote of a quoted name, as in "\"api_key\": \"x\"". The opening
        // quote was copied on an earlier pass.
        if (quote(at)) ++at;
        while (at < text.size() && _space(text[at])) ++at;
        if (at >= text.size() || (text[at] != ':' && text[at] != '=')) {
            // No ":" or "=" follows, so only the name is copied and scanning resumes right behind
            // it. "token expired" therefore comes out unchanged, its space included.
            out.append(text, i, name);
            i += name;
            continue;
        }
        ++at;
        while (at < text.size() && _space(text[at])) ++at;
        if (quote(at)) ++at;
        std::size_t end = at;
        while (end < text.size() && !_space(text[end]) && text[end] != ',' && text[end] != '"' &&
               text[end] != '\'' && text[end] != '}') {
            ++end;
        }
        // Everything from the name up to the value is kept, with separator, spacing and opening
        // quote. "\"api_key\": \"x\"" becomes "\"api_key\": \"[removed]\"", where the closing
        // quote is copied by the next pass.
        out.append(text, i, at - i);
        if (end > at) out += REMOVED;
        i = end;
    }
    return out;
}

// Step 5: "//user:password@" in URLs.
std::string _scrub_userinfo(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            std::size_t at = i + 2;
            const std::size_t user = at;
            while (at < text.size() && text[at] != '/' && !_space(text[at]) && text[at] != ':' &&
                   text[at] != '@') {
                ++at;
            }
            if (at > user && at < text.size() && text[at] == ':') {
                const std::size_t pass = ++at;
                while (at < text.size() && text[at] != '/' && !_space(text[at]) &&
                       text[at] != '@') {
                    ++at;
                }
                if (at > pass && at < text.size() && text[at] == '@') {
                    out += "//";
                    out += REMOVED;
                    out += ':';
                    out += REMOVED;
                    out += '@';
                    i = at + 1;
                    continue;
                }
            }
            // Only the two slashes are copied here. The text behind them is scanned again from its
            // first character, so nothing looked at above is lost.
            out += "//";
            i += 2;
            continue;
        }
        out += text[i++];
    }
    return out;
}

// Returns the local time as "2024-05-01 20:15:00", or with `iso` as "2024-05-01T20:15:00+0200".
std::string _local_time(bool iso) {
    return local_time_text(std::time(nullptr), iso ? TimeShape::Iso : TimeShape::Readable);
}

struct utsname _uname() {
    // Zeroed, and returned as zeroes on failure too, so callers can join the fields as empty
    // strings without a check.
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u;
}

// The gear line, or the status error line and an empty gear line.
// Appends the gear line (or the status error line first) and returns the status map read.
backends::StatusMap _gear_lines(std::vector<std::string>& lines) {
    backends::StatusMap status;
    try {
        // When this throws, `status` stays empty. The error line is then followed by a gear line
        // with zero counts, and the caller gets an empty map.
        status = current_client()->get_status();
    } catch (const std::exception& e) {
        lines.push_back(std::string("status: error") + std::string(DOT) + e.what());
    } catch (...) {
        lines.push_back("status: error" + std::string(DOT) + failure_type_name());
    }
    std::size_t channels = 0;
    std::size_t online = 0;
    // The map sorts by model name, so the same gear gives the same line whatever order the devices
    // come in. Two receivers of model A and one of B end the line with ": A x2, B x1".
    std::map<std::string, int> models;
    for (const backends::Device& device : status) {
        ++models[device.model.empty() ? "?" : device.model];
        for (const auto& [number, card] : device.channels) {
            ++channels;
            if (card.online) ++online;
        }
    }
    std::string gear = "gear: " + std::to_string(status.size()) + " receivers, " +
                       std::to_string(channels) + " channels (" + std::to_string(online) +
                       " online)";
    if (!status.empty()) {
        std::vector<std::string> each;
        for (const auto& [model, count] : models)
            each.push_back(model + " x" + std::to_string(count));
        gear += ": " + join(each, ", ");
    }
    lines.push_back(std::move(gear));
    return status;
}

// Appends the show line: the open file, the scene count, the active scene, the unsaved flag.
void _show_line(std::vector<std::string>& lines) {
    try {
        // All reads happen before the one push_back completes, so an exception leaves no
        // half-written line behind.
        const std::optional<fs::path> file = show::current_file();
        const std::optional<std::string> active = show::current_scene().name;
        lines.push_back("show: " + (file ? file->string() : std::string("(unsaved)")) +
                        std::string(DOT) + "scenes " +
                        std::to_string(show::list_snapshots().size()) + std::string(DOT) +
                        "active " + (active ? *active : std::string("-")) + std::string(DOT) +
                        "unsaved changes " + (show::show_dirty() ? "True" : "False"));
    } catch (...) {
        dbg("diag show");  // left out
    }
}

// Appends the last lines of a log file, each cut before " | "; nothing when it is missing or
// unreadable.
void _log_tail(std::vector<std::string>& lines, const fs::path& path) {
    std::string text;
    try {
        std::error_code ec;
        // The overload with an error code reports a missing file or folder as false instead of
        // throwing.
        if (!fs::is_regular_file(path, ec)) return;
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        // Only the end of a big file is read: with 3 MiB on disk `from` is 2 MiB. A smaller file
        // is read from 0.
        const std::streamoff from = std::max<std::streamoff>(0, size - LOG_READ_MAX_BYTES);
        in.seekg(from);
        // If tellg failed, `size` is -1 and the length wraps to a huge number; resize then throws
        // and the file is skipped by the catch below.
        text.resize(static_cast<std::size_t>(size - from));
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Keeps only the bytes really read, in case the file shrank after its size was taken.
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (from > 0) {  // start at a whole line
            const std::size_t nl = text.find('\n');
            // The window may begin in the middle of a line, so that piece is dropped. With no line
            // break in the window nothing is left.
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    } catch (...) {
        return;  // unreadable: skipped
    }
    const std::vector<std::string_view> all = lines_of(text);
    const std::size_t first =
        all.size() > DIAG_LOG_TAIL_LINES ? all.size() - DIAG_LOG_TAIL_LINES : 0;
    // An empty line sets this log apart from what precedes it.
    lines.emplace_back();
    lines.push_back("--- " + path.string() + " (last " + std::to_string(all.size() - first) +
                    " lines) ---");
    for (std::size_t i = first; i < all.size(); ++i) {
        // A log can hold broken bytes, for example a character cut by an aborted write, while JSON
        // text has to be valid UTF-8.
        std::string line = utf8_fix(all[i]);
        const std::size_t bar = line.find(" | ");
        if (bar != std::string::npos) line.erase(bar);
        lines.push_back(std::move(line));
    }
}

std::string _report_url_setting() {
    const std::optional<Json> stored = read_store(store_path("report.json"));
    if (stored && stored->is_object()) {
        const auto url = stored->find("url");
        // A missing, non-string or blank "url" falls through to the default address.
        if (url != stored->end() && url->is_string() && !trim(url->get<std::string>()).empty()) {
            return std::string(trim(url->get<std::string>()));
        }
    }
    return std::string(DEFAULT_REPORT_URL);
}

std::string _platform() {
    const struct utsname u = _uname();
    return cut_chars(std::string(u.sysname) + " " + u.release + std::string(DOT) + u.machine, 160);
}

void _curl_init() {
    static std::once_flag once;
    // curl_global_init should run once per process, before other curl use. call_once makes
    // concurrent first callers wait until it is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string _url_part(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    // Flags 0 means the part is returned as found in the URL: no default port is filled in. The
    // string belongs to curl, so it is copied and then released with curl_free.
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

bool _url_has(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &value, 0);
    if (value != nullptr) curl_free(value);
    return rc == CURLUE_OK;
}

std::size_t _discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
    // curl takes any other count as a write error and aborts the transfer. Without a callback it
    // would print the reply to standard output.
    return size * count;
}

std::string _reason(long status) {
    if (status == 429) return "busy";
    if (status == 503) return "unavailable";
    if (status == 413) return "too big";
    if (status == 400 || status == 403) return "rejected";
    return "failed";
}

}  // namespace

fs::path crash_log_dir() {
    // An APPDATA that is set but empty counts as not set.
    if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
        return fs::path(appdata) / "Ferrowl Wardeny";
    }
    return installed_data_dir();
}

std::string scrub_secrets(std::string_view text, std::string_view key) {
    // The key goes first, while the text is still untouched. With the key "ab,cd", step 4 would
    // turn "token=ab,cd" into "token=[removed],cd", and the whole key could no longer be found.
    std::string out = _scrub_key(text, key);
    out = _scrub_query(out);
    out = _scrub_auth(out);
    out = _scrub_assignments(out);
    return _scrub_userinfo(out);
}

std::string scrub_secrets(std::string_view text) { return scrub_secrets(text, remote_token()); }

std::string diag_report(std::string_view key) {
    std::vector<std::string> lines;
    const struct utsname u = _uname();
    lines.push_back("Quorvel " + std::string(VERSION) + " (" + std::string(CODENAME) + ")" +
                    std::string(DOT) + u.sysname + " " + u.release + " " + u.machine +
                    std::string(DOT) + "GCC " + __VERSION__ + std::string(DOT) +
                    (packaged() ? "frozen" : "source") + std::string(DOT) + "demo " +
                    (DEMO.load() ? "on" : "off"));
    lines.push_back("time" + std::string(DOT) + _local_time(false) + std::string(DOT) + "data dir" +
                    std::string(DOT) + DATA_DIR.string());
    // The status is read once and used again for the line check, so both lines describe the same
    // moment.
    const backends::StatusMap status = _gear_lines(lines);
    _show_line(lines);
    try {
        lines.push_back("remote recall" + std::string(DOT) + (remote_copy().allow ? "on" : "off"));
    } catch (...) {
        dbg("diag remote");
    }
    try {
        const Json check = monitor::linecheck_status(status, std::time(nullptr));
        lines.push_back("line check" + std::string(DOT) + json_text(check));
    } catch (...) {
        dbg("diag linecheck");  // left out
    }
    const std::vector<std::string> ips = lan_ips();
    lines.push_back("lan ips" + std::string(DOT) + (ips.empty() ? "-" : join(ips, ", ")));

    // The data folder, then the desktop program's folder, each once.
    std::vector<fs::path> folders = {DATA_DIR};
    try {
        const fs::path own = crash_log_dir();
        std::error_code ec;
        // equivalent sees through links and different spellings, but gives false when a folder
        // does not exist. Comparing the paths as well keeps one missing folder from being listed
        // twice.
        if (!fs::equivalent(own, DATA_DIR, ec) && own != DATA_DIR) folders.push_back(own);
    } catch (...) {
        dbg("diag crash folder");
    }
    // The file name is the outer loop: crash.log from each folder, then trace.log, then debug.log.
    for (const char* name : {"crash.log", "trace.log", "debug.log"}) {
        for (const fs::path& folder : folders) _log_tail(lines, folder / name);
    }
    // Scrubbing comes last and covers the joined text, so exception messages, paths and log lines
    // all pass through it. A new line must be added above this point.
    return scrub_secrets(join(lines, "\n"), key);
}

std::string diag_report() { return diag_report(remote_token()); }

std::string report_url() {
    const char* env = std::getenv("QUORVEL_REPORT_URL");
    // A value of only white space counts as not set, and the stored setting is used.
    if (env != nullptr && !trim(env).empty()) return std::string(trim(env));
    return _report_url_setting();
}

bool _report_target_ok(std::string_view url) {
    const bool https = _iat(url, 0, "https://");
    // 17 is the length of the prefix compared. The prefix alone does not prove which host is
    // meant, so the URL is also parsed below and its parts are checked.
    if (!https && url.substr(0, 17) != "http://127.0.0.1:") return false;
    _curl_init();
    // The handle is released by curl_url_cleanup on every return below.
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return false;
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    // A user name or password would also let "http://127.0.0.1:@elsewhere" through.
    if (_url_has(parsed.get(), CURLUPART_USER) || _url_has(parsed.get(), CURLUPART_PASSWORD)) {
        return false;
    }
    const std::string scheme = lower(_url_part(parsed.get(), CURLUPART_SCHEME));
    const std::string host = _url_part(parsed.get(), CURLUPART_HOST);
    if (scheme == "https") return !host.empty();
    // The port has to be written in the URL, since _url_has does not count a default one.
    return scheme == "http" && host == "127.0.0.1" && _url_has(parsed.get(), CURLUPART_PORT);
}

std::string _report_body(std::string_view kind, std::string_view text, std::string_view gear,
                         std::string_view contact, bool include_diag) {
    static constexpr std::array<std::string_view, 3> KINDS = {"problem", "idea", "works"};
    // An unknown kind is sent as "problem" rather than refused.
    const bool known = std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
    Json body = {{"kind", known ? std::string(kind) : std::string("problem")},
                 {"text", cut_chars(utf8_fix(text), REPORT_TEXT_MAX_CHARS)},
                 {"quorvel", VERSION},
                 {"platform", _platform()},
                 {"at", _local_time(true)}};
    if (!gear.empty()) body["gear"] = cut_chars(utf8_fix(gear), REPORT_GEAR_MAX_CHARS);
    // Trimmed before the test, so a contact of only white space is left out of the body.
    const std::string who = cut_chars(trim(utf8_fix(contact)), REPORT_CONTACT_MAX_CHARS);
    if (!who.empty()) body["contact"] = who;
    // The diagnostics are gathered only when asked for. They are scrubbed before the cut, so the
    // cut cannot split a secret and hide it from the scrubbing.
    if (include_diag) body["diag"] = cut_chars(diag_report(), REPORT_DIAG_MAX_CHARS);
    return json_text(body);
}

ReportResult send_report_to(const std::string& url, std::string_view kind, std::string_view text,
                            std::string_view gear, std::string_view contact,
                            bool include_diag) noexcept {
    try {
        // Checked before the body is built, so a refused address costs no diagnostics run.
        if (!_report_target_ok(url)) return {false, "failed"};
        const std::string body = _report_body(kind, text, gear, contact, include_diag);
        _curl_init();
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                       curl_easy_cleanup);
        if (!curl) return {false, "failed"};
        curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
        // curl does not copy the list, so `hold` must live until the transfer is over; it then
        // frees the list on every path.
        const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers,
                                                                               curl_slist_free_all);
        const std::string agent = "Quorvel/" + std::string(VERSION);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps a proxy set in the environment from taking requests meant for this computer.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps only this pointer, so `body` must stay alive and unchanged until
        // curl_easy_perform returns. The explicit size below saves curl from measuring the text up
        // to a zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // curl_easy_setopt is variadic and reads a long here, which is why the constant is a long
        // and the switches are written 1L.
        curl_easy_setopt(c, CURLOPT_TIMEOUT, REPORT_TIMEOUT_S);
        // Stops curl from using signals for its timeouts, which is needed in a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _discard);
        // Every failure without a completed transfer ends as "offline", a timeout included.
        if (curl_easy_perform(c) != CURLE_OK) return {false, "offline"};
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return {true, "sent"};
        // Redirects are not followed, as curl does so only on request. A 302 therefore arrives
        // here and gives "failed".
        return {false, status >= 400 ? _reason(status) : "failed"};
    } catch (...) {
        dbg("report");
        return {false, "failed"};
    }
}

ReportResult send_report(std::string_view kind, std::string_view text, std::string_view gear,
                         std::string_view contact, bool include_diag) noexcept {
    std::string url;
    // This function is noexcept, so an exception leaving it would end the program. The address
    // lookup needs its own catch because it runs before send_report_to.
    try {
        url = report_url();
    } catch (...) {
        dbg("report url");
        return {false, "failed"};
    }
    return send_report_to(url, kind, text, gear, contact, include_diag);
}

Response route_diag_report(Call& call) {
    if (!call.loopback) return _send(call, "{}", "application/json", http::status::forbidden);
    return _json(call, Json{{"text", diag_report()}, {"to", report_url()}});
}

Response route_report_send(Call& call) {
    // Stays an empty object when the body is missing, unreadable or not an object. The text is
    // then empty and the reply is the "empty" error.
    Json body = Json::object();
    if (const std::optional<std::string> raw = call.body(REPORT_BODY_MAX_BYTES)) {
        // Nested deeper than any report needs: counts as empty, like any other unreadable body.
        std::optional<Json> parsed = parse_json(utf8_fix(*raw));
        if (parsed && parsed->is_object()) body = std::move(*parsed);
    }
    const auto text_of = [&](std::string_view key) {
        // A missing field and one of the wrong type both read as an empty string, so get never
        // throws on a type mismatch.
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string text(trim(text_of("text")));
    if (text.empty()) {
        return _json(call, Json{{"ok", 0}, {"reason", "empty"}}, http::status::bad_request);
    }
    const auto diag = body.find("diag");
    // Only an explicit false leaves the diagnostics out; a missing field or a non-boolean such as
    // 0 includes them.
    const bool include_diag = diag == body.end() || !diag->is_boolean() || diag->get<bool>();
    const ReportResult result =
        send_report(text_of("kind"), text, text_of("gear"), text_of("contact"), include_diag);
    return _json(call, Json{{"ok", result.ok ? 1 : 0}, {"reason", result.reason}});
}

}  // namespace qv::server
