// tests/backends/demo_client_test.cpp: the demo client's fake units, their alert windows and
// the independence of the copies it hands out.
#include "backends/demo_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::backends {
namespace {

// A wall-clock second (late 2023) that is a whole multiple of every demo period (18, 20, 28
// and 40 s), so BASE + k opens the windows that start at offset k.
constexpr double BASE = 2520.0 * 674603;

const char* const AD4D = "10.10.21.10";
const char* const ULXD4Q = "10.10.19.78";
const char* const P10T = "10.10.20.40";
const char* const SLXD4 = "10.10.22.30";

// Returns the device at `ip`; fails the test when it is missing.
const Device& device_at(const StatusMap& status, const char* ip) {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot be used
    // in a function that returns a reference.
    const Device* device = find_device(status, ip);
    EXPECT_NE(device, nullptr) << ip;
    static const Device none;
    // Both branches are const lvalues, so the result refers into `status` or to the static object
    // and never to a temporary. The caller must therefore keep `status` alive while it uses the
    // device.
    return device ? *device : none;
}

// Returns channel `channel` of the device at `ip`; fails the test when it is missing.
const ChannelCard& card_at(const StatusMap& status, const char* ip, int channel) {
    // When the device is missing, device_at hands back an empty Device, so the lookup below fails
    // as well and the test reports both the device and the channel.
    const Device& device = device_at(status, ip);
    const auto found = device.channels.find(channel);
    EXPECT_NE(found, device.channels.end()) << card_address(ip, channel);
    static const ChannelCard none;
    return found != device.channels.end() ? found->second : none;
}

// Offset 10 lies outside every alert window (10 mod 18, 20, 28 and 40 is 10), so the full list is
// read at a quiet moment. The comparison is on ordered vectors, so the order of the units counts
// as well as their frequencies.
TEST(DemoClient, FourUnitsOnEightFrequencies) {
    const StatusMap status = FakeClient().get_status_at(BASE + 10.5);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Device& device : status) {
        for (const auto& [channel, card] : device.channels) {
            got.emplace_back(card_address(device.ip, channel), frequency_text(card.frequency));
            EXPECT_FALSE(card.name.empty()) << got.back().first;
        }
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"10.10.21.10:1", "507.150 MHz"}, {"10.10.21.10:2", "508.150 MHz"},
        {"10.10.19.78:1", "509.150 MHz"}, {"10.10.19.78:2", "510.150 MHz"},
        {"10.10.19.78:3", "511.150 MHz"}, {"10.10.20.40:1", "561.400 MHz"},
        {"10.10.20.40:2", "562.400 MHz"}, {"10.10.22.30:1", "513.150 MHz"},
    };
    EXPECT_EQ(got, want);
}

