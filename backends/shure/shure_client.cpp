// backends/shure/shure_client.cpp: the Shure backend's life cycle and purge.
#include "backends/shure/shure_client.hpp"

#include "backends/shure/shure_internal.hpp"
#include "platform/net.hpp"

namespace qv::backends::shure {

// Runs the life cycle of the backend's two long-lived threads, the connection keeper and the
// periodic scan, and drops offline units from the device map. The remembered list is loaded here,
// before either thread exists. Stopping moves the connections and flash-off timers out of their
// shared containers under their locks, asks everything to end, and joins only after those locks
// are released.
ShureClient::ShureClient(std::optional<std::vector<std::string>> ips_configured,
                         std::filesystem::path cache_path)
    : ips_configured_(std::move(ips_configured)), cache_path_(std::move(cache_path)) {
    load_cache();
}

ShureClient::~ShureClient() { stop_polling(); }

void ShureClient::start_polling() {
    if (!platform::live_network_allowed()) return;  // a test outside the isolated network
    // A second start while polling returns here; going on would assign over the running jthreads,
    // which stops and joins them first.
    if (polling_.exchange(true)) return;
    {
        const std::scoped_lock hold(connections_lock_);
        connections_.clear();
    }
    poll_thread_ = std::jthread([this](std::stop_token stop) { _poll_loop(stop); });
    scan_thread_ = std::jthread([this](std::stop_token stop) { _periodic_scan_loop(stop); });
}

void ShureClient::stop_polling() {
    polling_ = false;
    std::map<std::string, std::shared_ptr<ShureDeviceConn>> connections;
    {
        const std::scoped_lock hold(connections_lock_);
        connections.swap(connections_);
    }
    std::vector<FlashOff> flash_offs;
    {
        const std::scoped_lock hold(flash_offs_lock_);
        flash_offs.swap(flash_offs_);
    }
    // Everything is asked to stop before the first join, so the threads wind down side by side
    // rather than one after another.
    for (auto& [ip, conn] : connections) conn->stop();
    for (FlashOff& timer : flash_offs) timer.thread.request_stop();
    poll_thread_.request_stop();
    scan_thread_.request_stop();
    wake_.notify_all();
    if (poll_thread_.joinable()) poll_thread_.join();  // joins what the keeper retired
    if (scan_thread_.joinable()) scan_thread_.join();
    // Joined, not merely released: a caller may still hold a connection.
    for (auto& [ip, conn] : connections) conn->join();
    for (FlashOff& timer : flash_offs) timer.thread.join();
}

int ShureClient::purge_offline() {
    int removed = 0;
    {
        const std::scoped_lock hold(lock_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            const ShureDevice& device = it->second;
            bool online = device.online;
            // One online card keeps a unit whose own flag is down: device.online false with
            // channel 2 online gives true.
            for (const auto& [channel, card] : device.channels) online = online || card.online;
            if (online) {
                ++it;
                continue;
            }
            // Must come before the map erase, which destroys the key that it->first refers to.
            std::erase(order_, it->first);
            it = devices_.erase(it);
            ++removed;
        }
    }
    if (removed > 0) save_cache();
    return removed;
}

std::map<std::string, ShureDevice> ShureClient::devices_for_test() const {
    const std::scoped_lock hold(lock_);
    return devices_;
}

void ShureClient::handle_message_for_test(const std::string& ip, std::string_view message) {
    _handle_message(ip, message);
}

}  // namespace qv::backends::shure
