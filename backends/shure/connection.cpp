// backends/shure/connection.cpp: the persistent control connection to each Shure unit (its
// thread, polls and reads; messages.cpp reads what it hears), the connection keeper, and the
// client's status copy, identify and channel-name write.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <system_error>

#include "backends/shure/net.hpp"
#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

using Seconds = std::chrono::duration<double>;

// How much of the newest text survives when the receive buffer outgrows BUFFER_MAX_CHARS. It must
// not exceed that limit, or the subtraction at the trim would wrap and the whole buffer would be
// erased.
constexpr std::size_t BUFFER_KEEP_CHARS = 4096;
constexpr std::string_view SUBSCRIBE = "< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n";
constexpr std::string_view FIRST_COMMANDS =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n"
    "< GET 0 ALL >\r\n< SET 0 METER_RATE 100 >\r\n";

[[noreturn]] void _throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Writes all of `data` to `fd` within CONNECT_TIMEOUT_S. Throws std::system_error on failure.
void _write_all(int fd, std::string_view data) {
    // errno is read straight after the failed send, before another call can change it.
    if (!_send_all(fd, data, CONNECT_TIMEOUT_S)) _throw_errno(errno, "send");
}

// Returns the ASCII bytes of `bytes` (others dropped) appended to `buffer`.
void _append_ascii(std::string& buffer, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // The cast matters where char is signed: byte 0xE9 would be negative there, pass the
        // comparison and end up in the buffer.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) buffer.push_back(bytes[i]);
    }
}

// Returns one command line: "< {words} >" and CR LF.
std::string _command(const std::string& words) { return "< " + words + " >\r\n"; }

}  // namespace

// ---- ShureDeviceConn ----

ShureDeviceConn::ShureDeviceConn(std::string ip, ShureClient& parent)
    : ip_(std::move(ip)), parent_(parent) {}

ShureDeviceConn::~ShureDeviceConn() { join(); }

// Meant to be called once per object: a requested stop is never taken back, and assigning over a
// running std::thread ends the program. The keeper therefore makes a new object for each restart.
// alive_ is set before the thread exists, so a thread that ends at once cannot have its false
// overwritten.
void ShureDeviceConn::start() {
    alive_ = true;
    const std::scoped_lock hold(join_lock_);
    thread_ = std::thread([this, stop = stop_.get_token()] { _run(stop); });
}

// Only asks the thread to end and does not wait, which is why it can be called with the client's
// locks held.
void ShureDeviceConn::stop() { stop_.request_stop(); }

