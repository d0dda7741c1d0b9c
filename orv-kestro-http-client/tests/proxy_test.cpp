#include "orv_kestro_http_client/proxy.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_http_client::proxy {
namespace {

using orv_kestro_runtime_api::http::Uri;

TEST(ProxyAddress, InsertsEncodedCredentialsAfterTheScheme) {
    struct Case {
        std::string_view proxy;
        std::optional<ProxyCredentials> credentials;
        std::string_view want;
    };
    const Case cases[] = {
        {"http://proxy.local:3128", ProxyCredentials{"u", "p"}, "http://u:p@proxy.local:3128/"},
        {"http://proxy.local:3128", std::nullopt, "http://proxy.local:3128/"},
        {"http://me:pw@proxy.local:3128", ProxyCredentials{"u", "p"}, "http://me:pw@proxy.local:3128/"},
        {"proxy.local:3128", ProxyCredentials{"u", "p"}, "proxy.local:3128"},
        {"https://[::1]:8443/", ProxyCredentials{"user name", "p@ss:w/rd%?#"},
         "https://user%20name:p%40ss%3Aw%2Frd%25%3F%23@[::1]:8443/"},
        {"http://proxy.local:3128/?tag=a@b", ProxyCredentials{"u", "p"},
         "http://u:p@proxy.local:3128/?tag=a@b"},
        {"http://proxy.local", ProxyCredentials{"", ""}, "http://:@proxy.local/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        EXPECT_EQ(proxy_address_with_credentials(*Uri::parse(c.proxy), c.credentials), c.want);
    }
}

TEST(ProxyAddress, PasswordCannotRedirectToAnotherHost) {
    // Inserted as given, this password would make the authority end at its "/", so the text
    // would name evil.example as the proxy.
    const Uri proxy = *Uri::parse("http://proxy.local:3128");
    for (std::string_view password : {"x@evil.example:80/", "a/b@evil.example", ":@/@:", "evil.example:1@"}) {
        SCOPED_TRACE(password);
        const std::string text = proxy_address_with_credentials(proxy, ProxyCredentials{"user", password});
        auto parsed = Uri::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->host(), "proxy.local");
        EXPECT_EQ(parsed->port(), 3128);
        EXPECT_EQ(parsed->path(), "/");
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::proxy
