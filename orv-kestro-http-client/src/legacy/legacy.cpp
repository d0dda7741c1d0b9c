/*
 * Supplies HTTP clients that hand out cached connectors over an HTTP/1 client, and turns transport
 * failures into ConnectorError. A client looks up a connector by its settings; on a miss it
 * obtains a TLS configuration, its own or the process-wide one, and stacks a TCP and TLS
 * connector, a connect limit, the pooled HTTP client and an adapter with the read limit. A request
 * then passes through the adapter, which converts it to the native form, sends it, classifies a
 * failure and converts the response back. Missing trust roots or a refused TLS setup end in a
 * fatal call instead of an error value.
 */
#include "orv_kestro_http_client/legacy.hpp"

#include <openssl/ssl.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "../client/adapter.hpp"
#include "../client/connect.hpp"
#include "../client/error_chain.hpp"
#include "../client/http1.hpp"
#include "orv_kestro_http_client/client/connection.hpp"
#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_http_client/client/tls/roots.hpp"
#include "orv_kestro_http_client/timeout.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace orv_kestro_http_client::legacy {

namespace {

// Target under which the log records of this code are emitted.
constexpr std::string_view kLegacyTarget = "orv_kestro_http_client::legacy";
constexpr std::string_view kLegacyMachinery = "orv-http1";

using client::error::IoError;
using client::error::PoolError;
using client::error::ProtocolError;
using client::error::ProtocolTimeout;
using orv_kestro_runtime_api::client::http_client::ConnectorMetadata;
using orv_kestro_runtime_api::client::http_client::ConnectorResult;
using orv_kestro_runtime_api::client::http_client::HttpConnector;
using orv_kestro_runtime_api::client::http_client::SharedHttpConnector;
using orv_kestro_runtime_api::client::result::ErrorChainDisplay;
using orv_kestro_runtime_api::http::HttpError;
using orv_kestro_runtime_api::http::NativeResponse;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_runtime_api::http::Response;
using orv_kestro_types::BoxError;
using orv_kestro_types::Error;
using orv_kestro_types::retry::ErrorKind;

// The bytes as a debug list: [48, 130, ...].
std::string der_debug(std::string_view der) {
    std::string out = "[";
    for (std::size_t i = 0; i < der.size(); ++i) {
        if (i != 0) out += ", ";
        // The cast keeps bytes above 127 positive where char is signed: 0x82 prints as 130, not
        // -126. An empty input gives "[]".
        out += std::to_string(static_cast<unsigned char>(der[i]));
    }
    return out + "]";
}

// Does not return, and callers rely on that: legacy_tls_client_config dereferences its context
// result straight after the check that may call this.
[[noreturn]] void tls_configuration_fault(std::string_view detail) {
    orv_kestro_types::fatal(
        "Error with the TLS configuration. This is a bug in the SDK; please file an issue with the SDK's "
        "maintainers: " +
        std::string(detail));
}

// Falls back to a TimerSleep when no default sleep is available, so build_legacy_connector has a
// sleep for its limits in either case.
orv_kestro_async::sleep::SharedAsyncSleep default_sleep() {
    return orv_kestro_async::sleep::default_async_sleep().value_or(
        orv_kestro_async::sleep::SharedAsyncSleep(orv_kestro_async::sleep::TimerSleep()));
}

/// The shared inner connector: plain TCP, TLS for "https". No-delay is on: a resumed TLS 1.2
/// session ends its handshake with the client's flight, and the request written right after it
/// would otherwise wait for the server's delayed acknowledgement of that flight.
std::shared_ptr<const client::connect::InnerConnector> inner_for(client::tls::SharedTlsClientConfig tls) {
    // The TLS configuration is moved into the handshake step, so the connector keeps its share of
    // it for as long as it lives.
    client::connect::TcpSettings tcp;
    tcp.nodelay = true;
    return std::make_shared<const client::connect::InnerConnector>(
        std::move(tcp), client::tls::tls_handshake(std::move(tls)));
}

// Connector over one pooled HTTP client. Failures come back as ConnectorError values in the
// result: conversion failures as "other" without a retry kind, transport failures as
// classify_legacy_transport_error decides.
class LegacyAdapter final : public HttpConnector {
public:
    using Limit = client::adapter::Adapter::Limit;
    LegacyAdapter(client::http1::Client client, std::optional<Limit> read_timeout)
        : client_(std::move(client)), read_timeout_(std::move(read_timeout)) {}

