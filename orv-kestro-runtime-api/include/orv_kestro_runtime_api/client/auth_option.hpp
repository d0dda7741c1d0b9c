// Auth scheme options: one candidate scheme of the ordered list an option resolver hands out,
// with optional scheme-specific properties, and the type-erased parameters the resolver is asked
// with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::auth {

/// The option builder's error: a required field (always "auth_scheme_id") was not set.
class AuthSchemeOptionBuilderError final : public orv_kestro_types::ErrorBase<AuthSchemeOptionBuilderError> {
public:
    explicit AuthSchemeOptionBuilderError(std::string_view field) : field_(field) {}
    std::string display() const override { return "`" + std::string(field_) + "` is required"; }
    /// AuthSchemeOptionBuilderError { kind: MissingRequiredField("auth_scheme_id") }
    std::string debug() const override {
        return "AuthSchemeOptionBuilderError { kind: MissingRequiredField(" +
               orv_kestro_types::debug::quoted(field_) + ") }";
    }
    std::string_view missing_field() const noexcept { return field_; }

private:
    std::string_view field_;
};

class AuthSchemeOptionBuilder;

class AuthSchemeOption {
public:
    /// An option for the identifier, without properties.
    explicit AuthSchemeOption(AuthSchemeId scheme_id) : scheme_id_(std::move(scheme_id)) {}
    static AuthSchemeOptionBuilder builder();

    const AuthSchemeId& scheme_id() const noexcept { return scheme_id_; }
    const std::optional<orv_kestro_types::config_bag::FrozenLayer>& properties() const noexcept {
        return properties_;
    }

    /// AuthSchemeOption { scheme_id: AuthSchemeId { .. }, properties: None }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("AuthSchemeOption")
            .field("scheme_id", scheme_id_)
            .field("properties", properties_)
            .finish();
    }

private:
    friend class AuthSchemeOptionBuilder;
    AuthSchemeId scheme_id_;
    std::optional<orv_kestro_types::config_bag::FrozenLayer> properties_;
};

class AuthSchemeOptionBuilder {
public:
    AuthSchemeOptionBuilder& scheme_id(std::optional<AuthSchemeId> id) {
        scheme_id_ = std::move(id);
        return *this;
    }
    AuthSchemeOptionBuilder& properties(std::optional<orv_kestro_types::config_bag::FrozenLayer> properties) {
        properties_ = std::move(properties);
        return *this;
    }
    std::expected<AuthSchemeOption, AuthSchemeOptionBuilderError> build() && {
        if (!scheme_id_) return std::unexpected(AuthSchemeOptionBuilderError("auth_scheme_id"));
        AuthSchemeOption option(std::move(*scheme_id_));
        option.properties_ = std::move(properties_);
        return option;
    }

private:
    std::optional<AuthSchemeId> scheme_id_;
    std::optional<orv_kestro_types::config_bag::FrozenLayer> properties_;
};

inline AuthSchemeOptionBuilder AuthSchemeOption::builder() { return {}; }

/// One option per identifier, in the same order, each without properties.
inline std::vector<AuthSchemeOption> build_auth_scheme_options(const std::vector<AuthSchemeId>& ids) {
    std::vector<AuthSchemeOption> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(id);
    return out;
}

/// The service's own parameter record for its option resolver, type-erased; stored in the bag.
/// Prints AuthSchemeOptionResolverParams(TypeErasedBox[..]:..).
class AuthSchemeOptionResolverParams {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    template <orv_kestro_types::type_erasure::Boxable T>
    explicit AuthSchemeOptionResolverParams(T params) : inner_(std::move(params)) {}

    template <class T>
    const T* get() const noexcept {
        return inner_.downcast_ref<T>();
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("AuthSchemeOptionResolverParams").field(inner_).finish();
    }

private:
    orv_kestro_types::type_erasure::TypeErasedBox inner_;
};

}  // namespace orv_kestro_runtime_api::client::auth
