// server/json.hpp: the JSON type used at the edges (replies, store files) and its text forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace qv
