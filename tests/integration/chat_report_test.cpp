// tests/integration/chat_report_test.cpp: the real quorvel binary over HTTP: the chat routes,
// the host pages' event stream and its commands, and problem reports.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "tests/fakes/report_server.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using fakes::Client;
using fakes::Reply;
using fakes::ServerProcess;
using fakes::TempDir;
using tcp = asio::ip::tcp;

using fakes::body_json;

// One open /events stream, read as raw bytes.
class EventStream {
public:
    explicit EventStream(unsigned short port) : socket_(ioc_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string request =
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nAccept: text/event-stream\r\n\r\n";
        // asio::write returns only once the whole request is out. Nothing is read here, so a
        // caller must use wait_for() before it relies on the stream being open.
        asio::write(socket_, asio::buffer(request));
    }
    // Reads until `text` has arrived (true) or `limit` passed (false).
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The deadline is fixed once, so a stream that keeps trickling other data cannot stretch
        // the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers everything received so far, so a text split over two reads is still
        // found, and one that arrived earlier succeeds without reading. Waiting twice for the same
        // text therefore does not prove it came twice.
        while (seen_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // This must come before poll(), which takes a negative timeout as "wait forever". The
            // cast drops fractions, so less than 1 ms left counts as passed.
            if (left.count() <= 0) return false;
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            // poll() gives 0 on timeout and -1 on error. Waiting here first keeps the blocking
            // read_some() below from outlasting the limit.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            // A stream closed by the server also lands here as end of file; what came before stays
            // in seen_ for the failure message.
            if (ec) return false;
            seen_.append(chunk, n);
        }
        return true;
    }
    // Holds the HTTP response head as well as the events, which lets a test look for header lines
    // in it.
    const std::string& seen() const { return seen_; }

private:
    // Must stay declared before socket_: members are built in this order, and the socket is built
    // from the context.
    asio::io_context ioc_;
    tcp::socket socket_;
    std::string seen_;
};

class ChatAndReports : public ::testing::Test {
protected:
    std::unique_ptr<ServerProcess> start(
        std::vector<std::pair<std::string, std::string>> env = {}) {
        return std::make_unique<ServerProcess>(
            ServerProcess::Options{.data_dir = data_.path(), .env = std::move(env)});
    }
    // Belongs to the fixture, so it outlives each server a test starts, and a second start() in
    // the same test finds the first one's files.
    TempDir data_;
};

TEST_F(ChatAndReports, ChatRoundTripAndStatus) {
    auto server = start();
    Client client(server->port());
    EXPECT_EQ(body_json(client.get("/chat")), (Json{{"messages", Json::array()}, {"last", 0}}));

    // The name decodes to "<>!" and the reply shows "Host" in its place; the text loses its outer
    // spaces but keeps the inner ones.
    Json sent =
        body_json(client.post("/chat/send?from=%3C%3E%21&text=%20%20Line%20check%20at%206%20"));
    EXPECT_EQ(sent["ok"], 1);
    EXPECT_EQ(sent["message"]["from"], "Host");
    EXPECT_EQ(sent["message"]["text"], "Line check at 6");
    EXPECT_EQ(sent["message"]["host"], true);
    EXPECT_EQ(sent["last"], 1);

    // A text of spaces alone stores no message and uses up no number: last stays 1, and the next
    // message becomes 2.
    sent = body_json(client.post("/chat/send?text=%20"));
    EXPECT_EQ(sent, (Json{{"ok", 0}, {"message", nullptr}, {"last", 1}}));
    EXPECT_EQ(body_json(client.post("/chat/send?text=two&from=Desk"))["message"]["from"], "Desk");

    // A since that is not a number acts like none, so both messages return. With since=1 only
    // those after number 1 do, which makes "two" the first.
    EXPECT_EQ(body_json(client.get("/chat?since=abc"))["messages"].size(), 2u);
    EXPECT_EQ(body_json(client.get("/chat?since=1"))["messages"][0]["text"], "two");
    const Json status = body_json(client.get("/status"));
    EXPECT_EQ(status["chat"], (Json{{"last", 2}}));
    EXPECT_EQ(status["dirty"], true);

    // Kept across a restart.
    server.reset();
    // The old process object is reset first; assignment alone would build the new server on the
    // same directory while the old one still existed.
    server = start();
    Client again(server->port());
    EXPECT_EQ(body_json(again.get("/chat"))["last"], 2);
    // Clearing also sets the numbering back, from 2 to 0.
    EXPECT_EQ(body_json(again.post("/chat/clear")), (Json{{"ok", 1}, {"last", 0}}));
    EXPECT_EQ(body_json(again.get("/status"))["chat"]["last"], 0);
}

