// tests/desktop/window_driver.cpp: the line-command driver of the desktop window, linked only into
// quorvel-desktop-driven, the build of the desktop program that the window tests and the desktop
// benchmark start. Commands come one a line on standard input ("loaded", "painted", "menu
// View/Card size/Large", "checked ...", "sensitive ...", "eval <script>", "title",
// "screenshot <file>", "close"); each gets one "ctl ..." line on standard output.
#include "tests/desktop/window_driver.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/dbglog.hpp"
#include "desktop/window_internal.hpp"

namespace qv::desktop {

namespace {

constexpr int PAINT_POLL_MS = 20;

std::mutex out_lock_;  // one reply line at a time

int loaded_waiters_ = 0;  // "loaded" commands waiting for the load event; UI thread only

void _reply(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::scoped_lock hold(out_lock_);
    std::printf("ctl %s\n", text.c_str());
    std::fflush(stdout);
}

// True when the window shows something other than the page background inside `rect` (the
// web view's coordinates): what is in the DOM has reached the screen.
bool _painted(const GdkRectangle& rect) {
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(W->view), &view);
    GdkWindow* gdk = gtk_widget_get_window(W->window);
    if (gdk == nullptr || rect.width <= 0 || rect.height <= 0) return false;
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk, view.x + rect.x, view.y + rect.y, rect.width, rect.height);
    if (shot == nullptr) return false;
    GdkRGBA background{};
    gdk_rgba_parse(&background, BACKGROUND);
    const int bg[3] = {static_cast<int>(background.red * 255),
                       static_cast<int>(background.green * 255),
                       static_cast<int>(background.blue * 255)};
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    // A card on screen differs from the page background and is not one flat colour (a web view
    // that has not drawn yet shows the window's own flat background).
    const guchar* corner = pixels;
    int differing = 0;
    int varied = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 2) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 2) {
            const guchar* p = pixels + y * stride + x * channels;
            if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 60) {
                ++differing;
            }
            if (std::abs(p[0] - corner[0]) + std::abs(p[1] - corner[1]) +
                    std::abs(p[2] - corner[2]) >
                60) {
                ++varied;
            }
        }
    }
    g_object_unref(shot);
    return differing > 50 && varied > 50;
}

// Replies "painted" once the first card is in the DOM and on the screen.
void _wait_painted() {
    _eval(
        "(() => { const a = document.querySelector('#main article'); if (!a) return ''; "
        "const r = a.getBoundingClientRect(); "
        "return [r.x, r.y, r.width, r.height].map(Math.round).join(' '); })()",
        [](std::optional<std::string> text, const std::string&) {
            GdkRectangle rect{};
            if (text &&
                std::sscanf(text->c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.width,
                            &rect.height) == 4 &&
                _painted(rect)) {
                _reply("painted");
                return;
            }
            g_timeout_add(
                PAINT_POLL_MS,
                [](gpointer) -> gboolean {
                    _wait_painted();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        });
}

bool _screenshot(const std::string& path) {
    GdkWindow* gdk = gtk_widget_get_window(W->window);
    if (gdk == nullptr) return false;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
    if (shot == nullptr) return false;
    const bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(shot);
    return ok;
}

void _command(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "loaded") {
        if (W->loaded) {
            _reply("loaded");
        } else {
            ++loaded_waiters_;
        }
    } else if (verb == "painted") {
        _wait_painted();
    } else if (verb == "menu" || verb == "checked" || verb == "sensitive") {
        const ItemRef* ref = _find_item(arg);
        if (ref == nullptr) return _reply("error no item " + arg);
        if (verb == "checked") {
            const bool on = GTK_IS_CHECK_MENU_ITEM(ref->widget) &&
                            gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(ref->widget));
            return _reply(std::string("checked ") + (on ? "1" : "0"));
        }
        const bool sensitive = gtk_widget_get_sensitive(ref->widget) != FALSE;
        if (verb == "sensitive") return _reply(std::string("sensitive ") + (sensitive ? "1" : "0"));
        if (!sensitive) return _reply("error insensitive");
        gtk_menu_item_activate(GTK_MENU_ITEM(ref->widget));  // what a click does
        _reply("ok");
    } else if (verb == "eval") {
        _eval(arg, [](std::optional<std::string> value, const std::string& error) {
            _reply(value ? "value " + *value : "error " + error);
        });
    } else if (verb == "title") {
        const gchar* title = gtk_window_get_title(GTK_WINDOW(W->window));
        _reply(std::string("title ") + (title != nullptr ? title : ""));
    } else if (verb == "screenshot") {
        _reply(_screenshot(arg) ? "ok" : "error screenshot");
    } else if (verb == "close") {
        _reply("ok");
        gtk_window_close(GTK_WINDOW(W->window));
    } else {
        _reply("error unknown command");
    }
}

gboolean _on_command(gpointer data) {
    std::unique_ptr<std::string> line(static_cast<std::string*>(data));
    try {
        _command(*line);
    } catch (...) {
        _reply("error failed");
    }
    return G_SOURCE_REMOVE;
}

// Reads the driver's lines from standard input with plain reads: a thread blocked inside stdio
// would hold the stream's lock and stall the fflush at exit.
void _read_commands() noexcept {
    try {
        std::string pending;
        char chunk[1024];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                g_idle_add(_on_command, new std::string(pending.substr(0, end)));
                pending.erase(0, end + 1);
            }
        }
    } catch (...) {
        dbg("control");
    }
}

void _on_loaded() {
    for (; loaded_waiters_ > 0; --loaded_waiters_) _reply("loaded");
}

// The page's console goes to standard output, where the tests read it; the commands are read
// on a thread of their own.
void _start() {
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(W->view), TRUE);
    std::thread(_read_commands).detach();
}

}  // namespace

void install_window_driver() {
    set_window_driver(WindowDriver{.start = _start, .loaded = _on_loaded});
}

}  // namespace qv::desktop
