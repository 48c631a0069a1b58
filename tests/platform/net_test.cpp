// tests/platform/net_test.cpp: the adapter listing: masks, virtual adapter names, the ipconfig and
// ifconfig parsers, the ranking, and this computer's own listing inside the test namespace.
#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

namespace qv::platform {

// Lets GoogleTest print an adapter in failure messages.
std::ostream& operator<<(std::ostream& out, const Adapter& adapter) {
    return out << adapter.name << " " << adapter.ip << "/" << adapter.prefix << " " << adapter.kind;
}

namespace {

TEST(MaskBits, DottedHexAndUnreadable) {
    struct Case {
        const char* mask;
        int want;
    };
    const Case cases[] = {
        {"255.255.240.0", 20}, {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"0xffff0000", 16},
        {"0xffffffff", 32},    {"ffffff00", 24},      {"0xff000000", 8},   {"", 24},
        {"255.255.x.0", 24},   {"255.255.256.0", 24}, {"0xfffffffff", 24}, {"banana", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(_mask_bits(c.mask), c.want);
    }
}

TEST(VirtualNic, NamesOfVirtualAdapters) {
    for (const char* name :
         {"vEthernet (WSL)", "VirtualBox Host-Only Network", "Tailscale",
          "Bluetooth Network Connection", "ZeroTier One [8056c2e21c]", "OpenVPN TAP-Windows6",
          "utun3", "bridge100", "awdl0", "llw0", "ap1", "anpi2", "docker0", "wg-VPN"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(_virtual_nic(name));
    }
    for (const char* name : {"Ethernet", "Office Dock", "Wi-Fi", "en0", "en7", "eth0", "enp3s0",
                             "wlan0", "ap", "apple"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(_virtual_nic(name));
    }
}

// What "ipconfig" prints on a show laptop: WSL's switch, Wi-Fi, a USB dock on a link-local
// address, a Bluetooth PAN without a mask line, a disconnected adapter and a tunnel.
constexpr const char* IPCONFIG = R"(
Windows IP Configuration


Ethernet adapter vEthernet (WSL):

   Connection-specific DNS Suffix  . :
   Link-local IPv6 Address . . . . . : fe80::9c1e:5d3a:7b21:4f10%29
   IPv4 Address. . . . . . . . . . . : 172.29.160.1
   Subnet Mask . . . . . . . . . . . : 255.255.240.0
   Default Gateway . . . . . . . . . :

Wireless LAN adapter Wi-Fi:

   Connection-specific DNS Suffix  . : venue.lan
   IPv6 Address. . . . . . . . . . . : 2a02:8071:2b84:1e00::4f1c
   Link-local IPv6 Address . . . . . : fe80::41c2:9a7e:c1d0:3b55%12
   IPv4 Address. . . . . . . . . . . : 192.168.1.23(Preferred)
   Subnet Mask . . . . . . . . . . . : 255.255.255.0
   Default Gateway . . . . . . . . . : 192.168.1.1

Ethernet adapter Office Dock:

   Connection-specific DNS Suffix  . :
   Link-local IPv6 Address . . . . . : fe80::d4a0:16ff:fe3b:9e01%7
   Autoconfiguration IPv4 Address. . : 169.254.33.7
   Subnet Mask . . . . . . . . . . . : 255.255.0.0
   Default Gateway . . . . . . . . . :

Ethernet adapter Bluetooth Network Connection:

   Connection-specific DNS Suffix  . :
   IPv4 Address. . . . . . . . . . . : 10.44.0.2

Ethernet adapter Ethernet 2:

   Media State . . . . . . . . . . . : Media disconnected
   Connection-specific DNS Suffix  . :

Tunnel adapter Teredo Tunneling Pseudo-Interface:

   Media State . . . . . . . . . . . : Media disconnected
)";

TEST(ParseIpconfig, KindsPrefixesAndRanking) {
    std::string text = IPCONFIG;
    // Windows writes CR LF; the parser takes either.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
        text.insert(at, "\r");
    }
    const std::vector<Adapter> want = {
        {"172.29.160.1", 20, "virtual", "vEthernet (WSL)"},
        {"192.168.1.23", 24, "wifi", "Wi-Fi"},
        {"169.254.33.7", 16, "wired", "Office Dock"},
        {"10.44.0.2", 24, "virtual", "Bluetooth Network Connection"},
    };
    const std::vector<Adapter> got = _parse_ipconfig(text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(_ranked(got), (std::vector<Adapter>{want[2], want[1], want[0], want[3]}));
}

TEST(ParseIpconfig, MaskBelongsToItsOwnAdapter) {
    // The second adapter has no address, so its mask must not change the first one's prefix.
    const char* text =
        "Ethernet adapter Stage:\n\n"
        "   IPv4 Address. . . . . . . . . . . : 10.10.16.5\n\n"
        "Ethernet adapter Spare:\n\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.0.0\n";
    EXPECT_EQ(_parse_ipconfig(text), (std::vector<Adapter>{{"10.10.16.5", 24, "wired", "Stage"}}));
}

// What "ifconfig" prints on a Mac: loopback, Wi-Fi, a USB adapter on a link-local address, a
// point-to-point tunnel, and an interface without IPv4.
constexpr const char* IFCONFIG = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	options=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>
	inet 127.0.0.1 netmask 0xff000000
	inet6 ::1 prefixlen 128
	inet6 fe80::1%lo0 prefixlen 64 scopeid 0x1
	nd6 options=201<PERFORMNUD,DAD>
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	options=6463<RXCSUM,TXCSUM,TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>
	ether 3c:22:fb:41:7a:0e
	inet6 fe80::18a4:2c5e:9b1f:60d2%en0 prefixlen 64 secured scopeid 0xb
	inet 192.168.1.42 netmask 0xffffff00 broadcast 192.168.1.255
	nd6 options=201<PERFORMNUD,DAD>
	media: autoselect
	status: active
en7: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	ether 00:e0:4c:68:01:9a
	inet 169.254.20.3 netmask 0xffff0000 broadcast 169.254.255.255
	media: autoselect (1000baseT <full-duplex>)
	status: active
awdl0: flags=8943<UP,BROADCAST,RUNNING,PROMISC,SIMPLEX,MULTICAST> mtu 1500
	inet6 fe80::c8d2:1bff:fe07:44a1%awdl0 prefixlen 64 scopeid 0xd
utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280
	inet 100.101.7.12 --> 100.101.7.12 netmask 0xffffffff
)";

TEST(ParseIfconfig, KindsAndPrefixes) {
    const std::vector<Adapter> want = {
        {"192.168.1.42", 24, "wifi", "en0"},
        {"169.254.20.3", 16, "wired", "en7"},
        {"100.101.7.12", 32, "virtual", "utun3"},
    };
    EXPECT_EQ(_parse_ifconfig(IFCONFIG, {"en0"}), want);
    // Without the Wi-Fi set en0 is wired, and ranks before en7 (listing order).
    const std::vector<Adapter> ranked = _ranked(_parse_ifconfig(IFCONFIG, {}));
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].name, "en0");
    EXPECT_EQ(ranked[0].kind, "wired");
    EXPECT_EQ(ranked[1].name, "en7");
}

TEST(Ranked, WiredWifiVirtualThenOthersKeepingOrder) {
    const std::vector<Adapter> adapters = {
        {"10.0.0.1", 24, "virtual", "a"}, {"10.0.0.2", 24, "other", "b"},
        {"10.0.0.3", 24, "wifi", "c"},    {"10.0.0.4", 24, "wired", "d"},
        {"10.0.0.5", 24, "virtual", "e"}, {"10.0.0.6", 24, "wired", "f"},
    };
    std::string names;
    for (const Adapter& adapter : _ranked(adapters)) names += adapter.name;
    EXPECT_EQ(names, "dfcaeb");
}

TEST(LocalIfaces, ListsTheTestNamespace) {
    const char* isolated = std::getenv("QV_ISOLATED");
    if (isolated == nullptr || std::string(isolated) != "1") {
        GTEST_SKIP() << "needs scripts/isolated";
    }
    // Both ends of the veth pair, no loopback; veth is a virtual device. Other tests may add
    // addresses to the namespace meanwhile, so only the pair's own are compared.
    std::vector<Adapter> pair;
    for (const Adapter& adapter : _local_ifaces()) {
        EXPECT_FALSE(adapter.ip.starts_with("127.")) << adapter;
        if (adapter.ip == "10.77.0.1" || adapter.ip == "10.77.0.2") pair.push_back(adapter);
    }
    std::sort(pair.begin(), pair.end(),
              [](const Adapter& a, const Adapter& b) { return a.ip < b.ip; });
    const std::vector<Adapter> want = {
        {"10.77.0.1", 24, "virtual", "qv0"},
        {"10.77.0.2", 24, "virtual", "qv1"},
    };
    EXPECT_EQ(pair, want);
}

}  // namespace
}  // namespace qv::platform
