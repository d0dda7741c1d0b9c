/*
 * Feeds the portal's host constants into the shared endpoint rules and serves the partition table
 * from one process-wide cell. The rules take their partitions as an argument and do not touch the
 * cell themselves.
 */
#include "orv_sdk_sso/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_sso::config::endpoint {
namespace {

namespace endpoint_lib = orv_sdk_keyvorav2::endpoint_lib;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::endpoint::Endpoint;

endpoint_lib::PartitionTableCell& sso_partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

// The label starts the host name: region us-north-1 gives "portal.sso.us-north-1" followed by the
// partition's domain.
constexpr tmpl::ServiceHosts kSsoHosts{
    .label = "portal.sso", .gov_partition = kGovPartition, .gov_fips_domain = kPrimaryServiceDomain};

}  // namespace

std::expected<Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    return tmpl::standard_endpoint_rules(params, diagnostics, partitions, kSsoHosts);
}

endpoint_lib::PartitionTable load_partitions() { return sso_partition_cell().get(); }

}  // namespace orv_sdk_sso::config::endpoint