// Call it without the client's lock_ or connections_lock_ held, since the thread takes lock_ on
// its way out. Calling it twice is harmless: a second caller waits on join_lock_ and then finds
// nothing to join. The thread check keeps a connection from waiting for itself.
void ShureDeviceConn::join() {
    stop();
    const std::scoped_lock hold(join_lock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ShureDeviceConn::alive() const { return alive_; }

// Used by other threads to write on this connection. Holding send_lock_ for the whole write keeps
// commands from mixing with the polls and keeps the socket from being closed halfway. Returns
// false between connections, when fd_ is -1; nothing is queued for later.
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

// Repeats connect, serve, clean up and pause until a stop is requested or the client stops
// polling. A session ends by returning or by throwing, and both ways lead through the same
// cleanup, so a lost unit is shown offline and its socket closed before the next attempt.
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
            Socket sock = _connect_tcp(ip_, SHURE_PORT, CONNECT_TIMEOUT_S, stop);
            if (!sock) _throw_errno(errno, "connect");
            // From here the descriptor belongs to fd_ and no longer to the Socket object, so that
            // it is closed under send_lock_ and not by a destructor while another thread is
            // sending.
            const int fd = sock.release();  // closed below, once the session ends
            {
                const std::scoped_lock hold(send_lock_);
                fd_ = fd;
            }
            std::printf("[ShureConn] Successfully connected to Shure device at %s\n", ip_.c_str());
            {
                // _drop_hidden requests the stop while its caller holds this same lock, so a
                // record it has removed cannot be added again between the stop check and the
                // insertion below.
                const std::scoped_lock hold(parent_.lock_);
                if (stop.stop_requested()) return;  // dropped meanwhile: never re-add
                auto it = parent_.devices_.find(ip_);
                if (it == parent_.devices_.end()) {  // purged while it was away
                    if (parent_.hidden_ips_.contains(ip_)) return;
                    ShureDevice device{.ip = ip_,
                                       .model = std::string(MODEL_UNKNOWN),
                                       .device_id = std::string(MODEL_UNKNOWN)};
                    // devices_ and order_ gain the address together; get_status walks order_ and
                    // looks each address up in devices_. The placeholder model stays until the
                    // unit's replies are handled.
                    it = parent_.devices_.emplace(ip_, std::move(device)).first;
                    parent_.order_.push_back(ip_);
                }
                // An accepted connection is enough to count as online; no reply has been read yet.
                it->second.online = true;
            }
            put(FIRST_COMMANDS);

            // Minus infinity makes the first "now - last" exceed any interval, so the first poll
            // and name query go out at once. The subscription timer starts at the present instead,
            // because FIRST_COMMANDS has just subscribed.
            constexpr double DUE = -std::numeric_limits<double>::infinity();
            double last_poll = DUE;
            double last_names = DUE;
            double last_subscribe = monotonic_seconds();
            std::string buffer;
            char chunk[READ_CHUNK_BYTES];
            while (running()) {
                // Read afresh on each turn, because handled messages can change the model, bay
                // count and channels. The values are copied out so that no socket write happens
                // under the client's lock. If the record was purged, the defaults remain: a
                // receiver without channels, for which no poll is sent.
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
                // All bays are asked in one write, five properties each, so a charger with 8 bays
                // gets 40 commands per round. DEFAULT_BAYS applies until the bay count is known.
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
                    // Levels and names run on separate timers, so each can have its own interval.
                    // Channels 1 and 2 are asked whether or not they are in the record yet.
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
                    // Set even when there was no channel to ask about, so channels that appear
                    // just afterwards wait for the next round.
                    last_poll = now;
                }

                // The timeout keeps the loop turning when the unit is silent: polls still go out
                // on time and a stop is noticed.
                if (!_wait_ready(fd, POLLIN, READ_TIMEOUT_S, stop)) continue;
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got == 0) {
                    std::printf("[ShureConn] Socket closed by remote host %s\n", ip_.c_str());
                    return;
                }
                if (got < 0) {
                    // Neither means the connection is lost, so the read is simply tried again on
                    // the next turn.
                    if (errno == EINTR || errno == EAGAIN) continue;
                    _throw_errno(errno, "recv");
                }
                // The buffer outlives a single read because TCP keeps no message borders: one
                // message may arrive in two pieces, or several in one.
                _append_ascii(buffer, chunk, static_cast<std::size_t>(got));
                // Bounds the memory used when the unit sends text that never completes a message.
                // The newest text is kept, so a message cut at the front may be lost, but later
                // ones can still be read.
                if (buffer.size() > BUFFER_MAX_CHARS) {
                    buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
                }
                for (const std::string& message : parse_stream(buffer)) {
                    // Called with none of the locks held by this thread.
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
                // Also runs after a failed connection attempt. The record and its names stay, but
                // the levels are cleared so that the last readings do not stand as if they were
                // live.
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
                // Closing and resetting fd_ happen under one lock, because the system may give the
                // same number to another file or socket at once, and a late send would then write
                // there.
                const std::scoped_lock hold(send_lock_);
                if (fd_ >= 0) ::close(fd_);
                fd_ = -1;
            }
            std::unique_lock hold(pause_lock);
            // The predicate is never true, so spurious wake-ups do not shorten the pause; only the
            // stop request does. Without the pause, a unit that refuses connections would be
            // retried in a tight loop.
            pause.wait_for(hold, stop, Seconds(RECONNECT_AFTER_S), [] { return false; });
        }
    } catch (...) {
        dbg("connection thread");
    }
    // Comes last, after the socket is closed. The keeper takes it as the sign to start a new
    // connection if the address is still listed.
    alive_ = false;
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
        // Remembering the address stops a reconnecting thread from adding the unit again, and
        // tells the keeper which connections to remove.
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

