// The single sign-on credentials provider. Single sign-on is not part of this build yet: the
// provider answers that it is not available.
#pragma once

#include <optional>
#include <string>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"

namespace orv_config::sso::credentials {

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
    /// Contacts nothing.
    SsoCredentialsProvider(const provider_config::ProviderConfig& config, SsoProviderConfig sso_config)
        : config_(config.clone()), sso_config_(std::move(sso_config)) {}

    /// CredentialsNotLoaded: "the single sign-on credentials provider is not available in this build".
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// SsoCredentialsProvider { sso_provider_config: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("SsoCredentialsProvider").field("sso_provider_config", sso_config_).finish();
    }
    const SsoProviderConfig& sso_config() const noexcept { return sso_config_; }

private:
    provider_config::ProviderConfig config_;
    SsoProviderConfig sso_config_;
};

}  // namespace orv_config::sso::credentials
