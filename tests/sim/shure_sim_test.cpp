// tests/sim/shure_sim_test.cpp: shure-sim as a child process, driven over its control port and
// talked to as a host would (port 2202, SLP). Runs only inside scripts/isolated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/run.hpp"
#include "tests/fakes/temp_dir.hpp"

#ifndef SHURE_SIM_BINARY
#error "SHURE_SIM_BINARY names the simulator under test"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only the exact value "1" counts; an unset variable or another value such as "true" leaves the
// tests skipped.
bool _isolated() {
    const char* flag = std::getenv("QV_ISOLATED");
    return flag != nullptr && std::string(flag) == "1";
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would go on. Each test puts it first, before
// a child process is started.
#define SKIP_OUTSIDE_ISOLATED() \
    if (!_isolated()) GTEST_SKIP() << "runs only inside scripts/isolated (QV_ISOLATED=1)"

// The port is given in host byte order and converted here. Port 0 is meaningful for bind, where
// the kernel then picks a free port.
sockaddr_in _address(const std::string& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

// One blocking TCP connection read line by line (lines end with "\n"; a "\r" is dropped).
class Link {
public:
    // A failed connect is recorded rather than raised, so a test can also use a Link to show that
    // nothing listens at an address.
    Link(const std::string& ip, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = _address(ip, port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Link() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time, by then
    // perhaps belonging to another connection.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const { return connected_; }

    // Loops because the kernel may accept only part of a large message, such as the megabyte case
    // below. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
    // that would end the test process. An error just ends the send; the caller notices it through
    // the absent reply.
    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Returns the next line, or nothing when `limit` passes or the peer closes first.
    std::optional<std::string> line(std::chrono::milliseconds limit = 3s) {
        // The deadline is fixed once, so a peer that trickles bytes without a newline cannot
        // stretch the wait.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // The buffer is searched before the socket is read, so lines already received are
            // still handed out after the peer has closed.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                // With "ab\r\ncd" buffered, end is 3: the line is "ab\r", trimmed to "ab", and
                // "cd" stays behind as the start of the next line.
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                return text;
            }
            if (!_fill(deadline)) return std::nullopt;
        }
    }

    // Returns every line that arrives within `span`.
    std::vector<std::string> lines_for(std::chrono::milliseconds span) {
        std::vector<std::string> out;
        const auto deadline = Clock::now() + span;
        while (Clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::optional<std::string> next = line(std::max(left, 1ms));
            // Nothing returned means that the time is up or the peer closed, so the result can
            // come back before the span has passed.
            if (!next) break;
            out.push_back(*next);
        }
        return out;
    }

    // Reads lines until one satisfies `want`; returns the lines read, the match last.
    std::vector<std::string> until(const std::function<bool(const std::string&)>& want,
                                   std::chrono::milliseconds limit = 3s) {
        // On timeout or close the lines read so far are returned without a match, so a caller that
        // cares must check the last line or the count.
        std::vector<std::string> out;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            std::optional<std::string> next = line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!next) break;
            out.push_back(*next);
            if (want(*next)) break;
        }
        return out;
    }

    // True when the peer closes (or resets) within `limit`, whatever it sent before.
    bool closed_by_peer(std::chrono::milliseconds limit = 3s) {
        // Reads until _fill gives up, then uses closed_ to tell a close from a plain timeout.
        // Drained bytes stay in the buffer, where line() can still find them.
        const auto deadline = Clock::now() + limit;
        while (_fill(deadline)) {
        }
        return closed_;
    }

private:
    // Waits for input up to the deadline and appends one chunk to the buffer. Returns true only
    // when bytes were added; a timeout and a close both return false, and only a close sets
    // closed_.
    bool _fill(Clock::time_point deadline) {
        if (closed_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than one millisecond rounds down to 0 and counts as expired. The check also keeps a
        // negative timeout from poll, which would then wait without limit.
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // The socket is blocking, so recv is called only once poll reports something to read;
        // otherwise it could outlast the deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[8192];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // connection for good.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    // Bytes received but not yet returned as lines. It outlives single calls, so several replies
    // arriving in one segment are handed out one by one.
    std::string buffer_;
};

// The simulator in a child process with a control port; quits (or is killed) at the end.
class Sim {
public:
    // Starts the child with its stdin and stdout on pipes, then blocks until it prints "ready" or
    // its output ends. A failed start is not reported here: port_ stays 0 and ready() returns
    // false.
    explicit Sim(std::vector<std::string> args = {}) {
        int out[2];
        int in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            // Port 0 is requested and the port really in use is read back from the child's output,
            // so no fixed number has to be free.
            std::vector<char*> argv{const_cast<char*>(SHURE_SIM_BINARY),
                                    const_cast<char*>("--control-port"), const_cast<char*>("0")};
            // The pointers refer to the strings in args, which must stay alive and unchanged until
            // execv has run.
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(SHURE_SIM_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The write end is kept open for the life of this object so that the child does not meet
        // end of file on its stdin.
        stdin_ = in[1];
        stdout_ = out[0];
        // "control-port N", then "ready".
        std::string text;
        // Reads one byte at a time to stop exactly after "ready". If exec fails, the child exits
        // with 127, read returns 0 and the loop ends.
        char c = 0;
        while (text.find("ready\n") == std::string::npos && ::read(stdout_, &c, 1) == 1) text += c;
        const std::size_t at = text.find("control-port ");
        // 13 is the length of "control-port ", and stoi stops at the newline: "control-port
        // 40123\nready\n" gives 40123.
        if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 13)));
        if (port_ != 0) control_ = std::make_unique<Link>("127.0.0.1", port_);
    }
    // Kills the child only if quit() has not already reaped it; waitpid then collects it so that
    // no zombie remains.
    ~Sim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdin_);
        ::close(stdout_);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Must be true before command() or quit() is called, since both use control_ without a null
    // check.
    bool ready() const { return control_ != nullptr && control_->connected(); }

    // Sends one control command and returns its one-line answer.
    std::string command(const std::string& line) {
        // Commands and answers run in lockstep, one line each. When no answer comes within the
        // default 3 seconds, the placeholder text makes a failed comparison readable.
        control_->send(line + "\n");
        return control_->line().value_or("(no answer)");
    }

    // Asks the simulator to quit; returns its exit code, or -1 when it had to be killed.
    int quit() {
        // The answer is ignored; what counts is how the process ends, checked about every 10 ms
        // for up to 5 seconds.
        command("quit");
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process number may be reused by the system, so it is cleared to
                // stop the destructor from signalling a stranger.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::poll(nullptr, 0, 10);
        }
        // pid_ is left set here, which makes the destructor kill the child.
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<Link> control_;
};

