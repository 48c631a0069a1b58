// tests/integration/annot_test.cpp: the real binary over HTTP: card annotations, the person
// swap, photo upload limits and the photo and frame maps of /status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.hpp"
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

// Tests compare the whole body with this value, so a change of wording in the server must be made
// here too.
const Json NOT_A_CARD_KEY = {
    {"ok", 0},
    {"error", "not a card key: use the unit's IPv4 address, a colon and the channel (10.0.0.9:1)"}};
const Json TOO_MANY_NOTES = {{"ok", 0},
                             {"error", "at most 1024 cards can carry this note: clear some first"}};

// A JPEG of about `bytes` bytes: the framed fixture with comment segments put in front.
std::string _big_jpeg(std::size_t bytes) {
    // Each filler segment is a marker (FF FE), the length FF FF and 65533 letters: the length
    // 65535 counts its own two bytes, so a segment takes 65537. For 25,000,000 bytes the loop adds
    // 382 segments and stops at 25,035,136.
    const std::string framed = _fixture("framed.jpg");
    std::string out = "\xFF\xD8";
    out.reserve(bytes + framed.size());
    while (out.size() < bytes) out += "\xFF\xFE\xFF\xFF" + std::string(65533, 'c');
    // The fixture's first two bytes, its start marker, are dropped because `out` already begins
    // with one.
    return out + framed.substr(2);
}

