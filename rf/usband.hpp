// rf/usband.hpp: the frequency suggestion engine and the US UHF TV channel arithmetic: which
// band a unit tunes, which ranges are legal for it in the operator's country, and which
// frequencies keep clear of every carrier in use and of their intermodulation products. Pure
// functions over the constant band-plan tables; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "rf/rf_profiles.hpp"

namespace qv::rf {

constexpr std::int64_t STEP_HZ = 25000;              // tuning step without a band profile
constexpr std::int64_t MHZ = 1000000;                // one MHz
constexpr std::int64_t CORE_LO_HZ = 470000000;       // lower edge of UHF channel 14
constexpr std::int64_t CORE_HI_HZ = 608000000;       // upper edge of the US microphone core
constexpr std::int64_t DEFAULT_SPACING_HZ = 400000;  // channel spacing without a band profile
constexpr std::int64_t HD_SPACING_FACTOR = 3;  // High Density divides the channel spacing by this
// The US 600 MHz exclusions, taken out of every suggestion for the country code "US".
constexpr std::array<HzRange, 5> ILLEGAL_HZ = {{{608000000, 614000000},
                                                {614000000, 617000000},
                                                {617000000, 652000000},
                                                {652000000, 653000000},
                                                {663000000, 698000000}}};

using Ranges = std::vector<HzRange>;

// The measured level in dBm at a frequency, or nothing where nothing was measured (the RF
// monitor's `level_at`).
using ScanFn = std::function<std::optional<double>(std::int64_t hz)>;

// A proposed frequency.
struct Suggestion {
    std::int64_t hz = 0;
    double mhz = 0.0;  // hz in MHz, rounded to three decimals
    bool operator==(const Suggestion&) const = default;
};

// What a client learns about a country code.
struct CountryInfo {
    std::string_view country;  // the code when the table knows it, else "US"
    std::string_view name;
    std::string_view model;   // "open" or "licensed"
    bool coordinate = false;  // true for "open": the program may propose frequencies
    std::string_view tv;      // "us" or empty (null)
};

// Returns the edges of US UHF TV channel `ch` (meant for 14 to 36): 470 + (ch - 14) * 6 MHz
// and 6 MHz above.
HzRange uhf_channel_edges_hz(int ch);

// Returns the US UHF channel (14..36) holding `hz`, or nothing below 470 MHz or from 608 MHz up.
std::optional<int> channel_for_hz(std::int64_t hz);

// Returns the series key of a model text ("ULXD4" -> "Shure/ULXD"): the longest model prefix
// the text begins with, compared in upper case without hyphens and blanks and after a leading
// maker name; nothing when no prefix fits.
std::optional<std::string_view> series_key(std::string_view model);

// The same as series_key: tells a profiled model from an unprofiled one, for display.
std::optional<std::string_view> family_of(std::string_view model);

// Returns the rules of a country code; a code the table does not know gets the US rules.
const Country& country_entry(std::string_view country);

// Returns what clients see of a country code (see CountryInfo).
CountryInfo country_info(std::string_view country);

// Returns the band the RF monitor's overview sweeps: the lowest low and highest high of the
// country's legal ranges that start below 1 GHz, or the US core band when there are none.
HzRange scan_band(std::string_view country);

// Returns the narrowest band of the model's series that contains `hz` and overlaps the
// country's legal spectrum (the earlier band on equal spans), or nullptr when the model has no
// series, `hz` is 0 or no band fits.
const BandProfile* band_for(std::string_view model, std::int64_t hz, std::string_view country);

// Returns the ranges the unit can retune within, clamped to the country's legal spectrum: the
// band's ranges; without a band, 30 MHz either side of `current_hz`; without either, the legal
// spectrum.
Ranges tunable_range_hz(std::string_view model, std::int64_t current_hz, std::string_view country);

// Returns the ranges a suggestion may lie in: the tunable ranges within the country's
// autonomous spectrum, less the US 600 MHz exclusions (code "US") and, where US TV data
// applies, the occupied TV channels.
Ranges legal_ranges_hz(std::string_view model, std::int64_t current_hz,
                       const std::vector<int>& occupied_channels, std::string_view country);

// Returns at most `n` frequencies, best first, for a unit of `model` now on `current_hz`
// (0 when unknown): tunable, legal, clear of occupied TV channels, at least the channel spacing
// from every carrier in `in_use_hz` and from one another, and (except in High Density mode)
// neither on nor creating an intermodulation product of the carriers. Quietest air first by
// `scan` (unmeasured counts as -120 dBm), then nearest to `current_hz`.
std::vector<Suggestion> suggest_frequencies(std::string_view model, std::int64_t current_hz,
                                            const std::vector<std::int64_t>& in_use_hz,
                                            const std::vector<int>& occupied_channels,
                                            const ScanFn& scan = {}, int n = 6,
                                            std::string_view country = "US", bool hd = false);

// Everything one "where can I move this channel?" question needs, gathered by the caller.
struct SuggestQuery {
    std::string model;            // the device record's model, empty when absent
    std::int64_t current_hz = 0;  // the channel's frequency; 0 when unknown or no such channel
    std::string country;          // the location's country code; empty means "US"
    bool hd = false;              // the location's High Density switch
    bool tv_available = false;    // whether the TV station data is there
    bool has_latitude = false;    // whether the location has been resolved to coordinates
    std::vector<int> occupied;    // the location's occupied TV channels
    std::vector<std::int64_t> in_use_hz;  // backup frequencies, then every card's frequency
    ScanFn scan;                          // the RF monitor's level_at, or empty without a monitor
};

// Returns the reply to a suggestion request: the suggestions with the disclaimer, or the
// refusal with its reason (no frequency, licensed country, no TV data, no location).
Json suggest_reply(const SuggestQuery& query);

}  // namespace qv::rf
