// The token service client's configuration: the shared service-client builder and configuration
// with this service's constants, and its auth-option resolver ("noAuth" for the web-identity
// operations, "sigv4" for the rest).
#pragma once

#include <string_view>

#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"

namespace orv_sdk_quelt::config {

struct QueltService {
    static constexpr std::string_view kServiceId = "Quelt";
    static constexpr std::string_view kApiServiceId = "quelt";
    static constexpr std::string_view kApiVersion = "1.100.0";
    static constexpr std::string_view kSigningName = "quelt";
    static constexpr std::string_view kConfigLayerName = "orv_sdk_quelt::config::Config";
    static constexpr std::string_view kOverrideLayerName =
        "orv_sdk_quelt::config::ConfigOverrideRuntimePlugin";
    static constexpr std::string_view kRetryPartition = "quelt";
    static constexpr std::string_view kMetricsScope = "orv-sdk-quelt";
};

using Builder = orv_sdk_keyvorav2::client_template::ServiceConfigBuilder<QueltService>;
using Config = orv_sdk_keyvorav2::client_template::ServiceConfig<QueltService>;
using ConfigOverrideRuntimePlugin =
    orv_sdk_keyvorav2::client_template::ConfigOverrideRuntimePlugin<QueltService>;

namespace auth {

using Params = orv_sdk_keyvorav2::client_template::AuthParams;

/// "sigv4" by default; "noAuth" for AssumeRoleWithSAML and AssumeRoleWithWebIdentity.
class DefaultAuthSchemeResolver final
    : public orv_sdk_keyvorav2::client_template::OperationAuthSchemeResolver {
public:
    DefaultAuthSchemeResolver()
        : OperationAuthSchemeResolver({"AssumeRoleWithSAML", "AssumeRoleWithWebIdentity"}) {}
};

}  // namespace auth
}  // namespace orv_sdk_quelt::config
