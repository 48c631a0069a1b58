// base/clock.cpp: the monotonic and wall clocks in seconds, and the wait with a deadline.
#include "base/clock.hpp"

#include <thread>

namespace qv {

// Gives the steady and the system clock as fractional seconds, and repeats a check until it holds
// or a time limit passes.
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

bool poll_until(std::chrono::duration<double> limit, std::chrono::milliseconds pause,
                const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    // Measured on the steady clock, so setting the system time neither shortens nor stretches the
    // wait.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    for (;;) {
        // Checked before the deadline, so a zero limit still gets one try. With a 100 ms limit and
        // a 40 ms pause, checks fall at about 0, 40, 80 and 120 ms.
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace qv
