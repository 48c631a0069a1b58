// tests/sim/shure_sim.cpp: shure-sim, a program that plays any number of Shure units from the
// device side (control port 2202, metering, SLP answers) for integration tests, benchmarks and
// page tests. One thread and one epoll loop serve every unit; metering runs off a timer wheel.
// Usage and the messages each unit kind sends: tests/sim/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "platform/run.hpp"

namespace qv::sim {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint16_t UNIT_PORT = 2202;
constexpr uint16_t SLP_PORT = 8427;
constexpr const char* SLP_GROUP = "239.255.254.253";
constexpr std::size_t INPUT_MAX_BYTES = 65536;   // unframed input beyond this is dropped...
constexpr std::size_t INPUT_KEEP_BYTES = 4096;   // ...except a trailing partial message this long
constexpr std::size_t MESSAGE_MAX_CHARS = 1024;  // a longer message answers an error
// A limit in two stages. _on_timer leaves samples out once 256 KiB wait on a connection, while
// replies still go out; _send closes the connection when the waiting bytes and the new data
// together would pass 4 MiB. Keep the first well below the second, or metering alone could cost a
// slow host its link.
constexpr std::size_t SAMPLES_MAX_PENDING_BYTES = 256 * 1024;  // a host that stops reading
constexpr std::size_t OUTPUT_MAX_PENDING_BYTES =
    4 * 1024 * 1024;  // ...loses samples, then the link
// Limits the log behind "sent?" for each unit. _on_message drops the oldest lines first, so a long
// run keeps the latest 4096.
constexpr std::size_t SENT_LOG_MAX_LINES = 4096;
// Further hosts are accepted and closed at once; see _on_unit_accept.
constexpr std::size_t CONNECTIONS_PER_UNIT_MAX = 32;
constexpr std::size_t BULK_MAX_UNITS = 4096;
constexpr int64_t SLP_REPEAT_MS = 500;  // one request seen on two interfaces is answered once
// Upper limit for METER_RATE and for --rate-floor-ms. Its five digits also match the five-digit
// field in the METER_RATE reply.
constexpr int64_t RATE_MAX_MS = 60000;
// The longest sleep in epoll_wait. The loop wakes at least this often even when no metering is
// scheduled.
constexpr int64_t WAIT_MAX_MS = 1000;
constexpr auto IP_COMMAND_TIMEOUT = std::chrono::seconds(5);

// ---------------------------------------------------------------------------------------------
// Small helpers.

// Returns the milliseconds since the program started (steady clock).
int64_t _now_ms() {
    // The origin is fixed by the first call, so the clock starts near 0. The timer wheel's cursor
    // also starts at 0 and relies on this: a clock starting at a large value would leave the
    // cursor far behind.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Spreads each input bit over the whole result, so neighbouring keys such as key + 1 and key + 2
// give unrelated numbers. The code leans on that to draw several independent values from one key.
// The unsigned arithmetic wraps on purpose.
uint64_t _mix(uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Bytes are taken as unsigned char, so a value above 127 is not sign-extended into the upper bits
// of the hash. The last _mix spreads the result, since callers combine it with small numbers such
// as a channel.
uint64_t _hash_text(std::string_view text) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return _mix(h);
}

// Returns a number in [0, 1) fixed by `key`.
double _unit(uint64_t key) { return static_cast<double>(_mix(key) >> 11) * 0x1.0p-53; }

// Returns a view into the caller's text, not a copy, so that text must outlive the result.
std::string_view _trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at blanks and tabs alone; a CR or LF inside the text stays part of a word. The results
// are views into `text`.
std::vector<std::string_view> _words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Accepts an optional minus sign and digits, nothing else: "-70" gives -70 and "00100" gives 100,
// while "", "-", "+5" and "3.5" give nothing. At most 12 characters are taken, so the largest
// value is 999,999,999,999 and a 64-bit long cannot overflow.
std::optional<long> _number(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    long value = 0;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// The attribute lets the compiler check the arguments against the format at each call.
std::string _printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the length the full text would have had, which can exceed the buffer. The
    // smaller of the two is used, so a result is cut after 511 characters instead of reading past
    // the buffer.
    return std::string(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

std::string _json_line(const Json& value) {
    // An indent of -1 puts the whole value on one line, as the control protocol needs one line per
    // answer. Escaping to ASCII and replacing invalid UTF-8 matter for "sent?", whose strings are
    // raw bytes from a host: by default dump() would throw on them.
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Prints "[shure-sim] {note}: {failure type}" for the failure being handled.
void _report_failure(const char* note) noexcept {
    std::fprintf(stderr, "[shure-sim] %s failed: %s\n", note, failure_type_name().c_str());
}

// ---------------------------------------------------------------------------------------------
// Addresses: only loopback and the isolated network's test ranges are ever used.

std::optional<uint32_t> _parse_ipv4(const std::string& text) {
    // inet_pton takes four decimal parts and no host names. The result is in host byte order, so
    // ranges can be tested with shifts and bulk addresses counted up by adding.
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
    return ntohl(addr.s_addr);
}

// Gives the one canonical spelling of an address. That spelling is the key of units_ and
// added_addresses_, so look-ups go through it.
std::string _ipv4_text(uint32_t host_order) {
    in_addr addr{};
    addr.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// True for 127.0.0.0/8, 10.77.0.0/16 and 169.254.0.0/16.
bool _allowed(uint32_t ip) {
    return (ip >> 24) == 127 || (ip >> 16) == ((10u << 8) | 77u) ||
           (ip >> 16) == ((169u << 8) | 254u);
}

bool _loopback(uint32_t ip) { return (ip >> 24) == 127; }

// Takes address and port in host byte order and converts both here; callers must not convert them
// first.
sockaddr_in _sockaddr(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}

// True when `ip` is an address of this network namespace (a socket can bind to it).
bool _is_local(uint32_t ip) {
    // Probes by binding a UDP socket to the address with port 0. Nothing is sent, and the kernel
    // normally refuses an address it does not own. A socket that cannot be opened counts as "not
    // local".
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in sa = _sockaddr(ip, 0);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

std::vector<std::string> _interface_names() {
    std::vector<std::string> names;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return names;
    // The list ends with an entry whose index is 0 and whose name is null. The names are copied
    // before the list is freed.
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
        names.emplace_back(i->if_name);
    }
    ::if_freenameindex(list);
    return names;
}

// True inside scripts/isolated: QV_ISOLATED is "1" and the only interfaces are lo, qv0, qv1.
bool _isolated() {
    // Both conditions are needed. The variable alone proves nothing, since a shell can carry it
    // elsewhere; one further interface, such as a real network card, makes the answer false. The
    // result decides whether SLP is answered and whether addresses may be added.
    const char* flag = std::getenv("QV_ISOLATED");
    if (flag == nullptr || std::string_view(flag) != "1") return false;
    for (const std::string& name : _interface_names()) {
        if (name != "lo" && name != "qv0" && name != "qv1") return false;
    }
    return true;
}

bool _has_interface(const std::string& wanted) {
    for (const std::string& name : _interface_names()) {
        if (name == wanted) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Unit kinds.

enum class Kind { ULXD4Q, AD4Q, SLXD4, P10T, SBC220, ADTD, Console };
enum class Form { None, A, B, C };  // the SAMPLE layout a receiver streams

// The fixed traits of a kind. A Unit points at its row in KINDS, which lives as long as the
// program. Code elsewhere branches on `kind` as well, so a new kind needs a row here and a look at
// _channel_property, _channel_all and, if it streams samples, _sample.
struct KindInfo {
    Kind kind;
    const char* word;    // as written in commands and unit files
    const char* model;   // MODEL reply and SLP acn-fctn
    int channels;        // channels, or bays for a charger
    int name_max_chars;  // longest channel name; 0: the unit has no channel names
    Form form;
    bool report;    // answers "REPORT" instead of "REP"
    bool has_port;  // listens on port 2202
};

constexpr KindInfo KINDS[] = {
    {Kind::ULXD4Q, "ULXD4Q", "ULXD4Q", 4, 8, Form::B, false, true},
    {Kind::AD4Q, "AD4Q", "AD4Q", 4, 31, Form::A, false, true},
    {Kind::SLXD4, "SLXD4", "SLXD4", 2, 8, Form::C, false, true},
    {Kind::P10T, "P10T", "P10T", 2, 8, Form::None, true, true},
    {Kind::SBC220, "SBC220", "SBC220", 4, 0, Form::None, false, true},
    {Kind::ADTD, "ADTD", "ADTD", 2, 31, Form::None, false, true},
    {Kind::Console, "CONSOLE", "Test Console", 0, 0, Form::None, false, false},
};

// The kind may be written in upper or lower case. The result is null for an unknown word, and
// callers check for that.
const KindInfo* _kind(std::string_view word) {
    const std::string wanted = upper(word);
    for (const KindInfo& info : KINDS) {
        if (wanted == info.word) return &info;
    }
    return nullptr;
}

// _add_unit picks from this list with a hash of the unit's identity and the channel number. The
// names on one unit can repeat, and they are cut to the length its kind allows.
constexpr const char* CHANNEL_NAMES[] = {"Lead Vox", "BV 1",   "BV 2",    "Host",    "Guest 1",
                                         "Guest 2",  "Pastor", "Choir L", "Choir R", "Kick",
                                         "Bass",     "Guitar", "Keys",    "Sax",     "Trumpet",
                                         "MC",       "Podium", "Spare",   "Drums",   "Violin"};

// Properties `set` may pin; a pinned value replaces the animated one until `set ... auto`.
constexpr const char* PINNABLE[] = {"rf",       "audio",  "quality", "bars",  "runtime",
                                    "intdet",   "tx",     "mute",    "txlvl", "showlink",
                                    "detected", "charge", "ttf"};

// One simulated device. units_ holds it through a unique_ptr, so its address in memory stays the
// same even when "move" files it under another IP. Watches keep raw pointers to it, so its
// listener and connections must be closed before it is destroyed.
struct Unit {
    const KindInfo* info = nullptr;
    std::string ip;
    std::string model;
    std::string name;
    std::string device_id;
    std::string cid;
    int channels = 0;
    std::vector<std::string> chan_names;  // [0] unused
    // Pinned values: (channel, property) -> value.
    std::map<std::pair<int, std::string>, long> pinned;
    uint64_t salt = 0;  // from the cid: one identity animates alike at any address
    bool slp = true;
    bool listening = false;
    uint64_t listener = 0;  // watch id of the listening socket, 0 when stopped
    // Watch ids, not pointers: an id whose watch has gone makes _find return null.
    std::set<uint64_t> conns;
    std::deque<std::string> sent;      // every message the hosts sent, as received
    std::vector<std::string> flashes;  // "{ch} ON|OFF" for every FLASH command
    bool report() const { return info->report; }
};

// An empty result means the property is not pinned and the animated value stands.
std::optional<long> _pin(const Unit& unit, int ch, const char* property) {
    const auto it = unit.pinned.find({ch, property});
    if (it == unit.pinned.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Animated values: a pure function of the seed, the unit's identity, the channel and the time.

struct Reading {
    bool tx = true;  // a transmitter is linked
    int rf_dbm = -65;
    int rf_b_dbm = -65;  // second antenna
    int audio_dbfs = -50;
    int quality = 5;
    int bars = 5;
    int runtime_min = 300;
    bool interference = false;
    int showlink = 5;
    const char* antenna = "AX";
};

// Each step is the lowest runtime for that number of bars: 300 minutes give 5 bars, 299 give 4,
// and fewer than 15 give 0.
int _bars_for_minutes(int minutes) {
    if (minutes >= 300) return 5;
    if (minutes >= 200) return 4;
    if (minutes >= 120) return 3;
    if (minutes >= 60) return 2;
    if (minutes >= 15) return 1;
    return 0;
}

// Nothing is kept between calls. The phases of the waves come from the key and the time picks the
// point on them, so a GET and a sample for the same instant agree and a seed repeats a run. Pins
// are laid over the animated values, and a missing transmitter overrides both.
Reading _reading(const Unit& unit, int ch, int64_t t_ms, uint64_t seed) {
    constexpr double TWO_PI = 6.283185307179586;
    const uint64_t key =
        _mix(seed ^ unit.salt ^ (static_cast<uint64_t>(ch) * 0x9E3779B97F4A7C15ULL));
    const double t = static_cast<double>(t_ms) / 1000.0;
    const double p1 = _unit(key + 1) * TWO_PI;
    const double p2 = _unit(key + 2) * TWO_PI;
    const double p3 = _unit(key + 3) * TWO_PI;
    const double p4 = _unit(key + 4) * TWO_PI;
    // The noise changes every 100 ms. Readings inside the same tenth of a second share one value,
    // however often they are asked for.
    const int64_t tick = t_ms / 100;
    const double noise = _unit(key ^ _mix(static_cast<uint64_t>(tick)));

    Reading r;
    // RF: a slow swell, a faster flutter, a 1.5 s fade once every 40 s.
    double rf = -72.0 - 6.0 * _unit(key + 5) + 6.0 * std::sin(TWO_PI * t / 11.0 + p1) +
                3.0 * std::sin(TWO_PI * t / 3.7 + p2) + 2.0 * noise - 1.0;
    // Each channel has an offset of its own between 0 and 40 s, which keeps the fades from falling
    // together. Outside a fade the sum above lies between -88 and -62 dBm; a fade takes off 18 dB,
    // down to about -106.
    const double fade_at = std::fmod(t + 40.0 * _unit(key + 6), 40.0);
    if (fade_at < 1.5) rf -= 18.0;
    r.rf_dbm = static_cast<int>(std::lround(rf));
    // The sine part contributes 0 to 6 dB, so the second antenna reads 2 to 8 dB below the first
    // until a pin sets both to the same level.
    r.rf_b_dbm =
        r.rf_dbm - 2 - static_cast<int>(6.0 * (0.5 + 0.5 * std::sin(TWO_PI * t / 5.3 + p3)));
    r.antenna = std::sin(TWO_PI * t / 6.1 + p3) >= 0 ? "AX" : "XB";
    // Audio: phrases of syllables, and room noise in the pauses between them.
    const bool phrase = std::sin(TWO_PI * t / 8.0 + p4) > -0.3;
    // The negative half of the wave is cut to zero, which leaves a gap after each syllable.
    const double syllable = std::max(0.0, std::sin(TWO_PI * t / 0.9 + p1));
    // Within a phrase the level runs from -40 up to just under -4 dBFS; between phrases it stays
    // around -47 to -44.
    const double audio = phrase ? -40.0 + 32.0 * syllable + 4.0 * noise : -47.0 + 3.0 * noise;
    r.audio_dbfs = std::clamp(static_cast<int>(std::lround(audio)), -50, 0);
    // Taken from the animated level before any pin is applied. Pinning "rf" therefore leaves the
    // quality as it was; a test that wants both must pin "quality" too.
    r.quality = r.rf_dbm > -75   ? 5
                : r.rf_dbm > -80 ? 4
                : r.rf_dbm > -85 ? 3
                : r.rf_dbm > -90 ? 2
                                 : 1;
    // Battery: 120 to 540 minutes at start, one minute less every 30 s, a fresh pack at zero.
    const int start = 120 + static_cast<int>(_unit(key + 7) * 420.0);
    // With a start of 120 minutes the count reaches 0 after one hour. Thirty seconds later it is
    // -1, and adding 600 makes it 599. The loop repeats the addition for runs that outlast several
    // packs.
    int runtime = start - static_cast<int>(t_ms / 30000);
    while (runtime < 0) runtime += 600;
    r.runtime_min = runtime;
    // The factor is 2.99 and not 3 so that the top of the wave is cut to 2, which keeps the result
    // within 3 to 5.
    r.showlink = 3 + static_cast<int>(2.99 * (0.5 + 0.5 * std::sin(TWO_PI * t / 17.0 + p2)));

    if (auto v = _pin(unit, ch, "rf")) r.rf_dbm = r.rf_b_dbm = static_cast<int>(*v);
    if (auto v = _pin(unit, ch, "audio")) r.audio_dbfs = static_cast<int>(*v);
    if (auto v = _pin(unit, ch, "quality")) r.quality = static_cast<int>(*v);
    if (auto v = _pin(unit, ch, "runtime")) r.runtime_min = static_cast<int>(*v);
    // Placed between two pins on purpose: a pinned runtime moves the bars along with it, and a pin
    // on the bars themselves still wins.
    r.bars = _bars_for_minutes(r.runtime_min);
    if (auto v = _pin(unit, ch, "bars")) r.bars = static_cast<int>(*v);
    if (auto v = _pin(unit, ch, "intdet")) r.interference = *v != 0;
    if (auto v = _pin(unit, ch, "showlink")) r.showlink = static_cast<int>(*v);
    if (auto v = _pin(unit, ch, "tx")) r.tx = *v != 0;
    // Runs last, so these values replace pinned bars, runtime, quality and showlink as well. The
    // RF and audio levels are left alone here; _sample writes zeros for them when tx is false.
    if (!r.tx) {
        r.antenna = "XX";
        r.bars = 255;
        r.runtime_min = 65535;
        r.quality = 255;
        r.showlink = 0;
    }
    return r;
}

struct Bay {
    bool detected = true;
    int charge = 0;
    int bars = 0;
    const char* state = "CHARGING";
    int time_to_full = 0;
};

// The charger's counterpart to _reading: again a pure function of its arguments, with pins laid on
// top. The bay number is scaled by a different constant, so bays and receiver channels draw from
// different keys.
Bay _bay(const Unit& unit, int bay, int64_t t_ms, uint64_t seed) {
    const uint64_t key =
        _mix(seed ^ unit.salt ^ (static_cast<uint64_t>(bay) * 0xD6E8FEB86659FD93ULL));
    Bay b;
    b.detected = _unit(key + 1) >= 0.25;  // about one bay in four is empty
    if (auto v = _pin(unit, bay, "detected")) b.detected = *v != 0;
    // A 15-minute cycle: 12 minutes charging from empty, 3 minutes full.
    const int64_t cycle_ms = 900000;
    // Each bay starts at its own point in the cycle, so a charger shows bays at different levels
    // at once.
    const int64_t at = (t_ms + static_cast<int64_t>(_unit(key + 2) * cycle_ms)) % cycle_ms;
    // Six minutes into the cycle this is 360000 * 100 / 720000 = 50 percent. After twelve minutes
    // the quotient passes 100 and is held there until the cycle starts again.
    b.charge = static_cast<int>(std::min<int64_t>(100, at * 100 / 720000));
    if (auto v = _pin(unit, bay, "charge")) b.charge = std::clamp(static_cast<int>(*v), 0, 100);
    // One bar for each full 20 percent: 50 gives 2 bars and 100 gives 5. It follows a pinned
    // charge, as do the state and the time to full.
    b.bars = std::min(5, b.charge / 20);
    b.state = b.charge >= 100 ? "FULL" : "CHARGING";
    // Works out at 120 minutes for an empty pack and 60 at 50 percent. The product is taken before
    // the divisions, so integer rounding costs little.
    b.time_to_full = (100 - b.charge) * 72 / 10 / 6;  // minutes
    if (auto v = _pin(unit, bay, "ttf")) b.time_to_full = static_cast<int>(*v);
    // An empty bay overrides pinned charge and time values, so "set ... detected off" is enough by
    // itself to empty a bay.
    if (!b.detected) {
        b.charge = 255;
        b.bars = 255;
        b.state = "EMPTY";
        b.time_to_full = 0;
    }
    return b;
}

int _frequency_khz(const Unit& unit, int ch, uint64_t seed) {
    const uint64_t key =
        _mix(seed ^ unit.salt ^ (static_cast<uint64_t>(ch) * 0xA24BAED4963EE407ULL));
    // Time plays no part, so a channel keeps its frequency for the whole run, and "move" does not
    // change it because the salt comes from the cid. There are 5500 steps of 25 kHz; the last is
    // 470000 + 5499 * 25 = 607475.
    return 470000 + static_cast<int>(_mix(key) % 5500) * 25;  // 470.000 to 607.475 MHz
}

int _clamp_word(int value, int low, int high) { return std::clamp(value, low, high); }

// Returns one SAMPLE message for a channel, framed and ended by CR LF.
std::string _sample(const Unit& unit, int ch, int64_t t_ms, uint64_t seed) {
    // Every layout is filled from the same reading, shifted so that the numbers on the wire are
    // not negative. Without a transmitter the numeric fields are 0 and the antenna field is XX.
    const Reading r = _reading(unit, ch, t_ms, seed);
    switch (unit.info->form) {
        case Form::B: {  // SAMPLE ch ALL {AX|XB|XX} rf(dBm+128) audio(dBFS+50)
            // For example -65 dBm is sent as 063 and -30 dBFS as 020. The clamps keep a pinned
            // value beyond the range from breaking the fixed width.
            const int rf = r.tx ? _clamp_word(r.rf_dbm + 128, 0, 128) : 0;
            const int aud = r.tx ? _clamp_word(r.audio_dbfs + 50, 0, 50) : 0;
            return _printf("< SAMPLE %d ALL %s %03d %03d >\r\n", ch, r.antenna, rf, aud);
        }
        case Form::A: {  // qual, rms, peak, rms, antennas, bars A, RSSI A, bars B, RSSI B
            const int peak = r.tx ? _clamp_word(r.audio_dbfs + 120, 0, 120) : 0;
            const int rms = r.tx ? std::max(0, peak - 8) : 0;
            const int a = r.tx ? _clamp_word(r.rf_dbm + 120, 0, 120) : 0;
            const int b = r.tx ? _clamp_word(r.rf_b_dbm + 120, 0, 120) : 0;
            // Antenna bars are derived from the shifted level: -60 dBm is a = 60, and (60 - 25) /
            // 8 = 4 bars. A level under 25 gives zero or a negative number, which the clamp turns
            // into 0.
            const int bars_a = std::clamp((a - 25) / 8, 0, 5);
            const int bars_b = std::clamp((b - 25) / 8, 0, 5);
            const char* antennas = !r.tx ? "XX" : (a >= b ? "AB" : "BA");
            // This layout has two digits for the rms value, so it is held at 99 here, although
            // peak - 8 can reach 112.
            return _printf("< SAMPLE %d ALL %d %02d %03d %03d %s %02d %03d %02d %03d >\r\n", ch,
                           r.tx ? r.quality : 0, std::min(rms, 99), peak, rms, antennas, bars_a, a,
                           bars_b, b);
        }
        case Form::C: {  // SAMPLE ch ALL peak(dBFS+120) rms rf(dBm+120)
            const int peak = r.tx ? _clamp_word(r.audio_dbfs + 120, 0, 120) : 0;
            const int rms = r.tx ? std::max(0, peak - 8) : 0;
            const int rf = r.tx ? _clamp_word(r.rf_dbm + 120, 0, 120) : 0;
            return _printf("< SAMPLE %d ALL %03d %03d %03d >\r\n", ch, peak, rms, rf);
        }
        case Form::None:
            break;
    }
    // A kind without a sample layout yields an empty string, which _send ignores.
    return {};
}

// ---------------------------------------------------------------------------------------------
// Timer wheel: 5 ms slots over 1.28 s; an entry further out waits in its slot for its round.

class TimerWheel {
public:
    // Names its connection by id and generation, not by pointer. The connection may close or
    // change its rates while the entry waits; _on_timer notices either and lets the entry lapse.
    struct Entry {
        int64_t due_ms;
        uint64_t id;   // watch id of the connection
        uint64_t gen;  // the connection's metering generation when scheduled
        int64_t period_ms;
    };

    void schedule(Entry entry) {
        // An entry that is already late goes into the cursor's slot, where the next expire() finds
        // it; in its own slot it could wait for a whole turn. An entry due at 1300 ms has tick 260
        // and goes into slot 260 % 256 = 4.
        const int64_t tick = std::max(entry.due_ms / TICK_MS, cursor_);
        slots_[static_cast<std::size_t>(tick) % SLOTS].push_back(entry);
        ++count_;
    }

    // Returns the milliseconds until the earliest entry comes due, or -1 when there is none.
    int64_t wait_ms(int64_t now_ms) const {
        if (count_ == 0) return -1;
        // Walks one turn in order of time, so the first slot that holds an entry of this turn
        // contains the earliest one. Slots are not sorted, which is why the smallest time within
        // the slot is still searched for.
        for (int64_t tick = cursor_; tick < cursor_ + static_cast<int64_t>(SLOTS); ++tick) {
            std::optional<int64_t> first;
            for (const Entry& e : slots_[static_cast<std::size_t>(tick) % SLOTS]) {
                // An entry 256 ticks or more ahead of this tick shares the slot but belongs to a
                // later turn. Counting it would hide nearer entries in the slots that follow.
                if (e.due_ms / TICK_MS >= tick + static_cast<int64_t>(SLOTS))
                    continue;  // later round
                first = std::min(first.value_or(e.due_ms), e.due_ms);
            }
            if (first) return std::max<int64_t>(0, *first - now_ms);
        }
        return SLOTS * TICK_MS;  // only later rounds: look again after one turn
    }

    // Removes and returns every entry due at or before `now_ms`.
    std::vector<Entry> expire(int64_t now_ms) {
        std::vector<Entry> due;
        const int64_t last = now_ms / TICK_MS;
        // At most one full turn is walked, so no slot is visited twice. After a pause longer than
        // 1.28 s that still covers every slot, and the comparison with now_ms below finds all late
        // entries.
        const int64_t end = std::min(last, cursor_ + static_cast<int64_t>(SLOTS) - 1);
        for (int64_t tick = cursor_; tick <= end; ++tick) {
            std::vector<Entry>& slot = slots_[static_cast<std::size_t>(tick) % SLOTS];
            // Compares milliseconds, not ticks. At 1003 ms the current tick is 200, and an entry
            // due at 1004 shares its slot but must stay. Entries of later turns are kept by the
            // same test.
            auto keep = std::partition(slot.begin(), slot.end(),
                                       [&](const Entry& e) { return e.due_ms > now_ms; });
            due.insert(due.end(), keep, slot.end());
            slot.erase(keep, slot.end());
        }
        // The cursor stops at the current tick, not after it, so an entry kept a moment ago is met
        // again on the next call.
        cursor_ = std::max(cursor_, last);  // the current tick may still hold entries
        count_ -= due.size();
        return due;
    }

private:
    static constexpr int64_t TICK_MS = 5;
    static constexpr std::size_t SLOTS = 256;
    std::vector<std::vector<Entry>> slots_ = std::vector<std::vector<Entry>>(SLOTS);
    int64_t cursor_ = 0;  // the earliest tick that may hold entries of this round
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The simulator: every socket is a watch in one epoll set.

enum class Role { Signal, Stdin, ControlListener, Control, UnitListener, UnitConn, Slp };

// One descriptor in the epoll set with its buffers. The object owns the descriptor, so removing it
// from watches_ closes the socket. The pointer to the unit is not owning.
struct Watch {
    uint64_t id = 0;
    Role role = Role::Signal;
    int fd = -1;
    Unit* unit = nullptr;  // UnitListener, UnitConn
    std::string in;
    std::string out;
    bool want_out = false;
    bool doomed = false;  // closed after the current event
    bool reset = false;   // close with a reset instead of a FIN
    // UnitConn metering: channel (0 = every channel) -> period in ms.
    std::map<int, int64_t> rates;
    // Raised by _set_rates whenever the rates change. Wheel entries made under an older number
    // lapse when they come due, so the wheel need not be searched for them.
    uint64_t meter_gen = 0;
    // The test covers a watch whose descriptor was never opened or whose socket() call failed.
    ~Watch() {
        if (fd >= 0) ::close(fd);
    }
};

struct Options {
    int control_port = -1;  // -1: none; 0: any free port
    uint64_t seed = 1;
    int64_t rate_floor_ms = 10;
    bool unlisted_addresses = false;  // local routes instead of interface addresses
    std::string units_file;
    struct Bulk {
        std::string kind;
        std::string base_ip;
        int count = 0;
    };
    std::vector<Bulk> bulk;
};

// A unit as asked for by a command, --bulk or a units file, before any check. Empty texts and a
// channel count of 0 mean "not given"; _add_unit fills them from the kind, the address and the
// seed.
struct UnitPlan {
    std::string kind;
    std::string ip;
    std::string name;
    std::string cid;
    std::string model;
    std::string device_id;
    int channels = 0;
    bool slp = true;
};

// All handlers run on the one thread inside run(), so nothing is locked. A handler marks its own
// watch with _doom, and _reap closes it afterwards, so the reference the handler holds stays
// valid. _stop and _drop_connections close at once; the commands that call them run from stdin or
// a control connection, never from the sockets being closed.
class Sim {
public:
    explicit Sim(Options options) : options_(std::move(options)) {}
    // run() also calls _shutdown on its normal way out. The call here covers a failed set-up and
    // exceptions, and the shut_down_ flag makes the second call do nothing.
    ~Sim() { _shutdown(); }

    // Sets up and runs until `quit`, a signal, or the end of stdin (when there is no control
    // port). Returns the process exit code.
    int run();

private:
    // Set-up and teardown.
    bool _setup();
    void _shutdown() noexcept;
    uint64_t _add_watch(std::unique_ptr<Watch> watch, uint32_t events);
    Watch* _find(uint64_t id);
    void _close(uint64_t id);
    void _reap();
    void _doom(Watch& w);

    // Events.
    void _dispatch(uint64_t id, uint32_t events);
    void _on_signal(Watch& w);
    void _on_stdin(Watch& w);
    void _on_control_accept(Watch& w);
    void _on_control_input(Watch& w);
    void _on_unit_accept(Watch& w);
    void _on_unit_input(Watch& w);
    void _on_slp(Watch& w);
    void _on_timer(const TimerWheel::Entry& entry, int64_t now);
    void _flush(Watch& w);
    void _send(Watch& w, std::string_view data);
    void _broadcast(Unit& unit, std::string_view data);

    // The unit protocol.
    void _on_message(Watch& conn, std::string_view raw);
    std::string _reply(const Unit& unit, std::string_view body) const;
    std::string _error(const Unit& unit) const { return _reply(unit, "ERR"); }
    std::optional<std::string> _device_property(const Unit& unit, std::string_view property) const;
    std::optional<std::string> _channel_property(const Unit& unit, int ch,
                                                 std::string_view property) const;
    std::string _channel_all(const Unit& unit, int ch) const;
    std::string _name_reply(const Unit& unit, int ch) const;
    std::string _set(Watch& conn, int ch, std::string_view property,
                     const std::vector<std::string_view>& words, std::string_view text);
    void _set_rates(Watch& conn, std::map<int, int64_t> rates);

    // Units.
    std::string _add_unit(const UnitPlan& plan);
    std::string _start(Unit& unit);
    void _stop(Unit& unit);
    void _drop_connections(Unit& unit, bool reset);
    bool _ensure_address(uint32_t ip, std::string& error);
    void _release_address(const std::string& ip);
    Unit* _unit(std::string_view ip);
    Json _describe(const Unit& unit) const;

    // Control.
    std::string _command(std::string_view line);
    void _answer_slp(const uint8_t* data, std::size_t size, const sockaddr_in& from);

    Options options_;
    // Decided once when the object is built. Interfaces that appear later do not change it.
    const bool isolated_ = _isolated();
    int epoll_fd_ = -1;
    // Ids count up and are not reused, unlike descriptor numbers. An event still queued for a
    // closed socket therefore cannot reach a newer one that got the same descriptor. Zero is left
    // free to mean "none" or "failed".
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Watch>> watches_;
    std::vector<uint64_t> doomed_;
    std::map<std::string, std::unique_ptr<Unit>> units_;  // by IP
    // Addresses the simulator added: IP -> the command that removes it.
    std::map<std::string, std::vector<std::string>> added_addresses_;
    std::map<std::string, int64_t> slp_seen_;  // request key -> when answered
    TimerWheel wheel_;
    uint64_t stdin_id_ = 0;
    bool running_ = true;
    bool shut_down_ = false;
};

// ---------------------------------------------------------------------------------------------
// Watches.

uint64_t Sim::_add_watch(std::unique_ptr<Watch> watch, uint32_t events) {
    const uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    // On failure the function still owns the watch, so it is destroyed and its descriptor closed
    // on return. The caller sees 0 and has nothing to clean up.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, watch->fd, &ev) != 0) return 0;
    watch->id = id;
    watches_.emplace(id, std::move(watch));
    return id;
}

Watch* Sim::_find(uint64_t id) {
    const auto it = watches_.find(id);
    return it == watches_.end() ? nullptr : it->second.get();
}

void Sim::_close(uint64_t id) {
    const auto it = watches_.find(id);
    if (it == watches_.end()) return;
    Watch& w = *it->second;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fd, nullptr);
    if (w.reset) {
        // Lingering switched on with a time of 0 makes close() discard unsent data and send a
        // reset, which is how "reset" differs from "close" for the host.
        const linger hard{1, 0};
        ::setsockopt(w.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // The unit must forget the id before the watch goes. The pointer is followed here, so a watch
    // has to be closed while its unit still exists.
    if (w.unit != nullptr) {
        if (w.role == Role::UnitConn) w.unit->conns.erase(id);
        if (w.role == Role::UnitListener && w.unit->listener == id) w.unit->listener = 0;
    }
    if (id == stdin_id_) stdin_id_ = 0;
    // Destroys the watch, which closes the descriptor. The explicit removal from epoll above is
    // needed for stdin: its watch holds a duplicate, and epoll keeps watching as long as another
    // descriptor for the same open file exists.
    watches_.erase(it);
}

void Sim::_reap() {
    std::vector<uint64_t> doomed;
    // The list is swapped out first, so the loop walks a list that nothing else can change.
    doomed.swap(doomed_);
    for (uint64_t id : doomed) _close(id);
}

void Sim::_doom(Watch& w) {
    // The early return keeps an id from entering the list twice when several failures hit one
    // connection during a single event.
    if (w.doomed) return;
    w.doomed = true;
    doomed_.push_back(w.id);
}

void Sim::_send(Watch& w, std::string_view data) {
    if (w.doomed || data.empty()) return;
    if (w.out.size() + data.size() > OUTPUT_MAX_PENDING_BYTES) {
        return _doom(w);  // the peer stopped reading long ago
    }
    // New data joins whatever is still waiting and is then sent from the front, so messages keep
    // their order even when the socket was full before.
    w.out.append(data);
    _flush(w);
}

void Sim::_flush(Watch& w) {
    while (!w.out.empty() && !w.doomed) {
        const ssize_t n = ::send(w.fd, w.out.data(), w.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            w.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The kernel's buffer is full: the rest stays in `out` and is sent when epoll reports the
        // socket writable.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return _doom(w);  // reset or gone
    }
    const bool want = !w.out.empty();
    // EPOLLOUT is requested only while data is waiting. The epoll set is level-triggered, so
    // asking for it all the time would wake the loop without pause, since an idle socket is nearly
    // always writable.
    if (want != w.want_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
        ev.data.u64 = w.id;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, w.fd, &ev);
        w.want_out = want;
    }
}

void Sim::_broadcast(Unit& unit, std::string_view data) {
    // _send marks a failing connection but does not close it, so unit.conns does not change during
    // this walk.
    for (uint64_t id : unit.conns) {
        if (Watch* w = _find(id)) _send(*w, data);
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up.

bool Sim::_setup() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        std::fprintf(stderr, "shure-sim: epoll: %s\n", std::strerror(errno));
        return false;
    }
    // The signals are blocked so that they are delivered through the signalfd. Left unblocked,
    // they would take their default action and end the program before _shutdown could remove the
    // added addresses.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    auto sig = std::make_unique<Watch>();
    sig->role = Role::Signal;
    sig->fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig->fd < 0 || _add_watch(std::move(sig), EPOLLIN) == 0) {
        std::fprintf(stderr, "shure-sim: signalfd: %s\n", std::strerror(errno));
        return false;
    }

    if (options_.control_port >= 0) {
        auto listener = std::make_unique<Watch>();
        listener->role = Role::ControlListener;
        listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The control port is bound to loopback alone, so commands are accepted from this computer
        // and not from the test network.
        const sockaddr_in sa =
            _sockaddr(INADDR_LOOPBACK, static_cast<uint16_t>(options_.control_port));
        if (::bind(listener->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener->fd, 16) != 0) {
            std::fprintf(stderr, "shure-sim: control port %d: %s\n", options_.control_port,
                         std::strerror(errno));
            return false;
        }
        // With port 0 the kernel chooses a free port, so the real number is read back. It is
        // printed before "ready", which lets a test start several simulators without agreeing on
        // ports.
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &len);
        const int port = ntohs(bound.sin_port);
        if (_add_watch(std::move(listener), EPOLLIN) == 0) return false;
        if (options_.control_port == 0) std::printf("control-port %d\n", port);
    }

    // SLP: only inside the isolated network, where every interface is a test interface.
    if (isolated_) {
        auto slp = std::make_unique<Watch>();
        slp->role = Role::Slp;
        slp->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(slp->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const uint32_t group = *_parse_ipv4(SLP_GROUP);
        // Bound to the group address: unicast datagrams to port 8427 (the replies a host
        // under test waits for) never land here.
        const sockaddr_in sa = _sockaddr(group, SLP_PORT);
        if (::bind(slp->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            std::fprintf(stderr, "shure-sim: SLP bind: %s\n", std::strerror(errno));
            return false;
        }
        int joined = 0;
        ifaddrs* list = nullptr;
        // getifaddrs lists one entry per address, so an interface with several addresses appears
        // several times. Its index is remembered, and the group is joined once on each interface.
        std::set<unsigned> done;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
                if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
                if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
                const unsigned index = ::if_nametoindex(a->ifa_name);
                if (index == 0 || !done.insert(index).second) continue;
                ip_mreqn request{};
                request.imr_multiaddr.s_addr = htonl(group);
                // Joins by interface index. Choosing by address would depend on addresses that the
                // simulator itself adds and removes.
                request.imr_ifindex = static_cast<int>(index);
                if (::setsockopt(slp->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                                 sizeof request) == 0) {
                    ++joined;
                }
            }
            ::freeifaddrs(list);
        }
        // A warning and not an error: units still answer on their port, they just cannot be
        // discovered.
        if (joined == 0) std::fprintf(stderr, "shure-sim: SLP joined no interface\n");
        if (_add_watch(std::move(slp), EPOLLIN) == 0) return false;
    }

    for (const Options::Bulk& bulk : options_.bulk) {
        const std::optional<uint32_t> base = _parse_ipv4(bulk.base_ip);
        if (!base || _kind(bulk.kind) == nullptr || bulk.count < 1 ||
            bulk.count > static_cast<int>(BULK_MAX_UNITS)) {
            std::fprintf(stderr, "shure-sim: bad --bulk %s %s %d\n", bulk.kind.c_str(),
                         bulk.base_ip.c_str(), bulk.count);
            return false;
        }
        for (int i = 0; i < bulk.count; ++i) {
            UnitPlan plan;
            plan.kind = bulk.kind;
            plan.ip = _ipv4_text(*base + static_cast<uint32_t>(i));
            const std::string result = _add_unit(plan);
            // Commands and unit functions report through text that starts with "ok" or "err". Any
            // other start than "ok" ends the set-up here, and run() then returns 1.
            if (result.rfind("ok", 0) != 0) {
                std::fprintf(stderr, "shure-sim: --bulk %s: %s\n", plan.ip.c_str(), result.c_str());
                return false;
            }
        }
    }

    if (!options_.units_file.empty()) {
        Json list;
        try {
            std::ifstream in(options_.units_file);
            // Thrown inside the try so that an unreadable file, bad JSON and a wrong top-level
            // type all end in the same message.
            if (!in) throw std::runtime_error("cannot be read");
            list = Json::parse(in);
            if (!list.is_array()) throw std::runtime_error("not a JSON list");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "shure-sim: --units %s: %s\n", options_.units_file.c_str(),
                         e.what());
            return false;
        }
        for (const Json& item : list) {
            UnitPlan plan;
            try {
                // kind and ip are required, and at() throws without them. The other fields have
                // defaults, but a value of the wrong type throws too, so a bad entry stops the
                // start instead of being half used.
                plan.kind = item.at("kind").get<std::string>();
                plan.ip = item.at("ip").get<std::string>();
                plan.name = item.value("name", "");
                plan.cid = item.value("cid", "");
                plan.model = item.value("model", "");
                plan.device_id = item.value("device_id", "");
                plan.channels = item.value("channels", 0);
                plan.slp = item.value("slp", true);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "shure-sim: --units: bad entry %s: %s\n",
                             _json_line(item).c_str(), e.what());
                return false;
            }
            const std::string result = _add_unit(plan);
            if (result.rfind("ok", 0) != 0) {
                std::fprintf(stderr, "shure-sim: --units %s: %s\n", plan.ip.c_str(),
                             result.c_str());
                return false;
            }
        }
    }

    // Stdin: commands when it can be watched (a pipe or a terminal); /dev/null and files are
    // left alone.
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0) {
        auto in = std::make_unique<Watch>();
        in->role = Role::Stdin;
        // The watch closes its descriptor when it goes, so it gets a duplicate and descriptor 0
        // itself stays open.
        in->fd = ::dup(STDIN_FILENO);
        if (in->fd >= 0) {
            ::fcntl(in->fd, F_SETFL, flags | O_NONBLOCK);
            ::fcntl(in->fd, F_SETFD, FD_CLOEXEC);
            stdin_id_ = _add_watch(std::move(in), EPOLLIN | EPOLLRDHUP);
        }
    }
    // Printed after every listener is open, so a test that waits for this line can connect at
    // once. The flush is needed because stdout is fully buffered when it goes to a pipe.
    std::printf("ready\n");
    std::fflush(stdout);
    return true;
}

// The order matters: watches go first because they point to units, then the units, then the
// addresses once no socket uses them. An exception leaving a noexcept function would end the
// program, hence the catch around everything.
void Sim::_shutdown() noexcept {
    if (shut_down_) return;
    shut_down_ = true;
    try {
        for (auto& [id, w] : watches_) {  // last answers to control clients (a "quit")
            if (w->role == Role::Control && !w->out.empty()) {
                ::send(w->fd, w->out.data(), w->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        watches_.clear();
        units_.clear();
        // The addresses are copied out first, because _release_address erases from the map that
        // would otherwise be walked.
        std::vector<std::string> ips;
        for (const auto& [ip, remove] : added_addresses_) ips.push_back(ip);
        for (const std::string& ip : ips) _release_address(ip);
    } catch (...) {
        _report_failure("shutdown");
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
}

int Sim::run() {
    if (!_setup()) return 1;
    epoll_event events[64];
    while (running_) {
        const int64_t now = _now_ms();
        int64_t wait = wheel_.wait_ms(now);
        // The wheel returns -1 when it is empty, and epoll_wait would take that as "wait for
        // ever". Both that and a long wait become one second.
        if (wait < 0 || wait > WAIT_MAX_MS) wait = WAIT_MAX_MS;
        const int n = ::epoll_wait(epoll_fd_, events, 64, static_cast<int>(wait));
        // An interrupted wait is not an error: n is -1, the event loop below is skipped, and the
        // timers are still served.
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "shure-sim: epoll_wait: %s\n", std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < n && running_; ++i) {
            const uint64_t id = events[i].data.u64;
            // A failure is contained in the event that caused it. Connections are closed after
            // one, while listeners, stdin, SLP and the signal watch stay open.
            try {
                _dispatch(id, events[i].events);
            } catch (...) {
                _report_failure("event");  // this socket goes; the others carry on
                Watch* w = _find(id);
                if (w != nullptr && (w->role == Role::UnitConn || w->role == Role::Control)) {
                    _doom(*w);
                }
            }
            // Closing after each event, not after the whole batch, means that later events for the
            // same id find no watch and are dropped in _dispatch.
            _reap();
        }
        // Read again because handling the events took time. With the earlier value, entries that
        // came due meanwhile would wait for another round.
        const int64_t after = _now_ms();
        for (const TimerWheel::Entry& entry : wheel_.expire(after)) {
            try {
                _on_timer(entry, after);
            } catch (...) {
                _report_failure("metering");
            }
        }
        _reap();
    }
    std::fflush(stdout);
    _shutdown();
    return 0;
}

void Sim::_dispatch(uint64_t id, uint32_t events) {
    // The id may belong to a watch that an earlier event of the same batch closed, for example
    // through "remove".
    Watch* w = _find(id);
    if (w == nullptr || w->doomed) return;
    switch (w->role) {
        case Role::Signal:
            return _on_signal(*w);
        case Role::Stdin:
            return _on_stdin(*w);
        case Role::ControlListener:
            return _on_control_accept(*w);
        case Role::UnitListener:
            return _on_unit_accept(*w);
        case Role::Slp:
            return _on_slp(*w);
        case Role::Control:
        case Role::UnitConn:
            // Waiting output goes first, which frees room before new requests add replies. The
            // flush may find the connection dead, hence the second look at `doomed`.
            if (events & EPOLLOUT) _flush(*w);
            if (w->doomed) return;
            // Hang-ups and errors go to the input handler as well. recv() then returns what is
            // still buffered and after that the end or the error, so requests sent just before a
            // close are still read.
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                if (w->role == Role::Control) return _on_control_input(*w);
                return _on_unit_input(*w);
            }
            return;
    }
}

void Sim::_on_signal(Watch& w) {
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor has no more signals. The loop in run() sees the flag
    // and leaves through the normal shutdown.
    while (::read(w.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        running_ = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Control: stdin and the TCP control port.

void Sim::_on_stdin(Watch& w) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
        if (n > 0) {
            w.in.append(buffer, static_cast<std::size_t>(n));
            if (w.in.size() > INPUT_MAX_BYTES) w.in.clear();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of stdin: the program ends with it unless a control port serves commands.
        if (options_.control_port < 0) running_ = false;
        _doom(w);
        break;
    }
    std::size_t end;
    // Lines that arrived before the end of stdin are still carried out, although the watch is
    // already marked for closing. A pipe that sends a few commands and ends therefore gets its
    // answers. A command counts once its newline has arrived.
    while ((end = w.in.find('\n')) != std::string::npos) {
        const std::string line = w.in.substr(0, end);
        w.in.erase(0, end + 1);
        if (_trim(line).empty()) continue;
        const std::string answer = _command(line) + "\n";
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
    }
}

void Sim::_on_control_accept(Watch& w) {
    for (;;) {
        const int fd = ::accept4(w.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any failure ends the round, usually because no further connection is waiting. epoll
        // reports the listener again when one arrives.
        if (fd < 0) return;
        auto conn = std::make_unique<Watch>();
        conn->role = Role::Control;
        conn->fd = fd;
        _add_watch(std::move(conn), EPOLLIN | EPOLLRDHUP);
    }
}

void Sim::_on_control_input(Watch& w) {
    char buffer[4096];
    bool ended = false;
    for (;;) {
        const ssize_t n = ::recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            w.in.append(buffer, static_cast<std::size_t>(n));
            // The buffer is dropped only when it holds no complete line. A long batch of short
            // commands may pass the limit and is still carried out.
            if (w.in.size() > INPUT_MAX_BYTES && w.in.find('\n') == std::string::npos) {
                w.in.clear();
                _send(w, "err line too long\n");
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        break;
    }
    std::size_t end;
    // running_ is tested so that commands after a "quit" in the same input are left undone.
    while (!w.doomed && running_ && (end = w.in.find('\n')) != std::string::npos) {
        const std::string line = w.in.substr(0, end);
        w.in.erase(0, end + 1);
        if (_trim(line).empty()) continue;
        _send(w, _command(line) + "\n");
    }
    // Marked at the very end, because _send ignores a connection that is already marked, and a
    // client that half-closes after its commands should still get the answers.
    if (ended) _doom(w);
}

// Splits a control line into words; "double quotes" keep blanks inside one word.
std::vector<std::string> _control_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') word += line[i++];
            ++i;
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
                word += line[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

// Carries out one control line and returns one line without the newline, which the caller adds.
// The answer starts with "ok" or "err", and scripts rely on that.
std::string Sim::_command(std::string_view line) {
    const std::vector<std::string> w = _control_words(line);
    if (w.empty()) return "err empty";
    const std::string verb = w[0];
    // Returns the error text, or nothing when `unit` has been set, so a caller can return the
    // error directly.
    const auto unit_or_err = [&](std::size_t at, Unit*& unit) -> std::optional<std::string> {
        if (w.size() <= at) return "err missing IP";
        unit = _unit(w[at]);
        if (unit == nullptr) return "err no unit at " + w[at];
        return std::nullopt;
    };
    Unit* unit = nullptr;
    if (verb == "quit" || verb == "exit") {
        // Clears the flag and nothing more. The caller still sends the answer, the loop in run()
        // then ends, and _shutdown makes a last attempt at output that was waiting.
        running_ = false;
        return "ok bye";
    }
    if (verb == "help") {
        return "ok add KIND IP [NAME] [CID] [channels=N] [model=M] [id=ID] [slp=on|off] | "
               "remove IP | close IP | reset IP | stop IP | start IP | restart IP | "
               "rename IP CH NAME | move IP NEWIP | set IP CH PROP VALUE|auto | slp IP on|off | "
               "flash? IP | sent? IP | rate? IP | conns? IP | clear IP | list | quit";
    }
    if (verb == "list") {
        Json all = Json::array();
        for (const auto& [ip, u] : units_) all.push_back(_describe(*u));
        return "ok " + _json_line(all);
    }
    if (verb == "add") {
        if (w.size() < 3) return "err usage: add KIND IP [NAME] [CID]";
        UnitPlan plan;
        plan.kind = w[1];
        plan.ip = w[2];
        int positional = 0;
        // Words of the form key=value with a known key may stand anywhere. Of the remaining words
        // the first is the name and the second the cid; a third is an error.
        for (std::size_t i = 3; i < w.size(); ++i) {
            const std::size_t eq = w[i].find('=');
            const std::string key = eq == std::string::npos ? "" : w[i].substr(0, eq);
            const std::string value = eq == std::string::npos ? w[i] : w[i].substr(eq + 1);
            if (key == "channels") {
                const std::optional<long> n = _number(value);
                if (!n) return "err bad channels";
                plan.channels = static_cast<int>(*n);
            } else if (key == "model") {
                plan.model = value;
            } else if (key == "id") {
                plan.device_id = value;
            } else if (key == "slp") {
                plan.slp = value != "off" && value != "0";
            } else if (key == "name") {
                plan.name = value;
            } else if (key == "cid") {
                plan.cid = value;
            } else if (positional == 0) {
                plan.name = w[i];
                ++positional;
            } else if (positional == 1) {
                plan.cid = w[i];
                ++positional;
            } else {
                return "err unexpected " + w[i];
            }
        }
        return _add_unit(plan);
    }
    static const std::set<std::string> UNIT_VERBS = {
        "remove", "close", "reset",  "stop",  "start", "restart", "rename", "move",
        "set",    "slp",   "flash?", "sent?", "rate?", "conns?",  "clear"};
    // Checked before the unit is looked up, so a misspelt command is reported as such and not as a
    // wrong address.
    if (!UNIT_VERBS.count(verb)) return "err unknown command " + verb;
    if (auto e = unit_or_err(1, unit)) return *e;
    // A copy, because "remove" destroys the unit and "move" changes its ip while this text is
    // still needed.
    const std::string ip = unit->ip;
    if (verb == "remove") {
        // Connections and listener go before the unit, since their watches point to it. The
        // address goes last, when no socket is bound to it any more.
        _drop_connections(*unit, false);
        _stop(*unit);
        units_.erase(ip);
        _release_address(ip);
        return "ok removed " + ip;
    }
    if (verb == "close" || verb == "reset") {
        // Counted first, because the set is empty once the connections are dropped.
        const std::size_t count = unit->conns.size();
        _drop_connections(*unit, verb == "reset");
        return _printf("ok %s %zu connections", verb == "close" ? "closed" : "reset", count);
    }
    if (verb == "stop") {
        // Closes the listener alone: open connections carry on, but new ones are refused.
        // "restart" drops both.
        _stop(*unit);
        return "ok stopped " + ip;
    }
    if (verb == "start") return _start(*unit);
    if (verb == "restart") {
        _drop_connections(*unit, false);
        _stop(*unit);
        return _start(*unit);
    }
    if (verb == "rename") {
        if (w.size() < 4) return "err usage: rename IP CH NAME";
        const std::optional<long> ch = _number(w[2]);
        if (!ch || *ch < 1 || *ch > unit->channels) return "err no channel " + w[2];
        if (unit->info->name_max_chars == 0) return "err this unit has no channel names";
        std::string name;
        // The remaining words are joined with single blanks, so a name with blanks works with or
        // without quotes.
        for (std::size_t i = 3; i < w.size(); ++i) name += (i > 3 ? " " : "") + w[i];
        name = name.substr(0, static_cast<std::size_t>(unit->info->name_max_chars));
        unit->chan_names[static_cast<std::size_t>(*ch)] = name;
        // Every connected host is told, as it would be if someone changed the name on the device
        // itself.
        _broadcast(*unit, _name_reply(*unit, static_cast<int>(*ch)));
        return "ok renamed " + ip + " " + w[2] + " " + name;
    }
    if (verb == "move") {
        if (w.size() < 3) return "err usage: move IP NEWIP";
        const std::optional<uint32_t> to = _parse_ipv4(w[2]);
        if (!to || !_allowed(*to)) return "err address not allowed: " + w[2];
        const std::string new_ip = _ipv4_text(*to);
        if (units_.count(new_ip)) return "err a unit is already at " + new_ip;
        std::string error;
        // The new address is secured before the old one is given up, so a failure here leaves the
        // unit running where it was.
        if (!_ensure_address(*to, error)) return "err " + error;
        const bool was_listening = unit->listening;
        _drop_connections(*unit, false);
        _stop(*unit);
        // The Unit object itself is kept. Its cid, and with it the salt, stays the same, so the
        // host sees the same device with the same animation at another address.
        std::unique_ptr<Unit> moved = std::move(units_[ip]);
        units_.erase(ip);
        _release_address(ip);
        moved->ip = new_ip;
        Unit& placed = *units_.emplace(new_ip, std::move(moved)).first->second;
        // A unit that was stopped before the move stays stopped after it.
        if (was_listening) {
            const std::string started = _start(placed);
            if (started.rfind("ok", 0) != 0) return started;
        }
        return "ok moved " + ip + " " + new_ip + " cid=" + placed.cid;
    }
    if (verb == "set") {
        if (w.size() < 5) return "err usage: set IP CH PROP VALUE|auto";
        const std::optional<long> ch = _number(w[2]);
        // Channel 0 is allowed here, unlike in "rename", and means every channel of the unit.
        if (!ch || *ch < 0 || *ch > unit->channels) return "err no channel " + w[2];
        const auto known = std::find_if(std::begin(PINNABLE), std::end(PINNABLE),
                                        [&](const char* p) { return w[3] == p; });
        if (known == std::end(PINNABLE)) return "err unknown property " + w[3];
        std::optional<long> value;
        if (w[4] == "on" || w[4] == "yes") value = 1;
        if (w[4] == "off" || w[4] == "no") value = 0;
        // The word "auto" leaves the value empty, and the loop below then removes the pins so the
        // animation takes over again.
        if (!value && w[4] != "auto") value = _number(w[4]);
        if (!value && w[4] != "auto") return "err bad value " + w[4];
        for (int c = (*ch == 0 ? 1 : static_cast<int>(*ch));
             c <= (*ch == 0 ? unit->channels : static_cast<int>(*ch)); ++c) {
            if (value) {
                unit->pinned[{c, *known}] = *value;
            } else {
                unit->pinned.erase({c, *known});
            }
        }
        return "ok set " + ip + " " + w[2] + " " + w[3] + " " + w[4];
    }
    if (verb == "slp") {
        if (w.size() < 3) return "err usage: slp IP on|off";
        unit->slp = w[2] == "on";
        return "ok slp " + ip + " " + (unit->slp ? "on" : "off");
    }
    if (verb == "flash?") return "ok " + _json_line(unit->flashes);
    if (verb == "sent?") return "ok " + _json_line(Json(unit->sent));
    if (verb == "rate?") {
        // One object per connection, from channel to period in ms, where channel "0" is the rate
        // for all channels: [{"0":100}] is one host that subscribed to everything at 100 ms.
        Json rates = Json::array();
        for (uint64_t id : unit->conns) {
            const Watch* conn = _find(id);
            if (conn == nullptr) continue;
            Json one = Json::object();
            for (const auto& [c, ms] : conn->rates) one[std::to_string(c)] = ms;
            rates.push_back(one);
        }
        return "ok " + _json_line(rates);
    }
    if (verb == "conns?") return _printf("ok %zu", unit->conns.size());
    if (verb == "clear") {
        unit->sent.clear();
        unit->flashes.clear();
        return "ok cleared " + ip;
    }
    return "err unknown command " + verb;
}

// ---------------------------------------------------------------------------------------------
// Units.

Unit* Sim::_unit(std::string_view ip) {
    // Parsing and printing the address again gives the spelling used as the key of units_.
    const std::optional<uint32_t> parsed = _parse_ipv4(std::string(ip));
    if (!parsed) return nullptr;
    const auto it = units_.find(_ipv4_text(*parsed));
    return it == units_.end() ? nullptr : it->second.get();
}

Json Sim::_describe(const Unit& unit) const {
    return Json{{"kind", unit.info->word},
                {"ip", unit.ip},
                {"model", unit.model},
                {"name", unit.name},
                {"device_id", unit.device_id},
                {"cid", unit.cid},
                {"channels", unit.channels},
                {"listening", unit.listening},
                {"connections", unit.conns.size()},
                {"slp", unit.slp}};
}

bool _valid_cid(std::string_view cid) {
    if (cid.size() != 36) return false;
    for (std::size_t i = 0; i < cid.size(); ++i) {
        // The dashes of the 8-4-4-4-12 form sit at these positions. Every other character must be
        // a hex digit in either case; _add_unit stores the upper-case form.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? cid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(cid[i]))) {
            return false;
        }
    }
    return true;
}

// Returns the text with only characters a unit keeps in a name.
std::string _clean_name(std::string_view text) {
    // Other characters are dropped, not replaced: "Lead/Vox!" becomes "LeadVox". The trim at the
    // end removes blanks left at the edges.
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '.' ||
            c == '-') {
            out += c;
        }
    }
    return std::string(_trim(out));
}

std::string Sim::_add_unit(const UnitPlan& plan) {
    // All checks come first and change nothing. Then the unit is built, its address secured, the
    // unit filed and its port opened; when the port fails, the last two steps are undone, so an
    // "err" leaves no trace of the unit.
    const KindInfo* info = _kind(plan.kind);
    if (info == nullptr) {
        return "err unknown kind " + plan.kind +
               " (ULXD4Q, AD4Q, SLXD4, P10T, SBC220, ADTD, CONSOLE)";
    }
    const std::optional<uint32_t> ip = _parse_ipv4(plan.ip);
    if (!ip) return "err bad address " + plan.ip;
    if (!_allowed(*ip)) {
        return "err address not allowed: " + plan.ip +
               " (only 127.0.0.0/8, 10.77.0.0/16, 169.254.0.0/16)";
    }
    const std::string text = _ipv4_text(*ip);
    if (units_.count(text)) return "err a unit is already at " + text;
    if (!plan.cid.empty() && !_valid_cid(plan.cid)) return "err bad cid " + plan.cid;
    // A count of 0 passes the check because it stands for "use the kind's own number".
    if (plan.channels < 0 || plan.channels > 16) return "err channels must be 1 to 16";

    auto unit = std::make_unique<Unit>();
    unit->info = info;
    unit->ip = text;
    unit->slp = plan.slp;
    unit->model = plan.model.empty() ? info->model : plan.model;
    unit->channels = plan.channels > 0 ? plan.channels : info->channels;
    if (info->kind == Kind::Console) unit->channels = 0;
    const unsigned o3 = (*ip >> 8) & 0xFF;
    const unsigned o4 = *ip & 0xFF;
    // Without a name the unit is called after its kind and the last two parts of its address, such
    // as ULXD4Q-0-21 for 10.77.0.21.
    unit->name = plan.name.empty() ? _printf("%s-%u-%u", info->word, o3, o4) : plan.name;
    if (!plan.device_id.empty()) {
        unit->device_id = plan.device_id;
    } else if (info->kind == Kind::SBC220 && unit->channels > 2) {
        // The host reads the bay count from the ID: "2UP" = 4 bays, "3UP" = 6, "4UP" = 8.
        unit->device_id = _printf("SBC220_%dUP-%u-%u", unit->channels / 2, o3, o4);
    } else {
        unit->device_id = unit->name;
    }
    if (!plan.cid.empty()) {
        unit->cid = upper(plan.cid);
    } else {
        // Without a cid, one is derived from the seed and the address, so the same set-up gets the
        // same identities on each run. The fixed 4 and the bits around 0x8000 give it the shape of
        // a random (version 4) UUID.
        const uint64_t a = _mix(options_.seed ^ _hash_text(text));
        const uint64_t b = _mix(a);
        unit->cid =
            upper(_printf("%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                          static_cast<unsigned>(a >> 16) & 0xFFFF, static_cast<unsigned>(a) & 0xFFF,
                          0x8000 | (static_cast<unsigned>(b >> 48) & 0x3FFF),
                          static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL)));
    }
    // Computed from the upper-case form, so a cid given in lower case animates the same way.
    unit->salt = _hash_text(unit->cid);
    // One element more than there are channels, so that a channel number is the index without
    // subtracting one.
    unit->chan_names.assign(static_cast<std::size_t>(unit->channels) + 1, "");
    for (int ch = 1; ch <= unit->channels; ++ch) {
        const uint64_t pick = _mix(unit->salt + static_cast<uint64_t>(ch));
        std::string name = CHANNEL_NAMES[pick % std::size(CHANNEL_NAMES)];
        if (info->name_max_chars > 0) {
            name = name.substr(0, static_cast<std::size_t>(info->name_max_chars));
        }
        // Names of this kind are sent without braces in _name_reply, so a blank would split the
        // name into two words.
        if (info->kind == Kind::P10T) std::replace(name.begin(), name.end(), ' ', '-');
        unit->chan_names[static_cast<std::size_t>(ch)] = name;
    }
    std::string error;  // a console needs its address too: it answers SLP from it
    if (!_ensure_address(*ip, error)) return "err " + error;
    Unit& placed = *units_.emplace(text, std::move(unit)).first->second;
    if (placed.info->has_port) {
        const std::string started = _start(placed);
        if (started.rfind("ok", 0) != 0) {
            // The port could not be opened. Unit and address are taken back, so the same "add" can
            // be tried again.
            units_.erase(text);
            _release_address(text);
            return started;
        }
    }
    return _printf("ok added %s %s cid=%s channels=%d name=\"%s\" id=\"%s\"", placed.info->word,
                   text.c_str(), placed.cid.c_str(), placed.channels, placed.name.c_str(),
                   placed.device_id.c_str());
}

std::string Sim::_start(Unit& unit) {
    if (!unit.info->has_port) return "err a " + std::string(unit.info->word) + " has no port";
    // Starting twice is harmless: without this test a second listener would be attempted on the
    // same address and port.
    if (unit.listening) return "ok already listening " + unit.ip;
    auto listener = std::make_unique<Watch>();
    listener->role = Role::UnitListener;
    listener->unit = &unit;
    listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted unit bind again while old connections on that port are still
    // in TIME_WAIT. Without it "restart" could fail for a while.
    const int on = 1;
    ::setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = _sockaddr(*_parse_ipv4(unit.ip), UNIT_PORT);
    // On failure the unique_ptr closes the socket, and the unit keeps its stopped state because
    // the fields are set further down.
    if (::bind(listener->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener->fd, 64) != 0) {
        return _printf("err bind %s:%d: %s", unit.ip.c_str(), UNIT_PORT, std::strerror(errno));
    }
    const uint64_t id = _add_watch(std::move(listener), EPOLLIN);
    if (id == 0) return "err epoll";
    unit.listener = id;
    unit.listening = true;
    return "ok listening " + unit.ip;
}

void Sim::_stop(Unit& unit) {
    // Works on a unit that is already stopped too. _close resets the listener id itself; the
    // assignments after it settle the state either way.
    if (unit.listener != 0) _close(unit.listener);
    unit.listener = 0;
    unit.listening = false;
}

void Sim::_drop_connections(Unit& unit, bool reset) {
    // _close erases each id from unit.conns, so the loop walks a copy.
    const std::vector<uint64_t> ids(unit.conns.begin(), unit.conns.end());
    for (uint64_t id : ids) {
        if (Watch* w = _find(id)) w->reset = reset;
        _close(id);
    }
    unit.conns.clear();
}

bool Sim::_ensure_address(uint32_t ip, std::string& error) {
    // Nothing is added for an address that is already there, and nothing is recorded either.
    // _release_address therefore leaves addresses alone that the simulator did not bring in.
    if (_loopback(ip) || _is_local(ip)) return true;
    const std::string text = _ipv4_text(ip);
    if (!isolated_) {
        error = text +
                " is not an address of this computer; the simulator adds addresses only inside "
                "scripts/isolated";
        return false;
    }
    std::vector<std::string> add;
    std::vector<std::string> remove;
    if (options_.unlisted_addresses) {
        // A local route makes the address ours without listing it on an interface, so a host
        // under test does not count it among its own addresses.
        add = {"ip", "route", "add", "local", text + "/32", "dev", "lo"};
        remove = {"ip", "route", "del", "local", text + "/32", "dev", "lo"};
    } else {
        // The test network's own /24 (and link-local) goes on qv1, the host's peer; the rest
        // on loopback.
        const bool peer_side = (ip >> 8) == ((10u << 16) | (77u << 8)) || (ip >> 16) == 0xA9FEu;
        // Without a qv1 interface even a peer-side address falls back to loopback.
        const std::string device = peer_side && _has_interface("qv1") ? "qv1" : "lo";
        add = {"ip", "addr", "add", text + "/32", "dev", device};
        remove = {"ip", "addr", "del", text + "/32", "dev", device};
    }
    const platform::RunResult result = platform::run_command(add, IP_COMMAND_TIMEOUT);
    // The exit code alone is not trusted: the address must also pass the bind test, since binding
    // to it is what the caller does next.
    if (result.exit_code != 0 || !_is_local(ip)) {
        error = "cannot add " + text + ": " + std::string(_trim(result.output));
        return false;
    }
    // The command that undoes the addition is recorded only after it worked, so shutdown removes
    // exactly what was added.
    added_addresses_[text] = std::move(remove);
    return true;
}

void Sim::_release_address(const std::string& ip) {
    const auto it = added_addresses_.find(ip);
    if (it == added_addresses_.end()) return;
    // The entry leaves the map before the command runs, so each removal is tried once even if it
    // fails.
    const std::vector<std::string> remove = std::move(it->second);
    added_addresses_.erase(it);
    platform::run_command(remove, IP_COMMAND_TIMEOUT);
}

// ---------------------------------------------------------------------------------------------
// Port 2202.

void Sim::_on_unit_accept(Watch& w) {
    for (;;) {
        const int fd = ::accept4(w.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // A connection over the limit has to be accepted and closed. Left in the queue, it would
        // keep the level-triggered listener ready and wake the loop again and again.
        if (w.unit->conns.size() >= CONNECTIONS_PER_UNIT_MAX) {
            ::close(fd);
            continue;
        }
        // Messages are small and timed. With Nagle's algorithm on, the kernel could hold one back
        // until the previous one is acknowledged, which would distort the metering rhythm.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_unique<Watch>();
        conn->role = Role::UnitConn;
        conn->fd = fd;
        conn->unit = w.unit;
        Unit* unit = w.unit;
        const uint64_t id = _add_watch(std::move(conn), EPOLLIN | EPOLLRDHUP);
        // The id exists only after registration, so the unit learns of the connection last. If
        // registration failed, the socket has been closed already.
        if (id != 0) unit->conns.insert(id);
    }
}

void Sim::_on_unit_input(Watch& w) {
    char buffer[8192];
    bool ended = false;
    for (;;) {
        const ssize_t n = ::recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            w.in.append(buffer, static_cast<std::size_t>(n));
            if (w.in.size() > INPUT_MAX_BYTES) {
                // Unframed text: keep a trailing partial message, drop the rest.
                const std::size_t open = w.in.rfind('<');
                if (open != std::string::npos && w.in.size() - open <= INPUT_KEEP_BYTES &&
                    w.in.find('>', open) == std::string::npos) {
                    w.in.erase(0, open);
                } else if (w.in.find('>') == std::string::npos) {
                    w.in.clear();
                }
            }
            // Leaving the read loop here bounds the memory used per event. Unread data is not
            // lost, because level-triggered epoll reports the socket again.
            if (w.in.size() > INPUT_MAX_BYTES) break;  // complete messages waiting: handle them
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;
        break;
    }
    std::size_t done = 0;
    // Cuts out each message from "<" to the next ">" and ignores what lies between them. From "xx<
    // GET 1 ALL >< GE" one message is handled and "< GE" is kept until the rest arrives.
    while (!w.doomed) {
        const std::size_t open = w.in.find('<', done);
        if (open == std::string::npos) {
            done = w.in.size();
            break;
        }
        const std::size_t close = w.in.find('>', open);
        if (close == std::string::npos) {
            done = open;
            break;
        }
        // The message is a view into w.in, so nothing called from here may change that buffer.
        // Handlers write to `out`, and w.in is cut once, after the loop.
        _on_message(w, std::string_view(w.in).substr(open, close - open + 1));
        done = close + 1;
    }
    w.in.erase(0, std::min(done, w.in.size()));
    // Marked after the messages were handled, since _send drops data for a marked connection.
    if (ended) _doom(w);
}

std::string Sim::_reply(const Unit& unit, std::string_view body) const {
    // The one place that frames a reply. For example the body "1 METER_RATE 00100" becomes "< REP
    // 1 METER_RATE 00100 >" with CR LF.
    std::string out = unit.report() ? "< REPORT " : "< REP ";
    out.append(body);
    out.append(" >\r\n");
    return out;
}

std::string Sim::_name_reply(const Unit& unit, int ch) const {
    const std::string& name = unit.chan_names[static_cast<std::size_t>(ch)];
    if (unit.report()) return _reply(unit, _printf("%d CHAN_NAME %s", ch, name.c_str()));
    // Names come padded to the field's width, as the units show them.
    std::string padded = name;
    // With a width of 8, "Kick" is sent as {Kick    }. A name longer than the field is not
    // shortened here, because the new size is never below the present one.
    padded.resize(
        std::max<std::size_t>(name.size(), static_cast<std::size_t>(unit.info->name_max_chars)),
        ' ');
    return _reply(unit, _printf("%d CHAN_NAME {%s}", ch, padded.c_str()));
}

std::optional<std::string> Sim::_device_property(const Unit& unit,
                                                 std::string_view property) const {
    if (property == "DEVICE_NAME") return _reply(unit, "DEVICE_NAME {" + unit.name + "}");
    if (property == "DEVICE_ID") return _reply(unit, "DEVICE_ID {" + unit.device_id + "}");
    if (property == "MODEL") return _reply(unit, "MODEL {" + unit.model + "}");
    return std::nullopt;
}

std::optional<std::string> Sim::_channel_property(const Unit& unit, int ch,
                                                  std::string_view property) const {
    // Goes from special to general: the charger answers from _bay and returns, then come the
    // properties the other kinds share, then the transmitters, and what remains are receivers
    // reading from _reading. An empty result means the kind does not know the property. `ch` must
    // be between 1 and the channel count, as it indexes the names.
    const int64_t now = _now_ms();
    const Kind kind = unit.info->kind;
    if (kind == Kind::SBC220) {
        const Bay b = _bay(unit, ch, now, options_.seed);
        if (property == "BATT_DETECTED") {
            return _reply(unit, _printf("%d BATT_DETECTED %s", ch, b.detected ? "YES" : "NO"));
        }
        if (property == "BATT_CHARGE")
            return _reply(unit, _printf("%d BATT_CHARGE %03d", ch, b.charge));
        if (property == "BATT_BARS") return _reply(unit, _printf("%d BATT_BARS %03d", ch, b.bars));
        if (property == "BATT_STATE") return _reply(unit, _printf("%d BATT_STATE %s", ch, b.state));
        if (property == "BATT_TIME_TO_FULL") {
            return _reply(unit, _printf("%d BATT_TIME_TO_FULL %05d", ch, b.time_to_full));
        }
        return std::nullopt;
    }
    if (property == "CHAN_NAME") return _name_reply(unit, ch);
    if (property == "FREQUENCY") {
        return _reply(unit,
                      _printf("%d FREQUENCY %07d", ch, _frequency_khz(unit, ch, options_.seed)));
    }
    if (kind == Kind::P10T) {
        if (property == "RF_MUTE") {
            // The pin doubles as the device's own state: SET RF_MUTE from a host writes the same
            // entry that the "set" command does.
            const bool muted = _pin(unit, ch, "mute").value_or(0) != 0;
            return _reply(unit, _printf("%d RF_MUTE %s", ch, muted ? "ON" : "OFF"));
        }
        if (property == "RF_TX_LVL") {
            return _reply(unit,
                          _printf("%d RF_TX_LVL %ld", ch, _pin(unit, ch, "txlvl").value_or(50)));
        }
        return std::nullopt;
    }
    if (kind == Kind::ADTD) return std::nullopt;
    const Reading r = _reading(unit, ch, now, options_.seed);
    if (property == "BATT_BARS") return _reply(unit, _printf("%d BATT_BARS %03d", ch, r.bars));
    // Two names for one value. The reply repeats the name that was asked for; the %.*s form is
    // needed because a string_view has no terminator.
    if (property == "BATT_RUN_TIME" || property == "TX_BATT_MINS") {
        return _reply(unit, _printf("%d %.*s %05d", ch, static_cast<int>(property.size()),
                                    property.data(), r.runtime_min));
    }
    if (property == "INT_DET") {
        return _reply(unit, _printf("%d INT_DET %s", ch, r.interference ? "DETECTED" : "NONE"));
    }
    if (kind == Kind::AD4Q) {
        if (property == "QUAL" || property == "CHAN_QUALITY") {
            return _reply(unit, _printf("%d %.*s %d", ch, static_cast<int>(property.size()),
                                        property.data(), r.quality));
        }
        if (property == "SLOT_STATUS") {  // slot 1 carries the linked transmitter
            // This property yields two complete messages, one per slot, in one string. Callers
            // append the text as it is and must not assume one message per property.
            return _reply(unit, _printf("%d SLOT_STATUS 1 %s", ch,
                                        r.tx ? "LINKED.ACTIVE" : "LINKED.INACTIVE")) +
                   _reply(unit, _printf("%d SLOT_STATUS 2 EMPTY", ch));
        }
        if (property == "SLOT_SHOWLINK_STATUS") {
            return _reply(unit, _printf("%d SLOT_SHOWLINK_STATUS 1 %d", ch, r.showlink)) +
                   _reply(unit, _printf("%d SLOT_SHOWLINK_STATUS 2 0", ch));
        }
    }
    return std::nullopt;
}

std::string Sim::_channel_all(const Unit& unit, int ch) const {
    static constexpr const char* CHARGER[] = {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS",
                                              "BATT_STATE", "BATT_TIME_TO_FULL"};
    static constexpr const char* TRANSMITTER[] = {"CHAN_NAME", "FREQUENCY", "RF_MUTE", "RF_TX_LVL"};
    static constexpr const char* HIDDEN[] = {"CHAN_NAME", "FREQUENCY"};
    static constexpr const char* RECEIVER[] = {"CHAN_NAME",     "FREQUENCY",    "BATT_BARS",
                                               "BATT_RUN_TIME", "TX_BATT_MINS", "INT_DET"};
    static constexpr const char* AXIENT[] = {"CHAN_QUALITY", "SLOT_STATUS", "SLOT_SHOWLINK_STATUS"};
    std::string out;
    const auto add = [&](const auto& list) {
        // Properties the kind does not answer add nothing here, while a direct GET for one is an
        // error. The order of the lists is the order of the messages on the wire.
        for (const char* property : list) out += _channel_property(unit, ch, property).value_or("");
    };
    switch (unit.info->kind) {
        case Kind::SBC220:
            add(CHARGER);
            break;
        case Kind::P10T:
            add(TRANSMITTER);
            break;
        case Kind::ADTD:
            add(HIDDEN);
            break;
        case Kind::AD4Q:
            add(RECEIVER);
            add(AXIENT);
            break;
        default:
            add(RECEIVER);
            break;
    }
    return out;
}

void Sim::_on_message(Watch& conn, std::string_view raw) {
    Unit& unit = *conn.unit;
    // The message is logged before any check, so "sent?" also shows malformed and unknown
    // messages. One that is too long is stored cut to 1024 characters with dots after it.
    if (raw.size() > MESSAGE_MAX_CHARS) {
        unit.sent.push_back(std::string(raw.substr(0, MESSAGE_MAX_CHARS)) + "...");
    } else {
        unit.sent.emplace_back(raw);
    }
    while (unit.sent.size() > SENT_LOG_MAX_LINES) unit.sent.pop_front();
    const std::string_view text = _trim(raw.substr(1, raw.size() - 2));
    // An empty message such as "< >" is logged but not answered. The test also guarantees at least
    // one word for words[0] below.
    if (text.empty()) return;
    if (raw.size() > MESSAGE_MAX_CHARS) return _send(conn, _error(unit));
    const std::vector<std::string_view> words = _words(text);
    const std::string verb = upper(words[0]);
    if (verb != "GET" && verb != "SET") return _send(conn, _error(unit));
    if (words.size() < 2) return _send(conn, _error(unit));
    // Two words ask the device itself, as in "GET MODEL". With three words the second is a
    // channel, where 0 means all of them.
    if (verb == "GET" && words.size() == 2) {
        return _send(conn, _device_property(unit, upper(words[1])).value_or(_error(unit)));
    }
    const std::optional<long> ch = _number(words[1]);
    if (!ch || *ch < 0 || *ch > unit.channels || words.size() < 3) {
        return _send(conn, _error(unit));
    }
    const std::string property = upper(words[2]);
    if (verb == "SET") {
        return _send(conn, _set(conn, static_cast<int>(*ch), property, words, text));
    }
    if (words.size() != 3) return _send(conn, _error(unit));
    const int first = *ch == 0 ? 1 : static_cast<int>(*ch);
    const int last = *ch == 0 ? unit.channels : static_cast<int>(*ch);
    std::string out;
    for (int c = first; c <= last; ++c) {
        if (property == "ALL") {
            out += _channel_all(unit, c);
            continue;
        }
        const std::optional<std::string> one = _channel_property(unit, c, property);
        // One unknown property turns the whole reply into a single error, so a host does not get
        // half an answer followed by a refusal.
        if (!one) return _send(conn, _error(unit));
        out += *one;
    }
    _send(conn, out.empty() ? _error(unit) : out);
}

// Handles "SET {ch} {property} ..." and returns the reply for this connection (other
// connections of the unit hear a name change too).
std::string Sim::_set(Watch& conn, int ch, std::string_view property,
                      const std::vector<std::string_view>& words, std::string_view text) {
    Unit& unit = *conn.unit;
    const int first = ch == 0 ? 1 : ch;
    const int last = ch == 0 ? unit.channels : ch;
    if (property == "METER_RATE") {
        // The rate must be the fourth and last word, as in "SET 1 METER_RATE 00100". Leading zeros
        // are accepted by _number.
        const std::optional<long> ms = words.size() == 4 ? _number(words[3]) : std::nullopt;
        if (!ms || *ms < 0 || *ms > RATE_MAX_MS) return _error(unit);
        // A rate for channel 0 starts from an empty map and so replaces what was set per channel
        // before. A rate for one channel is added to the existing ones.
        std::map<int, int64_t> rates = ch == 0 ? std::map<int, int64_t>{} : conn.rates;
        rates[ch] = *ms;
        _set_rates(conn, std::move(rates));
        std::string out;
        for (int c = first; c <= last; ++c)
            out += _reply(unit, _printf("%d METER_RATE %05ld", c, *ms));
        return out;
    }
    if (property == "FLASH") {
        const std::string value = words.size() == 4 ? upper(words[3]) : "";
        if (value != "ON" && value != "OFF") return _error(unit);
        // Logged once per command with the channel as sent, so a flash for all channels appears as
        // "0 ON", while the host gets one reply per channel.
        unit.flashes.push_back(_printf("%d %s", ch, value.c_str()));
        std::string out;
        for (int c = first; c <= last; ++c)
            out += _reply(unit, _printf("%d FLASH %s", c, value.c_str()));
        return out;
    }
    if (property == "RF_MUTE" && unit.info->kind == Kind::P10T) {
        const std::string value = words.size() == 4 ? upper(words[3]) : "";
        if (value != "ON" && value != "OFF") return _error(unit);
        std::string out;
        for (int c = first; c <= last; ++c) {
            unit.pinned[{c, "mute"}] = value == "ON" ? 1 : 0;
            out += _reply(unit, _printf("%d RF_MUTE %s", c, value.c_str()));
        }
        return out;
    }
    if (property == "CHAN_NAME" && ch > 0 && unit.info->name_max_chars > 0) {
        // The name: the text inside the first braces, else everything after the property.
        const std::size_t at = upper(text).find("CHAN_NAME");
        // Nine is the length of CHAN_NAME. The upper-case copy serves the search alone; the name
        // is cut from the original text and keeps its letter case.
        std::string_view rest = text.substr(at + 9);
        const std::size_t open = rest.find('{');
        const std::size_t close = open == std::string_view::npos ? open : rest.find('}', open);
        if (open != std::string_view::npos && close != std::string_view::npos) {
            rest = rest.substr(open + 1, close - open - 1);
        } else if (open != std::string_view::npos) {
            return _error(unit);
        }
        std::string name = _clean_name(rest);
        // Trimmed a second time because the cut can leave a blank at the end: "Main Vx Left" cut
        // to 8 characters is "Main Vx ", which is stored as "Main Vx".
        name =
            std::string(_trim(name.substr(0, static_cast<std::size_t>(unit.info->name_max_chars))));
        unit.chan_names[static_cast<std::size_t>(ch)] = name;
        const std::string reply = _name_reply(unit, ch);
        // The sender is left out here because it gets the same text as the return value and would
        // otherwise hear it twice.
        for (uint64_t id : unit.conns) {  // every connected host hears the change
            Watch* other = _find(id);
            if (other != nullptr && other != &conn) _send(*other, reply);
        }
        return reply;
    }
    return _error(unit);
}

void Sim::_set_rates(Watch& conn, std::map<int, int64_t> rates) {
    for (auto it = rates.begin(); it != rates.end();) {  // 0 stops a channel
        it = it->second == 0 && it->first != 0 ? rates.erase(it) : std::next(it);
    }
    if (rates == conn.rates) return;  // a repeated subscription keeps its rhythm
    conn.rates = std::move(rates);
    // Entries already in the wheel carry the old number and lapse. New ones are scheduled below
    // under this number.
    ++conn.meter_gen;
    // Kinds without a sample layout still keep their rates, so "rate?" shows what the host asked
    // for, but nothing is scheduled.
    if (conn.unit->info->form == Form::None) return;
    // One wheel entry serves all channels with the same period: rates of 100, 100 and 500 ms make
    // two entries. The choice of a channel's rate (its own, else the one for all) must match the
    // one in _on_timer, or a channel would be scheduled and then not sent.
    std::set<int64_t> periods;
    for (int c = 1; c <= conn.unit->channels; ++c) {
        const auto own = conn.rates.find(c);
        const auto all = conn.rates.find(0);
        const int64_t ms = own != conn.rates.end()   ? own->second
                           : all != conn.rates.end() ? all->second
                                                     : 0;
        // Rates faster than the floor are slowed to it. Channels raised to the same floor then
        // share one entry.
        if (ms > 0) periods.insert(std::max(ms, options_.rate_floor_ms));
    }
    const int64_t now = _now_ms();
    for (int64_t period : periods) wheel_.schedule({now + period, conn.id, conn.meter_gen, period});
}

void Sim::_on_timer(const TimerWheel::Entry& entry, int64_t now) {
    Watch* conn = _find(entry.id);
    // An entry for a closed connection or for older rates ends here simply by not being scheduled
    // again.
    if (conn == nullptr || conn->doomed || conn->meter_gen != entry.gen) return;
    Unit& unit = *conn->unit;
    // With too much output waiting, the samples of this round are left out but the timer goes on,
    // so metering resumes by itself when the host reads again.
    if (conn->out.size() < SAMPLES_MAX_PENDING_BYTES) {
        std::string out;
        for (int c = 1; c <= unit.channels; ++c) {
            const auto own = conn->rates.find(c);
            const auto all = conn->rates.find(0);
            const int64_t ms = own != conn->rates.end()   ? own->second
                               : all != conn->rates.end() ? all->second
                                                          : 0;
            if (ms > 0 && std::max(ms, options_.rate_floor_ms) == entry.period_ms) {
                out += _sample(unit, c, now, options_.seed);
            }
        }
        // All channels of this period go out in one piece, which costs one send per period instead
        // of one per channel.
        _send(*conn, out);
    }
    // Counted from the planned time, not from now, so small delays do not add up: due at 100 with
    // a period of 100 and served at 103, the next is 200. Served at 350 instead, 200 has passed
    // and the next is 450.
    int64_t due = entry.due_ms + entry.period_ms;
    if (due <= now) due = now + entry.period_ms;  // fell behind: no burst to catch up
    wheel_.schedule({due, entry.id, entry.gen, entry.period_ms});
}

// ---------------------------------------------------------------------------------------------
// SLP.

void Sim::_on_slp(Watch& w) {
    for (;;) {
        uint8_t data[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(w.fd, data, sizeof data, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        _answer_slp(data, static_cast<std::size_t>(n), from);
    }
}

// Answers a service request (version 2, function 1) for "service:shure" or
// "service:directory-agent" with one reply per unit, each sent from the unit's own address.
void Sim::_answer_slp(const uint8_t* data, std::size_t size, const sockaddr_in& from) {
    // Sixteen bytes cover the fixed header and make the reads of bytes 10 and 11 valid. Everything
    // after that is checked as it is read.
    if (size < 16 || data[0] != 2 || data[1] != 1) return;
    // Reads a big-endian length and returns nothing when it would lie past the end. Each variable
    // field is skipped with the length read here, and a length pointing beyond the datagram is
    // caught at the next read.
    const auto u16 = [&](std::size_t at) -> std::optional<std::size_t> {
        if (at + 2 > size) return std::nullopt;
        return (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    };
    const uint16_t xid = static_cast<uint16_t>((data[10] << 8) | data[11]);
    std::size_t at = 12;
    const std::optional<std::size_t> lang = u16(at);
    if (!lang) return;
    at += 2 + *lang;
    const std::optional<std::size_t> previous = u16(at);  // previous responders
    if (!previous) return;
    at += 2 + *previous;
    const std::optional<std::size_t> type_len = u16(at);
    // Here the text itself is read, so its whole length must fit as well. With the language "en"
    // and no previous responders, the type length sits at byte 18.
    if (!type_len || at + 2 + *type_len > size) return;
    const std::string type =
        upper(std::string_view(reinterpret_cast<const char*>(data + at + 2), *type_len));
    if (type != "SERVICE:SHURE" && type != "SERVICE:DIRECTORY-AGENT") return;

    const uint32_t to = ntohl(from.sin_addr.s_addr);
    if (!_allowed(to)) return;  // never answer anything outside the test ranges
    const int64_t now = _now_ms();
    // Old entries are cleared on each request, so the map holds no more than the requests of about
    // the last half second.
    for (auto it = slp_seen_.begin(); it != slp_seen_.end();) {
        it = now - it->second > SLP_REPEAT_MS ? slp_seen_.erase(it) : std::next(it);
    }
    const std::string key = _printf("%s:%u/%u/", _ipv4_text(to).c_str(), ntohs(from.sin_port),
                                    static_cast<unsigned>(xid)) +
                            type;
    // emplace fails when the same sender, port, request number and type are already listed, which
    // means this request has been answered.
    if (!slp_seen_.emplace(key, now).second) return;

    for (const auto& [ip, unit] : units_) {
        const uint32_t own = *_parse_ipv4(ip);
        // A loopback address means nothing to another host, so units there do not announce
        // themselves.
        if (!unit->slp || _loopback(own)) continue;
        if (unit->info->has_port && !unit->listening) continue;  // a stopped unit is silent
        const bool console = unit->info->kind == Kind::Console;
        // A console has no port to connect to, so its URL names the cid; the other kinds give
        // address and port.
        const std::string url =
            console ? "service:acn.esta:///" + unit->cid : "service:shure://" + ip + ":2202";
        const std::string attrs = "(acn-fctn=" + unit->model + "),(acn-uacn=" + unit->device_id +
                                  "),(cid=" + unit->cid + ")";
        // The reply header: version 2, function 2, then zeros for the total length and the
        // extension offset, which are filled in at the end when the sizes are known. The request
        // number is copied so the host can match the reply, followed by the language "en".
        std::vector<uint8_t> out = {2,
                                    2,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(xid >> 8),
                                    static_cast<uint8_t>(xid),
                                    0,
                                    2,
                                    'e',
                                    'n'};
        const auto put16 = [&](std::size_t v) {
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        };
        const auto put_text = [&](const std::string& s) {
            out.insert(out.end(), s.begin(), s.end());
        };
        put16(0);  // error code
        put16(1);  // one URL entry
        out.push_back(0);
        put16(0xFFFF);  // lifetime
        put16(url.size());
        put_text(url);
        out.push_back(0);  // no authentication blocks
        // Where the extension starts, kept for the offset field in the header.
        const std::size_t extension = out.size();
        put16(0x0002);  // attribute list extension
        out.insert(out.end(), {0, 0, 0});
        // The extension repeats the URL so that the attributes can be matched to their entry.
        put16(url.size());
        put_text(url);
        put16(attrs.size());
        put_text(attrs);
        out.push_back(0);
        // Lengths and offsets take three bytes, highest first: 300 bytes are 0x00012C and are
        // written as 0, 1, 44.
        out[2] = static_cast<uint8_t>(out.size() >> 16);
        out[3] = static_cast<uint8_t>(out.size() >> 8);
        out[4] = static_cast<uint8_t>(out.size());
        out[7] = static_cast<uint8_t>(extension >> 16);
        out[8] = static_cast<uint8_t>(extension >> 8);
        out[9] = static_cast<uint8_t>(extension);

        // Each reply gets a socket of its own, bound to the unit's address, because the host sees
        // the source address of the datagram. The port is left to the kernel. A unit whose socket
        // or bind fails is passed over, and the others still answer.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const sockaddr_in local = _sockaddr(own, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            ::sendto(fd, out.data(), out.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------------
// Command line.

void _usage() {
    std::fprintf(
        stderr,
        "usage: shure-sim [--control-port N] [--seed S] [--rate-floor-ms M] [--units FILE]\n"
        "                 [--bulk KIND BASEIP COUNT]... [--unlisted-addresses]\n"
        "Kinds: ULXD4Q AD4Q SLXD4 P10T SBC220 ADTD CONSOLE. Commands on stdin or the\n"
        "control port (127.0.0.1); see tests/sim/README.md.\n");
}

std::optional<Options> _parse_args(int argc, char** argv) {
    Options options;
    const auto number = [](const char* text) -> std::optional<long> { return _number(text); };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option at the end of the line without its value matches no branch and falls through
        // to the usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--control-port" && has_value) {
            const std::optional<long> port = number(argv[++i]);
            if (!port || *port < 0 || *port > 65535) return std::nullopt;
            options.control_port = static_cast<int>(*port);
        } else if (arg == "--seed" && has_value) {
            const std::optional<long> seed = number(argv[++i]);
            if (!seed) return std::nullopt;
            // A negative seed is accepted and wraps to a large unsigned number, which is as good a
            // seed as any other.
            options.seed = static_cast<uint64_t>(*seed);
        } else if (arg == "--rate-floor-ms" && has_value) {
            const std::optional<long> ms = number(argv[++i]);
            if (!ms || *ms < 1 || *ms > RATE_MAX_MS) return std::nullopt;
            options.rate_floor_ms = *ms;
        } else if (arg == "--unlisted-addresses") {
            options.unlisted_addresses = true;
        } else if (arg == "--units" && has_value) {
            options.units_file = argv[++i];
        } else if (arg == "--bulk" && i + 3 < argc) {
            // Checks that the count is a number and nothing more. Kind, base address and range are
            // checked in _setup, where a message can name the faulty entry.
            const std::optional<long> count = number(argv[i + 3]);
            if (!count) return std::nullopt;
            options.bulk.push_back({argv[i + 1], argv[i + 2], static_cast<int>(*count)});
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace
}  // namespace qv::sim

int main(int argc, char** argv) {
    std::optional<qv::sim::Options> options = qv::sim::_parse_args(argc, argv);
    // Exit code 2 marks a wrong command line; failures during set-up or the run give 1.
    if (!options) {
        qv::sim::_usage();
        return 2;
    }
    try {
        // The simulator lives inside the try block, so an exception destroys it before the handler
        // runs, and its destructor takes back the added addresses.
        qv::sim::Sim sim(std::move(*options));
        return sim.run();
    } catch (...) {
        qv::sim::_report_failure("main");
        return 1;
    }
}
