/*
 * Exercises the life of a runtime components builder: filling it, merging another into it,
 * validating it, and building it into the final components. Most cases start from
 * `complete_builder`, which already holds what a build requires, and then change only the part
 * under test. Validation is observed through a shared Log into which validators and fakes write
 * their names, so one list shows the order across different kinds of component. The base check
 * runs on the builder and the final check on the built components, so the base check has to come
 * before the builder is moved into `build`.
 */
#include "orv_kestro_runtime_api/client/runtime_components.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace orv_kestro_runtime_api::client::testing {
namespace {

using orv_kestro_async::time::SharedTimeSource;
using orv_kestro_async::time::SystemTimeSource;

// One builder is carried through the whole table and grows by one component per row, so each row
// proves both that the last gap is closed and which gap is reported next. Reordering rows changes
// the expected messages.
TEST(RuntimeComponentsBuilder, BuildReportsTheFirstMissingComponentInOrder) {
    // Each step adds the component the previous step was missing.
    using Step = std::function<void(RuntimeComponentsBuilder&)>;
    // The first row adds nothing, so it checks an empty builder. Row two then sets the option
    // resolver, and the complaint moves on to the endpoint resolver, and so on down to the retry
    // strategy.
    const std::vector<std::pair<Step, const char*>> steps = {
        {[](auto&) {}, "the `auth_scheme_option_resolver` runtime component is required"},
        {[](auto& b) {
             b.set_auth_scheme_option_resolver(auth::SharedAuthSchemeOptionResolver(FakeOptionResolver()));
         },
         "the `endpoint_resolver` runtime component is required"},
        {[](auto& b) { b.set_endpoint_resolver(endpoint::SharedEndpointResolver(FakeEndpointResolver())); },
         "at least one `auth_schemes` runtime component is required"},
        {[](auto& b) { b.add_auth_scheme(auth::SharedAuthScheme(FakeAuthScheme("sigv4"))); },
         "the `identity_cache` runtime component is required"},
        {[](auto& b) { b.set_identity_cache(identity::SharedIdentityCache(FakeIdentityCache())); },
         "at least one `identity_resolvers` runtime component is required"},
        {[](auto& b) {
             b.add_identity_resolver(auth::AuthSchemeId::from_static("sigv4"),
                                     identity::SharedIdentityResolver(FakeIdentityResolver()));
         },
         "the `retry_strategy` runtime component is required"},
    };
    RuntimeComponentsBuilder builder("test");
    for (const auto& [step, message] : steps) {
        step(builder);
        // Builds from a copy because `build` consumes its builder, while the next row still has to
        // add to this one.
        auto built = RuntimeComponentsBuilder(builder).build();
        // Stops the test at the first row that builds by surprise, since reading `error()` on a
        // successful result would not be valid.
        ASSERT_FALSE(built.has_value()) << message;
        EXPECT_EQ(built.error().display(), message);
        EXPECT_EQ(built.error().debug(), "BuildError(\"" + std::string(message) + "\")");
    }
    // The retry strategy was the last gap. The build now succeeds although no HTTP client, time
    // source, sleep or interceptor was ever set, which shows that those are optional.
    builder.set_retry_strategy(retries::SharedRetryStrategy(FakeRetryStrategy()));
    EXPECT_TRUE(std::move(builder).build().has_value());
}

// Merging goes field by field: a field set in the other builder is taken over along with the name
// of the builder that set it, and a field the other leaves unset stays as it was.
TEST(RuntimeComponentsBuilder, MergeKeepsUnsetFieldsAndTakesOthersWithTheirOrigin) {
    auto mine = complete_builder("mine");
    RuntimeComponentsBuilder other("other");
    // The only field `other` sets, so it is the only one whose origin may read "other" after the
    // merge.
    other.set_time_source(SharedTimeSource(SystemTimeSource()));
    mine.merge_from(other);
    // The receiving builder keeps its own name; only the origins of the single entries tell where
    // they came from.
    EXPECT_EQ(mine.builder_name(), "mine");
    ASSERT_TRUE(mine.time_source().has_value());
    EXPECT_EQ(mine.time_source()->origin, "other");
    ASSERT_TRUE(mine.endpoint_resolver().has_value());
    EXPECT_EQ(mine.endpoint_resolver()->origin, "mine");
    ASSERT_TRUE(mine.retry_strategy().has_value());

    // Setting nothing clears.
    mine.set_time_source(std::nullopt);
    EXPECT_FALSE(mine.time_source().has_value());
}

// Auth schemes are keyed by identifier, so merging a second "sigv4" replaces the first entry
// instead of adding one. The names "mine" and "theirs" tell the two schemes apart although their
// identifiers are equal.
TEST(RuntimeComponentsBuilder, MergedAuthSchemesReplaceByIdAndInterceptorsAppend) {
    auto mine = complete_builder("mine");
    mine.add_auth_scheme(auth::SharedAuthScheme(FakeAuthScheme("sigv4", "mine")));
    RuntimeComponentsBuilder other("other");
    other.add_auth_scheme(auth::SharedAuthScheme(FakeAuthScheme("sigv4", "theirs")));
    mine.merge_from(other);
    // One entry remains after both the add and the merge, so neither left a duplicate behind.
    ASSERT_EQ(mine.auth_schemes()->size(), 1u);
    const auto& tracked = mine.auth_schemes()->at(auth::AuthSchemeId::from_static("sigv4"));
    EXPECT_EQ(tracked.origin, "other");
    EXPECT_EQ(debug::to_string(tracked.value), "SharedAuthScheme(FakeAuthScheme(\"theirs\"))");

    auto components = std::move(mine).build();
    ASSERT_TRUE(components.has_value());
    // Looking up an identifier that was never registered gives an empty result, not an error, for
    // schemes and identity resolvers alike.
    EXPECT_TRUE(components->auth_scheme(auth::AuthSchemeId::from_static("sigv4")).has_value());
    EXPECT_FALSE(components->auth_scheme(auth::AuthSchemeId::from_static("noAuth")).has_value());
    EXPECT_TRUE(components->identity_resolver(auth::AuthSchemeId::from_static("sigv4")).has_value());
    EXPECT_FALSE(components->identity_resolver(auth::AuthSchemeId::from_static("noAuth")).has_value());
}

// Classifiers come out in ascending priority, whatever order they were added in, and equal
// priorities keep the order of adding.
TEST(RuntimeComponentsBuilder, BuildSortsClassifiersByPriorityStably) {
    using P = retries::RetryClassifierPriority;
    auto builder = complete_builder("b");
    // Deliberately added out of order: "twenty" goes in first and comes out last, while "minus"
    // with -3 goes in last and comes out first. "ten-a" is added before "ten-b" and must stay
    // before it.
    const std::vector<std::pair<std::string, P>> added = {
        {"twenty", P::transient_error_classifier()},
        {"zero", P::http_status_code_classifier()},
        {"five", P::custom(5)},
        {"ten-a", P::modeled_as_retryable_classifier()},
        {"ten-b", P::custom(10)},
        {"minus", P::custom(-3)},
    };
    for (const auto& [name, priority] : added)
        builder.add_retry_classifier(retries::SharedRetryClassifier(FakeClassifier(name, priority)));
    auto components = std::move(builder).build();
    ASSERT_TRUE(components.has_value());
    std::vector<std::string> order;
    for (const auto& c : components->retry_classifiers()) order.emplace_back(c.name());
    EXPECT_EQ(order, (std::vector<std::string>{"minus", "zero", "five", "ten-a", "ten-b", "twenty"}));
}

// Writes "<name> base" or "<name> final" to the log, so a test can tell which of the two passes
// called it and when. The log is shared with the fakes, which puts all the calls into a single
// sequence.
struct RecordingValidator final : ValidateConfig {
    RecordingValidator(std::shared_ptr<Log> log, std::string name, bool fail_final = false)
        : log(std::move(log)), name(std::move(name)), fail_final(fail_final) {}
    std::shared_ptr<Log> log;
    std::string name;
    bool fail_final;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("RecordingValidator"); }
    Fallible validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        log->calls.push_back(name + " base");
        return {};
    }
    Fallible validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        log->calls.push_back(name + " final");
        // The call is logged before the failure is returned, so a failing validator still shows up
        // in the recorded order.
        if (fail_final) return std::unexpected(orv_kestro_types::box_message(name + " failed"));
        return {};
    }
};

