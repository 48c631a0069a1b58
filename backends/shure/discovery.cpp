// backends/shure/discovery.cpp: how the Shure backend learns which units exist: the remembered
// list, configured addresses, the /24 sweep on the control port, the SLP multicast probe, and
// the one merge step they all feed. What units answer is read in replies.cpp, addresses in
// ip_ranges.cpp, sockets in net.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "backends/shure/net.hpp"
#include "backends/shure/replies.hpp"
#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "platform/net.hpp"

namespace qv::backends::shure {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The models a sweep guesses; any other result at the address is better information.
constexpr std::array<std::string_view, 4> SWEEP_DEFAULTS = {
    "ULXD4", "Shure Receiver", "Shure Device", "Shure Receiver (Auto)"};
constexpr const char* LAKE_IP_DEFAULT = "192.168.0.10";
constexpr std::size_t CHECK_REPLY_MAX_BYTES = 2048;
constexpr double SLP_WAIT_S = 0.5;
constexpr int DEFERRED_CHECKERS = 16;

// Prints one console line with the backend's tag. Control characters (from device text)
// are shown as "?".
void _say(std::string line) {
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    std::printf("[ShureClient] %s\n", line.c_str());
    std::fflush(stdout);
}

std::string _error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Reads a unit's answer to CHECK_REQUEST: until the MODEL line has come in whole, the peer
// closes, `max_bytes` or the time-out. A unit may send its three lines in separate segments;
// one read could end before MODEL and have the unit guessed as another model.
std::string _read_check_answer(int fd, std::size_t max_bytes, double timeout_s) {
    std::string data;
    const auto end = Clock::now() + Seconds(timeout_s);
    while (data.size() < max_bytes) {
        const double left = Seconds(end - Clock::now()).count();
        if (left <= 0 || !_wait_ready(fd, POLLIN, left)) break;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max_bytes - data.size()), 0);
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
        const std::size_t model = data.find("MODEL");
        if (model != std::string::npos && data.find('>', model) != std::string::npos) break;
    }
    return data;
}

// True when a TCP connection to the control port succeeds within the time-out (closed at once).
bool _port_open(const std::string& ip) {
    return static_cast<bool>(_connect_tcp(ip, SHURE_PORT, PORT_CHECK_TIMEOUT_S));
}

// Returns the IPv4 addresses this computer's host name resolves to, loopback excluded.
std::vector<std::string> _host_addresses() {
    std::vector<std::string> ips = platform::host_name_addresses();
    std::erase_if(ips, [](const std::string& ip) { return ip.starts_with("127."); });
    return ips;
}

// Returns the /24s of this computer's networks: adapters, host name, the route to the lake
// address and the primary route. Each source that fails is logged and skipped.
std::vector<std::string> _detect_local_subnets() {
    std::vector<std::string> ips;
    for (const platform::Adapter& adapter : platform::_local_ifaces()) ips.push_back(adapter.ip);
    try {
        for (std::string& ip : _host_addresses()) ips.push_back(std::move(ip));
    } catch (...) {
        dbg("host addresses");
    }
    const char* lake = std::getenv("LAKE_IP");
    const std::string_view lake_text = lake != nullptr ? trim(lake) : std::string_view();
    const std::string lake_ip(lake_text.empty() ? std::string_view(LAKE_IP_DEFAULT) : lake_text);
    for (const auto& [ip, port] :
         {std::pair<std::string, unsigned short>{lake_ip, 1},
          std::pair<std::string, unsigned short>{platform::PUBLIC_ROUTE_IP, 80}}) {
        try {
            if (std::optional<std::string> source = platform::route_source(ip, port)) {
                ips.push_back(std::move(*source));
            }
        } catch (...) {
            dbg("route");
        }
    }
    return _subnets_from(ips);
}

// The addresses the SLP probe listens and sends on: adapters and host name, allowed ranges
// (link-local included), no duplicates.
std::vector<std::string> _probe_addresses() {
    std::vector<std::string> candidates;
    for (const platform::Adapter& adapter : platform::_local_ifaces()) {
        candidates.push_back(adapter.ip);
    }
    try {
        for (std::string& ip : _host_addresses()) candidates.push_back(std::move(ip));
    } catch (...) {
        dbg("host addresses");
    }
    std::vector<std::string> ips;
    for (std::string& ip : candidates) {
        if (_allowed_ip(ip) && std::find(ips.begin(), ips.end(), ip) == ips.end()) {
            ips.push_back(std::move(ip));
        }
    }
    return ips;
}

