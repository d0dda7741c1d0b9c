/*
 * Fetches credentials with an HTTP GET and decodes the JSON reply. The builder assembles one
 * operation from timeouts, metrics, retry rules and a serializer and deserializer pair, and
 * credentials invokes it with an optional authorization header. Replies go through read_response,
 * where the choice of error kind matters beyond the message: HttpCredentialRetryClassifier asks
 * for a retry only on an Unhandled error with a 2xx status. Retries are set up only when the
 * configuration supplies a sleep implementation.
 */
#include "orv_config/http_credential_provider.hpp"

#include "orv_config/json_credentials.hpp"
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"

namespace orv_config::http_credential_provider {

namespace api = orv_kestro_runtime_api::client;
namespace http = orv_kestro_runtime_api::http;
namespace op = orv_kestro_runtime::client::orchestrator::operation;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_kestro_types::BoxError;

namespace {

constexpr std::string_view kMetricsScope = "orv_config::http_credential_provider";

/// The decoder's text for bytes that are not UTF-8.
class BodyNotUtf8 final : public orv_kestro_types::ErrorBase<BodyNotUtf8> {
public:
    explicit BodyNotUtf8(orv_kestro_types::Utf8Error e) : e_(e) {}
    std::string display() const override {
        // A present error_len means bytes that are wrong in themselves, and an absent one means
        // input that stops inside a character. With valid_up_to 2 and error_len 1 the text is
        // "invalid utf-8 sequence of 1 bytes from index 2".
        if (e_.error_len)
            return "invalid utf-8 sequence of " + std::to_string(*e_.error_len) + " bytes from index " +
                   std::to_string(e_.valid_up_to);
        return "incomplete utf-8 byte sequence from index " + std::to_string(e_.valid_up_to);
    }
    std::string debug() const override { return "Utf8Error " + e_.debug(); }

private:
    orv_kestro_types::Utf8Error e_;
};

std::expected<Credentials, CredentialsError> read_response(const http::Response& response,
                                                           std::string_view provider_name) {
    const std::uint16_t status = response.status().as_u16();
    // The status is judged before the body is looked at, so an error page is never parsed as
    // credentials. A 404 yields a provider error naming StatusCode(404).
    if (status < 200 || status > 299)
        return std::unexpected(CredentialsError::provider_error(
            "Non-success status from HTTP credential provider: StatusCode(" + std::to_string(status) + ")"));
    const auto* bytes = response.body().bytes();
    // The body must already be in memory. A null here breaks that precondition and is treated as a
    // programming error, not as a failed load.
    if (bytes == nullptr) orv_kestro_types::fatal("non-streaming response");
    const std::string_view body = bytes->view();
    // The encoding is checked ahead of the JSON parser. Both this failure and a parse failure
    // become Unhandled, the kind the retry classifier reacts to.
    if (auto bad = orv_kestro_types::check_utf8(body))
        return std::unexpected(CredentialsError::unhandled(BoxError(std::make_unique<BodyNotUtf8>(*bad))));
    auto document = json_credentials::parse_json_credentials(body);
    if (!document)
        return std::unexpected(CredentialsError::unhandled(
            BoxError(std::make_unique<json_credentials::JsonCredentialsError>(std::move(document).error()))));
    // A well-formed document can still report a failure under a 2xx status. It becomes a provider
    // error, so HttpCredentialRetryClassifier does not ask for another attempt.
    if (const auto* failure = std::get_if<json_credentials::Failure>(&*document))
        return std::unexpected(CredentialsError::provider_error(
            "failed to load credentials [" + std::string(failure->code.view()) +
            "]: " + std::string(failure->message.view())));
    // Only a reference into document, which has to stay alive until the builder has been given
    // every value.
    const auto& refreshed = std::get<json_credentials::Refreshed>(*document);
    auto builder = Credentials::builder()
                       .access_key_id(refreshed.access_key_id.view())
                       .secret_access_key(refreshed.secret_access_key.view())
                       .session_token(refreshed.session_token.view())
                       .expiry(refreshed.expiration)
                       .provider_name(provider_name);
    // The account ID is the one field that may be absent from a successful document.
    if (refreshed.account_id) builder.set_account_id(std::string(refreshed.account_id->view()));
    return std::move(builder).build();
}

}  // namespace

struct HttpCredentialProvider::Impl {
    op::Operation<HttpProviderAuth, Credentials, CredentialsError> operation;
};

void HttpProviderAuth::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    std::optional<std::string_view> shown;
    // Shows whether an authorization value is present without printing it. With no value the field
    // prints as an empty optional.
    if (auth) shown = "** redacted **";
    f.debug_struct("HttpProviderAuth").field("auth", shown).finish();
}