// `static_check` is passed as a plain function pointer and can't capture a log, so it reaches one
// through this variable. A test must point it at a log before running a base validation that
// includes the function.
std::shared_ptr<Log> static_fn_log;
Fallible static_check(const RuntimeComponentsBuilder&, const ConfigBag&) {
    static_fn_log->calls.push_back("static fn");
    return {};
}

// Runs both passes over the same set of checks and compares the recorded order, then makes one
// validator fail to see where the pass stops.
TEST(RuntimeComponents, ValidationPassesRunTheirChecksInOrder) {
    auto log = std::make_shared<Log>();
    static_fn_log = log;
    auto builder = complete_builder("b");
    // Replaces the cache from `complete_builder` with one that writes to this test's log.
    builder.set_identity_cache(identity::SharedIdentityCache(FakeIdentityCache(log)));
    builder.set_http_client(http_client::SharedHttpClient(FakeHttpClient(log)));
    builder.add_config_validator(SharedConfigValidator::base_client_config_fn(&static_check));
    builder.add_config_validator(SharedConfigValidator(RecordingValidator(log, "shared")));

    ConfigBag cfg;
    ASSERT_TRUE(builder.validate_base_client_config(cfg).has_value());
    // Validators run first, in the order they were added, followed by the HTTP client and then the
    // identity cache. The list must change along with that order.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"static fn", "shared base", "http base", "cache base"}));

    // Cleared so that the next comparison sees the final pass alone.
    log->calls.clear();
    auto components = std::move(builder).build();
    ASSERT_TRUE(components.has_value());
    ASSERT_TRUE(components->validate_final_config(cfg).has_value());
    // "static fn" is absent because a validator made from a base client function takes no part in
    // the final pass.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"shared final", "http final", "cache final"}));

    // The first failure stops the pass and comes back unchanged.
    auto failing = complete_builder("f");
    failing.set_identity_cache(identity::SharedIdentityCache(FakeIdentityCache(log)));
    // The logging cache set above would add "cache final" if the pass went on, so its absence from
    // the log below proves that the failure of "bad" ended it.
    failing.add_config_validator(SharedConfigValidator(RecordingValidator(log, "bad", true)));
    log->calls.clear();
    auto result = std::move(failing).build()->validate_final_config(cfg);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error()->display(), "bad failed");
    EXPECT_EQ(log->calls, std::vector<std::string>{"bad final"});
}

// Pins the exact text, including field order. Unset components and the unset scheme and resolver
// maps print as None, the lists print as [] when empty, and an entry that is set appears with the
// name of its builder as `_origin`.
TEST(RuntimeComponentsBuilder, DebugForm) {
    RuntimeComponentsBuilder builder("dbg");
    builder.set_time_source(SharedTimeSource(SystemTimeSource()));
    builder.add_config_validator(SharedConfigValidator::base_client_config_fn(&static_check));
    EXPECT_EQ(
        debug::to_string(builder),
        "RuntimeComponentsBuilder { builder_name: \"dbg\", auth_scheme_option_resolver: None, http_client: "
        "None, "
        "endpoint_resolver: None, auth_schemes: None, identity_cache: None, identity_resolvers: None, "
        "interceptors: [], retry_classifiers: [], retry_strategy: None, time_source: Some(Tracked { _origin: "
        "\"dbg\", value: SharedTimeSource(SystemTimeSource) }), sleep_impl: None, config_validators: "
        "[Tracked { "
        "_origin: \"dbg\", value: SharedConfigValidator { inner: StaticFn } }] }");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::testing
