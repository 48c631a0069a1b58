// desktop/window_gtk.cpp: the window on GTK 3 with WebKitGTK: web view, menu bar, menu sync,
// closing guard and saved frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "desktop/geometry.hpp"
#include "desktop/launcher.hpp"
#include "desktop/menus.hpp"
#include "desktop/window.hpp"
#include "desktop/window_internal.hpp"
#include "platform/firewall.hpp"
#include "server/icon.hpp"

namespace qv::desktop {

namespace fs = std::filesystem;

// Builds a single GTK window with a menu bar above a web view and keeps the two in step while the
// GTK loop runs. Callbacks reach the window through this pointer, so run_window sets it before it
// builds any widget. State comes in on a timer: _sync_tick evaluates menuState() in the page,
// MenuSync drops repeats and _apply_state sets checkmarks and title. Clicks go out through
// _on_item, which runs the item's script in the page. A close request passes _on_delete, which can
// refuse it; otherwise _on_destroy stops the timer and ends the loop.
Window* W = nullptr;

namespace {

// The test driver, or none: set before the UI loop starts, read on the UI thread.
WindowDriver DRIVER;

// --- scripts ---------------------------------------------------------------------------------

void _eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the callback that _eval put on the heap, so it is freed on both the error and the
    // success path.
    std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Null means the evaluation gave no value, for example because the script threw. The message
    // is copied first because g_error_free releases it.
    if (value == nullptr) {
        const std::string text = error != nullptr ? error->message : "failed";
        if (error != nullptr) g_error_free(error);
        (*done)(std::nullopt, text);
        return;
    }
    // The conversion returns a newly allocated string, so it is copied and freed here, and the
    // value's reference is dropped before the callback runs.
    gchar* text = jsc_value_to_string(value);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    (*done)(std::move(out), {});
}

}  // namespace

// The callback outlives this call, so a heap copy travels as user data until _eval_finished
// deletes it. The length -1 tells WebKit that the script ends at its terminating zero.
void _eval(const std::string& script, EvalDone done) {
    webkit_web_view_evaluate_javascript(W->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        _eval_finished, new EvalDone(std::move(done)));
}

namespace {

// --- menus -----------------------------------------------------------------------------------

void _apply_state(const MenuState& state) {
    // Kept for _on_item, which restores a clicked checkmark from it.
    W->state = state;
    // Changing a check item emits "activate", the same signal as a click. Without this flag, demo
    // turning true in the page would set its checkmark, run the item's script and switch demo
    // back.
    W->applying = true;
    for (const ItemRef& ref : W->items) {
        // _add_items creates check widgets for these two kinds only, so the cast below would be
        // wrong for the others.
        if (ref.def->kind != ItemKind::Radio && ref.def->kind != ItemKind::Toggle) continue;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(ref.widget), _checked(*ref.def, state));
    }
    W->applying = false;
    const std::string title = _title_for(state);
    const gchar* now = gtk_window_get_title(GTK_WINDOW(W->window));
    if (now == nullptr || title != now) gtk_window_set_title(GTK_WINDOW(W->window), title.c_str());
}

gboolean _sync_tick(gpointer) {
    // The question asked while closing runs its own loop, in which this timer still fires. The
    // tick is skipped but the timer kept, so the sync resumes after a Cancel.
    if (W->closing.load()) return G_SOURCE_CONTINUE;
    // A page without menuState answers with an empty text, which is not a JSON object and so
    // yields no state. The answer arrives after this function has returned.
    _eval("typeof menuState === 'function' ? String(menuState()) : ''",
          [](std::optional<std::string> text, const std::string&) {
              if (!text) return;  // the page is between loads
              try {
                  // An exception must not leave this lambda, because its caller was itself called
                  // from GLib's C code.
                  if (std::optional<MenuState> state = W->sync.next(*text)) _apply_state(*state);
              } catch (...) {
                  _logcrash("menu_sync", std::current_exception());
              }
          });
    return G_SOURCE_CONTINUE;
}

gboolean _sync_start(gpointer) {
    _sync_tick(nullptr);
    // Overwrites the id of the one-shot delay, which ends by returning G_SOURCE_REMOVE. With 1000
    // and 700 ms, the reads come about 1000, 1700 and 2400 ms after the load.
    W->sync_source = g_timeout_add(MENU_SYNC_PERIOD_MS, _sync_tick, nullptr);
    return G_SOURCE_REMOVE;
}

