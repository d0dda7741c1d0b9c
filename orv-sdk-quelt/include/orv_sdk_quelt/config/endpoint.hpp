// The token service's endpoint parameters and rules: a custom endpoint, FIPS and dual-stack hosts,
// the government partition's FIPS domain and the global endpoint of "orv-global".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

namespace orv_sdk_quelt::config::endpoint {

using orv_kestro_types::BoxError;
/// The builder's error (only "region" / "must be a valid host label"): the service-client one.
using orv_sdk_keyvorav2::config::endpoint::InvalidParams;

inline constexpr std::string_view kEndpointLogTarget = "orv_sdk_quelt::endpoint_lib";
/// The global endpoint and its signing region (the main partition's implicit global region).
inline constexpr std::string_view kGlobalEndpoint = "https://quelt.orvcloud.example";
inline constexpr std::string_view kGlobalSigningRegion = "us-north-1";
/// The government partition's FIPS hosts live under its own DNS suffix, without "-fips".
inline constexpr std::string_view kGovPartition = "orv-us-gov";
inline constexpr std::string_view kGovFipsDomain = "orvcloud.example";

/// Params { region: .., use_dual_stack: .., use_fips: .., endpoint: .., use_global_endpoint: .. }
struct Params {
    std::optional<std::string> region;
    bool use_dual_stack = false;
    bool use_fips = false;
    std::optional<std::string> endpoint;
    bool use_global_endpoint = false;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

class ParamsBuilder {
public:
    ParamsBuilder& region(std::optional<std::string> v) {
        region_ = std::move(v);
        return *this;
    }
    ParamsBuilder& use_dual_stack(std::optional<bool> v) {
        use_dual_stack_ = v;
        return *this;
    }
    ParamsBuilder& use_fips(std::optional<bool> v) {
        use_fips_ = v;
        return *this;
    }
    ParamsBuilder& endpoint(std::optional<std::string> v) {
        endpoint_ = std::move(v);
        return *this;
    }
    ParamsBuilder& use_global_endpoint(std::optional<bool> v) {
        use_global_endpoint_ = v;
        return *this;
    }
    /// Flags default to false; a set region must be a valid host label (dots allowed).
    std::expected<Params, InvalidParams> build() const;

private:
    std::optional<std::string> region_;
    std::optional<bool> use_dual_stack_;
    std::optional<bool> use_fips_;
    std::optional<std::string> endpoint_;
    std::optional<bool> use_global_endpoint_;
};

/// The rules: the endpoint, or the rule's message (the lookup's diagnostic goes to `diagnostics`).
std::expected<orv_kestro_types::endpoint::Endpoint, std::string> resolve_endpoint_rules(
    const Params& params, orv_sdk_keyvorav2::endpoint_lib::EndpointDiagnostics& diagnostics,
    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver& partitions);

/// The process-wide table of this client, loaded on first use.
orv_sdk_keyvorav2::endpoint_lib::PartitionTable load_partitions();

/// The client's resolver over its own copy of the partition table. A table that could not be loaded
/// fails every resolution with the load error as cause.
using DefaultResolver =
    orv_sdk_keyvorav2::client_template::TableResolver<Params, &resolve_endpoint_rules, &load_partitions>;

}  // namespace orv_sdk_quelt::config::endpoint
