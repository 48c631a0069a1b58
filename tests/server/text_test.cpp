// tests/server/text_test.cpp: whole numbers from outside are read without overflow.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

// Runs a table of texts through parse_int with a range and compares each result; nullopt means the
// text was refused as malformed or as outside its range.
TEST(ParseInt, ReadsWholeNumbersAndNothingElse) {
    constexpr long long LO = std::numeric_limits<long long>::min();
    constexpr long long HI = std::numeric_limits<long long>::max();
    struct Case {
        const char* text;
        long long min;
        long long max;
        std::optional<long long> want;
    };
    // "101" is well formed and fails only on its range of 0 to 100. The last five rows sit at the
    // 64-bit limits: 9223372036854775807 is read, one more is refused instead of wrapping round.
    const Case cases[] = {
        {"42", 0, 100, 42},
        {"+7", -10, 10, 7},
        {"-5", -10, 10, -5},
        {"+-5", -10, 10, std::nullopt},
        {"-", LO, HI, std::nullopt},
        {"", LO, HI, std::nullopt},
        {"1.5", LO, HI, std::nullopt},
        {" 3", LO, HI, std::nullopt},
        {"101", 0, 100, std::nullopt},
        {"-2147483648", LO, HI, -2147483648LL},
        {"9223372036854775807", LO, HI, HI},
        {"-9223372036854775808", LO, HI, LO},
        {"9223372036854775808", LO, HI, std::nullopt},
        {"-9223372036854775809", LO, HI, std::nullopt},
        {"99999999999999999999999", LO, HI, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int(c.text, c.min, c.max), c.want);
    }
}

}  // namespace
}  // namespace qv
