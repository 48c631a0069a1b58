// show/show_file.cpp: show files, new show, the current file, autosave and the start-up prompt.
#include "show/show_file.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "backends/levels.hpp"
#include "monitor/alerts.hpp"
#include "server/cardela.hpp"
#include "server/changes.hpp"
#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "server/settings.hpp"
#include "server/stores.hpp"
#include "server/text.hpp"
#include "show/annotations.hpp"
#include "show/blobs.hpp"
#include "show/chat_link.hpp"
#include "show/file_dialog.hpp"
#include "show/scenes.hpp"

namespace qv::show {

namespace fs = std::filesystem;

namespace {

std::mutex file_lock_;
// Guarded by file_lock_.
std::optional<fs::path> CURRENT_FILE;
// Guarded by file_lock_: the unsaved flag as "current_file.json" last recorded it.
bool remembered_dirty_ = false;

// The revisions and time of the last autosave, and the number of the export it wrote. Guarded
// by autosave_lock_, which is never held while taking STORE_LOCK.
struct Autosaved {
    long long static_rev = 0;
    long long chat_rev = 0;
    double at = 0.0;
    long long export_no = 0;
};
std::mutex autosave_lock_;
Autosaved _AUTOSAVED;
// Numbers the autosave exports in the order they were taken. Guarded by STORE_LOCK.
long long autosave_exports_ = 0;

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

}  // namespace

Json export_show() {
    Json blobs = Json::object();
    // The content reference of a photo file, its bytes entering the blob table once.
    const auto ref = [&blobs](const fs::path& path) {
        std::string bytes;
        std::string key = file_ref(path, &bytes, /*want_bytes=*/false);
        if (!blobs.contains(key)) {
            if (bytes.empty()) bytes = read_file(path);
            blobs[key] = b64_encode(bytes);
        }
        return key;
    };
    Json photos = Json::object();
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(photos_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".jpg") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        try {
            photos[file.stem().string()] = ref(file);
        } catch (...) {
            dbg("export photo");  // this photo is left out
        }
    }
    Json scenes = export_scenes(ref);
    const CurrentScene current = current_scene();
    return {
        {"qvl", 1},
        {"app", "Quorvel"},
        {"version", server::VERSION},
        {"saved", backends::epoch_seconds()},
        {"labels", load_labels()},
        {"colors", load_colors()},
        {"groups", load_groups()},
        {"consolech", load_consolech()},
        {"iemlinks", load_iemlinks()},
        {"thresholds", monitor::to_json(monitor::thresholds())},
        {"location", Json::object()},
        {"backups", Json::array()},
        {"patches", Json::object()},
        {"photos", std::move(photos)},
        {"chat", chat_messages()},
        {"view", server::to_json(server::view_copy())},
        {"scenes", std::move(scenes)},
        {"blobs", std::move(blobs)},
        {"format", SHOW_FORMAT},
        {"current_scene", current.name ? Json(*current.name) : Json()},
    };
}

