/*
 * Turns a failed DescribeClusters reply into a typed error by passing headers and body to the
 * shared JSON error reader; the status code is accepted to fit the callback but not used.
 */
#include "orv_sdk_keyvorav2/operation/describe_clusters_error.hpp"

#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {

DescribeClustersError read_describe_clusters_error(std::uint16_t,
                                                   const orv_kestro_runtime_api::http::Headers& headers,
                                                   std::string_view body) {
    return client_template::read_message_shape_error<DescribeClustersError>(headers, body);
}

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
