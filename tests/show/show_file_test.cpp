// tests/show/show_file_test.cpp: show files (round trip, format 1, bad files and items), new
// show, the current file across restarts, autosave and the start-up prompt.
#include "show/show_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/demo_client.hpp"
#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "monitor/alerts.hpp"
#include "server/cardela.hpp"
#include "server/settings.hpp"
#include "server/state_api.hpp"
#include "show/annotations.hpp"
#include "show/blobs.hpp"
#include "show/photos.hpp"
#include "show/scenes.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::show {

namespace fs = std::filesystem;

// A small JPEG-like byte string (start marker, a comment carrying `tag`, end marker).
std::string tiny_jpeg(char tag) {
    // The explicit length matters: read as a plain C string, the literal would end at the zero
    // byte after four bytes. Nine bytes are the eight written ones plus the literal's own
    // terminator, which completes the comment segment: its length field 5 counts its own two bytes
    // and q, v, zero. The whole string is 9 + 1 + 200 + 2 = 212 bytes, and different tags give
    // different content, so tests can tell photos apart.
    return std::string("\xFF\xD8\xFF\xFE\x00\x05qv", 9) + tag + std::string(200, tag) + "\xFF\xD9";
}

// Points the host at a fresh data folder with default settings, no scene and no open file.
void reset_host(const fs::path& data) {
    // Set before the calls below, so that what they read or write belongs to the new folder and
    // not to the one of the previous test.
    DATA_DIR = data;
    {
        // VIEW and REMOTE are replaced under the store lock. The inner block ends the lock before
        // the calls below, so none of them runs while this function holds it.
        const std::scoped_lock hold(STORE_LOCK);
        qv::VIEW = qv::View{};
        qv::REMOTE = qv::Remote{};
    }
    monitor::save_thresholds(monitor::Thresholds{});
    _set_current(std::nullopt, std::nullopt);
    _recall_file();
    forget_startup_for_test();
    clear_frame_cache_for_test();
}

