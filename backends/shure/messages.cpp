// backends/shure/messages.cpp: reading what a unit says on its control port: the stream split
// into messages, and each message (metering samples, channel and unit reports) applied to the
// unit's record and channel cards.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "backends/levels.hpp"
#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/clock.hpp"
#include "base/dbglog.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

bool _space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool _all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Returns the words of `text`, split on white space (views into `text`).
std::vector<std::string_view> _words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && _space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !_space(text[at])) ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

// Returns `word` read as a whole number (an optional sign, then digits) within [min, max].
// Throws std::invalid_argument when it is not one or lies outside.
int _whole(std::string_view word, int min = std::numeric_limits<int>::min(),
           int max = std::numeric_limits<int>::max()) {
    const std::optional<long long> value = parse_int(word, min, max);
    if (!value) throw std::invalid_argument("number");
    return static_cast<int>(*value);
}

std::optional<int> _whole_or_none(std::string_view word) {
    const std::optional<long long> value =
        parse_int(word, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!value) return std::nullopt;  // the caller has a rule for unreadable values
    return static_cast<int>(*value);
}

// A meter word of a metering sample: three digits at most, never negative.
int _meter(std::string_view word) { return _whole(word, 0, METER_MAX); }

// Returns the trimmed text of the first brace pair in `message`, or else the trimmed text
// after `word` (a view into `message`).
std::string _braced_or_rest(std::string_view message, std::string_view word) {
    const std::size_t open = message.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = message.find('}', open + 1);
        if (close != std::string_view::npos) {
            return std::string(trim(message.substr(open + 1, close - open - 1)));
        }
    }
    const std::size_t after = static_cast<std::size_t>(word.data() - message.data()) + word.size();
    return std::string(trim(message.substr(after)));
}

// True when `ch` is a card the unit can have; says so once per unit when it is not.
bool _channel_in_range(ShureDevice& device, int ch) {
    const int most = _max_channel(device.model);
    if (ch <= most) return true;
    if (!device.said_out_of_range) {
        device.said_out_of_range = true;
        std::printf(
            "[ShureConn] %s (%s) named channel %d, beyond its %d: such messages are "
            "ignored\n",
            device.ip.c_str(), device.model.c_str(), ch, most);
        std::fflush(stdout);
    }
    return false;
}

// Returns the card of channel `ch`, created blank when the device has none yet.
ChannelCard& _card(ShureDevice& device, int ch) {
    auto [it, added] = device.channels.try_emplace(ch);
    if (added) {
        ChannelCard& card = it->second;
        card.name = "Ch " + std::to_string(ch);
        card.rf_level = 0;
        card.audio_level = 0;
        card.battery = NA;
        card.q_level = NA;
        card.online = true;
    }
    return it->second;
}

// Sets the card's ShowLink strength from the slot reports: the active slot's strength, or the
// only plausible one when no slot is active. The slot maps hold at most MAX_SLOTS entries.
void _refresh_showlink(ChannelCard& card, const ShureDevice::ChannelWork& work) {
    std::optional<int> strength;
    if (const auto it = work.showlink.find(work.active_slot);
        work.active_slot != 0 && it != work.showlink.end()) {
        strength = it->second;
    } else {
        int plausible = 0;
        for (const auto& [slot, value] : work.showlink) {
            if (value >= 1 && value <= 5) {
                ++plausible;
                strength = value;
            }
        }
        if (plausible != 1) strength.reset();
    }
    if (strength && (*strength < 1 || *strength > 5)) strength.reset();
    card.showlink = strength;
}

// Applies a metering sample ("SAMPLE {ch} ALL ..."). Throws on an unreadable number before
// touching the device.
void _apply_sample(ShureDevice& device, const std::vector<std::string_view>& w) {
    if (w.size() < 4 || upper(w[2]) != "ALL") return;
    const bool digits = _all_digits(w[3]);
    const int ch = _whole(w[1]);
    int dbm = 0;
    int dbfs = 0;
    Reading quality = NA;
    std::optional<std::string> antenna;
    if (w.size() >= 12 && digits) {  // Axient Digital
        const int q = _meter(w[3]);
        dbfs = _meter(w[5]) - 120;
        dbm = std::max(_meter(w[9]), _meter(w[11])) - 120;
        if (q <= 5) quality = q;
    } else if (w.size() >= 6 && !digits) {  // ULX-D: antenna indicator, RF, audio
        dbm = _meter(w[4]) - 128;
        dbfs = _meter(w[5]) - 50;
        antenna = upper(w[3]);
    } else if (w.size() >= 6 && digits) {
        dbfs = _meter(w[3]) - 120;
        dbm = _meter(w[5]) - 120;
    } else {
        return;
    }
    if (ch < 1 || !_channel_in_range(device, ch)) return;  // 0 addresses the whole unit
    ChannelCard& card = _card(device, ch);
    card.rf_dbm = dbm;
    card.rf_level = shure_rf_pct(dbm, antenna.value_or(""));
    card.audio_level = _peak_hold(card, audio_pct(dbfs), monotonic_seconds());
    card.q_level = quality;
    if (antenna) card.antenna = antenna;
    card.online = true;
}

