// tests/show/annotations_test.cpp: the annotation stores, the JPEG frame reader on real files,
// the photo and frame maps, the linked view and the person swap.
#include "show/annotations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "show/photos.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::show {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

// Exercises the JPEG readers, the normalisers for request and stored data, and the stores for
// labels, colours, groups, links and photos. Pure functions are checked from tables, with bytes
// read from the fixture folder or built segment by segment in memory. Tests that touch the disk
// point the global DATA_DIR at a temporary folder, save through the public functions and then read
// files, stamps and maps back. STATIC_REV, DIRTY and the frame cache belong to the process and
// outlive a single test, so revisions are compared with a value taken beforehand.
std::string fixture(const std::string& name) { return read_file(fs::path(QV_FIXTURES) / name); }

// A JPEG made of the given segments after the start marker (each: marker byte, body).
std::string jpeg(std::initializer_list<std::pair<unsigned char, std::string>> segments) {
    std::string out = "\xFF\xD8";
    for (const auto& [marker, body] : segments) {
        out += '\xFF';
        out += static_cast<char>(marker);
        // The length field counts its own two bytes but not the marker, and goes out high byte
        // first. The 9-byte body from sof() is therefore written as 00 0B.
        const std::size_t n = body.size() + 2;
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
        out += body;
    }
    // Ends on a bare start-of-scan marker with no length or picture data, so a reader has to find
    // size and comments before this point.
    return out + "\xFF\xDA";
}

// A baseline start-of-frame body: precision, height, width, one component.
std::string sof(int width, int height) {
    std::string body(1, '\x08');
    // Height goes before width, although the arguments come the other way round: 640 by 480 gives
    // 01 E0 02 80.
    body += static_cast<char>(height >> 8);
    body += static_cast<char>(height & 0xFF);
    body += static_cast<char>(width >> 8);
    body += static_cast<char>(width & 0xFF);
    // The explicit length 4 keeps the final zero byte, where a plain literal would end before it.
    // The four bytes are one component, its id 1, sampling 1 by 1 and table 0.
    return body + std::string("\x01\x01\x11\x00", 4);
}

// gtest builds a new object of this class for each test, so dir_ changes every time, while the
// process-wide state has to be reset by hand in SetUp.
class Annotations : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        clear_frame_cache_for_test();
    }
    fs::path photo(const std::string& safe) const { return dir_ / "photos" / (safe + ".jpg"); }
    // Gives the modification time in whole seconds, or -1 if the file cannot be examined. A
    // missing photo thus fails the "later than before" checks instead of passing them.
    long long stamp_of(const std::string& safe) const {
        struct stat info {};
        return ::stat(photo(safe).c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
    }

    fakes::TempDir dir_;
};

