// server/icon.hpp: the program's two icons, the SVG favicon and a 180 px PNG of the same
// artwork, both built into the binary.
#pragma once

#include <string>
#include <string_view>

namespace qv::server {

// The 64 by 64 SVG icon (image/svg+xml): a dark rounded square holding a fanned hand of three
// amber-edged cards with a head-and-shoulders glyph on the front one, labelled "Quorvel".
extern const std::string_view FAVICON_SVG;

// Returns the 180 by 180 RGBA PNG (image/png) of the same artwork. The first call renders and
// encodes it (a few milliseconds); the bytes then live until the process ends. Safe from any
// thread: concurrent first calls wait for the one render. Throws only if memory runs out, and
// the next call then tries again.
const std::string& icon_png();

}  // namespace qv::server
