// The portal client's configuration: the shared service-client builder and configuration with the
// portal's constants, and its auth-option resolver ("noAuth" for the portal's operations, "sigv4"
// for anything else).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_sdk_keyvorav2/client_template/config.hpp"

namespace orv_sdk_sso::config {

struct SsoService {
    static constexpr std::string_view kServiceId = "SSO";
    static constexpr std::string_view kApiServiceId = "sso";
    static constexpr std::string_view kApiVersion = "1.96.0";
    static constexpr std::string_view kSigningName = "orvssoportal";
    static constexpr std::string_view kConfigLayerName = "orv_sdk_sso::config::Config";
    static constexpr std::string_view kOverrideLayerName = "orv_sdk_sso::config::ConfigOverrideRuntimePlugin";
};

using Builder = orv_sdk_keyvorav2::client_template::ServiceConfigBuilder<SsoService>;
using Config = orv_sdk_keyvorav2::client_template::ServiceConfig<SsoService>;
using ConfigOverrideRuntimePlugin =
    orv_sdk_keyvorav2::client_template::ConfigOverrideRuntimePlugin<SsoService>;

namespace auth {

/// The auth-option parameters: Params { operation_name: .. }
struct Params {
    std::string operation_name;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Params").field("operation_name", operation_name).finish();
    }
};

/// "sigv4" by default; "noAuth" for GetRoleCredentials, ListAccountRoles, ListAccounts and Logout,
/// which carry the caller's bearer token instead of a signature.
class DefaultAuthSchemeResolver final
    : public orv_kestro_runtime_api::client::auth::ResolveAuthSchemeOptions {
public:
    DefaultAuthSchemeResolver();
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    boost::asio::awaitable<orv_kestro_runtime_api::client::auth::AuthSchemeOptionsResult>
    resolve_auth_scheme_options_v2(
        const orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams& params,
        const orv_kestro_types::config_bag::ConfigBag& cfg,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components)
        const override;

private:
    std::vector<orv_kestro_runtime_api::client::auth::AuthSchemeOption> service_defaults_;
    std::map<std::string, std::vector<orv_kestro_runtime_api::client::auth::AuthSchemeOption>>
        operation_overrides_;
};

}  // namespace auth
}  // namespace orv_sdk_sso::config