TEST(JpegFrame, RealFilesFromImageMagick) {
    struct Case {
        const char* file;
        Json want;  // null: no frame
    };
    // A frame is compared in its array form: width and height, then four box numbers if the photo
    // carries a valid box. A file cut in the scan still gives the full frame, because size and box
    // stand before the picture data; one cut in the header gives none.
    const Case cases[] = {
        {"baseline.jpg", {640, 480}},
        {"progressive.jpg", {640, 480}},
        {"framed.jpg", {320, 240, 0.3, 0.1, 0.4, 0.5}},
        {"exif_framed.jpg", {320, 240, 0.3, 0.1, 0.4, 0.5}},
        {"bogus_comment.jpg", {320, 240}},
        {"truncated_scan.jpg", {320, 240, 0.3, 0.1, 0.4, 0.5}},
        {"truncated_header.jpg", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = fixture(c.file);
        // Empty input also yields no frame, so without this check an empty fixture would satisfy
        // the truncated_header.jpg row.
        ASSERT_FALSE(bytes.empty());
        const std::optional<Frame> frame = jpeg_frame(bytes);
        // A missing frame is turned into a JSON null, so one comparison covers both outcomes.
        EXPECT_EQ(frame ? to_json(*frame) : Json(nullptr), c.want);
    }
}

// Builds each header in memory so that one segment can be wrong while the rest stays valid. A bad
// box comment costs the box alone and the size is still reported; without a usable size there is
// no frame at all.
TEST(JpegFrame, MarkersCommentsAndBrokenInput) {
    const std::string size = sof(640, 480);
    struct Case {
        const char* what;
        std::string bytes;
        Json want;
    };
    // The box may stand before or after the size. Box numbers are rounded, 0.123456 to 0.1235, and
    // must be exactly four. Marker C4 lies between the frame markers C0 and C2 and those above it
    // but holds Huffman tables, so its body must not be read as a size. In the last row the
    // segment declares length 0, less than the two bytes of the length field itself.
    const Case cases[] = {
        {"box before the size",
         jpeg({{0xFE, "qvl-frame:0.3,0.1,0.4,0.5"}, {0xC0, size}}),
         {640, 480, 0.3, 0.1, 0.4, 0.5}},
        {"progressive marker", jpeg({{0xC2, size}}), {640, 480}},
        {"rounded to 4 decimals",
         jpeg({{0xC0, size}, {0xFE, "qvl-frame:0.123456,0,1,1"}}),
         {640, 480, 0.1235, 0, 1, 1}},
        {"three numbers", jpeg({{0xC0, size}, {0xFE, "qvl-frame:0.1,0.1,0.4"}}), {640, 480}},
        {"five numbers", jpeg({{0xC0, size}, {0xFE, "qvl-frame:0,0,1,1,1"}}), {640, 480}},
        {"out of range", jpeg({{0xC0, size}, {0xFE, "qvl-frame:0,0,2.5,1"}}), {640, 480}},
        {"zero width", jpeg({{0xC0, size}, {0xFE, "qvl-frame:0,0,0,1"}}), {640, 480}},
        {"not a number", jpeg({{0xC0, size}, {0xFE, "qvl-frame:nan,0,1,1"}}), {640, 480}},
        {"another comment", jpeg({{0xC0, size}, {0xFE, "made by a camera"}}), {640, 480}},
        {"a later bad box keeps the earlier",
         jpeg({{0xFE, "qvl-frame:0,0,1,1"}, {0xC0, size}, {0xFE, "qvl-frame:x"}}),
         {640, 480, 0, 0, 1, 1}},
        {"huffman table is no size", jpeg({{0xC4, size}}), nullptr},
        {"size after the scan", jpeg({}) + "\x00\x00\xFF\xC0" + size, nullptr},
        {"not a JPEG", "GIF89a....", nullptr},
        {"empty", "", nullptr},
        {"truncated start of frame", std::string("\xFF\xD8\xFF\xC0\x00", 5), nullptr},
        {"length that cannot hold itself", std::string("\xFF\xD8\xFF\xE0\x00\x00\xFF\xC0", 8),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Frame> frame = jpeg_frame(c.bytes);
        EXPECT_EQ(frame ? to_json(*frame) : Json(nullptr), c.want);
    }
}

// Asks the same question in two ways, with all bytes at once through jpeg_whole and piece by piece
// through JpegCheck. The answer must not depend on where the bytes happen to be divided.
TEST(JpegWhole, CompletePhotosPassAndCutOnesFailInAnyPieces) {
    const std::string framed = fixture("framed.jpg");
    // A photo whose first scan starts past 64 KiB of segments, with tables between two scans.
    std::string padded = "\xFF\xD8";
    // FF FE opens a comment and FF FF is its length, 65535: two length bytes and 65533 of body,
    // the most one segment can hold. Three of them push the photo's own segments back by 196611
    // bytes.
    for (int i = 0; i < 3; ++i) padded += "\xFF\xFE\xFF\xFF" + std::string(65533, 'c');
    // Skips the photo's own two-byte start marker, since padded already begins with one.
    padded += framed.substr(2);
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;
    };
    // Bytes after the end marker do no harm, but a photo that lacks just that marker counts as
    // cut. A scan and an end marker are not enough either: the "no frame size" row has both and
    // fails for want of a size.
    const Case cases[] = {
        {"baseline", fixture("baseline.jpg"), true},
        {"progressive", fixture("progressive.jpg"), true},
        {"with a face box", framed, true},
        {"with EXIF", fixture("exif_framed.jpg"), true},
        {"bogus comment", fixture("bogus_comment.jpg"), true},
        {"long segments first", padded, true},
        {"bytes after the end", framed + "trailer", true},
        {"first half", framed.substr(0, framed.size() / 2), false},
        {"all but the end marker", framed.substr(0, framed.size() - 2), false},
        {"first half of a progressive one",
         fixture("progressive.jpg").substr(0, fixture("progressive.jpg").size() / 2), false},
        {"cut in the scan", fixture("truncated_scan.jpg"), false},
        {"cut in the header", fixture("truncated_header.jpg"), false},
        {"no frame size", std::string("\xFF\xD8\xFF\xDA\x00\x02\x00\xFF\xD9", 9), false},
        {"end before any scan", "\xFF\xD8\xFF\xC0\x00\x0B" + sof(8, 8) + "\xFF\xD9", false},
        {"not a JPEG", "GIF89a", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jpeg_whole(c.bytes), c.whole);
        // Pieces of one byte split every marker and length field between two calls, 7 cuts at
        // shifting offsets, and 4096 spreads one long comment over many calls, so the check has to
        // carry its state across them.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            JpegCheck check;
            // For the empty row this loop never runs, so a JpegCheck that was fed nothing must
            // answer false.
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                // substr clips the last piece to the bytes that remain.
                check.feed(std::string_view(c.bytes).substr(at, piece));
            }
            EXPECT_EQ(check.whole(), c.whole) << "in pieces of " << piece;
        }
    }
}

