#include "orv_config/tarsk.hpp"

#include <algorithm>
#include <cctype>
#include <new>

#include <boost/asio/ip/address.hpp>

#include "orv_config/http_credential_provider.hpp"
#include "orv_config/well_known_addresses.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_http_client/client/connector.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_runtime/client/dns.hpp"
#include "orv_kestro_runtime/once_cell.hpp"
#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"

namespace orv_config::tarsk {

namespace asio = boost::asio;
namespace dns = orv_kestro_runtime_api::client::dns;
namespace http = orv_kestro_runtime_api::http;
namespace caching = orv_kestro_http_client::client::caching;
namespace connector = orv_kestro_http_client::client::connector;
namespace proxy = orv_kestro_http_client::client::proxy;
using http_credential_provider::HttpCredentialProvider;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_kestro_types::BoxError;
using orv_kestro_types::tracing::field;

namespace {

constexpr std::string_view kTarskTarget = "orv_config::tarsk";
constexpr std::string_view kProviderName = "TarskContainer";

/// A checked endpoint: the base URL as written and the request target; for a plain-HTTP host name,
/// the name and the addresses it resolved to, all of which passed the check.
struct Endpoint {
    std::string base;
    std::string target;
    std::optional<std::string> name;
    std::vector<asio::ip::address> addresses;
};

/// Answers the checked host name with the checked addresses, so that a direct connection goes where
/// the check looked (a second lookup could answer otherwise and send the token elsewhere). Address
/// literals answer themselves; any other name (a proxy's) goes to the resolver.
class PinnedResolver final : public dns::ResolveDns {
public:
    PinnedResolver(std::string name, std::vector<asio::ip::address> addresses, dns::SharedDnsResolver others)
        : name_(std::move(name)), addresses_(std::move(addresses)), others_(std::move(others)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("PinnedResolver").field("name", name_).finish();
    }
    asio::awaitable<dns::DnsResult> resolve_dns(std::string_view name) const override {
        std::string host(name);
        if (same_name(host)) co_return addresses_;
        boost::system::error_code not_literal;
        const auto literal = asio::ip::make_address(host, not_literal);
        if (!not_literal) co_return std::vector<asio::ip::address>{literal};
        co_return co_await others_.resolve_dns(host);
    }

private:
    bool same_name(std::string_view host) const {
        return host.size() == name_.size() &&
               std::equal(host.begin(), host.end(), name_.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    }
    std::string name_;
    std::vector<asio::ip::address> addresses_;
    dns::SharedDnsResolver others_;
};

/// The URI text as errors show it, with the user information of its authority left out, also
/// for text the URI parser refuses, read as leniently as a command-line client reads a URL. The
/// authority follows the scheme's ":" and any run of slashes or backslashes (for http and https
/// also none), or, without a scheme, the text's start and any such run; white space before the
/// scheme is passed over, and a scheme is any run of letters, digits, "+", "-" and ".". It ends
/// at the first "/", "?" or "#" (a backslash does not end it), and everything up to its last "@"
/// could be user information.
std::string without_user_info(std::string_view text) {
    const auto is_space = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    const std::size_t scheme_start = start;
    std::size_t colon = scheme_start;
    while (colon < text.size() && (std::isalnum(static_cast<unsigned char>(text[colon])) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon > scheme_start && colon < text.size() && text[colon] == ':') {
        const std::string_view scheme = text.substr(scheme_start, colon - scheme_start);
        const auto named = [scheme](std::string_view name) {
            return std::equal(scheme.begin(), scheme.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            });
        };
        const bool slashes = colon + 1 < text.size() && is_slash(text[colon + 1]);
        // "user:password@host" has the shape of a scheme too: only a web scheme may go without slashes.
        if (slashes || named("http") || named("https")) start = colon + 1;
    }
    while (start < text.size() && is_slash(text[start])) ++start;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

bool is_allowed(const asio::ip::address& addr) {
    if (addr.is_v4()) {
        if (addr.to_v4().to_bytes()[0] == 127) return true;
    } else if (addr.to_v6() == asio::ip::address_v6::loopback()) {
        return true;
    }
    // Mapped and compatible IPv6 forms of an IPv4 address compare unequal to it here.
    for (std::string_view fixed :
         {well_known_addresses::kContainerIpv4, well_known_addresses::kContainerIpv4Second,
          well_known_addresses::kContainerIpv6})
        if (addr == asio::ip::make_address(fixed)) return true;
    return false;
}

std::string target_of(const http::Uri& uri) {
    std::string target = uri.path_and_query();
    return target.empty() ? "/" : target;
}

/// The endpoint the operation keeps and shows: scheme, host and port. User information is never
/// sent (the request line carries the path, the host header the host and port), so leaving it out
/// changes nothing on the wire. The "/" it ends in can make it one byte longer than the text, and
/// so too long for a URI.
std::expected<std::string, http::UriError> base_of(const http::Uri& uri) {
    auto base = http::Uri::from_parts(uri.scheme(), uri.host_and_port(), "/");
    if (!base) return std::unexpected(base.error());
    return std::string(base->as_string());
}

std::expected<Endpoint, TarskSetupError> relative_endpoint(const std::string& text) {
    auto uri = http::Uri::parse(text);
    if (!uri) {
        ORV_WARN(kTarskTarget, "invalid URI loaded from environment", field("uri", uri.error().display()));
        return std::unexpected(
            TarskSetupError::invalid_relative_uri(std::make_unique<http::UriError>(uri.error()), text));
    }
    std::string rest = uri->path_and_query();
    if (rest.starts_with('/')) rest.erase(0, 1);
    return Endpoint{std::string(well_known_addresses::kContainerIpv4Endpoint) + "/", "/" + rest, {}, {}};
}

asio::awaitable<std::expected<Endpoint, TarskSetupError>> full_endpoint(
    const std::string& text, const dns::SharedDnsResolver& resolver) {
    using Kind = InvalidFullUriError::Kind;
    auto refuse = [&text](Kind kind, BoxError source = nullptr) {
        return std::unexpected(
            TarskSetupError::invalid_full_uri(InvalidFullUriError(kind, std::move(source)), text));
    };
    auto uri = http::Uri::parse(text);
    if (!uri) co_return refuse(Kind::InvalidUri, std::make_unique<http::UriError>(uri.error()));
    // The endpoint of an accepted URI, whose base may still be too long to be a URI.
    auto accept =
        [&](std::optional<std::string> name = {},
            std::vector<asio::ip::address> addresses = {}) -> std::expected<Endpoint, TarskSetupError> {
        auto base = base_of(*uri);
        if (!base) return refuse(Kind::InvalidUri, std::make_unique<http::UriError>(base.error()));
        return Endpoint{std::move(*base), target_of(*uri), std::move(name), std::move(addresses)};
    };
    if (uri->scheme() == "https") co_return accept();
    std::string_view host = uri->host();
    if (host.empty()) co_return refuse(Kind::MissingHost);
    // A host and port alone ("127.0.0.1:8080") parses as an authority without a scheme: no URL to
    // send a request to.
    if (uri->scheme().empty())
        co_return refuse(Kind::InvalidUri,
                         std::make_unique<http::UriError>(http::UriErrorKind::MissingScheme));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        if (!is_allowed(literal)) co_return refuse(Kind::DisallowedIP);
        co_return accept();
    }

    auto lookup = resolver.resolve_dns(host);
    auto addresses = co_await std::move(lookup);
    if (!addresses)
        co_return refuse(Kind::DnsLookupFailed,
                         std::make_unique<dns::ResolveDnsError>(std::move(addresses).error()));
    for (const auto& addr : *addresses) {
        if (is_allowed(addr)) continue;
        ORV_WARN(kTarskTarget,
                 "HTTP credential provider cannot be used: Address does not resolve to an allowed IP.",
                 field("addr", addr.to_string()));
        co_return refuse(Kind::DisallowedIP);
    }
    co_return accept(std::string(host), std::move(*addresses));
}

/// An HTTP client of the provider's own that resolves the checked name to the checked addresses.
/// With proxies from the environment (as the default client) or with none at all.
orv_kestro_runtime_api::client::http_client::SharedHttpClient pinned_client(
    Endpoint endpoint, const dns::SharedDnsResolver& resolver, bool proxies) {
    dns::SharedDnsResolver pinned(PinnedResolver(*endpoint.name, std::move(endpoint.addresses), resolver));
    if (proxies) return caching::new_default_http_client(4, std::move(pinned));
    caching::ConnectorFactory direct =
        [pinned](std::uint8_t, const std::optional<caching::HttpConnectorSettings>& settings,
                 const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents* components) {
            connector::ConnectorBuilder builder;
            builder.dns = pinned;
            builder.connector_settings = settings;
            if (components != nullptr) {
                if (auto sleep = components->sleep_impl()) builder.sleep_impl = std::move(*sleep);
            }
            builder.proxy_config = proxy::ProxyConfig::disabled();
            return connector::build_connector(std::move(builder));
        };
    return orv_kestro_runtime_api::client::http_client::SharedHttpClient(
        std::make_shared<const caching::CachingHttpClient>(
            connector::ClientBuilder::with_idle_timeout(connector::PoolIdleTimeout::unset()), 4,
            std::move(direct)));
}

/// The credentials operation for a checked endpoint. Whether the request goes direct or through a
/// proxy is decided on the host as written (the proxy rules match names); only a direct
/// connection is pinned to the checked addresses, which the proxy never sees.
///
/// A client the caller configured cannot be given the checked addresses: the request names the
/// first of them and the `host` header keeps the name. Its proxy rules then see the address, not
/// the name; where the proxy environment keeps the name away from every proxy but would send the
/// address through one (NO_PROXY=localhost), the request goes through a client of the provider's
/// own without proxies instead, so the token reaches neither the proxy nor an unchecked address.
HttpCredentialProvider configured(const provider_config::ProviderConfig& config, Endpoint endpoint,
                                  const dns::SharedDnsResolver& resolver) {
    if (!endpoint.name)
        return HttpCredentialProvider::builder().configure(config).build(
            kProviderName, std::move(endpoint.base), std::move(endpoint.target));
    auto as_written = http::Uri::parse(endpoint.base);
    if (!as_written) orv_kestro_types::fatal("a checked endpoint parses");
    const auto& first = endpoint.addresses.front();
    std::string authority = first.is_v6() ? "[" + first.to_string() + "]" : first.to_string();
    std::string host_header(as_written->host());
    if (auto port = as_written->port()) {
        authority += ":" + std::to_string(*port);
        host_header += ":" + std::to_string(*port);
    }
    auto pinned = http::Uri::from_parts(as_written->scheme(), authority, "/");
    if (!pinned) orv_kestro_types::fatal("an address literal is a valid authority");

    std::string target = std::move(endpoint.target);
    auto own = [&](bool proxies) {
        std::string base = endpoint.base;
        auto client = pinned_client(std::move(endpoint), resolver, proxies);
        return HttpCredentialProvider::builder()
            .configure(config.clone().with_http_client(std::move(client)))
            .build(kProviderName, std::move(base), std::move(target));
    };
    if (!config.http_client()) return own(true);
    const auto environment = proxy::ProxyMatcher::from_config(proxy::ProxyConfig::from_environment());
    if (!environment.intercept(*as_written) && environment.intercept(*pinned)) return own(false);
    return HttpCredentialProvider::builder()
        .configure(config)
        .host_header(std::move(host_header))
        .build(kProviderName, std::string(pinned->as_string()), std::move(target));
}

/// The whole bytes as read must be a header value the request can carry: no control byte but tab,
/// and text (UTF-8). The errors never show the bytes.
std::expected<http::HeaderValue, CredentialsError> auth_value(std::string bytes) {
    // Wiped however this ends, also when an allocation fails on the way.
    struct Wipe {
        std::string& text;
        ~Wipe() { orv_kestro_types::secure_wipe(text.data(), text.size()); }
    } wipe{bytes};
    BoxError refused;
    if (auto raw = orv_kestro_types::RawHeaderValue::from_bytes(bytes); !raw)
        refused = std::make_unique<orv_kestro_types::InvalidHeaderValueError>(raw.error());
    else if (!orv_kestro_types::is_utf8(bytes))
        refused = orv_kestro_types::box_message("header value is not valid UTF-8");
    std::optional<http::HeaderValue> value;
    if (!refused) {
        auto text = http::HeaderValue::from_text(std::move(bytes));
        if (text)
            value = std::move(*text);
        else
            refused = orv_kestro_types::box_message("failed to parse header value");
    }
    if (refused) {
        ORV_WARN(kTarskTarget, "invalid auth token");
        return std::unexpected(CredentialsError::invalid_configuration(
            std::make_unique<TarskSetupError>(TarskSetupError::invalid_auth_token(std::move(refused)))));
    }
    value->set_sensitive(true);
    return std::move(*value);
}

/// The header value of the token in `path`: the read's error, or the token refused as a header
/// value. A token read whole that cannot be copied into the header fails as a read that cannot hold
/// it does.
std::expected<http::HeaderValue, CredentialsError> file_auth_value(const orv_types::fs::Fs& fs,
                                                                   const std::string& path) {
    auto bytes = fs.read_to_end(path);
    if (!bytes)
        return std::unexpected(CredentialsError::provider_error(
            std::make_unique<orv_types::fs::FsError>(std::move(bytes).error())));
    try {
        return auth_value(std::string(bytes->expose()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(CredentialsError::provider_error(
            std::make_unique<orv_types::fs::FsError>(orv_types::fs::FsError::out_of_memory())));
    }
}

std::optional<std::string> variable(const orv_types::env::Env& env, std::string_view name) {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

struct TarskCredentialsProvider::State {
    /// What the first call that got that far decided.
    struct Inner {
        std::optional<HttpCredentialProvider> configured;
        /// The display text of the setup error, for InvalidConfiguration.
        std::shared_ptr<const TarskSetupError> invalid;

        void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
            if (configured)
                f.debug_tuple("Configured").field(*configured).finish();
            else if (invalid)
                f.debug_tuple("InvalidConfiguration").field(*invalid).finish();
            else
                f.write_str("NotConfigured");
        }
    };

    Builder builder;
    orv_types::env::Env env;
    orv_types::fs::Fs fs;
    /// Set up by the first call that gets through (one at a time); never changed after.
    orv_kestro_runtime::once_cell::OnceCell<Inner> inner;
};

TarskSetupError::TarskSetupError(Kind kind, BoxError err, std::string uri)
    : kind_(kind), err_(std::move(err)), uri_(without_user_info(uri)) {}

std::string InvalidFullUriError::display() const {
    switch (kind_) {
        case Kind::InvalidUri:
            return "URI was invalid";
        case Kind::MissingHost:
            return "URI did not specify a host";
        case Kind::DisallowedIP:
            return "URI did not refer to an allowed IP address";
        case Kind::DnsLookupFailed:
            break;
    }
    return "failed to perform DNS lookup while validating URI";
}

std::string InvalidFullUriError::debug() const {
    static constexpr std::string_view kNames[] = {"InvalidUri", "MissingHost", "DisallowedIP",
                                                  "DnsLookupFailed"};
    std::string kind(kNames[static_cast<int>(kind_)]);
    if (source_) kind += "(" + source_->debug() + ")";
    return "InvalidFullUriError { kind: " + kind + " }";
}

std::string TarskSetupError::display() const {
    switch (kind_) {
        case Kind::InvalidRelativeUri:
            return "invalid relative URI for TARSK provider (" + err_->display() + "): " + uri_;
        case Kind::InvalidFullUri:
            return "invalid full URI for TARSK provider (" + err_->display() + "): " + uri_;
        case Kind::InvalidAuthToken:
            return "`** redacted **` could not be used as a header value for the auth token. " +
                   err_->display();
        case Kind::NotConfigured:
            break;
    }
    return "No environment variables were set to configure TARSK provider";
}

std::string TarskSetupError::debug() const {
    namespace debug = orv_kestro_types::debug;
    switch (kind_) {
        case Kind::InvalidRelativeUri:
            return "InvalidRelativeUri { err: " + err_->debug() + ", uri: " + debug::quoted(uri_) + " }";
        case Kind::InvalidFullUri:
            return "InvalidFullUri { err: " + err_->debug() + ", uri: " + debug::quoted(uri_) + " }";
        case Kind::InvalidAuthToken:
            return "InvalidAuthToken { err: " + err_->debug() + ", value: \"** redacted **\" }";
        case Kind::NotConfigured:
            break;
    }
    return "NotConfigured";
}

void TarskCredentialsProvider::Builder::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Builder").field("provider_config", config_).field("dns", dns_).finish();
}

TarskCredentialsProvider TarskCredentialsProvider::Builder::build() && {
    auto state = std::make_shared<State>();
    const provider_config::ProviderConfig defaults;
    const auto& config = config_ ? *config_ : defaults;
    state->env = config.env();
    state->fs = config.fs();
    state->builder = std::move(*this);
    return TarskCredentialsProvider(std::move(state));
}

asio::awaitable<CredentialsResult> TarskCredentialsProvider::credentials() const { return run(state_); }

asio::awaitable<CredentialsResult> TarskCredentialsProvider::run(std::shared_ptr<State> state) {
    // The token is read on every call, so a rotated file takes effect at once.
    const auto token_file = variable(state->env, "ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    auto token = variable(state->env, "ORV_CONTAINER_AUTHORIZATION_TOKEN");
    std::optional<http::HeaderValue> auth;
    if (token_file) {
        auto value = file_auth_value(state->fs, *token_file);
        if (!value) co_return std::unexpected(std::move(value).error());
        auth = std::move(*value);
    } else if (token) {
        auto value = auth_value(std::move(*token));
        if (!value) co_return std::unexpected(std::move(value).error());
        auth = std::move(*value);
    }

    auto set_up =
        state->inner.get_or_try_init([&]() -> asio::awaitable<std::expected<State::Inner, CredentialsError>> {
            const provider_config::ProviderConfig config =
                state->builder.config_ ? state->builder.config_->clone() : provider_config::ProviderConfig();
            const auto relative = variable(config.env(), "ORV_CONTAINER_CREDENTIALS_RELATIVE_URI");
            const auto full = variable(config.env(), "ORV_CONTAINER_CREDENTIALS_FULL_URI");
            std::optional<std::expected<Endpoint, TarskSetupError>> endpoint;
            const dns::SharedDnsResolver resolver =
                state->builder.dns_
                    ? *state->builder.dns_
                    : dns::SharedDnsResolver(orv_kestro_runtime::client::dns::BlockingDnsResolver());
            if (relative) {
                endpoint = relative_endpoint(*relative);
            } else if (full) {
                auto checked = full_endpoint(*full, resolver);
                endpoint = co_await std::move(checked);
            }
            // A name that resolved to no address is accepted, yet there is nothing checked to
            // connect to: this call fails, and the next one looks the name up again.
            if (endpoint && *endpoint && (*endpoint)->name && (*endpoint)->addresses.empty())
                co_return std::unexpected(CredentialsError::provider_error(
                    "the container credentials host resolved to no address: " + without_user_info(*full)));
            State::Inner inner;
            if (endpoint && *endpoint) {
                inner.configured = configured(config, std::move(**endpoint), resolver);
            } else if (endpoint) {
                inner.invalid = std::make_shared<const TarskSetupError>(std::move(*endpoint).error());
            }
            co_return inner;
        });
    auto set = co_await std::move(set_up);
    if (!set) co_return std::unexpected(std::move(set.error()));

    const State::Inner& inner = **set;
    if (inner.invalid)
        co_return std::unexpected(CredentialsError::invalid_configuration(inner.invalid->display()));
    if (!inner.configured)
        co_return std::unexpected(CredentialsError::not_loaded("TARSK provider not configured"));
    auto call = inner.configured->credentials(std::move(auth));
    co_return co_await std::move(call);
}

orv_credential_types::ProvideCredentialsFuture TarskCredentialsProvider::provide_credentials() const {
    return orv_credential_types::ProvideCredentialsFuture::later(credentials());
}

void TarskCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // A call may be setting `inner` meanwhile: until it is set, it shows as None.
    const State::Inner* inner = state_->inner.get();
    f.debug_struct("TarskCredentialsProvider")
        .field_with("inner",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        if (inner == nullptr) {
                            g.write_str("None");
                        } else {
                            g.debug_tuple("Some").field(*inner).finish();
                        }
                    })
        .field("builder", state_->builder)
        .finish();
}

}  // namespace orv_config::tarsk
