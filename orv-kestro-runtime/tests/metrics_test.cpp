/*
 * Drives the metrics interceptor by hand, hook after hook in the order a real run calls them, and
 * looks at what reaches the histograms. The config bag carries what the interceptor needs: an
 * OperationTelemetry with the two histograms and a Metadata with the names. Time comes from a
 * manual clock shared between the interceptor and run_operation, so durations are exact sums of
 * the steps taken. The last test builds the plugin that supplies this layer and the interceptor,
 * using the no-op global provider.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace {

using namespace orv_kestro_runtime::client::metrics;
using orv_kestro_runtime_api::client::interceptors::BeforeSerializationView;
using orv_kestro_runtime_api::client::interceptors::BeforeTransmitView;
using orv_kestro_runtime_api::client::interceptors::CompletionView;
using orv_kestro_runtime_api::client::interceptors::context::ContextSlots;
using std::chrono::milliseconds;
namespace fakes = orv_kestro_runtime_api::client::testing;

// Keeps each measurement with a copy of its attributes. The vector is mutable because record is
// const in the interface.
struct RecordingHistogram final : Histogram {
    mutable std::vector<std::pair<double, Attributes>> values;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("RecordingHistogram");
    }
    // Dereferences the attributes without a check, so a caller must pass a non-null pointer.
    void record(double value, const Attributes* attributes) const override {
        values.emplace_back(value, *attributes);
    }
};

// Runs the interceptor's hooks for an operation of `attempts` attempts, each taking 250 ms.
void run_operation(const MetricsInterceptor& interceptor, const orv_kestro_test_util::ManualClock& clock,
                   ConfigBag& bag, int attempts) {
    const auto rc = *fakes::complete_builder("test").build();
    interceptor.read_before_execution(BeforeSerializationView(ContextSlots{}), bag);
    for (int i = 0; i < attempts; ++i) {
        // This step lies outside the attempt but inside the call: it lengthens the call's duration
        // and must not show up in the attempt's.
        clock.advance(milliseconds(100));
        interceptor.read_before_attempt(BeforeTransmitView(ContextSlots{}), rc, bag);
        clock.advance(milliseconds(250));
        interceptor.read_after_attempt(CompletionView(ContextSlots{}), rc, bag);
    }
    interceptor.read_after_execution(CompletionView(ContextSlots{}), rc, bag);
}

TEST(MetricsInterceptor, RecordsEachAttemptAndTheCall) {
    const orv_kestro_test_util::ManualClock clock;
    const MetricsInterceptor interceptor(clock.time_source());
    auto call = std::make_shared<RecordingHistogram>();
    auto attempt = std::make_shared<RecordingHistogram>();
    ConfigBag bag;
    orv_kestro_types::config_bag::Layer layer("Metrics");
    layer.put(OperationTelemetry{call, attempt});
    layer.put(Metadata{"DescribeClusters", "KeyvoraV2"});
    bag.push_frozen_layer(std::move(layer).freeze());

    run_operation(interceptor, clock, bag, 3);
    ASSERT_EQ(attempt->values.size(), 3U);
    // The counter is a signed 64-bit integer so that AttributeValue(n) holds the same type of
    // value as the recorded attempt number, which starts at 1.
    for (std::int64_t n = 1; n <= 3; ++n) {
        EXPECT_DOUBLE_EQ(attempt->values[n - 1].first, 0.25);
        EXPECT_EQ(attempt->values[n - 1].second.at("attempt"), AttributeValue(n));
        EXPECT_EQ(attempt->values[n - 1].second.at("rpc.method"),
                  AttributeValue(std::string("DescribeClusters")));
    }
    ASSERT_EQ(call->values.size(), 1U);
    // Three rounds of 100 ms before and 250 ms inside the attempt: 3 * 0.35 s = 1.05 s.
    EXPECT_DOUBLE_EQ(call->values[0].first, 1.05);
    // Two attributes only: the attempt number belongs to the attempt histogram, not to the call's.
    EXPECT_EQ(call->values[0].second.size(), 2U);
    EXPECT_EQ(call->values[0].second.at("rpc.service"), AttributeValue(std::string("KeyvoraV2")));
}

TEST(MetricsInterceptor, WithoutNamesNothingIsRecorded) {
    const orv_kestro_test_util::ManualClock clock;
    auto histogram = std::make_shared<RecordingHistogram>();
    ConfigBag bag;
    orv_kestro_types::config_bag::Layer layer("Metrics");
    // One histogram serves as both call and attempt histogram, so a single emptiness check covers
    // both. The layer deliberately has no Metadata.
    layer.put(OperationTelemetry{histogram, histogram});
    bag.push_frozen_layer(std::move(layer).freeze());
    run_operation(MetricsInterceptor(clock.time_source()), clock, bag, 2);
    EXPECT_TRUE(histogram->values.empty());
}

TEST(MetricsRuntimePlugin, BuildsFromTheGlobalNoopProvider) {
    // Without a scope, build returns an error instead of a plugin.
    EXPECT_EQ(MetricsRuntimePlugin::Builder().build().error()->display(),
              "Scope is required for MetricsRuntimePlugin.");
    const auto plugin =
        *MetricsRuntimePlugin::Builder().scope("orv-sdk-keyvorav2").metadata({"op", "svc"}).build();
    const auto layer = plugin.config();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->layer().name(), "Metrics");
    EXPECT_NE(layer->load<OperationTelemetry>(), nullptr);
    EXPECT_EQ(layer->load<Metadata>()->service, "svc");
    EXPECT_EQ(plugin
                  .runtime_components(
                      orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder("x"))
                  .get()
                  .interceptors()[0]
                  .value.name(),
              "MetricsInterceptor");

    const auto a = *get_global_telemetry_provider();
    const auto b = *get_global_telemetry_provider();
    // Two lookups yield the same provider, not two equal-looking ones.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->meter_provider->as_any(), "noop");
}

}  // namespace
