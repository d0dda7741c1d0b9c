// Private-key loading and signing keys of the TLS provider: a DER private key (PKCS#1, SEC1 or
// PKCS#8) becomes a signing key that picks a signature scheme from a peer's offer and hands out a
// signer for it. Also the small DER writer the signing keys' public keys are built with.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/key_pair.hpp"
#include "orv_lc_rs/tls_provider/error.hpp"
#include "orv_lc_rs/tls_provider/verify.hpp"

namespace orv_lc_rs::tls_provider {

/// One DER element: `tag`, the definite length of `a` followed by `b`, then `a`, then `b`.
std::vector<uint8_t> der_wrap(uint8_t tag, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

/// A SubjectPublicKeyInfo from the AlgorithmIdentifier contents and the key bytes.
std::vector<uint8_t> spki_from_public_key(std::span<const uint8_t> algorithm_identifier_body,
                                          std::span<const uint8_t> public_key);

/// The name of a scheme code point ("rsa_pss_rsae_sha256"), or "Unknown(0x....)".
std::string scheme_name(SignatureScheme scheme);

/// A DER private key tagged with its container kind.
struct PrivateKeyDer {
    enum class Kind : uint8_t { Pkcs1 = 0, Sec1 = 1, Pkcs8 = 2 };
    Kind kind;
    std::vector<uint8_t> der;
};

/// The family of a signing key's signatures.
enum class SignatureAlgorithm : uint8_t { RSA, ECDSA, ED25519 };
std::string_view algorithm_name(SignatureAlgorithm algorithm);

/// Signs one handshake message with one scheme.
class Signer {
public:
    virtual ~Signer() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// "signing failed" as a general error when the key cannot sign.
    virtual std::expected<std::vector<uint8_t>, TlsError> sign(std::span<const uint8_t> message) const = 0;
    virtual SignatureScheme scheme() const = 0;
};

class SigningKey {
public:
    virtual ~SigningKey() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// A signer for the first of the key's own schemes that the peer offered, or null.
    virtual std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const = 0;
    /// The key's SubjectPublicKeyInfo.
    virtual std::optional<std::vector<uint8_t>> public_key() const = 0;
    virtual SignatureAlgorithm algorithm() const = 0;
};

class RsaSigningKey final : public SigningKey {
public:
    explicit RsaSigningKey(std::shared_ptr<const signature::RsaKeyPair> key) : key_(std::move(key)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override;
    std::optional<std::vector<uint8_t>> public_key() const override;
    SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::RSA; }

private:
    std::shared_ptr<const signature::RsaKeyPair> key_;
};

class EcdsaSigningKey final : public SigningKey {
public:
    EcdsaSigningKey(std::shared_ptr<const signature::EcdsaKeyPair> key, SignatureScheme scheme)
        : key_(std::move(key)), scheme_(scheme) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override;
    std::optional<std::vector<uint8_t>> public_key() const override;
    SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ECDSA; }
    SignatureScheme scheme() const { return scheme_; }

private:
    std::shared_ptr<const signature::EcdsaKeyPair> key_;
    SignatureScheme scheme_;
};

class Ed25519SigningKey final : public SigningKey {
public:
    explicit Ed25519SigningKey(std::shared_ptr<const signature::Ed25519KeyPair> key) : key_(std::move(key)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::unique_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const override;
    std::optional<std::vector<uint8_t>> public_key() const override;
    SignatureAlgorithm algorithm() const override { return SignatureAlgorithm::ED25519; }

private:
    std::shared_ptr<const signature::Ed25519KeyPair> key_;
};

/// RSA, then ECDSA, then (PKCS#8 only) Ed25519; otherwise "failed to parse private key as RSA,
/// ECDSA, or EdDSA". The key is taken by value and released once loading has finished.
std::expected<std::shared_ptr<SigningKey>, TlsError> load_private_key(PrivateKeyDer key);
std::expected<std::shared_ptr<RsaSigningKey>, TlsError> load_rsa_signing_key(const PrivateKeyDer& key);
std::expected<std::shared_ptr<EcdsaSigningKey>, TlsError> load_ecdsa_signing_key(const PrivateKeyDer& key);
std::expected<std::shared_ptr<Ed25519SigningKey>, TlsError> load_ed25519_signing_key(
    std::span<const uint8_t> pkcs8);

}  // namespace orv_lc_rs::tls_provider
