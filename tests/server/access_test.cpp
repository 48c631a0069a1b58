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
        {"http://[::ffff:8.8.8.8]", "127.0.0.1:1176", false},
        {"http://[::ffff:192.168.1.20]:1176", "127.0.0.1:1176", true},
        {"garbage", "127.0.0.1:1176", false},
        {"http://", "127.0.0.1:1176", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin.value_or("<absent>")));
        EXPECT_EQ(_origin_ok(c.origin, c.host), c.ok);
    }
}

TEST(Access, AnIPv6LiteralEmbeddingIPv4IsJudgedByThatAddress) {
    struct Case {
        std::string_view ip;
        bool local;
    };
    const Case cases[] = {
        {"::ffff:8.8.8.8", false},  // IPv4-mapped
        {"::ffff:127.0.0.3", true},
        {"::ffff:192.168.1.20", true},
        {"64:ff9b::808:808", false},  // translation
        {"64:ff9b::a00:1", true},
        {"64:ff9b:1::808:808", false},  // local-use translation, read as /96
        {"64:ff9b:1::c0a8:114", true},
        {"2002:808:808::1", false},  // 6to4
        {"2002:c0a8:114::1", true},
        {"2001:0:808:808::f7f7:f7f7", false},  // Teredo: public server, public client
        {"2001:0:a00:1::f5ff:fffd", true},     // both 10.x (the client's bits are flipped)
        {"2001:0:a00:1::f7f7:f7f7", false},    // client 8.8.8.8
        {"::1", true},
        {"fd00::5", true},
        {"2606:4700::1111", false},
        {"not an address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip));
        EXPECT_EQ(_ip_not_global(c.ip), c.local);
    }
}

TEST(Access, HostRightsNeedLoopbackAndTheHostsOwnPage) {
    struct Case {
        std::string_view peer;
        std::optional<std::string_view> origin;
        bool host;
    };
    const std::string_view own = "127.0.0.1:1176";
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, true},
        {"::1", "", true},
        {"127.0.0.1", "http://127.0.0.1:1176", true},
        {"127.0.0.1", "http://localhost:1176", true},
        {"127.0.0.1", "http://LOCALHOST", true},
        {"127.0.0.1", "http://127.0.0.5:8080", true},
        {"127.0.0.1", "http://[::1]:1176", true},
        {"127.0.0.1", "http://[::ffff:127.0.0.3]:1176", true},
        {"127.0.0.1", "null", false},
        {"127.0.0.1", "file://", false},
        {"127.0.0.1", "http://192.168.1.20:1176", false},
        {"127.0.0.1", "http://10.1.2.3", false},
        {"127.0.0.1", "http://[fd00::5]", false},
        {"127.0.0.1", "http://[::ffff:8.8.8.8]", false},
        {"127.0.0.1", "http://mac.local:1176", false},
        {"127.0.0.1", "garbage", false},
        {"127.0.0.1", "http://", false},
        {"10.77.0.2", std::nullopt, false},
        {"10.77.0.2", "http://localhost:1176", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " " + std::string(c.origin.value_or("<absent>")));
        EXPECT_EQ(_host_rights(c.peer, c.origin, own), c.host);
    }
    // A page opened by the host's own name holds the rights: its Origin is the request's Host.
    EXPECT_TRUE(_host_rights("127.0.0.1", "http://Mac.local:1176", "mac.local:1176"));
    EXPECT_FALSE(_host_rights("127.0.0.1", "http://mac.local:8080", "mac.local:1176"));
    // The rights, not the address, open the paired and host classes.
    const Peer page{"127.0.0.1", false};
    EXPECT_FALSE(_post_allowed("/host/label", page, ""));
    EXPECT_FALSE(_post_allowed("/label", page, ""));
    EXPECT_TRUE(_post_allowed("/pair/request", page, ""));
    EXPECT_FALSE(_reader_ok(page, ""));
    EXPECT_TRUE(_post_allowed("/host/label", Peer{"127.0.0.1", true}, ""));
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
