/*
 * Loads private keys and makes the signers that a TLS handshake uses. load_private_key tries each
 * key type in turn and returns a signing key; choose_scheme on that key then picks a signature
 * scheme the peer offered and returns a signer bound to it. Key and signers share one immutable
 * key pair through shared pointers, so a signer stays usable after its signing key is gone. Public
 * keys are exported by wrapping the raw key in DER. Debug output shows scheme or algorithm names
 * and leaves out key material.
 */
#include "orv_lc_rs/tls_provider/sign.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace orv_lc_rs::tls_provider {

namespace {

namespace sig = orv_lc_rs::signature;

// One common error for the RSA and ECDSA signers, so the reason for a failure in the library is
// not passed on.
const TlsError kSigningFailed = TlsError::general("signing failed");

// The RSA schemes in the signing key's order of preference, with their encodings.
struct RsaScheme {
    SignatureScheme scheme;
    const sig::RsaSignatureEncoding* encoding;
};
// The order is the preference: choose_scheme takes the first entry that the peer offers, so PSS
// comes before PKCS#1 and larger hashes come before smaller ones.
const RsaScheme kRsaSchemes[] = {
    {scheme::RSA_PSS_SHA512, &sig::RSA_PSS_SHA512},     {scheme::RSA_PSS_SHA384, &sig::RSA_PSS_SHA384},
    {scheme::RSA_PSS_SHA256, &sig::RSA_PSS_SHA256},     {scheme::RSA_PKCS1_SHA512, &sig::RSA_PKCS1_SHA512},
    {scheme::RSA_PKCS1_SHA384, &sig::RSA_PKCS1_SHA384}, {scheme::RSA_PKCS1_SHA256, &sig::RSA_PKCS1_SHA256},
};

// The ECDSA curves the key provider loads, in the order tried.
struct EcdsaCurve {
    const sig::EcdsaSigningAlgorithm* algorithm;
    SignatureScheme scheme;
    // A pointer to the span, so its contents are read only when public_key runs and not while this
    // table is being set up.
    const std::span<const uint8_t>* key_identifier;
};
// Used twice: loading tries the curves in this order, and public_key looks up the identifier by
// scheme. A new curve needs all three columns filled in.
const EcdsaCurve kEcdsaCurves[] = {
    {&sig::ECDSA_P256_SHA256_ASN1, scheme::ECDSA_NISTP256_SHA256, &verify::alg_id::ECDSA_P256},
    {&sig::ECDSA_P384_SHA384_ASN1, scheme::ECDSA_NISTP384_SHA384, &verify::alg_id::ECDSA_P384},
    {&sig::ECDSA_P521_SHA512_ASN1, scheme::ECDSA_NISTP521_SHA512, &verify::alg_id::ECDSA_P521},
};

// An empty offer contains nothing, so choose_scheme then returns null.
bool offered_contains(std::span<const SignatureScheme> offered, SignatureScheme wanted) {
    return std::ranges::find(offered, wanted) != offered.end();
}

void write_scheme(orv_kestro_types::debug::Formatter& f, SignatureScheme s) { f.write_str(scheme_name(s)); }

// Signs with one fixed scheme. The scheme and the encoding must come from the same kRsaSchemes
// row; otherwise the handshake would announce one algorithm and sign with another.
class RsaSigner final : public Signer {
public:
    RsaSigner(std::shared_ptr<const sig::RsaKeyPair> key, SignatureScheme scheme,
              const sig::RsaSignatureEncoding& encoding)
        : key_(std::move(key)), scheme_(scheme), encoding_(&encoding) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("RsaSigner").field_with("scheme", [&](auto& g) { write_scheme(g, scheme_); }).finish();
    }
    std::expected<std::vector<uint8_t>, TlsError> sign(std::span<const uint8_t> message) const override {
        auto signature = key_->sign(*encoding_, SystemRandom{}, message);
        if (!signature) return std::unexpected(kSigningFailed);
        return std::move(*signature);
    }
    SignatureScheme scheme() const override { return scheme_; }

private:
    std::shared_ptr<const sig::RsaKeyPair> key_;
    SignatureScheme scheme_;
    // Not owned: it points at one of the namespace-level encodings named in kRsaSchemes.
    const sig::RsaSignatureEncoding* encoding_;
};