namespace {

// GoogleTest builds a new fixture object for each test, so each test has a temporary folder of its
// own. The host state itself is global to the process, which is why SetUp resets it rather than
// relying on construction.
class ShowFile : public ::testing::Test {
protected:
    void SetUp() override { reset_host(dir_.path()); }
    // Fills the host with one of everything a show holds.
    void fill() {
        save_labels({{"10.0.0.1:1", "Lead"}, {"10.0.0.1:2", "Bass"}});
        save_colors({{"10.0.0.1:1", "red"}});
        save_groups({{"10.0.0.1:1", "Band"}});
        save_consolech({{"10.0.0.1:1", 7}});
        save_iemlinks({{"10.0.0.3:1", "10.0.0.1:1"}});
        // A failing ASSERT in this helper returns from fill() alone. The failure is recorded, but
        // the calling test goes on with a half-filled host, so look at the first failure reported
        // when several appear.
        ASSERT_TRUE(save_photo("10.0.0.1:1", tiny_jpeg('a')));
        ASSERT_TRUE(save_photo("10.0.0.1:2", tiny_jpeg('a')));  // the same photo twice
        ASSERT_TRUE(save_photo("10.0.0.2:1", tiny_jpeg('b')));
        monitor::save_thresholds({.rf = 40, .clip = 90, .batt = 1, .backup_dbm = -70});
        (void)qv::update_view({{"size", "l"}, {"sortMode", "name"}, {"hidden", {"x:1"}}});
        ASSERT_TRUE(save_snapshot("Act 1"));
        save_labels({{"10.0.0.1:1", "Lead"}, {"10.0.0.1:2", "Bass"}, {"10.0.0.9:1", "Guest"}});
        ASSERT_TRUE(save_photo("10.0.0.9:1", tiny_jpeg('c')));
        ASSERT_TRUE(save_snapshot("Act 2"));
        // Going back to Act 1 takes the Guest label and photo c out of the live show. From here
        // they exist in scene Act 2 alone, so a show file that carried just the live photos would
        // lose them.
        ASSERT_TRUE(load_snapshot("Act 1"));
    }
    fakes::TempDir dir_;
};

// Saves a filled show, empties the host with a new show and opens the file again. The checks in
// the middle prove the host really was empty, so what is compared afterwards can have come from
// the file alone.
TEST_F(ShowFile, RoundTripBringsEverythingBackByteForByte) {
    fill();
    const Json labels = load_labels();
    const Json photos = photos_map(false);
    const fs::path path = dir_ / "Gig.QVL";
    ASSERT_TRUE(save_show_to(path).ok);
    EXPECT_EQ(current_file(), fs::absolute(path));
    EXPECT_FALSE(show_dirty());

    const Json file = Json::parse(fakes::read_file(path));
    EXPECT_EQ(file["format"], 2);
    // Four photo keys were saved but with three contents: a is shared by two live channels, b
    // belongs to one live channel and c to scene Act 2. A count of 3 therefore also shows that
    // scene photos go into the same blob table.
    EXPECT_EQ(file["blobs"].size(), 3u) << "each distinct photo once";
    EXPECT_EQ(file["photos"]["10_0_0_1_1"], file["photos"]["10_0_0_1_2"]);
    // Forty characters is the length of a SHA-1 in hex: the photo entry is a reference into
    // "blobs", not the picture itself.
    EXPECT_EQ(file["photos"]["10_0_0_1_1"].get<std::string>().size(), 40u);
    EXPECT_EQ(file["current_scene"], "Act 1");

    ASSERT_TRUE(new_show().ok);
    EXPECT_TRUE(load_labels().empty());
    EXPECT_TRUE(photos_map(false).empty());
    EXPECT_TRUE(list_snapshots().empty());
    EXPECT_EQ(current_file(), std::nullopt);
    EXPECT_EQ(current_scene(), CurrentScene{});
    EXPECT_EQ(qv::view_copy().size, "l") << "a new show keeps the card size";
    EXPECT_TRUE(qv::view_copy().hidden.empty());
    EXPECT_FALSE(fs::exists(before_path())) << "a saved show is in its own file";

    ASSERT_TRUE(open_show_from(path).ok);
    EXPECT_EQ(load_labels(), labels);
    EXPECT_EQ(load_colors(), (Json{{"10.0.0.1:1", "red"}}));
    EXPECT_EQ(load_groups(), (Json{{"10.0.0.1:1", "Band"}}));
    EXPECT_EQ(load_consolech(), (Json{{"10.0.0.1:1", 7}}));
    EXPECT_EQ(load_iemlinks(), (Json{{"10.0.0.3:1", "10.0.0.1:1"}}));
    EXPECT_EQ(photos_map(false).size(), photos.size());
    for (const auto& [key, tag] :
         {std::pair{"10_0_0_1_1", 'a'}, {"10_0_0_1_2", 'a'}, {"10_0_0_2_1", 'b'}}) {
        EXPECT_EQ(fakes::read_file(dir_ / "photos" / (std::string(key) + ".jpg")), tiny_jpeg(tag));
    }
    EXPECT_EQ(monitor::thresholds(),
              (monitor::Thresholds{.rf = 40, .clip = 90, .batt = 1, .backup_dbm = -70}));
    EXPECT_EQ(qv::view_copy().sort_mode, "name");
    EXPECT_EQ(qv::view_copy().hidden, (std::vector<std::string>{"x:1"}));
    EXPECT_EQ(current_scene(), (CurrentScene{"Act 1", 1}));
    EXPECT_EQ(list_snapshots().size(), 2u);
    EXPECT_FALSE(show_dirty());
    // Recalling the scene that was not live at the time of the save shows that its own label and
    // photo travelled in the file too.
    ASSERT_TRUE(load_snapshot("Act 2"));
    EXPECT_EQ(load_labels()["10.0.0.9:1"], "Guest");
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "10_0_0_9_1.jpg"), tiny_jpeg('c'));
}

