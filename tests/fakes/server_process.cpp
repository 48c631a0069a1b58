// tests/fakes/server_process.cpp: starting and stopping the real binary; the test client.
#include "tests/fakes/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#ifndef QV_BINARY
#error "QV_BINARY names the quorvel executable under test"
#endif

namespace qv::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::filesystem::path quorvel_binary() { return QV_BINARY; }

// Skips the six characters of the label and lets atoll pass the blanks and stop at the unit: 12345
// kB gives 12345 * 1024 = 12641280. Returns -1 when the status text has no such line.
long long peak_memory_bytes(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return -1;
    return std::atoll(status.c_str() + at + 6) * 1024;  // "VmHWM:   12345 kB"
}

// Binding succeeds only if this machine owns LAN_PEER. A failed open() is not hidden by reusing
// ec, because bind() on the closed socket fails too.
bool lan_available() {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(LAN_PEER), 0), ec);
    return !ec;
}

// The acceptor closes on return, which leaves the port free for the caller to bind but does not
// reserve it.
unsigned short free_port() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(tcp::v4(), 0));
    return acceptor.local_endpoint().port();
}

ServerProcess::ServerProcess(Options options) {
    port_ = options.port != 0 ? options.port : free_port();
    const std::string log = (log_dir_ / "output.txt").string();
    const std::string binary = options.binary.empty() ? QV_BINARY : options.binary.string();
    std::vector<std::string> args = {binary};
    // Given args replace the default ones entirely, so demo then has no effect.
    if (options.args) {
        args.insert(args.end(), options.args->begin(), options.args->end());
    } else if (options.demo) {
        args.push_back("--demo");
    }
    // These pointers refer to the strings in args, which must not change from here until execv;
    // the closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::setenv("CARDELA_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("QUORVEL_DATA_DIR", options.data_dir.c_str(), 1);
        // Set after the port and data folder, so an entry in env can override either of them.
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        // A blocked-signal mask survives both fork and exec. Without clearing it, a signal blocked
        // in the calling thread would stay blocked in the server, and stop() could run into its
        // limit.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    if (options.wait_ready && !wait_ready()) {
        throw std::runtime_error("the server did not answer; it printed:\n" + output());
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) stop(SIGKILL);
}

// Ready means that a TCP connection to the port succeeds; no request is sent. Each failed try also
// checks whether the child has ended, so a server that dies at startup is reported at once and not
// after the whole limit.
bool ServerProcess::wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::io_context ioc;
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended instead
            // The child has been reaped and the system may reuse its pid, so it is forgotten here;
            // later calls to stop() or wait_exit() then return -1 without signalling anything.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns the exit code, so exit(3) gives 3, but -1 when a signal ended the process, when it was
// already reaped, or when the limit passed. The deadline is tested after waitpid, so even a zero
// limit checks once.
int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Out of time: the process is killed and then reaped with a blocking wait, so no zombie is
        // left behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ServerProcess::stop(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait_exit(limit);
}

std::string ServerProcess::output() const { return read_file(log_dir_ / "output.txt"); }

Client::Client(unsigned short port, const std::string& host, std::optional<std::string> local)
    : socket_(ioc_), port_(port) {
    // Opened by hand because bind() needs an open socket; binding to a local address chooses which
    // source address the server sees, with any free port.
    socket_.open(tcp::v4());
    if (local) socket_.bind(tcp::endpoint(asio::ip::make_address(*local), 0));
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
}

Reply Client::request(http::verb method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body) {
    http::request<http::string_body> req{method, target, 11};
    if (!headers.count("Host")) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) {
        // An empty Host value means that no Host header is sent at all: its presence in the map
        // suppresses the default above, and this test skips it. Other headers are sent even when
        // empty.
        if (!value.empty() || name != "Host") req.set(name, value);
    }
    req.body() = body;
    // Runs after the headers are set, so the computed Content-Length replaces a given one. A POST
    // without a body still states a length of 0.
    if (!body.empty() || method == http::verb::post) req.prepare_payload();
    http::write(socket_, req);
    return read_reply(method == http::verb::head);
}

void Client::send_raw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

// A reply to HEAD may announce a length but carries no body, so without skip the parser would wait
// for bytes that never arrive. Bytes read past this reply stay in buffer_ for the next call.
Reply Client::read_reply(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
}

// Unread bytes in buffer_ or silence until the limit count as not closed. Once the socket is
// readable, recv tells the cases apart: 0 is an orderly close, ECONNRESET an abrupt one, and 1
// means data, whose first byte is then consumed and missing from a later read_reply().
bool Client::closed_by_peer(std::chrono::milliseconds limit) {
    if (buffer_.size() > 0) return false;
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace qv::fakes
