// base/coalesced.hpp: one computation shared by the requests that arrive while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {

// Shares the work of building a result among concurrent requests, without serving anything
// older than the request: every caller receives a result whose computation started after the
// caller asked. While one computation runs, later callers wait for the next one (which one of
// them starts) instead of each starting their own, so N pollers cost about one computation at
// a time instead of N. Thread-safe; `make` runs without the lock held.
template <class T>
class Coalesced {
public:
    // Returns a result started after this call began. A `make` that throws passes its failure to
    // the caller that ran it; the callers waiting for it start the next computation themselves.
    template <class Make>
    std::shared_ptr<const T> get(Make make) {
        std::unique_lock hold(lock_);
        const std::uint64_t need = started_ + 1;
        ++waiting_;
        while (done_ < need) {
            if (running_) {
                done_cv_.wait(hold);
                continue;
            }
            running_ = true;
            const std::uint64_t mine = ++started_;
            hold.unlock();
            std::shared_ptr<const T> result;
            try {
                result = std::make_shared<const T>(make());
            } catch (...) {
                hold.lock();
                running_ = false;
                --waiting_;
                done_cv_.notify_all();
                throw;
            }
            hold.lock();
            latest_ = std::move(result);
            done_ = mine;
            running_ = false;
            done_cv_.notify_all();
        }
        --waiting_;
        return latest_;
    }

    // Returns how many callers are inside get (tests).
    int waiting_for_test() {
        const std::scoped_lock hold(lock_);
        return waiting_;
    }

private:
    std::mutex lock_;
    std::condition_variable done_cv_;
    // Guarded by lock_.
    bool running_ = false;
    std::uint64_t started_ = 0;  // computations begun
    std::uint64_t done_ = 0;     // the computation that produced latest_
    int waiting_ = 0;
    std::shared_ptr<const T> latest_;
};

}  // namespace qv
