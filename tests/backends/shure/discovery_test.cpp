// tests/backends/shure/discovery_test.cpp: Shure discovery: model and address rules, address
// entries, subnet choice, the merge of found units, the remembered list, SLP datagrams, and
// (inside scripts/isolated only) the control-port check and the SLP probe against small fake
// units.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/shure/replies.hpp"
#include "backends/shure/shure_client.hpp"
#include "base/json.hpp"
#include "platform/run.hpp"
#include "tests/fakes/listen.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::backends::shure {
namespace {

using Strings = std::vector<std::string>;

// Takes its list by value, so the caller's copy keeps its order. It lets address lists be compared
// without making the order of expansion part of the contract.
Strings _sorted(Strings items) {
    std::sort(items.begin(), items.end());
    return items;
}

TEST(ModelRules, ShureLikeHiddenGenericAndCharger) {
    // The entries with a leading blank and with lower case mean that the match has to trim and
    // ignore case. Several names are bare family names with nothing after them, and one carries a
    // trailing band letter after a space, so the rule cannot demand one fixed shape.
    for (const char* model :
         {"ULXD4Q", "AD4Q", "SLXD4", "QLXD4", "P10T", "P9RA", "PSM1000", "SBC220", "SBRC", "ADX",
          "UR4D", "U4S", "SB900", "MXW", "AD4D A", " shure receiver (cached)",
          "Shure Receiver (Cached)", "Shure Device"}) {
        SCOPED_TRACE(model);
        EXPECT_TRUE(_looks_shure(model));
    }
    // Near misses matter most here. Bare prefixes such as "AD", "UR" and "SB" must fail, and so
    // must "ADAM", which starts like a real model but goes on with a letter where a digit or a
    // known ending belongs. The empty string is not a match either.
    for (const char* model : {"Test Console", "Avantis", "dLive", "ETC Eos", "", "AD", "UR", "P10",
                              "PX1T", "SB", "ADAM"}) {
        SCOPED_TRACE(model);
        EXPECT_FALSE(_looks_shure(model));
    }
    // Hidden names are found in lower case and with more text behind them, as in the first two
    // entries.
    for (const char* model : {"ADTD G57 NACLOCK", "adtq", "AD8C", "AD610", "ADXR", "SBC441",
                              "SOFTWARE_UPDATE_UTILITY"}) {
        SCOPED_TRACE(model);
        EXPECT_TRUE(_hidden_model(model));
    }
    // The last entry keeps the hidden rule narrow: SBC441 is hidden but SBC450 must stay visible,
    // so matching on "SBC4" would lose real units.
    for (const char* model : {"AD4Q", "AD4D A", "ULXD4", "P10T", "SBC220", "SBC450"}) {
        SCOPED_TRACE(model);
        EXPECT_FALSE(_hidden_model(model));
    }
    // Generic means that the name tells nothing certain about the unit. One further letter makes
    // the difference: "ULXD4" is generic while "ULXD4Q" is a real model. An empty model counts as
    // generic too, and the merge tested below relies on this distinction.
    EXPECT_TRUE(_generic_model("ULXD4"));
    EXPECT_TRUE(_generic_model(""));
    EXPECT_FALSE(_generic_model("ULXD4Q"));
    EXPECT_FALSE(_generic_model("shure device"));  // exact, case as written
    EXPECT_TRUE(_charger_model("SBC220"));
    EXPECT_TRUE(_charger_model("Battery Charger"));
    EXPECT_FALSE(_charger_model("sbc220"));  // SBC as written
    EXPECT_FALSE(_charger_model("ULXD4"));
}

TEST(AllowedIp, PrivateRangesOnWholeOctets) {
    // 172.16 and 172.31 are the two ends of the middle private range, so a limit that is off by
    // one at either end fails here. Link-local addresses are allowed as well.
    for (const char* ip :
         {"10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.40.7", "169.254.7.7"}) {
        SCOPED_TRACE(ip);
        EXPECT_TRUE(_allowed_ip(ip));
    }
    for (const char* ip : {"172.15.0.1", "172.32.0.1", "172.160.0.1", "192.169.0.1", "100.64.0.2",
                           "8.8.8.8", "127.0.0.1", "10.0.0", "10.0.0.256", "rx1.local", ""}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(_allowed_ip(ip));
    }
}

TEST(ParseIpRanges, Entries) {
    struct Case {
        const char* what;
        Strings entries;
        Strings want;
    };
    const Case cases[] = {
        {"last-octet range", {"10.0.0.5-7"}, {"10.0.0.5", "10.0.0.6", "10.0.0.7"}},
        {"reversed range",
         {"10.0.0.9-3"},
         {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"}},
        {"two ranges", {"10.0.1-2.5-6"}, {"10.0.1.5", "10.0.1.6", "10.0.2.5", "10.0.2.6"}},
        {"capped at 255",
         {"10.0.0.250-300"},
         {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.0.255"}},
        {"CIDR hosts", {"10.0.0.0/30"}, {"10.0.0.1", "10.0.0.2"}},
        {"CIDR with host bits", {" 10.0.0.6/30 "}, {"10.0.0.5", "10.0.0.6"}},
        {"single host block", {"10.0.0.7/32"}, {"10.0.0.7"}},
        {"blanks ignored, duplicates once",
         {"", "  ", "10.0.0.5", "10.0.0.4-5"},
         {"10.0.0.4", "10.0.0.5"}},
        {"anything else skipped", {"rx1.local", "10.0.0.5-x", "10.0.0.1"}, {"10.0.0.1"}},
        {"unreadable CIDR skipped", {"10.0.0.0/33"}, {}},
        {"block too large skipped", {"10.0.0.0/8"}, {}},
        {"a /16 is more than the list may name", {"10.1.0.0/16", "10.0.0.1"}, {"10.0.0.1"}},
        {"so is a.b.0-255.0-255", {"10.1.0-255.0-255"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sorting both sides ignores order but keeps repeats, so an address listed twice would
        // still fail the comparison.
        EXPECT_EQ(_sorted(parse_ip_ranges(c.entries)), _sorted(c.want));
    }
    // The limit holds for the list as a whole: what no longer fits is skipped.
    const Strings full = parse_ip_ranges({"10.1.0-15.0-255", "10.2.0.1", "10.1.0.7"});
    EXPECT_EQ(full.size(), MAX_CONFIGURED_ADDRESSES);
    EXPECT_EQ(std::count(full.begin(), full.end(), "10.2.0.1"), 0);
}

TEST(SweepSubnets, LocalAddressesKnownGearAndFallback) {
    struct Case {
        const char* what;
        Strings local_ips;
        Strings want;
    };
    const Case cases[] = {
        {"order kept, duplicates once",
         {"192.168.1.23", "10.0.1.5", "10.0.1.9", "192.168.1.23"},
         {"192.168.1", "10.0.1"}},
        {"link-local and public dropped",
         {"169.254.33.7", "8.8.4.4", "172.32.0.1", "172.20.3.4"},
         {"172.20.3"}},
        {"only a carrier-grade NAT address: fallback", {"100.64.0.2"}, {"10.10.16", "192.168.40"}},
        {"nothing at all: fallback", {}, {"10.10.16", "192.168.40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared unsorted on purpose: the subnets have to keep the order in which the local
        // addresses were given.
        EXPECT_EQ(_subnets_from(c.local_ips), c.want);
    }

    // A unit found once on another /24 (by SLP) is swept on the control port from then on.
    const Strings known = {"10.0.0.20", "10.0.1.7", "8.8.8.8", "169.254.7.7"};
    EXPECT_EQ(_add_known_subnets({"10.0.1"}, known), (Strings{"10.0.1", "10.0.0", "169.254.7"}));
    const std::set<std::string> swept = {"10.0.1", "10.0.0"};
    EXPECT_FALSE(_unswept(swept, {"10.0.0.20", "10.0.1.7"}));
    EXPECT_TRUE(_unswept(swept, {"10.0.0.20", "10.0.7.95"}));
    EXPECT_FALSE(_unswept({}, {}));
}

// A client with no remembered list and no configured addresses.
struct Client {
    // Declared before the client because members are built in order and destroyed in reverse: the
    // directory has to exist when the client gets its path and must outlive it.
    fakes::TempDir dir;
    // The empty optional stands for no configured addresses; the path names a file that does not
    // exist yet, so nothing is remembered either.
    ShureClient client{std::nullopt, dir / "devices_cache.json"};
};

TEST(Publish, MergesWithoutLosingRealInformation) {
    struct Case {
        const char* what;
        std::vector<Found> published;  // in this order, all at 10.0.0.9
        // When this is false the unit must be missing altogether. The fields after it are then
        // left at their defaults and are not compared.
        bool listed;
        std::string model, device_id, cid;
        int num_bays;
        bool locked;
    };
    const std::string ip = "10.0.0.9";
    // The merge goes field by field, not record by record. Take the bay count: a real model with 4
    // bays arriving after a guess with 8 ends at 4, but a generic model with 8 arriving after a
    // charger with 2 leaves 2. Once a count is locked nothing here moves it, so a locked 6 stays 6
    // even when the same real model reports 2. A hidden model also stays hidden when a guess for
    // the same address comes later.
    const Case cases[] = {
        {"hidden model stays hidden",
         {{ip, "SBC441", "SBC441", "", 8, false}, {ip, "ULXD4", "Shure Device", "", 8, false}},
         false},
        {"locked charger bays survive a sweep guess",
         {{ip, "SBC220", "SBC220_2up", "", 4, true}, {ip, "ULXD4", "Shure Device", "", 8, false}},
         true,
         "SBC220",
         "SBC220_2up",
         "",
         4,
         true},
        {"a real model is never replaced by a guess",
         {{ip, "AD4Q", "Stage L", "C1D2", 8, false}, {ip, "ULXD4", "Shure Device", "", 8, false}},
         true,
         "AD4Q",
         "Stage L",
         "C1D2",
         8,
         false},
        {"a guess gives way to a better guess",
         {{ip, "Shure Receiver (Cached)", "Shure Receiver", "", 8, false},
          {ip, "ULXD4", "Vox 1", "", 8, false}},
         true,
         "ULXD4",
         "Vox 1",
         "",
         8,
         false},
        {"a real model replaces a guess and its bay count",
         {{ip, "ULXD4", "Shure Device", "", 8, false}, {ip, "SBC450", "Bay B", "C9", 4, false}},
         true,
         "SBC450",
         "Bay B",
         "C9",
         4,
         false},
        {"unlocked count is not taken from a generic model",
         {{ip, "SBC220", "SBC220", "", 2, false},
          {ip, "Shure Device", "Shure Device", "", 8, false}},
         true,
         "SBC220",
         "SBC220",
         "",
         2,
         false},
        {"a locked count is not changed by a real model either",
         {{ip, "SBC220", "SBC220_3up", "", 6, true}, {ip, "SBC220", "SBC220_3up", "", 2, false}},
         true,
         "SBC220",
         "SBC220_3up",
         "",
         6,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh client for each case, since all of them use the same address and a unit left
        // over from the case before would be merged into the next.
        Client fixture;
        for (const Found& found : c.published) fixture.client._publish(found);
        const auto devices = fixture.client.devices_for_test();
        // Has to be an ASSERT: the lookup with at() below would throw if the unit were missing.
        ASSERT_EQ(devices.contains(ip), c.listed);
        if (!c.listed) continue;
        const ShureDevice& device = devices.at(ip);
        EXPECT_EQ(device.model, c.model);
        EXPECT_EQ(device.device_id, c.device_id);
        EXPECT_EQ(device.cid, c.cid);
        EXPECT_EQ(device.num_bays, c.num_bays);
        EXPECT_EQ(device.num_bays_locked, c.locked);
        // Publishing marks a unit as found on the network, but that alone does not make it online.
        EXPECT_TRUE(device.discovered);
        EXPECT_FALSE(device.online);
    }
}

TEST(RememberedList, ObjectFormLoadsSavesAndSkips) {
    fakes::TempDir dir;
    const auto path = dir / "devices_cache.json";
    // Of the eight entries four load: the two complete ones, the empty object, and the one whose
    // fields have the wrong types. The others are skipped for a public address, for the bare name
    // "Shure Device", for a hidden model and for a model of another make. An entry that says
    // nothing is therefore kept, while one that says something unusable is dropped.
    fakes::write_file(path, R"({
        "10.0.0.9": {"model": "AD4Q", "device_id": "Stage L", "num_bays": 8,
                     "num_bays_locked": false},
        "10.0.0.3": {"model": "SBC220", "device_id": "SBC220_2up", "num_bays": 4,
                     "num_bays_locked": true},
        "192.168.40.2": {},
        "8.8.8.8": {"model": "AD4Q"},
        "10.0.0.4": {"model": "Shure Device"},
        "10.0.0.5": {"model": "SBC441"},
        "10.0.0.6": {"model": "Avantis"},
        "10.0.0.7": {"model": 7, "num_bays": "two"}
    })");
    {
        ShureClient client(std::nullopt, path);
        const auto devices = client.devices_for_test();
        EXPECT_EQ(devices.size(), 4u);
        ASSERT_TRUE(devices.contains("10.0.0.3"));
        // 4 is not the default count, so this shows that the bays and their lock come from the
        // file.
        EXPECT_EQ(devices.at("10.0.0.3").num_bays, 4);
        EXPECT_TRUE(devices.at("10.0.0.3").num_bays_locked);
        ASSERT_TRUE(devices.contains("192.168.40.2"));
        EXPECT_EQ(devices.at("192.168.40.2").model, MODEL_CACHED);
        EXPECT_EQ(devices.at("192.168.40.2").device_id, ID_RECEIVER);
        ASSERT_TRUE(devices.contains("10.0.0.7"));  // wrong types fall back to the defaults
        EXPECT_EQ(devices.at("10.0.0.7").model, MODEL_CACHED);
        EXPECT_EQ(devices.at("10.0.0.7").num_bays, DEFAULT_BAYS);
        // A remembered unit is only a hint. Until something on the network confirms it, it counts
        // neither as online nor as discovered.
        for (const auto& [ip, device] : devices) {
            EXPECT_FALSE(device.online) << ip;
            EXPECT_FALSE(device.discovered) << ip;
        }
        client.save_cache();
    }
    // Written whole in the order the units were first recorded; the skipped ones are gone.
    const Json saved = Json::parse(fakes::read_file(path));
    const Json want = Json::parse(R"json({
        "10.0.0.9": {"model": "AD4Q", "device_id": "Stage L", "num_bays": 8,
                     "num_bays_locked": false},
        "10.0.0.3": {"model": "SBC220", "device_id": "SBC220_2up", "num_bays": 4,
                     "num_bays_locked": true},
        "192.168.40.2": {"model": "Shure Receiver (Cached)", "device_id": "Shure Receiver",
                         "num_bays": 8, "num_bays_locked": false
}
, "10.0.0.7" : {
    "model" : "Shure Receiver (Cached)",
              "device_id" : "Shure Receiver",
                            "num_bays" : 8,
                            "num_bays_locked" : false
}
})json");
    EXPECT_EQ(saved, want);
    // Saving goes through a second file next to the list, with ".tmp" added to its name. After a
    // save that worked it must not be left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "devices_cache.json.tmp"));
    // The saved file has to be readable by the next start. Two of the four units now carry the
    // cached placeholder as a written model name, and that name must not get them skipped on
    // loading.
    ShureClient again(std::nullopt, path);
    EXPECT_EQ(again.devices_for_test().size(), 4u);
}

TEST(RememberedList, OlderListFormAndUnreadableFiles) {
    fakes::TempDir dir;
    const auto path = dir / "devices_cache.json";
    // The list form has addresses only. Of the five items the public address, the number and the
    // repeat fall away, which leaves two, and each gets the placeholder model and name because the
    // file holds nothing better.
    fakes::write_file(path, R"(["10.0.0.5", "8.8.8.8", 7, "172.20.0.1", "10.0.0.5"])");
    const auto listed = ShureClient(std::nullopt, path).devices_for_test();
    Strings ips;
    for (const auto& [ip, device] : listed) {
        ips.push_back(ip);
        EXPECT_EQ(device.model, MODEL_CACHED);
        EXPECT_EQ(device.device_id, ID_RECEIVER);
    }
    EXPECT_EQ(ips, (Strings{"10.0.0.5", "172.20.0.1"}));

    // One text that is not JSON at all, and two that are valid JSON of the wrong shape. Each must
    // give an empty list without an exception, since a damaged file must not keep the program from
    // starting.
    for (const char* text : {"{not json", "42", "\"10.0.0.5\""}) {
        SCOPED_TRACE(text);
        fakes::write_file(path, text);
        EXPECT_TRUE(ShureClient(std::nullopt, path).devices_for_test().empty());
    }
    EXPECT_TRUE(ShureClient(std::nullopt, dir / "missing.json").devices_for_test().empty());
}

TEST(RememberedList, FailedSaveKeepsTheOldFile) {
    fakes::TempDir dir;
    const auto path = dir / "devices_cache.json";
    fakes::write_file(path, R"(["10.0.0.5"])");
    ShureClient client(std::nullopt, path);
    // Gives the client something new to save, so that an unchanged file afterwards really shows a
    // failed save and not one with the same content.
    client._publish({"10.0.0.6", "AD4Q", "Stage R", "", 8, false});
    // A directory in the place of the temporary file makes opening it for writing fail for root as
    // well, where taking away write permission would have no effect.
    std::filesystem::create_directory(dir / "devices_cache.json.tmp");  // the write fails
    client.save_cache();                                                // says so, no throw
    // The old list survives byte for byte, still in its older form, because the new text is not
    // written over it directly.
    EXPECT_EQ(fakes::read_file(path), R"(["10.0.0.5"])");
}

// ---- Against fake units, inside the test namespace only. ----

bool _isolated() {
    // Unset and any value other than "1" both count as not isolated, so a mistyped setting leads
    // to skipped tests and not to traffic on a real network.
    const char* isolated = std::getenv("QV_ISOLATED");
    return isolated != nullptr && std::string(isolated) == "1";
}

// Runs `ip ARGS...` and fails the test when it does not succeed.
void _ip(const Strings& args) {
    // The arguments are passed as a list, one word each, so a caller must not join two words in
    // one string.
    Strings argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const platform::RunResult result = platform::run_command(argv, std::chrono::seconds(5));
    // A failed ASSERT returns only from this function, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(result.exit_code, 0) << result.output;
}

// `reuse`: the option that lets the port be shared; other monitors set SO_REUSEPORT alone.
int _udp_socket_at(const std::string& ip, unsigned short port, int reuse = SO_REUSEADDR) {
    // Returns a bound socket that the caller must close, or -1. The sharing option has to be set
    // before the bind, because the kernel checks it at that moment. Port 0 lets the kernel pick a
    // free one, which suits sockets that only send.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, reuse, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // A socket that could not be created also ends up here, since binding descriptor -1 fails, so
    // the caller has one value to check for both failures.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A unit's control port on ip:2202: records what each connection sends (up to three lines)
// and answers `reply` ("" answers nothing).
class FakeUnit {
public:
    // The port is listening before the thread starts, so a connection made right after
    // construction waits in the kernel's queue and is not refused.
    FakeUnit(const std::string& ip, std::string reply) : reply_(std::move(reply)) {
        listener_ = fakes::listen_tcp(ip, SHURE_PORT);
        // A failed bind is only noted, as a constructor cannot use ASSERT; the test checks bound()
        // itself. The thread runs even then, but poll ignores a negative descriptor, so it just
        // waits until it is stopped.
        bound_ = listener_ >= 0;
        thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    }
    // The thread has to end before the listener is closed. Otherwise it could go on polling a
    // closed descriptor, or one whose number has been given to something else.
    ~FakeUnit() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }
    bool bound() const { return bound_; }
    // Returns a copy made under the lock, since the serving thread may be adding to the list at
    // the same moment.
    Strings requests() const {
        const std::scoped_lock hold(lock_);
        return requests_;
    }

private:
    void _serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            // The 50 ms wait bounds how long a stop request goes unnoticed. A blocking accept
            // would keep the destructor waiting for a connection that never comes.
            pollfd entry{.fd = listener_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request;
            char chunk[512];
            // Connections are served one at a time, so a caller that sends fewer than three lines
            // and stays connected may hold this loop for at most about a second.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::count(request.begin(), request.end(), '\n') < 3 &&
                   std::chrono::steady_clock::now() < end) {
                pollfd in{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&in, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                // Zero means the other side has closed and a negative value means an error. What
                // arrived until then is still recorded below.
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the reply is sent, so whoever has received the reply can already
                // find its request in the list. A connection that sent nothing is recorded as an
                // empty string, which makes a bare connect visible too.
                const std::scoped_lock hold(lock_);
                requests_.push_back(request);
            }
            // Without MSG_NOSIGNAL, a peer that has already hung up would raise SIGPIPE and end
            // the whole test program.
            if (!reply_.empty()) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            // Closing at once could cut off a checker that is still sending or reading. The wait
            // ends as soon as data or the hang-up arrives, and after one second in any case.
            pollfd in{.fd = fd, .events = POLLIN, .revents = 0};
            ::poll(&in, 1, 1000);  // until the checker hangs up
            ::close(fd);
        }
    }

    const std::string reply_;
    int listener_ = -1;
    bool bound_ = false;
    mutable std::mutex lock_;
    Strings requests_;  // guarded by lock_
    // Declared last, so that on destruction it goes first, before the lock and the list that the
    // thread uses.
    std::jthread thread_;
};

// Gives this namespace local addresses that are not on any adapter (so the probe does not take
// them for its own) and, for the SLP test, a link-local address on qv0.
class FakeNet : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body. TearDown still runs, but with nothing to undo.
        if (!_isolated()) GTEST_SKIP() << "needs scripts/isolated";
    }
    void TearDown() override {
        // Undone in reverse, the last change first. The results are ignored so that one failed
        // step does not keep the remaining ones from running.
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            platform::run_command(*it, std::chrono::seconds(5));
        }
    }
    void add(Strings what, Strings undo) {
        // The undo command is stored only once the change has worked, so TearDown does not try to
        // remove what was never added. _ip puts "ip" in front by itself, but TearDown runs the
        // stored command directly, which is why the word is inserted here.
        ASSERT_NO_FATAL_FAILURE(_ip(what));
        undo.insert(undo.begin(), "ip");
        undo_.push_back(std::move(undo));
    }

    fakes::TempDir dir_;
    std::vector<Strings> undo_;
};

TEST_F(FakeNet, ControlPortCheckPublishesWhatUnitsSay) {
    // A local route on the loopback adapter makes the kernel accept the whole /24 as its own, so
    // each fake unit can bind its address without that address being set on an adapter.
    ASSERT_NO_FATAL_FAILURE(add({"route", "add", "local", "169.254.6.0/24", "dev", "lo"},
                                {"route", "del", "local", "169.254.6.0/24", "dev", "lo"}));
    // The padding inside the braces has to be trimmed, and the three replies arrive as one piece
    // with no line ends between them. Name and ID differ on purpose: the expected device_id is
    // "RX-07", so the ID wins over the name.
    const FakeUnit full("169.254.6.10",
                        "< REP DEVICE_NAME {Lead Vox                        } >"
                        "< REP DEVICE_ID {RX-07   } >< REP MODEL {ULXD4Q      } >");
    const FakeUnit iem("169.254.6.11", "< REP DEVICE_NAME {IEM Stage L} >");
    const FakeUnit bare("169.254.6.12", "< REP DEVICE_NAME FOH >");
    // Accepts the connection and then says nothing. The open port alone is enough to be listed,
    // with the default model and name.
    const FakeUnit silent("169.254.6.13", "");
    for (const FakeUnit* unit : {&full, &iem, &bare, &silent}) ASSERT_TRUE(unit->bound());

    // Five addresses for four units: nobody listens on .14, which gives the check one refused
    // connection.
    ShureClient client(Strings{"169.254.6.10-14"}, dir_ / "devices_cache.json");
    client.scan_subnet();

    struct Want {
        const char* ip;
        const char* model;
        const char* device_id;
    };
    const Want wants[] = {
        {"169.254.6.10", "ULXD4Q", "RX-07"},
        {"169.254.6.11", "P10T", "IEM Stage L"},  // no MODEL: the name says in-ear
        {"169.254.6.12", "ULXD4", "FOH"},         // no MODEL: the sweep's default
        {"169.254.6.13", "ULXD4", "Shure Device"},
    };
    // Read directly after scan_subnet without waiting, which works only because the scan returns
    // after its results are published.
    const auto devices = client.devices_for_test();
    for (const Want& want : wants) {
        SCOPED_TRACE(want.ip);
        ASSERT_TRUE(devices.contains(want.ip));
        EXPECT_EQ(devices.at(want.ip).model, want.model);
        EXPECT_EQ(devices.at(want.ip).device_id, want.device_id);
        EXPECT_TRUE(devices.at(want.ip).discovered);
    }
    EXPECT_FALSE(devices.contains("169.254.6.14"));  // refused: nothing there
    // Exactly one string means exactly one connection, with the three requests in this order and
    // each closed by a carriage return and a line feed.
    EXPECT_EQ(full.requests(),
              Strings{"< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n"});
    // The pass ends by saving the remembered list. (A test running beside this one may add
    // its SLP units to it, so only this test's units are counted.)
    const Json saved = Json::parse(fakes::read_file(dir_ / "devices_cache.json"));
    EXPECT_EQ(saved["169.254.6.10"]["model"], "ULXD4Q");
    int ours = 0;
    // Counts by address prefix, so units that belong to another test do not change the result.
    for (const auto& [ip, entry] : saved.items()) ours += ip.starts_with("169.254.6.") ? 1 : 0;
    EXPECT_EQ(ours, 4);
}

// The SLP service requests, written out from the protocol's fields.
const std::string SLP_SHURE_REQUEST(
    "\x02\x01\x00\x00\x2C\x20\x00\x00\x00\x00\x00\x01\x00\x02"
    "en"
    "\x00\x00\x00\x0D"
    "service:shure"
    "\x00\x07"
    "DEFAULT"
    "\x00\x00\x00\x00",
    46);
// The size is given because the text holds zero bytes, and a plain C string would end at the first
// one. It adds up as 14 header bytes, 2 for the language, 4 for an empty list and the next length,
// 23 for the service type, 2 for a length, 7 for the scope and 4 for two empty fields: 56.
const std::string SLP_DA_REQUEST(
    "\x02\x01\x00\x00\x37\x20\x00\x00\x00\x00\x00\x01\x00\x02"
    "en"
    "\x00\x00\x00\x17"
    "service:directory-agent"
    "\x00\x07"
    "DEFAULT"
    "\x00\x00\x00\x00",
    56);

// An SLP service reply (version 2, function 2) carrying one URL.
std::string _slp_reply(const std::string& url) {
    std::string body("\x00\x00\x00\x01\x00\x00\x3C", 7);  // no error, one entry, lifetime 60
    // Multi-byte numbers in SLP go high byte first, so the length is split by hand and does not
    // depend on the byte order of this machine.
    body += static_cast<char>(url.size() >> 8);
    body += static_cast<char>(url.size() & 0xFF);
    body += url;
    body += '\0';  // no authentication blocks
    // 16 is the header built below: 2 bytes for version and function, 3 for the size, 9 for flags,
    // extension offset, request number and language length, and 2 for the language. A URL of 17
    // characters gives a body of 7 + 2 + 17 + 1 = 27 bytes and a message of 43.
    const std::size_t size = 16 + body.size();
    std::string head("\x02\x02", 2);
    head += static_cast<char>(size >> 16);
    head += static_cast<char>((size >> 8) & 0xFF);
    head += static_cast<char>(size & 0xFF);
    head += std::string("\x00\x00\x00\x00\x00\x00\x01\x00\x02", 9) + "en";
    return head + body;
}

TEST(SlpDatagram, ReadsWhatAUnitSaysAndMakesOtherGearProveItself) {
    struct Case {
        const char* what;
        std::string bytes;
        // When false, nothing may be returned at all, and the fields after it stay unused.
        bool heard;
        const char* ip = "";
        const char* model = "";
        const char* device_id = "";
        const char* cid = "";
        bool needs_port = false;
    };
    const Case cases[] = {
        {"a unit's reply",
         _slp_reply("service:shure.ad4q://x;(acn-fctn=AD4Q),(acn-uacn=Stage Left),"
                    "(cid=3f2504e0-4f89-11d3-9a0c-0305e82c3301)"),
         true, "169.254.7.7", "AD4Q", "Stage Left", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
        {"receiver suffix dropped, bytes beyond ASCII too",
         _slp_reply("service:shure://x;(acn-fctn=ULXD4Q_RX),(acn-uacn=B\xC3\xBChne)"), true,
         "169.254.7.7", "ULXD4Q", "Bhne"},
        {"an 8-byte datagram names the unit's address", std::string("\x0A\x4D\x00\x1A\0\0\0\0", 8),
         true, "10.77.0.26", "Shure Device", "Shure Device"},
        {"a console must show its control port",
         _slp_reply("service:acn.esta:///(acn-fctn=Test Console),(acn-uacn=FOH Desk)"), true,
         "169.254.7.7", "Test Console", "FOH Desk", "", true},
        {"says only that it is Shure", _slp_reply("service:shure://x"), true, "169.254.7.7",
         "Shure Device", "Shure Device"},
        {"says nothing of itself", _slp_reply("service:directory-agent://x"), false},
        {"another host's request", SLP_SHURE_REQUEST, false},
        {"any version 2 message but a request", std::string("\x02\x02(acn-fctn=AD4Q)"), true,
         "169.254.7.7", "AD4Q", "Shure Device"},
        {"not SLP version 2", std::string("\x01\x02(acn-fctn=AD4Q)"), false},
        {"shorter than a header", std::string("\x02\x02\0\0\x0B", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument is the address the datagram came from, which is used unless the
        // datagram names another.
        const std::optional<SlpFind> heard = read_slp_datagram(c.bytes, "169.254.7.7");
        ASSERT_EQ(heard.has_value(), c.heard);
        if (!heard) continue;
        EXPECT_EQ(heard->found.ip, c.ip);
        EXPECT_EQ(heard->found.model, c.model);
        EXPECT_EQ(heard->found.device_id, c.device_id);
        EXPECT_EQ(heard->found.cid, c.cid);
        EXPECT_EQ(heard->needs_port, c.needs_port);
    }
}

// Units that answer SLP: listens on the group on both veth ends and answers every
// "service:shure" request with each unit's reply, sent from the unit's address. Replies go to
// the group rather than to the asking socket, so that every probe listening on the port in
// this namespace hears them, whichever socket the kernel would pick for a unicast reply.
class SlpUnits {
public:
    // `like_another_monitor`: listen on 0.0.0.0 with SO_REUSEPORT alone, the way another
    // monitor on the same computer holds the port.
    explicit SlpUnits(std::vector<std::pair<std::string, std::string>> replies,
                      bool like_another_monitor = false)
        : replies_(std::move(replies)) {
        // Linux lets two UDP sockets hold the same port only if both have set the same sharing
        // option. With SO_REUSEPORT alone on this side, a probe that sets only SO_REUSEADDR could
        // not bind, and this mode is there to show that.
        listener_ = like_another_monitor ? _udp_socket_at("0.0.0.0", SLP_PORT, SO_REUSEPORT)
                                         : _udp_socket_at(SLP_GROUP, SLP_PORT);
        // Membership belongs to one adapter at a time, so the group is joined on both ends of the
        // pair to hear a request that arrives on either.
        for (const char* name : {"qv0", "qv1"}) {
            ip_mreqn membership{};
            ::inet_pton(AF_INET, SLP_GROUP, &membership.imr_multiaddr);
            membership.imr_ifindex = static_cast<int>(::if_nametoindex(name));
            ok_ = ok_ && ::setsockopt(listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                                      sizeof membership) == 0;
        }
        for (const auto& [ip, reply] : replies_) {
            // Each unit has its own sending socket bound to its address, because the receiver
            // tells units apart by the source address of the datagram.
            const int fd = _udp_socket_at(ip, 0);
            ip_mreqn out{};
            // Names the adapter for outgoing group traffic. Without it the routing table would
            // choose, and the reply could leave where no probe is listening.
            out.imr_ifindex = static_cast<int>(::if_nametoindex("qv0"));
            ok_ = ok_ && fd >= 0 &&
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
            // Pushed even if it is -1, so that the index of a socket stays the index of its reply.
            // The failure is kept in ok_, which the test has to check before it relies on the
            // units.
            senders_.push_back(fd);
        }
        ok_ = ok_ && listener_ >= 0;
        // Started last, when the listener and all senders exist, since the thread uses them
        // without a lock and they do not change after this.
        thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    }
    ~SlpUnits() {
        // Same order as in FakeUnit: stop, wait for the thread, and only then close the sockets it
        // uses.
        thread_.request_stop();
        thread_.join();
        for (int fd : senders_) ::close(fd);
        ::close(listener_);
    }
    bool ok() const { return ok_; }
    // Every service request heard: sender address and bytes.
    std::set<std::pair<std::string, std::string>> requests() const {
        const std::scoped_lock hold(lock_);
        return requests_;
    }

private:
    void _serve(std::stop_token stop) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(SLP_PORT);
        ::inet_pton(AF_INET, SLP_GROUP, &group.sin_addr);
        char data[2048];
        while (!stop.stop_requested()) {
            pollfd entry{.fd = listener_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(listener_, data, sizeof data, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            // The length is tested first, which covers a failed receive and keeps data[1] from
            // being read when it was not filled. The second byte is the SLP function, 1 for a
            // request; the replies carry 2, so they are passed over and cannot set off further
            // replies.
            if (n < 2 || data[1] != 1) continue;  // our own replies come back too
            const std::string request(data, static_cast<std::size_t>(n));
            char sender[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
            {
                const std::scoped_lock hold(lock_);
                // A set, so a request that is repeated or heard on both ends counts once for each
                // sender.
                requests_.emplace(sender, request);
            }
            // The comparison is exact, byte for byte. The directory-agent request is therefore
            // recorded but gets no answer, and so would a service request with any byte changed.
            if (request != SLP_SHURE_REQUEST) continue;
            for (std::size_t i = 0; i < replies_.size(); ++i) {
                const std::string& reply = replies_[i].second;
                ::sendto(senders_[i], reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&group), sizeof group);
            }
        }
    }

    const std::vector<std::pair<std::string, std::string>> replies_;
    int listener_ = -1;
    std::vector<int> senders_;
    bool ok_ = true;
    mutable std::mutex lock_;
    std::set<std::pair<std::string, std::string>> requests_;  // guarded by lock_
    std::jthread thread_;
};

TEST_F(FakeNet, SlpProbeSharesItsPortWithAnotherMonitor) {
    // Gives the probe a link-local adapter to send from. Without it there would be no such address
    // on this host.
    ASSERT_NO_FATAL_FAILURE(add({"addr", "add", "169.254.1.1/16", "dev", "qv0"},
                                {"addr", "del", "169.254.1.1/16", "dev", "qv0"}));
    // This must come before the units are built: their sockets bind to addresses in this range,
    // which fails while the kernel does not count them as its own.
    ASSERT_NO_FATAL_FAILURE(add({"route", "add", "local", "169.254.7.0/24", "dev", "lo"},
                                {"route", "del", "local", "169.254.7.0/24", "dev", "lo"}));
    const SlpUnits units(
        {{"169.254.7.7",
          _slp_reply("service:shure.ad4q://169.254.7.7;(acn-fctn=AD4Q),(acn-uacn=Stage Left)")}},
        /*like_another_monitor=*/true);
    ASSERT_TRUE(units.ok()) << "the other monitor could not take the port";
    ShureClient client(Strings{"169.254.7.1"}, dir_ / "devices_cache.json");
    client.scan_subnet();
    // Checked before the device list, so that a failure shows whether the request never left or
    // the reply was not heard.
    EXPECT_FALSE(units.requests().empty()) << "no probe went out";
    const auto devices = client.devices_for_test();
    ASSERT_TRUE(devices.contains("169.254.7.7"));
    EXPECT_EQ(devices.at("169.254.7.7").model, "AD4Q");
}

TEST(LiveNetworkGuard, ATestBuildTalksToGearOnlyInsideTheIsolatedNetwork) {
    const char* was = std::getenv("QV_ISOLATED");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // changed. Later the pointer is only compared with null, which tells a variable that was unset
    // from one that was empty.
    const std::string saved = was != nullptr ? was : "";
    ::unsetenv("QV_ISOLATED");
    {
        // The inner block destroys the client before the variable is put back, so no part of the
        // client is still running when the build counts as isolated again.
        fakes::TempDir dir;
        ShureClient client(Strings{"10.77.0.2"}, dir / "devices_cache.json");
        client.scan_subnet();  // refused before it touches anything
        client.start_polling();
        // Not even the configured address is listed, although a scan that is allowed to run shows
        // it at once. This tells a refused scan from one that ran and found nothing.
        EXPECT_TRUE(client.devices_for_test().empty());
        client.stop_polling();
    }
    // Restored only if it was set before. Tests that run later in the same process read this
    // variable to decide whether to skip.
    if (was != nullptr) ::setenv("QV_ISOLATED", saved.c_str(), 1);
}

TEST_F(FakeNet, SlpProbeFindsUnitsTheSweepCannotReach) {
    ASSERT_NO_FATAL_FAILURE(add({"addr", "add", "169.254.1.1/16", "dev", "qv0"},
                                {"addr", "del", "169.254.1.1/16", "dev", "qv0"}));
    ASSERT_NO_FATAL_FAILURE(add({"route", "add", "local", "169.254.7.0/24", "dev", "lo"},
                                {"route", "del", "local", "169.254.7.0/24", "dev", "lo"}));
    // Lower case here, upper case in the expected result below.
    const std::string cid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const SlpUnits units({
        {"169.254.7.7",
         _slp_reply("service:shure.ad4q://169.254.7.7;(acn-fctn=AD4Q),(acn-uacn=Stage Left),"
                    "(cid=" +
                    cid + ")")},
        // Consoles answer SLP too: only one with a control port counts.
        {"169.254.7.8",
         _slp_reply("service:acn.esta:///(acn-fctn=Test Console),(acn-uacn=FOH Desk)")},
        {"169.254.7.9",
         _slp_reply("service:acn.esta:///(acn-fctn=Test Console),(acn-uacn=Mon Desk)")},
        // Receiver name suffix dropped; the component ID found without "cid=".
        {"169.254.7.10",
         _slp_reply("service:shure.ulxd://169.254.7.10/0B7C19A2-77D4-4F01-9E13-5A0C6B2D8E41;"
                    "(acn-fctn=ULXD4Q_RX),(acn-uacn=Vox 2)")},
        {"169.254.7.11", _slp_reply("service:shure.psm://x;(acn-fctn=PSM1000),(acn-uacn=IEM 3)")},
        // Says nothing of itself: dropped, even with a control port open.
        {"169.254.7.12", _slp_reply("service:directory-agent://169.254.7.12")},
        {"169.254.7.13", _slp_reply("service:shure://169.254.7.13")},
        {"169.254.7.15",
         _slp_reply("service:shure.sbc://x;(acn-fctn=SBC220),(acn-uacn=SBC220_3up)")},
    });
    ASSERT_TRUE(units.ok());
    // Only .9 and .12 get a control port. Of the two consoles, .9 can thus prove itself and .8
    // cannot, while .12 shows that an open port does not help a unit whose reply says nothing.
    const FakeUnit mon_desk("169.254.7.9", "");
    const FakeUnit quiet("169.254.7.12", "");
    ASSERT_TRUE(mon_desk.bound() && quiet.bound());

    // The one configured address answers nothing: every unit below comes from SLP.
    ShureClient client(Strings{"169.254.7.1"}, dir_ / "devices_cache.json");
    client.scan_subnet();
    const auto devices = client.devices_for_test();

    struct Want {
        const char* ip;
        const char* model;
        const char* device_id;
        std::string cid;
        int num_bays;
        bool locked;
    };
    // How some of these come about: .11 reports PSM1000 and is listed under the in-ear model P10T.
    // The ID of .10 is taken from the path of its URL. The name of .15 ends in "_3up", three
    // chargers of two bays each, so it gets 6 bays and the count is locked; the others keep the
    // unlocked default of 8.
    const Want wants[] = {
        {"169.254.7.7", "AD4Q", "Stage Left", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", 8, false},
        {"169.254.7.9", "Test Console", "Mon Desk", "", 8, false},
        {"169.254.7.10", "ULXD4Q", "Vox 2", "0B7C19A2-77D4-4F01-9E13-5A0C6B2D8E41", 8, false},
        {"169.254.7.11", "P10T", "IEM 3", "", 8, false},
        {"169.254.7.13", "Shure Device", "Shure Device", "", 8, false},
        {"169.254.7.15", "SBC220", "SBC220_3up", "", 6, true},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.ip);
        ASSERT_TRUE(devices.contains(want.ip));
        const ShureDevice& device = devices.at(want.ip);
        EXPECT_EQ(device.model, want.model);
        EXPECT_EQ(device.device_id, want.device_id);
        EXPECT_EQ(device.cid, want.cid);
        EXPECT_EQ(device.num_bays, want.num_bays);
        EXPECT_EQ(device.num_bays_locked, want.locked);
        EXPECT_TRUE(device.discovered);
    }
    EXPECT_FALSE(devices.contains("169.254.7.8"));   // console without a control port
    EXPECT_FALSE(devices.contains("169.254.7.12"));  // no fields, no "shure"
    ASSERT_TRUE(devices.contains("169.254.7.1"));    // configured: shown at once, not found
    EXPECT_EQ(devices.at("169.254.7.1").model, MODEL_CONFIGURED);
    EXPECT_FALSE(devices.at("169.254.7.1").discovered);
    EXPECT_FALSE(mon_desk.requests().empty());  // the deferred port check
    // The reply of .12 is dropped while it is being read, before any port check, so no connection
    // may have been made to it.
    EXPECT_TRUE(quiet.requests().empty());

    // Both requests went out byte for byte, on the link-local adapter too.
    std::set<std::string> payloads;
    std::set<std::string> senders;
    // Payloads and senders are collected apart: the first set shows that nothing but the two known
    // requests was sent, the second that they left from both adapters.
    for (const auto& [sender, payload] : units.requests()) {
        payloads.insert(payload);
        senders.insert(sender);
    }
    EXPECT_EQ(payloads, (std::set<std::string>{SLP_SHURE_REQUEST, SLP_DA_REQUEST}));
    EXPECT_TRUE(senders.contains("169.254.1.1"));
    EXPECT_TRUE(senders.contains("10.77.0.1"));
}

// A capture file holding one IPv4 datagram per payload, from this host to the SLP group and
// port, as a packet analyser reads it off the wire.
std::string _slp_capture(const std::vector<std::span<const unsigned char>>& payloads) {
    std::string out;
    // Writes the lowest `bytes` bytes of a number. With `big` false the low byte comes first, so
    // put(2, 2, false) gives 02 00, as the capture format needs after the magic number below.
    const auto put = [&out](std::uint32_t v, int bytes, bool big) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
            out += static_cast<char>((v >> shift) & 0xFF);
        }
    };
    // The file header has 24 bytes: this mark, the format version 2.4, two unused fields of four
    // bytes, the longest packet kept, and the link type. A reader learns the byte order from the
    // mark, so every number in the file and record headers must be written the same way.
    put(0xA1B2C3D4, 4, false);  // classic pcap, microseconds, host order (little end here)
    put(2, 2, false);
    put(4, 2, false);
    put(0, 4, false);
    put(0, 4, false);
    put(65535, 4, false);
    put(101, 4, false);  // raw IP packets
    for (const auto& payload : payloads) {
        // 20 bytes of IPv4 header and 8 of UDP. A request of 46 bytes makes a packet of 74.
        const auto total = static_cast<std::uint32_t>(20 + 8 + payload.size());
        // The record header: seconds and microseconds, both zero, then the captured size and the
        // original size. The two sizes are equal, which marks the packet as complete.
        put(0, 4, false);
        put(0, 4, false);
        put(total, 4, false);
        put(total, 4, false);
        std::string ip;
        // The counterpart of put for the packet itself, where network order applies: head(0x0111,
        // 2) gives 01 11.
        const auto head = [&ip](std::uint32_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) ip += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        // Version 4 and a header length of 5 words, which is the 20 bytes counted above.
        head(0x4500, 2);
        head(total, 2);
        head(0, 4);
        head(0x0111, 2);      // TTL 1, UDP
        head(0, 2);           // checksum, filled below
        head(0x0A4D0001, 4);  // 10.77.0.1
        head(0xEFFFFEFD, 4);  // 239.255.254.253
        std::uint32_t sum = 0;
        // The IPv4 checksum adds the header up as ten 16-bit words while its own field is still
        // zero. It must run here, before the UDP header is appended, because the loop covers the
        // whole string.
        for (std::size_t i = 0; i < ip.size(); i += 2) {
            sum += (static_cast<unsigned char>(ip[i]) << 8) | static_cast<unsigned char>(ip[i + 1]);
        }
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        // Carries have been folded back into 16 bits by now. The complement goes into bytes 10 and
        // 11, the place of the field left empty above, high byte first.
        ip[10] = static_cast<char>((~sum >> 8) & 0xFF);
        ip[11] = static_cast<char>(~sum & 0xFF);
        head(8427, 2);
        head(8427, 2);
        // The UDP length counts its own 8 header bytes as well as the payload.
        head(static_cast<std::uint32_t>(8 + payload.size()), 2);
        head(0, 2);  // no UDP checksum
        out += ip;
        out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
    return out;
}

// The probes as a packet analyser sees them: SLP version 2 service requests for the two
// service types, in the DEFAULT scope. Skipped where tshark is not installed.
TEST(SlpProbe, DatagramsAreServiceRequestsToAPacketAnalyser) {
    // These are the datagrams the client itself sends, not the strings written out in this test,
    // so a decoder that shares no code with either judges them.
    const std::vector<std::span<const unsigned char>> payloads = {
        std::span<const unsigned char>(SLP_REQUEST_SHURE),
        std::span<const unsigned char>(SLP_REQUEST_DA)};
    const fakes::TempDir dir;
    const auto file = dir.path() / "slp.pcap";
    {
        // Opened as binary so that no byte is changed, and in a block of its own so that the
        // stream is flushed and closed before tshark opens the file.
        std::ofstream out(file, std::ios::binary);
        out << _slp_capture(payloads);
    }
    // The -d option is needed because tshark picks a decoder by port number, and 8427 is not the
    // standard SLP port. The order of the -e options is the order of the columns compared below.
    const platform::RunResult result = platform::run_command(
        {"tshark", "-r", file.string(), "-d", "udp.port==8427,srvloc", "-T", "fields", "-e",
         "srvloc.version", "-e", "srvloc.function", "-e", "srvloc.srvreq.srvtypelist", "-e",
         "srvloc.srvreq.scopelist", "-e", "srvloc.langtag"},
        std::chrono::seconds(60));
    // Not started means that the program was not found, which is a reason to skip. A program that
    // ran and failed is a real failure and is caught by the next check.
    if (!result.started) GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // tshark warns on its error stream when run as root; the records are the tab-separated lines.
    std::string records;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // Five fields give four tabs in each record, so a line without any tab is a message and
        // not a record.
        if (line.find('\t') != std::string::npos) records += line + "\n";
    }
    // One line for each datagram, in the order sent: version 2, function 1 for a service request,
    // the service type, the scope and the language.
    EXPECT_EQ(records,
              "2\t1\tservice:shure\tDEFAULT\ten\n"
              "2\t1\tservice:directory-agent\tDEFAULT\ten\n");
}

}  // namespace
}  // namespace qv::backends::shure
