// server/http_server.hpp: the HTTP/1.1 service: connection admission, one thread per
// connection with time-outs, and the request framework every route runs in.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "server/access.hpp"

namespace qv::server {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;
using Query = std::map<std::string, std::string, std::less<>>;

constexpr int CONN_MAX_PER_IP = 24;  // open connections per non-loopback address
constexpr int CONN_MAX_TOTAL = 200;  // open non-loopback connections in all
constexpr int IO_TIMEOUT_S = 30;     // every blocking read and write of a connection
constexpr int HEAD_DEADLINE_S = 10;  // a request's line and headers, from their first byte
constexpr int LISTEN_BACKLOG = 128;
constexpr std::size_t HEADER_LIMIT_BYTES = 65536;  // request line and headers together
// JSON and page replies are sent gzip-compressed to clients that accept it, at this level, when
// the body is at least GZIP_MIN_BYTES and at most GZIP_MAX_BYTES. The fastest level: a
// 256-channel /status shrinks 9x at it against 12x at the default level, for half the CPU.
constexpr int GZIP_LEVEL = 1;
constexpr std::size_t GZIP_MIN_BYTES = 512;
constexpr std::size_t GZIP_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view INTERNAL_ERROR = "internal error - see Help > Report a problem";

// Returns the query of a request target as a map: the text after the first "?" split at every
// "&"; each piece with "=" split at its first "="; the value URL-decoded with "+" as a space
// (bytes that are not UTF-8 become U+FFFD); the name not decoded; pieces without "=" ignored;
// a later duplicate replaces an earlier one.
Query _q(std::string_view target);

// Returns a header's value, or nothing when the request does not carry it.
std::optional<std::string_view> header(const RequestHeader& req, http::field field);

// One request as a route sees it. Lives on the connection's thread for one request.
class Call {
public:
    // Takes one piece of a request body; false stops the reading.
    using Sink = std::function<bool(std::string_view piece)>;
    // Reads the body (at most `cap` bytes) into the sink; returns its length, or nothing.
    using BodyReader = std::function<std::optional<std::uint64_t>(std::uint64_t cap, const Sink&)>;

    Call(const RequestHeader& request, std::string peer_address, BodyReader read_body);

    const RequestHeader& req;
    const Peer peer;         // the peer's address text and whether it holds host rights
    const bool loopback;     // the request holds the host computer's rights (_host_rights)
    const std::string path;  // the target before its first "?"
    const Query query;       // _q of the target

    // Returns the query parameter `name`, or "" when absent.
    std::string q(std::string_view name) const;
    // True when the query holds `name`.
    bool has(std::string_view name) const;

    // Returns the request body when its Content-Length is 1 to `cap` bytes; else (no body, too
    // large, chunked, or a read failure) nothing, and a body left unread closes the connection
    // after the reply. Blocks on the network for at most the connection time-out per read.
    std::optional<std::string> body(std::size_t cap);

    // Hands the request body to `sink` in pieces of at most 64 KiB as they arrive, without
    // holding it whole; returns its length. Nothing (and the connection closes after the reply)
    // as for body, and when the sink stops the reading. Only one of body and body_pieces reads.
    std::optional<std::uint64_t> body_pieces(std::uint64_t cap, const Sink& sink);

    // Writes raw bytes of a streamed reply; false once the peer has gone.
    using Writer = std::function<bool(std::string_view bytes)>;
    // A route that answers with a long-lived stream sets this: once the reply's header is
    // written (not for HEAD), the connection's thread runs it with a writer, then closes.
    std::function<void(const Writer&)> stream;

private:
    BodyReader read_body_;
};

// Returns a reply carrying `body` with "Content-Type", "Content-Length" and "Cache-Control:
// no-store" (the framework adds the common headers and drops the body for HEAD).
Response _send(const Call& call, std::string body,
               std::string_view content_type = "application/json",
               http::status status = http::status::ok);

// Returns the request's Content-Length when it is a plain decimal number, else nothing.
std::optional<std::uint64_t> _content_length(const Call& call);

// Returns `_send` of a JSON value.
Response _json(const Call& call, const Json& value, http::status status = http::status::ok);

// Returns 400 with {"ok": 0, "error": text}: a request refused, and why in words.
Response _refuse(const Call& call, std::string_view text);

// Returns a reply with no body and "Content-Length: 0".
Response _status(const Call& call, http::status status);

// A route dispatcher: answers one call. May throw; the framework guards it.
using Handler = std::function<Response(Call&)>;

// Runs `handler` for one call. Never throws: an unexpected failure is logged with the path as
// the note and becomes 500 {"ok": 0, "error": INTERNAL_ERROR}.
Response _guard(Call& call, const Handler& handler) noexcept;

// The limits a server applies to its connections.
struct ServerLimits {
    int per_ip = CONN_MAX_PER_IP;  // open connections per non-loopback address
    int total = CONN_MAX_TOTAL;    // open non-loopback connections in all
    // From the first byte of a request to the end of its headers.
    std::chrono::milliseconds head = std::chrono::seconds(HEAD_DEADLINE_S);
};

// Open non-loopback connections of one server, in all and per address. Shared with the
// connection threads, which may outlive the server.
struct Admission;

// The listening server. Connections from a non-loopback address are admitted only while that
// address holds fewer than `per_ip` and all such addresses fewer than `total`; others are
// closed unread. Loopback is never counted or limited. A request whose line and headers take
// longer than `head` from their first byte, or whose headers name "Host" twice, is not served.
class HttpServer {
public:
    // Binds 0.0.0.0:`port` (0 picks a free port) and listens. Throws
    // boost::system::system_error when the port is taken or cannot be bound.
    HttpServer(unsigned short port, Handler handler, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Returns the bound port.
    unsigned short port() const;

    // Accepts connections until shutdown, serving each on a detached thread of its own.
    void serve_forever();

    // Makes serve_forever return and closes the listening socket's accept loop. Safe from any
    // thread; connections already open are served to their end.
    void shutdown() noexcept;

    // Returns how many non-loopback connections hold a place right now (tests).
    int admitted_for_test() const;

private:
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Handler> handler_;  // shared with the connection threads
    std::shared_ptr<Admission> admission_;    // shared with the connection threads
    int stop_fd_ = -1;
};

}  // namespace qv::server
