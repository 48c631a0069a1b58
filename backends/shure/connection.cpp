// backends/shure/connection.cpp: the persistent control connection to each Shure unit, the
// handling of its messages, the connection keeper, and the client's status copy, identify and
// channel-name write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "backends/levels.hpp"
#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

using Seconds = std::chrono::duration<double>;

constexpr int STOP_CHECK_MS = 100;  // socket waits look at the stop request this often
constexpr std::size_t BUFFER_KEEP_CHARS = 4096;
constexpr std::string_view SUBSCRIBE = "< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n";
constexpr std::string_view FIRST_COMMANDS =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n"
    "< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n";

enum class Kind { Charger, Transmitter, Receiver };

bool _space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool _all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Returns the words of `text`, split on white space (views into `text`).
std::vector<std::string_view> _words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && _space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !_space(text[at])) ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

// Returns `word` read as a whole number (an optional sign, then digits) within [min, max].
// Throws std::invalid_argument when it is not one or lies outside.
int _whole(std::string_view word, int min = std::numeric_limits<int>::min(),
           int max = std::numeric_limits<int>::max()) {
    const std::optional<long long> value = parse_int(word, min, max);
    if (!value) throw std::invalid_argument("number");
    return static_cast<int>(*value);
}

std::optional<int> _whole_or_none(std::string_view word) {
    const std::optional<long long> value =
        parse_int(word, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!value) return std::nullopt;  // the caller has a rule for unreadable values
    return static_cast<int>(*value);
}

// A meter word of a metering sample: three digits at most, never negative.
int _meter(std::string_view word) { return _whole(word, 0, METER_MAX); }

// Returns the trimmed text of the first brace pair in `message`, or else the trimmed text
// after `word` (a view into `message`).
std::string _braced_or_rest(std::string_view message, std::string_view word) {
    const std::size_t open = message.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = message.find('}', open + 1);
        if (close != std::string_view::npos) {
            return std::string(trim(message.substr(open + 1, close - open - 1)));
        }
    }
    const std::size_t after = static_cast<std::size_t>(word.data() - message.data()) + word.size();
    return std::string(trim(message.substr(after)));
}

Kind _kind(std::string_view model) {
    if (_charger_model(model)) return Kind::Charger;
    for (std::string_view mark : {"P10", "PSM1000", "ADTQ", "ADTD"}) {
        if (model.find(mark) != std::string_view::npos) return Kind::Transmitter;
    }
    return Kind::Receiver;
}

// Returns the highest channel (or bay) number a unit of this model has.
int _max_channel(std::string_view model) {
    switch (_kind(model)) {
        case Kind::Charger:
            return MAX_BAYS;
        case Kind::Transmitter:
            return MAX_IEM_CHANNELS;
        case Kind::Receiver:
            break;
    }
    return MAX_RECEIVER_CHANNELS;
}

// True when `ch` is a card the unit can have; says so once per unit when it is not.
bool _channel_in_range(ShureDevice& device, int ch) {
    const int most = _max_channel(device.model);
    if (ch <= most) return true;
    if (!device.said_out_of_range) {
        device.said_out_of_range = true;
        std::printf(
            "[ShureConn] %s (%s) named channel %d, beyond its %d: such messages are "
            "ignored\n",
            device.ip.c_str(), device.model.c_str(), ch, most);
        std::fflush(stdout);
    }
    return false;
}

// Returns the card of channel `ch`, created blank when the device has none yet.
ChannelCard& _card(ShureDevice& device, int ch) {
    auto [it, added] = device.channels.try_emplace(ch);
    if (added) {
        ChannelCard& card = it->second;
        card.name = "Ch " + std::to_string(ch);
        card.rf_level = 0;
        card.audio_level = 0;
        card.battery = NA;
        card.q_level = NA;
        card.online = true;
    }
    return it->second;
}

