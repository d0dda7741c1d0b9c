// Signing key pairs over ORV-LC's key objects: RSA (PKCS#1 or PKCS#8), ECDSA (PKCS#8 or SEC1) and
// Ed25519 (PKCS#8), digest signing, and key generation. Key pairs are immutable once loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/signature.hpp"

namespace orv_lc_rs::signature {

/// The ECDSA signing algorithms are the verification algorithms of the same curve, digest and format.
using EcdsaSigningAlgorithm = EcdsaVerificationAlgorithm;

enum class RsaSignatureEncodingId : uint8_t {
    RSA_PSS_SHA256 = 0,
    RSA_PSS_SHA384 = 1,
    RSA_PSS_SHA512 = 2,
    RSA_PKCS1_SHA256 = 3,
    RSA_PKCS1_SHA384 = 4,
    RSA_PKCS1_SHA512 = 5,
};
std::string_view id_name(RsaSignatureEncodingId id);

/// How an RSA signature is made: digest and padding (PSS always with salt = digest length).
struct RsaSignatureEncoding {
    const digest::DigestAlgorithm* digest;
    RsaPadding padding;
    RsaSignatureEncodingId id;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str("{ ").write_str(id_name(id)).write_str(" }");
    }
};

extern const RsaSignatureEncoding RSA_PSS_SHA256;
extern const RsaSignatureEncoding RSA_PSS_SHA384;
extern const RsaSignatureEncoding RSA_PSS_SHA512;
extern const RsaSignatureEncoding RSA_PKCS1_SHA256;
extern const RsaSignatureEncoding RSA_PKCS1_SHA384;
extern const RsaSignatureEncoding RSA_PKCS1_SHA512;

/// Signs the whole message with the key; `digest` null signs without a digest (Ed25519). Nothing
/// on any failure.
std::optional<std::vector<uint8_t>> digest_sign(const KeyObject& key, std::span<const uint8_t> message,
                                                const digest::DigestAlgorithm* digest);

/// A new private key of the C key type, on the named curve when one is given.
std::expected<KeyObject, Unspecified> generate_private_key(int key_type,
                                                           std::optional<int> curve_id = std::nullopt);

/// An RSA key pair of 2048 to 8192 bits.
class RsaKeyPair {
public:
    static std::expected<RsaKeyPair, KeyError> from_pkcs1(std::span<const uint8_t> der);
    static std::expected<RsaKeyPair, KeyError> from_pkcs8(std::span<const uint8_t> der);

    const KeyObject& key() const { return key_; }
    /// The DER RSAPublicKey.
    std::span<const uint8_t> public_key() const { return public_key_; }
    /// The modulus length in bytes: the length of every signature.
    std::size_t public_modulus_len() const;
    /// A signature of exactly the modulus length; `rng` is not consulted.
    std::expected<std::vector<uint8_t>, Unspecified> sign(const RsaSignatureEncoding& encoding,
                                                          const SystemRandom& rng,
                                                          std::span<const uint8_t> message) const;

private:
    static std::expected<RsaKeyPair, KeyError> validated(KeyObject key);
    RsaKeyPair(KeyObject key, std::vector<uint8_t> public_key)
        : key_(std::move(key)), public_key_(std::move(public_key)) {}
    KeyObject key_;
    std::vector<uint8_t> public_key_;
};

/// An ECDSA key pair on the curve of its signing algorithm.
class EcdsaKeyPair {
public:
    static std::expected<EcdsaKeyPair, KeyError> from_pkcs8(const EcdsaSigningAlgorithm& algorithm,
                                                            std::span<const uint8_t> der);
    static std::expected<EcdsaKeyPair, KeyError> from_sec1(const EcdsaSigningAlgorithm& algorithm,
                                                           std::span<const uint8_t> der);

    const EcdsaSigningAlgorithm& algorithm() const { return *algorithm_; }
    const KeyObject& key() const { return key_; }
    /// The uncompressed point: 65, 97 or 133 bytes.
    std::span<const uint8_t> public_key() const { return public_key_; }
    /// DER for `ASN1` algorithms, r then s for `Fixed` ones.
    std::expected<std::vector<uint8_t>, Unspecified> sign(const SystemRandom& rng,
                                                          std::span<const uint8_t> message) const;

private:
    static std::expected<EcdsaKeyPair, KeyError> from_key(const EcdsaSigningAlgorithm& algorithm,
                                                          KeyObject key);
    EcdsaKeyPair(const EcdsaSigningAlgorithm& algorithm, KeyObject key, std::vector<uint8_t> public_key)
        : algorithm_(&algorithm), key_(std::move(key)), public_key_(std::move(public_key)) {}
    const EcdsaSigningAlgorithm* algorithm_;
    KeyObject key_;
    std::vector<uint8_t> public_key_;
};

/// An Ed25519 key pair.
class Ed25519KeyPair {
public:
    static std::expected<Ed25519KeyPair, KeyError> from_pkcs8(std::span<const uint8_t> der);

    const KeyObject& key() const { return key_; }
    std::span<const uint8_t, 32> public_key() const { return std::span<const uint8_t, 32>(public_key_); }
    /// Always 64 bytes; a failure of the C signing call is fatal ("ED25519 signing failed").
    std::vector<uint8_t> sign(std::span<const uint8_t> message) const;

private:
    Ed25519KeyPair(KeyObject key, const std::array<uint8_t, 32>& public_key)
        : key_(std::move(key)), public_key_(public_key) {}
    KeyObject key_;
    std::array<uint8_t, 32> public_key_;
};

}  // namespace orv_lc_rs::signature
