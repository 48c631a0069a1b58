// platform/net.cpp: the adapter listing: getifaddrs and sysfs on Linux, "ipconfig" on Windows,
// "networksetup" and "ifconfig" on macOS, and the parsers for those texts.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/dbglog.hpp"
#include "base/text.hpp"

#if defined(_WIN32) || defined(__APPLE__)
#include <chrono>

#include "platform/run.hpp"
#else
#include <ifaddrs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#endif

namespace qv::platform {
namespace {

// Finds this computer's IPv4 addresses and sorts the adapters behind them by kind. One of three
// _listing versions is compiled in: Linux asks the system directly, while macOS and Windows run
// commands and pass their text to _parse_ifconfig or _parse_ipconfig. _local_ifaces calls
// _listing, ranks the result and turns an exception into an empty list. The functions after the
// parsers stand apart: route_source and host_name_addresses ask the socket layer and the resolver,
// and live_network_allowed is a gate for callers to check before using the network.
constexpr std::array<std::string_view, 15> VIRTUAL_WORDS = {
    "vethernet", "wsl",       "hyper-v", "default switch", "virtualbox", "vmware",
    "loopback",  "bluetooth", "tap",     "tailscale",      "zerotier",   "vpn",
    "wireguard", "npcap",     "docker"};
// Matched only at the start of a name, so "utun3" counts and "my-bridge" does not. Entries here
// and in VIRTUAL_WORDS must be lower case, because _virtual_nic lowers the name before comparing.
constexpr std::array<std::string_view, 8> VIRTUAL_STARTS = {"utun", "bridge", "vmnet", "awdl",
                                                            "llw",  "gif",    "stf",   "anpi"};

bool _space(char c) { return c == ' ' || c == '\t'; }

// Returns the whole number written at the start of `text` (digits only) and drops it from
// `text`; nothing when `text` does not start with a digit or the number is too large.
std::optional<unsigned> _take_number(std::string_view& text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On failure `text` is left as it was; only a number that was read is dropped.
    if (error != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// Reads four numbers of 0 to 255 joined by dots at the start of `text` and drops them from
// it; nothing unless they come first and no further digit follows.
std::optional<std::array<unsigned, 4>> _take_octets(std::string_view& text) {
    std::array<unsigned, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        const std::optional<unsigned> octet = _take_number(text);
        if (!octet || *octet > 255) return std::nullopt;
        octets[i] = *octet;
    }
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    return octets;
}

// Returns the dotted address at the start of `text` ("192.168.1.4(Preferred)" gives
// 192.168.1.4), or nothing.
std::optional<std::string> _dotted_at(std::string_view text) {
    const std::optional<std::array<unsigned, 4>> octets = _take_octets(text);
    if (!octets) return std::nullopt;
    std::string out;
    for (unsigned octet : *octets) {
        if (!out.empty()) out += '.';
        out += std::to_string(octet);
    }
    return out;
}

bool _loopback(std::string_view ip) { return ip.starts_with("127."); }

int _rank(std::string_view kind) {
    if (kind == "wired") return 0;
    if (kind == "wifi") return 1;
    if (kind == "virtual") return 2;
    return 3;
}

#if !defined(_WIN32) && !defined(__APPLE__)
// Linux: the kind of an interface from sysfs and its name.
std::string _linux_kind(const std::string& name) {
    std::error_code ignored;
    // Tested before the virtual checks, so an interface with a wireless entry stays "wifi"
    // whatever its name. With an error code passed in, a path that cannot be examined counts as
    // absent instead of throwing.
    if (std::filesystem::exists("/sys/class/net/" + name + "/wireless", ignored)) return "wifi";
    if (std::filesystem::exists("/sys/devices/virtual/net/" + name, ignored) ||
        _virtual_nic(name)) {
        return "virtual";
    }
    return "wired";
}

std::vector<Adapter> _listing() {
    ifaddrs* list = nullptr;
    // The exception ends in _local_ifaces, which logs it and returns an empty list.
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category());
    std::vector<Adapter> adapters;
    try {
        for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            // An interface may have no address at all, hence the null test. The list has one entry
            // per address, so an interface with two IPv4 addresses yields two adapters of the same
            // name.
            if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
            if (_loopback(text)) continue;
            Adapter adapter{.ip = text, .prefix = 24, .kind = {}, .name = it->ifa_name};
            if (it->ifa_netmask != nullptr) {
                const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
                adapter.prefix = std::popcount(static_cast<std::uint32_t>(mask->sin_addr.s_addr));
            }
            adapter.kind = _linux_kind(adapter.name);
            adapters.push_back(std::move(adapter));
        }
    } catch (...) {
        ::freeifaddrs(list);
        // The list belongs to the C library and has no destructor to free it, so it is released on
        // this path as well before the exception goes on.
        throw;
    }
    ::freeifaddrs(list);
    return adapters;
}
#elif defined(__APPLE__)
// macOS: the devices that "networksetup" names as Wi-Fi (AirPort on older systems).
std::set<std::string> _wifi_devices() {
    using std::chrono::seconds;
    const RunResult ports = run_command({"networksetup", "-listallhardwareports"}, seconds(5));
    std::set<std::string> wifi;
    bool after_wifi = false;
    for (std::string_view line : lines_of(ports.output)) {
        line = trim(line);
        if (line.starts_with("Hardware Port:")) {
            const std::string_view port = trim(line.substr(14));
            // The flag carries the port's type to the "Device:" line after it: "Hardware Port:
            // Wi-Fi" followed by "Device: en0" adds en0. Each new port line sets it again, so a
            // port without a device does not leak into the next.
            after_wifi = port == "Wi-Fi" || port == "AirPort";
        } else if (after_wifi && line.starts_with("Device:")) {
            wifi.insert(std::string(trim(line.substr(7))));
            after_wifi = false;
        }
    }
    return wifi;
}

std::vector<Adapter> _listing() {
    // Read first because _parse_ifconfig works out wired, Wi-Fi or virtual from this set and the
    // interface name alone.
    const std::set<std::string> wifi = _wifi_devices();
    const RunResult ifconfig = run_command({"ifconfig"}, std::chrono::seconds(5));
    return _parse_ifconfig(ifconfig.output, wifi);
}
#else
std::vector<Adapter> _listing() {
    return _parse_ipconfig(run_command({"ipconfig"}, std::chrono::seconds(5)).output);
}
#endif

}  // namespace

