// Move-only holders for values and errors whose concrete type only their producer and final consumer
// know: operation inputs and outputs, configuration-bag entries, identity data, service errors.
// Each holder owns its value, knows the value's type identity and carries a per-type static table
// (debug printer, optional clone) chosen when the holder was made.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::type_erasure {

namespace detail {

struct HolderBase {
    virtual ~HolderBase() = default;
    /// The identity the held value reports of itself.
    virtual TypeId type_id() const noexcept = 0;
};

template <class T>
struct Holder final : HolderBase {
    template <class... A>
    explicit Holder(A&&... args) : value(std::forward<A>(args)...) {}
    TypeId type_id() const noexcept override { return type_id_of<T>(); }
    T value;
};

/// Opens a holder as the type its function was made for; a mismatch means a holder was given
/// functions of another type, which no constructor does.
template <class T>
const T& open(const HolderBase& holder, const char* invariant) {
    if (holder.type_id() != type_id_of<T>()) fatal(invariant);
    return static_cast<const Holder<T>&>(holder).value;
}

}  // namespace detail

class TypeErasedBox;

template <class T>
// The box itself is excluded first: asking whether it is move-constructible would consult this
// constraint again through the converting constructor.
concept Boxable = !std::same_as<T, TypeErasedBox> && std::is_object_v<T> && !std::is_const_v<T> &&
                  std::move_constructible<T> && debug::Debuggable<T>;

class TypeErasedBox {
public:
    /// A holder with a debug printer for T and no clone function.
    template <Boxable T>
    explicit TypeErasedBox(T value)
        : value_(std::make_unique<detail::Holder<T>>(std::move(value))), table_(&kTable<T, false>) {}

    /// A holder whose clone function copies the value (so `try_clone` works).
    template <Boxable T>
    requires std::copy_constructible<T>
    static TypeErasedBox new_with_clone(T value) {
        TypeErasedBox box(std::move(value));
        box.table_ = &kTable<T, true>;
        return box;
    }

    TypeErasedBox(TypeErasedBox&&) noexcept = default;
    TypeErasedBox& operator=(TypeErasedBox&&) noexcept = default;
    TypeErasedBox(const TypeErasedBox&) = delete;
    TypeErasedBox& operator=(const TypeErasedBox&) = delete;

    /// A copy through the clone function, or nothing when the holder was made without one.
    std::optional<TypeErasedBox> try_clone() const {
        if (table_->clone == nullptr) return std::nullopt;
        return table_->clone(*value_);
    }
    bool is_cloneable() const noexcept { return table_->clone != nullptr; }

    /// The identity of the held value's type.
    TypeId type_id() const noexcept { return value_ ? value_->type_id() : nullptr; }

    template <class T>
    bool is() const noexcept {
        return value_ && value_->type_id() == type_id_of<T>();
    }
    template <class T>
    const T* downcast_ref() const noexcept {
        return is<T>() ? &static_cast<const detail::Holder<T>&>(*value_).value : nullptr;
    }
    template <class T>
    T* downcast_mut() noexcept {
        return is<T>() ? &static_cast<detail::Holder<T>&>(*value_).value : nullptr;
    }
    /// The value as a T, or this same holder back (unchanged, still cloneable) on a type mismatch.
    template <class T>
    std::expected<T, TypeErasedBox> downcast() && {
        if (!is<T>()) return std::unexpected(std::move(*this));
        T out = std::move(static_cast<detail::Holder<T>&>(*value_).value);
        value_.reset();
        return out;
    }

    /// "TypeErasedBox[Clone]:" or "TypeErasedBox[!Clone]:" then the value's own debug form.
    void debug_fmt(debug::Formatter& f) const {
        f.write_str(table_->clone ? "TypeErasedBox[Clone]:" : "TypeErasedBox[!Clone]:");
        table_->debug(*value_, f);
    }

private:
    struct Table {
        void (*debug)(const detail::HolderBase&, debug::Formatter&);
        TypeErasedBox (*clone)(const detail::HolderBase&);
    };

    template <class T>
    static void debug_value(const detail::HolderBase& holder, debug::Formatter& f) {
        debug::write(f, detail::open<T>(holder, "type-checked"));
    }
    template <class T>
    static TypeErasedBox clone_value(const detail::HolderBase& holder) {
        return new_with_clone(T(detail::open<T>(holder, "typechecked")));
    }
    template <class T, bool Clone>
    static constexpr Table make_table() {
        if constexpr (Clone) {
            return Table{&debug_value<T>, &clone_value<T>};
        } else {
            return Table{&debug_value<T>, nullptr};
        }
    }
    template <class T, bool Clone>
    static constexpr Table kTable = make_table<T, Clone>();

    std::unique_ptr<detail::HolderBase> value_;
    const Table* table_;
};

/// An owned error of any error type. As an error it shows the held error's display text and the
/// held error's cause (not the held error itself); its debug form is "TypeErasedError:" and the
/// held error's debug form.
class TypeErasedError final : public ErrorBase<TypeErasedError> {
public:
    template <class E>
    requires(!std::same_as<E, TypeErasedError>) &&
        std::derived_from<E, Error>&& std::move_constructible<E> explicit TypeErasedError(E error)
        : value_(std::make_unique<detail::Holder<E>>(std::move(error))),
    table_(&kTable<E>) {}

    TypeErasedError(TypeErasedError&&) noexcept = default;
    TypeErasedError& operator=(TypeErasedError&&) noexcept = default;

    std::string display() const override { return as_error().display(); }
    std::string debug() const override { return "TypeErasedError:" + as_error().debug(); }
    const Error* source() const noexcept override { return as_error().source(); }

    /// The held error, viewed through the common error interface.
    const Error& as_error() const { return table_->as_error(*value_); }
    /// The identity of the held error's type.
    TypeId held_type_id() const noexcept { return value_ ? value_->type_id() : nullptr; }

    template <class T>
    bool holds() const noexcept {
        return value_ && value_->type_id() == type_id_of<T>();
    }
    template <class T>
    const T* downcast_ref() const noexcept {
        return holds<T>() ? &static_cast<const detail::Holder<T>&>(*value_).value : nullptr;
    }
    template <class T>
    T* downcast_mut() noexcept {
        return holds<T>() ? &static_cast<detail::Holder<T>&>(*value_).value : nullptr;
    }
    template <class T>
    std::expected<T, TypeErasedError> downcast() && {
        if (!holds<T>()) return std::unexpected(std::move(*this));
        T out = std::move(static_cast<detail::Holder<T>&>(*value_).value);
        value_.reset();
        return out;
    }

private:
    struct Table {
        const Error& (*as_error)(const detail::HolderBase&);
    };
    template <class E>
    static const Error& view(const detail::HolderBase& holder) {
        return detail::open<E>(holder, "typechecked");
    }
    template <class E>
    static constexpr Table kTable{&view<E>};

    std::unique_ptr<detail::HolderBase> value_;
    const Table* table_;
};

}  // namespace orv_kestro_types::type_erasure
