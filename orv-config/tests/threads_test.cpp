// The credential cells used by callers on strands of one io_context that four threads run: the
// once-cell whose error is handed out once, the parsed-profile cell and the container provider's
// set-up. Each loads once, and every caller gets what was loaded. Built to run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_config/provider_config.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_test_util/threads.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"
#include "profile/error_taking_once_cell.hpp"

namespace orv_config::threads_test {
namespace {

namespace asio = boost::asio;
namespace http_client = orv_kestro_runtime_api::client::http_client;
using namespace std::chrono_literals;
using orv_types::env::Env;
using orv_types::fs::Fs;

// More callers than the loop has threads, so strands compete for threads as well as for the cell.
// The container test also expects exactly this many requests, one for each caller.
constexpr int kCallers = 12;

using Cell = profile::ErrorTakingOnceCell<std::string, std::string>;

// 20 ms on a timer (so that the other callers pile up at the gate), then "value".
asio::awaitable<std::expected<std::string, std::string>> slow_init(std::atomic<int>* inits) {
    // Counted before the first suspension, so a second initialisation would show up even if it
    // started while the first was still waiting on its timer.
    inits->fetch_add(1);
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::string("value");
}

// The coroutine owns its share of the cell, but `inits` and `out` are plain pointers into the
// test's locals, which must stay alive until the loop has finished.
asio::awaitable<void> get_from_cell(std::shared_ptr<Cell> cell, std::atomic<int>* inits, std::string* out) {
    // The lambda is not a coroutine itself: it passes `inits` to slow_init as an argument, so the
    // running initialiser never reads a capture from a closure that may be gone. slow_init
    // succeeds, so a caller given the "taken" error would write "error: taken" and fail the
    // comparison.
    auto step = Cell::get_or_init(
        std::move(cell), [inits] { return slow_init(inits); }, std::string("taken"));
    auto r = co_await std::move(step);
    *out = r ? *r : "error: " + r.error();
}

TEST(CredentialCellThreads, TheOnceCellInitialisesOnceForCallersOnEveryThread) {
    orv_kestro_test_util::ThreadedIo loop;
    asio::io_context& io = loop.io();
    auto cell = std::make_shared<Cell>();
    std::atomic<int> inits{0};
    // Sized once and never grown, because each coroutine keeps a pointer to its own element and a
    // reallocation would leave it dangling. Separate elements also mean the writers need no lock.
    std::vector<std::string> got(kCallers);
    // A strand for each caller keeps that caller's own steps in order but does not serialise
    // callers against one another, which leaves them free to meet in the cell.
    for (auto& out : got)
        asio::co_spawn(asio::make_strand(io), get_from_cell(cell, &inits, &out), asio::detached);
    // The results are plain strings, so they are read only after the loop has finished. A failed
    // run ends the test here.
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(inits.load(), 1);
    for (const auto& g : got) EXPECT_EQ(g, "value");
}

// `config` is taken by value so that the clone lives in the coroutine frame for as long as the
// step is awaited.
asio::awaitable<void> read_profile(provider_config::ProviderConfig config, std::string* out) {
    auto step = config.profile();
    auto sections = co_await std::move(step);
    *out = sections ? sections->selected_profile() : "<failed>";
}

TEST(CredentialCellThreads, TheProfileIsParsedOnceForCallersOnEveryThread) {
    // HOME is "/h", so the config file is looked up at "/h/.orv/config". No profile is named in
    // the environment, which makes "default" the selected one.
    const Fs fs = Fs::from_map({{"/h/.orv/config", "[default]\nregion = r\n"}});
    const auto config =
        provider_config::ProviderConfig().with_fs(fs).with_env(Env::from_map({{"HOME", "/h"}}));
    orv_kestro_test_util::ThreadedIo loop;
    asio::io_context& io = loop.io();
    std::vector<std::string> got(kCallers);
    for (auto& out : got)
        asio::co_spawn(asio::make_strand(io), read_profile(config.clone(), &out), asio::detached);
    ASSERT_TRUE(loop.run());
    for (const auto& g : got) EXPECT_EQ(g, "default");
    // Every caller had its own clone, so a single read shows that clones share one parsed profile.
    // A cell for each clone would give 12 reads.
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
}

// Answers every request with the container credentials, counting requests; safe on any thread.
class CountingHttpClient final : public http_client::HttpClient {
public:
    explicit CountingHttpClient(std::shared_ptr<std::atomic<int>> requests)
        : requests_(std::move(requests)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("CountingHttpClient");
    }
    // Settings and components are ignored. Each connector gets the same counter, so the total
    // holds however many connectors are made.
    http_client::SharedHttpConnector http_connector(
        const http_client::HttpConnectorSettings&,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&) const override {
        return http_client::SharedHttpConnector(Connector(requests_));
    }

private:
    // Shares ownership of the counter, so a connector may outlive the client that made it.
    struct Connector final : http_client::HttpConnector {
        explicit Connector(std::shared_ptr<std::atomic<int>> requests) : requests(std::move(requests)) {}
        std::shared_ptr<std::atomic<int>> requests;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Connector"); }
        // The request is never looked at: any address or method gets the same successful answer.
        asio::awaitable<http_client::ConnectorResult> call(
            orv_kestro_runtime_api::http::Request) const override {
            requests->fetch_add(1);
            co_return orv_kestro_runtime_api::http::Response(
                *orv_kestro_runtime_api::http::StatusCode::try_from(200),
                orv_kestro_types::SdkBody::from_text(
                    R"({"Code":"Success","AccessKeyId":"ASIAC","SecretAccessKey":"sk","Token":"st",)"
                    R"("Expiration":"2024-01-02T03:04:05Z"})"));
        }
    };
    std::shared_ptr<std::atomic<int>> requests_;
};

// The access key id is copied into a string because the accessor returns a view into the
// credentials held by `r`, which end with this coroutine.
asio::awaitable<void> container_credentials(tarsk::TarskCredentialsProvider provider, std::string* out) {
    auto step = provider.credentials();
    auto r = co_await std::move(step);
    *out = r ? std::string(r->access_key_id()) : "error: " + r.error().display();
}

// The first caller decides the provider's set-up while the others look whether it is decided.
TEST(CredentialCellThreads, TheContainerProviderIsSetUpOnceForCallersOnEveryThread) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    const auto config = provider_config::ProviderConfig()
                            .with_env(Env::from_map({{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}}))
                            .with_fs(Fs::from_map({}))
                            .with_http_client(http_client::SharedHttpClient(CountingHttpClient(requests)));
    const auto provider = tarsk::TarskCredentialsProvider::builder().configure(config).build();
    orv_kestro_test_util::ThreadedIo loop;
    asio::io_context& io = loop.io();
    std::vector<std::string> got(kCallers);
    for (auto& out : got)
        asio::co_spawn(asio::make_strand(io), container_credentials(provider, &out), asio::detached);
    ASSERT_TRUE(loop.run());
    for (const auto& g : got) EXPECT_EQ(g, "ASIAC");
    // Only the set-up is shared. The provider does not cache credentials, so 12 callers make 12
    // requests.
    EXPECT_EQ(requests->load(), kCallers);
}

}  // namespace
}  // namespace orv_config::threads_test
