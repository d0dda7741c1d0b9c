/*
 * Exercises the path from a list of runtime plugins to a merged configuration, and the errors and
 * log events that appear when that merge fails. Two helpers build named plugins and read the names
 * back, so insertion order can be compared as plain strings. The later tests take a ready plugin
 * list from a TestOperation, add client or operation plugins to it, and pass it to invoke or
 * apply_configuration. What happened is then read from the returned result, from logs shared
 * through pointers and from captured events, so a subscriber has to be installed before the call
 * it observes.
 */
#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

namespace rp = orv_kestro_runtime_api::client::runtime_plugin;
namespace orch = client::orchestrator;
using client::auth::no_auth::NoAuthRuntimePlugin;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_kestro_types::type_erasure::TypeErasedBox;

// A plugin that only has a name (kept in a layer value) and an order.
struct Tag {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string name;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(name); }
};
// The name goes both into the layer itself and into a stored Tag, which is what names() reads
// back. Freezing consumes the layer, so the Tag has to be put in before that step.
rp::SharedRuntimePlugin tagged(std::string name, rp::PluginOrder order) {
    orv_kestro_types::config_bag::Layer layer(name);
    layer.put(Tag{name});
    return rp::SharedRuntimePlugin(
        rp::StaticRuntimePlugin().with_config(std::move(layer).freeze()).with_order(order));
}
std::vector<std::string> names(const std::vector<rp::SharedRuntimePlugin>& list) {
    std::vector<std::string> out;
    // Both the config and the loaded Tag are dereferenced unchecked, so the list may hold nothing
    // but plugins built by tagged(), which store both.
    for (const auto& p : list) out.push_back(p.config()->load<Tag>()->name);
    return out;
}

// Plugins are sorted by level as they are added, with Defaults before Overrides before
// NestedComponents, and keep their insertion order within one level. For example, adding D1
// (Defaults), O1 (Overrides) and D2 (Defaults) gives D1, D2, O1: D2 passes O1 but stays behind D1.
TEST(RuntimePlugins, InsertionKeepsOrderLevels) {
    using O = rp::PluginOrder;
    struct Case {
        std::vector<std::pair<std::string, O>> added;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"A", O::Overrides}}, {"A"}},
        {{{"A", O::Overrides}, {"B", O::Defaults}}, {"B", "A"}},
        {{{"D1", O::Defaults}, {"O1", O::Overrides}, {"D2", O::Defaults}}, {"D1", "D2", "O1"}},
        {{{"N", O::NestedComponents}, {"O", O::Overrides}}, {"O", "N"}},
    };
    for (const auto& c : cases) {
        rp::RuntimePlugins plugins;
        // Added one at a time in the listed sequence, because that sequence is the input under
        // test.
        for (const auto& [name, order] : c.added) plugins.add_client_plugin(tagged(name, order));
        EXPECT_EQ(names(plugins.client_plugins()), c.expected);
    }
}

TEST(RuntimePlugins, NoAuthPluginRegistersSchemeAndAFreshResolverEachTime) {
    NoAuthRuntimePlugin first;
    NoAuthRuntimePlugin second;
    EXPECT_EQ(first.order(), rp::PluginOrder::Overrides);
    // The plugin carries no configuration layer, so everything it contributes comes through its
    // runtime components.
    EXPECT_FALSE(first.config().has_value());
    // Two separate plugin instances are queried with an empty builder, so whatever is found in the
    // results was put there by the plugin itself.
    const auto a = first.runtime_components(rp::RuntimeComponentsBuilder::empty());
    const auto b = second.runtime_components(rp::RuntimeComponentsBuilder::empty());
    // A result that is not owned refers to components held elsewhere, so both plugins are kept
    // alive for as long as a and b are read.
    EXPECT_FALSE(a.is_owned());
    EXPECT_EQ(a.get().builder_name(), "NoAuthRuntimePlugin");
    const auto no_auth = client::auth::no_auth::no_auth_scheme_id();
    // Stops the test here if no schemes were registered, since the next line dereferences the
    // optional.
    ASSERT_TRUE(a.get().auth_schemes().has_value());
    EXPECT_EQ(a.get().auth_schemes()->at(no_auth).value.scheme_id().text(), "noAuth");
    // Differing partitions show that each plugin instance makes its own identity resolver instead
    // of sharing one across instances.
    EXPECT_NE(a.get().identity_resolvers()->at(no_auth).value.partition(),
              b.get().identity_resolvers()->at(no_auth).value.partition());
}

