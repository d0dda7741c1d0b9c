/*
 * Exercises apply_endpoint, which rewrites a request Uri in place from an endpoint Uri and an
 * optional host prefix, and checks the text forms of ResolveEndpointError. Successful cases run
 * from a table, while the failure cases share one request so that a single check at the end proves
 * none of the calls changed it. The dropped-query case listens through a scoped tracing
 * subscriber, which has to be in place before the call it observes.
 */
#include "orv_kestro_http/endpoint.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http::endpoint {
namespace {

struct ApplyCase {
    std::string_view request;
    std::string_view endpoint;
    std::optional<std::string_view> prefix;
    std::string_view result;
};

// The joined path has exactly one slash at the seam: "/base/" with "/op" gives "/base/op", and
// "/base" with "/" gives "/base/". The query comes from the request. A request that already has a
// scheme and host loses both to the endpoint but keeps its path, as in the last row.
TEST(ApplyEndpoint, JoinsPathsAndTakesSchemeAndAuthority) {
    const ApplyCase cases[] = {
        {"/op?x=1", "https://svc.example.com/base/", std::nullopt, "https://svc.example.com/base/op?x=1"},
        {"/op?x=1", "https://svc.example.com", std::nullopt, "https://svc.example.com/op?x=1"},
        {"/", "https://svc.example.com/base", std::nullopt, "https://svc.example.com/base/"},
        {"/?Action=X", "http://localhost:8080/base/", std::nullopt, "http://localhost:8080/base/?Action=X"},
        {"/x?y=1", "https://h/", std::nullopt, "https://h/x?y=1"},
        {"/op", "https://svc:443/", std::string_view("abc."), "https://abc.svc:443/op"},
        {"http://old.example.com/a/b?c", "https://new.example.com/v1", std::nullopt,
         "https://new.example.com/v1/a/b?c"},
    };
    for (const auto& c : cases) {
        // Parsed anew for each row, because apply_endpoint writes its result into the request.
        Uri request = *Uri::parse(c.request);
        const Uri endpoint = *Uri::parse(c.endpoint);
        std::optional<EndpointPrefix> prefix;
        if (c.prefix) prefix = EndpointPrefix{std::string(*c.prefix)};
        auto applied = apply_endpoint(request, endpoint, prefix);
        ASSERT_TRUE(applied.has_value()) << c.endpoint << ": " << applied.error().display();
        EXPECT_EQ(request.as_string(), c.result);
    }
}

TEST(ApplyEndpoint, EndpointQueryIsDroppedWithAWarning) {
    orv_kestro_types::tracing::CapturingSubscriber capture;
    // Declared after the capture, so it is destroyed first and the subscriber never outlives the
    // object it points events at.
    orv_kestro_types::tracing::ScopedSubscriber scope(capture);
    Uri request = *Uri::parse("/op");
    ASSERT_TRUE(apply_endpoint(request, *Uri::parse("https://svc/?q=1"), std::nullopt).has_value());
    EXPECT_EQ(request.as_string(), "https://svc/op");
    const auto warnings =
        capture.find("query specified in endpoint will be ignored during endpoint resolution");
    // An assertion that stops the test, since the next lines index the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, orv_kestro_types::tracing::Level::Warn);
    ASSERT_NE(warnings[0].field("query"), nullptr);
    EXPECT_EQ(*warnings[0].field("query"), "q=1");
}

TEST(ApplyEndpoint, FailuresLeaveTheRequestAlone) {
    Uri request = *Uri::parse("/op?x=1");
    auto no_scheme = apply_endpoint(request, *Uri::parse("svc.example.com:443"), std::nullopt);
    ASSERT_FALSE(no_scheme.has_value());
    EXPECT_EQ(no_scheme.error().kind(), InvalidEndpointError::Kind::EndpointMustHaveScheme);
    EXPECT_EQ(no_scheme.error().display(), "endpoint must contain a valid scheme");

    // A bare path lacks both scheme and authority, and the authority error is the one reported.
    // The rejected text is empty here, yet a source error is still attached.
    auto no_authority = apply_endpoint(request, *Uri::parse("/only/a/path"), std::nullopt);
    ASSERT_FALSE(no_authority.has_value());
    EXPECT_EQ(no_authority.error().kind(), InvalidEndpointError::Kind::FailedToConstructAuthority);
    EXPECT_EQ(no_authority.error().authority(), "");
    EXPECT_NE(no_authority.error().source(), nullptr);

    // The prefix is put directly before the host, "a b." and "svc" giving "a b.svc", and the space
    // makes that an invalid authority. The error carries the joined text, not just the prefix.
    auto bad_prefix = apply_endpoint(request, *Uri::parse("https://svc"), EndpointPrefix{"a b."});
    ASSERT_FALSE(bad_prefix.has_value());
    EXPECT_EQ(bad_prefix.error().kind(), InvalidEndpointError::Kind::FailedToConstructAuthority);
    EXPECT_EQ(bad_prefix.error().authority(), "a b.svc");
    EXPECT_EQ(request.as_string(), "/op?x=1");
}

TEST(ResolveEndpointErrorForms, MessageAndSource) {
    auto e = ResolveEndpointError("no partition for region")
                 .with_source(orv_kestro_types::box_message("bad region"));
    EXPECT_EQ(e.display(), "no partition for region");
    EXPECT_EQ(orv_kestro_types::display_chain(e), "no partition for region: bad region");
    // Passing null removes the source again. The call consumes the error, so the checks that
    // follow use the returned object.
    auto cleared = std::move(e).with_source(nullptr);
    EXPECT_EQ(cleared.source(), nullptr);
    EXPECT_EQ(cleared.debug(), "ResolveEndpointError { message: \"no partition for region\", source: None }");
}

}  // namespace
}  // namespace orv_kestro_http::endpoint
