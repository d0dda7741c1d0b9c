/*
 * Loads, generates and uses private signing keys for RSA, ECDSA and Ed25519 through the C crypto
 * library. The loading paths parse DER into a KeyObject, check the key's type and its size or
 * curve, and copy the public key out before the pair is built. Signing runs the other way: the
 * three sign methods end in sign_whole_message, which hashes and signs the whole message in one
 * call, and each then applies its own rule for length or format. When a library call fails, the
 * caller gets a plain error value and the error queue is emptied.
 */
#include "orv_lc_rs/key_pair.hpp"

#include <algorithm>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/mem.h"
#include "orv_lc/rsa.h"

namespace orv_lc_rs::signature {

namespace {

// Failed C calls leave reasons on the error queue; a key pair's caller sees only the reason.
template <class T>
T queue_cleared(T result) {
    // The argument is evaluated before this runs, so the result is already formed. Entries left
    // behind would be found by a later, unrelated look at the same thread's queue.
    orv_lc::err_clear_queue();
    return result;
}

// Ties the operation context to the scope, so the early returns in generate_private_key release
// it. The null test covers a context that could not be created.
struct KeygenOpCtx {
    orv_lc::EVP_KEY_OP_CTX* ctx;
    ~KeygenOpCtx() {
        if (ctx != nullptr) orv_lc::evp_op_ctx_release(ctx);
    }
};

// Receives a buffer allocated by the C library, which has to go back through OPENSSL_free and not
// delete. Callers copy the bytes into a vector before the scope ends.
struct OwnedLibraryBytes {
    uint8_t* data = nullptr;
    std::size_t len = 0;
    ~OwnedLibraryBytes() { ORV_LC_SYMBOL(OPENSSL_free)(data); }
};

// digest_sign, with PSS (salt = digest length) switched on after the set-up when asked.
std::optional<std::vector<uint8_t>> sign_whole_message(const KeyObject& key, std::span<const uint8_t> message,
                                                       const digest::DigestAlgorithm* md, bool pss) {
    digest::DigestContext ctx;
    orv_lc::EVP_KEY_OP_CTX* pctx = nullptr;
    const orv_lc::EVP_MD* c_md = md == nullptr ? nullptr : digest::digest_for_id(md->id);
    // Ed25519 hashes internally, so its md is null and a null c_md is passed on. pctx is filled in
    // here and belongs to ctx, so it is not released separately.
    if (orv_lc::evp_digest_sign_setup(ctx.get(), &pctx, c_md, nullptr, key.get()) != 1)
        return queue_cleared(std::nullopt);
    // PSS has to be selected before its salt length can be set, and both must precede the signing
    // call. With pss false an RSA key keeps the library's default, PKCS#1 v1.5 padding.
    if (pss && (orv_lc::rsa_ctx_set_padding(pctx, orv_lc::kRsaPkcs1PssPadding) != 1 ||
                orv_lc::rsa_ctx_set_pss_salt_len(pctx, orv_lc::kRsaPssSaltLenDigest) != 1))
        return queue_cleared(std::nullopt);
    std::size_t len = 0;
    // A null output pointer only asks how much room is needed. The answer is an upper bound,
    // because a DER-encoded ECDSA signature varies in length.
    if (orv_lc::evp_digest_sign_oneshot(ctx.get(), nullptr, &len, message.data(), message.size()) != 1 ||
        len == 0)
        return queue_cleared(std::nullopt);
    std::vector<uint8_t> out(len, 0);
    if (orv_lc::evp_digest_sign_oneshot(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
        return queue_cleared(std::nullopt);
    // The second call stored the real length in len. A P-256 signature can need 72 bytes but often
    // takes 70 or 71; without the cut, zero bytes would trail it.
    out.resize(len);
    return out;
}

// The key object of a parsed PKCS#8 PrivateKeyInfo, or InvalidEncoding.
std::expected<KeyObject, KeyError> parse_pkcs8(std::span<const uint8_t> der) {
    CBS_VIEW view{der.data(), der.size()};
    // The new key has no other owner, so it goes straight into a KeyObject. Its type is not
    // checked here; each caller compares it with what it accepts.
    orv_lc::EVP_PKEY* key = orv_lc::evp_parse_pkcs8(&view);
    if (key == nullptr) return queue_cleared(std::unexpected(KeyError::invalid_encoding()));
    return KeyObject(key);
}

}  // namespace

std::string_view id_name(RsaSignatureEncodingId id) {
    switch (id) {
        case RsaSignatureEncodingId::RSA_PSS_SHA256:
            return "RSA_PSS_SHA256";
        case RsaSignatureEncodingId::RSA_PSS_SHA384:
            return "RSA_PSS_SHA384";
        case RsaSignatureEncodingId::RSA_PSS_SHA512:
            return "RSA_PSS_SHA512";
        case RsaSignatureEncodingId::RSA_PKCS1_SHA256:
            return "RSA_PKCS1_SHA256";
        case RsaSignatureEncodingId::RSA_PKCS1_SHA384:
            return "RSA_PKCS1_SHA384";
        case RsaSignatureEncodingId::RSA_PKCS1_SHA512:
            return "RSA_PKCS1_SHA512";
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case. A
    // value that matches none ends here.
    return "?";
}

// RsaKeyPair::sign takes both the digest and the padding from the encoding. Pss also fixes the
// salt to the digest's length: 32 bytes for SHA-256, 64 for SHA-512.
const RsaSignatureEncoding RSA_PSS_SHA256{&digest::SHA256, RsaPadding::Pss,
                                          RsaSignatureEncodingId::RSA_PSS_SHA256};
const RsaSignatureEncoding RSA_PSS_SHA384{&digest::SHA384, RsaPadding::Pss,
                                          RsaSignatureEncodingId::RSA_PSS_SHA384};
const RsaSignatureEncoding RSA_PSS_SHA512{&digest::SHA512, RsaPadding::Pss,
                                          RsaSignatureEncodingId::RSA_PSS_SHA512};
const RsaSignatureEncoding RSA_PKCS1_SHA256{&digest::SHA256, RsaPadding::Pkcs1,
                                            RsaSignatureEncodingId::RSA_PKCS1_SHA256};
const RsaSignatureEncoding RSA_PKCS1_SHA384{&digest::SHA384, RsaPadding::Pkcs1,
                                            RsaSignatureEncodingId::RSA_PKCS1_SHA384};
const RsaSignatureEncoding RSA_PKCS1_SHA512{&digest::SHA512, RsaPadding::Pkcs1,
                                            RsaSignatureEncodingId::RSA_PKCS1_SHA512};

// The path for keys that need no PSS set-up: ECDSA passes its digest, Ed25519 a null md.
std::optional<std::vector<uint8_t>> digest_sign(const KeyObject& key, std::span<const uint8_t> message,
                                                const digest::DigestAlgorithm* md) {
    return sign_whole_message(key, message, md, false);
}

// The order is fixed: start key generation, choose the curve, then run. curve_id stays empty for
// key types that have no curve to choose.
std::expected<KeyObject, Unspecified> generate_private_key(int key_type, std::optional<int> curve_id) {
    KeygenOpCtx op{orv_lc::evp_op_ctx_for_type(key_type, nullptr)};
    if (op.ctx == nullptr || orv_lc::evp_pkey_keygen_start(op.ctx) != 1)
        return queue_cleared(std::unexpected(Unspecified{}));
    if (curve_id && orv_lc::ec_ctx_set_named_curve(op.ctx, *curve_id) != 1)
        return queue_cleared(std::unexpected(Unspecified{}));
    orv_lc::EVP_PKEY* key = nullptr;
    if (orv_lc::evp_pkey_keygen_run(op.ctx, &key) != 1 || key == nullptr) {
        // No KeyObject owns the key yet, so one that was created despite a reported failure is
        // released by hand.
        if (key != nullptr) orv_lc::evp_pkey_release(key);
        return queue_cleared(std::unexpected(Unspecified{}));
    }
    return KeyObject(key);
}

// ---- RSA

std::expected<RsaKeyPair, KeyError> RsaKeyPair::from_pkcs1(std::span<const uint8_t> der) {
    CBS_VIEW view{der.data(), der.size()};
    // A PKCS#1 key carries no algorithm identifier, so it is wrapped in an EVP key by hand before
    // validated can apply the shared checks.
    orv_lc::RSA* rsa = orv_lc::rsa_private_key_read(&view);
    if (rsa == nullptr) return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
    if (key == nullptr) {
        orv_lc::rsa_key_release(rsa);
        return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    }
    // Assigning moves rsa into key only when it succeeds. On failure the two are still separate
    // and both have to be released; on success releasing rsa as well would free it twice.
    if (orv_lc::evp_pkey_assign_by_type(key, orv_lc::kEvpPkeyRsa, rsa) != 1) {
        orv_lc::rsa_key_release(rsa);
        orv_lc::evp_pkey_release(key);
        return queue_cleared(std::unexpected(KeyError::unspecified()));
    }
    return validated(KeyObject(key));
}

std::expected<RsaKeyPair, KeyError> RsaKeyPair::from_pkcs8(std::span<const uint8_t> der) {
    auto key = parse_pkcs8(der);
    if (!key) return std::unexpected(key.error());
    // PKCS#8 can carry many key types, so a well-formed EC key gets this far and yields
    // wrong_algorithm, while malformed DER yields invalid_encoding. A key with the RSA-PSS type id
    // is turned away too.
    if (orv_lc::evp_pkey_type_id(key->get()) != orv_lc::kEvpPkeyRsa)
        return std::unexpected(KeyError::wrong_algorithm());
    return validated(std::move(*key));
}

std::expected<RsaKeyPair, KeyError> RsaKeyPair::validated(KeyObject key) {
    int type = orv_lc::evp_pkey_type_id(key.get());
    if (type != orv_lc::kEvpPkeyRsa && type != orv_lc::kEvpPkeyRsaPss)
        return std::unexpected(KeyError::unspecified());
    int bits = orv_lc::evp_pkey_bit_length(key.get());
    // Both bounds are inclusive: 2048 and 8192 bits pass, 1024 does not.
    if (bits < 2048 || bits > 8192) return queue_cleared(std::unexpected(KeyError::unspecified()));
    const orv_lc::RSA* rsa = orv_lc::evp_pkey_get_rsa_key(key.get());
    OwnedLibraryBytes der;
    if (rsa == nullptr || orv_lc::rsa_public_key_to_der(&der.data, &der.len, rsa) != 1)
        return queue_cleared(std::unexpected(KeyError::unspecified()));
    // The public key is copied here because der frees the library's buffer on return.
    return RsaKeyPair(std::move(key), std::vector<uint8_t>(der.data, der.data + der.len));
}

std::size_t RsaKeyPair::public_modulus_len() const {
    // Whole bytes, so 256 for a 2048-bit key.
    return ORV_LC_SYMBOL(RSA_size)(orv_lc::evp_pkey_get_rsa_key(key_.get()));
}

std::expected<std::vector<uint8_t>, Unspecified> RsaKeyPair::sign(const RsaSignatureEncoding& encoding,
                                                                  const SystemRandom&,
                                                                  std::span<const uint8_t> message) const {
    std::vector<uint8_t> out(public_modulus_len(), 0);
    auto signature = sign_whole_message(key_, message, encoding.digest, encoding.padding == RsaPadding::Pss);
    // An RSA signature is exactly as long as the modulus, 384 bytes for a 3072-bit key, so any
    // other length counts as failure.
    if (!signature || signature->size() != out.size()) return std::unexpected(Unspecified{});
    std::copy(signature->begin(), signature->end(), out.begin());
    return out;
}

// ---- ECDSA

std::expected<EcdsaKeyPair, KeyError> EcdsaKeyPair::from_key(const EcdsaSigningAlgorithm& algorithm,
                                                             KeyObject key) {
    orv_lc::EC_KEY* ec = orv_lc::evp_pkey_get_ec_key(key.get());
    const orv_lc::EC_GROUP* group = ec == nullptr ? nullptr : orv_lc::ec_key_group(ec);
    const orv_lc::EC_POINT* point = ec == nullptr ? nullptr : orv_lc::ec_key_public_point(ec);
    // A null ec leaves group null as well, so this one test covers both a missing EC key and a
    // missing group.
    if (group == nullptr) return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    // The algorithm's id doubles as the library's curve number. A P-384 key offered to a P-256
    // algorithm stops here, before its point is examined.
    if (orv_lc::ec_group_curve_nid(group) != static_cast<int>(algorithm.id()))
        return std::unexpected(KeyError::wrong_algorithm());
    if (point == nullptr) return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    CBB cbb;
    OwnedLibraryBytes bytes;
    bool ok =
        orv_lc::cbb_init_growable(&cbb, 133) == 1 &&
        orv_lc::ec_point_marshal_to_cbb(&cbb, group, point, orv_lc::kEcPointUncompressed, nullptr) == 1 &&
        orv_lc::cbb_take_output(&cbb, &bytes.data, &bytes.len) == 1;
    // Runs on success and failure alike. After a successful take the output belongs to bytes, and
    // the cleanup leaves it alone.
    orv_lc::cbb_cleanup(&cbb);
    if (!ok) return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    return EcdsaKeyPair(algorithm, std::move(key), std::vector<uint8_t>(bytes.data, bytes.data + bytes.len));
}

std::expected<EcdsaKeyPair, KeyError> EcdsaKeyPair::from_pkcs8(const EcdsaSigningAlgorithm& algorithm,
                                                               std::span<const uint8_t> der) {
    auto key = parse_pkcs8(der);
    if (!key) return std::unexpected(key.error());
    if (orv_lc::evp_pkey_type_id(key->get()) != orv_lc::kEvpPkeyEc)
        return std::unexpected(KeyError::wrong_algorithm());
    return from_key(algorithm, std::move(*key));
}

std::expected<EcdsaKeyPair, KeyError> EcdsaKeyPair::from_sec1(const EcdsaSigningAlgorithm& algorithm,
                                                              std::span<const uint8_t> der) {
    // A PKCS#8 EC key is accepted here too.
    if (auto key = parse_pkcs8(der); key && orv_lc::evp_pkey_type_id(key->get()) == orv_lc::kEvpPkeyEc)
        return from_key(algorithm, std::move(*key));
    // Input that is not PKCS#8, or that holds another key type, goes on to the SEC1 parser. A
    // PKCS#8 EC key on the wrong curve does not: from_key has already answered for it.
    orv_lc::err_clear_queue();
    // SEC1 lets a key omit its curve parameters, so the group comes from the algorithm.
    const orv_lc::EC_GROUP* group = orv_lc::ec_group_by_nid(static_cast<int>(algorithm.id()));
    if (group == nullptr) return queue_cleared(std::unexpected(KeyError::unspecified()));
    CBS_VIEW view{der.data(), der.size()};
    orv_lc::EC_KEY* ec = orv_lc::ec_private_key_parse_der(&view, group);
    if (ec == nullptr) return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
    if (key == nullptr || orv_lc::evp_pkey_assign_by_type(key, orv_lc::kEvpPkeyEc, ec) != 1) {
        // In both failure cases ec was not handed over and is still owned here; key may not exist
        // at all.
        orv_lc::ec_key_free(ec);
        if (key != nullptr) orv_lc::evp_pkey_release(key);
        return queue_cleared(std::unexpected(KeyError::unexpected_error()));
    }
    return from_key(algorithm, KeyObject(key));
}

std::expected<std::vector<uint8_t>, Unspecified> EcdsaKeyPair::sign(const SystemRandom&,
                                                                    std::span<const uint8_t> message) const {
    auto der = digest_sign(key_, message, &algorithm_->digest());
    if (!der) return std::unexpected(Unspecified{});
    // The library already produces DER, so only the Fixed format needs the steps below.
    if (algorithm_->sig_format() == EcdsaSignatureFormat::ASN1) return std::move(*der);
    const std::size_t len = scalar_len(algorithm_->id());
    orv_lc::ECDSA_SIGNATURE* parsed = orv_lc::ecdsa_signature_parse_der(der->data(), der->size());
    if (parsed == nullptr) return queue_cleared(std::unexpected(Unspecified{}));
    // Fixed means r then s, each left-padded with zeros to the scalar length. For P-384 len is 48,
    // giving 96 bytes with s at offset 48.
    std::vector<uint8_t> fixed(2 * len, 0);
    const BN_VALUE* r = orv_lc::ecdsa_signature_r(parsed);
    const BN_VALUE* s = orv_lc::ecdsa_signature_s(parsed);
    bool ok = r != nullptr && s != nullptr && orv_lc::bn_to_be_bytes_fixed(fixed.data(), len, r) == 1 &&
              orv_lc::bn_to_be_bytes_fixed(fixed.data() + len, len, s) == 1;
    // r and s belong to parsed, so it is freed only after both have been written out.
    orv_lc::ecdsa_signature_free(parsed);
    if (!ok) return queue_cleared(std::unexpected(Unspecified{}));
    return fixed;
}

// ---- Ed25519

std::expected<Ed25519KeyPair, KeyError> Ed25519KeyPair::from_pkcs8(std::span<const uint8_t> der) {
    auto key = parse_pkcs8(der);
    if (!key) return std::unexpected(key.error());
    if (orv_lc::evp_pkey_type_id(key->get()) != orv_lc::kEvpPkeyEd25519)
        return std::unexpected(KeyError::wrong_algorithm());
    int bits = orv_lc::evp_pkey_bit_length(key->get());
    if (bits < 253) return std::unexpected(KeyError::too_small());
    if (bits > 256) return std::unexpected(KeyError::too_large());
    std::array<uint8_t, 32> public_key{};
    // Goes in as the room available and comes back as the bytes written; both must be 32.
    std::size_t len = public_key.size();
    if (orv_lc::evp_pkey_raw_public_bytes(key->get(), public_key.data(), &len) != 1 ||
        len != public_key.size())
        return queue_cleared(std::unexpected(KeyError::unspecified()));
    return Ed25519KeyPair(std::move(*key), public_key);
}

std::vector<uint8_t> Ed25519KeyPair::sign(std::span<const uint8_t> message) const {
    auto signature = digest_sign(key_, message, nullptr);
    // The return type has no place for an error, so failure ends in fatal. The dereference below
    // relies on fatal not returning.
    if (!signature || signature->size() != 64) orv_kestro_types::fatal("ED25519 signing failed");
    return std::move(*signature);
}

}  // namespace orv_lc_rs::signature
