// show/backups.hpp: the operator's backup frequencies (backups.json): spare frequencies kept
// ready for a quick swap, watched like channels and counted as carriers in use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv::show {

constexpr double BACKUP_LO_MHZ = 470.0;
constexpr double BACKUP_HI_MHZ = 608.0;
constexpr std::size_t BACKUPS_MAX = 1000;  // more entries than any rig needs; the rest are cut

// Returns the backup frequencies in pasted text, in MHz to three decimals, each once, in the
// order found: every run of three digits, a point and one to three digits (also inside longer
// digit runs) between 470.0 and 608.0 MHz. The point is required, so channel and group numbers
// are never taken for frequencies. At most BACKUPS_MAX.
std::vector<double> parse_backups(std::string_view text);

// Returns the entries of a stored or imported list ([{"mhz": number}, ...]) that are numbers
// between 470.0 and 608.0, rounded to three decimals, each once; anything else is skipped.
std::vector<double> backups_from_json(const Json& list);

// Reads backups.json (at start; never on a poll). A missing or damaged file leaves none.
void load_backups();

// The list in MHz, in entry order. Memory only.
std::vector<double> backups();

// The list in whole Hz.
std::vector<std::int64_t> backup_freqs_hz();

// The list as stored and sent: [{"mhz": 518.4}, ...].
Json backups_json(const std::vector<double>& list);

// Replaces the list whole, saves it (a failed save is written to the debug log; the list keeps
// the change) and marks the show changed.
void set_backups(std::vector<double> list);

}  // namespace qv::show