std::vector<Adapter> _local_ifaces() {
    try {
        return _ranked(_listing());
    } catch (...) {
        dbg("ifaces");
    }
    return {};
}

bool _virtual_nic(std::string_view name) {
    const std::string low = lower(name);
    for (std::string_view word : VIRTUAL_WORDS) {
        if (low.find(word) != std::string::npos) return true;
    }
    for (std::string_view start : VIRTUAL_STARTS) {
        if (low.starts_with(start)) return true;
    }
    // "ap" needs a digit right after it, so "ap1" is virtual while "ap" and "apple0" are not. The
    // size test must come first, as it guards the read of low[2].
    return low.size() > 2 && low.starts_with("ap") &&
           std::isdigit(static_cast<unsigned char>(low[2]));
}

int _mask_bits(std::string_view mask) {
    mask = trim(mask);
    if (mask.find('.') != std::string_view::npos) {
        std::string_view rest = mask;
        const std::optional<std::array<unsigned, 4>> octets = _take_octets(rest);
        if (!octets || !rest.empty()) return 24;
        int bits = 0;
        for (unsigned octet : *octets) bits += std::popcount(octet);
        return bits;
    }
    // std::from_chars does not accept a "0x" prefix even in base 16; left in place, it would stop
    // after the 0 and the mask would be refused.
    if (mask.starts_with("0x") || mask.starts_with("0X")) mask.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(mask.data(), mask.data() + mask.size(), value, 16);
    // The whole text must be consumed and the value must fit 32 bits. "0xffff0000" passes and
    // gives 16; an empty text, stray characters or a ninth significant digit give 24.
    if (mask.empty() || error != std::errc() || end != mask.data() + mask.size() ||
        value > 0xFFFFFFFFu) {
        return 24;
    }
    return std::popcount(value);
}

