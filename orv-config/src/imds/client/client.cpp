/*
 * Reads text values from a metadata service by path. The builder gathers timeouts, retry rules,
 * the endpoint resolver and the user agent into one common plugin, which the get operation and the
 * token plugin both receive. Client::get sends a path through get_request, has the reply decoded
 * by read_get_reply, and turns any failure into an ImdsError through to_imds_error. The endpoint
 * is worked out by the resolver and not during build, so a bad address or mode shows up as a
 * resolution error and not as a build failure.
 */
#include "orv_config/imds/client.hpp"

#include "orv_config/imds/client/token.hpp"
#include "orv_config/well_known_addresses.hpp"
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_runtime/user_agent.hpp"

namespace orv_config::imds::client {

namespace api = orv_kestro_runtime_api;
namespace asio = boost::asio;
using error::BuildError;
using error::ImdsError;
using error::InnerImdsError;
using orv_kestro_types::BoxError;

namespace {

/// Empty resolver parameters: the metadata client's resolvers need none.
struct NoParams {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("()"); }
};

using GetOperation =
    orv_kestro_runtime::client::orchestrator::operation::Operation<std::string, SensitiveString,
                                                                   InnerImdsError>;
using GetFailure = api::client::result::ServiceCallError<InnerImdsError, api::http::Response>;

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // Equal lengths are required before the loop, which indexes both strings with the same
    // counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, independent of locale. For 'P' the sum is 80 - 65 + 97 = 112, which
        // is 'p', and other bytes compare as they are.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An endpoint is an absolute http or https URI with a host.
std::expected<std::string, BuildError> endpoint_url(std::string_view text) {
    auto uri = api::http::Uri::parse(text);
    if (!uri)
        return std::unexpected(
            BuildError::invalid_endpoint_uri(std::make_unique<api::http::UriError>(uri.error())));
    // Parsing alone is not enough, because the same parser is used for bare paths in get_request.
    // Text such as "/latest" has no scheme or host and must be refused here.
    if ((uri->scheme() != "http" && uri->scheme() != "https") || uri->host().empty()) {
        return std::unexpected(BuildError::invalid_endpoint_uri(
            orv_kestro_types::box_message("an endpoint must be an absolute http or https URI with a host")));
    }
    return std::string(uri->as_string());
}

orv_kestro_types::Endpoint endpoint_of(std::string url) {
    return orv_kestro_types::Endpoint::builder().url(std::move(url)).build();
}

}  // namespace

void SensitiveString::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_tuple("SensitiveString").field("** redacted **").finish();
}

// The spelling used in log text. parse_endpoint_mode reads it back because it ignores case, while
// the debug form below follows the enumerator names.
std::string_view text_of(EndpointMode mode) noexcept { return mode == EndpointMode::IpV4 ? "IPv4" : "IPv6"; }

void debug_fmt(orv_kestro_types::debug::Formatter& f, EndpointMode mode) {
    f.write_str(mode == EndpointMode::IpV4 ? "IpV4" : "IpV6");
}

std::expected<EndpointMode, error::InvalidEndpointMode> parse_endpoint_mode(std::string_view text) {
    if (ascii_iequals(text, "ipv4")) return EndpointMode::IpV4;
    if (ascii_iequals(text, "ipv6")) return EndpointMode::IpV6;
    // Anything but the two names is an error that keeps the rejected text. Surrounding spaces are
    // not trimmed, so " ipv4" fails.
    return std::unexpected(error::InvalidEndpointMode(std::string(text)));
}

// ---- endpoint -----------------------------------------------------------------------------------

void ImdsEndpointResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ImdsEndpointResolver")
        .field_with("endpoint_source",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        // Exactly one of the two members is expected to be set. The config pointer
                        // is dereferenced without a check whenever there is no explicit URI, here
                        // and in resolve.
                        if (source_->explicit_uri)
                            g.debug_tuple("Explicit").field(*source_->explicit_uri).finish();
                        else
                            g.debug_tuple("Env").field(*source_->config).finish();
                    })
        .field("mode_override", mode_override_)
        .finish();
}

