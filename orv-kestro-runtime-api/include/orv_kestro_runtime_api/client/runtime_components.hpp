// Runtime components: the interface objects one operation runs with, assembled in a builder per
// plugin, merged in plugin order and built (with checks) once per operation run. Every component
// remembers the name of the builder that set it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime_api::client::runtime_components {

using auth::AuthSchemeId;
using auth::SharedAuthScheme;
using auth::SharedAuthSchemeOptionResolver;
using endpoint::SharedEndpointResolver;
using http_client::SharedHttpClient;
using identity::SharedIdentityCache;
using identity::SharedIdentityResolver;
using interceptors::SharedInterceptor;
using orv_kestro_async::sleep::SharedAsyncSleep;
using orv_kestro_async::time::SharedTimeSource;
using retries::SharedRetryClassifier;
using retries::SharedRetryStrategy;

/// A component with the name of the builder that set it. Prints Tracked { _origin: "x", value: .. }.
template <class T>
struct Tracked {
    std::string_view origin;
    T value;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Tracked").field("_origin", origin).field("value", value).finish();
    }
};

/// The error of `build`: a static message. Displays the message; debug form BuildError("...").
class ComponentsBuildError final : public orv_kestro_types::ErrorBase<ComponentsBuildError> {
public:
    explicit ComponentsBuildError(std::string_view message) : message_(message) {}
    std::string display() const override { return std::string(message_); }
    std::string debug() const override {
        return "BuildError(" + orv_kestro_types::debug::quoted(message_) + ")";
    }
    std::string_view message() const noexcept { return message_; }

private:
    std::string_view message_;
};

/// A configuration validator object: a base check when a client is built and a final check per
/// operation; each succeeds unless overridden.
class ValidateConfig {
public:
    virtual ~ValidateConfig() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual Fallible validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                 const ConfigBag& cfg) const;
    virtual Fallible validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const;
};

/// A plain function run as the base check only (`StaticFn`), or a shared ValidateConfig object
/// (`Shared`). Prints SharedConfigValidator { inner: StaticFn } or { inner: Shared }.
class SharedConfigValidator {
public:
    using BaseFn = Fallible (*)(const RuntimeComponentsBuilder& components, const ConfigBag& cfg);

    static SharedConfigValidator base_client_config_fn(BaseFn fn) { return SharedConfigValidator(fn); }
    explicit SharedConfigValidator(std::shared_ptr<const ValidateConfig> validator)
        : inner_(std::move(validator)) {}
    template <class T>
    requires std::derived_from<T, ValidateConfig>
    explicit SharedConfigValidator(T validator)
        : inner_(std::shared_ptr<const ValidateConfig>(std::make_shared<const T>(std::move(validator)))) {}

    bool is_static_fn() const noexcept { return inner_.index() == 0; }
    Fallible validate_base_client_config(const RuntimeComponentsBuilder& components,
                                         const ConfigBag& cfg) const;
    /// A StaticFn validator has no final check: success.
    Fallible validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    explicit SharedConfigValidator(BaseFn fn) : inner_(fn) {}
    std::variant<BaseFn, std::shared_ptr<const ValidateConfig>> inner_;
};

class RuntimeComponentsBuilder {
public:
    /// `name` must be static text: it is kept as the origin of every component set here.
    explicit RuntimeComponentsBuilder(std::string_view name) : builder_name_(name) {}

    /// The shared empty builder named "empty" that plugins without components hand out.
    static const RuntimeComponentsBuilder& empty();

    std::string_view builder_name() const noexcept { return builder_name_; }

    // Single components: a handle sets (origin: this builder), nothing clears.
    RuntimeComponentsBuilder& set_auth_scheme_option_resolver(
        std::optional<SharedAuthSchemeOptionResolver> v) {
        return set(auth_scheme_option_resolver_, std::move(v));
    }
    RuntimeComponentsBuilder& set_http_client(std::optional<SharedHttpClient> v) {
        return set(http_client_, std::move(v));
    }
    RuntimeComponentsBuilder& set_endpoint_resolver(std::optional<SharedEndpointResolver> v) {
        return set(endpoint_resolver_, std::move(v));
    }
    RuntimeComponentsBuilder& set_identity_cache(std::optional<SharedIdentityCache> v) {
        return set(identity_cache_, std::move(v));
    }
    RuntimeComponentsBuilder& set_retry_strategy(std::optional<SharedRetryStrategy> v) {
        return set(retry_strategy_, std::move(v));
    }
    RuntimeComponentsBuilder& set_time_source(std::optional<SharedTimeSource> v) {
        return set(time_source_, std::move(v));
    }
    RuntimeComponentsBuilder& set_sleep_impl(std::optional<SharedAsyncSleep> v) {
        return set(sleep_impl_, std::move(v));
    }

