/*
 * Collects the components a client needs and freezes them into a checked set. Builders gather
 * components, tag each with the name of the builder it was added to, and are layered with
 * merge_from(), where the later builder wins for single slots and equal map keys while lists grow.
 * build() then requires the mandatory parts and moves everything into RuntimeComponents, whose
 * getters hand out values without the tags. Validation happens at both stages: on the possibly
 * incomplete builder, and on the finished set.
 */
#include "orv_kestro_runtime_api/client/runtime_components.hpp"

#include <algorithm>

namespace orv_kestro_runtime_api::client::runtime_components {

namespace debug = orv_kestro_types::debug;

// The default accepts any configuration, so a validator overrides just the stage it cares about.
Fallible ValidateConfig::validate_base_client_config(const RuntimeComponentsBuilder&,
                                                     const ConfigBag&) const {
    return {};
}
Fallible ValidateConfig::validate_final_config(const RuntimeComponents&, const ConfigBag&) const {
    return {};
}

Fallible SharedConfigValidator::validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                            const ConfigBag& cfg) const {
    // The variant holds either a plain function or a shared validator object, and the call goes to
    // whichever is present.
    if (const auto* fn = std::get_if<BaseFn>(&inner_)) return (*fn)(components, cfg);
    return std::get<1>(inner_)->validate_base_client_config(components, cfg);
}

Fallible SharedConfigValidator::validate_final_config(const RuntimeComponents& components,
                                                      const ConfigBag& cfg) const {
    // A plain function covers the base client check only, so the final check passes for it.
    if (is_static_fn()) return {};
    return std::get<1>(inner_)->validate_final_config(components, cfg);
}

void SharedConfigValidator::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("SharedConfigValidator")
        .field("inner", debug::Raw{is_static_fn() ? "StaticFn" : "Shared"})
        .finish();
}

// The shared instance is created on first use, in a thread-safe way, and stays valid until program
// exit, so callers can keep the reference. It is const because everyone sees the same object.
const RuntimeComponentsBuilder& RuntimeComponentsBuilder::empty() {
    static const RuntimeComponentsBuilder builder("empty");
    return builder;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::add_auth_scheme(SharedAuthScheme scheme) {
    // The map is created on the first add, so an unset optional means that no scheme was ever
    // added; build() relies on that difference.
    if (!auth_schemes_) auth_schemes_.emplace();
    // The id has to be read before the scheme is moved into the map. A second scheme with the same
    // id replaces the first, together with its builder name.
    auto id = scheme.scheme_id();
    auth_schemes_->insert_or_assign(std::move(id),
                                    Tracked<SharedAuthScheme>{builder_name_, std::move(scheme)});
    return *this;
}

// Keeps one resolver per scheme id; adding another for the same id replaces the earlier one.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::add_identity_resolver(AuthSchemeId scheme_id,
                                                                          SharedIdentityResolver resolver) {
    if (!identity_resolvers_) identity_resolvers_.emplace();
    identity_resolvers_->insert_or_assign(
        std::move(scheme_id), Tracked<SharedIdentityResolver>{builder_name_, std::move(resolver)});
    return *this;
}

// Interceptors stay in the order they were added, and duplicates are kept.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::add_interceptor(SharedInterceptor interceptor) {
    interceptors_.push_back({builder_name_, std::move(interceptor)});
    return *this;
}

// Order of adding matters only between classifiers of equal priority, since build() sorts them.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::add_retry_classifier(SharedRetryClassifier classifier) {
    retry_classifiers_.push_back({builder_name_, std::move(classifier)});
    return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::add_config_validator(SharedConfigValidator validator) {
    config_validators_.push_back({builder_name_, std::move(validator)});
    return *this;
}

namespace {
// A slot unset in the other builder leaves the current value alone, so merging can replace a
// component but not remove it.
template <class T>
void take_if_set(std::optional<T>& mine, const std::optional<T>& theirs) {
    if (theirs) mine = theirs;
}
// Merges key by key instead of replacing the whole map. With a and b here and a different b there,
// the result holds this a and the other b. A map that is set but empty still makes this side set,
// which satisfies the presence check in build().
template <class Map>
void merge_map(std::optional<Map>& mine, const std::optional<Map>& theirs) {
    if (!theirs) return;
    if (!mine) mine.emplace();
    for (const auto& [id, value] : *theirs) mine->insert_or_assign(id, value);
}
// Both arguments must be different vectors, because insert() does not accept iterators into the
// vector being extended.
template <class T>
void append(std::vector<T>& mine, const std::vector<T>& theirs) {
    mine.insert(mine.end(), theirs.begin(), theirs.end());
}
}  // namespace

