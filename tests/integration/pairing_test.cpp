// tests/integration/pairing_test.cpp: the real quorvel binary with a phone on the isolated test
// network: the key opens the show, the phone never gets the key back, /qr with any "ip", the
// choice of networks, and the key kept out of the debug log and the console.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "server/json.hpp"
#include "tests/fakes/server_process.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv {
namespace {

using fakes::Client;
using fakes::Reply;
using fakes::ServerProcess;
using verb = boost::beast::http::verb;

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fakes::lan_available()) GTEST_SKIP() << "needs the isolated test network";
        // A damaged key file: replaced, and nothing of it reaches the log.
        fakes::write_file(data_ / "remote_token.json", "{\"token\": \"OLD-KEY-OLD-KEY-OLD-KEY\"");
        server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.data_dir = data_.path()});
        // The new key is written once serving has started.
        for (int i = 0; i < 500 && key_.empty(); ++i) {
            const Json stored =
                Json::parse(fakes::read_file(data_ / "remote_token.json"), nullptr, false);
            if (stored.is_object() && stored.value("token", "") != "OLD-KEY-OLD-KEY-OLD-KEY") {
                key_ = stored.value("token", "");
            }
            if (key_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Reply host(verb method, const std::string& target) {
        return Client(server_->port()).request(method, target);
    }
    Reply phone(verb method, const std::string& target) {
        Client client(server_->port(), fakes::LAN_HOST, std::string(fakes::LAN_PEER));
        Reply reply = client.request(
            method, target,
            {{"Host", std::string(fakes::LAN_HOST) + ":" + std::to_string(server_->port())}});
        phone_bodies_ += reply.body();
        return reply;
    }
    fakes::TempDir data_;
    std::unique_ptr<ServerProcess> server_;
    std::string key_;
    std::string phone_bodies_;
};

TEST_F(Pairing, PhoneWithTheKeyAndWithout) {
    ASSERT_EQ(key_.size(), 24u);
    ASSERT_NE(key_, "OLD-KEY-OLD-KEY-OLD-KEY");
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* what;
        verb method;
        std::string target;
        unsigned status;
    };
    const Case cases[] = {
        {"status with the key", verb::get, "/status?k=" + key_, 200},
        {"status without", verb::get, "/status", 403},
        {"status with a wrong key", verb::get, "/status?k=" + key_.substr(1) + "x", 403},
        {"status with a non-ASCII key", verb::get, "/status?k=%C3%A9%C3%A9", 403},
        {"network map with the key", verb::get, "/net?k=" + key_, 200},
        {"network map without", verb::get, "/net", 403},
        {"QR without the key", verb::get, "/qr", 403},
        {"choose networks", verb::post, "/net/setup?device=10.77.0.1&k=" + key_, 403},
        {"decide", verb::post, "/pair/decide?id=x&ok=1&k=" + key_, 403},
        {"revoke", verb::post, "/pair/revoke?id=x&k=" + key_, 403},
        {"ask to pair", verb::post, "/pair/request?code=12", 400},
        {"poll", verb::get, "/pair/poll?id=x&nonce=y", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(phone(c.method, c.target).result_int(), c.status);
    }
    const Json net = Json::parse(phone(verb::get, "/net?k=" + key_).body());
    // Other tests may add simulated units' addresses to the namespace meanwhile.
    std::vector<std::string> ips = net["ips"];
    std::erase_if(ips,
                  [](const std::string& ip) { return ip != "10.77.0.1" && ip != "10.77.0.2"; });
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.77.0.1", "10.77.0.2"}));
    EXPECT_EQ(net["prefixes"]["10.77.0.1"], 24);
    EXPECT_EQ(net["token"], "") << "a phone never gets the key back";
    EXPECT_EQ(Json::parse(host(verb::get, "/net").body())["token"], key_);

    // A phone's QR code, and the host's for an "ip" that is not one of ours, carry no key.
    const Reply shared = phone(verb::get, "/qr?k=" + key_);
    EXPECT_EQ(shared.result_int(), 200u);
    EXPECT_EQ(shared[boost::beast::http::field::content_type], "image/png");
    for (const std::string& ip :
         {std::string("10.77.0.9"), std::string("%3Cscript%3E"), std::string("999.1.1.1"),
          std::string("10.77.0.1%00"), std::string(3000, '1'), std::string()}) {
        const Reply qr = host(verb::get, "/qr?ip=" + ip);
        EXPECT_EQ(qr.result_int(), 200u) << ip;
        EXPECT_EQ(qr.body().substr(1, 3), "PNG") << ip;
    }
    EXPECT_EQ(phone_bodies_.find(key_), std::string::npos);

    // The console and the debug log never show the key.
    server_->stop(SIGTERM);
    EXPECT_EQ(server_->output().find(key_), std::string::npos);
    // The banner gives phones a network address (which one depends on the addresses other
    // tests add to the namespace meanwhile), never the loopback one.
    const std::string banner = server_->output();
    const std::size_t phones = banner.find("Phones/iPads:     http://");
    ASSERT_NE(phones, std::string::npos) << banner;
    const std::string address = banner.substr(phones + 25, 16);
    EXPECT_FALSE(address.starts_with("localhost") || address.starts_with("127.")) << banner;
    const std::string log = fakes::read_file(data_ / "debug.log");
    EXPECT_EQ(log.find(key_), std::string::npos);
    EXPECT_EQ(log.find("OLD-KEY"), std::string::npos);
}

TEST_F(Pairing, NetworkChoiceKeepsOnlyOwnAddresses) {
    EXPECT_TRUE(Json::parse(host(verb::get, "/net").body())["needs_choice"]);
    struct Case {
        const char* what;
        std::string query;
        Json device, phone, qr;
    };
    const Case cases[] = {
        {"gear and phones apart", "device=10.77.0.1&phone=10.77.0.2", "10.77.0.1", "10.77.0.2",
         "10.77.0.2"},
        {"phones on the gear's network", "device=10.77.0.2&phone=10.77.0.2", "10.77.0.2", "",
         "10.77.0.2"},
        {"same", "device=%2010.77.0.1%20&phone=same", "10.77.0.1", "", "10.77.0.1"},
        {"not ours", "device=192.168.9.9&phone=8.8.8.8", "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = host(verb::post, "/net/setup?" + c.query);
        ASSERT_EQ(reply.result_int(), 200u);
        const Json body = Json::parse(reply.body());
        EXPECT_EQ(body["device_ip"], c.device);
        EXPECT_EQ(body["phone_ip"], c.phone);
        if (!c.qr.is_null()) {
            EXPECT_EQ(body["qr_ip"], c.qr);
        }
    }
    host(verb::post, "/net/setup?device=10.77.0.2");
    const Json net = Json::parse(host(verb::get, "/net").body());
    EXPECT_FALSE(net["needs_choice"]);
    EXPECT_EQ(net["device_ip"], "10.77.0.2");
}

}  // namespace
}  // namespace qv
