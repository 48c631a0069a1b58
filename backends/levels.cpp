// backends/levels.cpp: the level scales, battery bars and audio peak hold that the backends share.
#include "backends/levels.hpp"

#include <algorithm>
#include <cmath>

namespace qv::backends {

namespace {

// Returns `pct` truncated toward zero and clamped to 0..100; not a number gives 0.
int _trunc_pct(double pct) {
    if (!(pct > 0.0)) return 0;  // also NaN
    if (pct >= 100.0) return 100;
    return static_cast<int>(pct);
}

// Returns `pct` rounded to nearest (halves to even) and clamped to 0..100; not a number gives 0.
int _round_pct(double pct) {
    if (!(pct > 0.0)) return 0;  // also NaN
    if (pct >= 100.0) return 100;
    return static_cast<int>(std::nearbyint(pct));
}

}  // namespace

int _peak_hold(ChannelCard& card, int inst, double now) {
    const double prev = card.audio_level.value_or(0);
    const double last = card._aud_ts.value_or(now);
    const double decayed = prev - AUDIO_DECAY_PER_SEC * std::max(0.0, now - last);
    card._aud_ts = now;
    return static_cast<int>(std::max({static_cast<double>(inst), decayed, 0.0}));
}

int audio_pct(double dbfs) { return _trunc_pct((dbfs + 50.0) * 100.0 / 50.0); }

int shure_rf_pct(double dbm, std::string_view antenna) {
    if (antenna == "XX") return 0;
    return _trunc_pct((dbm - ULXD_RF_MIN_DBM) * 100.0 / (ULXD_RF_MAX_DBM - ULXD_RF_MIN_DBM));
}

int _dbm_to_pct(std::optional<double> dbm) {
    if (!dbm) return 0;
    return _trunc_pct((*dbm - SENN_RF_MIN_DBM) * 100.0 / (SENN_RF_MAX_DBM - SENN_RF_MIN_DBM));
}

int g3_rf_pct(double raw, double rf_max) {
    if (!(rf_max > 0.0)) return 0;  // no calibration point: nothing to scale against
    return _round_pct(raw * 100.0 / rf_max);
}

int rf3k_pct(double raw) {
    if (raw >= 300.0) return 100;
    const double steps = raw > 1.0 ? raw : 1.0;  // the floor; also catches NaN
    return _round_pct(100.0 * std::log10(steps) / std::log10(300.0));
}

Reading shure_battery_bars(int reported) {
    if (reported < 0 || reported > 5) return NA;  // larger values are the unit's "unknown" code
    return reported;
}

Reading gauge_battery_bars(double percent) {
    if (std::isnan(percent)) return NA;
    const double bars = std::nearbyint(percent / 20.0);
    return static_cast<int>(std::clamp(bars, 0.0, 5.0));
}

Reading g3_battery_bars(std::optional<double> percent) {
    if (!percent || std::isnan(*percent)) return NA;
    const double bars = std::min(*percent, 100.0) / 20.0 + 0.5;
    if (bars < 0.0) return 0;  // a negative percent counts as empty
    return static_cast<int>(bars);
}

}  // namespace qv::backends