// Returns the text between "key=" and the next space, or an empty string when the key does not
// occur. In "ok x cid=AB y" the key starts at 5, the value at 9, and the space at 11 gives "AB".
// For a value at the end, find returns npos and substr clamps the length to the rest.
std::string _field(const std::string& answer, const std::string& key) {
    const std::size_t at = answer.find(key + "=");
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size() + 1;
    return answer.substr(start, answer.find(' ', start) - start);
}

bool _has(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Channel 0 addresses all channels of a unit. METER_RATE stands last so that its reply for the
// last channel marks the end of the block's replies.
const std::string GET_BLOCK =
    "< GET DEVICE_NAME >\r\n< GET DEVICE_ID >\r\n< GET MODEL >\r\n< GET 0 ALL >\r\n"
    "< SET 0 METER_RATE 100 >\r\n";

TEST(ShureSim, AnswersTheGetBlockAndStreamsSamplesAtTheAskedRate) {
    SKIP_OUTSIDE_ISOLATED();
    Sim sim;
    ASSERT_TRUE(sim.ready());
    // rfind with position 0 can match only at the start, so this is a "starts with" test; the rest
    // of the answer is left open.
    ASSERT_EQ(sim.command("add ULXD4Q 127.0.0.21 Stage-L").rfind("ok added ULXD4Q", 0), 0u);
    Link unit("127.0.0.21", 2202);
    ASSERT_TRUE(unit.connected());
    unit.send(GET_BLOCK);  // every command in one segment
    const std::vector<std::string> replies =
        unit.until([](const std::string& l) { return l == "< REP 4 METER_RATE 00100 >"; });
    EXPECT_TRUE(_has(replies, "< REP DEVICE_NAME {Stage-L} >"));
    EXPECT_TRUE(_has(replies, "< REP DEVICE_ID {Stage-L} >"));
    EXPECT_TRUE(_has(replies, "< REP MODEL {ULXD4Q} >"));
    const std::regex per_channel[] = {
        std::regex(R"(< REP [1-4] CHAN_NAME \{[^}]{8}\} >)"),
        std::regex(R"(< REP [1-4] FREQUENCY 0[4-6]\d{5} >)"),
        std::regex(R"(< REP [1-4] BATT_BARS 00[0-5] >)"),
        std::regex(R"(< REP [1-4] BATT_RUN_TIME \d{5} >)"),
        std::regex(R"(< REP [1-4] TX_BATT_MINS \d{5} >)"),
        std::regex(R"(< REP [1-4] INT_DET (NONE|DETECTED) >)"),
    };
    // The unit has four channels, so each pattern must match four replies; a dropped or repeated
    // reply changes the count.
    for (const std::regex& pattern : per_channel) {
        EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                                [&](const std::string& l) { return std::regex_match(l, pattern); }),
                  4);
    }

    // Metering: form B for every channel, about every 100 ms.
    const std::regex sample(R"(< SAMPLE ([1-4]) ALL (AX|XB|XX) (\d{3}) (\d{3}) >)");
    // Only channel 1 is timed, since the samples of the four channels are interleaved and the rate
    // applies to each channel separately.
    std::vector<Clock::time_point> channel_one;
    const auto start = Clock::now();
    // At one sample per 100 ms, 1050 ms holds 10 or 11 samples of a channel; the lower bound of 9
    // leaves room for one late sample.
    while (Clock::now() - start < 1050ms) {
        const std::optional<std::string> l = unit.line(300ms);
        ASSERT_TRUE(l.has_value()) << "metering stopped";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*l, m, sample)) << *l;
        EXPECT_LE(std::stoi(m[3]), 128);
        EXPECT_LE(std::stoi(m[4]), 50);
        if (m[1] == "1") channel_one.push_back(Clock::now());
    }
    ASSERT_GE(channel_one.size(), 9u);
    EXPECT_LE(channel_one.size(), 11u);
    // N samples enclose N - 1 intervals: 11 samples spanning 1000 ms give 1000 / 10 = 100 ms. The
    // assertion above on the size keeps the divisor above zero.
    const auto mean = (channel_one.back() - channel_one.front()) / (channel_one.size() - 1);
    const double mean_ms = std::chrono::duration<double, std::milli>(mean).count();
    EXPECT_NEAR(mean_ms, 100.0, 10.0);

    // Rate 0 stops the stream; a repeated subscription does not double it.
    unit.send("< SET 0 METER_RATE 0 >\r\n");
    // Samples already on their way are read and discarded up to the last channel's reply; after
    // that, 300 ms of silence is required.
    unit.until([](const std::string& l) { return l == "< REP 4 METER_RATE 00000 >"; });
    EXPECT_TRUE(unit.lines_for(300ms).empty());
    unit.send("< SET 0 METER_RATE 100 >\r\n< SET 0 METER_RATE 100 >\r\n");
    // Two running streams would give about 20 samples of channel 2 in a second, well over the
    // limit of 11. The METER_RATE replies are also in this list, hence the filter.
    const std::vector<std::string> again = unit.lines_for(1000ms);
    const auto samples = std::count_if(again.begin(), again.end(), [](const std::string& l) {
        return l.rfind("< SAMPLE 2 ", 0) == 0;
    });
    EXPECT_GE(samples, 8);
    EXPECT_LE(samples, 11);
    EXPECT_EQ(sim.quit(), 0);
}

