// The caching default client and the connector factory, and an operation run over the default
// plugins against the peer.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "../../orv-kestro-runtime-api/tests/runtime_components_fixture.hpp"
#include "harness.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
using client::caching::CachingHttpClient;
using client::caching::HttpClientBuilder;

// The 5ms is the time by which CacheFixture's factory moves the clock during a build, so the two
// must change together.
constexpr std::string_view kCreated = "new connector created in 5ms";

// A caching client over a counting factory. The factory copies clock and builds when client is
// initialised, so both must stay declared above it.
struct CacheFixture {
    ManualClock clock;
    std::shared_ptr<int> builds = std::make_shared<int>(0);
    // The factory ignores all its arguments and builds the same plain connector each time, so only
    // the build counter tells a cached connector from a new one.
    CachingHttpClient client{
        client::connector::ClientBuilder{}, 4,
        [builds = builds, clock = clock](std::uint8_t, const std::optional<HttpConnectorSettings>&,
                                         const api::client::runtime_components::RuntimeComponents*) {
            ++*builds;
            // Moving the clock inside the build gives it a measurable length. The captured copy
            // has to share its time with the fixture's clock, since the time source in with_time
            // comes from the latter.
            clock.advance(5ms);
            return client::connector::build_connector(ConnectorBuilder{});
        }};
    api::client::runtime_components::RuntimeComponents with_time =
        testing_fixture::components([this](auto& b) { b.set_time_source(clock.time_source()); }).components;
};

HttpConnectorSettings settings(std::optional<std::chrono::nanoseconds> connect,
                               std::optional<std::chrono::nanoseconds> read) {
    HttpConnectorSettings s;
    s.connect_timeout = connect;
    s.read_timeout = read;
    return s;
}

// The build count is the evidence throughout: it goes 1, 1, 2, 2, 3, 3 over the six requests,
// rising only when a pair of time-outs is new.
TEST(CachingHttpClient, OneConnectorPerDistinctSettings) {
    CacheFixture f;
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    auto a = f.client.http_connector(settings(1s, std::nullopt), f.with_time);
    auto b = f.client.http_connector(settings(1s, std::nullopt), f.with_time);
    EXPECT_EQ(*f.builds, 1);
    EXPECT_EQ(events.find(kCreated).size(), 1U);
    // Only the debug text of the two results is compared here; that the second call built nothing
    // is shown by the count above.
    EXPECT_EQ(orv_kestro_types::debug::to_string(a), orv_kestro_types::debug::to_string(b));

    // An absent read time-out and a zero one are different keys.
    f.client.http_connector(settings(1s, 0s), f.with_time);
    EXPECT_EQ(*f.builds, 2);
    f.client.http_connector(settings(1s, 0s), f.with_time);
    EXPECT_EQ(*f.builds, 2);

    // Without a time source the connector is built and cached, silently.
    events.clear();
    const auto bare = testing_fixture::components().components;
    f.client.http_connector(settings(std::nullopt, 2s), bare);
    // The same key with a time source is a hit on the connector built without one, so the
    // components are no part of the key. As nothing is built, there is still no event to report.
    f.client.http_connector(settings(std::nullopt, 2s), f.with_time);
    EXPECT_EQ(*f.builds, 3);
    EXPECT_TRUE(events.events().empty());
}

// The base check is expected to build a connector even though nobody has asked for one yet, which
// takes the count to 1.
TEST(CachingHttpClient, BaseCheckBuildsAndDropsOne) {
    CacheFixture f;
    const auto fixture = testing_fixture::components();
    const api::client::runtime_components::RuntimeComponentsBuilder builder("check");
    EXPECT_TRUE(f.client.validate_base_client_config(builder, fixture.bag));
    EXPECT_EQ(*f.builds, 1);
    f.client.http_connector(settings(std::nullopt, std::nullopt), f.with_time);
    EXPECT_EQ(*f.builds, 2);  // the checked one was not kept
    EXPECT_TRUE(f.client.validate_final_config(f.with_time, fixture.bag));
    EXPECT_EQ(f.client.connector_metadata()->display(), "http#orv-http1-1.x");
}

