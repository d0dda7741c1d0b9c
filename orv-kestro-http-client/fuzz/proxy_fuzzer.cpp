// Proxy URLs and no-proxy lists from arbitrary bytes. Input: proxy text, "\n", no-proxy text,
// "\n", a request host. Checks that parsing never fails badly and that a parsed proxy's host is
// the part after the user information.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orv_kestro_http_client/client/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv_kestro_http_client::client::proxy;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\n');
    const std::string_view proxy_text = input.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const std::size_t second = rest.find('\n');
    const std::string_view no_proxy = rest.substr(0, second);
    const std::string_view host =
        second == std::string_view::npos ? std::string_view("example.com") : rest.substr(second + 1);

    if (auto parsed = parse_proxy_url(proxy_text)) {
        if (parsed->uri.host().empty()) std::abort();
        if (parsed->uri.authority().find('@') != std::string_view::npos)
            std::abort();  // no user info left in the URI
        if (const auto* basic = parsed->basic_auth();
            basic != nullptr && basic->expose().substr(0, 6) != "Basic ") {
            std::abort();
        }
    }
    const ProxyMatcher matcher = ProxyMatcher::from_texts(proxy_text, "", "", no_proxy);
    for (std::string_view scheme : {"http://", "https://"}) {
        std::string uri(scheme);
        uri += host;
        if (auto parsed = orv_kestro_runtime_api::http::Uri::parse(uri)) (void)matcher.intercept(*parsed);
    }
    return 0;
}
