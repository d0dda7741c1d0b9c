// Operation metrics: the interceptor that times each operation and attempt, the runtime plugin that
// puts the two histograms into every operation's bag, and the process-wide telemetry provider slot
// (always the no-op provider here, so the durations are measured and discarded).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::client::metrics {

using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_types::config_bag::ConfigBag;
using AttributeValue = std::variant<std::string, std::int64_t>;
using Attributes = std::map<std::string, AttributeValue>;

// Instruments are shared as pointers to const, so `record` is const: an implementation that
// accumulates values needs mutable state, with its own synchronisation if several threads record
// into it.
class Histogram {
public:
    virtual ~Histogram() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual void record(double value, const Attributes* attributes) const = 0;
};
// A total that can only grow, because `add` takes an unsigned amount. A negative argument would
// not subtract: -1 converts to 18446744073709551615.
class MonotonicCounter {
public:
    virtual ~MonotonicCounter() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual void add(std::uint64_t value, const Attributes* attributes) const = 0;
};
// The signed counterpart of `MonotonicCounter`: add(1) when something starts and add(-1) when it
// ends bring the total back to where it was.
class UpDownCounter {
public:
    virtual ~UpDownCounter() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual void add(std::int64_t value, const Attributes* attributes) const = 0;
};

/// What an instrument is built from.
struct InstrumentSpec {
    std::string name;
    // Unset differs from an empty string, so an implementation can tell a missing description or
    // unit from a blank one.
    std::optional<std::string> description;
    std::optional<std::string> units;
};

// Turns an `InstrumentSpec` into instruments. The caller shares ownership of each one, so it can
// keep an instrument and record into it without holding a separate reference to the spec.
class Meter {
public:
    virtual ~Meter() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual std::shared_ptr<const UpDownCounter> create_up_down_counter(const InstrumentSpec& spec) const = 0;
    virtual std::shared_ptr<const MonotonicCounter> create_monotonic_counter(
        const InstrumentSpec& spec) const = 0;
    virtual std::shared_ptr<const Histogram> create_histogram(const InstrumentSpec& spec) const = 0;
};

// The entry point of the chain: a provider gives a meter for a scope, the meter creates
// instruments, and the instruments take the values.
class ProvideMeter {
public:
    virtual ~ProvideMeter() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual std::shared_ptr<const Meter> get_meter(std::string_view scope,
                                                   const Attributes* attributes) const = 0;
    // Identifies the implementation by text instead of by a cast. The result is a view, so the
    // text behind it must outlive the caller's use of it.
    virtual std::string_view as_any() const = 0;
};

/// The meter provider that discards everything; describes itself as "noop".
class NoopMeterProvider final : public ProvideMeter {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoopMeterProvider"); }
    std::shared_ptr<const Meter> get_meter(std::string_view scope,
                                           const Attributes* attributes) const override;
    // A string literal backs the view, so it stays valid even after the provider is gone.
    std::string_view as_any() const override { return "noop"; }
};

struct TelemetryProvider {
    // Null in a default-constructed value, so set it before anyone asks this provider for a meter.
    std::shared_ptr<const ProvideMeter> meter_provider;
};

/// "GlobalTelemetryProviderError: Failed to get global TelemetryProvider"
class GlobalTelemetryProviderError final : public orv_kestro_types::ErrorBase<GlobalTelemetryProviderError> {
public:
    // Keeps only a view of `reason`: the text must outlive the error and every copy of it, which a
    // string literal does.
    explicit GlobalTelemetryProviderError(std::string_view reason) : reason_(reason) {}
    // The view is turned into a string first because a literal and a `string_view` cannot be
    // joined with +.
    std::string display() const override { return "GlobalTelemetryProviderError: " + std::string(reason_); }
    std::string debug() const override;

private:
    std::string_view reason_;
};