// Merges one found unit into the device map (the caller holds the client's lock).
void _merge(std::map<std::string, ShureDevice>& devices, std::vector<std::string>& order,
            std::set<std::string>& hidden, const Found& found) {
    if (!_allowed_ip(found.ip) || hidden.contains(found.ip)) return;
    if (_hidden_model(found.model)) {
        hidden.insert(found.ip);
        return;
    }
    const auto [it, added] = devices.try_emplace(found.ip);
    ShureDevice& device = it->second;
    if (added) {
        device.ip = found.ip;
        device.model = found.model;
        device.device_id = found.device_id;
        device.cid = found.cid;
        device.num_bays = found.num_bays;
        device.num_bays_locked = found.num_bays_locked;
        if (std::find(order.begin(), order.end(), found.ip) == order.end()) {
            order.push_back(found.ip);
        }
    } else {
        // A real model is never replaced by a guess.
        if (!found.model.empty() &&
            (!_generic_model(found.model) || _generic_model(device.model))) {
            device.model = found.model;
        }
        if (!found.device_id.empty() && found.device_id != ID_RECEIVER &&
            found.device_id != MODEL_UNKNOWN) {
            device.device_id = found.device_id;
        }
        if (!found.cid.empty()) device.cid = found.cid;
        if (found.num_bays_locked) {
            device.num_bays = found.num_bays;
            device.num_bays_locked = true;
        } else if (!_generic_model(found.model) && !device.num_bays_locked) {
            device.num_bays = found.num_bays;
        }
    }
    device.discovered = true;
}

// Runs `check(i)` for i in [0, count) on up to `width` threads at a time; each batch ends
// before the next starts. Stops between batches when `stop()` says so.
template <class Check, class Stop>
void _in_batches(std::size_t count, std::size_t width, double pause_s, Check check, Stop stop) {
    for (std::size_t first = 0; first < count; first += width) {
        {
            std::vector<std::jthread> workers;
            for (std::size_t i = first; i < std::min(count, first + width); ++i) {
                workers.emplace_back([&check, i] {
                    try {
                        check(i);
                    } catch (...) {
                        dbg("check");
                    }
                });
            }
        }  // joins the batch
        if (stop() || first + width >= count) break;
        if (pause_s > 0) std::this_thread::sleep_for(Seconds(pause_s));
    }
}

}  // namespace

// ---- The client's discovery. ----

void ShureClient::_publish(const Found& found) {
    const std::scoped_lock hold(lock_);
    _merge(devices_, order_, hidden_ips_, found);
}

