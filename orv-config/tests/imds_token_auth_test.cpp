/*
 * Checks how a metadata token ends up on a request, without sending one. The scheme looks up an
 * identity resolver registered under its own id, and its signer takes the token out of the
 * identity and appends it as a header. The tests call the signer directly with hand-made tokens
 * and requests, while the fixture supplies the components and configuration bag that the calls
 * require. Two kinds of bad identity are kept apart: a token that is not text gives an error, an
 * identity of another type ends the process.
 */
#include "orv_config/imds/client/token.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_config::imds::client::token {
namespace {

namespace api = orv_kestro_runtime_api;
using api::client::identity::Identity;

// The expiry is fixed at six hours after the epoch, long past on a real clock; signing succeeds
// all the same, so it does not look at the expiry. The bytes must be acceptable as a header value,
// because the EXPECT records a failure but does not stop the dereference after it.
Token make_token(std::string bytes, bool sensitive = true) {
    auto value = orv_kestro_types::RawHeaderValue::from_bytes(std::move(bytes));
    EXPECT_TRUE(value.has_value());
    value->set_sensitive(sensitive);
    return Token{std::make_shared<const orv_kestro_types::RawHeaderValue>(*std::move(value)),
                 std::chrono::system_clock::time_point{} + std::chrono::hours(6)};
}

// Starts without headers, so a token header found later was put there by the test itself or by the
// signer.
api::http::Request metadata_request() {
    auto uri = api::http::Uri::parse("http://169.254.169.254/latest/meta-data/placement/region");
    EXPECT_TRUE(uri.has_value());
    return api::http::Request(api::http::Method::get(), *std::move(uri));
}

// The test asks only whether a resolver is found under the id, so the token returned here is not
// compared with anything.
struct TokenResolverStandIn final : api::client::identity::ResolveIdentity {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("TokenResolverStandIn");
    }
    boost::asio::awaitable<api::client::identity::IdentityResult> resolve_identity(
        const api::client::runtime_components::RuntimeComponents&,
        const api::client::ConfigBag&) const override {
        co_return Identity(make_token("token"), std::nullopt);
    }
};

TEST(TokenAuthScheme, SchemeIdMatchesTheOptionResolverAndFindsItsResolver) {
    const TokenAuthScheme scheme;
    EXPECT_EQ(scheme.scheme_id().text(), "x-orv-brenn-metadata-token");
    const api::client::auth::StaticAuthSchemeOptionResolver options({token_scheme_id()});
    const auto fixture = testing_fixture::components();
    const auto offered = orv_kestro_test_util::block_on(options.resolve_auth_scheme_options_v2(
        api::client::auth::AuthSchemeOptionResolverParams(0), fixture.bag, fixture.components));
    ASSERT_TRUE(offered.has_value());
    ASSERT_EQ(offered->size(), 1u);
    // The id offered by the option resolver must equal the scheme's own, since that id is what
    // ties an offered option to the scheme that signs.
    EXPECT_EQ((*offered)[0].scheme_id(), scheme.scheme_id());

    EXPECT_FALSE(scheme.identity_resolver(fixture.components).has_value())
        << "nothing registered under the id";
    // The callback changes the builder before the components are built; the fixture made above has
    // no resolver for this id.
    const auto with_resolver = testing_fixture::components([](auto& builder) {
        builder.add_identity_resolver(token_scheme_id(),
                                      api::client::identity::SharedIdentityResolver(TokenResolverStandIn{}));
    });
    EXPECT_TRUE(scheme.identity_resolver(with_resolver.components).has_value());

    EXPECT_EQ(orv_kestro_types::debug::to_string(scheme), "TokenAuthScheme { signer: TokenSigner }");
    EXPECT_EQ(orv_kestro_types::debug::to_string(scheme.signer()), "TokenSigner");
}

TEST(TokenSigner, AppendsTheTokenKeepingItSensitive) {
    const auto fixture = testing_fixture::components();
    const TokenAuthScheme scheme;
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        bool token_sensitive;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no earlier header", {}, true, {"AQAEAtoken=="}},
        {"earlier value stays first", {"older"}, true, {"older", "AQAEAtoken=="}},
        {"an unmarked token is still sent marked", {}, false, {"AQAEAtoken=="}},
    };
    for (const auto& c : cases) {
        auto request = metadata_request();
        // Put in place before signing, to show that the signer appends and does not replace: the
        // earlier value stays first and the token comes after it.
        for (const auto& v : c.existing)
            ASSERT_TRUE(request.headers().append("x-orv-brenn-metadata-token", v).has_value());
        const Identity identity(make_token("AQAEAtoken==", c.token_sensitive), std::nullopt);
        const auto signed_ok =
            scheme.signer().sign_http_request(request, identity, {}, fixture.components, fixture.bag);
        ASSERT_TRUE(signed_ok.has_value()) << c.name;
        const auto values = request.headers().get_all("x-orv-brenn-metadata-token");
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), c.expected) << c.name;
        const auto& native = request.headers().as_native();
        // The sensitive mark is read through the native header map, as the values compared above
        // are plain text. The signer's value is the last one, and it must be marked even when the
        // token it came from was not.
        const auto* entry = native.get_all("x-orv-brenn-metadata-token");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->back().is_sensitive()) << c.name;
        EXPECT_EQ(request.debug().find("AQAEAtoken"), std::string::npos) << c.name;
    }
}

TEST(TokenSigner, TokenThatIsNotTextIsAnErrorNotAnAbort) {
    const auto fixture = testing_fixture::components();
    auto request = metadata_request();
    // These two bytes are accepted in a raw header value but are not valid UTF-8, so the token can
    // be built and the problem surfaces only when signing.
    const Identity identity(make_token("tok\xff\xfe"), std::nullopt);
    const auto result =
        TokenSigner().sign_http_request(request, identity, {}, fixture.components, fixture.bag);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error()->downcast<api::http::HttpError>(), nullptr);
    // A failed signing leaves the request without the header, not with part of a token.
    EXPECT_FALSE(request.headers().contains_key("x-orv-brenn-metadata-token"));
}

// An identity that does not hold a Token is a programming error, so the process ends instead of
// returning a result. EXPECT_DEATH runs the call in a child process and matches its error output;
// googletest runs suites whose names end in DeathTest before the others.
TEST(TokenSignerDeathTest, IdentityOfAnotherTypeIsABrokenInvariant) {
    const auto fixture = testing_fixture::components();
    auto request = metadata_request();
    const Identity identity(std::string("not a token"), std::nullopt);
    EXPECT_DEATH(
        (void)TokenSigner().sign_http_request(request, identity, {}, fixture.components, fixture.bag),
        "correct type");
}

}  // namespace
}  // namespace orv_config::imds::client::token
