// tests/fuzz/shure_discovery_fuzz.cpp: the text discovery reads that is not SLP: the operator's
// SHURE_IPS setting, read from the environment as the live client reads it and expanded into
// the addresses discovery connects to, and the same bytes read as a unit's answer to the sweep's
// control-port check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/multi_client.hpp"
#include "backends/shure/replies.hpp"
#include "backends/shure/shure_client.hpp"
#include "tests/fuzz/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::bytes_text(data, size);
    (void)qv::backends::shure::read_check_reply("10.77.0.9", text);
    // The environment holds text up to the first NUL; an empty value means "not set".
    const std::string value(text.substr(0, text.find('\0')));
    if (value.empty()) return 0;
    ::setenv("SHURE_IPS", value.c_str(), 1);
    const std::optional<std::vector<std::string>> entries = qv::backends::shure_ips_setting();
    if (entries) (void)qv::backends::shure::parse_ip_ranges(*entries);
    return 0;
}
