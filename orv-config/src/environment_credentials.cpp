/*
 * Reads credentials from environment variables and returns them as an already completed future.
 * Two values are required, the access key ID and the secret, and the first one that fails ends the
 * load with its error. The session token and account ID are optional, and problems with them are
 * dropped without an error.
 */
#include "orv_config/environment/credentials.hpp"
#include "text_util.hpp"

namespace orv_config::environment::credentials {

using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_types::env::EnvError;

namespace {

constexpr std::string_view kNotSet = "environment variable not set";

bool blank(std::string_view value) { return text_util::trim_unicode_space(value).empty(); }

/// A required value: the value as it stands, or not loaded (unset, blank), or Unhandled.
std::expected<std::string, CredentialsError> required(std::expected<std::string, EnvError> value,
                                                      bool keep_raw_in_error) {
    if (value) {
        // A value of only spaces is reported exactly like an unset variable, so the caller sees
        // not loaded and not a malformed key.
        if (blank(*value)) return std::unexpected(CredentialsError::not_loaded(std::string(kNotSet)));
        return std::move(*value);
    }
    if (value.error().kind() == EnvError::Kind::NotPresent)
        return std::unexpected(CredentialsError::not_loaded(std::string(kNotSet)));
    if (keep_raw_in_error)
        return std::unexpected(
            CredentialsError::unhandled(std::make_unique<EnvError>(std::move(value.error()))));
    // A secret: say what is wrong without any part of the value.
    return std::unexpected(CredentialsError::unhandled("environment variable was not valid unicode"));
}

/// An optional value: trimmed, or nothing when unset, blank or not UTF-8.
std::optional<std::string> optional_trimmed(std::expected<std::string, EnvError> value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text_util::trim_unicode_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

CredentialsResult load(const orv_types::env::Env& env) {
    auto access_key_id = required(env.get("ORV_ACCESS_KEY_ID"), true);
    if (!access_key_id) return std::unexpected(std::move(access_key_id.error()));
    std::expected<std::string, CredentialsError> secret =
        [&]() -> std::expected<std::string, CredentialsError> {
        auto primary = env.get("ORV_SECRET_ACCESS_KEY");
        // An unset, blank or non-Unicode first variable falls through to the second name, and the
        // error then describes only the second. With the first one not Unicode and the second
        // unset, the result is not loaded.
        if (primary && !blank(*primary)) return std::move(*primary);
        return required(env.get("SECRET_ACCESS_KEY"), false);
    }();
    // The secret is copied into wiping storage by the builder; wipe this copy too.
    struct Wipe {
        // Refers to the local secret, which must therefore be declared before the guard so that it
        // is destroyed after it.
        std::expected<std::string, CredentialsError>& s;
        ~Wipe() {
            if (s) orv_kestro_types::secure_wipe(s->data(), s->capacity());
        }
    } wipe{secret};
    // The guard already exists here, so this return and the later ones all run it.
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto session_token = optional_trimmed(env.get("ORV_SESSION_TOKEN"));
    auto account_id = optional_trimmed(env.get("ORV_ACCOUNT_ID"));

    auto builder = Credentials::builder()
                       .access_key_id(*access_key_id)
                       .secret_access_key(*secret)
                       .provider_name("EnvironmentVariable");
    builder.set_session_token(session_token);
    builder.set_account_id(std::move(account_id));
    // Must stay after set_session_token, which still needs the value.
    if (session_token) orv_kestro_types::secure_wipe(session_token->data(), session_token->capacity());
    Credentials credentials = std::move(builder).build();
    credentials.credential_features_mut().push_back(
        orv_credential_types::CredentialFeature::CredentialsEnvVars);
    return credentials;
}

}  // namespace

orv_credential_types::ProvideCredentialsFuture EnvironmentVariableCredentialsProvider::provide_credentials()
    const {
    // The variables are read during this call, so each call sees the environment as it is then.
    return orv_credential_types::ProvideCredentialsFuture::ready(load(env_));
}

}  // namespace orv_config::environment::credentials
