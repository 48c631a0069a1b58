// tests/show/scenes_test.cpp: scene capture and recall, numbering, folders of their own, remote
// recall, import and archive, on a real data folder.
#include "show/scenes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/stores.hpp"
#include "server/settings.hpp"
#include "show/annotations.hpp"
#include "show/photos.hpp"
#include "show/show_file.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::show {

// Fixtures shared with show_file_test.cpp.
std::string tiny_jpeg(char tag);
void reset_host(const std::filesystem::path& data);

namespace {

namespace fs = std::filesystem;

// Gives each test a data folder of its own and hands it to reset_host before the test body runs.
// The scenes live on disk below that folder, while the remote switches, the view and the current
// scene are held in process-wide state, which is why tests read them back through functions such
// as view_copy() and current_scene().
class Scenes : public ::testing::Test {
protected:
    void SetUp() override { reset_host(dir_.path()); }
    // Sets all three switches under one hold of STORE_LOCK, so code that takes the same lock sees
    // them change together. The lock is released on return, before the test calls into the scene
    // functions.
    static void allow_remote(bool on, bool osc = false, bool osc_store = false) {
        const std::scoped_lock hold(STORE_LOCK);
        qv::REMOTE.allow = on;
        qv::REMOTE.osc = osc;
        qv::REMOTE.osc_store = osc_store;
    }
    // Looks the scene up in the index by name and gives a JSON null for a name that is not there.
    static Json entry(const std::string& name) { return list_snapshots().value(name, Json()); }
    fakes::TempDir dir_;
};

TEST_F(Scenes, RecallRestoresAnnotationsPhotoBytesAndViewAndKeepsTheShowClean) {
    save_labels({{"10.0.0.1:1", "Lead"}});
    save_colors({{"10.0.0.1:1", "#f5b301"}});
    ASSERT_TRUE(save_photo("10.0.0.1:1", tiny_jpeg('a')));
    (void)qv::update_view({{"hidden", {"10.0.0.2:1"}},
                           {"order", {"10.0.0.1:1"}},
                           {"size", "l"},
                           {"sortMode", "name"}});
    ASSERT_TRUE(save_snapshot("Scene 1"));

    // Every part the scene holds is changed to something else, so a part that the recall forgets
    // shows up below.
    save_labels({{"10.0.0.1:1", "Someone else"}});
    save_colors(Json::object());
    ASSERT_TRUE(save_photo("10.0.0.1:1", tiny_jpeg('b')));
    (void)qv::update_view(
        {{"hidden", Json::array()}, {"order", Json::array()}, {"size", "s"}, {"sortMode", "rf"}});
    // The edits above marked the show as unsaved. Saving it first is what lets the later DIRTY
    // check tell whether the recall raised the flag by itself.
    ASSERT_TRUE(save_show_to(dir_ / "clean.qvl").ok);  // a saved, clean show
    const long long rev = STATIC_REV.load();

    ASSERT_TRUE(load_snapshot("Scene 1"));
    EXPECT_EQ(load_labels(), (Json{{"10.0.0.1:1", "Lead"}}));
    EXPECT_EQ(load_colors(), (Json{{"10.0.0.1:1", "#f5b301"}}));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "10_0_0_1_1.jpg"), tiny_jpeg('a'));
    const qv::View view = qv::view_copy();
    EXPECT_EQ(view.hidden, (std::vector<std::string>{"10.0.0.2:1"}));
    EXPECT_EQ(view.order, (std::vector<std::string>{"10.0.0.1:1"}));
    EXPECT_EQ(view.size, "l");
    EXPECT_EQ(view.sort_mode, "name");
    // Screens still have to fetch the recalled data, so the revision rises although the show
    // counts as saved.
    EXPECT_GT(STATIC_REV.load(), rev);
    EXPECT_EQ(current_scene(), (CurrentScene{"Scene 1", 1}));
    EXPECT_FALSE(DIRTY.load()) << "a recall does not make the show unsaved";
    _recall_file();  // as after a restart
    EXPECT_FALSE(DIRTY.load());
    EXPECT_FALSE(load_snapshot("No such scene"));
}

