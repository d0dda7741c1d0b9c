// The instance-metadata credentials provider. The metadata client is not part of this build yet:
// the provider answers that it is not available, so a chain moves on.
#pragma once

#include <optional>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"

namespace orv_config::imds::credentials {

class ImdsCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// Reads nothing, contacts nothing.
        ImdsCredentialsProvider build() && { return ImdsCredentialsProvider(); }

    private:
        std::optional<provider_config::ProviderConfig> config_;
    };

    /// CredentialsNotLoaded: "the instance-metadata credentials provider is not available in this build".
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// ImdsCredentialsProvider
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("ImdsCredentialsProvider").finish();
    }
};

}  // namespace orv_config::imds::credentials