// Needs no encoding next to the key, because the key pair was tied to its curve and hash when it
// was loaded.
class EcdsaSigner final : public Signer {
public:
    EcdsaSigner(std::shared_ptr<const sig::EcdsaKeyPair> key, SignatureScheme scheme)
        : key_(std::move(key)), scheme_(scheme) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("EcdsaSigner")
            .field_with("scheme", [&](auto& g) { write_scheme(g, scheme_); })
            .finish();
    }
    // The random source is needed for each signature, since ECDSA uses a fresh secret number every
    // time and repeating one would reveal the private key.
    std::expected<std::vector<uint8_t>, TlsError> sign(std::span<const uint8_t> message) const override {
        auto signature = key_->sign(SystemRandom{}, message);
        if (!signature) return std::unexpected(kSigningFailed);
        return std::move(*signature);
    }
    SignatureScheme scheme() const override { return scheme_; }

private:
    std::shared_ptr<const sig::EcdsaKeyPair> key_;
    SignatureScheme scheme_;
};

// Stores no scheme, as an Ed25519 key has just one.
class Ed25519Signer final : public Signer {
public:
    explicit Ed25519Signer(std::shared_ptr<const sig::Ed25519KeyPair> key) : key_(std::move(key)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("Ed25519Signer")
            .field_with("scheme", [&](auto& g) { write_scheme(g, scheme::ED25519); })
            .finish();
    }
    std::expected<std::vector<uint8_t>, TlsError> sign(std::span<const uint8_t> message) const override {
        // Ed25519 derives its nonce from the key and the message, so no random source is passed.
        return key_->sign(message);
    }
    SignatureScheme scheme() const override { return scheme::ED25519; }

private:
    std::shared_ptr<const sig::Ed25519KeyPair> key_;
};

// Shared by the three signing keys. It is handed only the type name and the algorithm, so it has
// no key data to print.
void debug_signing_key(orv_kestro_types::debug::Formatter& f, std::string_view kind,
                       SignatureAlgorithm algorithm) {
    f.debug_struct(kind)
        .field_with("algorithm", [&](auto& g) { g.write_str(algorithm_name(algorithm)); })
        .finish();
}

}  // namespace

// Writes one DER element whose content is `a` followed by `b`. The tag must fit in a single byte.
std::vector<uint8_t> der_wrap(uint8_t tag, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const std::size_t len = a.size() + b.size();
    std::vector<uint8_t> out;
    // Ten extra bytes cover the worst case: one for the tag, one for the length prefix and up to
    // eight for the length itself.
    out.reserve(len + 10);
    out.push_back(tag);
    // Up to 127 the length is a single byte. Above that, a prefix of 0x80 plus the number of
    // length bytes comes first, then the length in big-endian order. 128 is written as 81 80 and
    // 300 = 0x012c as 82 01 2c. DER requires the shortest form, which is why the bytes are counted
    // and not fixed.
    if (len <= 127) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        uint8_t n = 0;
        for (std::size_t rest = len; rest != 0; rest >>= 8) ++n;
        out.push_back(static_cast<uint8_t>(0x80 + n));
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
    }
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Nests a sequence holding the algorithm and a bit string holding the key in an outer sequence.
// `algorithm_identifier_body` has to come without its own sequence header, which is added here.
std::vector<uint8_t> spki_from_public_key(std::span<const uint8_t> algorithm_identifier_body,
                                          std::span<const uint8_t> public_key) {
    // A bit string starts with the number of unused bits in its last byte, zero for whole bytes. A
    // 32-byte key therefore becomes 03 21 00 followed by the key, where 0x21 = 33 counts this byte
    // too.
    const uint8_t no_unused_bits[] = {0x00};
    std::vector<uint8_t> algorithm = der_wrap(0x30, algorithm_identifier_body);
    std::vector<uint8_t> bits = der_wrap(0x03, no_unused_bits, public_key);
    return der_wrap(0x30, algorithm, bits);
}

