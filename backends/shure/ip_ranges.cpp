// backends/shure/ip_ranges.cpp: IPv4 address texts as discovery reads them: the ranges it may
// touch, the operator's address entries (single addresses, dash ranges, CIDR blocks) and the
// /24 networks a sweep covers.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include "backends/shure/net.hpp"
#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

constexpr std::array<const char*, 2> FALLBACK_SUBNETS = {"10.10.16", "192.168.40"};
constexpr int CIDR_MIN_PREFIX = 16;  // larger blocks are refused rather than listed

// Returns the four octets of a dotted IPv4 text, or nothing.
std::optional<std::array<unsigned, 4>> _octets(std::string_view ip) {
    in_addr address{};
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    const std::uint32_t host = ntohl(address.s_addr);
    return std::array<unsigned, 4>{host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                                   host & 0xFF};
}

bool _link_local(std::string_view ip) { return ip.starts_with("169.254."); }

// Returns the /24 of an address ("10.0.1" for 10.0.1.7), or nothing when it is no address.
std::optional<std::string> _slash24(std::string_view ip) {
    const auto octets = _octets(ip);
    if (!octets) return std::nullopt;
    return std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
           std::to_string((*octets)[2]);
}

// ---- Address entries. ----

// Reads a whole number of at most nine digits (no sign); nothing for other text.
std::optional<unsigned> _number(std::string_view digits) {
    if (digits.empty() || digits.size() > 9 ||
        !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        return std::nullopt;
    }
    const std::optional<long long> value = parse_int(digits, 0, 999999999);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

// Reads "n-m" (swapped when reversed, the upper end capped at 255); nothing for other text.
std::optional<std::pair<unsigned, unsigned>> _dash_range(std::string_view part) {
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> low = _number(part.substr(0, dash));
    const std::optional<unsigned> high = _number(part.substr(dash + 1));
    if (!low || !high) return std::nullopt;
    return std::pair{std::min(*low, *high), std::min(std::max(*low, *high), 255u)};
}

// Says that `entry` names more addresses than the configured list may still take.
void _say_too_many(const std::string& entry, std::uint64_t count, std::size_t left) {
    std::printf(
        "[IP Parse] %s names %llu addresses, more than the %zu left of the %zu that "
        "SHURE_IPS may name in all: skipped\n",
        entry.c_str(), static_cast<unsigned long long>(count), left, MAX_CONFIGURED_ADDRESSES);
    std::fflush(stdout);
}

// Returns the host addresses of a CIDR block (host bits allowed); nothing, after saying why,
// when the entry cannot be read as one; an empty list, after saying so, when it names more
// than `left` addresses.
std::optional<std::vector<std::string>> _cidr_hosts(const std::string& entry, std::size_t left) {
    const std::size_t slash = entry.find('/');
    const std::optional<std::array<unsigned, 4>> octets = _octets(entry.substr(0, slash));
    const std::optional<unsigned> bits = _number(std::string_view(entry).substr(slash + 1));
    const char* error = !octets                   ? "not an IPv4 address"
                        : !bits || *bits > 32     ? "bad prefix length"
                        : *bits < CIDR_MIN_PREFIX ? "block larger than /16"
                                                  : nullptr;
    if (error != nullptr) {
        std::printf("[IP Parse] CIDR parsing error for %s: %s\n", entry.c_str(), error);
        std::fflush(stdout);
        return std::nullopt;
    }
    const auto [a, b, c, d] = *octets;
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - *bits);  // bits >= 16
    const std::uint32_t network = ((a << 24) | (b << 16) | (c << 8) | d) & mask;
    const std::uint32_t broadcast = network | ~mask;
    // Every address but the network and broadcast ones; /31 and /32 keep all of theirs.
    const std::uint32_t first = *bits >= 31 ? network : network + 1;
    const std::uint32_t last = *bits >= 31 ? broadcast : broadcast - 1;
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    if (count > left) {
        _say_too_many(entry, count, left);
        return std::vector<std::string>{};
    }
    std::vector<std::string> ips;
    for (std::uint64_t host = first; host <= last; ++host) {
        ips.push_back(_address_text(in_addr{.s_addr = htonl(static_cast<std::uint32_t>(host))}));
    }
    return ips;
}