std::vector<Adapter> _parse_ipconfig(std::string_view text) {
    std::vector<Adapter> adapters;
    std::optional<std::string> current;  // name of the adapter being read
    std::string kind;
    for (const std::string_view line : lines_of(text)) {
        // "Wireless LAN adapter Wi-Fi:" starts an adapter; its lines are indented.
        const std::size_t word = line.find(" adapter ");
        // A header must start in the first column and end with a colon, which keeps indented
        // detail lines that mention an adapter from starting a new one.
        if (!line.empty() && !_space(line.front()) && word != std::string_view::npos &&
            trim(line).ends_with(':')) {
            const std::string_view type = line.substr(0, word);
            std::string_view name = trim(line.substr(word + 9));
            // Drops the colon. The header test has already made sure it is there, so the name
            // cannot be empty at this point.
            name.remove_suffix(1);
            current = std::string(name);
            // Only the exact type "Ethernet" with a name that is not virtual counts as wired. A
            // type such as "Tunnel" or "PPP" falls to virtual.
            if (type.find("Wireless") != std::string_view::npos) {
                kind = "wifi";
            } else if (type != "Ethernet" || _virtual_nic(name)) {
                kind = "virtual";
            } else {
                kind = "wired";
            }
            continue;
        }
        // Skips the lines ahead of the first header, such as the title.
        if (!current) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view label = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        // Labels are padded with dots and may carry more words, so they are searched for a part
        // and not compared whole.
        if (label.find("IPv4") != std::string_view::npos) {
            const std::optional<std::string> ip = _dotted_at(value);
            if (ip && !_loopback(*ip)) {
                // The prefix is provisional: the mask comes on a later line, which then updates
                // this record.
                adapters.push_back(
                    Adapter{.ip = *ip, .prefix = 24, .kind = kind, .name = *current});
            }
        } else if (label.find("Subnet Mask") != std::string_view::npos && !adapters.empty() &&
                   adapters.back().name == *current) {
            // The name test above keeps a mask away from the previous adapter's record when this
            // adapter's own IPv4 line was skipped.
            adapters.back().prefix = _mask_bits(value);
        }
    }
    return adapters;
}

std::vector<Adapter> _parse_ifconfig(std::string_view text, const std::set<std::string>& wifi) {
    std::vector<Adapter> adapters;
    std::optional<std::string> current;
    for (const std::string_view line : lines_of(text)) {
        if (line.empty()) continue;
        if (!_space(line.front())) {
            // Looks for ": flags" and not just a colon, so a name that itself contains one, as in
            // "en0:1: flags", is kept whole.
            const std::size_t colon = line.find(": flags");
            // Reset before the test, so indented lines under an unrecognised heading are not
            // credited to the interface before it.
            current.reset();
            if (colon != std::string_view::npos && colon > 0) {
                current = std::string(line.substr(0, colon));
            }
            continue;
        }
        if (!current) continue;
        const std::string_view body = trim(line);
        if (!body.starts_with("inet ")) continue;  // "inet6" lines are not IPv4
        const std::optional<std::string> ip = _dotted_at(trim(body.substr(5)));
        const std::size_t netmask = body.find(" netmask ");
        if (!ip || netmask == std::string_view::npos || _loopback(*ip)) continue;
        std::string_view mask = trim(body.substr(netmask + 9));
        mask = mask.substr(0, mask.find(' '));
        // The Wi-Fi set wins over the name test, so a listed device is "wifi" even when its name
        // looks virtual.
        std::string kind = wifi.contains(*current)  ? "wifi"
                           : _virtual_nic(*current) ? "virtual"
                                                    : "wired";
        adapters.push_back(Adapter{
            .ip = *ip, .prefix = _mask_bits(mask), .kind = std::move(kind), .name = *current});
    }
    return adapters;
}

std::vector<Adapter> _ranked(std::vector<Adapter> adapters) {
    std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
        return _rank(a.kind) < _rank(b.kind);
    });
    return adapters;
}

std::optional<std::string> route_source(const std::string& ip, unsigned short port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr &&
        std::string_view(text) != "0.0.0.0") {
        found = text;
    }
    ::close(fd);
    return found;
}

std::vector<std::string> host_name_addresses() {
    char name[256] = {};
    // The length is one short of the buffer, so the last byte stays zero and the name is
    // terminated even when it is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from repeating each address for every type; the
    // search below drops repeats that remain.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> ips;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
            std::find(ips.begin(), ips.end(), text) == ips.end()) {
            ips.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return ips;
}

bool live_network_allowed() {
#ifdef QV_TEST_BUILD
    const char* isolated = std::getenv("QV_ISOLATED");
    // Only the exact value "1" opens the gate; unset, empty or any other text refuses.
    if (isolated != nullptr && std::string_view(isolated) == "1") return true;
    static std::once_flag said;
    // The notice is printed once however many calls are refused, also when several threads ask at
    // the same time.
    std::call_once(said, [] {
        std::printf(
            "[live] A test build talks to gear only inside scripts/isolated: "
            "discovery and connections stay off\n");
        // Pushes the line out at once, since output to a pipe or file is buffered and could
        // otherwise appear much later.
        std::fflush(stdout);
    });
    return false;
#else
    return true;
#endif
}

}  // namespace qv::platform
