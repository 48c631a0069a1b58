// tests/fuzz/view_merge_fuzz.cpp: the shared card view merged from outside bytes: with an even
// first byte the rest is "view.json" as found on disk at start, with an odd one it is the body
// of a POST /view from a screen. Each input starts from the default view.
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/http_server.hpp"
#include "server/json.hpp"
#include "server/settings.hpp"
#include "server/stores.hpp"
#include "tests/fuzz/fuzz_host.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::filesystem::path& dir = qv::fuzz::fresh_data_dir();
    {
        const std::scoped_lock hold(qv::STORE_LOCK);
        qv::server::VIEW = qv::server::View{};
    }
    const std::string bytes(qv::fuzz::bytes_text(data + 1, size - 1));
    if (data[0] % 2 == 0) {
        qv::fakes::write_file(dir / "view.json", bytes);
        (void)qv::json_text(qv::server::to_json(qv::server::load_view()));
    } else {
        http::request_header<> req;
        req.method(http::verb::post);
        req.target("/view");
        req.set(http::field::content_length, std::to_string(bytes.size()));
        qv::server::Call call(
            req, "127.0.0.1",
            [&](std::uint64_t cap,
                const qv::server::Call::Sink& sink) -> std::optional<std::uint64_t> {
                if (bytes.empty() || bytes.size() > cap || !sink(bytes)) return std::nullopt;
                return bytes.size();
            });
        (void)qv::server::route_view(call);
    }
    return 0;
}
