// A proxy address as text with the proxy's user name and password in it, the form the proxy
// matcher takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/http/uri.hpp"

namespace orv_kestro_http_client::proxy {

/// Views into texts the caller keeps; a plain value.
struct ProxyCredentials {
    std::string_view user;
    std::string_view password;
};

/// The proxy URI's text with "user:password@" after its "://". User name and password are
/// percent-encoded (everything but letters, digits and "-._~"), so no character of theirs can
/// move the address to another host. An address that carries user information of its own, or
/// has no "://", is returned as printed. Safe from any thread.
std::string proxy_address_with_credentials(const orv_kestro_runtime_api::http::Uri& proxy,
                                           const std::optional<ProxyCredentials>& credentials);

}  // namespace orv_kestro_http_client::proxy
