/*
 * Obtains IMDS session tokens, caches them and attaches them to outgoing requests. The runtime
 * plugin registers an auth scheme together with an identity resolver; the resolver answers from
 * its cache or runs a small token operation, whose serializer builds a PUT request and whose
 * deserializer checks the reply. The resulting token travels as the data of an Identity to the
 * signer, which copies it into a request header. The cache and the operation sit in one shared
 * Inner, which running loads keep alive.
 */
#include "orv_config/imds/client/token.hpp"

#include <limits>
#include <string>

#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::imds::client::token {

namespace api = orv_kestro_runtime_api;
namespace asio = boost::asio;
using error::ImdsError;
using error::TokenError;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::string_view kTokenTarget = "orv_config::imds::client::token";

/// The token request has no input.
struct NoInput {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("()"); }
};

using TokenOperation =
    orv_kestro_runtime::client::orchestrator::operation::Operation<NoInput, TtlToken, TokenError>;

// Refuses control bytes except tab, and DEL. A newline (0x0A) is refused, while a space (0x20) and
// bytes from 0x80 up pass.
bool is_refused_token_byte(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

// Held through a shared_ptr to const, so a load in progress can keep its own reference while the
// resolver goes away.
struct TokenResolver::Inner {
    orv_kestro_runtime::expiring_cache::ExpiringCache<Token, ImdsError> cache{kTokenRefreshBuffer};
    TokenOperation refresh;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Inner").field("cache", cache).field("refresh", refresh).finish();
    }
};

// Prints the lifetime, such as "300s", but replaces the token value so that the secret does not
// reach logs.
void TtlToken::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TtlToken")
        .field("value", "** redacted **")
        .field_with(
            "ttl",
            [&](orv_kestro_types::debug::Formatter& g) { g.write_str(std::to_string(ttl_seconds) + "s"); })
        .finish();
}

// Builds the PUT that asks for a token with the wanted lifetime. A bad path or header value comes
// back as an error, not as a half-built request.
std::expected<api::http::Request, orv_kestro_types::BoxError> token_request(std::chrono::nanoseconds ttl) {
    auto uri = api::http::Uri::parse(kTokenPath);
    if (!uri) return std::unexpected(std::make_unique<api::http::UriError>(std::move(uri.error())));
    api::http::Request request(api::http::Method::put(), *std::move(uri));
    // The header carries whole seconds: the cast drops fractions, so 90.5 s is sent as "90", and a
    // negative lifetime is sent as "0".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
    const std::string text = std::to_string(seconds < 0 ? 0 : seconds);
    if (auto r = request.headers().insert(kTtlHeader, text); !r)
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(r.error())));
    return request;
}

// Accepts decimal digits after at most one leading plus. Empty text, a lone "+", a minus, spaces
// and values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_ttl(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the next line cannot wrap. With value 1844674407370955161,
        // a digit of 5 passes and yields the 64-bit maximum, while a digit of 6 lowers the limit
        // to 1844674407370955160 and is rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Adds the lifetime to the receive time, but stops at the latest time the clock can hold instead
// of overflowing.
SystemTime token_expiry(SystemTime received, std::uint64_t ttl_seconds) noexcept {
    using Duration = SystemTime::duration;
    const auto room = SystemTime::max() - received;
    const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
    // Room is counted in whole seconds: with 100 left, a TTL of 99 is added and 100 gives the
    // maximum. This check must come first, because it also guarantees that the cast to a signed
    // integer below fits.
    if (room_seconds < 0 || ttl_seconds >= static_cast<std::uint64_t>(room_seconds)) return SystemTime::max();
    return received +
           std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds)));
}

