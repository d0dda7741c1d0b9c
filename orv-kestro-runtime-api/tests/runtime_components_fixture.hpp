// Test fixture: runtime components holding just what a build requires (inert endpoint resolver,
// identity cache and retry strategy) plus whatever the test registers, and an empty bag.
#pragma once

#include <functional>

#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"

namespace testing_fixture {

namespace client = orv_kestro_runtime_api::client;
namespace debug = orv_kestro_types::debug;

// Stands in for the endpoint resolver a build insists on. A test that really resolves an endpoint
// gets an error, so it must set its own resolver through the `add` callback of `components`.
struct NoEndpoint final : client::endpoint::ResolveEndpoint {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("NoEndpoint"); }
    boost::asio::awaitable<std::expected<client::endpoint::Endpoint, client::BoxError>> resolve_endpoint(
        const client::endpoint::EndpointResolverParams&) const override {
        // The failure travels as the error side of the expected once the coroutine is awaited;
        // nothing is thrown.
        co_return std::unexpected(orv_kestro_types::box_message("no endpoint"));
    }
};

// Satisfies the required identity cache without storing anything: each call awaits the resolver it
// was given, so two lookups mean two resolutions and no identity carries over between tests.
struct PassThroughCache final : client::identity::ResolveCachedIdentity {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("PassThroughCache"); }
    boost::asio::awaitable<client::identity::IdentityResult> resolve_cached_identity(
        client::identity::SharedIdentityResolver resolver,
        const client::runtime_components::RuntimeComponents& rc,
        const client::ConfigBag& cfg) const override {
        // The resolver's result, identity or error, is passed on as it is, with the same
        // components and bag the caller supplied.
        co_return co_await resolver.resolve_identity(rc, cfg);
    }
};

// Lets the first attempt go ahead and declines each retry after it, so an operation run with this
// strategy makes a single attempt whatever its outcome.
struct NoRetries final : client::retries::RetryStrategy {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("NoRetries"); }
    std::expected<client::retries::ShouldAttempt, client::BoxError> should_attempt_initial_request(
        const client::runtime_components::RuntimeComponents&, const client::ConfigBag&) const override {
        return client::retries::ShouldAttempt::yes();
    }
    std::expected<client::retries::ShouldAttempt, client::BoxError> should_attempt_retry(
        const client::interceptors::context::OrchestratorContext&,
        const client::runtime_components::RuntimeComponents&, const client::ConfigBag&) const override {
        return client::retries::ShouldAttempt::no();
    }
};

// Reports success without touching the request; an empty Fallible is the success value.
struct InertSigner final : client::auth::Sign {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("InertSigner"); }
    client::Fallible sign_http_request(orv_kestro_runtime_api::http::Request&,
                                       const client::identity::Identity&,
                                       client::auth::AuthSchemeEndpointConfig,
                                       const client::runtime_components::RuntimeComponents&,
                                       const client::ConfigBag&) const override {
        return {};
    }
};

// Supplies the one auth scheme a build needs at least. Its identifier is the same "fixture" under
// which `components` registers NoIdentity, so scheme and resolver belong together.
struct InertScheme final : client::auth::AuthScheme {
    // Held by value because `signer()` returns a reference to it; that reference is good only
    // while the scheme object lives.
    InertSigner signer_;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("InertScheme"); }
    client::auth::AuthSchemeId scheme_id() const override {
        return client::auth::AuthSchemeId::from_static("fixture");
    }
    const client::auth::Sign& signer() const override { return signer_; }
};

// Counts as the required identity resolver but yields an error when awaited, so a test that needs
// an identity has to register a resolver of its own.
struct NoIdentity final : client::identity::ResolveIdentity {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("NoIdentity"); }
    boost::asio::awaitable<client::identity::IdentityResult> resolve_identity(
        const client::runtime_components::RuntimeComponents&, const client::ConfigBag&) const override {
        co_return std::unexpected(orv_kestro_types::box_message("no identity"));
    }
};

// Keeps the built components and the bag together, since the calls under test take both by
// reference. The test must hold the Fixture for as long as such a call, or a coroutine it started,
// is running.
struct Fixture {
    client::runtime_components::RuntimeComponents components;
    client::ConfigBag bag;
};

/// Holds the inert scheme and resolver under "fixture"; `add` registers the test's own.
inline Fixture components(
    const std::function<void(client::runtime_components::RuntimeComponentsBuilder&)>& add = nullptr) {
    client::runtime_components::RuntimeComponentsBuilder builder("fixture");
    // Offers only "noAuth", while the scheme registered below is "fixture". A test that wants the
    // offered scheme to be found has to add a "noAuth" scheme in `add`.
    builder.set_auth_scheme_option_resolver(client::auth::SharedAuthSchemeOptionResolver(
        client::auth::StaticAuthSchemeOptionResolver({client::auth::AuthSchemeId::from_static("noAuth")})));
    builder.set_endpoint_resolver(client::endpoint::SharedEndpointResolver(NoEndpoint{}));
    builder.set_identity_cache(client::identity::SharedIdentityCache(PassThroughCache{}));
    builder.set_retry_strategy(client::retries::SharedRetryStrategy(NoRetries{}));
    builder.add_auth_scheme(client::auth::SharedAuthScheme(InertScheme{}));
    builder.add_identity_resolver(client::auth::AuthSchemeId::from_static("fixture"),
                                  client::identity::SharedIdentityResolver(NoIdentity{}));
    // Runs after the inert defaults are in place, so a component the test sets here takes over
    // from the default. With the default null argument the function object is empty and the call
    // is skipped.
    if (add) add(builder);
    auto built = std::move(builder).build();
    // An incomplete set ends the test program here instead of returning an error, so callers can
    // use the Fixture without checking it.
    if (!built) orv_kestro_types::fatal("fixture components incomplete");
    return Fixture{*std::move(built), client::ConfigBag()};
}

}  // namespace testing_fixture
