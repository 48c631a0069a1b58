// tests/fakes/shure_sim.cpp: starting and driving the simulator.
#include "tests/fakes/shure_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#ifndef QV_SHURE_SIM
#error "QV_SHURE_SIM names the simulator executable"
#endif

namespace qv::fakes {
namespace {

// Reads one line from `fd`, waiting at most `limit`; "" on time-out or end.
std::string _read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    // The deadline covers the whole line, not each byte. The 100 ms poll slices bring the loop
    // back to check it, also when nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        // Reads byte by byte because no buffer outlives the call: whatever follows the newline
        // stays in the pipe or socket for the next call.
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

}  // namespace

ShureSim::ShureSim() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Ends with the test process, even one a sanitizer stops: a simulator left running
        // would hold the test's output open and keep ctest waiting.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // A blocked signal mask survives both fork and exec, so the child clears what it inherited
        // from the test.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(QV_SHURE_SIM, QV_SHURE_SIM, "--control-port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a read here sees the end once the child is gone.
    out_fd_ = out[0];
    int port = 0;
    // Port 0 lets the simulator choose, so its port is looked for in the first four lines:
    // "control-port 40123" minus its 13-character prefix gives 40123.
    for (int i = 0; i < 4 && port == 0; ++i) {
        const std::string line = _read_line(out_fd_, std::chrono::seconds(10));
        if (line.starts_with("control-port ")) port = std::stoi(line.substr(13));
    }
    if (port == 0) throw std::runtime_error("the simulator did not say its control port");
    while (_read_line(out_fd_, std::chrono::seconds(10)) != "ready") {
    }
    control_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot reach the simulator's control port");
    }
}

ShureSim::~ShureSim() {
    if (control_fd_ >= 0) {
        const std::string quit = "quit\n";
        (void)::write(control_fd_, quit.data(), quit.size());
        ::close(control_fd_);
    }
    if (pid_ > 0) {
        // Gives the child about a second (50 times 20 ms) to obey "quit". Setting pid_ to -1 once
        // it is reaped keeps the kill below from hitting a reused process id.
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Closed last: a simulator still printing while it quits would otherwise get SIGPIPE.
    if (out_fd_ >= 0) ::close(out_fd_);
}

// A failed or short write is answered locally in the simulator's own "err ..." form, so callers
// check one kind of result.
std::string ShureSim::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(control_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "err write";
    }
    return _read_line(control_fd_, std::chrono::seconds(10));
}

}  // namespace qv::fakes