// The caller must keep the characters behind provider_name alive as long as the provider, because
// the deserializer stores the view and not a string. The endpoint and path are owned.
HttpCredentialProvider HttpCredentialProvider::Builder::build(std::string_view provider_name,
                                                              std::string endpoint, std::string path) && {
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();

    orv_kestro_types::timeout::TimeoutConfig timeouts;
    timeouts.connect_timeout = orv_kestro_types::timeout::TimeoutSetting::set(std::chrono::seconds(2));
    timeouts.read_timeout = orv_kestro_types::timeout::TimeoutSetting::set(std::chrono::seconds(5));

    orv_kestro_types::config_bag::Layer sensitive("SensitiveOutput");
    // Marks the operation's output as sensitive, since the response body carries the secret key
    // and session token.
    sensitive.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});

    // The path is copied into the metadata here because it is moved into the serializer's state
    // further down. Swapping the two steps would leave the metrics with a moved-from string.
    auto metrics =
        orv_kestro_runtime::client::metrics::MetricsRuntimePlugin::Builder()
            .scope(kMetricsScope)
            .time_source(config.time_source())
            .metadata(orv_kestro_runtime::client::metrics::Metadata{path, std::string(provider_name)})
            .build();
    if (!metrics) orv_kestro_types::fatal("All required fields have been set");

    auto builder =
        op::OperationBuilder<HttpProviderAuth, Credentials, CredentialsError>()
            .service_name("HttpCredentialProvider")
            .operation_name("LoadCredentials")
            .interceptor(api::interceptors::SharedInterceptor(
                orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()))
            .endpoint_url(std::move(endpoint))
            .no_auth()
            .timeout_config(timeouts)
            .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
                api::runtime_plugin::StaticRuntimePlugin().with_config(std::move(sensitive).freeze())))
            .runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(std::move(*metrics)));
    // Without a configured client the operation is left with whatever client its own defaults
    // provide.
    if (const auto& client = config.http_client()) {
        api::runtime_components::RuntimeComponentsBuilder components("http_credential_provider_client");
        components.set_http_client(*client);
        // The setters change the builder in place.
        std::move(builder).runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
            api::runtime_plugin::StaticRuntimePlugin().with_runtime_components(std::move(components))));
    }
    // Waiting between attempts needs a sleep implementation, so without one retries are switched
    // off altogether. With one, max_attempts of 3 means the first try plus at most two more, with
    // backoff starting at 1 second and capped at 20.
    if (const auto& sleep = config.sleep_impl()) {
        orv_kestro_types::RetryConfig retry;
        retry.mode = orv_kestro_types::RetryMode::Standard;
        retry.max_attempts = 3;
        retry.initial_backoff = std::chrono::seconds(1);
        retry.max_backoff = std::chrono::seconds(20);
        std::move(builder)
            .standard_retry(retry)
            .retry_classifier(api::retries::SharedRetryClassifier(HttpCredentialRetryClassifier()))
            .retry_classifier(api::retries::SharedRetryClassifier(
                orv_sdk_keyvorav2::client_template::TransientErrorClassifier<CredentialsError>()))
            .retry_classifier(api::retries::SharedRetryClassifier(
                orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()))
            .sleep_impl(*sleep);
    } else {
        std::move(builder).no_retry();
    }

    // Target and host are held by shared pointer, so copies of the serializer share one immutable
    // string each, and each invocation reads them without changing them.
    auto target = std::make_shared<const std::string>(std::move(path));
    auto host = std::make_shared<const std::optional<std::string>>(std::move(host_));
    std::move(builder)
        .serializer([target, host](HttpProviderAuth input) -> std::expected<http::Request, BoxError> {
            // An unparsable path, or a header value that insert refuses, ends in fatal and not in
            // a CredentialsError. Callers must therefore validate the path and host before build.
            auto uri = http::Uri::parse(*target);
            if (!uri) orv_kestro_types::fatal("valid request");
            http::Request request(http::Method::get(), std::move(*uri),
                                  orv_kestro_types::SdkBody::from_string(std::string()));
            if (!request.headers().insert("accept", "application/json"))
                orv_kestro_types::fatal("valid request");
            // The header value can be moved out because input is this call's own copy. No header
            // is sent when auth is empty.
            if (input.auth && !request.headers().insert("authorization", std::move(*input.auth)))
                orv_kestro_types::fatal("valid request");
            // The first star reaches the optional and the second its text. An empty optional
            // leaves the host header unset here.
            if (*host && !request.headers().insert("host", **host)) orv_kestro_types::fatal("valid request");
            return request;
        })
        .deserializer([provider_name](const http::Response& response) {
            return read_response(response, provider_name);
        });
    return HttpCredentialProvider(std::make_shared<const Impl>(Impl{std::move(builder).build()}));
}

