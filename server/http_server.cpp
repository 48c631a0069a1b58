// server/http_server.cpp: admission, the connection loop, time-outs and the request framework.
#include "server/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/dbglog.hpp"
#include "base/stores.hpp"
#include "base/text.hpp"
#include "server/access.hpp"

namespace qv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The context of every listening and connection socket. It lives as long as the process:
// connection threads may outlive the server that accepted them.
asio::io_context& _io() {
    static auto* const context = new asio::io_context();
    return *context;
}

}  // namespace

struct Admission {
    explicit Admission(ServerLimits limits_in) : limits(limits_in) {}
    const ServerLimits limits;
    std::mutex lock;
    // Guarded by lock.
    int total = 0;
    // Guarded by lock.
    std::unordered_map<std::string, int> per_ip;
};

namespace {

// Holds one connection's place in the counters, if it took one; gives it back when destroyed.
class ConnSlot {
public:
    ConnSlot() = default;  // loopback: holds no place
    ConnSlot(std::shared_ptr<Admission> admission, std::string peer)
        : admission_(std::move(admission)), peer_(std::move(peer)) {}
    ConnSlot(ConnSlot&& other) noexcept = default;
    ConnSlot(const ConnSlot&) = delete;
    ConnSlot& operator=(const ConnSlot&) = delete;
    ConnSlot& operator=(ConnSlot&&) = delete;
    ~ConnSlot() {
        if (!admission_) return;
        const std::scoped_lock hold(admission_->lock);
        admission_->total -= 1;
        auto it = admission_->per_ip.find(peer_);
        if (it != admission_->per_ip.end() && --it->second <= 0) admission_->per_ip.erase(it);
    }

private:
    std::shared_ptr<Admission> admission_;  // null when no place was taken
    std::string peer_;
};

// Returns the connection's slot, or nothing when a limit is reached.
std::optional<ConnSlot> _admit(const std::shared_ptr<Admission>& admission,
                               const std::string& peer) {
    if (is_loopback(peer)) return ConnSlot();
    const std::scoped_lock hold(admission->lock);
    int& mine = admission->per_ip[peer];
    if (admission->total >= admission->limits.total || mine >= admission->limits.per_ip) {
        if (mine == 0) admission->per_ip.erase(peer);
        return std::nullopt;
    }
    mine += 1;
    admission->total += 1;
    return ConnSlot(admission, peer);
}

using Clock = std::chrono::steady_clock;

// A blocking stream over a non-blocking socket: each read or write waits at most
// IO_TIMEOUT_S for the socket to become ready, and none goes on past the deadline when one is
// set. (Asio's own blocking calls retry forever on a socket time-out, so SO_RCVTIMEO alone
// does not bound them.)
class TimedStream {
public:
    using executor_type = tcp::socket::executor_type;

    explicit TimedStream(tcp::socket& socket) : socket_(socket) {}
    executor_type get_executor() { return socket_.get_executor(); }

    // Sets the time after which every read and write fails with timed_out; nullopt removes it.
    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

    // Waits until the socket has bytes (or an end) to read; false on a time-out or an error.
    bool wait_readable(beast::error_code& ec) { return _wait(POLLIN, ec); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        return _when_ready(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return _or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        return _when_ready(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return _or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    // Runs `attempt` until it does not find the socket busy, waiting for `events` between tries.
    template <class Attempt>
    std::size_t _when_ready(short events, beast::error_code& ec, Attempt attempt) {
        for (;;) {
            if (deadline_ && Clock::now() >= *deadline_) {  // a trickle of bytes ends here too
                ec = asio::error::timed_out;
                return 0;
            }
            const std::size_t n = attempt();
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!_wait(events, ec)) return 0;
        }
    }
    template <class Attempt>
    static std::size_t _or_throw(Attempt attempt) {
        beast::error_code ec;
        const std::size_t n = attempt(ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    bool _wait(short events, beast::error_code& ec) {
        pollfd fd{socket_.native_handle(), events, 0};
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(IO_TIMEOUT_S);
        if (deadline_) deadline = std::min(deadline, *deadline_);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const int ready =
                ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready > 0) {
                ec = {};
                return true;
            }
            if (ready == 0) {
                ec = asio::error::timed_out;
                return false;
            }
            if (errno != EINTR) {
                ec = beast::error_code(errno, asio::error::get_system_category());
                return false;
            }
        }
    }

    tcp::socket& socket_;
    std::optional<Clock::time_point> deadline_;
};

std::string _url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;  // a stray "%" stays as it is
        }
    }
    return out;
}

