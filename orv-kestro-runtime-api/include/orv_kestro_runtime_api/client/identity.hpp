// Identity: what an identity resolver hands to the signer of a request. It holds resolved data of any
// type (credentials, an access token, a metadata session token), an optional expiration the identity
// cache uses to decide when to resolve again, and typed extras that travel with it to later steps.
// An identity is immutable once built; copies share data and property values.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::identity {

using SystemTime = std::chrono::system_clock::time_point;

/// The account the resolved credentials belong to.
struct AccountId {
    std::string value;
    friend bool operator==(const AccountId&, const AccountId&) = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("AccountId").field("inner", value).finish();
    }
};

/// The identity builder's error: a required field (always "data") was not set.
class IdentityBuildError final : public orv_kestro_types::ErrorBase<IdentityBuildError> {
public:
    explicit IdentityBuildError(std::string_view missing_field) : field_(missing_field) {}
    std::string_view missing_field() const noexcept { return field_; }
    std::string display() const override {
        return "required field `" + std::string(field_) + "` was not set";
    }
    /// BuildError { kind: MissingRequiredField("data") }
    std::string debug() const override {
        return "BuildError { kind: MissingRequiredField(" + orv_kestro_types::debug::quoted(field_) + ") }";
    }

private:
    std::string_view field_;
};

class IdentityBuilder;

class Identity {
    struct DataBase;

public:
    /// An identity with the given data and expiration and no properties.
    template <class T>
    Identity(T data, std::optional<SystemTime> expiration);

    static IdentityBuilder builder();

    /// The data as a T, or null when it is of another type.
    template <class T>
    const T* data() const noexcept;
    /// The shared data; holders keep it (and, for credentials, their secrets) alive.
    template <class T>
    std::shared_ptr<const T> shared_data() const noexcept;
    orv_kestro_types::TypeId data_type_id() const noexcept;

    std::optional<SystemTime> expiration() const noexcept { return expiration_; }

    /// The property of type T, or null.
    template <class T>
    const T* property() const noexcept {
        auto it = properties_.find(orv_kestro_types::type_id_of<T>());
        return it == properties_.end() ? nullptr : it->second->template downcast_ref<T>();
    }
    std::size_t property_count() const noexcept { return properties_.size(); }

    /// Identity { data: <the data's own form>, expiration: None, property_0: ... }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    friend class IdentityBuilder;
    using Properties =
        std::unordered_map<orv_kestro_types::TypeId,
                           std::shared_ptr<const orv_kestro_types::type_erasure::TypeErasedBox>>;

    struct DataBase {
        virtual ~DataBase() = default;
        virtual orv_kestro_types::TypeId type_id() const noexcept = 0;
        virtual const void* get() const noexcept = 0;
    };
    template <class T>
    struct Data final : DataBase {
        explicit Data(T v) : value(std::move(v)) {}
        orv_kestro_types::TypeId type_id() const noexcept override {
            return orv_kestro_types::type_id_of<T>();
        }
        const void* get() const noexcept override { return &value; }
        T value;
    };
    /// Prints the data; made for the data's concrete type when the data is stored.
    using DebugPrinter = void (*)(const DataBase&, orv_kestro_types::debug::Formatter&);
    template <class T>
    static void print_data(const DataBase& data, orv_kestro_types::debug::Formatter& f) {
        if (data.type_id() != orv_kestro_types::type_id_of<T>()) orv_kestro_types::fatal("type-checked");
        orv_kestro_types::debug::write(f, static_cast<const Data<T>&>(data).value);
    }

    Identity() = default;

    Properties properties_;
    std::shared_ptr<const DataBase> data_;
    DebugPrinter data_debug_ = nullptr;
    std::optional<SystemTime> expiration_;
};

class IdentityBuilder {
public:
    IdentityBuilder() = default;

    /// Stores the data together with its debug printer.
    template <class T>
    IdentityBuilder&& data(T value) && {
        set_data(std::move(value));
        return std::move(*this);
    }
    template <class T>
    void set_data(T value) {
        data_ = std::make_shared<const Identity::Data<T>>(std::move(value));
        data_debug_ = &Identity::print_data<T>;
    }
    IdentityBuilder&& expiration(std::optional<SystemTime> value) && {
        expiration_ = value;
        return std::move(*this);
    }
    void set_expiration(std::optional<SystemTime> value) { expiration_ = value; }
    /// Stores a value under its type, replacing one of the same type.
    template <class T>
    IdentityBuilder&& property(T value) && {
        set_property(std::move(value));
        return std::move(*this);
    }
    template <class T>
    void set_property(T value) {
        properties_.insert_or_assign(
            orv_kestro_types::type_id_of<T>(),
            std::make_shared<const orv_kestro_types::type_erasure::TypeErasedBox>(std::move(value)));
    }

    /// The identity, or MissingRequiredField "data" when no data was set.
    std::expected<Identity, IdentityBuildError> build() &&;

private:
    Identity::Properties properties_;
    std::shared_ptr<const Identity::DataBase> data_;
    Identity::DebugPrinter data_debug_ = nullptr;
    std::optional<SystemTime> expiration_;
};

inline IdentityBuilder Identity::builder() { return IdentityBuilder(); }

template <class T>
Identity::Identity(T data, std::optional<SystemTime> expiration) {
    IdentityBuilder b;
    b.set_data(std::move(data));
    b.set_expiration(expiration);
    *this = *std::move(b).build();
}

template <class T>
const T* Identity::data() const noexcept {
    if (!data_ || data_->type_id() != orv_kestro_types::type_id_of<T>()) return nullptr;
    return static_cast<const T*>(data_->get());
}

template <class T>
std::shared_ptr<const T> Identity::shared_data() const noexcept {
    const T* value = data<T>();
    return value == nullptr ? nullptr : std::shared_ptr<const T>(data_, value);
}

inline orv_kestro_types::TypeId Identity::data_type_id() const noexcept {
    return data_ ? data_->type_id() : nullptr;
}

}  // namespace orv_kestro_runtime_api::client::identity
