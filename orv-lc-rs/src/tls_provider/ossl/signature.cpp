// KEYMGMT "RSA" and "ED25519" for certificate keys and our server's private keys, and SIGNATURE
// "RSA" (PKCS#1 v1.5 and PSS), "ECDSA" and "ED25519". Verification streams the input through a
// digest of ours and hands the digest to the algorithm record that key type, curve, digest and
// padding select; Ed25519 verifies the whole message. Without such a record there is no
// verification: SHA-1, SHA-224, other curves, RSA outside 2048 to 8192 bits, PSS with another salt
// length or MGF1 digest. Private keys are rebuilt as DER and loaded through the key provider;
// signing uses the signer of the scheme that key, digest and padding name.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "internal.hpp"
#include "orv_lc_rs/signature.hpp"
#include "orv_lc_rs/tls_provider/ossl_verify.hpp"
#include "orv_lc_rs/tls_provider/sign.hpp"
#include "orv_lc_rs/tls_provider/verify.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

namespace sig = orv_lc_rs::signature;

// Chosen when the key object is created and compared by take_key, sig_digest_sign_init and
// sig_key_match, so that key data of one type is not read as the other.
enum class SigKeyType : uint8_t { Rsa, Ed25519 };

// A certificate's public key: the DER RSAPublicKey, or the 32 raw Ed25519 bytes.
struct SigKey {
    // The new functions set the type and leave the rest empty. An empty public_key therefore means
    // that no import has succeeded yet, which sig_key_has, sig_key_export and take_key check.
    SigKeyType type;
    std::vector<uint8_t> public_key;
    // Without leading zero bytes, as big_endian_of yields it; sig_key_export turns it back into a
    // BIGNUM.
    std::vector<uint8_t> rsa_n;  // big-endian, kept for export
    std::vector<uint8_t> rsa_e;
    // Modulus length for RSA, 256 for Ed25519. The reported maximum signature size and, for RSA,
    // the security level are derived from it.
    int bits = 0;
    // Shared ownership lets sig_key_dup copy the struct while both copies use one signer.
    std::shared_ptr<SigningKey> signing_key;  // set when a private key was imported
};

// Compares without regard to ASCII case. Lengths are compared first, so strncasecmp cannot accept
// a mere prefix, and `a` need not end in a null byte.
bool same_name(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A DER INTEGER of a non-negative big-endian number.
std::vector<uint8_t> der_unsigned(std::span<const uint8_t> be) {
    while (be.size() > 1 && be[0] == 0) be = be.subspan(1);
    // DER integers are signed. A top byte of 0x80 or more would read as negative, so a zero byte
    // goes in front: 0x80 is encoded as 02 02 00 80, while 0x7f stays 02 01 7f. An empty input is
    // encoded as zero.
    const uint8_t zero[] = {0x00};
    if (be.empty()) return der_wrap(0x02, zero);
    if ((be[0] & 0x80) != 0) return der_wrap(0x02, zero, be);
    return der_wrap(0x02, be);
}

// Converts a number parameter, which is in native byte order, to minimal big-endian bytes.
// OSSL_PARAM_get_BN allocates the BIGNUM because bn starts as null, so it is freed here. Zero has
// no bytes and is reported as failure, as are a missing parameter and one of the wrong type.
bool big_endian_of(const OSSL_PARAM* p, std::vector<uint8_t>& out) {
    BIGNUM* bn = nullptr;
    if (p == nullptr || OSSL_PARAM_get_BN(p, &bn) != 1 || bn == nullptr) return false;
    out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return !out.empty();
}

// Maps modulus length to symmetric strength in steps, rounding down to the next threshold: 4096
// bits give 128, and 2047 bits give 80. Lengths below 1024 count as 0.
int rsa_security_bits(int bits) {
    if (bits >= 15360) return 256;
    if (bits >= 7680) return 192;
    if (bits >= 3072) return 128;
    if (bits >= 2048) return 112;
    if (bits >= 1024) return 80;
    return 0;
}

void* rsa_key_new(void*) { return new SigKey{SigKeyType::Rsa, {}, {}, {}, 0}; }
void* ed25519_key_new(void*) { return new SigKey{SigKeyType::Ed25519, {}, {}, {}, 0}; }
void sig_key_free(void* k) { delete static_cast<SigKey*>(k); }
// Copies the whole key whatever the selection says. The signer itself is shared and not cloned.
void* sig_key_dup(const void* k, int) { return new SigKey(*static_cast<const SigKey*>(k)); }

// Both halves are tested on their own, so a key pair selection needs a signer and a public key.
// Selection bits for parameters are not looked at: a non-null key answers 1 for them.
int sig_key_has(const void* k, int selection) {
    const auto* key = static_cast<const SigKey*>(k);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->signing_key) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->public_key.empty()) return 0;
    return 1;
}

// Bytes of a private key: wiped when dropped.
struct WipedBytes {
    // Being destroyed with its scope, it also wipes on the early returns of the import functions.
    // It covers the buffer held at that moment; a vector moved out of it is the receiver's
    // concern.
    std::vector<uint8_t> bytes;
    ~WipedBytes() { wipe_bytes(bytes); }
};

// Turns a load failure into a null pointer, so callers have one test for it. The DER is moved into
// the loader.
std::shared_ptr<SigningKey> loaded_signing_key(PrivateKeyDer::Kind kind, std::vector<uint8_t> der) {
    auto loaded = load_private_key(PrivateKeyDer{kind, std::move(der)});
    return loaded ? std::move(*loaded) : nullptr;
}

// Compares public halves even when the private half is selected. For RSA this is a comparison of
// DER bytes, which works because der_unsigned gives each number one minimal encoding.
int sig_key_match(const void* a, const void* b, int selection) {
    const auto* x = static_cast<const SigKey*>(a);
    const auto* y = static_cast<const SigKey*>(b);
    if (x->type != y->type) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && x->public_key != y->public_key) return 0;
    return 1;
}