// A valid key is a dotted IPv4 address, a colon and a channel from 1 to 999. Leading zeros are
// refused in both parts, so one card cannot be written under two keys such as :1 and :01.
TEST(Normalisers, CardKeysARequestMayAnnotate) {
    struct Case {
        std::string key;
        bool ok;
    };
    const Case cases[] = {
        {"10.10.21.10:1", true},
        {"192.168.1.200:999", true},
        {"0.0.0.0:12", true},
        {"10.10.21.10:0", false},
        {"10.10.21.10:01", false},
        {"10.10.21.10:1000", false},
        {"10.10.21.10:", false},
        {"10.10.21.10", false},
        {":1", false},
        {"10.10.21.256:1", false},
        {"10.10.021.10:1", false},
        {"10.10.21:1", false},
        {"::1:1", false},
        {"host.local:1", false},
        {"<b>x</b>:1", false},
        {"10.0.0.1\r\nX:1", false},
        {std::string("10.0.0.1\0x:1", 12), false},
        {"10.0.0.1:1 ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(card_key_ok(c.key), c.ok);
    }
}

TEST(Normalisers, ConsoleChannelsLinksGroupsAndText) {
    struct Case {
        const char* what;
        // The normalisers share one signature, so each row names the function it tests.
        Json (*normalise)(const Json&);
        Json raw;
        Json want;
    };
    // Channels keep whole numbers from 1 to 999: "12" and " 8 " are read as text and 7.0 becomes
    // 7, while 7.5, true and null drop their entry. A mic keeps one follower, so iem2 loses mic1
    // to iem1, and iem3 may not follow itself. Group names are cut to 24 characters, which ends
    // the alphabet at x. Plain numbers turn into text, as 5 into "5", but a list as a label is
    // dropped.
    const Case cases[] = {
        {"channels", _ch_map,
         Json::parse(R"({"a:1": "12", "a:2": 0, "a:3": "x", "a:4": 1000, "a:5": 999,
                         "a:6": 7.0, "a:7": 7.5, "a:8": " 8 ", "a:9": true, "a:10": null})"),
         Json::parse(R"({"a:1": 12, "a:5": 999, "a:6": 7, "a:8": 8})")},
        {"channel keys cut to 64", _ch_map, Json{{std::string(70, 'k'), 3}},
         Json{{std::string(64, 'k'), 3}}},
        {"links", _link_map,
         Json::parse(R"({"iem1": "mic1", "iem2": "mic1", "iem3": "iem3", "iem4": "",
                         "": "mic9", "iem5": "mic5"})"),
         Json::parse(R"({"iem1": "mic1", "iem5": "mic5"})")},
        {"link values cut to 64", _link_map, Json{{"iem", std::string(80, 'm')}},
         Json{{"iem", std::string(64, 'm')}}},
        {"groups", _group_map, Json::parse(R"({"a:1": "Band", "a:2": "", "a:3": 5, "a:4": null,
                         "a:5": "abcdefghijklmnopqrstuvwxyz"})"),
         Json::parse(R"({"a:1": "Band", "a:3": "5", "a:5": "abcdefghijklmnopqrstuvwx"})")},
        {"labels keep text", _text_map, Json::parse(R"({"a:1": "Lead", "a:2": [1], "a:3": 4})"),
         Json::parse(R"({"a:1": "Lead", "a:3": "4"})")},
        {"not an object", _link_map, Json::array({1, 2}), Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.normalise(c.raw), c.want);
    }
}

