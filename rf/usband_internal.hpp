// rf/usband_internal.hpp: the range arithmetic and intermodulation checks behind the
// suggestion engine, shared with its tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rf/rf_profiles.hpp"
#include "rf/usband.hpp"

namespace qv::rf {

// A two-transmitter product order: carriers a and b yield p*a - q*b and p*b - q*a.
struct TwoTxOrder {
    std::int64_t p;
    std::int64_t q;
    ImOrder key;
};
constexpr std::array<TwoTxOrder, 4> _2T_ORDERS = {
    {{2, 1, ImOrder::T2O3}, {3, 2, ImOrder::T2O5}, {4, 3, ImOrder::T2O7}, {5, 4, ImOrder::T2O9}}};

// Sorted products per order key, as _existing_products builds them.
using ProductLists = std::array<std::vector<std::int64_t>, IM_ORDERS>;

// Returns each range cut to each window, in range then window order, where they overlap.
Ranges _intersect(const Ranges& ranges, const Ranges& windows);

// Returns the ranges with every hole taken out, one hole after the other.
Ranges _subtract(Ranges ranges, const Ranges& holes);

// Returns the products of the carriers for every order `sp` guards (non-zero), each list
// sorted and holding only products inside [lo, hi]: two-transmitter products of every ordered
// pair of distinct positions, and three-transmitter products of every triple of positions.
ProductLists _existing_products(const std::vector<std::int64_t>& others, const Spacing& sp,
                                std::int64_t lo, std::int64_t hi);

// True when some value of the sorted list lies in [first, last].
bool _any_in(const std::vector<std::int64_t>& sorted_hz, std::int64_t first, std::int64_t last);

// True when some value of the sorted list lies in [x - guard, x + guard].
bool _near(const std::vector<std::int64_t>& sorted_hz, std::int64_t x, std::int64_t guard);

// Precomputed facts for the intermodulation check of many candidates against one set of
// carriers.
struct ImContext {
    Spacing sp;
    std::int64_t lo = 0;  // the envelope: products outside it are ignored
    std::int64_t hi = 0;
    std::vector<std::int64_t> others;    // the other carriers, in their order
    std::vector<std::int64_t> carriers;  // the other carriers and the current one, sorted
    ProductLists existing;               // products of the other carriers
    std::vector<std::int64_t> diffs;     // oi - oj for every ordered pair of positions, sorted
    std::vector<std::int64_t> sums;      // oi + oj for every pair of positions i < j, sorted
};

// Builds the context for carriers `others` plus `current_hz` (when non-zero) in [lo, hi].
ImContext _im_context(const std::vector<std::int64_t>& others, std::int64_t current_hz,
                      const Spacing& sp, std::int64_t lo, std::int64_t hi);

// True when candidate `c` sits within a guard of an existing product, or forms with one or two
// other carriers a product inside the envelope that lies within its guard of a carrier.
bool _im_hits(std::int64_t c, const ImContext& ctx);

}  // namespace qv::rf