// Each turn brings the connections in line with the device list: hidden units lose theirs, and
// listed addresses with no connection or a dead one get a new one. An exception ends only the
// current turn.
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
                        // The replaced connection's thread has finished its work but must still be
                        // joined, so it goes to the list that is joined after the lock is
                        // released.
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
    // Set before the start, because a connection thread ends at once when the client is not
    // polling.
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
    // Held for the whole copy, so the result shows all devices at one moment and the caller can
    // use it without a lock.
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
        // With a bay count of 4 and channels 1 to 8 recorded, 5 to 8 are left out of the copy but
        // stay in the record. Until the count is known, no bay is left out.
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

// Returns true once the "on" commands are written, which does not mean that the unit obeyed. The
// connection is copied out of the map first, so a slow send does not hold connections_lock_.
bool ShureClient::identify(const std::string& ip, std::optional<int> channel, double seconds) {
    std::shared_ptr<ShureDeviceConn> conn;
    {
        const std::scoped_lock hold(connections_lock_);
        if (const auto it = connections_.find(ip); it != connections_.end()) conn = it->second;
    }
    if (!conn) return false;
    // Models differ in which form they obey, so both go out.
    std::vector<int> targets{0};
    // Channel 2 gives the targets 2 and 0, in that order; no channel, or channel 0, gives just 0,
    // so the same command is not sent twice.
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
        // Erasing an entry joins its thread. That does not hold things up, because the flag is the
        // last thing the thread sets.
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
                        // The connection is looked up again after the wait, since the keeper may
                        // have replaced it meanwhile. If the address has none by then, nothing is
                        // sent.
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
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    // Rejects signs and blanks as well as letters, so "-1" and " 2" are refused before the number
    // is read; one too large for an int is refused below.
    if (channel.empty() || !std::all_of(channel.begin(), channel.end(), digit)) return false;
    const std::optional<long long> number = parse_int(channel, 0, std::numeric_limits<int>::max());
    if (!number) return false;
    const int ch = static_cast<int>(*number);
    std::string model;
    {
        // The model is copied out in upper case, so the checks that follow ignore case and run
        // without the lock. A channel not yet in the record is refused.
        const std::scoped_lock hold(lock_);
        const auto it = devices_.find(ip);
        if (it == devices_.end() || !it->second.channels.contains(ch)) return false;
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
    // Only these characters pass, so a name cannot hold the braces, angle brackets or line ends
    // that frame a command. Other letters are dropped, not replaced: "Zoë" becomes "Zo".
    for (char c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' || c == '-';
        if (kept) clean.push_back(c);
    }
    clean = std::string(trim(clean));

    // Large enough for the longest case: 31 name characters, a ten-digit channel and the fixed
    // text make 64 characters plus the closing zero.
    char command[96];
    if (model.starts_with("P10T")) {  // no braces, no blanks
        std::replace(clean.begin(), clean.end(), ' ', '-');
        // Cutting can leave dashes at the end, which are then removed: "Vocals  2" with two blanks
        // becomes "Vocals--2", then "Vocals--", then "Vocals".
        clean.resize(std::min<std::size_t>(clean.size(), 8));
        while (!clean.empty() && clean.back() == '-') clean.pop_back();
        if (clean.empty()) return false;
        std::snprintf(command, sizeof command, "< SET %d CHAN_NAME %s >\r\n", ch, clean.c_str());
    } else {
        clean.resize(std::min<std::size_t>(clean.size(), model.starts_with("AD") ? 31 : 8));
        // Trimmed a second time because the cut may fall just after a blank: "Lead Gt 12" cut to 8
        // is "Lead Gt " and ends as "Lead Gt".
        clean = std::string(trim(clean));
        if (clean.empty()) return false;
        std::snprintf(command, sizeof command, "< SET %d CHAN_NAME {%s} >\r\n", ch, clean.c_str());
    }
    // True means that the command was written. The card's stored name is not changed here.
    return conn->send(command);
}

}  // namespace qv::backends::shure
