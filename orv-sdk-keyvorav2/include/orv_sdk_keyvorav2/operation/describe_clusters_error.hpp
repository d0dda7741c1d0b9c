// The DescribeClusters operation's error: one of the service's five modelled errors, each with its
// message and the reply's error metadata, or Unhandled for everything else.
#pragma once

#include <optional>
#include <string>

#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"
#include "orv_sdk_keyvorav2/client_template/operation_error.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {

using orv_kestro_types::BoxError;
using orv_kestro_types::error_metadata::ErrorMetadata;

/// The names of the service's modelled errors, as the service writes them.
struct ServiceErrorNames {
    enum class Kind {
        KeyvoraAccessDeniedException,
        KeyvoraInternalFailureException,
        KeyvoraInvalidRequestException,
        KeyvoraServiceException,
        KeyvoraTagException,
    };
    static constexpr std::string_view names[] = {
        "KeyvoraAccessDeniedException",
        "KeyvoraInternalFailureException",
        "KeyvoraInvalidRequestException",
        "KeyvoraServiceException",
        "KeyvoraTagException",
    };
};

/// One of the service's modelled errors: its name, optional message and the reply's metadata.
/// Displays "Name" or "Name: message".
class ServiceErrorShape final : public client_template::MessageShape<ServiceErrorShape, ServiceErrorNames> {
public:
    using MessageShape::MessageShape;
};

/// One of the five shapes, or Unhandled: "unhandled error ({code})" / "unhandled error".
class DescribeClustersError final
    : public client_template::ShapedOperationError<DescribeClustersError, ServiceErrorShape> {
    friend class client_template::ShapedOperationError<DescribeClustersError, ServiceErrorShape>;

public:
    using ShapedOperationError::ShapedOperationError;
};

/// The error of a reply whose status is not a success; never fails.
DescribeClustersError read_describe_clusters_error(std::uint16_t status,
                                                   const orv_kestro_runtime_api::http::Headers& headers,
                                                   std::string_view body);

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
