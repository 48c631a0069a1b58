// platform/net.hpp: this computer's network adapters (IPv4 only), ranked wired, Wi-Fi, virtual.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// One IPv4 address of an adapter.
struct Adapter {
    std::string ip;
    int prefix = 24;
    std::string kind;  // "wired", "wifi" or "virtual"
    std::string name;
    friend bool operator==(const Adapter&, const Adapter&) = default;
};

// Returns this computer's adapters with their IPv4 addresses, loopback excluded, sorted wired,
// Wi-Fi, virtual, then anything else, the listing's order kept within a kind. Never throws: a
// failure is logged and gives an empty list.
std::vector<Adapter> _local_ifaces();

// True when an adapter name marks a virtual adapter (VPNs, hypervisors, Bluetooth, ...).
bool _virtual_nic(std::string_view name);

// Returns the prefix length of a dotted ("255.255.240.0") or hexadecimal ("0xffff0000") mask;
// 24 when it cannot be read.
int _mask_bits(std::string_view mask);

// Parses the output of Windows' "ipconfig" into adapter records (listing order).
std::vector<Adapter> _parse_ipconfig(std::string_view text);

// Parses the output of "ifconfig" into adapter records; `wifi` names the Wi-Fi interfaces.
std::vector<Adapter> _parse_ifconfig(std::string_view text, const std::set<std::string>& wifi);

// Returns `adapters` sorted wired, Wi-Fi, virtual, then anything else (stable).
std::vector<Adapter> _ranked(std::vector<Adapter> adapters);

// Any public address: route_source toward it names the internet route (nothing is sent).
constexpr const char* PUBLIC_ROUTE_IP = "8.8.8.8";

// Returns the local IPv4 address the system would send from to reach `ip` on UDP `port`, found
// with a connected datagram socket (connecting one sends nothing); nothing when `ip` is no IPv4
// text or there is no route.
std::optional<std::string> route_source(const std::string& ip, unsigned short port);

// Returns the IPv4 addresses this computer's host name resolves to, each once, in the
// resolver's order (loopback included).
std::vector<std::string> host_name_addresses();

// True when this process may talk to gear on the network (discovery, sweeps, connections to
// units). Always true in the product. In a test build (compiled with QV_TEST_BUILD: every
// sanitizer build, so ./test) only inside scripts/isolated, which sets QV_ISOLATED=1: no test
// can sweep a developer's real network by forgetting to check. Says so once when it refuses.
bool live_network_allowed();

}  // namespace qv::platform
