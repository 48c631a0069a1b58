// backends/shure/shure_internal.hpp: the per-unit control connection, shared by the files of
// the Shure backend.
#pragma once

#include <atomic>
#include <mutex>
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
class ShureDeviceConn {
public:
    ShureDeviceConn(std::string ip, ShureClient& parent);
    ~ShureDeviceConn();  // stops and joins the thread

    void start();
    // Asks the thread to end after its current wait (at most one read time-out or 3 s).
    void stop();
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
    std::jthread thread_;  // last: stops first
};

}  // namespace qv::backends::shure