// Peers may offer values that are not listed here, so an unknown one is printed in hex and not
// treated as an error: 0x0999 gives Unknown(0x0999).
std::string scheme_name(SignatureScheme s) {
    switch (s) {
        case scheme::RSA_PKCS1_SHA1:
            return "rsa_pkcs1_sha1";
        case scheme::ECDSA_SHA1_LEGACY:
            return "ecdsa_sha1";
        case scheme::RSA_PKCS1_SHA256:
            return "rsa_pkcs1_sha256";
        case scheme::ECDSA_NISTP256_SHA256:
            return "ecdsa_secp256r1_sha256";
        case scheme::RSA_PKCS1_SHA384:
            return "rsa_pkcs1_sha384";
        case scheme::ECDSA_NISTP384_SHA384:
            return "ecdsa_secp384r1_sha384";
        case scheme::RSA_PKCS1_SHA512:
            return "rsa_pkcs1_sha512";
        case scheme::ECDSA_NISTP521_SHA512:
            return "ecdsa_secp521r1_sha512";
        case scheme::RSA_PSS_SHA256:
            return "rsa_pss_rsae_sha256";
        case scheme::RSA_PSS_SHA384:
            return "rsa_pss_rsae_sha384";
        case scheme::RSA_PSS_SHA512:
            return "rsa_pss_rsae_sha512";
        case scheme::ED25519:
            return "ed25519";
        case scheme::ED448:
            return "ed448";
        default: {
            // The longest output, with eight hex digits, takes 19 characters plus the terminator,
            // so 24 is enough.
            char text[24];
            std::snprintf(text, sizeof text, "Unknown(0x%04x)", static_cast<unsigned>(s));
            return text;
        }
    }
}

std::string_view algorithm_name(SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::RSA:
            return "RSA";
        case SignatureAlgorithm::ECDSA:
            return "ECDSA";
        case SignatureAlgorithm::ED25519:
            return "ED25519";
    }
    // Reached only by a value outside the enumerators listed above.
    return "?";
}

// ---- signing keys

void RsaSigningKey::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    debug_signing_key(f, "RsaSigningKey", algorithm());
}

// The key's preference wins over the order of the peer's list. An offer of RSA_PKCS1_SHA256
// followed by RSA_PSS_SHA256 yields RSA_PSS_SHA256, as that row comes first. A null result means
// there is no common scheme, so callers must check for it.
std::unique_ptr<Signer> RsaSigningKey::choose_scheme(std::span<const SignatureScheme> offered) const {
    for (const RsaScheme& candidate : kRsaSchemes) {
        if (offered_contains(offered, candidate.scheme))
            return std::make_unique<RsaSigner>(key_, candidate.scheme, *candidate.encoding);
    }
    return nullptr;
}

std::optional<std::vector<uint8_t>> RsaSigningKey::public_key() const {
    return spki_from_public_key(verify::alg_id::RSA_ENCRYPTION, key_->public_key());
}

void EcdsaSigningKey::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    debug_signing_key(f, "EcdsaSigningKey", algorithm());
}

// The scheme was fixed by the curve at load time, so there is nothing to choose: a P-256 key
// returns null if the peer offers only the P-384 scheme.
std::unique_ptr<Signer> EcdsaSigningKey::choose_scheme(std::span<const SignatureScheme> offered) const {
    if (!offered_contains(offered, scheme_)) return nullptr;
    return std::make_unique<EcdsaSigner>(key_, scheme_);
}

// The key stores its scheme but not its curve, so the matching row supplies the algorithm
// identifier. Keys from load_ecdsa_signing_key always find one, because their scheme was taken
// from the same table.
std::optional<std::vector<uint8_t>> EcdsaSigningKey::public_key() const {
    for (const EcdsaCurve& curve : kEcdsaCurves) {
        if (curve.scheme == scheme_) return spki_from_public_key(*curve.key_identifier, key_->public_key());
    }
    return std::nullopt;
}

void Ed25519SigningKey::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    debug_signing_key(f, "Ed25519SigningKey", algorithm());
}

std::unique_ptr<Signer> Ed25519SigningKey::choose_scheme(std::span<const SignatureScheme> offered) const {
    if (!offered_contains(offered, scheme::ED25519)) return nullptr;
    return std::make_unique<Ed25519Signer>(key_);
}

std::optional<std::vector<uint8_t>> Ed25519SigningKey::public_key() const {
    return spki_from_public_key(verify::alg_id::ED25519, key_->public_key());
}

// ---- loading

