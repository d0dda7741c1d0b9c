// Proxy rules: which proxy (and which credentials) a request goes through, from an explicit
// configuration or from the proxy environment variables, read through an injected lookup.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orv_kestro_http_client/proxy.hpp"
#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_kestro_http_client::client::proxy {

/// Reads one environment variable: nothing when it is absent or not valid UTF-8. A lookup is
/// called from whichever thread builds a matcher or a root store, so it must be safe to call from
/// any thread (the process environment's is, while nothing changes the environment).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
EnvLookup process_env();

/// A proxy given explicitly, with optional credentials and no-proxy list.
struct ExplicitProxy {
    orv_kestro_runtime_api::http::Uri uri;
    std::optional<std::string> user;
    std::optional<orv_kestro_types::WipingText> password;
    std::optional<std::string> no_proxy;
};

/// Thread safety of ExplicitProxy, ProxyConfig, RawCredentials, ProxyIntercept, IpAddress and
/// IpNet: plain values. Distinct objects: safe. Shared objects: unsafe while one is changed;
/// reading one from several threads is safe.
class ProxyConfig {
public:
    enum class Kind { FromEnvironment, Http, Https, All, Disabled };
    /// Proxies from the environment, read through `env` when the matcher is built.
    static ProxyConfig from_environment(EnvLookup env = process_env());
    static ProxyConfig http(ExplicitProxy proxy) { return ProxyConfig(Kind::Http, std::move(proxy)); }
    static ProxyConfig https(ExplicitProxy proxy) { return ProxyConfig(Kind::Https, std::move(proxy)); }
    static ProxyConfig all(ExplicitProxy proxy) { return ProxyConfig(Kind::All, std::move(proxy)); }
    static ProxyConfig disabled() { return ProxyConfig(Kind::Disabled, std::nullopt); }
    Kind kind() const noexcept { return kind_; }
    const std::optional<ExplicitProxy>& proxy() const noexcept { return proxy_; }
    const EnvLookup& env() const noexcept { return env_; }

private:
    ProxyConfig(Kind kind, std::optional<ExplicitProxy> proxy) : kind_(kind), proxy_(std::move(proxy)) {}
    Kind kind_;
    std::optional<ExplicitProxy> proxy_;
    EnvLookup env_;
};

/// The user name and password of a SOCKS proxy, handed over as they are.
struct RawCredentials {
    std::string user;
    orv_kestro_types::WipingText password;
};

/// A proxy for one request: its URI (without user information) and its authentication.
struct ProxyIntercept {
    orv_kestro_runtime_api::http::Uri uri;
    /// none; the Basic authorization value ("Basic " and base64 of user ":" password); or the raw pair.
    std::variant<std::monostate, orv_kestro_types::WipingText, RawCredentials> auth;

    const orv_kestro_types::WipingText* basic_auth() const noexcept {
        return std::get_if<orv_kestro_types::WipingText>(&auth);
    }
    /// ProxyIntercept { uri: "http://proxy:3128/", auth: Basic(** redacted **) }
    std::string debug() const;
};

/// An IPv4 address (first four bytes) or an IPv6 address.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};
    bool v4 = true;
    /// Nothing when the text is not an address.
    static std::optional<IpAddress> parse(std::string_view text);
};

/// One no-proxy address entry: an address, or a network when `prefix` is below the full length.
struct IpNet {
    IpAddress address;
    unsigned prefix = 0;
    bool contains(const IpAddress& ip) const noexcept;
};

/// Thread safety: distinct objects: safe. Shared objects: safe; a matcher is not changed after it
/// is made, and a connector's requests on several threads share one (through its const members).
class ProxyMatcher {
public:
    static ProxyMatcher from_config(const ProxyConfig& config);
    /// The matcher for these texts (the all-proxy serves where the http or https text yields none).
    static ProxyMatcher from_texts(std::string_view all, std::string_view http, std::string_view https,
                                   std::string_view no_proxy);
    /// The proxy for the request URI, or nothing when it goes direct.
    std::optional<ProxyIntercept> intercept(const orv_kestro_runtime_api::http::Uri& uri) const;

    const std::optional<ProxyIntercept>& http_proxy() const noexcept { return http_; }
    const std::optional<ProxyIntercept>& https_proxy() const noexcept { return https_; }
    const std::vector<IpNet>& no_proxy_addresses() const noexcept { return no_proxy_ips_; }
    const std::vector<std::string>& no_proxy_domains() const noexcept { return no_proxy_domains_; }

private:
    bool excluded(std::string_view host) const;
    std::optional<ProxyIntercept> http_;
    std::optional<ProxyIntercept> https_;
    std::vector<IpNet> no_proxy_ips_;
    std::vector<std::string> no_proxy_domains_;
};

/// One proxy text into a proxy, or nothing when the text is unusable.
std::optional<ProxyIntercept> parse_proxy_url(std::string_view text);

}  // namespace orv_kestro_http_client::client::proxy
