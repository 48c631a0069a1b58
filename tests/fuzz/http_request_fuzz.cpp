// tests/fuzz/http_request_fuzz.cpp: one request as it arrives on a connection: the header and
// body read by the same parser settings as the connection loop, then the real dispatcher (Host
// and Origin checks, POST permission, the route) behind the guard, with the host booted in demo
// mode. The first byte picks the peer: the host itself or a phone on the network.
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/cardela.hpp"
#include "server/dbglog.hpp"
#include "server/http_server.hpp"
#include "server/pairing.hpp"
#include "tests/fuzz/fuzz_host.hpp"

namespace {

namespace http = boost::beast::http;
using qv::server::Call;

constexpr std::array<std::string_view, 3> PEERS = {"127.0.0.1", "10.77.0.5", "192.168.40.20"};

// Routes that reach outside this process are answered by their own tests, not here: leaving
// demo mode starts discovery on the network, a report goes to the report service, the show and
// export routes open the desktop's file dialog, the firewall routes and native alerts run
// commands.
constexpr std::array<std::string_view, 10> LEAVES_PROCESS = {
    "/toggle",     "/report/send",   "/show/open",    "/show/save",        "/show/saveas",
    "/export/csv", "/export/events", "/net/firewall", "/net/firewall/fix", "/notify/allow"};

// Boots the host once per process, in demo mode, on a fresh data folder.
void _boot_once() {
    static const bool booted = [] {
        qv::dbglog::start(qv::fuzz::fresh_data_dir());
        qv::server::load_token(/*store=*/false);
        qv::server::boot(/*demo=*/true);
        // The booted host's threads (the history logger, the autosave) run until the process
        // ends, as in the program, which ends with _Exit: so does this one, before the
        // process-wide records they use are destroyed under them.
        std::atexit([] {
            std::fflush(nullptr);
            std::_Exit(0);
        });
        return true;
    }();
    (void)booted;
}

// Feeds `rest` to the parser until `done` holds; false on a parse error or when the bytes end
// first. Consumed bytes leave `rest`.
template <class Done>
bool _feed(http::request_parser<http::string_body>& parser, std::string_view& rest, Done done) {
    boost::beast::error_code ec;
    while (!done()) {
        if (rest.empty()) return false;  // the peer would send more or close: no request
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        if (ec) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    _boot_once();
    const std::string peer(PEERS[data[0] % PEERS.size()]);
    std::string_view rest = qv::fuzz::bytes_text(data + 1, size - 1);

    http::request_parser<http::string_body> parser;
    parser.header_limit(qv::server::HEADER_LIMIT_BYTES);
    parser.body_limit(boost::none);
    parser.eager(false);
    if (!_feed(parser, rest, [&] { return parser.is_header_done(); })) return 0;

    const qv::server::RequestHeader& req = parser.get().base();
    const http::verb method = req.method();
    if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
        return 0;  // answered 501 before any route
    }
    Call call(req, peer,
              [&](std::uint64_t cap, const Call::Sink& sink) -> std::optional<std::uint64_t> {
                  const boost::optional<std::uint64_t> length = parser.content_length();
                  if (parser.is_done() || !length || *length == 0 || *length > cap) {
                      return std::nullopt;
                  }
                  parser.body_limit(cap);
                  parser.eager(true);
                  if (!_feed(parser, rest, [&] { return parser.is_done(); })) return std::nullopt;
                  const std::string_view body = parser.get().body();
                  for (std::size_t at = 0; at < body.size(); at += 65536) {
                      if (!sink(body.substr(at, 65536))) return std::nullopt;
                  }
                  return body.size();
              });
    for (const std::string_view path : LEAVES_PROCESS) {
        if (call.path == path) return 0;
    }
    const qv::server::Response res = qv::server::_guard(call, qv::server::dispatch);
    (void)res;  // a stream the route set (call.stream) is never run: it lasts until the peer goes
    return 0;
}