TEST_F(Scenes, NumberingUpdateRenameAndReorder) {
    for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(save_snapshot(name));
    EXPECT_EQ(entry("A")["n"], 1);
    EXPECT_EQ(entry("C")["n"], 3);
    // An update replaces the content under the old number; B stays 2 and does not move behind C.
    ASSERT_TRUE(update_snapshot("B"));
    EXPECT_EQ(entry("B")["n"], 2);
    EXPECT_FALSE(update_snapshot("Nope"));
    ASSERT_TRUE(rename_snapshot("B", "Bee"));
    EXPECT_EQ(entry("Bee")["n"], 2);
    EXPECT_FALSE(list_snapshots().contains("B"));

    struct Refused {
        const char* what;
        const char* from;
        const char* to;
    };
    // "//" is refused because nothing is left of it once the name has been cleaned.
    for (const Refused r : {Refused{"to another scene", "A", "C"}, Refused{"to nothing", "A", "//"},
                            Refused{"unknown scene", "Zed", "Zee"}}) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(rename_snapshot(r.from, r.to));
    }

    // Numbers follow the order of this list, starting at 1. "Ghost" is no scene, so it is passed
    // over and none is created for it.
    renumber_snapshots({"C", "A", "Bee", "Ghost"});
    const Json list = scenes_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Json{{"n", 1}, {"name", "C"}, {"active", false}}));
    EXPECT_EQ(list[1]["name"], "A");
    EXPECT_EQ(list[2], (Json{{"n", 3}, {"name", "Bee"}, {"active", false}}));
    // The number is kept twice, in the index and in the scene's own meta.json. Renumbering has to
    // change both, or they would disagree.
    const Json meta = read_store(scenes_dir() / entry("C")["slug"].get<std::string>() / "meta.json")
                          .value_or(Json());
    EXPECT_EQ(meta["n"], 1);
    EXPECT_FALSE(save_snapshot("  /..\t "));
}

