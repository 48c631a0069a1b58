// base/dbglog.hpp: the debug log, one compact line per failing place in a small rotating file.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace qv {

namespace dbglog {

constexpr double QUIET_S = 600.0;               // a place that wrote a line stays quiet this long
constexpr std::size_t MAX_BYTES = 262144;       // "debug.log" rotates at 256 KiB, one older copy
constexpr std::size_t MESSAGE_MAX_CHARS = 200;  // the failure's message is cut to this

// Targets "debug.log" in `data_dir` (closing any earlier target). Until it runs, dbg writes
// nothing. Never throws.
void start(const std::filesystem::path& data_dir) noexcept;

// Closes the target and forgets every place (tests).
void stop_for_test() noexcept;

}  // namespace dbglog

// Returns the readable type name of the failure being handled ("std::runtime_error"), or
// "unknown" outside a catch block.
std::string failure_type_name();

// Records the failure being handled (call it inside a catch block) as one line per place
// (caller file, line and failure type) every 600 s at most. Does nothing outside a catch
// block, before dbglog::start, or for an expected failure (file not found, time-out, refused,
// reset, aborted, broken pipe). `note` is a fixed word or a route path, never data. Never
// throws; safe from any thread.
void dbg(std::string_view note = {},
         std::source_location where = std::source_location::current()) noexcept;

// Records the failure being handled as dbg does, with `subject` (a file's path) as part of the
// place, so that each of several damaged files gets its own line. The subject itself is not
// written: the failure's message, after " | ", names it.
void dbg_about(std::string_view subject, std::string_view note = {},
               std::source_location where = std::source_location::current()) noexcept;

}  // namespace qv
