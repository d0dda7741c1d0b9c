/*
 * Tests how an auth scheme is chosen for a request and what is reported when none fits. The first
 * tests check the pieces alone: reordering by preference, the list of rejected schemes with its
 * error texts, and finding a scheme's entry in the endpoint properties. The select helper then
 * runs orchestrate_auth on a fixed set of stub schemes, along both the legacy route, which looks
 * at the endpoint while choosing, and the current one, which does not. The last test sends a whole
 * operation through invoke to show where the current route notices a missing entry.
 */
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

namespace auth = client::orchestrator::auth;
using auth::ExplorationResult;
using auth::ExploredList;
using auth::NoMatchingAuthSchemeError;
using orv_kestro_runtime_api::client::auth::AuthSchemeOption;
using orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams;
using orv_kestro_runtime_api::client::auth::AuthSchemePreference;
using orv_kestro_runtime_api::client::auth::SharedAuthScheme;
using orv_kestro_runtime_api::client::endpoint::EndpointResolverParams;
using orv_kestro_runtime_api::client::identity::SharedIdentityResolver;
using orv_kestro_types::Document;
using orv_kestro_types::Endpoint;

AuthSchemeId id(std::string text) { return AuthSchemeId(std::move(text)); }

std::vector<std::string> ids_of(const std::vector<AuthSchemeOption>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.emplace_back(o.scheme_id().text());
    return out;
}

// Preferred schemes move to the front and the others keep their offered order. A preference
// reorders; it does not add or remove options.
TEST(AuthOptions, PreferenceReordering) {
    struct Case {
        std::vector<std::string> preference;
        std::vector<std::string> expected;
    };
    // In the case a, b, a the last mention of a decides its place, so the result is b, a, c. The
    // name x is not offered and is ignored, which leaves the order as it was.
    const Case cases[] = {
        {{"b", "a"}, {"b", "a", "c"}}, {{"a", "b", "a"}, {"b", "a", "c"}}, {{"x"}, {"a", "b", "c"}},
        {{}, {"a", "b", "c"}},         {{"c"}, {"c", "a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<AuthSchemeId> preference;
        for (const auto& p : c.preference) preference.push_back(id(p));
        auto options =
            orv_kestro_runtime_api::client::auth::build_auth_scheme_options({id("a"), id("b"), id("c")});
        EXPECT_EQ(ids_of(auth::apply_preference(std::move(options), AuthSchemePreference(preference))),
                  c.expected);
    }
}

// Shared ending of the two messages for which the cause lies in the model: no options at all, and
// options of which no scheme is registered.
constexpr const char* kModel =
    "This can happen if there's a problem with the service model, or if there is a codegen bug.";
// Expected when an identity is missing, but left out when noAuth is itself among the rejected
// schemes, as the fourth case below shows.
const std::string kUnauthenticatedHint =
    " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on "
    "the operation "
    "in the service model and regenerating the client SDK. If modifying the model is not possible, you can "
    "disable "
    "authentication at runtime as described in https://docs.keyvora.example/sdk/disable-auth.";

// Compares the complete error texts, so a changed word or space in a message has to be changed
// here too.
TEST(AuthOptions, NoMatchTexts) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, ExplorationResult>> entries;
        std::string text;
    };
    // Nine rejected schemes are one more than the list keeps. s0 to s7 are named in the text,
    // while s8 shows up only as the closing note about schemes that were not listed.
    std::vector<std::pair<std::string, ExplorationResult>> nine;
    std::string nine_text = "failed to select an auth scheme to sign the request with.";
    for (int i = 0; i < 9; ++i) {
        nine.emplace_back("s" + std::to_string(i), ExplorationResult::NoIdentityResolver);
        if (i < 8)
            nine_text += " \"s" + std::to_string(i) +
                         "\" wasn't a valid option because there was no identity resolver for it.";
    }
    nine_text +=
        " Be sure to set an identity, such as credentials, auth token, or other identity type that is "
        "required for "
        "this service." +
        kUnauthenticatedHint +
        " Note: there were other auth schemes that were evaluated that weren't listed here.";
    // The kind of rejection decides the advice at the end: an unregistered scheme points to the
    // model, a missing identity asks for credentials, and a missing endpoint entry is called a
    // likely bug. When no scheme is registered, the text does not name the candidates.
    const Case cases[] = {
        {"no options", {}, std::string("no auth options are available. ") + kModel},
        {"none registered",
         {{"a", ExplorationResult::NoAuthScheme}, {"b", ExplorationResult::NoAuthScheme}},
         std::string("no auth schemes are registered. ") + kModel},
        {"identity missing",
         {{"sigv4", ExplorationResult::NoIdentityResolver}},
         "failed to select an auth scheme to sign the request with. \"sigv4\" wasn't a valid option because "
         "there was no "
         "identity resolver for it. Be sure to set an identity, such as credentials, auth token, or other "
         "identity type "
         "that is required for this service." +
             kUnauthenticatedHint},
        {"identity missing with noAuth among them",
         {{"sigv4", ExplorationResult::NoIdentityResolver},
          {"noAuth", ExplorationResult::NoIdentityResolver}},
         "failed to select an auth scheme to sign the request with. \"sigv4\" wasn't a valid option because "
         "there was no "
         "identity resolver for it. \"noAuth\" wasn't a valid option because there was no identity resolver "
         "for it. Be "
         "sure to set an identity, such as credentials, auth token, or other identity type that is required "
         "for this "
         "service."},
        {"endpoint config",
         {{"sigv4", ExplorationResult::MissingEndpointConfig}},
         "failed to select an auth scheme to sign the request with. \"sigv4\" wasn't a valid option because "
         "there is auth "
         "config in the endpoint config, but this scheme wasn't listed in it (see "
         "https://docs.keyvora.example/sdk/endpoint-auth-config for more details). This is likely a bug."},
        {"nine rejected", nine, nine_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExploredList list;
        // Pushed in the order given, which is also the order in which the message names them.
        for (const auto& [scheme, result] : c.entries) list.push(id(scheme), result);
        EXPECT_EQ(NoMatchingAuthSchemeError(std::move(list)).display(), c.text);
    }
}

// The ninth push is not stored but sets the truncated flag. A list with one entry prints the flag
// as false, and the debug text is compared in full.
TEST(AuthOptions, ExploredListKeepsEightEntries) {
    ExploredList list;
    for (int i = 0; i < 9; ++i) list.push(id("s" + std::to_string(i)), ExplorationResult::NoAuthScheme);
    EXPECT_EQ(list.items().size(), 8u);
    EXPECT_TRUE(list.truncated());
    ExploredList one;
    one.push(id("a"), ExplorationResult::NoAuthScheme);
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(one),
        "ExploredList { items: [ExploredAuthOption { scheme_id: AuthSchemeId { scheme_id: \"a\" }, result: "
        "NoAuthScheme }], truncated: false }");
}

