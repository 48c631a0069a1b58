// tests/desktop/firewall_test.cpp: firewall rule classification, the launch question and the
// state cache.
#include "platform/firewall.hpp"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using Names = std::vector<std::string>;

// Each rule line holds enabled, action, profiles and direction, separated by bars. A case gives
// such lines with the active network profiles and expects the verdict and the profiles at fault.
TEST(FirewallClassify, FindsBlockedAndMissingProfiles) {
    struct Case {
        const char* what;
        Names rules;
        Names profiles;
        bool ok;
        Names blocked;
        Names missing;
    };
    // A block rule wins over an allow rule, and its profile is then listed as blocked and not also
    // as missing. Missing means that no enabled inbound allow rule covers an active profile. Blank
    // profile names are ignored, so without a network there is nothing to report.
    const Case cases[] = {
        {"allow on Private while on Public",
         {"True|Allow|Private|Inbound"},
         {"Public"},
         false,
         {},
         {"Public"}},
        {"allow Any and block Public while on Public",
         {"True|Allow|Any|Inbound", "True|Block|Public|Inbound"},
         {"Public"},
         false,
         {"Public"},
         {}},
        {"DomainAuthenticated counts as Domain",
         {"True|Allow|Domain|Inbound"},
         {"DomainAuthenticated"},
         true,
         {},
         {}},
        {"a list of profiles, any case",
         {" True | Allow | private,PUBLIC | Inbound "},
         {"Public", "Private"},
         true,
         {},
         {}},
        {"disabled and outbound rules do not count",
         {"False|Allow|Any|Inbound", "True|Allow|Any|Outbound", "True|Block|Any|Outbound"},
         {"Private"},
         false,
         {},
         {"Private"}},
        {"short lines are skipped",
         {"True|Allow|Any", "garbage"},
         {"Private"},
         false,
         {},
         {"Private"}},
        {"no network: fine", {}, {"", "  "}, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FirewallState state = _fw_classify(c.rules, c.profiles);
        EXPECT_EQ(state.ok, c.ok);
        EXPECT_EQ(state.blocked, c.blocked);
        EXPECT_EQ(state.missing, c.missing);
    }
}

// The line "--" separates the rules from the active profiles; blank lines and carriage returns are
// dropped. Private is allowed here, but the active profile is Public, so the block rule decides.
TEST(FirewallClassify, ReadsTheQueryOutput) {
    const auto [rules, profiles] = _fw_split(
        "True|Allow|Private|Inbound\r\n\r\nTrue|Block|Public|Inbound\r\n--\r\nPublic\r\n");
    EXPECT_EQ(rules, (Names{"True|Allow|Private|Inbound", "True|Block|Public|Inbound"}));
    const FirewallState state = _fw_classify(rules, profiles);
    EXPECT_EQ(state.blocked, Names{"Public"});
    EXPECT_EQ(state.profiles, Names{"Public"});
    EXPECT_EQ(state.rules, 2);
}

TEST(FirewallPrompt, NamesTheNetworksOrAsksNothing) {
    // An unknown state asks nothing, just as a good one does; a default FirewallState counts as
    // good.
    EXPECT_FALSE(_fw_prompt_text(std::nullopt));
    EXPECT_FALSE(_fw_prompt_text(FirewallState{}));
    const std::optional<std::string> missing =
        _fw_prompt_text(FirewallState{.ok = false, .missing = {"Public"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing,
              "Windows Firewall is blocking phones from reaching Quorvel on Public networks, so "
              "the Pair a phone QR will not connect.\n\nAllow Quorvel through the firewall now? "
              "Windows will ask for admin approval.");
    // When profiles are blocked the text names those, joined with " + ", and leaves the missing
    // Domain out.
    EXPECT_NE(
        _fw_prompt_text(
            FirewallState{.ok = false, .blocked = {"Public", "Private"}, .missing = {"Domain"}})
            ->find("on Public + Private networks"),
        std::string::npos);
    // With neither list filled the word "this" takes the place of the names.
    EXPECT_NE(_fw_prompt_text(FirewallState{.ok = false})->find("on this networks"),
              std::string::npos);
}

TEST(FirewallProbe, ReusesAStateFor20SecondsUnlessForcedOrExpired) {
    int queries = 0;
    // A clock that moves only when the test advances it, so the 20 seconds are checked without
    // waiting.
    auto now = std::chrono::steady_clock::time_point{};
    FirewallProbe probe(
        [&]() -> std::optional<std::string> {
            ++queries;
            return "True|Allow|Any|Inbound\n--\nPrivate\n";
        },
        [&] { return now; });
    EXPECT_TRUE(probe.state(false)->ok);
    now += std::chrono::seconds(19);
    (void)probe.state(false);
    EXPECT_EQ(queries, 1);
    // 21 seconds have now passed since the first query. The read at 19 seconds did not renew the
    // age, or this one would still be answered from the cache.
    now += std::chrono::seconds(2);
    (void)probe.state(false);
    EXPECT_EQ(queries, 2);
    (void)probe.state(true);
    // Forced, so it queries although the state is zero seconds old.
    EXPECT_EQ(queries, 3);
    probe.expire();  // what a fix does
    (void)probe.state(false);
    EXPECT_EQ(queries, 4);
}

// The clock stands still, so the second call falls within the cache time. A failure must be kept
// like a result, or each call would repeat the query.
TEST(FirewallProbe, AFailedQueryIsNullAndCached) {
    int queries = 0;
    FirewallProbe probe(
        [&]() -> std::optional<std::string> {
            ++queries;
            return std::nullopt;
        },
        [] { return std::chrono::steady_clock::time_point{}; });
    EXPECT_FALSE(probe.state(false));
    EXPECT_FALSE(probe.state(false));
    EXPECT_EQ(queries, 1);
}

// On the platform these tests run on, even a forced call gives no state and a fix reports false.
TEST(FirewallHere, HasNoStateAndNoFix) {
    EXPECT_FALSE(firewall_state(true));
    EXPECT_FALSE(firewall_fix());
    EXPECT_EQ(firewall_allow_now(), 1);
}

TEST(FirewallScripts, QuoteTheExecutablePath) {
    // Inside single quotes PowerShell reads two quotes as one and leaves backslashes alone, so
    // only the apostrophe is doubled.
    EXPECT_EQ(_ps_quote("C:\\O'Brien\\quorvel.exe"), "'C:\\O''Brien\\quorvel.exe'");
    EXPECT_NE(_fw_allow_script("C:\\q.exe").find("-Action Allow -Profile Any -Program 'C:\\q.exe'"),
              std::string::npos);
}

}  // namespace
}  // namespace qv::platform