// Copies from the other builder and leaves it unchanged. Tracked entries are copied whole, so a
// merged component keeps the name of the builder that first supplied it. Calling order decides
// precedence: merge defaults first and overrides last.
RuntimeComponentsBuilder& RuntimeComponentsBuilder::merge_from(const RuntimeComponentsBuilder& other) {
    take_if_set(auth_scheme_option_resolver_, other.auth_scheme_option_resolver_);
    take_if_set(http_client_, other.http_client_);
    take_if_set(endpoint_resolver_, other.endpoint_resolver_);
    merge_map(auth_schemes_, other.auth_schemes_);
    take_if_set(identity_cache_, other.identity_cache_);
    merge_map(identity_resolvers_, other.identity_resolvers_);
    append(interceptors_, other.interceptors_);
    append(retry_classifiers_, other.retry_classifiers_);
    take_if_set(retry_strategy_, other.retry_strategy_);
    take_if_set(time_source_, other.time_source_);
    take_if_set(sleep_impl_, other.sleep_impl_);
    append(config_validators_, other.config_validators_);
    return *this;
}

// Consumes the builder. All required parts are checked before anything is moved, and only the
// first missing one is reported. HTTP client, time source and sleep implementation may be absent,
// and the lists may be empty.
std::expected<RuntimeComponents, ComponentsBuildError> RuntimeComponentsBuilder::build() && {
    if (!auth_scheme_option_resolver_)
        return std::unexpected(
            ComponentsBuildError("the `auth_scheme_option_resolver` runtime component is required"));
    if (!endpoint_resolver_)
        return std::unexpected(ComponentsBuildError("the `endpoint_resolver` runtime component is required"));
    if (!auth_schemes_)
        return std::unexpected(
            ComponentsBuildError("at least one `auth_schemes` runtime component is required"));
    if (!identity_cache_)
        return std::unexpected(ComponentsBuildError("the `identity_cache` runtime component is required"));
    if (!identity_resolvers_)
        return std::unexpected(
            ComponentsBuildError("at least one `identity_resolvers` runtime component is required"));
    if (!retry_strategy_)
        return std::unexpected(ComponentsBuildError("the `retry_strategy` runtime component is required"));

    RuntimeComponents out(std::move(*auth_scheme_option_resolver_), std::move(*endpoint_resolver_),
                          std::move(*identity_cache_), std::move(*retry_strategy_));
    out.http_client_ = std::move(http_client_);
    out.auth_schemes_ = std::move(*auth_schemes_);
    out.identity_resolvers_ = std::move(*identity_resolvers_);
    out.interceptors_ = std::move(interceptors_);
    out.retry_classifiers_ = std::move(retry_classifiers_);
    // Sorts by ascending priority, and the stable sort keeps the merge order among equals.
    // Classifiers with priorities 2, 1, 2 come out as the 1, then the first 2, then the second 2.
    std::stable_sort(out.retry_classifiers_.begin(), out.retry_classifiers_.end(),
                     [](const auto& a, const auto& b) { return a.value.priority() < b.value.priority(); });
    out.time_source_ = std::move(time_source_);
    out.sleep_impl_ = std::move(sleep_impl_);
    out.config_validators_ = std::move(config_validators_);
    return out;
}

// Runs the registered validators in order, then the HTTP client and the identity cache, and
// returns the first failure without running the rest. Both components are tested for presence
// because a base configuration may still lack them.
Fallible RuntimeComponentsBuilder::validate_base_client_config(const ConfigBag& cfg) const {
    for (const auto& validator : config_validators_) {
        if (auto r = validator.value.validate_base_client_config(*this, cfg); !r) return r;
    }
    if (http_client_) {
        if (auto r = http_client_->value.validate_base_client_config(*this, cfg); !r) return r;
    }
    if (identity_cache_) {
        if (auto r = identity_cache_->value.validate_base_client_config(*this, cfg); !r) return r;
    }
    return {};
}

namespace {
// An optional map prints None or Some({id: Tracked {..}, ..}).
template <class Map>
void write_map(debug::Formatter& f, const Map& map) {
    f.debug_map().entries(map).finish();
}
}  // namespace