// Sets the card's ShowLink strength from the slot reports: the active slot's strength, or the
// only plausible one when no slot is active. The slot maps hold at most MAX_SLOTS entries.
void _refresh_showlink(ChannelCard& card, const ShureDevice::ChannelWork& work) {
    std::optional<int> strength;
    if (const auto it = work.showlink.find(work.active_slot);
        work.active_slot != 0 && it != work.showlink.end()) {
        strength = it->second;
    } else {
        int plausible = 0;
        for (const auto& [slot, value] : work.showlink) {
            if (value >= 1 && value <= 5) {
                ++plausible;
                strength = value;
            }
        }
        if (plausible != 1) strength.reset();
    }
    if (strength && (*strength < 1 || *strength > 5)) strength.reset();
    card.showlink = strength;
}

// Applies a metering sample ("SAMPLE {ch} ALL ..."). Throws on an unreadable number before
// touching the device.
void _apply_sample(ShureDevice& device, const std::vector<std::string_view>& w) {
    if (w.size() < 4 || upper(w[2]) != "ALL") return;
    const bool digits = _all_digits(w[3]);
    const int ch = _whole(w[1]);
    int dbm = 0;
    int dbfs = 0;
    Reading quality = NA;
    std::optional<std::string> antenna;
    if (w.size() >= 12 && digits) {  // Axient Digital
        const int q = _meter(w[3]);
        dbfs = _meter(w[5]) - 120;
        dbm = std::max(_meter(w[9]), _meter(w[11])) - 120;
        if (q <= 5) quality = q;
    } else if (w.size() >= 6 && !digits) {  // ULX-D: antenna indicator, RF, audio
        dbm = _meter(w[4]) - 128;
        dbfs = _meter(w[5]) - 50;
        antenna = upper(w[3]);
    } else if (w.size() >= 6 && digits) {
        dbfs = _meter(w[3]) - 120;
        dbm = _meter(w[5]) - 120;
    } else {
        return;
    }
    if (ch < 1 || !_channel_in_range(device, ch)) return;  // 0 addresses the whole unit
    ChannelCard& card = _card(device, ch);
    card.rf_dbm = dbm;
    card.rf_level = shure_rf_pct(dbm, antenna.value_or(""));
    card.audio_level = _peak_hold(card, audio_pct(dbfs), monotonic_seconds());
    card.q_level = quality;
    if (antenna) card.antenna = antenna;
    card.online = true;
}

