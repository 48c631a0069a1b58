// tests/server/diagnostics_test.cpp: scrubbing secrets, the diagnostics text, and reports sent
// to a small HTTP server on loopback.
#include "server/diagnostics.hpp"

#include <gtest/gtest.h>

#include "backends/demo_client.hpp"
#include "base/changes.hpp"
#include "base/data_dir.hpp"
#include "base/dbglog.hpp"
#include "base/version.hpp"
#include "server/cardela.hpp"
#include "show/scenes.hpp"
#include "tests/fakes/report_server.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace qv::server {
namespace {

namespace beast = boost::beast;
using fakes::ReportServer;
using fakes::write_file;

constexpr const char* KEY = "Zq3vK9pLx2Wm";

TEST(ScrubSecrets, RemovesKeysTokensAndPasswords) {
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"pairing key in a link, more parameters",
         std::string("open http://10.0.0.5:1176/?k=") + KEY + "&x=1 now",
         "open http://10.0.0.5:1176/?k=[removed]&x=1 now"},
        {"bare pairing key", std::string("key was ") + KEY + ".", "key was [removed]."},
        {"token, nonce and code parameters, any case",
         "/pair/poll?NONCE=abc&Code=1234&token=t0k\"end",
         "/pair/poll?NONCE=[removed]&Code=[removed]&token=[removed]\"end"},
        {"parameter value ends at <", "<a href=\"/x?key=v1\">", "<a href=\"/x?key=[removed]\">"},
        {"not a listed parameter", "/x?kind=problem&since=4", "/x?kind=problem&since=4"},
        {"password assignment", "password = hunter2, next", "password = [removed], next"},
        {"JSON secrets", R"({"api_key": "abcd", "Secret":"s3", "passwd":x})",
         R"({"api_key": "[removed]", "Secret":"[removed]", "passwd":[removed]})"},
        {"api-key and apikey", "api-key: A1 apikey=B2", "api-key: [removed] apikey=[removed]"},
        {"not a whole word", "mypassword=1 passwords: 2", "mypassword=1 passwords: 2"},
        {"Bearer credential", "Authorization: Bearer eyJhbGciOi.J9x-_",
         "Authorization: Bearer [removed]"},
        {"Basic credential, any case", "basic   dXNlcjpwYXNz==", "basic [removed]"},
        {"short word after Basic stays", "Basic check", "Basic check"},
        {"URL user and password", "ftp://admin:s3cr3t@10.0.0.9/x",
         "ftp://[removed]:[removed]@10.0.0.9/x"},
        {"address and port stay", "404 from 10.0.0.9:8080", "404 from 10.0.0.9:8080"},
        {"URL without user stays", "https://10.0.0.9:443/api", "https://10.0.0.9:443/api"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scrub_secrets(c.in, KEY), c.want);
    }
    EXPECT_EQ(scrub_secrets("nothing to hide", ""), "nothing to hide") << "no key yet";
}

TEST(ReportTarget, HttpsOrLoopbackHttpOnly) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://support.example.com/api/report", true},
        {"HTTPS://support.example.com/api/report", true},
        {"http://127.0.0.1:8080/api/report", true},
        {"http://127.0.0.1/api/report", false},
        {"http://10.0.0.9:8080/api/report", false},
        {"http://localhost:8080/api/report", false},
        {"http://127.0.0.1:@evil.example/api/report", false},
        {"http://127.0.0.1:80@evil.example/", false},
        {"https://user:pw@support.example.com/", false},
        {"ftp://127.0.0.1:21/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(_report_target_ok(c.url), c.ok);
    }
}

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        DATA_DIR = dir_.path();
        DEMO = true;
        if (!DEMO_CLIENT) DEMO_CLIENT = std::make_shared<backends::FakeClient>();
    }
    fakes::TempDir dir_;
};

