// tests/integration/annot_test.cpp: the real binary over HTTP: card annotations, the person
// swap, photo upload limits and the photo and frame maps of /status.
#include <gtest/gtest.h>

#include <memory>

#include "server/json.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using fakes::Reply;
using fakes::ServerProcess;
using fakes::TempDir;

using fakes::body_json;

std::string _fixture(const std::string& name) {
    return fakes::read_file(fs::path(QV_FIXTURES) / name);
}

class Annotations : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.data_dir = data_.path()});
    }
    Json status(Client& client) { return body_json(client.get("/status")); }

    TempDir data_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Annotations, RoutesCleanWhatTheyStoreAndRefuseBadInput) {
    Client c(server_->port());
    struct Case {
        const char* what;
        std::string target;
        unsigned status;
    };
    const Case cases[] = {
        {"label", "/label?key=10.10.21.10:1&name=%20%20Lead%20vocal%20", 200},
        {"long label", "/label?key=10.10.21.10:2&name=" + std::string(70, 'n'), 200},
        {"label without key", "/label?name=x", 400},
        {"hex colour", "/color?key=10.10.21.10:1&c=%23f5b301", 200},
        {"colour word", "/color?key=10.10.21.10:2&c=red", 200},
        {"css injection", "/color?key=10.10.21.10:2&c=red%3B%7D", 400},
        {"functional colour", "/color?key=10.10.21.10:2&c=rgb(1,2,3)", 400},
        {"colour without key", "/color?c=red", 400},
        {"group cleaned", "/group?key=10.10.21.10:1&g=%20Band%3Cb%3E%21%20", 200},
        {"console channel", "/consolech?key=10.10.21.10:1&n=12", 200},
        {"console 0 clears", "/consolech?key=10.10.21.10:2&n=0", 200},
        {"console 1000 clears", "/consolech?key=10.10.19.78:1&n=1000", 200},
        {"console x clears", "/consolech?key=10.10.19.78:2&n=x", 200},
        {"key cut to 64", "/group?key=" + std::string(80, 'k') + "&g=Horns", 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Reply reply = c.post(k.target);
        EXPECT_EQ(reply.result_int(), k.status);
        if (k.status == 400) {
            EXPECT_EQ(reply.body(), "");
        }
    }
    EXPECT_EQ(c.post("/color?key=10.10.21.10:2&c=none").body(), R"({"ok":1})");

    const Json s = status(c);
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Lead vocal");
    EXPECT_EQ(s["labels"]["10.10.21.10:2"], std::string(60, 'n'));
    EXPECT_EQ(s["colors"], (Json{{"10.10.21.10:1", "#f5b301"}}));
    EXPECT_EQ(s["groups"], (Json{{"10.10.21.10:1", "Bandb"}, {std::string(64, 'k'), "Horns"}}));
    EXPECT_EQ(s["consolech"], (Json{{"10.10.21.10:1", 12}}));
    // The integration feed carries the same notes.
    const Json api = body_json(c.get("/api/v1/state"));
    bool seen = false;
    for (const Json& card : api["cards"]) {
        if (card["address"] != "10.10.21.10:1") continue;
        seen = true;
        EXPECT_EQ(card["name"], "Lead vocal");
        EXPECT_EQ(card["consolech"], 12);
        EXPECT_EQ(card["group"], "Bandb");
        EXPECT_EQ(card["tape"], "#f5b301");
        EXPECT_TRUE(card["photo_stamp"].is_number());  // its demo face
    }
    EXPECT_TRUE(seen);
}

TEST_F(Annotations, IemLinksSwapAndTheStaticRevision) {
    Client c(server_->port());
    const Json first = status(c);
    const std::string rev = std::to_string(first["static_rev"].get<long long>());
    const Json lean = body_json(c.get("/status?rev=" + rev));
    EXPECT_FALSE(lean.contains("labels"));
    EXPECT_FALSE(lean.contains("photos"));
    EXPECT_TRUE(lean["frames"].contains("10_10_21_10_1"));  // frames go out on every poll

    c.post("/label?key=10.10.21.10:1&name=Ann");
    // A link to itself is dropped; a claimed mic moves to the newest IEM.
    EXPECT_EQ(body_json(c.post("/iemlink?iem=10.10.22.30:1&mic=10.10.22.30:1"))["iemlinks"],
              Json::object());
    c.post("/iemlink?iem=10.10.22.30:1&mic=10.10.21.10:1");
    EXPECT_EQ(body_json(c.post("/iemlink?iem=10.10.22.30:2&mic=10.10.21.10:1"))["iemlinks"],
              (Json{{"10.10.22.30:2", "10.10.21.10:1"}}));
    Json s = body_json(c.get("/status?rev=" + rev));  // the revision moved: a full reply
    EXPECT_FALSE(s.contains("static_same"));
    EXPECT_EQ(s["labels"]["10.10.22.30:2"], "Ann");
    EXPECT_EQ(s["photos"]["10_10_22_30_2"], s["photos"]["10_10_21_10_1"]);
    EXPECT_EQ(s["frames"]["10_10_22_30_2"], s["frames"]["10_10_21_10_1"]);
    // The IEM's photo download is its mic's face.
    EXPECT_EQ(c.get("/photo?key=10.10.22.30:2").body(), c.get("/photo?key=10.10.21.10:1").body());

    EXPECT_EQ(body_json(c.post("/swap?a=10.10.21.10:1&b=10.10.21.10:2"))["ok"], 1);
    EXPECT_EQ(body_json(c.post("/swap?a=10.10.21.10:1&b=10.10.21.10:1"))["ok"], 0);
    s = status(c);
    EXPECT_EQ(s["labels"]["10.10.21.10:2"], "Ann");
    EXPECT_EQ(s["iemlinks"], (Json{{"10.10.22.30:2", "10.10.21.10:2"}}));
    EXPECT_EQ(s["labels"]["10.10.22.30:2"], "Ann");  // the IEM followed the performer
}

TEST_F(Annotations, PhotoUploadsOverHttp) {
    const std::string jpeg = _fixture("framed.jpg");
    {  // a good upload lands in the photos folder and shows with its frame
        Client c(server_->port());
        const Reply reply = c.post("/photo?key=10.0.0.9:1", jpeg, {{"Content-Type", "image/jpeg"}});
        EXPECT_EQ(reply.result_int(), 200);
        EXPECT_EQ(reply.body(), R"({"ok":1})");
        const Json s = status(c);
        EXPECT_TRUE(s["photos"]["10_0_0_9_1"].is_number());
        EXPECT_EQ(s["frames"]["10_0_0_9_1"], (Json{320, 240, 0.3, 0.1, 0.4, 0.5}));
        const Reply got = c.get("/photo?key=10.0.0.9:1");
        EXPECT_EQ(got[boost::beast::http::field::content_type], "image/jpeg");
        EXPECT_EQ(got.body(), jpeg);
        EXPECT_EQ(c.post("/photo?key=10.0.0.9:1&clear=1").body(), R"({"ok":1})");
        EXPECT_EQ(c.get("/photo?key=10.0.0.9:1").result_int(), 404);
        EXPECT_EQ(c.get("/photo?key=10.0.0.77:1").result_int(), 404);
    }
    {  // 40,000,001 bytes: refused before the body is read, and the connection closes
        Client c(server_->port());
        c.send_raw(
            "POST /photo?key=10.0.0.9:1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Length: 40000001\r\n\r\n\xFF\xD8\xFF\xE0");
        EXPECT_EQ(c.read_reply().result_int(), 413);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {  // no body at all
        Client c(server_->port());
        EXPECT_EQ(c.post("/photo?key=10.0.0.9:1").result_int(), 413);
        EXPECT_TRUE(c.closed_by_peer());
    }
    {  // no key
        Client c(server_->port());
        EXPECT_EQ(c.post("/photo?key=", jpeg).result_int(), 400);
        EXPECT_TRUE(c.closed_by_peer());
    }
    struct Case {
        const char* what;
        std::string body;
    };
    const Case refused[] = {
        {"a GIF", "GIF89a\x01\x00\x01\x00"},
        {"no size marker", std::string("\xFF\xD8\xFF\xFE\x00\x04hi\xFF\xDA", 10)},
        {"cut before the size", _fixture("truncated_header.jpg")},
    };
    Client c(server_->port());
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        const Reply reply = c.post("/photo?key=10.0.0.9:2", k.body);
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(body_json(reply), (Json{{"ok", 0}, {"error", "not a JPEG"}}));
    }
    // A bogus comment is stored; the frame has no box. Keys never leave the photos folder.
    EXPECT_EQ(c.post("/photo?key=10.0.0.9:2", _fixture("bogus_comment.jpg")).result_int(), 200);
    EXPECT_EQ(status(c)["frames"]["10_0_0_9_2"], (Json{320, 240}));
    EXPECT_EQ(c.post("/photo?key=..%2F..%2Fescape", jpeg).result_int(), 200);
    EXPECT_EQ(c.post("/photo?key=%00x", jpeg).result_int(), 200);
    EXPECT_TRUE(fs::exists(data_ / "photos" / "______escape.jpg"));
    EXPECT_TRUE(fs::exists(data_ / "photos" / "_x.jpg"));
    EXPECT_FALSE(fs::exists(data_.path().parent_path() / "escape.jpg"));
    for (const auto& entry : fs::directory_iterator(data_ / "photos")) {
        EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    }
}

}  // namespace
}  // namespace qv
