// tests/backends/shure/connection_test.cpp: message splitting and handling, the status copy, and
// the control connection against a small fake unit on the test network (network namespace only).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.hpp"
#include "backends/shure/shure_client.hpp"
#include "tests/fakes/listen.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::backends::shure {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* UNIT_IP = "10.77.0.2";  // qv1 inside scripts/isolated

// A client holding one published unit, nothing running.
struct Bench {
    // Declared before the client, whose cache path lies inside it: the directory exists when the
    // client is built and outlasts it, since members are destroyed in reverse order.
    fakes::TempDir dir;
    ShureClient client{std::vector<std::string>{UNIT_IP}, dir / "devices_cache.json"};

    // Publishing puts the unit straight into the client's device map, so no scan or connection is
    // needed before messages can be fed to it. The bay count matters to the charger tests only.
    explicit Bench(const std::string& model, int num_bays = DEFAULT_BAYS) {
        client._publish(Found{.ip = UNIT_IP,
                              .model = model,
                              .device_id = "Rack",
                              .num_bays = num_bays,
                              .num_bays_locked = true});
    }
    // Returns a copy, so a caller has to ask again to see later messages. at() throws
    // std::out_of_range once the client has dropped the unit, so tests that purge it check for its
    // presence first.
    ShureDevice device() const { return client.devices_for_test().at(UNIT_IP); }
};

// Expects every key of `want` in the JSON form of the card; "absent" stands for a missing key.
void expect_card(const ShureDevice& device, int ch, const Json& want) {
    const auto it = device.channels.find(ch);
    // A null `want` is a check in its own right: the message must not have created the channel,
    // which is stronger than leaving its fields blank.
    if (want.is_null()) {
        EXPECT_EQ(it, device.channels.end()) << "channel " << ch << " was created";
        return;
    }
    ASSERT_NE(it, device.channels.end()) << "no channel " << ch;
    const Json got = to_json(it->second);
    for (const auto& [key, value] : want.items()) {
        // Looks the key up only when it exists, because operator[] on a const Json needs the key
        // to be there. A wanted nullptr therefore means "present and null", as with an unknown
        // showlink; a missing key turns into "absent" and fails. Keys not named in `want` go
        // unchecked.
        EXPECT_EQ(got.contains(key) ? got[key] : Json("absent"), value) << key;
    }
}

