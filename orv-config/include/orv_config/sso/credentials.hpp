// The single sign-on credentials provider: trades the profile's bearer token for the role's
// temporary credentials at the single sign-on portal. With a sign-on session the token comes from
// the session's token provider (cached in memory, refreshed near expiry); in the older profile form
// the start URL's cache file is read on every call and its token sent as it is.
#pragma once

#include <optional>
#include <string>

#include "orv_config/provider_config.hpp"
#include "orv_config/sso/token.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"
#include "orv_types/region.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::sso::credentials {

/// The profile's sign-on settings; all print in clear.
struct SsoProviderConfig {
    std::string account_id;
    std::string role_name;
    std::string start_url;
    orv_types::region::Region region;
    std::optional<std::string> session_name;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("SsoProviderConfig")
            .field("account_id", account_id)
            .field("role_name", role_name)
            .field("start_url", start_url)
            .field("region", region)
            .field("session_name", session_name)
            .finish();
    }
};

class SsoCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    /// Contacts nothing and cannot fail; with a session name it builds the session's token provider.
    SsoCredentialsProvider(const provider_config::ProviderConfig& config, SsoProviderConfig sso_config);

    /// One GetRoleCredentials call on a new portal client per call. Every failure is
    /// ProviderError (token, cache file or portal call) or Unhandled (an incomplete answer), never
    /// CredentialsNotLoaded.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// SsoCredentialsProvider { fs: .., env: .., sso_provider_config: .., sdk_config: ..,
    /// token_provider: .., time_source: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    const SsoProviderConfig& sso_config() const noexcept { return state_->sso_provider_config; }

    struct State {
        orv_types::fs::Fs fs;
        orv_types::env::Env env;
        SsoProviderConfig sso_provider_config;
        orv_types::sdk_config::SdkConfig sdk_config;
        std::optional<token::SsoTokenProvider> token_provider;
        orv_kestro_async::time::SharedTimeSource time_source;
    };

private:
    std::shared_ptr<const State> state_;
};

/// Role credentials' expiry, milliseconds since the Unix epoch: seconds by floor division, the
/// non-negative remainder as nanoseconds; an instant the clock cannot hold is Unhandled "expiration
/// could not be converted into a system time: ..".
std::expected<orv_credential_types::SystemTime, orv_credential_types::CredentialsError> expiry_from_millis(
    std::int64_t epoch_millis);

}  // namespace orv_config::sso::credentials
