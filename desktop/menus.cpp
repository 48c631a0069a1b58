// desktop/menus.cpp: the menu tree, the page's menu state and the window title.
#include "desktop/menus.hpp"

#include <cctype>
#include <span>

#include "base/json.hpp"
#include "base/version.hpp"

namespace qv::desktop {

namespace {

// The labels must match those in build_menu_tree to the letter, ellipsis character included. A
// label that differs gets no hint, and nothing reports it.
constexpr std::pair<std::string_view, std::string_view> HINTS[] = {
    {"Sort", "S"},
    {"Card size", "Z"},
    {"Demo mode", "D"},
    {"Keyboard shortcuts", "?"},
    {"New show", "Ctrl+N"},
    {"Open\u2026", "Ctrl+O"},
    {"Save", "Ctrl+S"},
    {"Save As\u2026", "Ctrl+Shift+S"},
    {"Print channel sheet\u2026", "Ctrl+P"},
};

MenuItem _action(std::string label, std::string script) {
    MenuItem item{.label = std::move(label), .script = std::move(script)};
    // Reads item.label and not `label`, which was moved from in the line above.
    item.hint = std::string(hint_for(item.label));
    return item;
}

MenuItem _separator() { return MenuItem{.kind = ItemKind::Separator}; }

// The group name ties the entries to a field of MenuState in _checked. The hint belongs to the
// submenu itself, not to its entries.
MenuItem _view_group(std::string label, std::string_view group, std::string_view fn,
                     std::span<const ViewOption> options) {
    MenuItem sub{.label = std::move(label), .kind = ItemKind::Submenu};
    sub.hint = std::string(hint_for(sub.label));
    for (const auto& [text, value] : options) {
        // With fn "setSort" and a value "x" the script is "setSort('x')". The value goes between
        // the quotes unescaped, so option values must hold no quote or backslash.
        sub.children.push_back(
            MenuItem{.label = std::string(text),
                     .kind = ItemKind::Radio,
                     .script = std::string(fn) + "('" + std::string(value) + "')",
                     .group = std::string(group),
                     .value = std::string(value)});
    }
    return sub;
}

// The key must be one that _checked knows, "demo" or "startupprompt"; with another key the item
// would never show as checked.
MenuItem _toggle(std::string label, std::string key, std::string script) {
    MenuItem item{.label = std::move(label),
                  .kind = ItemKind::Toggle,
                  .script = std::move(script),
                  .key = std::move(key)};
    item.hint = std::string(hint_for(item.label));
    return item;
}

}  // namespace

std::string_view hint_for(std::string_view label) {
    for (const auto& [text, hint] : HINTS) {
        if (text == label) return hint;
    }
    // An empty view means no hint. Other results point into HINTS, which lives as long as the
    // program.
    return {};
}

std::vector<Menu> build_menu_tree() {
    std::vector<Menu> menus;
    menus.push_back(Menu{"File",
                         {
                             _action("New show", "fileNew()"),
                             _action("Open\u2026", "fileOp('/show/open')"),
                             _action("Save", "fileOp('/show/save')"),
                             _action("Save As\u2026", "fileOp('/show/saveas')"),
                             _action("Bring back the previous show", "fileRestore()"),
                             _separator(),
                             _action("Export timeline (CSV)\u2026", "exportCsv()"),
                             _action("Print channel sheet\u2026", "printSheet()"),
                             _separator(),
                             MenuItem{.label = "Exit", .kind = ItemKind::Exit},
                         }});
    menus.push_back(Menu{"View",
                         {
                             _view_group("Sort", "sort", "setSort", SORT_OPTS),
                             _view_group("Card size", "size", "setSize", SIZE_OPTS),
                             _separator(),
                             _action("Hidden cards\u2026", "openHidden()"),
                             _separator(),
                             _action("Event log\u2026", "openEventLog()"),
                         }});
    // The toggle scripts are plain text, so an expression such as !LAST.demo is worked out when
    // the script runs, not when the tree is built.
    menus.push_back(Menu{"Settings",
                         {
                             _toggle("Demo mode", "demo", "toggleDemo(!LAST.demo)"),
                             _toggle("Ask to reload last show", "startupprompt",
                                     "setStartupPrompt(!LAST.startup_prompt)"),
                             _separator(),
                             _action("Sennheiser and G3\u2026", "openSenn()"),
                             _action("Paired apps\u2026", "appsdlg.showModal()"),
                         }});
    menus.push_back(Menu{"Help",
                         {
                             _action("User Guide", "openDoc('guide')"),
                             _action("Keyboard shortcuts", "openKeys()"),
                             _action("Report a problem\u2026", "probdlg.showModal()"),
                             _action("Privacy Policy", "openDoc('privacy')"),
                             _action("License (EULA)", "openDoc('eula')"),
                             _separator(),
                             _action("About Quorvel", "openAbout()"),
                         }});
    return menus;
}

// Returns the leading identifier of a script: "fileOp('/show/open')" gives "fileOp" and
// "appsdlg.showModal()" gives "appsdlg". A script that is empty or starts with a digit or another
// sign gives an empty string.
std::string _script_global(std::string_view script) {
    std::size_t end = 0;
    // The cast is needed because isalnum is undefined for negative char values, which bytes
    // outside ASCII can have.
    while (end < script.size() &&
           (std::isalnum(static_cast<unsigned char>(script[end])) != 0 || script[end] == '_')) {
        ++end;
    }
    if (end == 0 || std::isdigit(static_cast<unsigned char>(script[0])) != 0) return {};
    return std::string(script.substr(0, end));
}

// Turns "fileNew()" into "try { fileNew(); } catch (e) {}", so an exception the script throws
// while it runs is swallowed.
std::string _guarded(std::string_view script) {
    return "try { " + std::string(script) + "; } catch (e) {}";
}

std::optional<MenuState> _parse_menu_state(std::string_view text) {
    const Json j = parse_json(text).value_or(Json());
    // Text that does not parse, a value that is not an object and an empty object all count as no
    // state at all.
    if (!j.is_object() || j.empty()) return std::nullopt;
    MenuState state;
    // A key that is absent or of the wrong type leaves the member at its MenuState default, so one
    // bad field does not discard the others.
    const auto text_of = [&](const char* key, std::string& out) {
        if (const auto it = j.find(key); it != j.end() && it->is_string())
            out = it->get<std::string>();
    };
    const auto flag_of = [&](const char* key, bool& out) {
        if (const auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
    };
    text_of("sort", state.sort);
    text_of("size", state.size);
    flag_of("demo", state.demo);
    flag_of("startupprompt", state.startupprompt);
    text_of("file", state.file);
    flag_of("dirty", state.dirty);
    return state;
}

bool _checked(const MenuItem& item, const MenuState& state) {
    if (item.kind == ItemKind::Radio) {
        // Each group other than "sort" is compared with the size, so a third radio group would
        // need a branch of its own here.
        return item.value == (item.group == "sort" ? state.sort : state.size);
    }
    if (item.kind == ItemKind::Toggle) {
        if (item.key == "demo") return state.demo;
        if (item.key == "startupprompt") return state.startupprompt;
    }
    return false;
}

// With the file "C:\shows\gala" and unsaved changes, the title is "*gala", a dash, then "Quorvel
// v" and the version. Without a file only the program part remains, even when `dirty` is set.
std::string _title_for(const MenuState& state) {
    std::string title = "Quorvel v" + std::string(VERSION);
    if (state.file.empty()) return title;
    std::string path = state.file;
    // Backslashes become slashes first, so that one search for the last slash handles both path
    // styles.
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string name =
        path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (state.dirty) name = "*" + name;
    return name + " \u2013 " + title;
}

std::optional<MenuState> MenuSync::next(std::string_view text) {
    std::optional<MenuState> state = _parse_menu_state(text);
    // Unreadable text leaves last_ as it was, so if the same state arrives again afterwards it
    // still counts as unchanged.
    if (!state || state == last_) return std::nullopt;
    last_ = state;
    return state;
}

}  // namespace qv::desktop