/// The process-wide provider (the no-op one until something installs another, which nothing does).
/// Safe from any thread: the slot is under a shared mutex.
std::expected<std::shared_ptr<const TelemetryProvider>, GlobalTelemetryProviderError>
get_global_telemetry_provider();

/// The operation and service names of a run.
struct Metadata {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string operation;
    std::string service;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Metadata").field("operation", operation).field("service", service).finish();
    }
};

/// The per-operation timing record.
struct MeasurementsContainer {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    orv_kestro_async::time::SystemTime call_start;
    // Zero until an attempt has been counted, so a run that ends before its first attempt is
    // distinguishable.
    std::uint32_t attempts = 0;
    orv_kestro_async::time::SystemTime attempt_start;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The two histograms of a run.
struct OperationTelemetry {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    // Shared ownership keeps both histograms alive for as long as this record exists, whatever
    // happens to the meter that made them.
    std::shared_ptr<const Histogram> operation_duration;
    std::shared_ptr<const Histogram> attempt_duration;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

// Holds nothing but the time source, and its hooks are const, so state that changes during a run
// belongs in the `ConfigBag` passed to each hook. Storing it in the object would mix up operations
// that share one interceptor.
class MetricsInterceptor final : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    explicit MetricsInterceptor(orv_kestro_async::time::SharedTimeSource time_source)
        : time_source_(std::move(time_source)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::string_view name() const override { return "MetricsInterceptor"; }
    // Unlike the other three hooks, this one receives no runtime components, so it cannot take a
    // time source from them.
    Fallible read_before_execution(
        const orv_kestro_runtime_api::client::interceptors::BeforeSerializationView&,
        ConfigBag& cfg) const override;
    Fallible read_before_attempt(const orv_kestro_runtime_api::client::interceptors::BeforeTransmitView&,
                                 const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
                                 ConfigBag& cfg) const override;
    Fallible read_after_attempt(const orv_kestro_runtime_api::client::interceptors::CompletionView&,
                                const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
                                ConfigBag& cfg) const override;
    Fallible read_after_execution(const orv_kestro_runtime_api::client::interceptors::CompletionView&,
                                  const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
                                  ConfigBag& cfg) const override;

private:
    orv_kestro_async::time::SharedTimeSource time_source_;
};

class MetricsRuntimePlugin final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    class Builder {
    public:
        // Stores a view, not a copy. The text must outlive the builder and also the plugin, whose
        // own scope is a view too.
        Builder& scope(std::string_view s) {
            scope_ = s;
            return *this;
        }
        Builder& time_source(orv_kestro_async::time::SharedTimeSource ts) {
            time_source_ = std::move(ts);
            return *this;
        }
        Builder& metadata(Metadata m) {
            metadata_ = std::move(m);
            return *this;
        }
        /// Fails with "Scope is required for MetricsRuntimePlugin." without a scope.
        std::expected<MetricsRuntimePlugin, orv_kestro_types::BoxError> build() const;

    private:
        // Empty until `scope` is called, which lets `build` tell a scope that was never given from
        // one given as an empty text.
        std::optional<std::string_view> scope_;
        std::optional<orv_kestro_async::time::SharedTimeSource> time_source_;
        std::optional<Metadata> metadata_;
    };

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::optional<orv_kestro_runtime_api::client::runtime_plugin::FrozenLayer> config() const override;
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& current)
        const override;

private:
    // Private, so a plugin is made through the nested `Builder`, which has access. The time source
    // is not optional here, although it is in the builder, so `build` must settle on one before
    // calling this.
    MetricsRuntimePlugin(std::string_view scope, orv_kestro_async::time::SharedTimeSource ts,
                         std::optional<Metadata> metadata);
    std::string_view scope_;
    orv_kestro_async::time::SharedTimeSource time_source_;
    std::optional<Metadata> metadata_;
    // Declared last and therefore initialised last, when the time source above already exists. The
    // builder it points to is const, so callers can share it without changing it.
    std::shared_ptr<const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder>
        components_;
};

}  // namespace orv_kestro_runtime::client::metrics
