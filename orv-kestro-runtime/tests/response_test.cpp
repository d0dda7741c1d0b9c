/*
 * Covers what happens once a response has arrived: classifying it for retry, logging it without
 * leaking sensitive bodies, and marking its connection for closure. Classifiers are first run in
 * isolation against a hand-built context, then through a whole invocation in which the poisoning
 * interceptor acts on their verdict. Most checks combine a returned value or counter with the
 * captured log events. For that reason each case opens its own subscriber, so events from one case
 * cannot be counted in the next.
 */
#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

using client::retries::classifiers::HttpStatusCodeClassifier;
using client::retries::classifiers::run_retry_classifiers;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::retries::ClassifyRetry;
using orv_kestro_runtime_api::client::retries::RetryAction;
using orv_kestro_runtime_api::client::retries::RetryClassifierPriority;
using orv_kestro_runtime_api::client::retries::SharedRetryClassifier;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_kestro_types::type_erasure::TypeErasedBox;

// A classifier that gives a preset verdict and counts how often it is asked. The counter sits
// behind a shared pointer, so the const classify_retry can raise it, and the test can still read
// it after the classifier has been moved into its shared wrapper.
class Fixed final : public ClassifyRetry {
public:
    Fixed(std::string name, RetryAction action, std::shared_ptr<int> asked)
        : name_(std::move(name)), action_(std::move(action)), asked_(std::move(asked)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str(name_); }
    RetryAction classify_retry(const OrchestratorContext&) const override {
        ++*asked_;
        return action_;
    }
    // The view refers to the stored string, so it must not outlive the classifier.
    std::string_view name() const override { return name_; }
    // The same priority for every instance, which leaves the position in the list as the one thing
    // that tells them apart.
    RetryClassifierPriority priority() const override { return RetryClassifierPriority::custom(0); }

private:
    std::string name_;
    RetryAction action_;
    std::shared_ptr<int> asked_;
};