// Returns the type and message of the failure being handled.
std::string _current_failure_text() {
    std::string text = failure_type_name();
    try {
        throw;
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    return text;
}

// Adds the headers that every reply carries.
void _common_headers(const RequestHeader& req, Response& res) {
    if (_origin_ok(header(req, http::field::origin), header(req, http::field::host))) {
        res.set(http::field::access_control_allow_origin, "*");
    }
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "SAMEORIGIN");
}

// A reply of the HTTP layer itself (bad request, unsupported method), closing when asked.
Response _plain(http::status status, std::string_view text) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    res.content_length(res.body().size());
    return res;
}

void _write(TimedStream& stream, Response& res, bool head, beast::error_code& ec) {
    if (head) {
        http::response_serializer<http::string_body> serializer{res};
        http::write_header(stream, serializer, ec);
    } else {
        http::write(stream, res, ec);
    }
}

constexpr std::size_t BODY_PIECE_BYTES = 65536;

// True when the request's Accept-Encoding takes gzip: "gzip" or "*" listed without "q=0".
bool _accepts_gzip(const RequestHeader& req) {
    const std::optional<std::string_view> accepted = header(req, http::field::accept_encoding);
    if (!accepted) return false;
    std::optional<bool> gzip, any;
    std::string_view rest = *accepted;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string name = lower(trim(item.substr(0, semi)));
        bool refused = false;
        if (semi != std::string_view::npos) {
            std::string param = lower(trim(item.substr(semi + 1)));
            param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
            // q=0, q=0.0, q=0.000: refused; any other weight takes it.
            if (param.starts_with("q=0")) {
                refused = param.find_first_not_of("0.", 2) == std::string::npos;
            }
        }
        if (name == "gzip" || name == "x-gzip") gzip = !refused;
        if (name == "*") any = !refused;
    }
    return gzip.value_or(any.value_or(false));
}

// True for the replies compression is for: JSON and the page. Not for files, photos, CSV
// exports or anything already compressed.
bool _compressible(const Response& res) {
    const std::string type = lower(res[http::field::content_type]);
    return type.starts_with("application/json") || type.starts_with("text/html");
}

// Returns `body` as a gzip stream compressed at `level`, or nothing when zlib fails.
std::optional<std::string> _gzip(std::string_view body, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int code = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (code != Z_STREAM_END) return std::nullopt;
    return out;
}

// Compresses a JSON or page reply for a client that accepts gzip, and says on every such reply
// that its encoding depends on Accept-Encoding. Small bodies go as they are.
void _encode(const RequestHeader& req, Response& res) {
    if (!_compressible(res) || res.count(http::field::content_encoding) > 0) return;
    res.set(http::field::vary, "Accept-Encoding");
    if (res.body().size() < GZIP_MIN_BYTES || res.body().size() > GZIP_MAX_BYTES ||
        !_accepts_gzip(req)) {
        return;
    }
    std::optional<std::string> packed = _gzip(res.body(), GZIP_LEVEL);
    if (!packed || packed->size() >= res.body().size()) return;
    res.body() = std::move(*packed);
    res.set(http::field::content_encoding, "gzip");
    res.content_length(res.body().size());
}

// Reads a request body of `length` bytes (Content-Length) into `sink`, the bytes the header
// read took along first. False when the peer breaks off, a read times out or the sink stops.
bool _read_body(TimedStream& stream, beast::flat_buffer& buffer, std::uint64_t length,
                const Call::Sink& sink) {
    std::uint64_t left = length;
    while (left > 0) {
        if (buffer.size() == 0) {
            beast::error_code ec;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, BODY_PIECE_BYTES));
            const std::size_t n = stream.read_some(buffer.prepare(want), ec);
            if (ec) return false;
            buffer.commit(n);
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const auto bytes = buffer.data();
        if (!sink(std::string_view(static_cast<const char*>(bytes.data()), take))) return false;
        buffer.consume(take);
        left -= take;
    }
    return true;
}