TEST(ShureSim, SurvivesSplitGarbageAndHugeInputAndRecordsWrites) {
    SKIP_OUTSIDE_ISOLATED();
    Sim sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.command("add AD4Q 127.0.0.22").rfind("ok", 0), 0u);
    Link unit("127.0.0.22", 2202);
    Link other("127.0.0.22", 2202);  // a second host hears name changes
    ASSERT_TRUE(unit.connected() && other.connected());
    struct Case {
        const char* what;
        std::vector<std::string> segments;
        std::string want;  // the last reply; empty: one quality report
        std::size_t replies;
    };
    // The cases share one connection and run in order, so a stray reply from one would be read by
    // the next. In the long name the comma goes first, and the cut to 31 characters then falls
    // inside "wireless". Setting flash on channel 0 yields four replies, one per channel, and the
    // one for channel 4 comes last.
    const Case cases[] = {
        {"a message split over segments", {"< GET MO", "DEL >\r", "\n"}, "< REP MODEL {AD4Q} >", 1},
        {"garbage around a message", {"\x01\xff junk > < GET 2 CHAN_QUALITY > tail"}, "", 1},
        {"unknown command", {"< FROB 1 >\r\n"}, "< REP ERR >", 1},
        {"channel out of range", {"< GET 9 CHAN_NAME >\r\n"}, "< REP ERR >", 1},
        {"an empty message is ignored", {"<>< GET 1 INT_DET >\r\n"}, "< REP 1 INT_DET NONE >", 1},
        {"a megabyte without a message",
         {std::string(1 << 20, 'x'), "< GET MODEL >\r\n"},
         "< REP MODEL {AD4Q} >",
         1},
        {"a long message", {"< GET " + std::string(20000, 'y') + " >\r\n"}, "< REP ERR >", 1},
        {"a message beyond the input cap is dropped",
         {"< GET " + std::string(200000, 'y') + " >\r\n", "< GET MODEL >\r\n"},
         "< REP MODEL {AD4Q} >",
         1},
        {"a long name is cut to 31 characters",
         {"< SET 3 CHAN_NAME {Lead vocal - stage left, wireless spare} >\r\n"},
         "< REP 3 CHAN_NAME {Lead vocal - stage left wireles} >",
         1},
        {"flash on a channel", {"< SET 2 FLASH ON >\r\n"}, "< REP 2 FLASH ON >", 1},
        {"flash on the whole unit", {"< SET 0 FLASH ON >\r\n"}, "< REP 4 FLASH ON >", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& segment : c.segments) {
            unit.send(segment);
            ::poll(nullptr, 0, 5);  // separate segments
        }
        // The quality value may vary between 0 and 5, so this case is matched by pattern instead
        // of by exact text.
        if (c.want.empty()) {
            const std::optional<std::string> l = unit.line();
            ASSERT_TRUE(l.has_value());
            EXPECT_TRUE(std::regex_match(*l, std::regex(R"(< REP 2 CHAN_QUALITY [0-5] >)"))) << *l;
            continue;
        }
        const std::vector<std::string> got =
            unit.until([&](const std::string& l) { return l == c.want; });
        // The count catches extra replies ahead of the wanted one. A single wrong reply followed
        // by a timeout would also count 1, so the last line is compared as well.
        ASSERT_EQ(got.size(), c.replies);
        EXPECT_EQ(got.back(), c.want);
    }
    // This is the first line the second host sees, so the earlier replies went only to the host
    // that asked. The rename further down must be its next line, so the flash replies did not
    // reach it either.
    EXPECT_EQ(other.line(), "< REP 3 CHAN_NAME {Lead vocal - stage left wireles} >");
    // The write to channel 0 is recorded once, as sent, not as four channel writes.
    EXPECT_EQ(sim.command("flash? 127.0.0.22"), R"(ok ["2 ON","0 ON"])");
    const std::string sent = sim.command("sent? 127.0.0.22");
    EXPECT_NE(sent.find(R"("< SET 2 FLASH ON >")"), std::string::npos) << sent;
    // A command answered with an error is recorded too.
    EXPECT_NE(sent.find(R"("< GET 9 CHAN_NAME >")"), std::string::npos) << sent;

    // A control rename reaches every connected host, padded to the field width.
    EXPECT_EQ(sim.command("rename 127.0.0.22 1 Pastor Jim"), "ok renamed 127.0.0.22 1 Pastor Jim");
    // The 10-character name plus 21 spaces fills the 31-character field.
    const std::string padded = "< REP 1 CHAN_NAME {Pastor Jim" + std::string(21, ' ') + "} >";
    EXPECT_EQ(unit.line(), padded);
    EXPECT_EQ(other.line(), padded);
    EXPECT_EQ(sim.quit(), 0);
}

