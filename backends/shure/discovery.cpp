// backends/shure/discovery.cpp: how the Shure backend learns which units exist: the remembered
// list, configured addresses, the /24 sweep on the control port, the SLP multicast probe, and
// the one merge step they all feed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "platform/net.hpp"
#include "server/dbglog.hpp"
#include "server/stores.hpp"
#include "server/text.hpp"

namespace qv::backends::shure {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Matched as substrings of the upper-cased model by _hidden_model, so a longer name that contains
// one of these is hidden too. A match makes _merge put the address in the hidden set instead of
// the device map, and load_cache drops such entries.
constexpr std::array<std::string_view, 7> HIDDEN_MODELS = {
    "ADTQ", "ADTD", "AD8C", "AD610", "ADXR", "SBC441", "SOFTWARE_UPDATE_UTILITY"};
// The models a sweep guesses; any other result at the address is better information.
constexpr std::array<std::string_view, 4> SWEEP_DEFAULTS = {
    "ULXD4", "Shure Receiver", "Shure Device", "Shure Receiver (Auto)"};
// Model beginnings that mark Shure gear on their own (compared upper-cased).
constexpr std::array<std::string_view, 15> SHURE_STARTS = {"SHURE", "ULX",  "QLX", "SLX", "BLX",
                                                           "GLX",   "ADX",  "AXT", "U4",  "PSM",
                                                           "SBC",   "SBRC", "MXW", "ANI", "MXA"};

// Used by _subnets_from when no local address yields a usable /24. Each entry is three octets
// without a trailing dot, because scan_subnet appends "." and the host number itself.
constexpr std::array<const char*, 2> FALLBACK_SUBNETS = {"10.10.16", "192.168.40"};
constexpr const char* LAKE_IP_DEFAULT = "192.168.0.10";
constexpr int CIDR_MIN_PREFIX = 16;  // larger blocks are refused rather than listed

// MODEL is asked for last because _read_check_answer stops reading once the MODEL line is
// complete. A request added after it could have its answer cut off.
constexpr std::string_view CHECK_REQUEST =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n";
constexpr std::size_t CHECK_REPLY_MAX_BYTES = 2048;
// Upper limit of one poll in the SLP listening loop. It bounds how long the loop can go without
// looking at polling_ again, so a stop takes effect within about half a second.
constexpr double SLP_WAIT_S = 0.5;
constexpr int DEFERRED_CHECKERS = 16;
// 32 hexadecimal digits plus 4 dashes.
constexpr std::size_t UUID_CHARS = 36;

// Prints one console line with the backend's tag. Control characters (from device text)
// are shown as "?".
void _say(std::string line) {
    for (char& c : line) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // compare below 0x20 and turn into "?". Replacing line breaks keeps a device name from
        // splitting one log line into several.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    std::printf("[ShureClient] %s\n", line.c_str());
    std::fflush(stdout);
}

std::string _error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

bool _contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Whole-text, case-sensitive comparison, unlike _contains. Callers that want blanks or letter case
// ignored must normalise the text first.
template <std::size_t N>
bool _one_of(std::string_view text, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Returns the four octets of a dotted IPv4 text, or nothing.
std::optional<std::array<unsigned, 4>> _octets(std::string_view ip) {
    in_addr address{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // It accepts just the full four-part decimal form, so "10.0.1" or text with blanks around it
    // gives nothing.
    const std::string text(ip);
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    const std::uint32_t host = ntohl(address.s_addr);
    return std::array<unsigned, 4>{host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                                   host & 0xFF};
}

bool _link_local(std::string_view ip) { return ip.starts_with("169.254."); }

// Returns the /24 of an address ("10.0.1" for 10.0.1.7), or nothing when it is no address.
std::optional<std::string> _slash24(std::string_view ip) {
    const auto octets = _octets(ip);
    if (!octets) return std::nullopt;
    return std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
           std::to_string((*octets)[2]);
}

// Returns the bytes of `raw` that are ASCII (a device's text with the rest dropped).
std::string _ascii(std::string_view raw) {
    // Dropping the bytes from 0x80 up leaves text that is valid UTF-8 whatever the device sent,
    // and later searches and case changes work on plain single-byte characters.
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    }
    return out;
}

// Bay count of a charger as the sweep and the connection guess it: SBC220 and SBC250 hold
// `plain` bays unless the ID says 2UP, 3UP or 4UP; SBC450 holds 4; anything else 8.
int _bays(std::string_view model, std::string_view device_id, int plain) {
    const std::string up_model = upper(model);
    const std::string up_id = upper(device_id);
    // Each stacked charger counts as two bays: an SBC220 whose ID contains "3UP" gives 6. Without
    // such a mark the caller's `plain` decides, which is 2 for the sweep and SLP paths and 4 for
    // _recalculate_num_bays.
    if (_contains(up_model, "SBC220") || _contains(up_model, "SBC250")) {
        if (_contains(up_id, "2UP")) return 4;
        if (_contains(up_id, "3UP")) return 6;
        if (_contains(up_id, "4UP")) return 8;
        return plain;
    }
    if (_contains(up_model, "SBC450")) return 4;
    return DEFAULT_BAYS;
}

// ---- Sockets: every operation has a time-out. ----

// Owns a socket descriptor.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    // The moved-from socket is left with -1, so exactly one of the two destructors closes the
    // descriptor.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Assigning over an open socket would have to close the old descriptor first; with assignment
    // deleted that case cannot arise. Copying is ruled out as well, since a class with a declared
    // move operation gets no implicit copy.
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Rounds to the nearest millisecond: 0.0006 s becomes 1, 0.0004 s becomes 0. Negative input gives
// 0, because poll() takes a negative time-out as "wait forever".
int _ms(double seconds) { return std::max(0, static_cast<int>(seconds * 1000.0 + 0.5)); }

// Waits until `fd` is ready for `events`; false on time-out or error.
bool _wait(int fd, short events, double timeout_s) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    // The deadline is fixed once, so a poll interrupted by signals is resumed for the remaining
    // time and does not start the full wait over.
    const auto end = Clock::now() + Seconds(timeout_s);
    for (;;) {
        const double left = Seconds(end - Clock::now()).count();
        // With no time left this still polls once with a zero time-out, so data that has already
        // arrived is reported even when the caller passes 0 or a negative time.
        const int ready = ::poll(&entry, 1, _ms(std::max(0.0, left)));
        // A positive result also covers error and hang-up conditions, not just the requested
        // event. Callers therefore have to look at the outcome themselves, as _connect does with
        // SO_ERROR and _read_check_answer with the result of recv.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

sockaddr_in _endpoint(const std::string& ip, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // AF_UNSPEC marks text that is no IPv4 address. _connect tests for it; the SLP probe passes
    // constants and does not.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) address.sin_family = AF_UNSPEC;
    return address;
}

// Returns a connected, non-blocking TCP socket, or an empty one when the address is no IPv4
// text, the connection is refused or it takes longer than `timeout_s`.
Socket _connect(const std::string& ip, unsigned short port, double timeout_s) {
    const sockaddr_in address = _endpoint(ip, port);
    if (address.sin_family != AF_INET) return Socket();
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return Socket();
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return sock;
    }
    // On a non-blocking socket EINPROGRESS is the normal answer and means the handshake is under
    // way. The wait for POLLOUT is what enforces the time-out, far below the system's own connect
    // limit.
    if (errno != EINPROGRESS || !_wait(sock.fd(), POLLOUT, timeout_s)) return Socket();
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection makes the socket writable too, so POLLOUT says just that the attempt
    // has ended. SO_ERROR tells whether it ended in success.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return Socket();
    }
    return sock;
}

// True when a TCP connection to the port succeeds within the time-out (closed at once).
bool _port_open(const std::string& ip, unsigned short port = SHURE_PORT,
                double timeout_s = PORT_CHECK_TIMEOUT_S) {
    // The temporary Socket is destroyed at the end of this statement, which closes the connection
    // before the result is returned.
    return static_cast<bool>(_connect(ip, port, timeout_s));
}

// Writes all of `data` within the time-out; false when it could not.
bool _send_all(int fd, std::string_view data, double timeout_s) {
    // One deadline covers the whole of `data`, however many partial sends it takes.
    const auto end = Clock::now() + Seconds(timeout_s);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
        // SIGPIPE signal would by default end the whole process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full: wait for room with whatever time is left. A deadline
            // already passed gives a negative value, which _wait treats as zero, so this ends in
            // false and cannot loop forever.
            if (!_wait(fd, POLLOUT, Seconds(end - Clock::now()).count())) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads once, at most `max_bytes`, waiting at most `timeout_s`; "" when nothing came.
// Reads a unit's answer to CHECK_REQUEST: until the MODEL line has come in whole, the peer
// closes, `max_bytes` or the time-out. A unit may send its three lines in separate segments;
// one read could end before MODEL and have the unit guessed as another model.
std::string _read_check_answer(int fd, std::size_t max_bytes, double timeout_s) {
    std::string data;
    // The time-out applies to the whole answer, so a unit that sends a few bytes at a time cannot
    // hold a sweep thread for longer than this.
    const auto end = Clock::now() + Seconds(timeout_s);
    while (data.size() < max_bytes) {
        const double left = Seconds(end - Clock::now()).count();
        if (left <= 0 || !_wait(fd, POLLIN, left)) break;
        char chunk[512];
        // The second limit keeps the total at or below `max_bytes` even when the last chunk would
        // overshoot.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max_bytes - data.size()), 0);
        // A closed peer, or an error, ends the reading but keeps what has come so far;
        // _read_check_reply fills the gaps of a partial answer.
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
        const std::size_t model = data.find("MODEL");
        // The closing ">" must come after the word: "< REP MODEL {ULX" keeps the loop reading, "<
        // REP MODEL {ULXD4} >" ends it. The search runs over all collected data, so a word split
        // between two chunks is still found.
        if (model != std::string::npos && data.find('>', model) != std::string::npos) break;
    }
    return data;
}

std::string _address_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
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
    // Gathered in order of source and allowed to hold duplicates and unusable addresses;
    // _subnets_from filters them. It keeps first-seen order, so the adapters' own networks are
    // swept first.
    std::vector<std::string> ips;
    for (const platform::Adapter& adapter : platform::_local_ifaces()) ips.push_back(adapter.ip);
    try {
        for (std::string& ip : _host_addresses()) ips.push_back(std::move(ip));
    } catch (...) {
        dbg("host addresses");
    }
    const char* lake = std::getenv("LAKE_IP");
    // An unset LAKE_IP and one holding just blanks are treated alike: both fall back to the
    // default address.
    const std::string_view lake_text = lake != nullptr ? trim(lake) : std::string_view();
    const std::string lake_ip(lake_text.empty() ? std::string_view(LAKE_IP_DEFAULT) : lake_text);
    for (const auto& [ip, port] :
         {std::pair<std::string, unsigned short>{lake_ip, 1},
          std::pair<std::string, unsigned short>{platform::PUBLIC_ROUTE_IP, 80}}) {
        try {
            // What counts is the local address the system would use to reach `ip`, which reveals
            // the network behind that route. An empty result adds nothing.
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
        // Duplicates have to go because the probe joins the group and sends both requests once per
        // address in this list. Link-local addresses stay here, while _subnets_from drops them
        // from the sweep.
        if (_allowed_ip(ip) && std::find(ips.begin(), ips.end(), ip) == ips.end()) {
            ips.push_back(std::move(ip));
        }
    }
    return ips;
}

// ---- Reading what units answer. ----

// Returns the trimmed text in braces after the first `key` that has braces after it.
std::optional<std::string> _braced(std::string_view text, std::string_view key) {
    // Skips occurrences of the key that are not followed by a complete "{...}". For "< REP
    // DEVICE_NAME {Rack 1  } >" and key DEVICE_NAME the result is "Rack 1". Empty braces give an
    // empty string, which is not the same as nothing, so callers test for both.
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        std::size_t open = at + key.size();
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
        if (open >= text.size() || text[open] != '{') continue;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) continue;
        return std::string(trim(text.substr(open + 1, close - open - 1)));
    }
    return std::nullopt;
}