TEST_F(ChatAndReports, TwoHostPagesReceiveOneCommandAndAPhoneIsRefused) {
    auto server = start();
    Client client(server->port());
    // With no page listening the command still succeeds; delivered counts the open streams it
    // reached, here 0.
    EXPECT_EQ(body_json(client.post("/ui/command?action=locate&card=10.0.0.1:1")),
              (Json{{"ok", 1}, {"delivered", 0}}));

    EventStream a(server->port());
    EventStream b(server->port());
    // Both greetings must arrive before the next command is posted. Otherwise a stream might not
    // be registered yet and delivered could fall short of 2.
    ASSERT_TRUE(a.wait_for(": connected\n\n")) << a.seen();
    ASSERT_TRUE(b.wait_for(": connected\n\n")) << b.seen();
    EXPECT_NE(a.seen().find("Content-Type: text/event-stream"), std::string::npos) << a.seen();
    EXPECT_NE(a.seen().find("Cache-Control: no-cache"), std::string::npos);

    EXPECT_EQ(body_json(client.post("/ui/command?action=locate&card=10.0.0.1:1")),
              (Json{{"ok", 1}, {"delivered", 2}}));
    // The match is on raw text, so key order and spacing count; the blank line is what ends an
    // event.
    const std::string line = "data: {\"action\":\"locate\",\"card\":\"10.0.0.1:1\"}\n\n";
    EXPECT_TRUE(a.wait_for(line)) << a.seen();
    EXPECT_TRUE(b.wait_for(line)) << b.seen();

    // Other requests are served while the streams stay open.
    EXPECT_EQ(client.get("/status").result_int(), 200);

    // Placed after the loopback checks, so those run on every machine and only the phone part is
    // skipped.
    if (!fakes::lan_available()) GTEST_SKIP() << "needs the isolated test network";
    Client phone(server->port(), fakes::LAN_HOST, fakes::LAN_PEER);
    const Reply refused = phone.get("/events");
    EXPECT_EQ(refused.result_int(), 403);
    EXPECT_EQ(refused.body(), "");
    EXPECT_EQ(phone.get("/chat").result_int(), 403);
    EXPECT_EQ(phone.post("/chat/send?text=hi").result_int(), 403);
    EXPECT_EQ(phone.post("/ui/command?action=locate").result_int(), 403);
    const Reply diag = phone.get("/diag/report");
    EXPECT_EQ(diag.result_int(), 403);
    EXPECT_EQ(diag.body(), "{}");
    EXPECT_EQ(phone.post("/report/send", R"({"text":"x"})").result_int(), 403);
}

TEST_F(ChatAndReports, ReportsGoOnlyWhereAllowedAndOnlyWithText) {
    fakes::ReportServer service(200);
    auto server = start({{"QUORVEL_REPORT_URL", service.url()}});
    Client client(server->port());

    const Json diag = body_json(client.get("/diag/report"));
    EXPECT_TRUE(diag["text"].get<std::string>().starts_with("Quorvel ")) << diag;
    EXPECT_EQ(diag["to"], service.url());
    EXPECT_EQ(service.count(), 0) << "nothing leaves before Send";

    // Text beside a value nested deeper than any report: refused as unreadable.
    const std::string deep =
        R"({"text": "deep", "gear": )" + std::string(60, '[') + std::string(60, ']') + "}";
    // All five get the same answer: no body, blank text, no JSON, an array instead of an object,
    // and deep. The last is well-formed and has a text, but its 60 arrays inside the object make
    // 61 levels.
    for (const std::string& body : {std::string(), std::string(R"({"text": "   "})"),
                                    std::string("not json"), std::string(R"(["text"])"), deep}) {
        SCOPED_TRACE(body);
        const Reply reply = client.post("/report/send", body);
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(body_json(reply), (Json{{"ok", 0}, {"reason", "empty"}}));
    }
    // The kind "bug" is not passed on: the service receives "problem". With diag false the
    // forwarded report has no diag key at all.
    EXPECT_EQ(body_json(client.post("/report/send",
                                    R"({"kind": "bug", "text": "Mic 3 drops", "diag": false})")),
              (Json{{"ok", 1}, {"reason", "sent"}}));
    // Exactly 1 also shows that none of the five refused bodies was forwarded. It is an ASSERT
    // because the next line needs a report to read.
    ASSERT_EQ(service.count(), 1);
    const Json got = Json::parse(service.last().body());
    EXPECT_EQ(got["kind"], "problem");
    EXPECT_FALSE(got.contains("diag"));

    {  // a body over 100000 bytes is not read: 400, and the connection closes
        // Uses its own connection, since the server closes it. Only the head is sent, with a
        // length one over the limit, so the answer has to come from Content-Length without waiting
        // for a body.
        Client big(server->port());
        big.send_raw(
            "POST /report/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100001\r\n\r\n");
        const Reply reply = big.read_reply();
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(body_json(reply)["reason"], "empty");
        EXPECT_TRUE(big.closed_by_peer());
    }
    EXPECT_EQ(service.count(), 1);
}

TEST_F(ChatAndReports, PlainHttpElsewhereIsRefusedAndNothingIsSent) {
    fakes::ReportServer service(200);
    const std::string port = service.url().substr(17, service.url().find('/', 17) - 17);
    auto server = start({{"QUORVEL_REPORT_URL", "http://localhost:" + port + "/api/report"}});
    Client client(server->port());
    EXPECT_EQ(body_json(client.post("/report/send", R"({"text": "hello"})")),
              (Json{{"ok", 0}, {"reason", "failed"}}));
    // "failed" alone could also mean an attempt that went wrong; the zero count shows that no
    // report reached the service.
    EXPECT_EQ(service.count(), 0);
}

}  // namespace
}  // namespace qv
