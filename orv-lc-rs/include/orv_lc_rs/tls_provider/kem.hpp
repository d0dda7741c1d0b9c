// The ML-KEM-768 key-exchange group and the hybrid group X25519MLKEM768, which joins it with the
// X25519 group: shares and secrets are the concatenation of both parts, ML-KEM first.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "orv_lc_rs/kem.hpp"
#include "orv_lc_rs/tls_provider/ecdhe.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"

namespace orv_lc_rs::tls_provider {

inline constexpr NamedGroup kMlKem768 = 0x0201;
inline constexpr NamedGroup kX25519MlKem768 = 0x11EC;

/// The ML-KEM component group; the provider does not offer it by itself.
class MlKem final : public KeyExchangeGroup {
public:
    constexpr MlKem(const kem::KemAlgorithm& alg, NamedGroup group) : alg_(&alg), group_(group) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    /// A fresh decapsulation key; the general error "key generation failed" or "encaps failed".
    std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const override;
    /// Encapsulates to the initiator's encapsulation key; the own share is the ciphertext.
    std::expected<CompletedExchange, TlsError> start_and_complete(
        std::span<const uint8_t> peer_share) const override;
    NamedGroup name() const override { return group_; }
    bool fips() const override;
    bool usable_for_version(ProtocolVersion version) const override { return version == kTls13; }
    const kem::KemAlgorithm& algorithm() const { return *alg_; }

private:
    const kem::KemAlgorithm* alg_;
    NamedGroup group_;
};

/// A started ML-KEM exchange: its decapsulation key serves exactly one decapsulation.
class MlKemKeyExchange final : public EphemeralKeyExchange {
public:
    MlKemKeyExchange(std::unique_ptr<kem::KemPrivateKey> private_key, std::vector<uint8_t> own_share,
                     NamedGroup group)
        : private_key_(std::move(private_key)), own_share_(std::move(own_share)), group_(group) {}

    /// Decapsulates the peer's ciphertext; invalid key share when that fails.
    std::expected<SharedSecret, TlsError> complete(std::span<const uint8_t> ciphertext) override;
    std::span<const uint8_t> pub_key() const override { return own_share_; }
    NamedGroup group() const override { return group_; }

private:
    std::unique_ptr<kem::KemPrivateKey> private_key_;
    std::vector<uint8_t> own_share_;
    NamedGroup group_;
};

/// Where each part sits in a hybrid share and secret.
struct Layout {
    std::size_t classical_share_len;
    std::size_t post_quantum_client_share_len;
    std::size_t post_quantum_server_share_len;
    bool post_quantum_first;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The hybrid group: a classical group and a post-quantum group under one code point.
class Hybrid final : public KeyExchangeGroup {
public:
    constexpr Hybrid(const EcdheGroup& classical, const MlKem& post_quantum, NamedGroup name, Layout layout)
        : classical_(&classical), post_quantum_(&post_quantum), name_(name), layout_(layout) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    /// Starts both components; their errors come back unchanged.
    std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const override;
    /// Splits the initiator's share and completes both components against their parts.
    std::expected<CompletedExchange, TlsError> start_and_complete(
        std::span<const uint8_t> peer_share) const override;
    NamedGroup name() const override { return name_; }
    /// The answer of the component the layout puts first.
    bool fips() const override;
    bool usable_for_version(ProtocolVersion version) const override { return version == kTls13; }
    const Layout& layout() const { return layout_; }
    const EcdheGroup& classical() const { return *classical_; }
    const MlKem& post_quantum() const { return *post_quantum_; }

private:
    const EcdheGroup* classical_;
    const MlKem* post_quantum_;
    NamedGroup name_;
    Layout layout_;
};

/// A started hybrid exchange: owns both component exchanges until it is completed or released.
class HybridKeyExchange final : public EphemeralKeyExchange {
public:
    HybridKeyExchange(std::vector<uint8_t> share, Layout layout,
                      std::unique_ptr<EphemeralKeyExchange> classical,
                      std::unique_ptr<EphemeralKeyExchange> post_quantum, NamedGroup group)
        : share_(std::move(share)),
          layout_(layout),
          classical_(std::move(classical)),
          post_quantum_(std::move(post_quantum)),
          group_(group) {}

    /// Splits the responder's share and completes both components; the secret is both secrets in
    /// layout order.
    std::expected<SharedSecret, TlsError> complete(std::span<const uint8_t> peer_share) override;
    /// The classical group and its own share.
    std::optional<HybridComponent> hybrid_component() const override;
    /// Completes the classical exchange alone with the whole peer share.
    std::expected<SharedSecret, TlsError> complete_hybrid_component(
        std::span<const uint8_t> peer_share) override;
    std::span<const uint8_t> pub_key() const override { return share_; }
    NamedGroup group() const override { return group_; }

private:
    void release_share() {
        share_.clear();
        share_.shrink_to_fit();
    }

    std::vector<uint8_t> share_;
    Layout layout_;
    std::unique_ptr<EphemeralKeyExchange> classical_;
    std::unique_ptr<EphemeralKeyExchange> post_quantum_;
    NamedGroup group_;
};

extern const MlKem MLKEM768;
extern const Hybrid X25519MLKEM768;

/// Known-answer forms of the hybrid's operations, tests only: the ML-KEM key pair from a 64-byte
/// seed d || z, the ML-KEM encapsulation from a 32-byte message m, and the X25519 key from a
/// 32-byte private key, instead of fresh randomness. Shares, splits and secrets are built exactly as
/// by `start` and `start_and_complete`.
std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> hybrid_start_from_keys_for_testing(
    std::span<const uint8_t> mlkem_seed, std::span<const uint8_t> x25519_private_key);
std::expected<CompletedExchange, TlsError> hybrid_start_and_complete_from_keys_for_testing(
    std::span<const uint8_t> client_share, std::span<const uint8_t> mlkem_message,
    std::span<const uint8_t> x25519_private_key);

}  // namespace orv_lc_rs::tls_provider