// Applies a channel report ("REP {ch} {PROPERTY} {value}..."). Throws when the message does
// not fit or a number that has no fallback is unreadable.
void _apply_channel_report(ShureDevice& device, std::string_view message,
                           const std::vector<std::string_view>& w) {
    if (w.size() < 3) throw std::invalid_argument("report");
    const int ch = _whole(w[1]);
    if (ch < 1 || !_channel_in_range(device, ch)) return;  // 0 addresses the whole unit
    const std::string property = upper(w[2]);
    ChannelCard& card = _card(device, ch);
    const auto value = [&]() -> std::string_view {
        if (w.size() < 4) throw std::invalid_argument("report value");
        return w[3];
    };

    if (property == "CHAN_NAME") {
        card.name = _braced_or_rest(message, w[2]);
    } else if (property == "FREQUENCY") {
        const std::optional<int> khz = _whole_or_none(value());
        card.frequency = Frequency{khz.value_or(0)};  // unreadable: shown as unknown
    } else if (property == "BATT_BARS" || property == "TX_BATT_BARS") {
        card.battery = shure_battery_bars(_whole(value()));
    } else if (property == "BATT_RUN_TIME" || property == "TX_BATT_RUN_TIME" ||
               property == "TX_BATT_MINS") {
        const std::optional<int> minutes = _whole_or_none(value());
        card.battery_runtime = minutes && *minutes < 65533 ? Reading{*minutes} : Reading{NA};
    } else if (property == "BATT_TIME_TO_FULL") {
        if (const std::optional<int> minutes = _whole_or_none(value())) card.time_to_full = minutes;
    } else if (property == "QUAL" || property == "CHAN_QUALITY") {
        const int q = _whole(value());
        card.q_level = q <= 5 ? Reading{q} : Reading{NA};
    } else if (property == "SLOT_STATUS" && w.size() >= 5) {
        const int slot = _whole(w[3], 1, MAX_SLOTS);
        ShureDevice::ChannelWork& work = device.work[ch];
        std::string status = upper(w[4]);
        if (status == "LINKED.ACTIVE") work.active_slot = slot;
        work.slots[slot] = std::move(status);
        _refresh_showlink(card, work);
    } else if (property == "SLOT_SHOWLINK_STATUS" && w.size() >= 5) {
        const int slot = _whole(w[3], 1, MAX_SLOTS);
        ShureDevice::ChannelWork& work = device.work[ch];
        if (const std::optional<int> strength = _whole_or_none(w[4])) {
            work.showlink[slot] = *strength;
        }
        _refresh_showlink(card, work);
    } else if (property == "INT_DET") {
        card.interference = upper(value()) == "DETECTED";
    } else if (property == "RF_MUTE") {
        const bool on_air = upper(value()) != "ON";
        card.iem = true;
        card.on_air = on_air;
        card.rf_level = on_air ? 100 : 0;
    } else if (property == "BATT_DETECTED") {
        card.detected = upper(value());
        if (card.detected == "NO") {
            card.name = "Bay " + std::to_string(ch) + " (Empty)";
            card.battery = NA;
            card.charge_percent = std::optional<int>(0);
            card.charge_status = "Empty";
            card.online = false;
        } else {
            card.name = "Bay " + std::to_string(ch);
            card.online = true;
        }
    } else if (property == "BATT_CHARGE") {
        const int percent = _whole(value());
        card.charge_percent =
            percent >= 0 && percent <= 100 ? std::optional<int>(percent) : std::nullopt;
    } else if (property == "BATT_STATE") {
        card.charge_status = std::string(value());
    } else if (property == "RF_TX_LVL") {
        card.iem = true;
        card.tx_power = std::string(value()) + " mW";
        card.battery = NA;
        card.q_level = NA;
        card.online = true;
    }
}

}  // namespace

std::vector<std::string> parse_stream(std::string& buffer) {
    std::vector<std::string> messages;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t open = buffer.find('<', consumed);
        if (open == std::string::npos) break;
        const std::size_t close = buffer.find('>', open + 1);
        if (close == std::string::npos) break;
        messages.emplace_back(trim(std::string_view(buffer).substr(open + 1, close - open - 1)));
        consumed = close + 1;
    }
    buffer.erase(0, consumed);
    return messages;
}

void ShureClient::_recalculate_num_bays(ShureDevice& device) {
    if (device.num_bays_locked) return;
    device.num_bays = _bays(device.model, device.device_id, 4);
}

void ShureClient::_handle_message(const std::string& ip, std::string_view message) {
    try {
        const std::vector<std::string_view> w = _words(message);
        if (w.empty()) return;
        const std::string kind = upper(w[0]);
        if (kind == "ERR") return;

        const std::scoped_lock hold(lock_);
        const auto it = devices_.find(ip);
        if (it == devices_.end()) return;
        ShureDevice& device = it->second;
        // Only the in-ear transmitters say REPORT instead of REP.
        if (kind == "REPORT" && _generic_model(device.model)) device.model = "P10T";

        if (kind == "SAMPLE") {
            _apply_sample(device, w);
            return;
        }
        if (w.size() < 2) return;
        const std::string parameter = upper(w[1]);
        if (parameter == "DEVICE_ID" || parameter == "DEVICE_NAME") {
            device.device_id = _braced_or_rest(message, w[1]);
            _recalculate_num_bays(device);
        } else if (parameter == "MODEL") {
            std::string model = _braced_or_rest(message, w[1]);
            if (model.empty() || upper(model) == "ERROR") return;
            device.model = std::move(model);
            _recalculate_num_bays(device);
        } else {
            _apply_channel_report(device, message, w);
        }
    } catch (...) {
        dbg("message");  // this message is dropped; the connection carries on
    }
}

}  // namespace qv::backends::shure
