// tests/server/json_test.cpp: the reply writer writes what json_text writes for the same values.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

// Writes `value` through the writer, member by member.
void _write(JsonWriter& out, const Json& value) {
    if (value.is_object()) {
        out.begin_object();
        // Members go out in the order the value iterates them, which is what lets the two texts be
        // compared byte for byte.
        for (const auto& [key, member] : value.items()) {
            out.key(key);
            _write(out, member);
        }
        out.end_object();
    } else if (value.is_array()) {
        out.begin_array();
        for (const Json& item : value) _write(out, item);
        out.end_array();
    } else if (value.is_string()) {
        out.string(value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
        out.boolean(value.get<bool>());
    } else if (value.is_number_float()) {
        // Floats have to be caught before the general number test, which is true for them too:
        // 512.1 would otherwise go out as 512.
        out.number(value.get<double>());
    } else if (value.is_number()) {
        // Integers stay integers: -9007199254740993 lies just beyond 2^53 and would lose its last
        // digit as a double.
        out.number(value.get<long long>());
    } else {
        out.null();
    }
}

TEST(JsonWriter, WritesWhatJsonTextWrites) {
    // The rows cover empty containers, escapes, multi-byte and broken UTF-8, integers a double
    // cannot hold, and floats from the smallest to the largest, with both fixed and exponent
    // spellings among them.
    const Json cases[] = {
        Json::object(),
        Json::array(),
        Json{
            {"a", 1}, {"b", {1, 2, {{"c", nullptr}}}}, {"d", Json::array()}, {"e", Json::object()}},
        Json{"quote \" backslash \\ slash / tab \t newline \n bell \x07 del \x7f"},
        Json{"", "\"", "\n\n", "a\"", "\\a", "\x01\x1f "},
        Json{"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4"},
        Json{"broken \xC3 and \xFF bytes \xED\xA0\x80"},
        Json{-7, 0, 2147483647, -9007199254740993LL},
        Json{0.0, -0.5, 40.0, 512.1, 1797226345.0099633, 1e21, 1.5e-7, -30.0},
        Json{1.8e9, 1e15, 1e16, 0.0001, 0.00012, 1e-5, 123456789012345678.0, 5e-324,
             1.7976931348623157e308, -2.5e-5, 100.0, 0.5, -0.0, 999999999999999.9},
        Json{true, false, nullptr},
        Json{{"k\xFFy", "v"}},
    };
    for (const Json& value : cases) {
        // The rows have no label, so the expected text itself names the one that failed.
        SCOPED_TRACE(json_text(value));
        std::string text;
        JsonWriter out(text);
        _write(out, value);
        EXPECT_EQ(text, json_text(value));
    }
}

// JSON has no spelling for NaN or infinity, so the writer has to put null in their place to keep
// the text parseable.
TEST(JsonWriter, NonFiniteNumbersAreNull) {
    std::string text;
    JsonWriter out(text);
    out.begin_array()
        .number(std::numeric_limits<double>::quiet_NaN())
        .number(std::numeric_limits<double>::infinity())
        .end_array();
    EXPECT_EQ(text, "[null,null]");
}

TEST(ParseJson, RefusesDeepNestingBeforeBuildingAnything) {
    // A parser that recursed once for each of these brackets could run out of stack.
    const std::string deep(200000, '[');
    // Both limit texts close every bracket, so they are valid JSON and differ by one level: a
    // refusal of the second can come from its depth alone.
    const std::string at_limit =
        std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    const std::string over =
        std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']');
    struct Case {
        const char* what;
        std::string text;
        bool read;
    };
    // The same 200,000 brackets pass inside a string, so the depth count has to follow where
    // strings begin and end. In the escaped-quote row, taking \" for the end of the string would
    // count the four brackets behind it as nesting.
    const Case cases[] = {
        {"an object", R"({"order":["a","b"]})", true},
        {"brackets inside strings do not count", "[\"" + deep + "\"]", true},
        {"an escaped quote keeps the string open", R"(["\"[[[[", 1])", true},
        {"at the limit", at_limit, true},
        {"one past the limit", over, false},
        {"200,000 open brackets", deep, false},
        {"not JSON", "{order:", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_json(c.text).has_value(), c.read);
    }
}

}  // namespace
}  // namespace qv
