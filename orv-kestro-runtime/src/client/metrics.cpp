/*
 * Measures how long a client call and each of its attempts take, and records both in histograms
 * obtained from a process-wide telemetry provider. The runtime plugin contributes an interceptor
 * and a config layer holding the instruments and, if given, the service and operation names. The
 * interceptor keeps its start times and attempt count in the config bag, not in itself, so the
 * "before" hooks must run ahead of the matching "after" hooks. The global slot starts with a
 * provider whose instruments discard what they are given.
 */
#include "orv_kestro_runtime/client/metrics.hpp"

#include <mutex>
#include <shared_mutex>

namespace orv_kestro_runtime::client::metrics {

namespace {

using orv_kestro_async::time::SystemTime;

struct NoopHistogram final : Histogram {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoopHistogram"); }
    void record(double, const Attributes*) const override {}
};
struct NoopMonotonicCounter final : MonotonicCounter {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("NoopMonotonicCounter");
    }
    void add(std::uint64_t, const Attributes*) const override {}
};
struct NoopUpDownCounter final : UpDownCounter {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoopUpDownCounter"); }
    void add(std::int64_t, const Attributes*) const override {}
};
// Ignores the instrument spec and makes a fresh instrument on each request, so callers get a
// usable non-null object and needn't test whether metrics are switched on.
struct NoopMeter final : Meter {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoopMeter"); }
    std::shared_ptr<const UpDownCounter> create_up_down_counter(const InstrumentSpec&) const override {
        return std::make_shared<NoopUpDownCounter>();
    }
    std::shared_ptr<const MonotonicCounter> create_monotonic_counter(const InstrumentSpec&) const override {
        return std::make_shared<NoopMonotonicCounter>();
    }
    std::shared_ptr<const Histogram> create_histogram(const InstrumentSpec&) const override {
        return std::make_shared<NoopHistogram>();
    }
};

struct GlobalSlot {
    std::shared_mutex lock;
    // Starting with a no-op provider keeps the pointer non-null from the first read, so readers
    // can dereference it without a check.
    std::shared_ptr<const TelemetryProvider> provider =
        std::make_shared<const TelemetryProvider>(TelemetryProvider{std::make_shared<NoopMeterProvider>()});
};
GlobalSlot& slot() {
    static GlobalSlot s;  // initialised once, even under concurrent first calls
    return s;
}

double seconds_of(std::chrono::nanoseconds d) {
    // Whole seconds and the remainder are converted separately, so a large nanosecond count isn't
    // squeezed into a double in one piece. For 1,500,000,000 ns this gives 1 + 500,000,000 / 1e9 =
    // 1.5.
    return static_cast<double>(d.count() / 1'000'000'000) +
           static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

// Records `end - start` on `histogram` with the run's names (and the attempt), unless the bag has
// no names or the clock went backwards.
void record(const Histogram& histogram, const ConfigBag& cfg, SystemTime start, SystemTime end,
            std::optional<std::uint32_t> attempt) {
    const auto* metadata = cfg.load<Metadata>();
    if (metadata == nullptr) return;
    Attributes attributes{{"rpc.service", metadata->service}, {"rpc.method", metadata->operation}};
    // System time can step backwards between the two readings, and such a sample is dropped. Equal
    // times pass and are recorded as 0 seconds.
    if (end < start) return;
    if (attempt) attributes.emplace("attempt", static_cast<std::int64_t>(*attempt));
    histogram.record(seconds_of(end - start), &attributes);
}

}  // namespace

std::shared_ptr<const Meter> NoopMeterProvider::get_meter(std::string_view, const Attributes*) const {
    return std::make_shared<NoopMeter>();
}

std::string GlobalTelemetryProviderError::debug() const {
    return "GlobalTelemetryProviderError { reason: " + orv_kestro_types::debug::quoted(reason_) + " }";
}

// Never waits for the slot: if the shared lock can't be taken at once, the caller gets an error
// instead of a blocked thread. Several readers can hold the lock together.
std::expected<std::shared_ptr<const TelemetryProvider>, GlobalTelemetryProviderError>
get_global_telemetry_provider() {
    auto& s = slot();
    std::shared_lock lock(s.lock, std::try_to_lock);
    if (!lock.owns_lock())
        return std::unexpected(GlobalTelemetryProviderError("Failed to get global TelemetryProvider"));
    // The shared pointer is copied while the lock is still held, so the caller's provider stays
    // alive after the lock is released, whatever the slot holds later.
    return s.provider;
}

void MeasurementsContainer::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("MeasurementsContainer")
        .field("call_start", call_start)
        .field("attempts", attempts)
        .field("attempt_start", attempt_start)
        .finish();
}

void OperationTelemetry::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("OperationTelemetry")
        .field("operation_duration", *operation_duration)
        .field("attempt_duration", *attempt_duration)
        .finish();
}

void MetricsInterceptor::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("MetricsInterceptor").field("time_source", time_source_).finish();
}

Fallible MetricsInterceptor::read_before_execution(
    const orv_kestro_runtime_api::client::interceptors::BeforeSerializationView&, ConfigBag& cfg) const {
    // Starts the count at 0 with a placeholder attempt time, which `read_before_attempt`
    // overwrites. The call's start time is set here once and covers all attempts and the waits
    // between them.
    cfg.interceptor_state().put(MeasurementsContainer{time_source_.now(), 0, SystemTime()});
    return {};
}

