/*
 * Exercises Uri from parsing to printing, then the Host header derived from it and the replacement
 * of its endpoint. Parsed text is split into scheme, authority, host, port, path and query, and
 * set_endpoint later puts a new scheme and authority in front of the request's path and query.
 * Tables of literal inputs and results drive most tests, so a row is the place to add a new case.
 * Failures are checked by their exact text, and a failed set_endpoint must leave the Uri as it
 * was.
 */
#include "orv_kestro_runtime_api/http/uri.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::http {
namespace {

TEST(Uri, ParsesTheThreeFormsAndPrintsThemBack) {
    struct Case {
        std::string_view text;
        std::string_view as_string, scheme, authority, host;
        std::optional<std::uint16_t> port;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    const Case cases[] = {
        {"https://example.com", "https://example.com/", "https", "example.com", "example.com", {}, "/", {}},
        {"HTTPS://Example.com:8443/a/b?x=1&y", "https://Example.com:8443/a/b?x=1&y", "https",
         "Example.com:8443", "Example.com", 8443, "/a/b", "x=1&y"},
        {"http://u:p%40w@h:80/", "http://u:p%40w@h:80/", "http", "u:p%40w@h:80", "h", 80, "/", {}},
        {"http://[::1]:9000/x#frag", "http://[::1]:9000/x", "http", "[::1]:9000", "[::1]", 9000, "/x", {}},
        {"http://h?q", "http://h/?q", "http", "h", "h", {}, "/", "q"},
        {"/only/a/path?Action=X", "/only/a/path?Action=X", "", "", "", {}, "/only/a/path", "Action=X"},
        {"/", "/", "", "", "", {}, "/", {}},
        {"localhost:8080", "localhost:8080", "", "localhost:8080", "localhost", 8080, "", {}},
        {"*", "*", "", "", "", {}, "*", {}},
        {"/a{b}|c\"d[e]", "/a{b}|c\"d[e]", "", "", "", {}, "/a{b}|c\"d[e]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = Uri::parse(c.text);
        ASSERT_TRUE(uri.has_value()) << uri.error().display();
        EXPECT_EQ(uri->as_string(), c.as_string);
        EXPECT_EQ(uri->scheme(), c.scheme);
        EXPECT_EQ(uri->authority(), c.authority);
        EXPECT_EQ(uri->host(), c.host);
        EXPECT_EQ(uri->port(), c.port);
        EXPECT_EQ(uri->path(), c.path);
        EXPECT_EQ(uri->query(), c.query);
        auto again = Uri::parse(uri->as_string());  // the printed form always parses to itself
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->as_string(), uri->as_string());
    }
}

TEST(Uri, HostHeaderLeavesOutUserInformationAndTheDefaultPort) {
    struct Case {
        std::string_view text, host_header;
    };
    // A port is dropped just when it is the default of its own scheme: 443 goes with https and
    // stays with http, and the reverse holds for 80. User information goes in either case, so
    // "u:p@h:443" under https becomes "h". The brackets of an IPv6 host remain.
    const Case cases[] = {
        {"http://127.0.0.1:80/", "127.0.0.1"},
        {"HTTPS://Example.com:443/a", "Example.com"},
        {"https://u:p@h:443/", "h"},
        {"https://[::1]:443/", "[::1]"},
        {"https://h:8443/", "h:8443"},
        {"http://h:443/", "h:443"},
        {"https://h:80/", "h:80"},
        {"http://h:080/", "h:080"},  // compared as written
        {"http://u@h/", "h"},
        {"http://[::1]:9000/", "[::1]:9000"},
        {"localhost:80", "localhost:80"},  // no scheme, no default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = Uri::parse(c.text);
        ASSERT_TRUE(uri.has_value()) << uri.error().display();
        EXPECT_EQ(uri->host_header(), c.host_header);
    }
}

TEST(Uri, RefusesMalformedText) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "empty string"},
        {"http://exa mple.com/", "invalid uri character"},
        {"/a b", "invalid uri character"},
        {"/caf\xC3\xA9", "invalid uri character"},
        {"/a\nb", "invalid uri character"},
        {"http://h/<x>", "invalid uri character"},
        {"http:///path", "invalid format"},
        {"host:80/path", "invalid format"},
        {"?x=1", "invalid format"},
        {"http://a:b:c/", "invalid authority"},
        {"http://[::1/", "invalid authority"},
        {"http://user@/", "invalid authority"},
        {"http://h%zz/", "invalid authority"},
        {"http://h:99999/", "invalid port"},
        {"http://h:8x/", "invalid port"},
        {"1http://h/", "invalid scheme"},
    };
    for (const Case& c : cases) {
        auto uri = Uri::parse(c.text);
        ASSERT_FALSE(uri.has_value()) << c.text;
        EXPECT_EQ(uri.error().display(), c.error) << c.text;
    }
    // The scheme is 65 letters long, and its length is reported rather than its characters, which
    // would be acceptable.
    EXPECT_EQ(Uri::parse(std::string(65, 'a') + "://h").error().display(), "scheme too long");
    // The slash brings the total to 65535 characters.
    EXPECT_EQ(Uri::parse("/" + std::string(65534, 'a')).error().display(), "uri too long");
}

