// server/changes.hpp: change tracking shared by every store: the static revision that tells
// pollers to refetch the static part of /status, and the show's unsaved-changes flag.
#pragma once

#include <atomic>

namespace qv {

// Revision of the static part of /status: 1 at start, raised on every change behind a static
// key (after the change is stored).
extern std::atomic<long long> STATIC_REV;
// True while the open show has changes not yet saved.
extern std::atomic<bool> DIRTY;

// Raises STATIC_REV; with `mark_dirty`, also marks the show changed. Call after the change is
// stored (under STORE_LOCK when called from a store).
void _changed(bool mark_dirty = true);

}  // namespace qv
