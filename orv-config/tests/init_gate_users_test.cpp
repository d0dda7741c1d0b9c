// Every cell that loads behind the runtime's InitGate, used from two io_contexts in turn: the callers
// of the first one die with it (one holding the gate while it loads, one waiting for it), and the
// cell must still serve a caller on the second one, and then be destroyed cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes.hpp"  // the runtime components of the runtime API's tests
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_config/sso/token.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_runtime/env_config.hpp"
#include "profile/error_taking_once_cell.hpp"

namespace orv_config {
namespace {

namespace asio = boost::asio;
namespace http_client = orv_kestro_runtime_api::client::http_client;
using namespace std::chrono_literals;
using orv_kestro_test_util::Spawned;
using orv_types::env::Env;
using orv_types::fs::Fs;

/// While set, every load parks.
using Park = std::shared_ptr<bool>;
/// One call on the cell under test; true when it produced a value.
using Call = std::function<asio::awaitable<bool>()>;

/// The lazy identity cache's load time-out (its default), the bound for the later call.
constexpr std::chrono::seconds kLoadTimeout{5};

// Waits for ever while `park` is set; such a wait ends only with its io_context.
asio::awaitable<void> park_while(Park park) {
    if (!*park) co_return;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

// Answers every request with 200 and `body`, parking first while `park` is set.
class ParkingHttpClient final : public http_client::HttpClient {
public:
    ParkingHttpClient(Park park, std::string body) : park_(std::move(park)), body_(std::move(body)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ParkingHttpClient"); }
    http_client::SharedHttpConnector http_connector(
        const http_client::HttpConnectorSettings&,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&) const override {
        return http_client::SharedHttpConnector(Connector{park_, body_});
    }

private:
    struct Connector final : http_client::HttpConnector {
        Connector(Park park, std::string body) : park(std::move(park)), body(std::move(body)) {}
        Park park;
        std::string body;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Connector"); }
        asio::awaitable<http_client::ConnectorResult> call(
            orv_kestro_runtime_api::http::Request) const override {
            co_await park_while(park);
            co_return orv_kestro_runtime_api::http::Response(
                *orv_kestro_runtime_api::http::StatusCode::try_from(200),
                orv_kestro_types::SdkBody::from_string(body));
        }
    };
    Park park_;
    std::string body_;
};

struct GateUser {
    const char* name;
    /// A fresh cell and the call to make on it; the call holds the cell.
    std::function<Call(Park)> make;
};

// The first io_context runs two turns: the first caller takes the gate and starts its load (which
// parks, or is between two steps), the second queues at the gate; then it is destroyed with both.
// A call on a second io_context must resolve within the load time-out, and destroying the cell
// afterwards must not reach into the dead io_context.
void check_cell_outlives_its_first_io_context(const GateUser& user) {
    SCOPED_TRACE(user.name);
    auto park = std::make_shared<bool>(true);
    std::optional<Call> call = user.make(park);
    {
        asio::io_context first;
        Spawned<bool> loading(first, (*call)());
        Spawned<bool> waiting(first, (*call)());
        first.poll_one();
        first.poll_one();
        ASSERT_FALSE(loading.done());
        ASSERT_FALSE(waiting.done());
    }
    *park = false;
    {
        asio::io_context second;
        Spawned<bool> later(second, (*call)());
        const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
        while (!later.done() && !second.stopped() && std::chrono::steady_clock::now() < deadline)
            second.run_one_until(deadline);
        ASSERT_TRUE(later.done()) << "still waiting for the gate after the load time-out";
        EXPECT_TRUE(later.get());
    }
    call.reset();
}

// ---- the users ----------------------------------------------------------------------------------

Call lazy_identity_cache(Park park) {
    namespace identity = orv_kestro_runtime_api::client::identity;
    struct Resolver final : identity::ResolveIdentity {
        explicit Resolver(Park park) : park(std::move(park)) {}
        Park park;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Resolver"); }
        asio::awaitable<identity::IdentityResult> resolve_identity(
            const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
            const orv_kestro_types::config_bag::ConfigBag&) const override {
            co_await park_while(park);
            co_return identity::Identity(std::string("alice"), std::nullopt);
        }
    };
    namespace lazy = orv_kestro_runtime::client::identity::cache::lazy;
    struct Rig {
        explicit Rig(Park park) : resolver(Resolver(std::move(park))) {}
        identity::SharedIdentityCache cache = lazy::LazyCacheBuilder().load_timeout(kLoadTimeout).build();
        identity::SharedIdentityResolver resolver;
        orv_kestro_runtime_api::client::runtime_components::RuntimeComponents rc =
            *orv_kestro_runtime_api::client::testing::complete_builder("gate")
                 .with_time_source(orv_kestro_async::time::default_time_source())
                 .with_sleep_impl(*orv_kestro_async::sleep::default_async_sleep())
                 .build();
        orv_kestro_types::config_bag::ConfigBag bag;
    };
    auto rig = std::make_shared<Rig>(std::move(park));
    return [rig]() -> asio::awaitable<bool> {
        auto got = co_await rig->cache.resolve_cached_identity(rig->resolver, rig->rc, rig->bag);
        co_return got.has_value();
    };
}

Call sign_on_token_provider(Park park) {
    using sso::token::SsoTokenProvider;
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1704110400)};
    auto rfc3339 = [](std::chrono::system_clock::time_point t) {
        return orv_kestro_types::DateTime::from_system_time(t)
            .fmt(orv_kestro_types::TimestampFormat::Rfc3339)
            .value();
    };
    // Close enough to its expiry to be refreshed: the load holds the gate across the refresh call.
    const std::string file = R"({"accessToken":"old","expiresAt":")" + rfc3339(now + 100s) +
                             R"(","refreshToken":"r","clientId":"c","clientSecret":"s",)"
                             R"("registrationExpiresAt":")" +
                             rfc3339(now + 86400s) + R"(","region":"r","startUrl":"https://s"})";
    const Env env =
        Env::from_slice({{"HOME", "/home/u"}, {"ORV_ENDPOINT_URL_SSO_OIDC", "http://127.0.0.1:9"}});
    const Fs fs =
        Fs::from_map({{"/home/u/.orv/sso/cache/34c6fceca75e456f25e7e99531e2425c6c1de443.json", file}});
    orv_kestro_test_util::ManualClock clock{now};
    auto sdk = orv_types::sdk_config::SdkConfig::builder()
                   .time_source(clock.time_source())
                   .behavior_version(orv_kestro_types::BehaviorVersion::latest())
                   .http_client(http_client::SharedHttpClient(ParkingHttpClient(
                       std::move(park), R"({"accessToken":"new","tokenType":"Bearer","expiresIn":900})")))
                   .build();
    auto with_services = sdk.to_builder();
    with_services.set_service_config(std::make_shared<const orv_runtime::env_config::EnvServiceConfig>(
        env, std::make_shared<const orv_runtime::env_config::section::EnvConfigSections>()));
    auto provider = std::make_shared<SsoTokenProvider>(SsoTokenProvider::builder()
                                                           .configure(std::move(with_services).build())
                                                           .session_name("dev")
                                                           .start_url("https://s")
                                                           .region(orv_types::region::Region("us-west-9"))
                                                           .build(env, fs));
    return [provider, clock]() -> asio::awaitable<bool> {
        auto got = co_await provider->resolve_token(clock.time_source());
        co_return got.has_value() && got->access_token.expose() == "new";
    };
}

