// platform/sleep_dbus.cpp: the screen-saver inhibit over GDBus.
#include "platform/sleep_dbus.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace qv::platform {
namespace {

// True when a session bus can be reached without launching one: its address is given, or the
// per-user bus socket exists.
bool _session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

class ScreenSaverBlocker final : public SleepBlocker {
public:
    ScreenSaverBlocker(std::string app, std::string reason)
        : app_(std::move(app)), reason_(std::move(reason)) {}
    ~ScreenSaverBlocker() override { stop(); }

    bool start() override {
        if (active_ || !_session_bus_known()) return active_;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, SCREENSAVER_NAME, SCREENSAVER_PATH, SCREENSAVER_NAME, "Inhibit",
            g_variant_new("(ss)", app_.c_str(), reason_.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, SCREENSAVER_CALL_TIMEOUT_MS, nullptr, &error);
        if (reply == nullptr) {  // no screen saver on this desktop: nothing to hold
            g_clear_error(&error);
            g_object_unref(bus);
            return false;
        }
        g_variant_get(reply, "(u)", &cookie_);
        g_variant_unref(reply);
        bus_ = bus;  // kept: the inhibit lasts as long as this connection
        active_ = true;
        return true;
    }

    bool stop() override {
        if (!active_) return true;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, SCREENSAVER_NAME, SCREENSAVER_PATH, SCREENSAVER_NAME, "UnInhibit",
            g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            SCREENSAVER_CALL_TIMEOUT_MS, nullptr, &error);
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&error);  // a service that went away has released it already
        g_object_unref(bus_);
        bus_ = nullptr;
        active_ = false;
        return true;
    }

private:
    std::string app_;
    std::string reason_;
    GDBusConnection* bus_ = nullptr;  // held while active
    guint32 cookie_ = 0;
};

}  // namespace

std::unique_ptr<SleepBlocker> screensaver_sleep_blocker(std::string app, std::string reason) {
    return std::make_unique<ScreenSaverBlocker>(std::move(app), std::move(reason));
}

}  // namespace qv::platform
