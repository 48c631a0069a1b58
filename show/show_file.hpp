// show/show_file.hpp: show files (".qvl": one JSON object with every photo stored once in a blob
// table), the open show file and its unsaved flag, new show, autosave and the start-up prompt.
//
// The desktop window's closing guard uses autosave(true), show_dirty(), current_file() and
// save_show_to(); the state API reports current_file() and the unsaved flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace qv::show {

constexpr int SHOW_FORMAT = 2;
// Show files larger than this are refused before they are read: 256 cards with a 200 KB photo
// each and twenty scenes make about 70 MB, and a show's photos are at most 3 MB each.
constexpr std::uintmax_t SHOW_FILE_MAX_BYTES = 256ull * 1024 * 1024;
constexpr int AUTOSAVE_EVERY_S = 30;
inline constexpr std::string_view NOT_A_SHOW = "not a Quorvel show file";
inline constexpr std::string_view COULD_NOT_WRITE = "could not write";
inline constexpr std::string_view UNTITLED_SHOW = "Untitled show";
// The file that keeps the show from just before a new show or an open replaced it.
inline constexpr std::string_view BEFORE_FILE_NAME = "Before new show.qvl";
inline constexpr std::string_view KEEP_FAILED =
    "the unsaved show could not be kept, so nothing was replaced: ";
inline constexpr std::string_view NOTHING_TO_RESTORE = "there is no earlier show to bring back";

// The outcome of a save or an open: ok, or the error text for the operator.
struct ShowResult {
    bool ok = false;
    std::string error;
};

// Shows, new show, open and autosave hold SCENE_LOCK for their whole run and STORE_LOCK only
// while they take or apply the stores: the show is taken with its photos frozen as hard links,
// then turned into text and written (one photo in memory at a time) while every screen goes on
// polling.

// Returns the show object of everything the host holds for this show.
Json export_show();

// Applies a show object: {"ok": true, "applied": {labels, colors, groups, photos, backups,
// scenes}} or {"ok": false, "error": "not a Quorvel show file"} (nothing changed). The file's
// photos replace the photo set whole. Bad photos and scenes inside are skipped.
Json import_show(const Json& show);

// Writes the show to `path` (through "<path>.tmp", flushed, then renamed): the path becomes the
// current file and the show is clean (unless it changed while being written). A path that is
// empty or does not end in ".qvl" is refused ("could not write"); a failed write answers its
// text and changes nothing.
ShowResult save_show_to(const std::filesystem::path& path);

// Reads the show at `path` (JSON nested at most JSON_MAX_DEPTH deep), keeps an unsaved show in
// before_path(), then applies it; on success it becomes the current file and the show is clean.
// A file that is missing, larger than SHOW_FILE_MAX_BYTES, not JSON or not a show changes
// nothing ("not a Quorvel show file", or the size refusal); so does a failure to keep the
// unsaved show.
ShowResult open_show_from(const std::filesystem::path& path);

// Keeps an unsaved show in before_path(), then clears the per-show data: annotations, photos,
// chat, scenes, the view's layout (size kept), the current scene and the current file. Fails,
// changing nothing, when the unsaved show could not be kept.
ShowResult new_show();

// Brings back the show kept in before_path() by the last new show or open, untitled and unsaved;
// an unsaved show it replaces takes its place in that file. Fails ("there is no earlier show to
// bring back", or as opening does) changing nothing.
ShowResult restore_before();

// Writes the autosave file when the static or chat revision moved since the last autosave (or
// always with `force`). Returns whether it wrote; a failure returns false. Never changes the
// current file or the unsaved flag.
bool autosave(bool force = false);

// Starts the background thread (once per process) that autosaves every 30 s; it also records an
// unsaved flag that was set without _mark_dirty within a second.
void start_autosave();

// The open show file, or nothing for an untitled show.
std::optional<std::filesystem::path> current_file();
// True while the open show has unsaved changes.
bool show_dirty();

// Writes "current_file.json" ({"path", "dirty"}); a failure is logged.
void _remember_file();
// Reads "current_file.json" once at start: an existing file becomes the current file with its
// stored flag; a vanished file that was dirty leaves an untitled, dirty show.
void _recall_file();

// The default shows folder ("shows" in the data folder here), the autosave file in it and the
// file keeping the show from before a new show or an open (never written by the autosave).
std::filesystem::path shows_default_dir();
std::filesystem::path autosave_path();
std::filesystem::path before_path();

// {"file", "dirty", "scenes", "labels", "autosave", "autosave_ts"}.
Json show_summary();

// The start-up prompt preference ("startup.json", default on; read once and cached).
bool load_startup();
void save_startup(bool on);
// Takes the show summary and decides whether the start-up prompt is pending (boot).
void init_startup_prompt();
// {"pending", "enabled", "name", "scenes", "labels", "dirty", "when"}; with `consume` the prompt
// is no longer pending afterwards.
Json _startup_payload(bool consume);
// Forgets the cached start-up preference and prompt (tests).
void forget_startup_for_test();

}  // namespace qv::show
