/*
 * Checks how an endpoint turns into the final address and headers of a request, and what the
 * resolver gets to see beforehand. The first test applies hand-built endpoints straight to a
 * request held in an orchestrator context, with the host prefix passed through the config bag. The
 * last one runs a whole operation with stubbed identity, auth and HTTP replies. There the
 * parameters are finalized first and resolved second, and the resulting address is read back from
 * the recorded request.
 */
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"

#include <gtest/gtest.h>

#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

namespace endpoints = client::orchestrator::endpoints;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_types::Endpoint;
using orv_kestro_types::type_erasure::TypeErasedBox;

// Every case starts from the same relative request, `/op?q=1` with `x-a: 0`. The endpoint supplies
// scheme, host and port, its path goes before the request's path, and the query is kept.
TEST(ApplyEndpoint, UrlPrefixAndHeaders) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> prefix;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected_uri;  // or the error text
        // Values of `x-a` in order after the endpoint is applied; not looked at when an error is
        // expected.
        std::vector<std::string> x_a;
    };
    // The prefix is joined to the host exactly as given, with no dot added: "acct." gives
    // `acct.svc.example.com:8443`, while "p-" gives `p-svc.example.com`. Bad header names and
    // values pass through the endpoint builder and are refused only when the endpoint is applied.
    const Case cases[] = {
        {"plain", "https://svc.example.com", std::nullopt, {}, "https://svc.example.com/op?q=1", {"0"}},
        {"endpoint path goes in front",
         "https://svc.example.com/base",
         std::nullopt,
         {},
         "https://svc.example.com/base/op?q=1",
         {"0"}},
        {"prefix before the host",
         "https://svc.example.com:8443",
         "acct.",
         {},
         "https://acct.svc.example.com:8443/op?q=1",
         {"0"}},
        {"prefix without a path",
         "http://svc.example.com",
         "p-",
         {},
         "http://p-svc.example.com/op?q=1",
         {"0"}},
        {"headers replace the request's",
         "https://svc.example.com",
         std::nullopt,
         {{"x-a", "1"}, {"x-a", "2"}},
         "https://svc.example.com/op?q=1",
         {"1", "2"}},
        {"tab is accepted",
         "https://svc.example.com",
         std::nullopt,
         {{"x-a", "a\tb"}},
         "https://svc.example.com/op?q=1",
         {"a\tb"}},
        {"line feed is refused",
         "https://svc.example.com",
         std::nullopt,
         {{"x-a", "a\nb"}},
         "invalid header value",
         {}},
        {"bad header name",
         "https://svc.example.com",
         std::nullopt,
         {{"x a", "1"}},
         "invalid header name",
         {}},
        {"no scheme",
         "svc.example.com",
         std::nullopt,
         {},
         "failed to apply endpoint `svc.example.com` to request `",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto builder = Endpoint::builder().url(c.url);
        // Adding the same name twice keeps both values, which is what the case expecting {"1",
        // "2"} relies on.
        for (const auto& [n, v] : c.headers) builder.header(n, v);
        const Endpoint endpoint = std::move(builder).build();
        OrchestratorContext ctx(TypeErasedBox(std::string("in")));
        Request request(orv_kestro_runtime_api::http::Method::get(),
                        *orv_kestro_runtime_api::http::Uri::parse("/op?q=1"));
        // This value tells replacing from appending: it must be gone once the endpoint brings its
        // own `x-a`, and must survive when the endpoint has no headers.
        ASSERT_TRUE(request.headers().append("x-a", "0").has_value());
        ctx.set_request(std::move(request));
        ConfigBag cfg;
        // The prefix travels in the bag's interceptor state, not as an argument; without an entry
        // the host stays as it is.
        if (c.prefix) cfg.interceptor_state().put(endpoints::EndpointPrefix{*c.prefix});

        auto applied = endpoints::apply_endpoint(endpoint, ctx, cfg);

        if (!applied) {
            // Compared by its beginning, because the text for a URL without a scheme continues
            // with the request after the opening backtick. A failed case ends here, without
            // looking at the address or headers.
            EXPECT_TRUE(applied.error()->display().starts_with(c.expected_uri)) << applied.error()->display();
            continue;
        }
        EXPECT_EQ(ctx.request()->uri().as_string(), c.expected_uri);
        std::vector<std::string> values;
        for (auto v : ctx.request()->headers().get_all("x-a")) values.emplace_back(v);
        EXPECT_EQ(values, c.x_a);
    }
}

