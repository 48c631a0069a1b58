// backends/shure/shure_client.hpp: the Shure backend: discovery of units on the show network
// (remembered list, configured addresses, /24 sweep on TCP 2202, SLP multicast probe) and one
// persistent control connection per unit that keeps its channel cards filled.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/backend.hpp"

namespace qv::backends::shure {

constexpr unsigned short SHURE_PORT = 2202;
constexpr double PORT_CHECK_TIMEOUT_S = 0.6;  // sweep and deferred SLP checks
constexpr double CONNECT_TIMEOUT_S = 2.5;     // the persistent connection
constexpr double READ_TIMEOUT_S = 0.8;
constexpr double KEEPER_EVERY_S = 2.5;
constexpr double RECONNECT_AFTER_S = 3.0;
constexpr double RESUBSCRIBE_EVERY_S = 60.0;
constexpr double CHARGER_POLL_S = 4.0;
constexpr double TRANSMITTER_POLL_S = 1.0;
constexpr double NAME_POLL_S = 60.0;
constexpr double RECEIVER_POLL_S = 8.0;
constexpr std::size_t READ_CHUNK_BYTES = 4096;
constexpr std::size_t BUFFER_MAX_CHARS = 65536;  // beyond this only the last 4096 are kept
constexpr int DEFAULT_BAYS = 8;
// The most a unit can have: a message about a higher channel, bay or slot is dropped.
constexpr int MAX_BAYS = 8;
constexpr int MAX_IEM_CHANNELS = 2;
constexpr int MAX_RECEIVER_CHANNELS = 8;
constexpr int MAX_SLOTS = 8;    // transmitter slots of one receiver channel
constexpr int METER_MAX = 999;  // a metering sample's words have three digits at most
// The most addresses the configured entries may expand to, in all (sixteen /24s).
constexpr std::size_t MAX_CONFIGURED_ADDRESSES = 4096;
constexpr double IDENTIFY_SECONDS = 8.0;
constexpr const char* SLP_GROUP = "239.255.254.253";
constexpr unsigned short SLP_PORT = 8427;
constexpr double SLP_LISTEN_S = 2.0;
constexpr int SWEEP_WORKERS = 10;
constexpr double SWEEP_BATCH_PAUSE_S = 0.12;
constexpr double FIRST_SCAN_AFTER_S = 4.0;
constexpr double RESCAN_AFTER_MISS_S = 20.0;
constexpr double RESCAN_STEADY_S = 300.0;
constexpr int MISSES_BEFORE_STEADY = 6;

// Model names a discovery path may guess before the unit says its own.
inline constexpr std::string_view MODEL_CACHED = "Shure Receiver (Cached)";
inline constexpr std::string_view MODEL_CONFIGURED = "Shure Receiver (Configured)";
inline constexpr std::string_view MODEL_SWEEP_DEFAULT = "ULXD4";
inline constexpr std::string_view MODEL_UNKNOWN = "Shure Device";
inline constexpr std::string_view ID_RECEIVER = "Shure Receiver";

// ---- Model rules (models.cpp): pure functions, any thread. ----

// True when the model is one the page never shows (contains ADTQ, ADTD, AD8C, AD610, ADXR,
// SBC441 or SOFTWARE_UPDATE_UTILITY, compared upper-cased).
bool _hidden_model(std::string_view model);
// The names a discovery path gives a unit before it says its own, as model or device ID: one
// list for discovery, the connection and device identity.
inline constexpr std::array<std::string_view, 6> PLACEHOLDER_NAMES = {
    "",
    "Shure Receiver",
    "Shure Device",
    "Shure Receiver (Auto)",
    "Shure Receiver (Cached)",
    "Shure Receiver (Configured)"};
// True when the trimmed text is one of PLACEHOLDER_NAMES.
bool _placeholder_name(std::string_view text);
// True for a guessed model that any real model may replace: a placeholder or the sweep's
// default "ULXD4" (exact).
bool _generic_model(std::string_view model);
// True when the model looks like Shure gear (Shure, ULX, QLX, SLX, BLX, GLX, AD+digit, ADX,
// AXT, UR+digit, U4, P+digits+T/R, PSM, SBC, SBRC, MXW, ANI, MXA, SB+digit).
bool _looks_shure(std::string_view model);
// True for a networked charger (SBC or SBRC as written, or CHARGER upper-cased).
bool _charger_model(std::string_view model);

// ---- Addresses (ip_ranges.cpp): pure functions, any thread. ----

// True when the address lies in a range discovery may touch: 10/8, 172.16/12, 192.168/16 and
// link-local 169.254/16.
bool _allowed_ip(std::string_view ip);

// Expands operator address entries (single addresses, a.b.c.d-e, a.b.c-d.e-f, CIDR blocks)
// into unique IPv4 texts, at most MAX_CONFIGURED_ADDRESSES in all. An entry that is none of
// these, or that would pass the limit, is logged and skipped.
std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries);

// Returns the /24 prefixes ("10.0.1") of this computer's addresses `local_ips`, in the order
// given, without duplicates, link-local addresses or addresses outside the allowed ranges;
// 10.10.16 and 192.168.40 when none remains.
std::vector<std::string> _subnets_from(const std::vector<std::string>& local_ips);
// Returns `subnets` followed by the /24 of every address in `known` that has an allowed prefix
// and whose /24 is not listed yet.
std::vector<std::string> _add_known_subnets(std::vector<std::string> subnets,
                                            const std::vector<std::string>& known);
// True when some address in `known` lies on a /24 that is not in `swept`.
bool _unswept(const std::set<std::string>& swept, const std::vector<std::string>& known);