void ShureClient::scan_subnet() {
    if (!platform::live_network_allowed()) return;  // a test outside the isolated network
    if (scanning_.exchange(true)) return;
    // Clears `scanning_` however the pass ends.
    struct Done {
        std::atomic<bool>& scanning;
        ~Done() { scanning = false; }
    } done{scanning_};
    // A pass started by the periodic loop stops sweeping once polling stops; one started
    // while not polling runs whole.
    const bool was_polling = polling_;
    auto stopping = [&] { return was_polling && !polling_; };

    std::vector<std::string> targets;
    if (ips_configured_ && !ips_configured_->empty()) {
        for (std::string& ip : parse_ip_ranges(*ips_configured_)) {
            if (_allowed_ip(ip)) targets.push_back(std::move(ip));
        }
        {
            const std::scoped_lock hold(lock_);
            for (const std::string& raw : *ips_configured_) {
                const std::string ip(trim(raw));
                if (_contains(ip, "-") || _contains(ip, "/") || !_allowed_ip(ip) ||
                    devices_.contains(ip) || hidden_ips_.contains(ip)) {
                    continue;
                }
                devices_.emplace(ip, ShureDevice{.ip = ip,
                                                 .model = std::string(MODEL_CONFIGURED),
                                                 .device_id = std::string(ID_RECEIVER)});
                if (std::find(order_.begin(), order_.end(), ip) == order_.end()) {
                    order_.push_back(ip);
                }
            }
        }
        _say("Configured IPs to scan (" + std::to_string(targets.size()) +
             "): " + join(targets, ", "));
    } else {
        const std::vector<std::string> subnets = _sweep_subnets();
        {
            const std::scoped_lock hold(lock_);
            swept_ = std::set<std::string>(subnets.begin(), subnets.end());
        }
        for (const std::string& subnet : subnets) {
            for (int host = 1; host <= 254; ++host) {
                targets.push_back(subnet + "." + std::to_string(host));
            }
        }
        _say("Dynamic local subnets to scan (" + std::to_string(subnets.size()) +
             "): " + join(subnets, ", "));
    }

    _say("Starting scan on port 2202 and multicast SLP...");
    std::map<std::string, Found> results;  // guarded by lock_
    {
        std::jthread probe([this, &results] {
            try {
                _run_mcast_probe(results);
            } catch (...) {
                dbg("probe");
            }
        });
        _in_batches(
            targets.size(), SWEEP_WORKERS, SWEEP_BATCH_PAUSE_S,
            [&](std::size_t i) { _check_ip(targets[i], results); }, stopping);
    }  // waits for the probe

    std::vector<std::string> active;
    {
        const std::scoped_lock hold(lock_);
        for (auto& [ip, device] : devices_) device.discovered = false;
        for (const auto& [ip, found] : results) _merge(devices_, order_, hidden_ips_, found);
        for (const std::string& ip : order_) {
            const auto it = devices_.find(ip);
            if (it != devices_.end() && it->second.discovered) active.push_back(ip);
        }
    }
    scanning_ = false;
    _say("Scan completed. Active devices: " + join(active, ", "));
    save_cache();
}

void ShureClient::_check_ip(const std::string& ip, std::map<std::string, Found>& results) {
    const Socket sock = _connect_tcp(ip, SHURE_PORT, PORT_CHECK_TIMEOUT_S);
    if (!sock) return;  // refused or silent: no unit here
    // Whatever answers on the control port is taken for a unit, even when it says nothing.
    std::string reply;
    if (_send_all(sock.fd(), CHECK_REQUEST, PORT_CHECK_TIMEOUT_S)) {
        reply = _read_check_answer(sock.fd(), CHECK_REPLY_MAX_BYTES, PORT_CHECK_TIMEOUT_S);
    }
    const Found found = read_check_reply(ip, reply);
    {
        const std::scoped_lock hold(lock_);
        const auto it = results.find(ip);
        if (it == results.end() || _one_of(it->second.model, SWEEP_DEFAULTS)) results[ip] = found;
    }
    _publish(found);
    _say("Found Shure device at " + ip + " (" + found.model + " | " + found.device_id + ")");
}

void ShureClient::_accept(const Found& slp, std::map<std::string, Found>& results) {
    Found found = slp;
    const std::string up = upper(found.model);
    found.num_bays_locked = true;
    if (_contains(up, "SBC220") || _contains(up, "SBC250") || _contains(up, "SBC450")) {
        found.num_bays = _bays(found.model, found.device_id, 2);
    } else if (_contains(up, "SBC840") || _contains(up, "SBC800") || _contains(up, "SBRC")) {
        found.num_bays = DEFAULT_BAYS;
    } else {
        found.num_bays = DEFAULT_BAYS;
        found.num_bays_locked = false;
    }
    if (!_allowed_ip(found.ip)) return;
    Found merged;
    {
        const std::scoped_lock hold(lock_);
        const auto it = results.find(found.ip);
        if (it == results.end() || _one_of(it->second.model, SWEEP_DEFAULTS) ||
            _charger_model(found.model)) {
            results[found.ip] = found;
        } else if (!found.cid.empty() && it->second.cid.empty()) {
            it->second.cid = found.cid;
        }
        merged = results[found.ip];
    }
    _publish(merged);
    _say("Discovered Shure device via SLP: " + found.ip + " (" + found.model + " | " +
         found.device_id + ")");
}