TEST(Normalisers, ColoursAndGroupNamesFromRequests) {
    // Hex colours pass with 3, 6 or 8 digits, and plain colour words pass in either case.
    for (const char* good : {"#f5b301", "#abc", "#11223344", "red", "DarkOrange"}) {
        EXPECT_TRUE(_color_ok(good)) << good;
    }
    // Semicolons, brackets and spaces are refused because they could end one style value and begin
    // another. Length counts too: 2 or 9 hex digits fail, and so does a word of 17 letters.
    for (const char* bad : {"red;}", "rgb(1,2,3)", "#ab", "#123456789", "#ggg", "",
                            "seventeenletterss", "red blue", "url(x)"}) {
        EXPECT_FALSE(_color_ok(bad)) << bad;
    }
    // Markup is not removed as whole tags; single characters are dropped. From the b tag and the
    // ampersand entity the letters b and amp stay, giving "bamp", and the closing tag adds its b
    // to "Co". Outer spaces are trimmed.
    EXPECT_EQ(_clean_group("  Horns <b>&amp; Co!</b> "), "Horns bamp Cob");
    // Letters outside ASCII are kept, as are the hyphen, the underscore and digits.
    EXPECT_EQ(_clean_group("Chœur-2_a"), "Chœur-2_a");
    EXPECT_EQ(_clean_group(std::string(30, 'g')), std::string(24, 'g'));
}

TEST_F(Annotations, SaversNormaliseRaiseTheRevisionAndLoadsForgive) {
    // The flag is shared by the whole process and may still be set from an earlier test, so it is
    // lowered before the save that must raise it.
    DIRTY = false;
    const long long rev = STATIC_REV.load();
    save_consolech(Json{{"a:1", "7"}, {"a:2", "x"}});
    EXPECT_EQ(load_consolech(), (Json{{"a:1", 7}}));
    // One save counts as one revision, even though an entry was dropped on the way.
    EXPECT_EQ(STATIC_REV.load(), rev + 1);
    EXPECT_TRUE(DIRTY.load());
    EXPECT_FALSE(fs::exists(dir_ / "consolech.json.tmp"));

    // Loading is as strict as saving. A file that does not parse counts as an empty map, and a
    // second link to m:1 written straight into the file is dropped when read.
    write_file(dir_ / "labels.json", "{not json");
    EXPECT_EQ(load_labels(), Json::object());
    write_file(dir_ / "iemlinks.json", R"({"i:1": "m:1", "i:2": "m:1"})");
    EXPECT_EQ(load_iemlinks(), (Json{{"i:1", "m:1"}}));

    // A write that fails throws, keeps the old file and leaves the revision alone.
    save_groups(Json{{"a:1", "Band"}});
    // A folder with the name of the temporary file makes that file impossible to open for writing.
    // This fails the save even for root, whom file permissions would not stop.
    fs::create_directory(dir_ / "groups.json.tmp");
    const long long before = STATIC_REV.load();
    EXPECT_ANY_THROW(save_groups(Json{{"a:1", "Horns"}}));
    EXPECT_EQ(load_groups(), (Json{{"a:1", "Band"}}));
    EXPECT_EQ(STATIC_REV.load(), before);
}

