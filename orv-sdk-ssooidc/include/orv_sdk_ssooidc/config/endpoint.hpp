// The token service's endpoint parameters and rules: a custom endpoint, FIPS and dual-stack hosts,
// and the government partition's FIPS host under the main domain.
#pragma once

#include <expected>
#include <string>

#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

namespace orv_sdk_ssooidc::config::endpoint {

using orv_kestro_types::BoxError;
/// The four standard parameters, their builder and its error (only "region" / "must be a valid host
/// label") are the service-client template's.
using orv_sdk_keyvorav2::config::endpoint::InvalidParams;
using orv_sdk_keyvorav2::config::endpoint::Params;
using orv_sdk_keyvorav2::config::endpoint::ParamsBuilder;

inline constexpr std::string_view kEndpointLogTarget = "orv_sdk_ssooidc::endpoint_lib";
/// The government partition's FIPS hosts live under the main domain, without "-fips".
inline constexpr std::string_view kGovPartition = "orv-us-gov";
inline constexpr std::string_view kGovFipsDomain = "orvcloud.example";

/// The rules: the endpoint, or the rule's message (the lookup's diagnostic goes to `diagnostics`).
std::expected<orv_kestro_types::endpoint::Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, orv_sdk_keyvorav2::endpoint_lib::EndpointDiagnostics& diagnostics,
    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver& partitions);

/// The process-wide table of this client, loaded on first use under its own once-guard.
orv_sdk_keyvorav2::endpoint_lib::PartitionTable load_partitions();

/// The client's resolver over its own copy of the partition table. A table that could not be loaded
/// fails every resolution with the load error as cause.
using DefaultResolver =
    orv_sdk_keyvorav2::client_template::TableResolver<Params, &resolve_endpoint_rules, &load_partitions>;

}  // namespace orv_sdk_ssooidc::config::endpoint