// The order of the checks decides which error is reported. 400 and 403 have their own kinds
// whatever the body holds; next come the body's bytes, then the TTL header, then the remaining
// statuses. A 500 with a clean body is thus NoTtl without the header and InvalidToken with it.
std::expected<TtlToken, TokenError> read_token_reply(const api::http::Response& reply) {
    const auto status = reply.status().as_u16();
    if (status == 400) return std::unexpected(TokenError(TokenError::Kind::InvalidParameters));
    if (status == 403) return std::unexpected(TokenError(TokenError::Kind::Forbidden));
    const auto* bytes = reply.body().bytes();
    // A body without bytes is read as empty text, which passes the byte loop.
    const std::string_view body = bytes ? bytes->view() : std::string_view();
    for (const char c : body)
        if (is_refused_token_byte(static_cast<unsigned char>(c)))
            return std::unexpected(TokenError(TokenError::Kind::InvalidToken));
    auto value = orv_kestro_types::RawHeaderValue::from_bytes(std::string(body));
    if (!value) return std::unexpected(TokenError(TokenError::Kind::InvalidToken));
    // Marked here so the value is already flagged as secret when it enters the cache.
    value->set_sensitive(true);
    const auto ttl_text = reply.headers().get(kTtlHeader);
    if (!ttl_text) return std::unexpected(TokenError(TokenError::Kind::NoTtl));
    // An error page that happens to carry the TTL header is not a token: caching it would send the
    // page with every metadata request.
    if (status < 200 || status > 299) return std::unexpected(TokenError(TokenError::Kind::InvalidToken));
    const auto ttl = parse_ttl(*ttl_text);
    if (!ttl) return std::unexpected(TokenError(TokenError::Kind::InvalidTtl));
    return TtlToken{*std::move(value), *ttl};
}

api::client::Fallible TokenSigner::sign_http_request(
    api::http::Request& request, const api::client::identity::Identity& identity,
    api::client::auth::AuthSchemeEndpointConfig, const api::client::runtime_components::RuntimeComponents&,
    const api::client::ConfigBag&) const {
    // The resolver stored a Token as the identity's data, and the same type must be asked for
    // here. The dereference below relies on the fatal call not returning when it is absent.
    const Token* token = identity.data<Token>();
    // Only the session-token resolver is registered under this scheme's id.
    if (token == nullptr || token->value == nullptr) orv_kestro_types::fatal("correct type");
    auto value = api::http::HeaderValue::from_native(*token->value);
    if (!value) return std::unexpected(std::make_unique<api::http::HttpError>(std::move(value.error())));
    // The token is a secret whatever mark it arrived with: printed headers must never show it.
    value->set_sensitive(true);
    auto appended = request.headers().append(kTokenHeader, *std::move(value));
    if (!appended)
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(appended.error())));
    return {};
}

namespace {

// Consumes the shared plugin to build the token operation once; later refreshes reuse it.
std::shared_ptr<const TokenResolver::Inner> make_inner(
    api::client::runtime_plugin::SharedRuntimePlugin common, std::chrono::nanoseconds ttl) {
    using orv_kestro_runtime::client::orchestrator::operation::OperationBuilder;
    // Built without auth because this request is what produces the token, so it cannot be signed
    // with one. The serializer captures the lifetime by value, since it runs long after this
    // function has returned.
    auto operation =
        OperationBuilder<NoInput, TtlToken, TokenError>()
            .service_name("imds")
            .operation_name("get-token")
            .runtime_plugin(std::move(common))
            .no_auth()
            .interceptor(api::client::interceptors::SharedInterceptor(
                orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()))
            .serializer([ttl](NoInput) { return token_request(ttl); })
            .deserializer([](const api::http::Response& reply) { return read_token_reply(reply); })
            .build();
    return std::make_shared<const TokenResolver::Inner>(TokenResolver::Inner{
        orv_kestro_runtime::expiring_cache::ExpiringCache<Token, ImdsError>(kTokenRefreshBuffer),
        std::move(operation)});
}

// Runs the token request once and turns its reply into a cache entry; the expiry counts from the
// moment the reply was read.
asio::awaitable<std::expected<std::pair<Token, SystemTime>, ImdsError>> load_token(
    std::shared_ptr<const TokenResolver::Inner> inner, orv_kestro_async::time::SharedTimeSource time_source) {
    auto step = inner->refresh.invoke(NoInput{});
    auto out = co_await std::move(step);
    const SystemTime received = time_source.now();
    // Wrapped as a FailedToLoadToken error, the kind the credentials code looks for when it tells
    // an unreachable IMDS from other failures.
    if (!out) co_return std::unexpected(ImdsError::failed_to_load_token(std::move(out.error())));
    // The value is shared, so copies of the Token point at one header value. Its expiry uses the
    // TTL from the reply, not the one requested: 300 seconds received at 12:00:00 ends at
    // 12:05:00.
    Token token{std::make_shared<const orv_kestro_types::RawHeaderValue>(std::move(out->value)),
                token_expiry(received, out->ttl_seconds)};
    const SystemTime expiry = token.expiry;
    co_return std::make_pair(std::move(token), expiry);
}

}  // namespace

