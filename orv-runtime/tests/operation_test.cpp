// The signer and the standard-metadata interceptors through a whole operation: retries, the
// orchestrator's hooks and the scripted HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_feature.hpp"
#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_runtime/invocation_id.hpp"
#include "orv_runtime/recursion_detection.hpp"
#include "orv_runtime/request_info.hpp"
#include "orv_runtime/service_clock_skew.hpp"
#include "orv_runtime/user_agent.hpp"

namespace orv_runtime::operation_test {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace http = orv_kestro_runtime_api::http;
using orv_kestro_runtime::client::orchestrator::operation::Operation;
using orv_kestro_runtime::client::orchestrator::operation::OperationBuilder;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

struct Reply {
    std::string text;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Reply").field("text", text).finish();
    }
};
class ReplyError final : public orv_kestro_types::ErrorBase<ReplyError> {
public:
    std::string display() const override { return "unexpected reply"; }
};

/// Dates each response as the service would: the next scripted "date" value, or none.
struct ReplyDates final : api::interceptors::Intercept {
    explicit ReplyDates(std::vector<std::optional<std::string>> d)
        : dates(std::make_shared<std::deque<std::optional<std::string>>>(d.begin(), d.end())) {}
    std::shared_ptr<std::deque<std::optional<std::string>>> dates;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ReplyDates"); }
    std::string_view name() const override { return "ReplyDates"; }
    api::Fallible modify_before_deserialization(api::interceptors::BeforeDeserializationViewMut& context,
                                                const api::interceptors::RuntimeComponents&,
                                                api::ConfigBag&) const override {
        if (dates->empty()) return {};
        auto date = dates->front();
        dates->pop_front();
        if (date && !context.response_mut().headers().insert("date", *date)) {
            return std::unexpected(orv_kestro_types::box_message("bad date"));
        }
        return {};
    }
};

/// Records the clock skew in the bag after every attempt.
struct SkewRecorder final : api::interceptors::Intercept {
    std::shared_ptr<std::vector<std::optional<std::chrono::nanoseconds>>> seen =
        std::make_shared<std::vector<std::optional<std::chrono::nanoseconds>>>();
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SkewRecorder"); }
    std::string_view name() const override { return "SkewRecorder"; }
    api::Fallible read_after_attempt(const api::interceptors::CompletionView&,
                                     const api::interceptors::RuntimeComponents&,
                                     api::ConfigBag& cfg) const override {
        const auto* skew = cfg.load<orv_runtime::service_clock_skew::ServiceClockSkew>();
        seen->push_back(skew ? std::optional(skew->inner) : std::nullopt);
        return {};
    }
};

/// What a service client registers: the scheme, its identity, the interceptors and the classifier.
api::runtime_plugin::SharedRuntimePlugin service_plugin(const FakeHttpClient& http,
                                                        orv_credential_types::Credentials credentials,
                                                        const SkewRecorder& recorder) {
    orv_kestro_types::config_bag::Layer layer("service");
    layer.put(orv_runtime::auth::SigV4OperationSigningConfig{});
    layer.put(orv_runtime::auth::SigningName{"keyvora"});
    layer.put(orv_runtime::auth::SigningRegion{"xx-test-1"});
    layer.put(orv_runtime::user_agent::ApiMetadata{"keyvorav2", "1.99.0"});
    layer.append(api::runtime_feature::RuntimeFeature::RetryModeStandard);
    api::runtime_components::RuntimeComponentsBuilder components("service");
    components.set_http_client(api::http_client::SharedHttpClient(http));
    components.set_auth_scheme_option_resolver(api::auth::SharedAuthSchemeOptionResolver(
        api::auth::StaticAuthSchemeOptionResolver({orv_runtime::auth::sigv4::scheme_id()})));
    components.add_auth_scheme(api::auth::SharedAuthScheme(orv_runtime::auth::sigv4::SigV4AuthScheme()));
    components.add_identity_resolver(
        orv_runtime::auth::sigv4::scheme_id(),
        api::identity::SharedIdentityResolver(
            std::make_shared<orv_credential_types::SharedCredentialsProvider>(
                orv_credential_types::SharedCredentialsProvider(std::move(credentials)))));
    components.add_interceptor(
        api::interceptors::SharedInterceptor(orv_runtime::user_agent::UserAgentInterceptor()));
    components.add_interceptor(
        api::interceptors::SharedInterceptor(orv_runtime::invocation_id::InvocationIdInterceptor()));
    components.add_interceptor(api::interceptors::SharedInterceptor(
        orv_runtime::recursion_detection::RecursionDetectionInterceptor(orv_types::env::Env::from_slice(
            {{"ORV_TARVEL_FUNCTION_NAME", "fn"}, {"_X_VLRN_TRACE_ID", "a\nb"}}))));
    components.add_interceptor(
        api::interceptors::SharedInterceptor(orv_runtime::request_info::RequestInfoInterceptor()));
    components.add_interceptor(
        api::interceptors::SharedInterceptor(orv_runtime::service_clock_skew::ServiceClockSkewInterceptor()));
    components.add_interceptor(api::interceptors::SharedInterceptor(recorder));
    components.add_retry_classifier(api::retries::SharedRetryClassifier(
        orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()));
    return api::runtime_plugin::SharedRuntimePlugin(api::runtime_plugin::StaticRuntimePlugin()
                                                        .with_config(std::move(layer).freeze())
                                                        .with_runtime_components(std::move(components)));
}

