/*
 * Exchanges a token read from a file for credentials through an assume_role_with_web_identity
 * call. The builder fills a const Inner that is shared by pointer, and provide_credentials wraps
 * the load coroutine in a future. Each load resolves its configuration, reads and checks the
 * token, sends the request and converts the reply. Neither the token nor the credentials are kept
 * in Inner, so the next load reads the file again.
 */
#include "orv_config/web_identity_token.hpp"

#include <new>

#include "orv_config/quelt/util.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"

namespace orv_config::web_identity_token {

namespace asio = boost::asio;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;

namespace {

constexpr std::string_view kWebIdentityTarget = "orv_config::web_identity_token";

/// The error of a token file that cannot be read.
CredentialsError read_error(orv_types::fs::FsError error) {
    return CredentialsError::provider_error(std::make_unique<orv_types::fs::FsError>(std::move(error)));
}

/// A variable that is unset or not UTF-8 counts as absent.
std::optional<std::string> env_value(const orv_types::env::Env& env, std::string_view name) {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A fixed configuration wins and the environment is then not consulted. Otherwise the order of
// checks decides the error: without a token file variable the provider counts as not loaded, while
// a token file without a role is a half-finished setup and reported as invalid configuration.
std::expected<StaticConfiguration, CredentialsError> resolve_configuration(
    const WebIdentityTokenCredentialsProvider::Inner& inner) {
    if (const auto* fixed = std::get_if<StaticConfiguration>(&inner.source.value)) return *fixed;
    // Throws std::bad_variant_access for any other alternative, so a new kind of source needs its
    // own branch before this line.
    const auto& env = std::get<orv_types::env::Env>(inner.source.value);
    auto token_file = env_value(env, "ORV_WEB_IDENTITY_TOKEN_FILE");
    if (!token_file)
        return std::unexpected(CredentialsError::not_loaded("$ORV_WEB_IDENTITY_TOKEN_FILE was not set"));
    auto role_arn = env_value(env, "ORV_ROLE_ARN");
    if (!role_arn) {
        return std::unexpected(
            CredentialsError::invalid_configuration("ORV_ROLE_ARN environment variable must be set"));
    }
    auto session_name = env_value(env, "ORV_ROLE_SESSION_NAME");
    // The session name is the one optional setting; the generated one takes its time from the
    // configured time source.
    if (!session_name)
        session_name = quelt::util::session_name_with_timestamp("web-identity-token", inner.time_source);
    return StaticConfiguration{std::move(*token_file), std::move(*role_arn), std::move(*session_name)};
}

// Takes the pointer by value so that the coroutine frame shares ownership of Inner, which then
// outlives a provider destroyed while the call is suspended.
asio::awaitable<CredentialsResult> load(
    std::shared_ptr<const WebIdentityTokenCredentialsProvider::Inner> inner) {
    auto configuration = resolve_configuration(*inner);
    if (!configuration) co_return std::unexpected(std::move(configuration.error()));
    // Copies, because Inner is const and serves later loads too; the request below consumes them
    // by move.
    auto policy = inner->policy;
    auto policy_arns = inner->policy_arns;
    auto token = inner->fs.read_to_end(configuration->web_identity_token_file);
    if (!token) co_return std::unexpected(read_error(std::move(token.error())));
    // Checked before anything is sent; the error text does not include the token's bytes.
    if (!orv_kestro_types::is_utf8(token->expose()))
        co_return std::unexpected(CredentialsError::unhandled("WebIdentityToken was not valid UTF-8"));

    // The request holds a copy of the token and sends it percent-encoded, up to three bytes for each
    // of its bytes: an allocation that fails during the call fails it as a read that cannot hold the
    // token does.
    namespace op = orv_sdk_quelt::operation::assume_role_with_web_identity;
    // Still empty after the try block only if std::bad_alloc was caught there; other exceptions
    // leave the coroutine.
    std::optional<std::expected<op::AssumeRoleWithWebIdentityOutput, op::AssumeRoleWithWebIdentitySdkError>>
        outcome;
    try {
        auto send = inner->quelt_client.assume_role_with_web_identity()
                        .role_arn(configuration->role_arn)
                        .role_session_name(configuration->session_name)
                        .set_policy(std::move(policy))
                        .set_policy_arns(std::move(policy_arns))
                        .web_identity_token(token->expose())
                        .send();
        outcome.emplace(co_await std::move(send));
    } catch (const std::bad_alloc&) {}
    if (!outcome) co_return std::unexpected(read_error(orv_types::fs::FsError::out_of_memory()));
    auto& sent = *outcome;
    if (!sent) {
        // Logged first, since the return below moves the error away.
        ORV_WARN(kWebIdentityTarget, "QUELT returned an error assuming web identity role",
                 orv_kestro_types::tracing::field(
                     "error",
                     orv_kestro_runtime_api::client::result::ErrorChainDisplay(sent.error()).to_string()));
        // Boxes the error under its concrete type, keeping it as the source instead of flattening
        // it to text.
        co_return std::unexpected(CredentialsError::provider_error(
            std::make_unique<std::remove_cvref_t<decltype(sent.error())>>(std::move(sent.error()))));
    }
    auto credentials = quelt::util::quelt_credentials_to_credentials(
        sent->credentials, sent->assumed_role_user, "WebIdentityToken");
    // A reply that cannot be converted is returned with its own error; the feature mark below goes
    // on successful credentials only.
    if (!credentials) co_return credentials;
    credentials->credential_features_mut().push_back(
        orv_credential_types::CredentialFeature::CredentialsProfileQueltWebIdToken);
    co_return credentials;
}

}  // namespace

WebIdentityTokenCredentialsProvider WebIdentityTokenCredentialsProvider::Builder::build() && {
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();
    // An explicit source replaces only where the token path, role and session name come from;
    // clock, file system and client are still taken from config.
    WebIdentitySource source = source_ ? std::move(*source_) : WebIdentitySource{config.env()};
    return WebIdentityTokenCredentialsProvider(std::make_shared<const Inner>(
        Inner{std::move(source), config.time_source(), config.fs(),
              orv_sdk_quelt::Client(config.client_config()), std::move(policy_), std::move(policy_arns_)}));
}

orv_credential_types::ProvideCredentialsFuture WebIdentityTokenCredentialsProvider::provide_credentials()
    const {
    return orv_credential_types::ProvideCredentialsFuture::later(load(inner_));
}

// Prints the settings held in Inner; the token's contents are not among them, only where to find
// it.
void WebIdentityTokenCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("WebIdentityTokenCredentialsProvider")
        .field("source", inner_->source)
        .field("time_source", inner_->time_source)
        .field("fs", inner_->fs)
        .field("quelt_client", inner_->quelt_client)
        .field("policy", inner_->policy)
        .field("policy_arns", inner_->policy_arns)
        .finish();
}

}  // namespace orv_config::web_identity_token
