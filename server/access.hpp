// server/access.hpp: who may call what: the loopback test, the Host and Origin checks, the key
// tests and the permission class of every POST path.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::server {

// Peer address texts that count as the host computer itself (exact match).
inline constexpr std::array<std::string_view, 3> LOOPBACK = {"127.0.0.1", "::1", "localhost"};

// True when `peer` (an address text) is the host computer itself.
bool is_loopback(std::string_view peer);

// The peer of one request as the access rules see it: its address text, and whether the request
// holds the host computer's rights (_host_rights). Converts to its address text, so it can be
// handed on wherever an address is wanted; the key tests below take it whole.
struct Peer {
    std::string address;
    bool host = false;
    operator std::string_view() const { return address; }
    operator const std::string&() const { return address; }
};

// True when a request from `peer` with these Origin and Host headers (nothing when absent)
// holds the host computer's rights: the peer is loopback and the page that sent it is the
// host's own: no Origin, an Origin equal to the request's own Host, or a loopback Origin
// ("localhost", 127.0.0.0/8, ::1, or an IPv6 literal embedding a 127.x address). Any other
// Origin, "null" and private addresses included, is judged by its key alone, like a LAN call.
bool _host_rights(std::string_view peer, std::optional<std::string_view> origin,
                  std::optional<std::string_view> host);

// Permission class of a POST path.
enum class Permission { Open, Host, Paired };

struct PostRoute {
    std::string_view path;
    Permission permission;
};

// Every POST path of the server with its class; a path not listed counts as host.
extern const std::array<PostRoute, 58> POST_PERM;

// Returns the class of a POST path (Host when it is not listed).
Permission post_perm(std::string_view path);

// The scopes a paired app can be granted, in their fixed order, and the POST paths each unlocks.
struct AppScope {
    std::string_view scope;
    std::span<const std::string_view> paths;
};
extern const std::array<AppScope, 3> APP_SCOPES;

// Refusal texts of the POST permission check.
inline constexpr std::string_view HOST_ONLY_TEXT = "Only on the Quorvel computer";
inline constexpr std::string_view PAIR_FIRST_TEXT = "Pair with the QR code to make changes";

// Returns the lower-cased host part of a host-and-port text: inside "[...]" for an IPv6
// literal, else before the last ":" when there is one, else the whole trimmed text.
std::string _host_of(std::string_view hostport);

// True when the host part is empty, has no ".", ends with ".local", or is an IP literal: the
// loopback name, single-label and mDNS names and addresses pass; public DNS names fail.
bool _hostname_ok(std::string_view hostport);

// True when the request's Host header is absent, empty or passes _hostname_ok (shuts out DNS
// rebinding). `host` is the header's value, nothing when absent.
bool _host_ok(std::optional<std::string_view> host);

// True when the Origin header may call this server: absent, empty, "null", a local file page,
// "localhost", the request's own host, or a loopback, link-local or private IP literal.
bool _origin_ok(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// True when `ip` (an address literal) is not globally reachable: loopback, link-local,
// private and the other special-purpose ranges. An IPv6 literal that embeds an IPv4 address
// (IPv4-mapped ::ffff:0:0/96, the translation prefixes 64:ff9b::/96 and 64:ff9b:1::/48 read as
// /96, 6to4 2002::/16, and Teredo 2001::/32 by both its server and its client) is judged by
// that IPv4 address. False for anything that is not an address.
bool _ip_not_global(std::string_view ip);

// True when `k` equals the pairing key, compared in constant time. False while no pairing key
// exists, and for anything that cannot be compared; never throws.
bool _token_ok(std::string_view k) noexcept;

// True when `k` is the token of a paired app (reads "apps.json").
bool _app_token_ok(std::string_view k) noexcept;

// True when `k` belongs to a paired app holding a scope that lists `path`.
bool _app_write_ok(std::string_view path, std::string_view k) noexcept;

// True for host rights or the pairing key (the "paired" class of GET routes). The overload for
// an address text grants host rights to any loopback address.
bool _paired(const Peer& peer, std::string_view k);
bool _paired(std::string_view peer, std::string_view k);

// True for host rights, the pairing key or any paired app's token (the "reader" class).
bool _reader_ok(const Peer& peer, std::string_view k);
bool _reader_ok(std::string_view peer, std::string_view k);

// True when the POST to `path` is allowed for this peer and key.
bool _post_allowed(std::string_view path, const Peer& peer, std::string_view k);
bool _post_allowed(std::string_view path, std::string_view peer, std::string_view k);

// Returns the refusal text for a POST to `path` that _post_allowed refused.
std::string_view refusal_text(std::string_view path);

}  // namespace qv::server