// Resolves every name to 127.0.0.1.
class LoopbackResolver final : public api::client::dns::ResolveDns {
public:
    // The name is ignored, so origin.test in the proxy test below never depends on real DNS.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("LoopbackResolver"); }
    boost::asio::awaitable<api::client::dns::DnsResult> resolve_dns(std::string_view) const override {
        co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    }
};

// Only the stored builder is read and no connector is requested, so a null factory is enough for
// both clients.
TEST(CachingHttpClient, IdleTimeoutOfTheClientBuilder) {
    HttpClientBuilder disabled;
    disabled.pool_idle_timeout = client::connector::PoolIdleTimeout::disabled();
    CachingHttpClient off(client::connector::ClientBuilder::with_idle_timeout(disabled.pool_idle_timeout), 4,
                          nullptr);
    EXPECT_EQ(off.client_builder().pool_idle_timeout, std::nullopt);
    CachingHttpClient by_default(
        client::connector::ClientBuilder::with_idle_timeout(HttpClientBuilder{}.pool_idle_timeout), 4,
        nullptr);
    // A builder left untouched has a limit of 90 s, unlike the disabled one, which has none.
    EXPECT_EQ(by_default.client_builder().pool_idle_timeout, std::chrono::nanoseconds(90s));
}

// An environment that records which variables were asked for.
struct RecordingEnv {
    // Shared with each closure that lookup() returns, so the test can still read the names after
    // the closure has been handed to a connector.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    std::map<std::string, std::string> values;
    client::proxy::EnvLookup lookup() const {
        // The values are copied at this point: a variable set after lookup() is not seen by the
        // closure already returned.
        return [asked = asked, values = values](std::string_view name) -> std::optional<std::string> {
            // Recorded before the search, so names without a value are listed too, in the order
            // asked and with repeats.
            asked->emplace_back(name);
            auto it = values.find(std::string(name));
            if (it == values.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Each index gets a fresh environment and connector, while the peer is shared. Indexes 0 to 2 must
// not consult the environment at all; 3 and 4 must send the request to the peer as their proxy.
TEST(NewConnector, ProxiesFromTheEnvironmentFromIndexThreeOn) {
    boost::asio::io_context io;
    Peer peer;
    peer.script("/ok", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")});
    const api::client::dns::SharedDnsResolver dns{LoopbackResolver()};
    // Compared byte for byte with what the peer received, so one more header or a different order
    // fails the test.
    const std::string target = "GET http://origin.test/ok HTTP/1.1\r\nhost: origin.test\r\n\r\n";
    for (std::uint8_t index = 0; index <= 4; ++index) {
        SCOPED_TRACE(static_cast<int>(index));
        RecordingEnv env;
        env.values["HTTP_PROXY"] = peer.base();
        auto connector = std::make_shared<const Connector>(
            client::connector::new_connector(index, std::nullopt, nullptr, dns, env.lookup()));
        // The peer's list grows over the rounds: it holds 0 requests before index 3 and 1 before
        // index 4, hence a wait relative to this count.
        const std::size_t before = peer.requests().size();
        // Through the proxy the request names its origin; without it, the origin (resolved to
        // the loopback address, where nothing listens on port 80) refuses.
        auto response = run(io, send_on(connector, request("http://origin.test/ok")));
        if (index <= 2) {
            EXPECT_TRUE(env.asked->empty());
            ASSERT_FALSE(response.has_value());
            EXPECT_TRUE(response.error().is_io());
        } else {
            // The same eight names are asked for twice. The lower-case http_proxy is not among
            // them, whereas the HTTPS, ALL and NO names, which have no value here, appear in both
            // spellings. Order and repeats count in this comparison.
            EXPECT_EQ(*env.asked,
                      (std::vector<std::string>{"REQUEST_METHOD", "ALL_PROXY", "all_proxy", "HTTP_PROXY",
                                                "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                                "REQUEST_METHOD", "ALL_PROXY", "all_proxy", "HTTP_PROXY",
                                                "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}));
            ASSERT_TRUE(response.has_value());
            // Must come before back(), which is undefined on an empty list; a failed assertion
            // leaves the test here.
            ASSERT_TRUE(peer.await_requests(io, before + 1));
            EXPECT_EQ(peer.requests().back().bytes, target);
            EXPECT_EQ(run(io, body_text(std::move(*response))), "ok");
        }
    }
}

class ReplyError final : public orv_kestro_types::ErrorBase<ReplyError> {
public:
    std::string display() const override { return "unexpected reply"; }
};

struct Reply {
    std::string text;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Reply").field("text", text).finish();
    }
};

// The path through the operation: the serializer makes the request, the 503 makes the deserializer
// fail, the status classifier asks for a retry, and the poisoning interceptor keeps the second
// attempt off the first connection.
TEST(DefaultClient, OperationRetriesOnAFreshConnectionAfterA503) {
    namespace operation = orv_kestro_runtime::client::orchestrator::operation;
    boost::asio::io_context io;
    Peer peer;
    // Two scripts for one path are played in turn, the 503 for the first request and the 200 for
    // the second.
    peer.script("/op", {Peer::send("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 4\r\n\r\nbusy")});
    peer.script("/op", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello")});
    orv_kestro_types::RetryConfig retry;
    // One more than the test needs, so success does not hang on the last permitted attempt.
    retry.max_attempts = 3;
    const orv_kestro_test_util::InstantSleep sleep;
    auto op = operation::OperationBuilder<std::string, Reply, ReplyError>()
                  .service_name("transport-test")
                  .operation_name("Get")
                  .endpoint_url(peer.base())
                  .no_auth()
                  .standard_retry(retry)
                  .retry_classifier(api::client::retries::SharedRetryClassifier(
                      orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()))
                  .interceptor(api::client::interceptors::SharedInterceptor(
                      orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()))
                  .sleep_impl(sleep.async_sleep())
                  .timeout_config(orv_kestro_types::timeout::TimeoutConfig::disabled())
                  .serializer([](std::string path) -> std::expected<Request, orv_kestro_types::BoxError> {
                      // The host is never contacted: endpoint_url puts the peer's address in its
                      // place, and only the path, /op for the input "op", decides which script
                      // answers.
                      return Request(Method::get(), *Uri::parse("http://placeholder/" + path));
                  })
                  .deserializer([](const Response& response) -> std::expected<Reply, ReplyError> {
                      // Turning any status but 200 into an error is what makes the first attempt
                      // count as failed.
                      if (response.status().as_u16() != 200) return std::unexpected(ReplyError());
                      return Reply{std::string(response.body().bytes()->view())};
                  })
                  .build();
    auto out = run(io, op.invoke("op"));
    ASSERT_TRUE(out.has_value()) << orv_kestro_types::display_chain(out.error());
    EXPECT_EQ(out->text, "hello");
    ASSERT_TRUE(peer.await_requests(io, 2));
    // The peer numbers connections from 1. The 503 has a complete body, so its connection could
    // otherwise be reused, and both requests would then show 1.
    EXPECT_EQ(peer.requests()[0].connection, 1);
    EXPECT_EQ(peer.requests()[1].connection, 2);  // the 503's connection was poisoned
}

// The scripted peers start from any working directory (the test program run by hand, outside
// CTest); a file that is not there fails the test, naming it and the path that was looked at.
TEST(TestFiles, FoundFromAnyWorkingDirectoryAndNamedWhenMissing) {
    // The member initialiser saves the old directory before the constructor body changes it. The
    // working directory belongs to the whole process, so the destructor restores it for later
    // tests, also when this one returns early.
    struct Elsewhere {
        std::filesystem::path before = std::filesystem::current_path();
        Elsewhere() { std::filesystem::current_path("/"); }
        ~Elsewhere() { std::filesystem::current_path(before); }
    } elsewhere;
    {
        // Started while the working directory is the root, so a script path relative to the source
        // tree would not be found.
        Peer peer;
        EXPECT_NE(peer.port(), 0);
    }
    const std::string missing = "orv-kestro-http-client/tests/no_such_peer.py";
    // The macro catches the failure that source_path reports and passes only if there is exactly
    // one, non-fatal, whose message contains this text.
    EXPECT_NONFATAL_FAILURE(source_path(missing), "test file missing or unreadable: " + missing +
                                                      " (looked for " + source_root() + "/" + missing + ")");
}

}  // namespace
}  // namespace orv_kestro_http_client::test
