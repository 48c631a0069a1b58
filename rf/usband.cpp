// rf/usband.cpp: the frequency suggestion engine and the US UHF TV channel arithmetic.
#include "rf/usband.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "rf/usband_internal.hpp"

namespace qv::rf {
namespace {

// Carriers further out than this are no radio frequency we can coordinate against, and would
// overflow the product arithmetic; they are left out, which changes no result (their products
// and their spacing fall far outside every band).
constexpr std::int64_t MAX_CARRIER_HZ = 1000000000000;  // 1 THz

// With no scan at all, every candidate gets this same level, so the distance from the current
// frequency alone decides the order. A measured -90 ranks after an unmeasured candidate, a
// measured -125 before it.
constexpr double UNMEASURED_DBM = -120.0;

// The plan used when the model has no band profile at its frequency.
constexpr Spacing GENERIC_SP = {DEFAULT_SPACING_HZ, {250000, 0, 0, 0, 0}};

// Returns `text` in upper case without hyphens and blanks.
std::string _normalised(std::string_view text) {
    // Only ASCII a to z are folded, by arithmetic rather than the locale; other bytes pass
    // through. Prefixes and model texts must both go through here, or "ULX-D4" would not match a
    // prefix "ULXD".
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '-' || ch == ' ') continue;
        out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return out;
}

Ranges _to_ranges(const RangeSet& set) { return Ranges(set.begin(), set.end()); }

// Returns the ranges where the program may propose a frequency for the operator's own choice.
Ranges _autonomous(const Country& entry) {
    // Under the "licensed" model only the licence-exempt part of the legal spectrum is left. Any
    // other model, an empty one included, gets the whole legal spectrum.
    if (entry.model == "licensed")
        return _intersect(_to_ranges(entry.exempt), _to_ranges(entry.legal));
    return _to_ranges(entry.legal);
}

// Rounds to whole kHz first, halves away from zero, then scales: 470012500 Hz becomes 470013 kHz
// and so 470.013.
double _mhz(std::int64_t hz) { return std::round(static_cast<double>(hz) / 1000.0) / 1000.0; }

// True when `hz` lies in one of the occupied TV channels, as channel_for_hz places it.
bool _in_occupied(std::int64_t hz, const std::vector<int>& occupied) {
    // A frequency on a boundary belongs to the upper channel: 476 MHz counts as channel 15, not
    // 14.
    const std::optional<int> channel = channel_for_hz(hz);
    return channel && std::find(occupied.begin(), occupied.end(), *channel) != occupied.end();
}

}  // namespace

HzRange uhf_channel_edges_hz(int ch) {
    // Channel 14 gives 470 to 476 MHz and channel 36 gives 602 to 608 MHz. The number is not
    // checked, so other values simply extend the same 6 MHz grid.
    const std::int64_t lo = 470 * MHZ + static_cast<std::int64_t>(ch - 14) * 6 * MHZ;
    return {lo, lo + 6 * MHZ};
}

std::optional<int> channel_for_hz(std::int64_t hz) {
    // Besides setting the limits, this keeps the difference below from going negative, so the
    // truncating division rounds down. 475999999 Hz gives 14, 476000000 gives 15 and 607999999
    // gives 14 + 22 = 36.
    if (hz < CORE_LO_HZ || hz >= CORE_HI_HZ) return std::nullopt;
    return static_cast<int>(14 + (hz - CORE_LO_HZ) / (6 * MHZ));
}

std::optional<std::string_view> series_key(std::string_view model) {
    std::string text = _normalised(model);
    // The maker name is looked for after normalising, so it comes off whether it was joined to the
    // model by a blank, a hyphen or nothing.
    for (std::string_view maker : {"SENNHEISER", "SHURE"}) {
        if (text.starts_with(maker)) text.erase(0, maker.size());
    }
    std::optional<std::string_view> best;
    std::size_t best_len = 0;
    for (const ModelPrefix& entry : MODEL_MAP) {
        const std::string prefix = _normalised(entry.prefix);
        // The strict comparison keeps the earlier table entry when two prefixes of equal length
        // fit. The result depends on table order only in that case.
        if (text.starts_with(prefix) && (!best || prefix.size() > best_len)) {
            best = entry.series;
            best_len = prefix.size();
        }
    }
    return best;
}

