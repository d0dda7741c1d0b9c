/*
 * Checks ECDSA, RSA and Ed25519 signatures against public keys given as bytes. A caller picks one
 * of the constant algorithm objects defined at the end; its verify method parses the key, applies
 * the curve or size rule, and brings the signature into the form the C library expects.
 * digest_verify then handles a whole message, and digest_output_verify a digest computed earlier.
 * The key parsers return a detailed KeyError, but the verify methods reduce failures to a single
 * Unspecified value, so a bad key and a bad signature look the same to the caller.
 */
#include "orv_lc_rs/signature.hpp"

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/mem.h"
#include "orv_lc/rsa.h"

namespace orv_lc_rs::signature {

namespace {

// Failed C calls leave reasons on the library's error queue; verification reports none of them.
template <class T>
T dropping_errors(T result) {
    // The queue belongs to the thread and outlives this call, so reasons left on it could be
    // mistaken for those of a later operation.
    orv_lc::err_clear_queue();
    return result;
}

// Converts to any std::expected whose error type is Unspecified, which is why the same constant
// serves functions that return a key, bytes or nothing.
const std::unexpected<Unspecified> kRefused{Unspecified{}};

// A byte buffer the C library allocated.
struct LibraryBytes {
    // Starts null, so a marshalling call that fails before allocating leaves nothing to free.
    uint8_t* data = nullptr;
    std::size_t len = 0;
    ~LibraryBytes() { ORV_LC_SYMBOL(OPENSSL_free)(data); }
};

// Releases the signature object on each return path of ecdsa_fixed_to_der. The numbers r and s
// come under its care only once they have been set on it.
struct EcdsaSignatureGuard {
    orv_lc::ECDSA_SIGNATURE* sig;
    ~EcdsaSignatureGuard() {
        if (sig != nullptr) orv_lc::ecdsa_signature_free(sig);
    }
};

// Keeps the context of digest_output_verify alive until the check has run and releases it on the
// early returns.
struct VerifyOpCtx {
    orv_lc::EVP_KEY_OP_CTX* ctx;
    ~VerifyOpCtx() {
        if (ctx != nullptr) orv_lc::evp_op_ctx_release(ctx);
    }
};

// The signature in DER: `ASN1` as given, `Fixed` converted.
std::expected<std::vector<uint8_t>, Unspecified> der_signature(EcdsaCurveId id, EcdsaSignatureFormat format,
                                                               std::span<const uint8_t> signature) {
    // The scalar length fixes how long a Fixed signature must be. ASN1 bytes are not parsed at
    // this point, so malformed DER is noticed only when the library verifies it.
    if (format == EcdsaSignatureFormat::Fixed) return ecdsa_fixed_to_der(signature, scalar_len(id));
    return std::vector<uint8_t>(signature.begin(), signature.end());
}

// Digest verification with a key: set up, optionally switch to PSS, verify the whole message.
std::expected<void, Unspecified> digest_verify(const KeyObject& key, const orv_lc::EVP_MD* md, bool pss,
                                               std::span<const uint8_t> message,
                                               std::span<const uint8_t> signature) {
    digest::DigestContext ctx;
    orv_lc::EVP_KEY_OP_CTX* pctx = nullptr;
    // md is null for Ed25519, which hashes internally. pctx belongs to ctx and is used only for
    // the PSS settings.
    if (orv_lc::evp_digest_verify_setup(ctx.get(), &pctx, md, nullptr, key.get()) != 1)
        return dropping_errors(kRefused);
    // These settings mirror sign_whole_message in the signing code: PSS first, then a salt as long
    // as the digest, 48 bytes for SHA-384. A signature made with another salt length is refused.
    if (pss && (orv_lc::rsa_ctx_set_padding(pctx, orv_lc::kRsaPkcs1PssPadding) != 1 ||
                orv_lc::rsa_ctx_set_pss_salt_len(pctx, orv_lc::kRsaPssSaltLenDigest) != 1))
        return dropping_errors(kRefused);
    // Only 1 means a match. A wrong signature and an internal error both end as a refusal.
    if (orv_lc::evp_digest_verify_oneshot(ctx.get(), signature.data(), signature.size(), message.data(),
                                          message.size()) != 1)
        return dropping_errors(kRefused);
    return {};
}

// Verification of a precomputed digest; `md` is set as the signature digest when given.
std::expected<void, Unspecified> digest_output_verify(const KeyObject& key, const orv_lc::EVP_MD* md,
                                                      bool pss, const digest::DigestOutput& digest,
                                                      std::span<const uint8_t> signature) {
    VerifyOpCtx op{orv_lc::evp_op_ctx_for_key(key.get(), nullptr)};
    if (op.ctx == nullptr || orv_lc::evp_pkey_verify_start(op.ctx) != 1) return dropping_errors(kRefused);
    // RSA needs the digest named, because PKCS#1 v1.5 padding embeds its identifier and PSS hashes
    // with it. ECDSA works on the digest bytes alone, so its caller passes null.
    if (md != nullptr && orv_lc::evp_op_ctx_set_digest(op.ctx, md) != 1) return dropping_errors(kRefused);
    if (pss && (orv_lc::rsa_ctx_set_padding(op.ctx, orv_lc::kRsaPkcs1PssPadding) != 1 ||
                orv_lc::rsa_ctx_set_pss_salt_len(op.ctx, orv_lc::kRsaPssSaltLenDigest) != 1))
        return dropping_errors(kRefused);
    auto bytes = digest.as_bytes();
    // The digest goes in as it is and is not hashed again.
    if (orv_lc::evp_pkey_verify_run(op.ctx, signature.data(), signature.size(), bytes.data(), bytes.size()) !=
        1)
        return dropping_errors(kRefused);
    return {};
}

// Takes over the key and hands it back only if its curve is the expected one and the library's
// consistency check passes. The curve comes first, so a sound key on another curve yields
// wrong_algorithm and not inconsistent_components.
std::expected<KeyObject, KeyError> checked_ec_key(KeyObject key, int curve_id) {
    orv_lc::EC_KEY* ec = orv_lc::evp_pkey_get_ec_key(key.get());
    if (ec == nullptr || orv_lc::ec_key_group(ec) == nullptr)
        return dropping_errors(std::unexpected(KeyError::unexpected_error()));
    if (orv_lc::ec_group_curve_nid(orv_lc::ec_key_group(ec)) != curve_id)
        return std::unexpected(KeyError::wrong_algorithm());
    if (orv_lc::ec_key_check(ec) != 1)
        return dropping_errors(std::unexpected(KeyError::inconsistent_components()));
    return key;
}

}  // namespace

std::string_view curve_name(EcdsaCurveId id) {
    switch (id) {
        case EcdsaCurveId::ECDSA_P256:
            return "ECDSA_P256";
        case EcdsaCurveId::ECDSA_P384:
            return "ECDSA_P384";
        case EcdsaCurveId::ECDSA_P521:
            return "ECDSA_P521";
        case EcdsaCurveId::ECDSA_P256K1:
            return "ECDSA_P256K1";
    }
    // Reached only by a value that matches none of the cases.
    return "?";
}

// Bytes for one of r or s, the bit size of the curve rounded up: 521 bits need 66 bytes. A Fixed
// signature is twice that, so 64, 96 or 132 bytes. EcdsaKeyPair::sign uses the same function,
// which keeps written and accepted lengths equal.
std::size_t scalar_len(EcdsaCurveId id) {
    switch (id) {
        case EcdsaCurveId::ECDSA_P384:
            return 48;
        case EcdsaCurveId::ECDSA_P521:
            return 66;
        case EcdsaCurveId::ECDSA_P256:
        case EcdsaCurveId::ECDSA_P256K1:
            return 32;
    }
    return 32;
}

std::string_view id_name(RsaVerificationId id) {
    switch (id) {
        case RsaVerificationId::RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY:
            return "RSA_PKCS1_1024_8192_SHA1_FOR_LEGACY_USE_ONLY";
        case RsaVerificationId::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY:
            return "RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY";
        case RsaVerificationId::RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY:
            return "RSA_PKCS1_1024_8192_SHA512_FOR_LEGACY_USE_ONLY";
        case RsaVerificationId::RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY:
            return "RSA_PKCS1_2048_8192_SHA1_FOR_LEGACY_USE_ONLY";
        case RsaVerificationId::RSA_PKCS1_2048_8192_SHA256:
            return "RSA_PKCS1_2048_8192_SHA256";
        case RsaVerificationId::RSA_PKCS1_2048_8192_SHA384:
            return "RSA_PKCS1_2048_8192_SHA384";
        case RsaVerificationId::RSA_PKCS1_2048_8192_SHA512:
            return "RSA_PKCS1_2048_8192_SHA512";
        case RsaVerificationId::RSA_PKCS1_3072_8192_SHA384:
            return "RSA_PKCS1_3072_8192_SHA384";
        case RsaVerificationId::RSA_PSS_2048_8192_SHA256:
            return "RSA_PSS_2048_8192_SHA256";
        case RsaVerificationId::RSA_PSS_2048_8192_SHA384:
            return "RSA_PSS_2048_8192_SHA384";
        case RsaVerificationId::RSA_PSS_2048_8192_SHA512:
            return "RSA_PSS_2048_8192_SHA512";
    }
    return "?";
}

// ---- key parsing

std::expected<KeyObject, KeyError> parse_ec_public_key(std::span<const uint8_t> bytes, int curve_id) {
    // Once the input parses as an SPKI holding an EC key, that answer is final: a key on the wrong
    // curve is not tried again as a point.
    if (auto spki = agreement::key_from_spki_of_type(bytes, orv_lc::kEvpPkeyEc)) {
        return checked_ec_key(std::move(*spki), curve_id);
    }
    // An encoded point; the point parser checks group, encoding and key already.
    auto point = agreement::ec_key_from_point(bytes, curve_id);
    // The error is the point parser's, even when the input was meant to be an SPKI.
    if (!point) return std::unexpected(point.error());
    return checked_ec_key(std::move(*point), curve_id);
}

std::expected<KeyObject, KeyError> parse_rsa_public_key(std::span<const uint8_t> bytes) {
    // The bare PKCS#1 form is tried first. It cannot be confused with an SPKI: inside the outer
    // sequence, one begins with the modulus and the other with an algorithm identifier.
    if (orv_lc::RSA* rsa = orv_lc::rsa_public_key_from_der(bytes.data(), bytes.size()); rsa != nullptr) {
        orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
        if (key == nullptr) {
            orv_lc::rsa_key_release(rsa);
            return dropping_errors(std::unexpected(KeyError::unexpected_error()));
        }
        // Only a successful assignment gives rsa to key, so on failure each is released
        // separately.
        if (orv_lc::evp_pkey_assign_by_type(key, orv_lc::kEvpPkeyRsa, rsa) != 1) {
            orv_lc::rsa_key_release(rsa);
            orv_lc::evp_pkey_release(key);
            return dropping_errors(std::unexpected(KeyError::unspecified()));
        }
        return KeyObject(key);
    }
    // For an SPKI the PKCS#1 attempt is bound to fail, and its errors must not linger once a later
    // attempt succeeds.
    orv_lc::err_clear_queue();
    if (auto rsa = agreement::key_from_spki_of_type(bytes, orv_lc::kEvpPkeyRsa)) return rsa;
    // Keys marked for PSS carry their own type id and need a separate attempt. If this fails too,
    // its error is the one reported.
    return agreement::key_from_spki_of_type(bytes, orv_lc::kEvpPkeyRsaPss);
}

std::expected<KeyObject, KeyError> parse_ed25519_public_key(std::span<const uint8_t> bytes) {
    // Length alone picks the format: 32 bytes are a raw key, while an Ed25519 SPKI takes 44. A raw
    // key that is refused is therefore not retried as an SPKI.
    if (bytes.size() == orv_lc::ED25519_PUBLIC_KEY_LEN) {
        orv_lc::EVP_PKEY* key =
            orv_lc::evp_pkey_from_raw_public(orv_lc::kEvpPkeyEd25519, bytes.data(), bytes.size());
        if (key == nullptr) return dropping_errors(std::unexpected(KeyError::invalid_encoding()));
        return KeyObject(key);
    }
    return agreement::key_from_spki_of_type(bytes, orv_lc::kEvpPkeyEd25519);
}

std::expected<std::vector<uint8_t>, Unspecified> ecdsa_fixed_to_der(std::span<const uint8_t> fixed,
                                                                    std::size_t len) {
    // For P-256 the input must be exactly 64 bytes, so a short r or s has to arrive padded.
    // Testing len for zero keeps empty input from passing as two zero-length numbers.
    if (len == 0 || fixed.size() != 2 * len) return kRefused;
    // Both halves are read as big-endian integers, so padding disappears: 31 zero bytes and a 5
    // become the number 5, which DER writes as 02 01 05.
    BN_VALUE* r = ORV_LC_SYMBOL(BN_bin2bn)(fixed.data(), len, nullptr);
    BN_VALUE* s = ORV_LC_SYMBOL(BN_bin2bn)(fixed.data() + len, len, nullptr);
    EcdsaSignatureGuard sig{orv_lc::ecdsa_signature_new()};
    // All three allocations are made before this test, so one branch handles any of them failing.
    // sig is left to its guard.
    if (r == nullptr || s == nullptr || sig.sig == nullptr) {
        orv_lc::bn_release(r);
        orv_lc::bn_release(s);
        return dropping_errors(kRefused);
    }
    // On success the signature object owns r and s, and releasing them here would free them twice.
    // On failure they still belong to this function.
    if (orv_lc::ecdsa_signature_set_r_s(sig.sig, r, s) != 1) {
        orv_lc::bn_release(r);
        orv_lc::bn_release(s);
        return dropping_errors(kRefused);
    }
    LibraryBytes der;
    if (orv_lc::ecdsa_signature_marshal_der(&der.data, &der.len, sig.sig) != 1 || der.len == 0)
        return dropping_errors(kRefused);
    // Copied because der frees the library's buffer when it leaves scope.
    return std::vector<uint8_t>(der.data, der.data + der.len);
}

// ---- ECDSA

void EcdsaVerificationAlgorithm::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("EcdsaVerificationAlgorithm")
        .field_with("id", [&](auto& g) { g.write_str(curve_name(id_)); })
        .field("digest", *digest_)
        .field_with(
            "sig_format",
            [&](auto& g) { g.write_str(sig_format_ == EcdsaSignatureFormat::ASN1 ? "ASN1" : "Fixed"); })
        .finish();
}

