// The error convention every SDK package follows: errors are values (std::expected), each error
// type derives from Error, prints its fixed text through display(), exposes its cause through
// source() and can be downcast from a box by its type identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv_kestro_types {

/// Identity of a type: the address of a per-type tag, stable for the whole program.
using TypeId = const void*;

namespace detail {
template <class T>
struct TypeTag {
    static constexpr char tag = 0;
};
}  // namespace detail

template <class T>
constexpr TypeId type_id_of() noexcept {
    return &detail::TypeTag<std::remove_cvref_t<T>>::tag;
}

class Error {
public:
    virtual ~Error() = default;
    /// The kind's fixed text.
    virtual std::string display() const = 0;
    /// The debug form; the display text unless a type says otherwise.
    virtual std::string debug() const { return display(); }
    /// The next error in the chain of causes, or null.
    virtual const Error* source() const noexcept { return nullptr; }
    virtual TypeId type_id() const noexcept = 0;

    template <class T>
    bool is() const noexcept {
        return type_id() == type_id_of<T>();
    }
    template <class T>
    const T* downcast() const noexcept {
        return is<T>() ? static_cast<const T*>(this) : nullptr;
    }
    template <class T>
    T* downcast() noexcept {
        return is<T>() ? static_cast<T*>(this) : nullptr;
    }
};

/// CRTP helper that supplies type_id() for a concrete error type.
template <class Derived, class Base = Error>
class ErrorBase : public Base {
public:
    using Base::Base;
    TypeId type_id() const noexcept override { return type_id_of<Derived>(); }
};

using BoxError = std::unique_ptr<Error>;

/// Moves a boxed error out as its concrete type, or gives the box back when it holds another type.
template <class T>
std::unique_ptr<T> downcast_box(BoxError& box) noexcept {
    if (box && box->is<T>()) return std::unique_ptr<T>(static_cast<T*>(box.release()));
    return nullptr;
}

/// An error that is only a text (for causes that have no type of their own).
class MessageError final : public ErrorBase<MessageError> {
public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    std::string display() const override { return message_; }

private:
    std::string message_;
};

inline BoxError box_message(std::string message) {
    return std::make_unique<MessageError>(std::move(message));
}

/// "outer: cause: cause of cause" - the display texts of an error and its causes.
std::string display_chain(const Error& error);

/// Ends the process after printing the message: used only for broken internal invariants.
[[noreturn]] void fatal(std::string_view message);

}  // namespace orv_kestro_types
