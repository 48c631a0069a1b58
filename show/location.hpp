// show/location.hpp: the venue location and TV search preferences of this host (location.json),
// which the show file carries, the TV lookup uses and every poll reads.
#pragma once

#include <functional>
#include <string>

#include "base/json.hpp"
#include "rf/tvlookup.hpp"

namespace qv::show {

// Reads location.json into the record and makes its radius and low-power switch the lookup's.
// A missing or damaged file leaves the defaults. Reads the disk: at start, never on a poll.
void load_location();

// A copy of the record. Memory only, any thread.
rf::Location location();

// Puts `change` of the current record in place when it accepts it: the occupied-channel list is
// computed again, the lookup takes the radius and low-power switch, the record is saved (a
// failed save is written to the debug log; the record keeps the change) and the show marked
// changed. Returns the record afterwards, or the refusal in words (the record then stays as it
// was). One change at a time.
rf::LocationChange change_location(
    const std::function<rf::LocationChange(const rf::Location&)>& change);

// The occupied TV channels around the record's place (cached; memory only).
std::vector<int> occupied_channels();

}  // namespace qv::show
