// show/blobs.cpp: base64, content references and whole-file reads and writes.
#include "show/blobs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "base/stores.hpp"
#include "base/text.hpp"

namespace qv::show {

namespace fs = std::filesystem;

namespace {

// "=" is left out: b64_decode counts the padding separately and accepts it nowhere but at the end.
bool _b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// A file's bytes as far as its identity tells: photos are only ever replaced whole, so the same
// inode with the same size and modification time holds the same bytes, whatever name (or hard
// link) it is reached through.
struct RefKey {
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    std::uintmax_t size = 0;
    long long mtime_ns = 0;
    friend auto operator<=>(const RefKey&, const RefKey&) = default;
};

// Throws when the file is missing or cannot be examined, and file_ref passes that on. The
// modification time is joined into one count of nanoseconds.
RefKey _ref_key(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat");
    }
    return {static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
            static_cast<std::uintmax_t>(info.st_size),
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL +
                static_cast<long long>(info.st_mtim.tv_nsec)};
}

std::mutex ref_lock_;
// Guarded by ref_lock_.
std::map<RefKey, std::string> REF_CACHE;

}  // namespace

std::string b64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> b64_decode(std::string_view text) {
    // Base64 must come in full groups of four, with its padding and without line breaks.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Checks everything before the padding here, because EVP_DecodeBlock itself tolerates
    // surrounding white space. An "=" in the middle is refused too.
    for (std::size_t i = 0; i + pad < text.size(); ++i) {
        if (!_b64_char(text[i])) return std::nullopt;
    }
    if (text.empty()) return std::string();
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: "TWE=" returns 3, and taking off 1 leaves the
    // two real bytes.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

bool looks_like_jpeg(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// `value` is either the base64 text itself or a 40-character key into `blobs`. With `decoded`
// given, a blob that several entries share is decoded once.
std::optional<std::string> _photo_bytes(const Json& value, const Json& blobs,
                                        DecodedBlobs* decoded) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    const Json* source = &value;
    // 40 is the length of a SHA-1 in hex, the form file_ref returns. Text of that length without
    // an entry in `blobs` is still tried as base64.
    if (text.size() == 40 && blobs.is_object()) {
        if (const auto it = blobs.find(text); it != blobs.end()) {
            if (decoded != nullptr) {
                if (const auto done = decoded->find(text); done != decoded->end()) {
                    return done->second;
                }
                // Passes an empty Json as the blobs, so a blob cannot point to another blob and
                // the recursion ends after one step. A failed decode is remembered as well.
                std::optional<std::string> bytes = _photo_bytes(*it, Json());
                (*decoded)[text] = bytes;
                return bytes;
            }
            source = &*it;
        }
    }
    if (!source->is_string()) return std::nullopt;
    const std::string& encoded = source->get_ref<const std::string&>();
    // Rejects oversized text before memory is spent on decoding. The bound is slightly loose: a
    // limit of 10 bytes would allow 4 * (3 + 1) = 16 characters, or 12 bytes, so the exact size is
    // tested after decoding.
    if (encoded.size() > 4 * (PHOTO_IMPORT_MAX_BYTES / 3 + 1)) return std::nullopt;
    std::optional<std::string> bytes = b64_decode(encoded);
    if (!bytes || bytes->size() > PHOTO_IMPORT_MAX_BYTES || !looks_like_jpeg(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// A known identity costs one stat, plus a read if the bytes are wanted. Otherwise the file is read
// and hashed, and `bytes` is filled whenever it is not null, whatever `want_bytes` says.
std::string file_ref(const fs::path& path, std::string* bytes, bool want_bytes) {
    RefKey key = _ref_key(path);
    {
        const std::scoped_lock hold(ref_lock_);
        if (const auto it = REF_CACHE.find(key); it != REF_CACHE.end()) {
            if (want_bytes && bytes != nullptr) *bytes = read_file(path);
            return it->second;
        }
    }
    std::string data = read_file(path);
    std::string ref = sha1_hex(data);
    // Files the entry under the length actually read, so content whose length changed after the
    // stat is not stored under the old size.
    key.size = data.size();
    {
        const std::scoped_lock hold(ref_lock_);
        // Bounds the memory by dropping the whole cache; the cost is hashing files again when they
        // are next asked for.
        if (REF_CACHE.size() > 100000) REF_CACHE.clear();
        REF_CACHE[key] = ref;
    }
    if (bytes != nullptr) *bytes = std::move(data);
    return ref;
}

// syncfs flushes the whole file system that holds the folder, so one call covers many files
// written without their own flush. It is best effort: a folder that cannot be opened or a failed
// flush goes unreported.
void sync_folder(const fs::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

}  // namespace qv::show
