// show/photos.cpp: the performers' photos: the photo folder, stamps, uploads and their JPEG
// check, the demo faces, and the size and face box read from a photo's header.
#include "show/photos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"

namespace qv::show {

namespace fs = std::filesystem;

const std::array<std::pair<std::string_view, std::string_view>, 6> DEMO_FACES = {{
    {"10_10_21_10_1", "face_amber.jpg"},
    {"10_10_21_10_2", "face_bryn.jpg"},
    {"10_10_19_78_1", "face_cato.jpg"},
    {"10_10_19_78_2", "face_dara.jpg"},
    {"10_10_19_78_3", "face_ezra.jpg"},
    {"10_10_22_30_1", "face_fenna.jpg"},
}};

namespace {

constexpr std::string_view FRAME_TAG = "qvl-frame:";

// Guarded by STORE_LOCK: the last stamp each deleted photo had, so that a photo stored again
// within the same second still gets a new stamp.
std::map<std::string, long long> GONE_STAMPS;

std::mutex frame_lock_;
// Guarded by frame_lock_: "<safe key read>|<stamp>" -> the frame, or nothing when unreadable.
std::unordered_map<std::string, std::optional<Frame>> FRAME_CACHE;

std::atomic<unsigned> upload_serial_{0};

// Appends a member to a JSON object whose keys the caller keeps unique: an ordered object's own
// insert searches every key first, which makes a map of n photos cost n squared.
void _append(Json& object, std::string key, Json value) {
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        object.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

// Returns the modification time of `path` in whole seconds, or nothing when it is not a file.
std::optional<long long> _stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<long long>(info.st_mtim.tv_sec);
}

// Sets both times of `path` to `seconds`. Throws on failure.
void _set_stamp(const fs::path& path, long long seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                      {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "photo time");
    }
}

long long _now_s() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec);
}

// The stamp a card's photo had before, stored or deleted (0 when none). Under STORE_LOCK.
long long _previous_stamp(const std::string& safe, const fs::path& path) {
    long long previous = _stamp(path).value_or(0);
    if (const auto it = GONE_STAMPS.find(safe); it != GONE_STAMPS.end()) {
        previous = std::max(previous, it->second);
    }
    return previous;
}

// Gives `path` a stamp later than `previous` when the file system's clock did not. Under
// STORE_LOCK.
void _stamp_after(const fs::path& path, long long previous) {
    const long long stamp = _stamp(path).value_or(0);
    if (previous > 0 && stamp <= previous) _set_stamp(path, previous + 1);
}

// Returns up to `limit` bytes from the start of a file, or nothing when it cannot be read.
std::optional<std::string> _read_head(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string_view _demo_face_file(std::string_view safe) {
    for (const auto& [key, file] : DEMO_FACES) {
        if (key == safe) return file;
    }
    return {};
}

// Reads the "qvl-frame:" numbers of a comment body; nothing unless all four are valid.
std::optional<std::array<double, 4>> _box(std::string_view text) {
    while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    std::array<double, 4> box{};
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string piece(trim(text.substr(0, comma)));
        if (count == 4 || piece.empty()) return std::nullopt;
        for (const char c : piece) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // ASCII only
        }
        char* end = nullptr;
        const double value = std::strtod(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size() || !std::isfinite(value)) return std::nullopt;
        if (value < -1.0 || value > 2.0) return std::nullopt;
        box[count++] = std::round(value * 10000.0) / 10000.0;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (count != 4 || !(box[2] > 0.0) || !(box[3] > 0.0)) return std::nullopt;
    return box;
}

