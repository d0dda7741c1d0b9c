// Signature verification over ORV-LC's key objects: ECDSA on the NIST curves, RSA PKCS#1 v1.5 and
// PSS, and pure Ed25519. The algorithm objects are immutable statics shared by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/agreement.hpp"
#include "orv_lc_rs/digest.hpp"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs::signature {

using agreement::KeyObject;

/// The C library's curve ids of the ECDSA curves.
enum class EcdsaCurveId : int {
    ECDSA_P256 = 415,
    ECDSA_P384 = 715,
    ECDSA_P521 = 716,
    ECDSA_P256K1 = 714,
};
std::string_view curve_name(EcdsaCurveId id);
/// The length of a scalar of the curve in bytes: 32, 48, 66 or 32.
std::size_t scalar_len(EcdsaCurveId id);

/// `ASN1`: the DER ECDSA-Sig-Value. `Fixed`: r then s, each big-endian, left-padded to the scalar
/// length.
enum class EcdsaSignatureFormat : uint8_t { ASN1, Fixed };

enum class RsaPadding : uint8_t { Pkcs1, Pss };

enum class RsaVerificationId : uint8_t {
    RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY = 0,
    RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY = 1,
    RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY = 2,
    RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY = 3,
    RSA_PKCS1_2048_8192_SHA256 = 4,
    RSA_PKCS1_2048_8192_SHA384 = 5,
    RSA_PKCS1_2048_8192_SHA512 = 6,
    RSA_PKCS1_3072_8192_SHA384 = 7,
    RSA_PSS_2048_8192_SHA256 = 8,
    RSA_PSS_2048_8192_SHA384 = 9,
    RSA_PSS_2048_8192_SHA512 = 10,
};
std::string_view id_name(RsaVerificationId id);

/// One verification algorithm. A verification succeeds or gives `Unspecified`; why a key or a
/// signature was refused is never passed on.
class VerificationAlgorithm {
public:
    virtual ~VerificationAlgorithm() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Verifies `signature` over the whole `message`.
    virtual std::expected<void, Unspecified> verify_sig(std::span<const uint8_t> public_key,
                                                        std::span<const uint8_t> message,
                                                        std::span<const uint8_t> signature) const = 0;
    /// Verifies `signature` over a digest computed beforehand; refused when the digest is not the
    /// algorithm's.
    virtual std::expected<void, Unspecified> verify_digest_sig(std::span<const uint8_t> public_key,
                                                               const digest::DigestOutput& digest,
                                                               std::span<const uint8_t> signature) const = 0;
};

class EcdsaVerificationAlgorithm final : public VerificationAlgorithm {
public:
    constexpr EcdsaVerificationAlgorithm(EcdsaCurveId id, const digest::DigestAlgorithm& digest,
                                         EcdsaSignatureFormat sig_format)
        : id_(id), digest_(&digest), sig_format_(sig_format) {}

    EcdsaCurveId id() const { return id_; }
    const digest::DigestAlgorithm& digest() const { return *digest_; }
    EcdsaSignatureFormat sig_format() const { return sig_format_; }

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::expected<void, Unspecified> verify_sig(std::span<const uint8_t> public_key,
                                                std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature) const override;
    std::expected<void, Unspecified> verify_digest_sig(std::span<const uint8_t> public_key,
                                                       const digest::DigestOutput& digest,
                                                       std::span<const uint8_t> signature) const override;

private:
    EcdsaCurveId id_;
    const digest::DigestAlgorithm* digest_;
    EcdsaSignatureFormat sig_format_;
};

class RsaVerificationParameters final : public VerificationAlgorithm {
public:
    constexpr RsaVerificationParameters(const digest::DigestAlgorithm& digest, RsaPadding padding,
                                        uint32_t min_bits, uint32_t max_bits, RsaVerificationId id)
        : digest_(&digest), padding_(padding), min_bits_(min_bits), max_bits_(max_bits), id_(id) {}

    const digest::DigestAlgorithm& digest() const { return *digest_; }
    RsaPadding padding() const { return padding_; }
    uint32_t min_bits() const { return min_bits_; }
    uint32_t max_bits() const { return max_bits_; }
    RsaVerificationId id() const { return id_; }

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::expected<void, Unspecified> verify_sig(std::span<const uint8_t> public_key,
                                                std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature) const override;
    std::expected<void, Unspecified> verify_digest_sig(std::span<const uint8_t> public_key,
                                                       const digest::DigestOutput& digest,
                                                       std::span<const uint8_t> signature) const override;

private:
    // The key object when its size is inside the accepted range.
    std::expected<KeyObject, Unspecified> sized_key(std::span<const uint8_t> public_key) const;

    const digest::DigestAlgorithm* digest_;
    RsaPadding padding_;
    uint32_t min_bits_;
    uint32_t max_bits_;
    RsaVerificationId id_;
};

/// Pure Ed25519 (RFC 8032), no pre-hash.
class EdDSAParameters final : public VerificationAlgorithm {
public:
    constexpr EdDSAParameters() = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::expected<void, Unspecified> verify_sig(std::span<const uint8_t> public_key,
                                                std::span<const uint8_t> message,
                                                std::span<const uint8_t> signature) const override;
    /// Always `Unspecified`: Ed25519 signs the message itself.
    std::expected<void, Unspecified> verify_digest_sig(std::span<const uint8_t> public_key,
                                                       const digest::DigestOutput& digest,
                                                       std::span<const uint8_t> signature) const override;
};

extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_ASN1;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_FIXED;
extern const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_FIXED;

extern const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA256;
extern const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA384;
extern const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA512;
extern const RsaVerificationParameters RSA_PSS_2048_8192_SHA256;
extern const RsaVerificationParameters RSA_PSS_2048_8192_SHA384;
extern const RsaVerificationParameters RSA_PSS_2048_8192_SHA512;

extern const EdDSAParameters ED25519;

/// An EC public key for the curve `curve_id`: a SubjectPublicKeyInfo of an EC key, else an encoded
/// point on that curve. The key is checked and must be on that curve.
std::expected<KeyObject, KeyError> parse_ec_public_key(std::span<const uint8_t> bytes, int curve_id);
/// An RSA public key: a DER RSAPublicKey, else a SubjectPublicKeyInfo of an RSA or RSA-PSS key.
std::expected<KeyObject, KeyError> parse_rsa_public_key(std::span<const uint8_t> bytes);
/// An Ed25519 public key: 32 raw bytes, else a SubjectPublicKeyInfo of an Ed25519 key.
std::expected<KeyObject, KeyError> parse_ed25519_public_key(std::span<const uint8_t> bytes);
/// A `Fixed` signature (exactly twice `scalar_len` bytes) rewritten as a DER ECDSA-Sig-Value.
std::expected<std::vector<uint8_t>, Unspecified> ecdsa_fixed_to_der(std::span<const uint8_t> fixed,
                                                                    std::size_t scalar_len);

}  // namespace orv_lc_rs::signature
