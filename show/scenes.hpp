// show/scenes.hpp: scenes: numbered, named captures of the card annotations, photos and the
// shared view, kept in the data folder's "snapshots" folder, with the current scene and the
// rule of who owns the scene set.
//
// Layout: "snapshots/index.json" (scene name -> {"slug", "ts", "hidden", "n"}, in scene-set
// order), one folder per scene named by its slug with "meta.json" and "photos/", "current.json"
// while a scene is current, and "_archive/<stamp>/" for archived sets. Every operation that
// changes files holds SCENE_LOCK for its whole run and STORE_LOCK only for the moments it reads
// or writes the host's stores; photo files are copied outside STORE_LOCK. Reads take no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "show/blobs.hpp"

namespace qv::show {

constexpr std::size_t SCENE_NAME_MAX_CHARS = 60;
constexpr std::size_t SCENE_SLUG_MAX_CHARS = 60;
constexpr long long SCENE_UNNUMBERED_SORT = 9999;  // where scenes_list puts a scene without n
constexpr std::size_t REORDER_BODY_MAX_BYTES = 200000;

// Serialises the file work of scenes and shows: scene folders, the photo folder swap, show
// files and the autosave. Re-entrant. Taken before STORE_LOCK, never while STORE_LOCK is held;
// no state poll takes it, so long photo copies run under it alone.
extern std::recursive_mutex SCENE_LOCK;

// The scene last recalled, followed or created by the console; both empty when none.
struct CurrentScene {
    std::optional<std::string> name;
    std::optional<long long> n;
    friend bool operator==(const CurrentScene&, const CurrentScene&) = default;
};

// Returns {"name": name or null, "n": n or null}.
Json to_json(const CurrentScene& scene);

// Returns the scene folder of the data folder (not created).
std::filesystem::path scenes_dir();

// Returns a requested scene name as stored: only letters and digits (any script), "_", " " and
// "-" kept, trimmed, cut to 60 characters. Empty means refused.
std::string _scene_name(std::string_view requested);

// Returns the index: scene name -> entry, in scene-set order. Entries whose slug could leave
// the scene folder are dropped. Empty when missing or unreadable.
Json list_snapshots();

// Captures the current annotations, photos and view as scene `name` (normalised): an existing
// scene keeps its number and folder, a new one gets the next number and a folder of its own.
// The new scene replaces the old one only once it is whole on disk. False for an empty name or
// a failed write (logged).
bool save_snapshot(std::string_view name);
// Re-captures an existing scene (number kept); false when there is none of that name.
bool update_snapshot(std::string_view name);
// Applies scene `name` to the annotations, photos and view and makes it current, leaving the
// show's unsaved flag as it was. The scene's photos are copied into a staging folder first and
// swapped in whole, so a crash leaves the old photo set or the new one. False (nothing changed)
// when it is not in the index or its meta.json is unreadable.
bool load_snapshot(std::string_view name);
// Removes a scene from the index, then its folder (only when no other scene uses that folder):
// a crash between the two leaves an unlisted folder, never a listed scene without one. Clears
// the current scene when it was this one. False when it is not in the index or the index could
// not be written (the scene stays).
bool delete_snapshot(std::string_view name);
// Renames a scene (it moves to the end of the order; slug, folder and number stay). False when
// `to` normalises to nothing, `name` is not in the index or `to` names another scene.
bool rename_snapshot(std::string_view name, std::string_view to);
// Numbers the scenes 1, 2, ... in the order of `order` followed by every other scene in index
// order; unknown names are skipped.
void renumber_snapshots(const std::vector<std::string>& order);
// Moves every scene folder into "_archive/<stamp>/" with a copy of the index, empties the
// index and clears the current scene. Returns the number of folders moved.
int archive_snapshots();

// Returns the scene set for a show file: one {"name", "meta", "photos"} per scene in index
// order; "photos" maps safe key -> ref(path of the photo) when `ref` is given, else base64 of
// the bytes. Scenes with an unreadable meta.json and unreadable photos are left out (logged).
Json export_scenes(const std::function<std::string(const std::filesystem::path&)>& ref);
// Replaces the whole scene set (archives and current scene included) with `scenes` from a show
// file; photo values resolve through `blobs` (decoded once each through `decoded` when given).
// Bad items and photos are skipped (logged). Returns the number of scenes imported.
int import_scenes(const Json& scenes, const Json& blobs, DecodedBlobs* decoded = nullptr);

// Replaces the photo folder's photos with a new set: `fill` writes the new JPEGs into an empty
// staging folder beside the photo folder (outside STORE_LOCK), each is stamped now (later than
// the photo it replaces, so every screen reloads it), and the staging folder is swapped in whole
// under STORE_LOCK: a crash leaves the old set or the new one. `before_swap`, when given, runs
// once the new set is whole, just before the swap. Raises the static revision. Throws when the
// set could not be replaced (the old one stays). Holds SCENE_LOCK.
void replace_photos(const std::function<void(const std::filesystem::path& staging)>& fill,
                    const std::function<void()>& before_swap = {});

// Removes what an interrupted photo swap or scene save left behind (start-up).
void clean_scene_leftovers();

// Returns the scenes for remote surfaces, sorted by number: {"n", "name", "active"}.
Json scenes_list();
// Returns "console", "streamdeck" or "manual" from the remote settings.
std::string scene_owner();
// Recalls by name, or by number when the name is empty. Returns the HTTP status (200, 403 when
// remote recall is off, 404 when there is no such scene, 500 when the recall failed) and the
// recalled name.
std::pair<int, std::string> remote_recall(std::optional<long long> num, std::string_view name);

// Returns the current scene.
CurrentScene current_scene();
// Sets the current scene and mirrors it in "current.json" (removed when no name). File errors
// are ignored.
void _set_current(std::optional<std::string> name, std::optional<long long> n);
// Restores the current scene from "current.json" when it is still in the index (start-up).
void load_current_scene();
// Returns the first scene (in index order) with number `n`.
std::optional<std::string> _scene_name_by_number(long long n);

}  // namespace qv::show
