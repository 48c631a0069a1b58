// tests/fuzz/jpeg_frame_fuzz.cpp: a performer's photo as uploaded: its size and face box read
// from the JPEG's marker segments, and the frame as the page receives it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "show/annotations.hpp"
#include "tests/fuzz/fuzz_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<qv::show::Frame> frame =
        qv::show::jpeg_frame(qv::fuzz::bytes_text(data, size));
    if (frame) (void)qv::json_text(qv::show::to_json(*frame));
    return 0;
}
