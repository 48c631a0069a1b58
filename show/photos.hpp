// show/photos.hpp: the performers' photos: one JPEG file a card in the photo folder, its stamp,
// uploads checked as they arrive, the demo faces, and the size and face box a photo carries.
//
// Photos are "photos/<safe key>.jpg" (safe_key of base/text.hpp); a photo's stamp is its file's
// modification time in whole seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace qv::show {

inline constexpr std::string_view PHOTOS_FOLDER = "photos";
constexpr std::uint64_t PHOTO_MAX_BYTES = 40'000'000;  // one upload
constexpr std::size_t FRAME_READ_BYTES = 65536;        // header bytes read to find a frame

// The demo client's cards that show a demo face: safe key -> file in resources/demo_faces.
extern const std::array<std::pair<std::string_view, std::string_view>, 6> DEMO_FACES;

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

// Swaps the photo files of cards `a` and `b` (either may have none); each photo then carries a
// stamp later than any either card had, so every client fetches it again. Takes STORE_LOCK.
// Throws when a file cannot be moved.
void swap_photos(std::string_view a, std::string_view b);

// Deletes every photo of the folder (a new show); a photo stored again later still gets a new
// stamp. Takes STORE_LOCK. Never throws.
void remove_all_photos();

}  // namespace qv::show