std::expected<std::shared_ptr<RsaSigningKey>, TlsError> load_rsa_signing_key(const PrivateKeyDer& key) {
    // Starts out as an error so that a kind matching no case below is reported as a failed load.
    std::expected<sig::RsaKeyPair, KeyError> pair = std::unexpected(KeyError::unspecified());
    switch (key.kind) {
        case PrivateKeyDer::Kind::Pkcs1:
            pair = sig::RsaKeyPair::from_pkcs1(key.der);
            break;
        case PrivateKeyDer::Kind::Pkcs8:
            pair = sig::RsaKeyPair::from_pkcs8(key.der);
            break;
        // SEC1 holds only elliptic curve keys, so the RSA parser is not tried.
        case PrivateKeyDer::Kind::Sec1:
            return std::unexpected(
                TlsError::general("failed to parse RSA private key as either PKCS#1 or PKCS#8"));
    }
    if (!pair)
        return std::unexpected(
            TlsError::general("failed to parse RSA private key: " + pair.error().display()));
    // The parsed pair moves into a shared const object, which lets signers use it alongside the
    // signing key without copying the secret.
    return std::make_shared<RsaSigningKey>(std::make_shared<const sig::RsaKeyPair>(std::move(*pair)));
}

std::expected<std::shared_ptr<EcdsaSigningKey>, TlsError> load_ecdsa_signing_key(const PrivateKeyDer& key) {
    // SEC1 and PKCS#8 input is tried against each curve until one accepts it. A P-384 key is first
    // refused as P-256 and then loads on the second pass. Errors from single curves are dropped,
    // as a refusal is normal here.
    for (const EcdsaCurve& curve : kEcdsaCurves) {
        std::expected<sig::EcdsaKeyPair, KeyError> pair = std::unexpected(KeyError::unspecified());
        switch (key.kind) {
            case PrivateKeyDer::Kind::Pkcs1:
                // This continues the loop over the curves, not the switch, so PKCS#1 input runs
                // through all rows and ends in the error at the bottom.
                continue;
            case PrivateKeyDer::Kind::Sec1:
                pair = sig::EcdsaKeyPair::from_sec1(*curve.algorithm, key.der);
                break;
            case PrivateKeyDer::Kind::Pkcs8:
                pair = sig::EcdsaKeyPair::from_pkcs8(*curve.algorithm, key.der);
                break;
        }
        if (pair)
            return std::make_shared<EcdsaSigningKey>(
                std::make_shared<const sig::EcdsaKeyPair>(std::move(*pair)), curve.scheme);
    }
    return std::unexpected(TlsError::general("failed to parse ECDSA private key as PKCS#8 or SEC1"));
}

// Takes bare PKCS#8 bytes without a kind, so the caller has to check the kind first, as
// load_private_key does.
std::expected<std::shared_ptr<Ed25519SigningKey>, TlsError> load_ed25519_signing_key(
    std::span<const uint8_t> pkcs8) {
    auto pair = sig::Ed25519KeyPair::from_pkcs8(pkcs8);
    if (!pair)
        return std::unexpected(
            TlsError::general("failed to parse Ed25519 private key: " + pair.error().display()));
    return std::make_shared<Ed25519SigningKey>(std::make_shared<const sig::Ed25519KeyPair>(std::move(*pair)));
}

std::expected<std::shared_ptr<SigningKey>, TlsError> load_private_key(PrivateKeyDer key) {
    // The input is released (and its bytes wiped) however the load ends.
    struct Release {
        // A reference, so it is the parameter itself that gets cleared when the function ends.
        PrivateKeyDer& key;
        ~Release() {
            // Wiping has to come before clear(), which sets the size to zero but leaves the old
            // bytes in the heap block.
            wipe_bytes(key.der);
            key.der.clear();
        }
    } release{key};
    // Each loader reads the same bytes and fails if they hold another key type, so trying them in
    // turn finds the type. An Ed25519 key in PKCS#8 is refused by RSA and by the three curves
    // before it loads. The loaders' own messages are discarded, and the caller sees only the
    // general error at the end.
    if (auto rsa = load_rsa_signing_key(key)) return std::shared_ptr<SigningKey>(std::move(*rsa));
    if (auto ecdsa = load_ecdsa_signing_key(key)) return std::shared_ptr<SigningKey>(std::move(*ecdsa));
    // load_ed25519_signing_key would read any bytes as PKCS#8, so the other kinds are kept away
    // from it.
    if (key.kind == PrivateKeyDer::Kind::Pkcs8) {
        if (auto ed = load_ed25519_signing_key(key.der)) return std::shared_ptr<SigningKey>(std::move(*ed));
    }
    return std::unexpected(TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));
}

}  // namespace orv_lc_rs::tls_provider
