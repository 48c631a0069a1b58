// server/json.hpp: the JSON type used at the edges (replies, store files), its text forms, and a
// writer that puts reply text together directly for the feeds built on every poll.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Key order is part of every reply and store file, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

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