void ShureClient::_run_mcast_probe(std::map<std::string, Found>& results) {
    const bool was_polling = polling_;
    std::vector<Found> deferred;  // the first reply of each address that must prove itself
    {
        const Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::vector<std::string> locals;
        try {
            if (!sock) throw std::system_error(errno, std::generic_category(), "socket");
            const int one = 1;
            if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
                throw std::system_error(errno, std::generic_category(), "SO_REUSEADDR");
            }
            // Other programs on this computer (the maker's own software among them) listen on
            // the SLP port too, some with SO_REUSEPORT alone: share it with them.
            if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
                throw std::system_error(errno, std::generic_category(), "SO_REUSEPORT");
            }
            const sockaddr_in any = _endpoint("0.0.0.0", SLP_PORT);
            if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
                throw std::system_error(errno, std::generic_category(), "bind");
            }
            locals = _probe_addresses();
            in_addr group{};
            ::inet_pton(AF_INET, SLP_GROUP, &group);
            for (const std::string& ip : locals) {
                ip_mreq membership{.imr_multiaddr = group, .imr_interface = {}};
                ::inet_pton(AF_INET, ip.c_str(), &membership.imr_interface);
                // EADDRINUSE: another address of the same adapter has joined already.
                if (::setsockopt(sock.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                                 sizeof membership) != 0 &&
                    errno != EADDRINUSE) {
                    _say("Could not join SLP multicast on " + ip + ": " + _error_text(errno));
                }
            }
            const sockaddr_in to = _endpoint(SLP_GROUP, SLP_PORT);
            for (const std::string& ip : locals) {
                in_addr local{};
                ::inet_pton(AF_INET, ip.c_str(), &local);
                const auto send_one = [&](const unsigned char* data, std::size_t size) {
                    return ::sendto(sock.fd(), data, size, 0,
                                    reinterpret_cast<const sockaddr*>(&to),
                                    sizeof to) == static_cast<ssize_t>(size);
                };
                if (::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) ==
                        0 &&
                    send_one(SLP_REQUEST_SHURE, sizeof SLP_REQUEST_SHURE) &&
                    send_one(SLP_REQUEST_DA, sizeof SLP_REQUEST_DA)) {
                    _say("Sent multicast SLP probes on interface " + ip);
                } else {
                    _say("Failed to send probes on interface " + ip + ": " + _error_text(errno));
                }
            }
        } catch (const std::exception& error) {
            _say(std::string("Multicast scan setup failed: ") + error.what());
            return;
        }

        std::set<std::string> skip(locals.begin(), locals.end());
        skip.insert("127.0.0.1");
        std::set<std::string> deferred_ips;
        const auto end = Clock::now() + Seconds(SLP_LISTEN_S);
        std::string datagram(65536, '\0');
        while (Clock::now() < end && !(was_polling && !polling_)) {
            const double left = Seconds(end - Clock::now()).count();
            if (!_wait_ready(sock.fd(), POLLIN, std::min(SLP_WAIT_S, left))) continue;
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            const ssize_t n = ::recvfrom(sock.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n < 0) break;  // an unexpected receive error ends the listening early
            const std::string sender = _address_text(from.sin_addr);
            if (skip.contains(sender)) continue;
            const std::optional<SlpFind> heard = read_slp_datagram(
                std::string_view(datagram.data(), static_cast<std::size_t>(n)), sender);
            if (!heard) continue;
            if (heard->needs_port) {
                // Other gear answers SLP too (mixing consoles among it): it must show a
                // control port before it counts.
                if (deferred_ips.insert(heard->found.ip).second) deferred.push_back(heard->found);
                continue;
            }
            _accept(heard->found, results);
        }
    }  // the socket closes here

    std::vector<char> open(deferred.size(), 0);
    _in_batches(
        deferred.size(), DEFERRED_CHECKERS, 0.0,
        [&](std::size_t i) { open[i] = _port_open(deferred[i].ip) ? 1 : 0; },
        [&] { return was_polling && !polling_; });
    for (std::size_t i = 0; i < deferred.size(); ++i) {
        if (open[i] != 0) _accept(deferred[i], results);
    }
}

std::vector<std::string> ShureClient::_sweep_subnets() {
    std::vector<std::string> subnets = _detect_local_subnets();
    std::vector<std::string> known;
    {
        const std::scoped_lock hold(lock_);
        known = order_;
    }
    return _add_known_subnets(std::move(subnets), known);
}

bool ShureClient::_unswept_gear() {
    const std::scoped_lock hold(lock_);
    return _unswept(swept_, order_);
}

