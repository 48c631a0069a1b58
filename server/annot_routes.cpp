// server/annot_routes.cpp: card names, tape colours, groups, console channels, IEM links, the
// person swap, the write-names switch and photo upload and download.
#include "server/annot_routes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/changes.hpp"
#include "base/dbglog.hpp"
#include "base/latest_work.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "server/access.hpp"
#include "server/current_client.hpp"
#include "server/settings.hpp"
#include "show/annotations.hpp"
#include "show/photos.hpp"

namespace qv::server {

namespace fs = std::filesystem;

namespace {

// A request's card key: cut to 64 characters.
std::string _key(const Call& call, std::string_view name) {
    return cut_chars(call.q(name), show::KEY_MAX_CHARS);
}

// Photo bytes that may be arriving at once, over all uploads; an upload waits for room up to
// UPLOAD_WAIT_S and is then refused.
constexpr std::uint64_t UPLOADS_IN_FLIGHT_MAX_BYTES = 160'000'000;
constexpr int UPLOAD_WAIT_S = 10;

constexpr std::string_view NOT_A_CARD_KEY =
    "not a card key: use the unit's IPv4 address, a colon and the channel (10.0.0.9:1)";
constexpr std::string_view TOO_MANY_NOTES =
    "at most 1024 cards can carry this note: clear some first";
constexpr std::string_view UPLOADS_BUSY = "too many photos arriving at once: try again in a moment";

// 400 with an empty body.
Response _bad(const Call& call) { return _status(call, http::status::bad_request); }

// The room left for photo bytes in flight.
std::mutex upload_lock_;
std::condition_variable upload_room_;
// Guarded by upload_lock_.
std::uint64_t uploads_in_flight_ = 0;

// Holds room for one upload's bytes while it arrives; gives it back when destroyed.
class UploadRoom {
public:
    // Waits up to UPLOAD_WAIT_S for room for `bytes`; check granted().
    explicit UploadRoom(std::uint64_t bytes) : bytes_(bytes) {
        std::unique_lock hold(upload_lock_);
        granted_ = upload_room_.wait_for(hold, std::chrono::seconds(UPLOAD_WAIT_S), [&] {
            return uploads_in_flight_ + bytes_ <= UPLOADS_IN_FLIGHT_MAX_BYTES;
        });
        if (granted_) uploads_in_flight_ += bytes_;
    }
    ~UploadRoom() {
        if (!granted_) return;
        {
            const std::scoped_lock hold(upload_lock_);
            uploads_in_flight_ -= bytes_;
        }
        upload_room_.notify_all();
    }
    UploadRoom(const UploadRoom&) = delete;
    UploadRoom& operator=(const UploadRoom&) = delete;
    bool granted() const { return granted_; }

private:
    std::uint64_t bytes_;
    bool granted_ = false;
};

// A reply after which the connection is closed.
Response _closing(Response res) {
    res.keep_alive(false);
    return res;
}

// Reads the stored maps (labels, links, photos, colours, groups, console channels and the
// photos' frames) of the current static revision and demo flag.
StoredNotes _read_notes(const backends::StatusMap& devices) {
    StoredNotes next;
    next.rev = STATIC_REV.load();  // read before the maps, never after
    next.demo = DEMO.load();
    next.links = show::load_iemlinks();
    next.labels = show::load_labels();
    next.photos = show::photos_map(next.demo);
    next.colors = show::load_colors();
    next.groups = show::load_groups();
    next.consolech = show::load_consolech();
    next.frames = show::frames_map(
        show::_linked(next.labels, next.photos, next.links, devices).photos, next.links, next.demo);
    return next;
}

// Keeps the stored maps of the newest static revision: a worker thread reads them from the
// files and the photos folder after each change, so a poll takes the last maps read and never
// waits for the disk.
class NotesKeeper {
public:
    std::shared_ptr<const StoredNotes> get(const backends::StatusMap& devices) {
        std::unique_lock hold(lock_);
        if (!_current()) _ask(devices);
        // Only the first reading is waited for: before it there is nothing to answer with.
        done_cv_.wait(hold, [&] { return latest_ != nullptr; });
        return latest_;
    }

