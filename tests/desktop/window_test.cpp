// tests/desktop/window_test.cpp: the real quorvel-desktop on a display of the test's own: the
// page loads, menu items change the view, the title follows the show, closing saves the frame
// and frees the port; and the headless self-test.
#include <gtest/gtest.h>

#include <thread>

#include "server/json.hpp"
#include "tests/desktop/desktop_driver.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::fakes {
namespace {

using namespace std::chrono_literals;

// Asks `command` until the reply is `want` or 10 s have passed; returns the last reply.
std::string _poll_for(DesktopProcess& desktop, const std::string& command,
                      const std::string& want) {
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        last = desktop.command(command).value_or("(no reply)");
        if (last == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

TEST(DesktopWindow, LoadsMenusRetitlesAndClosesThroughTheGuard) {
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    TempDir data;
    TempDir app;
    const unsigned short port = free_port();
    DesktopProcess desktop({.binary = QV_DESKTOP_BINARY,
                            .display = xvfb.display(),
                            .port = port,
                            .data_dir = data.path(),
                            .app_dir = app.path()});

    ASSERT_EQ(desktop.command("loaded", 60s), "loaded") << desktop.output();
    ASSERT_EQ(desktop.command("painted", 60s), "painted") << desktop.output();
    const std::string shot = std::string(QV_ARTIFACT_DIR) + "/desktop_window.png";
    EXPECT_EQ(desktop.command("screenshot " + shot), "ok");
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
    EXPECT_EQ(desktop.command("title"), "title Quorvel v0.9.36");

    // A menu item runs the page function a click runs; the page and the checkmarks follow.
    EXPECT_EQ(desktop.command("menu View/Card size/Small"), "ok");
    EXPECT_EQ(_poll_for(desktop, "eval JSON.parse(menuState()).size", "value s"), "value s");
    EXPECT_EQ(_poll_for(desktop, "checked View/Card size/Small", "checked 1"), "checked 1");
    EXPECT_EQ(desktop.command("checked View/Card size/Medium"), "checked 0");
    EXPECT_EQ(desktop.command("menu View/Sort/Name"), "ok");
    EXPECT_EQ(_poll_for(desktop, "eval JSON.parse(menuState()).sort", "value name"), "value name");
    // The page provides every function the menu names, so no item is greyed out (an item whose
    // function is missing would be, and would do nothing).
    for (const char* item :
         {"View/Hidden cards\u2026", "File/New show", "File/Open\u2026", "File/Save As\u2026",
          "File/Print channel sheet\u2026", "Settings/Ask to reload last show",
          "Settings/Paired apps\u2026", "Help/Report a problem\u2026"}) {
        EXPECT_EQ(desktop.command(std::string("sensitive ") + item), "sensitive 1") << item;
    }

    // The title follows the open show and its unsaved state as menuState() reports them.
    const std::string state =
        R"(eval window.menuState = () => JSON.stringify({sort: 'name', size: 's', demo: true, )"
        R"(startupprompt: false, file: 'C:\\Shows\\show.qvl', dirty: DIRTY}); 'set')";
    const auto with_dirty = [&](const char* dirty) {
        std::string line = state;
        line.replace(line.find("DIRTY"), 5, dirty);
        return line;
    };
    EXPECT_EQ(desktop.command(with_dirty("true")), "value set");
    EXPECT_EQ(_poll_for(desktop, "title", "title *show.qvl \u2013 Quorvel v0.9.36"),
              "title *show.qvl \u2013 Quorvel v0.9.36");
    EXPECT_EQ(desktop.command(with_dirty("false")), "value set");
    EXPECT_EQ(_poll_for(desktop, "title", "title show.qvl \u2013 Quorvel v0.9.36"),
              "title show.qvl \u2013 Quorvel v0.9.36");

    // File > Exit closes through the closing guard: the frame is saved, the port is freed.
    EXPECT_EQ(desktop.command("menu File/Exit"), "ok");
    EXPECT_EQ(desktop.wait_exit(20s), 0) << desktop.output();
    const Json frame = Json::parse(read_file(app / "Ferrowl Wardeny/window.json"), nullptr, false);
    ASSERT_TRUE(frame.is_object()) << read_file(app / "Ferrowl Wardeny/window.json");
    for (const char* key : {"x", "y", "width", "height"})
        EXPECT_TRUE(frame[key].is_number_integer());
    EXPECT_TRUE(frame["maximized"].is_boolean());
    EXPECT_FALSE(port_answers(port));
}

TEST(DesktopWindow, SecondCopyOpensOnTheFirstCopysServer) {
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    TempDir data;
    TempDir app;
    ServerProcess first({.data_dir = data.path()});
    DesktopProcess desktop({.binary = QV_DESKTOP_BINARY,
                            .display = xvfb.display(),
                            .port = first.port(),
                            .data_dir = data.path(),
                            .app_dir = app.path()});
    ASSERT_EQ(desktop.command("loaded", 60s), "loaded") << desktop.output();
    ASSERT_EQ(desktop.command("painted", 60s), "painted") << desktop.output();
    EXPECT_EQ(desktop.command("close"), "ok");
    EXPECT_EQ(desktop.wait_exit(20s), 0) << desktop.output();
    EXPECT_TRUE(port_answers(first.port()));  // the first copy's server keeps running
}

TEST(DesktopSelfTest, PassesOnAHealthyBuildAndFailsWhenThePortStaysTaken) {
    TempDir data;
    TempDir app;
    {
        DesktopProcess desktop({.binary = QV_DESKTOP_BINARY,
                                .port = free_port(),
                                .data_dir = data.path(),
                                .app_dir = app.path(),
                                .args = {"--demo", "--test"}});
        EXPECT_EQ(desktop.wait_exit(30s), 0) << desktop.output();
        EXPECT_NE(desktop.output().find("test: OK | status200 true | port_freed true"),
                  std::string::npos)
            << desktop.output();
    }
    // Another copy holds the port: /status answers, but stopping frees nothing.
    ServerProcess other({.data_dir = data.path()});
    DesktopProcess desktop({.binary = QV_DESKTOP_BINARY,
                            .port = other.port(),
                            .data_dir = data.path(),
                            .app_dir = app.path(),
                            .args = {"--demo", "--test"}});
    EXPECT_EQ(desktop.wait_exit(30s), 1) << desktop.output();
    EXPECT_NE(desktop.output().find("test: FAIL | status200 true | port_freed false"),
              std::string::npos)
        << desktop.output();
}

}  // namespace
}  // namespace qv::fakes