// Returns the word (up to a blank or ">") after the first `key` followed by blanks and a word.
std::optional<std::string> _word_after(std::string_view text, std::string_view key) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + 1)) {
        std::size_t start = at + key.size();
        // A blank must follow the key directly, so "DEVICE_NAME" does not match inside a longer
        // word such as "DEVICE_NAMES".
        if (start >= text.size() || !std::isspace(static_cast<unsigned char>(text[start]))) {
            continue;
        }
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
            ++start;
        }
        std::size_t end = start;
        while (end < text.size() && text[end] != '>' &&
               !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // In "DEVICE_NAME >" the word after the blanks is empty, so the search moves on to the
        // next occurrence of the key.
        if (end > start) return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

// Reads a unit's answer to CHECK_REQUEST.
Found _read_check_reply(const std::string& ip, std::string_view text) {
    Found found{.ip = ip};
    // Braces are tried first because a braced name may contain blanks; the single-word form would
    // cut "{Rack 1}" to "{Rack". The word form serves answers without braces.
    std::optional<std::string> name = _braced(text, "DEVICE_NAME");
    if (!name) name = _word_after(text, "DEVICE_NAME");
    const std::string device_name = name && !name->empty() ? *name : std::string(MODEL_UNKNOWN);
    const std::optional<std::string> model = _braced(text, "MODEL");
    if (model && !model->empty()) {
        found.model = *model;
    } else {
        // No model in the answer: a name that hints at an in-ear system gives P10T, and anything
        // else gives the sweep's default. That default counts as a guess for _merge and
        // _generic_model, so a real model found later replaces it.
        const std::string up_name = upper(device_name);
        const bool iem =
            _contains(up_name, "P10T") || _contains(up_name, "P10R") || _contains(up_name, "IEM");
        found.model = iem ? "P10T" : std::string(MODEL_SWEEP_DEFAULT);
    }
    const std::optional<std::string> id = _braced(text, "DEVICE_ID");
    // The ID falls back to the name, and the name to MODEL_UNKNOWN. An entirely empty reply
    // therefore still yields a complete Found, with placeholders that _merge will not write over
    // better values.
    found.device_id = id && !id->empty() ? *id : device_name;
    found.num_bays = _bays(found.model, found.device_id, 2);
    return found;
}

// What an SLP reply says; a field the reply lacks stays empty.
struct SlpFields {
    std::string model;
    std::string device_id;
    std::string cid;
};

// Returns the text after `key` up to ")", "," or a control character, trimmed.
std::string _slp_field(std::string_view text, std::string_view key) {
    // Looks at the first occurrence of the key alone. "(acn-uacn=Rack 1),(" with key "acn-uacn="
    // gives "Rack 1", since the value ends at the closing bracket.
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    std::size_t end = at + key.size();
    while (end < text.size() && text[end] != ')' && text[end] != ',' &&
           static_cast<unsigned char>(text[end]) >= 0x20) {
        ++end;
    }
    return std::string(trim(text.substr(at + key.size(), end - at - key.size())));
}

bool _hex_or_dash(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

// True when a UUID (8-4-4-4-12 hexadecimal digits) starts at `at`.
bool _uuid_at(std::string_view text, std::size_t at) {
    // Checked before the loop, so text[at + i] stays in range for all 36 positions.
    if (at + UUID_CHARS > text.size()) return false;
    for (std::size_t i = 0; i < UUID_CHARS; ++i) {
        const char c = text[at + i];
        // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 =
        // 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Finds the unit's identifier in two passes. First it takes the 36 characters after a "cid=" when
// all are hexadecimal digits or dashes, wherever the dashes stand; failing that, the first
// strictly formed UUID anywhere in the text. The result is upper-cased so that one identifier is
// always stored in one spelling, and is empty when neither pass finds anything.
std::string _slp_cid(std::string_view text) {
    std::string cid;
    for (std::size_t at = text.find("cid="); at != std::string_view::npos && cid.empty();
         at = text.find("cid=", at + 1)) {
        const std::string_view rest = text.substr(at + 4);
        if (rest.size() >= UUID_CHARS &&
            std::all_of(rest.begin(), rest.begin() + UUID_CHARS, _hex_or_dash)) {
            cid = rest.substr(0, UUID_CHARS);
        }
    }
    for (std::size_t at = 0; cid.empty() && at + UUID_CHARS <= text.size(); ++at) {
        if (_uuid_at(text, at)) cid = text.substr(at, UUID_CHARS);
    }
    return upper(cid);
}

SlpFields _read_slp(std::string_view text) {
    SlpFields fields;
    const std::string model = _slp_field(text, "acn-fctn=");
    const std::string up = upper(model);
    // PSM1000 is stored under the same name, P10T, that _read_check_reply uses, so both ways of
    // finding such a unit agree on its model.
    if (_contains(up, "PSM1000") || _contains(up, "P10T")) {
        fields.model = "P10T";
    } else if (_contains(up, "AD4Q")) {
        fields.model = "AD4Q";
    } else if (up.ends_with("_RX") || up.ends_with("_TX")) {
        // The suffix is tested on the upper-cased copy but cut from the original, which keeps the
        // unit's own letter case: "ULXD4_RX" has 8 characters, and the first 5 leave "ULXD4".
        fields.model = model.substr(0, model.size() - 3);
    } else {
        fields.model = model;
    }
    fields.device_id = _slp_field(text, "acn-uacn=");
    fields.cid = _slp_cid(text);
    return fields;
}

// ---- Address entries. ----

// Reads a whole number of at most nine digits (no sign); nothing for other text.
std::optional<unsigned> _number(std::string_view digits) {
    // Requiring a digit first rejects signs and leading blanks. Nine digits at most means a value
    // up to 999,999,999, which fits an unsigned int; range checks for octets and prefixes are left
    // to the callers.
    if (digits.empty() || digits.size() > 9 ||
        !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        return std::nullopt;
    }
    const std::optional<long long> value = parse_int(digits, 0, 999999999);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

// Reads "n-m" (swapped when reversed, the upper end capped at 255); nothing for other text.
std::optional<std::pair<unsigned, unsigned>> _dash_range(std::string_view part) {
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> low = _number(part.substr(0, dash));
    const std::optional<unsigned> high = _number(part.substr(dash + 1));
    if (!low || !high) return std::nullopt;
    // "20-10" becomes 10 to 20, and "250-300" becomes 250 to 255.
    return std::pair{std::min(*low, *high), std::min(std::max(*low, *high), 255u)};
}

// Says that `entry` names more addresses than the configured list may still take.
void _say_too_many(const std::string& entry, std::uint64_t count, std::size_t left) {
    std::printf(
        "[IP Parse] %s names %llu addresses, more than the %zu left of the %zu that "
        "SHURE_IPS may name in all: skipped\n",
        entry.c_str(), static_cast<unsigned long long>(count), left, MAX_CONFIGURED_ADDRESSES);
    std::fflush(stdout);
}

// Returns the host addresses of a CIDR block (host bits allowed); nothing, after saying why,
// when the entry cannot be read as one; an empty list, after saying so, when it names more
// than `left` addresses.
std::optional<std::vector<std::string>> _cidr_hosts(const std::string& entry, std::size_t left) {
    // The caller must have found a "/" in the entry, as parse_ip_ranges does. The prefix length is
    // whatever follows the first one.
    const std::size_t slash = entry.find('/');
    const std::optional<std::array<unsigned, 4>> octets = _octets(entry.substr(0, slash));
    const std::optional<unsigned> bits = _number(std::string_view(entry).substr(slash + 1));
    // The order of the tests matters: `bits` is read only after it is known to hold a value, and
    // the first failed test supplies the message.
    const char* error = !octets                   ? "not an IPv4 address"
                        : !bits || *bits > 32     ? "bad prefix length"
                        : *bits < CIDR_MIN_PREFIX ? "block larger than /16"
                                                  : nullptr;
    if (error != nullptr) {
        std::printf("[IP Parse] CIDR parsing error for %s: %s\n", entry.c_str(), error);
        std::fflush(stdout);
        return std::nullopt;
    }
    const auto [a, b, c, d] = *octets;
    // The shift is 16 at most, because shorter prefixes were refused above. A /0 would shift a
    // 32-bit value by 32, which is undefined.
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - *bits);  // bits >= 16
    const std::uint32_t network = ((a << 24) | (b << 16) | (c << 8) | d) & mask;
    const std::uint32_t broadcast = network | ~mask;
    // Every address but the network and broadcast ones; /31 and /32 keep all of theirs.
    const std::uint32_t first = *bits >= 31 ? network : network + 1;
    const std::uint32_t last = *bits >= 31 ? broadcast : broadcast - 1;
    const std::uint64_t count = std::uint64_t{last} - first + 1;
    if (count > left) {
        _say_too_many(entry, count, left);
        // An empty list means "understood and already reported", so parse_ip_ranges goes on to the
        // next entry. Returning nothing would make it try the other forms and report the entry a
        // second time.
        return std::vector<std::string>{};
    }
    std::vector<std::string> ips;
    for (std::uint64_t host = first; host <= last; ++host) {
        ips.push_back(_address_text(in_addr{.s_addr = htonl(static_cast<std::uint32_t>(host))}));
    }
    return ips;
}

// Expands a.b.c-d.e-f and a.b.c.d-e; nothing for any other text; an empty list, after saying
// so, when it names more than `left` addresses.
std::optional<std::vector<std::string>> _dash_hosts(std::string_view entry, std::size_t left) {
    // `entry` is eaten up by the splitting below, so the full text is kept here for the message.
    const std::string text(entry);
    std::vector<std::string_view> parts;
    for (std::size_t dot = entry.find('.'); dot != std::string_view::npos; dot = entry.find('.')) {
        parts.push_back(entry.substr(0, dot));
        entry.remove_prefix(dot + 1);
    }
    parts.push_back(entry);
    if (parts.size() != 4) return std::nullopt;
    const std::optional<unsigned> a = _number(parts[0]);
    const std::optional<unsigned> b = _number(parts[1]);
    std::optional<std::pair<unsigned, unsigned>> third = _dash_range(parts[2]);
    const std::optional<std::pair<unsigned, unsigned>> fourth = _dash_range(parts[3]);
    if (!third) {
        const std::optional<unsigned> c = _number(parts[2]);
        if (c && *c <= 255) third = std::pair{*c, *c};
    }
    if (!a || !b || *a > 255 || *b > 255 || !third || !fourth) return std::nullopt;
    const std::uint64_t count =
        std::uint64_t{third->second - third->first + 1} * (fourth->second - fourth->first + 1);
    if (count > left) {
        _say_too_many(text, count, left);
        return std::vector<std::string>{};
    }
    const std::string head = std::to_string(*a) + "." + std::to_string(*b) + ".";
    std::vector<std::string> ips;
    for (unsigned x = third->first; x <= third->second; ++x) {
        for (unsigned y = fourth->first; y <= fourth->second; ++y) {
            ips.push_back(head + std::to_string(x) + "." + std::to_string(y));
        }
    }
    return ips;
}

// Merges one found unit into the device map (the caller holds the client's lock).
void _merge(std::map<std::string, ShureDevice>& devices, std::vector<std::string>& order,
            std::set<std::string>& hidden, const Found& found) {
    if (!_allowed_ip(found.ip) || hidden.contains(found.ip)) return;
    // Once an address has shown a hidden model it is remembered in `hidden`, and the test above
    // ignores later results from it, even those that carry another model or a guess.
    if (_hidden_model(found.model)) {
        hidden.insert(found.ip);
        return;
    }
    // try_emplace leaves an existing device untouched and tells which case applies: a new entry
    // takes over all the fields, while a known one is updated field by field under the rules
    // below.
    const auto [it, added] = devices.try_emplace(found.ip);
    ShureDevice& device = it->second;
    if (added) {
        device.ip = found.ip;
        device.model = found.model;
        device.device_id = found.device_id;
        device.cid = found.cid;
        device.num_bays = found.num_bays;
        device.num_bays_locked = found.num_bays_locked;
        // `order` keeps the sequence in which units became known and must hold each address once,
        // since save_cache and the list of active devices walk it.
        if (std::find(order.begin(), order.end(), found.ip) == order.end()) {
            order.push_back(found.ip);
        }
    } else {
        // A real model is never replaced by a guess.
        if (!found.model.empty() &&
            (!_generic_model(found.model) || _generic_model(device.model))) {
            device.model = found.model;
        }
        // Placeholder IDs are what a silent or terse unit leaves behind; they must not overwrite
        // an ID learned earlier.
        if (!found.device_id.empty() && found.device_id != ID_RECEIVER &&
            found.device_id != MODEL_UNKNOWN) {
            device.device_id = found.device_id;
        }
        if (!found.cid.empty()) device.cid = found.cid;
        // A locked count is one derived from a recognised charger model, and it wins over whatever
        // is stored. An unlocked count is accepted only together with a real model, and never over
        // a locked one, so a sweep's guess cannot change a charger's bays.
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
    // `width` must be above zero, or `first` would never advance. With count 600 and width 254 the
    // batches are 0-253, 254-507 and 508-599.
    for (std::size_t first = 0; first < count; first += width) {
        {
            std::vector<std::jthread> workers;
            for (std::size_t i = first; i < std::min(count, first + width); ++i) {
                // `i` is copied because the loop changes it while the threads run. `check` may be
                // captured by reference, since the batch is joined before this function moves on.
                workers.emplace_back([&check, i] {
                    try {
                        check(i);
                    } catch (...) {
                        // An exception that left the thread's function would end the whole
                        // program, so one failed check is logged and the others go on.
                        dbg("check");
                    }
                });
            }
        }  // joins the batch
        // The test comes after the batch, so the first batch runs even when stopping has already
        // been asked for, and no pause follows the last one.
        if (stop() || first + width >= count) break;
        if (pause_s > 0) std::this_thread::sleep_for(Seconds(pause_s));
    }
}

}  // namespace

// ---- Model and address rules. ----

bool _hidden_model(std::string_view model) {
    const std::string up = upper(model);
    return std::any_of(HIDDEN_MODELS.begin(), HIDDEN_MODELS.end(),
                       [&](std::string_view hidden) { return _contains(up, hidden); });
}

bool _placeholder_name(std::string_view text) { return _one_of(trim(text), PLACEHOLDER_NAMES); }

bool _generic_model(std::string_view model) {
    return _one_of(model, PLACEHOLDER_NAMES) || model == MODEL_SWEEP_DEFAULT;
}

// Decides whether an SLP reply counts at once or must first show an open control port, and whether
// a remembered device is loaded. Blanks around the text and letter case are ignored.
bool _looks_shure(std::string_view model) {
    const std::string up = upper(trim(model));
    auto digit_at = [&](std::size_t i) {
        return i < up.size() && std::isdigit(static_cast<unsigned char>(up[i]));
    };
    for (std::string_view start : SHURE_STARTS) {
        if (up.starts_with(start)) return true;
    }
    // These two-letter beginnings are too common alone, so a digit must follow: "AD4Q" passes,
    // "ADMIN" does not.
    if ((up.starts_with("AD") || up.starts_with("UR") || up.starts_with("SB")) && digit_at(2)) {
        return true;
    }
    if (up.starts_with("P") && digit_at(1)) {  // P10T, P9RA: P, digits, then T or R
        std::size_t i = 1;
        while (digit_at(i)) ++i;
        // For "P10T" the index stops at 3 on the "T" and the model passes. "P300" runs out of
        // characters and "P16X" ends on another letter, so both fail.
        return i < up.size() && (up[i] == 'T' || up[i] == 'R');
    }
    return false;
}

// In _accept a match lets the SLP result replace what the sweep stored for the address. SBC and
// SBRC must be in capitals, while CHARGER matches in any letter case.
bool _charger_model(std::string_view model) {
    return _contains(model, "SBC") || _contains(model, "SBRC") ||
           _contains(upper(model), "CHARGER");
}

bool _allowed_ip(std::string_view ip) {
    const auto octets = _octets(trim(ip));
    if (!octets) return false;
    const unsigned a = (*octets)[0];
    const unsigned b = (*octets)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
}

std::vector<std::string> parse_ip_ranges(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& raw : entries) {
        const std::string entry(trim(raw));
        if (entry.empty()) continue;
        // `left` is measured before duplicates are removed, so an entry that repeats addresses
        // already listed still counts in full against the limit. The inner min keeps the unsigned
        // subtraction from wrapping.
        const std::size_t left =
            MAX_CONFIGURED_ADDRESSES - std::min(out.size(), MAX_CONFIGURED_ADDRESSES);
        std::optional<std::vector<std::string>> ips;
        if (_contains(entry, "/")) ips = _cidr_hosts(entry, left);
        // The forms are tried from the most to the least specific, and each reader returns nothing
        // when the entry is not its own. A plain address comes last because it needs no expansion.
        if (!ips) ips = _dash_hosts(entry, left);
        if (!ips && _octets(entry)) ips = std::vector<std::string>{entry};
        if (!ips) {
            std::printf("[IP Parse] Not an address, range or block, skipped: %s\n", entry.c_str());
            std::fflush(stdout);
            continue;
        }
        if (ips->size() > left) {  // single addresses once the list is full
            _say_too_many(entry, ips->size(), left);
            continue;
        }
        for (std::string& ip : *ips) {
            // First occurrence wins, so the output follows the order of the entries even where
            // ranges overlap.
            if (seen.insert(ip).second) out.push_back(std::move(ip));
        }
    }
    return out;
}

std::vector<std::string> _subnets_from(const std::vector<std::string>& local_ips) {
    std::vector<std::string> subnets;
    for (const std::string& ip : local_ips) {
        // Link-local is excluded although _allowed_ip admits it, so a 169.254 adapter address
        // alone leads to the fallback networks.
        if (_link_local(ip) || !_allowed_ip(ip)) continue;
        std::optional<std::string> subnet = _slash24(ip);
        if (subnet && std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
            subnets.push_back(std::move(*subnet));
        }
    }
    if (subnets.empty()) subnets.assign(FALLBACK_SUBNETS.begin(), FALLBACK_SUBNETS.end());
    return subnets;
}

std::vector<std::string> _add_known_subnets(std::vector<std::string> subnets,
                                            const std::vector<std::string>& known) {
    for (const std::string& ip : known) {
        if (!_allowed_ip(ip)) continue;
        std::optional<std::string> subnet = _slash24(ip);
        if (subnet && std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
            subnets.push_back(std::move(*subnet));
        }
    }
    return subnets;
}

// True when some known address lies in a /24 that the last automatic sweep did not cover. Text
// that is no address is ignored.
bool _unswept(const std::set<std::string>& swept, const std::vector<std::string>& known) {
    return std::any_of(known.begin(), known.end(), [&](const std::string& ip) {
        const std::optional<std::string> subnet = _slash24(ip);
        return subnet && !swept.contains(*subnet);
    });
}

// ---- The client's discovery. ----

void ShureClient::_publish(const Found& found) {
    // Takes the lock itself, so _check_ip and _accept call it after leaving their own locked
    // blocks. Publishing at once makes a unit visible while the pass is still running.
    const std::scoped_lock hold(lock_);
    _merge(devices_, order_, hidden_ips_, found);
}

void ShureClient::_recalculate_num_bays(ShureDevice& device) {
    // A locked count came from a recognised charger or the remembered list and must survive a
    // recalculation.
    if (device.num_bays_locked) return;
    device.num_bays = _bays(device.model, device.device_id, 4);
}

// Runs one whole discovery pass: picks the targets, sweeps them while the SLP probe listens on its
// own thread, merges both sets of results and saves the list. With configured addresses only those
// are swept; otherwise each detected or known /24 is.
void ShureClient::scan_subnet() {
    if (!platform::live_network_allowed()) return;  // a test outside the isolated network
    // The exchange tests and sets in one step, so of two simultaneous callers one runs the pass
    // and the other returns at once.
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
                // Single configured addresses get a placeholder device straight away, so they are
                // listed before they answer. Ranges and blocks do not, as that would list every
                // address they span. Known and hidden units are left alone.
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
            // Remembered so that _unswept_gear can later tell whether a known unit lies outside
            // the networks this pass covered.
            swept_ = std::set<std::string>(subnets.begin(), subnets.end());
        }
        for (const std::string& subnet : subnets) {
            // Leaves out .0 and .255, the network and broadcast addresses of a /24.
            for (int host = 1; host <= 254; ++host) {
                targets.push_back(subnet + "." + std::to_string(host));
            }
        }
        _say("Dynamic local subnets to scan (" + std::to_string(subnets.size()) +
             "): " + join(subnets, ", "));
    }

    _say("Starting scan on port 2202 and multicast SLP...");
    // Declared before the probe thread, which holds a reference to it, so it outlives that thread.
    std::map<std::string, Found> results;  // guarded by lock_
    {
        std::jthread probe([this, &results] {
            try {
                _run_mcast_probe(results);
            } catch (...) {
                dbg("probe");
            }
        });
        // The sweep runs on this thread's batches while the probe listens, and either may reach an
        // address first. The rules in _check_ip and _accept give a sensible entry in both orders.
        _in_batches(
            targets.size(), SWEEP_WORKERS, SWEEP_BATCH_PAUSE_S,
            [&](std::size_t i) { _check_ip(targets[i], results); }, stopping);
    }  // waits for the probe

    std::vector<std::string> active;
    {
        const std::scoped_lock hold(lock_);
        // Flags are cleared and the pass's results merged under one lock, so no reader sees the
        // list half reset. Units that did not answer keep their entry but stay marked as not
        // discovered, which the periodic loop counts as a miss.
        for (auto& [ip, device] : devices_) device.discovered = false;
        for (const auto& [ip, found] : results) _merge(devices_, order_, hidden_ips_, found);
        for (const std::string& ip : order_) {
            const auto it = devices_.find(ip);
            if (it != devices_.end() && it->second.discovered) active.push_back(ip);
        }
    }
    scanning_ = false;
    _say("Scan completed. Active devices: " + join(active, ", "));
    // Called after the locked block has closed, because save_cache takes the lock itself.
    save_cache();
}

void ShureClient::_check_ip(const std::string& ip, std::map<std::string, Found>& results) {
    const Socket sock = _connect(ip, SHURE_PORT, PORT_CHECK_TIMEOUT_S);
    if (!sock) return;  // refused or silent: no unit here
    // Whatever answers on the control port is taken for a unit, even when it says nothing.
    std::string reply;
    if (_send_all(sock.fd(), CHECK_REQUEST, PORT_CHECK_TIMEOUT_S)) {
        reply = _ascii(_read_check_answer(sock.fd(), CHECK_REPLY_MAX_BYTES, PORT_CHECK_TIMEOUT_S));
    }
    const Found found = _read_check_reply(ip, reply);
    {
        const std::scoped_lock hold(lock_);
        const auto it = results.find(ip);
        // A sweep result is stored when the address has none yet or holds just a sweep guess. An
        // SLP result with a specific model therefore stays.
        if (it == results.end() || _one_of(it->second.model, SWEEP_DEFAULTS)) results[ip] = found;
    }
    _publish(found);
    _say("Found Shure device at " + ip + " (" + found.model + " | " + found.device_id + ")");
}

void ShureClient::_accept(const Found& slp, std::map<std::string, Found>& results) {
    Found found = slp;
    const std::string up = upper(found.model);
    // Set first and withdrawn in the last branch: the count is locked for recognised chargers
    // alone. An SBC220 whose ID contains "2UP" is locked at 4, while a receiver gets the default
    // count unlocked.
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
            // SLP wins over nothing, over a sweep guess and, for chargers, over whatever is there.
            // In the other cases the stored entry stays and gains at most the identifier, which
            // the control-port check does not provide.
            results[found.ip] = found;
        } else if (!found.cid.empty() && it->second.cid.empty()) {
            it->second.cid = found.cid;
        }
        // An entry exists by now in each branch. It is copied under the lock because the sweep
        // threads may change the map as soon as the lock is released.
        merged = results[found.ip];
    }
    _publish(merged);
    _say("Discovered Shure device via SLP: " + found.ip + " (" + found.model + " | " +
         found.device_id + ")");
}