    bool caught_up(std::chrono::milliseconds limit) {
        std::unique_lock hold(lock_);
        if (_current()) return true;
        _ask(devices_);
        const long long rev = STATIC_REV.load();
        const bool demo = DEMO.load();
        return done_cv_.wait_for(hold, limit, [&] {
            return latest_ && latest_->rev >= rev && (latest_->rev > rev || latest_->demo == demo);
        });
    }

private:
    // True when the latest maps are those of the current revision and demo flag. Under lock_.
    bool _current() const {
        return latest_ && latest_->rev >= STATIC_REV.load() && latest_->demo == DEMO.load();
    }

    // Asks the worker for a fresh reading for `devices`. Under lock_.
    void _ask(const backends::StatusMap& devices) {
        devices_ = devices;
        reader_.post(devices);
    }

    // The worker's part: reads the maps and hands them to the polls.
    void _read(const backends::StatusMap& devices) {
        std::shared_ptr<const StoredNotes> read;
        try {
            read = std::make_shared<const StoredNotes>(_read_notes(devices));
        } catch (...) {
            dbg("notes");
        }
        const std::scoped_lock hold(lock_);
        if (read) {
            latest_ = std::move(read);
        } else if (!latest_) {
            latest_ = std::make_shared<const StoredNotes>();  // empty, and no revision's
        }
        done_cv_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable done_cv_;
    // Guarded by lock_.
    backends::StatusMap devices_;  // the units of the poll that asked last
    std::shared_ptr<const StoredNotes> latest_;
    // Last: its thread stops and joins before the members it uses go.
    LatestWork<backends::StatusMap> reader_{
        [this](const backends::StatusMap& devices) { _read(devices); }};
};

NotesKeeper& _keeper() {
    static NotesKeeper keeper;
    return keeper;
}

// Sets `key` of one annotation map store to `value`, or removes it for null. Takes the store
// lock. False (nothing changed) when a new key would take the map past NOTES_MAX_ENTRIES.
bool _put_note(Json (*load)(), void (*save)(const Json&), const std::string& key, Json value) {
    const std::scoped_lock hold(STORE_LOCK);
    Json map = load();
    if (value.is_null()) {
        map.erase(key);
    } else {
        if (!map.contains(key) && map.size() >= show::NOTES_MAX_ENTRIES) return false;
        map[key] = std::move(value);
    }
    save(map);
    return true;
}

}  // namespace

std::shared_ptr<const StoredNotes> stored_notes(const backends::StatusMap& devices) {
    return _keeper().get(devices);
}

bool notes_caught_up(std::chrono::milliseconds limit) { return _keeper().caught_up(limit); }

CardNotes card_notes(const backends::StatusMap& devices, bool full) {
    return card_notes(*stored_notes(devices), devices, full);
}

CardNotes card_notes(const StoredNotes& stored, const backends::StatusMap& devices, bool full) {
    CardNotes notes;
    try {
        notes.frames = stored.frames;
        if (!full) return notes;
        // Labels follow the units' own channel names for linked in-ear packs: linked per poll.
        show::Linked linked = show::_linked(stored.labels, stored.photos, stored.links, devices);
        notes.labels = std::move(linked.labels);
        notes.photos = std::move(linked.photos);
        notes.iemlinks = stored.links;
        notes.colors = stored.colors;
        notes.groups = stored.groups;
        notes.consolech = stored.consolech;
    } catch (...) {
        dbg("card_notes");
    }
    return notes;
}

Response route_label(Call& call) {
    const std::string key = _key(call, "key");
    if (key.empty()) return _bad(call);
    if (!show::card_key_ok(key)) return _refuse(call, NOT_A_CARD_KEY);
    const std::string name = cut_chars(trim(call.q("name")), show::LABEL_MAX_CHARS);
    if (!_put_note(show::load_labels, show::save_labels, key, name.empty() ? Json() : Json(name))) {
        return _refuse(call, TOO_MANY_NOTES);
    }
    // Write-back to the receiver: only the host itself or the pairing key, never an app token.
    bool sent = false;
    if (!name.empty() && remote_copy().write_names && (call.loopback || _token_ok(call.q("k")))) {
        const std::size_t colon = key.rfind(':');
        if (colon != std::string::npos) {
            try {
                sent = current_client()->set_channel_name(key.substr(0, colon),
                                                          key.substr(colon + 1), name);
            } catch (...) {
                dbg("/label write-back");
            }
        }
    }
    return _json(call, Json{{"ok", 1}, {"sent", sent}});
}

Response route_color(Call& call) {
    const std::string key = _key(call, "key");
    const std::string colour = cut_chars(trim(call.q("c")), show::COLOR_MAX_CHARS);
    const bool remove = colour.empty() || lower(colour) == "none";
    if (key.empty()) return _bad(call);
    if (!show::card_key_ok(key)) return _refuse(call, NOT_A_CARD_KEY);
    if (!remove && !show::_color_ok(colour)) return _bad(call);
    if (!_put_note(show::load_colors, show::save_colors, key, remove ? Json() : Json(colour))) {
        return _refuse(call, TOO_MANY_NOTES);
    }
    return _send(call, R"({"ok":1})");
}

Response route_group(Call& call) {
    const std::string key = _key(call, "key");
    if (key.empty()) return _bad(call);
    if (!show::card_key_ok(key)) return _refuse(call, NOT_A_CARD_KEY);
    const std::string group = show::_clean_group(call.q("g"));
    const std::scoped_lock hold(STORE_LOCK);
    if (!_put_note(show::load_groups, show::save_groups, key,
                   group.empty() ? Json() : Json(group))) {
        return _refuse(call, TOO_MANY_NOTES);
    }
    return _json(call, Json{{"ok", 1}, {"groups", show::load_groups()}});
}

Response route_consolech(Call& call) {
    const std::string key = _key(call, "key");
    if (key.empty()) return _bad(call);
    if (!show::card_key_ok(key)) return _refuse(call, NOT_A_CARD_KEY);
    const std::scoped_lock hold(STORE_LOCK);
    // A whole number from 1 to 999 is stored; anything else clears the entry.
    const Json parsed = show::_ch_map(Json{{"n", std::string(trim(call.q("n")))}});
    if (!_put_note(show::load_consolech, show::save_consolech, key,
                   parsed.contains("n") ? parsed["n"] : Json())) {
        return _refuse(call, TOO_MANY_NOTES);
    }
    return _json(call, Json{{"ok", 1}, {"consolech", show::load_consolech()}});
}

Response route_iemlink(Call& call) {
    const std::string iem = _key(call, "iem");
    const std::string mic = _key(call, "mic");
    if (iem.empty()) return _bad(call);
    if (!show::card_key_ok(iem) || (!mic.empty() && !show::card_key_ok(mic))) {
        return _refuse(call, NOT_A_CARD_KEY);
    }
    const std::scoped_lock hold(STORE_LOCK);
    Json links = show::load_iemlinks();
    Json next = Json::object();
    for (const auto& [key, value] : links.items()) {
        if (value != mic) next[key] = value;  // each mic feeds one IEM: the newest link wins
    }
    if (!mic.empty() && mic != iem) {
        if (!next.contains(iem) && next.size() >= show::NOTES_MAX_ENTRIES) {
            return _refuse(call, TOO_MANY_NOTES);
        }
        next[iem] = mic;
    } else {
        next.erase(iem);
    }
    show::save_iemlinks(next);
    return _json(call, Json{{"ok", 1}, {"iemlinks", show::load_iemlinks()}});
}

Response route_swap(Call& call) {
    const std::string a = _key(call, "a");
    const std::string b = _key(call, "b");
    if ((!a.empty() && !show::card_key_ok(a)) || (!b.empty() && !show::card_key_ok(b))) {
        return _refuse(call, NOT_A_CARD_KEY);
    }
    const bool ok = show::swap_person(a, b);
    return _json(call, Json{{"ok", ok ? 1 : 0}});
}

Response route_writenames(Call& call) {
    const bool on = call.q("on") == "1";
    set_remote_switch(&Remote::write_names, on);
    return _json(call, Json{{"ok", 1}, {"write_names", on}});
}

Response route_photo_post(Call& call) {
    const std::string key = _key(call, "key");
    const std::string safe = safe_key(key);
    const std::optional<std::uint64_t> length = _content_length(call);
    std::printf("[photo] POST key=%s clear=%s length=%s\n", safe.c_str(),
                call.q("clear") == "1" ? "1" : "0",
                length ? std::to_string(*length).c_str() : "none");
    std::fflush(stdout);
    if (safe.empty()) return _closing(_bad(call));
    if (!show::card_key_ok(key)) return _closing(_refuse(call, NOT_A_CARD_KEY));
    if (call.q("clear") == "1") {
        show::clear_photo(key);
        return _send(call, R"({"ok":1})");
    }
    if (!length || *length < 1 || *length > show::PHOTO_MAX_BYTES) {
        std::printf("[photo] REJECTED %s: length %s\n", safe.c_str(),
                    length ? std::to_string(*length).c_str() : "none");
        std::fflush(stdout);
        return _closing(_status(call, http::status::payload_too_large));
    }
    const UploadRoom room(*length);
    if (!room.granted()) {
        std::printf("[photo] BUSY %s\n", safe.c_str());
        std::fflush(stdout);
        Response busy =
            _json(call, Json{{"ok", 0}, {"error", UPLOADS_BUSY}}, http::status::too_many_requests);
        busy.set(http::field::retry_after, "5");
        return _closing(std::move(busy));
    }
    // The bytes go to a file as they come: the photo is never held whole in memory.
    show::PhotoUpload upload(key);
    if (!upload.ok()) {
        return _closing(_json(call, Json{{"ok", 0}, {"error", "could not store the photo"}},
                              http::status::internal_server_error));
    }
    const std::optional<std::uint64_t> got = call.body_pieces(
        show::PHOTO_MAX_BYTES, [&upload](std::string_view piece) { return upload.add(piece); });
    if (!got) {
        if (!upload.ok()) {  // the disk refused, not the peer
            return _closing(_json(call, Json{{"ok", 0}, {"error", "could not store the photo"}},
                                  http::status::internal_server_error));
        }
        return _closing(_bad(call));  // the upload broke off
    }
    // A start-of-image, a frame size the page can size the picture from, and the end-of-image
    // marker: half a photo is not stored.
    if (!upload.whole_jpeg()) {
        return _json(call, Json{{"ok", 0}, {"error", "not a JPEG"}}, http::status::bad_request);
    }
    if (!upload.store()) {
        return _json(call, Json{{"ok", 0}, {"error", "could not store the photo"}},
                     http::status::internal_server_error);
    }
    std::printf("[photo] saved %s (%llu bytes)\n", safe.c_str(),
                static_cast<unsigned long long>(*got));
    std::fflush(stdout);
    return _send(call, R"({"ok":1})");
}

Response route_photo_get(Call& call) {
    if (!_reader_ok(call.peer, call.q("k"))) return _status(call, http::status::forbidden);
    const std::string key = _key(call, "key");
    const std::string safe = safe_key(key);
    if (safe.empty()) return _status(call, http::status::not_found);
    std::vector<std::string> candidates;
    const Json links = show::load_iemlinks();
    for (const auto& [iem, mic] : links.items()) {
        if (safe_key(iem) == safe && mic.is_string()) {
            candidates.push_back(safe_key(mic.get<std::string>()));
        }
    }
    candidates.push_back(safe);
    const bool demo = DEMO.load();
    for (const std::string& candidate : candidates) {
        std::optional<std::string> bytes = read_file_if_there(show::photo_path(candidate));
        if (!bytes && demo) bytes = show::demo_face_bytes(candidate);
        if (bytes) return _send(call, std::move(*bytes), "image/jpeg");
    }
    return _status(call, http::status::not_found);
}

}  // namespace qv::server
