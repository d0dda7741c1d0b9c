// Credentials described by the shared profile files: the selected profile's static keys, a named
// source, a web-identity token file, single sign-on or a credential process, with any chain of roles
// on top. The profile is resolved and its providers built once, on the first request; every request
// then loads the base credentials and assumes each role again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orv_config/profile/credentials/error.hpp"
#include "orv_config/profile/credentials/exec.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"

namespace orv_config::profile::credentials {

namespace detail {
struct ProviderState;
}

class ProfileFileCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        Builder profile_name(std::string name) && {
            profile_name_ = std::move(name);
            return std::move(*this);
        }
        Builder profile_files(provider_config::ProfileSourceFiles files) && {
            profile_files_ = std::move(files);
            return std::move(*this);
        }
        /// A provider a profile's `credential_source` may name; it replaces the built-in one of the
        /// same name (in any ASCII case).
        Builder with_custom_provider(std::string name, exec::SharedProvider provider) && {
            custom_providers_.insert_or_assign(std::move(name), std::move(provider));
            return std::move(*this);
        }
        /// Reads nothing, contacts nothing.
        ProfileFileCredentialsProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> profile_name_;
        std::optional<provider_config::ProfileSourceFiles> profile_files_;
        exec::NamedProviders custom_providers_;
    };

    /// Deferred: the first poll builds the chain (once per provider), then runs it.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// ProfileFileCredentialsProvider { config: Config { .. }, inner_provider: ErrorTakingOnceCell { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    explicit ProfileFileCredentialsProvider(std::shared_ptr<detail::ProviderState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::ProviderState> state_;
};

}  // namespace orv_config::profile::credentials
