// base/text.hpp: small text helpers for what clients and devices send: trimming, cutting to a
// number of characters, UTF-8 repair, and the safe key of a card address.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Returns `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

// Returns the whole number `text` spells (an optional "+" or "-", then decimal digits, nothing
// else), or nothing when it is not one or lies outside [min, max]. Never overflows: the one
// reader of numbers that come from devices, files and requests.
std::optional<long long> parse_int(std::string_view text, long long min, long long max);

// Returns the whole number `text` spells (as parse_int reads it) moved into [min, max]: a number
// below `min` gives `min`, above `max` gives `max`, however many digits it has. Nothing when
// the text is not a whole number. For settings a request may overshoot, such as a threshold.
std::optional<long long> parse_int_clamped(std::string_view text, long long min, long long max);

// The fixed shapes a local time is written in.
enum class TimeShape {
    Stamp,         // "20261214-193005": file and folder names
    StampMinutes,  // "20261214-1930"
    Readable,      // "2026-12-14 19:30:05": tables, CSV files and reports
    Iso,           // "2026-12-14T19:30:05+0100"
    Clock12,       // "7:30 PM, Dec 14": the hour without its leading zero, for a person to read
};

// Returns `when` (seconds since the epoch) as local time in `shape`; "" when it cannot be
// written. Any thread.
std::string local_time_text(std::time_t when, TimeShape shape);

// Returns the local time now for file names and time stamps: "20261214-193005", or without the
// seconds "20261214-1930".
std::string local_time_text(bool with_seconds = true);

// Returns `text` with ASCII letters lower-cased.
std::string lower(std::string_view text);

// Returns `text` with ASCII letters upper-cased.
std::string upper(std::string_view text);

// Returns `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_fix(std::string_view text);

// Returns the first `max_chars` characters (code points) of UTF-8 `text`.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Returns the number of characters (code points) of UTF-8 `text`.
std::size_t char_count(std::string_view text);

// True when the code point is a letter or digit of any script.
bool is_alnum(char32_t code_point);

// Appends the code point to `out` as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// Returns `text` (bad UTF-8 replaced) with only letters and digits of any script, "_", " ", "-"
// and the ASCII characters of `also_keep`, trimmed and cut to `max_chars` characters: a name
// for a group, a scene, an app or a chat sender.
std::string keep_name_chars(std::string_view text, std::size_t max_chars,
                            std::string_view also_keep = {});

// Decodes UTF-8 `text` (already valid) and calls `each(code_point)` for every character;
// stops early when `each` returns false. Returns false when it stopped early.
template <class Each>
bool for_each_char(std::string_view text, Each each);

// Returns the card address with every character that is not a letter or digit (of any
// script) replaced by "_": "10.10.21.10:1" becomes "10_10_21_10_1".
std::string safe_key(std::string_view key);

// True when the texts are equal, compared in a time that does not depend on where they differ
// (for keys and tokens).
bool same_secret(std::string_view a, std::string_view b) noexcept;

// Returns the bytes as lower-case hex digits, two per byte.
std::string hex_of(std::string_view bytes);

// Returns the lines of `text`, without their "\r\n" or "\n"; views into `text`.
std::vector<std::string_view> lines_of(std::string_view text);

// Returns `text` percent-encoded: letters, digits, "-._~" and the characters of `also_keep` stand
// as they are, every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

// Returns the items with `separator` between each two: {"a", "b"} and ", " give "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Returns the SHA-256 digest of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Returns the SHA-1 digest of `text` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view text);

template <class Each>
bool for_each_char(std::string_view text, Each each) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!each(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace qv
