// A copyable, type-keyed holder for the typed extras that travel with one copy of credentials.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orv_kestro_types/error.hpp"

namespace orv_credential_types::detail {

/// Debug form of a list: "[a, b]", each element through its own debug().
template <class T>
std::string debug(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug(items[i]);
    }
    return out + "]";
}

// Holds one value of a type known only at run time, by pointing to a Holder<T> through the Concept
// interface. The methods dereference value_ without a check, so they need a box filled by make()
// or clone(), not one that was moved from.
class PropertyBox {
public:
    template <class T>
    static PropertyBox make(T value) {
        // T must be copyable even if the box is never cloned, because the virtual
        // Holder<T>::clone() is compiled along with the holder.
        PropertyBox box;
        box.value_ = std::make_unique<Holder<T>>(std::move(value));
        return box;
    }

    PropertyBox clone() const {
        PropertyBox box;
        box.value_ = value_->clone();
        return box;
    }
    orv_kestro_types::TypeId type_id() const noexcept { return value_->type_id(); }
    std::string debug() const { return value_->debug(); }

    template <class T>
    T* downcast_mut() noexcept {
        // The ids must match before the static_cast, which checks nothing itself. The match is
        // exact: asking for a base class of the stored type yields null.
        return value_->type_id() == orv_kestro_types::type_id_of<T>() ? &static_cast<Holder<T>*>(value_.get())->value : nullptr;
    }
    template <class T>
    const T* downcast_ref() const noexcept {
        return value_->type_id() == orv_kestro_types::type_id_of<T>() ? &static_cast<const Holder<T>*>(value_.get())->value : nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::unique_ptr<Concept> clone() const = 0;
        virtual std::string debug() const = 0;
        virtual orv_kestro_types::TypeId type_id() const noexcept = 0;
    };
    template <class T>
    struct Holder final : Concept {
        explicit Holder(T v) : value(std::move(v)) {}
        std::unique_ptr<Concept> clone() const override { return std::make_unique<Holder>(value); }
        // The member debug() would hide the free functions; the using-declaration brings them back
        // and keeps argument-dependent lookup working for T's own namespace.
        std::string debug() const override {
            using orv_credential_types::detail::debug;
            return debug(value);
        }
        orv_kestro_types::TypeId type_id() const noexcept override { return orv_kestro_types::type_id_of<T>(); }
        T value;
    };
    // Makes the box move-only, so copies have to go through clone().
    std::unique_ptr<Concept> value_;
};

}  // namespace orv_credential_types::detail
