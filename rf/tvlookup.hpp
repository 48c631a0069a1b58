// rf/tvlookup.hpp: which US UHF TV channels (14 to 36) are on the air around the venue, answered
// offline from a station table and a ZIP centroid table, and the venue location record with the
// checks every change to it goes through.
//
// The tables are read from disk only by load_tables, which a worker runs; every lookup reads the
// tables already in memory and never touches the disk, so a poll may call it. Until the tables
// are loaded, and when a file is missing or damaged, the data counts as unavailable and no
// channel is occupied: callers must then hold back what depends on it rather than read "no data"
// as "all clear". Any thread may call any function here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace qv::rf {

constexpr double MI_PER_KM = 0.621371;                  // miles per kilometre
constexpr double DEFAULT_RADIUS_KM = 50.0 / MI_PER_KM;  // 50 miles, about 80.47 km
constexpr double RADIUS_MIN_KM = 1.0;                   // the smallest search radius
constexpr double RADIUS_MAX_KM = 500.0;                 // the largest search radius
constexpr double EARTH_RADIUS_KM = 6371.0;              // the sphere of the distance formula
constexpr int TV_CH_LO = 14;                            // the lowest channel reported
constexpr int TV_CH_HI = 36;                            // the highest channel reported
constexpr std::size_t TV_FILE_MAX_BYTES = 16 << 20;     // a table file, compressed
constexpr std::size_t TV_TEXT_MAX_BYTES = 16 << 20;     // a table, decompressed
constexpr std::size_t TV_LINE_MAX_CHARS = 512;          // longer rows are skipped
constexpr std::size_t TV_ROWS_MAX = 200000;             // more rows make the table damaged
constexpr std::size_t TV_META_MAX_BYTES = 64 << 10;     // meta.json
constexpr std::size_t LOCATION_NUMBER_MAX_CHARS = 32;   // a typed number longer is refused
constexpr std::size_t TV_CALLSIGN_MAX_CHARS = 16;       // a longer call sign is cut

// The file names inside a `tvdata` folder.
constexpr std::string_view TV_STATIONS_FILE = "tv_stations.csv.gz";
constexpr std::string_view TV_ZIPS_FILE = "zip_centroids.csv.gz";
constexpr std::string_view TV_META_FILE = "meta.json";

// A point in decimal degrees, south and west negative.
struct LatLon {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const LatLon&) const = default;
};

// A transmitter that can occupy its channel: full power, distributed transmission and Class A
// (DTV, DTS, DCA) always; low power and digital translators (LPD, DRT) only when low-power
// stations are included. Rows of any other service are not kept.
struct TvStation {
    int rf_chan = 0;
    LatLon at;
    bool low_power = false;
    std::string callsign;  // as the table gives it, at most TV_CALLSIGN_MAX_CHARS
    bool operator==(const TvStation&) const = default;
};

// Five-digit ZIP, as a number (00601 is 601) -> its centroid.
using ZipMap = std::unordered_map<int, LatLon>;

// The folder shipped beside the program that holds `tvdata` (the resource folder). Clears the
// loaded tables; load_tables reads them again.
void set_resource_dir(const std::filesystem::path& dir);

// The data folder, whose `tvdata` subfolder holds refreshed tables that win over the shipped ones
// file by file; empty for none. Clears the loaded tables; load_tables reads them again.
void set_override_dir(const std::filesystem::path& dir);

// Reads both tables and meta.json from disk (each file from the data folder when there, else
// from the resource folder) and swaps them in whole: a lookup running meanwhile keeps the tables
// it took. Blocks on the disk: run it on a worker at start and after a refresh, never on a poll.
// Returns available() of what it loaded. Never throws.
bool load_tables();

// Forgets the loaded tables: until load_tables runs again the data counts as unavailable. (After
// a refresh, call load_tables, which replaces the tables without a gap.)
void reset_cache();

// Sets the search radius when given (a finite number, clamped to 1 to 500 km; anything else is
// ignored) and whether low-power stations and translators count, when given.
void set_tv_prefs(std::optional<double> radius_km, std::optional<bool> include_lowpower);

// The current search radius in km (initially DEFAULT_RADIUS_KM) and low-power switch.
double tv_radius_km();
bool tv_include_lowpower();

// True when both tables are loaded and neither is empty nor damaged. Memory only.
bool available();

// The loaded meta.json object, or an empty object when it is missing, unreadable or not loaded.
Json data_meta();

// The centroid of a ZIP (trimmed, left-padded with zeros to five digits), or nothing when the
// text is not one to five digits or the ZIP is not in the table. Memory only.
std::optional<LatLon> zip_to_latlon(std::string_view zipcode);

// The distinct occupied channels, ascending, around the point; without a latitude or longitude,
// around the centroid of `zipcode`; without either, none. A station occupies its channel when it
// counts (see TvStation, with the current low-power switch) and lies within the current radius.
// Memory only.
std::vector<int> active_channels(std::optional<double> lat, std::optional<double> lon,
                                 std::string_view zipcode = {});