// Every test gets its own server in demo mode on an empty folder, so notes and photos never carry
// over from one test to the next.
class Annotations : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.data_dir = data_.path()});
    }
    // Asks without a revision, which brings the full reply with all the note maps.
    Json status(Client& client) { return body_json(client.get("/status")); }

    // Declared before server_ so that it is destroyed after it: the server is killed first, then
    // its folder is removed.
    TempDir data_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Annotations, RoutesCleanWhatTheyStoreAndRefuseBadInput) {
    Client c(server_->port());
    struct Case {
        const char* what;
        std::string target;
        unsigned status;
        // Left null, a 400 must come with an empty body.
        Json refusal = nullptr;  // the body of a 400 that says why
    };
    // The cases run in order against one server, and the checks after the loop depend on what they
    // leave behind. A new case that stores something changes the expected maps below.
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
        {"long junk key", "/group?key=" + std::string(80, 'k') + "&g=Horns", 400, NOT_A_CARD_KEY},
        {"markup key", "/label?key=%3Cb%3Ex%3C%2Fb%3E:1&name=x", 400, NOT_A_CARD_KEY},
        {"CR LF in a key", "/label?key=10.0.0.1:1%0D%0AX:1&name=x", 400, NOT_A_CARD_KEY},
        {"NUL in a key", "/color?key=10.0.0.1%00:1&c=red", 400, NOT_A_CARD_KEY},
        {"channel 0", "/consolech?key=10.0.0.1:0&n=5", 400, NOT_A_CARD_KEY},
        {"no channel", "/group?key=10.0.0.1&g=Horns", 400, NOT_A_CARD_KEY},
        {"junk mic", "/iemlink?iem=10.10.22.30:1&mic=junk", 400, NOT_A_CARD_KEY},
        {"junk IEM", "/iemlink?iem=junk&mic=10.10.21.10:1", 400, NOT_A_CARD_KEY},
        {"junk swap", "/swap?a=10.10.21.10:1&b=%3Cb%3E", 400, NOT_A_CARD_KEY},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Reply reply = c.post(k.target);
        EXPECT_EQ(reply.result_int(), k.status);
        if (k.status == 400) {
            EXPECT_EQ(k.refusal.is_null() ? reply.body() : body_json(reply).dump(),
                      k.refusal.is_null() ? "" : k.refusal.dump());
        }
    }
    // Clears the "red" an earlier case gave this card. The two refused colours in between did not
    // touch it, so the map below holds the first card alone.
    EXPECT_EQ(c.post("/color?key=10.10.21.10:2&c=none").body(), R"({"ok":1})");

    const Json s = status(c);
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Lead vocal");
    // 70 letters were sent; the stored label is cut to 60.
    EXPECT_EQ(s["labels"]["10.10.21.10:2"], std::string(60, 'n'));
    EXPECT_EQ(s["colors"], (Json{{"10.10.21.10:1", "#f5b301"}}));
    // The group was sent as " Band<b>! ": the spaces, angle brackets and exclamation mark are
    // dropped and the letters stay.
    EXPECT_EQ(s["groups"], (Json{{"10.10.21.10:1", "Bandb"}}));
    EXPECT_EQ(s["iemlinks"], Json::object());
    // Five cases post a label, but two have a valid key, and those are the two entries on disk.
    EXPECT_EQ(Json::parse(fakes::read_file(data_ / "labels.json")).size(), 2u);  // no junk
    // The values 0, 1000 and x were accepted with 200 yet leave no entry, not even a zero.
    EXPECT_EQ(s["consolech"], (Json{{"10.10.21.10:1", 12}}));
    // The integration feed carries the same notes.
    const Json api = body_json(c.get("/api/v1/state"));
    // Without this flag the loop would pass when the feed lacks the card altogether.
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
    // Sending back the current revision gets a short reply: the maps the client already holds are
    // left out.
    const Json lean = body_json(c.get("/status?rev=" + rev));
    EXPECT_FALSE(lean.contains("labels"));
    EXPECT_FALSE(lean.contains("photos"));
    EXPECT_TRUE(lean["frames"].contains("10_10_21_10_1"));  // frames go out on every poll

    // This label moves the revision past `rev` and gives the mic a name that the linked IEM can
    // show later.
    c.post("/label?key=10.10.21.10:1&name=Ann");
    // A link to itself is dropped; a claimed mic moves to the newest IEM.
    EXPECT_EQ(body_json(c.post("/iemlink?iem=10.10.22.30:1&mic=10.10.22.30:1"))["iemlinks"],
              Json::object());
    // The same mic is claimed by channel 1 and then by channel 2, so just the second pair may
    // remain.
    c.post("/iemlink?iem=10.10.22.30:1&mic=10.10.21.10:1");
    EXPECT_EQ(body_json(c.post("/iemlink?iem=10.10.22.30:2&mic=10.10.21.10:1"))["iemlinks"],
              (Json{{"10.10.22.30:2", "10.10.21.10:1"}}));
    Json s = body_json(c.get("/status?rev=" + rev));  // the revision moved: a full reply
    EXPECT_FALSE(s.contains("static_same"));
    // Nobody labelled the IEM itself: the name comes through the link from its mic.
    EXPECT_EQ(s["labels"]["10.10.22.30:2"], "Ann");
    EXPECT_EQ(s["photos"]["10_10_22_30_2"], s["photos"]["10_10_21_10_1"]);
    EXPECT_EQ(s["frames"]["10_10_22_30_2"], s["frames"]["10_10_21_10_1"]);
    // The IEM's photo download is its mic's face.
    EXPECT_EQ(c.get("/photo?key=10.10.22.30:2").body(), c.get("/photo?key=10.10.21.10:1").body());

    // The swap moves Ann to channel 2, and the link must be rewritten to the new mic, or the IEM
    // would show whoever is now on channel 1. Swapping a card with itself reports ok 0.
    EXPECT_EQ(body_json(c.post("/swap?a=10.10.21.10:1&b=10.10.21.10:2"))["ok"], 1);
    EXPECT_EQ(body_json(c.post("/swap?a=10.10.21.10:1&b=10.10.21.10:1"))["ok"], 0);
    s = status(c);
    EXPECT_EQ(s["labels"]["10.10.21.10:2"], "Ann");
    EXPECT_EQ(s["iemlinks"], (Json{{"10.10.22.30:2", "10.10.21.10:2"}}));
    EXPECT_EQ(s["labels"]["10.10.22.30:2"], "Ann");  // the IEM followed the performer
}

