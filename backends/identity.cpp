// backends/identity.cpp: device identity, the identity memory and moving annotations.
#include "backends/identity.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "backends/shure/shure_client.hpp"
#include "platform/net.hpp"
#include "server/changes.hpp"
#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "server/stores.hpp"
#include "server/text.hpp"

namespace qv::backends {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The memory's value for an identity once seen on two devices at the same time: never moved
// again, whichever of them goes offline later.
constexpr std::string_view SHARED = "";
constexpr auto MAC_CACHE_FOR = std::chrono::seconds(30);
constexpr auto LAN_CACHE_FOR = std::chrono::seconds(10);

// The per-card annotation stores, each a JSON object keyed by card address.
constexpr std::array<std::string_view, 4> ANNOTATION_STORES = {"labels.json", "colors.json",
                                                               "groups.json", "consolech.json"};

std::mutex mac_lock_;
// Guarded by mac_lock_.
std::map<std::string, std::pair<std::optional<std::string>, Clock::time_point>> MAC_CACHE;
std::vector<std::string> lan_prefixes_;  // this computer's /24s ("10.0.0.")
Clock::time_point lan_read_{};
bool lan_known_ = false;

// Lock order: STORE_LOCK, then identity_lock_. A poll that moves nothing takes only the
// latter (and STORE_LOCK once, for the first read of the file).
std::mutex identity_lock_;
// Guarded by identity_lock_: identity -> the address it was last seen at (SHARED once seen
// on two devices at a time), read once.
std::optional<std::map<std::string, std::string>> IDENTITY;

std::string _prefix24(std::string_view ip) {
    const std::size_t dot = ip.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(ip.substr(0, dot + 1));
}

bool _on_our_lan(std::string_view ip) {
    const std::string prefix = _prefix24(ip);
    const std::scoped_lock hold(mac_lock_);
    const auto now = Clock::now();
    if (!lan_known_ || now - lan_read_ > LAN_CACHE_FOR) {
        lan_prefixes_.clear();
        for (const platform::Adapter& adapter : platform::_local_ifaces()) {
            lan_prefixes_.push_back(_prefix24(adapter.ip));
        }
        lan_read_ = now;
        lan_known_ = true;
    }
    return std::find(lan_prefixes_.begin(), lan_prefixes_.end(), prefix) != lan_prefixes_.end();
}

// Returns the neighbour-table line of `ip` from the kernel's ARP table, or "".
std::string _arp_line(std::string_view ip) {
    std::ifstream table("/proc/net/arp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string address;
        words >> address;
        if (address == ip) return line;
    }
    return {};
}

// Returns the identity memory (empty until _load_memory has read the file). The caller holds
// identity_lock_.
std::map<std::string, std::string>& _memory() {
    if (!IDENTITY) IDENTITY.emplace();
    return *IDENTITY;
}

// Reads the identity file once; the caller holds neither lock. Never waits for STORE_LOCK (it
// runs on a state poll): a store file is replaced whole, so the read sees the old or the new.
void _load_memory() {
    {
        const std::scoped_lock hold(identity_lock_);
        if (IDENTITY) return;
    }
    const std::optional<Json> stored = read_store(store_path("identity.json"));
    const std::scoped_lock hold(identity_lock_);
    if (IDENTITY) return;
    IDENTITY.emplace();
    if (stored && stored->is_object()) {
        for (const auto& [uid, ip] : stored->items()) {
            if (ip.is_string()) (*IDENTITY)[uid] = ip.get<std::string>();
        }
    }
}

// Moves the keys of one JSON map store through the moves; saves only when it changed.
void _move_map_store(std::string_view file,
                     const std::vector<std::pair<std::string, std::string>>& moves) {
    const fs::path path = store_path(file);
    std::optional<Json> stored = read_store(path);
    if (!stored || !stored->is_object()) return;
    std::vector<std::pair<std::string, Json>> picked;
    bool present = false;
    for (const auto& [from, to] : moves) {
        if (const auto it = stored->find(from); it != stored->end()) {
            picked.emplace_back(to, *it);
            present = true;
        }
    }
    if (!present) return;
    for (const auto& [from, to] : moves) stored->erase(from);
    for (auto& [to, value] : picked) (*stored)[to] = std::move(value);
    write_store(path, *stored);
}

// Rewrites every key and value of the IEM links that names an old address.
void _move_iem_links(const std::vector<std::pair<std::string, std::string>>& moves) {
    const fs::path path = store_path("iemlinks.json");
    std::optional<Json> stored = read_store(path);
    if (!stored || !stored->is_object()) return;
    std::map<std::string, std::string> through(moves.begin(), moves.end());
    const auto moved = [&through](const std::string& address) {
        const auto it = through.find(address);
        return it == through.end() ? address : it->second;
    };
    bool touched = false;
    Json next = Json::object();
    for (const auto& [key, value] : stored->items()) {
        const std::string target = value.is_string() ? value.get<std::string>() : std::string();
        touched = touched || through.count(key) || through.count(target);
        next[moved(key)] = value.is_string() ? Json(moved(target)) : value;
    }
    if (touched) write_store(path, next);
}

void _move_photos(const std::vector<std::pair<std::string, std::string>>& moves) {
    const fs::path folder = DATA_DIR / "photos";
    std::vector<std::pair<std::string, std::string>> read;  // new address, bytes
    for (const auto& [from, to] : moves) {
        const fs::path file = folder / (safe_key(from) + ".jpg");
        try {
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;
            std::ostringstream bytes;
            bytes << in.rdbuf();
            read.emplace_back(to, bytes.str());
        } catch (...) {
            dbg("photo read");
        }
    }
    for (const auto& [from, to] : moves) {
        std::error_code ignored;
        fs::remove(folder / (safe_key(from) + ".jpg"), ignored);
    }
    for (const auto& [to, bytes] : read) {
        try {
            std::ofstream out(folder / (safe_key(to) + ".jpg"), std::ios::binary | std::ios::trunc);
            out.exceptions(std::ios::failbit | std::ios::badbit);
            out << bytes;
        } catch (...) {
            dbg("photo write");
        }
    }
}

// Returns the channel of `text` when it is `prefix` followed by a channel number and `suffix`.
std::optional<int> _channel_after(std::string_view text, std::string_view prefix,
                                  std::string_view suffix) {
    if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.size() > 4) return std::nullopt;
    int channel = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        channel = channel * 10 + (c - '0');
    }
    return channel;
}