std::expected<void, Unspecified> EcdsaVerificationAlgorithm::verify_sig(
    std::span<const uint8_t> public_key, std::span<const uint8_t> message,
    std::span<const uint8_t> signature) const {
    // The curve id doubles as the library's curve number, hence the plain cast.
    auto key = parse_ec_public_key(public_key, static_cast<int>(id_));
    if (!key) return kRefused;
    auto der = der_signature(id_, sig_format_, signature);
    if (!der) return kRefused;
    // The digest comes from the algorithm and is not implied by the curve: P-256 can be paired
    // with SHA-512.
    return digest_verify(*key, digest::digest_for_id(digest_->id), false, message, *der);
}

std::expected<void, Unspecified> EcdsaVerificationAlgorithm::verify_digest_sig(
    std::span<const uint8_t> public_key, const digest::DigestOutput& digest,
    std::span<const uint8_t> signature) const {
    // A digest made with another algorithm is refused before the key is parsed, for example a
    // SHA-384 digest given to a SHA-256 algorithm.
    if (digest.algorithm == nullptr || digest.algorithm->id != digest_->id) return kRefused;
    auto key = parse_ec_public_key(public_key, static_cast<int>(id_));
    if (!key) return kRefused;
    auto der = der_signature(id_, sig_format_, signature);
    if (!der) return kRefused;
    return digest_output_verify(*key, nullptr, false, digest, *der);
}

