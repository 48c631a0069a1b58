// base/clock.cpp: the monotonic and wall clocks in seconds.
#include "base/clock.hpp"

#include <chrono>

namespace qv {

double monotonic_seconds() {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double epoch_seconds() {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv
