// A service's endpoint rules and running them over its once-loaded partition table, the same for
// every service client: the standard rules over the four standard parameters differ only in how
// the service names its hosts; a table that could not be loaded fails every resolution with the
// load error as cause; a failing rule becomes a ResolveEndpointError with the lookup's diagnostic
// as cause.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "orv_kestro_http/endpoint.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// How a service names its hosts.
struct ServiceHosts {
    /// The hosts' first label: "https://{label}.{region}.{dns suffix}", "https://{label}-fips.{..}".
    std::string_view label;
    /// Given with `gov_fips_domain`: the FIPS host of this partition drops "-fips" and lives under
    /// that domain ("https://{label}.{region}.{gov_fips_domain}").
    std::string_view gov_partition = {};
    std::string_view gov_fips_domain = {};
    /// Given: the plain host in the partitions "orv" and "orv-us-gov" is
    /// "https://{label}.{region}{main_dns_suffix}" (the suffix with its leading dot).
    std::string_view main_dns_suffix = {};
};

/// The plain case's hook that adds nothing.
struct NoPlainEndpoint {
    std::optional<orv_kestro_types::endpoint::Endpoint> operator()(
        std::string_view, const endpoint_lib::ResolvedPartition&) const {
        return std::nullopt;
    }
};

/// The rules every service shares. An explicit endpoint wins (neither FIPS nor dual stack may be
/// asked with it); otherwise the region's partition gives the host: FIPS and dual stack each
/// supported or refused with the rule's message, then the plain host, which `plain(region,
/// partition)` may answer first. `Params` has `region`, `use_dual_stack`, `use_fips` and `endpoint`;
/// a region no partition matches prints the parameters' debug form.
template <class Params, class Plain = NoPlainEndpoint>
std::expected<orv_kestro_types::endpoint::Endpoint, std::string> standard_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions, const ServiceHosts& hosts, Plain&& plain = {}) {
    using orv_kestro_types::endpoint::Endpoint;
    using R = std::expected<Endpoint, std::string>;
    auto at = [](std::string url) { return Endpoint::builder().url(std::move(url)).build(); };
    const bool fips = params.use_fips;
    const bool dual = params.use_dual_stack;
    if (params.endpoint) {
        if (fips)
            return R(std::unexpect, "Invalid Configuration: FIPS and custom endpoint are not supported");
        if (dual)
            return R(std::unexpect, "Invalid Configuration: Dualstack and custom endpoint are not supported");
        return at(*params.endpoint);
    }
    if (!params.region) return R(std::unexpect, "Invalid Configuration: Missing Region");
    const std::string& region = *params.region;
    auto partition = partitions.resolve_partition(region, diagnostics);
    if (!partition) {
        return R(std::unexpect, "No rules matched these parameters. This is a bug. " +
                                    orv_kestro_types::debug::to_string(params));
    }
    const std::string prefix = "https://" + std::string(hosts.label);
    if (fips && dual) {
        if (!partition->supports_fips || !partition->supports_dual_stack)
            return R(std::unexpect,
                     "FIPS and DualStack are enabled, but this partition does not support one or both");
        return at(prefix + "-fips." + region + "." + std::string(partition->dual_stack_dns_suffix));
    }
    if (fips) {
        if (!partition->supports_fips)
            return R(std::unexpect, "FIPS is enabled but this partition does not support FIPS");
        if (!hosts.gov_fips_domain.empty() && partition->name == hosts.gov_partition)
            return at(prefix + "." + region + "." + std::string(hosts.gov_fips_domain));
        return at(prefix + "-fips." + region + "." + std::string(partition->dns_suffix));
    }
    if (dual) {
        if (!partition->supports_dual_stack)
            return R(std::unexpect, "DualStack is enabled but this partition does not support DualStack");
        return at(prefix + "." + region + "." + std::string(partition->dual_stack_dns_suffix));
    }
    if (auto special = std::forward<Plain>(plain)(region, *partition)) return std::move(*special);
    if (!hosts.main_dns_suffix.empty() && (partition->name == "orv" || partition->name == "orv-us-gov"))
        return at(prefix + "." + region + std::string(hosts.main_dns_suffix));
    return at(prefix + "." + region + "." + std::string(partition->dns_suffix));
}

/// `rules(params, diagnostics, resolver)` gives the endpoint (or its URL alone) or the failing rule's
/// message.
template <class Params, class Rules>
std::expected<orv_kestro_types::endpoint::Endpoint, orv_kestro_types::BoxError> resolve_over_table(
    const endpoint_lib::PartitionTable& table, const Params& params, Rules&& rules) {
    using orv_kestro_http::endpoint::ResolveEndpointError;
    if (!table) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError(table.error().display())
                .with_source(orv_kestro_types::box_message(table.error().cause()))));
    }
    endpoint_lib::EndpointDiagnostics diagnostics;
    auto resolved = std::forward<Rules>(rules)(params, diagnostics, *table);
    if (!resolved) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError(std::move(resolved.error())).with_source(diagnostics.take_source())));
    }
    if constexpr (std::is_convertible_v<decltype(*resolved), std::string>) {
        return orv_kestro_types::endpoint::Endpoint::builder().url(std::move(*resolved)).build();
    } else {
        return std::move(*resolved);
    }
}

/// DefaultResolver { partition_resolver: .. } (the load error's text for a table not loaded).
inline void debug_resolver(orv_kestro_types::debug::Formatter& f, const endpoint_lib::PartitionTable& table) {
    auto s = f.debug_struct("DefaultResolver");
    if (table) {
        s.field("partition_resolver", *table);
    } else {
        s.field("partition_resolver", table.error().display());
    }
    s.finish();
}

/// A service's resolver over its own copy of the partition table: `Rules(params, diagnostics,
/// resolver)` are its rules, `Load()` gives its process-wide table. A table that could not be loaded
/// fails every resolution with the load error as cause.
template <class Params, auto Rules, auto Load>
class TableResolver {
public:
    TableResolver() : partitions_(Load()) {}  // the client's process-wide table
    explicit TableResolver(endpoint_lib::PartitionTable table) : partitions_(std::move(table)) {}
    std::expected<orv_kestro_types::endpoint::Endpoint, orv_kestro_types::BoxError> resolve_endpoint(
        const Params& params) const {
        return resolve_over_table(partitions_, params, Rules);
    }
    /// DefaultResolver { partition_resolver: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { debug_resolver(f, partitions_); }

private:
    endpoint_lib::PartitionTable partitions_;
};

}  // namespace orv_sdk_keyvorav2::client_template
