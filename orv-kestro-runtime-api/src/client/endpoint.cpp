/*
 * Supplies the debug form of the endpoint parameters and the default finalize_params, which
 * succeeds and leaves the parameters as they are.
 */
#include "orv_kestro_runtime_api/client/endpoint.hpp"

namespace orv_kestro_runtime_api::client::endpoint {

void EndpointResolverParams::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("EndpointResolverParams")
        .field("inner", inner_)
        .field_with("property",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        auto list = g.debug_list();
                        // Prints the property values only, as a list; the ids they are stored
                        // under do not appear.
                        for (const auto& [id, box] : properties_) list.entry(box);
                        list.finish();
                    })
        .finish();
}

Fallible ResolveEndpoint::finalize_params(EndpointResolverParams&) const { return {}; }

}  // namespace orv_kestro_runtime_api::client::endpoint
