// tests/server/net_addr_test.cpp: the address map from sample adapter listings of each system,
// the gear guess, the picker default, the advertised address and the launch question.
#include "server/net_addr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/data_dir.hpp"
#include "base/stores.hpp"
#include "server/cardela.hpp"
#include "server/settings.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

using platform::Adapter;

// Windows, English: a hypervisor switch, Wi-Fi, a wired dock without DHCP and Bluetooth.
constexpr std::string_view IPCONFIG = R"(
Windows IP Configuration

Ethernet adapter vEthernet (WSL):

   Connection-specific DNS Suffix  . :
   IPv4 Address. . . . . . . . . . . : 172.20.0.1
   Subnet Mask . . . . . . . . . . . : 255.255.240.0

Wireless LAN adapter Wi-Fi:

   IPv4 Address. . . . . . . . . . . : 192.168.1.23(Preferred)
   Subnet Mask . . . . . . . . . . . : 255.255.255.0

Ethernet adapter Ethernet 2:

   Autoconfiguration IPv4 Address. . : 169.254.130.151(Preferred)
   Subnet Mask . . . . . . . . . . . : 255.255.0.0

Ethernet adapter Bluetooth Network Connection:

   Autoconfiguration IPv4 Address. . : 169.254.9.9
   Subnet Mask . . . . . . . . . . . : 255.255.0.0
)";

// Windows, German: no adapter header the parser knows.
constexpr std::string_view IPCONFIG_DE = R"(
Windows-IP-Konfiguration

Ethernet-Adapter Ethernet:

   IPv4-Adresse  . . . . . . . . . . : 169.254.3.4
   Subnetzmaske  . . . . . . . . . . : 255.255.0.0

Drahtlos-LAN-Adapter WLAN:

   IPv4-Adresse  . . . . . . . . . . : 192.168.0.7
)";

// macOS: Wi-Fi, a USB network adapter on the show network and a hypervisor bridge.
constexpr std::string_view IFCONFIG = R"(lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384
	inet 127.0.0.1 netmask 0xff000000
en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	inet6 fe80::1c2b:3c4d:5e6f:7a8b%en0 prefixlen 64 secured scopeid 0x6
	inet 192.168.0.5 netmask 0xffffff00 broadcast 192.168.0.255
en7: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	inet 10.10.11.9 netmask 0xffff0000 broadcast 10.10.255.255
bridge100: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500
	inet 169.254.1.1 netmask 0xffff0000 broadcast 169.254.255.255
)";

// Ties each device to the port name people know: en7 becomes "USB 10/100/1000 LAN" in the picker.
// bridge100 has no entry here.
constexpr std::string_view NETWORKSETUP = R"(
Hardware Port: Wi-Fi
Device: en0
Ethernet Address: 3c:22:fb:00:00:01

Hardware Port: USB 10/100/1000 LAN
Device: en7
Ethernet Address: 00:e0:4c:00:00:02
)";

// Keeps the raw text beside the adapters parsed from it, because _virtual_link_local works from
// the two together: it looks for link-local addresses in the text and spares those on real
// adapters.
NetSources _windows(std::string_view text) {
    NetSources sources;
    sources.ipconfig = std::string(text);
    sources.adapters = platform::_parse_ipconfig(text);
    sources.names = _ipconfig_names(text);
    return sources;
}

NetSources _mac() {
    NetSources sources;
    sources.ifconfig = std::string(IFCONFIG);
    // The set names the Wi-Fi devices, which is how en0 ends up as "wifi" and en7 as "wired". The
    // adapters have to be parsed before the next line, which matches port names to them.
    sources.adapters = platform::_parse_ifconfig(IFCONFIG, {"en0"});
    sources.names = _port_names(NETWORKSETUP, sources.adapters);
    return sources;
}

