// backends/identity.cpp: device identity, the identity memory and moving annotations.
#include "backends/identity.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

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

constexpr std::array<std::string_view, 6> GENERIC_IDS = {"",
                                                         "Shure Receiver",
                                                         "Shure Device",
                                                         "Shure Receiver (Auto)",
                                                         "Shure Receiver (Cached)",
                                                         "Shure Receiver (Configured)"};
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

// Guarded by STORE_LOCK: identity -> the address it was last seen at, read once.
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

std::map<std::string, std::string>& _memory() {
    if (!IDENTITY) {
        IDENTITY.emplace();
        if (const std::optional<Json> stored = read_store(store_path("identity.json"))) {
            if (stored->is_object()) {
                for (const auto& [uid, ip] : stored->items()) {
                    if (ip.is_string()) (*IDENTITY)[uid] = ip.get<std::string>();
                }
            }
        }
    }
    return *IDENTITY;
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
    if (std::find(GENERIC_IDS.begin(), GENERIC_IDS.end(), id) == GENERIC_IDS.end()) {
        return "did:" + std::string(id);
    }
    return std::nullopt;
}

void reconcile_identity(const StatusMap& status) {
    try {
        std::vector<std::pair<const Device*, std::string>> identified;
        std::map<std::string, int> count;
        for (const Device& device : status) {
            // Only gear that answers now counts: the offline record a unit left at its old
            // address must not make its identity look shared.
            if (!_dev_online(device)) continue;
            if (std::optional<std::string> uid = _device_uid(device)) {
                ++count[*uid];
                // A unit that has not listed its channels yet waits for the next round:
                // remembering its new address now would leave its names behind with nothing to
                // move. It still counts above, so a twin that has listed its channels never
                // looks unique beside it.
                if (!device.channels.empty()) identified.emplace_back(&device, std::move(*uid));
            }
        }
        const std::scoped_lock hold(STORE_LOCK);
        std::map<std::string, std::string>& memory = _memory();
        std::vector<std::pair<std::string, std::string>> moves;
        bool changed = false;
        for (const auto& [device, uid] : identified) {
            if (count[uid] != 1) continue;  // ambiguous: never moved, never remembered
            const auto old = memory.find(uid);
            if (old != memory.end() && old->second == device->ip) continue;
            if (old != memory.end()) {
                std::set<int> channels = _channels_noted_at(old->second);
                for (const auto& [channel, card] : device->channels) channels.insert(channel);
                for (const int channel : channels) {
                    moves.emplace_back(card_address(old->second, channel),
                                       card_address(device->ip, channel));
                }
            }
            memory[uid] = device->ip;
            changed = true;
        }
        _migrate_batch(moves);
        if (changed) {
            Json stored = Json::object();
            for (const auto& [uid, ip] : memory) stored[uid] = ip;
            write_store(store_path("identity.json"), stored);
        }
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
    const std::scoped_lock hold(STORE_LOCK);
    IDENTITY.reset();
}

}  // namespace qv::backends