std::optional<std::string_view> family_of(std::string_view model) { return series_key(model); }

const Country& country_entry(std::string_view country) {
    const Country* entry = find_country(country);
    // The table must keep a "US" entry, because this fallback dereferences the lookup without a
    // check.
    return entry ? *entry : *find_country("US");
}

CountryInfo country_info(std::string_view country) {
    const Country& entry = country_entry(country);
    // An empty model in the table is reported as "open", in step with _autonomous, which restricts
    // only "licensed".
    const std::string_view model = entry.model.empty() ? "open" : entry.model;
    return {entry.code, entry.name, model, model == "open", entry.tv};
}

HzRange scan_band(std::string_view country) {
    std::optional<HzRange> band;
    for (const HzRange& range : country_entry(country).legal) {
        // Only the lower edge is tested, so a range that starts below 1 GHz and ends above it is
        // kept whole.
        if (range.lo >= 1000 * MHZ) continue;
        if (!band) {
            band = range;
        } else {
            // The result is one span that includes the gaps: ranges of 470 to 608 and 653 to 663
            // MHz would give 470 to 663 MHz.
            band->lo = std::min(band->lo, range.lo);
            band->hi = std::max(band->hi, range.hi);
        }
    }
    return band.value_or(HzRange{CORE_LO_HZ, CORE_HI_HZ});
}

const BandProfile* band_for(std::string_view model, std::int64_t hz, std::string_view country) {
    const std::optional<std::string_view> key = series_key(model);
    if (!key || hz == 0) return nullptr;
    const Series* series = find_series(*key);
    if (!series) return nullptr;
    const RangeSet& legal = country_entry(country).legal;
    const BandProfile* best = nullptr;
    std::int64_t best_span = 0;
    for (const BandProfile& band : series->bands) {
        // Overlap with the legal spectrum must be more than a shared edge. It is asked of the band
        // as a whole, so `hz` itself may still lie outside the legal ranges.
        const bool usable = std::any_of(band.ranges.begin(), band.ranges.end(), [&](HzRange r) {
            return std::any_of(legal.begin(), legal.end(),
                               [&](HzRange l) { return r.lo < l.hi && r.hi > l.lo; });
        });
        // Both edges count as inside, so a frequency where two bands meet fits both, and the span
        // comparison below chooses between them.
        const bool contains = std::any_of(band.ranges.begin(), band.ranges.end(),
                                          [&](HzRange r) { return r.lo <= hz && hz <= r.hi; });
        if (!usable || !contains || band.ranges.count == 0) continue;
        // The span runs from the first slot's low edge to the last slot's high edge, gaps
        // included, which relies on the slots being in ascending order. An empty set has to be
        // skipped before this, since `count - 1` would index outside the slots.
        const std::int64_t span =
            band.ranges.slots[band.ranges.count - 1].hi - band.ranges.slots[0].lo;
        if (!best || span < best_span) {
            best = &band;
            best_span = span;
        }
    }
    return best;
}

Ranges tunable_range_hz(std::string_view model, std::int64_t current_hz, std::string_view country) {
    const Ranges legal = _to_ranges(country_entry(country).legal);
    // A band profile wins over the window around the current frequency, and its ranges may reach
    // much further or less far than 30 MHz.
    if (const BandProfile* band = band_for(model, current_hz, country)) {
        return _intersect(_to_ranges(band->ranges), legal);
    }
    if (current_hz != 0) {
        // The limit also keeps the additions below from overflowing. An empty result makes
        // suggest_frequencies return no picks.
        if (std::llabs(current_hz) > MAX_CARRIER_HZ) return {};
        return _intersect({{current_hz - 30 * MHZ, current_hz + 30 * MHZ}}, legal);
    }
    return legal;
}