Call container_provider(Park park) {
    namespace dns = orv_kestro_runtime_api::client::dns;
    // The endpoint's host name is resolved while the provider holds its gate.
    struct Resolver final : dns::ResolveDns {
        explicit Resolver(Park park) : park(std::move(park)) {}
        Park park;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Resolver"); }
        asio::awaitable<dns::DnsResult> resolve_dns(std::string_view) const override {
            co_await park_while(park);
            co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
        }
    };
    auto config =
        provider_config::ProviderConfig()
            .with_env(Env::from_slice({{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.local/c"}}))
            .with_fs(Fs::from_map({}))
            .with_http_client(http_client::SharedHttpClient(ParkingHttpClient(
                std::make_shared<bool>(false),
                R"({"Code":"Success","AccessKeyId":"ASIAC","SecretAccessKey":"sk","Token":"st",)"
                R"("Expiration":"2024-01-02T03:04:05Z","AccountId":"123456789012"})")));
    auto provider = std::make_shared<tarsk::TarskCredentialsProvider>(
        tarsk::TarskCredentialsProvider::builder()
            .configure(config)
            .dns(dns::SharedDnsResolver(Resolver(std::move(park))))
            .build());
    return [provider]() -> asio::awaitable<bool> {
        auto got = co_await provider->credentials();
        co_return got.has_value() && got->access_key_id() == "ASIAC";
    };
}

// The parsed-profile cell's load takes one turn of the executor while it holds the gate.
Call profile_cell(Park) {
    auto config = std::make_shared<provider_config::ProviderConfig>(
        provider_config::ProviderConfig()
            .with_fs(Fs::from_map({{"/h/.orv/config", "[default]\nregion = r\n"}}))
            .with_env(Env::from_slice({{"HOME", "/h"}})));
    return [config]() -> asio::awaitable<bool> {
        auto sections = co_await config->profile();
        co_return sections != nullptr && sections->get("region") == "r";
    };
}

Call error_taking_once_cell(Park park) {
    using orv_credential_types::CredentialsError;
    using Cell = profile::ErrorTakingOnceCell<int, CredentialsError>;
    auto cell = std::make_shared<Cell>();
    return [cell, park]() -> asio::awaitable<bool> {
        auto init = [park]() -> asio::awaitable<std::expected<int, CredentialsError>> {
            co_await park_while(park);
            co_return 7;
        };
        auto got = co_await Cell::get_or_init(cell, init, CredentialsError::unhandled("taken"));
        co_return got.has_value() && *got == 7;
    };
}

TEST(InitGateUsers, ACellOutlivesTheIoContextOfItsFirstCallers) {
    const GateUser users[] = {
        {"lazy identity cache", lazy_identity_cache},    {"sign-on token provider", sign_on_token_provider},
        {"container provider", container_provider},      {"parsed-profile cell", profile_cell},
        {"ErrorTakingOnceCell", error_taking_once_cell},
    };
    for (const auto& user : users) check_cell_outlives_its_first_io_context(user);
}

}  // namespace
}  // namespace orv_config