// The great-circle distance in km: the haversine formula on a sphere of EARTH_RADIUS_KM.
double haversine_km(LatLon a, LatLon b);

// The decompressed bytes of a gzip (or zlib) stream, members one after another, or nothing when
// it is not one, is cut short, or would exceed `max_bytes`.
std::optional<std::string> gunzip(std::string_view bytes, std::size_t max_bytes);

// The stations of a station table's CSV text (header "callsign,service,rf_chan,lat,lon,erp_kw";
// columns found by name, so their order may vary): rows on channels 14 to 36 whose service
// counts, with coordinates inside [-90, 90] and [-180, 180]. Rows that do not parse or are longer
// than TV_LINE_MAX_CHARS are skipped one by one. Nothing when a column is missing from the
// header or the text has more than TV_ROWS_MAX rows.
std::optional<std::vector<TvStation>> parse_station_table(std::string_view csv_text);

// The ZIP map of a ZIP table's CSV text (columns zip, lat, lon), with the same bounds and
// skipping as parse_station_table; a ZIP listed twice keeps its last row.
std::optional<ZipMap> parse_zip_table(std::string_view csv_text);

// The venue location and TV search preferences, kept as location.json in the data folder.
struct Location {
    std::string zip;            // as entered, trimmed; "" when not set
    std::optional<double> lat;  // decimal degrees; set together with lon
    std::optional<double> lon;  // decimal degrees; set together with lat
    double radius_km = DEFAULT_RADIUS_KM;
    std::string unit = "mi";     // shown to the operator: "mi" or "km"
    bool low_power = false;      // include low-power stations and translators
    std::string country = "US";  // a country code the band plans know
    bool hd = false;             // High Density mode
    bool operator==(const Location&) const = default;
};

// The outcome of a change to the location record: the whole new record, or the reason it was
// refused, in words for the operator (the record is then left as it was).
struct LocationChange {
    std::optional<Location> location;  // nothing when refused
    std::string error;                 // empty when accepted
};

// The record as stored: the eight keys zip, lat, lon (null when unset), radius_km, unit,
// low_power, country, hd, in that order.
Json location_json(const Location& location);

// The record read from a stored location.json value: each key that is present and valid replaces
// the default; anything else keeps it (a latitude and longitude only as a pair, a radius clamped
// as set_tv_prefs does, a country only when the band plans know it).
Location location_from_json(const Json& stored);

// `current` with the entries a show file may carry (zip, lat, lon, hd) taken from its stored
// location where present and valid, as location_from_json checks them.
Location location_imported(const Location& current, const Json& stored);

// Sets or clears the place, from request parameters (absent when not sent): `clear` "1" clears
// the ZIP and coordinates; else a ZIP (one to five digits) is stored with its centroid (none
// when the ZIP is not in the table); else a latitude and longitude that are both numbers within
// [-90, 90] and [-180, 180] are stored and the ZIP cleared. Anything else is refused.
LocationChange location_with_place(const Location& current, std::optional<std::string_view> clear,
                                   std::optional<std::string_view> zip,
                                   std::optional<std::string_view> lat,
                                   std::optional<std::string_view> lon);

// Sets the TV search preferences from request parameters: `unit` becomes "km" when it is "km",
// else "mi"; a non-empty `distance` in that unit must be a number above 0 and becomes the radius
// in km clamped to 1 to 500; `low_power`, when present, sets the switch to whether it is "1".
// A distance that is not a positive number is refused.
LocationChange location_with_tv_prefs(const Location& current, std::optional<std::string_view> unit,
                                      std::optional<std::string_view> distance,
                                      std::optional<std::string_view> low_power);

// Sets the country from a request parameter, upper-cased and "US" when empty; a code the band
// plans do not know is refused.
LocationChange location_with_country(const Location& current, std::string_view country);

// Sets High Density mode: on when `on` is "1".
Location location_with_hd(const Location& current, std::string_view on);

// Makes the record's radius and low-power switch the lookup's current ones (set_tv_prefs).
void apply_tv_prefs(const Location& location);

// The occupied channels of the location, as active_channels finds them with the record's radius
// and low-power switch. Kept for the (lat, lon, zip, radius_km, low_power) it was computed for
// and the tables it used, so repeated calls with an unchanged record and tables only copy the
// list. None, without touching the cache, when the record has no latitude and no ZIP. Memory
// only.
std::vector<int> occupied_tv_channels(const Location& location);

// A station that occupies its channel around the venue.
struct NearStation {
    int rf_chan = 0;
    std::string callsign;
    double km = 0.0;  // from the venue, to 0.1
    bool operator==(const NearStation&) const = default;
};

// The stations behind occupied_tv_channels: each station that counts within the record's
// radius, by channel and then distance. Memory only (a scan of the station table).
std::vector<NearStation> occupied_tv_stations(const Location& location);

// Forgets the kept occupied-channel list, so the next occupied_tv_channels computes it again.
void clear_occupied_cache();

}  // namespace qv::rf
