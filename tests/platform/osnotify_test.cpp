// tests/desktop/osnotify_test.cpp: what each system's notification route is given, for hostile
// channel names; the stand-in notify-send records exactly the arguments it receives.
#include "platform/osnotify.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/prevent_sleep.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Holds characters that are special to a shell, to XML or to AppleScript, plus a line break, so a
// route that quotes too little changes the text and fails its comparison.
const std::string HOSTILE = "Lead \"Vox\" & <co>\nline two 'quoted' \\ back";

// Puts a "notify-send" first on PATH that writes each argument it gets, NUL-terminated.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null for an unset variable, and a std::string must not be built from null,
        // so an empty string stands in.
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        // The shell's printf repeats its format for each argument, so two arguments give two
        // NUL-ended records. The > empties argv on each run, so the file holds the last call
        // alone. NUL is the separator because an argument may contain a line break but never a
        // NUL.
        fakes::write_file(dir_ / "notify-send", "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" +
                                                    (dir_ / "argv").string() + "\"\n");
        fs::permissions(dir_ / "notify-send", fs::perms::owner_all);
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // PATH belongs to the whole process, so later tests would otherwise search a directory that is
    // gone once dir_ is destroyed.
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Cuts the record at each NUL: "a", NUL, "b", NUL gives {"a", "b"}, and a lone NUL gives one
    // empty argument. Bytes after the last NUL are dropped.
    std::vector<std::string> recorded() const {
        const std::string raw = fakes::read_file(dir_ / "argv");
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\0') continue;
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
        return args;
    }

    fakes::TempDir dir_;
    std::string old_path_;
};

TEST_F(StandIn, NotifySendGetsTitleAndBodyAsPlainArgumentsCutTo200) {
    // The record is read straight after the call, so _notify_now has to wait until the tool has
    // finished.
    _notify_now("Quorvel", HOSTILE + ": low battery");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"Quorvel", HOSTILE + ": low battery"}));

    const std::string long_name(300, 'n');
    // The accented letter takes two bytes but counts as one character: it and 199 of the n's make
    // 200 characters in 201 bytes. A cut at 200 bytes would leave 198 n's.
    _notify_now(long_name, "\xC3\xA9" + long_name);  // cut by characters, not bytes
    EXPECT_EQ(recorded(), (std::vector<std::string>{std::string(200, 'n'),
                                                    "\xC3\xA9" + std::string(199, 'n')}));
}

TEST(OsNotify, MissingToolIsSilent) {
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "";
    // An empty directory as the whole of PATH hides a real notify-send that the machine may have.
    fakes::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    _notify_now("Quorvel", "Vox: low RF");  // nothing to run: returns, never throws
    notify("Quorvel", "Vox: low RF");
    ::setenv("PATH", old_path.c_str(), 1);
}

// Turns the base64 of UTF-16LE text back into ASCII. The input must be valid base64 with its
// padding.
std::string _decode_utf16le_base64(const std::string& encoded) {
    std::string bytes(encoded.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the
    // padding is taken off here: "YQA=" gives 3 - 1 = 2 bytes, 61 00.
    bytes.resize(static_cast<std::size_t>(n) - (encoded.ends_with("==")  ? 2
                                                : encoded.ends_with("=") ? 1
                                                                         : 0));
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first. Going through unsigned char keeps a byte of 0x80 or more from
        // being sign-extended into the upper bits.
        const unsigned unit =
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        EXPECT_LT(unit, 0x80u) << "the script here is ASCII";
        text += static_cast<char>(unit);
    }
    return text;
}

TEST(Toast, XmlEscapesAndCutsTheTexts) {
    // The ampersands of the entities are not escaped again, so & has to be replaced before the
    // other characters.
    EXPECT_EQ(_toast_text("A & B <c> \"d\""), "A &amp; B &lt;c&gt; &quot;d&quot;");
    EXPECT_EQ(_toast_text(std::string(300, 'x')), std::string(200, 'x'));
    // An empty icon address leaves the image element out altogether.
    EXPECT_EQ(_toast_xml("Quorvel", "Rock & Roll: low RF", ""),
              "<toast><visual><binding template=\"ToastGeneric\"><text>Quorvel</text>"
              "<text>Rock &amp; Roll: low RF</text></binding></visual></toast>");
    EXPECT_EQ(_toast_xml("Q", "b", "file:///C:/Users/x/Quorvel_toast.png"),
              "<toast><visual><binding template=\"ToastGeneric\"><text>Q</text><text>b</text>"
              "<image placement=\"appLogoOverride\" src=\"file:///C:/Users/x/Quorvel_toast.png\"/>"
              "</binding></visual></toast>");
    // A drive path needs a slash added before its letter, while a path that starts with a slash
    // brings its own; both end up with three after "file:".
    EXPECT_EQ(_file_url("C:\\Users\\Jo Doe\\Quorvel_toast.png"),
              "file:///C:/Users/Jo%20Doe/Quorvel_toast.png");
    EXPECT_EQ(_file_url("/home/jo/icon.png"), "file:///home/jo/icon.png");
}