TEST_F(Annotations, PhotosStayInTheirFolderAndGetNewStamps) {
    const std::string jpg = fixture("framed.jpg");
    ASSERT_TRUE(save_photo("10.0.0.9:1", jpg));
    // Dots, slashes, colons and zero bytes in a key become underscores one for one, so no path is
    // left to follow: "../../etc/x" turns into six underscores and "etc_x".
    ASSERT_TRUE(save_photo("../../etc/x", jpg));
    ASSERT_TRUE(save_photo(std::string("a\0b/..", 6), jpg));
    // An empty key has no file name to go with it, so the save is refused and the path stays
    // empty.
    EXPECT_FALSE(save_photo("", jpg));
    EXPECT_EQ(photo_path(""), fs::path());
    EXPECT_TRUE(fs::exists(photo("10_0_0_9_1")));
    EXPECT_TRUE(fs::exists(photo("______etc_x")));
    EXPECT_TRUE(fs::exists(photo("a_b___")));
    // Only the photos folder was written (plus nothing left behind as ".tmp").
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        // The walk also lists the photos folder itself, whose parent is the data folder, so it has
        // to be passed over before the checks below.
        if (entry.path() == dir_ / "photos") continue;
        EXPECT_EQ(entry.path().parent_path(), dir_ / "photos") << entry.path();
        EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    }

    // The map goes from file-safe key to stamp; false leaves the demo faces out, so just the three
    // saved photos are counted.
    const Json photos = photos_map(false);
    EXPECT_EQ(photos.size(), 3u);
    const long long first = photos["10_0_0_9_1"].get<long long>();
    // Replaced within the same second: the stamp still moves, so screens reload it.
    ASSERT_TRUE(save_photo("10.0.0.9:1", fixture("baseline.jpg")));
    EXPECT_GT(stamp_of("10_0_0_9_1"), first);
    // Removed and stored again: later still.
    const long long second = stamp_of("10_0_0_9_1");
    ASSERT_TRUE(clear_photo("10.0.0.9:1"));
    EXPECT_FALSE(fs::exists(photo("10_0_0_9_1")));
    ASSERT_TRUE(save_photo("10.0.0.9:1", jpg));
    // The file that carried the second stamp is gone by now, so the new stamp cannot be derived
    // from it, yet must still be later.
    EXPECT_GT(stamp_of("10_0_0_9_1"), second);
}

TEST_F(Annotations, EveryStoreKeepsAtMostItsCapOfEntries) {
    Json many = Json::object();
    for (int i = 0; i < 1100; ++i) {
        many["10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1"] = "x";
    }
    // The value "x" is acceptable as label, colour and group alike, so nothing but the cap can
    // shorten the three maps.
    save_labels(many);
    save_colors(many);
    save_groups(many);
    const Json labels = load_labels();
    EXPECT_EQ(labels.size(), NOTES_MAX_ENTRIES);
    EXPECT_TRUE(labels.contains("10.0.0.0:1"));  // the first ones are kept
    EXPECT_EQ(load_colors().size(), NOTES_MAX_ENTRIES);
    EXPECT_EQ(load_groups().size(), NOTES_MAX_ENTRIES);
}

