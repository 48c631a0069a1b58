// show/scenes.cpp: the scene folder, scene numbering, recall and the current scene.
#include "show/scenes.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "backends/levels.hpp"
#include "base/changes.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/host_settings.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "show/annotations.hpp"
#include "show/blobs.hpp"
#include "show/photos.hpp"
#include "show/show_file.hpp"

namespace qv::show {

namespace fs = std::filesystem;

std::recursive_mutex SCENE_LOCK;

namespace {

constexpr std::string_view ARCHIVE_FOLDER = "_archive";
constexpr std::string_view STAGE_SUFFIX = ".new";  // a scene being written
constexpr std::string_view OLD_SUFFIX = ".old";    // the scene it replaces, until it is whole

std::mutex current_lock_;
// Guarded by current_lock_.
CurrentScene CURRENT_SCENE;

fs::path _index_path() { return scenes_dir() / "index.json"; }
fs::path _current_path() { return scenes_dir() / "current.json"; }

// True for a folder name this code may make, read and delete: a safe key (letters, digits and
// "_" only, so never "." or "/"), not the archive folder.
bool _slug_ok(std::string_view slug) {
    return !slug.empty() && slug.size() <= 4 * SCENE_SLUG_MAX_CHARS && safe_key(slug) == slug &&
           slug != ARCHIVE_FOLDER;
}

// Scene numbers a file or an index may carry: far beyond any show, far from overflowing when
// the next number is counted on from the highest.
constexpr long long SCENE_N_LIMIT = 1'000'000'000;

// Returns a scene number written in a file or index; nothing for anything else, or one out of
// range, which then counts as unnumbered.
std::optional<long long> _int(const Json& value) {
    std::optional<long long> n;
    if (value.is_number_integer()) n = value.get<long long>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(SCENE_N_LIMIT)) n = static_cast<long long>(u);
    }
    if (n && (*n > SCENE_N_LIMIT || *n < -SCENE_N_LIMIT)) return std::nullopt;
    return n;
}

// Appends a member to a JSON object whose keys the caller keeps unique: an ordered object's own
// insert searches every key first, which makes an index of n scenes cost n squared to build.
void _append(Json& object, std::string key, Json value) {
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        object.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

long long _entry_n(const Json& entry) { return _int(entry.value("n", Json())).value_or(0); }

long long _next_number(const Json& index) {
    long long top = 0;
    for (const auto& [name, entry] : index.items()) top = std::max(top, _entry_n(entry));
    return top + 1;
}

void _write_index(const Json& index) {
    fs::create_directories(scenes_dir());
    write_store(_index_path(), index);
    _changed();  // once the new index is in place
}

fs::path _with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Returns the folder holding scene `slug`: its own, or the copy it was being replaced from when
// a crash came between the two renames.
fs::path _folder(const std::string& slug) {
    const fs::path dir = scenes_dir() / slug;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        const fs::path old = _with_suffix(dir, OLD_SUFFIX);
        if (fs::exists(old, ec)) return old;
    }
    return dir;
}

// Hands out folder names for new scenes, each of its own: the safe key of the name (cut to 60
// characters; "snapshot" when empty), with "_2", "_3", ... added while another scene, or any
// folder on disk, has it already. Remembers where the search for each base name stopped, so
// naming n scenes that share a base costs n steps in all, not n squared.
class SlugMaker {
public:
    explicit SlugMaker(const Json& index) {
        for (const auto& [other, entry] : index.items()) used_.insert(entry.value("slug", ""));
    }
    std::string make(const std::string& name) {
        std::string base = cut_chars(safe_key(name), SCENE_SLUG_MAX_CHARS);
        if (base.empty()) base = "snapshot";
        std::string slug = base;
        long long& next = next_[base];
        if (next < 2) next = 2;
        while (_taken(slug)) {
            const std::string tail = "_" + std::to_string(next++);
            slug = cut_chars(base, SCENE_SLUG_MAX_CHARS - tail.size()) + tail;
        }
        used_.insert(slug);
        return slug;
    }

private:
    bool _taken(const std::string& slug) const {
        std::error_code ec;
        return used_.count(slug) > 0 || slug == ARCHIVE_FOLDER ||
               fs::exists(scenes_dir() / slug, ec) ||
               fs::exists(_with_suffix(scenes_dir() / slug, OLD_SUFFIX), ec);
    }
    std::set<std::string> used_;
    std::unordered_map<std::string, long long> next_;
};

