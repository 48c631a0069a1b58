// backends/shure/shure_internal.hpp: what the files of the Shure backend share and nothing
// outside it uses: the model rules behind the public ones (models.cpp) and the per-unit control
// connection (connection.cpp). The socket helpers are in net.hpp, the readers of discovery
// answers in replies.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qv::backends::shure {

// True when `part` occurs in `text` (as written).
inline bool _contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// True when `text` is one of `list` (exact).
template <class List>
bool _one_of(std::string_view text, const List& list) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// ---- Model rules (models.cpp): pure functions, any thread. ----

// Bay count of a charger as the sweep, SLP and the connection guess it: SBC220 and SBC250 hold
// `plain` bays unless the ID says 2UP, 3UP or 4UP; SBC450 holds 4; anything else DEFAULT_BAYS.
int _bays(std::string_view model, std::string_view device_id, int plain);

// What a unit is, for what the connection polls and how many channels it may name.
enum class Kind { Charger, Transmitter, Receiver };
// A charger (see _charger_model), an in-ear transmitter (P10, PSM1000, ADTQ, ADTD as written)
// or else a receiver.
Kind _kind(std::string_view model);
// Returns the highest channel (or bay) number a unit of this model has.
int _max_channel(std::string_view model);

// ---- The control connection (connection.cpp). ----

class ShureClient;

// One persistent TCP connection to a unit's control port, on a thread of its own: connects,
// subscribes to metering, polls what the unit does not push, and hands every message to the
// client. Reconnects every 3 s after a failure while running and the client polls.
//
// Ownership: the thread writes its client's device map, so it must end before the client
// does. The client that creates a connection stops and joins it (stop, then join) whenever it
// drops it from its map or stops polling; a shared_ptr held elsewhere (a request thread in
// the middle of send) keeps only this object alive, never the thread. After join the object
// is inert: send fails and nothing touches the client.
//
// Locks: send_lock_ guards the descriptor (the thread sets and closes it, send writes through
// it); join_lock_ guards the thread handle. The thread takes the client's lock_ to read and
// write the device map, never while holding send_lock_, and does no network I/O under lock_.
class ShureDeviceConn {
public:
    ShureDeviceConn(std::string ip, ShureClient& parent);
    ~ShureDeviceConn();  // stops and joins the thread
    ShureDeviceConn(const ShureDeviceConn&) = delete;
    ShureDeviceConn& operator=(const ShureDeviceConn&) = delete;

    // Starts the thread; called once, by the client, before anyone else sees the object.
    void start();
    // Asks the thread to end after its current wait (at most 0.1 s in a socket wait, or the
    // reconnect pause, which a stop cuts short). Safe from any thread.
    void stop();
    // Stops the thread and waits for it to end. Safe from any thread but the connection's
    // own, and from several at once.
    void join();
    // True while the thread runs.
    bool alive() const;
    // Writes `data` whole under the send lock, within CONNECT_TIMEOUT_S; false when not
    // connected or the write fails. Never throws. Safe from any thread.
    bool send(std::string_view data);

private:
    void _run(std::stop_token stop) noexcept;

    const std::string ip_;
    ShureClient& parent_;
    std::mutex send_lock_;
    // Guarded by send_lock_: the connected socket's descriptor, -1 while not connected.
    int fd_ = -1;
    std::atomic<bool> alive_{false};
    std::stop_source stop_;
    std::mutex join_lock_;
    std::thread thread_;  // guarded by join_lock_ once started
};

}  // namespace qv::backends::shure
