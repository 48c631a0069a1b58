// tests/fuzz/json_body_fuzz.cpp: the one reader of JSON from outside (request bodies, store and
// show files, device replies), at the default depth and at a shallow one, and the text forms of
// what it accepts: each must read back, and the direct writer must write what json_text does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "tests/fuzz/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::bytes_text(data, size);
    if (const std::optional<qv::Json> value = qv::parse_json(text)) {
        const std::string text_form = qv::json_text(*value);
        if (!qv::parse_json(text_form) || !qv::parse_json(qv::json_ascii(*value))) std::abort();
        std::string written;
        qv::JsonWriter(written).json(*value);
        if (written != text_form) std::abort();
    }
    (void)qv::parse_json(text, 2);
    return 0;
}
