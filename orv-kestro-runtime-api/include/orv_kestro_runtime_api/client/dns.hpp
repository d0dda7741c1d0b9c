// Host-name resolution interface.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime_api::client::dns {

/// A failed lookup; displays "failed to perform DNS lookup", its cause is the underlying error.
class ResolveDnsError final : public orv_kestro_types::ErrorBase<ResolveDnsError> {
public:
    explicit ResolveDnsError(orv_kestro_types::BoxError source) : source_(std::move(source)) {}
    std::string display() const override { return "failed to perform DNS lookup"; }
    std::string debug() const override;
    // The returned pointer is borrowed from source_, so it may be used only while this error
    // object is alive.
    const Error* source() const noexcept override { return source_.get(); }

private:
    orv_kestro_types::BoxError source_;
};

using DnsResult = std::expected<std::vector<boost::asio::ip::address>, ResolveDnsError>;

class ResolveDns {
public:
    virtual ~ResolveDns() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// The addresses of the host, in the resolver's order (possibly none).
    virtual boost::asio::awaitable<DnsResult> resolve_dns(std::string_view name) const = 0;
};

// A copyable handle: copying it copies the shared_ptr, so the copies use one resolver, which lives
// until its last owner is gone.
class SharedDnsResolver final : public ResolveDns {
public:
    // The pointer must not be null, since both forwarding methods dereference it without a check.
    explicit SharedDnsResolver(std::shared_ptr<const ResolveDns> inner) : inner_(std::move(inner)) {}
    // Moves a concrete resolver to the heap. The constraint shuts out the handle type itself, so
    // copying a handle shares the resolver instead of wrapping one handle in another.
    template <class T>
    requires std::derived_from<T, ResolveDns> &&
        (!std::same_as<T, SharedDnsResolver>)explicit SharedDnsResolver(T resolver)
        : inner_(std::make_shared<const T>(std::move(resolver))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedDnsResolver").field(*inner_).finish();
    }
    // Hands back the inner awaitable without awaiting it here. The name is only a view, so its
    // characters and the resolver should stay alive until the lookup has finished.
    boost::asio::awaitable<DnsResult> resolve_dns(std::string_view name) const override {
        return inner_->resolve_dns(name);
    }

private:
    std::shared_ptr<const ResolveDns> inner_;
};

}  // namespace orv_kestro_runtime_api::client::dns
