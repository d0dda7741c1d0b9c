// The endpoint stage of an attempt: resolve the endpoint from the operation's parameters (with the
// attempt's identity attached), apply it to the request (scheme and host, a path prefix, an optional
// host prefix, headers) and keep it in the bag for signing.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_http/endpoint.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/endpoint.hpp"

template <>
struct orv_kestro_types::config_bag::Storable<orv_kestro_types::endpoint::Endpoint> {
    using Storer = StoreReplace;
};
template <>
struct orv_kestro_types::config_bag::Storable<orv_kestro_http::endpoint::EndpointPrefix> {
    using Storer = StoreReplace;
};

namespace orv_kestro_http::endpoint {
/// EndpointPrefix("prefix.")
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, const EndpointPrefix& prefix) {
    f.debug_tuple("EndpointPrefix").field(prefix.prefix).finish();
}
}  // namespace orv_kestro_http::endpoint

namespace orv_kestro_runtime::client::orchestrator::endpoints {

using orv_kestro_http::endpoint::EndpointPrefix;
using orv_kestro_http::endpoint::ResolveEndpointError;
using orv_kestro_runtime_api::client::BoxError;
using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::endpoint::EndpointResolverParams;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_types::endpoint::Endpoint;

/// Moves the context's request onto the endpoint: its URL (with the bag's EndpointPrefix in front
/// of the host) and its headers, which replace request headers of the same names.
std::expected<void, BoxError> apply_endpoint(const Endpoint& endpoint, OrchestratorContext& ctx,
                                             const ConfigBag& cfg);

/// The current route's endpoint step: attach the identity to the parameters, finalize them,
/// resolve, apply, store the endpoint in "interceptor_state".
boost::asio::awaitable<std::expected<void, BoxError>> orchestrate_endpoint(Identity identity,
                                                                           OrchestratorContext& ctx,
                                                                           const RuntimeComponents& rc,
                                                                           ConfigBag& cfg);

/// Always resolves to one fixed URL, without headers or properties.
class StaticUriEndpointResolver final : public orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
public:
    explicit StaticUriEndpointResolver(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("StaticUriEndpointResolver").field("endpoint", endpoint_).finish();
    }
    boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams&) const override;

private:
    std::string endpoint_;
};

}  // namespace orv_kestro_runtime::client::orchestrator::endpoints
