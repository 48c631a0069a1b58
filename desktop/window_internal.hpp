// desktop/window_internal.hpp: the window's state and the hooks a test driver of the window uses;
// shared by window_gtk.cpp and the driver that only test builds link.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/geometry.hpp"
#include "desktop/menus.hpp"
#include "desktop/window.hpp"

namespace qv::desktop {

// The page background, also the web view's until the page draws.
inline constexpr char BACKGROUND[] = "#0e1116";

// What a script evaluation gives back: the value as text, or nothing and the error's text.
using EvalDone = std::function<void(std::optional<std::string> value, std::string error)>;

struct ItemRef {
    GtkWidget* widget = nullptr;
    const MenuItem* def = nullptr;
    std::string path;    // "View/Card size/Large"
    std::string global;  // the page global its script calls, "" for none
};

// The one window of the process. Touched only on the UI thread, except `closing`.
struct Window {
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<Menu> menus;  // the items point into this; never changed after building
    std::vector<ItemRef> items;
    std::atomic<bool> closing{false};
    bool applying = false;  // checkmarks are being set from the page's state
    bool loaded = false;
    Frame restore;  // the last frame while not maximised
    bool maximized = false;
    MenuSync sync;
    std::optional<MenuState> state;  // the last state applied
    guint sync_source = 0;           // the menu sync timer, or its first delay while that runs
};

// The window while run_window runs; null before. UI thread only.
extern Window* W;

// Evaluates `script` in the page without blocking; `done` runs on the UI thread.
void _eval(const std::string& script, EvalDone done);

// Returns the menu item at `path` ("View/Card size/Large"), or null. UI thread.
const ItemRef* _find_item(std::string_view path);

// A driver that works the window from outside, for the window tests and the desktop benchmark.
// Only their build of the program installs one; the shipped program has none.
struct WindowDriver {
    void (*start)() = nullptr;   // once the window is on screen, on the UI thread
    void (*loaded)() = nullptr;  // after each page load finishes, on the UI thread
};

// Installs the driver; call from main before run_window.
void set_window_driver(WindowDriver driver);

}  // namespace qv::desktop
