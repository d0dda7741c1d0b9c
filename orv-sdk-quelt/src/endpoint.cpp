/*
 * Turns a region, three flags and an optional custom endpoint into the endpoint for a Quelt
 * request. ParamsBuilder::build checks the region and fills in defaults; resolve_endpoint_rules
 * then hands the parameters to the shared standard rules, together with Quelt's host names and a
 * callback that knows the global endpoint. Partition data is read through a single cell shared by
 * the whole process.
 */
#include "orv_sdk_quelt/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_quelt::config::endpoint {
namespace {

namespace endpoint_lib = orv_sdk_keyvorav2::endpoint_lib;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::endpoint::Endpoint;

// A function-local static is built on first use, and the language makes that first use safe across
// threads.
endpoint_lib::PartitionTableCell& quelt_partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

constexpr tmpl::ServiceHosts kQueltHosts{
    .label = "quelt", .gov_partition = kGovPartition, .gov_fips_domain = kGovFipsDomain};

}  // namespace

void Params::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Params")
        .field("region", region)
        .field("use_dual_stack", use_dual_stack)
        .field("use_fips", use_fips)
        .field("endpoint", endpoint)
        .field("use_global_endpoint", use_global_endpoint)
        .finish();
}

// A region is checked only when set, and the diagnostics are dropped because InvalidParams carries
// the message. With only a region given, the three flags become false and the endpoint stays
// unset.
std::expected<Params, InvalidParams> ParamsBuilder::build() const {
    if (region_) {
        endpoint_lib::EndpointDiagnostics ignored;
        if (!endpoint_lib::is_valid_host_label(*region_, true, ignored))
            return std::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
    return Params{region_, use_dual_stack_.value_or(false), use_fips_.value_or(false), endpoint_,
                  use_global_endpoint_.value_or(false)};
}

std::expected<Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    // "orv-global" answers the plain case with the global endpoint, signed for its own region.
    auto global = [](std::string_view region,
                     const endpoint_lib::ResolvedPartition&) -> std::optional<Endpoint> {
        // An empty result means there is no global answer, for example for "eu-west-1".
        if (region != "orv-global") return std::nullopt;
        using orv_kestro_types::document::Document;
        Document::Object scheme{{"name", Document(std::string("sigv4"))},
                                {"signingName", Document(std::string("quelt"))},
                                {"signingRegion", Document(std::string(kGlobalSigningRegion))}};
        return Endpoint::builder()
            .url(std::string(kGlobalEndpoint))
            .property("authSchemes", Document(Document::Array{Document(std::move(scheme))}))
            .build();
    };
    return tmpl::standard_endpoint_rules(params, diagnostics, partitions, kQueltHosts, global);
}

endpoint_lib::PartitionTable load_partitions() { return quelt_partition_cell().get(); }

}  // namespace orv_sdk_quelt::config::endpoint
