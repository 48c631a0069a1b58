// platform/sleep_dbus.hpp: the sleep blocker of Linux desktops: the freedesktop screen-saver
// inhibit on the session bus, which holds off idle blanking and the screen saver.
#pragma once

#include <memory>
#include <string>

#include "platform/prevent_sleep.hpp"

namespace qv::platform {

inline constexpr const char* SCREENSAVER_NAME = "org.freedesktop.ScreenSaver";
inline constexpr const char* SCREENSAVER_PATH = "/org/freedesktop/ScreenSaver";
constexpr int SCREENSAVER_CALL_TIMEOUT_MS = 2000;

// Returns a blocker whose start calls Inhibit(app, reason) of org.freedesktop.ScreenSaver on
// the session bus and keeps the cookie and the bus connection (the service releases an inhibit
// whose connection closes), and whose stop calls UnInhibit(cookie). With no session bus, or no
// such service, start reports false and nothing else happens; no bus is ever launched. Start
// and stop block the calling thread for at most SCREENSAVER_CALL_TIMEOUT_MS each; the launcher
// calls them from its main thread. The destructor stops it.
std::unique_ptr<SleepBlocker> screensaver_sleep_blocker(
    std::string app = "Quorvel", std::string reason = std::string(SLEEP_REASON));

}  // namespace qv::platform