    // Prints a fixed text in place of the client, so the output shows nothing of its pool or
    // settings.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("Adapter").field("client", std::string_view("** legacy HTTP client **")).finish();
    }

    boost::asio::awaitable<ConnectorResult> call(Request request) const override {
        // Passes copies of the client and the limit to a static coroutine. Its frame owns what it
        // needs, so the awaitable stays valid even if this adapter is destroyed before it
        // finishes.
        return send(client_, read_timeout_, std::move(request));
    }

private:
    static boost::asio::awaitable<ConnectorResult> send(client::http1::Client client,
                                                        std::optional<Limit> read_timeout, Request request) {
        // The request is consumed here; after a failed conversion only the error is left to
        // report, and nothing has been sent.
        auto native = std::move(request).try_into_http1x();
        if (!native) {
            co_return std::unexpected(
                ConnectorError::other(std::make_unique<HttpError>(std::move(native.error())), std::nullopt));
        }
        auto sent = co_await client::adapter::send_native(std::move(client), std::move(read_timeout),
                                                          std::move(*native));
        // Runs only for failures of the exchange itself. The two conversion errors around it
        // bypass the classifier and carry no retry kind.
        if (!sent) co_return std::unexpected(classify_legacy_transport_error(std::move(sent.error())));
        auto response = Response::try_from_http1x(std::move(*sent));
        if (!response) {
            co_return std::unexpected(ConnectorError::other(
                std::make_unique<HttpError>(std::move(response.error())), std::nullopt));
        }
        co_return std::move(*response);
    }

    client::http1::Client client_;
    // Pairs a sleep with the longest wait; empty when the settings give no read timeout.
    std::optional<Limit> read_timeout_;
};

// Shifts of the seed enter the sum, so the order of the mixed values matters: a connect timeout of
// 1 s with a read timeout of 2 s normally hashes differently from the reverse.
std::size_t legacy_mix(std::size_t seed, std::size_t v) noexcept {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A set timeout always gives an odd value, since doubling is even and one is added, while an
// absent one gives 0. A timeout of zero is therefore told apart from no timeout.
std::size_t legacy_hash_timeout(const std::optional<std::chrono::nanoseconds>& t) noexcept {
    return t ? std::hash<std::int64_t>()(t->count()) * 2 + 1 : 0;
}

// Hashes the connect and read timeouts. Settings that compare equal must hash equal, so a field
// may be added here only if the comparison looks at it too.
struct LegacyKeyHash {
    std::size_t operator()(const HttpConnectorSettings& s) const noexcept {
        return legacy_mix(legacy_mix(0, legacy_hash_timeout(s.connect_timeout)),
                          legacy_hash_timeout(s.read_timeout));
    }
};

// Client that creates one connector per distinct settings value and keeps it for its own lifetime;
// entries are never removed. The settings alone form the key, so the sleep inside a cached
// connector comes from the components of the call that created it.
class LegacyCachingHttpClient final : public orv_kestro_runtime_api::client::http_client::HttpClient {
public:
    LegacyCachingHttpClient(std::optional<client::connector::ClientBuilder> client_builder,
                            client::tls::SharedTlsClientConfig tls)
        : client_builder_(std::move(client_builder)), tls_(std::move(tls)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        // The size is read under the shared lock because http_connector may be inserting on
        // another thread.
        std::shared_lock lock(mutex_);
        f.debug_struct("CachingHttpClient")
            .field("connector_cache", std::to_string(cache_.size()) + " connectors")
            .field("client_builder", std::string_view(client_builder_ ? "ClientBuilder" : "default"))
            .finish();
    }

    SharedHttpConnector http_connector(
        const HttpConnectorSettings& settings,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components)
        const override {
        {
            // Fast path: callers whose connector exists share the lock and do not block each
            // other. The block ends before the exclusive lock is taken, since a shared_mutex
            // cannot be upgraded and locking it twice on one thread would deadlock.
            std::shared_lock lock(mutex_);
            if (auto it = cache_.find(settings); it != cache_.end()) return it->second;
        }
        std::unique_lock lock(mutex_);
        // Looks again, because another thread may have inserted the same settings between the two
        // locks. Without this check the connector would be built a second time for nothing.
        if (cache_.find(settings) == cache_.end()) {
            LegacyConnectorBuilder builder{client_builder_, settings, components.sleep_impl()};
            // Only obtaining the shared TLS connector is timed.
            const auto time_source = components.time_source();
            std::optional<orv_kestro_async::time::SystemTime> start;
            if (time_source) start = time_source->now();
            // May take the lock inside legacy_default_https_connector while mutex_ is held. That
            // order must stay one way: nothing under the inner lock may call back into this
            // client.
            client::tls::SharedTlsClientConfig tls = tls_source();
            if (time_source && start) {
                const auto end = time_source->now();
                // A system clock can be set back between the two readings; the message is then
                // left out rather than showing a negative duration.
                if (end >= *start) {
                    ORV_DEBUG(kLegacyTarget,
                              "new TCP connector created in " +
                                  orv_kestro_types::debug::duration_text(
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(end - *start)));
                }
            }
            // The connector is built completely before it enters the map, so an exception on the
            // way leaves the cache without an entry and the next call tries again.
            cache_.emplace(settings, SharedHttpConnector(std::make_shared<const client::connector::Connector>(
                                         build_legacy_connector(std::move(builder), std::move(tls)))));
        }
        auto it = cache_.find(settings);
        if (it == cache_.end()) orv_kestro_types::fatal("cache populated above");
        // The handle is copied while the lock is still held, so a later insertion by another
        // thread cannot disturb the read.
        return it->second;
    }

    orv_kestro_runtime_api::client::Fallible validate_base_client_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&,
        const orv_kestro_types::config_bag::ConfigBag&) const override {
        // Loads the roots when the service client is built rather than on its first request.
        (void)tls_source();
        return {};
    }

    orv_kestro_runtime_api::client::Fallible validate_final_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
        const orv_kestro_types::config_bag::ConfigBag&) const override {
        return {};
    }

    std::optional<ConnectorMetadata> connector_metadata() const override {
        return ConnectorMetadata{std::string(kLegacyMachinery), std::string("0.x")};
    }