// Each row states the expected state of all four windows at one time. The time is cut to whole
// seconds and reduced by each period: clip is open below 3 of 18, off air below 5 of 20, dropout
// below 4 of 28, and SLXD4 is offline from 30 of 40. At BASE + 30 that gives 30 mod 28 = 2, so the
// dropout opens again just as SLXD4 goes offline.
TEST(DemoClient, AlertWindowsOpenAndCloseOnTime) {
    struct Case {
        const char* what;
        double t;
        bool slxd4_online;
        bool dropout;  // ULXD4Q channel 2 down to 7..15 % RF, antenna "XX"
        bool clip;     // ULXD4Q channel 1 at 97..99 % audio
        bool p10t_on_air;
    };
    // The two negative rows pin the arithmetic before the epoch. -0.5 is cut to 0, where every
    // window starts, while -10.5 is cut to -10, which is 30 mod 40 and puts SLXD4 offline.
    const Case cases[] = {
        {"quiet second", BASE + 10.5, true, false, false, true},
        {"every window open", BASE + 1.5, true, true, true, false},
        {"clip over, dropout and off air go on", BASE + 3.5, true, true, false, false},
        {"dropout over, still off air", BASE + 4.5, true, false, false, false},
        {"back on air", BASE + 5.0, true, false, false, true},
        {"SLXD4 goes offline", BASE + 30.0, false, true, false, true},
        {"SLXD4 offline, mod 40 = 35", BASE + 35.25, false, false, false, true},
        {"SLXD4 last offline second", BASE + 39.9, false, false, false, true},
        {"SLXD4 back", BASE + 40.0, true, false, false, false},
        {"before the epoch, truncated toward zero", -0.5, true, true, true, false},
        {"before the epoch, non-negative modulo", -10.5, false, false, false, true},
    };
    const FakeClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StatusMap status = client.get_status_at(c.t);
        for (const Device& device : status) {
            // Only SLXD4 ever goes offline, and its channel cards must follow the device's own
            // flag.
            const bool want = device.ip == SLXD4 ? c.slxd4_online : true;
            EXPECT_EQ(device.online, want) << device.ip;
            for (const auto& [channel, card] : device.channels) {
                EXPECT_EQ(card.online, want) << card_address(device.ip, channel);
            }
        }

        const ChannelCard& dropout = card_at(status, ULXD4Q, 2);
        // ASSERT stops here when the level is missing, since the checks below dereference the
        // optional.
        ASSERT_TRUE(dropout.rf_level.has_value());
        if (c.dropout) {
            EXPECT_GE(*dropout.rf_level, 7);
            EXPECT_LE(*dropout.rf_level, 15);
            EXPECT_EQ(dropout.antenna, "XX");
        } else {
            // The lower bound of the normal band is enough to show that the dropout has ended; the
            // upper bound is checked by the sweep in the next test.
            EXPECT_GE(*dropout.rf_level, 81);
            EXPECT_EQ(dropout.antenna, "XB");
        }

        const ChannelCard& clip = card_at(status, ULXD4Q, 1);
        ASSERT_TRUE(clip.audio_level.has_value());
        if (c.clip) {
            EXPECT_GE(*clip.audio_level, 97);
            EXPECT_LE(*clip.audio_level, 99);
        } else {
            EXPECT_LE(*clip.audio_level, 82);
        }

        // Channel 1 is the control: the off-air window may touch only channel 2 of the same unit.
        EXPECT_EQ(card_at(status, P10T, 1).on_air, true);
        EXPECT_EQ(card_at(status, P10T, 2).on_air, c.p10t_on_air);
    }
}

TEST(DemoClient, CardsKeepTheirShapeAndBandsAtAnyTime) {
    const FakeClient client;
    std::vector<double> times;
    // The step of 0.37 s samples every whole second at least twice. The first range crosses zero,
    // so negative times are covered, and the second runs through three full 40 s cycles from BASE.
    for (double t = -60.0; t < 60.0; t += 0.37) times.push_back(t);
    for (double t = BASE; t < BASE + 120.0; t += 0.37) times.push_back(t);
    for (double t : times) {
        const StatusMap status = client.get_status_at(t);
        ASSERT_EQ(status.size(), 4u);
        const auto secs = static_cast<std::int64_t>(t);
        // In C++ the remainder takes the sign of the dividend, so 28 is added before the second
        // modulo: -10 % 28 is -10, then 18, which is outside the window. Without it, negative
        // seconds would wrongly count as below 4.
        const bool dropout_now = ((secs % 28) + 28) % 28 < 4;
        const bool clip_now = ((secs % 18) + 18) % 18 < 3;
        for (const Device& device : status) {
            for (const auto& [channel, card] : device.channels) {
                const std::string where = card_address(device.ip, channel);
                SCOPED_TRACE(where + " at t=" + std::to_string(t));
                if (device.ip == P10T) {
                    EXPECT_EQ(card.iem, true);
                    EXPECT_EQ(card.tx_power, "100 mW");
                    EXPECT_EQ(card.battery, Reading{NA});
                    EXPECT_EQ(card.q_level, Reading{NA});
                    // These fields must hold no value at all; a stored 0 would fail here, because
                    // the test is on the optional and not on the number.
                    EXPECT_FALSE(card.rf_level || card.audio_level || card.battery_runtime ||
                                 card.rf_dbm);
                    continue;
                }
                ASSERT_TRUE(card.rf_level && card.audio_level);
                const int rf = *card.rf_level;
                const int af = *card.audio_level;
                const bool low_battery = where == "10.10.19.78:1";
                EXPECT_EQ(card.battery, Reading{low_battery ? 1 : 4});
                EXPECT_EQ(card.battery_runtime, Reading{low_battery ? 90 : 360});
                // The normal band is skipped only for the one card and the seconds in which its
                // window is open. SLXD4 gets no such exception, so its levels must stay in the
                // band even while it is offline.
                if (!(where == "10.10.19.78:2" && dropout_now)) {
                    EXPECT_GE(rf, 81);
                    EXPECT_LE(rf, 92);
                }
                if (!(low_battery && clip_now)) {
                    EXPECT_GE(af, 46);
                    EXPECT_LE(af, 82);
                }
                if (device.ip == AD4D) {
                    const std::optional<int> q = number(card.q_level);
                    ASSERT_TRUE(q.has_value());
                    EXPECT_GE(*q, 1);
                    EXPECT_LE(*q, 5);
                } else {
                    EXPECT_EQ(card.q_level, Reading{NA});
                }
                if (device.ip == ULXD4Q || device.ip == SLXD4) {
                    ASSERT_TRUE(card.rf_dbm.has_value());
                    // Maps 0..100 % onto -95..-70 dBm, a quarter of a dB per percent. For rf = 82
                    // the exact value is -74.5, and the tolerance of 0.5 accepts both -74 and -75,
                    // so the parity check below is what decides for -74.
                    const double exact = -95.0 + rf * 25.0 / 100.0;
                    EXPECT_LE(std::fabs(*card.rf_dbm - exact), 0.5);
                    if (rf % 4 == 2) {  // a half: rounds to even
                        EXPECT_EQ(*card.rf_dbm % 2, 0);
                    }
                } else {
                    EXPECT_FALSE(card.rf_dbm.has_value());
                }
                EXPECT_EQ(card.antenna.has_value(), device.ip == ULXD4Q);
            }
        }
    }
}

