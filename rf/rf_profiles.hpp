// rf/rf_profiles.hpp: the coordination facts compiled into the program: the spectrum rules of
// the countries we know, the band plans of the wireless series we support (tunable ranges,
// tuning steps, channel and intermodulation spacings) and which model names map to which series.
// Every frequency and spacing is in whole hertz. The tables are constant for the program's life.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace qv::rf {

// A closed frequency range [lo, hi] in Hz.
struct HzRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    bool operator==(const HzRange&) const = default;
};

// Up to five ranges in a fixed slot array, so the tables stay constant data.
struct RangeSet {
    std::array<HzRange, 5> slots{};
    std::size_t count = 0;
    constexpr RangeSet() = default;
    // Takes at most five ranges; more is a fault in the tables and stops the build.
    constexpr RangeSet(std::initializer_list<HzRange> list) {
        for (const HzRange& range : list) slots.at(count++) = range;
    }
    constexpr std::span<const HzRange> view() const { return {slots.data(), count}; }
    constexpr const HzRange* begin() const { return slots.data(); }
    constexpr const HzRange* end() const { return slots.data() + count; }
};

// The intermodulation product orders a spacing profile can guard, in this order:
// two-transmitter third (2a - b), fifth (3a - 2b), seventh (4a - 3b) and ninth (5a - 4b)
// order, and three-transmitter third order (a + b - c).
enum class ImOrder { T2O3, T2O5, T2O7, T2O9, T3O3 };
constexpr std::size_t IM_ORDERS = 5;
// The key of each order as the band plans name it: "2t3o", "2t5o", "2t7o", "2t9o", "3t3o".
constexpr std::array<std::string_view, IM_ORDERS> IM_KEYS = {"2t3o", "2t5o", "2t7o", "2t9o",
                                                             "3t3o"};

// A band's Standard spacing profile in Hz; 0 means the check is not applied.
struct Spacing {
    std::int64_t ch_ch = 0;                    // minimum spacing between any two carriers
    std::array<std::int64_t, IM_ORDERS> im{};  // guard around the products of each order
    constexpr std::int64_t guard(ImOrder order) const {
        return im[static_cast<std::size_t>(order)];
    }
};

// One band of a series: the maker's band name and what the hardware can tune.
struct BandProfile {
    std::string_view band;  // "G53", "Q1-6"
    RangeSet ranges;        // ascending, with gaps between them where the hardware has them
    std::int64_t step = 0;  // tuning step
    bool us = false;        // overlaps the US microphone core 470-608 MHz (informative only)
    Spacing sp;
};

// A series of wireless gear: "Shure/ULXD", "Sennheiser/EM 6000".
struct Series {
    std::string_view key;     // maker, "/", series name
    std::string_view filter;  // front-end filter: "tracking", "fixed" or "switching"
    std::int64_t filt_off_hz = 0;
    std::span<const BandProfile> bands;  // in the maker's table order
};

// A country's spectrum rules.
struct Country {
    std::string_view code;   // "US"
    std::string_view name;   // "United States"
    std::string_view model;  // "open": pick your own frequencies; "licensed": assigned per event
    std::string_view tv;     // "us" when the US TV channel data applies, else empty (null)
    RangeSet legal;          // where wireless microphones may operate
    RangeSet exempt;         // licensed countries: the licence-exempt ranges
};

// A model-name prefix and the series it leads to.
struct ModelPrefix {
    std::string_view prefix;
    std::string_view series;
};

// Country code -> rules: US, CA, AU, GB, EU, JP. A code not in the table means US.
extern const std::span<const Country> COUNTRIES;
// Series key -> profile: the 11 series and their 207 bands.
extern const std::span<const Series> SERIES;
// Model prefix -> series key, in match order (ties on length go to the earlier entry).
extern const std::span<const ModelPrefix> MODEL_MAP;

// Returns the country with exactly this code, or nullptr.
const Country* find_country(std::string_view code);

// Returns the series with exactly this key, or nullptr.
const Series* find_series(std::string_view key);

}  // namespace qv::rf
