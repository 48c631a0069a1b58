// backends/shure/shure_internal.hpp: the per-unit control connection, shared by the files of
// the Shure backend.
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qv::backends::shure {

// SLP version 2 service requests (multicast flag set, transaction 1, language "en", scope
// DEFAULT). Their length fields read 44 and 55 for datagrams of 46 and 56 bytes; units answer
// these exact bytes, so they stay as they are. The directory-agent request gives its service
// type's true length (23): with one more, no SLP reader can find the scope behind it.
inline constexpr unsigned char SLP_REQUEST_SHURE[] = {
    0x02, 0x01, 0x00, 0x00, 0x2C, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 'e', 'n',
    0x00, 0x00, 0x00, 0x0D, 's',  'e',  'r',  'v',  'i',  'c',  'e',  ':',  's',  'h',  'u', 'r',
    'e',  0x00, 0x07, 'D',  'E',  'F',  'A',  'U',  'L',  'T',  0x00, 0x00, 0x00, 0x00};
inline constexpr unsigned char SLP_REQUEST_DA[] = {
    0x02, 0x01, 0x00, 0x00, 0x37, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
    'e',  'n',  0x00, 0x00, 0x00, 0x17, 's',  'e',  'r',  'v',  'i',  'c',  'e',  ':',
    'd',  'i',  'r',  'e',  'c',  't',  'o',  'r',  'y',  '-',  'a',  'g',  'e',  'n',
    't',  0x00, 0x07, 'D',  'E',  'F',  'A',  'U',  'L',  'T',  0x00, 0x00, 0x00, 0x00};
static_assert(sizeof SLP_REQUEST_SHURE == 46 && sizeof SLP_REQUEST_DA == 56);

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
    // Writes `data` whole under the send lock; false when not connected or the write fails.
    // Never throws. Safe from any thread.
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
