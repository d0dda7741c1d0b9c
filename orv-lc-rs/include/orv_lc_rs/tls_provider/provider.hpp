// The default TLS crypto provider: the one record from which the TLS client takes its cipher
// suites, key-exchange groups, signature schemes, random bytes and private-key loading.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/tls_provider/hash.hpp"
#include "orv_lc_rs/tls_provider/hkdf.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"
#include "orv_lc_rs/tls_provider/quic.hpp"
#include "orv_lc_rs/tls_provider/random.hpp"
#include "orv_lc_rs/tls_provider/record.hpp"
#include "orv_lc_rs/tls_provider/verify.hpp"

namespace orv_lc_rs::tls_provider {

/// The IANA cipher-suite code points the provider offers.
enum class CipherSuite : uint16_t {
    TLS13_AES_256_GCM_SHA384 = 0x1302,
    TLS13_AES_128_GCM_SHA256 = 0x1301,
    TLS13_CHACHA20_POLY1305_SHA256 = 0x1303,
    TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 = 0xC02C,
    TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 = 0xC02B,
    TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA9,
    TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 = 0xC030,
    TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 = 0xC02F,
    TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 = 0xCCA8,
};

/// Records protected under one key before it must change: AES-GCM 2^24, ChaCha20-Poly1305 none.
inline constexpr uint64_t kAesGcmConfidentialityLimit = uint64_t{1} << 24;
inline constexpr uint64_t kNoConfidentialityLimit = ~uint64_t{0};

struct Tls13Suite {
    CipherSuite suite;
    const TlsHash* hash;
    uint64_t confidentiality_limit;
    const TlsHkdf* hkdf;
    const Tls13Aead* aead;
    const QuicSuiteKeys* quic;  // present for every suite of the provider
};

enum class KeyExchangeKind { Ecdhe };

struct Tls12Suite {
    CipherSuite suite;
    const TlsHash* hash;
    uint64_t confidentiality_limit;
    KeyExchangeKind kx;
    std::span<const SignatureScheme> sign;  // the schemes the suite accepts, in preference order
    const Tls12Aead* aead;
    const TlsPrf* prf;
};

/// One entry of the suite list: a static TLS 1.3 or TLS 1.2 suite record.
using SupportedCipherSuite = std::variant<const Tls13Suite*, const Tls12Suite*>;

CipherSuite suite_of(const SupportedCipherSuite& entry);

extern const Tls13Suite TLS13_AES_256_GCM_SHA384;
extern const Tls13Suite TLS13_AES_128_GCM_SHA256;
extern const Tls13Suite TLS13_CHACHA20_POLY1305_SHA256;
extern const Tls12Suite TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384;
extern const Tls12Suite TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
extern const Tls12Suite TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256;
extern const Tls12Suite TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384;
extern const Tls12Suite TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256;
extern const Tls12Suite TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256;

/// The signature-verification set: the algorithm records and the scheme mapping, both static.
struct VerificationAlgorithms {
    std::span<const verify::AlgorithmRecord* const> all;
    std::span<const verify::SchemeAlgorithms> mapping;
};

/// The provider record. Returned by value; its two lists are the caller's, everything they refer
/// to is static.
struct TlsProviderRecord {
    std::vector<SupportedCipherSuite> cipher_suites;
    std::vector<const KeyExchangeGroup*> kx_groups;
    VerificationAlgorithms verification_algorithms;
    const OrvLcRs* secure_random;
    const OrvLcRs* key_provider;
};

/// A fresh record: nine suites and the key-exchange groups, in preference order.
TlsProviderRecord default_crypto_provider();

}  // namespace orv_lc_rs::tls_provider
