// tests/server/stores_test.cpp: the store convention and the debug log.
#include "base/stores.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::TempDir;
using fakes::write_file;

// Counts newline characters, so a last line without one is not included.
int _count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Text outside ASCII is written as escapes: the two bytes C3 AB are the character U+00EB. The
// output has no spaces, keeps the keys in insertion order and does not end in a newline.
TEST(Stores, WriteIsWholeAsciiAndLeavesNoTmp) {
    TempDir dir;
    const fs::path path = dir / "labels.json";
    write_store(path, Json{{"name", "Zo\xC3\xAB"}, {"n", 1}});
    EXPECT_EQ(read_file(path), R"({"name":"Zo\u00eb","n":1})");
    EXPECT_FALSE(fs::exists(dir / "labels.json.tmp"));
    // Loading lays the stored values over the defaults. "name" is replaced, "extra" stays because
    // the file lacks it, and "n" is kept although the defaults do not know it.
    EXPECT_EQ(load_store(path, Json{{"name", ""}, {"extra", true}}),
              (Json{{"name", "Zo\xC3\xAB"}, {"extra", true}, {"n", 1}}));
}

TEST(Stores, FailedWriteThrowsAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path path = dir / "view.json";
    write_store(path, Json{{"size", "l"}});
    fs::create_directory(dir / "view.json.tmp");  // the write can't create its .tmp file
    EXPECT_THROW(write_store(path, Json{{"size", "s"}}), std::system_error);
    // The new text goes to the .tmp file first, so a failure there never touches the real one.
    EXPECT_EQ(read_file(path), R"({"size":"l"})");
}

// Nothing is salvaged from a damaged file: the half-written one does contain the key "on", yet the
// defaults come back whole.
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
        // Clears the file of the case before; fs::remove does not throw when there is none.
        fs::remove(path);
        if (c.text) write_file(path, *c.text);
        EXPECT_EQ(load_store(path, defaults), defaults);
    }
}

// The files beside `path` whose names start as a damaged copy of it would ("view.corrupt-").
std::vector<fs::path> _set_aside(const fs::path& path) {
    std::vector<fs::path> found;
    // The stem drops the extension, so view.json gives "view.corrupt-". The directory order is
    // unspecified, so callers expect exactly one match before they use the first.
    const std::string prefix = path.stem().string() + ".corrupt-";
    for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

// The list of damaged stores and the debug log belong to the process, not to a test. They are
// reset on both sides so that the counts below start from zero and nothing leaks into later tests.
class DamagedStores : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        clear_damaged_stores_for_test();
    }
    void TearDown() override {
        clear_damaged_stores_for_test();
        dbglog::stop_for_test();
    }
    fakes::TempDir dir_;
};

// Content that was read but cannot be parsed is moved aside under a new name, with its bytes
// unchanged. The original name is then free, so the next write succeeds. Compare the unreadable
// case below, where writes are refused.
TEST_F(DamagedStores, NotJsonIsMovedAsideWholeThenWritesGoOn) {
    dbglog::start(dir_.path());
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"labels.json", R"({"10.0.0.9:1": "Lead vo)"},  // cut short by a crash
        {"colors.json", std::string(4, '\0')},          // zeros after a power cut
        {"view.json", "{\"x\": " + std::string(60000, '[') + std::string(60000, ']') + "}"},
        {"groups.json", "{\"a\": \"\xff\"}"},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        write_file(path, c.text);
        EXPECT_EQ(read_store(path), std::nullopt);
        EXPECT_FALSE(fs::exists(path));
        const std::vector<fs::path> aside = _set_aside(path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].extension(), ".json");
        EXPECT_EQ(read_file(aside[0]), c.text) << "kept byte for byte";
        write_store(path, Json{{"fresh", true}});  // nothing left to lose
        EXPECT_EQ(read_store(path), (Json{{"fresh", true}}));
    }
    const std::vector<DamagedStore> listed = damaged_stores();
    // Each damaged file has one entry, in the order in which the files were read.
    ASSERT_EQ(listed.size(), std::size(cases));
    EXPECT_EQ(listed[0].file, "labels.json");
    EXPECT_EQ(listed[0].moved_to, _set_aside(dir_ / "labels.json")[0].filename().string());
    EXPECT_EQ(listed[0].problem, "not JSON");
    // Each file gets its own line in the debug log, even from the one place.
    const std::string log = read_file(dir_ / "debug.log");
    for (const Case& c : cases) EXPECT_NE(log.find(c.name), std::string::npos) << log;
}

