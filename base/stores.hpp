// base/stores.hpp: the store convention: one process-wide store lock, whole-file writes
// through a ".tmp" sibling and a rename, and loads that cannot fail.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qv {

// Serialises every store write and every read-change-write of a store. Re-entrant, so one
// store operation may call others under one hold.
extern std::recursive_mutex STORE_LOCK;

// Writes `bytes` to the file at `path` (created readable by this account only), replacing one
// that is there, or with `exclusive` only when none is there yet; with `sync` the bytes are on
// the disk when it returns. Throws on failure.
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

// A store write refused because the file in its place could not be read: writing would lose
// what it holds. The message names the file, for the operator.
class StoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes `value` whole (ASCII JSON) through write_file_atomic, flushed. Takes STORE_LOCK.
// Throws StoreRefused while the file there is one read_store could not read (see there), and
// what write_file_atomic throws.
void write_store(const std::filesystem::path& path, const Json& value);

// Returns the JSON stored at `path`, or nothing when the file is missing (normal, not logged),
// unreadable or not JSON. Nothing is ever lost: a file that reads but is not JSON (cut short,
// garbage, nested deeper than parse_json allows) is moved aside as
// "<stem>.corrupt-<date>-<time><ext>" beside it; a file that cannot be read (no permission, a
// folder in its place) stays, and write_store refuses to replace it until a read succeeds or
// the file is gone. Either way the file's name is logged (once per file) and listed by
// damaged_stores. Never throws; takes STORE_LOCK only when it finds damage, and then only if
// it is free (else the move waits for the next read or write).
std::optional<Json> read_store(const std::filesystem::path& path);

// One damaged store file, for the operator.
struct DamagedStore {
    std::string file;      // its name in the data folder (the full path outside it)
    std::string moved_to;  // where it was moved aside (same form); empty: it stays in place
    std::string problem;   // "not JSON", "could not be read", ...
};
// Returns every store file found damaged since start, in the order found, once each. Never
// waits for STORE_LOCK; safe from any thread.
std::vector<DamagedStore> damaged_stores();
// Moves a store file that holds something unusable aside as read_store does, lists it in
// damaged_stores with `problem` and logs it. Returns where it went, or nothing when it could
// not be moved (it then stays and write_store refuses to replace it). Takes STORE_LOCK.
std::optional<std::filesystem::path> set_aside_store(const std::filesystem::path& path,
                                                     std::string_view problem);
// Forgets every damaged store (tests).
void clear_damaged_stores_for_test();

// Returns `defaults` with the keys of the stored object laid over them (stored keys win; keys
// only the file has are kept). Anything but a stored object leaves the defaults.
Json load_store(const std::filesystem::path& path, Json defaults);

// Copies `stored[key]` into `field` when it is there with the field's JSON type; else leaves
// `field` as it is. Lets a typed store record take what a file holds without trusting it.
template <class T>
void take(const Json& stored, std::string_view key, T& field);

}  // namespace qv

#include "base/stores_impl.hpp"
