// desktop/window.hpp: the native window around the page: the web view, the menu bar, the menu
// sync, the closing guard and the saved frame.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qv::desktop {

// What the unsaved-changes question at closing can answer.
enum class CloseAnswer { Save, Discard, Cancel };

// Steps the closing guard runs after saving the frame. Empty hooks are skipped: the show's
// forced autosave, and, while the show has unsaved changes, the native question "Save changes
// to {name} before quitting?" (Save writes the show; Cancel keeps the window open).
struct CloseHooks {
    std::function<void()> autosave;
    std::function<CloseAnswer()> ask_unsaved;
};

struct WindowOptions {
    std::string title;                  // "Quorvel v0.9.36"
    std::string url;                    // the page, "http://127.0.0.1:<port>/?shell=1"
    std::filesystem::path storage_dir;  // the page's local storage, kept across starts
    std::filesystem::path frame_path;   // "window.json"
    CloseHooks hooks;
};

// Asks "Save changes to {name} before quitting?" with Save, Cancel and Don't Save, over the
// window. Call on the UI thread while the window exists (the closing guard's hook does).
CloseAnswer ask_save_changes(const std::string& name);

// Opens the window and runs the UI loop until the window is gone; `on_shown` runs on the UI
// thread once the window is on screen. Returns 0, or 1 when no display can be opened. Call
// once, from the main thread.
int run_window(const WindowOptions& options, const std::function<void()>& on_shown);

}  // namespace qv::desktop
