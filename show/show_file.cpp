// show/show_file.cpp: show files, new show, the current file, autosave and the start-up prompt.
#include "show/show_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "backends/levels.hpp"
#include "base/changes.hpp"
#include "base/clock.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/host_settings.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "monitor/alerts.hpp"
#include "show/annotations.hpp"
#include "show/backups.hpp"
#include "show/blobs.hpp"
#include "show/chat_link.hpp"
#include "show/file_dialog.hpp"
#include "show/location.hpp"
#include "show/photos.hpp"
#include "show/scenes.hpp"

namespace qv::show {

namespace fs = std::filesystem;

namespace {

std::mutex file_lock_;
// Guarded by file_lock_.
std::optional<fs::path> CURRENT_FILE;
// Guarded by file_lock_: the unsaved flag as "current_file.json" last recorded it.
bool remembered_dirty_ = false;

// The revisions and time of the last autosave. Guarded by autosave_lock_, which is never held
// while taking STORE_LOCK.
struct Autosaved {
    long long static_rev = 0;
    long long chat_rev = 0;
    double at = 0.0;
};
std::mutex autosave_lock_;
Autosaved _AUTOSAVED;

std::mutex startup_lock_;
// Guarded by startup_lock_.
std::optional<bool> STARTUP;
// Guarded by startup_lock_.
bool startup_pending_ = false;
// Guarded by startup_lock_.
Json startup_info_ = Json::object();

bool _truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (is_number(value)) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

bool _qvl_path(const fs::path& path) {
    return !path.empty() && lower(path.filename().string()).ends_with(".qvl") &&
           path.filename().string().size() > 4;
}

// A threshold value as a whole number: an integer, a real (truncated) or text of digits.
std::optional<long long> _whole(const Json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string_view text = trim(value.get_ref<const std::string&>());
        std::size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
        if (i >= text.size() || text.size() > 12) return std::nullopt;
        long long n = 0;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            n = n * 10 + (text[i] - '0');
        }
        return text.starts_with('-') ? -n : n;
    }
    return std::nullopt;
}

// Runs one step of applying a show; a failure is logged and the next step runs.
template <class Step>
void _step(const char* what, Step step) {
    try {
        step();
    } catch (...) {
        dbg(what);
    }
}

void _set_file(std::optional<fs::path> path) {
    const std::scoped_lock hold(file_lock_);
    CURRENT_FILE = std::move(path);
}

// Writes a file in pieces through "<path>.tmp", flushed, then renamed over `path`: a reader or
// a crash sees the old file or the new one. Leaves no ".tmp" behind on failure.
class FileOut {
public:
    explicit FileOut(fs::path path) : path_(std::move(path)), tmp_(path_) {
        tmp_ += ".tmp";
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open");
    }
    FileOut(const FileOut&) = delete;
    FileOut& operator=(const FileOut&) = delete;
    ~FileOut() {
        if (fd_ >= 0) ::close(fd_);
        if (!done_) {
            std::error_code ignored;
            fs::remove(tmp_, ignored);
        }
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "write");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void commit() {
        if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
        fs::rename(tmp_, path_);
        done_ = true;
    }

private:
    fs::path path_;
    fs::path tmp_;
    int fd_ = -1;
    bool done_ = false;
};

// The folder where the photos of a show being written are frozen as hard links.
fs::path _frozen_dir() { return DATA_DIR / "photos.show"; }

// Everything a show file holds, taken at one moment: the stores' values (small) and the photos,
// frozen as hard links (a photo file is only ever replaced whole, never written in place, so a
// link keeps the bytes of that moment). Turned into text and written later, outside STORE_LOCK.
struct TakenShow {
    Json head;                     // qvl .. patches, in file order
    std::vector<fs::path> photos;  // frozen copies, sorted by name
    Json tail;                     // chat, view
    Json current_scene;            // name or null
    long long static_rev = 0;
    long long chat_rev = 0;
};

