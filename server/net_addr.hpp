// server/net_addr.hpp: this computer's own IPv4 addresses and adapters by name, the guess of the
// gear network, the address the phone link advertises, and the operator's choice of networks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"
#include "server/http_server.hpp"

namespace qv::server {

constexpr double LAN_IPS_TTL_S = 10.0;  // a new network shows up within this
constexpr int NET_COMMAND_TIMEOUT_S = 3;

// One entry of the network picker.
struct NetEntry {
    std::string name;  // "Wi-Fi", "Ethernet (eth0)", "Network (10.0.0.4)"
    std::string ip;
    bool wired = false;
    std::string kind;  // "wired", "wifi", "virtual", or "" when unknown
    friend bool operator==(const NetEntry&, const NetEntry&) = default;
};

// What the address map is made from on this system: listings and command outputs. Every field
// may be empty.
struct NetSources {
    std::vector<std::string> listed;           // Linux: getifaddrs addresses, in order
    std::vector<platform::Adapter> adapters;   // adapter records parsed or listed
    std::string ifconfig;                      // "ifconfig" output (macOS)
    std::string ipconfig;                      // "ipconfig" output (Windows)
    std::map<std::string, std::string> names;  // address -> adapter's display name
    std::vector<std::string> resolved;         // the computer's own name, resolved
    std::optional<std::string> default_ip;     // the internet-route address
};

// The host's addresses as one snapshot.
struct NetMap {
    std::vector<std::string> ips;         // lan_ips: never empty, the internet route first
    std::map<std::string, int> prefixes;  // every address of `ips` -> prefix length
    std::vector<NetEntry> adapters;       // picker entries, in picker order
    std::optional<std::string> default_ip;
};

// Builds the address map from what the system gave. Pure.
NetMap _net_from(const NetSources& sources);

// The link-local addresses to leave out: those of virtual adapters; with no adapter record at
// all, every "169.254." address in `text`.
std::set<std::string> _virtual_link_local(const std::vector<platform::Adapter>& adapters,
                                          std::string_view text);

// Every address that follows "inet " in "ifconfig" output, in order.
std::vector<std::string> _inet_addrs(std::string_view ifconfig);

// Every address on an "ipconfig" line holding "IPv4" and a colon, in order.
std::vector<std::string> _ipv4_addrs(std::string_view ipconfig);

// Names addresses from "networksetup -listallhardwareports": each "Hardware Port:" name goes to
// the first address of the "Device:" that follows it, found in `adapters`.
std::map<std::string, std::string> _port_names(std::string_view networksetup,
                                               const std::vector<platform::Adapter>& adapters);

// Names addresses from "ipconfig" output: each IPv4 line gets its adapter section's name.
std::map<std::string, std::string> _ipconfig_names(std::string_view ipconfig);

// Rank of an adapter without a known kind, from its name: 0 wired, 1 other, 2 wireless.
int _name_rank(std::string_view name);

// Returns the local address the system would use toward `dest` (no packet is sent), or nothing
// when there is no route or it is loopback.
std::optional<std::string> _src_ip_for(const std::string& dest, unsigned short port = 9);

// Returns the address of the internet route, or nothing.
std::optional<std::string> _default_ip();

// The address lists; cached for LAN_IPS_TTL_S. Any thread; may run system commands (about a
// second) when the cache is stale.
std::vector<std::string> lan_ips();
std::map<std::string, int> lan_prefixes();
std::vector<NetEntry> net_adapters();

// The gear guess from votes: `sources` holds, per device address, the local address toward it.
// Pure.
std::string _preferred_from(const std::vector<std::string>& ips, std::string_view host_ip,
                            const std::vector<std::optional<std::string>>& sources,
                            const std::optional<std::string>& default_ip);

// The address a phone most likely needs: HOST_IP, else the address on the gear's network.
std::string preferred_ip(const std::vector<std::string>& device_ips);

// The picker's default for the gear network.
std::string gear_ip_default(const std::vector<NetEntry>& adapters,
                            const std::vector<std::string>& device_ips);

// The address the phone link and QR code advertise.
std::string qr_ip();

// True when the operator must be asked which network the gear is on.
bool net_needs_choice();

// "http://" qr_ip() ":" port "/": the keyless host address.
std::string host_url();

// Test hooks: a fixed address map and route lookup instead of this computer's (nothing
// restores the real ones).
void set_net_for_test(std::optional<NetMap> map,
                      std::function<std::optional<std::string>(const std::string&)> route = {});

// Routes: GET /net (paired), POST /net/setup (host).
Response route_net(Call& call);
Response route_net_setup(Call& call);

}  // namespace qv::server
