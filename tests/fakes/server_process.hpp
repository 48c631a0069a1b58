// tests/fakes/server_process.hpp: the real quorvel binary in a child process, on a free port
// with a data folder of the test's choosing, and a small blocking HTTP client to talk to it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::fakes {

namespace http = boost::beast::http;
using Reply = http::response<http::string_body>;

// The reply's body parsed as JSON (throws when it is not JSON).
inline Json body_json(const Reply& reply) { return Json::parse(reply.body()); }

// The second address of the isolated test network (scripts/isolated); the host is 10.77.0.1.
inline constexpr const char* LAN_PEER = "10.77.0.2";
inline constexpr const char* LAN_HOST = "10.77.0.1";

// The quorvel executable under test; other programs of the build sit beside it.
std::filesystem::path quorvel_binary();

// Returns the peak resident memory of a process in bytes ("VmHWM"), or -1 when unknown.
long long peak_memory_bytes(pid_t pid);

// True when this process runs inside the isolated test network, so a connection can come from
// a non-loopback address.
bool lan_available();

// Returns a TCP port that is free right now.
unsigned short free_port();

// The quorvel binary running as a child process. Stops it (SIGKILL) when destroyed.
class ServerProcess {
public:
    struct Options {
        std::filesystem::path data_dir;                        // QUORVEL_DATA_DIR
        bool demo = true;                                      // --demo
        unsigned short port = 0;                               // CARDELA_PORT; 0 picks a free port
        bool wait_ready = true;                                // return once it answers HTTP
        std::vector<std::pair<std::string, std::string>> env;  // more variables
        // The command line after the program's name, in place of "--demo" when set.
        std::optional<std::vector<std::string>> args;
        std::filesystem::path binary;  // another program of the build, in place of quorvel
    };

    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Waits until the server accepts connections; false after `limit`.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends `signal` and waits for the exit; returns the exit code, or -1 when killed by a
    // signal or still running after `limit` (then it is killed).
    int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the process to end by itself; returns its exit code, or -1 as for stop.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Returns what the process printed (standard output and error) so far.
    std::string output() const;

private:
    TempDir log_dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

// One blocking HTTP/1.1 connection to the server under test.
class Client {
public:
    // Connects to `host`:`port`, from `local` when given (a test-network address).
    Client(unsigned short port, const std::string& host = "127.0.0.1",
           std::optional<std::string> local = std::nullopt);

    // Sends one request and reads the reply (headers only for HEAD). Adds "Host" as
    // "127.0.0.1:<port>" unless `headers` names one (an empty value sends none).
    Reply request(http::verb method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = {});
    Reply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        return request(http::verb::get, target, headers);
    }
    Reply post(const std::string& target, const std::string& body = {},
               const std::map<std::string, std::string>& headers = {}) {
        return request(http::verb::post, target, headers, body);
    }

    // Writes raw bytes.
    void send_raw(const std::string& bytes);
    // Reads one reply after send_raw.
    Reply read_reply(bool head = false);
    // True when the server closed the connection: the next read sees the end (or a reset)
    // within `limit` without any byte arriving first.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    unsigned short port_;
};

}  // namespace qv::fakes