// Returns the channels of `ip` that carry an annotation or a photo. A unit lists its channels one
// report at a time, so these are moved with it too, not only the ones it has listed so far.
std::set<int> _channels_noted_at(const std::string& ip) {
    std::set<int> channels;
    const std::string prefix = ip + ":";
    const auto note = [&](std::string_view address) {
        if (const std::optional<int> ch = _channel_after(address, prefix, "")) channels.insert(*ch);
    };
    for (const std::string_view file : ANNOTATION_STORES) {
        const std::optional<Json> stored = read_store(store_path(file));
        if (!stored || !stored->is_object()) continue;
        for (const auto& [key, value] : stored->items()) note(key);
    }
    if (const std::optional<Json> links = read_store(store_path("iemlinks.json"));
        links && links->is_object()) {
        for (const auto& [key, value] : links->items()) {
            note(key);
            if (value.is_string()) note(value.get<std::string>());
        }
    }
    std::error_code error;
    const std::string photo_prefix = safe_key(ip) + "_";
    for (const auto& entry : fs::directory_iterator(DATA_DIR / "photos", error)) {
        const std::string name = entry.path().filename().string();
        if (const std::optional<int> ch = _channel_after(name, photo_prefix, ".jpg")) {
            channels.insert(*ch);
        }
    }
    return channels;
}

}  // namespace

bool _dev_online(const Device& device) {
    if (device.online) return true;
    for (const auto& [channel, card] : device.channels) {
        if (card.online) return true;
    }
    return false;
}

std::optional<std::string> _mac_from_text(std::string_view text) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t start = 0; start < text.size(); ++start) {
        std::size_t i = start;
        std::string mac;
        int groups = 0;
        while (groups < 6) {
            std::size_t digits = 0;
            while (i + digits < text.size() && digits < 2 && hex(text[i + digits])) ++digits;
            if (digits == 0) break;
            if (i + digits < text.size() && hex(text[i + digits])) break;  // three digits
            if (digits == 1) mac += '0';
            mac += lower(text.substr(i, digits));
            i += digits;
            ++groups;
            if (groups < 6) {
                if (i >= text.size() || (text[i] != ':' && text[i] != '-')) break;
                mac += ':';
                ++i;
            }
        }
        if (groups == 6 && (start == 0 || !hex(text[start - 1]))) {
            if (mac == "ff:ff:ff:ff:ff:ff" || mac == "00:00:00:00:00:00") return std::nullopt;
            return mac;
        }
    }
    return std::nullopt;
}

std::optional<std::string> _device_mac(std::string_view ip) {
    if (!_on_our_lan(ip)) return std::nullopt;  // a routed address: the table names the gateway
    const std::string key(ip);
    {
        const std::scoped_lock hold(mac_lock_);
        const auto it = MAC_CACHE.find(key);
        if (it != MAC_CACHE.end() && Clock::now() - it->second.second < MAC_CACHE_FOR) {
            return it->second.first;
        }
    }
    const std::string line = _arp_line(ip);
    // Skip the address itself so its digits are not read as a MAC.
    const std::optional<std::string> mac =
        line.empty() ? std::nullopt : _mac_from_text(std::string_view(line).substr(ip.size()));
    const std::scoped_lock hold(mac_lock_);
    MAC_CACHE[key] = {mac, Clock::now()};
    return mac;
}

std::optional<std::string> _device_uid(const Device& device) {
    if (const std::string_view cid = trim(device.cid); !cid.empty()) {
        return "cid:" + upper(cid);
    }
    if (const std::string_view serial = trim(device.serial); !serial.empty()) {
        return "sn:" + std::string(serial);
    }
    if (const std::optional<std::string> mac = _device_mac(device.ip)) return "mac:" + *mac;
    const std::string_view id = trim(device.device_id);
    if (!shure::_placeholder_name(id)) return "did:" + std::string(id);
    return std::nullopt;
}