// Compares the request's debug text before and after signing. The request has a method, a query, a
// header and a body, so there is something in each of these parts that a signer could disturb.
TEST(NoAuth, SignerLeavesTheRequestAlone) {
    client::auth::no_auth::NoAuthScheme scheme;
    orv_kestro_runtime_api::http::Request request(
        orv_kestro_runtime_api::http::Method::put(),
        *orv_kestro_runtime_api::http::Uri::parse("https://h.example/p?q"),
        orv_kestro_types::SdkBody::from_text("b"));
    ASSERT_TRUE(request.headers().append("x", "1").has_value());
    // Taken after the header is appended; an earlier snapshot would differ from the final text
    // even with a signer that does nothing.
    const std::string before = request.debug();
    TestOperation op;
    auto plugins = op.plugins();
    ConfigBag cfg;
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // Signing needs runtime components and a config bag, so a normal configuration pass produces
    // them here; the signer itself is called directly.
    auto rc = orch::apply_configuration(ctx, cfg, plugins);
    ASSERT_TRUE(rc.has_value());
    orv_kestro_runtime_api::client::identity::Identity identity(client::auth::no_auth::NoAuthIdentity{},
                                                                std::nullopt);
    EXPECT_TRUE(scheme.signer().sign_http_request(request, identity, {}, *rc, cfg).has_value());
    EXPECT_EQ(request.debug(), before);
    EXPECT_EQ(orv_kestro_types::debug::to_string(scheme), "NoAuthScheme { signer: NoAuthSigner }");
}

// Configuration assembly: precedence between client and operation plugins, and how its failures
// reach the caller.
TEST(ApplyConfiguration, OperationPluginsOverrideClientPlugins) {
    TestOperation op;
    auto client_log = std::make_shared<RecordingInterceptor::Log>();
    auto plugins = op.plugins();
    ScriptedRetryStrategy client_strategy({});
    // The state handle has to be fetched before the strategy is moved into the client components
    // below; it is the way to see later whether that strategy was used.
    auto client_state = client_strategy.state();
    RuntimeComponentsBuilder client_components("client");
    client_components
        .set_retry_strategy(
            orv_kestro_runtime_api::client::retries::SharedRetryStrategy(std::move(client_strategy)))
        .add_interceptor(orv_kestro_runtime_api::client::interceptors::SharedInterceptor(
            RecordingInterceptor(client_log, "client")));
    plugins.add_client_plugin(rp::SharedRuntimePlugin(
        rp::StaticRuntimePlugin().with_runtime_components(std::move(client_components))));
    auto op_log = std::make_shared<RecordingInterceptor::Log>();
    op.interceptors.clear();
    RuntimeComponentsBuilder op_components("operation");
    // Writes to the same log as the client interceptor, under a different label, so that a single
    // list records the relative order of the two.
    op_components.add_interceptor(orv_kestro_runtime_api::client::interceptors::SharedInterceptor(
        RecordingInterceptor(client_log, "operation")));
    plugins.add_operation_plugin(
        rp::SharedRuntimePlugin(rp::StaticRuntimePlugin().with_runtime_components(std::move(op_components))));
    // One scripted 200 reply is enough, because the call is expected to finish in a single
    // attempt.
    op.http->script = {ScriptedReply::response(200)};

    auto out =
        orv_kestro_test_util::block_on(orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));

    ASSERT_TRUE(out.has_value());
    // A retry strategy is a single slot: the operation's own one replaces the client's, which sees
    // no attempt at all. Interceptors are instead accumulated, as the hook log below shows.
    EXPECT_TRUE(client_state->attempts_seen.empty());
    EXPECT_EQ(op.strategy->attempts_seen.size(), 1u);
    // Guards the four index reads below. Further hooks follow in the log and are not compared, as
    // these four already show client before operation for two successive hooks.
    ASSERT_GE(client_log->hooks.size(), 4u);
    EXPECT_EQ(client_log->hooks[0], "client:read_before_execution");
    EXPECT_EQ(client_log->hooks[1], "operation:read_before_execution");
    EXPECT_EQ(client_log->hooks[2], "client:modify_before_serialization");
    EXPECT_EQ(client_log->hooks[3], "operation:modify_before_serialization");
}