// Puts folder `stage` in place of `target` in one step where the file system can exchange two
// names; `stage` then holds what `target` held (nothing when there was no `target`). Elsewhere
// two renames, and a crash between them leaves "<target>.old", which start-up puts back.
void _exchange(const fs::path& stage, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::rename(stage, target);
        return;
    }
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw std::system_error(errno, std::generic_category(), "exchange");
    }
    const fs::path old = _with_suffix(target, OLD_SUFFIX);
    fs::remove_all(old);
    fs::rename(target, old);
    fs::rename(stage, target);
    fs::rename(old, stage);
}

std::vector<fs::path> _jpegs(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string stem = p.stem().string();
        if (p.extension() == ".jpg" && it->is_regular_file(ec) && _slug_ok(stem)) {
            out.push_back(p);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Writes scene `name` whole into a staging folder, then puts it in place of the scene's folder:
// a crash leaves the old scene or the new one. The stores and the photos are taken at one moment
// under STORE_LOCK, the photos as hard links (a photo file is only ever replaced whole, never
// written in place), so the lock is held for a few file-system calls, not for copying photos.
// Returns the number of hidden cards captured. Under SCENE_LOCK.
long long _capture(const std::string& name, const std::string& slug, long long n) {
    const fs::path dir = scenes_dir() / slug;
    const fs::path stage = _with_suffix(dir, STAGE_SUFFIX);
    const fs::path old = _with_suffix(dir, OLD_SUFFIX);
    fs::remove_all(stage);
    fs::create_directories(stage / "photos");
    Json meta;
    std::vector<fs::path> to_copy;  // photos that could not be linked
    {
        const std::scoped_lock hold(STORE_LOCK);
        const qv::View view = qv::view_copy();
        meta = {
            {"name", name},
            {"labels", load_labels()},
            {"colors", load_colors()},
            {"groups", load_groups()},
            {"consolech", load_consolech()},
            {"iemlinks", load_iemlinks()},
            {"hidden", view.hidden},
            {"order", view.order},
            {"size", view.size.empty() ? "m" : view.size},
            {"sortMode", view.sort_mode.empty() ? "custom" : view.sort_mode},
            {"free", view.free.is_object() ? view.free : Json::object()},
            {"ts", epoch_seconds()},
            {"n", n},
        };
        for (const fs::path& photo : _jpegs(photos_dir())) {
            std::error_code ec;
            fs::create_hard_link(photo, stage / "photos" / photo.filename(), ec);
            if (ec) to_copy.push_back(photo);
        }
    }
    for (const fs::path& photo : to_copy) {
        try {
            const fs::path target = stage / "photos" / photo.filename();
            write_bytes(target, read_file(photo), /*sync=*/false);
            fs::last_write_time(target, fs::last_write_time(photo));
        } catch (...) {
            dbg("scene photo");  // the other photos are still captured
        }
    }
    write_file_atomic(stage / "meta.json", json_ascii(meta), /*sync=*/false);
    sync_folder(stage);
    std::error_code ec;
    if (!fs::exists(dir, ec) && fs::exists(old, ec)) fs::rename(old, dir);  // after a crash
    fs::remove_all(old, ec);
    _exchange(stage, dir);
    fs::remove_all(stage, ec);
    return static_cast<long long>(meta["hidden"].size());
}

bool _save(const std::string& name, bool must_exist) {
    const std::scoped_lock work(SCENE_LOCK);
    try {
        Json index = list_snapshots();
        const auto it = index.find(name);
        if (it == index.end() && must_exist) return false;
        const bool known = it != index.end();
        const std::string slug =
            known ? it->at("slug").get<std::string>() : SlugMaker(index).make(name);
        const long long n = known ? _entry_n(*it) : _next_number(index);
        const long long hidden = _capture(name, slug, n);
        index[name] = {{"slug", slug}, {"ts", epoch_seconds()}, {"hidden", hidden}, {"n", n}};
        _write_index(index);
        return true;
    } catch (...) {
        dbg("save scene");
        return false;
    }
}

}  // namespace

Json to_json(const CurrentScene& scene) {
    return {{"name", scene.name ? Json(*scene.name) : Json()},
            {"n", scene.n ? Json(*scene.n) : Json()}};
}

fs::path scenes_dir() { return DATA_DIR / "snapshots"; }

std::string _scene_name(std::string_view requested) {
    return keep_name_chars(requested, SCENE_NAME_MAX_CHARS);
}

Json list_snapshots() {
    Json index = Json::object();
    const std::optional<Json> stored = read_store(_index_path());
    if (!stored || !stored->is_object()) return index;
    for (const auto& [name, entry] : stored->items()) {
        if (!entry.is_object()) continue;
        const auto slug = entry.find("slug");
        if (slug == entry.end() || !slug->is_string() || !_slug_ok(slug->get<std::string>())) {
            continue;
        }
        _append(index, name, entry);  // the stored object's keys are unique already
    }
    return index;
}

bool save_snapshot(std::string_view name) {
    const std::string clean = _scene_name(name);
    return !clean.empty() && _save(clean, /*must_exist=*/false);
}

bool update_snapshot(std::string_view name) {
    const std::string clean = _scene_name(name);
    return !clean.empty() && _save(clean, /*must_exist=*/true);
}

bool load_snapshot(std::string_view name) {
    const std::scoped_lock work(SCENE_LOCK);
    const std::string key(name);
    const Json index = list_snapshots();
    const auto it = index.find(key);
    if (it == index.end()) return false;
    const fs::path folder = _folder(it->at("slug").get<std::string>());
    const std::optional<Json> meta = read_store(folder / "meta.json");
    if (!meta || !meta->is_object()) return false;
    bool was_dirty = false;
    try {
        const Json& m = *meta;
        const auto copy_photos = [&](const fs::path& staging) {
            for (const fs::path& photo : _jpegs(folder / "photos")) {
                fs::copy_file(photo, staging / photo.filename());
            }
        };
        // The photos are copied while every screen goes on polling; then the stores are
        // written and the photo set swapped in, one right after the other.
        replace_photos(copy_photos, [&] {
            was_dirty = DIRTY.load();
            if (m.contains("labels")) save_labels(_cut_values(m["labels"], LABEL_MAX_CHARS));
            if (m.contains("colors")) save_colors(_cut_values(m["colors"], COLOR_MAX_CHARS));
            if (m.contains("groups")) save_groups(_clean_groups(m["groups"]));
            if (m.contains("consolech")) save_consolech(m["consolech"]);
            if (m.contains("iemlinks")) save_iemlinks(m["iemlinks"]);
        });
        Json patch = {
            {"hidden", m.value("hidden", Json::array())},
            {"order", m.value("order", Json::array())},
            {"size", m.value("size", Json("m"))},
            {"sortMode", m.value("sortMode", Json("custom"))},
            {"type", "all"},
        };
        if (m.contains("free") && m["free"].is_object()) patch["free"] = m["free"];
        (void)qv::update_view(patch);
    } catch (...) {
        dbg("recall scene");  // what was applied stays; the scene does not become current
        return false;
    }
    _set_current(key, _entry_n(*it));
    const std::scoped_lock hold(STORE_LOCK);
    _changed(/*mark_dirty=*/false);
    DIRTY.store(was_dirty);
    _remember_file();
    return true;
}

bool delete_snapshot(std::string_view name) {
    const std::scoped_lock work(SCENE_LOCK);
    const std::string key(name);
    Json index = list_snapshots();
    const auto it = index.find(key);
    if (it == index.end()) return false;
    const std::string slug = it->at("slug").get<std::string>();
    index.erase(key);
    try {
        _write_index(index);  // first: a crash after it leaves an unlisted folder, nothing worse
    } catch (...) {
        dbg("delete scene");
        return false;
    }
    bool shared = false;
    for (const auto& [other, entry] : index.items())
        shared = shared || entry.value("slug", "") == slug;
    if (!shared) {
        std::error_code ignored;
        const fs::path dir = scenes_dir() / slug;
        fs::remove_all(dir, ignored);
        fs::remove_all(_with_suffix(dir, OLD_SUFFIX), ignored);
        fs::remove_all(_with_suffix(dir, STAGE_SUFFIX), ignored);
    }
    if (current_scene().name == key) _set_current(std::nullopt, std::nullopt);
    return true;
}

bool rename_snapshot(std::string_view name, std::string_view to) {
    const std::scoped_lock work(SCENE_LOCK);
    const std::string from(name);
    const std::string clean = _scene_name(to);
    Json index = list_snapshots();
    const auto it = index.find(from);
    if (clean.empty() || it == index.end()) return false;
    if (clean != from && index.contains(clean)) return false;
    Json entry = *it;
    index.erase(from);
    index[clean] = entry;
    try {
        const fs::path meta_path = _folder(entry["slug"].get<std::string>()) / "meta.json";
        if (std::optional<Json> meta = read_store(meta_path); meta && meta->is_object()) {
            (*meta)["name"] = clean;
            write_file_atomic(meta_path, json_ascii(*meta));
        }
        _write_index(index);
    } catch (...) {
        dbg("rename scene");
        return false;
    }
    const CurrentScene current = current_scene();
    if (current.name == from) _set_current(clean, current.n);
    return true;
}

void renumber_snapshots(const std::vector<std::string>& order) {
    const std::scoped_lock work(SCENE_LOCK);
    Json index = list_snapshots();
    std::vector<std::string> walk = order;
    for (const auto& [name, entry] : index.items()) walk.push_back(name);
    std::set<std::string> done;
    long long n = 0;
    for (const std::string& name : walk) {
        if (!index.contains(name) || !done.insert(name).second) continue;
        Json& entry = index[name];
        entry["n"] = ++n;
        try {
            const fs::path meta_path = _folder(entry["slug"].get<std::string>()) / "meta.json";
            if (std::optional<Json> meta = read_store(meta_path); meta && meta->is_object()) {
                (*meta)["n"] = n;
                write_file_atomic(meta_path, json_ascii(*meta));
            }
        } catch (...) {
            dbg("renumber scene");
        }
    }
    try {
        _write_index(index);
    } catch (...) {
        dbg("renumber");
    }
    const CurrentScene current = current_scene();
    if (current.name && index.contains(*current.name)) {
        _set_current(current.name, _entry_n(index[*current.name]));
    }
}

int archive_snapshots() {
    const std::scoped_lock work(SCENE_LOCK);
    const Json index = list_snapshots();
    if (index.empty()) return 0;
    const fs::path base = scenes_dir() / ARCHIVE_FOLDER / local_time_text();
    fs::path target = base;
    std::error_code ec;
    for (int i = 2; fs::exists(target, ec); ++i)
        target = _with_suffix(base, "-" + std::to_string(i));
    int moved = 0;
    try {
        fs::create_directories(target);
        std::set<std::string> slugs;
        for (const auto& [name, entry] : index.items()) slugs.insert(entry.value("slug", ""));
        for (const std::string& slug : slugs) {
            try {
                fs::rename(_folder(slug), target / slug);
                ++moved;
            } catch (...) {
                dbg("archive scene");
            }
        }
        write_store(target / "index.json", index);
        _write_index(Json::object());
    } catch (...) {
        dbg("archive");
    }
    _set_current(std::nullopt, std::nullopt);
    return moved;
}

Json export_scenes(const std::function<std::string(const fs::path&)>& ref) {
    Json out = Json::array();
    const Json index = list_snapshots();
    for (const auto& [name, entry] : index.items()) {
        const fs::path folder = _folder(entry.at("slug").get<std::string>());
        const std::optional<Json> meta = read_store(folder / "meta.json");
        if (!meta || !meta->is_object()) continue;  // read_store logged it; left out
        Json photos = Json::object();
        for (const fs::path& photo : _jpegs(folder / "photos")) {
            try {
                photos[photo.stem().string()] = ref ? ref(photo) : b64_encode(read_file(photo));
            } catch (...) {
                dbg("export scene photo");
            }
        }
        out.push_back({{"name", name}, {"meta", *meta}, {"photos", std::move(photos)}});
    }
    return out;
}

int import_scenes(const Json& scenes, const Json& blobs, DecodedBlobs* decoded) {
    const std::scoped_lock work(SCENE_LOCK);
    std::error_code ec;
    fs::remove_all(scenes_dir(), ec);
    fs::create_directories(scenes_dir());
    Json index = Json::object();
    SlugMaker slugs(index);
    std::unordered_set<std::string> names;
    long long top = 0;
    int count = 0;
    // A photo that several scenes carry is written once; the others are links to that file
    // (files of the scene folder are only ever replaced whole, never written in place).
    std::unordered_map<std::string, fs::path> written;
    if (scenes.is_array()) {
        for (const Json& item : scenes) {
            try {
                if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
                    continue;
                }
                const std::string name = _scene_name(item["name"].get<std::string>());
                if (name.empty() || names.count(name) > 0) continue;
                Json meta = item.contains("meta") && item["meta"].is_object() ? item["meta"]
                                                                              : Json::object();
                meta["name"] = name;
                const std::optional<long long> given = _int(meta.value("n", Json()));
                const long long n = given ? *given : top + 1;
                meta["n"] = n;
                top = std::max(top, n);
                const std::string slug = slugs.make(name);
                const fs::path dir = scenes_dir() / slug;
                fs::create_directories(dir / "photos");
                if (item.contains("photos") && item["photos"].is_object()) {
                    for (const auto& [key, value] : item["photos"].items()) {
                        const std::string safe = safe_key(key);
                        if (safe.empty()) continue;
                        const fs::path target = dir / "photos" / (safe + ".jpg");
                        const std::string ref = value.is_string() ? value.get<std::string>() : "";
                        if (const auto same = written.find(ref);
                            ref.size() == 40 && same != written.end()) {
                            std::error_code linked;
                            fs::create_hard_link(same->second, target, linked);
                            if (!linked) continue;
                        }
                        std::optional<std::string> bytes = _photo_bytes(value, blobs, decoded);
                        if (!bytes) continue;  // bad photo: skipped
                        write_bytes(target, *bytes, /*sync=*/false);
                        if (ref.size() == 40) written.emplace(ref, target);
                    }
                }
                write_file_atomic(dir / "meta.json", json_ascii(meta), /*sync=*/false);
                const Json ts = meta.value("ts", Json());
                names.insert(name);
                _append(index, name,
                        {
                            {"slug", slug},
                            {"ts", is_number(ts) ? ts : Json(epoch_seconds())},
                            {"hidden", static_cast<long long>(meta.contains("hidden") &&
                                                                      meta["hidden"].is_array()
                                                                  ? meta["hidden"].size()
                                                                  : 0)},
                            {"n", n},
                        });
                ++count;
            } catch (...) {
                dbg("import scene");  // the rest of this scene is skipped
            }
        }
    }
    sync_folder(scenes_dir());
    _write_index(index);
    _set_current(std::nullopt, std::nullopt);
    return count;
}

