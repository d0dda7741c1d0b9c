// ErrorMetadata: the code, message and extra values of a modelled service error; SerializationError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::error_metadata {

// Carries what a service error reports and, separately, the failure of serializing a request.
// ErrorMetadata has no public setters: ErrorMetadataBuilder fills the instance it holds, and
// build() moves that instance out. SerializationError comes from one of two factories, and whether
// it holds a cause decides its kind. Both derive from ErrorBase, which gives them the type
// identity that downcasts compare.
class ErrorMetadataBuilder;

class ErrorMetadata final : public ErrorBase<ErrorMetadata> {
public:
    using Extras = std::vector<std::pair<std::string_view, std::string>>;

    ErrorMetadata() = default;
    static ErrorMetadataBuilder builder();

    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    /// The value of an extra, or nothing.
    std::optional<std::string_view> extra(std::string_view key) const noexcept;
    const std::optional<Extras>& extras() const noexcept { return extras_; }

    /// The record `Error { code: "..", message: "..", <key>: ".." }` of the parts present.
    std::string display() const override;
    std::string debug() const override;

    // Extras compare in order, so the same pairs added in a different order are unequal, and
    // absent extras differ from an empty list.
    friend bool operator==(const ErrorMetadata& a, const ErrorMetadata& b) {
        return a.code_ == b.code_ && a.message_ == b.message_ && a.extras_ == b.extras_;
    }

private:
    friend class ErrorMetadataBuilder;
    std::optional<std::string> code_;
    std::optional<std::string> message_;
    // Keys are views, so the text behind them must outlive this object and its copies; the values
    // are owned.
    std::optional<Extras> extras_;  // insertion order; a key appears once
};

class ErrorMetadataBuilder {
public:
    ErrorMetadataBuilder& code(std::string code) &;
    // Inside this overload `*this` is an lvalue, so the call picks the `&` overload instead of
    // recursing.
    ErrorMetadataBuilder&& code(std::string code) && { return std::move(this->code(std::move(code))); }
    ErrorMetadataBuilder& message(std::string message) &;
    ErrorMetadataBuilder&& message(std::string message) && {
        return std::move(this->message(std::move(message)));
    }
    /// Adds an extra; a later value for the same key replaces the earlier one.
    ErrorMetadataBuilder& custom(std::string_view key, std::string value) &;
    ErrorMetadataBuilder&& custom(std::string_view key, std::string value) && {
        return std::move(this->custom(key, std::move(value)));
    }
    // Callable only on an rvalue, so a named builder needs std::move; its parts are moved out and
    // it should not be built from again.
    ErrorMetadata build() && { return std::move(meta_); }

private:
    ErrorMetadata meta_;
};

}  // namespace orv_kestro_types::error_metadata

namespace orv_kestro_types::serialization_error {

/// The request serializer's failure.
class SerializationError final : public ErrorBase<SerializationError> {
public:
    enum class Kind : std::uint8_t { CannotSerializeUnknownVariant, DateTimeFormatError };

    // The name is kept as a view, so its text must outlive the error.
    static SerializationError unknown_variant(std::string_view union_name) {
        return SerializationError(union_name, std::nullopt);
    }
    static SerializationError date_time_format_error(date_time::DateTimeFormatError cause) {
        return SerializationError({}, std::move(cause));
    }

    // Derived from the cause instead of stored, so kind() and source() cannot disagree.
    Kind kind() const noexcept {
        return cause_ ? Kind::DateTimeFormatError : Kind::CannotSerializeUnknownVariant;
    }
    std::string display() const override;
    std::string debug() const override;
    // Points into this error's own optional, so it is valid only while this object lives and is
    // not assigned to.
    const Error* source() const noexcept override { return cause_ ? &*cause_ : nullptr; }

private:
    SerializationError(std::string_view union_name, std::optional<date_time::DateTimeFormatError> cause)
        : union_(union_name), cause_(std::move(cause)) {}
    std::string_view union_;
    std::optional<date_time::DateTimeFormatError> cause_;
};

}  // namespace orv_kestro_types::serialization_error

namespace orv_kestro_types {
using error_metadata::ErrorMetadata;
using serialization_error::SerializationError;
}  // namespace orv_kestro_types
