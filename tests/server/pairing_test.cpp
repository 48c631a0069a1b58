// tests/server/pairing_test.cpp: the pairing key, scopes and names, the QR image read back by a
// real decoder, and the app pairing exchange over HTTP with a clock the test moves.
#include "server/pairing.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "backends/demo_client.hpp"
#include "base/data_dir.hpp"
#include "base/png.hpp"
#include "base/stores.hpp"
#include "platform/run.hpp"
#include "server/access.hpp"
#include "server/cardela.hpp"
#include "server/net_addr.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using fakes::Client;
using verb = boost::beast::http::verb;

// Atomic because the server's thread reads it while the test moves it. It is not set back between
// tests; each test adds to whatever time it finds.
std::atomic<double> FAKE_NOW{1'700'000'000.0};
double _fake_now() { return FAKE_NOW.load(); }

// Shifts the earlier bytes up by 8 bits for each new one, so the first byte ends up highest. The
// cast keeps bytes of 0x80 and above from turning negative.
std::uint32_t _be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Returns what zbarimg reads from `png`, or nothing when it is not installed.
std::optional<std::string> _zbar(const fakes::TempDir& dir, const std::string& png) {
    const fs::path file = dir / "qr.png";
    fakes::write_file(file, png);
    const platform::RunResult result = platform::run_command(
        {"zbarimg", "--quiet", "--raw", file.string()}, std::chrono::seconds(20));
    // Nothing is returned only when the program could not start. A run that decodes nothing
    // returns its text as it is, and the caller's comparison then fails instead of skipping.
    if (!result.started) return std::nullopt;
    // The decoded text is the last line; zbar may say things about D-Bus before it.
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The trailing line ends are gone by now; otherwise the last newline would be the final
    // character and the result empty.
    const std::size_t line = text.rfind('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
}

TEST(Pairing, ScopesAndNamesAreCleaned) {
    // The result has a fixed order, identify, linecheck, labels, whatever order was asked for.
    // Case and blanks are ignored, repeats count once and unknown words are dropped.
    const std::pair<std::string_view, std::vector<std::string>> scopes[] = {
        {"identify,labels,bogus", {"identify", "labels"}},
        {"labels, IDENTIFY,bogus,", {"identify", "labels"}},
        {"linecheck,labels,identify,labels", {"identify", "linecheck", "labels"}},
        {"", {}},
        {" , ", {}},
    };
    for (const auto& [text, want] : scopes) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(_scopes(text), want);
    }
    // Characters that could form markup are removed, not escaped, so the "&" leaves its two blanks
    // behind in "2  co". Accented letters, underscore, hyphen and dot stay. The long name is cut
    // to 32 characters, and a name with nothing left becomes "An app".
    const std::pair<std::string_view, std::string_view> names[] = {
        {"Stream Deck", "Stream Deck"},
        {"<script>alert(1)</script>", "scriptalert1script"},
        {"  <b>Deck</b> \"2\" & co  ", "bDeckb 2  co"},
        {"Pupitre_régie-1.0", "Pupitre_régie-1.0"},
        {"<>&\"'", "An app"},
        {"", "An app"},
        {"A very long name that goes on and on past the limit", "A very long name that goes on an"},
    };
    for (const auto& [name, want] : names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(_app_name(name), want);
    }
}

TEST(Pairing, KeyIsMadeOnceKeptAndComparedExactly) {
    fakes::TempDir dir;
    // Comes before load_token, which reads and writes the key in this directory.
    DATA_DIR = dir.path();
    load_token();
    const std::string key = remote_token();
    EXPECT_EQ(key.size(), 24u);
    // These characters need no escaping in a URL, so the key can go into a link as ?k= without
    // change.
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    load_token();
    EXPECT_EQ(remote_token(), key) << "kept for good";

    // The wrong keys come close on purpose: one character more, one less, and two with the full 24
    // bytes. "é" takes two bytes in UTF-8, so replacing the first two characters keeps the length
    // and leaves the comparison itself to refuse it.
    const std::pair<std::string, bool> keys[] = {
        {key, true},
        {"", false},
        {key + "x", false},
        {key.substr(0, 23), false},
        {"é" + key.substr(2), false},
        {std::string(24, '\0'), false},
    };
    for (const auto& [k, ok] : keys) EXPECT_EQ(_token_ok(k), ok) << k;

    // A damaged or short stored key is replaced, never silently: the old file is kept aside and
    // named for the operator.
    clear_damaged_stores_for_test();
    const fs::path path = dir / "remote_token.json";
    // Two kinds of damage: valid JSON with a key that is too short, and the right key in JSON that
    // lacks its closing brace. The second shows that a key is not picked out of a broken file.
    for (const std::string& stored :
         {std::string("{\"token\": \"short\"}"), std::string("{\"token\": \"") + key + "\""}) {
        SCOPED_TRACE(stored);
        fakes::write_file(path, stored);
        load_token();
        EXPECT_NE(remote_token(), key);
        EXPECT_EQ(remote_token().size(), 24u);
        // Fatal, since back() on an empty list is undefined.
        ASSERT_FALSE(damaged_stores().empty());
        const DamagedStore damaged = damaged_stores().back();
        EXPECT_EQ(damaged.file, "remote_token.json");
        EXPECT_EQ(fakes::read_file(dir / damaged.moved_to), stored);
        EXPECT_NE(fakes::read_file(path).find(remote_token()), std::string::npos) << "stored";
    }
    // One that cannot be read stays as it is; the new key serves this run only.
    fs::remove(path);
    // A directory in the file's place can neither be read nor written as a file, whatever rights
    // the test runs with. The damage is still reported, but with an empty moved_to because nothing
    // was set aside.
    fs::create_directory(path);
    load_token();
    EXPECT_EQ(remote_token().size(), 24u);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(damaged_stores().back().file, "remote_token.json");
    EXPECT_EQ(damaged_stores().back().moved_to, "");
    clear_damaged_stores_for_test();
}

TEST(Pairing, PngIsWellFormedAndTheQrReadsBackToTheLink) {
    // Two by two: black, white / white, black.
    const std::string png =
        encode_png(std::string_view("\x00\xff\xff\x00", 4), 2, 2, PngColour::Grey);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::size_t at = 8;
    std::vector<std::string> types;
    std::string idat;
    while (at < png.size()) {
        const std::uint32_t length = _be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        // The inner call with Z_NULL returns zlib's starting value; the outer one runs over type
        // and data, which is why it takes length + 4.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0),
                                reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
        EXPECT_EQ(_be32(png, at + 8 + length), static_cast<std::uint32_t>(crc)) << type;
        if (type == "IHDR") {
            EXPECT_EQ(_be32(data, 0), 2u);
            EXPECT_EQ(_be32(data, 4), 2u);
            // Bit depth 8 and colour type 0, greyscale, then three zero bytes for compression,
            // filter and interlace.
            EXPECT_EQ(data.substr(8), std::string("\x08\x00\x00\x00\x00", 5));
        }
        if (type == "IDAT") idat = data;
        types.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Two rows of one filter byte and two pixels make 6 bytes. Filling with '?' makes any byte
    // that uncompress leaves unwritten show up in the comparison.
    std::string rows(6, '?');
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    EXPECT_EQ(rows, std::string("\x00\x00\xff\x00\xff\x00", 6));

    fakes::TempDir dir;
    // The 600 extra characters force a much larger QR version than the two short links need.
    for (const std::string& link :
         {std::string("http://10.77.0.1:1176/?k=rWZawGy2bBvVyhkQFDkRkQ-G"),
          std::string("http://192.168.100.200:65535/"),
          "http://10.0.0.1:1176/?k=" + std::string(600, 'A')}) {
        SCOPED_TRACE(link);
        const std::optional<std::string> qr = _qr_png(link);
        ASSERT_TRUE(qr);
        // The width sits at offset 16: 8 bytes of signature, 4 of chunk length and 4 of chunk type
        // come before it.
        const std::uint32_t side = _be32(*qr, 16);
        EXPECT_EQ(side % 8, 0u);
        // A module is 8 pixels wide and the quiet zone adds 4 modules in all. A QR code of version
        // v has 17 + 4v modules a side, so version 3 gives 29 + 4 = 33 modules, or 264 pixels, and
        // (33 - 4 - 17) % 4 is 0.
        EXPECT_EQ((side / 8 - 4 - 17) % 4, 0u) << "modules: a QR version plus the quiet zone";
        const std::optional<std::string> read = _zbar(dir, *qr);
        // Comes after the size checks, so those still run on a computer without zbarimg.
        if (!read) GTEST_SKIP() << "zbarimg is not installed (scripts/setup)";
        EXPECT_EQ(*read, link);
    }
    // The largest QR version holds 2,953 bytes at most, so 8,000 must give nothing instead of a
    // cut-off link.
    EXPECT_FALSE(_qr_png(std::string(8000, 'x'))) << "too long for any QR version";
}

// The real routes on a real socket, in this process, with the test's clock.
class PairingHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // All shared state is set before the server's thread starts, because its requests read the
        // same globals. The key and app stores need DATA_DIR first.
        DATA_DIR = dir_.path();
        DEMO = true;
        DEMO_CLIENT = std::make_shared<backends::FakeClient>();
        load_token();
        clear_pairing_for_test();
        set_pair_clock_for_test(_fake_now);
        // Port 0 lets the system pick a free one, which call() then learns from port().
        server_ = std::make_unique<HttpServer>(0, dispatch);
        serving_ = std::thread([this] { server_->serve_forever(); });
    }
    void TearDown() override {
        // The order matters: serve_forever has to be told to return before the join, or the join
        // would wait for good. The clock and the demo client are put back only after the thread
        // has ended, when no request can be using them.
        server_->shutdown();
        serving_.join();
        set_pair_clock_for_test(nullptr);
        DEMO_CLIENT.reset();
    }
    // Opens a new connection for each request. With from_lan the client goes through the test
    // network's addresses, so the server sees a peer other than loopback. An empty body gives a
    // null value, since parsing it would throw.
    Json call(verb method, const std::string& target, unsigned* status = nullptr,
              bool from_lan = false) {
        Client client(server_->port(), from_lan ? fakes::LAN_HOST : "127.0.0.1",
                      from_lan ? std::optional<std::string>(fakes::LAN_PEER) : std::nullopt);
        const fakes::Reply reply = client.request(method, target);
        if (status != nullptr) *status = reply.result_int();
        return reply.body().empty() ? Json() : Json::parse(reply.body());
    }
    // Asks to pair, approves and collects; returns the token.
    std::string pair_app(const std::string& scopes) {
        const std::string nonce = "nonce-of-twenty-chars";
        const Json asked = call(
            verb::post, "/pair/request?name=Deck&code=1234&nonce=" + nonce + "&scopes=" + scopes);
        const std::string id = asked.value("id", "");
        // Sent from loopback, because a decision that arrives from the network is refused with
        // 403.
        EXPECT_EQ(call(verb::post, "/pair/decide?ok=1&id=" + id)["ok"], 1);
        const Json got = call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce);
        EXPECT_EQ(got["state"], "approved");
        // Falls back to an empty string when the reply has no token, so the caller's own check
        // fails in place of an exception here.
        return got.value("token", "");
    }
    fakes::TempDir dir_;
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
};

