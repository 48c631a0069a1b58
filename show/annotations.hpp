// show/annotations.hpp: the host's own notes on each card (name, tape colour, group, console
// channel, the mic an in-ear pack follows) and the performers' photos with their face boxes.
//
// Every map is a JSON object keyed by card address ("10.0.0.9:1"), kept in one store file of
// the data folder. Photos are "photos/<safe key>.jpg" (safe_key of base/text.hpp); a photo's
// stamp is its file's modification time in whole seconds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backends/backend.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace qv::show {

inline constexpr std::string_view LABELS_FILE = "labels.json";
inline constexpr std::string_view COLORS_FILE = "colors.json";
inline constexpr std::string_view GROUPS_FILE = "groups.json";
inline constexpr std::string_view CONSOLECH_FILE = "consolech.json";
inline constexpr std::string_view IEMLINKS_FILE = "iemlinks.json";
inline constexpr std::string_view PHOTOS_FOLDER = "photos";

constexpr std::size_t KEY_MAX_CHARS = 64;    // card keys of every request
constexpr std::size_t LABEL_MAX_CHARS = 60;  // a name set by a request
constexpr std::size_t COLOR_MAX_CHARS = 16;
constexpr std::size_t GROUP_MAX_CHARS = 24;
constexpr int CONSOLE_CH_MIN = 1;
constexpr int CONSOLE_CH_MAX = 999;
constexpr std::size_t NOTES_MAX_ENTRIES = 1024;        // entries of each annotation map
constexpr std::uint64_t PHOTO_MAX_BYTES = 40'000'000;  // one upload
constexpr std::size_t FRAME_READ_BYTES = 65536;        // header bytes read to find a frame

// The demo client's cards that show a demo face: safe key -> file in resources/demo_faces.
extern const std::array<std::pair<std::string_view, std::string_view>, 6> DEMO_FACES;

// --- The five annotation stores ----------------------------------------------------------
// A loader returns the whole map, normalised (below); a missing or unreadable file reads as an
// empty map. Loaders do not take the store lock (writes replace files whole). A saver
// normalises the map, keeps its first NOTES_MAX_ENTRIES entries, writes the whole file under
// STORE_LOCK (".tmp", flush, rename), then raises the static revision and marks the show
// changed. Savers throw when the write fails.

// Labels: card address -> name. Only text values are kept.
Json load_labels();
void save_labels(const Json& labels);

// Tape colours: card address -> colour text, stored as given. Only text values are kept.
Json load_colors();
void save_colors(const Json& colors);

// Groups: card address -> group name (_group_map).
Json load_groups();
void save_groups(const Json& groups);

// Console channels: card address -> channel 1..999 (_ch_map).
Json load_consolech();
void save_consolech(const Json& consolech);

// IEM links: IEM card address -> the mic card address it follows (_link_map).
Json load_iemlinks();
void save_iemlinks(const Json& links);

// True for a card address a request may annotate: a dotted IPv4 address, ":" and a channel
// number from 1 to 999 without leading zeros ("10.0.0.9:1").
bool card_key_ok(std::string_view key);

// Returns the map with keys and text values only: numbers and booleans become their text,
// other values are dropped.
Json _text_map(const Json& raw);

// Returns the group map: keys and values as text, values cut to 24 characters, empty values
// dropped.
Json _group_map(const Json& raw);

// Returns the console-channel map: keys cut to 64 characters; values that are whole numbers
// (a JSON integer, an integral real, or text of digits with an optional sign) from 1 to 999
// kept as integers; everything else dropped.
Json _ch_map(const Json& raw);

// Returns the link map: keys and values as text cut to 64 characters; an entry survives only
// when both are non-empty, differ, and no earlier entry (in map order) claimed the same mic.
Json _link_map(const Json& raw);

// True for a tape colour a request may store: "#" and 3 to 8 hex digits, or 1 to 16 ASCII
// letters.
bool _color_ok(std::string_view colour);

// Returns a group name as a request may store it: only letters, digits, "_", " " and "-"
// kept, trimmed, cut to 24 characters.
std::string _clean_group(std::string_view group);

// Returns the map's text values (as _text_map) cut to `max_chars`: labels and colours as a
// scene or a show file brings them.
Json _cut_values(const Json& map, std::size_t max_chars);

// Returns the map's text values cleaned as group names (_clean_group); empty ones are dropped.
Json _clean_groups(const Json& map);

// --- Photos ------------------------------------------------------------------------------

// Returns the photo folder of the data folder (not created).
std::filesystem::path photos_dir();

// Returns the photo file of a card: photos_dir() / (safe_key(key) + ".jpg"). The safe key
// has only letters, digits and "_", so the path never leaves the folder. Empty for a key whose
// safe key is empty.
std::filesystem::path photo_path(std::string_view key);

// Returns the photo map: safe key -> photo stamp for every ".jpg" file of the photo folder;
// with `demo`, every demo face without a stored photo is added with the CRC-32 of its file
// name as the stamp. Never throws (an unreadable folder reads as empty).
Json photos_map(bool demo);

// Stores `bytes` as the card's photo: written to a temporary file in the photo folder, then
// renamed over the card's file, so a reader sees the old photo or the new one. A photo
// replaced within the second gets a later stamp all the same. Then raises the static revision
// and marks the show changed. Returns false (nothing changed) when the key has no safe key or
// the write fails.
bool save_photo(std::string_view key, std::string_view bytes);