// Takes the show under STORE_LOCK for a few file-system calls per photo. Under SCENE_LOCK.
TakenShow _take_show() {
    TakenShow taken;
    const fs::path frozen = _frozen_dir();
    std::error_code ec;
    fs::remove_all(frozen, ec);
    fs::create_directories(frozen);
    std::vector<fs::path> to_copy;  // photos that could not be linked
    taken.chat_rev = chat_rev();    // before the messages: a later one leaves the show unsaved
    {
        const std::scoped_lock hold(STORE_LOCK);
        taken.static_rev = STATIC_REV.load();
        taken.head = {
            {"qvl", 1},
            {"app", "Quorvel"},
            {"version", VERSION},
            {"saved", epoch_seconds()},
            {"labels", load_labels()},
            {"colors", load_colors()},
            {"groups", load_groups()},
            {"consolech", load_consolech()},
            {"iemlinks", load_iemlinks()},
            {"thresholds", monitor::to_json(monitor::thresholds())},
            {"location", rf::location_json(location())},
            {"backups", backups_json(backups())},
            {"patches", Json::object()},
        };
        taken.tail = {{"view", qv::to_json(qv::view_copy())}};
        const CurrentScene current = current_scene();
        taken.current_scene = current.name ? Json(*current.name) : Json();
        for (fs::directory_iterator it(photos_dir(), ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& photo = it->path();
            if (photo.extension() != ".jpg") continue;
            std::error_code link;
            fs::create_hard_link(photo, frozen / photo.filename(), link);
            if (link) to_copy.push_back(photo);
        }
    }
    taken.tail["chat"] = chat_messages();  // the chat keeps its own lock
    for (const fs::path& photo : to_copy) {
        try {
            write_bytes(frozen / photo.filename(), read_file(photo), /*sync=*/false);
        } catch (...) {
            dbg("export photo");  // this photo is left out
        }
    }
    for (fs::directory_iterator it(frozen, ec), end; !ec && it != end; it.increment(ec)) {
        taken.photos.push_back(it->path());
    }
    std::sort(taken.photos.begin(), taken.photos.end());
    return taken;
}

// Writes a taken show as show-file text through `out`, holding one photo in memory at a time:
// each distinct photo is read, hashed and encoded once. Scene folders are read as they are
// (they change only under SCENE_LOCK, which the caller holds).
template <class Out>
void _write_show(const TakenShow& taken, Out&& out) {
    std::vector<std::pair<std::string, fs::path>> blobs;  // reference -> a file with the bytes
    std::unordered_set<std::string> known;
    const auto ref = [&](const fs::path& path) {
        std::string key = file_ref(path, nullptr, /*want_bytes=*/false);
        if (known.insert(key).second) blobs.emplace_back(key, path);
        return key;
    };
    Json photos = Json::object();
    for (const fs::path& file : taken.photos) {
        try {
            photos[file.stem().string()] = ref(file);
        } catch (...) {
            dbg("export photo");  // this photo is left out
        }
    }
    const Json scenes = export_scenes(ref);
    std::string text = json_ascii(taken.head);
    text.pop_back();  // the closing brace: more members follow
    const auto member = [&](std::string_view key, const Json& value) {
        text += ',';
        text += json_ascii(Json(std::string(key)));
        text += ':';
        text += json_ascii(value);
    };
    member("photos", photos);
    member("chat", taken.tail["chat"]);
    member("view", taken.tail["view"]);
    member("scenes", scenes);
    text += ",\"blobs\":{";
    out(text);
    bool first = true;
    for (const auto& [key, path] : blobs) {
        text = first ? "" : ",";
        first = false;
        text += json_ascii(Json(key));
        text += ":\"";
        text += b64_encode(read_file(path));
        text += '"';
        out(text);
    }
    text = "}";
    member("format", SHOW_FORMAT);
    member("current_scene", taken.current_scene);
    text += '}';
    out(text);
}

// Writes the show as it is now to `path`. Returns the revisions it was taken at. Throws on
// failure (nothing replaced). Under SCENE_LOCK; STORE_LOCK only while the show is taken.
std::pair<long long, long long> _save_show(const fs::path& path) {
    const TakenShow taken = _take_show();
    try {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        FileOut file(path);
        _write_show(taken, [&file](std::string_view bytes) { file.write(bytes); });
        file.commit();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(_frozen_dir(), ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(_frozen_dir(), ignored);
    return {taken.static_rev, taken.chat_rev};
}

bool _is_show(const Json& show) {
    return show.is_object() && show.contains("qvl") && _truthy(show["qvl"]);
}

// Keeps the show as it is now in its own file before a new show or another file replaces it,
// when it has unsaved changes (a clean show is in its own file already, or empty). The autosave
// never writes this file. Under SCENE_LOCK.
void _keep_before() {
    if (!DIRTY.load()) return;
    (void)_save_show(before_path());
}

// Reads a show file whole: nothing when it is missing, too large or not JSON within the depth
// limit (the error text says which).
std::optional<Json> _read_show(const fs::path& source, std::string& error) {
    error = std::string(NOT_A_SHOW);
    try {
        if (!fs::is_regular_file(source)) return std::nullopt;
        if (fs::file_size(source) > SHOW_FILE_MAX_BYTES) {
            error = "the file is larger than " +
                    std::to_string(SHOW_FILE_MAX_BYTES / (1024 * 1024)) +
                    " MB, too large for a show file; nothing was opened";
            return std::nullopt;
        }
        std::optional<Json> show = parse_json(read_file(source));
        if (!show || !_is_show(*show)) return std::nullopt;
        return show;
    } catch (...) {
        return std::nullopt;  // unreadable
    }
}

}  // namespace

Json export_show() {
    const std::scoped_lock work(SCENE_LOCK);
    const TakenShow taken = _take_show();
    std::string text;
    _write_show(taken, [&text](std::string_view bytes) { text += bytes; });
    std::error_code ignored;
    fs::remove_all(_frozen_dir(), ignored);
    return parse_json(text).value_or(Json::object());
}

Json import_show(const Json& show) {
    if (!_is_show(show)) return {{"ok", false}, {"error", NOT_A_SHOW}};
    const std::scoped_lock work(SCENE_LOCK);
    Json applied = {{"labels", 0}, {"colors", 0},  {"groups", 0},
                    {"photos", 0}, {"backups", 0}, {"scenes", 0}};
    const auto object = [&](const char* key) -> const Json* {
        const auto it = show.find(key);
        return it != show.end() && it->is_object() ? &*it : nullptr;
    };
    if (const Json* labels = object("labels")) {
        _step("import labels", [&] { save_labels(_cut_values(*labels, LABEL_MAX_CHARS)); });
        applied["labels"] = labels->size();
    }
    if (const Json* colors = object("colors")) {
        _step("import colors", [&] { save_colors(_cut_values(*colors, COLOR_MAX_CHARS)); });
        applied["colors"] = colors->size();
    }
    if (const Json* groups = object("groups")) {
        _step("import groups", [&] { save_groups(_clean_groups(*groups)); });
        applied["groups"] = groups->size();
    }
    if (const Json* consolech = object("consolech")) {
        _step("import consolech", [&] { save_consolech(*consolech); });
    }
    _step("import iemlinks", [&] {
        const Json* links = object("iemlinks");
        save_iemlinks(links != nullptr ? *links : Json::object());
    });
    if (const Json* set = object("thresholds")) {
        _step("import thresholds", [&] {
            monitor::Thresholds next = monitor::thresholds();
            const auto take = [&](const char* key, int& field, long long lo, long long hi) {
                if (!set->contains(key)) return;
                if (const std::optional<long long> n = _whole((*set)[key])) {
                    field = static_cast<int>(std::clamp(*n, lo, hi));
                }
            };
            take("rf", next.rf, 0, 100);
            take("clip", next.clip, 0, 100);
            take("batt", next.batt, 0, 100);
            take("backup_dbm", next.backup_dbm, -120, -10);
            monitor::save_thresholds(next);
        });
    }
    if (const auto chat = show.find("chat"); chat != show.end() && chat->is_array()) {
        _step("import chat", [&] { replace_chat(*chat); });
    }
    if (const Json* place = object("location")) {
        _step("import location", [&] {
            change_location([&](const rf::Location& current) {
                return rf::LocationChange{rf::location_imported(current, *place), {}};
            });
        });
    }
    if (const auto list = show.find("backups"); list != show.end() && list->is_array()) {
        _step("import backups", [&] {
            std::vector<double> taken = backups_from_json(*list);
            applied["backups"] = taken.size();
            set_backups(std::move(taken));
        });
    }
    // Audio patches have no store on this host yet: a show's values for them are read and left
    // as they are.
    const Json blobs = object("blobs") != nullptr ? *object("blobs") : Json::object();
    DecodedBlobs decoded;  // each blob decoded once for the cards and every scene
    // The file's photos replace the photo set whole: a card the file names no photo for has
    // none afterwards.
    _step("import photos", [&] {
        int written = 0;
        replace_photos([&](const fs::path& staging) {
            const Json* photos = object("photos");
            if (photos == nullptr) return;
            for (const auto& [key, value] : photos->items()) {
                const std::string safe = safe_key(key);
                if (safe.empty()) continue;
                std::optional<std::string> bytes = _photo_bytes(value, blobs, &decoded);
                if (!bytes) continue;  // not base64, pointing nowhere, too large or not a JPEG
                try {
                    write_bytes(staging / (safe + ".jpg"), *bytes, /*sync=*/false);
                    ++written;
                } catch (...) {
                    dbg("import photo");
                }
            }
        });
        applied["photos"] = written;
    });
    if (const Json* view = object("view")) {
        _step("import view", [&] { (void)qv::update_view(*view); });
    }
    if (const auto scenes = show.find("scenes"); scenes != show.end() && scenes->is_array()) {
        _step("import scenes", [&] {
            applied["scenes"] = import_scenes(*scenes, blobs, &decoded);
            const auto current = show.find("current_scene");
            if (current != show.end() && current->is_string()) {
                const std::string name = current->get<std::string>();
                const Json index = list_snapshots();
                if (const auto it = index.find(name); it != index.end()) {
                    const Json n = it->value("n", Json());
                    _set_current(name, n.is_number_integer()
                                           ? std::optional<long long>(n.get<long long>())
                                           : std::nullopt);
                }
            }
        });
    }
    return {{"ok", true}, {"applied", applied}};
}

ShowResult save_show_to(const fs::path& path) {
    if (!_qvl_path(path)) return {false, std::string(COULD_NOT_WRITE)};
    const std::scoped_lock work(SCENE_LOCK);
    fs::path target;
    std::pair<long long, long long> revs;
    try {
        target = fs::absolute(path);
        revs = _save_show(target);
    } catch (const std::exception& e) {
        return {false, e.what()};
    } catch (...) {
        return {false, std::string(COULD_NOT_WRITE)};
    }
    const std::scoped_lock hold(STORE_LOCK);
    _set_file(target);
    // A change made while the file was written is not in it: the show stays unsaved then.
    if (STATIC_REV.load() == revs.first && chat_rev() == revs.second) DIRTY.store(false);
    _remember_file();
    return {true, ""};
}

ShowResult open_show_from(const fs::path& path) {
    const std::scoped_lock work(SCENE_LOCK);
    fs::path source;
    std::string error;
    std::optional<Json> show;
    try {
        source = fs::absolute(path);
        show = _read_show(source, error);
    } catch (...) {
    }
    if (!show) return {false, error};
    try {
        _keep_before();
    } catch (const std::exception& e) {
        return {false, std::string(KEEP_FAILED) + e.what()};
    }
    const Json result = import_show(*show);
    if (!result.value("ok", false)) return {false, std::string(NOT_A_SHOW)};
    const std::scoped_lock hold(STORE_LOCK);
    _set_file(source);
    DIRTY.store(false);
    _remember_file();
    return {true, ""};
}

ShowResult restore_before() {
    const std::scoped_lock work(SCENE_LOCK);
    std::string error;
    std::error_code ec;
    if (!fs::exists(before_path(), ec)) return {false, std::string(NOTHING_TO_RESTORE)};
    const std::optional<Json> show = _read_show(before_path(), error);
    if (!show) return {false, error};
    try {
        _keep_before();  // the show it replaces takes its place: restoring twice swaps back
    } catch (const std::exception& e) {
        return {false, std::string(KEEP_FAILED) + e.what()};
    }
    if (!import_show(*show).value("ok", false)) return {false, std::string(NOT_A_SHOW)};
    const std::scoped_lock hold(STORE_LOCK);
    _set_file(std::nullopt);
    _changed();  // untitled and unsaved, as it was
    _remember_file();
    return {true, ""};
}

ShowResult new_show() {
    const std::scoped_lock work(SCENE_LOCK);
    try {
        _keep_before();
    } catch (const std::exception& e) {
        return {false, std::string(KEEP_FAILED) + e.what()};
    }
    _step("new show annotations", [] { clear_annotations(); });
    _step("new show chat", [] { replace_chat(Json::array()); });
    _step("new show backups", [] { set_backups({}); });
    _step("new show scenes", [] { (void)import_scenes(Json::array(), Json::object()); });
    _step("new show view", [] {
        (void)qv::update_view({{"hidden", Json::array()},
                               {"order", Json::array()},
                               {"sortMode", "custom"},
                               {"type", "all"},
                               {"free", Json::object()}});
    });
    _set_current(std::nullopt, std::nullopt);
    const std::scoped_lock hold(STORE_LOCK);
    _set_file(std::nullopt);
    DIRTY.store(false);
    _remember_file();
    _changed(/*mark_dirty=*/false);
    return {true, ""};
}

bool autosave(bool force) {
    try {
        const std::scoped_lock work(SCENE_LOCK);
        if (!force) {
            const long long static_rev = STATIC_REV.load();
            const long long chat = chat_rev();
            const std::scoped_lock saved(autosave_lock_);
            if (static_rev == _AUTOSAVED.static_rev && chat == _AUTOSAVED.chat_rev) return false;
        }
        const auto [static_rev, chat] = _save_show(autosave_path());
        const std::scoped_lock saved(autosave_lock_);
        _AUTOSAVED = {static_rev, chat, epoch_seconds()};
        return true;
    } catch (...) {
        return false;  // tried again on the next tick
    }
}

void start_autosave() {
    static std::once_flag started;
    std::call_once(started, [] {
        // Captures nothing: it uses only process-wide records, which live as long as the
        // process (the program ends with _Exit, without running static destructors).
        std::thread([] {
            int ticks = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                try {
                    // A backstop for a flag set without _mark_dirty: recorded within a second.
                    bool record = false;
                    {
                        const std::scoped_lock hold(file_lock_);
                        record = remembered_dirty_ != DIRTY.load();
                    }
                    if (record) _remember_file();
                    if (++ticks >= AUTOSAVE_EVERY_S) {
                        ticks = 0;
                        (void)autosave();
                    }
                } catch (...) {
                    dbg("autosave");
                }
            }
        }).detach();
    });
}

std::optional<fs::path> current_file() {
    const std::scoped_lock hold(file_lock_);
    return CURRENT_FILE;
}

bool show_dirty() { return DIRTY.load(); }

void _remember_file() {
    const std::scoped_lock hold(STORE_LOCK);
    try {
        const std::optional<fs::path> path = current_file();
        const bool dirty = DIRTY.load();
        write_store(store_path("current_file.json"),
                    {{"path", path ? Json(path->string()) : Json()}, {"dirty", dirty}});
        const std::scoped_lock file_hold(file_lock_);
        remembered_dirty_ = dirty;
    } catch (...) {
        dbg("remember file");
    }
}

void _recall_file() {
    const std::optional<Json> stored = read_store(store_path("current_file.json"));
    bool dirty = false;
    std::optional<fs::path> path;
    if (stored && stored->is_object()) {
        dirty = stored->value("dirty", Json(false)).is_boolean() && (*stored)["dirty"].get<bool>();
        const Json p = stored->value("path", Json());
        std::error_code ec;
        if (p.is_string() && !p.get<std::string>().empty() &&
            fs::is_regular_file(p.get<std::string>(), ec)) {
            path = fs::path(p.get<std::string>());
        }
    }
    const std::scoped_lock hold(file_lock_);
    CURRENT_FILE = path;
    remembered_dirty_ = dirty;
    DIRTY.store(dirty);
}

fs::path shows_default_dir() {
    const char* override_dir = std::getenv("QUORVEL_DATA_DIR");
    if (packaged() && (override_dir == nullptr || *override_dir == '\0')) {
        return _documents_dir() / "Quorvel Shows";
    }
    return DATA_DIR / "shows";
}

fs::path autosave_path() { return shows_default_dir() / "Autosave.qvl"; }

fs::path before_path() { return shows_default_dir() / BEFORE_FILE_NAME; }

Json show_summary() {
    const std::optional<fs::path> file = current_file();
    const fs::path autosaved = autosave_path();
    std::error_code ec;
    const bool has_autosave = fs::is_regular_file(autosaved, ec);
    Json ts;
    if (has_autosave) {
        const auto when = fs::last_write_time(autosaved, ec);
        if (!ec) {
            ts = static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(
                    fs::file_time_type::clock::to_sys(when).time_since_epoch())
                    .count());
        }
    }
    return {
        {"file", file ? Json(file->string()) : Json()},
        {"dirty", DIRTY.load()},
        {"scenes", list_snapshots().size()},
        {"labels", load_labels().size()},
        {"autosave", has_autosave ? Json(autosaved.string()) : Json()},
        {"autosave_ts", ts},
    };
}