TEST_F(PairingHttp, RequestApproveCollectOnce) {
    unsigned status = 0;
    // Each row breaks one rule and keeps the rest in order, so the shared error text cannot hide
    // which rule was applied. The lengths 15 and 129 are refused, while the 20 characters used
    // below are accepted.
    const std::pair<std::string, const char*> bad[] = {
        {"code=12&nonce=abcdefghijklmnopqrst", "short code"},
        {"code=48a7&nonce=abcdefghijklmnopqrst", "letter in the code"},
        {"code=48271&nonce=abcdefghijklmnopqrst", "five digits"},
        {"code=4827&nonce=abcdefghijklmno", "15-character nonce"},
        {"code=4827&nonce=" + std::string(129, 'n'), "129-character nonce"},
        {"code=4827", "no nonce"},
    };
    for (const auto& [query, what] : bad) {
        const Json reply = call(verb::post, "/pair/request?name=Deck&" + query, &status);
        EXPECT_EQ(status, 400u) << what;
        EXPECT_EQ(reply["error"], "need a 4-digit code and a nonce") << what;
    }

    const std::string nonce = "abcdefghijklmnopqrst";
    // The name decodes to <img src=x>Deck and loses "<", "=" and ">". That this request gets 200
    // also shows that the refused ones above left nothing pending, which would have meant 409.
    const Json asked = call(verb::post,
                            "/pair/request?name=%3Cimg%20src%3Dx%3EDeck&code=4827&nonce=" + nonce +
                                "&scopes=labels,%20IDENTIFY,bogus,",
                            &status);
    ASSERT_EQ(status, 200u);
    EXPECT_EQ(asked["expires_in"], 60);
    const std::string id = asked["id"];
    EXPECT_EQ(id.size(), 16u);
    call(verb::post, "/pair/request?code=1111&nonce=" + nonce, &status);
    EXPECT_EQ(status, 409u) << "one request at a time";

    const Json pending = call(verb::get, "/status")["pair_pending"];
    // The whole object is compared, so an extra member, such as the nonce, would fail the test.
    // The code is there for the host to compare with what the app shows.
    EXPECT_EQ(pending, (Json{{"id", id},
                             {"name", "img srcxDeck"},
                             {"ip", "127.0.0.1"},
                             {"code", "4827"},
                             {"scopes", {"identify", "labels"}}}));
    // A wrong nonce gets the same answer as an unknown id, so the reply does not tell whether the
    // id exists. It does not use up the request either: the correct poll below still finds it
    // pending.
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=wrong-nonce-wrong-nonce")["state"],
              "unknown");
    EXPECT_EQ(call(verb::get, "/pair/poll?id=ffffffffffffffff&nonce=" + nonce)["state"], "unknown");
    // The id has 16 characters, so the cut leaves it with 16 zeros attached, and that must still
    // not match.
    EXPECT_EQ(
        call(verb::get, "/pair/poll?id=" + id + std::string(40, '0') + "&nonce=" + nonce)["state"],
        "unknown")
        << "the id is cut to 32 characters";
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce)["state"], "pending");

    // Halfway through the 60 seconds, so the approval is still in time.
    FAKE_NOW = FAKE_NOW + 30;
    EXPECT_EQ(call(verb::post, "/pair/decide?ok=1&id=" + id)["ok"], 1);
    // The refusal comes too late to undo the approval, as the poll below still collects the token.
    EXPECT_EQ(call(verb::post, "/pair/decide?ok=0&id=" + id)["ok"], 0) << "decided already";
    // A decision takes the request off the host's screen at once, before the app has collected
    // anything.
    EXPECT_TRUE(call(verb::get, "/status")["pair_pending"].is_null());

    const Json got = call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce);
    EXPECT_EQ(got["state"], "approved");
    EXPECT_EQ(got["scopes"], (Json{"identify", "labels"}));
    const std::string token = got["token"];
    EXPECT_EQ(token.size(), 32u);
    // Compares the whole reply, which proves that no token member comes with it the second time.
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce),
              (Json{{"state", "unknown"}}))
        << "a replayed poll learns nothing";

    const Json apps = call(verb::get, "/status")["paired_apps"];
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["name"], "img srcxDeck");
    // Even the hash stays out of the status reply; it is found in the store alone, as checked
    // below.
    EXPECT_FALSE(apps[0].contains("hash"));
    const std::string stored = fakes::read_file(dir_ / "apps.json");
    EXPECT_EQ(stored.find(token), std::string::npos) << "only the hash is stored";
    EXPECT_NE(stored.find(_hash_token(token)), std::string::npos);
}

