// Endpoint resolution interface: the resolver turns the operation's endpoint parameters into an
// Endpoint; the parameters travel type-erased in the configuration bag.
#pragma once

#include <memory>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::endpoint {

using orv_kestro_types::endpoint::Endpoint;
using orv_kestro_types::type_erasure::TypeErasedBox;

/// One service's endpoint parameters, type-erased, plus typed properties (one per type) that
/// interceptors attach. Stored in the "interceptor_state" layer.
class EndpointResolverParams {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    template <orv_kestro_types::type_erasure::Boxable T>
    explicit EndpointResolverParams(T params) : inner_(std::move(params)) {}

    /// The parameters as the resolver's own record, or null when they are of another type.
    template <class T>
    const T* get() const noexcept {
        return inner_.downcast_ref<T>();
    }
    template <class T>
    T* get_mut() noexcept {
        return inner_.downcast_mut<T>();
    }
    /// Stores a property, replacing one of the same type.
    template <orv_kestro_types::type_erasure::Boxable T>
    void set_property(T value) {
        properties_.insert_or_assign(orv_kestro_types::type_id_of<T>(), TypeErasedBox(std::move(value)));
    }
    template <class T>
    const T* get_property() const noexcept {
        auto it = properties_.find(orv_kestro_types::type_id_of<T>());
        return it == properties_.end() ? nullptr : it->second.template downcast_ref<T>();
    }

    /// EndpointResolverParams { inner: .., property: [..] }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    TypeErasedBox inner_;
    std::unordered_map<orv_kestro_types::TypeId, TypeErasedBox> properties_;
};

class ResolveEndpoint {
public:
    virtual ~ResolveEndpoint() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams& params) const = 0;
    /// May adjust the parameters before resolution; succeeds unless overridden.
    virtual Fallible finalize_params(EndpointResolverParams& params) const;
};

class SharedEndpointResolver final : public ResolveEndpoint {
public:
    explicit SharedEndpointResolver(std::shared_ptr<const ResolveEndpoint> inner)
        : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, ResolveEndpoint> &&
        (!std::same_as<T, SharedEndpointResolver>)explicit SharedEndpointResolver(T resolver)
        : inner_(std::make_shared<const T>(std::move(resolver))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedEndpointResolver").field(*inner_).finish();
    }
    boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams& params) const override {
        return inner_->resolve_endpoint(params);
    }
    Fallible finalize_params(EndpointResolverParams& params) const override {
        return inner_->finalize_params(params);
    }

private:
    std::shared_ptr<const ResolveEndpoint> inner_;
};

}  // namespace orv_kestro_runtime_api::client::endpoint
