/*
 * Checks that the static resolver offers exactly the schemes it was built with, in the same order,
 * and pays no heed to the parameters. The components and bag come from the shared fixture and
 * serve only as arguments. Both ways of asking are covered: the awaited one that returns full
 * options and the direct one that returns identifiers.
 */
#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_test_util/run.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_kestro_runtime_api::client::auth {
namespace {

using orv_kestro_types::debug::to_string;

// Also checks, for each option, that it carries no properties, since a static list has only
// identifiers to offer.
std::vector<std::string> option_texts(const std::vector<AuthSchemeOption>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) {
        EXPECT_FALSE(o.properties().has_value());
        out.emplace_back(o.scheme_id().text());
    }
    return out;
}

TEST(StaticAuthSchemeOptionResolver, OffersItsSchemesInOrderWhateverTheParameters) {
    const auto fixture = testing_fixture::components();
    struct Case {
        std::vector<AuthSchemeId> ids;
        std::vector<std::string> expected;
    };
    // The identifier given as "no_auth" is expected back as "noAuth", so the spelling is
    // normalised when the identifier is made. The last row shows that an empty list is a
    // successful answer with no options.
    const Case cases[] = {
        {{AuthSchemeId::from_static("sigv4"), AuthSchemeId(std::string("no_auth"))}, {"sigv4", "noAuth"}},
        {{AuthSchemeId::from_static("noAuth")}, {"noAuth"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const StaticAuthSchemeOptionResolver resolver(c.ids);
        const AuthSchemeOptionResolverParams params(std::string("ignored"));
        // The call returns an awaitable, so it has to be run to completion before the result can
        // be read.
        auto options = orv_kestro_test_util::block_on(
            resolver.resolve_auth_scheme_options_v2(params, fixture.bag, fixture.components));
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(option_texts(*options), c.expected);
        const auto ids = resolver.resolve_auth_scheme_options(params);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->size(), c.ids.size());
    }
}

TEST(StaticAuthSchemeOptionResolver, DebugFormListsTheIdentifiers) {
    const StaticAuthSchemeOptionResolver resolver({AuthSchemeId::from_static("noAuth")});
    EXPECT_EQ(
        to_string(resolver),
        R"(StaticAuthSchemeOptionResolver { auth_scheme_options: [AuthSchemeId { scheme_id: "noAuth" }] })");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::auth
