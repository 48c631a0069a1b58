// show/blobs.hpp: photo bytes as show files carry them: base64 text, content references (the
// SHA-1 of the bytes), whole-file reads and the folder flush for the scene and show folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"

namespace qv::show {

constexpr std::size_t PHOTO_IMPORT_MAX_BYTES = 3'000'000;  // one photo inside a show or scene

// Returns `bytes` as standard, padded base64.
std::string b64_encode(std::string_view bytes);

// Returns the bytes of strict base64 text (standard alphabet, length a multiple of 4, at most
// two "=" at the end), or nothing for anything else.
std::optional<std::string> b64_decode(std::string_view text);

// True when `bytes` start like a JPEG (FF D8 FF).
bool looks_like_jpeg(std::string_view bytes);

// Returns the JPEG bytes a show file's photo value stands for: a 40-character text that is a
// key of `blobs` is that blob, any other text is base64 itself. Nothing when the text is not
// base64, the bytes are not a JPEG or are larger than PHOTO_IMPORT_MAX_BYTES: the caller skips
// the photo. With `decoded`, each blob is decoded once however many photos refer to it.
using DecodedBlobs = std::unordered_map<std::string, std::optional<std::string>>;
std::optional<std::string> _photo_bytes(const Json& value, const Json& blobs,
                                        DecodedBlobs* decoded = nullptr);

// Returns the content reference of a file: the SHA-1 of its bytes as 40 lower-case hex digits.
// Remembers the answer per (file system, inode, size, modification time), so a file read once is
// hashed once per process, under any of its names or hard links. Reads the file into `bytes` only
// when the digest is not known yet or `bytes` is asked for by `want_bytes`. Throws when the file
// cannot be read.
std::string file_ref(const std::filesystem::path& path, std::string* bytes, bool want_bytes);

// Flushes every file of the file system that holds `folder` to disk (failure ignored).
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace qv::show
