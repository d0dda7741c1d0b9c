// Ephemeral key agreement: ECDH on P-256, P-384 and P-521, and X25519, over ORV-LC's key objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orv_lc_rs/error.hpp"

namespace orv_lc {
struct EVP_PKEY;
}

namespace orv_lc_rs::agreement {

enum class AgreementAlgorithm : uint8_t { EcdhP256 = 0, EcdhP384 = 1, EcdhP521 = 2, X25519 = 3 };

/// The C library's curve ids, used as key type or named curve.
inline constexpr int kCurveP256 = 415;
inline constexpr int kCurveP384 = 715;
inline constexpr int kCurveP521 = 716;
inline constexpr int kCurveX25519 = 948;
inline constexpr int kKeyTypeEc = 408;

/// The largest encoded public key: an uncompressed P-521 point.
inline constexpr std::size_t kMaxPublicKeyLen = 133;

int curve_id(AgreementAlgorithm algorithm);
std::size_t public_key_len(AgreementAlgorithm algorithm);
std::size_t shared_secret_len(AgreementAlgorithm algorithm);
/// 415, 715, 716 and 948 only; any other id is a broken invariant that ends the process.
AgreementAlgorithm agreement_algorithm_for_curve(int curve_id);

/// A reference-counted C key object; copying takes a reference, release drops one.
class KeyObject {
public:
    KeyObject() = default;
    explicit KeyObject(orv_lc::EVP_PKEY* adopted) : key_(adopted) {}
    ~KeyObject();
    KeyObject(const KeyObject& other);
    KeyObject& operator=(const KeyObject&) = delete;
    KeyObject(KeyObject&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    KeyObject& operator=(KeyObject&& other) noexcept;

    orv_lc::EVP_PKEY* get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    orv_lc::EVP_PKEY* key_ = nullptr;
};

class AgreementPrivateKey {
public:
    AgreementPrivateKey(AgreementAlgorithm algorithm, KeyObject key)
        : algorithm_(algorithm), key_(std::move(key)) {}
    AgreementAlgorithm algorithm() const { return algorithm_; }
    const KeyObject& key() const { return key_; }

private:
    AgreementAlgorithm algorithm_;
    KeyObject key_;
};

class AgreementPublicKey {
public:
    AgreementPublicKey(AgreementAlgorithm algorithm, KeyObject key,
                       const std::array<uint8_t, kMaxPublicKeyLen>& bytes, std::size_t length)
        : algorithm_(algorithm), key_(std::move(key)), bytes_(bytes), length_(length) {}
    AgreementAlgorithm algorithm() const { return algorithm_; }
    std::span<const uint8_t> bytes() const { return std::span(bytes_).first(length_); }

private:
    AgreementAlgorithm algorithm_;
    KeyObject key_;
    std::array<uint8_t, kMaxPublicKeyLen> bytes_;
    std::size_t length_;
};

std::expected<AgreementPrivateKey, Unspecified> generate_agreement_key(AgreementAlgorithm algorithm);
/// The key's public half: uncompressed point for EC, 32 raw bytes for X25519. Takes its own
/// reference on the key object.
std::expected<AgreementPublicKey, Unspecified> compute_public_key(const AgreementPrivateKey& key);
inline std::span<const uint8_t> public_key_bytes(const AgreementPublicKey& key) { return key.bytes(); }

/// The shared secret with a peer's public key: the x-coordinate for EC, the X25519 output otherwise
/// (an all-zero X25519 output is refused). EC peers are an uncompressed point or a
/// SubjectPublicKeyInfo; X25519 peers 32 raw bytes or a SubjectPublicKeyInfo.
std::expected<std::vector<uint8_t>, Unspecified> agree(const AgreementPrivateKey& key,
                                                       AgreementAlgorithm peer_algorithm,
                                                       std::span<const uint8_t> peer);

/// A key object from a DER SubjectPublicKeyInfo of the given C key type.
std::expected<KeyObject, KeyError> key_from_spki_of_type(std::span<const uint8_t> der, int key_type);
/// An X25519 key object from exactly 32 raw bytes.
std::expected<KeyObject, KeyError> x25519_key_from_raw(std::span<const uint8_t> raw);
/// An EC key object from an encoded point on the curve `curve_id`.
std::expected<KeyObject, KeyError> ec_key_from_point(std::span<const uint8_t> point, int curve_id);
/// Success when the EC key object's group is the curve `curve_id`.
std::expected<void, KeyError> ec_key_curve_matches(const KeyObject& key, int curve_id);
/// The raw ECDH or X25519 output of two key objects.
std::expected<std::vector<uint8_t>, Unspecified> derive_shared_secret(const KeyObject& own,
                                                                      const KeyObject& peer);

}  // namespace orv_lc_rs::agreement