boost::asio::awaitable<CredentialsResult> HttpCredentialProvider::credentials(
    std::optional<http::HeaderValue> auth) const {
    auto impl = impl_;  // the operation stays alive while the call runs
    // Authorization travels as the operation's input and not as part of its configuration, so each
    // call can bring a different value to the same operation.
    auto call = impl->operation.invoke(HttpProviderAuth{std::move(auth)});
    auto result = co_await std::move(call);
    if (!result) {
        using CallError = std::remove_cvref_t<decltype(result.error())>;
        // A service error carries the CredentialsError that read_response made, and it is handed
        // back unchanged so its kind survives. The dereference relies on the operation being
        // declared with CredentialsError as its error type.
        if (result.error().kind() == CallError::Kind::ServiceError) {
            BoxError source = std::move(result.error()).into_source();
            co_return std::unexpected(std::move(*orv_kestro_types::downcast_box<CredentialsError>(source)));
        }
        // Failures outside the deserializer, such as timeouts, keep the whole call error as the
        // source of an Unhandled error.
        co_return std::unexpected(
            CredentialsError::unhandled(BoxError(std::make_unique<CallError>(std::move(result.error())))));
    }
    // Added after the call because the feature records how the credentials were obtained, which
    // read_response does not note.
    result->credential_features_mut().push_back(orv_credential_types::CredentialFeature::CredentialsHttp);
    co_return std::move(*result);
}

void HttpCredentialProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("HttpCredentialProvider").field("operation", impl_->operation).finish();
}

// Covers the reply that looks successful but cannot be decoded. A 200 with truncated JSON gives
// Unhandled plus a 2xx status, hence a server error. A 503 gives a provider error and is left to
// the other classifiers registered in build.
api::retries::RetryAction HttpCredentialRetryClassifier::classify_retry(
    const api::interceptors::context::OrchestratorContext& ctx) const {
    const auto* outcome = ctx.output_or_error();
    // No outcome yet, or a good one, leaves nothing to classify.
    if (outcome == nullptr || outcome->has_value()) return api::retries::RetryAction::no_action_indicated();
    const auto* erased = outcome->error().as_operation_error();
    const auto* error = erased ? erased->template downcast_ref<CredentialsError>() : nullptr;
    // Null when the failure did not come from the operation itself or holds another type, so the
    // kind is read only after that check.
    if (error == nullptr || error->kind() != orv_credential_types::ProviderErrorKind::Unhandled)
        return api::retries::RetryAction::no_action_indicated();
    const auto* response = ctx.response();
    // An Unhandled error without a response cannot be a bad body, so it does not count here.
    if (response == nullptr) return api::retries::RetryAction::no_action_indicated();
    const std::uint16_t status = response->status().as_u16();
    if (status < 200 || status > 299) return api::retries::RetryAction::no_action_indicated();
    return api::retries::RetryAction::server_error();
}

}  // namespace orv_config::http_credential_provider
