// base/text.cpp: the text helpers.
#include "base/text.hpp"

#include <locale.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace qv {
namespace {

// Parses, formats, repairs and encodes text held as bytes, mostly UTF-8. Functions that decode
// characters pass their input through utf8_fix first, because for_each_char expects well-formed
// sequences; append_utf8 then writes the kept characters back. Both integer parsers rest on
// _read_whole and differ only in how they treat a number out of range, and both digest functions
// print through hex_of. The one thing kept between calls is the locale handle in is_alnum.
bool _space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The size of the code point picks one to four bytes; each trailing byte carries six bits, the
// lead byte the rest. U+20AC takes the three-byte branch and becomes E2 82 AC. Nothing is checked
// here, so the caller must pass a real code point: no surrogate, at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string local_time_text(std::time_t when, TimeShape shape) {
    std::tm local{};
    // Fails when the year doesn't fit std::tm.
    if (localtime_r(&when, &local) == nullptr) return {};
    char text[64];
    std::size_t n = 0;
    // One literal format a shape, so that the compiler checks each.
    switch (shape) {
        case TimeShape::Stamp:
            n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
            break;
        case TimeShape::StampMinutes:
            n = std::strftime(text, sizeof text, "%Y%m%d-%H%M", &local);
            break;
        case TimeShape::Readable:
            n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
            break;
        case TimeShape::Iso:
            n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
            break;
        case TimeShape::Clock12:
            n = std::strftime(text, sizeof text, "%I:%M %p, %b %d", &local);
            if (n > 1 && text[0] == '0') return std::string(text + 1, n - 1);
            break;
    }
    // Built from n because strftime returns 0 and leaves the buffer unspecified when the text
    // doesn't fit; the result is then empty.
    return std::string(text, n);
}

std::string local_time_text(bool with_seconds) {
    return local_time_text(std::time(nullptr),
                           with_seconds ? TimeShape::Stamp : TimeShape::StampMinutes);
}

namespace {

// A whole number read from text; one too large for long long holds the end of the range on its
// side.
struct WholeNumber {
    long long value = 0;
    // False once the digits pass the range: parse_int then refuses the number, while
    // parse_int_clamped goes on with the end held in value.
    bool fits = true;
};

// Reads an optional "+" or "-", then decimal digits, nothing else; nothing for any other text.
std::optional<WholeNumber> _read_whole(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, which has room for LLONG_MIN.
    WholeNumber out;
    constexpr long long LOWEST = std::numeric_limits<long long>::min();
    constexpr long long HIGHEST = std::numeric_limits<long long>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Keeps walking after an overflow, so that a later character that is no digit still makes
        // the whole text invalid.
        if (!out.fits) continue;
        // Tested before multiplying, since signed overflow is undefined. The division rounds
        // toward zero, so the limit depends on the digit: with -922337203685477580 held, an 8
        // still fits and gives LLONG_MIN, but a 9 raises the limit to -922337203685477579 and is
        // refused.
        if (out.value < (LOWEST + digit) / 10) {
            out.fits = false;
            continue;
        }
        out.value = out.value * 10 - digit;
    }
    if (!out.fits) {
        out.value = negative ? LOWEST : HIGHEST;
    } else if (!negative) {
        // LLONG_MIN has no positive counterpart, so "9223372036854775808" can't be negated and
        // counts as too large.
        if (out.value == LOWEST) {
            out.fits = false;
            out.value = HIGHEST;
        } else {
            out.value = -out.value;
        }
    }
    return out;
}

}  // namespace

std::optional<long long> parse_int(std::string_view text, long long min, long long max) {
    const std::optional<WholeNumber> read = _read_whole(text);
    // An overflowed number holds an end of the range and could pass the min and max tests, so fits
    // must be tested as well.
    if (!read || !read->fits || read->value < min || read->value > max) return std::nullopt;
    return read->value;
}

std::optional<long long> parse_int_clamped(std::string_view text, long long min, long long max) {
    const std::optional<WholeNumber> read = _read_whole(text);
    if (!read) return std::nullopt;
    // An overflowed number already sits at the end on its side, so it lands on the matching limit.
    // min must not exceed max.
    return std::clamp(read->value, min, max);
}

// The result is a view into the caller's characters and is valid only as long as they are.
std::string_view trim(std::string_view text) {
    while (!text.empty() && _space(text.front())) text.remove_prefix(1);
    while (!text.empty() && _space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower needs a value in the unsigned char range; a byte above 0x7F may be negative as
    // a plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string utf8_fix(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char c = byte(i);
        // Stays 0 for a byte that can't start a character, which makes the check below fail.
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // A smaller second byte would spell a code point below U+0800 in three bytes, an
            // overlong form; the 0x90 limit after F0 does the same for four.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // A larger second byte would go past U+10FFFF.
            if (c == 0xF4) hi = 0x8F;
        }
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned b = byte(i + k);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips a single byte, so a good character after a broken start survives: E2 82 41
            // gives two U+FFFD and then "A".
            i += 1;
        }
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx and aren't counted, so "é" (C3 A9) counts
        // once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // n advances only on bytes that start a character, so the cut never falls inside one:
        // "aéb" cut to 2 stops at index 3 and keeps 61 C3 A9.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == max_chars) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

bool is_alnum(char32_t cp) {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    // glibc's built-in C.UTF-8 locale classifies every Unicode letter and digit.
    static const locale_t UTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // If the locale can't be made, no character beyond ASCII counts as a letter or digit.
    return UTF8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), UTF8) != 0;
}

std::string safe_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    // Bad bytes become U+FFFD, which is neither letter nor digit, so each ends up as "_".
    const std::string valid = utf8_fix(key);
    for_each_char(valid, [&](char32_t cp) {
        if (is_alnum(cp)) {
            append_utf8(out, cp);
        } else {
            out += '_';
        }
        return true;
    });
    return out;
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Unsigned, so that the shift gives 0 to 15; a negative char would index outside DIGITS.
        const auto b = static_cast<unsigned char>(c);
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The length is passed explicitly, as a digest may contain zero bytes.
    return hex_of({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string sha1_hex(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex_of({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || std::string_view("-._~").find(c) != std::string_view::npos ||
            also_keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            // High half first: "/" is 0x2F and becomes "%2F" unless also_keep lists it.
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string keep_name_chars(std::string_view text, std::size_t max_chars,
                            std::string_view also_keep) {
    std::string kept;
    for_each_char(utf8_fix(text), [&](char32_t cp) {
        // The ASCII test must come before the narrowing cast: U+2026 would otherwise shrink to
        // 0x26 and match "&".
        const bool extra =
            cp < 0x80 && also_keep.find(static_cast<char>(cp)) != std::string_view::npos;
        if (is_alnum(cp) || cp == '_' || cp == ' ' || cp == '-' || extra) append_utf8(kept, cp);
        return true;
    });
    // Trimmed before the cut, so leading spaces don't use up max_chars.
    return cut_chars(trim(kept), max_chars);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final line break adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", ""
    // and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace qv
