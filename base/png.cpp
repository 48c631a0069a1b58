// base/png.cpp: PNG chunks over zlib's deflate and CRC-32.
#include "base/png.hpp"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace qv {

namespace {

// Packs raw pixel rows into a complete PNG held in a string. encode_png checks the size, puts a
// filter byte before each row, deflates the lot and wraps header, data and end mark with
// _put_chunk. Numbers go through _put_u32 with the high byte first, so 300 becomes 00 00 01 2C.
void _put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Appends one chunk: length, type, data, then the CRC-32 of type and data.
void _put_chunk(std::string& out, std::string_view type, std::string_view data) {
    _put_u32(out, static_cast<std::uint32_t>(data.size()));
    // Marked after the length field, since the CRC covers type and data but not the length.
    const std::size_t start = out.size();
    out += type;
    out += data;
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data() + start),
              static_cast<uInt>(out.size() - start));
    _put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::string encode_png(std::string_view pixels, int width, int height, PngColour colour,
                       int level) {
    const std::size_t per_pixel = colour == PngColour::Rgba ? 4 : 1;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (width <= 0 || height <= 0 || pixels.size() != w * h * per_pixel) {
        throw std::invalid_argument("pixel count");
    }
    const std::size_t stride = w * per_pixel;
    std::string rows;
    // One extra byte per row holds the filter type: 2 by 2 Rgba pixels take (8 + 1) * 2 = 18
    // bytes.
    rows.reserve((stride + 1) * h);
    for (std::size_t y = 0; y < h; ++y) {
        rows += '\0';  // filter type 0: none
        rows += pixels.substr(y * stride, stride);
    }
    // compressBound gives the worst case, so the buffer is large enough; compress2 then overwrites
    // packed_size with the real length, to which packed is cut.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                  level) != Z_OK) {
        throw std::runtime_error("deflate");
    }
    packed.resize(packed_size);

    std::string header;
    _put_u32(header, static_cast<std::uint32_t>(width));
    _put_u32(header, static_cast<std::uint32_t>(height));
    header += static_cast<char>(8);  // bit depth
    header += static_cast<char>(colour);
    // The explicit length is needed because a view made from the bare literal would end at its
    // first zero byte.
    header += std::string_view("\0\0\0", 3);  // deflate, filter 0, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    _put_chunk(png, "IHDR", header);
    _put_chunk(png, "IDAT", packed);
    _put_chunk(png, "IEND", {});
    return png;
}

}  // namespace qv
