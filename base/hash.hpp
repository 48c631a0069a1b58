// base/hash.hpp: a small, fast, non-cryptographic fingerprint of texts and numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// FNV-1a over everything added, in order. For telling "the same as last time" cheaply; never
// for anything an outsider could aim at.
class Fingerprint {
public:
    Fingerprint& add(std::string_view text) {
        for (const char c : text) _byte(static_cast<unsigned char>(c));
        _byte('\n');  // ends the field, so that "ab","c" and "a","bc" differ (the history
                      // file keeps prints made this way: keep the line end)
        return *this;
    }
    Fingerprint& add(long long number) {
        for (int shift = 0; shift < 64; shift += 8) {
            _byte(static_cast<unsigned char>(static_cast<unsigned long long>(number) >> shift));
        }
        return *this;
    }
    std::uint64_t value() const { return hash_; }

private:
    void _byte(unsigned char byte) {
        hash_ ^= byte;
        hash_ *= 1099511628211ull;
    }
    std::uint64_t hash_ = 1469598103934665603ull;
};

}  // namespace qv