TEST(ShureSim, ControlClosesStopsStartsAndMovesAUnit) {
    SKIP_OUTSIDE_ISOLATED();
    Sim sim;
    ASSERT_TRUE(sim.ready());
    const std::string added = sim.command("add P10T 127.0.0.23 IEM-Rack");
    // Kept to show after the move that the unit has the same identity at its new address.
    const std::string cid = _field(added, "cid");
    ASSERT_TRUE(std::regex_match(cid, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << added;
    {
        Link unit("127.0.0.23", 2202);
        // Three messages in one send must be answered in order. This kind of unit replies with
        // REPORT rather than REP and gives the channel name without braces.
        unit.send("< GET MODEL >\r\n< SET 2 CHAN_NAME Drummer >\r\n< GET 1 RF_TX_LVL >\r\n");
        EXPECT_EQ(unit.line(), "< REPORT MODEL {P10T} >");
        EXPECT_EQ(unit.line(), "< REPORT 2 CHAN_NAME Drummer >");
        EXPECT_EQ(unit.line(), "< REPORT 1 RF_TX_LVL 50 >");
        // The control connection is not counted, only the host connection to the unit.
        EXPECT_EQ(sim.command("conns? 127.0.0.23"), "ok 1");
        EXPECT_EQ(sim.command("close 127.0.0.23"), "ok closed 1 connections");
        EXPECT_TRUE(unit.closed_by_peer());
    }
    EXPECT_EQ(sim.command("stop 127.0.0.23"), "ok stopped 127.0.0.23");
    EXPECT_FALSE(Link("127.0.0.23", 2202).connected());
    EXPECT_EQ(sim.command("start 127.0.0.23"), "ok listening 127.0.0.23");
    EXPECT_TRUE(Link("127.0.0.23", 2202).connected());

    EXPECT_EQ(sim.command("move 127.0.0.23 127.0.0.24"),
              "ok moved 127.0.0.23 127.0.0.24 cid=" + cid);
    EXPECT_FALSE(Link("127.0.0.23", 2202).connected());
    Link moved("127.0.0.24", 2202);
    moved.send("< GET DEVICE_ID >\r\n< GET 2 CHAN_NAME >\r\n");
    EXPECT_EQ(moved.line(), "< REPORT DEVICE_ID {IEM-Rack} >");
    // The name was set before the close, stop, start and move, so the unit's state has to survive
    // all four.
    EXPECT_EQ(moved.line(), "< REPORT 2 CHAN_NAME Drummer >");

    struct Case {
        const char* command;
        const char* answer_prefix;
    };
    // Only the start of each answer is compared. The third case depends on the move above, which
    // put a unit at 127.0.0.24.
    const Case refused[] = {
        {"add ULXD4Q 192.168.1.20", "err address not allowed"},
        {"add ULXD4Q 8.8.8.8", "err address not allowed"},
        {"add ULXD4Q 127.0.0.24", "err a unit is already at"},
        {"add FOO 127.0.0.25", "err unknown kind"},
        {"move 127.0.0.24 172.16.0.5", "err address not allowed"},
        {"stop 127.0.0.99", "err no unit at"},
        {"frob 127.0.0.24", "err unknown command"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(sim.command(c.command).rfind(c.answer_prefix, 0), 0u);
    }
    EXPECT_EQ(sim.quit(), 0);
}

// Returns the SLP service request of the discovery probe for `service`.
std::string _slp_request(const std::string& service) {
    // Builds an SLPv2 service request: a 20-byte fixed part with header, language tag "en" and an
    // empty list of previous responders, followed by the service type, the scope and two empty
    // fields. The last byte here is the length of the service string.
    std::string out = {2,    1, 0, 0, static_cast<char>(service.size() == 13 ? 0x2C : 0x37),
                       0x20, 0, 0, 0, 0,
                       0,    1, 0, 2, 'e',
                       'n',  0, 0, 0, static_cast<char>(service.size())};
    out += service;
    // The braces make a two-byte string, 0 then 7, which is the length of "DEFAULT" in network
    // order. The four zero bytes are the lengths of an empty predicate and an empty SPI.
    out += std::string{0, 7} + "DEFAULT" + std::string(4, '\0');
    return out;
}

TEST(ShureSim, AnswersSlpProbesFromEachUnitsOwnAddress) {
    SKIP_OUTSIDE_ISOLATED();
    Sim sim;
    ASSERT_TRUE(sim.ready());
    const std::string added = sim.command("add AD4Q 10.77.0.50");
    ASSERT_EQ(added.rfind("ok", 0), 0u) << added;
    ASSERT_EQ(sim.command("add CONSOLE 10.77.0.51").rfind("ok", 0), 0u);
    ASSERT_EQ(sim.command("add ULXD4Q 10.77.0.52").rfind("ok", 0), 0u);
    ASSERT_EQ(sim.command("stop 10.77.0.52").rfind("ok", 0), 0u);  // a stopped unit is silent

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose the source port, to which the units' answers come back.
    const sockaddr_in host = _address("10.77.0.1", 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host), 0);
    // Sends the multicast out of the interface that holds the host address; otherwise the routing
    // table would choose one.
    const in_addr out_if = host.sin_addr;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof out_if);
    const std::string requests[] = {_slp_request("service:shure"),
                                    _slp_request("service:directory-agent")};
    // 20 fixed bytes, 13 for the service, 2 + 7 for the scope and 4 zeros make 46; the
    // 23-character service makes 56.
    ASSERT_EQ(requests[0].size(), 46u);
    ASSERT_EQ(requests[1].size(), 56u);
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.size());
        const sockaddr_in group = _address("239.255.254.253", 8427);
        ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0,
                           reinterpret_cast<const sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(request.size()));
        std::map<std::string, std::vector<std::string>> replies;  // sender -> datagrams
        // The full window is waited out even after the expected answers, so a duplicate or an
        // answer from the stopped unit is still caught.
        const auto deadline = Clock::now() + 700ms;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char data[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // inet_ntoa returns a static buffer that its next call overwrites, so the text is
            // copied into the map key at once. The datagram can contain zero bytes, so it is
            // stored with its length.
            if (n > 0) replies[inet_ntoa(from.sin_addr)].emplace_back(data, n);
        }
        EXPECT_EQ(replies.count("10.77.0.52"), 0u);  // others may answer: a shared namespace
        // Exactly one answer per request; the assertion also protects the index 0 below, because
        // operator[] creates an empty entry for a silent sender.
        ASSERT_EQ(replies["10.77.0.50"].size(), 1u);
        const std::string& unit = replies["10.77.0.50"][0];
        EXPECT_EQ(unit[0], 2);
        EXPECT_NE(unit.find("(acn-fctn=AD4Q)"), std::string::npos);
        EXPECT_NE(unit.find("(cid=" + _field(added, "cid") + ")"), std::string::npos);
        EXPECT_NE(unit.find("shure"), std::string::npos);
        ASSERT_EQ(replies["10.77.0.51"].size(), 1u);
        // Copied because it is lowercased below, which makes the search for the brand name
        // independent of case. The check of the function name needs the original case and so comes
        // first.
        std::string console = replies["10.77.0.51"][0];
        EXPECT_NE(console.find("(acn-fctn=Test Console)"), std::string::npos);
        std::transform(console.begin(), console.end(), console.begin(), ::tolower);
        EXPECT_EQ(console.find("shure"), std::string::npos);
    }
    ::close(fd);
    EXPECT_FALSE(Link("10.77.0.51", 2202).connected());  // a console has no port 2202
    EXPECT_EQ(sim.quit(), 0);
}