Ranges legal_ranges_hz(std::string_view model, std::int64_t current_hz,
                       const std::vector<int>& occupied_channels, std::string_view country) {
    const Country& entry = country_entry(country);
    // The tunable ranges are already clamped to the legal spectrum; this second cut matters for
    // licensed countries, where only the exempt part may be proposed.
    Ranges ranges = _intersect(tunable_range_hz(model, current_hz, country), _autonomous(entry));
    Ranges holes;
    if (country == "US") holes.assign(ILLEGAL_HZ.begin(), ILLEGAL_HZ.end());
    if (entry.tv == "us") {
        // Holes may come in any order and may overlap or repeat, because _subtract applies them
        // one at a time.
        for (int ch : occupied_channels) holes.push_back(uhf_channel_edges_hz(ch));
    }
    return _subtract(std::move(ranges), holes);
}

Ranges _intersect(const Ranges& ranges, const Ranges& windows) {
    Ranges out;
    for (const HzRange& range : ranges) {
        for (const HzRange& window : windows) {
            // The strict test below drops zero-width cuts, so ranges that only touch produce
            // nothing. Output follows the order of `ranges`, then of `windows`, without sorting or
            // merging.
            const HzRange cut{std::max(range.lo, window.lo), std::min(range.hi, window.hi)};
            if (cut.hi > cut.lo) out.push_back(cut);
        }
    }
    return out;
}

Ranges _subtract(Ranges ranges, const Ranges& holes) {
    for (const HzRange& hole : holes) {
        // The list is rebuilt for each hole, so pieces left by one hole can be cut again by the
        // next. Taking 500 to 506 from 470 to 608 leaves 470 to 500 and 506 to 608; a hole
        // covering a whole range leaves nothing of it.
        Ranges kept;
        for (const HzRange& range : ranges) {
            if (hole.hi <= range.lo || hole.lo >= range.hi) {
                kept.push_back(range);
                continue;
            }
            if (hole.lo > range.lo) kept.push_back({range.lo, hole.lo});
            if (hole.hi < range.hi) kept.push_back({hole.hi, range.hi});
        }
        ranges = std::move(kept);
    }
    return ranges;
}

// Collects the products that the other carriers already make among themselves, one list per order.
// An order whose guard is 0 is switched off and its list stays empty.
ProductLists _existing_products(const std::vector<std::int64_t>& others, const Spacing& sp,
                                std::int64_t lo, std::int64_t hi) {
    ProductLists lists;
    const auto keep = [&](ImOrder key, std::int64_t product) {
        // Only products inside the envelope are kept, both ends included, which keeps the lists
        // short.
        if (product >= lo && product <= hi) lists[static_cast<std::size_t>(key)].push_back(product);
    };
    const std::size_t n = others.size();
    for (const TwoTxOrder& order : _2T_ORDERS) {
        if (sp.guard(order.key) == 0) continue;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                // The formula is not symmetric, so each pair is taken both ways. With p = 2 and q
                // = 1, carriers at 500 and 501 MHz give 499 and 502 MHz.
                keep(order.key, order.p * others[i] - order.q * others[j]);
                keep(order.key, order.p * others[j] - order.q * others[i]);
            }
        }
    }
    if (sp.guard(ImOrder::T3O3) != 0) {
        // Each set of three carriers is visited once and gives three products, one for each
        // carrier subtracted: 500, 501 and 503 MHz give 498, 502 and 504. Fewer than three
        // carriers give none.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                for (std::size_t k = j + 1; k < n; ++k) {
                    const std::int64_t a = others[i], b = others[j], c = others[k];
                    keep(ImOrder::T3O3, a + b - c);
                    keep(ImOrder::T3O3, a + c - b);
                    keep(ImOrder::T3O3, b + c - a);
                }
            }
        }
    }
    // _any_in searches these lists by halving, so they must be sorted before use.
    for (std::vector<std::int64_t>& list : lists) std::sort(list.begin(), list.end());
    return lists;
}

