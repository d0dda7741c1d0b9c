// The token service client. This build carries its surface only: the client is made from the shared
// configuration and offers the two role operations, but sending fails every call as a construction
// failure, because the service protocol is not part of this build.
#pragma once

#include <memory>

#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_quelt/operation/assume_role.hpp"
#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_sdk_quelt {

/// The cause every call fails with in this build.
inline constexpr std::string_view kNotAvailable = "the token service client is not available in this build";

class Client {
public:
    /// Keeps a copy of the configuration (region, credentials, retry and time-out settings, clock,
    /// sleep, HTTP client, behaviour version). Contacts nothing.
    explicit Client(const orv_types::sdk_config::SdkConfig& config)
        : config_(std::make_shared<const orv_types::sdk_config::SdkConfig>(config)) {}

    operation::assume_role::AssumeRoleFluentBuilder assume_role() const {
        return operation::assume_role::AssumeRoleFluentBuilder(config_);
    }
    operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityFluentBuilder
    assume_role_with_web_identity() const {
        return operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityFluentBuilder(config_);
    }

    const orv_types::sdk_config::SdkConfig& config() const noexcept { return *config_; }

    /// Client { config: SdkConfig { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Client").field("config", *config_).finish();
    }

private:
    std::shared_ptr<const orv_types::sdk_config::SdkConfig> config_;
};

}  // namespace orv_sdk_quelt