struct Service {
    orv_kestro_test_util::ManualClock clock{kStart};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    ReplyDates dates;
    SkewRecorder recorder;
    Operation<std::string, Reply, ReplyError> op;

    Service(std::vector<ScriptedReply> replies, std::vector<std::optional<std::string>> reply_dates)
        : http(std::move(replies)), dates(std::move(reply_dates)), op(build()) {}

    Operation<std::string, Reply, ReplyError> build() {
        orv_kestro_types::RetryConfig retry;
        retry.max_attempts = 3;
        retry.use_static_exponential_base = true;
        auto timeouts = orv_kestro_types::timeout::TimeoutConfig::disabled();
        timeouts.read_timeout = orv_kestro_types::timeout::TimeoutSetting::set(2s);
        auto credentials = orv_credential_types::Credentials(
            "TESTKEYID0001", "testsecret/abc+123", std::string_view("tok/en+1=="), std::nullopt, "test");
        credentials.credential_features_mut().push_back(
            orv_credential_types::CredentialFeature::CredentialsEnvVars);
        credentials.credential_features_mut().push_back(
            orv_credential_types::CredentialFeature::CredentialsProfile);
        // Each service its own retry partition (they are keyed by the service's name and live as long
        // as the process), so that the permits that one test spends are not missing in the next.
        static std::atomic<unsigned> next{0};
        return OperationBuilder<std::string, Reply, ReplyError>()
            .service_name("keyvorav2-" + std::to_string(next.fetch_add(1)))
            .operation_name("DescribeClusters")
            .endpoint_url("https://user:p4ss@127.0.0.1:8443")
            .no_auth()
            .standard_retry(retry)
            .timeout_config(timeouts)
            .sleep_impl(sleep.async_sleep())
            .time_source(clock.time_source())
            .interceptor(api::interceptors::SharedInterceptor(dates))
            .runtime_plugin(service_plugin(http, std::move(credentials), recorder))
            .serializer([](std::string body) -> std::expected<http::Request, orv_kestro_types::BoxError> {
                http::Request r(http::Method::post(), *http::Uri::parse("https://x/"),
                                orv_kestro_types::SdkBody::from_string(std::move(body)));
                if (!r.headers().insert("content-type", "application/x-vlr-json-1.1"))
                    return std::unexpected(orv_kestro_types::box_message("header"));
                return r;
            })
            .deserializer([](const http::Response& response) -> std::expected<Reply, ReplyError> {
                if (response.status().as_u16() != 200) return std::unexpected(ReplyError());
                return Reply{std::string(response.body().bytes()->view())};
            })
            .build();
    }
};

