// server/settings.hpp: the host-wide stores: host label and accent colour, phone network,
// update preference, the shared card view and the remote switches, with their routes (and the
// routes of the alert settings).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.hpp"
#include "server/json.hpp"
#include "server/stores.hpp"

namespace qv::server {

constexpr std::size_t HOST_LABEL_MAX_CHARS = 40;
constexpr std::size_t VIEW_LIST_MAX = 512;  // "hidden", "order" and "free" entries
constexpr double VIEW_FREE_MAX = 100000.0;  // free placement coordinates: 0 to this
constexpr std::size_t CARD_KEY_MAX_CHARS = 64;
constexpr std::size_t VIEW_BODY_MAX_BYTES = 200000;

// "host_label.json".
struct HostLabel {
    std::string name;    // trimmed, at most 40 characters; empty: the computer's own name
    std::string accent;  // "#" and six lower-case hex digits, or empty for the default
};

// "phone_net.json".
struct PhoneNet {
    std::string device_ip;  // the host's address on the gear's network; empty: not chosen
    std::string ip;         // the address to advertise to phones; empty: same as device_ip
};

// "update.json".
struct UpdatePref {
    bool on = true;
};

// "view.json": the card layout that every screen shares.
struct View {
    std::vector<std::string> hidden;   // card keys hidden from the grid
    std::vector<std::string> order;    // the custom card order
    std::string size = "m";            // "s", "m", "l", "a" (auto) or "d" (dense strips)
    std::string sort_mode = "custom";  // "sortMode": custom, free, alert, name, device, rf, batt
    std::vector<std::string> type;     // "mic", "iem", "batt"; empty: every type
    Json free = Json::object();        // card key -> [x, y], each 0 to 100000
    // Held alerts the operator has seen: card key, or "*" for every card, -> when (epoch
    // seconds); a held mark older than its acknowledgement is cleared on every screen.
    Json acks = Json::object();
    Json extra = Json::object();       // keys a newer version stored: kept as they are
};

// "remote.json": remote scene recall, writing names to receivers, console follow.
struct Remote {
    bool allow = false;
    bool write_names = false;
    bool osc = false;
    std::string osc_addr;
    std::string osc_mode = "poll";
    int osc_listen_port = 10023;
    std::string osc_scene_addr;
    bool osc_store = false;
    std::string osc_name;
    int osc_offset = 1;
    std::string osc_family;
    std::string osc_subscribe = "/xremote";
    Json extra = Json::object();  // keys a newer version stored: kept as they are
};

// The stores' in-memory values, loaded by boot. Writers hold STORE_LOCK across a change and its
// file write; the value itself is copied and replaced under a small lock of this module's own,
// so readers (every /status) go through the copy functions and never wait for file work.
extern HostLabel HOST_LABEL;
extern PhoneNet PHONE_NET;
extern UpdatePref UPDATE_PREF;
extern View VIEW;
extern Remote REMOTE;

// Returns `colour` lower-cased when it is "#" and six hex digits, else "".
std::string _accent_ok(std::string_view colour);

// Loads "host_label.json" (missing or broken: defaults).
void load_host_label();
// Changes the given parts of the host label (name trimmed and cut to 40 characters, accent
// through _accent_ok) and writes the whole record. Throws when the write fails.
void save_host_label(std::optional<std::string_view> name, std::optional<std::string_view> accent);
// Returns the stored name; when empty, "Host Name" in demo mode, else the computer's name.
std::string host_label();
// Returns a copy of the host label record.
HostLabel host_label_record();

void load_phone_net();
// Stores the two addresses (trimmed). Throws when the write fails.
void save_phone_net(std::string_view device_ip, std::string_view phone_ip = {});
// Returns a copy of the phone-network choice.
PhoneNet phone_net_copy();

void load_update_pref();
// Stores the update preference. Throws when the write fails.
void save_update_pref(bool on);
// Returns a copy of the update preference.
UpdatePref update_pref_copy();

// Lays the keys of "view.json" over the current view (only valid values; keys this version
// does not know are kept) and returns a copy.
View load_view();
// Writes the view; a failure is logged and the view stays changed in memory.
void save_view();
// Merges a client's patch into the view (invalid keys change nothing), saves it (even when
// nothing changed) and returns a copy. A patch that is not an object changes and saves nothing.
View update_view(const Json& patch);
// Returns a copy of the view.
View view_copy();

// Loads "remote.json" (console defaults filled in; a stored "source" dropped).
void load_remote();
// Writes the remote switches; a failure is logged and the switches stay changed in memory.
void save_remote();
// Sets one on/off switch of the remote record and writes the record as save_remote does.
void set_remote_switch(bool Remote::*field, bool on);
// Returns a copy of the remote switches.
Remote remote_copy();

// True for a card key: 1 to 64 characters, each a letter or digit of any script, "_", ".",
// ":", "*" or "-".
bool _card_key_ok(std::string_view key);

Json to_json(const View& view);
Json to_json(const Remote& remote);

// Returns the 500 reply for a store write refused because its file could not be read:
// {"ok": 0, "error": the refusal, which names the file}.
Response store_refused_reply(const Call& call, const StoreRefused& refusal);

// Routes.
Response route_host_label_get(Call& call);
Response route_host_label_post(Call& call);
Response route_host_accent(Call& call);
Response route_update_check(Call& call);
Response route_update_pref(Call& call);
Response route_view(Call& call);
Response route_remote_allow(Call& call);
Response route_thresholds(Call& call);
Response route_notify_allow(Call& call);

}  // namespace qv::server
