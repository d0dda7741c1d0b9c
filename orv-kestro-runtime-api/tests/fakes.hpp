// Small fakes of the runtime interfaces for the component, plugin and interceptor tests.
#pragma once

#include <string>
#include <vector>

#include "orv_kestro_runtime_api/client/runtime_components.hpp"

namespace orv_kestro_runtime_api::client::testing {

namespace debug = orv_kestro_types::debug;
using namespace runtime_components;

// Stands in where a builder demands an auth scheme option resolver, so that validation passes
// without any auth logic.
struct FakeOptionResolver final : auth::ResolveAuthSchemeOptions {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeOptionResolver"); }
    boost::asio::awaitable<auth::AuthSchemeOptionsResult> resolve_auth_scheme_options_v2(
        const auth::AuthSchemeOptionResolverParams&, const ConfigBag&,
        const RuntimeComponents&) const override {
        // The co_return makes this a coroutine. It awaits nothing, ignores its three arguments and
        // hands back a default-constructed result.
        co_return auth::AuthSchemeOptionsResult();
    }
};

struct FakeEndpointResolver final : endpoint::ResolveEndpoint {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeEndpointResolver"); }
    boost::asio::awaitable<std::expected<endpoint::Endpoint, BoxError>> resolve_endpoint(
        const endpoint::EndpointResolverParams&) const override {
        // The failure travels inside the std::expected, so an awaiting caller receives it as a
        // value instead of an exception. A test that needs a real endpoint cannot use this fake.
        co_return std::unexpected(orv_kestro_types::box_message("no endpoint"));
    }
};

struct FakeSigner final : auth::Sign {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeSigner"); }
    Fallible sign_http_request(http::Request&, const identity::Identity&, auth::AuthSchemeEndpointConfig,
                               const RuntimeComponents&, const ConfigBag&) const override {
        // Empty braces build a Fallible without an error, which callers read as success. The
        // request is left exactly as it came in.
        return {};
    }
};

/// An auth scheme with a given id; `tag` tells instances apart in debug output.
struct FakeAuthScheme final : auth::AuthScheme {
    // In the initialisers the names in parentheses are the parameters, not the members, so moving
    // tag empties the argument.
    explicit FakeAuthScheme(std::string_view id, std::string tag = "") : id(id), tag(std::move(tag)) {}
    // A view that owns nothing, so the text passed in must outlive the scheme. String literals
    // such as "sigv4" meet this.
    std::string_view id;
    std::string tag;
    FakeSigner signer_;
    void debug_fmt(debug::Formatter& f) const override {
        f.debug_tuple("FakeAuthScheme").field(tag).finish();
    }
    auth::AuthSchemeId scheme_id() const override { return auth::AuthSchemeId::from_static(id); }
    // Returns a reference to a member, valid for as long as this scheme object lives.
    const auth::Sign& signer() const override { return signer_; }
};

struct FakeIdentityResolver final : identity::ResolveIdentity {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeIdentityResolver"); }
    boost::asio::awaitable<identity::IdentityResult> resolve_identity(const RuntimeComponents&,
                                                                      const ConfigBag&) const override {
        // Fails whatever it is given, and FakeIdentityCache passes this same error on when it is
        // handed this resolver.
        co_return std::unexpected(orv_kestro_types::box_message("no identity"));
    }
};

/// Records which checks ran into a shared log; fails when `fail` names the check.
struct Log {
    // Entries are appended in call order, so a test can compare the sequence of the checks as well
    // as their presence.
    std::vector<std::string> calls;
};

struct FakeIdentityCache final : identity::ResolveCachedIdentity {
    // The default argument is evaluated per call, so each cache built without a log gets a fresh
    // one of its own. A test that passes its log keeps a handle to it after the fake has moved
    // into a shared wrapper. The pointer must not be null, because the validators dereference it
    // unchecked.
    explicit FakeIdentityCache(std::shared_ptr<Log> log = std::make_shared<Log>()) : log(std::move(log)) {}
    std::shared_ptr<Log> log;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeIdentityCache"); }
    boost::asio::awaitable<identity::IdentityResult> resolve_cached_identity(
        identity::SharedIdentityResolver resolver, const RuntimeComponents& rc,
        const ConfigBag& cfg) const override {
        // Nothing is stored, so each call goes through to the resolver. The resolver is taken by
        // value and lives in the coroutine frame, while rc and cfg are references that must stay
        // alive until the await ends.
        co_return co_await resolver.resolve_identity(rc, cfg);
    }
    Fallible validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        // Allowed in a const method because constness covers the pointer and not the Log it points
        // to.
        log->calls.push_back("cache base");
        return {};
    }
    Fallible validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        log->calls.push_back("cache final");
        return {};
    }
};