// ---- RSA

void RsaVerificationParameters::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str("{ ").write_str(id_name(id_)).write_str(" }");
}

std::expected<KeyObject, Unspecified> RsaVerificationParameters::sized_key(
    std::span<const uint8_t> public_key) const {
    auto key = parse_rsa_public_key(public_key);
    if (!key) return kRefused;
    int bits = orv_lc::evp_pkey_bit_length(key->get());
    // Negative values are ruled out before the casts, which would turn -1 into 4294967295. Both
    // limits are inclusive: with a minimum of 2048, a 2048-bit key passes and a 2047-bit one does
    // not.
    if (bits < 0 || static_cast<uint32_t>(bits) < min_bits_ || static_cast<uint32_t>(bits) > max_bits_)
        return dropping_errors(kRefused);
    return std::move(*key);
}

std::expected<void, Unspecified> RsaVerificationParameters::verify_sig(
    std::span<const uint8_t> public_key, std::span<const uint8_t> message,
    std::span<const uint8_t> signature) const {
    auto key = sized_key(public_key);
    if (!key) return kRefused;
    // An RSA signature has no DER wrapping, so it is passed on unchanged, unlike the ECDSA case.
    return digest_verify(*key, digest::digest_for_id(digest_->id), padding_ == RsaPadding::Pss, message,
                         signature);
}

