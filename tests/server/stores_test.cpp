// tests/server/stores_test.cpp: the store convention and the debug log.
#include "server/stores.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "server/data_dir.hpp"
#include "server/dbglog.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TempDir;
using fakes::write_file;

int _count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Stores, WriteIsWholeAsciiAndLeavesNoTmp) {
    TempDir dir;
    const fs::path path = dir / "labels.json";
    write_store(path, Json{{"name", "Zo\xC3\xAB"}, {"n", 1}});
    EXPECT_EQ(read_file(path), R"({"name":"Zo\u00eb","n":1})");
    EXPECT_FALSE(fs::exists(dir / "labels.json.tmp"));
    EXPECT_EQ(load_store(path, Json{{"name", ""}, {"extra", true}}),
              (Json{{"name", "Zo\xC3\xAB"}, {"extra", true}, {"n", 1}}));
}

TEST(Stores, FailedWriteThrowsAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path path = dir / "view.json";
    write_store(path, Json{{"size", "l"}});
    fs::create_directory(dir / "view.json.tmp");  // the write can't create its .tmp file
    EXPECT_THROW(write_store(path, Json{{"size", "s"}}), std::system_error);
    EXPECT_EQ(read_file(path), R"({"size":"l"})");
}

TEST(Stores, LoadsKeepTheDefaultsForAnythingButAStoredObject) {
    TempDir dir;
    const Json defaults = {{"on", true}};
    struct Case {
        const char* what;
        std::optional<std::string> text;  // nothing: no file
    };
    const Case cases[] = {
        {"missing", std::nullopt},           {"empty", ""},
        {"half written", R"({"on": fal)"},   {"a list", "[1, 2]"},
        {"not UTF-8", "{\"on\": \"\xff\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / "update.json";
        fs::remove(path);
        if (c.text) write_file(path, *c.text);
        EXPECT_EQ(load_store(path, defaults), defaults);
    }
}

TEST(Stores, TakeCopiesOnlyValuesOfTheFieldsType) {
    const Json stored = {{"port", 10023}, {"big", 1e12},      {"neg", -5},           {"name", 7},
                         {"on", 1},       {"list", {"a", 1}}, {"huge", 4294967296LL}};
    int port = 0, big = 3, huge = 4;
    unsigned short neg = 9;
    std::string name = "keep";
    bool on = false;
    std::vector<std::string> list = {"keep"};
    take(stored, "port", port);
    take(stored, "big", big);
    take(stored, "huge", huge);
    take(stored, "neg", neg);
    take(stored, "name", name);
    take(stored, "on", on);
    take(stored, "list", list);
    take(stored, "absent", port);
    EXPECT_EQ(port, 10023);
    EXPECT_EQ(big, 3);
    EXPECT_EQ(huge, 4);
    EXPECT_EQ(neg, 9);
    EXPECT_EQ(name, "keep");
    EXPECT_FALSE(on);
    EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

class DebugLog : public ::testing::Test {
protected:
    void TearDown() override { dbglog::stop_for_test(); }
    std::string log() const { return read_file(dir_ / "debug.log"); }
    TempDir dir_;
};

void _fail_here(int times) {
    for (int i = 0; i < times; ++i) {
        try {
            throw std::runtime_error("line one\nline two");
        } catch (...) {
            dbg("poll");
        }
    }
}

TEST_F(DebugLog, OneLinePerPlaceWithTypeCountPlaceNoteAndMessage) {
    dbglog::start(dir_.path());
    _fail_here(3);
    const std::string text = log();
    ASSERT_EQ(_count_lines(text), 1) << text;
    EXPECT_NE(text.find("stores_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" std::runtime_error x1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" poll | line one line two\n"), std::string::npos) << text;
    EXPECT_EQ(text[4], '-');  // starts with the date
}

TEST_F(DebugLog, ExpectedFailuresAndCallsOutsideAFailureWriteNothing) {
    dbglog::start(dir_.path());
    dbg("no failure");
    for (const std::errc code : {std::errc::no_such_file_or_directory, std::errc::timed_out,
                                 std::errc::connection_refused, std::errc::broken_pipe}) {
        try {
            throw std::system_error(std::make_error_code(code));
        } catch (...) {
            dbg("expected");
        }
    }
    try {
        (void)fs::file_size(dir_ / "missing.json");
    } catch (...) {
        dbg("missing");
    }
    EXPECT_FALSE(fs::exists(dir_ / "debug.log"));
}

TEST_F(DebugLog, NothingBeforeStart) {
    _fail_here(1);
    EXPECT_FALSE(fs::exists(dir_ / "debug.log"));
}

TEST_F(DebugLog, RotatesToOneOlderCopy) {
    // About 600 KiB of lines: forgetting the places after each line lets the one place write
    // every time, and each fresh start carries on appending to the same file.
    const std::string message(190, 'x');
    for (int i = 0; i < 2000; ++i) {
        dbglog::start(dir_.path());
        try {
            throw std::runtime_error(message);
        } catch (...) {
            dbg("fill");
        }
        dbglog::stop_for_test();
    }
    ASSERT_TRUE(fs::exists(dir_ / "debug.log.1"));
    EXPECT_LE(fs::file_size(dir_ / "debug.log"), dbglog::MAX_BYTES);
    EXPECT_GT(fs::file_size(dir_ / "debug.log.1"), dbglog::MAX_BYTES - 400);
    EXPECT_FALSE(fs::exists(dir_ / "debug.log.2"));
}

}  // namespace
}  // namespace qv
