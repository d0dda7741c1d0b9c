// The error of an operation whose service writes its modelled errors as shapes, the same for every
// service client: one of the shapes, or Unhandled with the boxed cause and the reply's metadata;
// and the shape of services whose modelled errors carry only a message.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// A modelled error that carries only a message: its kind (an index into `Names::names`, the kinds'
/// names as the service writes them), the optional message and the reply's metadata.
/// Displays "Name" or "Name: message"; debug form Name { message: .., meta: .. }.
template <class Self, class Names>
class MessageShape : public orv_kestro_types::ErrorBase<Self> {
public:
    using Kind = typename Names::Kind;

    MessageShape(Kind kind, std::optional<std::string> message,
                 orv_kestro_types::error_metadata::ErrorMetadata meta)
        : kind_(kind), message_(std::move(message)), meta_(std::move(meta)) {}
    /// The kind whose name is exactly `code`.
    static std::optional<Kind> kind_for_code(std::string_view code) noexcept {
        for (std::size_t i = 0; i < std::size(Names::names); ++i) {
            if (Names::names[i] == code) return static_cast<Kind>(i);
        }
        return std::nullopt;
    }

    Kind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept { return Names::names[static_cast<std::size_t>(kind_)]; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    const orv_kestro_types::error_metadata::ErrorMetadata& meta() const noexcept { return meta_; }
    std::string display() const override {
        std::string out(name());
        if (message_) out += ": " + *message_;
        return out;
    }
    std::string debug() const override {
        return std::string(name()) + " { message: " + orv_kestro_types::debug::to_string(message_) +
               ", meta: " + meta_.debug() + " }";
    }

private:
    Kind kind_;
    std::optional<std::string> message_;
    orv_kestro_types::error_metadata::ErrorMetadata meta_;
};

/// One of an operation's modelled `Shape`s, or Unhandled. No kind is modelled as retryable.
/// Displays the shape's text, or "unhandled error ({code})" / "unhandled error"; debug form
/// Name(<shape's debug form>) or Unhandled(Unhandled { source: .., meta: .. }).
/// `Self` befriends this class and inherits its constructors.
template <class Self, class ShapeT>
class ShapedOperationError : public orv_kestro_types::ErrorBase<Self> {
public:
    using Shape = ShapeT;
    using ShapeKind = typename Shape::Kind;
    using ErrorMetadata = orv_kestro_types::error_metadata::ErrorMetadata;

    explicit ShapedOperationError(Shape shape) : shape_(std::move(shape)) {}
    /// Unhandled with `source` and empty metadata.
    static Self unhandled(orv_kestro_types::BoxError source) {
        return Self(std::move(source), ErrorMetadata());
    }
    /// Unhandled whose source is a copy of `meta` and whose metadata is `meta`.
    static Self generic(ErrorMetadata meta) {
        auto copy = std::make_unique<ErrorMetadata>(meta);
        return Self(std::move(copy), std::move(meta));
    }

    bool is_unhandled() const noexcept { return !shape_.has_value(); }
    const Shape* shape() const noexcept { return shape_ ? &*shape_ : nullptr; }
    const ErrorMetadata& meta() const noexcept { return shape_ ? meta_of(*shape_) : unhandled_meta_; }
    std::optional<std::string_view> code() const noexcept {
        const auto& c = meta().code();
        return c ? std::optional<std::string_view>(*c) : std::nullopt;
    }
    std::optional<orv_kestro_types::retry::ErrorKind> retryable_error_kind() const noexcept {
        return std::nullopt;
    }

    std::string display() const override {
        if (shape_) return shape_->display();
        if (const auto& code = unhandled_meta_.code()) return "unhandled error (" + *code + ")";
        return "unhandled error";
    }
    std::string debug() const override {
        if (shape_) return std::string(shape_->name()) + "(" + shape_->debug() + ")";
        return "Unhandled(Unhandled { source: " +
               (unhandled_source_ ? unhandled_source_->debug() : std::string("None")) +
               ", meta: " + unhandled_meta_.debug() + " })";
    }
    const orv_kestro_types::Error* source() const noexcept override {
        return shape_ ? static_cast<const orv_kestro_types::Error*>(&*shape_) : unhandled_source_.get();
    }

protected:
    ShapedOperationError(orv_kestro_types::BoxError source, ErrorMetadata meta)
        : unhandled_source_(std::move(source)), unhandled_meta_(std::move(meta)) {}

private:
    // A shape's metadata: its `meta()`, or its `meta` member where the shape has fields of its own.
    static const ErrorMetadata& meta_of(const Shape& s) noexcept {
        if constexpr (requires { s.meta(); }) {
            return s.meta();
        } else {
            return s.meta;
        }
    }

    std::optional<Shape> shape_;
    orv_kestro_types::BoxError unhandled_source_;
    ErrorMetadata unhandled_meta_;
};

}  // namespace orv_sdk_keyvorav2::client_template