// Order of precedence: explicit URI, then the endpoint from the environment, then the one from the
// profile, then a well-known address picked by mode. The first source that gives a value decides,
// and a value that turns out to be invalid is an error and not a reason to try the next source.
asio::awaitable<std::expected<orv_kestro_types::Endpoint, BuildError>> ImdsEndpointResolver::resolve() const {
    // Keeps the source alive across the suspension below. The resolver itself must also outlive
    // the coroutine, since mode_override_ is read after it resumes.
    const std::shared_ptr<const EndpointSource> source = source_;
    if (source->explicit_uri) {
        if (mode_override_) {
            ORV_WARN(kClientTarget,
                     "Endpoint mode override was set in combination with an explicit endpoint. The mode "
                     "override will be ignored.",
                     orv_kestro_types::tracing::field("endpoint", *source->explicit_uri),
                     orv_kestro_types::tracing::field("mode", text_of(*mode_override_)));
        }
        auto url = endpoint_url(*source->explicit_uri);
        if (!url) co_return std::unexpected(std::move(url.error()));
        co_return endpoint_of(std::move(*url));
    }
    const provider_config::ProviderConfig& config = *source->config;
    // A profile that fails to load counts as no profile.
    const std::shared_ptr<const provider_config::EnvConfigSections> profile = co_await config.profile();
    std::optional<std::string> uri;
    // A variable that cannot be read, for whatever reason, falls through to the profile.
    if (auto v = config.env().get("ORV_BRENN_METADATA_SERVICE_ENDPOINT")) {
        uri = std::move(*v);
    } else if (profile) {
        if (auto p = profile->get("brenn_metadata_service_endpoint")) uri = std::string(*p);
    }
    // A configured URI makes the mode irrelevant, so neither the override nor the mode settings
    // are looked at after this.
    if (uri) {
        auto url = endpoint_url(*uri);
        if (!url) co_return std::unexpected(std::move(url.error()));
        co_return endpoint_of(std::move(*url));
    }
    EndpointMode mode = EndpointMode::IpV4;
    // The override wins outright, and a malformed mode in the environment or profile then goes
    // unnoticed. Without it the environment beats the profile, and with no setting at all the mode
    // stays IPv4.
    if (mode_override_) {
        mode = *mode_override_;
    } else {
        std::optional<std::string> text;
        if (auto v = config.env().get("ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE")) {
            text = std::move(*v);
        } else if (profile) {
            if (auto p = profile->get("brenn_metadata_service_endpoint_mode")) text = std::string(*p);
        }
        if (text) {
            auto parsed = parse_endpoint_mode(*text);
            // An unknown mode stops resolution. Falling back to IPv4 would hide the mistake and
            // contact a different address from the one intended.
            if (!parsed)
                co_return std::unexpected(BuildError::invalid_endpoint_mode(std::move(parsed.error())));
            mode = *parsed;
        }
    }
    const std::string_view base = mode == EndpointMode::IpV4 ? well_known_addresses::kImdsIpv4Endpoint
                                                             : well_known_addresses::kImdsIpv6Endpoint;
    auto url = endpoint_url(base);
    // The input is a constant, so failure here means the constant itself is wrong and not the
    // user's settings.
    if (!url) orv_kestro_types::fatal("the well-known metadata addresses are valid URIs");
    co_return endpoint_of(std::move(*url));
}

// The parameters are ignored because the address depends only on the source and the mode override.
// The typed BuildError is boxed to fit the resolver interface.
asio::awaitable<std::expected<orv_kestro_types::Endpoint, BoxError>> ImdsEndpointResolver::resolve_endpoint(
    const api::client::endpoint::EndpointResolverParams&) const {
    auto resolved = co_await resolve();
    if (!resolved) co_return std::unexpected(std::make_unique<BuildError>(std::move(resolved.error())));
    co_return std::move(*resolved);
}

// ---- retry classifier ---------------------------------------------------------------------------

void ImdsResponseRetryClassifier::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ImdsResponseRetryClassifier")
        .field("retry_connect_timeouts", retry_connect_timeouts_)
        .finish();
}

api::client::retries::RetryAction ImdsResponseRetryClassifier::classify_retry(
    const api::client::interceptors::context::OrchestratorContext& ctx) const {
    using api::client::retries::RetryAction;
    // Once a response exists its status alone decides and the connect timeout flag has no say. A
    // 503 or a 401 is retried, while a 404 gives no action.
    if (const auto* response = ctx.response()) {
        const auto status = response->status().as_u16();
        if ((status >= 500 && status <= 599) || status == 401) return RetryAction::server_error();
        return RetryAction::no_action_indicated();
    }
    // Despite its name the flag applies to any attempt without a response, not only to connect
    // timeouts. The builder's default classifier passes false, so such attempts give no action.
    return retry_connect_timeouts_ ? RetryAction::server_error() : RetryAction::no_action_indicated();
}

void ImdsCommonRuntimePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ImdsCommonRuntimePlugin")
        .field("config", config_)
        .field("components", components_)
        .finish();
}

// ---- client -------------------------------------------------------------------------------------

struct Client::Inner {
    GetOperation operation;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str(orv_kestro_types::debug::to_string(operation));
    }
};

