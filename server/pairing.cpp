// server/pairing.cpp: the pairing key, the QR image of the phone link (libqrencode for the
// modules, the shared PNG writer), the app pairing exchange and "apps.json".
#include "server/pairing.hpp"

#include <openssl/rand.h>
#include <qrencode.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "backends/levels.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/png.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "server/access.hpp"
#include "server/current_client.hpp"
#include "server/net_addr.hpp"
#include "server/settings.hpp"
#include "show/blobs.hpp"

namespace qv::server {

namespace {

namespace fs = std::filesystem;

std::mutex token_lock_;
// Guarded by token_lock_.
std::string REMOTE_TOKEN;
// Guarded by token_lock_: a key made but not yet written.
bool token_unsaved_ = false;

std::atomic<double (*)()> CLOCK{epoch_seconds};

// The open app request (PAIR) and the cooldowns. Guarded by PAIR_LOCK, taken together with
// STORE_LOCK wherever the app store may change; the host's state poll takes PAIR_LOCK alone, so
// a long store operation (a show being saved) never holds it up.
std::mutex PAIR_LOCK;
struct PairRequest {
    std::string id;
    std::string name;
    std::string ip;
    std::string code;
    std::string nonce_hash;
    std::string state;  // "pending", "approved", "denied", "expired"
    double expires = 0.0;
    std::string token;  // only between approval and collection
    std::string app_id;
    std::vector<std::string> scopes;
};
std::optional<PairRequest> PAIR;
std::map<std::string, double, std::less<>> COOLDOWN;  // address -> may ask again from then

// Returns `n` bytes from the cryptographic random source. Throws when there is none.
std::string _random_bytes(std::size_t n) {
    std::string raw(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random source");
    }
    return raw;
}

std::string _random_hex(std::size_t bytes) { return hex_of(_random_bytes(bytes)); }

bool _open(const PairRequest& request, double now) {
    return request.state == "pending" && now <= request.expires;
}

Json _scopes_json(const std::vector<std::string>& scopes) {
    Json list = Json::array();
    for (const std::string& scope : scopes) list.push_back(scope);
    return list;
}

// The scopes a stored record grants: only known ones, whatever the file says.
std::vector<std::string> _stored_scopes(const Json& record) {
    std::string joined;
    if (const auto it = record.find("scopes"); it != record.end() && it->is_array()) {
        for (const Json& scope : *it) {
            if (scope.is_string()) joined += scope.get<std::string>() + ",";
        }
    }
    return _scopes(joined);
}

}  // namespace

void load_token(bool store) {
    const fs::path path = store_path("remote_token.json");
    std::string key;
    // The store reader logs a damaged file's name and problem, never what it holds. A file that
    // is not JSON is moved aside (and one that cannot be read stays, and is not overwritten):
    // the operator sees it named on the page and learns why the phones must pair again.
    if (const std::optional<Json> stored = read_store(path)) {
        if (stored->is_object() && stored->contains("token") && (*stored)["token"].is_string()) {
            const std::string found = (*stored)["token"].get<std::string>();
            if (char_count(utf8_fix(found)) >= PAIR_KEY_MIN_CHARS) key = found;
        }
        if (key.empty()) (void)set_aside_store(path, "holds no usable pairing key");
    }
    const bool made = key.empty();
    if (made) key = _random_urlsafe(18);
    {
        const std::scoped_lock hold(token_lock_);
        REMOTE_TOKEN = std::move(key);
        token_unsaved_ = made;
    }
    if (store) store_token();
}

void store_token() noexcept {
    try {
        std::string key;
        {
            const std::scoped_lock hold(token_lock_);
            if (!token_unsaved_) return;
            token_unsaved_ = false;
            key = REMOTE_TOKEN;
        }
        std::error_code ignored;
        fs::create_directories(DATA_DIR, ignored);
        write_store(store_path("remote_token.json"), Json{{"token", key}});
    } catch (...) {
        dbg("pairing key");  // the new key serves this run only
    }
}

std::string remote_token() {
    const std::scoped_lock hold(token_lock_);
    return REMOTE_TOKEN;
}

std::string _hash_token(std::string_view text) { return sha256_hex(text); }

std::string _random_urlsafe(std::size_t bytes) {
    std::string text = show::b64_encode(_random_bytes(bytes));
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::vector<std::string> _scopes(std::string_view text) {
    std::vector<std::string> asked;
    while (true) {
        const std::size_t comma = text.find(',');
        asked.push_back(lower(trim(text.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::vector<std::string> scopes;
    for (const AppScope& known : APP_SCOPES) {
        if (std::find(asked.begin(), asked.end(), known.scope) != asked.end()) {
            scopes.emplace_back(known.scope);
        }
    }
    return scopes;
}

namespace {

// What identifies one version of a file: a replace by rename gives a new inode, an edit in
// place a new modification or change time, and a change of permissions a new change time.
struct FileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

FileVersion _version_of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return {true, info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// The app map as last read, with the file and the version it was read from: the state poll and
// every app's request use it, so the file is read again only when it changed (a hand edit or
// removal revokes at once). Guarded by apps_lock_.
struct AppsRead {
    fs::path file;
    FileVersion version;
    Json apps;
};
std::mutex apps_lock_;
std::optional<AppsRead> apps_cache_;

}  // namespace

Json load_apps() {
    const fs::path file = store_path("apps.json");
    const FileVersion version = _version_of(file);
    {
        const std::scoped_lock hold(apps_lock_);
        if (apps_cache_ && apps_cache_->file == file && apps_cache_->version == version) {
            return apps_cache_->apps;
        }
    }
    const std::optional<Json> stored = read_store(file);
    Json apps = stored && stored->is_object() ? *stored : Json::object();
    // Kept only when the file did not change during the read; otherwise the next call reads it.
    if ((stored || !version.exists) && _version_of(file) == version) {
        const std::scoped_lock hold(apps_lock_);
        apps_cache_ = AppsRead{file, version, apps};
    }
    return apps;
}

void save_apps(const Json& apps) {
    const std::scoped_lock hold(STORE_LOCK);
    write_store(store_path("apps.json"), apps);
}

std::optional<std::pair<std::string, std::vector<std::string>>> _app_for_token(
    std::string_view k) noexcept {
    if (k.empty()) return std::nullopt;
    try {
        const std::string hash = _hash_token(k);
        std::optional<std::pair<std::string, std::vector<std::string>>> found;
        const Json apps = load_apps();
        for (const auto& [id, record] : apps.items()) {  // every app, no early end
            if (!record.is_object()) continue;
            const auto stored = record.find("hash");
            const std::string_view stored_hash =
                stored != record.end() && stored->is_string()
                    ? std::string_view(stored->get_ref<const std::string&>())
                    : std::string_view();
            if (same_secret(hash, stored_hash)) found.emplace(id, _stored_scopes(record));
        }
        return found;
    } catch (...) {
        dbg("app token");
        return std::nullopt;
    }
}

std::string _app_name(std::string_view name) {
    const std::string cut(trim(keep_name_chars(name, APP_NAME_MAX_CHARS, ".")));
    return cut.empty() ? "An app" : cut;
}

std::pair<http::status, Json> pair_request(std::string_view ip, std::string_view name,
                                           std::string_view code, std::string_view nonce,
                                           std::string_view scopes, double now) {
    const std::string clean = _app_name(name);
    const std::size_t nonce_chars = char_count(utf8_fix(nonce));
    const bool code_ok = code.size() == 4 && std::all_of(code.begin(), code.end(), [](char c) {
                             return c >= '0' && c <= '9';
                         });
    if (!code_ok || nonce_chars < NONCE_MIN_CHARS || nonce_chars > NONCE_MAX_CHARS) {
        return {http::status::bad_request,
                Json{{"ok", 0}, {"error", "need a 4-digit code and a nonce"}}};
    }
    const std::scoped_lock hold(PAIR_LOCK, STORE_LOCK);
    std::erase_if(COOLDOWN, [&](const auto& entry) { return entry.second <= now; });
    if (const auto it = COOLDOWN.find(ip); it != COOLDOWN.end() && it->second > now) {
        return {http::status::too_many_requests,
                Json{{"ok", 0}, {"error", "denied recently - try again in a few minutes"}}};
    }
    if (PAIR && _open(*PAIR, now)) {
        return {http::status::conflict,
                Json{{"ok", 0}, {"error", "another request is waiting for approval"}}};
    }
    if (PAIR && PAIR->state == "approved" && !PAIR->app_id.empty()) {
        // The token of the request being replaced was never collected: that app is not paired.
        Json apps = load_apps();
        if (apps.erase(PAIR->app_id) > 0) save_apps(apps);
    }
    PAIR = PairRequest{.id = _random_hex(8),
                       .name = clean,
                       .ip = std::string(ip),
                       .code = std::string(code),
                       .nonce_hash = _hash_token(nonce),
                       .state = "pending",
                       .expires = now + PAIR_TTL_S,
                       .token = {},
                       .app_id = {},
                       .scopes = _scopes(scopes)};
    return {http::status::ok, Json{{"ok", 1}, {"id", PAIR->id}, {"expires_in", 60}}};
}

Json pair_poll(std::string_view id, std::string_view nonce, double now) {
    const std::scoped_lock hold(PAIR_LOCK, STORE_LOCK);
    if (!PAIR || id.empty() || !same_secret(PAIR->id, id) ||
        !same_secret(PAIR->nonce_hash, _hash_token(nonce))) {
        return Json{{"state", "unknown"}};
    }
    PairRequest& request = *PAIR;
    if ((request.state == "pending" || request.state == "approved") && now > request.expires) {
        if (request.state == "approved") {
            Json apps = load_apps();
            if (apps.erase(request.app_id) > 0) save_apps(apps);
        }
        request.state = "expired";
        request.token.clear();
    }
    Json reply = {{"state", request.state}};
    if (request.state == "approved" && !request.token.empty()) {
        reply["token"] = request.token;
        reply["scopes"] = _scopes_json(request.scopes);
        PAIR.reset();  // handed over exactly once
    } else if (request.state == "denied" || request.state == "expired") {
        PAIR.reset();
    }
    return reply;
}

bool pair_decide(std::string_view id, bool approve, double now) {
    const std::scoped_lock hold(PAIR_LOCK, STORE_LOCK);
    if (!PAIR || id.empty() || PAIR->id != id || !_open(*PAIR, now)) return false;
    PairRequest& request = *PAIR;
    if (!approve) {
        request.state = "denied";
        COOLDOWN[request.ip] = now + PAIR_COOLDOWN_S;
        return true;
    }
    const std::string token = _random_urlsafe(24);
    const std::string app_id = _random_hex(6);
    Json apps = load_apps();
    apps[app_id] = {{"name", request.name},
                    {"ip", request.ip},
                    {"created", now},
                    {"hash", _hash_token(token)},
                    {"scopes", _scopes_json(request.scopes)}};
    save_apps(apps);  // a failure leaves the request pending, the operator may try again
    request.state = "approved";
    request.token = token;
    request.app_id = app_id;
    request.expires = now + PAIR_TTL_S;
    return true;
}

Json pair_pending_view(double now) {
    const std::scoped_lock hold(PAIR_LOCK);
    if (!PAIR || !_open(*PAIR, now)) return nullptr;
    return Json{{"id", PAIR->id},
                {"name", PAIR->name},
                {"ip", PAIR->ip},
                {"code", PAIR->code},
                {"scopes", _scopes_json(PAIR->scopes)}};
}

Json paired_apps_view() {
    Json list = Json::array();
    const Json apps = load_apps();
    for (const auto& [id, record] : apps.items()) {
        if (!record.is_object()) continue;
        const auto text = [&](const char* key) {
            const auto it = record.find(key);
            return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        list.push_back({{"id", id},
                        {"name", text("name")},
                        {"ip", text("ip")},
                        {"scopes", _scopes_json(_stored_scopes(record))}});
    }
    return list;
}

void clear_pairing_for_test() {
    const std::scoped_lock hold(PAIR_LOCK, STORE_LOCK);
    PAIR.reset();
    COOLDOWN.clear();
    const std::scoped_lock forget(apps_lock_);
    apps_cache_.reset();
}

std::optional<std::string> _qr_png(const std::string& url) {
    QRcode* code = QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) return std::nullopt;
    const int modules = code->width;
    const int side = (modules + 2 * QR_QUIET_MODULES) * QR_MODULE_PX;
    std::string pixels(static_cast<std::size_t>(side) * side, '\xff');
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if ((code->data[y * modules + x] & 1) == 0) continue;
            const int top = (y + QR_QUIET_MODULES) * QR_MODULE_PX;
            const int left = (x + QR_QUIET_MODULES) * QR_MODULE_PX;
            for (int dy = 0; dy < QR_MODULE_PX; ++dy) {
                std::fill_n(pixels.begin() + (top + dy) * side + left, QR_MODULE_PX, '\0');
            }
        }
    }
    QRcode_free(code);
    return encode_png(pixels, side, side, PngColour::Grey, PNG_LEVEL_BEST);
}

std::string phone_link(std::string_view ip, bool with_key) {
    const std::vector<std::string> ips = lan_ips();
    const std::string key = remote_token();
    if (with_key && !key.empty() && std::find(ips.begin(), ips.end(), ip) != ips.end()) {
        return "http://" + std::string(ip) + ":" + std::to_string(PORT) +
               "/?k=" + percent_encode(key);
    }
    return host_url();
}

double pair_now() { return CLOCK.load()(); }

void set_pair_clock_for_test(double (*clock)()) { CLOCK.store(clock ? clock : epoch_seconds); }

Response route_pair_request(Call& call) try {
    auto [status, body] = pair_request(call.peer, call.q("name"), call.q("code"), call.q("nonce"),
                                       call.q("scopes"), pair_now());
    return _json(call, body, status);
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_pair_poll(Call& call) try {
    const std::string id = cut_chars(call.q("id"), PAIR_ID_MAX_CHARS);
    const std::string nonce = cut_chars(call.q("nonce"), NONCE_MAX_CHARS);
    return _json(call, pair_poll(id, nonce, pair_now()));
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_pair_decide(Call& call) try {
    const std::string id = cut_chars(call.q("id"), PAIR_ID_MAX_CHARS);
    const bool applied = pair_decide(id, call.q("ok") == "1", pair_now());
    return _json(call, Json{{"ok", applied ? 1 : 0}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_pair_revoke(Call& call) try {
    const std::string id = call.q("id");
    {
        const std::scoped_lock hold(STORE_LOCK);
        Json apps = load_apps();
        if (!id.empty() && apps.erase(id) > 0) save_apps(apps);
    }
    return _json(call, Json{{"ok", 1}});
} catch (const StoreRefused& refusal) {
    return store_refused_reply(call, refusal);
}

Response route_qr(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    std::optional<std::string> png;
    try {
        const std::string ip = call.has("ip") ? std::string(trim(call.q("ip"))) : qr_ip();
        // Only the host's own screen shows the key; a phone gets the keyless address.
        png = _qr_png(phone_link(ip, call.loopback));
    } catch (...) {
        dbg("/qr");
    }
    if (!png) return _send(call, "", "image/png", http::status::not_found);
    return _send(call, std::move(*png), "image/png");
}

}  // namespace qv::server