Fallible MetricsInterceptor::read_before_attempt(
    const orv_kestro_runtime_api::client::interceptors::BeforeTransmitView&,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&, ConfigBag& cfg) const {
    auto* m = cfg.get_mut<MeasurementsContainer>();
    if (m == nullptr) orv_kestro_types::fatal("set in `read_before_execution`");
    // Counting before the attempt makes the recorded numbers start at 1. The start time is
    // replaced on each attempt, so only the current attempt can be measured.
    m->attempts += 1;
    m->attempt_start = time_source_.now();
    return {};
}

// The run's timing record and instruments; both are always there when the plugin installed the
// interceptor.
static std::pair<const MeasurementsContainer&, const OperationTelemetry&> recorded(const ConfigBag& cfg) {
    const auto* m = cfg.load<MeasurementsContainer>();
    if (m == nullptr) orv_kestro_types::fatal("set in `read_before_execution`");
    const auto* t = cfg.load<OperationTelemetry>();
    if (t == nullptr) orv_kestro_types::fatal("set in RuntimePlugin");
    return {*m, *t};
}

Fallible MetricsInterceptor::read_after_attempt(
    const orv_kestro_runtime_api::client::interceptors::CompletionView&,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&, ConfigBag& cfg) const {
    // `m` and `t` are references into the bag, not copies, so they are valid only while the bag
    // keeps those entries.
    const auto [m, t] = recorded(cfg);
    // With a call starting at 0 s, attempts running from 1 to 3 s and from 4 to 6 s, and the end
    // at 7 s, this histogram gets 2 s with attempt 1 and 2 s with attempt 2, while the operation
    // histogram gets a single 7 s.
    record(*t.attempt_duration, cfg, m.attempt_start, time_source_.now(), m.attempts);
    return {};
}

Fallible MetricsInterceptor::read_after_execution(
    const orv_kestro_runtime_api::client::interceptors::CompletionView&,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&, ConfigBag& cfg) const {
    const auto [m, t] = recorded(cfg);
    // Passing no attempt number leaves the "attempt" attribute off, as this duration spans the
    // whole call.
    record(*t.operation_duration, cfg, m.call_start, time_source_.now(), std::nullopt);
    return {};
}

// A scope is mandatory and its absence is reported as an error. The time source falls back to the
// default one, and the metadata may stay unset.
std::expected<MetricsRuntimePlugin, orv_kestro_types::BoxError> MetricsRuntimePlugin::Builder::build() const {
    if (!scope_)
        return std::unexpected(orv_kestro_types::box_message("Scope is required for MetricsRuntimePlugin."));
    return MetricsRuntimePlugin(*scope_, time_source_.value_or(orv_kestro_async::time::default_time_source()),
                                metadata_);
}

// The same time source goes to the plugin and to the interceptor it registers. The component
// builder is made once here and shared by later calls to `runtime_components`.
MetricsRuntimePlugin::MetricsRuntimePlugin(std::string_view scope,
                                           orv_kestro_async::time::SharedTimeSource ts,
                                           std::optional<Metadata> metadata)
    : scope_(scope),
      time_source_(ts),
      metadata_(std::move(metadata)),
      components_(std::make_shared<
                  const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder>(
          orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder("Metrics")
              .with_interceptor(
                  orv_kestro_runtime_api::client::interceptors::SharedInterceptor(MetricsInterceptor(ts))))) {
}

void MetricsRuntimePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("MetricsRuntimePlugin")
        .field("scope", scope_)
        .field("time_source", time_source_)
        .field("metadata", metadata_)
        .finish();
}

std::optional<orv_kestro_runtime_api::client::runtime_plugin::FrozenLayer> MetricsRuntimePlugin::config()
    const {
    auto provider = get_global_telemetry_provider();
    if (!provider) return std::nullopt;
    // The provider is looked up anew on each call of `config`, so the instruments belong to
    // whichever provider the slot held at that moment.
    const auto meter = (*provider)->meter_provider->get_meter(scope_, nullptr);
    orv_kestro_types::config_bag::Layer layer("Metrics");
    layer.put(OperationTelemetry{
        meter->create_histogram(
            {"kestro.client.call.duration",
             "Overall call duration (including retries and time to send or receive request and "
             "response body)",
             "s"}),
        meter->create_histogram(
            {"kestro.client.call.attempt.duration",
             "The time it takes to connect to the service, send the request, and get back HTTP "
             "status code and headers (including time queued waiting to be sent)",
             "s"})});
    // `record` reads these names back from the bag. Without them it records nothing, unless
    // another layer supplies a Metadata entry.
    if (metadata_) layer.put(*metadata_);
    return std::move(layer).freeze();
}

// Ignores the builder passed in and hands out the one made in the constructor, which this plugin
// owns.
orv_kestro_runtime_api::client::runtime_plugin::BuilderRef MetricsRuntimePlugin::runtime_components(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&) const {
    return *components_;
}

}  // namespace orv_kestro_runtime::client::metrics