TEST_F(ShowFile, FormatOneFilesOpenWithTheirPhotos) {
    // In this older form each photo is base64 text placed directly under its key, in the show and
    // inside each scene, with no blob table. The live photo (z) and the scene's photo (y) share
    // one channel but differ in content, so mixing them up would be noticed.
    const Json old = {
        {"qvl", 1},
        {"labels", {{"10.0.0.1:1", "Vox"}}},
        {"photos", {{"10_0_0_1_1", b64_encode(tiny_jpeg('z'))}}},
        {"scenes",
         {{{"name", "Old"},
           {"meta", {{"labels", {{"10.0.0.1:1", "Old vox"}}}, {"n", 4}}},
           {"photos", {{"10_0_0_1_1", b64_encode(tiny_jpeg('y'))}}}}}},
        {"current_scene", "Old"},
    };
    const fs::path path = dir_ / "old.qvl";
    fakes::write_file(path, old.dump());
    ASSERT_TRUE(open_show_from(path).ok);
    EXPECT_EQ(load_labels(), (Json{{"10.0.0.1:1", "Vox"}}));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "10_0_0_1_1.jpg"), tiny_jpeg('z'));
    EXPECT_EQ(current_scene(), (CurrentScene{"Old", 4}));
    ASSERT_TRUE(load_snapshot("Old"));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "10_0_0_1_1.jpg"), tiny_jpeg('y'));
}

TEST_F(ShowFile, BadFilesChangeNothing) {
    save_labels({{"k:1", "Keep me"}});
    const fs::path good = dir_ / "good.qvl";
    ASSERT_TRUE(save_show_to(good).ok);
    const std::string text = fakes::read_file(good);
    // This change after the save makes the show dirty and different from good.qvl. A failed open
    // that cleared the flag, reloaded the good file or dropped the labels would break one of the
    // three checks at the end of the loop.
    save_labels({{"k:1", "Keep me too"}});

    struct Case {
        const char* what;
        std::string content;  // empty: no file at all
        bool huge = false;
    };
    const Case cases[] = {
        {"missing", ""},
        {"not JSON", "hello, I am a spreadsheet"},
        {"truncated", text.substr(0, text.size() / 2)},
        {"JSON without the marker", R"({"labels": {"k:1": "x"}})"},
        {"marker off", R"({"qvl": 0, "labels": {"k:1": "x"}})"},
        {"a list", "[1, 2, 3]"},
        {"500 MB", "{}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir_ / "bad.qvl";
        // Each case starts without a file, because empty content means that none is written.
        fs::remove(path);
        if (!c.content.empty()) fakes::write_file(path, c.content);
        if (c.huge) fs::resize_file(path, 500ull * 1024 * 1024);  // sparse: no disk used
        const ShowResult result = open_show_from(path);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.empty(), false);
        // The zero bytes that pad this file would not parse as JSON either, so a plain failure
        // proves little. The error text shows that the size was the reason.
        if (c.huge) {
            EXPECT_NE(result.error.find("too large"), std::string::npos) << result.error;
        }
        EXPECT_EQ(load_labels()["k:1"], "Keep me too");
        EXPECT_EQ(current_file(), fs::absolute(good));
        EXPECT_TRUE(show_dirty());
    }
}