TEST_F(PairingHttp, ApprovalAndCollectionLapseAfterSixtySeconds) {
    const std::string nonce = "abcdefghijklmnopqrst";
    // Never approved.
    std::string id = call(verb::post, "/pair/request?code=4827&nonce=" + nonce)["id"];
    // One second past the limit, so the approval that follows finds nothing it may still decide.
    FAKE_NOW = FAKE_NOW + 61;
    EXPECT_EQ(call(verb::post, "/pair/decide?ok=1&id=" + id)["ok"], 0);
    // The first poll after the lapse reports it and forgets the request, hence "unknown" on the
    // next.
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce)["state"], "expired");
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce)["state"], "unknown");

    // Approved but never collected: the app record goes again.
    id = call(verb::post, "/pair/request?code=4827&nonce=" + nonce)["id"];
    ASSERT_EQ(call(verb::post, "/pair/decide?ok=1&id=" + id)["ok"], 1);
    // The record is written on approval, before the token is collected, so a lapse has to take it
    // out again.
    EXPECT_EQ(load_apps().size(), 1u);
    FAKE_NOW = FAKE_NOW + 60;
    // The limit is inclusive: at 60 seconds the record stays, at 61 the poll below finds it
    // expired and removes it.
    EXPECT_EQ(call(verb::get, "/status")["paired_apps"].size(), 1u) << "60 s exactly: still due";
    FAKE_NOW = FAKE_NOW + 1;
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce),
              (Json{{"state", "expired"}}));
    EXPECT_TRUE(load_apps().empty());
}