bool load_startup() {
    const std::scoped_lock hold(startup_lock_);
    if (!STARTUP) {
        const std::optional<Json> stored = read_store(store_path("startup.json"));
        STARTUP = !(stored && stored->is_object() && stored->contains("on") &&
                    (*stored)["on"].is_boolean() && !(*stored)["on"].get<bool>());
    }
    return *STARTUP;
}

void save_startup(bool on) {
    {
        const std::scoped_lock hold(startup_lock_);
        STARTUP = on;
    }
    try {
        fs::create_directories(DATA_DIR);
        write_store(store_path("startup.json"), {{"on", on}});
    } catch (...) {
        dbg("save startup");
    }
}

void init_startup_prompt() {
    const Json info = show_summary();
    const bool something = !info["file"].is_null() || info["scenes"].get<std::size_t>() > 0 ||
                           info["labels"].get<std::size_t>() > 0 || !info["autosave"].is_null();
    const bool on = load_startup();
    const std::scoped_lock hold(startup_lock_);
    startup_info_ = info;
    startup_pending_ = on && something;
}

void forget_startup_for_test() {
    const std::scoped_lock hold(startup_lock_);
    STARTUP.reset();
    startup_pending_ = false;
    startup_info_ = Json::object();
}

Json _startup_payload(bool consume) {
    const bool enabled = load_startup();
    const std::scoped_lock hold(startup_lock_);
    const Json& info = startup_info_;
    const Json file = info.value("file", Json());
    const Json ts = info.value("autosave_ts", Json());
    Json payload = {
        {"pending", startup_pending_},
        {"enabled", enabled},
        {"name", file.is_string() ? Json(fs::path(file.get<std::string>()).filename().string())
                                  : Json(UNTITLED_SHOW)},
        {"scenes", info.value("scenes", Json(0))},
        {"labels", info.value("labels", Json(0))},
        {"dirty", info.value("dirty", Json(false))},
        {"when", ts.is_number()
                     ? Json(local_time_text(static_cast<std::time_t>(ts.get<long long>()),
                                            TimeShape::Clock12))
                     : Json()},
    };
    if (consume) startup_pending_ = false;
    return payload;
}

}  // namespace qv::show