// Applies a channel report ("REP {ch} {PROPERTY} {value}..."). Throws when the message does
// not fit or a number that has no fallback is unreadable.
void _apply_channel_report(ShureDevice& device, std::string_view message,
                           const std::vector<std::string_view>& w) {
    if (w.size() < 3) throw std::invalid_argument("report");
    const int ch = _whole(w[1]);
    if (ch < 1 || !_channel_in_range(device, ch)) return;  // 0 addresses the whole unit
    const std::string property = upper(w[2]);
    ChannelCard& card = _card(device, ch);
    const auto value = [&]() -> std::string_view {
        if (w.size() < 4) throw std::invalid_argument("report value");
        return w[3];
    };

    if (property == "CHAN_NAME") {
        card.name = _braced_or_rest(message, w[2]);
    } else if (property == "FREQUENCY") {
        const std::optional<int> khz = _whole_or_none(value());
        card.frequency = Frequency{khz.value_or(0)};  // unreadable: shown as unknown
    } else if (property == "BATT_BARS" || property == "TX_BATT_BARS") {
        card.battery = shure_battery_bars(_whole(value()));
    } else if (property == "BATT_RUN_TIME" || property == "TX_BATT_RUN_TIME" ||
               property == "TX_BATT_MINS") {
        const std::optional<int> minutes = _whole_or_none(value());
        card.battery_runtime = minutes && *minutes < 65533 ? Reading{*minutes} : Reading{NA};
    } else if (property == "BATT_TIME_TO_FULL") {
        if (const std::optional<int> minutes = _whole_or_none(value())) card.time_to_full = minutes;
    } else if (property == "QUAL" || property == "CHAN_QUALITY") {
        const int q = _whole(value());
        card.q_level = q <= 5 ? Reading{q} : Reading{NA};
    } else if (property == "SLOT_STATUS" && w.size() >= 5) {
        const int slot = _whole(w[3], 1, MAX_SLOTS);
        ShureDevice::ChannelWork& work = device.work[ch];
        std::string status = upper(w[4]);
        if (status == "LINKED.ACTIVE") work.active_slot = slot;
        work.slots[slot] = std::move(status);
        _refresh_showlink(card, work);
    } else if (property == "SLOT_SHOWLINK_STATUS" && w.size() >= 5) {
        const int slot = _whole(w[3], 1, MAX_SLOTS);
        ShureDevice::ChannelWork& work = device.work[ch];
        if (const std::optional<int> strength = _whole_or_none(w[4])) {
            work.showlink[slot] = *strength;
        }
        _refresh_showlink(card, work);
    } else if (property == "INT_DET") {
        card.interference = upper(value()) == "DETECTED";
    } else if (property == "RF_MUTE") {
        const bool on_air = upper(value()) != "ON";
        card.iem = true;
        card.on_air = on_air;
        card.rf_level = on_air ? 100 : 0;
    } else if (property == "BATT_DETECTED") {
        card.detected = upper(value());
        if (card.detected == "NO") {
            card.name = "Bay " + std::to_string(ch) + " (Empty)";
            card.battery = NA;
            card.charge_percent = std::optional<int>(0);
            card.charge_status = "Empty";
            card.online = false;
        } else {
            card.name = "Bay " + std::to_string(ch);
            card.online = true;
        }
    } else if (property == "BATT_CHARGE") {
        const int percent = _whole(value());
        card.charge_percent =
            percent >= 0 && percent <= 100 ? std::optional<int>(percent) : std::nullopt;
    } else if (property == "BATT_STATE") {
        card.charge_status = std::string(value());
    } else if (property == "RF_TX_LVL") {
        card.iem = true;
        card.tx_power = std::string(value()) + " mW";
        card.battery = NA;
        card.q_level = NA;
        card.online = true;
    }
}

// Closes a descriptor when it goes out of scope, unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void _throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Waits until `fd` is ready for `events` or `timeout_s` has passed; false on time-out or on a
// stop request (looked at every STOP_CHECK_MS). Throws on a poll failure.
bool _wait_ready(int fd, short events, double timeout_s, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    while (!stop.stop_requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(
            &entry, 1,
            static_cast<int>(std::min<long long>(left, static_cast<long long>(STOP_CHECK_MS))));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) _throw_errno(errno, "poll");
    }
    return false;
}

// Returns a socket connected to ip:port in blocking mode, with writes limited to
// CONNECT_TIMEOUT_S. Throws std::system_error when refused, timed out or stopped.
int _connect(const std::string& ip, unsigned short port, std::stop_token stop) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) _throw_errno(EINVAL, "address");
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) _throw_errno(errno, "socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) _throw_errno(errno, "connect");
        if (!_wait_ready(fd.get(), POLLOUT, CONNECT_TIMEOUT_S, stop)) {
            _throw_errno(stop.stop_requested() ? ECONNABORTED : ETIMEDOUT, "connect");
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) _throw_errno(error, "connect");
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        _throw_errno(errno, "fcntl");
    }
    const auto send_limit_us = static_cast<long>(CONNECT_TIMEOUT_S * 1e6);
    timeval limit{.tv_sec = send_limit_us / 1000000, .tv_usec = send_limit_us % 1000000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd.release();
}

// Writes all of `data` to `fd`. Throws std::system_error on failure.
void _write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            _throw_errno(errno, "send");
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Returns the ASCII bytes of `bytes` (others dropped) appended to `buffer`.
void _append_ascii(std::string& buffer, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) buffer.push_back(bytes[i]);
    }
}

// Returns one command line: "< {words} >" and CR LF.
std::string _command(const std::string& words) { return "< " + words + " >\r\n"; }

}  // namespace

std::vector<std::string> parse_stream(std::string& buffer) {
    std::vector<std::string> messages;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t open = buffer.find('<', consumed);
        if (open == std::string::npos) break;
        const std::size_t close = buffer.find('>', open + 1);
        if (close == std::string::npos) break;
        messages.emplace_back(trim(std::string_view(buffer).substr(open + 1, close - open - 1)));
        consumed = close + 1;
    }
    buffer.erase(0, consumed);
    return messages;
}