std::expected<void, Unspecified> RsaVerificationParameters::verify_digest_sig(
    std::span<const uint8_t> public_key, const digest::DigestOutput& digest,
    std::span<const uint8_t> signature) const {
    if (digest.algorithm == nullptr || digest.algorithm->id != digest_->id) return kRefused;
    auto key = sized_key(public_key);
    if (!key) return kRefused;
    // The test above made this id equal to the algorithm's own, so the digest named to the library
    // is the one that produced these bytes.
    return digest_output_verify(*key, digest::digest_for_id(digest.algorithm->id),
                                padding_ == RsaPadding::Pss, digest, signature);
}

// ---- Ed25519

void EdDSAParameters::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str("EdDSAParameters");
}

std::expected<void, Unspecified> EdDSAParameters::verify_sig(std::span<const uint8_t> public_key,
                                                             std::span<const uint8_t> message,
                                                             std::span<const uint8_t> signature) const {
    auto key = parse_ed25519_public_key(public_key);
    if (!key) return kRefused;
    // The null digest and pss false leave the hashing to Ed25519 itself.
    return digest_verify(*key, nullptr, false, message, signature);
}

std::expected<void, Unspecified> EdDSAParameters::verify_digest_sig(std::span<const uint8_t>,
                                                                    const digest::DigestOutput&,
                                                                    std::span<const uint8_t>) const {
    // Ed25519 signs the message and not a digest computed beforehand, so this refuses without
    // looking at its arguments.
    return kRefused;
}