private:
    // A configuration given at construction wins; otherwise the shared default is used, which
    // loads the platform roots on its first successful call.
    client::tls::SharedTlsClientConfig tls_source() const {
        return tls_ ? tls_ : legacy_default_https_connector();
    }

    // Guards cache_ only. The two members after the cache are set in the constructor and merely
    // read afterwards, so they need no lock.
    mutable std::shared_mutex mutex_;
    mutable std::unordered_map<HttpConnectorSettings, SharedHttpConnector, LegacyKeyHash> cache_;
    std::optional<client::connector::ClientBuilder> client_builder_;
    client::tls::SharedTlsClientConfig tls_;
};

}  // namespace

// Builds a client configuration that trusts the platform's certificates and offers a fixed list of
// cipher suites and key exchange groups. Problems end in a fatal call, so a returned pointer is
// never null.
client::tls::SharedTlsClientConfig legacy_tls_client_config(const client::proxy::EnvLookup& env) {
    namespace roots = client::tls::roots;
    const roots::LoadedCertificates loaded = roots::load_platform_certificates(env);
    // One reported loading error is enough to stop, even if other certificates were loaded.
    if (!loaded.errors.empty()) {
        orv_kestro_types::fatal("could not load platform certs: " + roots::debug_errors(loaded.errors));
    }
    roots::RootStore store;
    std::size_t valid = 0;
    std::size_t invalid = 0;
    // A certificate the store refuses is counted and skipped, not fatal. Only a store left empty
    // stops the build below: three certificates of which one is refused still pass, three refused
    // ones do not.
    for (const std::string& der : loaded.certs) {
        if (store.add_der(der)) {
            ++valid;
        } else {
            ++invalid;
            ORV_TRACE(kLegacyTarget, "invalid cert der " + der_debug(der));
            ORV_DEBUG(kLegacyTarget, "certificate parsing failed: the store refused the certificate");
        }
    }
    ORV_DEBUG(kLegacyTarget, "processed the platform certificates: " + std::to_string(valid) + " valid, " +
                                 std::to_string(invalid) + " invalid");
    if (store.size() == 0) orv_kestro_types::fatal("no CA certificates found");

    namespace provider = orv_lc_rs::tls_provider;
    provider::TlsProviderRecord record = provider::default_crypto_provider();
    std::vector<provider::SupportedCipherSuite> suites;
    // The outer loop runs over the allowed list, so its order decides the result, not the
    // provider's. With allowed [C, A] and a provider offering [A, B, C], the outcome is [C, A].
    for (const std::uint16_t allowed : client::tls::ALLOWED_CIPHER_SUITES) {
        for (const auto& entry : record.cipher_suites) {
            if (static_cast<std::uint16_t>(provider::suite_of(entry)) == allowed) {
                suites.push_back(entry);
                break;
            }
        }
    }
    // Selected in the same way: the order of LEGACY_KX_GROUPS is kept and groups outside it are
    // dropped.
    std::vector<const provider::KeyExchangeGroup*> groups;
    for (const std::uint16_t wanted : LEGACY_KX_GROUPS) {
        for (const provider::KeyExchangeGroup* g : record.kx_groups) {
            if (static_cast<std::uint16_t>(g->name()) == wanted) {
                groups.push_back(g);
                break;
            }
        }
    }
    // Each wanted entry adds at most one match because of the break, so equal sizes prove that
    // every one was found.
    if (suites.size() != client::tls::ALLOWED_CIPHER_SUITES.size() ||
        groups.size() != LEGACY_KX_GROUPS.size()) {
        tls_configuration_fault("suites or groups missing from the crypto provider");
    }
    record.cipher_suites = std::move(suites);
    record.kx_groups = std::move(groups);
    // Memory that libssl cannot get for the context throws std::bad_alloc out of ssl_ctx_for; an
    // error is decided from this record alone, built from the constants above: a wrong constant.
    auto ctx = provider::ossl::ssl_ctx_for(record, provider::ossl::SslRole::Client);
    if (!ctx) tls_configuration_fault(ctx.error().display());
    // From here on the context is a raw pointer, so each failing path must free it until
    // TlsClientConfig holds it.
    SSL_CTX* c = *ctx;
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(c);
        tls_configuration_fault("protocol versions refused");
    }
    // This call sets mode and callback together; passing the current callback back in changes the
    // mode alone.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(c));
    // The set1 form takes a reference of its own, so the local store may go out of scope when the
    // function returns.
    SSL_CTX_set1_cert_store(c, store.get());
    try {
        return std::make_shared<const client::tls::TlsClientConfig>(c);
    } catch (...) {
        // Reached when the configuration object could not be made and so did not take over the
        // context.
        SSL_CTX_free(c);
        throw;
    }
}