// Builds the public key first and, if asked and available, the signer. The key object is written
// to after the checks have passed, so a refused import leaves it as it was.
int rsa_import(void* k, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<SigKey*>(k);
    if (key == nullptr || params == nullptr) return 0;
    // Nothing about the key itself was selected, for example parameters only: success without
    // change.
    if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) == 0) return 1;
    std::vector<uint8_t> n;
    std::vector<uint8_t> e;
    if (!big_endian_of(OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N), n) ||
        !big_endian_of(OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E), e))
        return 0;
    std::vector<uint8_t> body = der_unsigned(n);
    std::vector<uint8_t> e_der = der_unsigned(e);
    // RSAPublicKey is a SEQUENCE of n and e. This same DER is what verification later receives as
    // the public key.
    std::vector<uint8_t> der = der_wrap(0x30, body, e_der);
    if (!sig::parse_rsa_public_key(der)) return 0;
    // A private selection without d falls back to a public-only import and still succeeds;
    // sig_key_has then answers 0 for the private half.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 &&
        OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_D) != nullptr) {
        // RSAPrivateKey { 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p }.
        WipedBytes pkcs1{{0x02, 0x01, 0x00}};
        // The order is that of the PKCS#1 structure and must not change, as the fields carry no
        // names in DER. With d present, a missing or zero factor, exponent or coefficient fails
        // the whole import, so a key given as n, e and d alone is refused.
        for (const char* name :
             {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
              OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            WipedBytes value;
            // n and e are read from the same parameters as the public key above, so the two halves
            // agree on them without a later comparison.
            if (!big_endian_of(OSSL_PARAM_locate_const(params, name), value.bytes)) return 0;
            WipedBytes element{der_unsigned(value.bytes)};
            pkcs1.bytes.insert(pkcs1.bytes.end(), element.bytes.begin(), element.bytes.end());
        }
        auto signing_key = loaded_signing_key(PrivateKeyDer::Kind::Pkcs1, der_wrap(0x30, pkcs1.bytes));
        // The loader's result is checked for its algorithm before it is attached to a key of type
        // Rsa.
        if (!signing_key || signing_key->algorithm() != SignatureAlgorithm::RSA) return 0;
        key->signing_key = std::move(signing_key);
    }
    // Counts full bytes below the top one, then the used bits of the top byte. A 256-byte modulus
    // starting with 0x80 gives 8 * 255 + (32 - 24) = 2048; starting with 0x01 it gives 2040 + 1 =
    // 2041. __builtin_clz is undefined for 0, but n[0] is nonzero because big_endian_of drops
    // leading zeros and refuses an empty result.
    key->bits = static_cast<int>(8 * (n.size() - 1)) + (32 - __builtin_clz(static_cast<unsigned>(n[0])));
    key->public_key = std::move(der);
    key->rsa_n = std::move(n);
    key->rsa_e = std::move(e);
    return 1;
}

// The public key is required even when a private one is imported. As in rsa_import, the object is
// changed only after the checks have passed.
int ed25519_import(void* k, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<SigKey*>(k);
    if (key == nullptr || params == nullptr) return 0;
    if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_PRIVATE_KEY)) == 0) return 1;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    std::span<const uint8_t> raw;
    if (p == nullptr || !octets_of(*p, raw) || raw.size() != 32 || !sig::parse_ed25519_public_key(raw))
        return 0;
    // Stays null when the private half is not selected or not supplied; the import then covers the
    // public key alone.
    const OSSL_PARAM* private_param = (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0
                                          ? OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY)
                                          : nullptr;
    if (private_param != nullptr) {
        // PrivateKeyInfo { 0, { id-Ed25519 }, OCTET STRING { OCTET STRING seed } }.
        std::span<const uint8_t> seed;
        // The lengths in the prefix below are fixed for a 32-byte seed, so another size would give
        // malformed DER.
        if (!octets_of(*private_param, seed) || seed.size() != 32) return 0;
        const uint8_t prefix[] = {0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03,
                                  0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
        WipedBytes body{std::vector<uint8_t>(prefix, prefix + sizeof prefix)};
        // The 14 prefix bytes and the seed make 46 bytes of content; the outer SEQUENCE is added
        // by der_wrap.
        body.bytes.insert(body.bytes.end(), seed.begin(), seed.end());
        auto signing_key = loaded_signing_key(PrivateKeyDer::Kind::Pkcs8, der_wrap(0x30, body.bytes));
        if (!signing_key || signing_key->algorithm() != SignatureAlgorithm::ED25519) return 0;
        // The seed must belong to the public key given with it.
        auto spki = signing_key->public_key();
        // A SubjectPublicKeyInfo for Ed25519 ends with the raw key, so its last 32 bytes are
        // compared with the imported ones. The size test must come first, or end() - 32 could
        // point before the start.
        if (!spki || spki->size() < 32 || !std::equal(raw.begin(), raw.end(), spki->end() - 32)) return 0;
        key->signing_key = std::move(signing_key);
    }
    key->public_key.assign(raw.begin(), raw.end());
    key->bits = 256;
    return 1;
}

