/*
 * Builds the default provider record from constant tables: cipher suites tied to their hash, key
 * schedule and AEAD objects, then the preference-ordered suite and group lists.
 * default_crypto_provider copies those lists into a record, and ssl_ctx_for turns such a record
 * into a libssl context, using suite_of to get each entry's code point. The record holds pointers
 * to the suite and group objects, not copies of them. List order matters, because lists_for writes
 * the names to libssl in the order it finds them.
 */
#include "orv_lc_rs/tls_provider/provider.hpp"

#include <array>

#include "orv_lc_rs/tls_provider/ecdhe.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"
#include "orv_lc_rs/tls_provider/sign.hpp"

namespace orv_lc_rs::tls_provider {

namespace {

// Ed25519 belongs here because TLS 1.2 ECDHE_ECDSA suites also cover EdDSA certificates. The
// contexts built by ssl_ctx_for don't read this order; their scheme list follows the record's
// verification mapping.
constexpr std::array kEcdsaSchemeOrder = {scheme::ED25519, scheme::ECDSA_NISTP521_SHA512,
                                          scheme::ECDSA_NISTP384_SHA384, scheme::ECDSA_NISTP256_SHA256};

// PSS comes before PKCS#1 v1.5, and within each padding the larger digest comes first.
constexpr std::array kRsaSchemeOrder = {scheme::RSA_PSS_SHA512,   scheme::RSA_PSS_SHA384,
                                        scheme::RSA_PSS_SHA256,   scheme::RSA_PKCS1_SHA512,
                                        scheme::RSA_PKCS1_SHA384, scheme::RSA_PKCS1_SHA256};

}  // namespace

// The hash and the HKDF must use the same digest, here SHA-384, since the suite's key schedule and
// transcript hash both depend on it.
const Tls13Suite TLS13_AES_256_GCM_SHA384{CipherSuite::TLS13_AES_256_GCM_SHA384,
                                          &TLS_HASH_SHA384,
                                          kAesGcmConfidentialityLimit,
                                          &TLS13_HKDF_SHA384,
                                          &TLS13_AES_256_GCM,
                                          &QUIC_AES_256_GCM_SHA384};
const Tls13Suite TLS13_AES_128_GCM_SHA256{CipherSuite::TLS13_AES_128_GCM_SHA256,
                                          &TLS_HASH_SHA256,
                                          kAesGcmConfidentialityLimit,
                                          &TLS13_HKDF_SHA256,
                                          &TLS13_AES_128_GCM,
                                          &QUIC_AES_128_GCM_SHA256};
// It has no confidentiality limit because the 64-bit record sequence number would run out before
// ChaCha20-Poly1305 reached one.
const Tls13Suite TLS13_CHACHA20_POLY1305_SHA256{CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
                                                &TLS_HASH_SHA256,
                                                kNoConfidentialityLimit,
                                                &TLS13_HKDF_SHA256,
                                                &TLS13_CHACHA20_POLY1305,
                                                &QUIC_CHACHA20_POLY1305_SHA256};

// The hash field also drives the check in whole(): SHA-384 has TLS hash code 5, so the probe
// session must be able to list 0x1302 before the context is accepted.
const Tls12Suite TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384{CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                                         &TLS_HASH_SHA384,
                                                         kAesGcmConfidentialityLimit,
                                                         KeyExchangeKind::Ecdhe,
                                                         kEcdsaSchemeOrder,
                                                         &TLS12_AES_256_GCM,
                                                         &TLS12_PRF_SHA384};
const Tls12Suite TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256{CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                                         &TLS_HASH_SHA256,
                                                         kAesGcmConfidentialityLimit,
                                                         KeyExchangeKind::Ecdhe,
                                                         kEcdsaSchemeOrder,
                                                         &TLS12_AES_128_GCM,
                                                         &TLS12_PRF_SHA256};
const Tls12Suite TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256{
    CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    &TLS_HASH_SHA256,
    kNoConfidentialityLimit,
    KeyExchangeKind::Ecdhe,
    kEcdsaSchemeOrder,
    &TLS12_CHACHA20_POLY1305,
    &TLS12_PRF_SHA256};
// The RSA suites share their AEAD and PRF objects with the ECDSA ones; only the code point and the
// scheme order differ.
const Tls12Suite TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384{CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                                                       &TLS_HASH_SHA384,
                                                       kAesGcmConfidentialityLimit,
                                                       KeyExchangeKind::Ecdhe,
                                                       kRsaSchemeOrder,
                                                       &TLS12_AES_256_GCM,
                                                       &TLS12_PRF_SHA384};
const Tls12Suite TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256{CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                                       &TLS_HASH_SHA256,
                                                       kAesGcmConfidentialityLimit,
                                                       KeyExchangeKind::Ecdhe,
                                                       kRsaSchemeOrder,
                                                       &TLS12_AES_128_GCM,
                                                       &TLS12_PRF_SHA256};
const Tls12Suite TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256{
    CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    &TLS_HASH_SHA256,
    kNoConfidentialityLimit,
    KeyExchangeKind::Ecdhe,
    kRsaSchemeOrder,
    &TLS12_CHACHA20_POLY1305,
    &TLS12_PRF_SHA256};

namespace {

// A suite added here also needs a row in kSuiteNames, or lists_for fails with "no libssl name for
// suite". TLS 1.2 and 1.3 entries may be mixed, as lists_for sorts them into separate lists by
// variant type.
const std::array<SupportedCipherSuite, 9> kSuites = {
    &TLS13_AES_256_GCM_SHA384,
    &TLS13_AES_128_GCM_SHA256,
    &TLS13_CHACHA20_POLY1305_SHA256,
    &TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    &TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    &TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    &TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    &TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    &TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
};

// The hybrid first: a client's one key share is for it, and a server without it asks for X25519.
const std::array<const KeyExchangeGroup*, 4> kGroups = {&X25519MLKEM768, &X25519, &SECP256R1, &SECP384R1};

}  // namespace

std::expected<std::shared_ptr<SigningKey>, TlsError> OrvLcRs::load_private_key(PrivateKeyDer key) const {
    // The namespace qualifier is required: an unqualified call would find this member first and
    // recurse without end.
    return tls_provider::load_private_key(std::move(key));
}

// Works for both variant alternatives because each suite type has a suite field. The pointer is
// dereferenced unchecked, so an entry must not be null. For TLS13_AES_128_GCM_SHA256, callers
// casting the result get 0x1301.
CipherSuite suite_of(const SupportedCipherSuite& entry) {
    return std::visit([](const auto* suite) { return suite->suite; }, entry);
}

// Each call returns a new record with its own vectors, so a caller can trim or reorder one without
// affecting others. Removing every TLS 1.2 suite, for instance, makes ssl_ctx_for set the minimum
// version to TLS 1.3.
TlsProviderRecord default_crypto_provider() {
    // The initializers are positional and must follow the field order; both random source fields
    // share one object.
    return TlsProviderRecord{
        std::vector<SupportedCipherSuite>(kSuites.begin(), kSuites.end()),
        std::vector<const KeyExchangeGroup*>(kGroups.begin(), kGroups.end()),
        VerificationAlgorithms{verify::all, verify::mapping},
        &kRandomSource,
        &kRandomSource,
    };
}

}  // namespace orv_lc_rs::tls_provider