// ---- ShureDeviceConn ----

ShureDeviceConn::ShureDeviceConn(std::string ip, ShureClient& parent)
    : ip_(std::move(ip)), parent_(parent) {}

ShureDeviceConn::~ShureDeviceConn() { join(); }

void ShureDeviceConn::start() {
    alive_ = true;
    const std::scoped_lock hold(join_lock_);
    thread_ = std::thread([this, stop = stop_.get_token()] { _run(stop); });
}

void ShureDeviceConn::stop() { stop_.request_stop(); }

void ShureDeviceConn::join() {
    stop();
    const std::scoped_lock hold(join_lock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ShureDeviceConn::alive() const { return alive_; }

bool ShureDeviceConn::send(std::string_view data) {
    try {
        const std::scoped_lock hold(send_lock_);
        if (fd_ < 0) return false;
        _write_all(fd_, data);
        return true;
    } catch (...) {
        dbg("send");
        return false;
    }
}

void ShureDeviceConn::_run(std::stop_token stop) noexcept {
    try {
        std::printf("[ShureConn] Persistent connection thread started for %s\n", ip_.c_str());
        const auto running = [&] { return !stop.stop_requested() && parent_.polling_; };
        // Writes under the send lock; throws on failure (ends the connection attempt).
        const auto put = [&](std::string_view data) {
            const std::scoped_lock hold(send_lock_);
            if (fd_ < 0) _throw_errno(ENOTCONN, "send");
            _write_all(fd_, data);
        };

        // One connection attempt, from connect to the failure or close that ends it.
        const auto session = [&] {
            const int fd = _connect(ip_, SHURE_PORT, stop);
            {
                const std::scoped_lock hold(send_lock_);
                fd_ = fd;
            }
            std::printf("[ShureConn] Successfully connected to Shure device at %s\n", ip_.c_str());
            {
                const std::scoped_lock hold(parent_.lock_);
                if (stop.stop_requested()) return;  // dropped meanwhile: never re-add
                auto it = parent_.devices_.find(ip_);
                if (it == parent_.devices_.end()) {  // purged while it was away
                    if (parent_.hidden_ips_.contains(ip_)) return;
                    ShureDevice device{.ip = ip_,
                                       .model = std::string(MODEL_UNKNOWN),
                                       .device_id = std::string(MODEL_UNKNOWN)};
                    it = parent_.devices_.emplace(ip_, std::move(device)).first;
                    parent_.order_.push_back(ip_);
                }
                it->second.online = true;
            }
            put(FIRST_COMMANDS);

            constexpr double DUE = -std::numeric_limits<double>::infinity();
            double last_poll = DUE;
            double last_names = DUE;
            double last_subscribe = monotonic_seconds();
            std::string buffer;
            char chunk[READ_CHUNK_BYTES];
            while (running()) {
                Kind kind = Kind::Receiver;
                int bays = DEFAULT_BAYS;
                std::vector<int> channels;
                {
                    const std::scoped_lock hold(parent_.lock_);
                    if (const auto it = parent_.devices_.find(ip_); it != parent_.devices_.end()) {
                        const ShureDevice& device = it->second;
                        kind = _kind(device.model);
                        if (device.num_bays > 0) bays = device.num_bays;
                        for (const auto& [ch, card] : device.channels) channels.push_back(ch);
                    }
                }

                const double now = monotonic_seconds();
                if (now - last_subscribe > RESUBSCRIBE_EVERY_S) {
                    put(SUBSCRIBE);
                    last_subscribe = now;
                }
                if (kind == Kind::Charger && now - last_poll > CHARGER_POLL_S) {
                    std::string polls;
                    for (int b = 1; b <= bays; ++b) {
                        for (std::string_view property :
                             {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE",
                              "BATT_TIME_TO_FULL"}) {
                            polls +=
                                _command("GET " + std::to_string(b) + " " + std::string(property));
                        }
                    }
                    put(polls);
                    last_poll = now;
                } else if (kind == Kind::Transmitter) {
                    if (now - last_poll > TRANSMITTER_POLL_S) {
                        put("< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n"
                            "< GET 1 RF_TX_LVL >\r\n< GET 2 RF_TX_LVL >\r\n");
                        last_poll = now;
                    }
                    if (now - last_names > NAME_POLL_S) {
                        put("< GET 1 CHAN_NAME >\r\n< GET 2 CHAN_NAME >\r\n");
                        last_names = now;
                    }
                } else if (kind == Kind::Receiver && now - last_poll > RECEIVER_POLL_S) {
                    std::string polls;
                    for (int ch : channels) {
                        polls += _command("GET " + std::to_string(ch) + " BATT_RUN_TIME");
                        polls += _command("GET " + std::to_string(ch) + " TX_BATT_MINS");
                    }
                    if (!polls.empty()) put(polls);
                    last_poll = now;
                }

                if (!_wait_ready(fd, POLLIN, READ_TIMEOUT_S, stop)) continue;
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got == 0) {
                    std::printf("[ShureConn] Socket closed by remote host %s\n", ip_.c_str());
                    return;
                }
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    _throw_errno(errno, "recv");
                }
                _append_ascii(buffer, chunk, static_cast<std::size_t>(got));
                if (buffer.size() > BUFFER_MAX_CHARS) {
                    buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
                }
                for (const std::string& message : parse_stream(buffer)) {
                    parent_._handle_message(ip_, message);
                }
            }
        };

        std::mutex pause_lock;
        std::condition_variable_any pause;
        while (running()) {
            try {
                session();
            } catch (...) {
                dbg("connection");  // refused, timed out or reset: expected, and not written
            }
            {
                const std::scoped_lock hold(parent_.lock_);
                if (const auto it = parent_.devices_.find(ip_); it != parent_.devices_.end()) {
                    ShureDevice& device = it->second;
                    device.online = false;
                    for (auto& [ch, card] : device.channels) {
                        card.online = false;
                        card.rf_level = 0;
                        card.audio_level = 0;
                        card.q_level = NA;
                    }
                }
            }
            {
                const std::scoped_lock hold(send_lock_);
                if (fd_ >= 0) ::close(fd_);
                fd_ = -1;
            }
            std::unique_lock hold(pause_lock);
            pause.wait_for(hold, stop, Seconds(RECONNECT_AFTER_S), [] { return false; });
        }
    } catch (...) {
        dbg("connection thread");
    }
    alive_ = false;
}

