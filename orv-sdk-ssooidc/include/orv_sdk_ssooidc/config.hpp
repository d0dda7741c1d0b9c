// The single sign-on token client's configuration: the shared service-client builder and
// configuration with this service's constants, and its auth-option resolver ("noAuth" for the
// token operations, "sigv4" for the rest).
#pragma once

#include <string_view>

#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"

namespace orv_sdk_ssooidc::config {

struct SsoOidcService {
    static constexpr std::string_view kServiceId = "SSO OIDC";
    static constexpr std::string_view kApiServiceId = "ssooidc";
    static constexpr std::string_view kApiVersion = "1.98.0";
    static constexpr std::string_view kSigningName = "sso-oauth";
    static constexpr std::string_view kConfigLayerName = "orv_sdk_ssooidc::config::Config";
    static constexpr std::string_view kOverrideLayerName =
        "orv_sdk_ssooidc::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view kRetryPartition = "ssooidc";
    static constexpr std::string_view kMetricsScope = "orv-sdk-ssooidc";
};

using Builder = orv_sdk_keyvorav2::client_template::ServiceConfigBuilder<SsoOidcService>;
using Config = orv_sdk_keyvorav2::client_template::ServiceConfig<SsoOidcService>;
using ConfigOverrideRuntimePlugin =
    orv_sdk_keyvorav2::client_template::ConfigOverrideRuntimePlugin<SsoOidcService>;

namespace auth {

using Params = orv_sdk_keyvorav2::client_template::AuthParams;

/// "sigv4" by default; "noAuth" for CreateToken, RegisterClient and StartDeviceAuthorization.
class DefaultAuthSchemeResolver final
    : public orv_sdk_keyvorav2::client_template::OperationAuthSchemeResolver {
public:
    DefaultAuthSchemeResolver()
        : OperationAuthSchemeResolver({"CreateToken", "RegisterClient", "StartDeviceAuthorization"}) {}
};

}  // namespace auth
}  // namespace orv_sdk_ssooidc::config
