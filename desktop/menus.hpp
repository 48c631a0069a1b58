// desktop/menus.hpp: the native menu bar as data (every item runs a page function), the page's
// menu state and what the window shows for it: checkmarks and the title.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

constexpr int MENU_SYNC_PERIOD_MS = 700;  // how often the page's menu state is read
constexpr int MENU_SYNC_DELAY_MS = 1000;  // first read, after the page has loaded

// A view option: the text on the menu and the value the page function takes.
using ViewOption = std::pair<std::string_view, std::string_view>;

inline constexpr ViewOption SORT_OPTS[] = {
    {"Custom (drag)", "custom"},
    {"Free space", "free"},
    {"Alerts first", "alert"},
    {"Name", "name"},
    {"Device", "device"},
    {"RF low\u2192high", "rf"},
    {"Battery low\u2192high", "batt"},
};
inline constexpr ViewOption SIZE_OPTS[] = {
    {"Small", "s"}, {"Medium", "m"}, {"Large", "l"}, {"Auto-fit (fill screen)", "a"}};

enum class ItemKind {
    Action,     // runs its script
    Radio,      // one of a view group (sort, size): checked when the page's value matches
    Toggle,     // checked when the page's menu state has its key true
    Separator,  // a line
    Submenu,    // opens `children`
    Exit,       // closes the window through the closing guard
};

struct MenuItem {
    std::string label;  // unique over the whole menu bar
    ItemKind kind = ItemKind::Action;
    std::string script;  // evaluated in the page (Action, Radio, Toggle)
    std::string group;   // Radio: "sort" or "size"
    std::string value;   // Radio: the option's value
    std::string key;     // Toggle: the key in the page's menu state
    std::string hint;    // shortcut shown at the right ("Ctrl+Shift+S"); display only
    std::vector<MenuItem> children;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

// Returns the menu bar: File, View, Settings, Help.
std::vector<Menu> build_menu_tree();

// Returns the shortcut hint for a menu text, or "" when it has none.
std::string_view hint_for(std::string_view label);

// Returns the page global a script calls ("toggleDemo" of "toggleDemo(!LAST.demo)",
// "appsdlg" of "appsdlg.showModal()"), or "" when it starts with something else.
std::string _script_global(std::string_view script);

// Returns `script` wrapped so that a page without the function it calls ignores the item
// instead of failing.
std::string _guarded(std::string_view script);

// What the page's menuState() reports.
struct MenuState {
    std::string sort;
    std::string size;
    bool demo = false;
    bool startupprompt = false;
    std::string file;  // path of the open show file, "" when none
    bool dirty = false;
    bool operator==(const MenuState&) const = default;
};

// Returns the state held by menuState()'s JSON text, or nothing when the text is not a JSON
// object or is an empty one. Missing or mistyped keys take their empty values.
std::optional<MenuState> _parse_menu_state(std::string_view text);

// True when the item shows a checkmark in `state` (Radio and Toggle items; others false).
bool _checked(const MenuItem& item, const MenuState& state);

// Returns the window title: "Quorvel v<version>", with the open show's file name and " – " in
// front, that name starred while the show has unsaved changes.
std::string _title_for(const MenuState& state);

// Keeps the menu in step with the page: returns the state to apply, or nothing when `text`
// holds no state or the same state as the last one applied (then nothing is redrawn).
class MenuSync {
public:
    std::optional<MenuState> next(std::string_view text);
    // Makes the next state apply even when it equals the last one.
    void forget() { last_.reset(); }

private:
    std::optional<MenuState> last_;
};

}  // namespace qv::desktop
