// tests/server/coalesced_test.cpp: requests that arrive during a computation share the next
// one; work handed to a thread of its own keeps only the newest item.
#include "base/coalesced.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/latest_work.hpp"

namespace qv::server {
namespace {

TEST(Coalesced, LaterCallersShareTheNextComputationAndNeverGetAnOlderOne) {
    Coalesced<int> shared;
    std::atomic<int> made{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> block{true};
    const auto make = [&] {
        const int n = ++made;
        if (block.exchange(false)) released.wait();  // only the first computation blocks
        return n;
    };

    std::future<int> first = std::async(std::launch::async, [&] { return *shared.get(make); });
    while (made.load() == 0) std::this_thread::yield();  // the first computation is running

    std::vector<std::future<int>> later;
    for (int i = 0; i < 4; ++i) {
        later.push_back(std::async(std::launch::async, [&] { return *shared.get(make); }));
    }
    while (shared.waiting_for_test() < 5) std::this_thread::yield();
    release.set_value();

    EXPECT_EQ(first.get(), 1);
    for (auto& result : later) EXPECT_EQ(result.get(), 2);  // started after they asked
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(*shared.get(make), 3);  // alone: a fresh one
}

TEST(Coalesced, AFailedComputationReachesItsCallerAndTheNextOneRuns) {
    Coalesced<int> shared;
    bool fail = true;
    const auto make = [&] {
        if (fail) {
            fail = false;
            throw std::runtime_error("backend");
        }
        return 7;
    };
    EXPECT_THROW(shared.get(make), std::runtime_error);
    EXPECT_EQ(*shared.get(make), 7);
    EXPECT_EQ(shared.waiting_for_test(), 0);
}

TEST(LatestWork, APosterNeverWaitsAndOnlyTheNewestWaitingItemIsWorkedOn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<int> seen;  // written by the worker only, read after drain
    LatestWork<int> work([&](const int& item) {
        if (started++ == 0) released.wait();  // the first item holds the worker
        seen.push_back(item);
    });
    work.post(1);
    while (started.load() == 0) std::this_thread::yield();
    for (int i = 2; i <= 5; ++i) work.post(i);  // returns at once though the worker is held
    release.set_value();
    work.drain();
    EXPECT_EQ(seen, (std::vector<int>{1, 5}));
    work.post(6);
    work.drain();
    EXPECT_EQ(seen.back(), 6);
}

}  // namespace
}  // namespace qv::server