void _serve_connection(tcp::socket socket, ConnSlot /*released on return*/, std::string peer,
                       std::shared_ptr<const Handler> handler,
                       std::shared_ptr<Admission> admission) noexcept try {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    TimedStream stream(socket);
    beast::flat_buffer buffer;
    for (;;) {
        // Between requests the connection may idle for the usual time-out; once a request's
        // first byte is in, its line and headers must all arrive within the head deadline.
        stream.set_deadline(std::nullopt);
        if (buffer.size() == 0 && !stream.wait_readable(ec)) break;
        stream.set_deadline(Clock::now() + admission->limits.head);
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT_BYTES);
        // No body limit at the header: each route caps the body it reads (Call::body), and a
        // body left unread closes the connection.
        parser.body_limit(boost::none);
        http::read_header(stream, buffer, parser, ec);
        stream.set_deadline(std::nullopt);
        if (ec == http::error::end_of_stream || ec == asio::error::timed_out ||
            ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == http::error::partial_message) {
            break;  // closed, reset or timed out: end quietly
        }
        const RequestHeader& req = parser.get().base();
        const bool two_hosts = !ec && req.count(http::field::host) > 1;
        if (ec || two_hosts) {  // a request the parser refuses, or an ambiguous Host: say so
            const bool too_big = ec == http::error::header_limit;
            Response res = _plain(
                too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
                too_big ? "Request header too large"
                        : (two_hosts ? "Bad request: more than one Host header" : "Bad request"));
            if (!two_hosts) _common_headers(req, res);  // which Host would it judge the Origin by?
            res.keep_alive(false);
            _write(stream, res, false, ec);
            break;
        }
        const http::verb method = req.method();
        const bool head = method == http::verb::head;
        bool body_read = false;   // the whole body came in: the connection can go on
        bool body_taken = false;  // a route has started on the body
        Response res;
        std::function<void(const Call::Writer&)> streamed;
        if (method == http::verb::get || head || method == http::verb::post) {
            Call call(
                req, peer,
                [&](std::uint64_t cap, const Call::Sink& sink) -> std::optional<std::uint64_t> {
                    const boost::optional<std::uint64_t> length = parser.content_length();
                    if (body_taken || parser.is_done() || parser.chunked() || !length ||
                        *length == 0 || *length > cap) {
                        return std::nullopt;
                    }
                    body_taken = true;
                    if (beast::iequals(req[http::field::expect], "100-continue")) {
                        static constexpr std::string_view GO_ON = "HTTP/1.1 100 Continue\r\n\r\n";
                        beast::error_code go_ec;
                        asio::write(stream, asio::buffer(GO_ON.data(), GO_ON.size()), go_ec);
                        if (go_ec) return std::nullopt;
                    }
                    if (!_read_body(stream, buffer, *length, sink)) return std::nullopt;
                    body_read = true;
                    return *length;
                });
            res = _guard(call, *handler);
            streamed = std::move(call.stream);
        } else {
            res = _plain(http::status::not_implemented,
                         "Unsupported method (" + std::string(req.method_string()) + ")");
            res.keep_alive(false);
        }
        // Replies are made as HTTP/1.1, where only an explicit close turns keep-alive off.
        const bool route_keeps = res.keep_alive();
        res.version(req.version());
        _common_headers(req, res);
        // A body left unread would be taken for the next request: close after this reply.
        res.keep_alive(route_keeps && (parser.is_done() || body_read) && parser.get().keep_alive());
        if (streamed && !head && res.result() == http::status::ok) {
            res.set(http::field::connection, "keep-alive");  // open until the page goes
            _write(stream, res, /*head=*/true, ec);          // the header only; the body follows
            if (!ec) {
                streamed([&](std::string_view bytes) {
                    beast::error_code write_ec;
                    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), write_ec);
                    return !write_ec;
                });
            }
            break;
        }
        _encode(req, res);
        _write(stream, res, head, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
} catch (...) {
    dbg("connection");  // no exception may leave a thread
}

}  // namespace