TEST_F(Report, SendsTheBodyAndMapsTheAnswer) {
    {
        ReportServer server(200);
        const ReportResult r = send_report_to(server.url(), "bug", "Mic 3 drops", "ULXD4Q",
                                              "  me@example.com  ", true);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.reason, "sent");
        ASSERT_EQ(server.count(), 1);
        const auto req = server.last();
        EXPECT_EQ(req.target(), "/api/report");
        EXPECT_EQ(req[beast::http::field::content_type], "application/json");
        EXPECT_EQ(req[beast::http::field::user_agent], "Quorvel/" + std::string(VERSION));
        const Json body = Json::parse(req.body());
        EXPECT_EQ(body["kind"], "problem") << "an unknown kind is sent as problem";
        EXPECT_EQ(body["text"], "Mic 3 drops");
        EXPECT_EQ(body["gear"], "ULXD4Q");
        EXPECT_EQ(body["contact"], "me@example.com");
        EXPECT_EQ(body["quorvel"], VERSION);
        EXPECT_TRUE(body["diag"].get<std::string>().starts_with("Quorvel "));
        EXPECT_FALSE(body["at"].get<std::string>().empty());
    }
    {
        ReportServer server(200);
        EXPECT_TRUE(send_report_to(server.url(), "idea", "x", "", "   ", false).ok);
        const Json body = Json::parse(server.last().body());
        EXPECT_EQ(body["kind"], "idea");
        EXPECT_FALSE(body.contains("gear"));
        EXPECT_FALSE(body.contains("contact"));
        EXPECT_FALSE(body.contains("diag"));
    }
    struct Case {
        unsigned status;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {{201, true, "sent"},         {429, false, "busy"},
                          {503, false, "unavailable"}, {413, false, "too big"},
                          {400, false, "rejected"},    {403, false, "rejected"},
                          {500, false, "failed"},      {301, false, "failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ReportServer server(c.status);
        const ReportResult r = send_report_to(server.url(), "works", "fine", "", "", false);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
    }
    std::string closed_url;
    {
        ReportServer gone(200);
        closed_url = gone.url();
    }
    EXPECT_EQ(send_report_to(closed_url, "problem", "x").reason, "offline");
}

TEST_F(Report, RefusedTargetsSendNothing) {
    ReportServer server(200);
    const std::string port = server.url().substr(17, server.url().find('/', 17) - 17);
    for (const std::string& url : {"http://localhost:" + port + "/api/report",
                                   "http://127.0.0.1:@localhost:" + port + "/api/report"}) {
        SCOPED_TRACE(url);
        const ReportResult r = send_report_to(url, "problem", "x");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, "failed");
    }
    EXPECT_EQ(server.count(), 0);
}

TEST_F(Report, DiagnosticsCutLogLinesAndNeverHoldTheKey) {
    dbglog::stop_for_test();
    std::string debug;
    for (int i = 0; i < 45; ++i) {
        debug += "2024-05-01 20:00:00 shure.cpp:" + std::to_string(i) +
                 " std::runtime_error x1 a<b | channel Lead Vocal " + std::to_string(i) + "\n";
    }
    debug +=
        std::string("2024-05-01 20:00:01 pairing.cpp:9 key ") + KEY + " | link ?k=" + KEY + "\n";
    write_file(dir_ / "debug.log", debug);
    write_file(dir_ / "crash.log", std::string("boom at ?k=") + KEY + " token=abc\n");

    const std::string text = diag_report(KEY);
    EXPECT_EQ(text.find(KEY), std::string::npos) << text;
    EXPECT_EQ(text.find("Lead Vocal"), std::string::npos) << "cut before \" | \"";
    EXPECT_NE(text.find("gear: 4 receivers"), std::string::npos) << text;
    EXPECT_NE(text.find("--- " + (dir_ / "debug.log").string() + " (last 40 lines) ---"),
              std::string::npos);
    EXPECT_EQ(text.find("shure.cpp:5 "), std::string::npos) << "only the last 40 lines";
    EXPECT_NE(text.find("shure.cpp:6 "), std::string::npos);
    EXPECT_NE(text.find("boom at ?k=[removed] token=[removed]"), std::string::npos) << text;
    EXPECT_LT(text.find("crash.log"), text.find("debug.log")) << "crash.log comes first";
}

TEST_F(Report, DiagnosticsLinesComeInTheirOrderWithTheShow) {
    const auto show_line = [] {
        const std::string text = diag_report(KEY);
        const std::size_t at = text.find("\nshow: ");
        return at == std::string::npos ? text
                                       : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    DIRTY = false;
    EXPECT_EQ(show_line(),
              "show: (unsaved) \u00b7 scenes 0 \u00b7 active - \u00b7 unsaved changes False");

    ASSERT_TRUE(show::save_snapshot("Act 1"));
    ASSERT_TRUE(show::save_snapshot("Act 2"));
    ASSERT_TRUE(show::load_snapshot("Act 2"));
    DIRTY = true;
    EXPECT_EQ(show_line(),
              "show: (unsaved) \u00b7 scenes 2 \u00b7 active Act 2 \u00b7 unsaved changes True");
    DIRTY = false;

    const std::string text = diag_report(KEY);
    std::size_t last = 0;
    for (const char* line : {"\ngear: ", "\nshow: ", "\nremote recall \u00b7 ",
                             "\nline check \u00b7 ", "\nlan ips \u00b7 "}) {
        SCOPED_TRACE(line);
        const std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GT(at, last) << text;
        last = at;
    }
}

}  // namespace
}  // namespace qv::server
