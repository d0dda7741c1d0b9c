#include "orv_config/tarsk.hpp"

#include <boost/asio/ip/address.hpp>

#include "orv_config/http_credential_provider.hpp"
#include "orv_config/well_known_addresses.hpp"
#include "orv_kestro_runtime/client/dns.hpp"
#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"

namespace orv_config::tarsk {

namespace asio = boost::asio;
namespace dns = orv_kestro_runtime_api::client::dns;
namespace http = orv_kestro_runtime_api::http;
using http_credential_provider::HttpCredentialProvider;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_kestro_types::BoxError;
using orv_kestro_types::tracing::field;

namespace {

constexpr std::string_view kTarskTarget = "orv_config::tarsk";
constexpr std::string_view kProviderName = "TarskContainer";

/// A checked endpoint: the base URL, the request target and, for a host name that was resolved,
/// the `host` header that keeps the name while the connection goes to the checked address.
struct Endpoint {
    std::string base;
    std::string target;
    std::optional<std::string> host;
};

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

std::string base_of(const http::Uri& uri) {
    auto base = http::Uri::from_parts(uri.scheme(), uri.authority(), "/");
    if (!base) orv_kestro_types::fatal("a parsed URI has a valid scheme and authority");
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
    return Endpoint{std::string(well_known_addresses::kContainerIpv4Endpoint) + "/", "/" + rest,
                    std::nullopt};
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
    if (uri->scheme() == "https") co_return Endpoint{base_of(*uri), target_of(*uri), std::nullopt};
    std::string_view host = uri->host();
    if (host.empty()) co_return refuse(Kind::MissingHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        if (!is_allowed(literal)) co_return refuse(Kind::DisallowedIP);
        co_return Endpoint{base_of(*uri), target_of(*uri), std::nullopt};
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
    // Nothing to connect to that was checked.
    if (addresses->empty()) co_return refuse(Kind::DisallowedIP);

    // The request goes to the first checked address: a second lookup could answer differently and
    // send the token elsewhere. The `host` header keeps the name.
    const auto& first = addresses->front();
    std::string authority = first.is_v6() ? "[" + first.to_string() + "]" : first.to_string();
    std::string host_header(uri->host());
    if (auto port = uri->port()) {
        authority += ":" + std::to_string(*port);
        host_header += ":" + std::to_string(*port);
    }
    auto pinned = http::Uri::from_parts(uri->scheme(), authority, "/");
    if (!pinned) orv_kestro_types::fatal("an address literal is a valid authority");
    co_return Endpoint{std::string(pinned->as_string()), target_of(*uri), std::move(host_header)};
}

/// The whole bytes as read must be a header value the request can carry: no control byte but tab,
/// and text (UTF-8). The errors never show the bytes.
std::expected<http::HeaderValue, CredentialsError> auth_value(std::string bytes) {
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
    orv_kestro_types::secure_wipe(bytes.data(), bytes.size());
    if (refused) {
        ORV_WARN(kTarskTarget, "invalid auth token");
        return std::unexpected(CredentialsError::invalid_configuration(
            std::make_unique<TarskSetupError>(TarskSetupError::invalid_auth_token(std::move(refused)))));
    }
    value->set_sensitive(true);
    return std::move(*value);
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
    orv_kestro_runtime::expiring_cache::InitGate gate;
    std::optional<Inner> inner;
};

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
        auto bytes = state->fs.read_to_end(*token_file);
        if (!bytes)
            co_return std::unexpected(CredentialsError::provider_error(
                std::make_unique<orv_types::fs::FsError>(std::move(bytes).error())));
        auto value = auth_value(std::string(bytes->expose()));
        if (!value) co_return std::unexpected(std::move(value).error());
        auth = std::move(*value);
    } else if (token) {
        auto value = auth_value(std::move(*token));
        if (!value) co_return std::unexpected(std::move(value).error());
        auth = std::move(*value);
    }

    if (!state->inner) {
        co_await state->gate.acquire();
        struct Release {
            orv_kestro_runtime::expiring_cache::InitGate& gate;
            ~Release() { gate.release(); }
        } release{state->gate};
        if (!state->inner) {
            const provider_config::ProviderConfig config =
                state->builder.config_ ? state->builder.config_->clone() : provider_config::ProviderConfig();
            const auto relative = variable(config.env(), "ORV_CONTAINER_CREDENTIALS_RELATIVE_URI");
            const auto full = variable(config.env(), "ORV_CONTAINER_CREDENTIALS_FULL_URI");
            std::optional<std::expected<Endpoint, TarskSetupError>> endpoint;
            if (relative) {
                endpoint = relative_endpoint(*relative);
            } else if (full) {
                const dns::SharedDnsResolver resolver =
                    state->builder.dns_
                        ? *state->builder.dns_
                        : dns::SharedDnsResolver(orv_kestro_runtime::client::dns::BlockingDnsResolver());
                auto checked = full_endpoint(*full, resolver);
                endpoint = co_await std::move(checked);
            }
            State::Inner inner;
            if (endpoint && *endpoint) {
                auto builder = HttpCredentialProvider::builder().configure(config);
                if ((*endpoint)->host) builder = std::move(builder).host_header(*(*endpoint)->host);
                inner.configured = std::move(builder).build(kProviderName, std::move((*endpoint)->base),
                                                            std::move((*endpoint)->target));
            } else if (endpoint) {
                inner.invalid = std::make_shared<const TarskSetupError>(std::move(*endpoint).error());
            }
            state->inner = std::move(inner);
        }
    }

    const State::Inner& inner = *state->inner;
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
    f.debug_struct("TarskCredentialsProvider")
        .field("inner", state_->inner)
        .field("builder", state_->builder)
        .finish();
}

}  // namespace orv_config::tarsk