TEST_F(Annotations, PollsAnswerWhileTheNotesAreStillBeingRead) {
    Client c(server_->port());
    c.post("/label?key=10.10.21.10:1&name=Ann");
    // The revision before the stall. The polls below compare against it to tell the old maps from
    // the new ones.
    const long long before = status(c)["static_rev"].get<long long>();
    // The label file stalls like a hung disk: a reader blocks on the pipe until it is written.
    const fs::path labels = data_ / "labels.json";
    // The regular file has to go first, since mkfifo fails on a name that exists. Opening the pipe
    // for reading then blocks until somebody opens it for writing.
    fs::remove(labels);
    ASSERT_EQ(::mkfifo(labels.c_str(), 0600), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(c.post("/color?key=10.10.21.10:1&c=red").result_int(), 200u);  // after its wait
    const auto polled = std::chrono::steady_clock::now();
    const Json stalled = status(c);
    // Two bounds work together: the change has to wait more than 1.5 s for the stalled file, while
    // a poll right after it must return within a second. A poll that waited for the same read
    // would break the first check.
    EXPECT_LT(std::chrono::steady_clock::now() - polled, std::chrono::seconds(1));
    EXPECT_GT(polled - asked, std::chrono::milliseconds(1500));  // the change's own wait
    EXPECT_EQ(stalled["static_rev"], before) << "the maps sent are those of the older revision";
    EXPECT_EQ(stalled["labels"]["10.10.21.10:1"], "Ann");
    // The colour was accepted but is not shown yet, because the old revision goes out with its old
    // maps, unmixed.
    EXPECT_FALSE(stalled["colors"].contains("10.10.21.10:1"));

    // Opening a pipe for writing blocks until a reader has it open, so this runs on its own thread
    // and the polling goes on meanwhile.
    std::thread disk([&] { fakes::write_file(labels, R"({"10.10.21.10:1":"Bea"})"); });
    Json s;
    // The server takes up the notes in its own time, so poll up to 100 times, 50 ms apart, until
    // the revision differs from the one before the stall.
    for (int i = 0; i < 100; ++i) {
        s = body_json(c.get("/status?rev=" + std::to_string(before)));
        if (s["static_rev"] != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    disk.join();
    EXPECT_GT(s["static_rev"].get<long long>(), before);
    // The reply that carries the new revision must hold both the label from the pipe and the
    // colour posted during the stall.
    EXPECT_EQ(s["labels"]["10.10.21.10:1"], "Bea");
    EXPECT_EQ(s["colors"]["10.10.21.10:1"], "red");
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
        // The first two numbers are the picture's width and height; the four after them are the
        // face box as fractions.
        EXPECT_EQ(s["frames"]["10_0_0_9_1"], (Json{320, 240, 0.3, 0.1, 0.4, 0.5}));
        const Reply got = c.get("/photo?key=10.0.0.9:1");
        EXPECT_EQ(got[boost::beast::http::field::content_type], "image/jpeg");
        EXPECT_EQ(got.body(), jpeg);
        // Clearing needs no picture, so this post has an empty body and still succeeds, unlike the
        // upload without a body further down.
        EXPECT_EQ(c.post("/photo?key=10.0.0.9:1&clear=1").body(), R"({"ok":1})");
        EXPECT_EQ(c.get("/photo?key=10.0.0.9:1").result_int(), 404);
        EXPECT_EQ(c.get("/photo?key=10.0.0.77:1").result_int(), 404);
    }
    {  // 40,000,001 bytes: refused before the body is read, and the connection closes
        Client c(server_->port());
        // Just four bytes of the announced body are sent, so a server that waited for the rest
        // would never answer. The refusal has to come from Content-Length alone.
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
    const std::string framed = _fixture("framed.jpg");
    // In "no size marker" the comment's length 4 covers itself and "hi", and the scan marker
    // follows with no size before it. The explicit length 10 keeps the string from ending at its
    // zero byte.
    const Case refused[] = {
        {"a GIF", "GIF89a\x01\x00\x01\x00"},
        {"no size marker", std::string("\xFF\xD8\xFF\xFE\x00\x04hi\xFF\xDA", 10)},
        {"cut before the size", _fixture("truncated_header.jpg")},
        {"cut in the picture", _fixture("truncated_scan.jpg")},
        {"the first half of a photo", framed.substr(0, framed.size() / 2)},
    };
    // One connection serves all five refusals and the uploads after them: a body that was read and
    // found bad does not close it, unlike the refusals above.
    Client c(server_->port());
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        const Reply reply = c.post("/photo?key=10.0.0.9:2", k.body);
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(body_json(reply), (Json{{"ok", 0}, {"error", "not a JPEG"}}));
    }
    EXPECT_FALSE(fs::exists(data_ / "photos" / "10_0_0_9_2.jpg"));
    // A bogus comment is stored; the frame has no box.
    EXPECT_EQ(c.post("/photo?key=10.0.0.9:2", _fixture("bogus_comment.jpg")).result_int(), 200);
    // Two numbers instead of six: the size was read, but the comment gave no usable face box.
    EXPECT_EQ(status(c)["frames"]["10_0_0_9_2"], (Json{320, 240}));
    // Keys that are not card keys are refused, saying why, and the body is left unread.
    for (const std::string key : {"..%2F..%2Fescape", "%00x", "10.0.0.9:1%0D%0A"}) {
        SCOPED_TRACE(key);
        // A new connection per key, since the server closes it after refusing: the unread picture
        // bytes would otherwise be taken for the next request.
        Client once(server_->port());
        const Reply reply = once.post("/photo?key=" + key, jpeg);
        EXPECT_EQ(reply.result_int(), 400);
        EXPECT_EQ(body_json(reply), NOT_A_CARD_KEY);
        EXPECT_TRUE(once.closed_by_peer());
    }
    // Used as a path, "../../escape" would climb from the photos folder past the data folder, so
    // this is where the file would turn up.
    EXPECT_FALSE(fs::exists(data_.path().parent_path() / "escape.jpg"));
    for (const auto& entry : fs::directory_iterator(data_ / "photos")) {  // no temporary left
        EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
    }
    EXPECT_EQ(fs::status(data_ / "photos" / "10_0_0_9_2.jpg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Annotations, EachStoreTakesAtMostItsCapOfCards) {
    Json full = Json::object();
    for (int i = 0; i < 1024; ++i) {
        full["10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1"] = "n";
    }
    // Written while the server is already running: the refusal below depends on the route counting
    // the cards in the file as it is now.
    fakes::write_file(data_ / "labels.json", full.dump());
    Client c(server_->port());
    const Reply refused = c.post("/label?key=10.9.9.9:1&name=New");
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(body_json(refused), TOO_MANY_NOTES);
    // Renaming a card that has a label adds no entry, so it works at the cap. Clearing one then
    // leaves 1023, which makes room for the card refused before.
    EXPECT_EQ(c.post("/label?key=10.1.0.0:1&name=Renamed").result_int(), 200);
    EXPECT_EQ(c.post("/label?key=10.1.0.1:1&name=").result_int(), 200);  // clears one
    EXPECT_EQ(c.post("/label?key=10.9.9.9:1&name=New").result_int(), 200);
    const Json labels = Json::parse(fakes::read_file(data_ / "labels.json"));
    EXPECT_EQ(labels.size(), 1024u);
    EXPECT_EQ(labels["10.1.0.0:1"], "Renamed");
    EXPECT_EQ(labels["10.9.9.9:1"], "New");
}

TEST_F(Annotations, LargeUploadsStreamToDiskWithinABoundOfBytesInFlight) {
    const std::string big = _big_jpeg(25'000'000);
    // This is a peak that does not fall, so the later difference shows how far the uploads raised
    // it, even if the memory was released since.
    const long long before = fakes::peak_memory_bytes(server_->pid());
    ASSERT_GT(before, 0);
    // Sized up front so that each thread writes its own element and no lock is needed.
    std::vector<unsigned> statuses(6, 0);
    {
        // The jthreads join when this block ends, so the statuses and files are checked after
        // every upload has finished.
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            senders.emplace_back([&, i] {
                Client c(server_->port());
                statuses[i] =
                    c.post("/photo?key=10.0.0." + std::to_string(i + 1) + ":1", big).result_int();
            });
        }
    }
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i], 200u) << "upload " << i;
        EXPECT_EQ(fs::file_size(data_ / "photos" / ("10_0_0_" + std::to_string(i + 1) + "_1.jpg")),
                  big.size());
    }
    // Six bodies of 25 MB held whole would take 150 MB; streamed, a few pieces of 64 KiB.
    const long long grown = fakes::peak_memory_bytes(server_->pid()) - before;
    // The limit sits well below the 150 MB: even three bodies held whole, about 75 MB, would
    // exceed it.
    EXPECT_LT(grown, 60'000'000LL) << "the server's peak memory grew by " << grown;
}