TEST_F(ShowFile, BadItemsAreSkippedAndTheRestApplied) {
    const std::string jpeg = tiny_jpeg('q');
    const std::string ref = sha1_hex(jpeg);
    // One item of each bad sort next to good ones. Expected results: the label of 100 letters is
    // cut to 60 and the number 5 becomes the text "5"; rf "300" ends at 100, clip "loud" at 95,
    // batt 3.7 at 3 and backup_dbm -500 at -120.
    const Json show = {
        {"qvl", 1},
        {"labels", {{"k:1", std::string(100, 'L')}, {"k:2", 5}}},
        {"thresholds", {{"rf", "300"}, {"clip", "loud"}, {"batt", 3.7}, {"backup_dbm", -500}}},
        {"photos",
         {{"k_1", ref},
          {"k_2", "%%% not base64 %%%"},
          {"k_3", std::string(40, 'f')},  // a reference that points nowhere
          {"k_4", b64_encode("GIF89a not a jpeg")},
          {"k_5", b64_encode(std::string("\xFF\xD8\xFF", 3) + std::string(3'000'001, 'x'))},
          {"../../k_6", ref}}},
        {"blobs", {{ref, b64_encode(jpeg)}, {std::string(39, 'e') + "!", "@@@"}}},
        {"scenes",
         {{{"name", std::string(300, 'S')}},
          {{"name", "a/../b"}, {"photos", {{"p_1", "@@"}, {"p_2", ref}}}},
          {{"name", std::string("nul\0name", 8)}}}},
    };
    const Json result = import_show(show);
    ASSERT_EQ(result["ok"], true);
    // Two of the six photos count: k_1 and the one under ../../k_6, which both refer to the good
    // blob. k_2 is not base64, k_3 refers to nothing, k_4 decodes to something other than a JPEG,
    // and k_5 starts like a JPEG but is 3,000,004 bytes long.
    EXPECT_EQ(result["applied"]["photos"], 2);
    EXPECT_EQ(result["applied"]["scenes"], 3);
    EXPECT_EQ(load_labels(), (Json{{"k:1", std::string(60, 'L')}, {"k:2", "5"}}));
    EXPECT_EQ(monitor::thresholds(),
              (monitor::Thresholds{.rf = 100, .clip = 95, .batt = 3, .backup_dbm = -120}));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "k_1.jpg"), jpeg);
    // Each of the six characters in "../../" becomes an underscore, so the photo stays inside the
    // photos folder. The check on the parent folder below looks where the unchanged path would
    // have led.
    EXPECT_TRUE(fs::exists(dir_ / "photos" / "______k_6.jpg"));
    EXPECT_FALSE(fs::exists(dir_ / "photos" / "k_2.jpg"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "k_6.jpg"));
    const Json index = list_snapshots();
    // Scene names are cleaned in the same spirit: 300 letters are cut to 60, "a/../b" loses its
    // dots and slashes, and the zero byte in the third name is dropped instead of ending it. That
    // name is built with an explicit length of 8 so the zero byte survives until the import.
    EXPECT_TRUE(index.contains(std::string(60, 'S')));
    EXPECT_TRUE(index.contains("ab"));
    EXPECT_TRUE(index.contains("nulname"));
}

TEST_F(ShowFile, SaveRefusalsAndFailuresKeepTheFileAndTheFlag) {
    save_labels({{"k:1", "v1"}});
    const fs::path path = dir_ / "show.qvl";
    ASSERT_TRUE(save_show_to(path).ok);
    const std::string before = fakes::read_file(path);
    save_labels({{"k:1", "v2"}});
    EXPECT_EQ(save_show_to(dir_ / "show.txt").error, COULD_NOT_WRITE);
    EXPECT_EQ(save_show_to("").error, COULD_NOT_WRITE);
    // A folder where the temporary file should go makes the write fail before show.qvl is touched.
    // That is the case to protect: the old file must stay whole and the show must stay dirty.
    fs::create_directories(dir_ / "show.qvl.tmp");  // the write cannot happen
    const ShowResult failed = save_show_to(path);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_EQ(fakes::read_file(path), before);
    EXPECT_TRUE(show_dirty());
    EXPECT_EQ(current_file(), fs::absolute(path));
}

TEST_F(ShowFile, TheOpenFileAndItsFlagSurviveARestart) {
    const fs::path path = dir_ / "a.qvl";
    ASSERT_TRUE(save_show_to(path).ok);
    // _recall_file reads back what was remembered about the open file, which stands in for a
    // restart of the program. Later, _remember_file is called first so that the new dirty flag is
    // part of what is recalled.
    _recall_file();
    EXPECT_EQ(current_file(), fs::absolute(path));
    EXPECT_FALSE(show_dirty());
    save_labels({{"k:1", "changed"}});
    _remember_file();
    _recall_file();
    EXPECT_TRUE(show_dirty());
    fs::remove(path);
    _recall_file();
    EXPECT_EQ(current_file(), std::nullopt);
    EXPECT_TRUE(show_dirty()) << "a vanished file that was dirty leaves an untitled, dirty show";
}

