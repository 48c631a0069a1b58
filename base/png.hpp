// base/png.hpp: the one PNG writer (8-bit grey or RGBA, deflated with zlib).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The colour types the writer offers; the value is the PNG colour type byte.
enum class PngColour { Grey = 0, Rgba = 6 };

constexpr int PNG_LEVEL_DEFAULT = -1;  // zlib's default compression level
constexpr int PNG_LEVEL_BEST = 9;

// Returns a PNG image of `width` × `height` pixels: `pixels` holds the rows top to bottom, one
// byte per pixel for Grey, four (straight alpha) for Rgba; `level` is the deflate level (0..9,
// or PNG_LEVEL_DEFAULT). Throws std::invalid_argument when the size does not match the pixels,
// std::runtime_error when deflate fails. Any thread.
std::string encode_png(std::string_view pixels, int width, int height, PngColour colour,
                       int level = PNG_LEVEL_DEFAULT);

}  // namespace qv
