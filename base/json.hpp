// base/json.hpp: the JSON type used at the edges (replies, store files), its text forms, and a
// writer that puts reply text together directly for the feeds built on every poll.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Key order is part of every reply and store file, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// How deep outside JSON may nest: far more than any body, store or show file of ours needs, far
// less than what would exhaust a thread's stack when the value is copied, compared or written.
constexpr int JSON_MAX_DEPTH = 48;

// Returns the JSON value of `text`, or nothing when it is not JSON or nests its arrays and objects
// deeper than `max_depth`. The one reader for bytes from outside: request bodies, store files,
// show files and device replies. Never throws; the depth is checked before anything is built.
std::optional<Json> parse_json(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// Returns `value` as compact UTF-8 JSON text; bytes that are not valid UTF-8 become U+FFFD.
std::string json_text(const Json& value);

// Returns `value` as compact JSON text with every non-ASCII character escaped (store files).
std::string json_ascii(const Json& value);

// True when `value` is an integer or a real (never a boolean).
inline bool is_number(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned() || value.is_number_float();
}

// Appends compact JSON text to a string, written the way json_text writes the same values,
// without building a tree first. The caller keeps the keys of an object unique and gives a
// key before each member.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    // A string, escaped; bytes that are not valid UTF-8 become U+FFFD.
    JsonWriter& string(std::string_view text);
    JsonWriter& number(long long value);
    // Shortest text that reads back the same; a whole value keeps ".0"; NaN and infinities
    // are written as null.
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // Any value, as json_text writes it.
    JsonWriter& json(const Json& value);
    // A value that is JSON text already.
    JsonWriter& raw(std::string_view json_value);

private:
    void _before_value();

    std::string& out_;
    std::vector<bool> has_member_;  // per open object or array
    bool after_key_ = false;
};

}  // namespace qv