bool _any_in(const std::vector<std::int64_t>& sorted_hz, std::int64_t first, std::int64_t last) {
    // Windows clamped to the envelope in _im_hits can come out reversed; they hold nothing.
    if (first > last) return false;
    // The first value not below `first` is the only one that needs checking: if it is past `last`,
    // so are all after it.
    const auto it = std::lower_bound(sorted_hz.begin(), sorted_hz.end(), first);
    return it != sorted_hz.end() && *it <= last;
}

bool _near(const std::vector<std::int64_t>& sorted_hz, std::int64_t x, std::int64_t guard) {
    // The distance is inclusive, so a value exactly `guard` away counts as near. A negative guard
    // matches nothing, which covers a spacing of 0 passed as `spacing - 1`.
    return guard >= 0 && _any_in(sorted_hz, x - guard, x + guard);
}

ImContext _im_context(const std::vector<std::int64_t>& others, std::int64_t current_hz,
                      const Spacing& sp, std::int64_t lo, std::int64_t hi) {
    ImContext ctx{.sp = sp, .lo = lo, .hi = hi, .others = others, .carriers = others};
    // The current frequency joins `carriers` but not `others`: candidates must keep clear of it
    // and not put products on it, yet it makes no products itself, as the unit would leave it.
    if (current_hz != 0) ctx.carriers.push_back(current_hz);
    std::sort(ctx.carriers.begin(), ctx.carriers.end());
    ctx.existing = _existing_products(others, sp, lo, hi);
    if (sp.guard(ImOrder::T3O3) != 0) {
        const std::size_t n = others.size();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                // Both signs are stored because the candidate can be added to either difference of
                // a pair, while a sum needs only one entry.
                ctx.diffs.push_back(others[i] - others[j]);
                ctx.diffs.push_back(others[j] - others[i]);
                ctx.sums.push_back(others[i] + others[j]);
            }
        }
        std::sort(ctx.diffs.begin(), ctx.diffs.end());
        std::sort(ctx.sums.begin(), ctx.sums.end());
    }
    return ctx;
}

bool _im_hits(std::int64_t c, const ImContext& ctx) {
    for (std::size_t key = 0; key < IM_ORDERS; ++key) {
        // First test: the candidate itself would sit on a product that the other carriers already
        // make.
        if (ctx.sp.im[key] != 0 && _near(ctx.existing[key], c, ctx.sp.im[key])) return true;
    }
    // Products of the candidate with one other carrier, landing on a carrier.
    for (const TwoTxOrder& order : _2T_ORDERS) {
        const std::int64_t guard = ctx.sp.guard(order.key);
        if (guard == 0) continue;
        for (std::int64_t e : ctx.others) {
            for (std::int64_t product : {order.p * c - order.q * e, order.p * e - order.q * c}) {
                if (product >= ctx.lo && product <= ctx.hi && _near(ctx.carriers, product, guard)) {
                    return true;
                }
            }
        }
    }
    // Products of the candidate with two other carriers, landing on a carrier x:
    // c + oi - oj within the guard of x and inside the envelope means oi - oj lies in
    // [max(lo, x - g) - c, min(hi, x + g) - c]; oi + oj - c likewise means oi + oj lies in
    // [max(lo, x - g) + c, min(hi, x + g) + c]. One search per carrier instead of per pair.
    const std::int64_t guard = ctx.sp.guard(ImOrder::T3O3);
    if (guard == 0) return false;
    for (std::int64_t x : ctx.carriers) {
        const std::int64_t first = std::max(ctx.lo, x - guard);
        const std::int64_t last = std::min(ctx.hi, x + guard);
        // For c = 500 with others at 501, 502 and 503 MHz, the difference 503 - 501 = 2 puts a
        // product on 502, so c is rejected. A pair may include x itself; the test then amounts to
        // c lying within the guard of the pair's other carrier.
        if (_any_in(ctx.diffs, first - c, last - c) || _any_in(ctx.sums, first + c, last + c)) {
            return true;
        }
    }
    return false;
}