struct FakeRetryStrategy final : retries::RetryStrategy {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeRetryStrategy"); }
    std::expected<retries::ShouldAttempt, BoxError> should_attempt_initial_request(
        const RuntimeComponents&, const ConfigBag&) const override {
        return retries::ShouldAttempt::yes();
    }
    std::expected<retries::ShouldAttempt, BoxError> should_attempt_retry(
        const interceptors::context::OrchestratorContext&, const RuntimeComponents&,
        const ConfigBag&) const override {
        // Answers a retry question with an error rather than a decision, while the first attempt
        // above is permitted.
        return std::unexpected(orv_kestro_types::box_message("out of retries"));
    }
};

struct FakeClassifier final : retries::ClassifyRetry {
    FakeClassifier(std::string name, retries::RetryClassifierPriority priority)
        : name_(std::move(name)), priority_(priority) {}
    std::string name_;
    retries::RetryClassifierPriority priority_;
    void debug_fmt(debug::Formatter& f) const override {
        f.debug_tuple("FakeClassifier").field(name_).finish();
    }
    retries::RetryAction classify_retry(const interceptors::context::OrchestratorContext&) const override {
        return retries::RetryAction::no_action_indicated();
    }
    // The view points into name_, so it must not outlive the classifier.
    std::string_view name() const override { return name_; }
    retries::RetryClassifierPriority priority() const override { return priority_; }
};

struct FakeHttpClient final : http_client::HttpClient {
    // Has no default log, unlike FakeIdentityCache, so the caller must supply one that is not
    // null.
    explicit FakeHttpClient(std::shared_ptr<Log> log) : log(std::move(log)) {}
    std::shared_ptr<Log> log;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("FakeHttpClient"); }
    http_client::SharedHttpConnector http_connector(const http_client::HttpConnectorSettings&,
                                                    const RuntimeComponents&) const override {
        // No return statement follows, so the function depends on this call not coming back.
        orv_kestro_types::fatal("not used");
    }
    Fallible validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        log->calls.push_back("http base");
        return {};
    }
    Fallible validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        log->calls.push_back("http final");
        return {};
    }
};

/// A builder with every required component, named `name`.
inline RuntimeComponentsBuilder complete_builder(std::string_view name) {
    // The identity resolver is registered under the id that the scheme reports, "sigv4", which
    // ties the two together. No HTTP client or retry classifier is set, and build() still succeeds
    // without them.
    return RuntimeComponentsBuilder(name)
        .with_auth_scheme_option_resolver(auth::SharedAuthSchemeOptionResolver(FakeOptionResolver()))
        .with_endpoint_resolver(endpoint::SharedEndpointResolver(FakeEndpointResolver()))
        .with_auth_scheme(auth::SharedAuthScheme(FakeAuthScheme("sigv4")))
        .with_identity_cache(identity::SharedIdentityCache(FakeIdentityCache()))
        .with_identity_resolver(auth::AuthSchemeId::from_static("sigv4"),
                                identity::SharedIdentityResolver(FakeIdentityResolver()))
        .with_retry_strategy(retries::SharedRetryStrategy(FakeRetryStrategy()));
}

}  // namespace orv_kestro_runtime_api::client::testing
