// server/access.cpp: the loopback test, the Host and Origin checks, the key tests and the
// POST permission table.
#include "server/access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"
#include "server/pairing.hpp"

namespace qv::server {
namespace {

// Decides who may call what from four inputs: the peer's address, the Origin and Host headers, and
// the key sent along. Address tests match raw bytes against prefix tables, and an IPv6 address
// that carries an IPv4 one is judged by the inner address. Host rights come from a loopback peer
// with an acceptable Origin; a Peer carries that result into the read and POST checks, which fall
// back to the pairing key and then to app tokens. A POST is first classed by the permission table,
// where an unlisted path gets the strictest class.
constexpr std::string_view IDENTIFY_PATHS[] = {"/identify"};
constexpr std::string_view LINECHECK_PATHS[] = {"/linecheck/start", "/linecheck/stop"};
constexpr std::string_view LABEL_PATHS[] = {"/label"};

bool _ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A network prefix over the address bytes.
struct Range {
    std::array<std::uint8_t, 16> base;
    // At most 32 in the IPv4 tables: callers pass four address bytes there, and a longer prefix
    // would read past them.
    int bits;
};

bool _in(const std::uint8_t* address, const Range& range) {
    int bits = range.bits;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != (range.base[i] & mask)) return false;
    }
    return true;
}

// IPv4 ranges that are not globally reachable.
const Range V4_LOCAL[] = {
    {{0}, 8},                    // "this network"
    {{10}, 8},                   // private
    {{100, 64}, 10},             // shared address space
    {{127}, 8},                  // loopback
    {{169, 254}, 16},            // link-local
    {{172, 16}, 12},             // private
    {{192, 0, 0}, 24},           // protocol assignments
    {{192, 0, 2}, 24},           // documentation
    {{192, 168}, 16},            // private
    {{198, 18}, 15},             // benchmarking
    {{198, 51, 100}, 24},        // documentation
    {{203, 0, 113}, 24},         // documentation
    {{240}, 4},                  // reserved
    {{255, 255, 255, 255}, 32},  // limited broadcast
};

// IPv4 addresses inside those ranges that are globally reachable after all.
const Range V4_GLOBAL[] = {{{192, 0, 0, 9}, 32}, {{192, 0, 0, 10}, 32}};

// IPv6 ranges that are not globally reachable.
const Range V6_LOCAL[] = {
    {{}, 128},                                                // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0x01, 0x00}, 64},                                       // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},                           // IETF protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                           // documentation
    {{0x3f, 0xff}, 20},                                       // documentation
    {{0x5f, 0x00}, 16},                                       // segment routing
    {{0xfc}, 7},                                              // unique local
    {{0xfe, 0x80}, 10},                                       // link-local
};

// IPv6 ranges inside 2001::/23 that are globally reachable.
const Range V6_GLOBAL[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},
    {{0x20, 0x01, 0x00, 0x03}, 32},
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},
    {{0x20, 0x01, 0x00, 0x20}, 28},
    {{0x20, 0x01, 0x00, 0x30}, 28},
};

template <std::size_t N, std::size_t M>
bool _local(const std::uint8_t* address, const Range (&local)[N], const Range (&global)[M]) {
    const auto inside = [address](const Range& r) { return _in(address, r); };
    return std::any_of(std::begin(local), std::end(local), inside) &&
           std::none_of(std::begin(global), std::end(global), inside);
}

// The IPv6 ranges that carry an IPv4 address, and where it sits.
struct Embedding {
    Range range;
    int at;         // first byte of the IPv4 address
    bool inverted;  // stored with every bit flipped (Teredo's client)
};
// One prefix may have several rows. Teredo has two, so both its server and its client address get
// checked; the loops over this table must therefore not stop at the first match.
const Embedding V4_IN_V6[] = {
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96}, 12, false},  // IPv4-mapped
    {{{0x00, 0x64, 0xff, 0x9b}, 96}, 12, false},                    // translation
    {{{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}, 12, false},        // local-use translation
    {{{0x20, 0x02}, 16}, 2, false},                                 // 6to4
    {{{0x20, 0x01, 0x00, 0x00}, 32}, 4, false},                     // Teredo server
    {{{0x20, 0x01, 0x00, 0x00}, 32}, 12, true},                     // Teredo client
};

bool _v4_local(const std::uint8_t* address) { return _local(address, V4_LOCAL, V4_GLOBAL); }

// Judges an IPv6 address: by the IPv4 addresses it embeds when it embeds any (all of them must
// be local), else by the IPv6 ranges.
bool _v6_local(const std::uint8_t* address) {
    // Tells "every embedded address was local" apart from "nothing was embedded"; only the second
    // case goes on to the IPv6 ranges.
    bool embeds = false;
    for (const Embedding& e : V4_IN_V6) {
        if (!_in(address, e.range)) continue;
        embeds = true;
        std::uint8_t v4[4];
        for (int i = 0; i < 4; ++i) {
            // The cast drops the high bits that ~ sets when it widens the byte to int: a stored
            // 0xf5 becomes 0x0a, which is 10.
            v4[i] = static_cast<std::uint8_t>(e.inverted ? ~address[e.at + i] : address[e.at + i]);
        }
        if (!_v4_local(v4)) return false;
    }
    return embeds || _local(address, V6_LOCAL, V6_GLOBAL);
}