TEST_F(PairingHttp, EditingTheAppFileByHandRevokesAtOnce) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(const fs::path& file);
        bool damaged;  // kept aside and named
    };
    // A missing file and an empty object are both valid ways to say "no apps", so neither is
    // reported as damage. The damaged row has to stay last: the list of damaged stores is cleared
    // before the loop and not between rows.
    const Case cases[] = {
        {"removed", [](const fs::path& file) { fs::remove(file); }, false},
        {"emptied", [](const fs::path& file) { fakes::write_file(file, "{}"); }, false},
        {"cut short", [](const fs::path& file) { fakes::write_file(file, "{\"0a1b"); }, true},
    };
    clear_damaged_stores_for_test();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = pair_app("labels");
        // Shows that the token works before the edit, so that its failure afterwards is due to the
        // edit.
        ASSERT_TRUE(_app_for_token(token));
        EXPECT_EQ(call(verb::get, "/status")["paired_apps"].size(), 1u);
        // The server keeps running and no pairing state is cleared, so the change has to take
        // effect from the file alone.
        c.edit(dir_ / "apps.json");
        EXPECT_FALSE(_app_for_token(token)) << "the token still works";
        EXPECT_EQ(call(verb::get, "/status")["paired_apps"], Json::array());
        // Loopback reads /status without any key, so only a request from the network can show that
        // the token is refused.
        if (fakes::lan_available()) {
            unsigned status = 0;
            call(verb::get, "/status?k=" + token, &status, /*from_lan=*/true);
            EXPECT_EQ(status, 403u);
        }
        EXPECT_EQ(!damaged_stores().empty(), c.damaged);
        // The next round pairs again and must start without the edited file.
        fs::remove(dir_ / "apps.json");
    }
    clear_damaged_stores_for_test();
}

