// Downloads URL with the default HTTP client's connector (TLS on our crypto provider, roots from
// SSL_CERT_FILE or the system, HTTP/2 when ALPN picks it) and throws the body away as it arrives,
// the way `curl -o /dev/null` does. Prints the number of bytes received to standard output;
// the timing is the caller's (benchmarks/https_download.sh runs it beside curl).
//   Usage: https_download URL
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "default_connector.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/error.hpp"

namespace {

namespace asio = boost::asio;
namespace api = orv_kestro_runtime_api;

struct Outcome {
    std::size_t bytes = 0;
    std::string failure;
};

asio::awaitable<void> download(std::string uri, Outcome& out) {
    const bench::DefaultConnector made;  // made here: see default_connector.hpp
    const auto& connector = made.connector;
    auto parsed = api::http::Uri::parse(uri);
    if (!parsed) {
        out.failure = "not a URI: " + uri;
        co_return;
    }
    api::http::Request request(api::http::Method::get(), std::move(*parsed));
    auto call = connector.call(std::move(request));
    auto response = co_await std::move(call);
    if (!response) {
        out.failure = orv_kestro_types::display_chain(response.error());
        co_return;
    }
    if (response->status().as_u16() != 200) {
        out.failure = "status " + std::to_string(response->status().as_u16());
        co_return;
    }
    for (;;) {
        auto chunk = co_await orv_kestro_types::poll_data(response->body());
        if (!chunk) {
            out.failure = orv_kestro_types::display_chain(*chunk.error());
            co_return;
        }
        if (!*chunk) break;
        out.bytes += (*chunk)->size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    Outcome out;
    {
        asio::io_context io;
        auto task = download(argv[1], out);
        asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
    }
    if (!out.failure.empty()) {
        std::fprintf(stderr, "download failed: %s\n", out.failure.c_str());
        return 1;
    }
    std::printf("%zu\n", out.bytes);
    return 0;
}
