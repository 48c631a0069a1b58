// show/backups.cpp: the backup frequencies, in memory and in backups.json.
#include "show/backups.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"

namespace qv::show {

namespace {

constexpr std::string_view BACKUPS_FILE = "backups.json";

std::mutex backups_lock_;  // copies and swaps only, never across file work
// Guarded by backups_lock_.
std::vector<double> BACKUPS;

// Dividing a whole number of thousandths by 1000.0 gives the same double as parse_backups gets for
// that frequency, which lets _add find duplicates with ==.
double _mhz3(double mhz) { return std::round(mhz * 1000.0) / 1000.0; }

bool _in_band(double mhz) { return mhz >= BACKUP_LO_MHZ && mhz <= BACKUP_HI_MHZ; }

// Appends `mhz` unless the list holds it already or is full.
void _add(std::vector<double>& list, double mhz) {
    // Both band edges count as inside. NaN fails the comparisons and is left out.
    if (list.size() >= BACKUPS_MAX || !_in_band(mhz)) return;
    if (std::find(list.begin(), list.end(), mhz) == list.end()) list.push_back(mhz);
}

}  // namespace

std::vector<double> parse_backups(std::string_view text) {
    const auto digit = [&](std::size_t i) {
        return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    };
    std::vector<double> found;
    // Five characters make the shortest match, as in "518.4". The scan advances one character at a
    // time, so "1518.4" fails at the 1 and matches at the 5.
    for (std::size_t i = 0; i + 4 < text.size() && found.size() < BACKUPS_MAX; ++i) {
        if (!digit(i) || !digit(i + 1) || !digit(i + 2) || text[i + 3] != '.' || !digit(i + 4)) {
            continue;
        }
        long long whole = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        long long thousandths = 0;
        int places = 0;
        for (std::size_t k = i + 4; places < 3 && digit(k); ++k, ++places) {
            // Stops after three decimals, so "518.1257" reads as 518.125: further digits are cut,
            // not rounded.
            thousandths = thousandths * 10 + (text[k] - '0');
        }
        // Fills up to thousandths: "518.4" has read 4 with one place, which becomes 400, and
        // 518400 / 1000.0 gives 518.4.
        for (int p = places; p < 3; ++p) thousandths *= 10;
        _add(found, static_cast<double>(whole * 1000 + thousandths) / 1000.0);
    }
    return found;
}

std::vector<double> backups_from_json(const Json& list) {
    std::vector<double> out;
    if (!list.is_array()) return out;
    for (const Json& entry : list) {
        if (!entry.is_object()) continue;
        const auto mhz = entry.find("mhz");
        if (mhz == entry.end() || !mhz->is_number()) continue;
        const double value = mhz->get<double>();
        // Rounds before the band test in _add, so 608.0004 becomes 608.0 and is kept.
        if (std::isfinite(value)) _add(out, _mhz3(value));
    }
    return out;
}

void load_backups() {
    const std::optional<Json> stored = read_store(store_path(BACKUPS_FILE));
    std::vector<double> loaded = stored ? backups_from_json(*stored) : std::vector<double>{};
    // Taken after the file is read and parsed, so callers of backups() do not wait for the disk.
    const std::scoped_lock hold(backups_lock_);
    BACKUPS = std::move(loaded);
}

std::vector<double> backups() {
    const std::scoped_lock hold(backups_lock_);
    return BACKUPS;
}

std::vector<std::int64_t> backup_freqs_hz() {
    std::vector<std::int64_t> out;
    // Rounds because the product can land just under a whole number, which a plain cast would cut
    // to 1 Hz less.
    for (const double mhz : backups()) out.push_back(std::llround(mhz * 1e6));
    return out;
}

Json backups_json(const std::vector<double>& list) {
    Json out = Json::array();
    for (const double mhz : list) out.push_back(Json{{"mhz", mhz}});
    return out;
}

// Takes the list as given: band, rounding and duplicates are checked by the two parsers, and again
// when the file is next loaded.
void set_backups(std::vector<double> list) {
    {
        // Released before STORE_LOCK is taken, so the two locks are not held together and readers
        // see the new list while the file is being written.
        const std::scoped_lock hold(backups_lock_);
        BACKUPS = list;
    }
    try {
        const std::scoped_lock hold(STORE_LOCK);
        write_store(store_path(BACKUPS_FILE), backups_json(list));
    } catch (...) {
        dbg("save backups");
    }
    _changed();
}

}  // namespace qv::show