const OSSL_PARAM kRsaImportTypes[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_D, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_FACTOR1, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_FACTOR2, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_EXPONENT1, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_EXPONENT2, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nullptr, 0),
    OSSL_PARAM_END,
};
// Narrower than the import list because sig_key_export gives out n and e only.
const OSSL_PARAM kRsaExportTypes[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* rsa_import_types(int) { return kRsaImportTypes; }
const OSSL_PARAM* rsa_export_types(int) { return kRsaExportTypes; }

const OSSL_PARAM kEd25519ImportTypes[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kEd25519ExportTypes[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* ed25519_import_types(int) { return kEd25519ImportTypes; }
const OSSL_PARAM* ed25519_export_types(int) { return kEd25519ExportTypes; }

// Hands the public key to the callback as parameters. A selection that includes the private half
// fails as a whole, even if the public half was asked for too; a selection of neither succeeds
// without calling the callback.
int sig_key_export(void* k, int selection, OSSL_CALLBACK* cb, void* arg) {
    auto* key = static_cast<SigKey*>(k);
    if (key == nullptr || key->public_key.empty()) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 1;
    if (key->type == SigKeyType::Ed25519) {
        // These parameters point straight into the key's buffer, so they are valid only during the
        // callback and while the key lives.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key->public_key.data(),
                                              key->public_key.size()),
            OSSL_PARAM_END,
        };
        return cb(params, arg);
    }
    // From here on there is no early return: an allocation or push failure leaves params null,
    // gives ok = 0 and still reaches the frees below, which accept null.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(key->rsa_n.data(), static_cast<int>(key->rsa_n.size()), nullptr);
    BIGNUM* e = BN_bin2bn(key->rsa_e.data(), static_cast<int>(key->rsa_e.size()), nullptr);
    OSSL_PARAM* params = nullptr;
    if (bld != nullptr && n != nullptr && e != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
        params = OSSL_PARAM_BLD_to_param(bld);
    // The callback has to run before the cleanup. The builder refers to n and e until
    // OSSL_PARAM_BLD_to_param copies them into params, and params is freed on the next line.
    int ok = params != nullptr ? cb(params, arg) : 0;
    OSSL_PARAM_free(params);
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

// Fills in whichever of the known parameters the caller placed in the array and ignores the
// others.
int sig_key_get_params(void* k, OSSL_PARAM params[]) {
    auto* key = static_cast<SigKey*>(k);
    if (key == nullptr) return 0;
    bool rsa = key->type == SigKeyType::Rsa;
    int bits = key->bits;
    int security = rsa ? rsa_security_bits(bits) : 128;
    // An RSA signature is as long as the modulus, rounded up to bytes: 2048 bits give 256, 2049
    // give 257. An Ed25519 signature has 64 bytes.
    int max_size = rsa ? (bits + 7) / 8 : 64;
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && !OSSL_PARAM_set_int(p, bits))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
        !OSSL_PARAM_set_int(p, security))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !OSSL_PARAM_set_int(p, max_size))
        return 0;
    if (!rsa && (p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, ""))
        return 0;
    return 1;
}

const OSSL_PARAM kSigKeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* sig_key_gettable_params(void*) { return kSigKeyGettable; }

// Tells libcrypto under which name to fetch the signature algorithm for such a key; it has to
// match a name in kSignatures. For another operation the answer is null.
const char* rsa_operation_name(int operation_id) {
    return operation_id == OSSL_OP_SIGNATURE ? "RSA" : nullptr;
}
const char* ed25519_operation_name(int operation_id) {
    return operation_id == OSSL_OP_SIGNATURE ? "ED25519" : nullptr;
}

// Entries shared by the RSA and Ed25519 tables, which works because both managers store a SigKey.
// The text ends without a comma, so each use adds its own.
#define SIG_KEYMGMT_COMMON                                                          \
    {OSSL_FUNC_KEYMGMT_FREE, ORV_DISPATCH_FN(sig_key_free)},                        \
        {OSSL_FUNC_KEYMGMT_DUP, ORV_DISPATCH_FN(sig_key_dup)},                      \
        {OSSL_FUNC_KEYMGMT_HAS, ORV_DISPATCH_FN(sig_key_has)},                      \
        {OSSL_FUNC_KEYMGMT_MATCH, ORV_DISPATCH_FN(sig_key_match)},                  \
        {OSSL_FUNC_KEYMGMT_EXPORT, ORV_DISPATCH_FN(sig_key_export)},                \
        {OSSL_FUNC_KEYMGMT_GET_PARAMS, ORV_DISPATCH_FN(sig_key_get_params)}, {      \
        OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, ORV_DISPATCH_FN(sig_key_gettable_params) \
    }

