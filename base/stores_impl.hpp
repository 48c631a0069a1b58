// base/stores_impl.hpp: the template part of the store convention.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {

namespace stores_detail {

// Copies one value from a stored JSON object into a typed field, leaving the field as it was when
// the key is absent or the value doesn't suit it. take looks the key up, has _fits compare the
// JSON kind with T at compile-time-chosen rules, range-checks integers, and only then converts.
// The caller therefore puts the default into the field before the call.
template <class T>
bool _fits(const Json& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean();
    } else if constexpr (std::is_integral_v<T>) {
        // A number stored as floating point, even 3.0, is refused rather than truncated.
        return value.is_number_integer() || value.is_number_unsigned();
    } else if constexpr (std::is_floating_point_v<T>) {
        return is_number(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.is_string();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!value.is_array()) return false;
        // One element of another kind rejects the whole list; an empty array passes.
        for (const Json& item : value) {
            if (!item.is_string()) return false;
        }
        return true;
    } else {
        static_assert(std::is_same_v<T, Json>, "take: unsupported field type");
        return true;
    }
}

}  // namespace stores_detail

template <class T>
void take(const Json& stored, std::string_view key, T& field) {
    if (!stored.is_object()) return;
    const auto it = stored.find(key);
    if (it == stored.end() || !stores_detail::_fits<T>(*it)) return;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // A number out of the field's range keeps the default rather than wrapping.
        if (it->is_number_unsigned()) {
            // For a std::uint8_t field, 300 exceeds 255 and returns here instead of being stored
            // as 44.
            if (it->template get<std::uint64_t>() > std::uint64_t{std::numeric_limits<T>::max()}) {
                return;
            }
        } else {
            const auto n = it->template get<std::int64_t>();
            if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return;
        }
    }
    field = it->template get<T>();
}

}  // namespace qv
