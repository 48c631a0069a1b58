// tests/server/access_test.cpp: the Host and Origin checks and the POST permission classes.
#include "server/access.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv::server {
namespace {

TEST(Access, HostHeaderPassesLocalNamesAndAddressesOnly) {
    struct Case {
        std::optional<std::string_view> host;
        bool ok;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {"127.0.0.1:1176", true},
        {"10.0.0.5", true},
        {"localhost:1176", true},
        {"[::1]:1176", true},
        {"[::1]", true},
        {"Mac.local:1176", true},
        {"stagebox", true},
        {"evil.example.com:1176", false},
        {"10.0.0.5.nip.io", false},
        {"1.2.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host.value_or("<absent>")));
        EXPECT_EQ(_host_ok(c.host), c.ok);
    }
}

TEST(Access, OriginPassesLocalPagesAndRefusesForeignOnes) {
    struct Case {
        std::optional<std::string_view> origin;
        std::string_view host;
        bool ok;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:1176", true},
        {"", "127.0.0.1:1176", true},
        {"null", "127.0.0.1:1176", true},
        {"file://", "127.0.0.1:1176", true},
        {"FILE://", "127.0.0.1:1176", true},
        {"http://localhost:1176", "127.0.0.1:1176", true},
        {"http://192.168.1.20:1176", "127.0.0.1:1176", true},
        {"http://10.1.2.3", "127.0.0.1:1176", true},
        {"http://172.31.0.9", "127.0.0.1:1176", true},
        {"http://169.254.10.10", "127.0.0.1:1176", true},
        {"http://[::1]:1176", "127.0.0.1:1176", true},
        {"http://[fd00::5]", "127.0.0.1:1176", true},
        {"http://Mac.local:1176", "mac.local:1176", true},  // its own page, any case
        {"file://evil.example", "127.0.0.1:1176", false},
        {"http://8.8.8.8", "127.0.0.1:1176", false},
        {"http://172.32.0.1", "127.0.0.1:1176", false},
        {"http://evil.local", "127.0.0.1:1176", false},
        {"https://attacker.example", "127.0.0.1:1176", false},
        {"http://[2606:4700::1111]", "127.0.0.1:1176", false},
        {"garbage", "127.0.0.1:1176", false},
        {"http://", "127.0.0.1:1176", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("<absent>")));
        EXPECT_EQ(_origin_ok(c.origin, c.host), c.ok);
    }
}

TEST(Access, PostClassesFromLoopbackAndFromTheNetwork) {
    std::set<std::string_view> paths;
    for (const PostRoute& route : POST_PERM) paths.insert(route.path);
    ASSERT_EQ(paths.size(), POST_PERM.size()) << "a path is listed twice";

    for (const PostRoute& route : POST_PERM) {
        SCOPED_TRACE(std::string(route.path));
        EXPECT_TRUE(_post_allowed(route.path, "127.0.0.1", ""));
        EXPECT_TRUE(_post_allowed(route.path, "::1", ""));
        const bool open = route.path == "/pair/request" || route.path == "/remote/recall";
        EXPECT_EQ(_post_allowed(route.path, "10.77.0.2", ""), open);
        EXPECT_EQ(_post_allowed(route.path, "10.77.0.2", "not-the-key"), open);
    }
    EXPECT_TRUE(_post_allowed("/not/a/route", "127.0.0.1", ""));
    EXPECT_FALSE(_post_allowed("/not/a/route", "10.77.0.2", ""));
    EXPECT_FALSE(_post_allowed("/label", "127.0.0.2", ""));  // only the exact loopback texts
}

TEST(Access, RefusalTextFollowsTheClass) {
    EXPECT_EQ(refusal_text("/host/label"), "Only on the Quorvel computer");
    EXPECT_EQ(refusal_text("/not/a/route"), "Only on the Quorvel computer");
    EXPECT_EQ(refusal_text("/label"), "Pair with the QR code to make changes");
    EXPECT_EQ(refusal_text("/view"), "Pair with the QR code to make changes");
}

TEST(Access, NoKeyPassesBeforePhonesCanPair) {
    for (std::string_view k : {"", "x", "\xff\xfe", "0123456789abcdef"}) {
        EXPECT_FALSE(_token_ok(k));
        EXPECT_FALSE(_reader_ok("10.77.0.2", k));
        EXPECT_FALSE(_paired("10.77.0.2", k));
    }
    EXPECT_TRUE(_reader_ok("127.0.0.1", ""));
}

}  // namespace
}  // namespace qv::server
