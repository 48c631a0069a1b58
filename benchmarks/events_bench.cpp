// benchmarks/events_bench.cpp: ui_broadcast to open /events streams, measured from outside: N
// host pages hold a stream each, one POST /ui/command goes out, and the clock runs until every
// stream has its "data:" line. Prints the median, 90th percentile and worst of the rounds.
//   events_bench PORT [STREAMS=20] [ROUNDS=200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks/stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Besides being printed in the summary, this bound decides the exit status: the median has to be
// strictly below it.
constexpr double TARGET_MS = 50.0;
constexpr int WAIT_MS = 5000;  // one round gives up after this

// Returns a connected loopback socket that the caller must close; when connecting fails, the
// descriptor is closed here before the throw. TCP_NODELAY makes each small request leave at once
// instead of waiting for earlier data to be acknowledged, a delay that would otherwise be counted
// in the measured time.
int _connect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may accept only part of the text. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, so it reaches main as an exception instead of ending the process with
// SIGPIPE.
void _send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        done += static_cast<std::size_t>(n);
    }
}

// Reads from `fd` into `seen` until it holds `want`; false after the deadline or on a close.
bool _read_until(int fd, std::string& seen, const std::string& want, Clock::time_point deadline) {
    // The search comes before any waiting, so text left over from an earlier read can satisfy the
    // call without touching the socket, even past the deadline.
    while (seen.find(want) == std::string::npos) {
        // Worked out again on each pass, so many small chunks share one deadline. The cast
        // truncates: with 0.6 ms left the result is 0 and the call gives up.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        // A chunk may run past `want`; the surplus stays in `seen`, and the caller decides how
        // much to remove.
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) {
        std::fprintf(stderr, "usage: events_bench PORT [STREAMS] [ROUNDS]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int streams = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    std::vector<int> fds;
    std::vector<std::string> seen(static_cast<std::size_t>(streams));
    for (int i = 0; i < streams; ++i) {
        fds.push_back(_connect(port));
        _send_all(fds.back(),
                  "GET /events HTTP/1.1\r\n" + host + "Accept: text/event-stream\r\n\r\n");
    }
    // Waits for the greeting on every stream before the first command, which keeps connection
    // setup out of the timed rounds. All the requests are already sent by now, and each stream
    // gets its own five seconds.
    for (int i = 0; i < streams; ++i) {
        if (!_read_until(fds[i], seen[i], ": connected\n\n",
                         Clock::now() + std::chrono::seconds(5))) {
            throw std::runtime_error("a stream did not open");
        }
        seen[i].clear();
    }

    // One connection carries all the commands, so each round has to consume its reply before the
    // next one starts.
    const int sender = _connect(port);
    std::string replies;
    std::vector<double> ms;
    int missed = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string card =
            "10.0.0." + std::to_string(round % 250) + ":" + std::to_string(round);
        const std::string want = "\"card\":\"" + card + "\"}\n\n";
        const Clock::time_point start = Clock::now();
        _send_all(sender, "POST /ui/command?action=locate&card=" + card + " HTTP/1.1\r\n" + host +
                              "Content-Length: 0\r\n\r\n");
        bool all = true;
        // Reading the streams in turn still measures the slowest: events for later streams collect
        // in their socket buffers meanwhile, and all share the deadline counted from `start`.
        for (int i = 0; i < streams; ++i) {
            // The read stands left of && so that it still runs after another stream has failed;
            // with the operands swapped, the remaining streams would be skipped.
            all = _read_until(fds[i], seen[i], want, start + std::chrono::milliseconds(WAIT_MS)) &&
                  all;
            // Removes everything through the matched event but keeps what follows it. Without a
            // match the count is 0 and the partial text stays.
            seen[i].erase(
                0, seen[i].find(want) == std::string::npos ? 0 : seen[i].find(want) + want.size());
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The command's own reply (read after the streams, so it never delays the clock).
        const Clock::time_point wait_reply = Clock::now() + std::chrono::seconds(5);
        while (replies.find("}", replies.find("\"delivered\":")) == std::string::npos ||
               replies.find("\"delivered\":") == std::string::npos) {
            if (!_read_until(sender, replies, "}", wait_reply)) {
                throw std::runtime_error("no reply to /ui/command");
            }
            // Drops text up to a closing brace that came before the wanted field; otherwise
            // _read_until would find that same brace again and return without reading.
            if (replies.find("\"delivered\":") == std::string::npos)
                replies.erase(0, replies.find('}') + 1);
        }
        // The loop above ends only once this field is present, so `at` is valid. The 12 added
        // below is the length of the quoted name with its colon, which leaves atoi at the number.
        const std::size_t at = replies.find("\"delivered\":");
        // Streams closed by an earlier run still count until their next write finds them gone.
        if (std::atoi(replies.c_str() + at + 12) < streams) {
            std::fprintf(stderr, "round %d: the reply was %s\n", round, replies.c_str());
            ++missed;
        }
        replies.clear();
        // Only rounds in which every stream answered add a time, so a timeout shows up in the
        // missed count and the exit status, not in the quantiles.
        if (all) {
            ms.push_back(took);
        } else {
            std::fprintf(stderr, "round %d: a stream did not get the command\n", round);
            ++missed;
        }
    }
    for (const int fd : fds) ::close(fd);
    ::close(sender);
    if (ms.empty()) throw std::runtime_error("no round completed");
    const double median = qv::bench::quantile(ms, 0.5);
    std::printf(
        "ui_broadcast to %d /events streams, %d rounds: median %.3f ms, p90 %.3f ms, worst %.3f "
        "ms, "
        "missed %d (target: median < %.0f ms)\n",
        streams, rounds, median, qv::bench::quantile(ms, 0.9), qv::bench::quantile(ms, 1.0), missed,
        TARGET_MS);
    // Exits with 0 only if nothing was missed and the median is under the target; a wrong call
    // gives 2, and everything else 1.
    return missed == 0 && median < TARGET_MS ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "events_bench: %s\n", e.what());
    return 1;
}
