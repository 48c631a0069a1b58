// platform/prevent_sleep.cpp: the three sleep-blocker variants.
#include "platform/prevent_sleep.hpp"

#include "base/dbglog.hpp"

namespace qv::platform {
namespace {

class MacBlocker final : public SleepBlocker {
public:
    MacBlocker(std::string reason, PowerCalls calls)
        : reason_(std::move(reason)), calls_(std::move(calls)) {}
    ~MacBlocker() override { stop(); }

    bool start() override {
        if (active_ || !calls_.create_assertion) return active_;
        try {
            id_ = calls_.create_assertion("PreventUserIdleDisplaySleep", 255, reason_);
            active_ = id_.has_value();
        } catch (...) {
            dbg("sleep start");
        }
        return active_;
    }
    bool stop() override {
        if (active_ && id_ && calls_.release_assertion) {
            try {
                calls_.release_assertion(*id_);
            } catch (...) {
                dbg("sleep stop");
            }
        }
        id_.reset();
        active_ = false;
        return true;
    }

private:
    std::string reason_;
    PowerCalls calls_;
    std::optional<std::uint32_t> id_;
};

class WindowsBlocker final : public SleepBlocker {
public:
    explicit WindowsBlocker(PowerCalls calls) : calls_(std::move(calls)) {}
    ~WindowsBlocker() override { stop(); }

    bool start() override {
        if (!calls_.set_execution_state) return active_;
        try {
            calls_.set_execution_state(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
            active_ = true;
        } catch (...) {
            dbg("sleep start");
        }
        return active_;
    }
    bool stop() override {
        if (calls_.set_execution_state) {
            try {
                calls_.set_execution_state(ES_CONTINUOUS);
            } catch (...) {
                dbg("sleep stop");
            }
        }
        active_ = false;
        return true;
    }

private:
    PowerCalls calls_;
};

class InertBlocker final : public SleepBlocker {
public:
    bool start() override { return false; }
    bool stop() override { return false; }
};

}  // namespace

std::unique_ptr<SleepBlocker> mac_sleep_blocker(std::string reason, PowerCalls calls) {
    return std::make_unique<MacBlocker>(std::move(reason), std::move(calls));
}

std::unique_ptr<SleepBlocker> windows_sleep_blocker(PowerCalls calls) {
    return std::make_unique<WindowsBlocker>(std::move(calls));
}

std::unique_ptr<SleepBlocker> inert_sleep_blocker() { return std::make_unique<InertBlocker>(); }

std::unique_ptr<SleepBlocker> make_sleep_blocker(std::string reason) {
    // The shims hold no desktop-bus client, so the blocker made here is inert; the desktop
    // window takes the screen-saver inhibit of platform/sleep_dbus.hpp instead. The macOS and
    // Windows variants are handed their system's calls by the window on those systems, and
    // their destructors stop them at exit.
    (void)reason;
    return inert_sleep_blocker();
}

}  // namespace qv::platform
