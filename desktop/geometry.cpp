// desktop/geometry.cpp: reading and checking the saved window frame.
#include "desktop/geometry.hpp"

#include "base/stores.hpp"

namespace qv::desktop {

namespace {

// Takes an integer member that fits an int; false when absent or of another type.
bool _take_int(const Json& object, const char* key, int& out) {
    const auto it = object.find(key);
    if (it == object.end() || !(it->is_number_integer() || it->is_number_unsigned())) return false;
    // This check runs before the signed read below, because 18446744073709551615 read as a long
    // long would typically come out as -1 and pass the range test.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 1000000) return false;
    const long long value = it->get<long long>();
    // The limit of one million either way also keeps sums such as x + width in _frame_on_screen
    // far from int overflow.
    if (value < -1000000 || value > 1000000) return false;
    out = static_cast<int>(value);
    return true;
}

std::optional<Frame> _frame_of(const Json& stored) {
    if (!stored.is_object()) return std::nullopt;
    Frame frame;
    // One missing or out-of-range number rejects the whole frame, so a half-filled one never
    // leaves this function.
    if (!_take_int(stored, "x", frame.x) || !_take_int(stored, "y", frame.y) ||
        !_take_int(stored, "width", frame.width) || !_take_int(stored, "height", frame.height)) {
        return std::nullopt;
    }
    const auto maximized = stored.find("maximized");
    frame.maximized =
        maximized != stored.end() && maximized->is_boolean() && maximized->get<bool>();
    return frame;
}

}  // namespace

std::optional<Frame> _parse_frame(std::string_view text) {
    // Text that does not parse becomes a null value, which _frame_of turns away as not an object.
    return _frame_of(parse_json(text).value_or(Json()));
}

bool _frame_on_screen(const Frame& frame, std::span<const Screen> screens) {
    for (const Screen& s : screens) {
        // For a 1920 x 1080 screen at 0,0 and a frame 1400 wide, x may run from -1359 to 1879 and
        // y from -19 to 1039.
        if (frame.x + frame.width > s.x + SCREEN_MARGIN_PX &&
            frame.x < s.x + s.width - SCREEN_MARGIN_PX && frame.y + SCREEN_TOP_SLACK_PX > s.y &&
            frame.y < s.y + s.height - SCREEN_MARGIN_PX) {
            return true;
        }
    }
    return false;
}

std::optional<Frame> saved_frame(const std::filesystem::path& path,
                                 std::span<const Screen> screens) {
    // Never saved, or not JSON (logged): the defaults apply.
    const std::optional<Json> stored = read_store(path);
    if (!stored) return std::nullopt;
    const std::optional<Frame> frame = _frame_of(*stored);
    if (!frame) return std::nullopt;
    if (frame->width < WINDOW_MIN_WIDTH || frame->height < WINDOW_MIN_HEIGHT) return std::nullopt;
    // With an empty screen list this check fails, so the saved frame is dropped.
    if (!_frame_on_screen(*frame, screens)) return std::nullopt;
    return frame;
}

Json frame_json(const Frame& frame) {
    // The keys must stay the same as those _frame_of looks up, or a saved frame would be rejected
    // on the next start.
    return Json{{"x", frame.x},
                {"y", frame.y},
                {"width", frame.width},
                {"height", frame.height},
                {"maximized", frame.maximized}};
}

}  // namespace qv::desktop
