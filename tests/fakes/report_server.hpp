// tests/fakes/report_server.hpp: a small HTTP server on 127.0.0.1 standing in for the maker's
// report service: it answers every request with a fixed status and keeps what it received.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::fakes {

// Serves on its own thread until destroyed.
class ReportServer {
    using tcp = boost::asio::ip::tcp;

public:
    // Port 0 lets the system pick a free port. The socket is already listening before the thread
    // starts, so url() is valid and clients can connect as soon as the constructor returns.
    explicit ReportServer(unsigned status) : status_(status) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { _serve(); });
    }
    // The serving thread may be blocked in accept(), so a throwaway connection wakes it. stop_
    // must be set first: otherwise the loop could take that connection for a client and wait for a
    // request that never comes, and join() would hang.
    ~ReportServer() {
        stop_ = true;
        boost::beast::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               "/api/report";
    }
    int count() {
        const std::scoped_lock hold(lock_);
        return static_cast<int>(received_.size());
    }
    // Needs at least one received request, since back() on an empty vector is undefined. The copy
    // is made under the lock, so it stays valid while the thread appends.
    boost::beast::http::request<boost::beast::http::string_body> last() {
        const std::scoped_lock hold(lock_);
        return received_.back();
    }

private:
    void _serve() {
        while (!stop_) {
            boost::beast::error_code ec;
            tcp::socket socket(ioc_);
            acceptor_.accept(socket, ec);
            if (ec || stop_) continue;
            boost::beast::flat_buffer buffer;
            boost::beast::http::request<boost::beast::http::string_body> req;
            boost::beast::http::read(socket, buffer, req, ec);
            if (ec) continue;
            {
                // Stored before the reply is written, so a client that has its answer will find
                // its request in count() and last().
                const std::scoped_lock hold(lock_);
                received_.push_back(req);
            }
            boost::beast::http::response<boost::beast::http::string_body> res{
                static_cast<boost::beast::http::status>(status_), 11};
            res.body() = "{}";
            res.prepare_payload();
            res.keep_alive(false);
            boost::beast::http::write(socket, res, ec);
        }
    }

    unsigned status_;
    boost::asio::io_context ioc_;
    // Built on ioc_, which must therefore stay declared above it.
    tcp::acceptor acceptor_{ioc_};
    std::mutex lock_;
    // Guarded by lock_.
    std::vector<boost::beast::http::request<boost::beast::http::string_body>> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::fakes