// True when `host` (a lower-cased host part) names the host computer itself: "localhost",
// 127.0.0.0/8, ::1, or an IPv6 literal whose embedded IPv4 address is 127.x.
bool _loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    std::uint8_t bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
    static const std::uint8_t V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, V6_LOOPBACK, 16) == 0) return true;
    bool embeds = false;
    for (const Embedding& e : V4_IN_V6) {
        if (!_in(bytes, e.range)) continue;
        embeds = true;
        const std::uint8_t first =
            static_cast<std::uint8_t>(e.inverted ? ~bytes[e.at] : bytes[e.at]);
        // Every embedded address has to start with 127. A Teredo literal thus needs it in the
        // server and in the client, whose first byte is stored flipped as 0x80.
        if (first != 127) return false;
    }
    return embeds;
}

// True when `text` is an IPv4 or IPv6 address literal.
bool _is_ip(const std::string& text) {
    std::uint8_t bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace

// The size must equal the number of rows here and in the header. With a larger size the spare rows
// would be zero-filled, giving an empty path with class Open, the first enumerator.
const std::array<PostRoute, 58> POST_PERM = {{
    {"/toggle", Permission::Host},
    {"/host/label", Permission::Host},
    {"/host/accent", Permission::Host},
    {"/update/pref", Permission::Host},
    {"/remote/allow", Permission::Host},
    {"/view", Permission::Paired},
    {"/pair/request", Permission::Open},
    {"/pair/decide", Permission::Host},
    {"/pair/revoke", Permission::Host},
    {"/net/setup", Permission::Host},
    {"/report/send", Permission::Host},
    {"/chat/send", Permission::Paired},
    {"/chat/clear", Permission::Host},
    {"/ui/command", Permission::Paired},
    {"/devices/purge", Permission::Host},
    {"/identify", Permission::Paired},
    {"/sennheiser/config", Permission::Host},
    {"/sennheiser/diag", Permission::Paired},
    {"/g3/calibrate", Permission::Paired},
    {"/thresholds", Permission::Host},
    {"/notify/allow", Permission::Paired},
    {"/export/events", Permission::Host},
    {"/export/csv", Permission::Host},
    {"/linecheck/start", Permission::Paired},
    {"/linecheck/stop", Permission::Paired},
    {"/backups", Permission::Paired},
    {"/location", Permission::Paired},
    {"/tv/prefs", Permission::Host},
    {"/country", Permission::Host},
    {"/hd", Permission::Host},
    {"/rf/scpi", Permission::Host},
    {"/tv/update", Permission::Paired},
    {"/label", Permission::Paired},
    {"/swap", Permission::Paired},
    {"/group", Permission::Paired},
    {"/iemlink", Permission::Paired},
    {"/consolech", Permission::Paired},
    {"/color", Permission::Paired},
    {"/photo", Permission::Paired},
    {"/gear/writenames", Permission::Host},
    {"/snapshots/save", Permission::Paired},
    {"/snapshots/load", Permission::Paired},
    {"/snapshots/delete", Permission::Paired},
    {"/snapshots/rename", Permission::Paired},
    {"/snapshots/update", Permission::Paired},
    {"/snapshots/reorder", Permission::Paired},
    {"/snapshots/archive", Permission::Paired},
    {"/remote/recall", Permission::Open},
    {"/show/new", Permission::Host},
    {"/show/restore", Permission::Host},
    {"/show/open", Permission::Host},
    {"/show/save", Permission::Host},
    {"/show/saveas", Permission::Host},
    {"/startup/prompt", Permission::Paired},
    {"/console/discover", Permission::Paired},
    {"/console/config", Permission::Host},
    {"/audio/patch", Permission::Paired},
    {"/net/firewall/fix", Permission::Paired},
}};

// A scope adds nothing unless its paths are classed Paired above, because _post_allowed consults
// app tokens for that class alone. The spans point at the static arrays at the top.
const std::array<AppScope, 3> APP_SCOPES = {{
    {"identify", IDENTIFY_PATHS},
    {"linecheck", LINECHECK_PATHS},
    {"labels", LABEL_PATHS},
}};

bool is_loopback(std::string_view peer) {
    return std::find(LOOPBACK.begin(), LOOPBACK.end(), peer) != LOOPBACK.end();
}

Permission post_perm(std::string_view path) {
    for (const PostRoute& route : POST_PERM) {
        if (route.path == path) return route.permission;
    }
    // Fails closed: a route missing from the table, or a path differing by case or a trailing
    // slash, needs host rights.
    return Permission::Host;
}

// "[::1]:8080" gives "::1" and "Mixer.local:80" gives "mixer.local". An IPv6 literal needs its
// brackets, since without them the last colon is taken for the port separator.
std::string _host_of(std::string_view hostport) {
    std::string_view text = trim(hostport);
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close != std::string_view::npos) return lower(text.substr(1, close - 1));
    }
    const std::size_t colon = text.rfind(':');
    return lower(colon == std::string_view::npos ? text : text.substr(0, colon));
}