Query _q(std::string_view target) {
    Query query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            query.insert_or_assign(std::string(piece.substr(0, eq)),
                                   utf8_fix(_url_decode(piece.substr(eq + 1))));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

std::optional<std::string_view> header(const RequestHeader& req, http::field field) {
    const auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Call::Call(const RequestHeader& request, std::string peer_address, BodyReader read_body)
    : req(request),
      peer{peer_address, _host_rights(peer_address, header(request, http::field::origin),
                                      header(request, http::field::host))},
      loopback(peer.host),
      path(std::string(request.target().substr(0, request.target().find('?')))),
      query(_q(std::string_view(request.target().data(), request.target().size()))),
      read_body_(std::move(read_body)) {}

std::string Call::q(std::string_view name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

bool Call::has(std::string_view name) const { return query.find(name) != query.end(); }

std::optional<std::string> Call::body(std::size_t cap) {
    std::string bytes;
    const auto taken = read_body_(cap, [&bytes](std::string_view piece) {
        bytes.append(piece);
        return true;
    });
    if (!taken) return std::nullopt;
    return bytes;
}

std::optional<std::uint64_t> Call::body_pieces(std::uint64_t cap, const Sink& sink) {
    return read_body_(cap, sink);
}

Response _send(const Call& /*call*/, std::string body, std::string_view content_type,
               http::status status) {
    Response res{status, 11};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.content_length(res.body().size());
    return res;
}

Response _json(const Call& call, const Json& value, http::status status) {
    return _send(call, json_text(value), "application/json", status);
}

Response _status(const Call& /*call*/, http::status status) {
    Response res{status, 11};
    res.content_length(0);
    return res;
}

namespace {

// Returns the 500 reply {"ok": 0, "error": error}; an empty closing 500 when even that fails.
Response _failure_reply(const Call& call, std::string_view error) noexcept {
    try {
        return _json(call, Json{{"ok", 0}, {"error", error}}, http::status::internal_server_error);
    } catch (...) {
        Response res{http::status::internal_server_error, 11};
        res.content_length(0);
        res.keep_alive(false);
        return res;
    }
}

}  // namespace

Response _guard(Call& call, const Handler& handler) noexcept {
    try {
        return handler(call);
    } catch (const StoreRefused& refused) {
        // A settings file that could not be read is never overwritten: the operator hears
        // which one, and nothing is lost.
        dbg(call.path);
        return _failure_reply(call, refused.what());
    } catch (...) {
        dbg(call.path);  // the path, never the query
        try {
            std::fprintf(stderr, "[Handler] %s failed: %s\n", call.path.c_str(),
                         _current_failure_text().c_str());
        } catch (...) {  // the console line is a courtesy; the reply below still goes out
        }
        return _failure_reply(call, INTERNAL_ERROR);
    }
}

HttpServer::HttpServer(unsigned short port, Handler handler, ServerLimits limits)
    : acceptor_(_io()),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      admission_(std::make_shared<Admission>(limits)) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);  // fails while another process listens on the port
    acceptor_.listen(LISTEN_BACKLOG);
    acceptor_.non_blocking(true);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        throw boost::system::system_error(errno, asio::error::get_system_category(), "eventfd");
    }
}

HttpServer::~HttpServer() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

unsigned short HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::serve_forever() {
    for (;;) {
        pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (fds[1].revents != 0) return;
        beast::error_code ec;
        tcp::socket socket(_io());
        acceptor_.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {  // out of descriptors and the like: give the system a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            std::string peer = socket.remote_endpoint().address().to_string();
            std::optional<ConnSlot> slot = _admit(admission_, peer);
            if (!slot) continue;  // dropped unread; the socket closes here
            // The thread owns or shares all it uses, so it may outlive this server.
            std::thread(_serve_connection, std::move(socket), std::move(*slot), std::move(peer),
                        handler_, admission_)
                .detach();
        } catch (...) {
            dbg("accept");  // the peer left already, or no thread could start: drop it
        }
    }
}

int HttpServer::admitted_for_test() const {
    const std::scoped_lock hold(admission_->lock);
    return admission_->total;
}

void HttpServer::shutdown() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

std::optional<std::uint64_t> _content_length(const Call& call) {
    const std::optional<std::string_view> text = header(call.req, http::field::content_length);
    if (!text) return std::nullopt;
    const std::string_view digits = trim(*text);
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

Response _refuse(const Call& call, std::string_view text) {
    return _json(call, Json{{"ok", 0}, {"error", text}}, http::status::bad_request);
}

}  // namespace qv::server
