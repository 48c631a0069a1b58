// tests/desktop/window_test.cpp: the desktop program on a display of the test's own: the
// page loads, menu items change the view, the title follows the show, closing saves the frame
// and frees the port, the screen saver is held off while the window is open; and the headless
// self-test.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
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
    poll_until(10s, 100ms, [&] {
        last = desktop.command(command).value_or("(no reply)");
        return last == want;
    });
    return last;
}

// True when the file holds `needle`, read a piece at a time (the programs are large).
bool _file_holds(const std::filesystem::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    std::string window;
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        if (window.find(needle) != std::string::npos) return true;
        window.erase(0, window.size() - std::min(window.size(), needle.size()));
    }
    return false;
}

// The driver's replies come only from the test build of the program; the shipped program
// carries none of the driver.
TEST(DesktopBuild, OnlyTheTestBuildCarriesTheWindowDriver) {
    EXPECT_TRUE(_file_holds(QV_DESKTOP_BINARY, "ctl %s\n"));
    EXPECT_FALSE(_file_holds(QV_SHIPPED_DESKTOP_BINARY, "ctl %s\n"));
}

// A display of the test's own and fresh data and app folders for the desktop program.
class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start"; }

    // Starts the program on the display; it serves `port`, or opens on the copy serving it.
    DesktopProcess& start(unsigned short port) {
        desktop_ = std::make_unique<DesktopProcess>(DesktopProcess::Options{
            .binary = QV_DESKTOP_BINARY,
            .display = xvfb_.display(),
            .port = port,
            .data_dir = data_.path(),
            .app_dir = app_.path(),
        });
        return *desktop_;
    }

    // Waits until the page has loaded and, with `painted`, its first card is on the screen.
    void wait_shown(bool painted) {
        ASSERT_EQ(desktop_->command("loaded", 60s), "loaded") << desktop_->output();
        if (painted) {
            ASSERT_EQ(desktop_->command("painted", 60s), "painted") << desktop_->output();
        }
    }

    Xvfb xvfb_;
    TempDir data_;
    TempDir app_;
    std::unique_ptr<DesktopProcess> desktop_;  // last: ends before the display goes
};

TEST_F(DesktopWindow, LoadsMenusRetitlesAndClosesThroughTheGuard) {
    const unsigned short port = free_port();
    DesktopProcess& desktop = start(port);
    ASSERT_NO_FATAL_FAILURE(wait_shown(/*painted=*/true));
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
    for (const char* item : {"View/Hidden cards\u2026", "File/New show", "File/Open\u2026",
                             "File/Save As\u2026", "File/Bring back the previous show",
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
    const Json frame = Json::parse(read_file(app_ / "Ferrowl Wardeny/window.json"), nullptr, false);
    ASSERT_TRUE(frame.is_object()) << read_file(app_ / "Ferrowl Wardeny/window.json");
    for (const char* key : {"x", "y", "width", "height"})
        EXPECT_TRUE(frame[key].is_number_integer());
    EXPECT_TRUE(frame["maximized"].is_boolean());
    EXPECT_FALSE(port_answers(port));
}

TEST_F(DesktopWindow, SecondCopyOpensOnTheFirstCopysServer) {
    ServerProcess first({.data_dir = data_.path()});
    DesktopProcess& desktop = start(first.port());
    ASSERT_NO_FATAL_FAILURE(wait_shown(/*painted=*/true));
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

// A session bus of the test's own (dbus-daemon, ended by its pid) with a stand-in screen saver
// that records the Inhibit and UnInhibit calls it gets.
class ScreenSaverStandIn {
public:
    static constexpr guint32 COOKIE = 4242;

    ScreenSaverStandIn() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--print-address=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0) {
            char chunk[256];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            line.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (line.find('\n') == std::string::npos) return;
        address_ = line.substr(0, line.find('\n'));
        _serve();
    }
    ~ScreenSaverStandIn() {
        stop_ = true;
        if (context_ != nullptr) g_main_context_wakeup(context_);
        if (loop_.joinable()) loop_.join();
        if (conn_ != nullptr) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        if (context_ != nullptr) g_main_context_unref(context_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ScreenSaverStandIn(const ScreenSaverStandIn&) = delete;
    ScreenSaverStandIn& operator=(const ScreenSaverStandIn&) = delete;

    // The bus address, or "" when the bus or the service could not start.
    const std::string& address() const { return address_; }
    std::vector<std::string> calls() const {
        const std::scoped_lock hold(lock_);
        return calls_;
    }

private:
    static void _call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
        auto* self = static_cast<ScreenSaverStandIn*>(self_ptr);
        const std::scoped_lock hold(self->lock_);
        if (std::string_view(method) == "Inhibit") {
            const gchar* app = nullptr;
            const gchar* reason = nullptr;
            g_variant_get(args, "(&s&s)", &app, &reason);
            self->calls_.push_back(std::string("Inhibit ") + app + " | " + reason);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", COOKIE));
        } else {
            guint32 cookie = 0;
            g_variant_get(args, "(u)", &cookie);
            self->calls_.push_back("UnInhibit " + std::to_string(cookie));
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void _serve() {
        static const char* XML =
            "<node><interface name='org.freedesktop.ScreenSaver'>"
            "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
            "</interface></node>";
        static const GDBusInterfaceVTable VTABLE = {_call, nullptr, nullptr, {}};
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
        const bool ok = conn_ != nullptr && node != nullptr &&
                        g_dbus_connection_register_object(conn_, "/org/freedesktop/ScreenSaver",
                                                          node->interfaces[0], &VTABLE, this,
                                                          nullptr, nullptr) > 0;
        if (node != nullptr) g_dbus_node_info_unref(node);
        GVariant* owned =
            ok ? g_dbus_connection_call_sync(
                     conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u),
                     G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
               : nullptr;
        g_main_context_pop_thread_default(context_);
        if (owned == nullptr) {
            address_.clear();
            return;
        }
        g_variant_unref(owned);
        loop_ = std::thread([this] {
            while (!stop_) g_main_context_iteration(context_, TRUE);
        });
    }

    pid_t pid_ = -1;
    std::string address_;
    GMainContext* context_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> calls_;  // Guarded by lock_.
    std::thread loop_;
};

TEST_F(DesktopWindow, HoldsTheScreenSaverOffWhileOpen) {
    ScreenSaverStandIn saver;
    ASSERT_FALSE(saver.address().empty()) << "the private session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saver.address().c_str(), 1);
    DesktopProcess& desktop = start(free_port());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NO_FATAL_FAILURE(wait_shown(/*painted=*/false));
    const std::string inhibit = "Inhibit Quorvel | Ferrowl Wardeny' is monitoring wireless";
    poll_until(10s, 100ms, [&] { return !saver.calls().empty(); });
    EXPECT_EQ(saver.calls(), std::vector<std::string>{inhibit}) << "held while open";

    EXPECT_EQ(desktop.command("menu File/Exit"), "ok");
    EXPECT_EQ(desktop.wait_exit(20s), 0) << desktop.output();
    EXPECT_EQ(saver.calls(),
              (std::vector<std::string>{inhibit, "UnInhibit " + std::to_string(saver.COOKIE)}))
        << "released on close";
}

}  // namespace
}  // namespace qv::fakes
