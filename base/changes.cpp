// base/changes.cpp: change tracking.
#include "base/changes.hpp"

namespace qv {

// Counts changes in an atomic revision and calls one stored hook when the unsaved flag turns from
// false to true.
std::atomic<long long> STATIC_REV{1};
std::atomic<bool> DIRTY{false};

namespace {

std::atomic<void (*)()> dirty_hook_{nullptr};

}  // namespace

void _changed(bool mark_dirty) {
    STATIC_REV.fetch_add(1);
    if (mark_dirty) _mark_dirty();
}

void _mark_dirty() {
    // Of several concurrent callers, only the one that flips the flag goes on to the hook.
    if (DIRTY.exchange(true)) return;
    if (void (*hook)() = dirty_hook_.load()) hook();
}

void set_dirty_hook(void (*hook)()) { dirty_hook_.store(hook); }

}  // namespace qv