TEST_F(ShowFile, AutosaveWritesOnlyWhenTheStaticRevisionMoved) {
    // The forced write sets the baseline. The steps below run in order on the same host, so each
    // expected value depends on the ones before it: "nothing since" passes because the label step
    // has just been written.
    ASSERT_TRUE(autosave(true));
    struct Step {
        const char* what;
        void (*change)();
        bool writes;
    };
    const Step steps[] = {
        {"nothing changed", [] {}, false},
        {"a label",
         [] {
             save_labels({{"k:1", "x"}});
         },
         true},
        {"nothing since", [] {}, false},
        {"a view change alone",
         [] {
             (void)qv::update_view({{"size", "s"}});
         },
         false},
        {"a scene recall", [] { (void)save_snapshot("S"); }, true},
        {"the demo switch", [] { _changed(false); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(autosave(), s.writes);
    }
    EXPECT_FALSE(show_dirty() && current_file()) << "autosave never touches the open file";
    const Json saved = Json::parse(fakes::read_file(autosave_path()));
    EXPECT_EQ(saved["labels"], (Json{{"k:1", "x"}}));
}

TEST_F(ShowFile, StartupPromptAndItsTimeText) {
    // The expected texts are in UTC. tzset makes the C library take up the changed variable;
    // without it a time zone read earlier could still be in use.
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    struct Case {
        std::time_t when;
        const char* want;
    };
    // Time 0 is midnight, which a 12-hour clock writes as 12 AM. 1700000000 is 22:13:20 and gives
    // 10:13 PM; 13 hours earlier it is 9:13 AM, with no leading zero on the hour.
    for (const Case c : {Case{0, "12:00 AM, Jan 01"}, Case{1700000000, "10:13 PM, Nov 14"},
                         Case{1700000000 - 13 * 3600, "9:13 AM, Nov 14"}}) {
        EXPECT_EQ(local_time_text(c.when, TimeShape::Clock12), c.want);
    }

    init_startup_prompt();
    EXPECT_EQ(_startup_payload(false)["pending"], false) << "first start, nothing saved";

    save_labels({{"k:1", "x"}});
    init_startup_prompt();
    // The argument true uses the prompt up, so the next query finds nothing pending. "when" is
    // null here because no autosave file has been written yet.
    Json payload = _startup_payload(true);
    EXPECT_EQ(payload["pending"], true);
    EXPECT_EQ(payload["name"], UNTITLED_SHOW);
    EXPECT_EQ(payload["labels"], 1);
    EXPECT_TRUE(payload["when"].is_null());
    EXPECT_EQ(_startup_payload(false)["pending"], false) << "consumed";

    ASSERT_TRUE(autosave(true));
    // The prompt takes its time from the modification time of the autosave file, so the test sets
    // that to a known moment. The conversion goes through from_sys because the file clock may
    // count from another epoch than the system clock.
    fs::last_write_time(autosave_path(), fs::file_time_type::clock::from_sys(
                                             std::chrono::system_clock::from_time_t(1700000000)));
    ASSERT_TRUE(save_show_to(dir_ / "Gig.qvl").ok);
    init_startup_prompt();
    payload = _startup_payload(false);
    EXPECT_EQ(payload["name"], "Gig.qvl");
    EXPECT_EQ(payload["when"], "10:13 PM, Nov 14");

    save_startup(false);
    forget_startup_for_test();
    init_startup_prompt();
    payload = _startup_payload(false);
    EXPECT_EQ(payload["pending"], false);
    EXPECT_EQ(payload["enabled"], false);
}

TEST_F(ShowFile, NewAndOpenKeepTheUnsavedShowWhereTheAutosaveNeverWrites) {
    const fs::path other = dir_ / "other.qvl";
    save_labels({{"k:1", "Other show"}});
    ASSERT_TRUE(save_show_to(other).ok);

    save_labels({{"k:1", "Unsaved work"}});
    ASSERT_TRUE(save_photo("k:1", tiny_jpeg('u')));
    ASSERT_TRUE(show_dirty());
    ASSERT_TRUE(new_show().ok);
    save_labels({{"k:2", "The new show"}});
    ASSERT_TRUE(autosave());  // the timer's write goes to the autosave file only
    // Text that does not parse becomes a null value, so the comparisons below fail with a message
    // and the test does not end in an exception.
    Json kept = parse_json(fakes::read_file(before_path())).value_or(Json());
    EXPECT_EQ(kept["labels"], (Json{{"k:1", "Unsaved work"}}));
    EXPECT_EQ(kept["photos"].size(), 1u);

    ASSERT_TRUE(restore_before().ok);
    EXPECT_EQ(load_labels(), (Json{{"k:1", "Unsaved work"}}));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "k_1.jpg"), tiny_jpeg('u'));
    EXPECT_EQ(current_file(), std::nullopt);
    EXPECT_TRUE(show_dirty()) << "brought back as it was: untitled and unsaved";
    kept = parse_json(fakes::read_file(before_path())).value_or(Json());
    EXPECT_EQ(kept["labels"], (Json{{"k:2", "The new show"}})) << "restoring twice swaps back";

    ASSERT_TRUE(open_show_from(other).ok);  // an open keeps the unsaved show the same way
    EXPECT_EQ(load_labels(), (Json{{"k:1", "Other show"}}));
    kept = parse_json(fakes::read_file(before_path())).value_or(Json());
    EXPECT_EQ(kept["labels"], (Json{{"k:1", "Unsaved work"}}));
    EXPECT_FALSE(fs::exists(dir_ / "photos" / "k_1.jpg"))
        << "opening replaces the photo set with the file's, which has none";

    // The show just opened has no changes, so new_show has nothing to rescue. Comparing the text
    // before and after shows that a clean show does not overwrite the one kept earlier.
    const std::string before = fakes::read_file(before_path());
    ASSERT_TRUE(new_show().ok);  // a saved, clean show: the kept one stays
    EXPECT_EQ(fakes::read_file(before_path()), before);
    fs::remove(before_path());
    EXPECT_EQ(restore_before().error, NOTHING_TO_RESTORE);
}

