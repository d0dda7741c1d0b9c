// The TLS client configuration shared by a connector's connections: one libssl context (with its
// verification settings and trust anchors) and a client session cache keyed by server identity,
// port and protocols offered.
// ALPN is chosen per connection, so one configuration serves direct connections ("h2",
// "http/1.1"), connections to proxies and sessions inside tunnels (none). No OpenSSL header here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_http_client/client/tls/roots.hpp"

struct ssl_ctx_st;      // SSL_CTX
struct ssl_session_st;  // SSL_SESSION

namespace orv_kestro_http_client::client::tls {

/// Whom a TLS session is with: a DNS name (sent as SNI and checked against the certificate's
/// DNS names) or an IP address (no SNI; checked against its IP addresses).
struct ServerIdentity {
    enum class Kind { Dns, Ipv4, Ipv6 };
    Kind kind = Kind::Dns;
    std::string text;
    bool operator==(const ServerIdentity&) const = default;
};

/// (ServerIdentity is a plain value: distinct objects safe; shared objects unsafe while one is
/// changed.)
/// The identity for a host text: a valid DNS name, else an IPv4 address of at most 15
/// characters, else an IPv6 address; nothing for anything else ("invalid dns name").
std::optional<ServerIdentity> server_identity(std::string_view host);

/// Thread safety: distinct objects: safe. Shared objects: safe; the connections of every thread
/// share one. The libssl context is not changed after construction, and the session cache is under
/// `mutex_`, a lock of its own, taken last or alone: libssl's new-session callback takes it inside
/// a handshake, read or peek of one connection, under whatever lock the connection's user holds
/// (the pool's, while it checks an idle connection: the peek at the records that came in stores a
/// session ticket among them), and no other lock is taken while it is held.
class TlsClientConfig {
public:
    /// Takes ownership of `ctx` and installs the session cache on it.
    explicit TlsClientConfig(ssl_ctx_st* ctx);
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    ssl_ctx_st* ctx() const noexcept { return ctx_; }

    /// Session cache: the newest session for an identity (a reference for the caller), or null.
    ssl_session_st* take_session(const std::string& key) const;
    void store_session(const std::string& key, ssl_session_st* session) const;
    static constexpr std::size_t kSessionCacheSize = 256;

private:
    ssl_ctx_st* ctx_;
    mutable std::mutex mutex_;                                             // over `sessions_`
    mutable std::list<std::pair<std::string, ssl_session_st*>> sessions_;  // newest first
};

using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;

/// The cipher suites a client offers, in preference order (code points): TLS 1.3 AES-256-GCM and
/// AES-128-GCM, then TLS 1.2 ECDHE-ECDSA and ECDHE-RSA with AES-GCM, and ECDHE-RSA ChaCha20-Poly1305.
inline constexpr std::array<std::uint16_t, 7> ALLOWED_CIPHER_SUITES = {0x1302, 0x1301, 0xC02C, 0xC02B,
                                                                       0xC030, 0xC02F, 0xCCA8};

/// The client configuration of a connector: the root store of `trust` (built first), the default
/// crypto provider with its suites narrowed to ALLOWED_CIPHER_SUITES, TLS 1.3 and 1.2, peers
/// verified against the roots, no client certificate. A configuration the TLS library refuses ends
/// the process ("Error with the TLS configuration. ..."); memory that libcrypto cannot get for the
/// root store or the context throws std::bad_alloc.
SharedTlsClientConfig tls_client_config(
    const roots::TrustStore& trust,
    roots::NativeRootCertificates& native = roots::native_root_certificates());

/// The TLS step of the inner connector and of tunnels over this configuration; safe to share, its
/// `handshake` carrying the executor rule of `stream::TlsHandshake`. The session it makes is a
/// `stream::Stream`, used by one user at a time.
std::shared_ptr<const stream::TlsHandshake> tls_handshake(SharedTlsClientConfig config);

}  // namespace orv_kestro_http_client::client::tls