bool _is_sof(unsigned char m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

fs::path photos_dir() { return DATA_DIR / PHOTOS_FOLDER; }

fs::path photo_path(std::string_view key) {
    const std::string safe = safe_key(key);
    if (safe.empty()) return {};
    return photos_dir() / (safe + ".jpg");
}

Json photos_map(bool demo) {
    std::map<std::string, long long> stamps;
    try {
        const fs::path folder = photos_dir();
        // A scene recall swaps a whole photo folder in and then deletes the old one: a listing
        // that began in the old folder may miss files already deleted (readdir simply skips
        // them) or see them vanish, so a listing whose folder is no longer the one in place is
        // read again from the folder now in place (a few times at most; each swap is rare).
        for (int attempt = 0; attempt < 4; ++attempt) {
            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr) break;
            const int fd = ::dirfd(dir);
            bool vanished = false;
            stamps.clear();
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name.size() <= 4 || name.substr(name.size() - 4) != ".jpg") continue;
                struct stat info {};
                if (::fstatat(fd, entry->d_name, &info, 0) != 0) {
                    vanished = vanished || errno == ENOENT;
                    continue;
                }
                if (!S_ISREG(info.st_mode)) continue;
                stamps.emplace(name.substr(0, name.size() - 4),
                               static_cast<long long>(info.st_mtim.tv_sec));
            }
            struct stat listed {};
            struct stat in_place {};
            const bool swapped =
                ::fstat(fd, &listed) != 0 || ::stat(folder.c_str(), &in_place) != 0 ||
                listed.st_ino != in_place.st_ino || listed.st_dev != in_place.st_dev;
            ::closedir(dir);
            if (!vanished && !swapped) break;
        }
        if (demo) {
            for (const auto& [key, file] : DEMO_FACES) {
                const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(file.data()),
                                         static_cast<uInt>(file.size()));
                stamps.emplace(std::string(key), static_cast<long long>(crc));
            }
        }
    } catch (...) {
        dbg("photos_map");
    }
    Json out = Json::object();
    for (const auto& [key, stamp] : stamps) _append(out, key, stamp);
    return out;
}

namespace {

// Returns a new temporary name beside the card's photo: "<safe>.jpg.<pid>-<n>.tmp".
fs::path _photo_tmp(const std::string& safe) {
    std::string name = safe;
    name += ".jpg.";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(upload_serial_.fetch_add(1));
    name += ".tmp";
    return photos_dir() / name;
}

// Moves a written temporary file over the card's photo under STORE_LOCK, with a stamp later
// than the photo's before; then raises the static revision. Throws when the move fails.
void _install_photo(const std::string& safe, const fs::path& tmp) {
    const fs::path target = photos_dir() / (safe + ".jpg");
    const std::scoped_lock hold(STORE_LOCK);
    const long long previous = _previous_stamp(safe, target);
    fs::rename(tmp, target);
    GONE_STAMPS.erase(safe);
    try {
        _stamp_after(target, previous);
    } catch (...) {
        dbg("photo stamp");  // the photo is stored; only its stamp may repeat
    }
    _changed();
}

// Returns the process id in a name that a photo write of some run gave its temporary file
// ("<safe>.jpg.<pid>-<n>.tmp"); nothing for any other name.
std::optional<long long> _tmp_pid(std::string_view name) {
    constexpr std::string_view TAIL = ".tmp";
    const std::size_t jpg = name.rfind(".jpg.");
    if (jpg == std::string_view::npos || !name.ends_with(TAIL) ||
        jpg + 5 > name.size() - TAIL.size()) {
        return std::nullopt;
    }
    const std::string_view middle =
        name.substr(jpg + 5, name.size() - TAIL.size() - (jpg + 5));  // "<pid>-<n>"
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<long long> pid = parse_int(middle.substr(0, dash), 1, 1LL << 40);
    const std::string_view serial = middle.substr(dash + 1);
    if (!pid || serial.empty() || serial.find_first_not_of("0123456789") != std::string::npos ||
        middle[0] == '+' || middle[0] == '-') {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

bool save_photo(std::string_view key, std::string_view bytes) {
    const std::string safe = safe_key(key);
    if (safe.empty()) return false;
    const fs::path tmp = _photo_tmp(safe);
    try {
        fs::create_directories(photos_dir());
        write_bytes(tmp, bytes, /*sync=*/true,
                    /*exclusive=*/true);  // outside the lock: a large upload blocks no other store
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
        _install_photo(safe, tmp);
        return true;
    } catch (...) {
        dbg("save_photo");
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return false;
    }
}

// --- Uploads -----------------------------------------------------------------------------

void JpegCheck::_segment_done() {
    if (_is_sof(marker_) && !scanned_ && length_ >= 2 + 5) sized_ = true;
    if (marker_ == 0xDA) {
        scanned_ = true;
        state_ = State::Scan;
    } else {
        state_ = State::Marker;
    }
}

void JpegCheck::feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end && state_ != State::End && state_ != State::Bad) {
        switch (state_) {
            case State::Start0:
                state_ = *p++ == 0xFF ? State::Start1 : State::Bad;
                break;
            case State::Start1:
                state_ = *p++ == 0xD8 ? State::Start2 : State::Bad;
                break;
            case State::Start2:
                state_ = *p++ == 0xFF ? State::Fill : State::Bad;
                break;
            case State::Marker:  // stray bytes before a marker are skipped, as decoders do
                if (*p++ == 0xFF) state_ = State::Fill;
                break;
            case State::Fill: {
                const unsigned char m = *p++;
                if (m == 0xFF) break;  // fill bytes
                if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
                    state_ = State::Marker;  // markers without a length
                } else if (m == 0xD9) {
                    state_ = scanned_ ? State::End : State::Bad;
                } else {
                    marker_ = m;
                    state_ = State::Len0;
                }
                break;
            }
            case State::Len0:
                length_ = static_cast<std::size_t>(*p++) << 8;
                state_ = State::Len1;
                break;
            case State::Len1:
                length_ |= *p++;
                if (length_ < 2) {
                    state_ = State::Bad;
                    break;
                }
                left_ = length_ - 2;
                if (left_ == 0) {
                    _segment_done();
                } else {
                    state_ = State::Segment;
                }
                break;
            case State::Segment: {
                const std::size_t take = std::min<std::size_t>(left_, end - p);
                p += take;
                left_ -= take;
                if (left_ == 0) _segment_done();
                break;
            }
            case State::Scan: {  // entropy-coded data: a 0xFF byte is always followed by a code
                const void* ff = std::memchr(p, 0xFF, end - p);
                if (ff == nullptr) {
                    p = end;
                } else {
                    p = static_cast<const unsigned char*>(ff) + 1;
                    state_ = State::ScanFF;
                }
                break;
            }
            case State::ScanFF: {
                const unsigned char m = *p++;
                if (m == 0xFF) break;
                if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
                    state_ = State::Scan;  // a stuffed 0xFF or a restart marker
                } else if (m == 0xD9) {
                    state_ = State::End;
                } else {  // a table or the next scan of a progressive image
                    marker_ = m;
                    state_ = State::Len0;
                }
                break;
            }
            case State::End:
            case State::Bad:
                break;
        }
    }
}