TEST(Toast, ScriptQuotesTheXmlAndTravelsEncoded) {
    const std::string xml = _toast_xml("Quorvel", "Jo's mic: low RF", "");
    const std::string script = _toast_script(xml);
    EXPECT_NE(script.find("LoadXml('<toast>"), std::string::npos);
    // Inside a single-quoted PowerShell string an apostrophe is written twice; a single one would
    // end the string early.
    EXPECT_NE(script.find("Jo''s mic"), std::string::npos);
    EXPECT_NE(script.find("CreateToastNotifier('Brindlework.Quorvel.app').Show($toast)"),
              std::string::npos);
    const std::vector<std::string> argv = _powershell_argv(script);
    // An ASSERT, because the lines below take the last element and the range before it.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.end() - 1)),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive",
                                        "-WindowStyle", "Hidden", "-EncodedCommand"}));
    EXPECT_EQ(_decode_utf16le_base64(argv.back()), script);
    EXPECT_EQ(_encoded_command("a"), "YQA=");  // "a" in UTF-16LE is 61 00
}

TEST(Toast, RegistrationNeverNamesATemporaryIcon) {
    fakes::TempDir temp;
    fakes::write_file(temp / "Quorvel_toast.png", "png");
    EXPECT_TRUE(_is_temp(temp / "Quorvel_toast.png"));
    // The file exists, so it is its place in a temporary directory that prevents the registration.
    EXPECT_FALSE(_toast_registration(temp / "Quorvel_toast.png").has_value());
    EXPECT_FALSE(_is_temp(""));

    // A missing icon outside the temporary directory does not prevent registration; it leaves the
    // icon address empty.
    const std::optional<ToastRegistration> plain = _toast_registration("/opt/quorvel/none.png");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->key, "Software\\Classes\\AppUserModelId\\Brindlework.Quorvel.app");
    EXPECT_EQ(plain->display_name, "Quorvel");
    EXPECT_EQ(plain->icon_uri, "");  // the file does not exist
    EXPECT_EQ(_reg_add_argvs(*plain).size(), 1u);
}

TEST(MacNotification, AppleScriptEscapesAndCuts) {
    EXPECT_EQ(_applescript("Quorvel", HOSTILE),
              "display notification \"Lead \\\"Vox\\\" & <co>\nline two 'quoted' \\\\ back\" "
              "with title \"Quorvel\"");
    const std::string script = _applescript(std::string(300, 't'), std::string(500, 'b'));
    // The quotes on both sides pin the length: 401 b's would not match. The body is cut at 400
    // characters and the title at 200.
    EXPECT_NE(script.find("\"" + std::string(400, 'b') + "\""), std::string::npos);
    EXPECT_NE(script.find("\"" + std::string(200, 't') + "\""), std::string::npos);
    EXPECT_EQ(_osascript_argv("T", "B"),
              (std::vector<std::string>{"osascript", "-e",
                                        "display notification \"B\" with title \"T\""}));
}

TEST(SleepBlocker, EachVariantDrivesItsSystemsCalls) {
    // The callbacks below hold references to this list, so it is declared before the blocker that
    // calls them.
    std::vector<std::string> calls;
    PowerCalls mac{
        .create_assertion =
            [&](std::string_view type, int level, std::string_view name) {
                calls.push_back(std::string(type) + " " + std::to_string(level) + " " +
                                std::string(name));
                // The fixed id shows up again in "release 7", which proves that stop releases the
                // assertion that start was given.
                return std::optional<std::uint32_t>(7);
            },
        .release_assertion =
            [&](std::uint32_t id) {
                calls.push_back("release " + std::to_string(id));
                return true;
            },
    };
    auto blocker = mac_sleep_blocker("monitoring", mac);
    EXPECT_TRUE(blocker->start());
    EXPECT_TRUE(blocker->start());  // already active: no second assertion
    EXPECT_TRUE(blocker->stop());
    EXPECT_FALSE(blocker->active());
    EXPECT_EQ(calls, (std::vector<std::string>{"PreventUserIdleDisplaySleep 255 monitoring",
                                               "release 7"}));

    std::vector<std::uint32_t> states;
    auto windows = windows_sleep_blocker(
        {.set_execution_state = [&](std::uint32_t flags) { states.push_back(flags); }});
    EXPECT_TRUE(windows->start());
    EXPECT_TRUE(windows->stop());
    // One call for start and one for stop; the second value is the first without its two low bits.
    EXPECT_EQ(states, (std::vector<std::uint32_t>{0x80000003u, 0x80000000u}));

    auto failing = windows_sleep_blocker(
        {.set_execution_state = [](std::uint32_t) { throw std::runtime_error("denied"); }});
    // An exception from the system call comes back as false and does not leave start.
    EXPECT_FALSE(failing->start());

    auto here = make_sleep_blocker();
    // On the system these tests run on, the blocker is expected not to start, so stop has nothing
    // to end and returns false as well.
    EXPECT_FALSE(here->start());
    EXPECT_FALSE(here->active());
    EXPECT_FALSE(here->stop());
}

}  // namespace
}  // namespace qv::platform