TEST_F(Annotations, UploadsStreamToAPrivateFileAndLeftoversGoAtStart) {
    const std::string jpg = fixture("framed.jpg");
    {  // stored: in place, 0600, nothing else left behind
        // The upload object owns a temporary file until store() puts it in place. The braces
        // matter: they end the object's life before the folder is examined.
        PhotoUpload upload("10.0.0.9:1");
        ASSERT_TRUE(upload.ok());
        for (std::size_t at = 0; at < jpg.size(); at += 1000) {
            ASSERT_TRUE(upload.add(std::string_view(jpg).substr(at, 1000)));
        }
        EXPECT_TRUE(upload.whole_jpeg());
        ASSERT_TRUE(upload.store());
    }
    EXPECT_EQ(read_file(photo("10_0_0_9_1")), jpg);
    EXPECT_EQ(fs::status(photo("10_0_0_9_1")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The other way of saving must give the same owner-only permissions.
    ASSERT_TRUE(save_photo("10.0.0.9:2", jpg));
    EXPECT_EQ(fs::status(photo("10_0_0_9_2")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    {  // dropped half way: the temporary file goes with it
        PhotoUpload upload("10.0.0.9:3");
        ASSERT_TRUE(upload.add(std::string_view(jpg).substr(0, jpg.size() / 2)));
        EXPECT_FALSE(upload.whole_jpeg());
    }
    // Counted after the unfinished upload has been destroyed: the two stored photos and nothing
    // else.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "photos"), fs::directory_iterator()), 2);

    // What killed runs left: their temporary files go, everything else stays.
    const std::string mine = std::to_string(::getpid());
    // A leftover is named after its photo, then a process number, a hyphen, a second number and
    // .tmp. Two rows fit and go. The row with this process's own number may be an upload still
    // running, so it stays; "x-1" and "12-" lack one of the numbers and are left alone.
    const std::vector<std::pair<std::string, bool>> files = {
        {"10_0_0_9_4.jpg.4242-0.tmp", false},
        {"10_0_0_9_4.jpg.17-123.tmp", false},
        {"10_0_0_9_4.jpg." + mine + "-999.tmp", true},  // this run's own upload
        {"10_0_0_9_4.jpg.swap", true},
        {"notes.tmp", true},
        {"10_0_0_9_4.jpg.x-1.tmp", true},
        {"10_0_0_9_4.jpg.12-.tmp", true},
    };
    for (const auto& [name, stays] : files) write_file(dir_ / "photos" / name, "x");
    EXPECT_EQ(remove_leftover_uploads(), 2);
    for (const auto& [name, stays] : files) {
        EXPECT_EQ(fs::exists(dir_ / "photos" / name), stays) << name;
    }
    EXPECT_TRUE(fs::exists(photo("10_0_0_9_1")));
}

TEST_F(Annotations, FramesFollowLinksDemoFacesAndAreReadOnce) {
    ASSERT_TRUE(save_photo("10.0.0.1:1", fixture("framed.jpg")));
    ASSERT_TRUE(save_photo("10.0.0.2:1", fixture("baseline.jpg")));
    // Begins like a JPEG, so it is stored and gets a stamp, but holds no size to read.
    ASSERT_TRUE(save_photo("10.0.0.3:1", "\xFF\xD8\xFF not really"));
    const Json links = {{"10.0.0.5:1", "10.0.0.1:1"}};
    // Gives the IEM key the stamp of its mic's photo. No file 10_0_0_5_1.jpg exists, so frames_map
    // must follow the same links to find the picture.
    const Linked view = _linked(Json::object(), photos_map(false), links, {});
    ASSERT_TRUE(view.photos.contains("10_0_0_5_1"));
    const Json frames = frames_map(view.photos, links, false);
    EXPECT_EQ(frames["10_0_0_1_1"], (Json{320, 240, 0.3, 0.1, 0.4, 0.5}));
    EXPECT_EQ(frames["10_0_0_2_1"], (Json{640, 480}));
    EXPECT_EQ(frames["10_0_0_5_1"], frames["10_0_0_1_1"]);  // the IEM shows its mic's face
    EXPECT_FALSE(frames.contains("10_0_0_3_1"));            // unreadable: left out

    // Once read, a frame is answered from memory for that stamp.
    const Json cached = view.photos;
    // With the file deleted, the right answer below can only come from the cache.
    fs::remove(photo("10_0_0_2_1"));
    EXPECT_EQ(frames_map(cached, links, false)["10_0_0_2_1"], (Json{640, 480}));

    // Demo mode: every demo face has a stamp and a frame with its face box.
    const Json demo = photos_map(true);
    for (const auto& [key, file] : DEMO_FACES) {
        SCOPED_TRACE(std::string(file));
        ASSERT_TRUE(demo.contains(std::string(key)));
        const std::optional<std::string> bytes = demo_face_bytes(key);
        ASSERT_TRUE(bytes);
        const std::optional<Frame> frame = jpeg_frame(*bytes);
        ASSERT_TRUE(frame && frame->box);
        // Holds each built-in face under 20000 bytes.
        EXPECT_LT(bytes->size(), 20000u);
    }
    // The six faces and the readable stored photo; the unreadable one stays out.
    EXPECT_EQ(frames_map(demo, Json::object(), true).size(), 6u + 1u);
    EXPECT_FALSE(demo_face_bytes("10_0_0_1_1"));
}

TEST(Linked, IemsShowTheirMicsNameAndFace) {
    backends::StatusMap devices(1);
    devices[0].ip = "10.0.0.7";
    devices[0].channels[2].name = "Vox 2";
    struct Case {
        const char* what;
        // Labels and links use the plain key, such as "mic:1", while photos use the file-safe
        // "mic_1".
        Json labels, photos, links;
        Json want_labels, want_photos;
    };
    const Case cases[] = {
        {"label and photo of the mic",
         {{"mic:1", "Lead"}, {"iem:1", "Pack"}},
         {{"mic_1", 17}},
         {{"iem:1", "mic:1"}},
         {{"mic:1", "Lead"}, {"iem:1", "Lead"}},
         {{"mic_1", 17}, {"iem_1", 17}}},
        {"mic without photo keeps the IEM's own",
         {{"iem:1", "Pack"}},
         {{"iem_1", 5}},
         {{"iem:1", "mic:1"}},
         {{"iem:1", "Pack"}},
         {{"iem_1", 5}}},
        {"no links",
         {{"iem:1", "Pack"}},
         Json::object(),
         Json::object(),
         {{"iem:1", "Pack"}},
         Json::object()},
        {"name from the status map",
         Json::object(),
         Json::object(),
         {{"iem:1", "10.0.0.7:2"}},
         {{"iem:1", "Vox 2"}},
         Json::object()},
        {"unknown mic channel",
         Json::object(),
         Json::object(),
         {{"iem:1", "10.0.0.7:9"}},
         Json::object(),
         Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Linked view = _linked(c.labels, c.photos, c.links, devices);
        EXPECT_EQ(view.labels, c.want_labels);
        EXPECT_EQ(view.photos, c.want_photos);
    }
}

TEST_F(Annotations, SwapPersonMovesNameFaceAndFollowingIems) {
    save_labels({{"a:1", "Ann"}, {"b:1", "Bob"}});
    save_colors({{"a:1", "red"}});
    save_iemlinks({{"iem:1", "a:1"}, {"iem:2", "b:1"}});
    // These are not complete pictures; the short text after the first bytes tells the two faces
    // apart once they have moved.
    ASSERT_TRUE(save_photo("a:1", "\xFF\xD8\xFF ann"));
    ASSERT_TRUE(save_photo("b:1", "\xFF\xD8\xFF bob"));
    const long long old_stamp = stamp_of("a_1");

    ASSERT_TRUE(swap_person("a:1", "b:1"));
    EXPECT_EQ(load_labels(), (Json{{"a:1", "Bob"}, {"b:1", "Ann"}}));
    EXPECT_EQ(read_file(photo("a_1")), "\xFF\xD8\xFF bob");
    EXPECT_EQ(read_file(photo("b_1")), "\xFF\xD8\xFF ann");
    EXPECT_GT(stamp_of("a_1"), old_stamp);
    // The links are rewritten so that each IEM stays with its person: iem:1 followed Ann on a:1
    // and now follows her to b:1.
    EXPECT_EQ(load_iemlinks(), (Json{{"iem:1", "b:1"}, {"iem:2", "a:1"}}));
    EXPECT_EQ(load_colors(), (Json{{"a:1", "red"}}));  // the tape stays with the pack

    // With a card that has neither: everything moves across, nothing is left behind.
    ASSERT_TRUE(swap_person("a:1", "c:1"));
    // Bob sat on a:1 after the first swap and moves to c:1. The entry for a:1 is removed, not kept
    // as an empty name.
    EXPECT_EQ(load_labels(), (Json{{"b:1", "Ann"}, {"c:1", "Bob"}}));
    EXPECT_FALSE(fs::exists(photo("a_1")));
    EXPECT_EQ(read_file(photo("c_1")), "\xFF\xD8\xFF bob");

    // Swapping a card with itself, or with an empty key, is refused.
    EXPECT_FALSE(swap_person("b:1", "b:1"));
    EXPECT_FALSE(swap_person("", "b:1"));
}

TEST_F(Annotations, ClearingEmptiesEveryMapAndPhoto) {
    save_labels({{"a:1", "Ann"}});
    save_consolech({{"a:1", 3}});
    ASSERT_TRUE(save_photo("a:1", "\xFF\xD8\xFF"));
    clear_annotations();
    EXPECT_EQ(load_labels(), Json::object());
    EXPECT_EQ(load_consolech(), Json::object());
    EXPECT_EQ(photos_map(false), Json::object());
}

}  // namespace
}  // namespace qv::show
