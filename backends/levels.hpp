// backends/levels.hpp: the level scales, battery bars and audio peak hold that the backends share.
#pragma once

#include <optional>

#include "backends/backend.hpp"

namespace qv::backends {

constexpr double AUDIO_DECAY_PER_SEC = 65.0;  // peak hold falls 65 percentage points a second
constexpr int ULXD_RF_MIN_DBM = -95;          // Shure RF scale: 0 %
constexpr int ULXD_RF_MAX_DBM = -70;          // Shure RF scale: 100 %
constexpr double SENN_RF_MIN_DBM = -100.0;    // SSC RF scale: 0 %
constexpr double SENN_RF_MAX_DBM = -50.0;     // SSC RF scale: 100 %

// Audio peak hold: returns the value to store as the card's audio level for the instant
// value `inst` at monotonic time `now`, and stores `now` in the card's `_aud_ts`. A peak shows
// at once and falls back linearly. The caller holds the backend's lock.
int _peak_hold(ChannelCard& card, int inst, double now);

// Audio percent scale: -50 dBFS or below is 0 %, 0 dBFS is 100 %, 2 % per dB (truncated).
int audio_pct(double dbfs);

// Shure RF scale: -95 dBm is 0 %, -70 dBm is 100 % (truncated, clamped); 0 when the antenna
// indicator is "XX".
int shure_rf_pct(double dbm, std::string_view antenna = {});

// SSC RF scale: -100 dBm is 0 %, -50 dBm is 100 % (truncated, clamped); nothing gives 0.
int _dbm_to_pct(std::optional<double> dbm);

// G3 RF scale: raw / rf_max × 100, rounded half to even, clamped to 0..100.
int g3_rf_pct(double raw, double rf_max);

// 3000-series RF scale: 100 × log10(max(raw, 1)) / log10(300), rounded half to even; 100 from
// raw 300 up.
int rf3k_pct(double raw);

// Shure battery bars: the count when 5 or less, else "N/A" (the unit's "unknown" code).
Reading shure_battery_bars(int reported);

// SSC battery bars: gauge percent / 20, rounded half to even, clamped to 0..5.
Reading gauge_battery_bars(double percent);

// G3 battery bars: percent (capped at 100) / 20 + 0.5, truncated; nothing ("?") gives "N/A".
Reading g3_battery_bars(std::optional<double> percent);

}  // namespace qv::backends
