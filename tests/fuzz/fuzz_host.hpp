// tests/fuzz/fuzz_host.hpp: what the harnesses share: the bytes as text, and one fresh data
// folder per process, removed when the process ends normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/data_dir.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::fuzz {

// Returns the fuzzer's bytes as text.
inline std::string_view bytes_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Points DATA_DIR at a fresh folder made on the first call and returns it. Not thread-safe:
// call from the harness's own thread before starting anything.
inline const std::filesystem::path& fresh_data_dir() {
    static const fakes::TempDir dir;
    static const bool pointed = [] {
        DATA_DIR = dir.path();
        return true;
    }();
    (void)pointed;
    return dir.path();
}

}  // namespace qv::fuzz
