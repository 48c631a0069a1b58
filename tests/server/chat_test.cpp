// tests/server/chat_test.cpp: the chat's rules: normalising stored lists, names, lengths, the
// per-address rate limit, the 500-message cap, the store and a damaged file.
#include "server/chat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/stores.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

class Chat : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        chat_reset_for_test();
        DIRTY = false;
    }
    void TearDown() override { chat_reset_for_test(); }
    fakes::TempDir dir_;
};

TEST(ChatNorm, KeepsMapsWithTextRenumbersAndCleans) {
    const Json stored = Json::parse(R"([
        "not a map",
        {"from": "Ann", "ts": 5},
        {"id": 40, "ts": "yesterday", "from": "Bo <b>", "host": true, "text": "hello"},
        {"id": 41, "ts": 12.5, "from": "!!!", "text": "  second  "},
        {"ts": 13, "from": "Zoë_Ø-1 x", "host": 1, "text": ""},
        {"ts": 14, "from": 7, "host": "yes", "text": "third"}
    ])");
    const std::vector<ChatMessage> got = _chat_norm(stored, 1000.0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 1);
    EXPECT_EQ(got[0].ts, 1000.0) << "a time that is not a number becomes now";
    EXPECT_EQ(got[0].from, "Bo b");
    EXPECT_TRUE(got[0].host);
    EXPECT_EQ(got[1].id, 2);
    EXPECT_EQ(got[1].ts, 12.5);
    EXPECT_EQ(got[1].from, "?") << "a name of punctuation only";
    EXPECT_EQ(got[1].text, "second");
    EXPECT_EQ(got[2].from, "?");
    EXPECT_FALSE(got[2].host);
    EXPECT_TRUE(_chat_norm(Json::object(), 0).empty());

    Json many = Json::array();
    for (int i = 0; i < 600; ++i) many.push_back({{"text", "m" + std::to_string(i)}, {"ts", i}});
    const std::vector<ChatMessage> capped = _chat_norm(many, 0);
    ASSERT_EQ(capped.size(), CHAT_MAX);
    EXPECT_EQ(capped.front().text, "m100");
    EXPECT_EQ(capped.front().id, 1);
    EXPECT_EQ(capped.back().id, 500);
}

TEST(ChatName, KeepsLettersDigitsUnderscoreSpaceAndDash) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"Stage Left-2", "Stage Left-2"},
        {"  <script>alert(1)</script>  ", "scriptalert1script"},
        {"Zoë_Ø ΔΣ 東京", "Zoë_Ø ΔΣ 東京"},
        {"?!.,;:'\"()[]{}", ""},
        {"tab\there\nnewline", "tabherenewline"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
        {"ééééééééééééééééééééééééé", "éééééééééééééééééééééééé"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(_chat_name(c.in), c.want);
    }
}

TEST_F(Chat, AddsCleansCutsAndRefusesEmptyText) {
    const auto a = chat_add("!!!", "  hi  ", false, "10.0.0.5", 100.0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->from, "Phone");
    EXPECT_EQ(a->text, "hi");
    EXPECT_TRUE(DIRTY.load());
    const auto b = chat_add("...", "from the desk", true, "127.0.0.1", 100.0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->from, "Host");
    EXPECT_TRUE(b->host);

    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += i % 2 ? "a" : "\xC3\xA9";  // 5000 characters
    const auto c = chat_add("Ann", long_text, false, "10.0.0.6", 100.0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, long_text.substr(0, 750)) << "cut to 500 characters, never inside one";

    const long long rev = CHAT_REV.load();
    EXPECT_FALSE(chat_add("Ann", "   \n\t ", false, "10.0.0.7", 100.0));
    EXPECT_EQ(CHAT_REV.load(), rev);
    EXPECT_EQ(chat_last(), 3);
    EXPECT_EQ(chat_since(1).size(), 2u);
    EXPECT_EQ(chat_since(-3).size(), 3u);

    // What is on disk loads back the same.
    chat_reset_for_test();
    load_chat();
    ASSERT_EQ(chat_last(), 3);
    EXPECT_EQ(chat_since(2).front().text, c->text);
    EXPECT_TRUE(chat_since(0)[1].host);
}

TEST_F(Chat, TenMessagesPerAddressInTenSeconds) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(chat_add("A", "m", false, "10.0.0.5", 100.0 + i * 0.1)) << i;
    }
    EXPECT_FALSE(chat_add("A", "eleventh", false, "10.0.0.5", 101.0));
    EXPECT_TRUE(chat_add("B", "other phone", false, "10.0.0.6", 101.0));
    EXPECT_FALSE(chat_add("A", "still too soon", false, "10.0.0.5", 109.9));
    EXPECT_TRUE(chat_add("A", "first one aged out", false, "10.0.0.5", 110.05));
    EXPECT_EQ(chat_last(), 12);
}

TEST_F(Chat, FiveHundredMessagesKeptIdsGoOnAndClearRestarts) {
    Json stored = Json::array();
    for (int i = 0; i < 500; ++i) stored.push_back({{"text", "m" + std::to_string(i)}, {"ts", i}});
    write_file(dir_ / "chat.json", stored.dump());
    load_chat();
    ASSERT_EQ(chat_last(), 500);
    ASSERT_TRUE(chat_add("A", "m500", false, "10.0.0.5", 1000.0));
    const std::vector<ChatMessage> all = chat_since(0);
    ASSERT_EQ(all.size(), CHAT_MAX);
    EXPECT_EQ(all.front().id, 2);
    EXPECT_EQ(all.front().text, "m1");
    EXPECT_EQ(all.back().id, 501);

    chat_clear();
    EXPECT_EQ(chat_last(), 0);
    EXPECT_EQ(read_file(dir_ / "chat.json"), "[]");
    EXPECT_EQ(chat_add("A", "again", false, "10.0.0.9", 5000.0)->id, 1);
}

TEST_F(Chat, DamagedOrUnwritableStoreNeverLosesTheChat) {
    for (const std::string text : {"{\"not\": \"a list\"}", "[{\"text\": \"cut", "\xff\xfe", ""}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(chat_add("A", "before", false, "10.0.0.5", 1.0));
        write_file(dir_ / "chat.json", text);
        load_chat();
        EXPECT_EQ(chat_last(), 0);
        chat_reset_for_test();
    }
    // A save that fails keeps the message in memory.
    fs::remove(dir_ / "chat.json");
    fs::create_directory(dir_ / "chat.json.tmp");
    const auto kept = chat_add("A", "kept", false, "10.0.0.5", 1.0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(chat_last(), 1);
    EXPECT_FALSE(fs::exists(dir_ / "chat.json"));
    EXPECT_THROW(chat_clear(), std::exception);
}

}  // namespace
}  // namespace qv::server