const OSSL_DISPATCH kRsaKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(rsa_key_new)},
    {OSSL_FUNC_KEYMGMT_IMPORT, ORV_DISPATCH_FN(rsa_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ORV_DISPATCH_FN(rsa_import_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, ORV_DISPATCH_FN(rsa_export_types)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ORV_DISPATCH_FN(rsa_operation_name)},
    SIG_KEYMGMT_COMMON,
    {0, nullptr},
};

const OSSL_DISPATCH kEd25519Keymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(ed25519_key_new)},
    {OSSL_FUNC_KEYMGMT_IMPORT, ORV_DISPATCH_FN(ed25519_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ORV_DISPATCH_FN(ed25519_import_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, ORV_DISPATCH_FN(ed25519_export_types)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ORV_DISPATCH_FN(ed25519_operation_name)},
    SIG_KEYMGMT_COMMON,
    {0, nullptr},
};

#undef SIG_KEYMGMT_COMMON

// ---- signature contexts

enum class SigAlg : uint8_t { Rsa, Ecdsa, Ed25519 };

// PSS salt lengths libcrypto may name instead of a number.
constexpr int kSaltDigest = -1;
// It can equal neither kSaltDigest nor a digest length, so the salt comparisons in record_for and
// signing_scheme fail for it without a special case.
constexpr int kSaltOther = -100;  // "auto", "max" and the like: not a record's

// State of one signing or verifying operation. An init call takes the key and resets digest and
// padding, parameters may refine them, updates feed either the stream (verification) or the
// message (signing), and the final step looks up the record or scheme from what has been gathered.
struct SigCtx {
    SigAlg alg;
    std::vector<uint8_t> public_key;  // RSAPublicKey, EC point or raw Ed25519 key
    // Written by ec_public_point for ECDSA and left at 0 for the other algorithms.
    int curve_id = 0;
    // Null means no digest: required for Ed25519, refused by restart_stream for RSA and ECDSA.
    const digest::DigestAlgorithm* md = nullptr;
    std::optional<digest::DigestStream> stream;
    // True only in an RSA context, since sig_set_ctx_params refuses the padding parameter for the
    // others.
    bool pss = false;
    int salt = kSaltDigest;
    // Null means that no MGF1 digest was named; it is then taken to be the message digest.
    const digest::DigestAlgorithm* mgf1 = nullptr;
    // Signing: the key's signer source, the message so far and the largest signature.
    const SigningKey* signing_key = nullptr;
    // Signing keeps the bytes themselves because Signer::sign takes the message and not a digest,
    // so memory grows with the input.
    std::vector<uint8_t> message;
    std::size_t max_signature_len = 0;
};

void* rsa_sig_newctx(void*, const char*) { return new SigCtx{SigAlg::Rsa}; }
void* ecdsa_sig_newctx(void*, const char*) { return new SigCtx{SigAlg::Ecdsa}; }
void* ed25519_sig_newctx(void*, const char*) { return new SigCtx{SigAlg::Ed25519}; }
void sig_freectx(void* c) { delete static_cast<SigCtx*>(c); }

// Copies an operation in progress, so that both contexts can go on separately. A field added to
// SigCtx must be added here as well, or the duplicate silently gets its default.
void* sig_dupctx(void* c) {
    const auto* ctx = static_cast<const SigCtx*>(c);
    std::unique_ptr<SigCtx> copy(new SigCtx{ctx->alg});
    copy->public_key = ctx->public_key;
    copy->curve_id = ctx->curve_id;
    copy->md = ctx->md;
    // duplicate() carries over what has been hashed so far; a context without a stream gives a
    // copy without one.
    if (ctx->stream) copy->stream.emplace(ctx->stream->duplicate());
    copy->pss = ctx->pss;
    copy->salt = ctx->salt;
    copy->mgf1 = ctx->mgf1;
    // The pointer is borrowed from the key data, as in the source context. The key has to outlive
    // both.
    copy->signing_key = ctx->signing_key;
    copy->message = ctx->message;
    copy->max_signature_len = ctx->max_signature_len;
    return copy.release();
}

// A digest of ours by name; an empty name is no digest. False for a name we do not serve.
bool digest_named(const char* name, const digest::DigestAlgorithm*& out) {
    if (name == nullptr || name[0] == '\0') {
        out = nullptr;
        return true;
    }
    // On an unknown name the output is already null when false is returned, so no earlier digest
    // remains selected.
    out = digest_by_name(name);
    return out != nullptr;
}

// Drops hashed input and starts afresh for the current digest. An Ed25519 context has no stream
// and passes only if no digest is named. Signing calls this too: the stream gets no input there,
// but an unsuitable digest is refused at init and not at the end.
bool restart_stream(SigCtx& ctx) {
    ctx.stream.reset();
    if (ctx.alg == SigAlg::Ed25519) return ctx.md == nullptr;
    // Only the digests of the records: SHA-1 and SHA-224 are refused here already.
    if (ctx.md == nullptr ||
        (ctx.md->id != digest::DigestAlgorithmId::SHA256 && ctx.md->id != digest::DigestAlgorithmId::SHA384 &&
         ctx.md->id != digest::DigestAlgorithmId::SHA512))
        return false;
    auto stream = digest::DigestStream::create(*ctx.md);
    if (!stream) return false;
    ctx.stream.emplace(std::move(*stream));
    return true;
}

// Applies the parameters in a fixed sequence and stops at the first bad one, so those handled
// earlier stay in force after a failure. Absent parameters keep their present value, and a null
// array is a success.
int sig_set_ctx_params(void* c, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    const OSSL_PARAM* p = nullptr;
    // A digest restarts the stream, so naming one after an update discards the input hashed until
    // then.
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr) {
        const char* name = nullptr;
        if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !digest_named(name, ctx->md) ||
            !restart_stream(*ctx))
            return 0;
    }
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr) {
        if (ctx->alg != SigAlg::Rsa) return 0;
        int mode = 0;
        const char* text = nullptr;
        // libcrypto may pass the padding as text or as an integer; both end up as an RSA_* padding
        // number. Text other than "pkcs1" or "pss" leaves mode at 0, which the range check below
        // refuses.
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &text) &&
            text != nullptr) {
            if (same_name(text, "pkcs1")) {
                mode = RSA_PKCS1_PADDING;
            } else if (same_name(text, "pss")) {
                mode = RSA_PKCS1_PSS_PADDING;
            }
        } else if (!OSSL_PARAM_get_int(p, &mode)) {
            return 0;
        }
        if (mode != RSA_PKCS1_PADDING && mode != RSA_PKCS1_PSS_PADDING) return 0;
        ctx->pss = mode == RSA_PKCS1_PSS_PADDING;
    }
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) != nullptr) {
        if (ctx->alg != SigAlg::Rsa) return 0;
        int salt = 0;
        const char* text = nullptr;
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &text) &&
            text != nullptr) {
            std::string_view t = text;
            if (same_name(t, "digest")) {
                salt = kSaltDigest;
            } else if (!t.empty() &&
                       std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                       t.size() < 6) {
                salt = std::atoi(text);
            } else {
                salt = kSaltOther;
            }
        } else if (!OSSL_PARAM_get_int(p, &salt)) {
            return 0;
        }
        // Integers below -1 are OpenSSL's other symbolic lengths, such as -2 for
        // RSA_PSS_SALTLEN_AUTO, and are folded into kSaltOther. They are not an error here; the
        // operation fails later, when no record or scheme matches.
        ctx->salt = salt < kSaltDigest ? kSaltOther : salt;
    }
    if ((p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) != nullptr) {
        if (ctx->alg != SigAlg::Rsa) return 0;
        const char* name = nullptr;
        // An empty name clears the MGF1 digest, which counts as equal to the message digest.
        if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || !digest_named(name, ctx->mgf1)) return 0;
    }
    return 1;
}

const OSSL_PARAM kRsaSigSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kDigestOnlySettable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kNothingSettable[] = {OSSL_PARAM_END};
const OSSL_PARAM* rsa_sig_settable(void*, void*) { return kRsaSigSettable; }
const OSSL_PARAM* ecdsa_sig_settable(void*, void*) { return kDigestOnlySettable; }
const OSSL_PARAM* ed25519_sig_settable(void*, void*) { return kNothingSettable; }