TEST_F(PairingHttp, DenialCoolsTheAddressDown) {
    if (!fakes::lan_available())
        GTEST_SKIP() << "needs the isolated test network (scripts/isolated)";
    const std::string nonce = "abcdefghijklmnopqrst";
    unsigned status = 0;
    std::string id =
        call(verb::post, "/pair/request?code=4827&nonce=" + nonce, &status, true)["id"];
    ASSERT_EQ(status, 200u);
    // The refused decision must leave the request pending, which the host's own decision on the
    // next check confirms by returning 1.
    call(verb::post, "/pair/decide?ok=0&id=" + id, &status, true);
    EXPECT_EQ(status, 403u) << "only the host decides";
    EXPECT_EQ(call(verb::post, "/pair/decide?ok=0&id=" + id)["ok"], 1);
    // The denial is told once; after that the request is forgotten, as with the other outcomes.
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce, nullptr, true)["state"],
              "denied");
    EXPECT_EQ(call(verb::get, "/pair/poll?id=" + id + "&nonce=" + nonce, nullptr, true)["state"],
              "unknown");
    // The clock stands still here, so the waiting time cannot run out during the loop. Each reply
    // has to be 429, since a 200 or 409 would mean that a request got through.
    for (int i = 0; i < 40; ++i) {  // a flood from the denied address
        const Json reply =
            call(verb::post, "/pair/request?code=4827&nonce=" + nonce, &status, true);
        ASSERT_EQ(status, 429u) << i;
        EXPECT_EQ(reply["error"], "denied recently - try again in a few minutes");
    }
    // This one comes from loopback, which shows that the wait is kept per address.
    call(verb::post, "/pair/request?code=4827&nonce=" + nonce, &status);
    EXPECT_EQ(status, 200u) << "another address may ask";
    // The loopback request above has passed its 60 seconds by now, so the refusal below is the
    // waiting time and not a 409 for a request in progress.
    FAKE_NOW = FAKE_NOW + 299;
    call(verb::post, "/pair/request?code=4827&nonce=" + nonce, &status, true);
    EXPECT_EQ(status, 429u) << "still within five minutes";
    // 301 seconds after the denial. The attempt at 299 was refused and this one passes, so refused
    // attempts do not start the wait again.
    FAKE_NOW = FAKE_NOW + 2;
    call(verb::post, "/pair/request?code=4827&nonce=" + nonce, &status, true);
    EXPECT_EQ(status, 200u) << "five minutes later";
}

