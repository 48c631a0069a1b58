// backends/shure/net.cpp: the socket helpers of the Shure backend, each bounded by a time-out.
#include "backends/shure/net.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace qv::backends::shure {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Rounds to the nearest millisecond (0.0006 s gives 1) and turns negative spans into 0, because
// poll takes a negative time-out as no limit.
int _ms(double seconds) { return std::max(0, static_cast<int>(seconds * 1000.0 + 0.5)); }

Clock::time_point _after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

// Closes `sock` and returns an empty socket with errno set to `error`.
Socket _failed(Socket& sock, int error) {
    ::close(sock.release());
    // Set after close, which may itself overwrite errno.
    errno = error;
    return Socket();
}

}  // namespace

// The source is left at -1, so only one of the two destructors closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

int Socket::release() { return std::exchange(fd_, -1); }

bool _wait_ready(int fd, short events, double timeout_s, std::stop_token stop) {
    // The end is fixed once, so interrupted polls and short slices do not stretch the wait. A zero
    // or negative time-out still polls once, unless a stop is already requested.
    const Clock::time_point end = _after(std::max(0.0, timeout_s));
    const bool stoppable = stop.stop_possible();
    for (;;) {
        if (stop.stop_requested()) return false;
        const int left = _ms(Seconds(end - Clock::now()).count());
        // With 250 ms left and a stop token the slices are about 100, 100 and 50 ms; only the last
        // equals `left`, which tells the real time-out from a slice that merely ran out.
        const int slice = stoppable ? std::min(left, STOP_CHECK_MS) : left;
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        const int ready = ::poll(&entry, 1, slice);
        // Errors and hang-ups also make poll return above 0, so true does not promise success; the
        // caller has to look at the socket itself.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0 && slice == left) return false;  // the whole time has passed
    }
}

sockaddr_in _endpoint(const std::string& ip, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) address.sin_family = AF_UNSPEC;
    return address;
}

Socket _connect_tcp(const std::string& ip, unsigned short port, double timeout_s,
                    std::stop_token stop) {
    const sockaddr_in address = _endpoint(ip, port);
    if (address.sin_family != AF_INET) {
        // inet_pton leaves errno alone for text it cannot read, so the reason is set here.
        errno = EINVAL;
        return Socket();
    }
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return Socket();  // errno from socket()
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return sock;
    }
    if (errno != EINPROGRESS) return _failed(sock, errno);
    if (!_wait_ready(sock.fd(), POLLOUT, timeout_s, stop)) {
        return _failed(sock, stop.stop_requested() ? ECONNABORTED : ETIMEDOUT);
    }
    // Writable only means the attempt has ended, well or badly; SO_ERROR tells which, with 0 for
    // connected.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return _failed(sock, error);
    return sock;
}

// `fd` has to be non-blocking, as _connect_tcp makes it: a blocking send could outlast
// `timeout_s`. After false, part of the data may already be sent, so sending it all again could
// repeat bytes.
bool _send_all(int fd, std::string_view data, double timeout_s) {
    const Clock::time_point end = _after(timeout_s);
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits for what is left of the one deadline, so many small partial sends do not each
            // get a fresh `timeout_s`.
            if (!_wait_ready(fd, POLLOUT, Seconds(end - Clock::now()).count())) {
                errno = ETIMEDOUT;
                return false;
            }
        } else {
            if (n == 0) errno = EIO;  // nothing taken: the peer's side is gone
            return false;
        }
    }
    return true;
}

std::string _address_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace qv::backends::shure