// ---- ShureClient: messages ----

void ShureClient::_handle_message(const std::string& ip, std::string_view message) {
    try {
        const std::vector<std::string_view> w = _words(message);
        if (w.empty()) return;
        const std::string kind = upper(w[0]);
        if (kind == "ERR") return;

        const std::scoped_lock hold(lock_);
        const auto it = devices_.find(ip);
        if (it == devices_.end()) return;
        ShureDevice& device = it->second;
        // Only the in-ear transmitters say REPORT instead of REP.
        if (kind == "REPORT" && _generic_model(device.model)) device.model = "P10T";

        if (kind == "SAMPLE") {
            _apply_sample(device, w);
            return;
        }
        if (w.size() < 2) return;
        const std::string parameter = upper(w[1]);
        if (parameter == "DEVICE_ID" || parameter == "DEVICE_NAME") {
            device.device_id = _braced_or_rest(message, w[1]);
            _recalculate_num_bays(device);
        } else if (parameter == "MODEL") {
            std::string model = _braced_or_rest(message, w[1]);
            if (model.empty() || upper(model) == "ERROR") return;
            device.model = std::move(model);
            _recalculate_num_bays(device);
        } else {
            _apply_channel_report(device, message, w);
        }
    } catch (...) {
        dbg("message");  // this message is dropped; the connection carries on
    }
}

// ---- ShureClient: connections ----