// Sends two SLP requests on each local address, listens for SLP_LISTEN_S and accepts the replies
// that identify Shure gear. Other repliers are set aside and tested on the control port once the
// socket is closed. It runs beside the sweep and shares `results` with it under lock_.
void ShureClient::_run_mcast_probe(std::map<std::string, Found>& results) {
    const bool was_polling = polling_;
    std::vector<Found> deferred;  // the first reply of each address that must prove itself
    {
        const Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        std::vector<std::string> locals;
        try {
            if (!sock) throw std::system_error(errno, std::generic_category(), "socket");
            const int one = 1;
            // This option and the next take effect at bind time, so both have to be set before the
            // bind below.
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
                    // Failing on one adapter is reported and skipped; the other addresses can
                    // still join and receive.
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
                // Selects the adapter the multicast leaves by. Without it each round would go out
                // on the system's default interface and the other networks would never see the
                // request.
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
            // Ends the probe alone. The port sweep runs on other threads and still finds units.
            return;
        }

        // Multicast is looped back to the sending computer by default, so its own requests would
        // otherwise be read as replies.
        std::set<std::string> skip(locals.begin(), locals.end());
        skip.insert("127.0.0.1");
        std::set<std::string> deferred_ips;
        const auto end = Clock::now() + Seconds(SLP_LISTEN_S);
        // Larger than the biggest possible UDP payload, so no reply is cut short.
        std::string datagram(65536, '\0');
        while (Clock::now() < end && !(was_polling && !polling_)) {
            const double left = Seconds(end - Clock::now()).count();
            if (!_wait(sock.fd(), POLLIN, std::min(SLP_WAIT_S, left))) continue;
            sockaddr_in from{};
            socklen_t from_size = sizeof from;
            // The socket itself is blocking, and poll can report data that is gone by the time it
            // is read, for instance after a failed checksum. MSG_DONTWAIT turns that case into
            // another turn of the loop.
            const ssize_t n = ::recvfrom(sock.fd(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n < 0) break;  // an unexpected receive error ends the listening early
            const std::string sender = _address_text(from.sin_addr);
            if (skip.contains(sender)) continue;
            const std::string_view bytes(datagram.data(), static_cast<std::size_t>(n));
            std::string ip;
            bool slp_reply = false;
            // In an 8-byte datagram the first four bytes are taken as the unit's address, already
            // in network order: bytes 10, 0, 1, 7 give 10.0.1.7. The unit may thus differ from the
            // sender.
            if (n == 8) {
                in_addr named{};
                std::memcpy(&named, bytes.data(), 4);
                ip = _address_text(named);
            } else if (n >= 12 && bytes[0] == 2 && bytes[1] != 1) {
                // Version 2 and not a service request (another host probing, not a unit).
                ip = sender;
                slp_reply = true;
            } else {
                continue;
            }
            const std::string text = _ascii(bytes);
            const SlpFields fields = _read_slp(text);
            const bool says_shure = _contains(lower(text), "shure");
            // A reply with neither model nor ID and no mention of Shure says nothing about the
            // device, so it is dropped and not even set aside for a port check.
            if (slp_reply && fields.model.empty() && fields.device_id.empty() && !says_shure) {
                continue;
            }
            Found found{.ip = ip,
                        .model = fields.model.empty() ? std::string(MODEL_UNKNOWN) : fields.model,
                        .device_id = fields.device_id.empty() ? std::string(MODEL_UNKNOWN)
                                                              : fields.device_id,
                        .cid = fields.cid};
            if (!_looks_shure(found.model) && !says_shure) {
                // Other gear answers SLP too (mixing consoles among it): it must show a
                // control port before it counts.
                if (deferred_ips.insert(ip).second) deferred.push_back(std::move(found));
                continue;
            }
            _accept(found, results);
        }
    }  // the socket closes here

    // Threads write neighbouring elements at the same time, which is allowed for separate chars. A
    // vector<bool> packs them into shared bytes and would make that a data race.
    std::vector<char> open(deferred.size(), 0);
    _in_batches(
        deferred.size(), DEFERRED_CHECKERS, 0.0,
        [&](std::size_t i) { open[i] = _port_open(deferred[i].ip) ? 1 : 0; },
        [&] { return was_polling && !polling_; });
    for (std::size_t i = 0; i < deferred.size(); ++i) {
        // Acceptance happens here on one thread after the checks are joined. Candidates not
        // checked because polling stopped keep their 0 and are left out.
        if (open[i] != 0) _accept(deferred[i], results);
    }
}

std::vector<std::string> ShureClient::_sweep_subnets() {
    std::vector<std::string> subnets = _detect_local_subnets();
    std::vector<std::string> known;
    {
        const std::scoped_lock hold(lock_);
        // A copy, so that the lock is not held while networks are worked out; the detection above
        // runs without it too.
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
        // The predicate is always false, so a notification or spurious wake-up does not shorten
        // the pause. It ends when the time is up or when a stop is requested.
        wake_.wait_for(hold, stop, Seconds(seconds), [] { return false; });
    };
    try {
        wait(FIRST_SCAN_AFTER_S);
        int misses = 0;
        while (!stop.stop_requested() && polling_) {
            // Starts as true so that a pass that throws counts as a miss and is repeated soon.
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
                // Evaluated after the locked block because _unswept_gear takes the lock itself.
                // With configured addresses it is skipped, since such a pass does not update
                // swept_.
                missed = missed || (automatic && _unswept_gear());
            } catch (const std::exception& error) {
                _say(std::string("Error in periodic scan: ") + error.what());
            } catch (...) {
                dbg("periodic scan");  // the next pass still runs
            }
            misses = missed ? misses + 1 : 0;
            // The first MISSES_BEFORE_STEADY misses in a row get the short pause; after that the
            // steady one applies, so a unit that stays switched off does not cause rapid sweeps
            // for good. One complete pass resets the count.
            wait(missed && misses <= MISSES_BEFORE_STEADY ? RESCAN_AFTER_MISS_S : RESCAN_STEADY_S);
        }
    } catch (...) {
        dbg("scan loop");
    }
}