// The lifetime is only what each request asks for; the reply decides how long a token is kept.
TokenResolver::TokenResolver(api::client::runtime_plugin::SharedRuntimePlugin common,
                             std::chrono::nanoseconds ttl)
    : inner_(make_inner(std::move(common), ttl)) {}

void TokenResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TokenResolver").field("inner", *inner_).finish();
}

// Tries the cache first and loads on a miss. Success carries the token with its expiry; a failed
// load is returned as a boxed ImdsError. A missing time source is fatal, as expiry could not be
// judged without one.
asio::awaitable<api::client::identity::IdentityResult> TokenResolver::resolve_identity(
    const api::client::runtime_components::RuntimeComponents& components,
    const api::client::ConfigBag&) const {
    const auto time_source = components.time_source();
    if (!time_source) orv_kestro_types::fatal("time source required for IMDS token caching");
    const SystemTime now = time_source->now();
    // A local copy keeps the cache and operation alive across the suspension below, even if the
    // resolver is destroyed meanwhile.
    const std::shared_ptr<const Inner> inner = inner_;
    if (auto cached = inner->cache.yield_or_clear_if_expired(now)) {
        ORV_TRACE(kTokenTarget, "loaded IMDS token from cache",
                  orv_kestro_types::tracing::field("buffer_time", inner->cache.buffer_time()),
                  orv_kestro_types::tracing::field("expiration", cached->expiry),
                  orv_kestro_types::tracing::field("now", now));
        // Copied out beforehand because the token is moved in the same call, where the order of
        // evaluating arguments is not fixed.
        const SystemTime expiry = cached->expiry;
        co_return api::client::identity::Identity(*std::move(cached), expiry);
    }
    ORV_DEBUG(kTokenTarget, "IMDS token cache miss");
    // Its own statement: the loader is passed by value to a coroutine.
    auto load = inner->cache.get_or_load(
        [inner, time_source = *time_source]() { return load_token(inner, time_source); });
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::make_unique<ImdsError>(std::move(loaded.error())));
    const SystemTime expiry = loaded->expiry;
    co_return api::client::identity::Identity(*std::move(loaded), expiry);
}

// The scheme, the option that selects it and the identity resolver must share one scheme id;
// otherwise the selected scheme would find no matching resolver.
TokenRuntimePlugin::TokenRuntimePlugin(api::client::runtime_plugin::SharedRuntimePlugin common,
                                       std::chrono::nanoseconds ttl) {
    components_.add_auth_scheme(api::client::auth::SharedAuthScheme(TokenAuthScheme()));
    components_.set_auth_scheme_option_resolver(api::client::auth::SharedAuthSchemeOptionResolver(
        api::client::auth::StaticAuthSchemeOptionResolver({token_scheme_id()})));
    // The resolver does its own caching with a refresh buffer, so a second identity cache on top
    // is switched off.
    components_.set_identity_cache(orv_kestro_runtime::client::orchestrator::auth::no_cache());
    components_.add_identity_resolver(token_scheme_id(), api::client::identity::SharedIdentityResolver(
                                                             TokenResolver(std::move(common), ttl)));
}

void TokenRuntimePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TokenRuntimePlugin").field("components", components_).finish();
}

}  // namespace orv_config::imds::client::token
