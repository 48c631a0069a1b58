// base/changes.hpp: change tracking shared by every store: the static revision that tells
// pollers to refetch the static part of /status, and the show's unsaved-changes flag.
#pragma once

#include <atomic>

namespace qv {

// Revision of the static part of /status: 1 at start, raised on every change behind a static
// key (after the change is stored).
extern std::atomic<long long> STATIC_REV;
// True while the open show has changes not yet saved. Set it through _mark_dirty, so the flag
// reaches the disk at once.
extern std::atomic<bool> DIRTY;

// Raises STATIC_REV; with `mark_dirty`, also marks the show changed (_mark_dirty). Call after the
// change is stored (under STORE_LOCK when called from a store).
void _changed(bool mark_dirty = true);

// Marks the show changed; when it was not, runs the hook set by set_dirty_hook before returning,
// so a crash right after a change never leaves the show looking saved.
void _mark_dirty();

// Sets what _mark_dirty runs when the show becomes unsaved (the show files record the flag on
// disk). Set once at start-up, before any request; nothing runs while none is set.
void set_dirty_hook(void (*hook)());

}  // namespace qv
