// tests/rf/tvlookup_test.cpp: occupied TV channels from the shipped tables around a ZIP and a
// point, the radius edge, refreshed tables, missing and damaged files, and the checks of every
// change to the location record.
#include "rf/tvlookup.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <string>

#include "tests/fakes/temp_dir.hpp"

namespace qv::rf {
namespace {

namespace fs = std::filesystem;

// Returns `text` as a gzip stream.
std::string gz(const std::string& text) {
    // Value-initialised so that zalloc, zfree and opaque are null when deflateInit2 reads them;
    // zlib then uses its own allocator.
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of the plain zlib
    // wrapper. The helper aborts on failure because gtest's ASSERT macros only work in functions
    // returning void.
    if (deflateInit2(&z, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    // One deflate call has to finish the whole stream, so the buffer is sized for the worst case.
    // deflateBound reads the settings of `z`, so it comes after deflateInit2.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    // next_in is not const by default in zlib's interface, but deflate only reads through it, so
    // `text` stays unchanged.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END is the only result that says the trailer has been written; Z_OK here would mean
    // that the output space ran out.
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    // Cuts the unused zero bytes off the end, which would otherwise follow the gzip trailer as
    // stray data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Rows in the tests follow this column order and also end in CRLF. A table whose header lacks
// rf_chan is refused as a whole, see the damaged-file cases.
const std::string STATION_HEADER = "callsign,service,rf_chan,lat,lon,erp_kw\r\n";
const std::string ZIP_HEADER = "zip,lat,lon\r\n";

// Every test starts from the shipped tables, no data folder, default preferences.
class TvLookup : public ::testing::Test {
protected:
    // The folders, preferences and loaded tables belong to the process, not to the fixture.
    // Resetting them both before and after a test keeps one test's folders and radius out of the
    // next, even when an ASSERT ends it early.
    void SetUp() override { _defaults(); }
    void TearDown() override { _defaults(); }

    // Leaves loading to the tests, since several of them choose other folders first and
    // load_tables has to run after that.
    static void _defaults() {
        set_override_dir({});
        set_resource_dir(QV_RESOURCES_DIR);
        set_tv_prefs(DEFAULT_RADIUS_KM, false);
        clear_occupied_cache();
    }

    // Writes a file into `dir`/tvdata.
    static void _put(const fs::path& dir, std::string_view name, const std::string& bytes) {
        // Succeeds when the folder is already there, so a test can put a second version of a table
        // into the same folder.
        fs::create_directories(dir / "tvdata");
        fakes::write_file(dir / "tvdata" / name, bytes);
    }
};

// Kalispell, MT (ZIP 59901, centroid 48.230565, -114.403313) has, in the shipped table, KUKL-TV
// (DTV, ch 15) and KAJJ-CD (DCA, ch 18) on one site at 48.013333, -114.366111, about 24.312 km
// away, and KSKC-CD (DCA, ch 27) at 47.773611, -114.268611; the next station (KTMF, ch 23) is
// 137.8 km away. KSKC-CD by the haversine formula, by hand:
//   dphi = 47.773611 - 48.230565 = -0.456954 deg = -0.00797535 rad
//   dlambda = -114.268611 + 114.403313 = 0.134702 deg = 0.00235099 rad
//   a = sin^2(dphi/2) + cos(48.230565) cos(47.773611) sin^2(dlambda/2)
//     = 1.59015e-5 + 0.666135 * 0.672062 * 1.38179e-6 = 1.65201e-5
//   d = 2 * 6371 * asin(sqrt(a)) = 2 * 6371 * 0.00406450 = 51.790 km
// So a radius of 51.80 km (32.19 mi = 51.805 km) reaches it and 51.78 km (32.18 mi = 51.789 km)
// does not.
TEST_F(TvLookup, ShippedTablesAroundAZipAndAPointWithTheRadiusEdge) {
    // ASSERT rather than EXPECT: without tables every lookup below would fail for the same reason.
    ASSERT_TRUE(load_tables());
    EXPECT_TRUE(available());
    // The fallback -1 tells a missing key apart from a stored 0. The row count below falls back to
    // 0, which fails its check too.
    EXPECT_EQ(data_meta().value("low_power_rows", -1), 0);
    EXPECT_GT(data_meta().value("rows", 0), 1000);
    EXPECT_EQ(zip_to_latlon("59901"), (LatLon{48.230565, -114.403313}));
    EXPECT_EQ(zip_to_latlon(" 601 "), (LatLon{18.180555, -66.749961}));  // 00601, Adjuntas PR
    EXPECT_EQ(zip_to_latlon("00000"), std::nullopt);
    EXPECT_EQ(zip_to_latlon("5990x"), std::nullopt);

    // An empty `distance` sends no radius, so the default of 50 miles stays.
    struct Case {
        const char* what;
        const char* zip;  // else the point below
        const char* unit;
        const char* distance;
        std::vector<int> want;
    };
    // The pairs of radii sit just above and just below a station's distance, so a small error in
    // the formula or in the mile conversion changes the list. For the 0.1 km case, the clamped 1
    // km is still far short of the nearest site at 24.312 km.
    const Case cases[] = {
        {"ZIP, default 50 mi", "59901", "mi", "", {15, 18, 27}},
        {"point, default 50 mi", nullptr, "mi", "", {15, 18, 27}},
        {"ZIP, just reaching KSKC-CD", "59901", "km", "51.80", {15, 18, 27}},
        {"ZIP, just short of KSKC-CD", "59901", "km", "51.78", {15, 18}},
        {"point, just reaching KSKC-CD", nullptr, "km", "51.80", {15, 18, 27}},
        {"point, just short of KSKC-CD", nullptr, "km", "51.78", {15, 18}},
        {"miles, just reaching", "59901", "mi", "32.19", {15, 18, 27}},
        {"miles, just short", "59901", "mi", "32.18", {15, 18}},
        {"just reaching the 24.312 km site", "59901", "km", "24.32", {15, 18}},
        {"just short of it", "59901", "km", "24.30", {}},
        {"0.1 km is clamped to 1 km", "59901", "km", "0.1", {}},
        {"1e9 km is clamped to 500 km", "59901", "km", "1e9", {14, 15, 16, 17, 18, 19, 20, 21,
                                                               22, 23, 24, 25, 26, 27, 28, 29,
                                                               30, 31, 32, 33, 34, 35, 36}},
    };
    for (const Case& c : cases) {
        // Empty coordinate strings count as not sent, so the ZIP cases take their point from the
        // table. The point cases send the same centroid as text and must give the same channels.
        SCOPED_TRACE(c.what);
        LocationChange place = c.zip ? location_with_place({}, std::nullopt, c.zip, "", "")
                                     : location_with_place({}, {}, {}, "48.230565", "-114.403313");
        ASSERT_TRUE(place.location) << place.error;
        LocationChange prefs = location_with_tv_prefs(*place.location, c.unit, c.distance, {});
        ASSERT_TRUE(prefs.location) << prefs.error;
        // Two routes to one answer: this call takes radius and low power from the record, while
        // active_channels takes them from the preferences. apply_tv_prefs must therefore run
        // between the two, or active_channels would still use the radius of the previous case.
        EXPECT_EQ(occupied_tv_channels(*prefs.location), c.want);
        apply_tv_prefs(*prefs.location);
        EXPECT_EQ(active_channels(prefs.location->lat, prefs.location->lon, prefs.location->zip),
                  c.want);
    }
    // The stations behind the list, by channel and distance, for the radius just reaching
    // KSKC-CD: the three worked out above.
    const LocationChange place = location_with_place({}, std::nullopt, "59901", "", "");
    const LocationChange reach = location_with_tv_prefs(*place.location, "km", "51.80", {});
    // Distances are reported to one decimal: 24.312 becomes 24.3 and 51.790 becomes 51.8. The
    // radius is compared with the unrounded value, which is why 24.30 km above finds nothing
    // although the reported distance is 24.3.
    EXPECT_EQ(occupied_tv_stations(*reach.location),
              (std::vector<NearStation>{
                  {15, "KUKL-TV", 24.3}, {18, "KAJJ-CD", 24.3}, {27, "KSKC-CD", 51.8}}));
}

TEST_F(TvLookup, DistanceAndLookupsWithoutAPlace) {
    // New York to Los Angeles is about 3,936 km on the 6,371 km sphere.
    const double km = haversine_km({40.7128, -74.006}, {34.0522, -118.2437});
    // The wide bounds catch a wrong earth radius, swapped coordinates or degrees used as radians,
    // without fixing the last digits.
    EXPECT_GT(km, 3900.0);
    EXPECT_LT(km, 4000.0);
    // 50 miles are 80.4672 km; the radius is kept in kilometres whatever unit is shown.
    EXPECT_GT(DEFAULT_RADIUS_KM, 80.0);
    EXPECT_LT(DEFAULT_RADIUS_KM, 81.0);

    ASSERT_TRUE(load_tables());
    EXPECT_TRUE(active_channels(std::nullopt, std::nullopt, "").empty());
    // Half a point is no place; the missing longitude is not read as 0.
    EXPECT_TRUE(active_channels(48.23, std::nullopt, "").empty());
    EXPECT_TRUE(occupied_tv_channels(Location{}).empty());
    // A ZIP the table does not hold is kept as typed, with no coordinates and no channels.
    LocationChange unknown = location_with_place({}, {}, "00000", {}, {});
    ASSERT_TRUE(unknown.location);
    EXPECT_EQ(unknown.location->zip, "00000");
    EXPECT_FALSE(unknown.location->lat);
    EXPECT_TRUE(occupied_tv_channels(*unknown.location).empty());
    // A short ZIP finds the zero-padded one and stays as typed.
    LocationChange padded = location_with_place({}, {}, " 601", {}, {});
    ASSERT_TRUE(padded.location);
    EXPECT_EQ(padded.location->zip, "601");
    // Compares an optional with a plain number, so a missing latitude fails here as well.
    EXPECT_EQ(padded.location->lat, 18.180555);
    // Clearing wins over everything else sent with it.
    LocationChange cleared = location_with_place(*padded.location, "1", "59901", "1", "2");
    // The leading "1" is the clear switch. The ZIP and the point sent with it are both valid and
    // would have been accepted without it.
    ASSERT_TRUE(cleared.location);
    EXPECT_EQ(cleared.location->zip, "");
    EXPECT_FALSE(cleared.location->lat);
    EXPECT_FALSE(cleared.location->lon);
}

// A station table refreshed into the data folder wins over the shipped one, while the shipped
// ZIP table stays in use; service classes and channels outside 14 to 36 are filtered; the kept
// channel list follows new tables without being cleared.
TEST_F(TvLookup, RefreshedStationTableServiceClassesAndCache) {
    const fakes::TempDir data;
    // The centroid of ZIP 59901 itself, so these stations are at distance 0 and the radius never
    // decides; only service class, channel and row format do.
    const std::string here = ",48.230565,-114.403313,1.0\r\n";
    // DTV, DCA and lower-case dts count at once, giving 20, 21 and 22, and the quoted callsign
    // with a comma still yields 30. LPD and DRT (23, 24) need the low-power switch. LPT, DT and an
    // empty class (25 to 27) are left out either way. Channels 13 and 37, the channel that is no
    // number, latitude 91 and the row with too few fields drop out without spoiling the table.
    _put(data.path(), TV_STATIONS_FILE,
         gz(STATION_HEADER + "A,DTV,20" + here + "B,dts,21" + here + "C,DCA,22" + here +
            "D,LPD,23" + here + "E,DRT,24" + here + "F,LPT,25" + here + "G,DT,26" + here + "H,,27" +
            here + "I,DTV,13" + here + "J,DTV,37" + here + "K,DTV,x" + here +
            "L,DTV,28,91.0,-114.4,1.0\r\n" + "M,DTV,29,48.23\r\n" + "\"N, quoted\",DTV,30" + here));
    set_override_dir(data.path());
    ASSERT_TRUE(load_tables());
    EXPECT_EQ(zip_to_latlon("59901"), (LatLon{48.230565, -114.403313}));  // shipped ZIP table
    EXPECT_EQ(data_meta().value("low_power_rows", -1), 0);                // the shipped meta.json

    Location venue = *location_with_place({}, {}, "59901", {}, {}).location;
    EXPECT_EQ(occupied_tv_channels(venue), (std::vector<int>{20, 21, 22, 30}));
    // Changing the switch in the record is enough for occupied_tv_channels, so a kept channel list
    // must depend on it as well as on the place.
    venue.low_power = true;
    EXPECT_EQ(occupied_tv_channels(venue), (std::vector<int>{20, 21, 22, 23, 24, 30}));
    // active_channels does not see `venue`, so low power has to be switched on in the preferences
    // too. The empty first argument sends no radius.
    set_tv_prefs(std::nullopt, true);
    EXPECT_EQ(active_channels(std::nullopt, std::nullopt, "59901"),
              (std::vector<int>{20, 21, 22, 23, 24, 30}));

    // A second refresh: the same record gives the new tables' channels at once.
    _put(data.path(), TV_STATIONS_FILE, gz(STATION_HEADER + "A,DTV,33" + here));
    ASSERT_TRUE(load_tables());
    // `venue` is unchanged since the last lookup, so a list remembered for the record alone would
    // still give the six old channels.
    EXPECT_EQ(occupied_tv_channels(venue), (std::vector<int>{33}));
    // Forgotten tables count as unavailable until they are loaded again.
    reset_cache();
    EXPECT_FALSE(available());
    // A lookup does not load tables by itself; it answers with an empty list until load_tables has
    // run.
    EXPECT_TRUE(occupied_tv_channels(venue).empty());
    EXPECT_TRUE(load_tables());
}

TEST_F(TvLookup, MissingOrDamagedFilesMeanUnavailable) {
    // This station lies about 3.4 km from the point looked up below, well inside the default
    // radius, so an empty list can only come from the table.
    const std::string good_stations = gz(STATION_HEADER + "A,DTV,20,48.2,-114.4,1.0\r\n");
    const std::string good_zips = gz(ZIP_HEADER + "59901,48.230565,-114.403313\r\n");
    std::string many_rows = ZIP_HEADER;
    // The `<=` makes TV_ROWS_MAX + 1 rows, one above the limit. They all repeat one ZIP, so the
    // limit must count rows, not distinct ZIPs.
    for (std::size_t i = 0; i <= TV_ROWS_MAX; ++i) many_rows += "59901,48.2,-114.4\r\n";
    // A gzip stream ends in an 8-byte trailer with checksum and length. Cutting 6 bytes leaves the
    // compressed rows whole, so the reader must insist on a complete stream rather than accept
    // rows that happen to decode.
    const std::string cut = good_stations.substr(0, good_stations.size() - 6);
    // `want` needs both tables, `channels` only the stations. They differ when the ZIP table is
    // missing or too long: loading reports false, yet the station table stays usable for a point.
    struct Case {
        const char* what;
        std::optional<std::string> stations;  // nothing: no file
        std::optional<std::string> zips;
        bool want;      // available
        bool channels;  // the station table alone still answers for a point
    };
    // An empty string still writes a file, of zero bytes, unlike nullopt. A good case comes first,
    // so the failing ones after it also show that a failed load does not leave the earlier station
    // table in use.
    const Case cases[] = {
        {"both present", good_stations, good_zips, true, true},
        {"no files", std::nullopt, std::nullopt, false, false},
        {"no station file", std::nullopt, good_zips, false, false},
        {"no ZIP file", good_stations, std::nullopt, false, true},
        {"empty station file", "", good_zips, false, false},
        {"station file cut short", cut, good_zips, false, false},
        {"station file not gzip", STATION_HEADER + "A,DTV,20,48.2,-114.4,1.0\r\n", good_zips, false,
         false},
        {"random bytes", std::string("\x1f\x8b\x08\x00", 4) + "garbage", good_zips, false, false},
        {"header without rf_chan", gz("callsign,service,lat,lon\r\nA,DTV,48.2,-114.4\r\n"),
         good_zips, false, false},
        {"no row parses", gz(STATION_HEADER + "A,DTV,20,north,west,1\r\n"), good_zips, false,
         false},
        {"header only", gz(STATION_HEADER), good_zips, false, false},
        {"too many ZIP rows", good_stations, gz(many_rows), false, true},
        {"an over-long row is skipped, the rest is read",
         gz(STATION_HEADER + "A,DTV,20,48.2,-114.4," + std::string(600, '1') + "\r\n" +
            "B,DTV,21,48.2,-114.4,1.0\r\n"),
         good_zips, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fakes::TempDir resources;
        fs::create_directories(resources / "tvdata");
        if (c.stations) _put(resources.path(), TV_STATIONS_FILE, *c.stations);
        if (c.zips) _put(resources.path(), TV_ZIPS_FILE, *c.zips);
        // SetUp left the override folder unset, so the tables can come only from this folder.
        set_resource_dir(resources.path());
        EXPECT_EQ(load_tables(), c.want);
        EXPECT_EQ(available(), c.want);
        EXPECT_EQ(data_meta(), Json::object());  // no meta.json
        // Looks up by point, not by ZIP, because some cases have no usable ZIP table.
        Location venue;
        venue.lat = 48.230565;
        venue.lon = -114.403313;
        EXPECT_EQ(occupied_tv_channels(venue).empty(), !c.channels);
    }

    const fakes::TempDir resources;
    _put(resources.path(), TV_META_FILE, "{\"rows\": [");
    set_resource_dir(resources.path());
    // The result is not checked: with no station or ZIP file it is not the point here. Broken JSON
    // in the meta file must give an empty object, the same as no file.
    load_tables();
    EXPECT_EQ(data_meta(), Json::object());
}

TEST_F(TvLookup, BadLocationInputIsRefusedInWordsAndChangesNothing) {
    ASSERT_TRUE(load_tables());
    Location current = *location_with_place({}, {}, "59901", {}, {}).location;
    // Differs from the default radius, so a change that resets the radius instead of keeping it
    // shows up in the good cases below.
    current.radius_km = 40.0;
    struct Case {
        const char* what;
        LocationChange got;
        const char* error_has;
    };
    // Words such as "nan", "inf" and "1e999" can pass a number parser and still have to be
    // refused. A distance of 0 is refused, while 0.1 is accepted below and raised to 1 km. The
    // codes sought in the two country errors do not occur in the input, so an error that only
    // echoes the input would fail.
    const Case cases[] = {
        {"ZIP with letters", location_with_place(current, {}, "ABCDE", {}, {}), "ZIP"},
        {"ZIP of six digits", location_with_place(current, {}, "123456", {}, {}), "ZIP"},
        {"ZIP+4", location_with_place(current, {}, "59901-1234", {}, {}), "ZIP"},
        {"nothing sent", location_with_place(current, {}, {}, {}, {}), "ZIP code, or"},
        {"blank ZIP, no point", location_with_place(current, "0", "  ", "", ""), "ZIP code, or"},
        {"latitude only", location_with_place(current, {}, {}, "48.2", {}), "both"},
        {"latitude a word", location_with_place(current, {}, {}, "north", "-114"), "Latitude"},
        {"latitude 91", location_with_place(current, {}, {}, "91", "-114"), "Latitude"},
        {"latitude NaN", location_with_place(current, {}, {}, "nan", "-114"), "Latitude"},
        {"latitude overflows", location_with_place(current, {}, {}, "1e999", "0"), "Latitude"},
        {"longitude -181", location_with_place(current, {}, {}, "48", "-181"), "Longitude"},
        {"longitude inf", location_with_place(current, {}, {}, "48", "inf"), "Longitude"},
        {"longitude trailing text", location_with_place(current, {}, {}, "48", "-114W"),
         "Longitude"},
        {"distance 0", location_with_tv_prefs(current, "km", "0", "1"), "distance"},
        {"distance negative", location_with_tv_prefs(current, "mi", "-5", {}), "distance"},
        {"distance NaN", location_with_tv_prefs(current, "km", "NaN", {}), "distance"},
        {"distance a word", location_with_tv_prefs(current, "km", "far", {}), "distance"},
        {"distance infinite", location_with_tv_prefs(current, "km", "inf", {}), "distance"},
        {"unknown country", location_with_country(current, "XX"), "GB"},
        {"country of binary bytes", location_with_country(current, "\xff\x01"), "US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal returns no record at all, only the text, so a caller keeps the one it had.
        EXPECT_FALSE(c.got.location);
        EXPECT_NE(c.got.error.find(c.error_has), std::string::npos) << c.got.error;
    }

    struct Good {
        const char* what;
        LocationChange got;
        double radius_km;
        const char* unit;
        bool low_power;
        const char* country;
    };
    // The radius is stored in kilometres: 50 mi becomes about 80.47 km, and 10 of an unknown unit
    // about 16.09 km. Sending a unit without a distance changes only the unit, so 40 km stays 40
    // km. Country codes are trimmed and upper-cased first.
    const Good goods[] = {
        {"50 mi", location_with_tv_prefs(current, "mi", "50", {}), 50 / MI_PER_KM, "mi", false,
         "US"},
        {"1000 km is 500 km", location_with_tv_prefs(current, "km", "1000", "1"), 500.0, "km", true,
         "US"},
        {"0.1 km is 1 km", location_with_tv_prefs(current, "km", "0.1", "0"), 1.0, "km", false,
         "US"},
        {"an unknown unit is miles", location_with_tv_prefs(current, "ft", "10", {}),
         10 / MI_PER_KM, "mi", false, "US"},
        {"no distance keeps the radius", location_with_tv_prefs(current, "km", "", {}), 40.0, "km",
         false, "US"},
        {"gb", location_with_country(current, " gb "), 40.0, "mi", false, "GB"},
        {"empty country is US", location_with_country(current, ""), 40.0, "mi", false, "US"},
    };
    for (const Good& c : goods) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.got.location) << c.got.error;
        // A tolerance is needed because the mile cases go through a division.
        EXPECT_NEAR(c.got.location->radius_km, c.radius_km, 1e-9);
        EXPECT_EQ(c.got.location->unit, c.unit);
        EXPECT_EQ(c.got.location->low_power, c.low_power);
        EXPECT_EQ(c.got.location->country, c.country);
        // Changing preferences or country leaves the place alone.
        EXPECT_EQ(c.got.location->zip, "59901");
    }
    // Returns a record directly, with no error to report: "1" switches it on and "yes" counts as
    // off.
    EXPECT_TRUE(location_with_hd(current, "1").hd);
    EXPECT_FALSE(location_with_hd(current, "yes").hd);
}

TEST_F(TvLookup, StoredRecordKeepsItsKeysInOrderAndDropsBadValues) {
    Location venue;
    venue.zip = "59901";
    venue.lat = 48.5;
    venue.lon = -114.25;
    venue.country = "CA";
    // Compared as text because the key order is part of what is checked. The default radius goes
    // through json_text too, so the test does not depend on how many digits it prints.
    EXPECT_EQ(json_text(location_json(venue)),
              "{\"zip\":\"59901\",\"lat\":48.5,\"lon\":-114.25,\"radius_km\":" +
                  json_text(Json(DEFAULT_RADIUS_KM)) +
                  ",\"unit\":\"mi\",\"low_power\":false,\"country\":\"CA\",\"hd\":false}");
    EXPECT_EQ(location_from_json(location_json(venue)), venue);

    struct Case {
        const char* what;
        const char* stored;
        Location want;
    };
    // The expected records start from defaults, so fields not set here must come out as defaults.
    // A stored radius above 500 km is clamped, whereas 0 or text falls back to the default radius.
    Location far = Location{};
    far.radius_km = 500.0;
    Location place = Location{};
    place.zip = "601";
    place.lat = 18.0;
    place.lon = -66.5;
    Location switches = Location{};
    switches.low_power = true;
    switches.hd = true;
    switches.unit = "km";
    // Latitude and longitude stand or fall together: with latitude 91 the valid longitude 0 is
    // dropped as well. Bad values do not raise an error, unlike the typed input tested above. The
    // number 1 counts as true for a switch.
    const Case cases[] = {
        {"not an object", "[1, 2]", Location{}},
        {"latitude out of range", "{\"lat\": 91, \"lon\": 0}", Location{}},
        {"latitude without longitude", "{\"lat\": 48}", Location{}},
        {"coordinates as text", "{\"lat\": \"48\", \"lon\": \"-114\"}", Location{}},
        {"radius 1e9", "{\"radius_km\": 1e9}", far},
        {"radius 0", "{\"radius_km\": 0}", Location{}},
        {"radius as text", "{\"radius_km\": \"80\"}", Location{}},
        {"unknown unit", "{\"unit\": \"ft\"}", Location{}},
        {"unknown country", "{\"country\": \"XX\"}", Location{}},
        {"ZIP not a ZIP", "{\"zip\": \"hello\"}", Location{}},
        {"a good place", "{\"zip\": \"601\", \"lat\": 18.0, \"lon\": -66.5}", place},
        {"switches", "{\"low_power\": true, \"hd\": 1, \"unit\": \"km\"}", switches},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parse result is dereferenced unchecked, so each stored text must be valid JSON, even
        // the one that is not an object.
        EXPECT_EQ(location_from_json(*parse_json(c.stored)), c.want);
    }

    // A show file brings only its place and High Density switch.
    const Json show = *parse_json(
        R"({"zip": "601", "lat": 18.0, "lon": -66.5, "hd": true, "radius_km": 9, "country": "GB"})");
    // The show also carries a radius of 9 and country GB; both must be ignored, leaving the
    // venue's default radius and CA.
    Location imported = location_imported(venue, show);
    EXPECT_EQ(imported.zip, "601");
    EXPECT_EQ(imported.lat, 18.0);
    EXPECT_TRUE(imported.hd);
    EXPECT_EQ(imported.radius_km, DEFAULT_RADIUS_KM);
    EXPECT_EQ(imported.country, "CA");
}

}  // namespace
}  // namespace qv::rf
