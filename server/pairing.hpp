// server/pairing.hpp: the pairing key that phones get through the QR code, and the paired apps.
#pragma once

#include <string>

namespace qv::server {

// Returns the pairing key, empty while none exists.
std::string remote_token();

}  // namespace qv::server