TEST(NetAddr, AddressMapFromEachSystemsListing) {
    NetSources linux_sources;
    linux_sources.adapters = {
        Adapter{.ip = "10.0.0.4", .prefix = 16, .kind = "wired", .name = "eth0"},
        Adapter{.ip = "192.168.0.20", .prefix = 24, .kind = "wifi", .name = "wlan0"},
        Adapter{.ip = "169.254.7.7", .prefix = 16, .kind = "virtual", .name = "docker0"},
    };
    for (const Adapter& a : linux_sources.adapters) linux_sources.listed.push_back(a.ip);
    // A copy that differs in default_ip alone. Its row expects the same picker entries but the
    // routed address first in `ips`, so the two orders are independent.
    NetSources routed = linux_sources;
    routed.default_ip = "192.168.0.20";
    // No listing and no adapters here, so the addresses found by resolving the computer's name are
    // all there is to go on.
    NetSources resolved;
    resolved.resolved = {"127.0.1.1", "169.254.2.2", "10.1.1.1"};
    NetSources german = _windows(IPCONFIG_DE);

    struct Case {
        const char* what;
        NetSources sources;
        // The order counts: the internet route leads when there is one, and otherwise the rows
        // keep the order of the listing.
        std::vector<std::string> ips;
        // Wired entries come first, then Wi-Fi, then virtual ones. The third field is true on the
        // wired entries of these rows and false on the others.
        std::vector<NetEntry> adapters;  // picker order
        std::map<std::string, int> prefixes;
    };
    const Case cases[] = {
        {"Windows: only the Bluetooth link-local address is left out",
         _windows(IPCONFIG),
         {"172.20.0.1", "192.168.1.23", "169.254.130.151"},
         {{"Ethernet 2", "169.254.130.151", true, "wired"},
          {"Wi-Fi", "192.168.1.23", false, "wifi"},
          {"vEthernet (WSL)", "172.20.0.1", false, "virtual"}},
         {{"172.20.0.1", 20}, {"192.168.1.23", 24}, {"169.254.130.151", 16}}},
        {"Windows in German: no adapter parsed, every link-local address left out",
         german,
         {"192.168.0.7"},
         {{"Network (192.168.0.7)", "192.168.0.7", false, ""}},
         {{"192.168.0.7", 24}}},
        {"macOS: hardware port names, the bridge's link-local address left out",
         _mac(),
         {"192.168.0.5", "10.10.11.9"},
         {{"USB 10/100/1000 LAN", "10.10.11.9", true, "wired"},
          {"Wi-Fi", "192.168.0.5", false, "wifi"}},
         {{"192.168.0.5", 24}, {"10.10.11.9", 16}}},
        {"Linux: names from the kind and the interface",
         linux_sources,
         {"10.0.0.4", "192.168.0.20"},
         {{"Ethernet (eth0)", "10.0.0.4", true, "wired"},
          {"Wi-Fi (wlan0)", "192.168.0.20", false, "wifi"}},
         {{"10.0.0.4", 16}, {"192.168.0.20", 24}}},
        {"the internet route goes first",
         routed,
         {"192.168.0.20", "10.0.0.4"},
         {{"Ethernet (eth0)", "10.0.0.4", true, "wired"},
          {"Wi-Fi (wlan0)", "192.168.0.20", false, "wifi"}},
         {{"10.0.0.4", 16}, {"192.168.0.20", 24}}},
        {"the computer's name resolved, loopback and link-local skipped",
         resolved,
         {"10.1.1.1"},
         {{"Network (10.1.1.1)", "10.1.1.1", false, ""}},
         {{"10.1.1.1", 24}}},
        {"only loopback", NetSources{}, {"127.0.0.1"}, {}, {{"127.0.0.1", 24}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Everything comes in through the struct, so the expected maps do not depend on the
        // adapters of the computer that runs the test.
        const NetMap map = _net_from(c.sources);
        EXPECT_EQ(map.ips, c.ips);
        EXPECT_EQ(map.adapters, c.adapters);
        EXPECT_EQ(map.prefixes, c.prefixes);
    }
}

TEST(NetAddr, LinkLocalToIgnoreAndNameRanks) {
    EXPECT_EQ(_virtual_link_local({}, "IPv4-Adresse : 169.254.3.4\n x 169.254.300.1 1169.254.1.1"),
              std::set<std::string>{"169.254.3.4"});
    EXPECT_EQ(_virtual_link_local(platform::_parse_ipconfig(IPCONFIG), IPCONFIG),
              std::set<std::string>{"169.254.9.9"});
    // Takes the address after `inet` and leaves netmasks, broadcast addresses and the inet6 line
    // alone. Loopback and link-local are still in the list, so dropping them is a later step's
    // job.
    EXPECT_EQ(_inet_addrs(IFCONFIG),
              (std::vector<std::string>{"127.0.0.1", "192.168.0.5", "10.10.11.9", "169.254.1.1"}));

    // 0 stands for a wired name, 2 for a wireless one and 1 for a name that tells nothing. "VLAN
    // 20" gets 1 while "LAN" gets 0, so LAN counts as a word of its own, not as part of another.
    // "802.11n USB" shows that a wireless hint beats USB.
    const std::pair<std::string_view, int> ranks[] = {
        {"Wi-Fi", 2},
        {"WiFi 2", 2},
        {"Wireless Network", 2},
        {"wlan0", 2},
        {"802.11n USB", 2},
        {"AirPort", 2},
        {"Ethernet 3", 0},
        {"Thunderbolt Bridge", 0},
        {"CalDigit Dock", 0},
        {"USB 10/100 LAN", 0},
        {"LAN", 0},
        {"VLAN 20", 1},
        {"Show net", 1},
        {"", 1},
    };
    for (const auto& [name, rank] : ranks) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(_name_rank(name), rank);
    }
}

// A backend that hands out a fixed status map.
class FixedClient final : public backends::Backend {
public:
    explicit FixedClient(backends::StatusMap status) : status_(std::move(status)) {}
    // Does nothing, so no thread runs and the status stays what the test gave it.
    void start_polling() override {}
    backends::StatusMap get_status() const override { return status_; }

private:
    backends::StatusMap status_;
};

class NetChoice : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before save_phone_net below, so that the stored choice goes to the temporary
        // directory. HOST_IP is cleared because it overrides the guesses, and the empty choice
        // gives each test the same start.
        DATA_DIR = dir_.path();
        DEMO = true;
        ::unsetenv("HOST_IP");
        save_phone_net("", "");
    }
    void TearDown() override {
        // The map, the demo client and HOST_IP are shared by the whole process; left in place they
        // would leak into the tests that follow.
        set_net_for_test(std::nullopt);
        DEMO_CLIENT.reset();
        ::unsetenv("HOST_IP");
    }
    // This computer has `ips`; the gear is at `devices`; the route toward any of them leaves
    // from `route_from` (nothing: no route).
    void given(std::vector<std::string> ips, std::vector<std::string> devices,
               std::optional<std::string> route_from, std::optional<std::string> default_ip = {}) {
        // Adapters and prefixes stay empty; the picker tests pass their entries to gear_ip_default
        // directly.
        NetMap map;
        map.ips = std::move(ips);
        map.default_ip = std::move(default_ip);
        // The lambda holds its own copy of `route_from`, because it is called after this function
        // has returned. It gives the same answer whatever address it is asked about.
        set_net_for_test(map, [route_from](const std::string&) { return route_from; });
        backends::StatusMap status;
        for (const std::string& ip : devices) status.push_back(backends::Device{.ip = ip});
        DEMO_CLIENT = std::make_shared<FixedClient>(status);
    }
    fakes::TempDir dir_;
};