namespace {

// An identity seen in one status map: where it is online now, and where it is listed offline.
struct Sighting {
    const Device* online = nullptr;  // the one online device (see `online_count`)
    int online_count = 0;
    std::vector<std::string> offline_ips;
};

// The work one status map asks of the identity memory: moves of annotations, and the memory's
// new values. Empty when the memory already agrees.
struct Plan {
    std::vector<std::pair<const Device*, std::string>> moved;  // device, its old address
    std::map<std::string, std::string> remember;               // identity -> new value
    bool empty() const { return moved.empty() && remember.empty(); }
};

// Decides, against `memory`, what `sightings` change. An identity on two online devices at
// once becomes SHARED for good. An identity on one online device moves there, unless it is
// SHARED or a device listed offline elsewhere carries it too (a twin that is only away), the
// device's own old record at the remembered address excepted.
Plan _plan(const std::map<std::string, Sighting>& sightings,
           const std::map<std::string, std::string>& memory) {
    Plan plan;
    for (const auto& [uid, seen] : sightings) {
        const auto known = memory.find(uid);
        if (seen.online_count > 1) {
            if (known == memory.end() || known->second != SHARED) plan.remember[uid] = SHARED;
            continue;
        }
        if (seen.online_count != 1) continue;
        if (known != memory.end() && known->second == SHARED) continue;
        const std::string& ip = seen.online->ip;
        if (known != memory.end() && known->second == ip) continue;
        const bool twin_away = std::any_of(
            seen.offline_ips.begin(), seen.offline_ips.end(), [&](const std::string& other) {
                return other != ip && (known == memory.end() || other != known->second);
            });
        if (twin_away) continue;
        // A unit that has not listed its channels yet waits for the next round: remembering
        // its new address now would leave its names behind with nothing to move.
        if (seen.online->channels.empty()) continue;
        if (known != memory.end()) plan.moved.emplace_back(seen.online, known->second);
        plan.remember[uid] = ip;
    }
    return plan;
}

}  // namespace

void reconcile_identity(const StatusMap& status) {
    try {
        std::map<std::string, Sighting> sightings;
        for (const Device& device : status) {
            if (device.demo) continue;  // practice names never follow to live gear
            const std::optional<std::string> uid = _device_uid(device);
            if (!uid) continue;
            Sighting& seen = sightings[*uid];
            if (_dev_online(device)) {
                ++seen.online_count;
                seen.online = &device;
            } else {
                seen.offline_ips.push_back(device.ip);
            }
        }
        if (sightings.empty()) return;
        _load_memory();
        {
            const std::scoped_lock hold(identity_lock_);
            if (_plan(sightings, _memory()).empty()) return;  // the common case: no lock more
        }
        // Something changed: decide again under both locks, since another poll may have
        // applied it meanwhile. A poll never waits for the store lock (a scene or show may
        // hold it for seconds): when it is taken, the next poll finds the same change.
        const std::unique_lock store(STORE_LOCK, std::try_to_lock);
        if (!store.owns_lock()) return;
        Plan plan;
        {
            const std::scoped_lock hold(identity_lock_);
            plan = _plan(sightings, _memory());
        }
        if (plan.empty()) return;
        std::vector<std::pair<std::string, std::string>> moves;
        for (const auto& [device, old_ip] : plan.moved) {
            if (old_ip == SHARED) continue;
            std::set<int> channels = _channels_noted_at(old_ip);
            for (const auto& [channel, card] : device->channels) channels.insert(channel);
            for (const int channel : channels) {
                moves.emplace_back(card_address(old_ip, channel),
                                   card_address(device->ip, channel));
            }
        }
        _migrate_batch(moves);
        Json stored = Json::object();
        {
            const std::scoped_lock hold(identity_lock_);
            std::map<std::string, std::string>& memory = _memory();
            for (auto& [uid, value] : plan.remember) memory[uid] = std::move(value);
            for (const auto& [uid, ip] : memory) stored[uid] = ip;
        }
        write_store(store_path("identity.json"), stored);
    } catch (...) {
        dbg("reconcile_identity");
    }
}

void _migrate_batch(const std::vector<std::pair<std::string, std::string>>& all_moves) {
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& move : all_moves) {
        if (move.first != move.second) moves.push_back(move);
    }
    if (moves.empty()) return;
    const std::scoped_lock hold(STORE_LOCK);
    for (const std::string_view file : ANNOTATION_STORES) {
        try {
            _move_map_store(file, moves);
        } catch (...) {
            dbg("migrate store");
        }
    }
    try {
        _move_iem_links(moves);
    } catch (...) {
        dbg("migrate links");
    }
    _move_photos(moves);
    _changed();  // every screen refetches the names and photos at their new addresses
}

void forget_identity_for_test() {
    const std::scoped_lock hold(identity_lock_);
    IDENTITY.reset();
}

}  // namespace qv::backends
