// backends/shure/models.cpp: what a unit's model name tells the backend: hidden, guessed,
// Shure-like, charger, its kind, and how many channels or bays it has.
#include <algorithm>
#include <array>
#include <cctype>

#include "backends/shure/shure_client.hpp"
#include "backends/shure/shure_internal.hpp"
#include "base/text.hpp"

namespace qv::backends::shure {

namespace {

// Matched anywhere inside the upper-cased model, so entries have to be upper case, and each also
// hides longer names that hold it: "ad610-x" is hidden through AD610.
constexpr std::array<std::string_view, 7> HIDDEN_MODELS = {
    "ADTQ", "ADTD", "AD8C", "AD610", "ADXR", "SBC441", "SOFTWARE_UPDATE_UTILITY"};
// Model beginnings that mark Shure gear on their own (compared upper-cased).
constexpr std::array<std::string_view, 15> SHURE_STARTS = {"SHURE", "ULX",  "QLX", "SLX", "BLX",
                                                           "GLX",   "ADX",  "AXT", "U4",  "PSM",
                                                           "SBC",   "SBRC", "MXW", "ANI", "MXA"};

}  // namespace

bool _hidden_model(std::string_view model) {
    const std::string up = upper(model);
    return std::any_of(HIDDEN_MODELS.begin(), HIDDEN_MODELS.end(),
                       [&](std::string_view hidden) { return _contains(up, hidden); });
}

bool _placeholder_name(std::string_view text) { return _one_of(trim(text), PLACEHOLDER_NAMES); }

// Unlike _placeholder_name, this compares the text untrimmed and also counts MODEL_SWEEP_DEFAULT,
// which read_check_reply fills in when a reply names no model. _handle_message puts P10T only in
// place of such a model.
bool _generic_model(std::string_view model) {
    return _one_of(model, PLACEHOLDER_NAMES) || model == MODEL_SWEEP_DEFAULT;
}

bool _looks_shure(std::string_view model) {
    const std::string up = upper(trim(model));
    auto digit_at = [&](std::size_t i) {
        return i < up.size() && std::isdigit(static_cast<unsigned char>(up[i]));
    };
    for (std::string_view start : SHURE_STARTS) {
        if (up.starts_with(start)) return true;
    }
    // Two letters alone would also fit ordinary words, so a digit has to follow: AD4Q passes,
    // ADMIN does not.
    if ((up.starts_with("AD") || up.starts_with("UR") || up.starts_with("SB")) && digit_at(2)) {
        return true;
    }
    if (up.starts_with("P") && digit_at(1)) {  // P10T, P9RA: P, digits, then T or R
        std::size_t i = 1;
        while (digit_at(i)) ++i;
        // For P10T the loop stops at i = 3, on the T; a bare P10 ends there and is refused by the
        // size check.
        return i < up.size() && (up[i] == 'T' || up[i] == 'R');
    }
    return false;
}

bool _charger_model(std::string_view model) {
    return _contains(model, "SBC") || _contains(model, "SBRC") ||
           _contains(upper(model), "CHARGER");
}

// `plain` is the answer for an SBC220 or SBC250 whose ID names no size: 4 from
// _recalculate_num_bays, 2 from read_check_reply. An ID holding 3UP gives 6. Models other than the
// SBC ones tested here get DEFAULT_BAYS, chargers or not.
int _bays(std::string_view model, std::string_view device_id, int plain) {
    const std::string up_model = upper(model);
    const std::string up_id = upper(device_id);
    if (_contains(up_model, "SBC220") || _contains(up_model, "SBC250")) {
        if (_contains(up_id, "2UP")) return 4;
        if (_contains(up_id, "3UP")) return 6;
        if (_contains(up_id, "4UP")) return 8;
        return plain;
    }
    if (_contains(up_model, "SBC450")) return 4;
    return DEFAULT_BAYS;
}

Kind _kind(std::string_view model) {
    if (_charger_model(model)) return Kind::Charger;
    // The marks may stand anywhere in the name; a model with none of them, an empty one included,
    // counts as a Receiver.
    for (std::string_view mark : {"P10", "PSM1000", "ADTQ", "ADTD"}) {
        if (model.find(mark) != std::string_view::npos) return Kind::Transmitter;
    }
    return Kind::Receiver;
}

// The limit follows the current model, so it can move when a MODEL message changes it;
// _channel_in_range refuses channels above it before a card is made.
int _max_channel(std::string_view model) {
    switch (_kind(model)) {
        case Kind::Charger:
            return MAX_BAYS;
        case Kind::Transmitter:
            return MAX_IEM_CHANNELS;
        case Kind::Receiver:
            break;
    }
    return MAX_RECEIVER_CHANNELS;
}

}  // namespace qv::backends::shure