    RuntimeComponentsBuilder&& with_auth_scheme_option_resolver(
        std::optional<SharedAuthSchemeOptionResolver> v) && {
        return std::move(set_auth_scheme_option_resolver(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_http_client(std::optional<SharedHttpClient> v) && {
        return std::move(set_http_client(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_endpoint_resolver(std::optional<SharedEndpointResolver> v) && {
        return std::move(set_endpoint_resolver(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_identity_cache(std::optional<SharedIdentityCache> v) && {
        return std::move(set_identity_cache(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_retry_strategy(std::optional<SharedRetryStrategy> v) && {
        return std::move(set_retry_strategy(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_time_source(std::optional<SharedTimeSource> v) && {
        return std::move(set_time_source(std::move(v)));
    }
    RuntimeComponentsBuilder&& with_sleep_impl(std::optional<SharedAsyncSleep> v) && {
        return std::move(set_sleep_impl(std::move(v)));
    }

    /// Keyed by the scheme's own id; replaces a scheme with that id.
    RuntimeComponentsBuilder& add_auth_scheme(SharedAuthScheme scheme);
    /// Replaces an earlier resolver for the id.
    RuntimeComponentsBuilder& add_identity_resolver(AuthSchemeId scheme_id, SharedIdentityResolver resolver);
    RuntimeComponentsBuilder& add_interceptor(SharedInterceptor interceptor);
    RuntimeComponentsBuilder& add_retry_classifier(SharedRetryClassifier classifier);
    RuntimeComponentsBuilder& add_config_validator(SharedConfigValidator validator);

    RuntimeComponentsBuilder&& with_auth_scheme(SharedAuthScheme scheme) && {
        return std::move(add_auth_scheme(std::move(scheme)));
    }
    RuntimeComponentsBuilder&& with_identity_resolver(AuthSchemeId id, SharedIdentityResolver r) && {
        return std::move(add_identity_resolver(std::move(id), std::move(r)));
    }
    RuntimeComponentsBuilder&& with_interceptor(SharedInterceptor i) && {
        return std::move(add_interceptor(std::move(i)));
    }
    RuntimeComponentsBuilder&& with_retry_classifier(SharedRetryClassifier c) && {
        return std::move(add_retry_classifier(std::move(c)));
    }
    RuntimeComponentsBuilder&& with_config_validator(SharedConfigValidator v) && {
        return std::move(add_config_validator(std::move(v)));
    }

    // Read access.
    const std::optional<Tracked<SharedAuthSchemeOptionResolver>>& auth_scheme_option_resolver()
        const noexcept {
        return auth_scheme_option_resolver_;
    }
    const std::optional<Tracked<SharedHttpClient>>& http_client() const noexcept { return http_client_; }
    const std::optional<Tracked<SharedEndpointResolver>>& endpoint_resolver() const noexcept {
        return endpoint_resolver_;
    }
    const std::optional<std::unordered_map<AuthSchemeId, Tracked<SharedAuthScheme>>>& auth_schemes()
        const noexcept {
        return auth_schemes_;
    }
    const std::optional<Tracked<SharedIdentityCache>>& identity_cache() const noexcept {
        return identity_cache_;
    }
    const std::optional<std::unordered_map<AuthSchemeId, Tracked<SharedIdentityResolver>>>&
    identity_resolvers() const noexcept {
        return identity_resolvers_;
    }
    const std::vector<Tracked<SharedInterceptor>>& interceptors() const noexcept { return interceptors_; }
    const std::vector<Tracked<SharedRetryClassifier>>& retry_classifiers() const noexcept {
        return retry_classifiers_;
    }
    const std::optional<Tracked<SharedRetryStrategy>>& retry_strategy() const noexcept {
        return retry_strategy_;
    }
    const std::optional<Tracked<SharedTimeSource>>& time_source() const noexcept { return time_source_; }
    const std::optional<Tracked<SharedAsyncSleep>>& sleep_impl() const noexcept { return sleep_impl_; }
    const std::vector<Tracked<SharedConfigValidator>>& config_validators() const noexcept {
        return config_validators_;
    }

    /// Adds other's components: its single components replace these (keeping other's origin), its
    /// map entries replace entries of equal id, its list entries are appended. The name stays.
    RuntimeComponentsBuilder& merge_from(const RuntimeComponentsBuilder& other);
    RuntimeComponentsBuilder&& merged_with(const RuntimeComponentsBuilder& other) && {
        return std::move(merge_from(other));
    }

    /// Checks the required components (first missing one reported) and sorts the retry
    /// classifiers by priority.
    std::expected<RuntimeComponents, ComponentsBuildError> build() &&;

    /// Configuration validators in order (StaticFn and Shared), then the HTTP client's and the
    /// identity cache's base checks; the first failure is returned.
    Fallible validate_base_client_config(const ConfigBag& cfg) const;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    template <class T>
    RuntimeComponentsBuilder& set(std::optional<Tracked<T>>& field, std::optional<T> value) {
        if (value) {
            field = Tracked<T>{builder_name_, std::move(*value)};
        } else {
            field.reset();
        }
        return *this;
    }

    std::string_view builder_name_;
    std::optional<Tracked<SharedAuthSchemeOptionResolver>> auth_scheme_option_resolver_;
    std::optional<Tracked<SharedHttpClient>> http_client_;
    std::optional<Tracked<SharedEndpointResolver>> endpoint_resolver_;
    std::optional<std::unordered_map<AuthSchemeId, Tracked<SharedAuthScheme>>> auth_schemes_;
    std::optional<Tracked<SharedIdentityCache>> identity_cache_;
    std::optional<std::unordered_map<AuthSchemeId, Tracked<SharedIdentityResolver>>> identity_resolvers_;
    std::vector<Tracked<SharedInterceptor>> interceptors_;
    std::vector<Tracked<SharedRetryClassifier>> retry_classifiers_;
    std::optional<Tracked<SharedRetryStrategy>> retry_strategy_;
    std::optional<Tracked<SharedTimeSource>> time_source_;
    std::optional<Tracked<SharedAsyncSleep>> sleep_impl_;
    std::vector<Tracked<SharedConfigValidator>> config_validators_;
};

class RuntimeComponents {
public:
    SharedAuthSchemeOptionResolver auth_scheme_option_resolver() const {
        return auth_scheme_option_resolver_.value;
    }
    std::optional<SharedHttpClient> http_client() const;
    SharedEndpointResolver endpoint_resolver() const { return endpoint_resolver_.value; }
    std::optional<SharedAuthScheme> auth_scheme(const AuthSchemeId& scheme_id) const;
    SharedIdentityCache identity_cache() const { return identity_cache_.value; }
    std::optional<SharedIdentityResolver> identity_resolver(AuthSchemeId scheme_id) const;
    /// In registration order.
    std::vector<SharedInterceptor> interceptors() const;
    /// In priority order (lower values first).
    std::vector<SharedRetryClassifier> retry_classifiers() const;
    SharedRetryStrategy retry_strategy() const { return retry_strategy_.value; }
    std::optional<SharedTimeSource> time_source() const;
    std::optional<SharedAsyncSleep> sleep_impl() const;
    std::vector<SharedConfigValidator> config_validators() const;

    /// Shared validators' final checks in order (StaticFn ones skipped), then the HTTP client's
    /// final check when there is one, then the identity cache's; the first failure is returned.
    Fallible validate_final_config(const ConfigBag& cfg) const;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    friend class RuntimeComponentsBuilder;
    RuntimeComponents(Tracked<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver,
                      Tracked<SharedEndpointResolver> endpoint_resolver,
                      Tracked<SharedIdentityCache> identity_cache,
                      Tracked<SharedRetryStrategy> retry_strategy)
        : auth_scheme_option_resolver_(std::move(auth_scheme_option_resolver)),
          endpoint_resolver_(std::move(endpoint_resolver)),
          identity_cache_(std::move(identity_cache)),
          retry_strategy_(std::move(retry_strategy)) {}

    Tracked<SharedAuthSchemeOptionResolver> auth_scheme_option_resolver_;
    std::optional<Tracked<SharedHttpClient>> http_client_;
    Tracked<SharedEndpointResolver> endpoint_resolver_;
    std::unordered_map<AuthSchemeId, Tracked<SharedAuthScheme>> auth_schemes_;
    Tracked<SharedIdentityCache> identity_cache_;
    std::unordered_map<AuthSchemeId, Tracked<SharedIdentityResolver>> identity_resolvers_;
    std::vector<Tracked<SharedInterceptor>> interceptors_;
    std::vector<Tracked<SharedRetryClassifier>> retry_classifiers_;
    Tracked<SharedRetryStrategy> retry_strategy_;
    std::optional<Tracked<SharedTimeSource>> time_source_;
    std::optional<Tracked<SharedAsyncSleep>> sleep_impl_;
    std::vector<Tracked<SharedConfigValidator>> config_validators_;
};

}  // namespace orv_kestro_runtime_api::client::runtime_components