// Runs a list of preset verdicts and checks the result, how many classifiers were asked and how
// many events were logged. A classifier without an opinion leaves the earlier verdict in place,
// while a forbidding one ends the run.
TEST(RetryClassifiers, TheLastOpinionWinsAndForbiddingStops) {
    struct Case {
        const char* name;
        std::vector<RetryAction> verdicts;
        RetryAction expected;
        int asked;
        std::size_t events;
    };
    // In the second case all three are asked, but the middle one has no opinion and logs nothing,
    // giving two events. In the third the first classifier forbids, so the second is not asked;
    // the two events are the result being set and the early ending.
    const Case cases[] = {
        {"none", {}, RetryAction::no_action_indicated(), 0, 0},
        {"transient, none, throttling",
         {RetryAction::transient_error(), RetryAction::no_action_indicated(),
          RetryAction::throttling_error()},
         RetryAction::throttling_error(),
         3,
         2},
        {"forbidden first",
         {RetryAction::retry_forbidden(), RetryAction::transient_error()},
         RetryAction::retry_forbidden(),
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        // A fresh counter for each case, shared by all of its classifiers, so it holds the total
        // number of calls.
        auto asked = std::make_shared<int>(0);
        std::vector<SharedRetryClassifier> classifiers;
        for (std::size_t i = 0; i < c.verdicts.size(); ++i) {
            classifiers.emplace_back(Fixed("c" + std::to_string(i), c.verdicts[i], asked));
        }
        OrchestratorContext ctx(TypeErasedBox(std::string("in")));
        EXPECT_EQ(run_retry_classifiers(classifiers, ctx), c.expected);
        EXPECT_EQ(*asked, c.asked);
        EXPECT_EQ(events.events().size(), c.events);
    }
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // The return value is dropped on purpose of checking wording: the loop above has already
    // compared the result for a forbidding classifier, and here the two messages are matched.
    run_retry_classifiers(
        {SharedRetryClassifier(Fixed("X", RetryAction::retry_forbidden(), std::make_shared<int>(0)))}, ctx);
    EXPECT_TRUE(events.contains("Classifier 'X' set the result of classification to 'retry forbidden'"));
    EXPECT_TRUE(events.contains(
        "retry classification ending early because a `RetryAction::RetryForbidden` was emitted"));
}

TEST(RetryClassifiers, HttpStatusCodes) {
    // An empty status stands for a context with no response, which gives no opinion instead of
    // failing. Of the codes listed, 500, 502, 503 and 504 count as transient; 501 does not,
    // although it is a server error, and neither does 429.
    const std::pair<std::optional<std::uint16_t>, RetryAction> cases[] = {
        {std::nullopt, RetryAction::no_action_indicated()},
        {500, RetryAction::transient_error()},
        {502, RetryAction::transient_error()},
        {503, RetryAction::transient_error()},
        {504, RetryAction::transient_error()},
        {501, RetryAction::no_action_indicated()},
        {429, RetryAction::no_action_indicated()},
        {200, RetryAction::no_action_indicated()},
    };
    HttpStatusCodeClassifier classifier;
    EXPECT_EQ(classifier.name(), "HTTP Status Code");
    EXPECT_EQ(classifier.priority(), RetryClassifierPriority::http_status_code_classifier());
    for (const auto& [status, expected] : cases) {
        OrchestratorContext ctx(TypeErasedBox(std::string("in")));
        if (status)
            ctx.set_response(orv_kestro_runtime_api::http::Response(
                *orv_kestro_runtime_api::http::StatusCode::try_from(*status)));
        // The status is added to the failure text, with 0 printed for the case that has no
        // response.
        EXPECT_EQ(classifier.classify_retry(ctx), expected) << (status ? *status : 0);
    }
}

// A body is hidden when the config carries the SensitiveOutput marker, unless the environment
// lookup returns "true" in any mix of case tried here. "TRUE" lifts the redaction, whereas "1"
// does not.
TEST(ResponseBodyLog, SensitiveOutputIsRedactedUnlessLifted) {
    const std::string redacted = "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true";
    struct Case {
        const char* name;
        bool sensitive;
        std::optional<std::string> env;
        bool shown;
    };
    const Case cases[] = {
        {"not sensitive", false, std::nullopt, true},
        {"sensitive", true, std::nullopt, false},
        {"lifted in capitals", true, "TRUE", true},
        {"one is not true", true, "1", false},
    };
    orv_kestro_runtime_api::http::Response response(*orv_kestro_runtime_api::http::StatusCode::try_from(200),
                                                    orv_kestro_types::SdkBody::from_text("secret body"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        // A new bag for each case, since a marker left over from a sensitive case would also hide
        // the bodies of later ones.
        ConfigBag cfg;
        if (c.sensitive) cfg.interceptor_state().put(client::orchestrator::http::SensitiveOutput{});
        // The lookup is passed in as a callable, so the test answers it from the table and does
        // not touch the process environment. It ignores the requested name and gives the same
        // answer to any query.
        client::orchestrator::http::log_response_body(response, cfg, [&](std::string_view) { return c.env; });
        auto found = events.find("read HTTP response body");
        // Required before found[0] is read, and also proves that the body is logged once and not
        // repeated.
        ASSERT_EQ(found.size(), 1u);
        const std::string* field = found[0].field("response");
        ASSERT_NE(field, nullptr);
        // Comparing two booleans covers both directions: the field must equal the redaction text
        // when hidden and must differ from it when shown.
        EXPECT_EQ(*field == redacted, !c.shown);

        // The request's body (an identity token, say) is hidden the same way; method and URI stay.
        auto uri = orv_kestro_runtime_api::http::Uri::parse("https://h/");
        orv_kestro_runtime_api::http::Request request(
            orv_kestro_runtime_api::http::Method::post(), std::move(*uri),
            orv_kestro_types::SdkBody::from_text("Token=secret-token"));
        client::orchestrator::http::log_transmitted_request(request, cfg,
                                                            [&](std::string_view) { return c.env; });
        // The same subscriber has already collected the response event, so the request is picked
        // out by its own message.
        auto sent = events.find("transmitting request");
        ASSERT_EQ(sent.size(), 1u);
        const std::string* shown = sent[0].field("request");
        ASSERT_NE(shown, nullptr);
        // Checks for the secret itself, so a leak anywhere in the printed request would fail a
        // hidden case.
        EXPECT_EQ(shown->find("secret-token") != std::string::npos, c.shown) << *shown;
        if (!c.shown) {
            EXPECT_EQ(*shown, "Request { method: POST, uri: https://h/, body: " + redacted + " }");
        }
    }
}

}  // namespace
}  // namespace orv_kestro_runtime::testing

