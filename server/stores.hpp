// server/stores.hpp: the store convention: one process-wide store lock, whole-file writes
// through a ".tmp" sibling and a rename, and loads that cannot fail.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/json.hpp"

namespace qv {

// Serialises every store write and every read-change-write of a store. Re-entrant, so one
// store operation may call others under one hold.
extern std::recursive_mutex STORE_LOCK;

// Writes `bytes` to the file at `path`, replacing one that is there, or with `exclusive` only
// when none is there yet; with `sync` the bytes are on the disk when it returns. Throws on
// failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes, bool sync,
                 bool exclusive = false);

// Writes `bytes` to "<path>.tmp" (with `sync`, flushed to disk) and renames it over `path`, so a
// reader or a crash sees the old file or the new one. Throws and leaves no ".tmp" on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool sync = true);

// Returns the whole content of a file. Throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Returns the whole content of a file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_file_if_there(const std::filesystem::path& path);

// Returns the path of a store file in the data folder.
std::filesystem::path store_path(std::string_view name);

// Writes `value` whole (ASCII JSON) through write_file_atomic, flushed. Takes STORE_LOCK.
void write_store(const std::filesystem::path& path, const Json& value);

// Returns the JSON stored at `path`, or nothing when the file is missing (normal, not logged),
// unreadable or not JSON (logged once per place).
std::optional<Json> read_store(const std::filesystem::path& path);

// Returns `defaults` with the keys of the stored object laid over them (stored keys win; keys
// only the file has are kept). Anything but a stored object leaves the defaults.
Json load_store(const std::filesystem::path& path, Json defaults);

// Copies `stored[key]` into `field` when it is there with the field's JSON type; else leaves
// `field` as it is. Lets a typed store record take what a file holds without trusting it.
template <class T>
void take(const Json& stored, std::string_view key, T& field);

}  // namespace qv

#include "server/stores_impl.hpp"