bool _hostname_ok(std::string_view hostport) {
    const std::string host = _host_of(hostport);
    // IPv6 literals without dots already pass the "." test, so _is_ip matters for dotted ones such
    // as 10.0.0.5.
    return host.empty() || host.find('.') == std::string::npos || _ends_with(host, ".local") ||
           _is_ip(host);
}

bool _host_ok(std::optional<std::string_view> host) {
    return !host || host->empty() || _hostname_ok(*host);
}

bool _ip_not_global(std::string_view ip) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(ip);
    std::uint8_t bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return _v4_local(bytes);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return _v6_local(bytes);
    return false;
}

bool _host_rights(std::string_view peer, std::optional<std::string_view> origin,
                  std::optional<std::string_view> host) {
    // Comes first, so no Origin or Host header can give a remote peer host rights.
    if (!is_loopback(peer)) return false;
    if (!origin || origin->empty()) return true;
    const std::size_t sep = origin->find("://");
    if (sep == std::string_view::npos) return false;  // "null" and anything malformed
    std::string_view authority = origin->substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.empty()) return false;
    if (host && lower(trim(authority)) == lower(trim(*host))) return true;  // its own page
    return _loopback_host(_host_of(authority));
}

bool _origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
    if (!origin || origin->empty() || *origin == "null") return true;
    const std::size_t sep = origin->find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = lower(origin->substr(0, sep));
    std::string_view rest = origin->substr(sep + 3);
    rest = rest.substr(0, rest.find('/'));
    const std::string origin_host = _host_of(rest);
    if (scheme == "file" && origin_host.empty()) return true;
    if (origin_host.empty()) return false;
    if (origin_host == "localhost") return true;
    // Both sides lose their port, so a page served from another port of the same host may call.
    if (host && origin_host == _host_of(*host)) return true;
    return _ip_not_global(origin_host);
}

bool _token_ok(std::string_view k) noexcept {
    try {
        const std::string key = remote_token();
        // The empty test keeps an empty `k` from being compared with a key that does not exist
        // yet.
        return !key.empty() && same_secret(k, key);
    } catch (...) {
        return false;
    }
}

bool _app_token_ok(std::string_view k) noexcept { return _app_for_token(k).has_value(); }

// Needs both a scope the app was granted and the exact path in that scope's list; a valid token
// alone is not enough.
bool _app_write_ok(std::string_view path, std::string_view k) noexcept {
    const auto app = _app_for_token(k);
    if (!app) return false;
    for (const AppScope& scope : APP_SCOPES) {
        const bool granted =
            std::find(app->second.begin(), app->second.end(), scope.scope) != app->second.end();
        if (granted &&
            std::find(scope.paths.begin(), scope.paths.end(), path) != scope.paths.end()) {
            return true;
        }
    }
    return false;
}

bool _paired(const Peer& peer, std::string_view k) { return peer.host || _token_ok(k); }

bool _paired(std::string_view peer, std::string_view k) {
    // Sees no Origin, so any loopback address gets host rights; pass the request's Peer where
    // _host_rights must count.
    return _paired(Peer{std::string(peer), is_loopback(peer)}, k);
}

bool _reader_ok(const Peer& peer, std::string_view k) {
    // Any app token may read, whatever its scopes; they matter for POSTs only.
    return _paired(peer, k) || _app_token_ok(k);
}

bool _reader_ok(std::string_view peer, std::string_view k) {
    return _reader_ok(Peer{std::string(peer), is_loopback(peer)}, k);
}

bool _post_allowed(std::string_view path, const Peer& peer, std::string_view k) {
    const Permission permission = post_perm(path);
    if (permission == Permission::Open || peer.host) return true;
    // For a Host path the first test is false, so neither the pairing key nor an app token helps a
    // peer without host rights.
    return permission == Permission::Paired && (_token_ok(k) || _app_write_ok(path, k));
}

bool _post_allowed(std::string_view path, std::string_view peer, std::string_view k) {
    return _post_allowed(path, Peer{std::string(peer), is_loopback(peer)}, k);
}

std::string_view refusal_text(std::string_view path) {
    // Unlisted paths class as Host and get the host-only text. Open paths are never refused, so
    // the other text is for Paired ones.
    return post_perm(path) == Permission::Host ? HOST_ONLY_TEXT : PAIR_FIRST_TEXT;
}

}  // namespace qv::server
