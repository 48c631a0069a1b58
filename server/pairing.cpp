// server/pairing.cpp: the pairing key and the paired apps.
#include "server/pairing.hpp"

namespace qv::server {

// No key exists yet: phones cannot pair.
std::string remote_token() { return {}; }

}  // namespace qv::server
