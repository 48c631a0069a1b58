// base/version.hpp: the program's version and release name.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view VERSION = "0.9.36";
inline constexpr std::string_view CODENAME = "Vennik";

}  // namespace qv
