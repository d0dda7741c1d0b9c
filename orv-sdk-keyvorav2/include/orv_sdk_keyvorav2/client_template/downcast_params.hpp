// The adapter every service client installs around its endpoint resolver: it takes the type-erased
// endpoint parameters of the bag and hands the service's own parameter record to the rules.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/endpoint.hpp"

namespace orv_sdk_keyvorav2::client_template {

template <class Resolver, class Params>
class DowncastParams final : public orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
public:
    explicit DowncastParams(Resolver resolver) : resolver_(std::move(resolver)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("DowncastParams").field(resolver_).finish();
    }
    boost::asio::awaitable<std::expected<orv_kestro_types::endpoint::Endpoint, orv_kestro_types::BoxError>>
    resolve_endpoint(
        const orv_kestro_runtime_api::client::endpoint::EndpointResolverParams& params) const override {
        const Params* typed = params.template get<Params>();
        if (!typed)
            co_return std::unexpected(
                orv_kestro_types::box_message("params of expected type was not present"));
        co_return resolver_.resolve_endpoint(*typed);
    }
    orv_kestro_runtime_api::client::Fallible finalize_params(
        orv_kestro_runtime_api::client::endpoint::EndpointResolverParams&) const override {
        return {};
    }
    const Resolver& inner() const noexcept { return resolver_; }

private:
    Resolver resolver_;
};

}  // namespace orv_sdk_keyvorav2::client_template
