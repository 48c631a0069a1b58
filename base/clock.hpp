// base/clock.hpp: the two clocks every layer reads, and the wait for a condition with a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace qv {

// Returns the monotonic clock in seconds (for intervals and the peak hold). Any thread.
double monotonic_seconds();

// Returns the wall-clock time in seconds since the epoch, with its fraction. Any thread.
double epoch_seconds();

// Asks `done` until it answers true or `limit` has passed on the monotonic clock, pausing
// `pause` between questions. Returns true as soon as `done` does, false once it has answered
// false at or after the deadline; `done` is asked at least once. Blocks the calling thread; for
// start-up and shut-down steps, never for a request.
bool poll_until(std::chrono::duration<double> limit, std::chrono::milliseconds pause,
                const std::function<bool()>& done);

}  // namespace qv
