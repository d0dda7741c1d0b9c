/*
 * Turns a single sign-on login into temporary credentials. A provide_credentials call starts
 * sso_load, which first gets a bearer token, from a token provider or a cached file, and then
 * exchanges it for role credentials at the service. The constructor settles the token source by
 * whether a session name is configured, and packs what a load needs into one immutable State,
 * which the load shares. The credentials themselves are not kept here between calls.
 */
#include "orv_config/sso/credentials.hpp"

#include "orv_config/sso/cache.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_sdk_sso/client.hpp"

namespace orv_config::sso::credentials {
namespace {

namespace asio = boost::asio;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using State = SsoCredentialsProvider::State;

// Boxes the concrete error on the heap, so that the original travels inside the common error type;
// the token source, the cache and the service client feed it different error types.
template <class E>
CredentialsError sso_provider_error(E error) {
    return CredentialsError::provider_error(std::make_unique<E>(std::move(error)));
}

// The bearer token of this call: the session's token provider, or the start URL's cache file read
// as it stands (no expiry check, no refresh: the portal judges a stale token).
asio::awaitable<std::expected<orv_kestro_types::WipingText, CredentialsError>> sso_access_token(
    std::shared_ptr<const State> state) {
    using Out = std::expected<orv_kestro_types::WipingText, CredentialsError>;
    if (state->token_provider) {
        auto step = state->token_provider->resolve_token(state->time_source);
        auto token = co_await std::move(step);
        if (!token) co_return Out(std::unexpect, sso_provider_error(std::move(token.error())));
        co_return std::move(token->access_token);
    }
    // The entry is looked up by start URL here, while the token provider looks its entry up by
    // session name.
    auto loaded =
        co_await cache::load_cached_token(state->env, state->fs, state->sso_provider_config.start_url);
    if (!loaded) co_return Out(std::unexpect, sso_provider_error(std::move(loaded.error())));
    co_return std::move(loaded->access_token);
}

// Takes the state by value, so the coroutine frame keeps it alive across the waits even if the
// provider is destroyed meanwhile. A token failure ends the load before a client is built.
asio::awaitable<CredentialsResult> sso_load(std::shared_ptr<const State> state) {
    auto token_step = sso_access_token(state);
    auto token = co_await std::move(token_step);
    if (!token) co_return std::unexpected(std::move(token.error()));

    const SsoProviderConfig& sso = state->sso_provider_config;
    // The overrides go into a builder made from the stored config; the state is const, so the next
    // load starts from the same settings.
    auto builder = state->sdk_config.to_builder();
    builder.set_region(sso.region);
    builder.set_identity_cache(orv_kestro_runtime::client::orchestrator::auth::no_cache());
    const orv_sdk_sso::Client client(std::move(builder).build());
    auto send = client.get_role_credentials()
                    .role_name(sso.role_name)
                    .set_access_token(std::move(*token))
                    .account_id(sso.account_id)
                    .send();
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sso_provider_error(std::move(sent.error())));

    // A successful reply may still lack parts. These checks guard the dereferences below, and a
    // missing part fails the load rather than giving half-filled credentials.
    if (!sent->role_credentials)
        co_return std::unexpected(CredentialsError::unhandled("SSO did not return credentials"));
    auto& role = *sent->role_credentials;
    if (!role.access_key_id)
        co_return std::unexpected(CredentialsError::unhandled("no access key id in response"));
    if (!role.secret_access_key)
        co_return std::unexpected(CredentialsError::unhandled("no secret key in response"));
    auto expiry = expiry_from_millis(role.expiration);
    if (!expiry) co_return std::unexpected(std::move(expiry.error()));

    auto credentials = Credentials::builder()
                           .access_key_id(*role.access_key_id)
                           .secret_access_key(role.secret_access_key->expose())
                           .account_id(sso.account_id)
                           .expiry(*expiry)
                           .provider_name("SSO");
    // Unlike the two keys, the session token may be absent; the credentials are then built without
    // one.
    if (role.session_token) credentials.set_session_token(role.session_token->expose());
    Credentials out = std::move(credentials).build();
    out.credential_features_mut().push_back(orv_credential_types::CredentialFeature::CredentialsSso);
    co_return out;
}

}  // namespace

// Splits the count into whole seconds and a non-negative rest, because the nanoseconds are passed
// unsigned. C++ division truncates toward zero, so -1500 first gives -1 and -500; the correction
// makes that -2 seconds plus 500 milliseconds, the same instant. The rest is at most 999, so the
// product of at most 999000000 fits 32 bits.
std::expected<orv_credential_types::SystemTime, CredentialsError> expiry_from_millis(
    std::int64_t epoch_millis) {
    std::int64_t seconds = epoch_millis / 1000;
    std::int64_t millis = epoch_millis % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const auto time = orv_kestro_types::DateTime::from_secs_and_nanos(
        seconds, static_cast<std::uint32_t>(millis) * 1000000u);
    auto converted = time.to_system_time();
    if (!converted) {
        return std::unexpected(CredentialsError::unhandled(
            "expiration could not be converted into a system time: " + converted.error().display()));
    }
    return *converted;
}

SsoCredentialsProvider::SsoCredentialsProvider(const provider_config::ProviderConfig& config,
                                               SsoProviderConfig sso_config) {
    std::optional<token::SsoTokenProvider> token_provider;
    if (sso_config.session_name) {
        token_provider = token::SsoTokenProvider::builder()
                             .configure(config.client_config())
                             .start_url(sso_config.start_url)
                             .session_name(*sso_config.session_name)
                             .region(sso_config.region)
                             .build(config.env(), config.fs());
    }
    // sso_config is moved from here, so the token provider above, which copies fields out of it,
    // has to be built first.
    state_ = std::make_shared<const State>(State{config.fs(), config.env(), std::move(sso_config),
                                                 config.client_config(), std::move(token_provider),
                                                 config.time_source()});
}

orv_credential_types::ProvideCredentialsFuture SsoCredentialsProvider::provide_credentials() const {
    // Hands over a copy of the shared pointer, so the future does not depend on this object's
    // lifetime.
    return orv_credential_types::ProvideCredentialsFuture::later(sso_load(state_));
}

void SsoCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("SsoCredentialsProvider")
        .field("fs", state_->fs)
        .field("env", state_->env)
        .field("sso_provider_config", state_->sso_provider_config)
        .field("sdk_config", state_->sdk_config)
        .field("token_provider", state_->token_provider)
        .field("time_source", state_->time_source)
        .finish();
}

}  // namespace orv_config::sso::credentials
