// benchmarks/bench_tools.cpp: the process-level figures of ./bench, measured from outside:
//   bench-tools port                      prints a TCP port that is free right now
//   bench-tools wait PORT [SECONDS]       waits until GET /status answers 200 (exit 1 if not)
//   bench-tools rev PORT                  prints the current static_rev of /status
//   bench-tools startup RUNS -- CMD...    process start to the first 200 from /status
//   bench-tools memory SECONDS -- CMD...  resident memory after SECONDS of 8 open pages polling
//   bench-tools live SECONDS -- SIM CMD... live mode against 64 simulated units metering every
//                                         100 ms: CPU, memory, /status while metering, and the
//                                         time from a unit's start to its card online (only
//                                         inside the isolated test network)
//   bench-tools gzip POLLS -- CMD...      bytes and server CPU per /status and /meters poll,
//                                         plain and with Accept-Encoding: gzip
//   bench-tools soak SECONDS -- CMD...    one open page for SECONDS; every QV_SOAK_EVERY_S
//                                         (default 60) the CPU, VmRSS, bytes written per second
//                                         and open file descriptors of the server
// CMD runs with CARDELA_PORT set to a free port and QUORVEL_DATA_DIR to a fresh temp folder;
// it is stopped by its pid (SIGKILL) and also dies with this program. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "benchmarks/stats.hpp"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int IO_TIMEOUT_S = 5;    // each blocking read or write of the client
constexpr int READY_LIMIT_S = 20;  // a server that has not answered by then has failed
constexpr int POLLERS = 8;         // open pages
constexpr auto METERS_EVERY_MS = std::chrono::milliseconds(200);
constexpr int STATUS_EVERY_TICKS = 5;  // /status once a second

double _ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A fresh temp folder, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

unsigned short _free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

// One reply: the status code and the body.
struct Reply {
    int status = 0;
    std::string body;
    std::size_t head_bytes = 0;  // status line and headers
};

