// base/clock.hpp: the two clocks every layer reads.
#pragma once

namespace qv {

// Returns the monotonic clock in seconds (for intervals and the peak hold). Any thread.
double monotonic_seconds();

// Returns the wall-clock time in seconds since the epoch, with its fraction. Any thread.
double epoch_seconds();

}  // namespace qv
