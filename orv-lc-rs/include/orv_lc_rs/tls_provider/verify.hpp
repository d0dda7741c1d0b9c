// The provider's signature-verification algorithms: nineteen records pairing the X.509 algorithm
// identifiers a certificate carries with a verification algorithm (`all`), and the TLS signature
// schemes a peer's handshake signature may use, each with its records (`mapping`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/signature.hpp"

namespace orv_lc_rs::tls_provider {

/// A TLS SignatureScheme code point.
using SignatureScheme = uint16_t;

namespace scheme {
inline constexpr SignatureScheme RSA_PKCS1_SHA1 = 0x0201;
inline constexpr SignatureScheme ECDSA_SHA1_LEGACY = 0x0203;
inline constexpr SignatureScheme RSA_PKCS1_SHA256 = 0x0401;
inline constexpr SignatureScheme ECDSA_NISTP256_SHA256 = 0x0403;
inline constexpr SignatureScheme RSA_PKCS1_SHA384 = 0x0501;
inline constexpr SignatureScheme ECDSA_NISTP384_SHA384 = 0x0503;
inline constexpr SignatureScheme RSA_PKCS1_SHA512 = 0x0601;
inline constexpr SignatureScheme ECDSA_NISTP521_SHA512 = 0x0603;
inline constexpr SignatureScheme RSA_PSS_SHA256 = 0x0804;
inline constexpr SignatureScheme RSA_PSS_SHA384 = 0x0805;
inline constexpr SignatureScheme RSA_PSS_SHA512 = 0x0806;
inline constexpr SignatureScheme ED25519 = 0x0807;
inline constexpr SignatureScheme ED448 = 0x0808;
}  // namespace scheme

namespace verify {

/// DER contents of the X.509 AlgorithmIdentifiers (OID element, then parameters if any).
namespace alg_id {
extern const std::span<const uint8_t> ECDSA_P256;
extern const std::span<const uint8_t> ECDSA_P384;
extern const std::span<const uint8_t> ECDSA_P521;
extern const std::span<const uint8_t> ECDSA_SHA256;
extern const std::span<const uint8_t> ECDSA_SHA384;
extern const std::span<const uint8_t> ECDSA_SHA512;
extern const std::span<const uint8_t> ED25519;
extern const std::span<const uint8_t> RSA_ENCRYPTION;
extern const std::span<const uint8_t> RSA_PSS_SHA256;
extern const std::span<const uint8_t> RSA_PSS_SHA384;
extern const std::span<const uint8_t> RSA_PSS_SHA512;
extern const std::span<const uint8_t> RSA_PKCS1_SHA256;
extern const std::span<const uint8_t> RSA_PKCS1_SHA384;
extern const std::span<const uint8_t> RSA_PKCS1_SHA512;
extern const std::span<const uint8_t> RSA_PKCS1_SHA256_ABSENT_PARAMS;
extern const std::span<const uint8_t> RSA_PKCS1_SHA384_ABSENT_PARAMS;
extern const std::span<const uint8_t> RSA_PKCS1_SHA512_ABSENT_PARAMS;
}  // namespace alg_id

/// A verification refused by a record.
struct InvalidSignature {
    bool operator==(const InvalidSignature&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str("InvalidSignatureForPublicKey");
    }
};

/// One algorithm record: the issuer key's and the signature's AlgorithmIdentifier contents and the
/// verification algorithm they select.
class AlgorithmRecord {
public:
    constexpr AlgorithmRecord(const std::span<const uint8_t>& public_key_alg_id,
                              const std::span<const uint8_t>& signature_alg_id,
                              const signature::VerificationAlgorithm& verification_alg, bool fips_submission)
        : public_key_alg_id_(&public_key_alg_id),
          signature_alg_id_(&signature_alg_id),
          verification_alg_(&verification_alg),
          fips_submission_(fips_submission) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    /// EC keys must start with 0x02, 0x03 or 0x04; every refusal is `InvalidSignature`.
    std::expected<void, InvalidSignature> verify_signature(std::span<const uint8_t> public_key,
                                                           std::span<const uint8_t> message,
                                                           std::span<const uint8_t> signature) const;
    std::span<const uint8_t> public_key_alg_id() const { return *public_key_alg_id_; }
    std::span<const uint8_t> signature_alg_id() const { return *signature_alg_id_; }
    const signature::VerificationAlgorithm& verification_alg() const { return *verification_alg_; }
    /// True only for a submitted record when the library runs validated; never in this system.
    bool fips() const;
    bool fips_status() const { return fips(); }

private:
    // Pointers to the identifier spans, so that the records need no dynamic initialisation order.
    const std::span<const uint8_t>* public_key_alg_id_;
    const std::span<const uint8_t>* signature_alg_id_;
    const signature::VerificationAlgorithm* verification_alg_;
    bool fips_submission_;
};

/// The nineteen records in the provider's order.
extern const std::array<const AlgorithmRecord*, 19> all;

/// One scheme and its records, in lookup order.
struct SchemeAlgorithms {
    SignatureScheme scheme;
    std::span<const AlgorithmRecord* const> algorithms;
};

/// The ten schemes in the provider's order.
extern const std::array<SchemeAlgorithms, 10> mapping;

/// The records of a scheme; empty when the scheme has no entry.
std::span<const AlgorithmRecord* const> algorithms_for(SignatureScheme scheme);
/// The record of `all` whose identifiers equal the given DER contents byte for byte, or null.
const AlgorithmRecord* find_record(std::span<const uint8_t> public_key_alg_id,
                                   std::span<const uint8_t> signature_alg_id);

}  // namespace verify
}  // namespace orv_lc_rs::tls_provider