// Expands a.b.c-d.e-f and a.b.c.d-e; nothing for any other text; an empty list, after saying
// so, when it names more than `left` addresses.
std::optional<std::vector<std::string>> _dash_hosts(std::string_view entry, std::size_t left) {
    const std::string text(entry);
    std::vector<std::string_view> parts;
    for (std::size_t dot = entry.find('.'); dot != std::string_view::npos; dot = entry.find('.')) {
        parts.push_back(entry.substr(0, dot));
        entry.remove_prefix(dot + 1);
    }
    parts.push_back(entry);
    if (parts.size() != 4) return std::nullopt;
    const std::optional<unsigned> a = _number(parts[0]);
    const std::optional<unsigned> b = _number(parts[1]);
    std::optional<std::pair<unsigned, unsigned>> third = _dash_range(parts[2]);
    const std::optional<std::pair<unsigned, unsigned>> fourth = _dash_range(parts[3]);
    if (!third) {
        const std::optional<unsigned> c = _number(parts[2]);
        if (c && *c <= 255) third = std::pair{*c, *c};
    }
    if (!a || !b || *a > 255 || *b > 255 || !third || !fourth) return std::nullopt;
    const std::uint64_t count =
        std::uint64_t{third->second - third->first + 1} * (fourth->second - fourth->first + 1);
    if (count > left) {
        _say_too_many(text, count, left);
        return std::vector<std::string>{};
    }
    const std::string head = std::to_string(*a) + "." + std::to_string(*b) + ".";
    std::vector<std::string> ips;
    for (unsigned x = third->first; x <= third->second; ++x) {
        for (unsigned y = fourth->first; y <= fourth->second; ++y) {
            ips.push_back(head + std::to_string(x) + "." + std::to_string(y));
        }
    }
    return ips;
}

}  // namespace

bool _allowed_ip(std::string_view ip) {
    const auto octets = _octets(trim(ip));
    if (!octets) return false;
    const unsigned a = (*octets)[0];
    const unsigned b = (*octets)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
}

std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& raw : entries) {
        const std::string entry(trim(raw));
        if (entry.empty()) continue;
        const std::size_t left =
            MAX_CONFIGURED_ADDRESSES - std::min(out.size(), MAX_CONFIGURED_ADDRESSES);
        std::optional<std::vector<std::string>> ips;
        if (_contains(entry, "/")) ips = _cidr_hosts(entry, left);
        if (!ips) ips = _dash_hosts(entry, left);
        if (!ips && _octets(entry)) ips = std::vector<std::string>{entry};
        if (!ips) {
            std::printf("[IP Parse] Not an address, range or block, skipped: %s\n", entry.c_str());
            std::fflush(stdout);
            continue;
        }
        if (ips->size() > left) {  // single addresses once the list is full
            _say_too_many(entry, ips->size(), left);
            continue;
        }
        for (std::string& ip : *ips) {
            if (seen.insert(ip).second) out.push_back(std::move(ip));
        }
    }
    return out;
}

std::vector<std::string> _subnets_from(const std::vector<std::string>& local_ips) {
    std::vector<std::string> subnets;
    for (const std::string& ip : local_ips) {
        if (_link_local(ip) || !_allowed_ip(ip)) continue;
        std::optional<std::string> subnet = _slash24(ip);
        if (subnet && std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
            subnets.push_back(std::move(*subnet));
        }
    }
    if (subnets.empty()) subnets.assign(FALLBACK_SUBNETS.begin(), FALLBACK_SUBNETS.end());
    return subnets;
}

std::vector<std::string> _add_known_subnets(std::vector<std::string> subnets,
                                            const std::vector<std::string>& known) {
    for (const std::string& ip : known) {
        if (!_allowed_ip(ip)) continue;
        std::optional<std::string> subnet = _slash24(ip);
        if (subnet && std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
            subnets.push_back(std::move(*subnet));
        }
    }
    return subnets;
}

bool _unswept(const std::set<std::string>& swept, const std::vector<std::string>& known) {
    return std::any_of(known.begin(), known.end(), [&](const std::string& ip) {
        const std::optional<std::string> subnet = _slash24(ip);
        return subnet && !swept.contains(*subnet);
    });
}

}  // namespace qv::backends::shure
