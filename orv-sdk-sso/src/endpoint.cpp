#include "orv_sdk_sso/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_sso::config::endpoint {
namespace {

namespace endpoint_lib = orv_sdk_keyvorav2::endpoint_lib;
using orv_kestro_types::endpoint::Endpoint;

endpoint_lib::PartitionTableCell& sso_partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

Endpoint sso_endpoint_at(std::string url) { return Endpoint::builder().url(std::move(url)).build(); }

}  // namespace

std::expected<Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    using R = std::expected<Endpoint, std::string>;
    const bool fips = params.use_fips;
    const bool dual = params.use_dual_stack;
    if (params.endpoint) {
        if (fips)
            return R(std::unexpect, "Invalid Configuration: FIPS and custom endpoint are not supported");
        if (dual)
            return R(std::unexpect, "Invalid Configuration: Dualstack and custom endpoint are not supported");
        return sso_endpoint_at(*params.endpoint);
    }
    if (!params.region) return R(std::unexpect, "Invalid Configuration: Missing Region");
    const std::string& region = *params.region;
    auto partition = partitions.resolve_partition(region, diagnostics);
    if (!partition) {
        return R(std::unexpect, "No rules matched these parameters. This is a bug. " +
                                    orv_kestro_types::debug::to_string(params));
    }
    if (fips && dual) {
        if (!partition->supports_fips || !partition->supports_dual_stack)
            return R(std::unexpect,
                     "FIPS and DualStack are enabled, but this partition does not support one or both");
        return sso_endpoint_at("https://portal.sso-fips." + region + "." +
                               std::string(partition->dual_stack_dns_suffix));
    }
    if (fips) {
        if (!partition->supports_fips)
            return R(std::unexpect, "FIPS is enabled but this partition does not support FIPS");
        if (partition->name == kGovPartition)
            return sso_endpoint_at("https://portal.sso." + region + "." + std::string(kPrimaryServiceDomain));
        return sso_endpoint_at("https://portal.sso-fips." + region + "." +
                               std::string(partition->dns_suffix));
    }
    if (dual) {
        if (!partition->supports_dual_stack)
            return R(std::unexpect, "DualStack is enabled but this partition does not support DualStack");
        return sso_endpoint_at("https://portal.sso." + region + "." +
                               std::string(partition->dual_stack_dns_suffix));
    }
    return sso_endpoint_at("https://portal.sso." + region + "." + std::string(partition->dns_suffix));
}

DefaultResolver::DefaultResolver() : partitions_(load_partitions()) {}

std::expected<Endpoint, BoxError> DefaultResolver::resolve_endpoint(const Params& params) const {
    return orv_sdk_keyvorav2::client_template::resolve_over_table(
        partitions_, params,
        [](const Params& p, endpoint_lib::EndpointDiagnostics& d, const endpoint_lib::PartitionResolver& r) {
            return orv_sdk_sso::config::endpoint::resolve_endpoint_rules(p, d, r);
        });
}

void DefaultResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    orv_sdk_keyvorav2::client_template::debug_resolver(f, partitions_);
}

endpoint_lib::PartitionTable load_partitions() { return sso_partition_cell().get(); }

}  // namespace orv_sdk_sso::config::endpoint