TEST_F(PairingHttp, AppTokensReadAndWriteOnlyWithinTheirScopes) {
    if (!fakes::lan_available())
        GTEST_SKIP() << "needs the isolated test network (scripts/isolated)";
    // One request can be open at a time; pair_app takes each through to collection, so the second
    // pairing does not meet a 409.
    const std::string scoped = pair_app("identify,labels");
    const std::string bare = pair_app("");
    struct Case {
        const char* what;
        verb method;
        std::string target;
        unsigned status;
    };
    // The 400 for /label is a pass: access was granted and the route itself missed a parameter,
    // where a refused token gets 403. An app without scopes may still read, but posting needs the
    // scope that belongs to the path.
    const Case cases[] = {
        {"reads status", verb::get, "/status?k=" + scoped, 200},
        {"reads the state feed", verb::get, "/api/v1/state?k=" + scoped, 200},
        {"no scope still reads", verb::get, "/status?k=" + bare, 200},
        {"but is not a phone", verb::get, "/qr?k=" + scoped, 403},
        {"nor sees the network", verb::get, "/net?k=" + scoped, 403},
        {"identify scope", verb::post, "/identify?k=" + scoped + "&key=10.10.21.10:1", 200},
        {"labels scope passes the check (the route wants a card)", verb::post, "/label?k=" + scoped,
         400},
        {"no linecheck scope", verb::post, "/linecheck/start?k=" + scoped, 403},
        {"paired-class path outside the scopes", verb::post, "/group?k=" + scoped, 403},
        {"host path", verb::post, "/host/label?k=" + scoped, 403},
        {"toggle", verb::post, "/toggle?k=" + scoped, 403},
        {"no scope: label", verb::post, "/label?k=" + bare, 403},
        {"no scope: identify", verb::post, "/identify?k=" + bare, 403},
        {"a made-up token", verb::get, "/status?k=" + std::string(32, 'A'), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned status = 0;
        // Sent from the network, because loopback would be let in without regard to the token.
        call(c.method, c.target, &status, true);
        EXPECT_EQ(status, c.status);
    }

    // Revoked: the token stops working; an unknown id changes nothing.
    const Json apps = call(verb::get, "/status")["paired_apps"];
    // Fatal, because the revocation below takes its id from the first entry, which the later
    // checks show to be the scoped app.
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(call(verb::post, "/pair/revoke?id=nothing")["ok"], 1);
    EXPECT_EQ(call(verb::post, "/pair/revoke?id=" + apps[0]["id"].get<std::string>())["ok"], 1);
    unsigned status = 0;
    call(verb::get, "/status?k=" + scoped, &status, true);
    // Only the revoked app is shut out; the bare token still reads the status two lines on.
    EXPECT_EQ(status, 403u);
    call(verb::get, "/status?k=" + bare, &status, true);
    EXPECT_EQ(status, 200u);
    // A damaged store reads as no apps (the map is read once: as at the next start).
    fakes::write_file(dir_ / "apps.json", "{\"broken");
    // Drops the pairing state held in memory, so the next request has to go to the broken file.
    clear_pairing_for_test();
    call(verb::get, "/status?k=" + bare, &status, true);
    EXPECT_EQ(status, 403u);
}

}  // namespace
}  // namespace qv::server