TEST(Uri, SetEndpointJoinsPaths) {
    struct Case {
        std::string_view request, endpoint, want;
    };
    // The endpoint supplies scheme, authority and a path prefix, and the request keeps its own
    // path and query. Joining leaves a single slash, so "/base/" and "/?Action=X" give
    // "/base/?Action=X". A request that already has a host loses it but keeps "/v1/x". The
    // authority form "old:443" has no path and is joined as if it were "/".
    const Case cases[] = {
        {"/?Action=X", "https://h/base/", "https://h/base/?Action=X"},
        {"/", "https://h/base", "https://h/base/"},
        {"/", "https://h", "https://h/"},
        {"/x?y=1", "https://h/", "https://h/x?y=1"},
        {"/x?y=1", "https://h", "https://h/x?y=1"},
        {"/a/b", "http://user:pw@h:8080/p", "http://user:pw@h:8080/p/a/b"},
        {"https://old.example.com/v1/x", "https://new.example.com/base", "https://new.example.com/base/v1/x"},
        {"old:443", "https://h/base", "https://h/base/"},
        {"old:443", "https://h", "https://h/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " + " + std::string(c.endpoint));
        Uri uri = *Uri::parse(c.request);
        auto ok = uri.set_endpoint(c.endpoint);
        ASSERT_TRUE(ok.has_value()) << ok.error().display();
        EXPECT_EQ(uri.as_string(), c.want);
    }
}

TEST(Uri, SetEndpointDropsTheEndpointQueryWithOneWarning) {
    namespace tracing = orv_kestro_types::tracing;
    // Declared before the scope that refers to it, so it is destroyed after that scope. Both must
    // exist before set_endpoint runs, or the warning would be missed.
    tracing::CapturingSubscriber capture;
    tracing::ScopedSubscriber scope(capture);
    Uri uri = *Uri::parse("/?Action=X");
    ASSERT_TRUE(uri.set_endpoint("https://h/base?debug=1").has_value());
    // The query of the request survives while "debug=1" from the endpoint is gone.
    EXPECT_EQ(uri.as_string(), "https://h/base/?Action=X");
    auto events = capture.find("query specified in endpoint will be ignored during endpoint resolution");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tracing::Level::Warn);
    // The target names the request module even though Uri emits the event, so log filters have to
    // use this string.
    EXPECT_EQ(events[0].target, "orv_kestro_runtime_api::http::request");
    ASSERT_NE(events[0].field("query"), nullptr);
    EXPECT_EQ(*events[0].field("query"), "debug=1");
}

TEST(Uri, SetEndpointFailuresLeaveTheUriAlone) {
    struct Case {
        std::string_view request, endpoint;
        HttpErrorKind kind;
        std::string_view display, cause;
    };
    // "/only/a/path" lacks both scheme and authority but reports the authority, which shows the
    // order of the checks. "localhost:8080" has an authority and fails on the scheme instead. With
    // "*" both texts parse, and the failure arises when the parts are joined.
    const Case cases[] = {
        {"/x", "/only/a/path", HttpErrorKind::MissingAuthority, "endpoint must contain authority", ""},
        {"/x", "localhost:8080", HttpErrorKind::MissingScheme, "endpoint must contain scheme", ""},
        {"/x", "https://exa mple.com", HttpErrorKind::InvalidUri, "endpoint is not a valid URI",
         "invalid uri character"},
        {"/x", "", HttpErrorKind::InvalidUri, "endpoint is not a valid URI", "empty string"},
        {"*", "https://h", HttpErrorKind::InvalidUriParts, "endpoint parts are not valid", "invalid format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        Uri uri = *Uri::parse(c.request);
        auto result = uri.set_endpoint(c.endpoint);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().display(), c.display);
        if (c.cause.empty()) {
            EXPECT_EQ(result.error().source(), nullptr);
        } else {
            ASSERT_NE(result.error().source(), nullptr);
            EXPECT_EQ(result.error().source()->display(), c.cause);
        }
        // The printed form still equals the input, so no part of the endpoint was taken over
        // before the failure.
        EXPECT_EQ(uri.as_string(), c.request);
    }
}

TEST(Uri, FromPartsChecksTheParts) {
    // Empty strings stand for absent parts. Scheme and authority must come together or both be
    // missing, and a path beside them has to start with "/".
    EXPECT_EQ(Uri::from_parts("https", "h:1", "/p?q")->as_string(), "https://h:1/p?q");
    EXPECT_EQ(Uri::from_parts("https", "", "/p").error().display(), "authority missing");
    EXPECT_EQ(Uri::from_parts("", "h", "/p").error().display(), "scheme missing");
    EXPECT_EQ(Uri::from_parts("https", "h", "p").error().display(), "invalid format");
    EXPECT_EQ(Uri::from_parts("", "", "/p?q")->as_string(), "/p?q");
}

TEST(Uri, DebugForm) {
    EXPECT_EQ(Uri::parse("https://h/a")->debug(), "Uri { as_string: \"https://h/a\", parsed: https://h/a }");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::http