// Copies the key's public half into the context; false for a key of another type.
bool take_key(SigCtx& ctx, void* keydata) {
    if (keydata == nullptr) return false;
    // Handled before the cast below, since the key data of an ECDSA context is read through
    // ec_public_point and is not a SigKey.
    if (ctx.alg == SigAlg::Ecdsa) {
        std::span<const uint8_t> point;
        if (!ec_public_point(keydata, ctx.curve_id, point)) return false;
        ctx.public_key.assign(point.begin(), point.end());
        return true;
    }
    const auto* key = static_cast<const SigKey*>(keydata);
    SigKeyType wanted = ctx.alg == SigAlg::Rsa ? SigKeyType::Rsa : SigKeyType::Ed25519;
    if (key->type != wanted || key->public_key.empty()) return false;
    ctx.public_key = key->public_key;
    return true;
}

// Takes the key, then sets padding and salt back to their defaults so that a reused context keeps
// nothing of its last run, and applies the caller's parameters last so that they win. RSA and
// ECDSA need the digest name in this very call: without one, restart_stream fails before the
// parameters are read.
int sig_digest_verify_init(void* c, const char* mdname, void* keydata, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || !take_key(*ctx, keydata)) return 0;
    ctx->pss = false;
    ctx->salt = kSaltDigest;
    ctx->mgf1 = nullptr;
    if (!digest_named(mdname, ctx->md) || !restart_stream(*ctx)) return 0;
    return sig_set_ctx_params(ctx, params);
}

// Needs the stream made at init, so it fails for Ed25519 and after a final call.
int sig_digest_verify_update(void* c, const unsigned char* data, size_t len) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || !ctx->stream) return 0;
    ctx->stream->update({data, len});
    return 1;
}

// Links libcrypto's curve number to the key identifier used by the records. An empty span means an
// unsupported curve and makes record_for and ec_signing_key_from give up.
std::span<const uint8_t> ec_key_identifier(int curve_id) {
    switch (curve_id) {
        case 415:
            return verify::alg_id::ECDSA_P256;
        case 715:
            return verify::alg_id::ECDSA_P384;
        case 716:
            return verify::alg_id::ECDSA_P521;
        default:
            return {};
    }
}

// The record for the context's key, digest and padding, or null.
const verify::AlgorithmRecord* record_for(const SigCtx& ctx) {
    std::span<const uint8_t> key_id = ctx.alg == SigAlg::Rsa       ? verify::alg_id::RSA_ENCRYPTION
                                      : ctx.alg == SigAlg::Ed25519 ? verify::alg_id::ED25519
                                                                   : ec_key_identifier(ctx.curve_id);
    if (key_id.empty()) return nullptr;
    if (ctx.pss) {
        // PSS only with salt = digest length and MGF1 over the same digest.
        if (ctx.md == nullptr) return nullptr;
        // With SHA-256 the salt must be 32 or kSaltDigest. Any other value, kSaltOther included,
        // finds no record.
        if (ctx.salt != kSaltDigest && ctx.salt != static_cast<int>(ctx.md->output_len)) return nullptr;
        if (ctx.mgf1 != nullptr && ctx.mgf1->id != ctx.md->id) return nullptr;
    }
    for (const verify::AlgorithmRecord* record : verify::all) {
        // The key identifier is compared first. For ECDSA it includes the curve, so a record must
        // fit both curve and digest.
        if (!std::ranges::equal(record->public_key_alg_id(), key_id)) continue;
        const sig::VerificationAlgorithm& v = record->verification_alg();
        // The concrete type of the algorithm decides what else has to agree: the digest for ECDSA,
        // digest and padding for RSA. An algorithm of neither type is accepted only without a
        // digest, which is the Ed25519 case.
        if (const auto* ecdsa = dynamic_cast<const sig::EcdsaVerificationAlgorithm*>(&v)) {
            if (ctx.md != nullptr && ecdsa->digest().id == ctx.md->id) return record;
        } else if (const auto* rsa = dynamic_cast<const sig::RsaVerificationParameters*>(&v)) {
            if (ctx.md != nullptr && rsa->digest().id == ctx.md->id &&
                (rsa->padding() == sig::RsaPadding::Pss) == ctx.pss)
                return record;
        } else if (ctx.md == nullptr) {
            return record;
        }
    }
    return nullptr;
}

// Finishes the hash, then checks the signature against the digest with the selected record.
// Finishing consumes the stream whatever the outcome, so a second final or a further update fails
// until a new init. A missing record and a bad signature both return 0.
int sig_digest_verify_final(void* c, const unsigned char* signature, size_t signature_len) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || !ctx->stream) return 0;
    digest::DigestOutput out = std::move(*ctx->stream).finish();
    ctx->stream.reset();
    const verify::AlgorithmRecord* record = record_for(*ctx);
    if (record == nullptr) return 0;
    return record->verification_alg().verify_digest_sig(ctx->public_key, out, {signature, signature_len}) ? 1
                                                                                                          : 0;
}

// Ed25519 verifies the whole message at once.
int sig_digest_verify(void* c, const unsigned char* signature, size_t signature_len, const unsigned char* tbs,
                      size_t tbs_len) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || ctx->alg != SigAlg::Ed25519) return 0;
    const verify::AlgorithmRecord* record = record_for(*ctx);
    if (record == nullptr) return 0;
    // Uses the message-level entry of the record, since there is no digest to pass on.
    return record->verify_signature(ctx->public_key, {tbs, tbs_len}, {signature, signature_len}) ? 1 : 0;
}

// ---- signing

// The largest DER ECDSA signature of each curve.
std::size_t max_ecdsa_der_len(int curve_id) {
    // For P-256, r and s take at most 32 bytes plus a sign byte and 2 header bytes each: 2 * 35 +
    // 2 = 72. P-384 gives 2 * 51 + 2 = 104. For P-521 the top byte of the 66 holds one bit, so no
    // sign byte is needed: 2 * 68 = 136, which exceeds 127 and takes a 3-byte header, hence 139.
    switch (curve_id) {
        case 415:
            return 72;
        case 715:
            return 104;
        case 716:
            return 139;
        default:
            return 0;
    }
}

