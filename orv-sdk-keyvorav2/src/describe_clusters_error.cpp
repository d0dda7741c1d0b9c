#include "orv_sdk_keyvorav2/operation/describe_clusters_error.hpp"

#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {
namespace {

constexpr std::pair<ServiceErrorShape::Kind, std::string_view> kShapeNames[] = {
    {ServiceErrorShape::Kind::KeyvoraAccessDeniedException, "KeyvoraAccessDeniedException"},
    {ServiceErrorShape::Kind::KeyvoraInternalFailureException, "KeyvoraInternalFailureException"},
    {ServiceErrorShape::Kind::KeyvoraInvalidRequestException, "KeyvoraInvalidRequestException"},
    {ServiceErrorShape::Kind::KeyvoraServiceException, "KeyvoraServiceException"},
    {ServiceErrorShape::Kind::KeyvoraTagException, "KeyvoraTagException"},
};

}  // namespace

std::string_view ServiceErrorShape::name() const noexcept {
    return kShapeNames[static_cast<std::size_t>(kind_)].second;
}

std::string ServiceErrorShape::display() const {
    std::string out(name());
    if (message_) out += ": " + *message_;
    return out;
}

std::string ServiceErrorShape::debug() const {
    return std::string(name()) + " { message: " +
           (message_ ? "Some(" + orv_kestro_types::debug::quoted(*message_) + ")" : std::string("None")) +
           ", meta: " + meta_.debug() + " }";
}

DescribeClustersError DescribeClustersError::unhandled(BoxError source) {
    return DescribeClustersError(std::move(source), ErrorMetadata());
}

DescribeClustersError DescribeClustersError::generic(ErrorMetadata meta) {
    auto copy = std::make_unique<ErrorMetadata>(meta);
    return DescribeClustersError(std::move(copy), std::move(meta));
}

std::string DescribeClustersError::display() const {
    if (shape_) return shape_->display();
    if (const auto& code = unhandled_meta_.code()) return "unhandled error (" + *code + ")";
    return "unhandled error";
}

std::string DescribeClustersError::debug() const {
    if (shape_) return std::string(shape_->name()) + "(" + shape_->debug() + ")";
    return "Unhandled(Unhandled { source: " +
           (unhandled_source_ ? unhandled_source_->debug() : std::string("None")) +
           ", meta: " + unhandled_meta_.debug() + " })";
}

DescribeClustersError read_describe_clusters_error(std::uint16_t,
                                                   const orv_kestro_runtime_api::http::Headers& headers,
                                                   std::string_view body) {
    auto builder = client_template::parse_error_metadata(body, headers);
    if (!builder) {
        return DescribeClustersError::unhandled(
            std::make_unique<orv_kestro_json::deserialize::DeserializeError>(std::move(builder.error())));
    }
    if (auto id = orv_types::request_id::request_id_from_headers(headers)) {
        builder->custom("orv_request_id", std::string(*id));
    }
    ErrorMetadata meta = std::move(*builder).build();
    if (!meta.code())
        return DescribeClustersError::unhandled(std::make_unique<ErrorMetadata>(std::move(meta)));
    const std::optional<std::string> fallback_message = meta.message();
    for (const auto& [kind, name] : kShapeNames) {
        if (*meta.code() != name) continue;
        auto message = client_template::read_error_shape_message(body);
        if (!message) {
            return DescribeClustersError::unhandled(
                std::make_unique<orv_kestro_json::deserialize::DeserializeError>(std::move(message.error())));
        }
        if (!*message) *message = fallback_message;
        return DescribeClustersError(ServiceErrorShape(kind, std::move(*message), std::move(meta)));
    }
    return DescribeClustersError::generic(std::move(meta));
}

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