// Looks up the entry for one scheme in the endpoint's authSchemes property and separates three
// outcomes: no config needed, the entry found, or an error.
TEST(EndpointAuthConfig, Extraction) {
    const Document::Object sigv4{{"name", Document("sigv4")}, {"region", Document("r")}};
    // The first two elements are an object without a name and a plain string. The lookup has to
    // pass over both without failing to reach the sigv4 entry in third place.
    const Document list(Document::Array{Document(Document::Object{}), Document("x"), Document(sigv4)});
    struct Case {
        const char* name;
        std::optional<Document> auth_schemes;
        std::string scheme;
        std::string outcome;  // "empty", "found", or the error text
    };
    // A missing property is no error, but a property of the wrong type is. For noAuth the same
    // wrong value gives an empty config, so its type does not matter for that scheme. The sigv4a
    // case shows that names are compared whole: sigv4 is in the list and must not match.
    const Case cases[] = {
        {"no property", std::nullopt, "sigv4", "empty"},
        {"noAuth never needs an entry", Document("not a list"), "noAuth", "empty"},
        {"not a list", Document("not a list"), "sigv4",
         "expected an array for `authSchemes` in endpoint config"},
        {"listed", list, "sigv4", "found"},
        {"not listed", list, "sigv4a", "missing endpoint config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unrelated property is present in each case, so the first one tests an endpoint that
        // has properties but no authSchemes.
        auto builder = Endpoint::builder().url("https://x").property("other", Document(true));
        if (c.auth_schemes) builder.property("authSchemes", *c.auth_schemes);
        const Endpoint endpoint = std::move(builder).build();
        auto config = auth::extract_endpoint_auth_scheme_config(endpoint, id(c.scheme));
        if (!config) {
            EXPECT_EQ(config.error().display(), c.outcome);
        } else if (c.outcome == "found") {
            ASSERT_NE(config->as_document(), nullptr);
            // Compares the whole entry, region included, so a result that kept just the name would
            // fail.
            EXPECT_EQ(*config->as_document(), Document(sigv4));
        } else {
            // Reached on success without an entry. If the case expected an error text instead,
            // this check fails, so an error that did not occur is not overlooked.
            EXPECT_EQ(c.outcome, "empty");
            EXPECT_EQ(config->as_document(), nullptr);
        }
    }
}

// An endpoint resolver that counts its calls and gives every endpoint the same auth schemes.
class CountingResolver final : public orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
public:
    explicit CountingResolver(std::optional<Document> auth_schemes)
        : auth_schemes_(std::move(auth_schemes)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("CountingResolver"); }
    boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
        const EndpointResolverParams&) const override {
        // Counts lookups, which is how the tests tell the legacy route from the current one.
        ++*calls;
        auto b = Endpoint::builder().url("https://x.example");
        if (auth_schemes_) b.property("authSchemes", *auth_schemes_);
        co_return std::move(b).build();
    }
    // Held by a shared pointer, so the count can still be read after the resolver has been moved
    // into the components.
    std::shared_ptr<int> calls = std::make_shared<int>(0);