// Borrows the signer from the key data, so the key has to stay alive until the signature is made.
// As in sig_digest_verify_init, defaults come before the digest and the caller's parameters come
// last.
int sig_digest_sign_init(void* c, const char* mdname, void* keydata, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || keydata == nullptr) return 0;
    // A context may be reused: the signer and the collected bytes of an earlier run must not enter
    // the new signature.
    ctx->signing_key = nullptr;
    ctx->message.clear();
    if (ctx->alg == SigAlg::Ecdsa) {
        std::span<const uint8_t> point;
        ctx->signing_key = ec_signing_key(keydata);
        // Called for curve_id, which gives the size limit below; the point itself is not needed
        // for signing.
        if (ctx->signing_key == nullptr || !ec_public_point(keydata, ctx->curve_id, point)) return 0;
        ctx->max_signature_len = max_ecdsa_der_len(ctx->curve_id);
    } else {
        const auto* key = static_cast<const SigKey*>(keydata);
        SigKeyType wanted = ctx->alg == SigAlg::Rsa ? SigKeyType::Rsa : SigKeyType::Ed25519;
        if (key->type != wanted || !key->signing_key) return 0;
        ctx->signing_key = key->signing_key.get();
        // Upper limit used to answer a size query: the modulus length in bytes for RSA, 2048 bits
        // giving 256, and 64 for Ed25519.
        ctx->max_signature_len = ctx->alg == SigAlg::Rsa ? static_cast<std::size_t>(key->bits + 7) / 8 : 64;
    }
    ctx->pss = false;
    ctx->salt = kSaltDigest;
    ctx->mgf1 = nullptr;
    if (!digest_named(mdname, ctx->md) || !restart_stream(*ctx)) return 0;
    return sig_set_ctx_params(ctx, params);
}

// Collects the message in place of hashing it; sig_digest_sign_final passes it on in one piece.
int sig_digest_sign_update(void* c, const unsigned char* data, size_t len) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || ctx->signing_key == nullptr) return 0;
    ctx->message.insert(ctx->message.end(), data, data + len);
    return 1;
}

// The scheme that key type, digest and padding name; 0 when none does.
SignatureScheme signing_scheme(const SigCtx& ctx) {
    if (ctx.alg == SigAlg::Ed25519) return ctx.md == nullptr ? scheme::ED25519 : 0;
    if (ctx.md == nullptr) return 0;
    using digest::DigestAlgorithmId;
    const DigestAlgorithmId id = ctx.md->id;
    // The digest alone picks the ECDSA scheme and curve_id is not consulted. Whether the key can
    // serve that scheme is decided by choose_scheme in sign_into.
    if (ctx.alg == SigAlg::Ecdsa) {
        if (id == DigestAlgorithmId::SHA256) return scheme::ECDSA_NISTP256_SHA256;
        if (id == DigestAlgorithmId::SHA384) return scheme::ECDSA_NISTP384_SHA384;
        if (id == DigestAlgorithmId::SHA512) return scheme::ECDSA_NISTP521_SHA512;
        return 0;
    }
    if (ctx.pss) {
        // The same salt and MGF1 conditions as in record_for. The two must change together, or
        // signatures could be made that this provider would not verify.
        if (ctx.salt != kSaltDigest && ctx.salt != static_cast<int>(ctx.md->output_len)) return 0;
        if (ctx.mgf1 != nullptr && ctx.mgf1->id != id) return 0;
        if (id == DigestAlgorithmId::SHA256) return scheme::RSA_PSS_SHA256;
        if (id == DigestAlgorithmId::SHA384) return scheme::RSA_PSS_SHA384;
        if (id == DigestAlgorithmId::SHA512) return scheme::RSA_PSS_SHA512;
        return 0;
    }
    if (id == DigestAlgorithmId::SHA256) return scheme::RSA_PKCS1_SHA256;
    if (id == DigestAlgorithmId::SHA384) return scheme::RSA_PKCS1_SHA384;
    if (id == DigestAlgorithmId::SHA512) return scheme::RSA_PKCS1_SHA512;
    return 0;
}

// Signs `message` with the signer of the context's scheme into `out` of room `room`; a null `out`
// asks for the largest signature length.
int sign_into(const SigCtx& ctx, std::span<const uint8_t> message, unsigned char* out, size_t* out_len,
              size_t room) {
    if (ctx.signing_key == nullptr) return 0;
    // A size query signs nothing and leaves the message alone, so the caller can allocate and call
    // again. The scheme is not checked yet, and a combination without one fails only in the second
    // call.
    if (out == nullptr) {
        *out_len = ctx.max_signature_len;
        return 1;
    }
    const SignatureScheme wanted = signing_scheme(ctx);
    if (wanted == 0) return 0;
    // Offers exactly one scheme, so the key either supplies a signer for it or the call fails; it
    // cannot switch to another.
    std::unique_ptr<Signer> signer = ctx.signing_key->choose_scheme(std::span(&wanted, 1));
    if (!signer) return 0;
    auto signature = signer->sign(message);
    // The size is checked before the copy. It may be below the maximum reported earlier, as the
    // length of a DER ECDSA signature varies, so *out_len is set to the actual size.
    if (!signature || signature->size() > room) return 0;
    std::memcpy(out, signature->data(), signature->size());
    *out_len = signature->size();
    return 1;
}

// Does not clear the message, which lets the size query and the signing call both come through
// here.
int sig_digest_sign_final(void* c, unsigned char* signature, size_t* signature_len, size_t room) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr) return 0;
    return sign_into(*ctx, ctx->message, signature, signature_len, room);
}

// Ed25519 signs the whole message at once.
int sig_digest_sign(void* c, unsigned char* signature, size_t* signature_len, size_t room,
                    const unsigned char* tbs, size_t tbs_len) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx == nullptr || ctx->alg != SigAlg::Ed25519) return 0;
    return sign_into(*ctx, {tbs, tbs_len}, signature, signature_len, room);
}