TEST(DemoClient, CopiesAreIndependent) {
    const FakeClient client;
    StatusMap first = client.get_status_at(BASE + 7.0);
    const StatusMap second = client.get_status_at(BASE + 7.0);
    // Taken as a snapshot before `first` is changed, so that any storage shared between the copies
    // would show up as a difference from this text.
    const Json untouched = to_json(second);
    // The edits reach down to a channel's text, an optional list, a whole channel map and the
    // device list itself, so sharing at any of these levels would be noticed.
    first[0].channels[1].name = "Changed";
    first[0].channels[1].flags = std::vector<std::string>{"rf"};
    first[1].channels.clear();
    first.pop_back();
    EXPECT_EQ(to_json(second), untouched);
    // A fresh call must match too, which shows that the edits did not reach the client's own data
    // either.
    EXPECT_EQ(to_json(client.get_status_at(BASE + 7.0)), untouched);

    StatusMap live = client.get_status();
    const std::string name = live[0].channels[1].name;
    live[0].channels[1].name += " changed";
    // Only the name is compared, because the levels may differ when the two calls fall in
    // different seconds.
    EXPECT_EQ(client.get_status()[0].channels[1].name, name);
}

TEST(DemoClient, GetStatusFollowsTheWallClock) {
    using Seconds = std::chrono::duration<double>;
    const auto wall = [] {
        return std::chrono::duration_cast<Seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Retry until the call falls inside one whole second, so the windows are known.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const double before = wall();
        const StatusMap status = FakeClient().get_status();
        const double after = wall();
        const auto secs = static_cast<std::int64_t>(before);
        // If the second changed during the call, the one used inside get_status is unknown, so the
        // attempt is dropped.
        if (static_cast<std::int64_t>(after) != secs) continue;
        // The plain remainder is enough here, since the wall clock is past the epoch and `secs` is
        // positive.
        EXPECT_EQ(device_at(status, SLXD4).online, secs % 40 < 30);
        EXPECT_EQ(card_at(status, P10T, 2).on_air, secs % 20 >= 5);
        EXPECT_EQ(card_at(status, ULXD4Q, 2).antenna == "XX", secs % 28 < 4);
        return;
    }
    FAIL() << "no call fell inside one second";
}

}  // namespace
}  // namespace qv::backends