client::tls::SharedTlsClientConfig legacy_default_https_connector() {
    // Made under a lock of its own rather than std::call_once: a build that runs out of memory
    // throws std::bad_alloc and leaves the next call to build it again, under every threads
    // implementation.
    static std::mutex mutex;
    // Shared by the whole process. The environment is read when it is first built, so later
    // changes to it have no effect here.
    static client::tls::SharedTlsClientConfig shared;
    const std::lock_guard lock(mutex);
    if (!shared) shared = legacy_tls_client_config(client::proxy::process_env());
    return shared;
}

// Assembles the layers from the inside out: TCP and TLS, connect limit, pooled client, adapter.
// Missing settings or a missing sleep fall back to defaults.
client::connector::Connector build_legacy_connector(LegacyConnectorBuilder builder,
                                                    client::tls::SharedTlsClientConfig tls) {
    // The machinery's defaults: idle connections kept 90 seconds, no limit per host.
    const client::connector::ClientBuilder settings =
        builder.client_settings ? *builder.client_settings : client::connector::ClientBuilder{};
    orv_kestro_async::sleep::SharedAsyncSleep sleep =
        builder.sleep_impl ? *builder.sleep_impl : default_sleep();
    std::optional<client::connect::TimeoutConnector::Limit> connect_limit;
    if (builder.connector_settings && builder.connector_settings->connect_timeout) {
        // Copies the sleep, because the read limit below may need it as well; that last use moves
        // it.
        connect_limit.emplace(sleep, *builder.connector_settings->connect_timeout);
    }
    // The limit wraps the connector that also performs the TLS handshake, so it is not confined to
    // the TCP connect.
    auto timed = std::make_shared<const client::connect::TimeoutConnector>(inner_for(std::move(tls)),
                                                                           std::move(connect_limit));
    client::http1::Client http(
        std::move(timed), client::http1::PoolSettings{settings.pool_idle_timeout, settings.max_idle_per_host,
                                                      settings.http2_only});
    std::optional<LegacyAdapter::Limit> read_limit;
    if (builder.connector_settings && builder.connector_settings->read_timeout) {
        read_limit.emplace(std::move(sleep), *builder.connector_settings->read_timeout);
    }
    return client::connector::Connector(
        std::make_shared<const LegacyAdapter>(std::move(http), std::move(read_limit)));
}

