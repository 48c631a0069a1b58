// tests/fuzz/shure_stream_fuzz.cpp: the bytes a unit sends on its control port, read the way the
// connection reads them (ASCII only, the buffer cap, split into messages) and handled by a
// client that knows the unit as one of a few models.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backends/shure/shure_client.hpp"
#include "tests/fuzz/fuzz_host.hpp"

namespace {

using namespace qv::backends::shure;

constexpr std::string_view UNIT_IP = "10.77.0.9";
// The model the unit is published as, picked by the first byte: receivers, a charger, an in-ear
// transmitter and a guess, since the handling of each message depends on it.
constexpr std::array<std::string_view, 8> MODELS = {"ULXD4Q", "AD4Q",  "SBC450", "P10T",
                                                    "ULXD4D", "QLXD4", "AXT400", "Shure Device"};
constexpr std::size_t BUFFER_KEEP_CHARS = 4096;  // what the connection keeps past the cap

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::filesystem::path& dir = qv::fuzz::fresh_data_dir();
    ShureClient client(std::vector<std::string>{}, dir / "no_devices_cache.json");
    client._publish(Found{.ip = std::string(UNIT_IP),
                          .model = std::string(MODELS[data[0] % MODELS.size()]),
                          .device_id = "Rack"});
    const std::string_view bytes = qv::fuzz::bytes_text(data + 1, size - 1);
    std::string buffer;
    for (std::size_t at = 0; at < bytes.size(); at += READ_CHUNK_BYTES) {
        for (const char c : bytes.substr(at, READ_CHUNK_BYTES)) {
            if (static_cast<unsigned char>(c) < 0x80) buffer.push_back(c);
        }
        if (buffer.size() > BUFFER_MAX_CHARS) buffer.erase(0, buffer.size() - BUFFER_KEEP_CHARS);
        for (const std::string& message : parse_stream(buffer)) {
            client.handle_message_for_test(std::string(UNIT_IP), message);
        }
    }
    (void)client.get_status();
    return 0;
}
