// server/pairing.hpp: the pairing key that phones get through the QR code, the QR image, the
// request-and-approve exchange by which apps pair, and the store of paired apps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "server/http_server.hpp"

namespace qv::server {

constexpr double PAIR_TTL_S = 60.0;        // to approve a request, then to collect the token
constexpr double PAIR_COOLDOWN_S = 300.0;  // an address denied may not ask again for this long
constexpr std::size_t PAIR_KEY_MIN_CHARS = 16;
constexpr std::size_t APP_NAME_MAX_CHARS = 32;
constexpr std::size_t NONCE_MIN_CHARS = 16;
constexpr std::size_t NONCE_MAX_CHARS = 128;
constexpr std::size_t PAIR_ID_MAX_CHARS = 32;
constexpr int QR_QUIET_MODULES = 2;
constexpr int QR_MODULE_PX = 8;

// Reads "remote_token.json" or makes a new key and, with `store`, writes it (a write failure is
// logged and the new key serves this run only). Call once at module load, before serving.
void load_token(bool store = true);

// Writes a key that load_token made without storing it; does nothing otherwise. Never throws.
void store_token() noexcept;

// Returns the pairing key, empty before load_token.
std::string remote_token();

// Returns the SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string _hash_token(std::string_view text);

// Returns `bytes` random bytes as URL-safe base64 without padding. Throws when the system has
// no random source.
std::string _random_urlsafe(std::size_t bytes);

// Returns the known scopes named in a comma-separated text, in their fixed order, once each.
std::vector<std::string> _scopes(std::string_view text);

// Returns the app map of "apps.json" (id -> record); empty when missing or damaged.
Json load_apps();
// Writes the app map under STORE_LOCK. Throws when the write fails.
void save_apps(const Json& apps);

// Returns the id and granted scopes of the app holding token `k`, or nothing. The hash of `k`
// is compared in constant time against every app. Never throws.
std::optional<std::pair<std::string, std::vector<std::string>>> _app_for_token(
    std::string_view k) noexcept;

// The app pairing exchange; `now` is seconds since the epoch. Each takes STORE_LOCK.
std::pair<http::status, Json> pair_request(std::string_view ip, std::string_view name,
                                           std::string_view code, std::string_view nonce,
                                           std::string_view scopes, double now);
Json pair_poll(std::string_view id, std::string_view nonce, double now);
bool pair_decide(std::string_view id, bool approve, double now);
// The open request for the host's page ({"id", "name", "ip", "code", "scopes"}), or null.
Json pair_pending_view(double now);
// The paired apps for the host's page: {"id", "name", "ip", "scopes"} each, never the hash.
Json paired_apps_view();
// Forgets the open request, the cooldowns and the app map read before (tests).
void clear_pairing_for_test();

// Returns the cleaned app name: letters, digits, "_", " ", "." and "-" only, trimmed, at most
// 32 characters; "An app" when nothing is left.
std::string _app_name(std::string_view name);

// Returns the QR code of `url` as a PNG (quiet zone 2, 8 px per module, error correction M),
// or nothing when the text cannot be encoded.
std::optional<std::string> _qr_png(const std::string& url);

// Returns the phone link for `ip`: with the pairing key when `ip` is one of the host's
// addresses and `with_key` holds, else the keyless host address.
std::string phone_link(std::string_view ip, bool with_key);

// Seconds since the epoch as the pairing routes see it; tests may replace the clock.
double pair_now();
void set_pair_clock_for_test(double (*clock)());

// Routes.
Response route_pair_request(Call& call);
Response route_pair_poll(Call& call);
Response route_pair_decide(Call& call);
Response route_pair_revoke(Call& call);
Response route_qr(Call& call);

}  // namespace qv::server
