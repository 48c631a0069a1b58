// tests/server/http_server_test.cpp: the request framework: the query parser, and a server on a
// real socket with its connection limits and the deadline for a request's head.
#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/system/system_error.hpp>
#include <memory>
#include <thread>

#include "tests/fakes/server_process.hpp"

namespace qv::server {
namespace {

using fakes::Client;

TEST(Query, SplitsDecodesAndIgnoresPiecesWithoutEquals) {
    struct Case {
        const char* target;
        Query want;
    };
    const Case cases[] = {
        {"/x?a=1&b&c=x+y%21", {{"a", "1"}, {"c", "x y!"}}},
        {"/x", {}},
        {"/x?", {}},
        {"/x?a=1&a=2", {{"a", "2"}}},      // a later duplicate wins
        {"/x?a=b=c", {{"a", "b=c"}}},      // split at the first "="
        {"/x?a%20b=1", {{"a%20b", "1"}}},  // the name is not decoded
        {"/x?k=%zz%4", {{"k", "%zz%4"}}},  // broken escapes stay as they are
        {"/x?n=%C3%A9t%C3%A9", {{"n", "\xC3\xA9t\xC3\xA9"}}},
        {"/x?n=%FF", {{"n", "\xEF\xBF\xBD"}}},  // not UTF-8: replacement character
        {"/x?e=", {{"e", ""}}},
        {"/x?a=1?b=2", {{"a", "1?b=2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(_q(c.target), c.want);
    }
}

// A server on a free port answering "ok" to everything, serving on a thread of its own.
class Served {
public:
    explicit Served(ServerLimits limits)
        : server_(
              0, [](Call& call) { return _send(call, "ok", "text/plain"); }, limits),
          serving_([this] { server_.serve_forever(); }) {}
    ~Served() {
        server_.shutdown();
        serving_.join();
    }
    unsigned short port() const { return server_.port(); }
    int admitted() const { return server_.admitted_for_test(); }

private:
    HttpServer server_;
    std::thread serving_;
};

// True when the connection is served: one request gets its answer.
bool _served(Client& client) {
    try {
        return client.get("/x").result_int() == 200;
    } catch (const boost::system::system_error&) {
        return false;  // closed unread
    }
}

TEST(HttpServer, TheTotalCapCountsOnlyWhatItAdmitted) {
    if (!fakes::lan_available()) GTEST_SKIP() << "no test network: run through ./test";
    Served served({.per_ip = 24, .total = 2});
    for (int i = 0; i < 10; ++i) {  // loopback takes no place, so it frees none either
        Client local(served.port());
        EXPECT_EQ(local.get("/x", {{"Connection", "close"}}).result_int(), 200);
        EXPECT_TRUE(local.closed_by_peer());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their threads end
    EXPECT_EQ(served.admitted(), 0);

    std::vector<std::unique_ptr<Client>> lan;
    for (int i = 0; i < 3; ++i) {
        lan.push_back(std::make_unique<Client>(served.port(), fakes::LAN_HOST, fakes::LAN_PEER));
    }
    EXPECT_TRUE(_served(*lan[0]));
    EXPECT_TRUE(_served(*lan[1]));
    EXPECT_TRUE(lan[2]->closed_by_peer()) << "the third is past the total of two";
    EXPECT_EQ(served.admitted(), 2);
    Client local(served.port());
    EXPECT_TRUE(_served(local)) << "loopback is never limited";
}

TEST(HttpServer, ARequestHeadMustArriveWithinItsDeadline) {
    Served served({.head = std::chrono::milliseconds(1000)});
    {  // one byte every 200 ms: each read is quick, the head as a whole is not
        Client slow(served.port());
        const std::string head =
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        for (std::size_t i = 0; i < head.size() && !closed; ++i) {
            try {
                slow.send_raw(head.substr(i, 1));
            } catch (const boost::system::system_error&) {
                closed = true;  // reset by the server
                break;
            }
            closed = slow.closed_by_peer(std::chrono::milliseconds(200));
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(6)) break;
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {  // the deadline starts with the first byte: an idle connection, then a slow but timely head
        Client idle(served.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        idle.send_raw("GET /x HTTP/1.1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        idle.send_raw("Host: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(idle.read_reply().result_int(), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // idle again, kept open
        EXPECT_TRUE(_served(idle));
    }
}

// Returns a gzip stream inflated, or nothing when it is not one.
std::optional<std::string> _gunzip(const std::string& packed) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (code != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
    return out;
}

// JSON and the page go gzip-compressed to a client that accepts it and as they are to one that
// does not; small bodies, other types and refused encodings go plain.
TEST(HttpServer, RepliesAreCompressedForClientsThatAcceptGzip) {
    std::string json = "{\"devices\":[";
    for (int i = 0; i < 300; ++i)
        json += R"({"ip":"10.0.0.)" + std::to_string(i) + R"(","rf":80},)";
    json += "{}]}";
    const std::string page = "<!doctype html><p>" + std::string(4000, 'x') + "</p>";
    HttpServer server(0, [&](Call& call) {
        if (call.path == "/json") return _send(call, json);
        if (call.path == "/page") return _send(call, page, "text/html; charset=utf-8");
        if (call.path == "/small") return _send(call, R"({"ok":1})");
        return _send(call, json, "text/csv");
    });
    std::thread serving([&] { server.serve_forever(); });
    struct Case {
        const char* target;
        const char* accept;  // nullptr: no Accept-Encoding
        bool gzip;
    };
    const Case cases[] = {
        {"/json", "gzip, deflate, br", true},
        {"/json", "GZIP;q=0.5", true},
        {"/json", "*", true},
        {"/page", "br, gzip", true},
        {"/json", nullptr, false},
        {"/json", "identity", false},
        {"/json", "gzip;q=0", false},
        {"/json", "*, gzip;q=0.0", false},
        {"/json", "gzipx", false},
        {"/small", "gzip", false},  // too small to be worth it
        {"/csv", "gzip", false},    // an export, not JSON or the page
    };
    Client client(server.port());  // one keep-alive connection for every case
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.accept ? c.accept : "(none)"));
        std::map<std::string, std::string> headers;
        if (c.accept) headers["Accept-Encoding"] = c.accept;
        const auto reply = client.get(c.target, headers);
        ASSERT_EQ(reply.result_int(), 200);
        const std::string plain = std::string(c.target) == "/page"    ? page
                                  : std::string(c.target) == "/small" ? R"({"ok":1})"
                                                                      : json;
        EXPECT_EQ(reply[http::field::content_encoding], c.gzip ? "gzip" : "");
        EXPECT_EQ(reply[http::field::content_length], std::to_string(reply.body().size()));
        if (c.gzip) {
            EXPECT_LT(reply.body().size(), plain.size() / 4);
            EXPECT_EQ(_gunzip(reply.body()), plain);
        } else {
            EXPECT_EQ(reply.body(), plain);
        }
        const bool varies = std::string(c.target) != "/csv";
        EXPECT_EQ(reply[http::field::vary], varies ? "Accept-Encoding" : "");
    }
    // HEAD names the length the compressed GET sends.
    const auto head = client.request(http::verb::head, "/json", {{"Accept-Encoding", "gzip"}});
    const auto get = client.get("/json", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
    server.shutdown();
    serving.join();
}

}  // namespace
}  // namespace qv::server
