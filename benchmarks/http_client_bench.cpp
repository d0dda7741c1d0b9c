// The transport beside a bare Beast client written here: an Asio server on its own thread answers
// every request with 1 KiB; each benchmark sends 1,000 sequential requests (keep-alive, or each
// with "Connection: close") and reads every body. After the run one line per row prints
// ours/Beast.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "default_connector.hpp"
#include "orv_kestro_types/body_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr int kRequests = 1000;
// The server's reply body and the clients' yardstick in one: both clients compare the size they
// receive with this 1,024-byte string.
const std::string kBody(1024, 'b');

// The server: one coroutine per connection, keeping it open while the client asks to.
asio::awaitable<void> serve(tcp::socket socket) {
    // Lives as long as the connection, because one read can take in bytes past the end of a
    // request; a buffer made anew for each request would lose them.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        // redirect_error puts a failure into ec instead of throwing it, so a client that hangs up
        // between requests simply ends this coroutine.
        if (ec) co_return;
        http::response<http::string_body> res(http::status::ok, 11);
        res.body() = kBody;
        res.keep_alive(req.keep_alive());
        // Copies the client's keep-alive choice into the reply. prepare_payload then sets the
        // length from the body, 1024 here, which is how a client on an open connection knows where
        // the body ends.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Turns Nagle's algorithm off, so that small writes are not held back waiting for an
        // acknowledgement, a delay that would drown the difference being measured.
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

// The acceptor is declared after io and so is destroyed before it. Port 0 lets the system pick a
// free port, which clients learn through port().
struct Server {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    Server() {
        // The accept loop is queued before the thread starts; with no work queued, run() would
        // return at once and nothing would be served.
        asio::co_spawn(io, accept_loop(acceptor), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Server() {
        // A pending accept keeps run() from returning, so without this stop the join below would
        // wait forever.
        asio::post(io, [this] { io.stop(); });
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Started by the first client that asks for the port, then shared by all four benchmarks until the
// process exits.
Server& server() {
    static Server s;
    return s;
}

// Ours: the default client's connector for the default settings, every body read.
asio::awaitable<void> ours(bool close) {
    namespace api = orv_kestro_runtime_api;
    // Built inside the coroutine and so within the timed loop: its cost is spread over the 1,000
    // requests of one iteration.
    const bench::DefaultConnector made;  // made here: see default_connector.hpp
    const auto& connector = made.connector;
    const std::string uri = "http://127.0.0.1:" + std::to_string(server().port()) + "/";
    for (int i = 0; i < kRequests; ++i) {
        api::http::Request req(api::http::Method::get(), *api::http::Uri::parse(uri));
        if (close) (void)req.headers().insert("connection", "close");
        auto response = co_await connector.call(std::move(req));
        if (!response) throw std::runtime_error("request failed");
        auto body = co_await orv_kestro_types::collect(response->body());
        if (!body || body->remaining() != kBody.size()) throw std::runtime_error("short body");
    }
}

// The bare Beast client.
asio::awaitable<void> beast(bool close) {
    auto ex = co_await asio::this_coro::executor;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server().port());
    std::optional<tcp::socket> socket;
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < kRequests; ++i) {
        // True on the first pass and, when close is set, on each later one, since the socket is
        // reset after every reply. A close run therefore makes 1,000 connections and a keep-alive
        // run makes one.
        if (!socket) {
            socket.emplace(ex);
            co_await socket->async_connect(endpoint, asio::use_awaitable);
            buffer.clear();
        }
        http::request<http::empty_body> req(http::verb::get, "/", 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(server().port()));
        req.keep_alive(!close);
        co_await http::async_write(*socket, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(*socket, buffer, res, asio::use_awaitable);
        if (res.body().size() != kBody.size()) throw std::runtime_error("short body");
        if (close) socket.reset();
    }
}

template <asio::awaitable<void> (*Client)(bool)>
void run_rows(benchmark::State& state, bool close) {
    asio::io_context io;
    for (auto _ : state) {
        // Rethrowing in the completion handler carries a client's exception out through io.run(),
        // so a failed request ends the run instead of passing as a fast one.
        asio::co_spawn(io, Client(close), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        // run() leaves the context stopped once its work is done; without restart the next
        // iteration's run() would return without sending anything.
        io.restart();
    }
    // One iteration is 1,000 requests, so the items rate reads as requests per second.
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_KeepAlive_Ours(benchmark::State& s) { run_rows<&ours>(s, false); }
void BM_KeepAlive_Beast(benchmark::State& s) { run_rows<&beast>(s, false); }
void BM_Close_Ours(benchmark::State& s) { run_rows<&ours>(s, true); }
void BM_Close_Beast(benchmark::State& s) { run_rows<&beast>(s, true); }
BENCHMARK(BM_KeepAlive_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_KeepAlive_Beast)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Close_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Close_Beast)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output as usual, remembering each benchmark's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keyed by the bare function name, without suffixes such as the minimum time, so main can
        // look up "BM_Close_Ours" directly.
        for (const Run& r : runs) times[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* row : {"KeepAlive", "Close"}) {
        const auto o = reporter.times.find(std::string("BM_") + row + "_Ours");
        const auto b = reporter.times.find(std::string("BM_") + row + "_Beast");
        // A filter on the command line can leave out either side, and then no ratio is printed.
        // For example, 30 ms for ours against 25 ms for Beast prints 1.20; below 1 ours is the
        // faster.
        if (o != reporter.times.end() && b != reporter.times.end() && b->second > 0) {
            std::printf("%-10s ours/Beast = %.2f\n", row, o->second / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
