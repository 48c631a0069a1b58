// platform/osnotify.cpp: the notification thread and each system's notification route.
#include "platform/osnotify.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/dbglog.hpp"
#include "base/text.hpp"
#include "platform/run.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// Shows desktop notifications by running a command of the operating system, without making the
// caller wait or see an error. notify hands the texts to a detached thread, where _notify_now
// picks the route for the platform, and small builders produce the argument lists. On Windows the
// text passes through _toast_xml, _toast_script and _powershell_argv in turn. The icon path is the
// state shared between threads, guarded by its lock. set_icon has to run before the first Windows
// notification for the registration to include the icon, since that is tried only once.
std::mutex icon_lock_;
// Guarded by icon_lock_.
fs::path icon_;

// Returns `text` with `escaped` characters preceded by a backslash.
std::string _backslashed(std::string_view text, std::string_view escaped) {
    // One pass over the input, so added backslashes are not escaped again. The escaped set must
    // include the backslash itself, or one in the text would join up with the character after it.
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (escaped.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

void _run_quietly(const std::vector<std::string>& argv) {
    (void)platform::run_command(argv, std::chrono::milliseconds(NOTIFY_TIMEOUT_MS));
}

#if defined(_WIN32)
// Set before the first try, so a failed registration is not retried.
std::atomic<bool> registered_{false};

// Returns a copy, so the lock is not held while files are checked and commands run.
fs::path _icon() {
    const std::scoped_lock hold(icon_lock_);
    return icon_;
}

void _windows_notify(const std::string& title, const std::string& body) {
    const fs::path icon = _icon();
    // The exchange reads and sets the flag in one step, so when two notifications start together
    // only one of them registers.
    if (!registered_.exchange(true)) {
        if (const std::optional<ToastRegistration> registration = _toast_registration(icon)) {
            for (const auto& argv : _reg_add_argvs(*registration)) _run_quietly(argv);
        }
    }
    std::error_code ec;
    // A missing or temporary icon is left out of the toast, which is then shown with text only.
    const bool show_icon = !icon.empty() && fs::exists(icon, ec) && !_is_temp(icon);
    const std::string xml =
        _toast_xml(title, body, show_icon ? _file_url(icon.string()) : std::string());
    _run_quietly(_powershell_argv(_toast_script(xml)));
}
#endif

}  // namespace

void set_icon(const fs::path& icon) {
    const std::scoped_lock hold(icon_lock_);
    icon_ = icon;
}

void notify(std::string title, std::string body) {
    try {
        // The thread owns its strings, because it is detached and may outlive the caller's.
        std::thread([title = std::move(title), body = std::move(body)] {
            _notify_now(title, body);
        }).detach();
    } catch (...) {
        dbg("osnotify");  // no thread to show it on: the alert is lost, the caller goes on
    }
}

// This is the body of a detached thread, where an escaping exception would end the whole program;
// hence the catch-all.
void _notify_now(const std::string& title, const std::string& body) noexcept {
    try {
#if defined(_WIN32)
        _windows_notify(title, body);
#elif defined(__APPLE__)
        _run_quietly(_osascript_argv(title, body));
#else
        _run_quietly(_notify_send_argv(title, body));
#endif
    } catch (...) {
        dbg("osnotify");
    }
}

std::vector<std::string> _notify_send_argv(std::string_view title, std::string_view body) {
    return {"notify-send", cut_chars(utf8_fix(title), NOTIFY_TITLE_MAX_CHARS),
            cut_chars(utf8_fix(body), NOTIFY_BODY_MAX_CHARS)};
}

bool _is_temp(const fs::path& path) {
    // An empty path is not temporary, which lets _toast_registration go on and register the name
    // without an icon.
    if (path.empty()) return false;
    std::error_code ec;
    // Both paths are resolved before the comparison, so different spellings of one folder compare
    // alike. Letter case is ignored as well.
    const fs::path resolved = fs::weakly_canonical(path, ec);
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
    if (ec) return false;
    return lower(resolved.string()).starts_with(lower(temp.string()));
}

std::string _toast_text(std::string_view text) {
    // Cut before escaping, so the limit counts characters of the text and cannot split an entity
    // such as "&amp;".
    const std::string cut = cut_chars(utf8_fix(text), NOTIFY_TITLE_MAX_CHARS);
    std::string out;
    out.reserve(cut.size() + 16);
    for (const char c : cut) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string _file_url(std::string_view path) {
    std::string url = "file://";
    if (path.empty() || (path.front() != '/' && path.front() != '\\')) url += '/';
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return url + percent_encode(slashed, "/:");
}

std::string _toast_xml(std::string_view title, std::string_view body, std::string_view icon_url) {
    std::string xml = "<toast><visual><binding template=\"ToastGeneric\"><text>";
    xml += _toast_text(title);
    xml += "</text><text>";
    xml += _toast_text(body);
    xml += "</text>";
    if (!icon_url.empty()) {
        xml += "<image placement=\"appLogoOverride\" src=\"";
        xml += _toast_text(icon_url);
        xml += "\"/>";
    }
    xml += "</binding></visual></toast>";
    return xml;
}

std::string _toast_script(std::string_view toast_xml) {
    // _toast_text leaves apostrophes alone, so they must be doubled here; a title such as "Bob's"
    // would otherwise end the literal early and break the script.
    std::string quoted;
    for (const char c : toast_xml) {
        quoted += c;
        if (c == '\'') quoted += '\'';  // doubled inside a single-quoted PowerShell literal
    }
    // The two bracketed lines load the Windows Runtime types, so they have to come before the
    // lines that create objects from them.
    std::string script =
        "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
        "ContentType = WindowsRuntime] > $null\n"
        "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
        "ContentType = WindowsRuntime] > $null\n"
        "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
        "$xml.LoadXml('";
    script += quoted;
    script +=
        "')\n"
        "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n"
        "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('";
    // Must be the same identifier that _toast_registration writes to the registry, since Windows
    // uses it to look up the name and icon to show.
    script += AUMID;
    script += "').Show($toast)\n";
    return script;
}

std::string _encoded_command(std::string_view script) {
    std::u16string wide;
    for_each_char(utf8_fix(script), [&](char32_t cp) {
        if (cp >= 0x10000) {  // a surrogate pair
            // U+1F600 less 0x10000 is 0xF600; its top bits give 0xD800 + 0x3D = 0xD83D and its low
            // ten bits 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            wide += static_cast<char16_t>(0xD800 + (cp >> 10));
            wide += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            wide += static_cast<char16_t>(cp);
        }
        return true;
    });
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    for (const char16_t unit : wide) {
        // Low byte first, as PowerShell expects Base64 of little-endian UTF-16: "A" becomes the
        // bytes 41 00.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    // Base64 needs four characters for each started group of three bytes, and EVP_EncodeBlock also
    // writes a closing zero. Four bytes need 4 * 2 + 1 = 9.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned length leaves out the closing zero, so this trims it from the string.
    encoded.resize(static_cast<std::size_t>(n));
    return encoded;
}

std::vector<std::string> _powershell_argv(std::string_view script) {
    // Encoding the script leaves no quotes, spaces or line breaks that the command line could
    // misread.
    return {"powershell", "-NoProfile",      "-NonInteractive",       "-WindowStyle",
            "Hidden",     "-EncodedCommand", _encoded_command(script)};
}

std::optional<ToastRegistration> _toast_registration(const fs::path& icon) {
    // Registry entries outlast the run while a temporary file may not, so nothing is registered
    // for a temporary icon, not even the name.
    if (_is_temp(icon)) return std::nullopt;
    ToastRegistration registration{
        .key = "Software\\Classes\\AppUserModelId\\" + std::string(AUMID),
        .display_name = "Quorvel",
    };
    std::error_code ec;
    // When the file does not exist icon_uri stays empty, and _reg_add_argvs then leaves out the
    // IconUri command.
    if (!icon.empty() && fs::exists(icon, ec)) registration.icon_uri = icon.string();
    return registration;
}

std::vector<std::vector<std::string>> _reg_add_argvs(const ToastRegistration& registration) {
    // The current user's hive can be written without administrator rights. The "/f" in the
    // commands overwrites an existing value without a question, which nobody would be there to
    // answer.
    const std::string key = "HKCU\\" + registration.key;
    std::vector<std::vector<std::string>> argvs = {{"reg", "add", key, "/v", "DisplayName", "/t",
                                                    "REG_SZ", "/d", registration.display_name,
                                                    "/f"}};
    if (!registration.icon_uri.empty()) {
        argvs.push_back({"reg", "add", key, "/v", "IconUri", "/t", "REG_SZ", "/d",
                         registration.icon_uri, "/f"});
    }
    return argvs;
}

std::string _applescript(std::string_view title, std::string_view body) {
    // Cut before escaping, so a backslash is never parted from the character it protects. The body
    // has its own limit on macOS.
    const std::string t = cut_chars(utf8_fix(title), NOTIFY_TITLE_MAX_CHARS);
    const std::string b = cut_chars(utf8_fix(body), MAC_NOTIFY_BODY_MAX_CHARS);
    // Quotes and backslashes are escaped so the text stays inside its AppleScript string: say "hi"
    // becomes say \"hi\".
    return "display notification \"" + _backslashed(b, "\\\"") + "\" with title \"" +
           _backslashed(t, "\\\"") + "\"";
}

std::vector<std::string> _osascript_argv(std::string_view title, std::string_view body) {
    return {"osascript", "-e", _applescript(title, body)};
}

}  // namespace qv::platform