// Succeeds without filling in anything, in keeping with the empty list of gettable parameters.
int sig_get_ctx_params(void*, OSSL_PARAM[]) { return 1; }
const OSSL_PARAM kNothingGettable[] = {OSSL_PARAM_END};
const OSSL_PARAM* sig_gettable_ctx_params(void*, void*) { return kNothingGettable; }

// Entries common to the three signature tables. Both init functions belong here, as they branch on
// the algorithm stored by newctx. Like SIG_KEYMGMT_COMMON, it leaves the trailing comma to its
// user.
#define SIG_COMMON                                                                         \
    {OSSL_FUNC_SIGNATURE_FREECTX, ORV_DISPATCH_FN(sig_freectx)},                           \
        {OSSL_FUNC_SIGNATURE_DUPCTX, ORV_DISPATCH_FN(sig_dupctx)},                         \
        {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, ORV_DISPATCH_FN(sig_digest_verify_init)}, \
        {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, ORV_DISPATCH_FN(sig_digest_sign_init)},     \
        {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, ORV_DISPATCH_FN(sig_set_ctx_params)},         \
        {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, ORV_DISPATCH_FN(sig_get_ctx_params)}, {       \
        OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(sig_gettable_ctx_params)  \
    }

// RSA and ECDSA hash the message as it comes.
#define SIG_STREAMED                                                                             \
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, ORV_DISPATCH_FN(sig_digest_sign_update)},           \
        {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, ORV_DISPATCH_FN(sig_digest_sign_final)},         \
        {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, ORV_DISPATCH_FN(sig_digest_verify_update)}, { \
        OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, ORV_DISPATCH_FN(sig_digest_verify_final)        \
    }

const OSSL_DISPATCH kRsaSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, ORV_DISPATCH_FN(rsa_sig_newctx)},
    SIG_STREAMED,
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(rsa_sig_settable)},
    SIG_COMMON,
    {0, nullptr},
};

const OSSL_DISPATCH kEcdsaSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, ORV_DISPATCH_FN(ecdsa_sig_newctx)},
    SIG_STREAMED,
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(ecdsa_sig_settable)},
    SIG_COMMON,
    {0, nullptr},
};

// Has no update or final entries: the message must come in a single EVP_DigestSign or
// EVP_DigestVerify call.
const OSSL_DISPATCH kEd25519Signature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, ORV_DISPATCH_FN(ed25519_sig_newctx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, ORV_DISPATCH_FN(sig_digest_sign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, ORV_DISPATCH_FN(sig_digest_verify)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(ed25519_sig_settable)},
    SIG_COMMON,
    {0, nullptr},
};

#undef SIG_STREAMED
#undef SIG_COMMON

// "RSA-PSS" exists only so that libssl 3.0 enables the rsa_pss_rsae schemes for RSA keys: it
// checks each scheme by making a key context of the scheme's key type, RSA-PSS for all PSS schemes.
// It holds no key: every import fails, so an id-RSASSA-PSS key (a certificate's, or a private key)
// is refused.
void* rsa_pss_key_new(void*) { return new SigKey{SigKeyType::Rsa, {}, {}, {}, 0}; }
int rsa_pss_has(const void*, int) { return 0; }
int rsa_pss_import(void*, int, const OSSL_PARAM[]) { return 0; }

// Shares sig_key_free, which is right because rsa_pss_key_new allocates a SigKey. The listed
// import types are those of RSA although rsa_pss_import refuses them.
const OSSL_DISPATCH kRsaPssKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(rsa_pss_key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, ORV_DISPATCH_FN(sig_key_free)},
    {OSSL_FUNC_KEYMGMT_HAS, ORV_DISPATCH_FN(rsa_pss_has)},
    {OSSL_FUNC_KEYMGMT_IMPORT, ORV_DISPATCH_FN(rsa_pss_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ORV_DISPATCH_FN(rsa_import_types)},
    {0, nullptr},
};