Json import_show(const Json& show) {
    if (!show.is_object() || !show.contains("qvl") || !_truthy(show["qvl"])) {
        return {{"ok", false}, {"error", NOT_A_SHOW}};
    }
    const std::scoped_lock hold(STORE_LOCK);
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
    // Location, backup frequencies and audio patches have no store on this host yet: a show's
    // values for them are read and left as they are.
    const Json blobs = object("blobs") != nullptr ? *object("blobs") : Json::object();
    DecodedBlobs decoded;  // each blob decoded once for the cards and every scene
    if (const Json* photos = object("photos")) {
        int written = 0;
        for (const auto& [key, value] : photos->items()) {
            std::optional<std::string> bytes = _photo_bytes(value, blobs, &decoded);
            if (!bytes) continue;  // not base64, pointing nowhere, too large or not a JPEG
            try {
                if (save_photo(key, *bytes)) ++written;
            } catch (...) {
                dbg("import photo");
            }
        }
        applied["photos"] = written;
    }
    if (const Json* view = object("view")) {
        _step("import view", [&] { (void)server::update_view(*view); });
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
    const std::scoped_lock hold(STORE_LOCK);
    fs::path target;
    try {
        target = fs::absolute(path);
        if (target.has_parent_path()) fs::create_directories(target.parent_path());
        write_file_atomic(target, json_ascii(export_show()));
    } catch (const std::exception& e) {
        return {false, e.what()};
    } catch (...) {
        return {false, std::string(COULD_NOT_WRITE)};
    }
    _set_file(target);
    DIRTY.store(false);
    _remember_file();
    return {true, ""};
}

ShowResult open_show_from(const fs::path& path) {
    const std::scoped_lock hold(STORE_LOCK);
    Json show;
    fs::path source;
    try {
        source = fs::absolute(path);
        if (!fs::is_regular_file(source)) return {false, std::string(NOT_A_SHOW)};
        if (fs::file_size(source) > SHOW_FILE_MAX_BYTES) {
            return {false, "the file is larger than " +
                               std::to_string(SHOW_FILE_MAX_BYTES / (1024 * 1024)) +
                               " MB, too large for a show file; nothing was opened"};
        }
        show = Json::parse(read_file(source));
    } catch (...) {
        return {false, std::string(NOT_A_SHOW)};  // unreadable, truncated or not JSON
    }
    const Json result = import_show(show);
    if (!result.value("ok", false)) return {false, std::string(NOT_A_SHOW)};
    _set_file(source);
    DIRTY.store(false);
    _remember_file();
    return {true, ""};
}

void new_show() {
    const std::scoped_lock hold(STORE_LOCK);
    (void)autosave(/*force=*/true);  // the show before stays recoverable
    _step("new show annotations", [] { clear_annotations(); });
    _step("new show chat", [] { replace_chat(Json::array()); });
    _step("new show scenes", [] { (void)import_scenes(Json::array(), Json::object()); });
    _step("new show view", [] {
        (void)server::update_view({{"hidden", Json::array()},
                                   {"order", Json::array()},
                                   {"sortMode", "custom"},
                                   {"type", "all"},
                                   {"free", Json::object()}});
    });
    _set_current(std::nullopt, std::nullopt);
    _set_file(std::nullopt);
    DIRTY.store(false);
    _remember_file();
    _changed(/*mark_dirty=*/false);
}

bool autosave(bool force) {
    try {
        // The show is taken whole under the store lock; it is turned into text and written
        // after, so that every screen's state poll goes on while a large show is written.
        Json show;
        long long static_rev = 0;
        long long chat = 0;
        long long export_no = 0;
        {
            const std::scoped_lock hold(STORE_LOCK);
            static_rev = STATIC_REV.load();
            chat = chat_rev();
            {
                const std::scoped_lock saved(autosave_lock_);
                if (!force && static_rev == _AUTOSAVED.static_rev && chat == _AUTOSAVED.chat_rev) {
                    return false;
                }
            }
            show = export_show();
            export_no = ++autosave_exports_;
        }
        const std::string text = json_ascii(show);
        const std::scoped_lock saved(autosave_lock_);
        if (export_no < _AUTOSAVED.export_no) return false;  // a later state is written already
        const fs::path path = autosave_path();
        fs::create_directories(path.parent_path());
        write_file_atomic(path, text);
        _AUTOSAVED = {static_rev, chat, backends::epoch_seconds(), export_no};
        return true;
    } catch (...) {
        return false;  // tried again on the next tick
    }
}

void start_autosave() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            int ticks = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                try {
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

std::string _when_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%I:%M %p, %b %d", &local);
    std::string out(text, n);
    if (out.starts_with('0')) out.erase(0, 1);
    return out;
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
        {"when",
         ts.is_number() ? Json(_when_text(static_cast<std::time_t>(ts.get<long long>()))) : Json()},
    };
    if (consume) startup_pending_ = false;
    return payload;
}

}  // namespace qv::show