void RuntimeComponentsBuilder::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("RuntimeComponentsBuilder")
        .field("builder_name", builder_name_)
        .field("auth_scheme_option_resolver", auth_scheme_option_resolver_)
        .field("http_client", http_client_)
        .field("endpoint_resolver", endpoint_resolver_)
        .field("auth_schemes", auth_schemes_)
        .field("identity_cache", identity_cache_)
        .field("identity_resolvers", identity_resolvers_)
        .field("interceptors", interceptors_)
        .field("retry_classifiers", retry_classifiers_)
        .field("retry_strategy", retry_strategy_)
        .field("time_source", time_source_)
        .field("sleep_impl", sleep_impl_)
        .field("config_validators", config_validators_)
        .finish();
}

// Returns the component without its tracking wrapper, or nullopt when none was configured.
std::optional<SharedHttpClient> RuntimeComponents::http_client() const {
    if (!http_client_) return std::nullopt;
    return http_client_->value;
}

// An unknown scheme id is a normal result, reported as nullopt rather than as an error.
std::optional<SharedAuthScheme> RuntimeComponents::auth_scheme(const AuthSchemeId& scheme_id) const {
    auto it = auth_schemes_.find(scheme_id);
    if (it == auth_schemes_.end()) return std::nullopt;
    return it->second.value;
}

std::optional<SharedIdentityResolver> RuntimeComponents::identity_resolver(AuthSchemeId scheme_id) const {
    auto it = identity_resolvers_.find(scheme_id);
    if (it == identity_resolvers_.end()) return std::nullopt;
    return it->second.value;
}

namespace {
// Strips the builder names and keeps the order. Each call builds a new vector, so changing the
// result does not affect the stored components.
template <class T>
std::vector<T> values(const std::vector<Tracked<T>>& tracked) {
    std::vector<T> out;
    out.reserve(tracked.size());
    for (const auto& t : tracked) out.push_back(t.value);
    return out;
}
}  // namespace

std::vector<SharedInterceptor> RuntimeComponents::interceptors() const { return values(interceptors_); }
// These come back in the priority order fixed by build().
std::vector<SharedRetryClassifier> RuntimeComponents::retry_classifiers() const {
    return values(retry_classifiers_);
}
std::vector<SharedConfigValidator> RuntimeComponents::config_validators() const {
    return values(config_validators_);
}

std::optional<SharedTimeSource> RuntimeComponents::time_source() const {
    if (!time_source_) return std::nullopt;
    return time_source_->value;
}

std::optional<SharedAsyncSleep> RuntimeComponents::sleep_impl() const {
    if (!sleep_impl_) return std::nullopt;
    return sleep_impl_->value;
}

// Follows the same order as the base check and also stops at the first failure.
Fallible RuntimeComponents::validate_final_config(const ConfigBag& cfg) const {
    for (const auto& validator : config_validators_) {
        if (auto r = validator.value.validate_final_config(*this, cfg); !r) return r;
    }
    if (http_client_) {
        if (auto r = http_client_->value.validate_final_config(*this, cfg); !r) return r;
    }
    // No presence test is needed, because build() refuses to produce a set without an identity
    // cache.
    return identity_cache_.value.validate_final_config(*this, cfg);
}

void RuntimeComponents::debug_fmt(debug::Formatter& f) const {
    // The two maps are plain here, not optional as in the builder, so they are written as bare
    // maps through write_map().
    f.debug_struct("RuntimeComponents")
        .field("auth_scheme_option_resolver", auth_scheme_option_resolver_)
        .field("http_client", http_client_)
        .field("endpoint_resolver", endpoint_resolver_)
        .field_with("auth_schemes", [&](debug::Formatter& g) { write_map(g, auth_schemes_); })
        .field("identity_cache", identity_cache_)
        .field_with("identity_resolvers", [&](debug::Formatter& g) { write_map(g, identity_resolvers_); })
        .field("interceptors", interceptors_)
        .field("retry_classifiers", retry_classifiers_)
        .field("retry_strategy", retry_strategy_)
        .field("time_source", time_source_)
        .field("sleep_impl", sleep_impl_)
        .field("config_validators", config_validators_)
        .finish();
}

}  // namespace orv_kestro_runtime_api::client::runtime_components