TEST(ShureSim, BulkAndUnitFileUnitsGetAddressesThatGoAtExit) {
    SKIP_OUTSIDE_ISOLATED();
    qv::fakes::TempDir dir;
    qv::fakes::write_file(dir / "units.json",
                          R"([{"kind": "SBC220", "ip": "10.77.202.9", "channels": 8},
                              {"kind": "SLXD4", "ip": "127.0.0.41", "name": "Lectern"}])");
    struct Mode {
        const char* flag;  // empty: interface addresses
        std::vector<std::string> listing;
        const char* before;  // an added address shows as before + IP + after
        const char* after;
    };
    const Mode modes[] = {
        {"", {"ip", "-o", "-4", "addr"}, " ", "/32"},
        {"--unlisted-addresses", {"ip", "route", "show", "table", "local"}, "local ", " "},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.listing[1]);
        std::vector<std::string> args = {
            "--units", (dir / "units.json").string(), "--bulk", "ULXD4Q", "10.77.201.1", "3"};
        // The flag is left out when empty, since an empty string would still reach the child as an
        // argument.
        if (*mode.flag) args.emplace_back(mode.flag);
        Sim sim(args);
        ASSERT_TRUE(sim.ready());
        // Runs the listing command afresh on each call, so the same check serves both while the
        // simulator runs and after it has quit.
        const auto listed = [&](const std::string& ip) {
            const std::string text = qv::platform::run_command(mode.listing, 5s).output;
            return text.find(mode.before + ip + mode.after) != std::string::npos;
        };
        for (const char* ip : {"10.77.201.1", "10.77.201.3", "10.77.202.9"})
            EXPECT_TRUE(listed(ip)) << ip;
        {
            Link bulk("10.77.201.3", 2202);
            bulk.send("< GET MODEL >\r\n");
            EXPECT_EQ(bulk.line(), "< REP MODEL {ULXD4Q} >");
            Link charger("10.77.202.9", 2202);
            charger.send("< GET DEVICE_ID >\r\n< GET 8 BATT_DETECTED >\r\n");
            // The unit file gives this charger no name, so the expected one ends in the last two
            // parts of its address, 202 and 9.
            EXPECT_EQ(charger.line(), "< REP DEVICE_ID {SBC220_4UP-202-9} >");
            EXPECT_TRUE(std::regex_match(charger.line().value_or(""),
                                         std::regex("< REP 8 BATT_DETECTED (YES|NO) >")));
            // This kind has one channel here and sends samples with three numbers and no antenna
            // field, unlike the ULXD4Q samples in the first test.
            Link form_c("127.0.0.41", 2202);
            form_c.send("< SET 1 METER_RATE 100 >\r\n");
            EXPECT_EQ(form_c.line(), "< REP 1 METER_RATE 00100 >");
            EXPECT_TRUE(std::regex_match(form_c.line().value_or(""),
                                         std::regex(R"(< SAMPLE 1 ALL \d{3} \d{3} \d{3} >)")));
        }
        // A regular quit must come before the listing: the destructor's SIGKILL would give the
        // child no chance to remove its addresses.
        EXPECT_EQ(sim.quit(), 0);
        for (const char* ip : {"10.77.201.1", "10.77.201.3", "10.77.202.9"})
            EXPECT_FALSE(listed(ip)) << ip;
    }
}

}  // namespace