bool jpeg_whole(std::string_view bytes) {
    JpegCheck check;
    check.feed(bytes);
    return check.whole();
}

PhotoUpload::PhotoUpload(std::string_view key) : safe_(safe_key(key)) {
    if (safe_.empty()) return;
    std::error_code ec;
    fs::create_directories(photos_dir(), ec);
    tmp_ = _photo_tmp(safe_);
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) tmp_.clear();
}

PhotoUpload::~PhotoUpload() {
    if (fd_ >= 0) ::close(fd_);
    if (!stored_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

bool PhotoUpload::add(std::string_view bytes) {
    if (!ok()) return false;
    check_.feed(bytes);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool PhotoUpload::store() {
    if (!ok()) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) return false;
    try {
        _install_photo(safe_, tmp_);
        stored_ = true;
        return true;
    } catch (...) {
        dbg("photo upload");
        return false;
    }
}

int remove_leftover_uploads() {
    int removed = 0;
    try {
        std::error_code ec;
        const long long mine = ::getpid();
        for (const fs::directory_entry& entry : fs::directory_iterator(photos_dir(), ec)) {
            const std::string name = entry.path().filename().string();
            const std::optional<long long> pid = _tmp_pid(name);
            if (!pid || *pid == mine) continue;
            std::error_code gone;
            if (fs::remove(entry.path(), gone)) ++removed;
        }
    } catch (...) {
        dbg("leftover uploads");
    }
    return removed;
}

bool clear_photo(std::string_view key) {
    const std::string safe = safe_key(key);
    if (safe.empty()) return false;
    const fs::path target = photos_dir() / (safe + ".jpg");
    const std::scoped_lock hold(STORE_LOCK);
    if (const std::optional<long long> stamp = _stamp(target)) {
        GONE_STAMPS[safe] = std::max(*stamp, GONE_STAMPS[safe]);
        std::error_code ec;
        fs::remove(target, ec);
        if (ec) dbg("clear_photo");
    }
    _changed();
    return true;
}

std::optional<std::string> demo_face_bytes(std::string_view safe) {
    const std::string_view file = _demo_face_file(safe);
    if (file.empty()) return std::nullopt;
    return read_file_if_there(_resource("demo_faces/" + std::string(file)));
}

Json to_json(const Frame& frame) {
    Json out = Json::array({frame.width, frame.height});
    if (frame.box) {
        for (const double v : *frame.box) out.push_back(v);
    }
    return out;
}

std::optional<Frame> jpeg_frame(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
    std::optional<std::pair<int, int>> size;
    std::optional<std::array<double, 4>> box;
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size() && at(pos) == 0xFF) {
        const unsigned char m = at(pos + 1);
        if (m == 0xFF) {  // a fill byte before the marker
            pos += 1;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (m == 0xDA) break;
        const std::size_t n = (static_cast<std::size_t>(at(pos + 2)) << 8) | at(pos + 3);
        if (n < 2) break;  // a length that cannot hold itself: the rest is not readable
        const std::string_view body = bytes.substr(pos + 4, n - 2);  // cut at the end
        if (m == 0xFE && body.substr(0, FRAME_TAG.size()) == FRAME_TAG) {
            if (auto found = _box(body.substr(FRAME_TAG.size()))) box = found;
        } else if (_is_sof(m) && body.size() >= 5) {
            const auto b = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
            size = std::pair<int, int>((b(3) << 8) | b(4), (b(1) << 8) | b(2));
        }
        pos += 2 + n;
    }
    if (!size) return std::nullopt;
    return Frame{size->first, size->second, box};
}

Json frames_map(const Json& photos, const Json& links, bool demo) {
    Json out = Json::object();
    try {
        if (!photos.is_object()) return out;
        std::unordered_map<std::string, std::string> follows;  // safe IEM -> safe mic
        if (links.is_object()) {
            for (const auto& [iem, mic] : links.items()) {
                if (mic.is_string()) follows[safe_key(iem)] = safe_key(mic.get<std::string>());
            }
        }
        const fs::path folder = photos_dir();
        for (const auto& [key, stamp_value] : photos.items()) {
            if (!is_number(stamp_value)) continue;
            const long long stamp = stamp_value.get<long long>();
            std::string read = key;
            if (const auto it = follows.find(key); it != follows.end()) {
                std::error_code ec;
                if (fs::is_regular_file(folder / (it->second + ".jpg"), ec) ||
                    (demo && !_demo_face_file(it->second).empty())) {
                    read = it->second;
                }
            }
            const std::string cache_key = read + "|" + std::to_string(stamp);
            std::optional<Frame> frame;
            bool known = false;
            {
                const std::scoped_lock hold(frame_lock_);
                if (const auto it = FRAME_CACHE.find(cache_key); it != FRAME_CACHE.end()) {
                    frame = it->second;
                    known = true;
                }
            }
            if (!known) {
                try {
                    std::optional<std::string> head =
                        _read_head(folder / (read + ".jpg"), FRAME_READ_BYTES);
                    if (!head && demo) head = demo_face_bytes(read);
                    if (head) frame = jpeg_frame(*head);
                } catch (...) {
                    dbg("frame read");
                }
                const std::scoped_lock hold(frame_lock_);
                FRAME_CACHE.emplace(cache_key, frame);
            }
            if (frame) _append(out, key, to_json(*frame));
        }
    } catch (...) {
        dbg("frames_map");
    }
    return out;
}

void clear_frame_cache_for_test() {
    const std::scoped_lock hold(frame_lock_);
    FRAME_CACHE.clear();
}

void swap_photos(std::string_view a, std::string_view b) {
    const fs::path pa = photo_path(a);
    const fs::path pb = photo_path(b);
    if (pa == pb) return;
    const std::scoped_lock hold(STORE_LOCK);
    const long long after = std::max(
        {_now_s(), _previous_stamp(safe_key(a), pa) + 1, _previous_stamp(safe_key(b), pb) + 1});
    const bool has_a = _stamp(pa).has_value();
    const bool has_b = _stamp(pb).has_value();
    if (has_a && has_b) {
        fs::path parked = pa;
        parked += ".swap";
        fs::rename(pa, parked);
        fs::rename(pb, pa);
        fs::rename(parked, pb);
    } else if (has_a) {
        fs::rename(pa, pb);
    } else if (has_b) {
        fs::rename(pb, pa);
    }
    for (const fs::path& path : {pa, pb}) {
        if (_stamp(path)) _set_stamp(path, after);
    }
}

void remove_all_photos() {
    const std::scoped_lock hold(STORE_LOCK);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(photos_dir(), ec)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".jpg") continue;
        if (const std::optional<long long> stamp = _stamp(path)) {
            const std::string safe = path.stem().string();
            GONE_STAMPS[safe] = std::max(*stamp, GONE_STAMPS[safe]);
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace qv::show