TEST_F(NetChoice, LaunchQuestionAndAdvertisedAddress) {
    struct Case {
        const char* what;
        std::vector<std::string> ips;
        std::string gear_stored;
        std::string phone_stored;
        bool asks;
        std::string advertised;
    };
    const std::vector<std::string> two = {"192.168.0.9", "10.10.11.9"};
    const Case cases[] = {
        {"nothing stored", two, "", "", true, "10.10.11.9"},
        {"gear network stored", two, "192.168.0.9", "", false, "192.168.0.9"},
        {"phones on another network", two, "10.10.11.9", "192.168.0.9", false, "192.168.0.9"},
        {"stored choice gone away", two, "172.16.0.2", "172.16.0.3", true, "10.10.11.9"},
        {"one network only", {"10.10.11.9"}, "", "", false, "10.10.11.9"},
        {"loopback only", {"127.0.0.1"}, "", "", false, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A computer with loopback alone gets no route to the gear, so the advertised address has
        // to come from the fallback.
        given(
            c.ips, {"10.10.11.50"},
            c.ips.back() == "127.0.0.1" ? std::nullopt : std::optional<std::string>("10.10.11.9"));
        // Writes both values in every round, empty ones included, so no row inherits the choice of
        // the row before.
        save_phone_net(c.gear_stored, c.phone_stored);
        EXPECT_EQ(net_needs_choice(), c.asks);
        EXPECT_EQ(qr_ip(), c.advertised);
    }
}

TEST_F(NetChoice, GearGuessAndPickerDefault) {
    const std::vector<NetEntry> wired_and_wifi = {{"Ethernet", "169.254.9.1", true, "wired"},
                                                  {"Wi-Fi", "192.168.0.5", false, "wifi"}};
    const std::vector<NetEntry> wifi_only = {{"Wi-Fi", "192.168.0.5", false, "wifi"}};
    given({"192.168.0.5", "169.254.9.1"}, {}, std::nullopt, "192.168.0.5");
    // No gear is known, so the wired entry wins, even over the internet route at 192.168.0.5.
    EXPECT_EQ(gear_ip_default(wired_and_wifi, {}), "169.254.9.1");
    EXPECT_EQ(gear_ip_default(wifi_only, {}), "192.168.0.5");  // the internet route
    given({"192.168.0.5", "169.254.9.1"}, {}, std::nullopt);
    EXPECT_EQ(gear_ip_default(wifi_only, {}), "192.168.0.5");  // the first address
    // Known gear wins over the wired adapter; so does HOST_IP.
    given({"192.168.0.5", "169.254.9.1"}, {}, "192.168.0.5");
    EXPECT_EQ(gear_ip_default(wired_and_wifi, {"192.168.0.77"}), "192.168.0.5");
    ::setenv("HOST_IP", " 10.9.9.9 ", 1);
    EXPECT_EQ(gear_ip_default(wired_and_wifi, {}), "10.9.9.9");
    EXPECT_EQ(preferred_ip({"192.168.0.77"}), "10.9.9.9");

    // Votes: the most wins, a tie goes to the earliest; addresses not ours do not vote.
    const std::vector<std::string> ips = {"10.0.0.2", "192.168.0.2"};
    using Votes = std::vector<std::optional<std::string>>;
    EXPECT_EQ(_preferred_from(ips, "", Votes{"192.168.0.2", "10.0.0.2", "10.0.0.2"}, {}),
              "10.0.0.2");
    EXPECT_EQ(_preferred_from(ips, "", Votes{"192.168.0.2", "10.0.0.2"}, {}), "192.168.0.2");
    // Neither vote counts, one being foreign and the other empty, so the default address in the
    // last argument is used, even though `ips` does not contain it.
    EXPECT_EQ(_preferred_from(ips, "", Votes{"172.16.0.1", std::nullopt}, "8.8.4.4"), "8.8.4.4");
    // With no votes and no default address, the first of `ips` is what remains.
    EXPECT_EQ(_preferred_from(ips, "", Votes{}, {}), "10.0.0.2");
}

}  // namespace
}  // namespace qv::server
