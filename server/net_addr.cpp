// server/net_addr.cpp: the address map (getifaddrs on Linux, "ipconfig" on Windows, "ifconfig"
// and "networksetup" on macOS), its 10 s cache, the gear guess, the advertised address, and the
// /net routes.
#include "server/net_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "server/access.hpp"
#include "server/current_client.hpp"
#include "server/pairing.hpp"
#include "server/settings.hpp"

#if defined(_WIN32) || defined(__APPLE__)
#include "platform/run.hpp"
#endif

namespace qv::server {

namespace {

using platform::Adapter;

// Works out which IPv4 addresses this computer has and which one to hand to devices and phones.
// Raw facts gathered by _system_sources go through _net_from, which filters, orders and labels
// them into a NetMap. _net_map caches that map and the public getters read it. Selection is
// layered on top: an environment override, then votes from the routes towards the devices, then
// the default route. The saved phone and device choices count only while the computer still holds
// those addresses. This mutex guards the four variables below and is released before system
// commands, route lookups or the test hook run.
std::mutex net_lock_;
// Guarded by net_lock_.
std::optional<NetMap> CACHED;
// Guarded by net_lock_.
std::chrono::steady_clock::time_point cached_at_;
// Guarded by net_lock_.
bool frozen_ = false;
// Guarded by net_lock_.
std::function<std::optional<std::string>(const std::string&)> route_hook_;

// The cast matters because std::isdigit is undefined for negative values, which a plain char
// holding a non-ASCII byte can be.
bool _digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Returns the dotted IPv4 address at the start of `text` ("192.168.1.4(Preferred)" gives
// 192.168.1.4), or nothing.
std::optional<std::string> _dotted_at(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && (_digit(text[end]) || text[end] == '.')) ++end;
    // Trailing dots are sentence or filler punctuation, so "10.0.0.5." still gives 10.0.0.5. An
    // empty run of digits ends up as an empty candidate and fails the check below.
    std::string candidate(text.substr(0, end));
    while (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
    in_addr parsed{};
    if (std::count(candidate.begin(), candidate.end(), '.') != 3 ||
        inet_pton(AF_INET, candidate.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    return candidate;
}

// Keeps the first position of a repeated address, since list order carries preference. The search
// is linear, which suits the handful of addresses a computer has.
void _add_unique(std::vector<std::string>& list, const std::string& ip) {
    if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

// Lower ranks sort first. An empty or unknown kind gets 1, so it lands after wired but ahead of
// wifi and virtual. Keep this scale in step with _name_rank, because _entries mixes results of
// both in one sort.
int _kind_rank(std::string_view kind) {
    if (kind == "wired") return 0;
    if (kind == "wifi") return 2;
    if (kind == "virtual") return 3;
    return 1;
}

std::string _kind_word(std::string_view kind) {
    if (kind == "wired") return "Ethernet";
    if (kind == "wifi") return "Wi-Fi";
    return "Network";
}

std::vector<NetEntry> _entries(const std::vector<std::string>& ips, const NetSources& sources) {
    struct Ranked {
        NetEntry entry;
        int rank;
    };
    std::vector<Ranked> ranked;
    for (const std::string& ip : ips) {
        if (ip == "127.0.0.1") continue;
        const auto record = std::find_if(sources.adapters.begin(), sources.adapters.end(),
                                         [&](const Adapter& adapter) { return adapter.ip == ip; });
        const std::string kind = record == sources.adapters.end() ? "" : record->kind;
        std::string name;
        if (const auto named = sources.names.find(ip); named != sources.names.end()) {
            name = named->second;
        } else if (record != sources.adapters.end()) {
            name = _kind_word(kind) + " (" + record->name + ")";
        }
        // A known kind decides the rank alone, and the name is consulted only when the kind is
        // empty. The wired flag below follows from rank 0, so a name containing "ethernet" can set
        // it even with no adapter record.
        const int rank = !kind.empty() ? _kind_rank(kind) : _name_rank(name);
        if (name.empty()) name = "Network (" + ip + ")";
        ranked.push_back(
            {NetEntry{.name = name, .ip = ip, .wired = rank == 0, .kind = kind}, rank});
    }
    // Stability keeps the order of ips among equal ranks. As _net_from puts the default address
    // first, that address stays ahead of other adapters of the same rank.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
    std::vector<NetEntry> entries;
    for (Ranked& r : ranked) entries.push_back(std::move(r.entry));
    return entries;
}

// The computer's own name resolved to IPv4 addresses (hosts file or resolver).
// Gathers what this system tells about its adapters.
NetSources _system_sources() {
    NetSources sources;
#if defined(_WIN32)
    sources.ipconfig =
        platform::run_command({"ipconfig"}, std::chrono::seconds(NET_COMMAND_TIMEOUT_S)).output;
    sources.adapters = platform::_parse_ipconfig(sources.ipconfig);
    sources.names = _ipconfig_names(sources.ipconfig);
#elif defined(__APPLE__)
    sources.adapters = platform::_local_ifaces();
    sources.ifconfig =
        platform::run_command({"ifconfig"}, std::chrono::seconds(NET_COMMAND_TIMEOUT_S)).output;
    const std::string ports = platform::run_command({"networksetup", "-listallhardwareports"},
                                                    std::chrono::seconds(NET_COMMAND_TIMEOUT_S))
                                  .output;
    sources.names = _port_names(ports, sources.adapters);
#else
    sources.adapters = platform::_local_ifaces();
    for (const Adapter& adapter : sources.adapters) sources.listed.push_back(adapter.ip);
#endif
    // Each platform fills a different one of these three fields, so all must be empty before the
    // host name is resolved as a last resort. Failed commands that leave no output lead here too.
    if (sources.listed.empty() && sources.ifconfig.empty() && sources.ipconfig.empty()) {
        sources.resolved = platform::host_name_addresses();
    }
    sources.default_ip = _default_ip();
    return sources;
}

// Returns a copy, so callers work on a consistent snapshot without holding the lock. Two threads
// that both find the cache stale may both gather; the later one to finish overwrites the cache.
NetMap _net_map() {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::scoped_lock hold(net_lock_);
        if (CACHED &&
            (frozen_ || now - cached_at_ < std::chrono::duration<double>(LAN_IPS_TTL_S))) {
            return *CACHED;
        }
    }
    NetMap map = _net_from(_system_sources());  // outside the lock: commands may take a second
    const std::scoped_lock hold(net_lock_);
    // Checked again because set_net_for_test may have installed a fixed map while the lock was
    // free. Without this, the real addresses would replace the test's map.
    if (frozen_ && CACHED) return *CACHED;
    CACHED = map;
    // The age counts from before the gathering began, so slow commands shorten the time the map is
    // served rather than letting older facts live longer.
    cached_at_ = now;
    return map;
}

// Copies the hook under the lock and calls it afterwards. The mutex is not recursive, so a hook
// that asked for the address map while it was held would deadlock.
std::optional<std::string> _route_to(const std::string& dest) {
    std::function<std::optional<std::string>(const std::string&)> hook;
    {
        const std::scoped_lock hold(net_lock_);
        hook = route_hook_;
    }
    return hook ? hook(dest) : _src_ip_for(dest);
}

// An empty address never counts as held, which lets callers pass an unset choice directly.
bool _holds(const std::vector<std::string>& ips, std::string_view ip) {
    return !ip.empty() && std::find(ips.begin(), ips.end(), ip) != ips.end();
}

// An unset variable and one holding only blanks both give "", which callers read as no override.
std::string _host_ip_env() {
    const char* value = std::getenv("HOST_IP");
    return value == nullptr ? std::string() : std::string(trim(value));
}

// The device addresses of the current status map; none when it cannot be read.
std::vector<std::string> _device_ips() {
    std::vector<std::string> ips;
    try {
        for (const backends::Device& device : current_client()->get_status()) {
            ips.push_back(device.ip);
        }
    } catch (...) {
        dbg("device ips");
        // Drops addresses collected before the failure, so a partial list cannot skew the vote in
        // _preferred_from.
        ips.clear();
    }
    return ips;
}

PhoneNet _phone_net() { return phone_net_copy(); }

Json _entries_json(const std::vector<NetEntry>& entries) {
    Json list = Json::array();
    for (const NetEntry& e : entries) {
        list.push_back({{"name", e.name}, {"ip", e.ip}, {"wired", e.wired}, {"kind", e.kind}});
    }
    return list;
}

}  // namespace

// Finds link-local addresses that should not be offered. When adapter records exist they decide
// alone, and a 169.254 address on a non-virtual adapter is kept, as it may be a direct cable link.
// Without records the kind is unknown, so every such address in the text is ignored.
std::set<std::string> _virtual_link_local(const std::vector<Adapter>& adapters,
                                          std::string_view text) {
    std::set<std::string> ignored;
    if (!adapters.empty()) {
        for (const Adapter& adapter : adapters) {
            if (adapter.kind == "virtual" && adapter.ip.starts_with("169.254.")) {
                ignored.insert(adapter.ip);
            }
        }
        return ignored;
    }
    for (std::size_t at = text.find("169.254."); at != std::string_view::npos;
         at = text.find("169.254.", at + 1)) {
        if (at > 0 && (_digit(text[at - 1]) || text[at - 1] == '.')) continue;
        if (const std::optional<std::string> ip = _dotted_at(text.substr(at))) ignored.insert(*ip);
    }
    return ignored;
}

// The trailing space in the search text keeps "inet6 " lines out. Loopback addresses and
// duplicates are returned as found; _net_from removes them.
std::vector<std::string> _inet_addrs(std::string_view ifconfig) {
    std::vector<std::string> ips;
    for (std::size_t at = ifconfig.find("inet "); at != std::string_view::npos;
         at = ifconfig.find("inet ", at + 5)) {
        std::string_view rest = ifconfig.substr(at + 5);
        // find_first_not_of gives npos when only blanks remain; the min turns that into an empty
        // view instead of an out-of-range exception.
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        if (rest.starts_with("addr:")) rest.remove_prefix(5);  // older Linux net-tools
        if (const std::optional<std::string> ip = _dotted_at(rest)) ips.push_back(*ip);
    }
    return ips;
}

std::vector<std::string> _ipv4_addrs(std::string_view ipconfig) {
    std::vector<std::string> ips;
    for (const std::string_view line : lines_of(ipconfig)) {
        const std::size_t colon = line.find(':');
        if (line.find("IPv4") == std::string_view::npos || colon == std::string_view::npos) {
            continue;
        }
        if (const std::optional<std::string> ip = _dotted_at(trim(line.substr(colon + 1)))) {
            ips.push_back(*ip);
        }
    }
    return ips;
}

// Pairs each "Hardware Port:" line with the next "Device:" line, then finds that device among the
// adapters. "Hardware Port: Wi-Fi" followed by "Device: en0" maps the address of en0 to "Wi-Fi". A
// device without an address adds nothing.
std::map<std::string, std::string> _port_names(std::string_view networksetup,
                                               const std::vector<Adapter>& adapters) {
    std::map<std::string, std::string> names;
    std::string port;
    for (std::string_view line : lines_of(networksetup)) {
        line = trim(line);
        if (line.starts_with("Hardware Port:")) {
            port = std::string(trim(line.substr(14)));
        } else if (line.starts_with("Device:") && !port.empty()) {
            const std::string_view device = trim(line.substr(7));
            for (const Adapter& adapter : adapters) {
                if (adapter.name == device) {
                    names.emplace(adapter.ip, port);
                    break;  // the device's first address
                }
            }
            // Each port name serves one device line, so a later "Device:" without its own port
            // line cannot inherit an old name.
            port.clear();
        }
    }
    return names;
}

std::map<std::string, std::string> _ipconfig_names(std::string_view ipconfig) {
    std::map<std::string, std::string> names;
    for (const Adapter& adapter : platform::_parse_ipconfig(ipconfig)) {
        names.emplace(adapter.ip, adapter.name);
    }
    return names;
}

// Guesses a rank from words in the name, ignoring case. Wireless words are tested first, so "USB
// Wi-Fi" gives 2 although "usb" alone would give 0. "LAN 2" gives 0, while "vlan10" has a letter
// before "lan" and gives 1.
int _name_rank(std::string_view name) {
    const std::string low = lower(name);
    const auto has = [&](std::string_view word) { return low.find(word) != std::string::npos; };
    if (has("wifi") || has("wi-fi") || has("wireless") || has("wlan") || has("80211") ||
        has("802.11") || has("airport")) {
        return 2;
    }
    if (has("ethernet") || has("thunderbolt") || has("dock") || has("usb")) return 0;
    // "lan" as a word of its own, not inside "wlan" or "vlan".
    for (std::size_t at = low.find("lan"); at != std::string::npos; at = low.find("lan", at + 1)) {
        const bool start = at == 0 || !std::isalnum(static_cast<unsigned char>(low[at - 1]));
        const bool end =
            at + 3 == low.size() || !std::isalnum(static_cast<unsigned char>(low[at + 3]));
        if (start && end) return 0;
    }
    return 1;
}

// Turns gathered facts into a map without asking the system anything, so the same input gives the
// same result. The returned ips list is never empty, holds no duplicates, and has a prefix for
// each address.
NetMap _net_from(const NetSources& sources) {
    const std::string& text = !sources.ifconfig.empty() ? sources.ifconfig : sources.ipconfig;
    const std::set<std::string> ignored = _virtual_link_local(sources.adapters, text);
    std::vector<std::string> ips;
    const auto take = [&](const std::vector<std::string>& found) {
        for (const std::string& ip : found) {
            if (!ip.starts_with("127.") && !ignored.contains(ip)) _add_unique(ips, ip);
        }
    };
    // The sources are tried in order and the first to yield a usable address wins; they are not
    // merged. A list holding only loopback or ignored addresses counts as empty and moves on to
    // the next.
    take(sources.listed);
    if (ips.empty()) take(_inet_addrs(sources.ifconfig));
    if (ips.empty()) take(_ipv4_addrs(sources.ipconfig));
    if (ips.empty()) {
        for (const std::string& ip : sources.resolved) {
            if (!ip.starts_with("127.") && !ip.starts_with("169.254.")) _add_unique(ips, ip);
        }
    }
    if (sources.default_ip && !sources.default_ip->empty()) {
        std::erase(ips, *sources.default_ip);
        ips.insert(ips.begin(), *sources.default_ip);
    }
    if (ips.empty()) ips.push_back("127.0.0.1");

    NetMap map;
    map.ips = ips;
    for (const std::string& ip : ips) {
        const auto record = std::find_if(sources.adapters.begin(), sources.adapters.end(),
                                         [&](const Adapter& adapter) { return adapter.ip == ip; });
        // An address without an adapter record is assumed to sit in a /24 network.
        map.prefixes[ip] = record == sources.adapters.end() ? 24 : record->prefix;
    }
    map.adapters = _entries(ips, sources);
    map.default_ip = sources.default_ip;
    return map;
}

std::optional<std::string> _src_ip_for(const std::string& dest, unsigned short port) {
    std::optional<std::string> found = platform::route_source(dest, port);
    // A loopback source means the destination is reached inside this computer, so it says nothing
    // about which network adapter to use.
    if (found && found->starts_with("127.")) return std::nullopt;
    return found;
}

std::optional<std::string> _default_ip() { return _src_ip_for(platform::PUBLIC_ROUTE_IP, 80); }

// Each getter takes its own snapshot, so results of separate calls can differ if the cache is
// refreshed between them. Code that needs matching addresses and prefixes should use one _net_map
// result, as route_net does.
std::vector<std::string> lan_ips() { return _net_map().ips; }

std::map<std::string, int> lan_prefixes() { return _net_map().prefixes; }

std::vector<NetEntry> net_adapters() { return _net_map().adapters; }

// Each device votes for the local address its route leaves from; sources no longer in ips are
// discarded. Sources A, B, B give B with two votes. Without votes the default address is used,
// then the first in ips, then loopback.
std::string _preferred_from(const std::vector<std::string>& ips, std::string_view host_ip,
                            const std::vector<std::optional<std::string>>& sources,
                            const std::optional<std::string>& default_ip) {
    if (!host_ip.empty()) return std::string(host_ip);
    // Votes in order of the first vote, so a tie goes to the earliest.
    std::vector<std::pair<std::string, int>> votes;
    for (const std::optional<std::string>& source : sources) {
        if (!source || !_holds(ips, *source)) continue;
        auto it = std::find_if(votes.begin(), votes.end(),
                               [&](const auto& vote) { return vote.first == *source; });
        if (it == votes.end()) {
            votes.emplace_back(*source, 1);
        } else {
            ++it->second;
        }
    }
    if (!votes.empty()) {
        // max_element returns the first of equal maxima, which is what makes the order of votes
        // settle a tie.
        return std::max_element(votes.begin(), votes.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    }
    if (default_ip && !default_ip->empty()) return *default_ip;
    return ips.empty() ? std::string("127.0.0.1") : ips.front();
}

std::string preferred_ip(const std::vector<std::string>& device_ips) {
    const std::string host_ip = _host_ip_env();
    // Returning here avoids a route lookup for every device when the override would win anyway,
    // and is why _preferred_from is passed an empty host_ip below.
    if (!host_ip.empty()) return host_ip;
    const NetMap map = _net_map();
    std::vector<std::optional<std::string>> sources;
    for (const std::string& ip : device_ips) sources.push_back(_route_to(ip));
    return _preferred_from(map.ips, {}, sources, map.default_ip);
}

// Uses the normal choice once there is an override or a device to route to. Otherwise a wired
// adapter is the better guess for gear, even if the default route runs over Wi-Fi; with none wired
// it falls back to the default address.
std::string gear_ip_default(const std::vector<NetEntry>& adapters,
                            const std::vector<std::string>& device_ips) {
    if (!_host_ip_env().empty() || !device_ips.empty()) return preferred_ip(device_ips);
    for (const NetEntry& entry : adapters) {
        if (entry.wired) return entry.ip;
    }
    return preferred_ip({});
}

namespace {

// qr_ip and net_needs_choice from one reading of the addresses and the operator's choice.
std::string _qr_ip_of(const std::vector<std::string>& ips, const PhoneNet& chosen,
                      const std::vector<std::string>& devices) {
    // A saved choice is used only while the computer holds that address, so one left from another
    // network is skipped. The phone's own address comes first, then the device's.
    if (_holds(ips, chosen.ip)) return chosen.ip;
    if (_holds(ips, chosen.device_ip)) return chosen.device_ip;
    return preferred_ip(devices);
}

bool _needs_choice_of(const std::vector<std::string>& ips, const PhoneNet& chosen) {
    const std::size_t others = static_cast<std::size_t>(std::count_if(
        ips.begin(), ips.end(), [](const std::string& ip) { return ip != "127.0.0.1"; }));
    // Only a valid device choice settles the question; a saved phone address alone does not.
    return others > 1 && !_holds(ips, chosen.device_ip);
}

}  // namespace

std::string qr_ip() { return _qr_ip_of(lan_ips(), _phone_net(), _device_ips()); }

bool net_needs_choice() { return _needs_choice_of(lan_ips(), _phone_net()); }

std::string host_url() { return "http://" + qr_ip() + ":" + std::to_string(PORT) + "/"; }

void set_net_for_test(std::optional<NetMap> map,
                      std::function<std::optional<std::string>(const std::string&)> route) {
    const std::scoped_lock hold(net_lock_);
    // An empty map clears the cache and unfreezes it, so the next _net_map call gathers afresh. A
    // given map is served regardless of age until this is called again.
    CACHED = std::move(map);
    frozen_ = CACHED.has_value();
    route_hook_ = std::move(route);
}

Response route_net(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    // One map, device list and saved choice feed the reply's address fields, so the address lists,
    // flags and qr_ip are computed from the same reading.
    const NetMap map = _net_map();
    const std::vector<std::string> devices = _device_ips();
    const std::string gear = gear_ip_default(map.adapters, devices);
    const PhoneNet chosen = _phone_net();
    Json prefixes = Json::object();
    for (const std::string& ip : map.ips) prefixes[ip] = map.prefixes.at(ip);
    Json reply = {
        {"ips", map.ips},
        {"prefixes", prefixes},
        {"adapters", _entries_json(map.adapters)},
        {"preferred", gear},
        {"gear_ip", gear},
        {"device_ip", _holds(map.ips, chosen.device_ip) ? chosen.device_ip : ""},
        {"phone_ip", _holds(map.ips, chosen.ip) ? chosen.ip : ""},
        {"needs_choice", _needs_choice_of(map.ips, chosen)},
        {"host_label", host_label()},
        {"port", PORT},
        {"qr_ip", _qr_ip_of(map.ips, chosen, devices)},
    };
    // The pairing key goes only to the host's own page: a phone already holds it.
    reply["token"] = call.loopback ? remote_token() : std::string();
    return _json(call, reply);
}

// Stores the addresses picked for devices and phones. An address this computer does not hold is
// saved as empty, not refused, and the reply shows what was kept.
Response route_net_setup(Call& call) {
    const std::vector<std::string> ips = lan_ips();
    std::string device(trim(call.q("device")));
    std::string phone(trim(call.q("phone")));
    if (!_holds(ips, device)) device.clear();
    // An empty phone address stands for using the device's address, which _qr_ip_of falls back to.
    // "same" and a phone equal to the device are therefore both stored as empty.
    if (phone == "same" || phone == device || !_holds(ips, phone)) phone.clear();
    // Must come before the reply is built, because qr_ip there reads the stored choice.
    save_phone_net(device, phone);
    return _json(call,
                 Json{{"ok", 1}, {"device_ip", device}, {"phone_ip", phone}, {"qr_ip", qr_ip()}});
}

}  // namespace qv::server