std::vector<Suggestion> suggest_frequencies(std::string_view model, std::int64_t current_hz,
                                            const std::vector<std::int64_t>& in_use_hz,
                                            const std::vector<int>& occupied_channels,
                                            const ScanFn& scan, int n, std::string_view country,
                                            bool hd) {
    if (n <= 0 || std::llabs(current_hz) > MAX_CARRIER_HZ) return {};
    const BandProfile* band = band_for(model, current_hz, country);
    const Spacing sp = band ? band->sp : GENERIC_SP;
    const std::int64_t step = band ? band->step : STEP_HZ;
    std::int64_t spacing = sp.ch_ch;
    // The spacing never drops below one tuning step. The generic 400000 Hz becomes 133333 Hz,
    // which on the 25000 Hz grid means picks at least 150000 Hz apart.
    if (hd) spacing = std::max(step, spacing / HD_SPACING_FACTOR);

    const Ranges ranges = legal_ranges_hz(model, current_hz, occupied_channels, country);
    if (ranges.empty()) return {};
    // This envelope spans all ranges, cut-out gaps included, so products landing in a gap still
    // count. It is built by minimum and maximum, so the ranges need not be in order.
    std::int64_t lo = ranges.front().lo, hi = ranges.front().hi;
    for (const HzRange& range : ranges) {
        lo = std::min(lo, range.lo);
        hi = std::max(hi, range.hi);
    }

    std::vector<std::int64_t> others;
    for (std::int64_t hz : in_use_hz) {
        // Zero stands for no frequency. Entries equal to the current frequency are dropped here,
        // but _im_context puts that frequency back among the carriers, so it is never proposed
        // again.
        if (hz != 0 && hz != current_hz && std::llabs(hz) <= MAX_CARRIER_HZ) others.push_back(hz);
    }
    const ImContext ctx = _im_context(others, current_hz, sp, lo, hi);
    // A channel's ranges end on its occupied neighbour's lower edge, which is itself inside
    // that channel (as cards are flagged); such a candidate is dropped as well.
    const std::vector<int> tv_channels =
        country_entry(country).tv == "us" ? occupied_channels : std::vector<int>{};

    struct Ranked {
        std::int64_t hz;
        double level;
        std::int64_t distance;
    };
    std::vector<Ranked> survivors;
    for (const HzRange& range : ranges) {
        // Candidates lie on whole multiples of the step, not on offsets from the range's edge: a
        // range starting at 470010000 Hz with a 25000 Hz step begins at 470025000.
        const std::int64_t first = (range.lo + step - 1) / step * step;  // legal ranges are > 0
        for (std::int64_t c = first; c <= range.hi; c += step) {
            // One less than the spacing, because _near is inclusive: a candidate exactly one
            // spacing away is allowed. This cheap search runs before the intermodulation test,
            // which is far costlier.
            if (_near(ctx.carriers, c, spacing - 1)) continue;  // closer than the spacing
            if (_in_occupied(c, tv_channels)) continue;
            if (!hd && _im_hits(c, ctx)) continue;
            std::optional<double> level = scan ? scan(c) : std::nullopt;
            if (level && !std::isfinite(*level)) level.reset();  // keeps the ranking well-ordered
            // With no current frequency all distances are 0, so candidates of equal level stay in
            // the order they were generated.
            survivors.push_back({c, level.value_or(UNMEASURED_DBM),
                                 current_hz != 0 ? std::llabs(c - current_hz) : 0});
        }
    }
    // Stability makes ties repeatable: of two equally quiet candidates equally far below and above
    // the current frequency, the one generated first stays ahead.
    std::stable_sort(survivors.begin(), survivors.end(), [](const Ranked& a, const Ranked& b) {
        return a.level != b.level ? a.level < b.level : a.distance < b.distance;
    });

    std::vector<Suggestion> picks;
    for (const Ranked& candidate : survivors) {
        // Best candidates are taken first and block those within one spacing of them. The picks
        // are alternatives for one channel, so spacing is all that is checked between them.
        const bool apart = std::all_of(picks.begin(), picks.end(), [&](const Suggestion& s) {
            return std::llabs(candidate.hz - s.hz) >= spacing;
        });
        if (!apart) continue;
        picks.push_back({candidate.hz, _mhz(candidate.hz)});
        if (static_cast<int>(picks.size()) >= n) break;
    }
    return picks;
}