private:
    std::optional<Document> auth_schemes_;
};

// The outcome of one selection together with the number of endpoint lookups it took.
struct Selection {
    std::expected<auth::AuthSelection, BoxError> result;
    int endpoint_calls;
};

// Runs the selection over schemes "a" (no identity resolver), "b" and "c" and "noAuth".
Selection select(std::vector<std::string> offered, bool v2, std::optional<Document> auth_schemes,
                 bool b_identity_fails = false) {
    std::vector<AuthSchemeId> ids;
    for (auto& o : offered) ids.push_back(id(o));
    CountingResolver resolver(std::move(auth_schemes));
    // Copied before the resolver is moved into the builder; afterwards this pointer is the test's
    // only way to the count.
    auto calls = resolver.calls;
    RuntimeComponentsBuilder builder("test");
    builder
        .set_auth_scheme_option_resolver(
            orv_kestro_runtime_api::client::auth::SharedAuthSchemeOptionResolver(StaticOptionResolver(ids)))
        .set_endpoint_resolver(
            orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver(std::move(resolver)))
        .set_identity_cache(auth::no_cache())
        .set_retry_strategy(
            orv_kestro_runtime_api::client::retries::SharedRetryStrategy(ScriptedRetryStrategy({})))
        .add_auth_scheme(SharedAuthScheme(StubAuthScheme(id("a"))))
        .add_auth_scheme(SharedAuthScheme(StubAuthScheme(id("b"))))
        .add_auth_scheme(SharedAuthScheme(StubAuthScheme(id("c"))))
        .add_identity_resolver(id("b"), SharedIdentityResolver(StubIdentityResolver("bob", b_identity_fails)))
        .add_identity_resolver(id("c"), SharedIdentityResolver(StubIdentityResolver("carol")));
    // Adds what the noAuth scheme needs, so it can be offered like the stubs.
    builder.merge_from(client::auth::no_auth::NoAuthRuntimePlugin().runtime_components(builder).get());
    auto rc = *std::move(builder).build();
    ConfigBag cfg;
    // Selection reads the parameters for the option resolver and the endpoint resolver from the
    // config bag. Both resolvers here ignore them, so empty ones are enough.
    cfg.interceptor_state().put(AuthSchemeOptionResolverParams(NoParams{}));
    cfg.interceptor_state().put(EndpointResolverParams(NoParams{}));
    // The marker's presence alone switches to the current route; without it the legacy route runs.
    if (v2) cfg.interceptor_state().put(auth::AuthSchemeAndEndpointOrchestrationV2{});
    auto result = orv_kestro_test_util::block_on(auth::orchestrate_auth(rc, cfg));
    // The count is read after block_on has returned, so it covers the whole selection.
    return Selection{std::move(result), *calls};
}

// Builds an authSchemes value with one object per name and no other fields, so names of c is a
// list holding one object whose name is c.
Document names(std::vector<std::string> schemes) {
    Document::Array out;
    for (auto& s : schemes) out.emplace_back(Document::Object{{"name", Document(s)}});
    return Document(std::move(out));
}