/// Lower-case version-4 UUID text: 8-4-4-4-12 hex digits, "4" and one of 8, 9, a, b in place.
bool is_v4_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::string header(const orv_kestro_runtime::test_support::SeenRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

TEST(SignedOperation, RetriedAttemptsCarryTheirOwnMetadata) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    Service service(
        {ScriptedReply::response(503), ScriptedReply::response(503), ScriptedReply::response(200, "ok")},
        {"Mon, 01 Jan 2024 12:00:05 GMT", "Mon, 01 Jan 2024 11:59:00 GMT", std::nullopt});
    const auto out = orv_kestro_test_util::block_on(service.op.invoke(R"({"Filters":{}})"));
    ASSERT_TRUE(out.has_value());
    const auto& requests = service.http.state()->requests;
    ASSERT_EQ(requests.size(), 3u);

    const std::string id = header(requests[0], "vlr-sdk-invocation-id");
    EXPECT_TRUE(is_v4_uuid(id)) << id;
    const std::string_view infos[] = {"attempt=1; max=3", "ttl=20240101T120008Z; attempt=2; max=3",
                                      "ttl=20240101T120005Z; attempt=3; max=3"};
    const std::string ua_prefix = "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux lang/cpp/";
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        for (const char* name : {"user-agent", "x-vlr-user-agent", "vlr-sdk-invocation-id", "vlr-sdk-request",
                                 "x-vlrn-trace-id", "authorization", "x-vlr-date", "x-vlr-security-token"}) {
            EXPECT_EQ(r.count(name), 1u) << "attempt " << i + 1 << ": " << name;
        }
        EXPECT_EQ(header(r, "vlr-sdk-invocation-id"), id);
        EXPECT_EQ(header(r, "vlr-sdk-request"), infos[i]);
        EXPECT_EQ(header(r, "x-vlrn-trace-id"), "a%0Ab");
        const std::string ua = header(r, "x-vlr-user-agent");
        EXPECT_TRUE(ua.starts_with(ua_prefix)) << ua;
        EXPECT_TRUE(ua.ends_with(" m/E,g,n")) << ua;
        const std::string auth = header(r, "authorization");
        EXPECT_TRUE(
            auth.starts_with("ORV4-HMAC-SHA256 Credential=TESTKEYID0001/20240101/xx-test-1/keyvora/"
                             "orv4_request, SignedHeaders=content-type;host;x-vlr-date;"
                             "x-vlr-security-token;x-vlr-user-agent, Signature="))
            << auth;
    }
    EXPECT_EQ(header(requests[0], "x-vlr-date"), "20240101T120000Z");
    EXPECT_EQ(header(requests[2], "x-vlr-date"), "20240101T120003Z");
    EXPECT_EQ(*service.recorder.seen, (std::vector<std::optional<std::chrono::nanoseconds>>{5s, 0s, 0s}));

    // Nothing logged holds the token or the secret; nothing the signing logged holds the endpoint's
    // user information either.
    std::size_t signing_events = 0;
    for (const auto& e : events.events()) {
        const bool signing = e.target.starts_with("orv_sigv4") || e.target.starts_with("orv_runtime");
        signing_events += e.target.starts_with("orv_sigv4");
        for (const auto& f : e.fields) {
            for (std::string_view secret : {"tok/en+1==", "tok%2Fen", "testsecret"}) {
                EXPECT_EQ(f.value.find(secret), std::string::npos)
                    << e.message << " " << f.name << ": " << f.value;
            }
            if (signing) {
                EXPECT_EQ(f.value.find("p4ss"), std::string::npos) << f.name << ": " << f.value;
            }
        }
    }
    EXPECT_EQ(signing_events, 6u) << "a request and a canonical-request event per attempt";

    // Another operation gets another id.
    Service again({ScriptedReply::response(200, "ok")}, {});
    ASSERT_TRUE(orv_kestro_test_util::block_on(again.op.invoke("{}")).has_value());
    const std::string other = header(again.http.state()->requests.at(0), "vlr-sdk-invocation-id");
    EXPECT_TRUE(is_v4_uuid(other)) << other;
    EXPECT_NE(other, id);
}

TEST(SignedOperation, ClockSkewIsKeptWhenAReplyHasNoDate) {
    Service service({ScriptedReply::response(503), ScriptedReply::response(200, "ok")},
                    {"Mon, 01 Jan 2024 12:00:05 GMT", std::nullopt});
    ASSERT_TRUE(orv_kestro_test_util::block_on(service.op.invoke("{}")).has_value());
    EXPECT_EQ(*service.recorder.seen, (std::vector<std::optional<std::chrono::nanoseconds>>{5s, 5s}));
}

}  // namespace
}  // namespace orv_runtime::operation_test
