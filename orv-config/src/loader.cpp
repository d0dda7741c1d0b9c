/*
 * Settles every setting of an SdkConfig, preferring what was given to the loader and otherwise
 * asking the environment, the profile files or a default provider chain. load() moves the loader
 * into run(), which takes the steps in a fixed order because later ones are built from the
 * ProviderConfig that earlier ones extend: FIPS, dual-stack and region must be in it before the
 * credentials and token chains are configured. Most results wait in locals and enter the builder
 * near the end. The retry settings are the one step that makes the load return an error.
 */
#include "orv_config/loader.hpp"

#include "orv_config/default_provider/token.hpp"

#include "orv_config/default_provider/credentials.hpp"
#include "orv_config/default_provider/region.hpp"
#include "orv_config/default_provider/settings.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::loader {

namespace asio = boost::asio;
namespace settings = default_provider;
using orv_types::origin::Origin;
using orv_types::origin::OriginScope;
using orv_types::sdk_config::SdkConfig;

namespace {

/// The default time-outs: a 3.1 s connect time-out; the others unset.
orv_kestro_types::timeout::TimeoutConfig with_default_timeouts(
    orv_kestro_types::timeout::TimeoutConfig config) {
    using orv_kestro_types::timeout::TimeoutSetting;
    // A connect time-out that the caller has set is kept; only an unset one becomes 3000 ms + 100
    // ms = 3100 ms.
    if (config.connect_timeout.is_unset())
        config.connect_timeout =
            TimeoutSetting::set(std::chrono::seconds(3) + std::chrono::milliseconds(100));
    return config;
}

}  // namespace

asio::awaitable<std::expected<SdkConfig, EnvConfigError>> ConfigLoader::load() && {
    // run() receives the loader by value, so the coroutine frame owns it and the awaitable may
    // outlive the object load() was called on.
    return run(std::move(*this));
}