TEST(ApplyConfiguration, FailureReporting) {
    {
        SCOPED_TRACE("no components");
        // With no plugins at all, nothing supplies the required components, so the call ends while
        // it is still being constructed and no request is sent.
        rp::RuntimePlugins plugins;
        auto out = orv_kestro_test_util::block_on(
            orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), Kind::ConstructionFailure);
        EXPECT_EQ(
            chain(out.error()),
            "failed to construct request: the `auth_scheme_option_resolver` runtime component is required");
    }
    {
        SCOPED_TRACE("both read_before_execution sets fail");
        CapturingSubscriber events;
        // Installed before the call so that its events are captured; leaving this block removes
        // the guard before the next block sets up its own.
        ScopedSubscriber guard(events);
        TestOperation op;
        auto log = std::make_shared<RecordingInterceptor::Log>();
        // Has to precede op.plugins(), which builds the list from the operation's current
        // interceptors. The last constructor argument names the hooks that are to fail.
        op.interceptors.emplace_back(RecordingInterceptor(log, "op", {"read_before_execution"}));
        auto plugins = op.plugins();
        RuntimeComponentsBuilder client_components("client");
        client_components.add_interceptor(orv_kestro_runtime_api::client::interceptors::SharedInterceptor(
            RecordingInterceptor(log, "client", {"read_before_execution"})));
        plugins.add_client_plugin(rp::SharedRuntimePlugin(
            rp::StaticRuntimePlugin().with_runtime_components(std::move(client_components))));

        auto out = orv_kestro_test_util::block_on(
            orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));

        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), Kind::ConstructionFailure);
        // Points into the error held by out, so it is valid no longer than out is.
        const auto* source = out.error().as_construction_failure()->source.get();
        ASSERT_TRUE(source->is<orv_kestro_runtime_api::client::interceptors::InterceptorError>());
        // Both interceptors fail and the later failure is the one kept, so the caller sees "op"
        // and not "client".
        EXPECT_EQ(source->downcast<orv_kestro_runtime_api::client::interceptors::InterceptorError>()
                      ->interceptor_name(),
                  "op");
        EXPECT_EQ(events
                      .find("orchestrator is transitioning to the 'failure' phase from the "
                            "'BeforeSerialization' phase")
                      .size(),
                  1u);
        // Each matching event adds one, since the whole condition converts to 0 or 1. The first
        // error finds an empty context and the second finds the first, so two failures give one
        // replacement message.
        std::size_t replaced = 0;
        for (const auto& e : events.events()) {
            replaced +=
                e.level == Level::Error &&
                e.message.starts_with("orchestrator context received an error but one was already present");
        }
        EXPECT_EQ(replaced, 1u);
        // A failing client hook does not stop the operation's hook from running. After that the
        // call skips straight to the completion hooks, which still run for both interceptors; no
        // serialization or attempt hook appears in between.
        EXPECT_EQ(log->hooks,
                  (std::vector<std::string>{"client:read_before_execution", "op:read_before_execution",
                                            "client:modify_before_completion", "op:modify_before_completion",
                                            "client:read_after_execution", "op:read_after_execution"}));
    }
    {
        SCOPED_TRACE("no time-out settings anywhere");
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        TestOperation op;
        auto plugins = op.plugins();
        // Hide the operation's own settings behind an unset marker: every field becomes Disabled.
        orv_kestro_types::config_bag::Layer unset("unset");
        unset.mark_unset<orv_kestro_types::timeout::TimeoutConfig>();
        // Added as an operation plugin on top of those from op.plugins(), so the unset marker
        // takes precedence over the settings they carry.
        plugins.add_operation_plugin(
            rp::SharedRuntimePlugin(rp::StaticRuntimePlugin().with_config(std::move(unset).freeze())));
        ConfigBag cfg;
        OrchestratorContext ctx(TypeErasedBox(std::string("x")));
        ASSERT_TRUE(orch::apply_configuration(ctx, cfg, plugins).has_value());
        // The load still yields a value after the marker hid the settings: applying the
        // configuration leaves a fully disabled time-out config in the bag, not an empty slot.
        EXPECT_EQ(*cfg.load<orv_kestro_types::timeout::TimeoutConfig>(),
                  orv_kestro_types::timeout::TimeoutConfig::disabled());
        EXPECT_TRUE(events.contains(
            "timeout settings for this operation: " +
            orv_kestro_types::debug::to_string(orv_kestro_types::timeout::TimeoutConfig::disabled())));
    }
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