// Greys out the items whose page function this page does not offer.
void _check_offered() {
    // Builds a JavaScript array literal: toggleDemo and appsdlg give ['toggleDemo','appsdlg']. A
    // length above 1 means a name already follows the bracket, so a comma is needed.
    std::string names = "[";
    for (const ItemRef& ref : W->items) {
        if (ref.global.empty()) continue;
        names += (names.size() > 1 ? ",'" : "'") + ref.global + "'";
    }
    names += "]";
    _eval("JSON.stringify(" + names + ".map(n => typeof window[n] !== 'undefined'))",
          [](std::optional<std::string> text, const std::string&) {
              if (!text) return;
              // Text that does not parse becomes a null value and fails the array test, which
              // leaves the items as they were.
              const Json offered = parse_json(*text).value_or(Json());
              if (!offered.is_array()) return;
              std::size_t i = 0;
              // The answers carry no names, only positions, so this walk must skip exactly the
              // items skipped when the list was built.
              for (const ItemRef& ref : W->items) {
                  if (ref.global.empty()) continue;
                  const bool on =
                      i < offered.size() && offered[i].is_boolean() && offered[i].get<bool>();
                  // Sets both directions, so an item greyed by one page comes back when a later
                  // load offers its function.
                  gtk_widget_set_sensitive(ref.widget, on);
                  ++i;
              }
          });
}

void _on_item(GtkMenuItem* widget, gpointer data) {
    // Reached by set_active calls as well as by clicks; only clicks may go on to run a script.
    if (W->applying) return;
    const MenuItem& item = *static_cast<const MenuItem*>(data);
    _trace("menu " + item.label);
    if (item.kind == ItemKind::Exit) {
        // Sends a delete event, so _on_delete still runs. Destroying the widget directly would
        // bypass it.
        gtk_window_close(GTK_WINDOW(W->window));
        return;
    }
    if (item.kind == ItemKind::Radio || item.kind == ItemKind::Toggle) {
        // The click flipped the checkmark here; the page's state decides what it shows.
        W->applying = true;
        // Until a first state has been applied there is nothing to compare with, so the item shows
        // unchecked.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget),
                                       W->state ? _checked(item, *W->state) : false);
        W->applying = false;
        // If the page ends up in the same state as before, MenuSync would otherwise drop the next
        // read as a repeat.
        W->sync.forget();
    }
    // No completion callback is passed, so the script's result and any error are ignored.
    webkit_web_view_evaluate_javascript(W->view, _guarded(item.script).c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Turns "Ctrl+Shift+S" into "<Control><Shift>s", the form GTK parses. It only changes what the
// label shows; no key is bound to the item here.
void _set_hint(GtkWidget* widget, std::string_view hint) {
    if (hint.empty()) return;
    std::string accel;
    std::string rest(hint);
    for (const auto& [word, mod] : {std::pair{"Ctrl+", "<Control>"}, {"Shift+", "<Shift>"}}) {
        if (const std::size_t at = rest.find(word); at != std::string::npos) {
            accel += mod;
            rest.erase(at, std::string_view(word).size());
        }
    }
    // The parser knows the question mark by its key name. Otherwise only the first remaining
    // character is used, so a hint must end in a single-character key.
    accel +=
        rest == "?"
            ? "question"
            : std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0]))));
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    // The parser leaves the key at 0 when it can't read the text; the item then shows no hint.
    if (key != 0 && GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
}

// Calls itself for submenus. The items must belong to W->menus, since their addresses are kept in
// the signal data and in W->items.
void _add_items(GtkWidget* shell, const std::vector<MenuItem>& items, const std::string& prefix) {
    for (const MenuItem& item : items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case ItemKind::Separator:
                // Separators get no entry in W->items, so they can't be found by path, greyed out
                // or checked.
                gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
                continue;
            case ItemKind::Radio:
            case ItemKind::Toggle:
                widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                // This changes the look only. GTK groups nothing, so _apply_state has to clear the
                // old option as well as check the new one.
                gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget),
                                                      item.kind == ItemKind::Radio);
                break;
            default:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
        }
        // The path grows with the nesting: "View" becomes "View/Card size", then "View/Card
        // size/Large".
        const std::string path = prefix + "/" + item.label;
        _set_hint(widget, item.hint);
        if (item.kind == ItemKind::Submenu) {
            GtkWidget* sub = gtk_menu_new();
            _add_items(sub, item.children, path);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        } else {
            // Submenu items stay unconnected because GTK activates them too when they open. The
            // cast only satisfies the untyped pointer; _on_item reads the item as const.
            g_signal_connect(widget, "activate", G_CALLBACK(_on_item),
                             const_cast<MenuItem*>(&item));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        W->items.push_back(ItemRef{widget, &item, path, _script_global(item.script)});
    }
}

// W->menus must be filled before this runs. Each title starts the paths below it but gets no entry
// of its own in W->items.
GtkWidget* _menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const Menu& menu : W->menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
        GtkWidget* sub = gtk_menu_new();
        _add_items(sub, menu.items, menu.title);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

}  // namespace

