// platform/prevent_sleep.hpp: keeping the display and the system awake while the window is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view SLEEP_REASON = "Ferrowl Wardeny' is monitoring wireless";

// Keeps the display awake while started. Every variant degrades to doing nothing on failure
// and never throws. Started and stopped by the window's main thread.
class SleepBlocker {
public:
    virtual ~SleepBlocker() = default;
    // Starts blocking; returns whether it is now active (a second start changes nothing).
    virtual bool start() = 0;
    // Stops blocking; returns true once it is no longer active.
    virtual bool stop() = 0;
    bool active() const { return active_; }

protected:
    bool active_ = false;
};

// The operating-system calls a blocker needs, so that each variant can be driven by its own
// system's services (or by a test). An empty function counts as "not available".
struct PowerCalls {
    // macOS power assertion: create(type, level, name) gives an assertion id or nothing;
    // release(id) gives true on success.
    std::function<std::optional<std::uint32_t>(std::string_view type, int level,
                                               std::string_view name)>
        create_assertion;
    std::function<bool(std::uint32_t id)> release_assertion;
    // Windows thread execution state: set(flags) throws or returns.
    std::function<void(std::uint32_t flags)> set_execution_state;
};

// Windows execution-state flags.
constexpr std::uint32_t ES_CONTINUOUS = 0x80000000u;
constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;
constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002u;

// The macOS variant: an "PreventUserIdleDisplaySleep" assertion at level 255.
std::unique_ptr<SleepBlocker> mac_sleep_blocker(std::string reason, PowerCalls calls);
// The Windows variant: the continuous, system- and display-required execution state.
std::unique_ptr<SleepBlocker> windows_sleep_blocker(PowerCalls calls);
// Any other system: start and stop report false and it never becomes active.
std::unique_ptr<SleepBlocker> inert_sleep_blocker();

// Returns the variant this library can offer for the running system (inert here; on Linux the
// window uses screensaver_sleep_blocker of platform/sleep_dbus.hpp). Stops when destroyed.
std::unique_ptr<SleepBlocker> make_sleep_blocker(std::string reason = std::string(SLEEP_REASON));

}  // namespace qv::platform
