// Credentials for a role in exchange for a web-identity token read from a file. In the default chain
// the file, role and session name come from `ORV_WEB_IDENTITY_TOKEN_FILE`, `ORV_ROLE_ARN` and
// `ORV_ROLE_SESSION_NAME` at each request; under a profile they are fixed when it is built.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_sdk_quelt/client.hpp"

namespace orv_config::web_identity_token {

struct StaticConfiguration {
    std::string web_identity_token_file;
    std::string role_arn;
    std::string session_name;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("StaticConfiguration")
            .field("web_identity_token_file", web_identity_token_file)
            .field("role_arn", role_arn)
            .field("session_name", session_name)
            .finish();
    }
};

/// Env(<env>) or Static(StaticConfiguration { .. }).
struct WebIdentitySource {
    std::variant<orv_types::env::Env, StaticConfiguration> value;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        if (const auto* env = std::get_if<orv_types::env::Env>(&value)) {
            f.debug_tuple("Env").field(*env).finish();
        } else {
            f.debug_tuple("Static").field(std::get<StaticConfiguration>(value)).finish();
        }
    }
};

class WebIdentityTokenCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        Builder static_configuration(StaticConfiguration configuration) && {
            source_ = WebIdentitySource{std::move(configuration)};
            return std::move(*this);
        }
        Builder policy(std::string policy) && {
            policy_ = std::move(policy);
            return std::move(*this);
        }
        Builder policy_arns(std::vector<orv_sdk_quelt::types::PolicyDescriptorType> arns) && {
            policy_arns_ = std::move(arns);
            return std::move(*this);
        }
        /// Makes the token-service client; reads nothing, contacts nothing.
        WebIdentityTokenCredentialsProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> policy_;
        std::optional<std::vector<orv_sdk_quelt::types::PolicyDescriptorType>> policy_arns_;
        std::optional<WebIdentitySource> source_;
    };

    /// Resolves the configuration, reads the token file and calls the token service when first
    /// awaited; nothing is kept between requests.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// WebIdentityTokenCredentialsProvider { source, time_source, fs, quelt_client, policy, policy_arns }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

    struct Inner {
        WebIdentitySource source;
        orv_kestro_async::time::SharedTimeSource time_source;
        orv_types::fs::Fs fs;
        orv_sdk_quelt::Client quelt_client;
        std::optional<std::string> policy;
        std::optional<std::vector<orv_sdk_quelt::types::PolicyDescriptorType>> policy_arns;
    };

private:
    explicit WebIdentityTokenCredentialsProvider(std::shared_ptr<const Inner> inner)
        : inner_(std::move(inner)) {}
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orv_config::web_identity_token
