// base/json.cpp: the JSON text forms and the reply writer.
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace qv {

// Reads outside JSON text into a value and writes JSON back as text, either from a finished tree
// or piece by piece. parse_json scans the nesting before it parses, so text that is too deep is
// refused before any tree exists. JsonWriter appends straight to the caller's string, and
// _before_value settles the comma from has_member_ and after_key_. Begin and end calls must pair,
// since an end drops the has_member_ entry its begin pushed.
std::optional<Json> parse_json(std::string_view text, int max_depth) {
    // One pass over the text: brackets inside strings do not count.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string
                // and expose its brackets to the count.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 48 the 48th open level passes and the 49th is refused. Bracket kinds
            // are not matched here; the parser refuses unbalanced text.
            if (++depth > max_depth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string json_text(const Json& value) {
    // Indent -1 gives the compact form; the replace handler is needed because the default one
    // throws on invalid UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_ascii(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Puts the comma before a value or key. A value right after a key takes none, because the key
// already counted as the member: in {"a":1,"b":2} the comma comes from key("b"), not from the 2.
// Outside any object or array nothing is separated.
void JsonWriter::_before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_member_.empty()) return;
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
}

JsonWriter& JsonWriter::begin_object() {
    _before_value();
    out_ += '{';
    has_member_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_ += '}';
    has_member_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    _before_value();
    out_ += '[';
    has_member_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    has_member_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // The name must be written before after_key_ is set; otherwise the name itself would use up
    // the flag and lose its comma.
    string(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    _before_value();
    static constexpr char HEX[] = "0123456789abcdef";
    out_ += '"';
    const auto escape = [this](std::string_view valid) {
        // Runs of characters that need no escape go in whole: most texts are one such run.
        const auto plain = [](char c) {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be taken for control characters.
            return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
        };
        std::size_t from = 0;
        while (from < valid.size()) {
            std::size_t to = from;
            while (to < valid.size() && plain(valid[to])) ++to;
            out_.append(valid.data() + from, to - from);
            if (to == valid.size()) break;
            const char c = valid[to];
            const auto byte = static_cast<unsigned char>(c);
            from = to + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += "\\u00";
                    out_ += HEX[byte >> 4];
                    out_ += HEX[byte & 0x0F];
            }
        }
    };
    const bool plain_ascii = std::all_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The repaired text is used within this one statement, as a temporary behind the view would be
    // gone after it.
    escape(plain_ascii ? text : std::string_view(utf8_fix(text)));
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::number(long long value) {
    _before_value();
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out_.append(text, end);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    // Leaves before _before_value because null() calls it; calling it twice would add a stray
    // comma.
    if (!std::isfinite(value)) return null();
    _before_value();
    // The shortest digits that read back the same, laid out the way json_text lays them out:
    // plain notation while the decimal point falls within 15 digits, else an exponent.
    char scientific[32];
    const auto end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                   std::chars_format::scientific)
                         .ptr;
    std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    if (text.front() == '-') {
        out_ += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits(text.substr(0, e));
    std::erase(digits, '.');
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);
    const int k = static_cast<int>(digits.size());
    // For 1500 the text is 1.5e+03: digits "15", k = 2, n = 4, so two zeros and ".0" follow,
    // giving 1500.0. For 12.5, n = 2 splits "125" after two digits. For 0.00025, n = -3 puts three
    // zeros after "0."; 0.000025 has n = -4 and becomes 2.5e-05.
    const int n = exponent + 1;  // where the decimal point falls after the first digit
    if (k <= n && n <= 15) {
        out_ += digits;
        out_.append(static_cast<std::size_t>(n - k), '0');
        out_ += ".0";
    } else if (0 < n && n <= 15) {
        out_.append(digits, 0, static_cast<std::size_t>(n));
        out_ += '.';
        out_.append(digits, static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out_ += "0.";
        out_.append(static_cast<std::size_t>(-n), '0');
        out_ += digits;
    } else {
        out_ += digits[0];
        if (k > 1) {
            out_ += '.';
            out_.append(digits, 1);
        }
        const int shown = n - 1;
        out_ += shown < 0 ? "e-" : "e+";
        const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
        // The exponent has at least two digits, so 1e15 is written 1e+15 and 0.00001 is written
        // 1e-05.
        if (magnitude.size() < 2) out_ += '0';
        out_ += magnitude;
    }
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    _before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    _before_value();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::json(const Json& value) { return raw(json_text(value)); }

JsonWriter& JsonWriter::raw(std::string_view json_value) {
    _before_value();
    out_ += json_value;
    return *this;
}

}  // namespace qv
