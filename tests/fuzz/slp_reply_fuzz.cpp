// tests/fuzz/slp_reply_fuzz.cpp: one datagram the SLP probe hears on its port, read the way the
// probe reads it, and the unit it tells of merged into a client's device map the way the probe
// publishes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/shure/replies.hpp"
#include "backends/shure/shure_client.hpp"
#include "tests/fuzz/fuzz_host.hpp"

namespace {

using namespace qv::backends::shure;

constexpr std::string_view SENDER_IP = "10.77.0.9";  // where the datagram came from

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<SlpFind> heard =
        read_slp_datagram(qv::fuzz::bytes_text(data, size), SENDER_IP);
    if (!heard) return 0;
    const std::filesystem::path& dir = qv::fuzz::fresh_data_dir();
    ShureClient client(std::vector<std::string>{}, dir / "no_devices_cache.json");
    client._publish(heard->found);
    (void)client.get_status();
    return 0;
}
