/*
 * Resolves this service's endpoints by handing the shared standard rules the host names used here,
 * and gives out the partition table held in a single process-wide cell.
 */
#include "orv_sdk_ssooidc/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_ssooidc::config::endpoint {
namespace {

namespace endpoint_lib = orv_sdk_keyvorav2::endpoint_lib;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::endpoint::Endpoint;

// The static cell is built on the first call, which C++ makes thread-safe, and later calls return
// the same object.
endpoint_lib::PartitionTableCell& ssooidc_partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

constexpr tmpl::ServiceHosts kOidcHosts{
    .label = "oidc", .gov_partition = kGovPartition, .gov_fips_domain = kGovFipsDomain};

}  // namespace

std::expected<Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    return tmpl::standard_endpoint_rules(params, diagnostics, partitions, kOidcHosts);
}

endpoint_lib::PartitionTable load_partitions() { return ssooidc_partition_cell().get(); }

}  // namespace orv_sdk_ssooidc::config::endpoint
