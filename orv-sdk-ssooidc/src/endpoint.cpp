#include "orv_sdk_ssooidc/config/endpoint.hpp"

#include "orv_kestro_http/endpoint.hpp"

namespace orv_sdk_ssooidc::config::endpoint {
namespace {

namespace endpoint_lib = orv_sdk_keyvorav2::endpoint_lib;
using orv_kestro_types::endpoint::Endpoint;

endpoint_lib::PartitionTableCell& ssooidc_partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

Endpoint oidc_endpoint(std::string url) { return Endpoint::builder().url(std::move(url)).build(); }

}  // namespace

void Params::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Params")
        .field("region", region)
        .field("use_dual_stack", use_dual_stack)
        .field("use_fips", use_fips)
        .field("endpoint", endpoint)
        .finish();
}

std::expected<Params, InvalidParams> ParamsBuilder::build() const {
    if (region_) {
        endpoint_lib::EndpointDiagnostics ignored;
        if (!endpoint_lib::is_valid_host_label(*region_, true, ignored))
            return std::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
    return Params{region_, use_dual_stack_.value_or(false), use_fips_.value_or(false), endpoint_};
}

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
        return oidc_endpoint(*params.endpoint);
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
        return oidc_endpoint("https://oidc-fips." + region + "." +
                             std::string(partition->dual_stack_dns_suffix));
    }
    if (fips) {
        if (!partition->supports_fips)
            return R(std::unexpect, "FIPS is enabled but this partition does not support FIPS");
        if (partition->name == kGovPartition)
            return oidc_endpoint("https://oidc." + region + "." + std::string(kGovFipsDomain));
        return oidc_endpoint("https://oidc-fips." + region + "." + std::string(partition->dns_suffix));
    }
    if (dual) {
        if (!partition->supports_dual_stack)
            return R(std::unexpect, "DualStack is enabled but this partition does not support DualStack");
        return oidc_endpoint("https://oidc." + region + "." + std::string(partition->dual_stack_dns_suffix));
    }
    return oidc_endpoint("https://oidc." + region + "." + std::string(partition->dns_suffix));
}

DefaultResolver::DefaultResolver() : partitions_(load_partitions()) {}

std::expected<Endpoint, BoxError> DefaultResolver::resolve_endpoint(const Params& params) const {
    using orv_kestro_http::endpoint::ResolveEndpointError;
    if (!partitions_) {
        // Without a table nothing resolves: a broken replacement file is reported on every call.
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError(partitions_.error().display())
                .with_source(orv_kestro_types::box_message(partitions_.error().cause()))));
    }
    endpoint_lib::EndpointDiagnostics diagnostics;
    auto resolved = resolve_endpoint_rules(params, diagnostics, *partitions_);
    if (!resolved) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            ResolveEndpointError(std::move(resolved.error())).with_source(diagnostics.take_source())));
    }
    return std::move(*resolved);
}

void DefaultResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    auto s = f.debug_struct("DefaultResolver");
    if (partitions_) {
        s.field("partition_resolver", *partitions_);
    } else {
        s.field("partition_resolver", partitions_.error().display());
    }
    s.finish();
}

endpoint_lib::PartitionTable load_partitions() { return ssooidc_partition_cell().get(); }

}  // namespace orv_sdk_ssooidc::config::endpoint
