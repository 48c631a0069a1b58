// backends/shure/net.hpp: the socket helpers of the Shure backend, each bounded by a time-out:
// used by discovery (the sweep's port check, the SLP probe) and by the control connection.
//
// Thread-safety: no shared state and no locks; each call works on the descriptor it is handed,
// and the caller keeps two threads from using one descriptor at once (the connection does so
// with its send lock).
#pragma once

#include <netinet/in.h>

#include <stop_token>
#include <string>
#include <string_view>

namespace qv::backends::shure {

// How often a wait given a stop token looks at it.
constexpr int STOP_CHECK_MS = 100;

// Owns a socket descriptor: closes it when it goes out of scope, unless released.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&&) = delete;
    ~Socket();
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who closes it from then on.
    int release();

private:
    int fd_;
};

// Waits until `fd` is ready for `events` (poll flags). Returns true when it is; false when
// `timeout_s` passes first or `stop` is requested (seen within STOP_CHECK_MS). Without a stop
// token it waits in one piece. Throws std::system_error when poll itself fails.
bool _wait_ready(int fd, short events, double timeout_s, std::stop_token stop = {});

// Returns the IPv4 socket address ip:port; its family is AF_UNSPEC when `ip` is no IPv4 text.
sockaddr_in _endpoint(const std::string& ip, unsigned short port);

// Returns a non-blocking TCP socket connected to ip:port, or an empty one with errno saying
// why: EINVAL when `ip` is no IPv4 text, the connection's own error (refused, unreachable),
// ETIMEDOUT after `timeout_s`, ECONNABORTED when `stop` is requested first. Blocks at most
// `timeout_s`. Throws std::system_error only when poll fails.
Socket _connect_tcp(const std::string& ip, unsigned short port, double timeout_s,
                    std::stop_token stop = {});

// Writes all of `data` to `fd` within `timeout_s`; false, with errno saying why (ETIMEDOUT
// for the time-out), when it could not. Never raises SIGPIPE. Throws std::system_error only
// when poll fails.
bool _send_all(int fd, std::string_view data, double timeout_s);

// Returns the dotted text of an IPv4 address; "" when it cannot be written.
std::string _address_text(const in_addr& address);

}  // namespace qv::backends::shure