TEST(ShureMessages, ApplyToTheCardAsTheUnitMeansThem) {
    struct Case {
        const char* what;
        const char* model;
        // Applied in order, without the angle brackets, in the form parse_stream hands them on.
        // Many cases send a good value first, so that ignoring a bad one (battery bars stay 3
        // after "x") can be told from resetting to unknown (run time goes from 120 to N/A after
        // "UNKNOWN").
        std::vector<const char*> messages;
        int ch;
        Json card;  // null: the channel must not exist
        // A null here or in id_after leaves that field unchecked, so a case can test the ID
        // without saying anything about the model.
        const char* model_after = nullptr;
        const char* id_after = nullptr;
    };
    // The expected meter values fit simple sums. With the antenna first, rf_dbm is the meter less
    // 128 (68 gives -60) and audio is doubled (42 gives 84). In the Axient forms rf_dbm is the
    // stronger meter less 120 (40 and 35 give -80), and audio is twice the excess over 70 (100
    // gives 60). rf_level is then 2 * (rf_dbm + 110), held to 100: -80 gives 60, -34 gives 100.
    // Meters near the int limits would overflow in such sums, so those samples must be refused
    // whole.
    const Case cases[] = {
        {"ULX-D sample",
         "ULXD4Q",
         {"SAMPLE 1 ALL AX 068 042"},
         1,
         {{"rf_dbm", -60},
          {"rf_level", 100},
          {"audio_level", 84},
          {"antenna", "AX"},
          {"q_level", "N/A"},
          {"online", true}}},
        {"a sample creates a blank card",
         "ULXD4Q",
         {"SAMPLE 5 ALL ax 048 042"},
         5,
         {{"name", "Ch 5"},
          {"rf_level", 60},
          {"antenna", "AX"},
          {"frequency", "---.--- MHz"},
          {"battery", "N/A"}}},
        {"antenna XX: no RF whatever the meter",
         "ULXD4Q",
         {"SAMPLE 2 ALL XX 068 000"},
         2,
         {{"rf_dbm", -60}, {"rf_level", 0}, {"audio_level", 0}}},
        {"Axient Digital sample",
         "AD4Q",
         {"SAMPLE 3 ALL 4 31 100 100 BB 05 040 05 035"},
         3,
         {{"rf_dbm", -80}, {"rf_level", 60}, {"audio_level", 60}, {"q_level", 4}}},
        {"short digital sample",
         "AD4Q",
         {"SAMPLE 4 ALL 102 102 086"},
         4,
         {{"rf_dbm", -34}, {"rf_level", 100}, {"audio_level", 64}, {"q_level", "N/A"}}},
        {"unreadable sample changes nothing", "ULXD4Q", {"SAMPLE 1 ALL AX 0x8 042"}, 1, nullptr},
        {"sample of no form", "ULXD4Q", {"SAMPLE 1 ALL 12 13"}, 1, nullptr},
        {"in-ear transmitter on air",
         "P10T",
         {"REP 1 RF_MUTE OFF", "REP 1 RF_TX_LVL 100"},
         1,
         {{"iem", true},
          {"on_air", true},
          {"rf_level", 100},
          {"tx_power", "100 mW"},
          {"battery", "N/A"},
          {"q_level", "N/A"},
          {"audio_level", 0},
          {"online", true}}},
        {"in-ear transmitter muted",
         "P10T",
         {"REP 2 RF_MUTE ON"},
         2,
         {{"iem", true}, {"on_air", false}, {"rf_level", 0}}},
        {"REPORT makes a guessed model P10T",
         "ULXD4",
         {"REPORT 1 CHAN_NAME {Mon L   }"},
         1,
         {{"name", "Mon L"}},
         "P10T"},
        {"REPORT leaves a real model",
         "AD4Q",
         {"REPORT 1 CHAN_NAME {Mon L}"},
         1,
         {{"name", "Mon L"}},
         "AD4Q"},
        {"name without braces", "ULXD4Q", {"REP 1 CHAN_NAME Lead Vox "}, 1, {{"name", "Lead Vox"}}},
        {"quality 255 is unknown",
         "AD4Q",
         {"REP 1 QUAL 3", "REP 1 CHAN_QUALITY 255"},
         1,
         {{"q_level", "N/A"}}},
        {"bars", "ULXD4Q", {"REP 1 TX_BATT_BARS 004"}, 1, {{"battery", 4}}},
        {"bars 255 are unknown",
         "ULXD4Q",
         {"REP 1 BATT_BARS 4", "REP 1 BATT_BARS 255"},
         1,
         {{"battery", "N/A"}}},
        {"unreadable bars are ignored",
         "ULXD4Q",
         {"REP 1 BATT_BARS 3", "REP 1 BATT_BARS x"},
         1,
         {{"battery", 3}}},
        {"run time", "ULXD4Q", {"REP 1 TX_BATT_MINS 00120"}, 1, {{"battery_runtime", 120}}},
        {"run time 65533 is unknown",
         "ULXD4Q",
         {"REP 1 BATT_RUN_TIME 120", "REP 1 BATT_RUN_TIME 65533"},
         1,
         {{"battery_runtime", "N/A"}}},
        {"unreadable run time is unknown",
         "ULXD4Q",
         {"REP 1 BATT_RUN_TIME 120", "REP 1 TX_BATT_RUN_TIME UNKNOWN"},
         1,
         {{"battery_runtime", "N/A"}}},
        {"frequency in kHz",
         "ULXD4Q",
         {"REP 1 FREQUENCY 0606100"},
         1,
         {{"frequency", "606.100 MHz"}}},
        {"frequency 0 is unknown",
         "ULXD4Q",
         {"REP 1 FREQUENCY 606100", "REP 1 FREQUENCY 0000000"},
         1,
         {{"frequency", "---.--- MHz"}}},
        {"interference", "AD4Q", {"REP 1 INT_DET DETECTED"}, 1, {{"interference", true}}},
        {"one ShowLink strength, no active slot",
         "AD4Q",
         {"REP 1 SLOT_SHOWLINK_STATUS 1 4"},
         1,
         {{"showlink", 4}}},
        {"two strengths, no active slot: unknown",
         "AD4Q",
         {"REP 1 SLOT_SHOWLINK_STATUS 1 4", "REP 1 SLOT_SHOWLINK_STATUS 2 2"},
         1,
         {{"showlink", nullptr}}},
        {"the active slot's strength",
         "AD4Q",
         {"REP 1 SLOT_SHOWLINK_STATUS 1 4", "REP 1 SLOT_SHOWLINK_STATUS 2 2",
          "REP 1 SLOT_STATUS 2 linked.active", "REP 1 SLOT_STATUS 1 LINKED.INACTIVE"},
         1,
         {{"showlink", 2}}},
        {"an active slot's strength out of range",
         "AD4Q",
         {"REP 1 SLOT_SHOWLINK_STATUS 1 4", "REP 1 SLOT_SHOWLINK_STATUS 2 0",
          "REP 1 SLOT_STATUS 2 LINKED.ACTIVE"},
         1,
         {{"showlink", nullptr}}},
        {"empty bay",
         "SBC450",
         {"REP 3 BATT_CHARGE 80", "REP 3 BATT_DETECTED no"},
         3,
         {{"name", "Bay 3 (Empty)"},
          {"detected", "NO"},
          {"battery", "N/A"},
          {"charge_percent", 0},
          {"charge_status", "Empty"},
          {"online", false}}},
        {"charging bay",
         "SBC450",
         {"REP 2 BATT_DETECTED NO", "REP 2 BATT_DETECTED YES", "REP 2 BATT_CHARGE 85",
          "REP 2 BATT_STATE Charging", "REP 2 BATT_TIME_TO_FULL 45", "REP 2 BATT_TIME_TO_FULL --"},
         2,
         {{"name", "Bay 2"},
          {"online", true},
          {"charge_percent", 85},
          {"charge_status", "Charging"},
          {"time_to_full", 45}}},
        {"charge out of range",
         "SBC450",
         {"REP 2 BATT_CHARGE 255"},
         2,
         {{"charge_percent", nullptr}}},
        {"device name then ID: the later wins",
         "AD4Q",
         {"REP DEVICE_NAME {Rack A}", "REP DEVICE_ID {Stage L   }"},
         1,
         nullptr,
         "AD4Q",
         "Stage L"},
        {"ID without braces", "AD4Q", {"REP DEVICE_ID Stage R"}, 1, nullptr, nullptr, "Stage R"},
        {"model", "ULXD4", {"REP MODEL {ULXD4Q   }"}, 1, nullptr, "ULXD4Q"},
        {"model ERROR is ignored", "AD4Q", {"REP MODEL {error}", "REP MODEL"}, 1, nullptr, "AD4Q"},
        {"errors, noise and misfits",
         "AD4Q",
         {"ERR 1 CHAN_NAME {X}", "", "REP", "REP x CHAN_NAME {X}", "REP 1", "REP 0 CHAN_NAME {X}"},
         1,
         nullptr},
        {"a property without a value", "AD4Q", {"REP 1 INT_DET"}, 1, {{"name", "Ch 1"}}},
        {"REPORT makes a configured placeholder P10T",
         "Shure Receiver (Configured)",
         {"REPORT 1 RF_TX_LVL 50"},
         1,
         {{"iem", true}, {"tx_power", "50 mW"}},
         "P10T"},
        {"a channel beyond the model is dropped",
         "ULXD4Q",
         {"REP 40000 CHAN_NAME {X}"},
         40000,
         nullptr},
        {"an in-ear transmitter has two channels", "P10T", {"REP 3 RF_MUTE OFF"}, 3, nullptr},
        {"a bay beyond the charger's", "SBC450", {"SAMPLE 9 ALL AX 068 042"}, 9, nullptr},
        {"a sample that would overflow", "ULXD4Q", {"SAMPLE 1 ALL 4 0 -2147483648"}, 1, nullptr},
        {"an Axient sample that would overflow",
         "AD4Q",
         {"SAMPLE 3 ALL 4 31 2147483647 100 BB 05 040 05 -2147483647"},
         3,
         nullptr},
        {"a negative meter is unreadable", "ULXD4Q", {"SAMPLE 1 ALL AX -5 042"}, 1, nullptr},
        {"+-5 is no number",
         "ULXD4Q",
         {"REP 1 BATT_BARS 3", "REP 1 BATT_BARS +-5"},
         1,
         {{"battery", 3}}},
        {"a slot beyond the receiver's",
         "AD4Q",
         {"REP 1 SLOT_SHOWLINK_STATUS 1 4", "REP 1 SLOT_SHOWLINK_STATUS 40000 3"},
         1,
         {{"showlink", 4}}},
    };
    // The ShowLink cases fix how several slots become one figure. A single strength stands by
    // itself; two without an active slot are ambiguous and give null; an active slot decides
    // alone, so slot 2's strength 2 wins over slot 1's 4. If the active slot's strength is 0 the
    // result is null, not a fallback to the other slot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case, so that no channel, model or slot state carries over from
        // the case before.
        Bench bench(c.model);
        for (const char* message : c.messages)
            bench.client.handle_message_for_test(UNIT_IP, message);
        const ShureDevice device = bench.device();
        expect_card(device, c.ch, c.card);
        if (c.model_after) {
            EXPECT_EQ(device.model, c.model_after);
        }
        if (c.id_after) {
            EXPECT_EQ(device.device_id, c.id_after);
        }
    }
}