#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_types/retry_config.hpp"

namespace orv_kestro_runtime::testing {
namespace {

// Sends one scripted reply through a full invocation and counts how often the connection was
// poisoned. A 503 is classified as transient and closes the connection, a 404 is not and leaves it
// open, and ReuseAllConnections suppresses the closure even for a 503.
TEST(ConnectionPoisoning, OnlyATransientVerdictWithoutDelayClosesTheConnection) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::optional<orv_kestro_types::retry::ReconnectMode> mode;
        std::size_t poisoned;
    };
    // The first and last rows expect the same outcome, so a 503 without a configured mode behaves
    // like ReconnectOnTransientError.
    const Case cases[] = {
        {"transient", 503, std::nullopt, 1},
        {"not retryable", 404, std::nullopt, 0},
        {"reuse all connections", 503, orv_kestro_types::retry::ReconnectMode::ReuseAllConnections, 0},
        {"reconnect on transient", 503, orv_kestro_types::retry::ReconnectMode::ReconnectOnTransientError, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        TestOperation op;
        // Replies, interceptors and classifiers are all filled in before op.plugins() builds the
        // list from them.
        op.replies = {ScriptedReply::response(c.status)};
        op.interceptors.emplace_back(client::http::ConnectionPoisoningInterceptor());
        op.classifiers.emplace_back(HttpStatusCodeClassifier());
        auto plugins = op.plugins();
        // Without a mode no retry layer is added at all, which tests the behaviour when this
        // plugin supplies nothing, and not an explicitly set default.
        if (c.mode) {
            orv_kestro_types::config_bag::Layer layer("retry");
            orv_kestro_types::retry::RetryConfig retry;
            retry.reconnect_mode = *c.mode;
            layer.put(retry);
            plugins.add_operation_plugin(orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin(
                orv_kestro_runtime_api::client::runtime_plugin::StaticRuntimePlugin().with_config(
                    std::move(layer).freeze())));
        }
        auto out = orv_kestro_test_util::block_on(
            client::orchestrator::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));
        // Every status in the table ends in an error for the caller; closing the connection is an
        // addition to that failure and does not replace it.
        EXPECT_FALSE(out.has_value());
        EXPECT_EQ(op.http->poisoned, c.poisoned);
        // The event must appear exactly when the count is 1, so the log and the actual closure
        // cannot drift apart.
        EXPECT_EQ(events.contains("the connection was marked for closure"), c.poisoned == 1);
    }
}

// Calls the interceptor hook directly on a context filled by hand. No connector runs, so nothing
// has recorded a connection that could be marked.
TEST(ConnectionPoisoning, ReportsWhenTheConnectorSetNoConnection) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    client::http::ConnectionPoisoningInterceptor interceptor;
    TestOperation op;
    op.classifiers.emplace_back(HttpStatusCodeClassifier());
    auto plugins = op.plugins();
    ConfigBag cfg;
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // The hook takes the merged components and config, and this is also how the status classifier
    // added above reaches it.
    auto rc = client::orchestrator::apply_configuration(ctx, cfg, plugins);
    ASSERT_TRUE(rc.has_value());
    // A 500 is transient for that classifier, which takes the interceptor past its verdict check
    // to the point where it looks for a connection.
    ctx.set_response(
        orv_kestro_runtime_api::http::Response(*orv_kestro_runtime_api::http::StatusCode::try_from(500)));
    ctx.set_output_or_error(TypeErasedBox(std::string("x")));
    const orv_kestro_runtime_api::client::interceptors::AfterDeserializationView view(ctx.slots());
    // The missing connection is reported through the log and not as an error, so the hook still
    // succeeds and would not fail the call.
    EXPECT_TRUE(interceptor.read_after_deserialization(view, *rc, cfg).has_value());
    EXPECT_TRUE(
        events.contains("unable to mark the connection for closure because no connection was found! The "
                        "underlying HTTP connector never set a connection."));
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
