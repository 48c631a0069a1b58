// platform/osnotify.hpp: native OS notifications for alerts, and the texts each system's
// notification route is driven with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The application user-model identifier notifications are shown under on Windows.
inline constexpr std::string_view AUMID = "Brindlework.Quorvel.app";
constexpr std::size_t NOTIFY_TITLE_MAX_CHARS = 200;
constexpr std::size_t NOTIFY_BODY_MAX_CHARS = 200;      // Windows and notify-send
constexpr std::size_t MAC_NOTIFY_BODY_MAX_CHARS = 400;  // macOS
constexpr int NOTIFY_TIMEOUT_MS = 8000;                 // a notification tool gets this long

// Remembers the icon file shown with notifications (set once at start).
void set_icon(const std::filesystem::path& icon);

// Shows a native notification on a short-lived thread of its own and returns at once. Never
// fails the caller: a missing tool, an error or a time-out only means nothing is shown. Safe
// from any thread.
void notify(std::string title, std::string body = {});

// Shows the notification on the calling thread (blocks up to NOTIFY_TIMEOUT_MS): on this
// system through "notify-send" with the title and body as plain arguments, each cut to 200
// characters. Never throws.
void _notify_now(const std::string& title, const std::string& body) noexcept;

// Returns the arguments "notify-send" is run with.
std::vector<std::string> _notify_send_argv(std::string_view title, std::string_view body);

// True when `path`, resolved, lies inside the system's temporary folder (compared
// lower-cased). An empty path is not temporary.
bool _is_temp(const std::filesystem::path& path);

// --- Windows toasts --------------------------------------------------------------------------

// Returns `text` cut to 200 characters with &, <, > and " written as XML entities.
std::string _toast_text(std::string_view text);

// Returns the file URL of an absolute path ("file:///C:/Users/x/Quorvel_toast.png").
std::string _file_url(std::string_view path);

// Returns the toast XML: a generic binding with the title and body texts and, when `icon_url`
// is not empty, the app-logo image.
std::string _toast_xml(std::string_view title, std::string_view body, std::string_view icon_url);

// Returns the PowerShell script that shows `toast_xml` through the notifier of AUMID.
std::string _toast_script(std::string_view toast_xml);

// Returns the script as PowerShell's -EncodedCommand wants it: UTF-16LE, then Base64.
std::string _encoded_command(std::string_view script);

// Returns the "powershell" command line that runs the encoded script, hidden.
std::vector<std::string> _powershell_argv(std::string_view script);

// The per-user registration that makes toasts show under the app's name and icon.
struct ToastRegistration {
    std::string key;           // under the current user's registry hive
    std::string display_name;  // value "DisplayName"
    std::string icon_uri;      // value "IconUri"; empty when there is no icon file
};

// Returns the registration to write for `icon`, or nothing when the icon lies in the temporary
// folder (a test artefact must never reach the shared per-user key).
std::optional<ToastRegistration> _toast_registration(const std::filesystem::path& icon);

// Returns the "reg add" command lines that write a registration.
std::vector<std::vector<std::string>> _reg_add_argvs(const ToastRegistration& registration);

// --- macOS -----------------------------------------------------------------------------------

// Returns the AppleScript that shows the notification: the body cut to 400 characters and the
// title to 200, both with backslashes and double quotes escaped.
std::string _applescript(std::string_view title, std::string_view body);

// Returns the "osascript" command line of the fallback route.
std::vector<std::string> _osascript_argv(std::string_view title, std::string_view body);

}  // namespace qv::platform