// Slot numbers come from the network and serve as keys, so without a limit a unit could grow these
// maps with each report. Ten thousand reports for 5000 slots must leave at most MAX_SLOTS entries
// in each map.
TEST(ShureMessages, SlotReportsStayBoundedWhateverTheUnitSends) {
    Bench bench("AD4Q");
    for (int slot = 1; slot <= 5000; ++slot) {
        bench.client.handle_message_for_test(
            UNIT_IP, "REP 1 SLOT_SHOWLINK_STATUS " + std::to_string(slot) + " 3");
        bench.client.handle_message_for_test(UNIT_IP,
                                             "REP 1 SLOT_STATUS " + std::to_string(slot) + " X");
    }
    const ShureDevice device = bench.device();
    // `work` keeps the raw slot reports per channel beside the card. at(1) also requires that at
    // least one report was accepted; otherwise it throws and the test fails.
    EXPECT_LE(device.work.at(1).showlink.size(), static_cast<std::size_t>(MAX_SLOTS));
    EXPECT_LE(device.work.at(1).slots.size(), static_cast<std::size_t>(MAX_SLOTS));
    EXPECT_EQ(device.channels.size(), 1u);
}

// A message from an address the client does not hold must neither add a device nor land on the
// unit it does hold.
TEST(ShureMessages, UnknownAddressIsIgnored) {
    Bench bench("AD4Q");
    bench.client.handle_message_for_test("10.77.0.9", "REP 1 CHAN_NAME {X}");
    EXPECT_EQ(bench.client.devices_for_test().size(), 1u);
    EXPECT_TRUE(bench.device().channels.empty());
}