// Follows a JPEG's structure as its bytes arrive, a piece at a time: the start-of-image marker,
// the marker segments, the scans (progressive ones too) and the end-of-image marker, never
// decoding the image. Bytes after the end-of-image marker are ignored. One thread.
class JpegCheck {
public:
    // Takes the next bytes of the file.
    void feed(std::string_view bytes);
    // True once the bytes were a JPEG with a frame size before its first scan that reached
    // its end-of-image marker: false for half a photo.
    bool whole() const { return state_ == State::End && sized_; }

private:
    enum class State {
        Start0,
        Start1,
        Start2,
        Marker,
        Fill,
        Len0,
        Len1,
        Segment,
        Scan,
        ScanFF,
        End,
        Bad
    };
    void _segment_done();
    State state_ = State::Start0;
    unsigned char marker_ = 0;
    std::size_t length_ = 0;  // the segment's length field
    std::size_t left_ = 0;    // segment body bytes still to come
    bool sized_ = false;      // a frame size came before the first scan
    bool scanned_ = false;    // a scan began
};

// Returns JpegCheck's verdict on a whole file's bytes.
bool jpeg_whole(std::string_view bytes);

// One photo arriving over the network. Its bytes go, as they come, to a temporary file in the
// photo folder ("<safe key>.jpg.<pid>-<n>.tmp", readable by this account only) and through a
// JpegCheck, so the photo is never held whole in memory. The temporary file is removed unless
// store() moved it over the card's photo. One thread.
class PhotoUpload {
public:
    // Creates the photo folder when missing and opens the temporary file.
    explicit PhotoUpload(std::string_view key);
    ~PhotoUpload();
    PhotoUpload(const PhotoUpload&) = delete;
    PhotoUpload& operator=(const PhotoUpload&) = delete;

    // True when the temporary file is open and every write so far succeeded.
    bool ok() const { return fd_ >= 0 && !failed_; }
    // Appends the next bytes; false when the write failed.
    bool add(std::string_view bytes);
    // True when the bytes so far are a whole JPEG (JpegCheck::whole).
    bool whole_jpeg() const { return check_.whole(); }
    // Flushes the file to disk and moves it over the card's photo, as save_photo does; false
    // (nothing changed) on failure.
    bool store();

private:
    std::string safe_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    bool failed_ = false;
    bool stored_ = false;
    JpegCheck check_;
};

// Removes the temporary files that uploads and photo writes of earlier runs left in the photo
// folder ("*.jpg.<pid>-<n>.tmp"; this process's own are kept). Returns how many went. Call at
// start, before photos are written. Never throws.
int remove_leftover_uploads();

// Deletes the card's photo when there is one; raises the static revision and marks the show
// changed either way. False when the key has no safe key.
bool clear_photo(std::string_view key);

// Returns the bytes of the demo face for `safe_key`, or nothing for another key or an
// unreadable file.
std::optional<std::string> demo_face_bytes(std::string_view safe_key);

// A photo's size in pixels and its face box, when it carries one.
struct Frame {
    int width = 0;
    int height = 0;
    std::optional<std::array<double, 4>> box;  // x, y, w, h as fractions of the image
    friend bool operator==(const Frame&, const Frame&) = default;
};

// Returns [w, h] or [w, h, x, y, bw, bh].
Json to_json(const Frame& frame);

// Reads the size and the "qvl-frame:" face box from a JPEG's marker segments (never decodes
// the image). Nothing for bytes that are not a JPEG or carry no start-of-frame before the
// first scan. Pure; any thread.
std::optional<Frame> jpeg_frame(std::string_view bytes);

// Returns the frame map: safe key -> to_json(frame) for each entry of `photos` (a photo map,
// links already applied) whose photo has a frame. A linked IEM's frame is its mic's photo's.
// Each (file read, stamp) is read once per process (at most 64 KiB); later calls answer from
// memory. Any thread; never throws.
Json frames_map(const Json& photos, const Json& links, bool demo);

// Forgets the frame cache (tests and benchmarks).
void clear_frame_cache_for_test();

// --- Views and operations ----------------------------------------------------------------

// The label and photo maps as every screen sees them.
struct Linked {
    Json labels;  // card address -> name
    Json photos;  // safe key -> stamp
};

// Returns copies of `labels` and `photos` with the IEM links applied: a linked IEM shows its
// mic's name (the mic's label, else the name `devices` reports for the mic's channel) and, when
// the mic has a photo, the mic's stamp. Stored files are never changed.
Linked _linked(const Json& labels, const Json& photos, const Json& links,
               const backends::StatusMap& devices);

// Swaps the person (label and photo) between cards `a` and `b`; an IEM following either mic
// follows the performer to the other card. Colour, group and console channel stay. Holds
// STORE_LOCK throughout. False when a key is empty or both are the same; a failure moving the
// photo files is logged and the swap still counts.
bool swap_person(std::string_view a, std::string_view b);

// Empties the five annotation maps and deletes every photo (a new show). Holds STORE_LOCK.
// Throws when a store write fails.
void clear_annotations();

}  // namespace qv::show
