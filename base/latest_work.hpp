// base/latest_work.hpp: work handed to a thread of its own, where only the newest item counts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace qv {

// Runs `work` on its own thread for the items posted, newest first: an item posted while an
// older one still waits replaces it (the older is never worked on), so a poster that posts
// faster than the work runs never queues and never waits. The thread starts with the first
// post and stops (after the item in hand) when the object goes. Thread-safe.
template <class T>
class LatestWork {
public:
    explicit LatestWork(std::function<void(const T&)> work) : work_(std::move(work)) {}
    LatestWork(const LatestWork&) = delete;
    LatestWork& operator=(const LatestWork&) = delete;

    // Hands `item` over and returns at once.
    void post(T item) {
        const std::scoped_lock hold(lock_);
        pending_ = std::move(item);
        ++posted_;
        if (!worker_.joinable()) {
            worker_ = std::jthread([this](std::stop_token stop) { _run(stop); });
        }
        wanted_cv_.notify_all();
    }

    // Waits until the work has run on an item posted no earlier than every post made before
    // this call (tests and orderly hand-overs).
    void drain() {
        std::unique_lock hold(lock_);
        const std::uint64_t need = posted_;
        done_cv_.wait(hold, [&] { return done_ >= need; });
    }

private:
    void _run(std::stop_token stop) {
        std::unique_lock hold(lock_);
        while (wanted_cv_.wait(hold, stop, [&] { return pending_.has_value(); })) {
            T item = std::move(*pending_);
            pending_.reset();
            const std::uint64_t taken = posted_;
            hold.unlock();
            work_(item);  // `work` catches its own failures
            hold.lock();
            done_ = taken;
            done_cv_.notify_all();
        }
    }

    const std::function<void(const T&)> work_;
    std::mutex lock_;
    std::condition_variable_any wanted_cv_;
    std::condition_variable_any done_cv_;
    // Guarded by lock_.
    std::optional<T> pending_;
    std::uint64_t posted_ = 0;  // items posted
    std::uint64_t done_ = 0;    // the newest post whose item (or a newer one) was worked on
    std::jthread worker_;       // last: stops and joins before the members it uses go
};

}  // namespace qv