TEST_F(Scenes, NamesAreCleanedBeforeTheyNameAnything) {
    struct Case {
        std::string given;
        std::string want;
    };
    // Slashes, leading dots and zero bytes are removed without a substitute, so "Act 1/Scene 2"
    // closes up to "Act 1Scene 2". Accented letters, hyphens, underscores and inner spaces stay,
    // outer spaces go, and 300 letters are cut to 60.
    const Case cases[] = {
        {"Act 1/Scene 2", "Act 1Scene 2"},
        {"../../etc", "etc"},
        {std::string("Enc\0ore", 7), "Encore"},
        {std::string(300, 'x'), std::string(60, 'x')},
        {"  Caf\xc3\xa9 - Set_2  ", "Caf\xc3\xa9 - Set_2"},
        {"/..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(_scene_name(c.given), c.want);
    }
    ASSERT_TRUE(save_snapshot("../../evil"));
    EXPECT_TRUE(fs::is_directory(scenes_dir() / "evil"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
}

TEST_F(Scenes, EverySceneHasAFolderOfItsOwn) {
    // "a b", "a_b" and "a-b" all map to the folder name "a_b"; a renamed scene keeps its folder.
    save_labels({{"k:1", "first"}});
    ASSERT_TRUE(save_snapshot("a b"));
    save_labels({{"k:1", "second"}});
    ASSERT_TRUE(save_snapshot("a_b"));
    save_labels({{"k:1", "third"}});
    ASSERT_TRUE(save_snapshot("a-b"));
    ASSERT_TRUE(save_snapshot("X"));
    ASSERT_TRUE(rename_snapshot("X", "Y"));
    save_labels({{"k:1", "new X"}});
    ASSERT_TRUE(save_snapshot("X"));

    // A set drops repeats, so five entries for five scenes prove that no two share a folder.
    std::set<std::string> slugs;
    const Json index = list_snapshots();
    for (const auto& [name, e] : index.items()) slugs.insert(e["slug"].get<std::string>());
    EXPECT_EQ(slugs.size(), 5u);

    // Removing these two must not touch the folders of their near namesakes; the recalls below
    // show that each remaining scene still has its own label.
    ASSERT_TRUE(delete_snapshot("a_b"));
    ASSERT_TRUE(delete_snapshot("Y"));
    EXPECT_FALSE(delete_snapshot("Y"));
    struct Case {
        const char* scene;
        const char* label;
    };
    for (const Case c : {Case{"a b", "first"}, Case{"a-b", "third"}, Case{"X", "new X"}}) {
        SCOPED_TRACE(c.scene);
        ASSERT_TRUE(load_snapshot(c.scene));
        EXPECT_EQ(load_labels()["k:1"], c.label);
    }
}

TEST_F(Scenes, OwnerFollowsTheRemoteSwitches) {
    struct Case {
        bool allow, osc, store;
        const char* owner;
    };
    // The first switch rules the others: with it off the owner is "manual" even if both OSC
    // switches are on. The console becomes owner only when all three are on.
    for (const Case c :
         {Case{false, false, false, "manual"}, Case{false, true, true, "manual"},
          Case{true, false, false, "streamdeck"}, Case{true, true, false, "streamdeck"},
          Case{true, true, true, "console"}}) {
        SCOPED_TRACE(c.owner);
        allow_remote(c.allow, c.osc, c.store);
        EXPECT_EQ(scene_owner(), c.owner);
    }
}

TEST_F(Scenes, RemoteRecallByNumberAndNameSurvivesARestart) {
    for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(save_snapshot(name));
    renumber_snapshots({"C", "A", "B"});
    allow_remote(false);
    // Number 1 exists, so the 403 comes from the switch and not from a missing scene.
    EXPECT_EQ(remote_recall(1, "").first, 403);
    allow_remote(true);
    EXPECT_EQ(remote_recall(1, ""), (std::pair<int, std::string>{200, "C"}));
    EXPECT_EQ(read_store(scenes_dir() / "current.json").value_or(Json())["name"], "C");
    // The record is read before the current scene is cleared and written back afterwards, so the
    // file is there for load_current_scene whatever the clearing does to it.
    const std::string record = fakes::read_file(scenes_dir() / "current.json");
    _set_current(std::nullopt, std::nullopt);  // as after a restart: memory empty, file there
    fakes::write_file(scenes_dir() / "current.json", record);
    load_current_scene();
    EXPECT_EQ(current_scene(), (CurrentScene{"C", 1}));
    EXPECT_EQ(remote_recall(99, "").first, 404);
    // With neither a number nor a name there is nothing to look for, which counts as not found.
    EXPECT_EQ(remote_recall(std::nullopt, "").first, 404);
    EXPECT_EQ(remote_recall(std::nullopt, "A"), (std::pair<int, std::string>{200, "A"}));
    // The list runs in number order, C, A, B, so index 1 is scene A, recalled just above.
    EXPECT_EQ(scenes_list()[1]["active"], true);
    ASSERT_TRUE(delete_snapshot("A"));
    // Deleting the scene that is current also leaves no scene current.
    EXPECT_EQ(current_scene(), CurrentScene{});
}

TEST_F(Scenes, ImportNumbersWhatHasNoNumberAndSkipsBadItems) {
    // Three of the seven items are imported. A number 0 counts as a real number and not as a
    // missing one. "Unnumbered" and "Photos" bring none and get 1 and 2, and the repeated "Scene
    // 0" cannot push them higher with its 5.
    const Json scenes = {
        {{"name", "Scene 0"}, {"meta", {{"n", 0}}}},
        {{"name", "Unnumbered"}, {"meta", Json::object()}},
        "not an object",
        {{"name", "/.."}},
        {{"name", 7}},
        {{"name", "Scene 0"}, {"meta", {{"n", 5}}}},  // the same name again: the first stays
        {{"name", "../Photos"},
         {"meta", {{"hidden", {"a:1", "b:1"}}}},
         {"photos", {{"k_1", "not base64!"}, {"../k:2", "AAAA"}}}},
    };
    EXPECT_EQ(import_scenes(scenes, Json::object()), 3);
    EXPECT_EQ(_scene_name_by_number(0), "Scene 0");
    EXPECT_EQ(entry("Unnumbered")["n"], 1);
    EXPECT_EQ(entry("Photos")["n"], 2);
    // The index holds how many cards are hidden, not their keys.
    EXPECT_EQ(entry("Photos")["hidden"], 2);
    // Neither photo is stored: the first is not base64, and "AAAA" decodes to three zero bytes,
    // which do not begin like a JPEG.
    EXPECT_TRUE(fs::is_empty(scenes_dir() / entry("Photos")["slug"].get<std::string>() / "photos"));
}

TEST_F(Scenes, ArchiveMovesEveryFolderAndStartsClean) {
    EXPECT_EQ(archive_snapshots(), 0);
    for (const char* name : {"A", "B"}) ASSERT_TRUE(save_snapshot(name));
    ASSERT_TRUE(load_snapshot("B"));
    EXPECT_EQ(archive_snapshots(), 2);
    EXPECT_TRUE(list_snapshots().empty());
    EXPECT_EQ(current_scene(), CurrentScene{});
    int archived = 0;
    // The name of the folder inside _archive is not known here, so the test walks whatever it
    // finds and adds up the result.
    for (const auto& stamp : fs::directory_iterator(scenes_dir() / "_archive")) {
        EXPECT_EQ(read_store(stamp.path() / "index.json").value_or(Json()).size(), 2u);
        // Each check adds 0 or 1, so the total of 2 means both scene folders were moved along with
        // the index.
        archived += fs::is_directory(stamp.path() / "A") + fs::is_directory(stamp.path() / "B");
    }
    EXPECT_EQ(archived, 2);
    ASSERT_TRUE(save_snapshot("A"));
    // With the index empty, numbering starts again at 1.
    EXPECT_EQ(entry("A")["n"], 1);
}

TEST_F(Scenes, AnInterruptedSaveLeavesTheOldSceneWhole) {
    save_labels({{"k:1", "before"}});
    ASSERT_TRUE(save_snapshot("S"));
    const std::string slug = entry("S")["slug"];
    // A crash after the old folder was moved aside and before the new one took its place, with
    // a half-written staging folder left behind.
    fs::rename(scenes_dir() / slug, scenes_dir() / (slug + ".old"));
    fs::create_directories(scenes_dir() / (slug + ".new") / "photos");
    fakes::write_file(scenes_dir() / (slug + ".new") / "meta.json", "{\"name\": \"S\", \"lab");
    save_labels({{"k:1", "after"}});
    // The folder named in the index is gone, so the recall has to fall back on the ".old" one and
    // ignore the staging folder, whose meta.json breaks off in the middle.
    ASSERT_TRUE(load_snapshot("S"));
    EXPECT_EQ(load_labels()["k:1"], "before");
    // The next successful save of the scene also clears away both leftovers.
    ASSERT_TRUE(update_snapshot("S"));
    EXPECT_FALSE(fs::exists(scenes_dir() / (slug + ".old")));
    EXPECT_FALSE(fs::exists(scenes_dir() / (slug + ".new")));
}

TEST_F(Scenes, EveryPollSeesOneWholePhotoSetWhileARecallSwapsIt) {
    // Scene A has faces "a" on 150 cards, the host shows faces "b" on 150 other cards: a poll
    // during the recall must see all of one set, never a mix and never an empty folder.
    constexpr int CARDS = 150;
    const auto card = [](int net, int i) {
        return "10.0." + std::to_string(net) + "." + std::to_string(i) + ":1";
    };
    for (int i = 0; i < CARDS; ++i) ASSERT_TRUE(save_photo(card(1, i), tiny_jpeg('a')));
    ASSERT_TRUE(save_snapshot("A"));
    clear_annotations();
    for (int i = 0; i < CARDS; ++i) ASSERT_TRUE(save_photo(card(2, i), tiny_jpeg('b')));

    std::atomic<bool> done{false};
    // The polling thread only counts, and the checks are made on the main thread once it has
    // ended.
    std::atomic<int> polls{0};
    std::atomic<int> mixed{0};
    std::thread poller([&] {
        while (!done.load()) {
            const std::size_t n = photos_map(false).size();
            // Both sets have 150 photos, so any other count means that the poll caught the folder
            // half way.
            if (n != static_cast<std::size_t>(CARDS)) mixed.fetch_add(1);
            polls.fetch_add(1);
        }
    });
    // The result is kept and asserted after the join. An ASSERT that returned here would destroy a
    // thread still running, and that ends the whole program.
    const bool recalled = load_snapshot("A");
    done.store(true);
    poller.join();
    ASSERT_TRUE(recalled);
    // Without a single poll the zero below would prove nothing.
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "polls that saw a partial photo set";
    EXPECT_TRUE(photos_map(false).contains("10_0_1_0_1"));
    EXPECT_FALSE(photos_map(false).contains("10_0_2_0_1"));
    EXPECT_FALSE(fs::exists(dir_ / "photos.new")) << "the old set is gone once swapped";
}

TEST_F(Scenes, StartUpTidiesWhatAnInterruptedSwapLeft) {
    struct Case {
        const char* what;
        char live;     // the face in "photos" (0: no folder)
        char staging;  // in "photos.new": half a new set, or the old set after a swap
        char old;      // in "photos.old": between two renames where no exchange exists
        char want;     // the face card k:1 shows afterwards
    };
    // In the second row no "photos" folder exists, so the old set must come back; the staged set
    // may be half written and must not win over it. In the other rows the live set is whole and
    // stays, and the leftovers go.
    const Case cases[] = {
        {"killed while staging", 'a', 'z', 0, 'a'},
        {"killed between the two renames", 0, 'z', 'a', 'a'},
        {"killed after the swap", 'a', 0, 'y', 'a'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"photos", "photos.new", "photos.old"}) {
            // Folders from the previous row would otherwise change what this one starts from.
            fs::remove_all(dir_ / folder);
        }
        const auto put = [&](const char* folder, char face) {
            // Zero has to mean that the folder is absent, which is a different state from an empty
            // folder.
            if (face == 0) return;
            fs::create_directories(dir_ / folder);
            fakes::write_file(dir_ / folder / "k_1.jpg", tiny_jpeg(face));
        };
        put("photos", c.live);
        put("photos.old", c.old);
        put("photos.new", c.staging);
        clean_scene_leftovers();
        EXPECT_EQ(fakes::read_file(dir_ / "photos" / "k_1.jpg"), tiny_jpeg(c.want));
        EXPECT_FALSE(fs::exists(dir_ / "photos.new"));
        EXPECT_FALSE(fs::exists(dir_ / "photos.old"));
    }
}

TEST_F(Scenes, DeleteThatCannotWriteTheIndexKeepsTheScene) {
    save_labels({{"k:1", "kept"}});
    ASSERT_TRUE(save_snapshot("S"));
    const std::string slug = entry("S")["slug"];
    // The index goes through this temporary name, and a folder in its place blocks the write.
    fs::create_directories(scenes_dir() / "index.json.tmp");  // the index write fails
    EXPECT_FALSE(delete_snapshot("S"));
    fs::remove_all(scenes_dir() / "index.json.tmp");
    EXPECT_TRUE(list_snapshots().contains("S"));
    // The folder may go only once the index without the scene has been written. In the other order
    // a failed write would leave a scene that is listed but has no files.
    EXPECT_TRUE(fs::exists(scenes_dir() / slug / "meta.json"));
    save_labels(Json::object());
    ASSERT_TRUE(load_snapshot("S")) << "a listed scene can still be recalled";
    EXPECT_EQ(load_labels()["k:1"], "kept");
}

}  // namespace
}  // namespace qv::show