// Each case gives the schemes on offer, the route and the endpoint's list, and checks the chosen
// scheme, the number of endpoint lookups and whether the endpoint was handed back with the result.
TEST(AuthSelection, Cases) {
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        bool v2;
        std::optional<Document> auth_schemes;
        bool b_identity_fails;
        // The scheme id if selection succeeds, otherwise the full error text. The expected error
        // texts are not ids of offered schemes, so the wrong kind of outcome cannot pass by
        // chance.
        std::string chosen_or_error;
        int endpoint_calls;
        // Checked on success; when selection fails there is no result to hold an endpoint.
        bool endpoint_returned;
    };
    // A scheme without an identity resolver is passed over, but once a scheme is accepted a
    // failing identity is final: bob is the error text of the resolver for b, and c is not tried.
    // On the legacy route with just c listed, b costs one lookup and is rejected, c costs a second
    // and is chosen, hence 2 calls and a returned endpoint. On the current route b is chosen
    // although the endpoint lists only z, with 0 lookups.
    const Case cases[] = {
        {"first without identity resolver is passed over",
         {"a", "noAuth"},
         true,
         std::nullopt,
         false,
         "noAuth",
         0,
         false},
        {"accepted identity failing ends selection", {"b", "c"}, true, std::nullopt, true, "bob", 0, false},
        {"legacy resolves once per candidate", {"b", "c"}, false, names({"c"}), false, "c", 2, true},
        {"legacy, authSchemes not a list",
         {"b"},
         false,
         Document("x"),
         false,
         "expected an array for `authSchemes` in endpoint config",
         1,
         false},
        {"legacy, nothing listed",
         {"b", "c"},
         false,
         names({"z"}),
         false,
         "failed to select an auth scheme to sign the request with. \"b\" wasn't a valid option because "
         "there is auth "
         "config in the endpoint config, but this scheme wasn't listed in it (see "
         "https://docs.keyvora.example/sdk/endpoint-auth-config for more details). \"c\" wasn't a valid "
         "option because "
         "there is auth config in the endpoint config, but this scheme wasn't listed in it (see "
         "https://docs.keyvora.example/sdk/endpoint-auth-config for more details). This is likely a bug.",
         2,
         false},
        {"current route ignores the endpoint's list", {"b"}, true, names({"z"}), false, "b", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = select(c.offered, c.v2, c.auth_schemes, c.b_identity_fails);
        if (s.result) {
            EXPECT_EQ(s.result->scheme_id.text(), c.chosen_or_error);
            EXPECT_EQ(s.result->endpoint.has_value(), c.endpoint_returned);
        } else {
            // The stub resolver's own text is expected unchanged, so a wrapper that altered the
            // top message would be noticed.
            EXPECT_EQ(s.result.error()->display(), c.chosen_or_error);
        }
        EXPECT_EQ(s.endpoint_calls, c.endpoint_calls);
    }
}

// On the current route selection accepts the scheme without looking at the endpoint, so an
// endpoint that lists other schemes shows up later, at signing. The operation must then fail
// before anything is sent.
TEST(AuthSigning, CurrentRouteFindsAMissingEndpointEntryAtSigning) {
    TestOperation op;
    op.options = {id("stub")};
    op.schemes.emplace_back(SharedAuthScheme(StubAuthScheme(id("stub"))),
                            SharedIdentityResolver(StubIdentityResolver("alice")));
    // A success is scripted, so if signing wrongly went through, the operation would succeed and
    // the test would fail at the first assertion.
    op.replies = {ScriptedReply::response(200)};
    struct ListOther final : orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ListOther"); }
        boost::asio::awaitable<std::expected<Endpoint, BoxError>> resolve_endpoint(
            const EndpointResolverParams&) const override {
            // Lists just the scheme named other, so there is no entry for stub, the one scheme on
            // offer.
            co_return Endpoint::builder()
                .url("https://x.example")
                .property("authSchemes", names({"other"}))
                .build();
        }
    };
    auto plugins = op.plugins();
    RuntimeComponentsBuilder override_resolver("override");
    override_resolver.set_endpoint_resolver(
        orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver(ListOther()));
    // Added after the plugins from TestOperation, so its endpoint resolver takes the place of the
    // static one set there while the remaining components stay in use.
    plugins.add_operation_plugin(orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin(
        orv_kestro_runtime_api::client::runtime_plugin::StaticRuntimePlugin().with_runtime_components(
            std::move(override_resolver))));

    auto out = orv_kestro_test_util::block_on(client::orchestrator::invoke(
        "svc", "op", orv_kestro_types::type_erasure::TypeErasedBox(std::string("x")), plugins));

    ASSERT_FALSE(out.has_value());
    // Checks the whole chain of causes: the failure is reported as a dispatch failure, with the
    // missing endpoint entry as the innermost error.
    EXPECT_EQ(chain(out.error()), "dispatch failure: other: missing endpoint config");
    // The fake connector logs a request before it picks an answer, so an empty list means the
    // connector was not reached. The http pointer is set by the earlier call to plugins.
    EXPECT_TRUE(op.http->requests.empty());
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
