// server/stores.cpp: the store convention.
#include "server/stores.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "server/data_dir.hpp"
#include "server/dbglog.hpp"

namespace qv {

namespace fs = std::filesystem;

std::recursive_mutex STORE_LOCK;

void write_bytes(const fs::path& path, std::string_view bytes, bool sync, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0644);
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
    write_file_atomic(path, json_ascii(value));
}

std::optional<Json> read_store(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;  // missing: normal
        return Json::parse(in);
    } catch (...) {
        dbg("load");
    }
    return std::nullopt;
}

Json load_store(const fs::path& path, Json defaults) {
    const std::optional<Json> stored = read_store(path);
    if (stored && stored->is_object()) defaults.update(*stored);
    return defaults;
}

}  // namespace qv