namespace {

std::expected<api::http::Request, BoxError> get_request(std::string path) {
    // The path is sent as given: a query or fragment mark would silently send another path.
    if (path.find_first_of("?#") != std::string::npos)
        return std::unexpected(orv_kestro_types::box_message("a metadata path holds no query or fragment"));
    // Holds only the path given by the caller. The scheme and host come from the endpoint
    // resolver.
    auto uri = api::http::Uri::parse(path);
    if (!uri) return std::unexpected(std::make_unique<api::http::UriError>(std::move(uri.error())));
    return api::http::Request(api::http::Method::get(), *std::move(uri));
}

std::expected<SensitiveString, InnerImdsError> read_get_reply(const api::http::Response& reply) {
    const auto status = reply.status().as_u16();
    // The error carries only the kind. The response itself is recovered later from the failure
    // record in to_imds_error.
    if (status < 200 || status > 299) return std::unexpected(InnerImdsError(InnerImdsError::Kind::BadStatus));
    const auto* bytes = reply.body().bytes();
    // A body without in-memory bytes reads as empty text, so a 2xx reply with no content succeeds
    // with an empty value.
    const std::string_view body = bytes ? bytes->view() : std::string_view();
    if (!orv_kestro_types::is_utf8(body))
        return std::unexpected(InnerImdsError(InnerImdsError::Kind::InvalidUtf8));
    return SensitiveString(std::string(body));
}

// The cause of a failure that happened before a reply: the metadata client's own error (a failed
// token) passes unchanged, anything else is unexpected.
ImdsError unwrap_or_unexpected(BoxError source) {
    // The box is still usable after a failed downcast, which the next line relies on when it moves
    // the source on.
    if (auto imds = orv_kestro_types::downcast_box<ImdsError>(source)) return std::move(*imds);
    return ImdsError::unexpected(std::move(source));
}

// Takes the failure by value because each branch moves a part out of it, so nothing may read the
// failure after that.
ImdsError to_imds_error(GetFailure failure) {
    switch (failure.kind()) {
        case GetFailure::Kind::ConstructionFailure:
            return unwrap_or_unexpected(std::move(failure).into_source());
        case GetFailure::Kind::DispatchFailure: {
            BoxError connector = std::move(failure).into_source();
            auto typed = orv_kestro_types::downcast_box<api::client::result::ConnectorError>(connector);
            // An error of another type is passed on whole as unexpected.
            if (!typed) return ImdsError::unexpected(std::move(connector));
            BoxError cause = std::move(*typed).into_source();
            // With no inner cause the connector error is itself the best explanation, so it
            // becomes the source. Otherwise the cause is unwrapped, which lets an ImdsError buried
            // inside it come out unchanged.
            if (!cause)
                return ImdsError::unexpected(
                    std::make_unique<api::client::result::ConnectorError>(std::move(*typed)));
            return unwrap_or_unexpected(std::move(cause));
        }
        case GetFailure::Kind::ServiceError: {
            // Bad UTF-8 is the one service error with a fixed message. The remaining kind from
            // read_get_reply is a bad status, where the raw response is moved into the error so
            // the caller can inspect it.
            if (failure.as_service_error()->kind() == InnerImdsError::Kind::InvalidUtf8)
                return ImdsError::unexpected(orv_kestro_types::box_message("IMDS returned invalid UTF-8"));
            auto* record = const_cast<GetFailure::ServiceError*>(failure.as_service_error_record());
            return ImdsError::error_response(std::move(record->raw));
        }
        case GetFailure::Kind::TimeoutError:
        // Both leave the switch and are reported as I/O errors that keep the entire failure as
        // their source.
        case GetFailure::Kind::ResponseError:
            break;
    }
    return ImdsError::io_error(std::make_unique<GetFailure>(std::move(failure)));
}

}  // namespace