TEST_F(ShowFile, CraftedFilesOpenQuicklyOrNotAtAll) {
    save_labels({{"k:1", "Keep me"}});
    // The brackets balance, so the text is well-formed and its depth alone must lead to the
    // refusal. Code that recursed once per level would run out of stack at a million levels.
    const auto deep = [](const std::string& key, int levels) {
        return R"({"qvl": 1, ")" + key + R"(": )" + std::string(levels, '[') +
               std::string(levels, ']') + "}";
    };
    for (const std::string& key : {std::string("blobs"), std::string("scenes")}) {
        SCOPED_TRACE(key);
        fakes::write_file(dir_ / "deep.qvl", deep(key, 1'000'000));
        const ShowResult result = open_show_from(dir_ / "deep.qvl");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, NOT_A_SHOW);
        EXPECT_EQ(load_labels()["k:1"], "Keep me");
    }

    // 3^8 = 6,561 names that differ only in blanks, "_" and "-": one folder name for all.
    Json scenes = Json::array();
    // The counter is read as eight digits in base 3, and each digit picks the separator before one
    // of the letters b to i. For i = 5 the digits are 2, 1, 0, 0 and so on, which gives "a-b_c d e
    // f g h i".
    for (int i = 0; i < 6561; ++i) {
        std::string name = "a";
        for (int k = 0, rest = i; k < 8; ++k, rest /= 3) {
            name += " _-"[rest % 3];
            name += static_cast<char>('b' + k);
        }
        scenes.push_back({{"name", name}});
    }
    fakes::write_file(dir_ / "many.qvl", Json{{"qvl", 1}, {"scenes", scenes}}.dump());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(open_show_from(dir_ / "many.qvl").ok);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0) << "naming the folders must not search from the start each time";
    std::set<std::string> slugs;
    const Json index = list_snapshots();
    for (const auto& [name, e] : index.items()) slugs.insert(e["slug"].get<std::string>());
    EXPECT_EQ(index.size(), 6561u);
    EXPECT_EQ(slugs.size(), 6561u) << "every scene has a folder of its own";
}