void ShureClient::_drop_hidden() {
    std::vector<std::string> dropped;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (!_hidden_model(it->second.model)) {
            ++it;
            continue;
        }
        dropped.push_back(it->first);
        hidden_ips_.insert(it->first);
        std::erase(order_, it->first);
        it = devices_.erase(it);
    }
    if (dropped.empty()) return;
    // Stopped here, removed by the keeper once lock_ is free: a connection ends its thread
    // under lock_, so joining it here could wait for ever.
    const std::scoped_lock hold(connections_lock_);
    for (const std::string& ip : dropped) {
        if (const auto it = connections_.find(ip); it != connections_.end()) it->second->stop();
    }
}

void ShureClient::_poll_loop(std::stop_token stop) {
    while (!stop.stop_requested() && polling_) {
        try {
            std::vector<std::string> ips;
            std::set<std::string> hidden;
            {
                const std::scoped_lock hold(lock_);
                _drop_hidden();
                ips = order_;
                hidden = hidden_ips_;
            }
            std::vector<std::shared_ptr<ShureDeviceConn>> retired;  // joined outside the lock
            {
                const std::scoped_lock hold(connections_lock_);
                for (auto it = connections_.begin(); it != connections_.end();) {
                    if (!hidden.contains(it->first)) {
                        ++it;
                        continue;
                    }
                    it->second->stop();
                    retired.push_back(std::move(it->second));
                    it = connections_.erase(it);
                }
                for (const std::string& ip : ips) {
                    if (!polling_ || stop.stop_requested()) break;  // stop_polling took the map
                    const auto it = connections_.find(ip);
                    if (it != connections_.end() && it->second->alive()) continue;
                    auto conn = std::make_shared<ShureDeviceConn>(ip, *this);
                    conn->start();
                    if (it == connections_.end()) {
                        connections_.emplace(ip, std::move(conn));
                    } else {
                        retired.push_back(std::exchange(it->second, std::move(conn)));
                    }
                }
            }
            // Joined here whoever else holds them: no retired thread outlives the client.
            for (const auto& conn : retired) conn->join();
        } catch (...) {
            dbg("keeper");
        }
        std::unique_lock hold(wait_lock_);
        wake_.wait_for(hold, stop, Seconds(KEEPER_EVERY_S), [] { return false; });
    }
}

void ShureClient::connect_for_test(const std::string& ip) {
    polling_ = true;
    auto conn = std::make_shared<ShureDeviceConn>(ip, *this);
    conn->start();
    std::shared_ptr<ShureDeviceConn> old;
    {
        const std::scoped_lock hold(connections_lock_);
        old = std::exchange(connections_[ip], std::move(conn));
    }
    if (old) old->join();  // outside the lock
}

std::shared_ptr<ShureDeviceConn> ShureClient::connection_for_test(const std::string& ip) const {
    const std::scoped_lock hold(connections_lock_);
    const auto it = connections_.find(ip);
    return it == connections_.end() ? nullptr : it->second;
}

// ---- ShureClient: status and commands ----

StatusMap ShureClient::get_status() const {
    StatusMap status;
    const std::scoped_lock hold(lock_);
    status.reserve(order_.size());
    for (const std::string& ip : order_) {
        const auto it = devices_.find(ip);
        if (it == devices_.end()) continue;
        const ShureDevice& device = it->second;
        // A unit that has just said it is a hidden model leaves at the keeper's next turn;
        // it never shows meanwhile.
        if (_hidden_model(device.model)) continue;
        Device out{
            .ip = ip,
            .model = device.model.empty() ? std::string(ID_RECEIVER) : device.model,
            .device_id = device.device_id.empty() ? std::string(ID_RECEIVER) : device.device_id,
            .cid = device.cid,
            .online = device.online};
        // A charger's bays beyond its bay count are ghosts of an earlier guess.
        const bool charger = _charger_model(device.model) && device.num_bays > 0;
        for (const auto& [ch, card] : device.channels) {
            if (charger && ch > device.num_bays) continue;
            out.channels.emplace(ch, card);
        }
        status.push_back(std::move(out));
    }
    return status;
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel) {
    return identify(ip, channel, IDENTIFY_SECONDS);
}