// A bare menu title such as "View" finds nothing. The returned pointer leads into W->items and
// would dangle if that vector grew.
const ItemRef* _find_item(std::string_view path) {
    for (const ItemRef& ref : W->items) {
        if (ref.path == path) return &ref;
    }
    return nullptr;
}

namespace {

// --- frame and closing -----------------------------------------------------------------------

std::vector<Screen> _screens() {
    std::vector<Screen> screens;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return screens;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        // This is the monitor's full area, including the space that panels or docks take up.
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        screens.push_back(Screen{area.x, area.y, area.width, area.height});
    }
    return screens;
}

gboolean _on_configure(GtkWidget*, GdkEvent*, gpointer) {
    // Skipping the maximised size keeps the last normal frame, so a window closed while maximised
    // can later return to its former size.
    if (!W->maximized) {
        gtk_window_get_position(GTK_WINDOW(W->window), &W->restore.x, &W->restore.y);
        gtk_window_get_size(GTK_WINDOW(W->window), &W->restore.width, &W->restore.height);
    }
    return FALSE;
}

gboolean _on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    W->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

void _save_frame() {
    Frame frame = W->restore;
    frame.maximized = W->maximized;
    // Creating the folder or writing the store may throw; _on_delete catches that and goes on
    // closing.
    fs::create_directories(W->options.frame_path.parent_path());
    write_store(W->options.frame_path, frame_json(frame));
}

// The closing guard: runs when the window is asked to close; TRUE keeps it open.
gboolean _on_delete(GtkWidget*, GdkEvent*, gpointer) {
    // Set before any work, so menu reads stop before a dialog can start a nested loop.
    W->closing.store(true);
    _trace("closing");
    // The frame has its own try block, so a failure to save it does not skip the autosave and the
    // question.
    try {
        _save_frame();
    } catch (...) {
        _logcrash("closing_guard.frame", std::current_exception());
    }
    try {
        // The autosave comes first, and the unsaved flag is read only after it. Save and Discard
        // both let the window close; writing the show on Save is the hook's task.
        if (W->options.hooks.autosave) W->options.hooks.autosave();
        if (DIRTY.load() && W->options.hooks.ask_unsaved &&
            W->options.hooks.ask_unsaved() == CloseAnswer::Cancel) {
            W->closing.store(false);
            return TRUE;
        }
    } catch (...) {
        _logcrash("closing_guard", std::current_exception());
    }
    // FALSE lets GTK destroy the window, which leads to _on_destroy. Caught exceptions end here
    // too, so a failing hook can't hold the window open.
    return FALSE;
}

void _on_destroy(GtkWidget*, gpointer) {
    // A tick after this point would evaluate a script in a destroyed view. The id may belong to
    // the first delay or to the periodic timer; both are removed the same way.
    if (W->sync_source != 0) g_source_remove(W->sync_source);
    W->sync_source = 0;
    gtk_main_quit();
}

// --- page events -----------------------------------------------------------------------------

void _on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // The signal also fires for earlier stages of a load, when the page's functions may not exist
    // yet.
    if (event != WEBKIT_LOAD_FINISHED) return;
    _trace("loaded");
    W->loaded = true;
    _check_offered();
    // The delay's own source id is kept until the periodic one replaces it, so a second load
    // inside the delay starts no second timer.
    if (W->sync_source == 0)
        W->sync_source = g_timeout_add(MENU_SYNC_DELAY_MS, _sync_start, nullptr);
    if (DRIVER.loaded) DRIVER.loaded();
}

// A page link that leaves the server opens in the system's browser, not inside the window.
gboolean _on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    // Covers links that ask for a new window. For other decisions FALSE leaves WebKit's default
    // handling in place.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr)
        gtk_show_uri_on_window(GTK_WINDOW(W->window), uri, GDK_CURRENT_TIME, nullptr);
    // Ignoring the request keeps WebKit from opening a window, and TRUE tells it that the decision
    // has been made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// --- firewall question -----------------------------------------------------------------------