TEST_F(ShowFile, StatePollsNeverWaitForPhotoWork) {
    // 250 photos of 1 MB: a scene is saved, updated and recalled, and the show autosaved, while
    // the state reply is built over and over as every screen's poll builds it.
    constexpr int PHOTOS = 250;
    // A fixed seed makes the same bytes on each run. Random content differs from photo to photo,
    // so storing equal photos once cannot shrink the work.
    std::mt19937 rng(3);
    std::string bytes(1'000'000, '\0');
    fs::create_directories(dir_ / "photos");
    for (int i = 0; i < PHOTOS; ++i) {
        for (char& b : bytes) b = static_cast<char>(rng());
        bytes[0] = '\xFF', bytes[1] = '\xD8', bytes[2] = '\xFF';
        fakes::write_file(dir_ / "photos" / ("10_1_0_" + std::to_string(i) + "_1.jpg"), bytes);
    }
    server::DEMO.store(true);
    server::DEMO_CLIENT = std::make_shared<backends::FakeClient>();
    (void)server::status_reply(true);

    std::atomic<bool> done{false};
    bool ok = true;
    const auto work_start = std::chrono::steady_clock::now();
    // The plain bool ok needs no atomic: the worker writes it before it ends, and this thread
    // reads it after join().
    std::thread work([&] {
        ok = save_snapshot("Big") && update_snapshot("Big") && load_snapshot("Big") &&
             autosave(true);
        done.store(true);
    });
    std::vector<double> ms;
    while (!done.load()) {
        const auto start = std::chrono::steady_clock::now();
        (void)server::status_reply(true);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    work.join();
    const double work_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - work_start)
            .count();
    server::DEMO_CLIENT.reset();
    server::DEMO.store(false);
    ASSERT_TRUE(ok);
    std::sort(ms.begin(), ms.end());
    ASSERT_FALSE(ms.empty());
    // The index is rounded down: with 201 sorted values it is 200 * 99 / 100 = 198. The ASSERT
    // above matters, because size() - 1 would wrap around on an empty list.
    const double p99 = ms[(ms.size() - 1) * 99 / 100];
    const double worst = ms.back();
    std::printf("%zu polls: p99 %.1f ms, longest %.1f ms, the photo work %.0f ms\n", ms.size(), p99,
                worst, work_ms);
    // Each of the four steps takes about a quarter of the work: a poll that waited for one would
    // take that long. How fast a poll is belongs to the benchmarks, not here.
    EXPECT_LT(worst, work_ms / 8) << "a poll waited for photo work";
    // Base64 turns three bytes into four characters, so 250 photos of 1,000,000 bytes take at
    // least 333,333,333 bytes in the file.
    EXPECT_GT(fs::file_size(autosave_path()), PHOTOS * 1'000'000ull * 4 / 3)
        << "every photo is in the autosave file";
}

TEST(Base64, StrictDecodeAndPhotoValues) {
    EXPECT_EQ(b64_decode(b64_encode("any bytes\x01\xff")), std::string("any bytes\x01\xff"));
    // In turn: a length that is not a multiple of four, padding before the end, three padding
    // signs, a blank, bytes outside the alphabet, and more data after the padding. Strict decoding
    // refuses the whole text instead of returning the part it could read.
    for (const char* bad : {"abc", "ab=c", "a===", "ab c", "\xff\xfe==", "AB==C==="}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(b64_decode(bad), std::nullopt);
    }
    EXPECT_EQ(_photo_bytes(5, Json::object()), std::nullopt);
}

}  // namespace
}  // namespace qv::show
