// One random id per operation (a version-4 UUID), sent on every attempt in "vlr-sdk-invocation-id".
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"

namespace orv_runtime::invocation_id {

namespace api = orv_kestro_runtime_api;

/// The id's header value (a bag value of the operation).
struct InvocationId {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    api::http::HeaderValue value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("InvocationId").field(value).finish();
    }
};

class InvocationIdGenerator {
public:
    virtual ~InvocationIdGenerator() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// An id, nothing (no id for this operation), or an error.
    virtual std::expected<std::optional<InvocationId>, orv_kestro_types::BoxError> generate() const = 0;
};

/// A generator in the bag, used instead of the interceptor's own.
class SharedInvocationIdGenerator final : public InvocationIdGenerator {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    explicit SharedInvocationIdGenerator(std::shared_ptr<const InvocationIdGenerator> inner)
        : inner_(std::move(inner)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedInvocationIdGenerator").field(*inner_).finish();
    }
    std::expected<std::optional<InvocationId>, orv_kestro_types::BoxError> generate() const override {
        return inner_->generate();
    }

private:
    std::shared_ptr<const InvocationIdGenerator> inner_;
};

/// Draws the ids from its own small generator (seeded from the thread's), behind a lock.
/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share the
/// generator's state under a mutex: operations on several threads never draw the same id twice
/// from one state.
class DefaultInvocationIdGenerator final : public InvocationIdGenerator {
public:
    DefaultInvocationIdGenerator();
    /// A generator with a fixed state, for tests.
    static DefaultInvocationIdGenerator with_seed(std::uint64_t seed);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::expected<std::optional<InvocationId>, orv_kestro_types::BoxError> generate() const override;
    /// The id itself.
    InvocationId next() const;

private:
    struct State {
        std::mutex mutex;
        orv_kestro_runtime::fast_rand::Rng rng;
        explicit State(orv_kestro_runtime::fast_rand::Rng r) : rng(r) {}
    };
    explicit DefaultInvocationIdGenerator(std::uint64_t seed);
    std::shared_ptr<State> state_;
};

class InvocationIdInterceptor final : public api::client::interceptors::Intercept {
public:
    InvocationIdInterceptor() = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("InvocationIdInterceptor").field("default", default_).finish();
    }
    std::string_view name() const override { return "InvocationIdInterceptor"; }
    api::client::Fallible modify_before_retry_loop(
        api::client::interceptors::BeforeTransmitViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;
    api::client::Fallible modify_before_transmit(
        api::client::interceptors::BeforeTransmitViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;

private:
    DefaultInvocationIdGenerator default_;
};

}  // namespace orv_runtime::invocation_id
