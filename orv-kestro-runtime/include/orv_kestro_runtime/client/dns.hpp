// Host-name resolution with the operating system's resolver on a pool for blocking work, so the
// run time's thread never waits for a lookup. Address literals are answered without a lookup.
#pragma once

#include <functional>
#include <string>

#include "orv_kestro_runtime_api/client/dns.hpp"

namespace orv_kestro_runtime::client::dns {

class BlockingDnsResolver final : public orv_kestro_runtime_api::client::dns::ResolveDns {
public:
    /// The blocking lookup of one name: its addresses in the resolver's order, or an I/O error.
    using Lookup =
        std::function<std::expected<std::vector<boost::asio::ip::address>, orv_kestro_types::BoxError>(
            const std::string& name)>;

    /// Looks names up with getaddrinfo.
    BlockingDnsResolver();
    /// Looks names up with `lookup` (on the pool as well); for tests.
    explicit BlockingDnsResolver(Lookup lookup) : lookup_(std::move(lookup)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("BlockingDnsResolver");
    }
    /// The name is copied at once; the lookup starts when the result is first awaited. Cancelling
    /// the wait detaches it from the lookup, which runs to its end and is discarded.
    boost::asio::awaitable<orv_kestro_runtime_api::client::dns::DnsResult> resolve_dns(
        std::string_view name) const override;

private:
    Lookup lookup_;
};

/// getaddrinfo for (name, port 0), stream sockets, any family.
std::expected<std::vector<boost::asio::ip::address>, orv_kestro_types::BoxError> system_lookup(
    const std::string& name);

}  // namespace orv_kestro_runtime::client::dns