asio::awaitable<std::expected<SdkConfig, EnvConfigError>> ConfigLoader::run(ConfigLoader self) {
    using provider_config::ProviderConfig;
    // 1-3: clock, sleep and the provider configuration.
    auto time_source =
        self.time_source_ ? std::move(*self.time_source_) : orv_kestro_async::time::default_time_source();
    auto sleep_impl =
        self.sleep_impl_ ? std::move(self.sleep_impl_) : orv_kestro_async::sleep::default_async_sleep();
    ProviderConfig config = [&] {
        // A given provider configuration is used whole: the loader's file system, environment,
        // HTTP client, clock and sleep are not put into it. The last three still reach the
        // finished SdkConfig through the builder.
        if (self.provider_config_) return std::move(*self.provider_config_);
        ProviderConfig c = ProviderConfig::init(time_source, sleep_impl)
                               .with_fs(self.fs_ ? std::move(*self.fs_) : orv_types::fs::Fs())
                               .with_env(self.env_ ? std::move(*self.env_) : orv_types::env::Env());
        // Copied, not moved, because the same client is handed to the builder further down.
        if (self.http_client_) c = std::move(c).with_http_client(*self.http_client_);
        return c;
    }();
    // Applied to a given provider configuration as well, and before the first profile() call, so
    // that the sections come from the chosen files and profile.
    config =
        std::move(config).with_profile_config(std::move(self.profile_files_), std::move(self.profile_name_));
    // A copy, since `config` is moved from and replaced several times below while the settings
    // lookups go on using this environment.
    const orv_types::env::Env env = config.env();

    // 4-6: FIPS and dual-stack, handed on to everything built from the configuration.
    auto sections = co_await config.profile();
    // `sections` keeps the parsed profile alive while the lookups work on the raw pointer. It may
    // be null, as the fallback for the service configuration further down shows.
    const auto use_fips = self.use_fips_ ? self.use_fips_ : settings::use_fips(env, sections.get());
    const auto use_dual_stack =
        self.use_dual_stack_ ? self.use_dual_stack_ : settings::use_dual_stack(env, sections.get());
    config = std::move(config).with_use_fips(use_fips).with_use_dual_stack(use_dual_stack);

    // 7: the region.
    std::optional<orv_types::region::Region> region;
    // A given region provider is the only one asked: if it finds nothing, the region stays empty
    // and the default chain is not tried.
    if (self.region_) {
        region = co_await (*self.region_)->region().get();
    } else {
        const auto chain = default_provider::region::DefaultRegionChain::Builder().configure(config).build();
        region = co_await chain.region().get();
    }
    // Must come before the credentials and token chains are configured, as they take their
    // settings from this object.
    config = std::move(config).with_region(region);

    // 8: retries. An invalid attempt count or mode is the load's error.
    orv_kestro_types::RetryConfig retry_config;
    // With a given retry configuration the environment and profile are not consulted, so an
    // invalid attempt count there cannot fail the load.
    if (self.retry_config_) {
        retry_config = *self.retry_config_;
    } else {
        // The configuration has been replaced since the last profile() call, so the sections are
        // fetched again from the current one.
        sections = co_await config.profile();
        auto configured = settings::retry_config(env, sections.get());
        if (!configured) co_return std::unexpected(std::move(configured.error()));
        retry_config = *configured;
    }

    // 9-12.
    sections = co_await config.profile();
    auto app_name = self.app_name_ ? std::move(self.app_name_) : settings::app_name(env, sections.get());
    const auto disable_request_compression = self.disable_request_compression_
                                                 ? self.disable_request_compression_
                                                 : settings::disable_request_compression(env, sections.get());
    const auto min_compression = self.request_min_compression_size_bytes_
                                     ? self.request_min_compression_size_bytes_
                                     : settings::request_min_compression_size_bytes(env, sections.get());
    const auto timeout_config =
        with_default_timeouts(self.timeout_config_.value_or(orv_kestro_types::timeout::TimeoutConfig{}));

    // 13: credentials: the given provider (or none when asked for none), else the default chain.
    std::optional<orv_credential_types::SharedCredentialsProvider> credentials_provider;
    // `given` separates "nothing was said" from "no credentials wanted". With `given` true and an
    // empty provider, the result stays empty and the default chain is not even built.
    if (self.credentials_provider_ && self.credentials_provider_->given) {
        credentials_provider = std::move(self.credentials_provider_->provider);
    } else {
        auto builder = default_provider::credentials::DefaultCredentialsChain::Builder().configure(config);
        builder.set_region(region);
        credentials_provider =
            orv_credential_types::SharedCredentialsProvider(co_await std::move(builder).build());
    }

    // 14-15: the service configuration shares the parsed sections.
    sections = co_await config.profile();
    auto builder = SdkConfig::builder();
    builder.set_region(region);
    builder.set_retry_config(retry_config);
    builder.set_timeout_config(timeout_config);
    builder.set_time_source(time_source);
    // A null `sections` is replaced by an empty object, so the service configuration always gets a
    // non-null pointer.
    builder.set_service_config(std::make_shared<const orv_runtime::env_config::EnvServiceConfig>(
        env, sections ? sections : std::make_shared<const provider_config::EnvConfigSections>()));

    // 16: the endpoint URL and its origin.
    std::optional<std::string> endpoint_url;
    // A URL given to the loader is tested first, which is why the ignore setting cannot suppress
    // it. When that setting applies, neither a URL nor an origin is recorded.
    if (self.endpoint_url_) {
        builder.insert_origin("endpoint_url", Origin::shared_programmatic());
        endpoint_url = std::move(self.endpoint_url_);
    } else if (settings::ignore_configured_endpoint_urls(env, sections.get())) {
        ORV_TRACE("orv_config::loader",
                  "`ignore_configured_endpoint_urls` is set, any endpoint URLs configured in the environment "
                  "will be "
                  "ignored. NOTE: Endpoint URLs set programmatically WILL still be respected");
    } else {
        auto [url, origin] = settings::endpoint_url(env, sections.get());
        // The origin is recorded whether or not the lookup found a URL.
        builder.insert_origin("endpoint_url", origin);
        endpoint_url = std::move(url);
    }

    // 17: the token provider: the given one, else the default token chain.
    std::optional<orv_credential_types::SharedTokenProvider> token_provider;
    // Like the region, a given token provider replaces the default chain completely, and its
    // origin is marked as programmatic.
    if (self.token_provider_) {
        builder.insert_origin("token_provider", Origin::shared_programmatic());
        token_provider = std::move(self.token_provider_);
    } else {
        auto token_builder = default_provider::token::DefaultTokenChain::builder().configure(config);
        token_builder.set_region(region);
        auto build = std::move(token_builder).build();
        token_provider = orv_credential_types::SharedTokenProvider(co_await std::move(build));
    }

    // 18-19.
    builder.set_endpoint_url(std::move(endpoint_url));
    // Copied here because the identity cache decision just below still reads the behavior version.
    builder.set_behavior_version(self.behavior_version_);
    builder.set_http_client(std::move(self.http_client_));
    builder.set_app_name(std::move(app_name));
    std::optional<orv_kestro_runtime_api::client::identity::SharedIdentityCache> identity_cache;
    if (self.identity_cache_) {
        // Without a given cache, a lazy one is created only from behavior version V2024_03_28 on.
        // With an older version, or none, the cache is left empty in the configuration.
        identity_cache = std::move(self.identity_cache_);
    } else if (self.behavior_version_ &&
               self.behavior_version_->is_at_least(orv_kestro_types::BehaviorVersion(
                   orv_kestro_types::BehaviorVersion::Version::V2024_03_28))) {
        identity_cache = orv_kestro_runtime::client::identity::cache::lazy::LazyCacheBuilder().build();
    }

    // 20-23.
    const auto request_checksum = self.request_checksum_calculation_
                                      ? self.request_checksum_calculation_
                                      : settings::request_checksum_calculation(env, sections.get());
    const auto response_checksum = self.response_checksum_validation_
                                       ? self.response_checksum_validation_
                                       : settings::response_checksum_validation(env, sections.get());
    auto account_id_endpoint_mode = self.account_id_endpoint_mode_
                                        ? std::move(self.account_id_endpoint_mode_)
                                        : settings::account_id_endpoint_mode(env, sections.get());
    std::optional<orv_kestro_runtime_api::client::auth::AuthSchemePreference> auth_scheme_preference;
    // An origin is recorded only for a preference given to the loader; one found in the
    // environment or profile is passed on without one.
    if (self.auth_scheme_preference_) {
        builder.insert_origin("auth_scheme_preference", Origin::shared_programmatic());
        auth_scheme_preference = std::move(self.auth_scheme_preference_);
    } else {
        auth_scheme_preference = settings::auth_scheme_preference(env, sections.get());
    }

    // 24.
    builder.set_request_checksum_calculation(request_checksum);
    builder.set_response_checksum_validation(response_checksum);
    builder.set_identity_cache(std::move(identity_cache));
    builder.set_credentials_provider(std::move(credentials_provider));
    builder.set_token_provider(std::move(token_provider));
    // The last use of the sleep implementation, so it can be moved; the provider configuration was
    // given it as an lvalue earlier.
    builder.set_sleep_impl(std::move(sleep_impl));
    builder.set_use_fips(use_fips);
    builder.set_use_dual_stack(use_dual_stack);
    builder.set_disable_request_compression(disable_request_compression);
    builder.set_request_min_compression_size_bytes(min_compression);
    builder.set_stalled_stream_protection_config(std::move(self.stalled_stream_protection_config_));
    builder.set_account_id_endpoint_mode(std::move(account_id_endpoint_mode));
    builder.set_auth_scheme_preference(std::move(auth_scheme_preference));
    co_return std::move(builder).build();
}

}  // namespace orv_config::loader