TEST(ShureMessages, ParseStreamKeepsPartialMessages) {
    struct Case {
        const char* what;
        std::string buffer;
        std::vector<std::string> messages;
        // What must stay in the buffer for the next read. Text ahead of an unfinished message is
        // kept with it: " tail < REP 2" remains whole after the first message is taken out.
        std::string rest;
    };
    const Case cases[] = {
        {"several in one read",
         "< REP 1 A >\r\n<SAMPLE 1 ALL AX 1 2>",
         {"REP 1 A", "SAMPLE 1 ALL AX 1 2"},
         ""},
        {"partial message waits", "x < REP 1 A > tail < REP 2", {"REP 1 A"}, " tail < REP 2"},
        {"no opening bracket stays", "unframed text > more", {}, "unframed text > more"},
        {"stray closing bracket first", "> < A >", {"A"}, ""},
        {"empty message", "<>", {""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // parse_stream cuts the messages it returns out of its argument, so it works on a copy of
        // the const case, and the remainder is compared only after the call.
        std::string buffer = c.buffer;
        EXPECT_EQ(parse_stream(buffer), c.messages);
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST(ShureStatus, PublishesDevicesInOrderAndHidesBaysBeyondTheCount) {
    fakes::TempDir dir;
    ShureClient client(std::vector<std::string>{}, dir / "devices_cache.json");
    client._publish(Found{.ip = "10.0.0.9",
                          .model = "SBC450",
                          .device_id = "Chargers",
                          .num_bays = 4,
                          .num_bays_locked = true});
    client._publish(Found{.ip = "10.0.0.2", .model = "AD4Q", .device_id = "Rack", .cid = "ABC"});
    // With four bays, bay 5 lies beyond the count even though it reports a battery, and so does
    // the empty bay 6. Only bay 2 may reach the status.
    for (const char* message :
         {"REP 2 BATT_DETECTED YES", "REP 5 BATT_DETECTED YES", "REP 6 BATT_DETECTED NO"}) {
        client.handle_message_for_test("10.0.0.9", message);
    }
    client.handle_message_for_test("10.0.0.2", "SAMPLE 1 ALL 4 31 100 100 BB 05 040 05 035");

    const StatusMap status = client.get_status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].ip, "10.0.0.9");
    EXPECT_EQ(status[1].ip, "10.0.0.2");
    EXPECT_EQ(status[0].channels.size(), 1u);
    EXPECT_TRUE(status[0].channels.contains(2));
    EXPECT_EQ(status[1].model, "AD4Q");
    EXPECT_EQ(status[1].device_id, "Rack");
    EXPECT_EQ(status[1].cid, "ABC");
    // Messages fed in by hand fill the card but do not put the device online; in the tests over
    // sockets that happens once a connection is up.
    EXPECT_FALSE(status[1].online);
    EXPECT_EQ(status[1].channels.at(1).rf_level, 60);
}

// ---- Over real sockets, against a fake unit ----

// A unit's control port on a local address: accepts one host at a time, records what it
// sends and says what the test asks.
class FakeUnit {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // listen is recorded with ADD_FAILURE and the thread starts all the same. It then idles,
    // because poll skips a negative descriptor.
    explicit FakeUnit(const char* ip) {
        listen_fd_ = fakes::listen_tcp(ip, SHURE_PORT, 4);
        if (listen_fd_ < 0) {
            ADD_FAILURE() << "cannot listen on " << ip << ": " << std::strerror(errno);
        }
        thread_ = std::jthread([this](std::stop_token stop) { _serve(stop); });
    }
    ~FakeUnit() { close(); }

    // Closes the port and the host's connection.
    void close() {
        // The thread is joined before the descriptors are closed, so it cannot poll a number the
        // system has already given to something else. The join comes before taking lock_, which
        // _serve needs to finish its pass; the other order could deadlock. Setting both to -1 lets
        // the destructor call close() again after a test has done so.
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        const std::scoped_lock hold(lock_);
        if (peer_fd_ >= 0) ::close(peer_fd_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        peer_fd_ = listen_fd_ = -1;
    }

    // Sends `text` to the connected host.
    void say(std::string_view text) {
        const std::scoped_lock hold(lock_);
        // A failed ASSERT returns from say() only: the test is marked failed but its body carries
        // on.
        ASSERT_GE(peer_fd_, 0) << "no host connected";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. A partial send counts as a failure too.
        ASSERT_EQ(::send(peer_fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    // Returns where `text` starts in what the host sent, searching from `from`, once it has
    // arrived; npos when it did not come within `timeout_s`.
    std::size_t wait_for(std::string_view text, std::size_t from = 0, double timeout_s = 5.0) {
        std::unique_lock hold(lock_);
        std::size_t at = std::string::npos;
        // The predicate runs before the first wait, so text that arrived earlier is found at once.
        // The offset stays valid because received_ is only appended to, which lets a test pass
        // "offset + 1" as `from` to look for the next occurrence.
        arrived_.wait_for(hold, Seconds(timeout_s), [&] {
            at = received_.find(text, from);
            return at != std::string::npos;
        });
        return at;
    }

    std::string received() const {
        const std::scoped_lock hold(lock_);
        return received_;
    }
    // True while a host is connected.
    bool connected() const {
        const std::scoped_lock hold(lock_);
        return peer_fd_ >= 0;
    }

private:
    // While this thread runs it alone changes peer_fd_, so it may read the descriptor without the
    // lock. It takes lock_ to change it or to append to received_, because the test's thread reads
    // both through say(), wait_for(), received() and connected().
    void _serve(std::stop_token stop) {
        char chunk[4096];
        while (!stop.stop_requested()) {
            pollfd entries[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                                 {.fd = peer_fd_, .events = POLLIN, .revents = 0}};
            // The 20 ms limit is what lets the loop notice a stop request when nothing arrives.
            // The second entry is polled only while a host is connected.
            if (::poll(entries, peer_fd_ >= 0 ? 2 : 1, 20) <= 0) continue;
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                const std::scoped_lock hold(lock_);
                if (peer_fd_ >= 0) ::close(peer_fd_);  // one host at a time
                peer_fd_ = fd;
                // The second entry still describes the previous host's descriptor, perhaps just
                // closed, so its result is dropped and the next pass polls again.
                continue;
            }
            // Any event counts, not just POLLIN: a hang-up or error also has to reach recv, whose
            // result of 0 or less is how the loss of the host is noticed.
            if (entries[1].revents != 0) {
                const ssize_t got = ::recv(peer_fd_, chunk, sizeof chunk, 0);
                const std::scoped_lock hold(lock_);
                if (got <= 0) {
                    ::close(peer_fd_);
                    peer_fd_ = -1;
                    continue;
                }
                received_.append(chunk, static_cast<std::size_t>(got));
                arrived_.notify_all();
            }
        }
    }

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    int listen_fd_ = -1;
    int peer_fd_ = -1;
    std::string received_;
    std::jthread thread_;
};

// Returns true once `done` holds, checking every 20 ms for at most `timeout_s`.
bool eventually(const std::function<bool()>& done, double timeout_s = 5.0) {
    const Clock::time_point until =
        Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What the host sends first on each new connection, before it knows the model. Tests expect it at
// offset 0, so anything sent ahead of it fails them.
constexpr std::string_view FIRST_BLOCK =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n"
    "< SET 0 METER_RATE 100 >\r\n";

// A client with one published unit and a fake unit at its address; skipped outside a network
// namespace.
class ShureConnection : public ::testing::Test {
protected:
    void SetUp() override {
        const char* isolated = std::getenv("QV_ISOLATED");
        // GTEST_SKIP in SetUp also keeps the test body from running, so no test touches the empty
        // unit_.
        if (isolated == nullptr || std::string_view(isolated) != "1") {
            GTEST_SKIP() << "opens sockets: run inside scripts/isolated";
        }
        // The unit listens before a client exists, so the first attempt succeeds and no test has
        // to sit through the pause between attempts.
        unit_.emplace(UNIT_IP);
    }

    // Publishes the unit as `model`, connects, and waits for the host's first commands.
    void connect(const std::string& model, int num_bays = DEFAULT_BAYS) {
        bench_.emplace(model, num_bays);
        client().connect_for_test(UNIT_IP);
        // Two waits are needed: the first shows the commands reached the unit, but the client's
        // thread may mark the device online slightly later. These ASSERTs leave only this helper,
        // so a caller that must stop on failure wraps it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(unit_->wait_for(FIRST_BLOCK), 0u) << unit_->received();
        ASSERT_TRUE(eventually([&] { return device().online; }));
    }

    ShureClient& client() { return bench_->client; }
    ShureDevice device() { return client().devices_for_test().at(UNIT_IP); }
    bool known() { return client().devices_for_test().contains(UNIT_IP); }

    // Declared before bench_, so at teardown the client goes first and its connection ends while
    // the unit is still there.
    std::optional<FakeUnit> unit_;
    std::optional<Bench> bench_;
};

TEST_F(ShureConnection, MeteringAndRepliesFillTheCards) {
    connect("AD4Q");
    unit_->say("< SAMPLE 1 ALL AX 0");  // a message sent in two pieces
    // The two pieces join to "068", which gives level 100; a reader that parsed each read by
    // itself would lose the sample. The bytes 0xff and 0x80 are not valid UTF-8 and must vanish,
    // leaving "Lead". The literal is split after \x80 because a hex escape takes in all hex digits
    // that follow, and "ad" would become part of it.
    unit_->say(
        "68 042 >< REP 1 CHAN_NAME {Le\xff\x80"
        "ad} >\r\n");
    // Messages on one connection are handled in order, so once the name is there the sample before
    // it has been applied as well.
    ASSERT_TRUE(eventually([&] {
        const ShureDevice d = device();
        return d.channels.contains(1) && d.channels.at(1).name == "Lead";
    }));
    const ChannelCard card = device().channels.at(1);
    EXPECT_EQ(card.rf_level, 100);
    EXPECT_EQ(card.antenna, "AX");

    // An opening bracket never closed is cut away once unframed text piles up.
    unit_->say("<" + std::string(70000, 'x') + "< REP 1 CHAN_NAME {After} >");
    EXPECT_TRUE(eventually([&] { return device().channels.at(1).name == "After"; }));
}

TEST_F(ShureConnection, PollsFollowTheModelTheUnitReports) {
    connect("ULXD4");
    unit_->say("< REP MODEL {P10T} >");
    // The polls run property by property over both channels, and only after the unit has named
    // itself P10T, since it was published as ULXD4.
    const std::size_t polls = unit_->wait_for(
        "< GET 1 RF_MUTE >\r\n< GET 2 RF_MUTE >\r\n< GET 1 RF_TX_LVL >\r\n< GET 2 RF_TX_LVL >\r\n");
    ASSERT_NE(polls, std::string::npos) << unit_->received();
    // Searches from the end of the first block and not from `polls`, so the name requests may come
    // before or after the RF ones.
    EXPECT_NE(unit_->wait_for("< GET 1 CHAN_NAME >\r\n< GET 2 CHAN_NAME >\r\n", FIRST_BLOCK.size()),
              std::string::npos);
    // The next poll a second later.
    EXPECT_NE(unit_->wait_for("< GET 1 RF_MUTE >", polls + 1, 3.0), std::string::npos);
}

TEST_F(ShureConnection, ChargerBaysArePolledUpToTheCount) {
    connect("SBC450", 2);
    std::string block;
    // Chargers are polled bay by bay with all five properties together, unlike the in-ear
    // transmitter above. Matching one unbroken string checks that order as well as the commands.
    for (const char* bay : {"1", "2"}) {
        for (const char* property :
             {"BATT_DETECTED", "BATT_CHARGE", "BATT_BARS", "BATT_STATE", "BATT_TIME_TO_FULL"}) {
            block += std::string("< GET ") + bay + " " + property + " >\r\n";
        }
    }
    const std::size_t at = unit_->wait_for(block);
    ASSERT_NE(at, std::string::npos) << unit_->received();
    EXPECT_EQ(unit_->received().find("< GET 3 BATT"), std::string::npos);
}

TEST_F(ShureConnection, IdentifyFlashesThenStops) {
    connect("AD4Q");
    // Taken before the call, so the time measured at the flash-off cannot come out shorter than
    // the real flash. Only the lower bound is checked; a slow machine does not fail the test.
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(client().identify(UNIT_IP, 2, 0.4));
    EXPECT_NE(unit_->wait_for("< SET 2 FLASH ON >\r\n< SET 0 FLASH ON >\r\n"), std::string::npos);
    const std::size_t off = unit_->wait_for("< SET 2 FLASH OFF >\r\n< SET 0 FLASH OFF >\r\n");
    ASSERT_NE(off, std::string::npos);
    EXPECT_GE(Clock::now() - asked, Seconds(0.4));

    // The whole unit alone; no connection, no flash.
    ASSERT_TRUE(client().identify(UNIT_IP, std::nullopt, 0.1));
    // Starting at off + 1 leaves out the first flash. The ON and OFF must follow each other
    // directly, and the next check shows that no channel was addressed when none was given.
    EXPECT_NE(unit_->wait_for("< SET 0 FLASH ON >\r\n< SET 0 FLASH OFF >\r\n", off + 1),
              std::string::npos);
    EXPECT_EQ(unit_->received().find("< SET 2", off + 1), std::string::npos);
    EXPECT_FALSE(client().identify("10.77.0.9", 1, 0.1));
}

TEST_F(ShureConnection, NameWritesFollowTheModel) {
    connect("P10T");
    client().handle_message_for_test(UNIT_IP, "REP MODEL {AD4Q}");  // a P10T has no channel 3
    // Creates the cards for channels 1 to 3. A name is written only to a channel that has a card,
    // which is why channel 7 is refused below.
    for (const char* message :
         {"REP 1 CHAN_NAME {A}", "REP 2 CHAN_NAME {B}", "REP 3 CHAN_NAME {C}"}) {
        client().handle_message_for_test(UNIT_IP, message);
    }
    struct Case {
        const char* what;
        const char* model;  // reported by the unit before the write
        const char* ch;
        const char* name;
        const char* sent;  // nothing: refused
    };
    // The P10T result shows the order of the steps: "Drummer {lead}" loses its braces, is cut to
    // the eight characters "Drummer ", and is trimmed before blanks become dashes. Dashes first
    // would have left "Drummer-". "3 Guitar" is eight characters already and becomes "3-Guitar".
    // Angle brackets are stripped too, as they frame messages; a name with nothing left is
    // refused. Channel "03" is read as 3, but "1a" is refused whole and not taken as 1.
    const Case cases[] = {
        {"P10T: no braces, dashes, 8 characters", "P10T", "2", "Drummer {lead}",
         "< SET 2 CHAN_NAME Drummer >\r\n"},
        {"P10T: blank becomes a dash", "P10T", "1", "3 Guitar", "< SET 1 CHAN_NAME 3-Guitar >\r\n"},
        {"nothing left after cleaning", "P10T", "1", "{<>}", nullptr},
        {"no such channel", "P10T", "7", "Bass", nullptr},
        {"channel not a number", "P10T", "1a", "Bass", nullptr},
        {"Axient Digital: 31 characters in braces", "AD4Q", "3", "Lead vocal - stage left",
         "< SET 3 CHAN_NAME {Lead vocal - stage left} >\r\n"},
        {"Axient Digital: cut", "AD4Q", "03", "Backing vocals stage right riser two",
         "< SET 3 CHAN_NAME {Backing vocals stage right rise} >\r\n"},
        {"others: 8 characters, trimmed", "ULXD4Q", "1", " Horn 1  B",
         "< SET 1 CHAN_NAME {Horn 1} >\r\n"},
        {"charger", "SBC450", "1", "Bay", nullptr},
        {"hidden model", "AD610", "1", "Bass", nullptr},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handled on this thread before the call returns, so the write that follows already sees
        // the new model.
        client().handle_message_for_test(UNIT_IP, std::string("REP MODEL {") + c.model + "}");
        EXPECT_EQ(client().set_channel_name(UNIT_IP, c.ch, c.name), c.sent != nullptr);
        if (c.sent) {
            expected += c.sent;
            EXPECT_NE(unit_->wait_for(c.sent), std::string::npos);
        }
    }
    EXPECT_FALSE(client().set_channel_name("10.77.0.9", "1", "Bass"));
    // Exactly the accepted writes went out, in order.
    const std::string received = unit_->received();
    // Collects the name writes from everything the host sent. From each CHAN_NAME it steps back to
    // the opening bracket, skips the GET polls that carry the same word, and takes a SET up to its
    // line end. A refused write that went out anyway, or one sent twice, would show up here though
    // the loop's own waits cannot catch it.
    std::string writes;
    for (std::size_t at = received.find("CHAN_NAME"); at != std::string::npos;
         at = received.find("CHAN_NAME", at + 1)) {
        const std::size_t start = received.rfind('<', at);
        if (received.compare(start, 6, "< SET ") != 0) continue;
        writes += received.substr(start, received.find('\n', at) + 1 - start);
    }
    EXPECT_EQ(writes, expected);
}

TEST_F(ShureConnection, LostUnitGoesOfflineAndComesBack) {
    connect("AD4Q");
    unit_->say("< SAMPLE 1 ALL 4 31 100 100 BB 05 040 05 035 >");
    ASSERT_TRUE(eventually([&] { return device().channels.contains(1); }));

    // Closes both the port and the open connection, so the client sees the loss and its new
    // attempts are refused.
    unit_.reset();
    ASSERT_TRUE(eventually([&] { return !device().online; }));
    const ChannelCard card = device().channels.at(1);
    // The card survives the loss but its live readings do not: the level of 60 and quality of 4
    // from the sample must not stay on screen as if current.
    EXPECT_FALSE(card.online);
    EXPECT_EQ(card.rf_level, 0);
    EXPECT_EQ(card.audio_level, 0);
    EXPECT_EQ(card.q_level, Reading(NA));

    // Purged while away: the connection brings it back under a placeholder.
    EXPECT_EQ(client().purge_offline(), 1);
    EXPECT_FALSE(known());
    unit_.emplace(UNIT_IP);
    // The new FakeUnit starts with an empty record, so offset 0 means a fresh connection sent its
    // whole opening block again. Five seconds leaves room for the 3 s pause between attempts.
    EXPECT_EQ(unit_->wait_for(FIRST_BLOCK, 0, 5.0), 0u);
    // known() has to come first: device() throws while the purged unit is still missing from the
    // map.
    ASSERT_TRUE(eventually([&] { return known() && device().online; }));
    EXPECT_EQ(device().model, "Shure Device");
    unit_->say("< REP MODEL {AD4Q} >");
    EXPECT_TRUE(eventually([&] { return device().model == "AD4Q"; }));
    EXPECT_EQ(client().get_status().size(), 1u);
}

TEST_F(ShureConnection, KeeperConnectsAndDropsHiddenModels) {
    bench_.emplace("ULXD4");
    // No connect_for_test here: the running client must open the connection to its published unit
    // by itself.
    client().start_polling();  // the first scan would start after 4 s
    ASSERT_EQ(unit_->wait_for(FIRST_BLOCK), 0u);
    // A unit first guessed from the sweep turns out to be a model the page never shows.
    unit_->say("< REP MODEL {AD610} >");
    ASSERT_TRUE(eventually([&] { return !known(); }, 3.5));
    // Removing the card is not enough. The connection has to close too, or the client would go on
    // talking to a unit it no longer lists; with it gone, identify() has nothing to send on and
    // returns false.
    EXPECT_TRUE(eventually([&] { return !unit_->connected(); }, 1.0));
    EXPECT_TRUE(client().get_status().empty());
    EXPECT_FALSE(client().identify(UNIT_IP, 1, 0.1));
    client().stop_polling();
}

TEST_F(ShureConnection, StopEndsTheConnectionPromptly) {
    connect("AD4Q");
    Clock::time_point asked = Clock::now();
    client().stop_polling();  // in the middle of a read
    EXPECT_LT(Clock::now() - asked, Seconds(1.0));
    // Checked once, without eventually(): the device must already be offline when stop_polling()
    // returns.
    EXPECT_FALSE(device().online);

    unit_.reset();  // nothing listens: the next connection waits 3 s between attempts
    client().connect_for_test(UNIT_IP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // refused, into the 3 s wait
    asked = Clock::now();
    client().stop_polling();
    // Well under the 3 s pause, so this passes only if stopping wakes the waiting thread and does
    // not let the pause run out.
    EXPECT_LT(Clock::now() - asked, Seconds(1.0));
}

// A connection's thread writes its client's device map: it must end with the client, even
// while a caller still holds the connection, an identify is pending or it is between
// attempts. Under AddressSanitizer a thread left running reads the freed map within 0.1 s.
TEST_F(ShureConnection, NoThreadOutlivesItsClient) {
    using std::chrono::milliseconds;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Even rounds destroy a connected client with a flash pending, odd rounds one that is
        // between attempts. Each is done twice, so every state also follows the other.
        const bool reconnecting = round % 2 == 1;
        if (reconnecting) {
            unit_.reset();  // nothing listens: refused, then the pause before the next attempt
            bench_.emplace("AD4Q");
            client().connect_for_test(UNIT_IP);
            // A published unit is offline until a connection is up, so this can hold at once; the
            // sleep after it gives the first attempt time to be refused.
            ASSERT_TRUE(eventually([&] { return !device().online; }));
            std::this_thread::sleep_for(milliseconds(100));
        } else {
            // Round 0 uses the unit from SetUp. Round 2 needs a new one because round 1 removed
            // it, and its record starts empty.
            if (!unit_) unit_.emplace(UNIT_IP);
            ASSERT_NO_FATAL_FAILURE(connect("AD4Q"));
            ASSERT_TRUE(client().identify(UNIT_IP, 1, 0.2));  // the flash-off is pending
        }
        // This reference keeps the connection object alive past its client, so the thread cannot
        // be ended by the object's destructor: the client has to stop it.
        std::shared_ptr<ShureDeviceConn> held = client().connection_for_test(UNIT_IP);
        ASSERT_NE(held, nullptr);
        const Clock::time_point asked = Clock::now();
        bench_.reset();  // destroys the client
        EXPECT_LT(Clock::now() - asked, Seconds(1.0));
        // Longer than the 0.2 s flash, so a flash-off still scheduled would have gone out, or a
        // leftover thread touched the freed map, before the checks below.
        std::this_thread::sleep_for(milliseconds(400));  // past the flash-off and a socket wait
        held.reset();
        // In the reconnecting rounds unit_ is empty and must not be dereferenced.
        if (!reconnecting) {
            EXPECT_EQ(unit_->received().find("FLASH OFF"), std::string::npos)
                << "a flash-off went out after its client stopped";
        }
    }
}

}  // namespace
}  // namespace qv::backends::shure
