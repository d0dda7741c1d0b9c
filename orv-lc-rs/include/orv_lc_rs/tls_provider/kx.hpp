// Key exchange as the TLS client drives it: a group starts an exchange for one handshake; the
// started exchange gives the own share and turns the peer's share into the shared secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orv_kestro_types/debug.hpp"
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

/// Finite-field group parameters; no group of this provider has any.
struct FfdheGroup;

/// The classical part of a hybrid exchange: its group and own share.
struct HybridComponent {
    NamedGroup group;
    std::span<const uint8_t> share;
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
    /// The classical part of a hybrid exchange; none for every other exchange.
    virtual std::optional<HybridComponent> hybrid_component() const { return std::nullopt; }
    /// Completes only the classical part of a hybrid exchange. Called only when
    /// `hybrid_component` gave a value; on any other exchange it ends the process.
    virtual std::expected<SharedSecret, TlsError> complete_hybrid_component(
        std::span<const uint8_t> peer_share);
    virtual std::span<const uint8_t> pub_key() const = 0;
    virtual const FfdheGroup* ffdhe_group() const { return nullptr; }
    virtual NamedGroup group() const = 0;
};

/// The responder's result: the group, its own share and the secret.
struct CompletedExchange {
    NamedGroup group;
    std::vector<uint8_t> pub_key;
    SharedSecret secret;
};

/// A key-exchange group: static and immutable, shared by any number of handshakes.
class KeyExchangeGroup {
public:
    virtual ~KeyExchangeGroup() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// A fresh ephemeral key; the only error is the failed-to-get-random-bytes error.
    virtual std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const = 0;
    /// The responder's operation: starts and completes against the initiator's share at once.
    virtual std::expected<CompletedExchange, TlsError> start_and_complete(
        std::span<const uint8_t> peer_share) const = 0;
    virtual const FfdheGroup* ffdhe_group() const { return nullptr; }
    virtual NamedGroup name() const = 0;
    virtual bool fips() const = 0;
    virtual bool usable_for_version(ProtocolVersion version) const = 0;
};

}  // namespace orv_lc_rs::tls_provider
