// rf/tvlookup.cpp: the TV station and ZIP tables, the occupied-channel lookup and the location
// record's checks.
#include "rf/tvlookup.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "rf/rf_profiles.hpp"

namespace qv::rf {
namespace fs = std::filesystem;
namespace {

// Bounds what one line of commas can allocate: a line with 64 commas would make 65 fields and is
// refused.
constexpr std::size_t CSV_MAX_FIELDS = 64;
constexpr double PI = 3.14159265358979323846;

// The tables as one load found them.
struct Tables {
    // A load fills this struct before publishing it, and readers then share it as const, so they
    // can scan it without holding the lock.
    std::vector<TvStation> stations;
    ZipMap zips;
    bool stations_ok = false;  // read, parsed and not empty
    // Judged apart from the stations: a lookup by coordinates works without ZIPs, although
    // _available asks for both tables.
    bool zips_ok = false;
    Json meta = Json::object();
    // Published loads are numbered from 1, which leaves 0 to mean "no tables" in a CacheKey.
    std::uint64_t generation = 0;  // tells one load from the next
};

// What the occupied-channel list was computed for.
struct CacheKey {
    // Every input that can change the channel list belongs in this key; one left out would let a
    // stale list be returned.
    std::optional<double> lat;
    std::optional<double> lon;
    std::string zip;
    double radius_km = 0.0;
    bool low_power = false;
    std::uint64_t generation = 0;
    bool operator==(const CacheKey&) const = default;
};

// The lookup's process-wide state.
struct TvState {
    std::mutex lock;
    // Guarded by lock.
    fs::path resource_dir;
    fs::path override_dir;
    // Goes up with each folder change, so a load can tell that the folders it read from have been
    // replaced meanwhile.
    std::uint64_t dirs_rev = 0;
    // Null until a load succeeds in publishing. It is swapped as a whole and not edited in place;
    // a reader's own copy of the pointer keeps the older tables alive.
    std::shared_ptr<const Tables> tables;
    std::uint64_t next_generation = 1;
    // This radius and the switch below serve active_channels; the occupied_* functions take both
    // from the Location they are given.
    double radius_km = DEFAULT_RADIUS_KM;
    bool include_lowpower = false;
    // A cache of one entry: a lookup for another place or setting replaces it.
    std::optional<CacheKey> cache_key;
    std::vector<int> cache_channels;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
TvState& _state() {
    static TvState state;
    return state;
}

// Holds the lock only while copying the pointer. A caller should take one copy and use it
// throughout, so that all it reads comes from the same load. The lock is not recursive, so this
// must not be called while holding it.
std::shared_ptr<const Tables> _tables() {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    return state.tables;
}

bool _available(const Tables* tables) {
    return tables != nullptr && tables->stations_ok && tables->zips_ok;
}

// Returns the number `text` spells (trimmed, an optional sign, decimal or exponent form, "inf"
// and "nan" included), or nothing when it is not one, is out of a double's range or longer than
// LOCATION_NUMBER_MAX_CHARS.
std::optional<double> _parse_double(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > LOCATION_NUMBER_MAX_CHARS) return std::nullopt;
    // from_chars takes a leading minus but not a leading plus, so the plus is dropped first.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the parse to end at the last character refuses text such as "12abc", which
    // from_chars alone would read as 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// _parse_double lets "inf" and "nan" through, so these range tests are what keeps them out of a
// coordinate.
bool _is_lat(double value) { return std::isfinite(value) && value >= -90.0 && value <= 90.0; }
bool _is_lon(double value) { return std::isfinite(value) && value >= -180.0 && value <= 180.0; }

// Returns the ZIP of one to five digits as a number, or nothing.
std::optional<int> _zip_number(std::string_view text) {
    // Leading zeros do not matter to the result: "00501" and "501" both give 501, so a table that
    // dropped the zeros still matches.
    text = trim(text);
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits and nothing else have passed by now, so the value lies within 0 to 99999
    // and the result is dereferenced without a test.
    return static_cast<int>(*parse_int(text, 0, 99999));
}

// Returns the radius in km moved into [RADIUS_MIN_KM, RADIUS_MAX_KM], or nothing when it is not
// a finite number.
std::optional<double> _clamped_radius(double km) {
    // Must come before the clamp: NaN has no place in a range, and an infinite radius is refused
    // rather than turned into the maximum.
    if (!std::isfinite(km)) return std::nullopt;
    return std::clamp(km, RADIUS_MIN_KM, RADIUS_MAX_KM);
}

// Splits one CSV line into at most CSV_MAX_FIELDS fields, quotes removed and doubled quotes
// undone; nothing when it has more fields or an unclosed quote.
std::optional<std::vector<std::string>> _csv_fields(std::string_view line) {
    // Starts with one field because n commas separate n + 1 fields; even an empty line gives one
    // empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes a comma is plain text, and a quote either doubles as a literal one or
        // closes the section. For example a,"b,""c""" gives the two fields a and b,"c".
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            // A quote may open in the middle of a field as well: ab"c,d"e is the single field
            // abc,de.
            quoted = true;
        } else if (c == ',') {
            if (fields.size() == CSV_MAX_FIELDS) return std::nullopt;
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (quoted) return std::nullopt;
    return fields;
}

// A table's data lines and its header's column names.
struct CsvTable {
    // These views point into the text given to _csv_table, so that text must outlive the table.
    std::vector<std::string_view> rows;
    std::vector<std::string> header;
};

// Returns the header and data lines of a table's text, or nothing when the header is missing,
// too long or does not split, or the table has more than TV_ROWS_MAX rows.
std::optional<CsvTable> _csv_table(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
    std::optional<CsvTable> table;
    while (!text.empty()) {  // one line at a time: blank lines cost nothing to keep
        // A last line without a newline makes find return npos, which min turns into the rest of
        // the text. Lines are cut before quotes are looked at, so a quoted field cannot span
        // lines; its row fails to split instead.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim(line).empty()) continue;
        // The first line that is not blank is taken as the header, whatever it holds; the callers
        // then look for the columns they need.
        if (!table) {
            if (line.size() > TV_LINE_MAX_CHARS) return std::nullopt;
            std::optional<std::vector<std::string>> header = _csv_fields(line);
            if (!header) return std::nullopt;
            table = CsvTable{.header = std::move(*header)};
        } else if (table->rows.size() == TV_ROWS_MAX) {
            // One row too many refuses the whole table instead of keeping a truncated one that
            // would look complete.
            return std::nullopt;
        } else {
            table->rows.push_back(line);
        }
    }
    return table;
}

// Returns the column named `name`, or nothing.
std::optional<std::size_t> _column(const CsvTable& table, std::string_view name) {
    // The match is case-sensitive and ignores blanks around the header's name; when a name occurs
    // twice, the leftmost column wins.
    const auto at = std::find_if(table.header.begin(), table.header.end(),
                                 [&](const std::string& field) { return trim(field) == name; });
    if (at == table.header.end()) return std::nullopt;
    return static_cast<std::size_t>(at - table.header.begin());
}

// The fields of one data row at `columns` (a missing column gives ""), or nothing when the row
// is too long, does not split or is shorter than a column it needs.
std::optional<std::vector<std::string>> _row_fields(
    std::string_view row, std::initializer_list<std::optional<std::size_t>> columns) {
    // Unlike a bad header, a bad row costs only itself: both parsers skip it and go on.
    if (row.size() > TV_LINE_MAX_CHARS) return std::nullopt;
    std::optional<std::vector<std::string>> fields = _csv_fields(row);
    if (!fields) return std::nullopt;
    std::vector<std::string> picked;
    // The picked fields follow the order of `columns`, not of the file, so callers index them by
    // their own list.
    for (const std::optional<std::size_t>& column : columns) {
        if (!column) {
            picked.emplace_back();
        } else if (*column < fields->size()) {
            // Moving is possible because callers name a different column each time; a column
            // listed twice would find its field already moved out.
            picked.push_back(std::move((*fields)[*column]));
        } else {
            return std::nullopt;
        }
    }
    return picked;
}

// The coordinates of two fields, or nothing when they are not a latitude and a longitude.
std::optional<LatLon> _lat_lon(std::string_view lat_text, std::string_view lon_text) {
    const std::optional<double> lat = _parse_double(lat_text);
    const std::optional<double> lon = _parse_double(lon_text);
    if (!lat || !lon || !_is_lat(*lat) || !_is_lon(*lon)) return std::nullopt;
    return LatLon{*lat, *lon};
}

// Returns the whole file when it can be read and is no larger than `max_bytes`.
std::optional<std::string> _read_file(const fs::path& path, std::size_t max_bytes) {
    std::error_code ec;
    // Checking the size first avoids reading a huge file into memory. It is checked again after
    // the read, since the file may have grown in between.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > max_bytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad() || bytes.size() > max_bytes) return std::nullopt;
    return bytes;
}

// The file `name` in the override folder's tvdata when it exists there, else in the resource
// folder's tvdata.
fs::path _resolve(const fs::path& resource_dir, const fs::path& override_dir,
                  std::string_view name) {
    if (!override_dir.empty()) {
        // The choice is made per file, so an override folder holding only a new station table
        // still gets its ZIPs from the resource folder. An error from exists counts as "not
        // there".
        const fs::path refreshed = override_dir / "tvdata" / name;
        std::error_code ec;
        if (fs::exists(refreshed, ec)) return refreshed;
    }
    return resource_dir / "tvdata" / name;
}

// Reads the three files from the folders given.
Tables _load(const fs::path& resource_dir, const fs::path& override_dir) {
    Tables tables;
    // Reads and unpacks one table; a failure of either step gives nothing, which leaves that table
    // empty and its ok flag false.
    const auto table_text = [&](std::string_view name) -> std::optional<std::string> {
        const std::optional<std::string> bytes =
            _read_file(_resolve(resource_dir, override_dir, name), TV_FILE_MAX_BYTES);
        return bytes ? gunzip(*bytes, TV_TEXT_MAX_BYTES) : std::nullopt;
    };
    if (const std::optional<std::string> text = table_text(TV_STATIONS_FILE)) {
        if (std::optional<std::vector<TvStation>> stations = parse_station_table(*text)) {
            tables.stations = std::move(*stations);
            tables.stations_ok = !tables.stations.empty();
        }
    }
    if (const std::optional<std::string> text = table_text(TV_ZIPS_FILE)) {
        if (std::optional<ZipMap> zips = parse_zip_table(*text)) {
            tables.zips = std::move(*zips);
            tables.zips_ok = !tables.zips.empty();
        }
    }
    // The meta file is stored as plain JSON, not compressed. Losing it leaves an empty object and
    // does not make the tables unavailable.
    const std::optional<std::string> meta =
        _read_file(_resolve(resource_dir, override_dir, TV_META_FILE), TV_META_MAX_BYTES);
    if (meta) {
        std::optional<Json> value = parse_json(*meta);
        if (value && value->is_object()) tables.meta = std::move(*value);
    }
    return tables;
}

// The distinct channels, ascending, of the stations that count within `radius_km` of `point`.
std::vector<int> _channels_near(const Tables& tables, LatLon point, double radius_km,
                                bool include_lowpower) {
    std::set<int> channels;
    for (const TvStation& station : tables.stations) {
        if (station.rf_chan < TV_CH_LO || station.rf_chan > TV_CH_HI) continue;
        if (station.low_power && !include_lowpower) continue;
        // Another station already put this channel in the set, so the trigonometry of a distance
        // can be skipped.
        if (channels.contains(station.rf_chan)) continue;
        if (haversine_km(point, station.at) <= radius_km) channels.insert(station.rf_chan);
    }
    return {channels.begin(), channels.end()};
}

// The point of a lookup: the coordinates when both are given, else the ZIP's centroid.
std::optional<LatLon> _point(const Tables& tables, std::optional<double> lat,
                             std::optional<double> lon, std::string_view zipcode) {
    // Coordinates win over the ZIP and are not range-checked here. A latitude without a longitude,
    // or the reverse, is ignored and the ZIP decides.
    if (lat && lon) return LatLon{*lat, *lon};
    if (trim(zipcode).empty()) return std::nullopt;
    const std::optional<int> zip = _zip_number(zipcode);
    if (!zip) return std::nullopt;
    const auto found = tables.zips.find(*zip);
    if (found == tables.zips.end()) return std::nullopt;
    return found->second;
}

// Copies the place keys (zip, lat, lon) of a stored record that are present and valid.
void _read_place(const Json& stored, Location& out) {
    if (const auto zip = stored.find("zip"); zip != stored.end() && zip->is_string()) {
        const std::string_view text = trim(zip->get_ref<const std::string&>());
        // The trimmed text is kept rather than the number, so leading zeros survive. An empty
        // string is valid too and clears the ZIP.
        if (text.empty() || _zip_number(text)) out.zip = std::string(text);
    }
    const auto lat = stored.find("lat");
    const auto lon = stored.find("lon");
    // Latitude and longitude change only as a pair: both null clears them, both valid sets them,
    // and any mix leaves `out` as it was, so half a position is never stored.
    if (lat == stored.end() || lon == stored.end()) return;
    if (lat->is_null() && lon->is_null()) {
        out.lat.reset();
        out.lon.reset();
    } else if (is_number(*lat) && is_number(*lon) && _is_lat(lat->get<double>()) &&
               _is_lon(lon->get<double>())) {
        out.lat = lat->get<double>();
        out.lon = lon->get<double>();
    }
}

// Reads a stored switch: a boolean, or a number (non-zero is on).
std::optional<bool> _stored_bool(const Json& stored, const char* key) {
    const auto found = stored.find(key);
    if (found == stored.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    if (is_number(*found)) return found->get<double>() != 0.0;
    // Any other type, text such as "true" included, counts as absent, so the caller keeps the
    // value it had.
    return std::nullopt;
}

// The outcomes of a change: accepted with the whole new record, or refused in words.
LocationChange _accepted(Location location) { return {std::move(location), {}}; }
LocationChange _refused(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

// Drops the loaded tables without reading new ones: until load_tables runs again, lookups find
// nothing. Raising dirs_rev makes a load already under way start over.
void set_resource_dir(const fs::path& dir) {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    state.resource_dir = dir;
    ++state.dirs_rev;
    state.tables.reset();
}

// Works as set_resource_dir does. An empty path switches the override off, because _resolve then
// goes straight to the resource folder.
void set_override_dir(const fs::path& dir) {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    state.override_dir = dir;
    ++state.dirs_rev;
    state.tables.reset();
}

// Copies the folders under the lock, reads the disk without it, then locks again to publish.
// Returns true only when both tables are usable. If the folders change during all three attempts,
// nothing is published and the result is false.
bool load_tables() {
    try {
        TvState& state = _state();
        // The folders may change while the disk is read; then that load is stale and runs again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            fs::path resource_dir;
            fs::path override_dir;
            std::uint64_t rev = 0;
            {
                const std::scoped_lock hold(state.lock);
                resource_dir = state.resource_dir;
                override_dir = state.override_dir;
                rev = state.dirs_rev;
            }
            // The slow part runs unlocked, so other threads can go on using the state meanwhile.
            auto tables = std::make_shared<Tables>(_load(resource_dir, override_dir));
            const std::scoped_lock hold(state.lock);
            // Publishing now would pair the new folders with tables read from the old ones. The
            // continue also releases the lock before the next attempt.
            if (rev != state.dirs_rev) continue;
            tables->generation = state.next_generation++;
            // Published even when a table is missing or bad, so the meta data and whichever table
            // did load can still be used.
            state.tables = tables;
            return _available(tables.get());
        }
    } catch (...) {
        // Reading and parsing can throw, for instance when memory runs out; callers see that as a
        // plain false.
        dbg("tvdata");
    }
    return false;
}

// Unlike the folder setters this leaves dirs_rev alone, so a load already under way still
// publishes its tables.
void reset_cache() {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    state.tables.reset();
}

// An absent argument leaves its preference unchanged, and so does a radius that is not finite; any
// other radius is clamped.
void set_tv_prefs(std::optional<double> radius_km, std::optional<bool> include_lowpower) {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    if (radius_km) {
        if (const std::optional<double> km = _clamped_radius(*radius_km)) state.radius_km = *km;
    }
    if (include_lowpower) state.include_lowpower = *include_lowpower;
}

double tv_radius_km() {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    return state.radius_km;
}

bool tv_include_lowpower() {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    return state.include_lowpower;
}

bool available() { return _available(_tables().get()); }

// Returns a copy, so the caller may change it without touching the shared tables; an empty object
// when nothing is loaded.
Json data_meta() {
    const std::shared_ptr<const Tables> tables = _tables();
    return tables ? tables->meta : Json::object();
}

// Passing no coordinates forces _point onto the ZIP path. This needs only the ZIP table, not
// available().
std::optional<LatLon> zip_to_latlon(std::string_view zipcode) {
    const std::shared_ptr<const Tables> tables = _tables();
    if (!tables) return std::nullopt;
    return _point(*tables, std::nullopt, std::nullopt, zipcode);
}

// An empty list can mean no tables, no usable place or no station in range; callers that must tell
// these apart can ask available() and zip_to_latlon().
std::vector<int> active_channels(std::optional<double> lat, std::optional<double> lon,
                                 std::string_view zipcode) {
    const std::shared_ptr<const Tables> tables = _tables();
    if (!tables) return {};
    const std::optional<LatLon> point = _point(*tables, lat, lon, zipcode);
    if (!point) return {};
    return _channels_near(*tables, *point, tv_radius_km(), tv_include_lowpower());
}

// The great-circle distance by the haversine formula. Longitudes on both sides of the date line
// need no special case: from 179 to -179 the difference is -358 degrees, and the squared sine of
// its half equals that for 2 degrees.
double haversine_km(LatLon a, LatLon b) {
    const double to_rad = PI / 180.0;
    const double phi1 = a.lat * to_rad;
    const double phi2 = b.lat * to_rad;
    const double dphi = (b.lat - a.lat) * to_rad;
    const double dlambda = (b.lon - a.lon) * to_rad;
    const double h = std::sin(dphi / 2) * std::sin(dphi / 2) + std::cos(phi1) * std::cos(phi2) *
                                                                   std::sin(dlambda / 2) *
                                                                   std::sin(dlambda / 2);
    // Rounding can push the root slightly above 1 for points on opposite sides of the globe, where
    // asin would return NaN.
    return 2.0 * EARTH_RADIUS_KM * std::asin(std::min(1.0, std::sqrt(h)));
}

std::optional<std::string> gunzip(std::string_view bytes, std::size_t max_bytes) {
    // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its own.
    z_stream z{};
    if (inflateInit2(&z, MAX_WBITS + 32) != Z_OK) return std::nullopt;  // gzip or zlib header
    std::string out;
    char chunk[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // Empty or oversized input skips the loop instead of returning here, so inflateEnd still frees
    // what inflateInit2 allocated.
    bool ok = bytes.size() <= TV_FILE_MAX_BYTES && !bytes.empty();
    while (ok) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        const int code = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        // Tested after every chunk, so a small input that expands enormously is stopped at most
        // one 16 KiB chunk past the limit.
        if (out.size() > max_bytes) {
            ok = false;
        } else if (code == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            // The reset keeps the remaining input, and the next member's output is appended to the
            // same text. Trailing bytes that are no valid member make the whole call fail.
            ok = inflateReset(&z) == Z_OK;  // another member follows
        } else if (code != Z_OK) {
            ok = false;  // damaged, or cut short (no progress is possible: Z_BUF_ERROR)
        }
    }
    inflateEnd(&z);
    if (!ok) return std::nullopt;
    return out;
}

// Fails only when the table cannot be split or lacks rf_chan, lat or lon; unusable rows are
// skipped, so the result may be empty. _load treats an empty table as not loaded.
std::optional<std::vector<TvStation>> parse_station_table(std::string_view csv_text) {
    const std::optional<CsvTable> table = _csv_table(csv_text);
    if (!table) return std::nullopt;
    const std::optional<std::size_t> chan_at = _column(*table, "rf_chan");
    const std::optional<std::size_t> lat_at = _column(*table, "lat");
    const std::optional<std::size_t> lon_at = _column(*table, "lon");
    if (!chan_at || !lat_at || !lon_at) return std::nullopt;
    // Without a service column every service is empty, which never counts.
    const std::optional<std::size_t> service_at = _column(*table, "service");
    const std::optional<std::size_t> callsign_at = _column(*table, "callsign");
    std::vector<TvStation> stations;
    for (std::string_view row : table->rows) {
        const std::optional<std::vector<std::string>> fields =
            _row_fields(row, {chan_at, lat_at, lon_at, service_at, callsign_at});
        if (!fields) continue;
        // A channel outside TV_CH_LO to TV_CH_HI drops the row here, so the table holds only
        // channels in that range.
        const std::optional<long long> chan = parse_int(trim((*fields)[0]), TV_CH_LO, TV_CH_HI);
        const std::optional<LatLon> at = _lat_lon((*fields)[1], (*fields)[2]);
        if (!chan || !at) continue;
        const std::string service = upper(trim((*fields)[3]));
        TvStation station{.rf_chan = static_cast<int>(*chan),
                          .at = *at,
                          .callsign = cut_chars(trim((*fields)[4]), TV_CALLSIGN_MAX_CHARS)};
        if (service == "LPD" || service == "DRT") {
            // Low-power stations are kept and marked, not dropped: whether they count is decided
            // at lookup, so changing that preference needs no reload.
            station.low_power = true;
        } else if (service != "DTV" && service != "DTS" && service != "DCA") {
            continue;  // analog or unknown classes never occupy a channel
        }
        stations.push_back(station);
    }
    return stations;
}

std::optional<ZipMap> parse_zip_table(std::string_view csv_text) {
    const std::optional<CsvTable> table = _csv_table(csv_text);
    if (!table) return std::nullopt;
    const std::optional<std::size_t> zip_at = _column(*table, "zip");
    const std::optional<std::size_t> lat_at = _column(*table, "lat");
    const std::optional<std::size_t> lon_at = _column(*table, "lon");
    if (!zip_at || !lat_at || !lon_at) return std::nullopt;
    ZipMap zips;
    for (std::string_view row : table->rows) {
        const std::optional<std::vector<std::string>> fields =
            _row_fields(row, {zip_at, lat_at, lon_at});
        if (!fields) continue;
        const std::optional<int> zip = _zip_number((*fields)[0]);
        const std::optional<LatLon> at = _lat_lon((*fields)[1], (*fields)[2]);
        // When a ZIP occurs twice, the later row replaces the earlier one.
        if (zip && at) zips.insert_or_assign(*zip, *at);
    }
    return zips;
}

// Missing coordinates are written as null rather than left out, because _read_place clears a
// position only on an explicit pair of nulls.
Json location_json(const Location& location) {
    Json out = Json::object();
    out["zip"] = location.zip;
    out["lat"] = location.lat ? Json(*location.lat) : Json(nullptr);
    out["lon"] = location.lon ? Json(*location.lon) : Json(nullptr);
    out["radius_km"] = location.radius_km;
    out["unit"] = location.unit;
    out["low_power"] = location.low_power;
    out["country"] = location.country;
    out["hd"] = location.hd;
    return out;
}

// Begins with the defaults and takes over each key on its own merits, so one bad or missing value
// does not discard the rest of the record.
Location location_from_json(const Json& stored) {
    Location out;
    if (!stored.is_object()) return out;
    _read_place(stored, out);
    if (const auto radius = stored.find("radius_km");
        radius != stored.end() && is_number(*radius)) {
        const double km = radius->get<double>();
        // Zero and negative radii keep the default, while a tiny positive one is raised to
        // RADIUS_MIN_KM.
        if (km > 0.0) out.radius_km = _clamped_radius(km).value_or(out.radius_km);
    }
    if (const auto unit = stored.find("unit"); unit != stored.end() && unit->is_string()) {
        if (*unit == "km" || *unit == "mi") out.unit = unit->get<std::string>();
    }
    if (const std::optional<bool> low_power = _stored_bool(stored, "low_power"))
        out.low_power = *low_power;
    if (const auto country = stored.find("country");
        country != stored.end() && country->is_string()) {
        // Cutting to 8 characters first keeps an overlong stored text from being trimmed and
        // upper-cased in full.
        const std::string code = upper(trim(cut_chars(country->get<std::string>(), 8)));
        if (find_country(code) != nullptr) out.country = code;
    }
    if (const std::optional<bool> hd = _stored_bool(stored, "hd")) out.hd = *hd;
    return out;
}

// Takes only the place and the hd switch from the import; radius, unit, low-power choice and
// country stay those of `current`.
Location location_imported(const Location& current, const Json& stored) {
    Location out = current;
    if (!stored.is_object()) return out;
    _read_place(stored, out);
    if (const std::optional<bool> hd = _stored_bool(stored, "hd")) out.hd = *hd;
    return out;
}

// The inputs have a fixed precedence: clear, then a ZIP that is not blank, then the coordinates.
// `current` is not modified, so after a refusal the caller still has its old record.
LocationChange location_with_place(const Location& current, std::optional<std::string_view> clear,
                                   std::optional<std::string_view> zip,
                                   std::optional<std::string_view> lat,
                                   std::optional<std::string_view> lon) {
    Location out = current;
    if (clear && *clear == "1") {
        out.zip.clear();
        out.lat.reset();
        out.lon.reset();
        return _accepted(std::move(out));
    }
    if (zip && !trim(*zip).empty()) {
        if (!_zip_number(*zip)) return _refused("A ZIP code is one to five digits.");
        out.zip = std::string(trim(*zip));
        const std::optional<LatLon> centroid = zip_to_latlon(out.zip);
        // A well-formed ZIP that the table lacks, or one entered before any load, is still
        // accepted but without coordinates. _point can then resolve it from the text once tables
        // are there.
        out.lat = centroid ? std::optional(centroid->lat) : std::nullopt;
        out.lon = centroid ? std::optional(centroid->lon) : std::nullopt;
        return _accepted(std::move(out));
    }
    const bool has_lat = lat && !trim(*lat).empty();
    const bool has_lon = lon && !trim(*lon).empty();
    if (!has_lat && !has_lon) return _refused("Enter a ZIP code, or a latitude and a longitude.");
    // A single coordinate is refused instead of being completed from the old record, which would
    // mix two places.
    if (!has_lat || !has_lon) return _refused("Enter both a latitude and a longitude.");
    const std::optional<double> lat_value = _parse_double(*lat);
    if (!lat_value || !_is_lat(*lat_value))
        return _refused("Latitude must be a number from -90 to 90.");
    const std::optional<double> lon_value = _parse_double(*lon);
    if (!lon_value || !_is_lon(*lon_value))
        return _refused("Longitude must be a number from -180 to 180.");
    // The ZIP goes because the typed coordinates need not lie in it; the record would otherwise
    // describe two places.
    out.zip.clear();
    out.lat = *lat_value;
    out.lon = *lon_value;
    return _accepted(std::move(out));
}

LocationChange location_with_tv_prefs(const Location& current, std::optional<std::string_view> unit,
                                      std::optional<std::string_view> distance,
                                      std::optional<std::string_view> low_power) {
    Location out = current;
    // Settled before the distance, which is read in this unit. Anything but "km", a missing value
    // included, means miles.
    out.unit = unit && trim(*unit) == "km" ? "km" : "mi";
    if (distance && !trim(*distance).empty()) {
        const std::optional<double> value = _parse_double(*distance);
        if (!value || !std::isfinite(*value) || *value <= 0.0)
            return _refused("The distance must be a number above 0.");
        // The record holds the radius in km whatever the unit shown, so miles are converted here.
        // A value outside the limits is then clamped silently, not refused.
        const double km = out.unit == "km" ? *value : *value / MI_PER_KM;
        out.radius_km = std::clamp(km, RADIUS_MIN_KM, RADIUS_MAX_KM);
    }
    // An absent switch keeps the current choice; any text other than "1" turns it off.
    if (low_power) out.low_power = *low_power == "1";
    return _accepted(std::move(out));
}

LocationChange location_with_country(const Location& current, std::string_view country) {
    std::string code = upper(trim(country));
    // A blank entry selects the US instead of being refused.
    if (code.empty()) code = "US";
    if (find_country(code) == nullptr) {
        std::vector<std::string> known;
        for (const Country& entry : COUNTRIES) known.emplace_back(entry.code);
        return _refused("Unknown country code; choose one of " + join(known, ", ") + ".");
    }
    Location out = current;
    out.country = std::move(code);
    return _accepted(std::move(out));
}

Location location_with_hd(const Location& current, std::string_view on) {
    Location out = current;
    out.hd = on == "1";
    return out;
}

// Copies the record's radius and low-power choice into the process-wide preferences, which
// active_channels reads; the occupied_* functions do not need this call.
void apply_tv_prefs(const Location& location) {
    set_tv_prefs(location.radius_km, location.low_power);
}

// Answers from the one-entry cache when place, radius, low-power choice and table generation all
// match the last call; otherwise it scans the stations and replaces the entry.
std::vector<int> occupied_tv_channels(const Location& location) {
    // Testing the latitude alone is enough because the functions here set or clear both
    // coordinates together. A record without a place leaves the cache as it was.
    if (!location.lat && location.zip.empty()) return {};
    const std::shared_ptr<const Tables> tables = _tables();
    // Clamped before it enters the key, so two radii beyond the same limit share one cached
    // result.
    const double radius_km = _clamped_radius(location.radius_km).value_or(DEFAULT_RADIUS_KM);
    // Without tables the generation is 0 and an empty list is cached; the next load brings another
    // generation, so that empty list is not reused.
    CacheKey key{location.lat, location.lon,       location.zip,
                 radius_km,    location.low_power, tables ? tables->generation : 0};
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);  // the scan is in memory and short
    if (state.cache_key != key) {
        std::vector<int> channels;
        if (tables) {
            if (const std::optional<LatLon> point =
                    _point(*tables, location.lat, location.lon, location.zip)) {
                channels = _channels_near(*tables, *point, radius_km, location.low_power);
            }
        }
        // Stored only after the scan has finished, so an exception during it leaves the previous
        // entry intact.
        state.cache_key = std::move(key);
        state.cache_channels = std::move(channels);
    }
    return state.cache_channels;
}

// Lists stations rather than channels, so a channel can appear several times. It follows the same
// place and radius rules as occupied_tv_channels but scans on each call.
std::vector<NearStation> occupied_tv_stations(const Location& location) {
    std::vector<NearStation> near;
    const std::shared_ptr<const Tables> tables = _tables();
    if (!tables || (!location.lat && location.zip.empty())) return near;
    const std::optional<LatLon> point = _point(*tables, location.lat, location.lon, location.zip);
    if (!point) return near;
    const double radius_km = _clamped_radius(location.radius_km).value_or(DEFAULT_RADIUS_KM);
    for (const TvStation& station : tables->stations) {
        if (station.low_power && !location.low_power) continue;
        const double km = haversine_km(*point, station.at);
        // The exact distance decides, and rounding to 0.1 km is only for the result: 12.34 becomes
        // 123.4, then 123, then 12.3.
        if (km <= radius_km) {
            near.push_back({station.rf_chan, station.callsign, std::round(km * 10.0) / 10.0});
        }
    }
    std::sort(near.begin(), near.end(), [](const NearStation& a, const NearStation& b) {
        // Orders by channel, and within a channel the nearest station comes first.
        return a.rf_chan != b.rf_chan ? a.rf_chan < b.rf_chan : a.km < b.km;
    });
    return near;
}

void clear_occupied_cache() {
    TvState& state = _state();
    const std::scoped_lock hold(state.lock);
    // Dropping the key is enough: an empty optional equals no key, so the old channel list cannot
    // be returned before a new scan overwrites it.
    state.cache_key.reset();
}

}  // namespace qv::rf