Client Client::Builder::build() && {
    using orv_kestro_types::timeout::TimeoutSetting;
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();

    orv_kestro_types::timeout::TimeoutConfig timeouts;
    // Defaults are 1 second to connect, 1 to read, 10 for an attempt and 30 for the operation.
    // Four attempts of 10 seconds would need 40, so the operation limit can end a call before its
    // attempts are used up.
    timeouts.connect_timeout = TimeoutSetting::set(connect_timeout_.value_or(std::chrono::seconds(1)));
    timeouts.read_timeout = TimeoutSetting::set(read_timeout_.value_or(std::chrono::seconds(1)));
    timeouts.operation_timeout = TimeoutSetting::set(operation_timeout_.value_or(std::chrono::seconds(30)));
    timeouts.operation_attempt_timeout =
        TimeoutSetting::set(operation_attempt_timeout_.value_or(std::chrono::seconds(10)));

    auto source = std::make_shared<EndpointSource>();
    // Sets one member of the source and leaves the other empty, as resolve expects. The
    // configuration is cloned and not moved because its client, clock and sleep are still needed
    // below.
    if (endpoint_) {
        source->explicit_uri = std::move(*endpoint_);
    } else {
        source->config = config.clone();
    }
    ImdsEndpointResolver resolver(std::move(source), mode_override_);

    orv_kestro_types::RetryConfig retry;
    retry.mode = orv_kestro_types::retry::RetryMode::Standard;
    // Counts the first try, so the default of 4 allows three retries.
    retry.max_attempts = max_attempts_.value_or(4);
    retry.initial_backoff = std::chrono::seconds(1);
    retry.max_backoff = std::chrono::seconds(20);
    retry.reconnect_mode = orv_kestro_types::retry::ReconnectMode::ReconnectOnTransientError;
    retry.use_static_exponential_base = false;

    // A classifier supplied by the caller replaces the default one and is not added beside it. The
    // caller's version then has to cover 401 and 5xx replies itself if those should be retried.
    api::client::retries::SharedRetryClassifier classifier =
        retry_classifier_ ? std::move(*retry_classifier_)
                          : api::client::retries::SharedRetryClassifier(ImdsResponseRetryClassifier(false));

    orv_kestro_types::config_bag::Layer layer("ImdsCommonRuntimePlugin");
    // The resolvers need no parameters, but empty ones are still put in the layer for the
    // operation to find.
    layer.put(api::client::auth::AuthSchemeOptionResolverParams(NoParams{}));
    layer.put(api::client::endpoint::EndpointResolverParams(NoParams{}));
    // The values read can be credentials, so the output is marked sensitive, in line with the
    // redacted debug form of SensitiveString.
    layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(retry);
    layer.put(timeouts);
    layer.put(orv_runtime::user_agent::OrvUserAgent::new_from_environment(
        orv_types::env::Env::real(), orv_runtime::user_agent::ApiMetadata{"imds", "1.8.15"}));

    api::client::runtime_components::RuntimeComponentsBuilder components("ImdsCommonRuntimePlugin");
    // The client and the sleep implementation are optional and set only when configured. The time
    // source is set unconditionally.
    if (config.http_client()) components.set_http_client(*config.http_client());
    components.set_endpoint_resolver(api::client::endpoint::SharedEndpointResolver(std::move(resolver)));
    components.add_interceptor(
        api::client::interceptors::SharedInterceptor(orv_runtime::user_agent::UserAgentInterceptor()));
    components.add_retry_classifier(std::move(classifier));
    components.set_retry_strategy(api::client::retries::SharedRetryStrategy(
        orv_kestro_runtime::client::retries::strategy::StandardRetryStrategy()));
    components.set_time_source(config.time_source());
    if (config.sleep_impl()) components.set_sleep_impl(*config.sleep_impl());

    // Named and const because it is used twice below. Moving it into the first use would leave the
    // token plugin without the shared settings.
    const api::client::runtime_plugin::SharedRuntimePlugin common(
        ImdsCommonRuntimePlugin(std::move(layer).freeze(), std::move(components)));

    auto metrics = orv_kestro_runtime::client::metrics::MetricsRuntimePlugin::Builder()
                       .scope("orv_config::imds_credentials")
                       .time_source(config.time_source())
                       .metadata(orv_kestro_runtime::client::metrics::Metadata{"get_credentials", "imds"})
                       .build();
    if (!metrics) orv_kestro_types::fatal("All required fields have been set");

    using orv_kestro_runtime::client::orchestrator::operation::OperationBuilder;
    // The token plugin gets the common plugin too, so settings changed there reach both. The
    // default token lifetime is 21600 seconds, which is 6 hours.
    auto operation =
        OperationBuilder<std::string, SensitiveString, InnerImdsError>()
            .service_name("imds")
            .operation_name("get")
            .runtime_plugin(common)
            .runtime_plugin(api::client::runtime_plugin::SharedRuntimePlugin(
                token::TokenRuntimePlugin(common, token_ttl_.value_or(std::chrono::seconds(21600)))))
            .runtime_plugin(api::client::runtime_plugin::SharedRuntimePlugin(*std::move(metrics)))
            .interceptor(api::client::interceptors::SharedInterceptor(
                orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()))
            .serializer(get_request)
            .deserializer(read_get_reply)
            .build();
    return Client(std::make_shared<const Inner>(Inner{std::move(operation)}));
}

asio::awaitable<std::expected<SensitiveString, ImdsError>> Client::get(std::string path) const {
    // Holds the operation until the reply arrives, even if the client object is destroyed while
    // the coroutine is suspended.
    const std::shared_ptr<const Inner> inner = inner_;
    auto step = inner->operation.invoke(std::move(path));
    auto out = co_await std::move(step);
    // The operation's error type stays internal, and callers see only ImdsError.
    if (!out) co_return std::unexpected(to_imds_error(std::move(out.error())));
    co_return std::move(*out);
}

void Client::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Client").field("operation", inner_->operation).finish();
}

}  // namespace orv_config::imds::client
