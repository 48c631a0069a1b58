// server/show_routes.cpp: scenes, show files and the start-up prompt over HTTP.
#include "server/show_routes.hpp"

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "server/access.hpp"
#include "server/settings.hpp"
#include "show/file_dialog.hpp"
#include "show/scenes.hpp"
#include "show/show_file.hpp"

namespace qv::server {

namespace fs = std::filesystem;

namespace {

// Must equal the text show::scene_owner() returns while the console is in charge; every owner
// check below rests on this comparison.
constexpr std::string_view OWNER_CONSOLE = "console";
constexpr std::string_view REORDER_REFUSED =
    "the order must be JSON like {\"order\": [scene names]}";

bool _console_owns() { return show::scene_owner() == OWNER_CONSOLE; }

// The reply names the owner so that a client can tell this refusal from a failed action. The
// status is 403 unless the caller gives another; a remote recall uses 409.
Response _owner_refusal(Call& call, std::string_view error,
                        http::status status = http::status::forbidden) {
    return _json(call, Json{{"ok", 0}, {"owner", OWNER_CONSOLE}, {"error", error}}, status);
}

// The list is read after the action, so it already shows the change. It is sent after a failure
// too, which lets a screen correct an outdated list.
Response _with_index(Call& call, bool ok) {
    return _json(call, Json{{"ok", ok ? 1 : 0}, {"snapshots", show::list_snapshots()}});
}

// Asks for a show file through the native dialog on this computer.
std::optional<fs::path> _ask(show::DialogKind kind) {
    show::DialogRequest request;
    request.kind = kind;
    const std::optional<fs::path> file = show::current_file();
    // Starts beside the open show file. With no file, or one whose path has no directory part, it
    // starts in the default shows directory.
    request.start_dir =
        file && file->has_parent_path() ? file->parent_path() : show::shows_default_dir();
    if (file) request.default_name = file->filename().string();
    return show::native_file_dialog(request);
}

// The path is filled in only on success and is null otherwise, so a client cannot take a failed
// save for the current file.
Response _file_reply(Call& call, const show::ShowResult& result,
                     const std::optional<fs::path>& path) {
    return _json(call, Json{{"ok", result.ok ? 1 : 0},
                            {"path", result.ok && path ? Json(path->string()) : Json()},
                            {"error", result.error}});
}

// Closing the dialog is not an error: the reply has "cancelled" and no "error" text, and nothing
// has been opened or saved.
Response _cancelled(Call& call) { return _json(call, Json{{"ok", 0}, {"cancelled", 1}}); }

Response _save_as(Call& call) {
    const std::optional<fs::path> path = _ask(show::DialogKind::Save);
    if (!path) return _cancelled(call);
    return _file_reply(call, show::save_show_to(*path), *path);
}

// Reads an optional minus sign and decimal digits, with outer spaces ignored: " -12 " gives -12,
// while "+5", "1.5", "-" and an empty text give nothing.
std::optional<long long> _whole(std::string_view text) {
    text = trim(text);
    std::size_t i = text.starts_with('-') ? 1 : 0;
    // At most 15 characters, sign included, keeps the sum below far inside the range of long long,
    // so the loop needs no overflow check.
    if (i >= text.size() || text.size() > 15) return std::nullopt;
    long long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return text.starts_with('-') ? -n : n;
}

}  // namespace

Response route_snapshots(Call& call) {
    if (!_paired(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    return _json(call, Json{{"snapshots", show::list_snapshots()},
                            {"view", to_json(view_copy())},
                            {"current", show::to_json(show::current_scene())},
                            {"allow_remote", remote_copy().allow},
                            {"owner", show::scene_owner()}});
}

Response route_remote_scenes(Call& call) {
    return _json(call, Json{{"scenes", show::scenes_list()},
                            {"current", show::to_json(show::current_scene())},
                            {"allow_remote", remote_copy().allow}});
}

Response route_remote_current(Call& call) {
    return _json(call, show::to_json(show::current_scene()));
}

Response route_startup(Call& call) {
    // The prompt belongs to the computer running the server. Other machines are told nothing is
    // pending, and their request cannot consume it.
    if (!call.loopback) return _json(call, Json{{"pending", false}});
    // Any non-empty value consumes the prompt, "0" included; leave the parameter out to look
    // without consuming.
    return _json(call, show::_startup_payload(!call.q("consume").empty()));
}

Response route_snapshots_save(Call& call) {
    // The name is normalised first, so that the lookup below and the save use the same form.
    const std::string name = show::_scene_name(call.q("name"));
    // Under console ownership an existing scene may still be saved over; only a name not yet in
    // the list is refused.
    if (_console_owns() && !show::list_snapshots().contains(name)) {
        return _owner_refusal(call, "the console creates scenes");
    }
    return _with_index(call, show::save_snapshot(name));
}

// Returns the view after the recall, so the client that asked can redraw from this one reply. If
// the recall fails, that is the view as it stands.
Response route_snapshots_load(Call& call) {
    if (_console_owns()) return _owner_refusal(call, "recall from the console");
    const bool ok = show::load_snapshot(call.q("name"));
    return _json(call, Json{{"ok", ok ? 1 : 0}, {"view", to_json(view_copy())}});
}

Response route_snapshots_delete(Call& call) {
    if (_console_owns()) return _owner_refusal(call, "the console owns the scene set");
    return _with_index(call, show::delete_snapshot(call.q("name")));
}

Response route_snapshots_rename(Call& call) {
    return _with_index(call, show::rename_snapshot(call.q("name"), call.q("to")));
}

// Runs whoever owns the scenes, as the rename route does; neither asks _console_owns.
Response route_snapshots_update(Call& call) {
    return _with_index(call, show::update_snapshot(call.q("name")));
}

Response route_snapshots_reorder(Call& call) {
    if (_console_owns()) return _owner_refusal(call, "scene numbers follow the console");
    std::vector<std::string> order;  // missing, empty or oversized body: empty order
    const std::optional<std::string> body = call.body(show::REORDER_BODY_MAX_BYTES);
    if (body && !trim(*body).empty()) {
        // Text that is not JSON is refused, but valid JSON without an "order" list is treated like
        // an empty body and gives an empty order.
        const std::optional<Json> parsed = parse_json(*body);
        if (!parsed) {
            return _refuse(call, REORDER_REFUSED);
        }
        // The key is tested before it is read, since `parsed` is const and a missing key cannot be
        // added on access.
        if (parsed->is_object() && parsed->contains("order") && (*parsed)["order"].is_array()) {
            for (const Json& item : (*parsed)["order"]) {
                if (!item.is_string()) continue;  // only scene names count
                // Cut to the length limit of scene names, so an overlong entry can still match the
                // scene stored under its shortened name.
                order.push_back(cut_chars(item.get<std::string>(), show::SCENE_NAME_MAX_CHARS));
            }
        }
    }
    show::renumber_snapshots(order);
    return _with_index(call, true);
}

Response route_snapshots_archive(Call& call) {
    const int archived = show::archive_snapshots();
    return _json(call,
                 Json{{"ok", 1}, {"archived", archived}, {"snapshots", show::list_snapshots()}});
}

Response route_remote_recall(Call& call) {
    if (_console_owns()) {
        return _owner_refusal(call, "recall from the console", http::status::conflict);
    }
    // A missing or unreadable "n" arrives as no number, not as 0, and the name is passed beside
    // it. remote_recall settles which scene is meant and whether the recall is allowed.
    const auto [code, name] = show::remote_recall(_whole(call.q("n")), call.q("name"));
    // The code becomes the HTTP status unchanged, so remote_recall must return valid HTTP status
    // numbers.
    if (code != 200) return _status(call, static_cast<http::status>(code));
    return _json(
        call,
        Json{{"ok", 1}, {"recalled", name}, {"current", show::to_json(show::current_scene())}});
}

Response route_show_new(Call& call) {
    const show::ShowResult result = show::new_show();
    if (!result.ok) return _json(call, Json{{"ok", 0}, {"error", result.error}});
    return _json(call, Json{{"ok", 1}});
}

Response route_show_restore(Call& call) {
    // No path is passed, so "path" is null even when the restore succeeds.
    return _file_reply(call, show::restore_before(), std::nullopt);
}

Response route_show_open(Call& call) {
    const std::optional<fs::path> path = _ask(show::DialogKind::Open);
    if (!path) return _cancelled(call);
    return _file_reply(call, show::open_show_from(*path), *path);
}

Response route_show_save(Call& call) {
    const std::optional<fs::path> file = show::current_file();
    // A show that has no file yet is saved through the dialog, so a first Save acts as Save As and
    // can be cancelled.
    if (!file) return _save_as(call);
    return _file_reply(call, show::save_show_to(*file), *file);
}

Response route_show_saveas(Call& call) { return _save_as(call); }

Response route_startup_prompt(Call& call) {
    // Only this computer can change the setting. Other callers get the same reply with the value
    // as it stands, not an error.
    if (call.loopback) show::save_startup(call.q("on") == "1");
    return _json(call, Json{{"ok", true}, {"enabled", show::load_startup()}});
}

void boot_shows() {
    // Set before anything is loaded, so a change marked dirty during the steps below already
    // reaches the hook.
    set_dirty_hook(&show::_remember_file);
    try {
        // The steps share one try block: if one throws, the later ones are skipped and the failure
        // is logged.
        show::clean_scene_leftovers();
        show::_recall_file();
        show::load_current_scene();
        show::init_startup_prompt();
    } catch (...) {
        dbg("boot shows");
    }
    // Outside the try block, so autosave starts even when loading failed, and only after the
    // loading steps have ended.
    show::start_autosave();
}

}  // namespace qv::server