// Does no TLS work itself; roots are loaded at validation or at the first connector, and only if
// tls is null.
SharedHttpClient build_legacy_http_client(std::optional<client::connector::ClientBuilder> settings,
                                          client::tls::SharedTlsClientConfig tls) {
    return SharedHttpClient(
        std::make_shared<const LegacyCachingHttpClient>(std::move(settings), std::move(tls)));
}

SharedHttpClient new_default_legacy_http_client() {
    ORV_TRACE(kLegacyTarget, "creating a new default HTTP client of the older HTTP/1 machinery (0.x)");
    return build_legacy_http_client(std::nullopt);
}

// Takes ownership of the error and moves it into the result. The order of the checks is part of
// the outcome, since one error chain can satisfy several of them.
ConnectorError classify_legacy_transport_error(BoxError error) {
    // Comes first, so a timeout cause takes precedence even over an error that is already a
    // ConnectorError.
    if (orv_kestro_runtime_api::client::result::has_timed_out_cause(*error)) {
        return ConnectorError::timeout(std::move(error));
    }
    if (error->is<ConnectorError>()) return std::move(*orv_kestro_types::downcast_box<ConnectorError>(error));
    // The machinery's error is looked for at the outermost position only.
    const ProtocolError* p = error->downcast<ProtocolError>();
    // These pointers look into the object owned by error, so each branch must finish with them
    // before it moves error away.
    const PoolError* pool = error->downcast<PoolError>();
    // Anything else at the outermost position ends here without a retry kind; the searches further
    // down are not reached.
    if (p == nullptr && pool == nullptr) return ConnectorError::other(std::move(error), std::nullopt);
    // The search for a timeout starts below the outer error, at its cause.
    const Error* source = p != nullptr ? p->source() : pool->source();
    if (client::error::find_in_chain<ProtocolTimeout>(source) != nullptr)
        return ConnectorError::timeout(std::move(error));
    if (p != nullptr) {
        // Only these three kinds are settled by the kind alone; the others go on to the searches
        // through the causes.
        switch (p->kind()) {
            case ProtocolError::Kind::Canceled:
            case ProtocolError::Kind::ChannelClosed:
                return ConnectorError::io(std::move(error));
            case ProtocolError::Kind::User:
                return ConnectorError::user(std::move(error));
            default:
                break;
        }
    }
    // A failed TLS handshake is an I/O failure of the connection too.
    if (client::error::find_in_chain<IoError>(error.get()) != nullptr ||
        client::error::find_in_chain<client::error::TlsError>(error.get()) != nullptr) {
        return ConnectorError::io(std::move(error));
    }
    // Placed after the I/O search: an incomplete message caused by an I/O error is reported as
    // I/O, and one without such a cause as transient.
    if (p != nullptr && p->kind() == ProtocolError::Kind::IncompleteMessage) {
        return ConnectorError::other(std::move(error), ErrorKind::TransientError);
    }
    // Of the HTTP/2 errors, only a GOAWAY or a refused stream counts as an I/O failure; other
    // codes fall through to the warning.
    if (const auto* h2 = client::error::find_in_chain<client::error::Http2Error>(error.get());
        h2 != nullptr && (h2->is_go_away() || h2->code() == client::error::Http2Error::kRefusedStream)) {
        return ConnectorError::io(std::move(error));
    }
    ORV_WARN(kLegacyTarget,
             "HTTP machinery error not recognized; if this error should be retried, please file an issue",
             orv_kestro_types::tracing::field("err", ErrorChainDisplay(*error).to_string()));
    return ConnectorError::other(std::move(error), std::nullopt);
}

}  // namespace orv_kestro_http_client::legacy