// ---- the static algorithms

using digest::SHA256;
using digest::SHA384;
using digest::SHA512;
using enum EcdsaCurveId;
using enum EcdsaSignatureFormat;

// Curve and digest are chosen independently. The ASN1 entries take a DER signature of varying
// length, at most 72 bytes for P-256.
const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_ASN1{ECDSA_P256, SHA256, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_ASN1{ECDSA_P256, SHA384, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_ASN1{ECDSA_P256, SHA512, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_ASN1{ECDSA_P384, SHA256, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_ASN1{ECDSA_P384, SHA384, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_ASN1{ECDSA_P384, SHA512, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_ASN1{ECDSA_P521, SHA256, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_ASN1{ECDSA_P521, SHA384, ASN1};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_ASN1{ECDSA_P521, SHA512, ASN1};
// The same pairs with r and s simply joined. The length depends on the curve alone: P-521 takes
// 132 bytes with any of the three digests.
const EcdsaVerificationAlgorithm ECDSA_P256_SHA256_FIXED{ECDSA_P256, SHA256, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P256_SHA384_FIXED{ECDSA_P256, SHA384, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P256_SHA512_FIXED{ECDSA_P256, SHA512, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA256_FIXED{ECDSA_P384, SHA256, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA384_FIXED{ECDSA_P384, SHA384, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P384_SHA512_FIXED{ECDSA_P384, SHA512, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA256_FIXED{ECDSA_P521, SHA256, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA384_FIXED{ECDSA_P521, SHA384, Fixed};
const EcdsaVerificationAlgorithm ECDSA_P521_SHA512_FIXED{ECDSA_P521, SHA512, Fixed};

using enum RsaPadding;
using Id = RsaVerificationId;

// The two numbers are the modulus limits in bits that sized_key enforces. The id supplies the name
// for debug output, and nothing here compares it with the other values, so a change to one has to
// be carried to the other by hand.
const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA256{SHA256, Pkcs1, 2048, 8192,
                                                           Id::RSA_PKCS1_2048_8192_SHA256};
const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA384{SHA384, Pkcs1, 2048, 8192,
                                                           Id::RSA_PKCS1_2048_8192_SHA384};
const RsaVerificationParameters RSA_PKCS1_2048_8192_SHA512{SHA512, Pkcs1, 2048, 8192,
                                                           Id::RSA_PKCS1_2048_8192_SHA512};
// Pss makes both verify methods switch the padding and demand a salt of the digest's length.
const RsaVerificationParameters RSA_PSS_2048_8192_SHA256{SHA256, Pss, 2048, 8192,
                                                         Id::RSA_PSS_2048_8192_SHA256};
const RsaVerificationParameters RSA_PSS_2048_8192_SHA384{SHA384, Pss, 2048, 8192,
                                                         Id::RSA_PSS_2048_8192_SHA384};
const RsaVerificationParameters RSA_PSS_2048_8192_SHA512{SHA512, Pss, 2048, 8192,
                                                         Id::RSA_PSS_2048_8192_SHA512};

// Takes no settings, because Ed25519 fixes its curve and hash.
const EdDSAParameters ED25519{};

}  // namespace orv_lc_rs::signature
