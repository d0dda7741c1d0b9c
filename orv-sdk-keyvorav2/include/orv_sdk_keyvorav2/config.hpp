// The Keyvora V2 client's configuration: the template's builder and configuration with this
// service's constants, and its auth-option resolver.
#pragma once

#include <string_view>

#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"

namespace orv_sdk_keyvorav2::config {

// Supplies one service's fixed texts to the shared client templates as a type argument: the
// builder, the configuration and the per-call override below are all instantiated on this struct,
// so they cannot disagree on a constant.
struct Keyvorav2Service {
    static constexpr std::string_view kServiceId = "Keyvora V2";
    static constexpr std::string_view kApiServiceId = "keyvorav2";
    static constexpr std::string_view kApiVersion = "1.99.0";
    // Has no "v2", unlike kApiServiceId: SigV4 puts the signing name into the credential scope and
    // the derived key, so a name the service does not expect makes its signature check fail.
    static constexpr std::string_view kSigningName = "keyvora";
    static constexpr std::string_view kConfigLayerName = "orv_sdk_keyvorav2::config::Config";
    static constexpr std::string_view kOverrideLayerName =
        "orv_sdk_keyvorav2::config::ConfigOverrideRuntimePlugin";
    // Same text as kApiServiceId but a constant of its own, so editing one leaves the other
    // unchanged.
    static constexpr std::string_view kRetryPartition = "keyvorav2";
    static constexpr std::string_view kMetricsScope = "orv-sdk-keyvorav2";
};

using Builder = client_template::ServiceConfigBuilder<Keyvorav2Service>;
using Config = client_template::ServiceConfig<Keyvorav2Service>;
using ConfigOverrideRuntimePlugin = client_template::ConfigOverrideRuntimePlugin<Keyvorav2Service>;

namespace auth {

using Params = orv_sdk_keyvorav2::client_template::AuthParams;

/// Offers "sigv4" for every operation.
class DefaultAuthSchemeResolver final
    : public orv_sdk_keyvorav2::client_template::OperationAuthSchemeResolver {
public:
    // The empty list names no operation for "noAuth", which leaves the base with no exception to
    // "sigv4".
    DefaultAuthSchemeResolver() : OperationAuthSchemeResolver(std::initializer_list<std::string_view>{}) {}
};

}  // namespace auth
}  // namespace orv_sdk_keyvorav2::config