// Names separated by colons are aliases of one algorithm. The object identifier among them lets
// libcrypto find the manager from the algorithm field of a certificate's key.
const OSSL_ALGORITHM kSignatureKeymgmts[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProperties, kRsaKeymgmt, nullptr},
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", kProperties, kRsaPssKeymgmt, nullptr},
    {"ED25519:1.3.101.112", kProperties, kEd25519Keymgmt, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ECDSA has no key manager in the table above; its contexts get their keys through ec_public_point
// and ec_signing_key. PSS has no entry of its own, being a padding mode of "RSA".
const OSSL_ALGORITHM kSignatures[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProperties, kRsaSignature, nullptr},
    {"ECDSA", kProperties, kEcdsaSignature, nullptr},
    {"ED25519:1.3.101.112", kProperties, kEd25519Signature, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The contents of a DER AlgorithmIdentifier SEQUENCE as libcrypto re-encodes it.
std::vector<uint8_t> algorithm_identifier_contents(const X509_ALGOR* alg) {
    // Starting from null makes i2d_X509_ALGOR allocate the buffer, which `held` then frees on each
    // way out. A null input or an encoding failure gives a length below zero and so an empty
    // result.
    unsigned char* der = nullptr;
    int len = alg == nullptr ? -1 : i2d_X509_ALGOR(alg, &der);
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> held(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    std::vector<uint8_t> out;
    if (len > 2 && der[0] == 0x30) {
        // Skips tag and length. The short form takes 2 bytes, so 30 0d leaves 13 bytes of content.
        // In the long form the low seven bits count extra length bytes: 30 81 xx makes a header of
        // 3.
        std::size_t header = 2;
        if ((der[1] & 0x80) != 0) header += der[1] & 0x7f;
        if (header < static_cast<std::size_t>(len)) out.assign(der + header, der + len);
    }
    return out;
}

}  // namespace

const OSSL_ALGORITHM* signature_algorithms() { return kSignatures; }
// Rebuilds an EC private key as SEC1 DER and loads it. The result is null for an unsupported
// curve, a zero or oversized scalar, a load failure, or a key whose scheme does not belong to the
// curve.
std::shared_ptr<SigningKey> ec_signing_key_from(const OSSL_PARAM& private_scalar, int curve_id,
                                                std::span<const uint8_t> point) {
    std::span<const uint8_t> key_id = ec_key_identifier(curve_id);
    // Field size in bytes: 521 bits round up to 66. The fallback of 32 also catches unknown
    // curves, but those are turned away next through their empty key identifier.
    const std::size_t scalar_len = curve_id == 716 ? 66 : curve_id == 715 ? 48 : 32;
    WipedBytes scalar;
    // The size test protects subspan(9) below: the identifier must be longer than the 9 bytes that
    // are cut off there.
    if (key_id.size() <= 9 || !big_endian_of(&private_scalar, scalar.bytes) ||
        scalar.bytes.size() > scalar_len)
        return nullptr;
    // ECPrivateKey { 1, OCTET STRING scalar, [0] named curve, [1] BIT STRING point }.
    WipedBytes padded{std::vector<uint8_t>(scalar_len - scalar.bytes.size(), 0)};
    padded.bytes.insert(padded.bytes.end(), scalar.bytes.begin(), scalar.bytes.end());
    const uint8_t version[] = {0x02, 0x01, 0x01};
    const uint8_t no_unused_bits[] = {0x00};
    WipedBytes body{std::vector<uint8_t>(version, version + sizeof version)};
    WipedBytes octets{der_wrap(0x04, padded.bytes)};
    // The first 9 bytes of the identifier are the encoded id-ecPublicKey, 2 of header and 7 of
    // content. What follows is the curve's own identifier, still with its tag and length, as the
    // [0] field needs it.
    std::vector<uint8_t> curve = der_wrap(0xa0, key_id.subspan(9));
    // A BIT STRING begins with the number of unused bits in its last byte, which is 0 for whole
    // bytes.
    std::vector<uint8_t> bits = der_wrap(0x03, no_unused_bits, point);
    std::vector<uint8_t> public_part = der_wrap(0xa1, bits);
    body.bytes.insert(body.bytes.end(), octets.bytes.begin(), octets.bytes.end());
    body.bytes.insert(body.bytes.end(), curve.begin(), curve.end());
    body.bytes.insert(body.bytes.end(), public_part.begin(), public_part.end());
    auto signing_key = loaded_signing_key(PrivateKeyDer::Kind::Sec1, der_wrap(0x30, body.bytes));
    // Casting a null pointer gives null, so this one test below covers a failed load as well as a
    // key of another kind.
    const auto* ecdsa = dynamic_cast<const EcdsaSigningKey*>(signing_key.get());
    const SignatureScheme expected = curve_id == 415   ? scheme::ECDSA_NISTP256_SHA256
                                     : curve_id == 715 ? scheme::ECDSA_NISTP384_SHA384
                                                       : scheme::ECDSA_NISTP521_SHA512;
    if (ecdsa == nullptr || ecdsa->scheme() != expected) return nullptr;
    return signing_key;
}

const OSSL_ALGORITHM* signature_keymgmt_algorithms() { return kSignatureKeymgmts; }

// Checks no signature. It asks whether a record exists for the issuer's key algorithm together
// with the certificate's signature algorithm. The structures read from both certificates are
// borrowed and must not be freed. An identifier that cannot be encoded counts as no record.
bool certificate_signature_is_record(const x509_st* certificate, const x509_st* issuer) {
    if (certificate == nullptr || issuer == nullptr) return false;
    X509_PUBKEY* issuer_key = X509_get_X509_PUBKEY(issuer);
    X509_ALGOR* key_alg = nullptr;
    if (issuer_key == nullptr || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &key_alg, issuer_key) != 1)
        return false;
    const X509_ALGOR* signature_alg = nullptr;
    X509_get0_signature(nullptr, &signature_alg, certificate);
    std::vector<uint8_t> key_id = algorithm_identifier_contents(key_alg);
    std::vector<uint8_t> signature_id = algorithm_identifier_contents(signature_alg);
    return !key_id.empty() && !signature_id.empty() && verify::find_record(key_id, signature_id) != nullptr;
}

namespace {

// Can turn a good verdict into a failure but not the reverse: a preverify_ok other than 1 is
// returned as it came, with the error already recorded in the store context.
int check_certificate_signature(int preverify_ok, x509_store_ctx_st* ctx) {
    if (preverify_ok != 1 || ctx == nullptr) return preverify_ok;
    X509* certificate = X509_STORE_CTX_get_current_cert(ctx);
    X509* issuer = X509_STORE_CTX_get0_current_issuer(ctx);
    // A trust anchor's own signature (issuer is the certificate itself, or none) is not checked.
    if (certificate == nullptr || issuer == nullptr || issuer == certificate) return 1;
    if (certificate_signature_is_record(certificate, issuer)) return 1;
    // Sets the reason along with the 0, so that the caller of the chain verification sees a
    // signature failure and not the status left from before.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    return 0;
}

// Must differ from 0 and 1, the verdicts OpenSSL hands in and check_certificate_signature returns,
// so that memory exhaustion can be told apart from them.
constexpr int kVerifyOutOfMemory = -1;

}  // namespace

// Entry point for OpenSSL, which is C code, so no C++ exception may pass through it; the check
// allocates vectors and could throw. That is why it runs inside c_callback.
int certificate_verify_callback(int preverify_ok, x509_store_ctx_st* ctx) {
    const int verdict =
        orv_kestro_types::c_callback<&check_certificate_signature, kVerifyOutOfMemory>(preverify_ok, ctx);
    if (verdict != kVerifyOutOfMemory) return verdict;
    // The marker must not leave this function: OpenSSL takes a nonzero return as permission to go
    // on. It becomes 0 with an out-of-memory error, so verification stops.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
}

}  // namespace orv_lc_rs::tls_provider::ossl
