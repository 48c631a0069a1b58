// server/changes.cpp: change tracking.
#include "server/changes.hpp"

namespace qv {

std::atomic<long long> STATIC_REV{1};
std::atomic<bool> DIRTY{false};

void _changed(bool mark_dirty) {
    STATIC_REV.fetch_add(1);
    if (mark_dirty) DIRTY.store(true);
}

}  // namespace qv
