// tests/show/scenes_test.cpp: scene capture and recall, numbering, folders of their own, remote
// recall, import and archive, on a real data folder.
#include "show/scenes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/changes.hpp"
#include "server/data_dir.hpp"
#include "server/settings.hpp"
#include "server/stores.hpp"
#include "show/annotations.hpp"
#include "show/show_file.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::show {

// Fixtures shared with show_file_test.cpp.
std::string tiny_jpeg(char tag);
void reset_host(const std::filesystem::path& data);

namespace {

namespace fs = std::filesystem;

class Scenes : public ::testing::Test {
protected:
    void SetUp() override { reset_host(dir_.path()); }
    static void allow_remote(bool on, bool osc = false, bool osc_store = false) {
        const std::scoped_lock hold(STORE_LOCK);
        server::REMOTE.allow = on;
        server::REMOTE.osc = osc;
        server::REMOTE.osc_store = osc_store;
    }
    static Json entry(const std::string& name) { return list_snapshots().value(name, Json()); }
    fakes::TempDir dir_;
};

TEST_F(Scenes, RecallRestoresAnnotationsPhotoBytesAndViewAndKeepsTheShowClean) {
    save_labels({{"10.0.0.1:1", "Lead"}});
    save_colors({{"10.0.0.1:1", "#f5b301"}});
    ASSERT_TRUE(save_photo("10.0.0.1:1", tiny_jpeg('a')));
    (void)server::update_view({{"hidden", {"10.0.0.2:1"}},
                               {"order", {"10.0.0.1:1"}},
                               {"size", "l"},
                               {"sortMode", "name"}});
    ASSERT_TRUE(save_snapshot("Scene 1"));

    save_labels({{"10.0.0.1:1", "Someone else"}});
    save_colors(Json::object());
    ASSERT_TRUE(save_photo("10.0.0.1:1", tiny_jpeg('b')));
    (void)server::update_view(
        {{"hidden", Json::array()}, {"order", Json::array()}, {"size", "s"}, {"sortMode", "rf"}});
    ASSERT_TRUE(save_show_to(dir_ / "clean.qvl").ok);  // a saved, clean show
    const long long rev = STATIC_REV.load();

    ASSERT_TRUE(load_snapshot("Scene 1"));
    EXPECT_EQ(load_labels(), (Json{{"10.0.0.1:1", "Lead"}}));
    EXPECT_EQ(load_colors(), (Json{{"10.0.0.1:1", "#f5b301"}}));
    EXPECT_EQ(fakes::read_file(dir_ / "photos" / "10_0_0_1_1.jpg"), tiny_jpeg('a'));
    const server::View view = server::view_copy();
    EXPECT_EQ(view.hidden, (std::vector<std::string>{"10.0.0.2:1"}));
    EXPECT_EQ(view.order, (std::vector<std::string>{"10.0.0.1:1"}));
    EXPECT_EQ(view.size, "l");
    EXPECT_EQ(view.sort_mode, "name");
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
    for (const Refused r : {Refused{"to another scene", "A", "C"}, Refused{"to nothing", "A", "//"},
                            Refused{"unknown scene", "Zed", "Zee"}}) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(rename_snapshot(r.from, r.to));
    }

    renumber_snapshots({"C", "A", "Bee", "Ghost"});
    const Json list = scenes_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Json{{"n", 1}, {"name", "C"}, {"active", false}}));
    EXPECT_EQ(list[1]["name"], "A");
    EXPECT_EQ(list[2], (Json{{"n", 3}, {"name", "Bee"}, {"active", false}}));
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

    std::set<std::string> slugs;
    const Json index = list_snapshots();
    for (const auto& [name, e] : index.items()) slugs.insert(e["slug"].get<std::string>());
    EXPECT_EQ(slugs.size(), 5u);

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
    EXPECT_EQ(remote_recall(1, "").first, 403);
    allow_remote(true);
    EXPECT_EQ(remote_recall(1, ""), (std::pair<int, std::string>{200, "C"}));
    EXPECT_EQ(read_store(scenes_dir() / "current.json").value_or(Json())["name"], "C");
    const std::string record = fakes::read_file(scenes_dir() / "current.json");
    _set_current(std::nullopt, std::nullopt);  // as after a restart: memory empty, file there
    fakes::write_file(scenes_dir() / "current.json", record);
    load_current_scene();
    EXPECT_EQ(current_scene(), (CurrentScene{"C", 1}));
    EXPECT_EQ(remote_recall(99, "").first, 404);
    EXPECT_EQ(remote_recall(std::nullopt, "").first, 404);
    EXPECT_EQ(remote_recall(std::nullopt, "A"), (std::pair<int, std::string>{200, "A"}));
    EXPECT_EQ(scenes_list()[1]["active"], true);
    ASSERT_TRUE(delete_snapshot("A"));
    EXPECT_EQ(current_scene(), CurrentScene{});
}

TEST_F(Scenes, ImportNumbersWhatHasNoNumberAndSkipsBadItems) {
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
    EXPECT_EQ(entry("Photos")["hidden"], 2);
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
    for (const auto& stamp : fs::directory_iterator(scenes_dir() / "_archive")) {
        EXPECT_EQ(read_store(stamp.path() / "index.json").value_or(Json()).size(), 2u);
        archived += fs::is_directory(stamp.path() / "A") + fs::is_directory(stamp.path() / "B");
    }
    EXPECT_EQ(archived, 2);
    ASSERT_TRUE(save_snapshot("A"));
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
    ASSERT_TRUE(load_snapshot("S"));
    EXPECT_EQ(load_labels()["k:1"], "before");
    ASSERT_TRUE(update_snapshot("S"));
    EXPECT_FALSE(fs::exists(scenes_dir() / (slug + ".old")));
    EXPECT_FALSE(fs::exists(scenes_dir() / (slug + ".new")));
}

}  // namespace
}  // namespace qv::show