// The parameters play no part in the answer, so an empty parameter type is enough. The endpoint
// must also come back without headers or properties, as those would otherwise change the request.
TEST(StaticUriEndpointResolver, AlwaysTheSameUrl) {
    endpoints::StaticUriEndpointResolver resolver("http://169.254.169.254");
    auto endpoint = orv_kestro_test_util::block_on(resolver.resolve_endpoint(
        orv_kestro_runtime_api::client::endpoint::EndpointResolverParams(NoParams{})));
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->url(), "http://169.254.169.254");
    EXPECT_TRUE(endpoint->headers().empty());
    EXPECT_TRUE(endpoint->properties().empty());
    EXPECT_EQ(orv_kestro_types::debug::to_string(resolver),
              "StaticUriEndpointResolver { endpoint: \"http://169.254.169.254\" }");
}

// Runs a complete operation whose resolver notes the identity found in the parameters at both
// stages.
TEST(OrchestrateEndpoint, AttachesTheIdentityToTheParameters) {
    struct Seeing final : orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
        // Shared because the resolver is moved into its handle later and its methods are const;
        // the test reads the notes through its own pointer.
        std::shared_ptr<std::string> seen = std::make_shared<std::string>();
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Seeing"); }
        // Tolerates missing identity data by noting "none", so a wrong order of steps would appear
        // in the final string.
        orv_kestro_runtime_api::client::Fallible finalize_params(
            orv_kestro_runtime_api::client::endpoint::EndpointResolverParams& params) const override {
            const auto* identity = params.get_property<orv_kestro_runtime_api::client::identity::Identity>();
            *seen += identity && identity->data<std::string>() ? "finalize:" + *identity->data<std::string>()
                                                               : "finalize:none";
            return {};
        }
        boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
            const orv_kestro_runtime_api::client::endpoint::EndpointResolverParams& params) const override {
            const auto* identity = params.get_property<orv_kestro_runtime_api::client::identity::Identity>();
            *seen += identity ? " resolve:" + *identity->data<std::string>() : " resolve:none";
            co_return Endpoint::builder().url("https://x.example").build();
        }
    } resolver;
    // The pointer has to be copied before the resolver is moved away below.
    auto seen = resolver.seen;
    TestOperation op;
    // The offered option and the registered scheme carry the same id, "stub", which links the
    // operation to the identity "alice".
    op.options = {AuthSchemeId::from_static("stub")};
    op.schemes.emplace_back(
        orv_kestro_runtime_api::client::auth::SharedAuthScheme(
            StubAuthScheme(AuthSchemeId::from_static("stub"))),
        orv_kestro_runtime_api::client::identity::SharedIdentityResolver(StubIdentityResolver("alice")));
    op.replies = {ScriptedReply::response(200, "ok")};
    auto plugins = op.plugins();
    // The resolver comes in through an operation plugin added to those the test operation already
    // has, and the address sent at the end shows that it is the one in use.
    RuntimeComponentsBuilder override_resolver("override");
    override_resolver.set_endpoint_resolver(
        orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver(std::move(resolver)));
    plugins.add_operation_plugin(orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin(
        orv_kestro_runtime_api::client::runtime_plugin::StaticRuntimePlugin().with_runtime_components(
            std::move(override_resolver))));

    auto out = orv_kestro_test_util::block_on(
        client::orchestrator::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));

    ASSERT_TRUE(out.has_value()) << chain(out.error());
    // One exact string checks three things at once: each stage ran once, finalizing came first,
    // and both saw the identity.
    EXPECT_EQ(*seen, "finalize:alice resolve:alice");
    ASSERT_EQ(op.http->requests.size(), 1u);
    EXPECT_EQ(op.http->requests[0].uri, "https://x.example/op");
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
