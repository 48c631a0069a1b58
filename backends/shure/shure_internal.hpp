// backends/shure/shure_internal.hpp: the per-unit control connection, shared by the files of
// the Shure backend.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::backends::shure {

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
