// tests/desktop/window_logic_test.cpp: the saved frame's checks, the menu tree, the page's menu
// state, the window title and the crash log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "backends/demo_client.hpp"
#include "base/data_dir.hpp"
#include "desktop/geometry.hpp"
#include "desktop/launcher.hpp"
#include "desktop/menus.hpp"
#include "server/cardela.hpp"
#include "server/diagnostics.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::desktop {
namespace {

using fakes::TempDir;

// Each case writes its text to window.json and reads it back against a list of screens. A frame
// that can't be used must give nullopt, not an exception or a corrected frame.
TEST(SavedFrame, IsUsedOnlyWhenReadableLargeEnoughAndOnAConnectedScreen) {
    const Screen one[] = {{0, 0, 1920, 1080}};
    // The second screen starts where the first ends and covers x from 1920 to 3199, so a window at
    // x 2000 is visible only while that screen is connected.
    const Screen two[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* what;
        const char* text;
        std::span<const Screen> screens;
        std::optional<Frame> want;
    };
    // Several cases sit close to a limit. A 900 wide window at x -860 keeps 900 - 860 = 40 px on
    // screen, and one at y 1040 keeps 1080 - 1040 = 40 px; both are refused. "maximized" may be
    // missing and then reads as false, while a missing height refuses the whole frame.
    const Case cases[] = {
        {"fits", R"({"x":10,"y":20,"width":1200,"height":800,"maximized":false})", one,
         Frame{10, 20, 1200, 800, false}},
        {"maximized kept", R"({"x":0,"y":0,"width":1400,"height":900,"maximized":true})", one,
         Frame{0, 0, 1400, 900, true}},
        {"width 599 too small", R"({"x":0,"y":0,"width":599,"height":800})", one, std::nullopt},
        {"height 399 too small", R"({"x":0,"y":0,"width":800,"height":399})", one, std::nullopt},
        {"on the second monitor", R"({"x":2000,"y":100,"width":900,"height":700})", two,
         Frame{2000, 100, 900, 700, false}},
        {"second monitor unplugged", R"({"x":2000,"y":100,"width":900,"height":700})", one,
         std::nullopt},
        {"only 40 px left of it on screen", R"({"x":-860,"y":0,"width":900,"height":700})", one,
         std::nullopt},
        {"title bar above the top", R"({"x":0,"y":-21,"width":900,"height":700})", one,
         std::nullopt},
        {"title bar below the bottom", R"({"x":0,"y":1040,"width":900,"height":700})", one,
         std::nullopt},
        {"no screen at all", R"({"x":0,"y":0,"width":900,"height":700})", {}, std::nullopt},
        {"not JSON", "{x: 1", one, std::nullopt},
        {"not an object", "[1,2,3,4]", one, std::nullopt},
        {"a field missing", R"({"x":0,"y":0,"width":900})", one, std::nullopt},
        {"a text number", R"({"x":"0","y":0,"width":900,"height":700})", one, std::nullopt},
        {"empty file", "", one, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case keeps one case's file from reaching the next.
        TempDir dir;
        fakes::write_file(dir / "window.json", c.text);
        EXPECT_EQ(saved_frame(dir / "window.json", c.screens), c.want);
    }
    TempDir dir;
    EXPECT_EQ(saved_frame(dir / "window.json", one), std::nullopt);  // never saved
}

TEST(SavedFrame, WhatIsWrittenIsReadBack) {
    const Frame frame{-5, 30, 1024, 700, true};
    // The negative x and the true flag make a lost sign or a dropped "maximized" show up. No
    // screens are involved, since _parse_frame takes only the text.
    EXPECT_EQ(_parse_frame(frame_json(frame).dump()), frame);
}

// Labels have to be unique over the whole tree, submenus included, because hint_for finds a hint
// by label alone.
TEST(MenuTree, EveryItemIsUniqueAndEveryHintHasItsItem) {
    std::set<std::string> labels;
    std::size_t radios = 0;
    // A lambda can't name itself, so it receives itself as `self`. The written return type is
    // needed too: a deduced one would not be known yet at the recursive call.
    const auto walk = [&](const auto& self, const std::vector<MenuItem>& items) -> void {
        for (const MenuItem& item : items) {
            if (item.kind == ItemKind::Separator) continue;
            // insert(...).second is false when the label was already met, in whichever menu that
            // was.
            EXPECT_TRUE(labels.insert(item.label).second) << item.label;
            if (item.kind == ItemKind::Radio) ++radios;
            // Submenus and Exit are exempt; an item of another kind needs a script that starts
            // with a usable page name.
            if (item.kind != ItemKind::Submenu && item.kind != ItemKind::Exit) {
                EXPECT_FALSE(_script_global(item.script).empty()) << item.label;
            }
            self(self, item.children);
        }
    };
    for (const Menu& menu : build_menu_tree()) walk(walk, menu.items);
    // Ties the radio items to the two option tables. A new radio group, or an option without its
    // item, breaks the sum until both sides agree.
    EXPECT_EQ(radios, std::size(SORT_OPTS) + std::size(SIZE_OPTS));
    for (const char* label : {"Sort", "Card size", "Demo mode", "Keyboard shortcuts", "New show",
                              "Open\u2026", "Save", "Save As\u2026", "Print channel sheet\u2026"}) {
        EXPECT_TRUE(labels.contains(label)) << label;
        EXPECT_FALSE(hint_for(label).empty()) << label;
    }
}

TEST(MenuTree, ScriptsCallTheirPageFunction) {
    struct Case {
        const char* script;
        const char* global;
    };
    // The name is what stands before the first "(" or ".", so "toggleDemo(!LAST.demo)" gives
    // toggleDemo and not LAST. Text that doesn't start like an identifier, such as "(1)" or
    // "9x()", gives an empty name.
    const Case cases[] = {
        {"toggleDemo(!LAST.demo)", "toggleDemo"},
        {"appsdlg.showModal()", "appsdlg"},
        {"setSort('rf')", "setSort"},
        {"(1)", ""},
        {"9x()", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(_script_global(c.script), c.global) << c.script;
    bool rf_found = false;
    // Looks one level below the top items, since the sort choices are children of a submenu.
    for (const Menu& menu : build_menu_tree()) {
        for (const MenuItem& item : menu.items) {
            for (const MenuItem& child : item.children) {
                rf_found = rf_found || child.script == "setSort('rf')";
            }
        }
    }
    EXPECT_TRUE(rf_found);
}

TEST(MenuState, TitleFollowsTheShowFileAndItsUnsavedState) {
    struct Case {
        const char* what;
        MenuState state;
        const char* title;
    };
    // Only the last part of the path is shown, and backslashes split it too, on Linux as well. The
    // star needs a file: unsaved changes without one leave the plain title. The expected texts
    // contain the version, so they change with it.
    const Case cases[] = {
        {"no show", {}, "Quorvel v0.9.36"},
        {"saved show", {.file = "/home/fo/Shows/show.qvl"}, "show.qvl \u2013 Quorvel v0.9.36"},
        {"unsaved show",
         {.file = "/home/fo/Shows/show.qvl", .dirty = true},
         "*show.qvl \u2013 Quorvel v0.9.36"},
        {"Windows path",
         {.file = "C:\\Shows\\Big Room.qvl", .dirty = true},
         "*Big Room.qvl \u2013 Quorvel v0.9.36"},
        {"unsaved, no file", {.dirty = true}, "Quorvel v0.9.36"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_title_for(c.state), c.title);
    }
}

// The calls build on each other: `sync` remembers the last state it handed out and compares the
// next one with it, so their order matters.
TEST(MenuState, OnlyANewStateIsApplied) {
    MenuSync sync;
    const char* state = R"({"sort":"name","size":"s","demo":true,"startupprompt":false,)"
                        R"("file":"show.qvl","dirty":false})";
    const std::optional<MenuState> first = sync.next(state);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sort, "name");
    EXPECT_TRUE(first->demo);
    EXPECT_FALSE(sync.next(state));  // the same state: nothing is redrawn
    EXPECT_FALSE(sync.next(""));     // the page had no answer
    // An object without the state's keys is refused like broken text, so it can't clear the menu's
    // checks.
    EXPECT_FALSE(sync.next("{}"));
    EXPECT_FALSE(sync.next("not json"));
    // Differs from the first state in "dirty" alone: one changed field is enough to count as new.
    const std::optional<MenuState> dirty = sync.next(
        R"({"sort":"name","size":"s","demo":true,"startupprompt":false,"file":"show.qvl","dirty":true})");
    ASSERT_TRUE(dirty);
    EXPECT_TRUE(dirty->dirty);
    // After forget() the same text counts as new again, which the next call proves by repeating
    // the state just accepted.
    sync.forget();
    EXPECT_TRUE(sync.next(
        R"({"sort":"name","size":"s","demo":true,"startupprompt":false,"file":"show.qvl","dirty":true})"));
    // Mistyped keys take their empty values.
    EXPECT_EQ(_parse_menu_state(R"({"sort":3,"demo":"yes"})"), MenuState{});
}

TEST(MenuState, ChecksFollowTheGroupValueAndToggleKeys) {
    // The two toggles hold opposite values, so reading the wrong key would fail one of the checks
    // below.
    const MenuState state{.sort = "rf", .size = "a", .demo = false, .startupprompt = true};
    EXPECT_TRUE(_checked({.kind = ItemKind::Radio, .group = "sort", .value = "rf"}, state));
    EXPECT_FALSE(_checked({.kind = ItemKind::Radio, .group = "sort", .value = "name"}, state));
    EXPECT_TRUE(_checked({.kind = ItemKind::Radio, .group = "size", .value = "a"}, state));
    EXPECT_FALSE(_checked({.kind = ItemKind::Toggle, .key = "demo"}, state));
    EXPECT_TRUE(_checked({.kind = ItemKind::Toggle, .key = "startupprompt"}, state));
}

// Closing with unsaved changes: what each answer leads to, and that a save that cannot happen
// keeps the window open.
TEST(ClosingGuard, ASaveThatDoesNotHappenKeepsTheWindowOpen) {
    struct Case {
        const char* what;
        CloseAnswer answer;
        std::optional<std::filesystem::path> file;    // the open show file
        std::optional<std::filesystem::path> chosen;  // what the save dialog answers
        bool written;                                 // whether the save succeeds
        CloseAnswer want;
        const char* saved_to;  // "" when nothing may be written
    };
    // "save to the open file" offers another path from the dialog to show that an open file wins
    // over it. The discard and cancel cases have a save that would succeed, so an unwanted one
    // would show up in saved_to.
    const Case cases[] = {
        {"don't save", CloseAnswer::Discard, "/s/a.qvl", std::nullopt, true, CloseAnswer::Discard,
         ""},
        {"cancel", CloseAnswer::Cancel, "/s/a.qvl", std::nullopt, true, CloseAnswer::Cancel, ""},
        {"save to the open file", CloseAnswer::Save, "/s/a.qvl", "/x/other.qvl", true,
         CloseAnswer::Save, "/s/a.qvl"},
        {"save fails", CloseAnswer::Save, "/s/a.qvl", std::nullopt, false, CloseAnswer::Cancel,
         "/s/a.qvl"},
        {"untitled: saved where chosen", CloseAnswer::Save, std::nullopt, "/x/new.qvl", true,
         CloseAnswer::Save, "/x/new.qvl"},
        {"untitled: dialog cancelled", CloseAnswer::Save, std::nullopt, std::nullopt, true,
         CloseAnswer::Cancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string saved_to;
        // The two lambdas take the place of the save dialog and the file writer, so the decision
        // runs without a window or a disk.
        const CloseAnswer got = _close_decision(
            c.answer, c.file, [&] { return c.chosen; },
            [&](const std::filesystem::path& path) {
                // Recorded before the result is returned, so a failed save still leaves its path:
                // that case expects both "/s/a.qvl" and Cancel.
                saved_to = path.string();
                return c.written;
            });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(saved_to, c.saved_to);
    }
}

TEST(CrashLog, AppendsAnEntryPerFailureWithItsText) {
    TempDir dir;
    ::setenv("APPDATA", dir.path().c_str(), 1);
    try {
        throw std::runtime_error("no more frames");
    } catch (...) {
        // Has to be called inside the handler: outside it current_exception() is null and the
        // message would be lost.
        _logcrash("closing_guard", std::current_exception());
    }
    // Called without an exception, and still expected to leave an entry with its heading.
    _logcrash("serve_forever");
    const std::string log = fakes::read_file(dir / "Ferrowl Wardeny/crash.log");
    ::unsetenv("APPDATA");
    // rfind with position 0 tests the start of the log. The comparison stops at "@ ", before the
    // part that changes from run to run.
    EXPECT_EQ(log.rfind("\n--- closing_guard @ ", 0), 0u) << log;
    EXPECT_NE(log.find("std::runtime_error: no more frames\n"), std::string::npos) << log;
    // Each entry opens with a newline, so two in a row mean the first entry ended its own last
    // line and was not overwritten.
    EXPECT_NE(log.find("\n\n--- serve_forever @ "), std::string::npos) << log;
}

// The launcher's logs and the problem report's diagnostics meet in one folder, wherever the
// server keeps its data.
TEST(CrashLog, CrashAndTraceLogsReachTheDiagnostics) {
    // Two separate folders, so the logs can reach the report only if it looks outside DATA_DIR.
    // With APPDATA unset, the logs are expected under XDG_DATA_HOME.
    TempDir xdg, data;
    ::unsetenv("APPDATA");
    ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
    ::setenv("QUORVEL_TRACE", "1", 1);
    // DATA_DIR is a global shared with the other tests in this program, so its value is put back
    // below.
    const std::filesystem::path before = DATA_DIR;
    DATA_DIR = data.path();
    server::DEMO = true;  // the diagnostics read the demo client, never live gear
    if (!server::DEMO_CLIENT) server::DEMO_CLIENT = std::make_shared<backends::FakeClient>();
    _logcrash("serve_forever");
    _trace("window shown");
    // The report must be made before DATA_DIR and the variables are restored, while they still
    // lead to the temporary folders.
    const std::string text = server::diag_report("");
    DATA_DIR = before;
    ::unsetenv("QUORVEL_TRACE");
    ::unsetenv("XDG_DATA_HOME");
    const std::filesystem::path own = xdg / "Ferrowl Wardeny";
    // The report heads a log with its full path, so this also proves which folder it was read
    // from.
    EXPECT_NE(text.find("--- " + (own / "crash.log").string() + " (last "), std::string::npos)
        << text;
    EXPECT_NE(text.find("--- serve_forever @ "), std::string::npos) << text;
    EXPECT_NE(text.find("--- " + (own / "trace.log").string() + " (last "), std::string::npos);
    EXPECT_NE(text.find(" window shown"), std::string::npos);
}

}  // namespace
}  // namespace qv::desktop