// One blocking HTTP/1.1 keep-alive connection to 127.0.0.1:port. Replies must carry a
// Content-Length (every reply of the server does).
class Conn {
public:
    explicit Conn(unsigned short port) : port_(port) {}
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Connects (blocking); false when refused or failed.
    bool open() {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval limit{IO_TIMEOUT_S, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        return true;
    }

    bool is_open() const { return fd_ >= 0; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    // Sends GET `target` and reads the reply; nothing on any failure (then the connection is
    // closed).
    std::optional<Reply> get(const std::string& target, std::string_view extra_headers = {}) {
        if (fd_ < 0 && !open()) return std::nullopt;
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nAccept: */*\r\n" + std::string(extra_headers) + "\r\n";
        if (!_send_all(request)) return _fail();
        std::size_t end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!_read_more()) return _fail();
        }
        const std::string_view head(buffer_.data(), end);
        Reply reply;
        if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return _fail();
        reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
        const std::optional<std::size_t> length = _content_length(head);
        const bool closes = _has_header(head, "connection", "close");
        if (!length) return _fail();
        const std::size_t total = end + 4 + *length;
        while (buffer_.size() < total) {
            if (!_read_more()) return _fail();
        }
        reply.head_bytes = end + 4;
        reply.body = buffer_.substr(end + 4, *length);
        buffer_.erase(0, total);
        if (closes) close();
        return reply;
    }

private:
    std::optional<Reply> _fail() {
        close();
        return std::nullopt;
    }

    bool _send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool _read_more() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Returns the lower-cased header lines of `head` after the status line.
    static std::vector<std::pair<std::string, std::string>> _headers(std::string_view head) {
        std::vector<std::pair<std::string, std::string>> out;
        std::size_t pos = head.find("\r\n");
        while (pos != std::string_view::npos) {
            pos += 2;
            const std::size_t next = head.find("\r\n", pos);
            const std::string_view line = head.substr(pos, next - pos);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                std::string value(line.substr(colon + 1));
                for (std::string* s : {&name, &value}) {
                    for (char& c : *s) c = static_cast<char>(std::tolower((unsigned char)c));
                }
                value.erase(0, value.find_first_not_of(' '));
                out.emplace_back(std::move(name), std::move(value));
            }
            pos = next;
        }
        return out;
    }

    static std::optional<std::size_t> _content_length(std::string_view head) {
        for (const auto& [name, value] : _headers(head)) {
            if (name == "content-length") return std::strtoull(value.c_str(), nullptr, 10);
        }
        return std::nullopt;
    }

    static bool _has_header(std::string_view head, std::string_view name, std::string_view value) {
        for (const auto& [n, v] : _headers(head)) {
            if (n == name && v.find(value) != std::string::npos) return true;
        }
        return false;
    }

    unsigned short port_;
    int fd_ = -1;
    std::string buffer_;
};

// Returns GET /status on a fresh connection, or nothing when it failed.
std::optional<Reply> _get_once(unsigned short port, const std::string& target) {
    Conn conn(port);
    if (!conn.open()) return std::nullopt;
    return conn.get(target);
}

// A server started as a child process on a free port with a fresh data folder. Killed by its
// pid when destroyed, and by the kernel when this program dies first.
class Child {
public:
    explicit Child(const std::vector<std::string>& command) : port_(_free_port()) {
        const std::string log = (data_.path() / "output.txt").string();
        start_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::setenv("CARDELA_PORT", std::to_string(port_).c_str(), 1);
            ::setenv("QUORVEL_DATA_DIR", data_.path().c_str(), 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            std::vector<char*> argv;
            for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Polls with a blocking connect and GET /status until a 200; returns the time from just
    // before the fork to that reply, or nothing when the child died or did not answer in time.
    std::optional<Clock::duration> wait_ready() {
        const auto deadline = start_ + std::chrono::seconds(READY_LIMIT_S);
        while (Clock::now() < deadline) {
            const std::optional<Reply> reply = _get_once(port_, "/status");
            if (reply && reply->status == 200) return Clock::now() - start_;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    // Returns what the child printed.
    std::string output() const {
        std::ifstream in(data_.path() / "output.txt");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    TempDir data_;
    unsigned short port_;
    Clock::time_point start_;
    pid_t pid_ = -1;
};

// Returns the "VmRSS", "VmHWM" or "Threads" figure of /proc/<pid>/status (kB for the Vm
// lines), or -1.
long _proc_status(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
            line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

double _mib(long kb) { return static_cast<double>(kb) / 1024.0; }

std::string _join(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& arg : command) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

int _startup(int runs, const std::vector<std::string>& command) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        Child child(command);
        const std::optional<Clock::duration> took = child.wait_ready();
        if (!took) {
            std::fprintf(stderr, "%s did not answer; it printed:\n%s\n", _join(command).c_str(),
                         child.output().c_str());
            return 1;
        }
        times.push_back(_ms(*took));
    }
    std::string all;
    for (const double t : times) {
        char text[32];
        std::snprintf(text, sizeof text, all.empty() ? "%.1f" : " %.1f", t);
        all += text;
    }
    std::printf("%-44s median %7.1f ms   min %7.1f   max %7.1f   (%d runs: %s)\n",
                _join(command).c_str(), quantile(times, 0.5),
                *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), runs, all.c_str());
    return 0;
}

// What the pollers saw, per feed.
struct Seen {
    std::mutex lock;
    std::vector<double> status_ms;  // Guarded by lock.
    std::vector<double> meters_ms;  // Guarded by lock.
    long status_full = 0;           // Guarded by lock.
    long status_same = 0;           // Guarded by lock.
    long errors = 0;                // Guarded by lock.
};

// One open page: GET /status with the revision it holds about once a second, keeping the
// static part it was sent, and GET /meters 5 times a second, on one keep-alive connection.
void _poll_page(unsigned short port, int index, Clock::time_point end, Seen& seen) noexcept try {
    Conn conn(port);
    Json page;  // the page's copy of the last full reply, lean replies laid over it
    std::string rev;
    std::vector<double> status_ms, meters_ms;
    long full = 0, same = 0, errors = 0;
    auto next = Clock::now() + index * METERS_EVERY_MS / POLLERS;  // spread over one tick
    for (int tick = 0; next < end; ++tick, next += METERS_EVERY_MS) {
        std::this_thread::sleep_until(next);
        if (tick % STATUS_EVERY_TICKS == 0) {
            const auto t0 = Clock::now();
            const std::optional<Reply> reply =
                conn.get(rev.empty() ? "/status" : "/status?rev=" + rev);
            if (reply && reply->status == 200) {
                status_ms.push_back(_ms(Clock::now() - t0));
                Json body = Json::parse(reply->body);
                rev = std::to_string(body.value("static_rev", 0LL));
                if (body.value("static_same", false)) {
                    ++same;
                    for (auto& [key, value] : body.items()) page[key] = std::move(value);
                } else {
                    ++full;
                    page = std::move(body);
                }
            } else {
                ++errors;
            }
        }
        const auto t0 = Clock::now();
        const std::optional<Reply> reply = conn.get("/meters");
        if (reply && reply->status == 200) {
            meters_ms.push_back(_ms(Clock::now() - t0));
        } else {
            ++errors;
        }
    }
    const std::scoped_lock hold(seen.lock);
    seen.status_ms.insert(seen.status_ms.end(), status_ms.begin(), status_ms.end());
    seen.meters_ms.insert(seen.meters_ms.end(), meters_ms.begin(), meters_ms.end());
    seen.status_full += full;
    seen.status_same += same;
    seen.errors += errors;
} catch (...) {
    const std::scoped_lock hold(seen.lock);
    ++seen.errors;
}

int _memory(int seconds, const std::vector<std::string>& command) {
    Child child(command);
    if (!child.wait_ready()) {
        std::fprintf(stderr, "%s did not answer; it printed:\n%s\n", _join(command).c_str(),
                     child.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle_rss = _proc_status(child.pid(), "VmRSS");

    Seen seen;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> pages;
    for (int i = 0; i < POLLERS; ++i) {
        pages.emplace_back(_poll_page, child.port(), i, end, std::ref(seen));
    }
    long max_threads = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        max_threads = std::max(max_threads, _proc_status(child.pid(), "Threads"));
    }
    for (std::thread& page : pages) page.join();
    const long rss = _proc_status(child.pid(), "VmRSS");
    const long hwm = _proc_status(child.pid(), "VmHWM");
    if (rss < 0 || hwm < 0) {
        std::fprintf(stderr, "%s ended during the run; it printed:\n%s\n", _join(command).c_str(),
                     child.output().c_str());
        return 1;
    }
    std::printf("%s, %d pages for %d s:\n", _join(command).c_str(), POLLERS, seconds);
    std::printf(
        "  VmRSS %.1f MiB (idle before polling %.1f MiB)   VmHWM %.1f MiB   threads <= %ld\n",
        _mib(rss), _mib(idle_rss), _mib(hwm), max_threads);
    std::printf(
        "  replies: /status %ld full + %ld static_same, p50 %.2f ms p99 %.2f ms; "
        "/meters %zu, p50 %.2f ms p99 %.2f ms; errors %ld\n",
        seen.status_full, seen.status_same, quantile(seen.status_ms, 0.5),
        quantile(seen.status_ms, 0.99), seen.meters_ms.size(), quantile(seen.meters_ms, 0.5),
        quantile(seen.meters_ms, 0.99), seen.errors);
    return seen.errors == 0 ? 0 : 1;
}

// CPU time (user + system) the process has used so far, in seconds.
double _cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The Shure unit simulator as a child process, driven through its control port.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& command) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        unsigned short port = 0;
        for (std::string line; (line = _line(out_)) != "ready";) {
            if (line.empty()) throw std::runtime_error("the simulator did not start");
            if (line.starts_with("control-port ")) {
                port = static_cast<unsigned short>(std::stoi(line.substr(13)));
            }
        }
        control_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot reach the simulator's control port");
        }
    }
    ~Sim() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(control_);
        ::close(out_);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(control_, text.data(), text.size()) < 0) return "err";
        return _line(control_);
    }
    pid_t pid() const { return pid_; }

private:
    static std::string _line(int fd) {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int control_ = -1;
};

// Returns how many cards of the units whose address starts with `prefix` are online.
int _online_cards(unsigned short port, std::string_view prefix) {
    const std::optional<Reply> reply = _get_once(port, "/status");
    if (!reply || reply->status != 200) return -1;
    int online = 0;
    const Json status = Json::parse(reply->body);  // must outlive the loop over its items
    for (const auto& [ip, device] : status["devices"].items()) {
        if (!std::string_view(ip).starts_with(prefix)) continue;
        for (const auto& [channel, card] : device["channels"].items()) {
            online += card.value("online", false) && card.contains("rf_dbm");
        }
    }
    return online;
}

int _live(int seconds, const std::vector<std::string>& command) {
    constexpr int UNITS = 64, LATE_UNITS = 10;
    const std::string sim_binary = command.front();
    Sim sim({sim_binary, "--control-port", "0", "--bulk", "ULXD4Q", "10.77.1.1",
             std::to_string(UNITS)});
    std::string ips;
    for (int i = 1; i <= UNITS; ++i) ips += "10.77.1." + std::to_string(i) + ",";
    for (int i = 1; i <= LATE_UNITS; ++i) ips += "10.77.2." + std::to_string(i) + ",";
    ::setenv("SHURE_IPS", ips.c_str(), 1);
    Child child(std::vector<std::string>(command.begin() + 1, command.end()));
    if (!child.wait_ready()) {
        std::fprintf(stderr, "the server did not answer; it printed:\n%s\n",
                     child.output().c_str());
        return 1;
    }
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (_online_cards(child.port(), "10.77.1.") < UNITS * 4 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int online = _online_cards(child.port(), "10.77.1.");
    if (online < UNITS * 4) {
        std::fprintf(stderr, "only %d cards came online; the server printed:\n%s\n", online,
                     child.output()
                         .substr(child.output().size() > 3000 ? child.output().size() - 3000 : 0)
                         .c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // settle after the connects

    const double cpu0 = _cpu_seconds(child.pid()), sim0 = _cpu_seconds(sim.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = (_cpu_seconds(child.pid()) - cpu0) / seconds * 100.0;
    const double sim_cpu = (_cpu_seconds(sim.pid()) - sim0) / seconds * 100.0;
    const long rss = _proc_status(child.pid(), "VmRSS");

    Seen seen;
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> pages;
    for (int i = 0; i < POLLERS; ++i) {
        pages.emplace_back(_poll_page, child.port(), i, end, std::ref(seen));
    }
    for (std::thread& page : pages) page.join();

    // Each late unit starts at a moment unrelated to the host's retry rhythm (a waiting
    // connection retries every 3 s): starting right after the previous unit came online would
    // always land just after a retry.
    std::vector<double> to_online;
    std::mt19937 random(7);
    for (int i = 1; i <= LATE_UNITS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
        const std::string ip = "10.77.2." + std::to_string(i);
        if (!sim.command("add ULXD4Q " + ip).starts_with("ok")) continue;
        const auto started = Clock::now();
        while (_online_cards(child.port(), ip) < 4 &&
               Clock::now() - started < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        to_online.push_back(_ms(Clock::now() - started));
    }
    std::printf(
        "%d simulated ULXD4Q units x 4 channels metering every 100 ms (%d of %d cards "
        "online):\n",
        UNITS, online, UNITS * 4);
    std::printf("  host CPU %.1f %% of one core over %d s (target < 3 %%); the simulator %.1f %%\n",
                cpu, seconds, sim_cpu);
    std::printf("  VmRSS %.1f MiB (target < 25 MB)\n", _mib(rss));
    std::printf(
        "  8 open pages for 10 s while metering: /status p50 %.2f ms p99 %.2f ms (target "
        "p99 < 10 ms); /meters p99 %.2f ms; errors %ld\n",
        quantile(seen.status_ms, 0.5), quantile(seen.status_ms, 0.99),
        quantile(seen.meters_ms, 0.99), seen.errors);
    std::printf(
        "  a unit's start to its card online, %zu units: median %.0f ms, max %.0f ms "
        "(target median < 3 s)\n",
        to_online.size(), quantile(to_online, 0.5), quantile(to_online, 1.0));
    return online == UNITS * 4 && seen.errors == 0 ? 0 : 1;
}

// Bytes the process has caused to be written to storage so far (write_bytes of
// /proc/<pid>/io), or -1.
long long _written_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value = 0;
    while (in >> name >> value) {
        if (name == "write_bytes:") return value;
    }
    return -1;
}

// The number of open file descriptors of the process.
long _open_fds(pid_t pid) {
    std::error_code ec;
    long count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return ec ? -1 : count;
}

// Polls `target` `polls` times on one connection, plain or accepting gzip; prints the bytes per
// reply on the wire and the server's CPU per reply.
bool _gzip_row(const Child& child, const std::string& target, int polls, bool gzip) {
    Conn conn(child.port());
    std::size_t bytes = 0;
    const double cpu0 = _cpu_seconds(child.pid());
    const auto start = Clock::now();
    for (int i = 0; i < polls; ++i) {
        const std::optional<Reply> reply =
            conn.get(target, gzip ? "Accept-Encoding: gzip\r\n" : "");
        if (!reply || reply->status != 200) return false;
        bytes += reply->head_bytes + reply->body.size();
    }
    const double cpu_us = (_cpu_seconds(child.pid()) - cpu0) / polls * 1e6;
    const double wall_us = _ms(Clock::now() - start) / polls * 1e3;
    std::printf("  %-8s %-5s %9.0f bytes/poll %8.0f us server CPU/poll %8.0f us/poll\n",
                target.c_str(), gzip ? "gzip" : "plain", static_cast<double>(bytes) / polls, cpu_us,
                wall_us);
    return true;
}

int _gzip(int polls, const std::vector<std::string>& command) {
    Child child(command);
    if (!child.wait_ready()) {
        std::fprintf(stderr, "%s did not answer; it printed:\n%s\n", _join(command).c_str(),
                     child.output().c_str());
        return 1;
    }
    std::printf("%s, %d polls each (CPU from /proc, in clock ticks of %ld Hz):\n",
                _join(command).c_str(), polls, ::sysconf(_SC_CLK_TCK));
    bool ok = true;
    for (const std::string target : {"/status", "/meters"}) {
        for (const bool gzip : {false, true}) ok = _gzip_row(child, target, polls, gzip) && ok;
    }
    return ok ? 0 : 1;
}

int _soak(int seconds, const std::vector<std::string>& command) {
    const char* every_text = std::getenv("QV_SOAK_EVERY_S");
    const int every = std::max(1, every_text != nullptr ? std::atoi(every_text) : 60);
    Child child(command);
    if (!child.wait_ready()) {
        std::fprintf(stderr, "%s did not answer; it printed:\n%s\n", _join(command).c_str(),
                     child.output().c_str());
        return 1;
    }
    std::printf("%s with one open page for %d s, every %d s:\n", _join(command).c_str(), seconds,
                every);
    std::printf("  %6s %8s %10s %14s %8s\n", "s", "CPU %", "VmRSS MiB", "written KB/s", "fds");
    Seen seen;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::thread page(_poll_page, child.port(), 0, end, std::ref(seen));
    double cpu = _cpu_seconds(child.pid());
    long long written = _written_bytes(child.pid());
    auto at = start;
    bool ok = true;
    for (int n = 1; start + std::chrono::seconds(every) * n <= end; ++n) {
        std::this_thread::sleep_until(start + std::chrono::seconds(every) * n);
        const double cpu_now = _cpu_seconds(child.pid());
        const long long written_now = _written_bytes(child.pid());
        const long rss = _proc_status(child.pid(), "VmRSS");
        if (rss < 0 || cpu_now < 0) {
            std::fprintf(stderr, "the server ended; it printed:\n%s\n", child.output().c_str());
            ok = false;
            break;
        }
        const double span = std::chrono::duration<double>(Clock::now() - at).count();
        at = Clock::now();
        std::printf(
            "  %6.0f %8.2f %10.1f %14.1f %8ld\n", std::chrono::duration<double>(at - start).count(),
            (cpu_now - cpu) / span * 100.0, _mib(rss),
            static_cast<double>(written_now - written) / span / 1000.0, _open_fds(child.pid()));
        std::fflush(stdout);
        cpu = cpu_now;
        written = written_now;
    }
    page.join();
    std::printf("  page polls: /status %ld, /meters %zu, errors %ld\n",
                seen.status_full + seen.status_same, seen.meters_ms.size(), seen.errors);
    return ok && seen.errors == 0 ? 0 : 1;
}

int _wait(unsigned short port, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        const std::optional<Reply> reply = _get_once(port, "/status");
        if (reply && reply->status == 200) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "no 200 from /status on port %u within %d s\n", port, seconds);
    return 1;
}

int _rev(unsigned short port) {
    const std::optional<Reply> reply = _get_once(port, "/status");
    if (!reply || reply->status != 200) return 1;
    std::printf("%lld\n", Json::parse(reply->body).value("static_rev", 0LL));
    return 0;
}

int _usage() {
    std::fprintf(stderr,
                 "usage: bench-tools port | wait PORT [SECONDS] | rev PORT |\n"
                 "       startup RUNS -- CMD [ARGS...] | memory SECONDS -- CMD [ARGS...] |\n"
                 "       live SECONDS -- SIM CMD [ARGS...] | gzip POLLS -- CMD [ARGS...] |\n"
                 "       soak SECONDS -- CMD [ARGS...]\n");
    return 2;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) try {
    using namespace qv::bench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return _usage();
    const std::string& what = args[0];
    if (what == "port") {
        std::printf("%u\n", _free_port());
        return 0;
    }
    if (args.size() < 2) return _usage();
    const int number = std::atoi(args[1].c_str());
    if (what == "wait")
        return _wait(static_cast<unsigned short>(number),
                     args.size() > 2 ? std::atoi(args[2].c_str()) : READY_LIMIT_S);
    if (what == "rev") return _rev(static_cast<unsigned short>(number));
    if (args.size() < 4 || args[2] != "--" || number < 1) return _usage();
    const std::vector<std::string> command(args.begin() + 3, args.end());
    if (what == "startup") return _startup(number, command);
    if (what == "memory") return _memory(number, command);
    if (what == "live" && command.size() >= 2) return _live(number, command);
    if (what == "gzip") return _gzip(number, command);
    if (what == "soak") return _soak(number, command);
    return _usage();
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench-tools: %s\n", e.what());
    return 1;
}