// ---- The remembered list. ----

void ShureClient::load_cache() {
    const std::optional<Json> read = read_store(cache_path_);  // damage is moved aside and named
    if (!read) return;                                          // none yet, or unusable
    try {
        const Json& stored = *read;
        std::vector<ShureDevice> loaded;
        if (stored.is_array()) {  // the older form: a list of addresses
            for (const Json& item : stored) {
                if (!item.is_string() || !_allowed_ip(item.get<std::string>())) continue;
                // This form holds no model, so a placeholder stands in until the unit answers. The
                // model filter of the newer form does not apply here.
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
                // Applies today's rules to what was stored earlier, so entries for hidden, unknown
                // or foreign models vanish at load and are not written back by the next save.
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
                // Copied before the device is moved into the map, because the address is still
                // needed afterwards.
                const std::string ip = device.ip;
                // emplace does not overwrite, so a unit already found live keeps its fresher data.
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
        // Saves the known units in their order of discovery, including those that did not answer
        // in the last pass; a unit switched off for a while is thus not forgotten.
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
        // The disk write happens outside the lock, on a finished snapshot, so slow storage does
        // not hold up other users of the device map. A failure is reported and the pass still
        // counts as done.
        write_store(cache_path_, stored);
        _say("Saved discovered IPs to cache: " + join(ips, ", "));
    } catch (const std::exception& error) {
        _say(std::string("Error saving IP cache: ") + error.what());
    }
}

}  // namespace qv::backends::shure
