// The portal client's configuration: the shared service-client builder and configuration with the
// portal's constants, and its auth-option resolver ("noAuth" for the portal's operations, "sigv4"
// for anything else).
#pragma once

#include <string_view>

#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"

namespace orv_sdk_sso::config {

struct SsoService {
    static constexpr std::string_view kServiceId = "SSO";
    static constexpr std::string_view kApiServiceId = "sso";
    static constexpr std::string_view kApiVersion = "1.96.0";
    static constexpr std::string_view kSigningName = "orvssoportal";
    static constexpr std::string_view kConfigLayerName = "orv_sdk_sso::config::Config";
    static constexpr std::string_view kOverrideLayerName = "orv_sdk_sso::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view kRetryPartition = "sso";
    static constexpr std::string_view kMetricsScope = "orv-sdk-sso";
};

using Builder = orv_sdk_keyvorav2::client_template::ServiceConfigBuilder<SsoService>;
using Config = orv_sdk_keyvorav2::client_template::ServiceConfig<SsoService>;
using ConfigOverrideRuntimePlugin =
    orv_sdk_keyvorav2::client_template::ConfigOverrideRuntimePlugin<SsoService>;

namespace auth {

using Params = orv_sdk_keyvorav2::client_template::AuthParams;

/// "sigv4" by default; "noAuth" for GetRoleCredentials, ListAccountRoles, ListAccounts and Logout,
/// which carry the caller's bearer token instead of a signature.
class DefaultAuthSchemeResolver final
    : public orv_sdk_keyvorav2::client_template::OperationAuthSchemeResolver {
public:
    DefaultAuthSchemeResolver()
        : OperationAuthSchemeResolver({"GetRoleCredentials", "ListAccountRoles", "ListAccounts", "Logout"}) {}
};

}  // namespace auth
}  // namespace orv_sdk_sso::config