gboolean _ask_firewall(gpointer data) {
    // Takes ownership of the text that _firewall_prompt allocated for this call.
    std::unique_ptr<std::string> text(static_cast<std::string*>(data));
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(W->window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_YES_NO, "%s", text->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (answer == GTK_RESPONSE_YES) {
        // Runs apart from the UI thread so the window stays responsive. The catch is needed
        // because an exception leaving a thread ends the process.
        std::thread([] {
            try {
                (void)platform::firewall_fix();
            } catch (...) {
                _logcrash("firewall_prompt", std::current_exception());
            }
        }).detach();
    }
    return G_SOURCE_REMOVE;
}

void _firewall_prompt() noexcept {
    try {
        std::this_thread::sleep_for(std::chrono::seconds(platform::FIREWALL_PROMPT_DELAY_S));
        if (std::optional<std::string> text =
                platform::_fw_prompt_text(platform::firewall_state(false))) {
            // This runs on a worker thread, where GTK must not be used. g_idle_add may be called
            // from any thread and hands the question to the UI loop.
            g_idle_add(_ask_firewall, new std::string(std::move(*text)));
        }
    } catch (...) {
        _logcrash("firewall_prompt", std::current_exception());
    }
}

void _set_icon() {
    const std::string& png = server::icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns the pixbuf and the window takes its own reference, so releasing the
        // loader below does not lose the icon. If decoding fails, no icon is set.
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
            gtk_window_set_icon(GTK_WINDOW(W->window), icon);
        }
    }
    g_object_unref(loader);
}

}  // namespace

void set_window_driver(WindowDriver driver) { DRIVER = driver; }

CloseAnswer ask_save_changes(const std::string& name) {
    GtkWidget* dialog = gtk_message_dialog_new(
        W != nullptr ? GTK_WINDOW(W->window) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "Save changes to %s before quitting?", name.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quorvel");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Do_n't Save", GTK_RESPONSE_REJECT, "_Cancel",
                           GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (answer == GTK_RESPONSE_ACCEPT) return CloseAnswer::Save;
    if (answer == GTK_RESPONSE_REJECT) return CloseAnswer::Discard;
    // Escape or closing the dialog gives another response code and counts as Cancel, so dismissing
    // the question never discards changes.
    return CloseAnswer::Cancel;
}

int run_window(const WindowOptions& options, const std::function<void()>& on_shown) {
    // Must come before other GTK calls. Unlike gtk_init, it reports a missing display instead of
    // ending the program.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "\n  Quorvel can't open its window: no display.\n\n");
        return 1;
    }
    static Window window;  // lives until the process ends
    W = &window;
    W->options = options;
    W->menus = build_menu_tree();

    W->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(W->window), options.title.c_str());
    _set_icon();
    const std::optional<Frame> saved = saved_frame(options.frame_path, _screens());
    const Frame frame = saved.value_or(Frame{});
    // Seeds the normal frame, so closing before any configure event still saves usable values,
    // even if the window starts maximised.
    W->restore = frame;
    gtk_window_set_default_size(GTK_WINDOW(W->window), frame.width, frame.height);
    // Without a saved frame the window manager chooses the position.
    if (saved) gtk_window_move(GTK_WINDOW(W->window), frame.x, frame.y);
    if (frame.maximized) gtk_window_maximize(GTK_WINDOW(W->window));
    _trace(saved ? "saved frame" : "default frame");

    std::error_code ec;
    // The error code form does not throw, so a folder that can't be created does not stop the
    // start.
    fs::create_directories(options.storage_dir, ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options.storage_dir.c_str(), "base-cache-directory",
        (options.storage_dir / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    const gchar* const* languages = g_get_language_names();
    const std::string_view first = languages[0] != nullptr ? languages[0] : "C";
    // "C.UTF-8" matches by its prefix and gets the fallback, while "de_DE.UTF-8" is left to
    // WebKit.
    if (first == "C" || first.starts_with("C.") || first == "POSIX") {
        // No locale chosen: the page's dates and numbers need a real language tag.
        const gchar* fallback[] = {"en-US", nullptr};
        webkit_web_context_set_preferred_languages(context, fallback);
    }
    W->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GdkRGBA background{};
    gdk_rgba_parse(&background, BACKGROUND);
    webkit_web_view_set_background_color(W->view, &background);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), _menu_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(W->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(W->window), box);

    // Connected before the load and before showing, so the first load and frame events are not
    // missed.
    g_signal_connect(W->window, "delete-event", G_CALLBACK(_on_delete), nullptr);
    g_signal_connect(W->window, "destroy", G_CALLBACK(_on_destroy), nullptr);
    g_signal_connect(W->window, "configure-event", G_CALLBACK(_on_configure), nullptr);
    g_signal_connect(W->window, "window-state-event", G_CALLBACK(_on_window_state), nullptr);
    g_signal_connect(W->view, "load-changed", G_CALLBACK(_on_load_changed), nullptr);
    g_signal_connect(W->view, "decide-policy", G_CALLBACK(_on_decide_policy), nullptr);

    webkit_web_view_load_uri(W->view, options.url.c_str());
    gtk_widget_show_all(W->window);
    _trace("window shown");
    if (on_shown) on_shown();
    if (platform::firewall_applies()) std::thread(_firewall_prompt).detach();
    if (DRIVER.start) DRIVER.start();
    // Blocks until _on_destroy quits the loop.
    gtk_main();
    return 0;
}

}  // namespace qv::desktop