// When the content cannot be read at all, nothing is known about what would be lost. read_store
// therefore returns nothing and leaves the path alone, and write_store throws StoreRefused instead
// of replacing it.
TEST_F(DamagedStores, UnreadableIsKeptAndNeverOverwritten) {
    // A folder where the file should be; and, when the tests do not run as root (who reads
    // anything), a file without read permission.
    const fs::path folder = dir_ / "remote.json";
    fs::create_directory(folder);
    // Something inside the folder lets the test show later that its content survived.
    write_file(folder / "inside", "x");
    std::vector<fs::path> paths = {folder};
    if (::geteuid() != 0) {
        write_file(dir_ / "thresholds.json", R"({"rf": 20})");
        fs::permissions(dir_ / "thresholds.json", fs::perms::none);
        paths.push_back(dir_ / "thresholds.json");
    }
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(read_store(path), std::nullopt);
        // A catch block is used rather than EXPECT_THROW so that the message can be checked: it
        // must name the file. An exception of another type would leave the test and fail it.
        try {
            write_store(path, Json{{"allow", true}});
            ADD_FAILURE() << "overwrote a file it could not read";
        } catch (const StoreRefused& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(path.filename().string()), std::string::npos)
                << refusal.what();
        }
        EXPECT_TRUE(_set_aside(path).empty());
    }
    EXPECT_EQ(read_file(folder / "inside"), "x");
    const std::vector<DamagedStore> listed = damaged_stores();
    // Each path was both read and written above, yet it is listed only once.
    ASSERT_EQ(listed.size(), paths.size());
    EXPECT_EQ(listed[0].file, "remote.json");
    // An empty moved_to means that the file is still in its place.
    EXPECT_EQ(listed[0].moved_to, "");

    // Once the operator clears it away, writes go on.
    fs::remove_all(folder);
    // An earlier refusal does not stick: the path is judged again at each write.
    write_store(folder, Json{{"allow", true}});
    EXPECT_EQ(read_store(folder), (Json{{"allow", true}}));
}

// Moving a damaged file needs STORE_LOCK, but a reader must not wait for it. With the lock taken
// elsewhere, the read just returns nothing and leaves the file where it is, and the move is left
// to the next write.
TEST_F(DamagedStores, AReaderNeverWaitsForTheStoreLock) {
    const fs::path path = dir_ / "view.json";
    write_file(path, "{\"size\": ");
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        const std::scoped_lock hold(STORE_LOCK);  // a long scene save
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto read = std::async(std::launch::async, [&] { return read_store(path); });
    const bool prompt = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before the assertion, so that the holder can be joined and a blocked reader can
    // finish, whatever the outcome.
    release.set_value();
    holder.join();
    ASSERT_TRUE(prompt) << "the read waited for the store lock";
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_TRUE(fs::exists(path)) << "moved only under the store lock";

    // The next write moves it aside first.
    write_store(path, Json{{"size", "l"}});
    ASSERT_EQ(_set_aside(path).size(), 1u);
    // The unfinished text is kept in the copy although the write came from code that never saw it.
    EXPECT_EQ(read_file(_set_aside(path)[0]), "{\"size\": ");
    EXPECT_EQ(read_store(path), (Json{{"size", "l"}}));
}

// Both ways of writing, JSON stores and raw bytes, must leave files that only their owner can read
// and write.
TEST(Stores, FilesAreForThisAccountOnly) {
    TempDir dir;
    write_store(dir / "remote_token.json", Json{{"token", "x"}});
    write_bytes(dir / "photo.jpg", "jpeg", /*sync=*/false);
    for (const char* name : {"remote_token.json", "photo.jpg"}) {
        SCOPED_TRACE(name);
        // The word struct is needed because stat is also the name of the function called below.
        struct stat info {};
        ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
        // The mask drops the file type bits and keeps the nine permission bits.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// A value of the wrong type or outside the field's range leaves the field as it was, so each
// variable starts with a value that would show a change.
TEST(Stores, TakeCopiesOnlyValuesOfTheFieldsType) {
    // The numbers are chosen to wrap if converted blindly: 4294967296 is 2^32 and would become 0
    // in a 32-bit int, and -5 would become 65531 in an unsigned short. 1e12 is far beyond an int
    // as well.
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
    // One element of the wrong type rejects the whole list; "a" is not taken by itself.
    take(stored, "list", list);
    // A missing key also changes nothing, so port keeps the 10023 taken above.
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
    // The log is stopped while dir_ still exists, because members are destroyed only after
    // TearDown.
    void TearDown() override { dbglog::stop_for_test(); }
    std::string log() const { return read_file(dir_ / "debug.log"); }
    TempDir dir_;
};

// Every failure goes through the same dbg call, so the log sees them as one place however often it
// is called. dbg must run inside the catch block, since it describes the exception being handled.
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
    // Three failures from one place leave one line, written at the first, hence the x1 below.
    ASSERT_EQ(_count_lines(text), 1) << text;
    EXPECT_NE(text.find("stores_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" std::runtime_error x1 "), std::string::npos) << text;
    // The newline inside the message becomes a space; otherwise one failure would take up two
    // lines.
    EXPECT_NE(text.find(" poll | line one line two\n"), std::string::npos) << text;
    // A four-digit year puts the first dash of the date at index 4.
    EXPECT_EQ(text[4], '-');  // starts with the date
}

// A missing file, a timeout, a refused connection and a broken pipe count as normal events and are
// not logged. A dbg call with no exception in flight is ignored as well.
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
    // fs::file_size throws filesystem_error, which derives from system_error, so the exclusion
    // must also hold for the derived type.
    try {
        (void)fs::file_size(dir_ / "missing.json");
    } catch (...) {
        dbg("missing");
    }
    // The file does not exist at all, so starting the log does not create it; the first line does.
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
    // The size is checked before a line is added, so the current file never passes the limit.
    EXPECT_LE(fs::file_size(dir_ / "debug.log"), dbglog::MAX_BYTES);
    // The older copy was moved when the next line no longer fitted, so it is full to within one
    // line; 400 bytes is room enough for one.
    EXPECT_GT(fs::file_size(dir_ / "debug.log.1"), dbglog::MAX_BYTES - 400);
    // A further rotation replaces debug.log.1 rather than numbering upwards, which limits the
    // space used to about twice MAX_BYTES.
    EXPECT_FALSE(fs::exists(dir_ / "debug.log.2"));
}

}  // namespace
}  // namespace qv
