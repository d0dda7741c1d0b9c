// The classical key-exchange groups: X25519, secp256r1 and secp384r1.
#pragma once

#include <string_view>

#include "orv_lc_rs/agreement.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"

namespace orv_lc_rs::tls_provider {

// Classical key exchange, split into immutable group descriptions and the single-use exchanges
// they start. An initiator calls start on a group, sends the exchange's pub_key, then passes the
// peer's share to complete; a responder does both halves at once through start_and_complete. A
// group and its exchanges each carry a ShareCheck, a plain function pointer that takes a peer
// share and holds no state of its own.
inline constexpr NamedGroup kX25519 = 0x001D;
inline constexpr NamedGroup kSecp256r1 = 0x0017;
inline constexpr NamedGroup kSecp384r1 = 0x0018;

using ShareCheck = bool (*)(std::span<const uint8_t> share);

class EcdheGroup final : public KeyExchangeGroup {
public:
    // The name is kept as a view, not copied, so its characters must outlive the group; a string
    // literal does.
    constexpr EcdheGroup(std::string_view debug_name, agreement::AgreementAlgorithm algorithm,
                         ShareCheck check, NamedGroup name, bool fips_allowed)
        : debug_name_(debug_name),
          algorithm_(algorithm),
          check_(check),
          name_(name),
          fips_allowed_(fips_allowed) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str(debug_name_); }
    std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const override;
    std::expected<CompletedExchange, TlsError> start_and_complete(
        std::span<const uint8_t> peer_share) const override;
    NamedGroup name() const override { return name_; }
    /// `fips_allowed` and the library runs in validated mode.
    bool fips() const override;
    // The version is ignored, so 0x0303 and 0x0304 both give true, whereas the ML-KEM and hybrid
    // groups accept only 0x0304.
    bool usable_for_version(ProtocolVersion) const override { return true; }
    agreement::AgreementAlgorithm algorithm() const { return algorithm_; }

private:
    std::string_view debug_name_;
    agreement::AgreementAlgorithm algorithm_;
    ShareCheck check_;
    NamedGroup name_;
    bool fips_allowed_;
};

/// A started ECDHE or X25519 exchange; its private key serves exactly one agreement.
class EcdheKeyExchange final : public EphemeralKeyExchange {
public:
    // Both keys are moved in, while the check and code point are copied, so the exchange keeps no
    // reference to the group.
    EcdheKeyExchange(agreement::AgreementPrivateKey private_key, agreement::AgreementPublicKey public_key,
                     ShareCheck check, NamedGroup name)
        : private_key_(std::move(private_key)),
          public_key_(std::move(public_key)),
          check_(check),
          name_(name) {}

    std::expected<SharedSecret, TlsError> complete(std::span<const uint8_t> peer_share) override;
    std::span<const uint8_t> pub_key() const override { return public_key_.bytes(); }
    NamedGroup group() const override { return name_; }

private:
    agreement::AgreementPrivateKey private_key_;
    agreement::AgreementPublicKey public_key_;
    ShareCheck check_;
    NamedGroup name_;
};

extern const EcdheGroup X25519;
extern const EcdheGroup SECP256R1;
extern const EcdheGroup SECP384R1;

}  // namespace orv_lc_rs::tls_provider
