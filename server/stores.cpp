// server/stores.cpp: the store convention.
#include "server/stores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "server/text.hpp"

namespace qv {

namespace fs = std::filesystem;

std::recursive_mutex STORE_LOCK;

namespace {

// What is wrong with one damaged store file.
enum class Damage {
    Unreadable,  // could not be read; stays, writes refused
    Unmoved,     // not JSON, not yet moved aside; stays, writes refused
    Moved,       // not JSON, moved aside; listed for the operator only
};

struct Found {
    std::string key;  // the path's normal form
    DamagedStore shown;
    Damage damage;
};

std::mutex damaged_lock_;
// Guarded by damaged_lock_, in the order found.
std::vector<Found> DAMAGED;
// How many entries of DAMAGED hold back writes, so a clean read or write skips the lock.
std::atomic<int> held_{0};

std::string _key(const fs::path& path) { return path.lexically_normal().string(); }

// The name the operator sees: relative to the data folder when inside it.
std::string _shown(const fs::path& path) {
    if (!DATA_DIR.empty()) {
        const fs::path rel =
            path.lexically_normal().lexically_relative(DATA_DIR.lexically_normal());
        if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
    }
    return path.string();
}

std::string _stamp() { return local_time_text(); }

// Reads the whole file into `out`. Returns 0, or the errno of the failure (ENOENT: missing;
// EISDIR: a folder in its place).
int _read_all(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}

// Lists (or updates) a damaged file and, when that is news, logs it under its own name.
void _found(const fs::path& path, std::string problem, Damage damage, const fs::path& moved_to) {
    const std::string key = _key(path);
    DamagedStore shown{_shown(path), moved_to.empty() ? std::string() : _shown(moved_to),
                       std::move(problem)};
    bool news = true;
    {
        const std::scoped_lock hold(damaged_lock_);
        auto it = std::find_if(DAMAGED.begin(), DAMAGED.end(),
                               [&](const Found& f) { return f.key == key; });
        if (it == DAMAGED.end()) {
            DAMAGED.push_back(Found{key, shown, damage});
            if (damage != Damage::Moved) ++held_;
        } else {
            news = it->damage != damage || it->shown.moved_to != shown.moved_to;
            if (it->damage != Damage::Moved) --held_;
            if (damage != Damage::Moved) ++held_;
            it->shown = shown;
            it->damage = damage;
        }
    }
    if (!news) return;
    const std::string text = shown.file + ": " + shown.problem +
                             (shown.moved_to.empty() ? "; kept, and not overwritten"
                                                     : "; moved aside as " + shown.moved_to);
    std::fprintf(stderr, "[stores] %s\n", text.c_str());
    try {
        throw std::runtime_error(text);
    } catch (...) {
        dbg_about(key, "store");
    }
}

// Forgets a hold on the file at `path` (it was read, or is gone); a file moved aside stays
// listed.
void _release(const fs::path& path) {
    if (held_.load() == 0) return;
    const std::string key = _key(path);
    const std::scoped_lock hold(damaged_lock_);
    std::erase_if(DAMAGED, [&](const Found& f) {
        if (f.key != key || f.damage == Damage::Moved) return false;
        --held_;
        return true;
    });
}

// The hold on the file at `path`, if any.
std::optional<Found> _held(const fs::path& path) {
    if (held_.load() == 0) return std::nullopt;
    const std::string key = _key(path);
    const std::scoped_lock hold(damaged_lock_);
    for (const Found& f : DAMAGED) {
        if (f.key == key && f.damage != Damage::Moved) return f;
    }
    return std::nullopt;
}

// Renames the file at `path` to "<stem>.corrupt-<stamp><ext>" beside it (a free name) and
// lists it. Call under STORE_LOCK. Nothing when the rename fails: it stays, held.
std::optional<fs::path> _move_aside(const fs::path& path, const std::string& problem) {
    const std::string stem = path.stem().string() + ".corrupt-" + _stamp();
    const std::string ext = path.extension().string();
    fs::path target = path.parent_path() / (stem + ext);
    std::error_code ec;
    for (int n = 2; fs::exists(target, ec) && n < 1000; ++n) {
        target = path.parent_path() / (stem + "-" + std::to_string(n) + ext);
    }
    fs::rename(path, target, ec);
    if (ec) {
        _found(path, problem + " (could not be moved aside: " + ec.message() + ")", Damage::Unmoved,
               {});
        return std::nullopt;
    }
    _found(path, problem, Damage::Moved, target);
    return target;
}

// Reads the file again under STORE_LOCK, so no writer can have replaced it between the read and
// the move, and moves it aside when it still is not JSON. Returns its JSON when it now reads.
std::optional<Json> _settle(const fs::path& path) {
    std::string bytes;
    const int error = _read_all(path, bytes);
    if (error == ENOENT) {
        _release(path);
        return std::nullopt;
    }
    if (error != 0) {
        _found(path, "could not be read (" + std::generic_category().message(error) + ")",
               Damage::Unreadable, {});
        return std::nullopt;
    }
    if (std::optional<Json> value = parse_json(bytes)) {
        _release(path);
        return value;
    }
    (void)_move_aside(path, "not JSON");
    return std::nullopt;
}

}  // namespace

void write_bytes(const fs::path& path, std::string_view bytes, bool sync, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && sync && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw std::system_error(error, std::generic_category(), "write");
}

void write_file_atomic(const fs::path& path, std::string_view bytes, bool sync) {
    fs::path tmp = path;
    tmp += ".tmp";
    try {
        write_bytes(tmp, bytes, sync);
        fs::rename(tmp, path);
    } catch (...) {
        std::error_code ignored;
        if (!fs::is_directory(tmp, ignored)) fs::remove(tmp, ignored);
        throw;
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "open");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read");
    return std::move(text).str();
}

std::optional<std::string> read_file_if_there(const fs::path& path) {
    try {
        return read_file(path);
    } catch (...) {
        return std::nullopt;
    }
}

fs::path store_path(std::string_view name) { return DATA_DIR / fs::path(name); }

void write_store(const fs::path& path, const Json& value) {
    const std::scoped_lock hold(STORE_LOCK);
    if (const std::optional<Found> held = _held(path)) {
        struct stat info {};
        const bool gone = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
        if (gone) {
            _release(path);  // nothing there to lose
        } else if (held->damage != Damage::Unmoved || _settle(path) || _held(path)) {
            throw StoreRefused(held->shown.file +
                               " could not be read, so it was kept and this change was not "
                               "saved; see Help > Report a problem");
        }
    }
    write_file_atomic(path, json_ascii(value));
}

std::optional<Json> read_store(const fs::path& path) {
    try {
        std::string bytes;
        const int error = _read_all(path, bytes);
        if (error == ENOENT) {  // missing: normal
            _release(path);
            return std::nullopt;
        }
        if (error == 0) {
            if (std::optional<Json> value = parse_json(bytes)) {
                _release(path);
                return value;
            }
        }
        // Damaged. The move aside waits for STORE_LOCK only when it is free: a poll never
        // waits behind a long store operation.
        const std::unique_lock hold(STORE_LOCK, std::try_to_lock);
        if (hold) return _settle(path);
        if (error != 0) {
            _found(path, "could not be read (" + std::generic_category().message(error) + ")",
                   Damage::Unreadable, {});
        } else {
            _found(path, "not JSON", Damage::Unmoved, {});
        }
    } catch (...) {
        dbg("load");
    }
    return std::nullopt;
}

std::vector<DamagedStore> damaged_stores() {
    const std::scoped_lock hold(damaged_lock_);
    std::vector<DamagedStore> list;
    for (const Found& f : DAMAGED) list.push_back(f.shown);
    return list;
}

std::optional<fs::path> set_aside_store(const fs::path& path, std::string_view problem) {
    const std::scoped_lock hold(STORE_LOCK);
    return _move_aside(path, std::string(problem));
}

void clear_damaged_stores_for_test() {
    const std::scoped_lock hold(damaged_lock_);
    DAMAGED.clear();
    held_ = 0;
}

Json load_store(const fs::path& path, Json defaults) {
    const std::optional<Json> stored = read_store(path);
    if (stored && stored->is_object()) defaults.update(*stored);
    return defaults;
}

}  // namespace qv