Json suggest_reply(const SuggestQuery& query) {
    if (query.current_hz == 0) return {{"ok", false}, {"reason", "no frequency for this channel"}};
    // The code is settled once here, and both the lookups and the reply use it.
    const std::string country = query.country.empty() ? "US" : query.country;
    const CountryInfo info = country_info(country);
    const double current_mhz = _mhz(query.current_hz);
    // Licensed countries are answered before the TV checks, so neither station data nor a location
    // is needed; the reply is "ok" with an empty list and a note.
    if (!info.coordinate) {
        return {{"ok", true},
                {"model", query.model},
                {"current_mhz", current_mhz},
                {"suggestions", Json::array()},
                {"country", country},
                {"coordinate", false},
                {"licensed_note",
                 "In " + std::string(info.name) +
                     ", wireless-mic frequencies are licensed and coordinated by the regulator "
                     "per event. Enter your assigned frequencies \u2014 Quorvel monitors and "
                     "cross-checks them. (Autonomous use is limited to the licence-exempt "
                     "band.)"}};
    }
    const bool us_tv = info.tv == "us";
    // Missing station data is reported ahead of a missing location. Without this stop, an empty
    // `occupied` would pass for a band with no TV stations on the air.
    if (us_tv && !query.tv_available) {
        return {{"ok", false}, {"need_location", true}, {"no_tvdata", true}};
    }
    if (us_tv && !query.has_latitude) return {{"ok", false}, {"need_location", true}};

    // Where US TV data does not apply, the caller's list is dropped, so "tv_channels" in the reply
    // is empty too.
    const std::vector<int> occupied = us_tv ? query.occupied : std::vector<int>{};
    const std::vector<Suggestion> picks = suggest_frequencies(
        query.model, query.current_hz, query.in_use_hz, occupied, query.scan, 6, country, query.hd);
    // Created as an array so that no picks gives an empty list rather than null.
    Json suggestions = Json::array();
    for (const Suggestion& pick : picks)
        suggestions.push_back({{"hz", pick.hz}, {"mhz", pick.mhz}});

    // This asks for a band at the current frequency, not just a known series, so "family" can be
    // set while "profiled" is false and the generic spacing was used.
    const bool profiled = band_for(query.model, query.current_hz, country) != nullptr;
    std::string disclaimer =
        profiled ? "Based on this system's Standard profile" : "Generic estimate";
    disclaimer += " (" + country + ").";
    if (query.hd) disclaimer += " High Density: relaxed spacing, intermod guards off.";
    if (!us_tv) {
        disclaimer += " No local-TV data for " + std::string(info.name) +
                      " yet \u2014 coordinated among your own systems only.";
    }
    const std::optional<std::string_view> family = family_of(query.model);
    return {{"ok", true},
            {"model", query.model},
            {"family", family ? Json(std::string(*family)) : Json(nullptr)},
            {"current_mhz", current_mhz},
            {"suggestions", std::move(suggestions)},
            {"coordinate", true},
            {"tv_channels", occupied},
            {"country", country},
            {"profiled", profiled},
            {"disclaimer", disclaimer}};
}

}  // namespace qv::rf
