// show/location.cpp: the venue location record, kept in memory and in location.json.
#include "show/location.hpp"

#include <mutex>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"

namespace qv::show {

namespace {

constexpr std::string_view LOCATION_FILE = "location.json";

std::mutex location_lock_;  // taken for copies and swaps only, never across file work
// Guarded by location_lock_.
rf::Location LOCATION;

// Serialises changes, so that two requests never save out of order. Never taken by a poll.
std::mutex change_lock_;

}  // namespace

void load_location() {
    const std::optional<Json> stored = read_store(store_path(LOCATION_FILE));
    const rf::Location loaded =
        stored && stored->is_object() ? rf::location_from_json(*stored) : rf::Location{};
    {
        const std::scoped_lock hold(location_lock_);
        LOCATION = loaded;
    }
    rf::apply_tv_prefs(loaded);
    rf::clear_occupied_cache();
}

rf::Location location() {
    const std::scoped_lock hold(location_lock_);
    return LOCATION;
}

rf::LocationChange change_location(
    const std::function<rf::LocationChange(const rf::Location&)>& change) {
    const std::scoped_lock serial(change_lock_);
    rf::LocationChange result = change(location());
    if (!result.location) return result;
    {
        const std::scoped_lock hold(location_lock_);
        LOCATION = *result.location;
    }
    rf::apply_tv_prefs(*result.location);
    rf::clear_occupied_cache();
    try {
        const std::scoped_lock hold(STORE_LOCK);
        write_store(store_path(LOCATION_FILE), rf::location_json(*result.location));
    } catch (...) {
        dbg("save location");
    }
    _changed();
    return result;
}

std::vector<int> occupied_channels() { return rf::occupied_tv_channels(location()); }

}  // namespace qv::show