TEST_F(Annotations, UploadsBeyondTheBoundWaitThenHearWhy) {
    // Four uploads of 40 MB that stall after their first bytes hold all the room there is.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4; ++i) {
        // Held by pointer because a Client owns an io_context, which can be neither copied nor
        // moved.
        stalled.push_back(std::make_unique<Client>(server_->port()));
        stalled.back()->send_raw("POST /photo?key=10.0.0." + std::to_string(i + 1) +
                                 ":1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Length: 40000000\r\n\r\n\xFF\xD8\xFF");
    }
    // Gives the server time to take in the four headers; otherwise the late upload could get room
    // before them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Client late(server_->port());
    const auto start = std::chrono::steady_clock::now();
    const Reply busy = late.post("/photo?key=10.0.0.9:1", _fixture("framed.jpg"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited";
    EXPECT_EQ(busy.result_int(), 429);
    EXPECT_EQ(
        body_json(busy),
        (Json{{"ok", 0}, {"error", "too many photos arriving at once: try again in a moment"}}));
    EXPECT_TRUE(late.closed_by_peer());

    stalled.clear();  // they break off: their room and their temporary files go
    unsigned stored = 0;
    // The server notices the broken connections in its own time, so try up to 50 times, 100 ms
    // apart. Each try connects anew because a 429 closes the connection.
    for (int i = 0; i < 50 && stored != 200; ++i) {
        Client retry(server_->port());
        stored = retry.post("/photo?key=10.0.0.9:1", _fixture("framed.jpg")).result_int();
        if (stored != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stored, 200u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_ / "photos")) {
        names.push_back(entry.path().filename().string());
    }
    // One name proves both points: the four broken uploads left neither a photo nor a temporary
    // file.
    EXPECT_EQ(names, std::vector<std::string>{"10_0_0_9_1.jpg"});
}

TEST(AnnotationsAtStart, LeftoverTemporaryPhotosAreRemoved) {
    TempDir data;
    fs::create_directories(data / "photos");
    fakes::write_file(data / "photos" / "10_0_0_1_1.jpg", _fixture("framed.jpg"));
    fakes::write_file(data / "photos" / "10_0_0_1_1.jpg.4242-0.tmp", "half a photo");
    fakes::write_file(data / "photos" / "10_0_0_2_1.jpg.4243-17.tmp", "half a photo");
    // Started after the files are in place, since the clean-up under test happens at start.
    ServerProcess server({.data_dir = data.path()});
    Client c(server.port());
    EXPECT_EQ(c.get("/hello").result_int(), 200);  // booted
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / "photos")) {
        names.push_back(entry.path().filename().string());
    }
    // The finished photo stays even though both leftovers begin with a photo's name, one of them
    // with this very one.
    EXPECT_EQ(names, std::vector<std::string>{"10_0_0_1_1.jpg"});
}

}  // namespace
}  // namespace qv