bool ShureClient::identify(const std::string& ip, std::optional<int> channel, double seconds) {
    std::shared_ptr<ShureDeviceConn> conn;
    {
        const std::scoped_lock hold(connections_lock_);
        if (const auto it = connections_.find(ip); it != connections_.end()) conn = it->second;
    }
    if (!conn) return false;
    // Models differ in which form they obey, so both go out.
    std::vector<int> targets{0};
    if (channel && *channel != 0) targets.insert(targets.begin(), *channel);
    std::string on;
    std::string off;
    for (int target : targets) {
        on += _command("SET " + std::to_string(target) + " FLASH ON");
        off += _command("SET " + std::to_string(target) + " FLASH OFF");
    }
    if (!conn->send(on)) return false;
    _schedule_flash_off(ip, std::move(off), seconds);
    return true;
}

void ShureClient::_schedule_flash_off(const std::string& ip, std::string off, double seconds) {
    try {
        const std::scoped_lock hold(flash_offs_lock_);
        if (!polling_) return;  // stopping: nothing may outlive stop_polling
        std::erase_if(flash_offs_, [](const FlashOff& timer) { return timer.done->load(); });
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Joined by stop_polling, so `this` outlives it; a stop cuts the wait short and
        // sends nothing.
        std::jthread thread([this, ip, off = std::move(off), seconds, done](std::stop_token stop) {
            try {
                std::mutex pause_lock;
                std::condition_variable_any pause;
                std::unique_lock pausing(pause_lock);
                pause.wait_for(pausing, stop, Seconds(seconds), [] { return false; });
                if (!stop.stop_requested()) {
                    std::shared_ptr<ShureDeviceConn> conn;
                    {
                        const std::scoped_lock hold_connections(connections_lock_);
                        if (const auto it = connections_.find(ip); it != connections_.end()) {
                            conn = it->second;
                        }
                    }
                    if (conn) conn->send(off);
                }
            } catch (...) {
                dbg("flash off");
            }
            *done = true;
        });
        flash_offs_.push_back(FlashOff{.done = std::move(done), .thread = std::move(thread)});
    } catch (...) {
        dbg("identify");  // no thread to spare: the unit flashes until it stops by itself
    }
}

bool ShureClient::set_channel_name(const std::string& ip, std::string_view channel,
                                   std::string_view name) {
    if (!_all_digits(channel)) return false;
    const std::optional<int> ch = _whole_or_none(channel);
    if (!ch) return false;
    std::string model;
    {
        const std::scoped_lock hold(lock_);
        const auto it = devices_.find(ip);
        if (it == devices_.end() || !it->second.channels.contains(*ch)) return false;
        model = upper(it->second.model);
    }
    if (model.find("SBC") != std::string::npos || _hidden_model(model)) return false;
    std::shared_ptr<ShureDeviceConn> conn;
    {
        const std::scoped_lock hold(connections_lock_);
        if (const auto it = connections_.find(ip); it != connections_.end()) conn = it->second;
    }
    if (!conn) return false;

    std::string clean;
    for (char c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '-';
        if (kept) clean.push_back(c);
    }
    clean = std::string(trim(clean));

    char command[96];
    if (model.starts_with("P10T")) {  // no braces, no blanks
        std::replace(clean.begin(), clean.end(), ' ', '-');
        clean.resize(std::min<std::size_t>(clean.size(), 8));
        while (!clean.empty() && clean.back() == '-') clean.pop_back();
        if (clean.empty()) return false;
        std::snprintf(command, sizeof command, "< SET %d CHAN_NAME %s >\r\n", *ch, clean.c_str());
    } else {
        clean.resize(std::min<std::size_t>(clean.size(), model.starts_with("AD") ? 31 : 8));
        clean = std::string(trim(clean));
        if (clean.empty()) return false;
        std::snprintf(command, sizeof command, "< SET %d CHAN_NAME {%s} >\r\n", *ch, clean.c_str());
    }
    return conn->send(command);
}

}  // namespace qv::backends::shure