// A unit as discovery and the connection know it (richer than the published device record).
struct ShureDevice {
    std::string ip;
    std::string model;
    std::string device_id;
    std::string cid;
    int num_bays = DEFAULT_BAYS;
    bool num_bays_locked = false;
    std::map<int, ChannelCard> channels;
    bool online = false;
    bool discovered = false;
    // Backend working state of each channel (not published).
    struct ChannelWork {
        std::map<int, std::string> slots;  // slot number (1 to MAX_SLOTS) -> status word
        int active_slot = 0;               // the slot reported LINKED.ACTIVE; 0: none
        std::map<int, int> showlink;       // slot number -> strength
    };
    std::map<int, ChannelWork> work;
    bool said_out_of_range = false;  // a message beyond the model's limits was logged
};

// What one discovery path found at an address, before _publish merges it.
struct Found {
    std::string ip;
    std::string model;
    std::string device_id;
    std::string cid;
    int num_bays = DEFAULT_BAYS;
    bool num_bays_locked = false;
};

class ShureDeviceConn;

// The Shure backend. Thread-safety: every member may be called from any thread; `lock_`
// guards the device map, the hidden set and the scan result map and is never held while
// talking to the network.
//
// Threads and ownership: the client starts the connection keeper, the periodic scan (with its
// sweep workers and SLP probe, all joined within the pass), one thread per unit connection and
// one flash-off timer per identify. Every one of them uses the client, and every one is
// stopped and joined by stop_polling (which the destructor calls), whoever else still holds a
// connection: no thread of the client outlives it. After stop_polling a pending flash-off or
// reconnect does nothing. Lock order: lock_, then connections_lock_; no thread joins another
// while holding either.
class ShureClient final : public Backend {
public:
    // `ips_configured`: the operator's address entries, or nothing for automatic discovery.
    // `cache_path`: the remembered device list ("devices_cache.json").
    explicit ShureClient(std::optional<std::vector<std::string>> ips_configured,
                         std::filesystem::path cache_path);
    ~ShureClient() override;

    void start_polling() override;
    void stop_polling() override;
    StatusMap get_status() const override;
    // Flashes the unit (channel `channel` and the whole unit) for IDENTIFY_SECONDS.
    bool identify(const std::string& ip, std::optional<int> channel) override;
    bool identify(const std::string& ip, std::optional<int> channel, double seconds);
    // Writes a channel name into the unit (the only write to gear); true when it went out.
    bool set_channel_name(const std::string& ip, std::string_view channel,
                          std::string_view name) override;
    bool offers_channel_names() const override { return true; }

    // Drops every device that is offline (no online flag on it or any card); returns how many.
    // Saves the remembered list when something was dropped.
    int purge_offline() override;

    // Discovery (discovery.cpp): a full pass, the remembered list, and the merge of one found
    // unit (takes lock_).
    void scan_subnet();
    void load_cache();
    void save_cache();
    void _publish(const Found& found);

    // Test hooks: the device map, and one connection's message handling.
    std::map<std::string, ShureDevice> devices_for_test() const;
    void handle_message_for_test(const std::string& ip, std::string_view message);
    // Test hook: opens the connection to `ip` (replacing any) and marks the client polling,
    // without the scan and keeper threads; stop_polling ends it.
    void connect_for_test(const std::string& ip);
    // Test hook: the connection to `ip`, as a caller that holds one would; null when none.
    std::shared_ptr<ShureDeviceConn> connection_for_test(const std::string& ip) const;

private:
    friend class ShureDeviceConn;

    // Discovery (discovery.cpp).
    void _periodic_scan_loop(std::stop_token stop);
    void _check_ip(const std::string& ip, std::map<std::string, Found>& results);
    void _run_mcast_probe(std::map<std::string, Found>& results);
    void _accept(const Found& slp, std::map<std::string, Found>& results);
    std::vector<std::string> _sweep_subnets();
    bool _unswept_gear();

    // Messages (messages.cpp).
    void _handle_message(const std::string& ip, std::string_view message);  // takes lock_
    static void _recalculate_num_bays(ShureDevice& device);                 // lock_ held

    // Connections (connection.cpp).
    void _poll_loop(std::stop_token stop);
    void _drop_hidden();  // lock_ held
    // Sends `off` on the connection to `ip` after `seconds`, unless the client stops first.
    void _schedule_flash_off(const std::string& ip, std::string off, double seconds);

    const std::optional<std::vector<std::string>> ips_configured_;
    const std::filesystem::path cache_path_;

    mutable std::mutex lock_;
    // Guarded by lock_.
    std::map<std::string, ShureDevice> devices_;
    std::vector<std::string> order_;  // addresses in the order first recorded
    std::set<std::string> hidden_ips_;
    std::set<std::string> swept_;  // /24 prefixes ("10.10.11") of the last automatic sweep

    mutable std::mutex connections_lock_;
    // Guarded by connections_lock_. Written by the keeper thread and stop_polling only; whoever
    // removes a connection from it joins it.
    std::map<std::string, std::shared_ptr<ShureDeviceConn>> connections_;

    // A pending identify flash-off: its thread, and whether it has finished.
    struct FlashOff {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex flash_offs_lock_;
    // Guarded by flash_offs_lock_. Emptied and joined by stop_polling.
    std::vector<FlashOff> flash_offs_;

    std::atomic<bool> polling_{false};
    std::atomic<bool> scanning_{false};
    std::mutex wait_lock_;
    std::condition_variable_any wake_;
    std::jthread scan_thread_;
    std::jthread poll_thread_;  // last: stop first
};

// Returns the complete messages (the trimmed text between each "<" and the next ">") in
// `buffer` and leaves the unconsumed rest in it (messages.cpp).
std::vector<std::string> parse_stream(std::string& buffer);

}  // namespace qv::backends::shure
