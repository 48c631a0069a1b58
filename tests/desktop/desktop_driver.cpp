// tests/desktop/desktop_driver.cpp: Xvfb and the driven desktop program.
#include "tests/desktop/desktop_driver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::fakes {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Polls with WNOHANG so the wait has a limit. Returns the child's exit code, or -1 when a signal
// ended it, when waitpid failed or when time ran out. On timeout the child is killed and reaped,
// so no zombie is left.
int _wait_pid(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Starts the server and learns its display number through a pipe: with -displayfd the server picks
// a free number and writes it there, ended by a newline.
Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        // pipe() sets no close-on-exec flag, so the write end survives the exec and its number can
        // be passed as text.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
                 "-nolisten", "tcp", "-noreset", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Waits up to 15 seconds for each byte. The loop also ends at end of file, which comes when
    // the exec failed and the child exited, since the parent has closed its own write end. The
    // bytes "9", "9", newline give ":99".
    while (::poll(&p, 1, 15000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    // pid_ is -1 when the pipe or the fork failed, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    _wait_pid(pid_, std::chrono::seconds(5));
}

// Two pipes link the processes. Standard output and standard error share the second, so logs and
// replies arrive as one stream.
DesktopProcess::DesktopProcess(Options options) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::dup2(from_child[1], STDERR_FILENO);
        // The child must drop its copy of to_child[1]: while it held one, its standard input would
        // never reach end of file after the parent closes its end.
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        // An inherited DISPLAY or WAYLAND_DISPLAY would open the window in the developer's own
        // session.
        if (options.display.empty()) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", options.display.c_str(), 1);
        }
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("CARDELA_PORT", std::to_string(options.port).c_str(), 1);
        ::setenv("QUORVEL_DATA_DIR", options.data_dir.c_str(), 1);
        ::setenv("APPDATA", options.app_dir.c_str(), 1);
        std::vector<std::string> argv_text = {options.binary.string()};
        argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        // The pointers are taken once argv_text is complete, because growing the vector could move
        // the strings.
        for (std::string& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
}

DesktopProcess::~DesktopProcess() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // wait_exit sets pid_ to -1 after reaping, so a number the system may have reused is not
    // signalled here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// Hands out buffered lines first, even past the deadline, and reads only when no full line is
// left. One read may bring several lines or half of one; the rest stays in buffer_ for the next
// call.
std::optional<std::string> DesktopProcess::_line(Clock::time_point deadline) {
    for (;;) {
        if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the time check above, which decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;  // the process ended
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> DesktopProcess::command(const std::string& line,
                                                   std::chrono::milliseconds limit) {
    const std::string text = line + "\n";
    if (::write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + limit;
    while (std::optional<std::string> got = _line(deadline)) {
        // Replies carry no id: the first "ctl " line read after the write counts as the answer, so
        // "ctl title Demo" returns "title Demo". Other lines are kept in output_.
        if (got->rfind("ctl ", 0) == 0) return got->substr(4);
        output_ += *got + "\n";
    }
    return std::nullopt;
}

int DesktopProcess::wait_exit(std::chrono::milliseconds limit) {
    // Reads what it prints while waiting: a full pipe would hold it up.
    const auto deadline = Clock::now() + limit;
    int code = -1;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (done < 0 || Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        // While the pipe is open and quiet, this 20 ms wait is also the pause between two checks
        // of the process.
        while (std::optional<std::string> got =
                   _line(Clock::now() + std::chrono::milliseconds(20))) {
            output_ += *got + "\n";
        }
    }
    pid_ = -1;
    return code;
}

bool port_answers(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Takes one pass over /proc to map parents to children, then adds up the tree below `pid`. Pages
// shared between processes count once for each.
long resident_kib_with_children(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, long> rss;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        // These zeros stand when a process ends before its status is read, and kib stays 0 for
        // kernel threads, which have no VmRSS line.
        pid_t ppid = 0;
        long kib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
            if (line.rfind("VmRSS:", 0) == 0) kib = std::stol(line.substr(6));
        }
        const pid_t self = std::stoi(name);
        children[ppid].push_back(self);
        rss[self] = kib;
    }
    long total = 0;
    // Walks the tree with a stack. With 100 at 5000 KiB and its children 101 at 3000 and 102 at
    // 2000, the total is 10000. A pid not in the maps adds 0.
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        total += rss[next];
        for (const pid_t child : children[next]) todo.push_back(child);
    }
    return total;
}

}  // namespace qv::fakes
