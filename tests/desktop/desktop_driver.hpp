// tests/desktop/desktop_driver.hpp: a display of the test's own (Xvfb) and the real
// quorvel-desktop driven through its line commands, for the window tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::fakes {

// An Xvfb server on a display number it picks itself. Killed by its pid when destroyed.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<n>", or "" when Xvfb could not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// quorvel-desktop-driven in a child process: commands go to its
// standard input, its "ctl ..." lines are the replies. Killed (SIGKILL) when destroyed.
class DesktopProcess {
public:
    struct Options {
        std::filesystem::path binary;
        std::string display;  // DISPLAY; "" for none
        unsigned short port = 0;
        std::filesystem::path data_dir;  // QUORVEL_DATA_DIR
        std::filesystem::path app_dir;   // APPDATA: crash.log, window.json
        std::vector<std::string> args = {"--demo"};
    };
    explicit DesktopProcess(Options options);
    ~DesktopProcess();
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Sends one command and returns its reply without the "ctl " prefix, or nothing when none
    // came within `limit`.
    std::optional<std::string> command(const std::string& line,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the exit; returns the exit code, or -1 when killed or still running after
    // `limit` (then it is killed).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Everything the process printed that was not a reply.
    const std::string& output() const { return output_; }

private:
    std::optional<std::string> _line(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::string output_;
};

// True when a TCP connection to 127.0.0.1:`port` succeeds now.
bool port_answers(unsigned short port);

// Returns the resident memory in KiB of `pid` and of every process below it.
long resident_kib_with_children(pid_t pid);

}  // namespace qv::fakes