void ShureClient::_periodic_scan_loop(std::stop_token stop) {
    auto wait = [&](double seconds) {
        std::unique_lock hold(wait_lock_);
        wake_.wait_for(hold, stop, Seconds(seconds), [] { return false; });
    };
    try {
        wait(FIRST_SCAN_AFTER_S);
        int misses = 0;
        while (!stop.stop_requested() && polling_) {
            bool missed = true;
            try {
                scan_subnet();
                const bool automatic = !ips_configured_ || ips_configured_->empty();
                {
                    const std::scoped_lock hold(lock_);
                    missed = devices_.empty() ||
                             std::any_of(devices_.begin(), devices_.end(), [](const auto& entry) {
                                 return !entry.second.discovered;
                             });
                }
                missed = missed || (automatic && _unswept_gear());
            } catch (const std::exception& error) {
                _say(std::string("Error in periodic scan: ") + error.what());
            } catch (...) {
                dbg("periodic scan");  // the next pass still runs
            }
            misses = missed ? misses + 1 : 0;
            wait(missed && misses <= MISSES_BEFORE_STEADY ? RESCAN_AFTER_MISS_S : RESCAN_STEADY_S);
        }
    } catch (...) {
        dbg("scan loop");
    }
}

// ---- The remembered list. ----

void ShureClient::load_cache() {
    const std::optional<Json> read = read_store(cache_path_);  // damage is moved aside and named
    if (!read) return;                                         // none yet, or unusable
    try {
        const Json& stored = *read;
        std::vector<ShureDevice> loaded;
        if (stored.is_array()) {  // the older form: a list of addresses
            for (const Json& item : stored) {
                if (!item.is_string() || !_allowed_ip(item.get<std::string>())) continue;
                loaded.push_back(ShureDevice{.ip = item.get<std::string>(),
                                             .model = std::string(MODEL_CACHED),
                                             .device_id = std::string(ID_RECEIVER)});
            }
        } else if (stored.is_object()) {
            for (const auto& [ip, entry] : stored.items()) {
                ShureDevice device{.ip = ip,
                                   .model = std::string(MODEL_CACHED),
                                   .device_id = std::string(ID_RECEIVER)};
                take(entry, "model", device.model);
                take(entry, "device_id", device.device_id);
                take(entry, "num_bays", device.num_bays);
                take(entry, "num_bays_locked", device.num_bays_locked);
                if (device.num_bays <= 0) device.num_bays = DEFAULT_BAYS;
                if (!_allowed_ip(ip) || device.model == MODEL_UNKNOWN ||
                    _hidden_model(device.model) || !_looks_shure(device.model)) {
                    continue;
                }
                loaded.push_back(std::move(device));
            }
        }
        std::vector<std::string> ips;
        {
            const std::scoped_lock hold(lock_);
            for (ShureDevice& device : loaded) {
                const std::string ip = device.ip;
                if (hidden_ips_.contains(ip) || !devices_.emplace(ip, std::move(device)).second) {
                    continue;
                }
                if (std::find(order_.begin(), order_.end(), ip) == order_.end()) {
                    order_.push_back(ip);
                }
                ips.push_back(ip);
            }
        }
        _say("Loaded cached IPs from " + cache_path_.string() + ": " + join(ips, ", "));
    } catch (const std::exception& error) {
        _say(std::string("Error loading IP cache: ") + error.what());
    }
}

void ShureClient::save_cache() {
    Json stored = Json::object();
    std::vector<std::string> ips;
    {
        const std::scoped_lock hold(lock_);
        for (const std::string& ip : order_) {
            const auto it = devices_.find(ip);
            if (it == devices_.end() || !_allowed_ip(ip)) continue;
            const ShureDevice& device = it->second;
            stored[ip] = {
                {"model", device.model.empty() ? std::string(MODEL_CACHED) : device.model},
                {"device_id",
                 device.device_id.empty() ? std::string(ID_RECEIVER) : device.device_id},
                {"num_bays", device.num_bays > 0 ? device.num_bays : DEFAULT_BAYS},
                {"num_bays_locked", device.num_bays_locked}};
            ips.push_back(ip);
        }
    }
    try {
        write_store(cache_path_, stored);
        _say("Saved discovered IPs to cache: " + join(ips, ", "));
    } catch (const std::exception& error) {
        _say(std::string("Error saving IP cache: ") + error.what());
    }
}

}  // namespace qv::backends::shure
