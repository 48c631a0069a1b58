// tests/show/backups_test.cpp: reading backup frequencies out of pasted lists.
#include "show/backups.hpp"

#include <gtest/gtest.h>

namespace qv::show {
namespace {

// Checks the two ways in for backup frequencies, pasted text through parse_backups and the stored
// JSON list through backups_from_json. Both return values from 470 to 608 MHz, each once, in order
// of first appearance.
TEST(Backups, PastedTextGivesEachFrequencyOnceAndNothingElse) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<double> want;
    };
    // The garbage literal is split so that the 5 is not taken as another hex digit of \x80. A zero
    // byte then parts "5" from "18.4", so no 518.4 may be put together.
    const Case cases[] = {
        {"the same frequency written twice, and one out of band",
         "518.400\n518.4\n612.000",
         {518.4}},
        {"a list with channel and group numbers",
         "Ch 1, 518.400 MHz; Ch 2 541.225 group 3",
         {518.4, 541.225}},
        {"the band edges are inclusive", "469.999 470.0 608.000 608.001", {470.0, 608.0}},
        {"inside a longer run of digits, three places at most", "x1518.40057", {518.4}},
        {"no point, no frequency", "518 5184 518. .400", {}},
        {"binary garbage",
         std::string("\0\xff\x80"
                     "5\x00"
                     "18.4",
                     9),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_backups(c.text), c.want);
    }
    // A paste of thousands of frequencies keeps the first BACKUPS_MAX.
    std::string many;
    // Values run from 510 to below 600, inside the band, so only the cap shortens the list.
    for (int i = 0; i < 5000; ++i)
        many += "5" + std::to_string(10 + i % 90) + "." + std::to_string(i % 1000) + " ";
    EXPECT_EQ(parse_backups(many).size(), BACKUPS_MAX);
}

TEST(Backups, StoredListKeepsOnlyNumbersInTheBand) {
    const Json stored = Json::parse(
        R"([{"mhz": 518.4004}, {"mhz": "540.0"}, {"mhz": 700}, {"mhz": 518.4}, "x", {"hz": 1},
            {"mhz": 470}])");
    // 518.4004 is rounded to 518.4, which makes the later 518.4 a repeat.
    EXPECT_EQ(backups_from_json(stored), (std::vector<double>{518.4, 470.0}));
    EXPECT_TRUE(backups_from_json(Json::object()).empty());
}

}  // namespace
}  // namespace qv::show
