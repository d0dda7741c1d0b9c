// The DescribeClusters operation's error: one of the service's five modelled errors, each with its
// message and the reply's error metadata, or Unhandled for everything else.
#pragma once

#include <optional>
#include <string>

#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {

using orv_kestro_types::BoxError;
using orv_kestro_types::error_metadata::ErrorMetadata;

/// One of the service's modelled errors: its name, optional message and the reply's metadata.
/// Displays "Name" or "Name: message".
class ServiceErrorShape final : public orv_kestro_types::ErrorBase<ServiceErrorShape> {
public:
    enum class Kind {
        KeyvoraAccessDeniedException,
        KeyvoraInternalFailureException,
        KeyvoraInvalidRequestException,
        KeyvoraServiceException,
        KeyvoraTagException,
    };
    ServiceErrorShape(Kind kind, std::optional<std::string> message, ErrorMetadata meta)
        : kind_(kind), message_(std::move(message)), meta_(std::move(meta)) {}
    Kind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept;
    const std::optional<std::string>& message() const noexcept { return message_; }
    const ErrorMetadata& meta() const noexcept { return meta_; }
    std::string display() const override;
    /// Name { message: .., meta: .. }
    std::string debug() const override;

private:
    Kind kind_;
    std::optional<std::string> message_;
    ErrorMetadata meta_;
};

class DescribeClustersError final : public orv_kestro_types::ErrorBase<DescribeClustersError> {
public:
    using ShapeKind = ServiceErrorShape::Kind;

    explicit DescribeClustersError(ServiceErrorShape shape) : shape_(std::move(shape)) {}
    /// Unhandled with `source` and empty metadata.
    static DescribeClustersError unhandled(BoxError source);
    /// Unhandled whose source is a copy of `meta` and whose metadata is `meta`.
    static DescribeClustersError generic(ErrorMetadata meta);

    bool is_unhandled() const noexcept { return !shape_.has_value(); }
    const ServiceErrorShape* shape() const noexcept { return shape_ ? &*shape_ : nullptr; }
    const ErrorMetadata& meta() const noexcept { return shape_ ? shape_->meta() : unhandled_meta_; }
    std::optional<std::string_view> code() const noexcept {
        const auto& c = meta().code();
        return c ? std::optional<std::string_view>(*c) : std::nullopt;
    }
    /// No error of this operation is modelled as retryable.
    std::optional<orv_kestro_types::retry::ErrorKind> retryable_error_kind() const noexcept {
        return std::nullopt;
    }

    /// The shape's display, or "unhandled error ({code})" / "unhandled error".
    std::string display() const override;
    /// Variant(..) / Unhandled(Unhandled { source: .., meta: .. })
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override {
        return shape_ ? static_cast<const orv_kestro_types::Error*>(&*shape_) : unhandled_source_.get();
    }

private:
    DescribeClustersError(BoxError source, ErrorMetadata meta)
        : unhandled_source_(std::move(source)), unhandled_meta_(std::move(meta)) {}
    std::optional<ServiceErrorShape> shape_;
    BoxError unhandled_source_;
    ErrorMetadata unhandled_meta_;
};

/// The error of a reply whose status is not a success; never fails.
DescribeClustersError read_describe_clusters_error(std::uint16_t status,
                                                   const orv_kestro_runtime_api::http::Headers& headers,
                                                   std::string_view body);

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