void replace_photos(const std::function<void(const fs::path& staging)>& fill,
                    const std::function<void()>& before_swap) {
    const std::scoped_lock work(SCENE_LOCK);
    const fs::path live = photos_dir();
    const fs::path stage = _with_suffix(live, STAGE_SUFFIX);
    std::error_code ec;
    fs::remove_all(stage);
    fs::create_directories(stage);
    fill(stage);
    const fs::file_time_type now = fs::file_time_type::clock::now();
    for (const fs::path& photo : _jpegs(stage)) {
        fs::file_time_type stamp = now;
        const fs::file_time_type before = fs::last_write_time(live / photo.filename(), ec);
        if (!ec) stamp = std::max(stamp, before + std::chrono::seconds(1));
        fs::last_write_time(photo, stamp);
    }
    sync_folder(stage);
    if (before_swap) before_swap();
    {
        const std::scoped_lock hold(STORE_LOCK);
        _exchange(stage, live);
        _changed(/*mark_dirty=*/false);
    }
    fs::remove_all(stage, ec);  // the old set, deleted while every screen goes on polling
}

void clean_scene_leftovers() {
    const std::scoped_lock work(SCENE_LOCK);
    std::error_code ec;
    const auto tidy = [&ec](const fs::path& path) {
        const fs::path old = _with_suffix(path, OLD_SUFFIX);
        if (!fs::exists(path, ec) && fs::exists(old, ec)) fs::rename(old, path, ec);
        fs::remove_all(old, ec);
        fs::remove_all(_with_suffix(path, STAGE_SUFFIX), ec);
    };
    tidy(photos_dir());
    std::vector<fs::path> scenes;
    for (fs::directory_iterator it(scenes_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string folder = it->path().filename().string();
        for (const std::string_view suffix : {STAGE_SUFFIX, OLD_SUFFIX}) {
            if (folder.ends_with(suffix)) {
                folder.resize(folder.size() - suffix.size());
                if (_slug_ok(folder)) scenes.push_back(scenes_dir() / folder);
            }
        }
    }
    for (const fs::path& scene : scenes) tidy(scene);
}

Json scenes_list() {
    const Json index = list_snapshots();
    const CurrentScene current = current_scene();
    std::vector<std::pair<long long, std::string>> rows;
    for (const auto& [name, entry] : index.items()) {
        const std::optional<long long> n = _int(entry.value("n", Json()));
        rows.emplace_back(n.value_or(SCENE_UNNUMBERED_SORT), name);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (const auto& [n, name] : rows) {
        out.push_back({{"n", index[name].value("n", Json())},
                       {"name", name},
                       {"active", current.name == name}});
    }
    return out;
}

std::string scene_owner() {
    const qv::Remote remote = qv::remote_copy();
    if (remote.allow && remote.osc && remote.osc_store) return "console";
    if (remote.allow) return "streamdeck";
    return "manual";
}

std::pair<int, std::string> remote_recall(std::optional<long long> num, std::string_view name) {
    if (!qv::remote_copy().allow) return {403, ""};
    std::string target(name);
    if (target.empty() && num) target = _scene_name_by_number(*num).value_or("");
    if (target.empty() || !list_snapshots().contains(target)) return {404, ""};
    if (!load_snapshot(target)) return {500, ""};
    return {200, target};
}

CurrentScene current_scene() {
    const std::scoped_lock hold(current_lock_);
    return CURRENT_SCENE;
}

void _set_current(std::optional<std::string> name, std::optional<long long> n) {
    {
        const std::scoped_lock hold(current_lock_);
        CURRENT_SCENE = name ? CurrentScene{name, n} : CurrentScene{};
    }
    std::error_code ec;
    if (name) {
        try {
            fs::create_directories(scenes_dir());
            write_store(_current_path(), to_json(CurrentScene{name, n}));
        } catch (...) {
            // file errors are ignored: the scene is current in memory
        }
    } else {
        fs::remove(_current_path(), ec);
    }
}

void load_current_scene() {
    const std::optional<Json> stored = read_store(_current_path());
    const Json index = list_snapshots();
    if (stored && stored->is_object() && stored->contains("name") &&
        (*stored)["name"].is_string()) {
        const std::string name = (*stored)["name"].get<std::string>();
        if (const auto it = index.find(name); it != index.end()) {
            const std::scoped_lock hold(current_lock_);
            CURRENT_SCENE = {name, _entry_n(*it)};
            return;
        }
    }
    const std::scoped_lock hold(current_lock_);
    CURRENT_SCENE = {};
}

std::optional<std::string> _scene_name_by_number(long long n) {
    const Json index = list_snapshots();
    for (const auto& [name, entry] : index.items()) {
        if (_int(entry.value("n", Json())) == n) return name;
    }
    return std::nullopt;
}

}  // namespace qv::show
