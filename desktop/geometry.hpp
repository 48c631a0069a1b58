// desktop/geometry.hpp: the window frame remembered in "window.json" and the checks a saved
// frame must pass before the window opens with it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"

namespace qv::desktop {

constexpr int WINDOW_MIN_WIDTH = 600;
constexpr int WINDOW_MIN_HEIGHT = 400;
constexpr int WINDOW_DEFAULT_WIDTH = 1400;
constexpr int WINDOW_DEFAULT_HEIGHT = 900;
// How much of a frame must stay on a screen (pixels) for it to count as reachable.
constexpr int SCREEN_MARGIN_PX = 40;
constexpr int SCREEN_TOP_SLACK_PX = 20;

// A window frame: top-left origin, as the window toolkit places windows.
struct Frame {
    int x = 0;
    int y = 0;
    int width = WINDOW_DEFAULT_WIDTH;
    int height = WINDOW_DEFAULT_HEIGHT;
    bool maximized = true;
    bool operator==(const Frame&) const = default;
};

// One connected monitor's area, top-left origin.
struct Screen {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Returns the frame held by "window.json" text: integer x, y, width and height and a boolean
// maximized (absent counts as false). Nothing when the text is not such an object.
std::optional<Frame> _parse_frame(std::string_view text);

// True when enough of `frame` lands on one of `screens` to be grabbed and moved: its width
// overlaps the screen by more than SCREEN_MARGIN_PX, its title bar is not above the top and
// lies at least SCREEN_MARGIN_PX above the bottom.
bool _frame_on_screen(const Frame& frame, std::span<const Screen> screens);

// Returns the saved frame at `path` when it parses, is at least 600 x 400 and lands on a
// connected screen; else nothing (the window opens maximised at 1400 x 900). A file that cannot
// be read or parsed is logged; a missing one is normal.
std::optional<Frame> saved_frame(const std::filesystem::path& path,
                                 std::span<const Screen> screens);

// Returns the frame as "window.json" stores it.
Json frame_json(const Frame& frame);

}  // namespace qv::desktop
