// Running a service's endpoint rules over its once-loaded partition table, the same for every
// service client: a table that could not be loaded fails every resolution with the load error as
// cause; a failing rule becomes a ResolveEndpointError with the lookup's diagnostic as cause.
#pragma once

#include <expected>
#include <string>

#include "orv_kestro_http/endpoint.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// `rules(params, diagnostics, resolver)` gives the endpoint or the failing rule's message.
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
    return std::move(*resolved);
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

}  // namespace orv_sdk_keyvorav2::client_template
