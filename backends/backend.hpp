// backends/backend.hpp: the status map, the device record, the channel card, the backend
// health record and the interface every backend client implements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace qv::backends {

// "N/A": the device cannot tell this value.
struct NotAvailable {
    friend bool operator==(NotAvailable, NotAvailable) = default;
};
inline constexpr NotAvailable NA{};

// A whole number that a device may report as not available ("N/A" in JSON).
using Reading = std::variant<NotAvailable, int>;

// Returns the number inside `reading`, or nothing for "N/A".
inline std::optional<int> number(const Reading& reading) {
    if (const int* n = std::get_if<int>(&reading)) return *n;
    return std::nullopt;
}

// A tuned frequency in kHz; zero (or less) means unknown.
struct Frequency {
    std::int64_t khz = 0;
    bool known() const { return khz > 0; }
    friend bool operator==(Frequency, Frequency) = default;
};

// Returns the card's frequency text: the kHz value divided by 1000 with three decimals and
// " MHz" ("606.100 MHz"), or "---.--- MHz" while unknown.
std::string frequency_text(Frequency frequency);

// One wireless channel as every reader above the device layer sees it. No backend sets every
// field: optional fields are absent from the JSON form unless set; the two levels are always
// there, null when unset. Levels are whole numbers. Backend working state stays out of JSON.
struct ChannelCard {
    std::string name;
    Frequency frequency;
    std::optional<int> rf_level;             // 0 to 100; null: no transmitter or no RF meter
    std::optional<int> rf_dbm;               // absent unless the backend reads dBm
    std::optional<int> audio_level;          // 0 to 100; null: no transmitter to meter
    bool audio_raw = false;                  // written (as true) only when set
    Reading battery = NA;                    // bars 0 to 5
    std::optional<Reading> battery_runtime;  // whole minutes
    std::optional<std::string> battery_type;
    Reading q_level = NA;  // quality: 0-5 bars (Shure), 0-100 % (SSC), 1-5 (demo Axient Digital)
    bool online = false;
    std::optional<std::string> antenna;  // two letters, "XX" = neither antenna receives
    std::optional<bool> iem;
    std::optional<bool> on_air;
    std::optional<bool> tx;
    std::optional<std::string> tx_power;         // "100 mW"
    std::optional<std::optional<int>> showlink;  // 1 to 5, or null
    std::optional<bool> interference;
    std::optional<std::string> detected;               // charger bay: "NO" for an empty bay
    std::optional<std::optional<int>> charge_percent;  // charger bay: 0 to 100, or null
    std::optional<std::string> charge_status;
    std::optional<int> time_to_full;
    std::optional<std::string> squelch;
    Json warnings;  // as the device reports them; null means absent

    // Backend working state, written only by the backend that owns the card.
    std::optional<double> _aud_ts;  // peak-hold time stamp, monotonic seconds

    // Added by the state API to its own copies; never set by a backend.
    Json rf;  // the RF monitor's report for this frequency; null means absent
    std::optional<bool> tv_occupied;
    std::optional<int> tv_channel;
    std::optional<std::vector<std::string>> flags;
    std::optional<double> last_seen;  // seconds since the epoch
};

// One unit on the network, keyed by its IPv4 address in the status map.
struct Device {
    std::string ip;
    std::string model;
    std::string device_id;
    std::string cid;     // Shure component ID, upper-case UUID; empty when unknown
    std::string serial;  // SSC hardware serial; empty when unknown
    std::string vendor;  // "Sennheiser" on every Sennheiser backend; else empty
    bool online = false;
    std::map<int, ChannelCard> channels;  // channel number (from 1) to card
    bool demo = false;  // a demo unit: never part of the identity memory; not published
};

// Every device of a backend, in the order the backend first recorded each one.
using StatusMap = std::vector<Device>;

// Returns the device at `ip`, or null.
Device* find_device(StatusMap& status, std::string_view ip);
const Device* find_device(const StatusMap& status, std::string_view ip);

// Returns the card's address: the device IP, a colon and the channel number ("10.0.0.9:1").
std::string card_address(std::string_view ip, int channel);

// True for a charger bay or a battery-only channel: one with a charge status or a charge
// percent field, whatever its value. Such channels have no RF and no audio path.
bool _is_charger_ch(const ChannelCard& card);

// Writes the JSON form of a card: the fields that are set, sentinels written as text.
void write_json(JsonWriter& out, const ChannelCard& card);
// Writes the JSON form of a device record, channels keyed by their decimal text.
void write_json(JsonWriter& out, const Device& device);
// Writes the JSON form of a status map: device IP to device record.
void write_json(JsonWriter& out, const StatusMap& status);

// Return the same forms as JSON values (for callers that work on a tree; the feeds write text).
Json to_json(const ChannelCard& card);
Json to_json(const Device& device);
Json to_json(const StatusMap& status);

// A backend's health, for the backend list of the live client.
struct BackendHealth {
    std::string name;
    bool configured = false;
    int connected = 0;
    int devices = 0;
    std::optional<std::vector<std::string>> found, needs_pass, bad_pass;  // Sennheiser only
    std::optional<bool> has_pass;                                         // Sennheiser only
    Json peaks;                        // G3 only: {"rf", "af"}; null means absent
    Json cal;                          // G3 only: {"rf_max", "af_max"}; null means absent
    std::optional<std::string> error;  // at most 80 characters
};

// A source of device status: one per make of gear, plus the demo client.
// Thread-safety: any member may be called from any thread; implementations guard their
// device map with their own lock.
class Backend {
public:
    virtual ~Backend() = default;
    // Starts the background threads and returns at once; a second call does nothing.
    virtual void start_polling() = 0;
    // Asks the threads to stop and closes the sockets; returns once they have ended.
    virtual void stop_polling() {}
    // Returns a fresh copy of the status map. Never blocks on the network; the caller may
    // change the copy.
    virtual StatusMap get_status() const = 0;
    // Asks the unit (or one channel of it) to show itself on its front panel; true when the
    // request went out.
    virtual bool identify(const std::string& /*ip*/, std::optional<int> /*channel*/) {
        return false;
    }
    // Returns the backend's health, or nothing when the backend does not offer one.
    virtual std::optional<BackendHealth> status() const { return std::nullopt; }
    // Writes a channel name into the unit; true when the command went out. Backends that
    // cannot name channels say so through offers_channel_names.
    virtual bool set_channel_name(const std::string& /*ip*/, std::string_view /*channel*/,
                                  std::string_view /*name*/) {
        return false;
    }
    virtual bool offers_channel_names() const { return false; }
    // Drops every offline device and returns how many; 0 when the backend keeps no list.
    virtual int purge_offline() { return 0; }
    // Returns the backend's name for the backend list: its class name without "Client"
    // ("Shure" for ShureClient).
    virtual std::string backend_name() const;
};

// Returns the JSON form of a backend health record.
Json to_json(const BackendHealth& health);

}  // namespace qv::backends
