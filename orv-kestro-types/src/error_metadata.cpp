/*
 * Collects an error's code, message and extra key-value pairs through a builder, and renders them
 * in two forms: a short display that leaves out absent parts, and a debug form that shows them as
 * None. The serialization error has the same two forms, and its text depends on whether an
 * underlying cause is stored.
 */
#include "orv_kestro_types/error_metadata.hpp"

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types {
namespace error_metadata {

ErrorMetadataBuilder ErrorMetadata::builder() { return {}; }

// Scans the pairs in order. The returned view points into this object's own string, so it must not
// outlive the metadata or a change to that value.
std::optional<std::string_view> ErrorMetadata::extra(std::string_view key) const noexcept {
    if (!extras_) return std::nullopt;
    for (const auto& [k, v] : *extras_) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

std::string ErrorMetadata::display() const {
    std::string fields;
    auto add = [&](std::string_view name, const std::string& value) {
        // The empty string doubles as the "first field" test. With code "X" and message "y" the
        // result is Error { code: "X", message: "y" }, and with nothing set it is plain "Error".
        fields += fields.empty() ? " " : ", ";
        fields += std::string(name) + ": " + debug::quoted(value);
    };
    if (code_) add("code", *code_);
    if (message_) add("message", *message_);
    if (extras_) {
        // Extras join the same flat list as code and message, with their keys unquoted, unlike in
        // debug().
        for (const auto& [k, v] : *extras_) add(k, v);
    }
    return fields.empty() ? "Error" : "Error {" + fields + " }";
}

std::string ErrorMetadata::debug() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? "Some(" + debug::quoted(*v) + ")" : "None";
    };
    std::string extras = "None";
    if (extras_) {
        extras = "Some({";
        bool first = true;
        for (const auto& [k, v] : *extras_) {
            extras += (first ? "" : ", ") + debug::quoted(k) + ": " + debug::quoted(v);
            first = false;
        }
        extras += "})";
    }
    return "ErrorMetadata { code: " + opt(code_) + ", message: " + opt(message_) + ", extras: " + extras +
           " }";
}

ErrorMetadataBuilder& ErrorMetadataBuilder::code(std::string code) & {
    meta_.code_ = std::move(code);
    return *this;
}

ErrorMetadataBuilder& ErrorMetadataBuilder::message(std::string message) & {
    meta_.message_ = std::move(message);
    return *this;
}

ErrorMetadataBuilder& ErrorMetadataBuilder::custom(std::string_view key, std::string value) & {
    // The list is created on the first custom entry, so debug() can tell "None" from a list that
    // exists.
    if (!meta_.extras_) meta_.extras_.emplace();
    for (auto& [k, v] : *meta_.extras_) {
        if (k == key) {
            // A repeated key overwrites its value in place, which keeps keys unique and preserves
            // the order of first insertion.
            v = std::move(value);
            return *this;
        }
    }
    meta_.extras_->emplace_back(key, std::move(value));
    return *this;
}

}  // namespace error_metadata

namespace serialization_error {

std::string SerializationError::display() const {
    // A stored cause marks a timestamp failure; union_ is read only when there is none.
    if (cause_) return "failed to serialize timestamp";
    return "Cannot serialize `" + std::string(union_) +
           "::Unknown`. Unknown union variants cannot be serialized. This can occur when round-tripping a "
           "response from the server that was not recognized by the SDK. Consider upgrading to the latest "
           "version of the SDK.";
}

std::string SerializationError::debug() const {
    if (cause_) return "SerializationError { kind: DateTimeFormatError { cause: " + cause_->debug() + " } }";
    return "SerializationError { kind: CannotSerializeUnknownVariant { union: " + debug::quoted(union_) +
           " } }";
}

}  // namespace serialization_error
}  // namespace orv_kestro_types
