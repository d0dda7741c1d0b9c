// What key derivation needs of a key exchange: the started exchange it completes and the shared
// secret that results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orv_lc_rs/tls_provider/error.hpp"

namespace orv_lc_rs::tls_provider {

/// A TLS group code point.
using NamedGroup = uint16_t;
/// A protocol version code (0x0303 TLS 1.2, 0x0304 TLS 1.3).
using ProtocolVersion = uint16_t;
inline constexpr ProtocolVersion kTls12 = 0x0303;
inline constexpr ProtocolVersion kTls13 = 0x0304;

/// A shared secret: the bytes from `offset` to the end of the buffer. The whole buffer is wiped on
/// release.
class SharedSecret {
public:
    explicit SharedSecret(std::vector<uint8_t> buffer, std::size_t offset = 0)
        : buffer_(std::move(buffer)), offset_(offset) {}
    ~SharedSecret();
    SharedSecret(SharedSecret&& other) noexcept;
    SharedSecret& operator=(SharedSecret&&) = delete;
    SharedSecret(const SharedSecret&) = delete;
    SharedSecret& operator=(const SharedSecret&) = delete;

    std::span<const uint8_t> secret_bytes() const { return std::span(buffer_).subspan(offset_); }

private:
    std::vector<uint8_t> buffer_;
    std::size_t offset_;
};

/// A started exchange; exclusively owned by one handshake.
class EphemeralKeyExchange {
public:
    virtual ~EphemeralKeyExchange() = default;
    /// Computes the shared secret from the peer's share; the exchange is spent afterwards.
    virtual std::expected<SharedSecret, TlsError> complete(std::span<const uint8_t> peer_share) = 0;
    /// As `complete`; no group of this provider is finite-field, so the version changes nothing.
    virtual std::expected<SharedSecret, TlsError> complete_for_tls_version(
        std::span<const uint8_t> peer_share, ProtocolVersion version) {
        (void)version;
        return complete(peer_share);
    }
    virtual std::span<const uint8_t> pub_key() const = 0;
    virtual NamedGroup group() const = 0;
};

}  // namespace orv_lc_rs::tls_provider
