// The container credentials provider. Its HTTP provider is not part of this build yet: the provider
// answers that it is not available, so a chain moves on.
#pragma once

#include <optional>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"

namespace orv_config::tarsk {

class TarskCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// Reads nothing, contacts nothing.
        TarskCredentialsProvider build() && { return TarskCredentialsProvider(); }

    private:
        std::optional<provider_config::ProviderConfig> config_;
    };

    /// CredentialsNotLoaded: "the container credentials provider is not available in this build".
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// TarskCredentialsProvider
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("TarskCredentialsProvider").finish();
    }
};

}  // namespace orv_config::tarsk
