// Internal RSA interface: the key record, key checks, paddings, the public and private operations,
// key generation, the DER encodings and the PSS parameter record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"
#include "internal/ex_data.hpp"
#include "internal/thread.hpp"
#include "orv_lc/bytestring.h"
#include "orv_lc/digest.h"
#include "orv_lc/evp.h"
#include "orv_lc/rsa.h"

namespace orv_lc {

// Library-4 reasons.
namespace rsa_reason {
// Declares what the RSA code shares: error reasons, the key record with its lazily filled caches,
// and the functions layered on it. Raw public and private operations sit at the bottom, paddings
// wrap them, and the sign, verify, encrypt and decrypt calls combine both. Private operations
// depend on the caches that rsa_precompute_private fills under the key's lock, and on blinding
// pairs that are converted before the exponentiation and undone after it. The DER, PSS parameter,
// codec and key-operation declarations connect the same record to the generic key interface.
inline constexpr int kBadEncoding = 100;
inline constexpr int kBadE = 101;
inline constexpr int kBadFixedHeaderDecrypt = 102;  // also: malformed PSS parameter field
inline constexpr int kBadPadLength = 103;
inline constexpr int kBadRsaParameters = 104;
inline constexpr int kBadSignature = 105;
inline constexpr int kBadVersion = 106;
inline constexpr int kBlockTypeIsNotOne = 107;
inline constexpr int kDataTooLarge = 112;  // input length differs from the modulus length
inline constexpr int kDataTooLargeForModulus = 115;
inline constexpr int kDataTooLongForKeySize = 114;
// The number is in the name because kDataTooLarge already stands for 112; the two report different
// conditions, so code that compares reasons must pick the right one.
inline constexpr int kDataTooLarge113 = 113;  // message longer than the output capacity
inline constexpr int kDataTooSmall = 116;
inline constexpr int kDigestTooBigForRsaKey = 118;
// The list is not in numeric order, so a new reason has to be checked against the whole block for
// a value already taken.
inline constexpr int kDmp1NotCongruent = 111;
inline constexpr int kDTooSmall = 119;
inline constexpr int kEmptyPublicKey = 120;
inline constexpr int kEncodeError = 121;
inline constexpr int kFirstOctetInvalid = 122;
inline constexpr int kInconsistentSetOfCrtValues = 124;
inline constexpr int kInvalidMessageLength = 125;
inline constexpr int kKeySizeTooSmall = 126;
inline constexpr int kLastOctetInvalid = 127;
inline constexpr int kModulusTooLarge = 128;
inline constexpr int kNoPublicExponent = 130;
inline constexpr int kNullBeforeBlockMissing = 131;
inline constexpr int kNNotEqualPQ = 132;
inline constexpr int kOaepDecodingError = 133;
inline constexpr int kOutputBufferTooSmall = 135;
inline constexpr int kPaddingCheckFailed = 136;
inline constexpr int kPkcsDecodingError = 137;
inline constexpr int kSltLenCheckFailed = 138;
inline constexpr int kSltLenRecoveryFailed = 139;
inline constexpr int kTooManyIterations = 141;
inline constexpr int kUnknownAlgorithmType = 142;
inline constexpr int kUnknownPaddingType = 143;
inline constexpr int kValueMissing = 144;
inline constexpr int kPublicKeyValidationFailed = 146;
inline constexpr int kMismatchedSignature = 248;
inline constexpr int kInvalidPssSaltLen = 501;
inline constexpr int kInvalidPssTrailer = 502;
}  // namespace rsa_reason

// A value that is public by design (a validated input, a check's verdict), made readable for the
// constant-time test before the code branches on it.
inline int constant_time_declassify_int(int v) {
  // The mark is put on this by-value copy, not on the caller's variable, so the caller must branch
  // on the returned value.
  bn_declassify(&v, sizeof(v));
  return v;
}
// Same rule as for the int form: only the returned copy is public, and the argument keeps its
// secret mark.
inline size_t constant_time_declassify_size(size_t v) {
  bn_declassify(&v, sizeof(v));
  return v;
}

// The bit length of a secret number, taken in constant time and made public (the sizes of a key's
// numbers are public).
inline unsigned rsa_public_bits(const BN_VALUE* v) {
  // The order matters: the length is computed while the number still counts as secret, and only
  // the finished bit count is released, never the number itself.
  unsigned bits = bn_num_bits_consttime(v);
  bn_declassify(&bits, sizeof(bits));
  return bits;
}

// The names are qualified from the global namespace, so the macro also expands correctly in code
// outside orv_lc, such as extern "C" functions.
#define RSA_PUT_ERROR(reason) ORV_LC_PUT_ERROR(::orv_lc::err_lib::kRsa, (reason))

// One blinding pair of the pool.
struct RSA_BLINDING {
  // Multiplying the input by A^e makes the private operation yield the true result times A, which
  // A^-1 removes. With n = 33, e = 3, d = 7 and A = 2, input 5 becomes 5 * 8 = 7 mod 33, then 7^7
  // = 28, and 28 * 17 = 14, which is 5^7 mod 33. The factor R cancels in a Montgomery
  // multiplication.
  BN_VALUE* blind;    // A^e R mod n (Montgomery form)
  BN_VALUE* unblind;  // A^-1 R mod n (Montgomery form)
  uint32_t counter;   // uses since the last regeneration; 31 forces one on the next use
};

// The key record, shared by reference count. The numbers at the top are the key itself, and the
// cached values below are derived from them, so changing a number after the caches are filled
// would leave the two out of step.
struct RSA {
  const RSA_KEY_METHOD* method;
  BN_VALUE* n;
  BN_VALUE* e;
  BN_VALUE* d;
  BN_VALUE* p;
  BN_VALUE* q;
  // The CRT values: d mod p-1, d mod q-1 and the inverse of q mod p. For p = 11, q = 3 and d = 7
  // they are 7, 1 and 4. Input 5 then gives m1 = 3 and m2 = 2, and 2 + 3 * (4 * (3 - 2) mod 11) =
  // 14, the same as 5^7 mod 33.
  BN_VALUE* dmp1;
  BN_VALUE* dmq1;
  BN_VALUE* iqmp;
  RSA_PSS_PARAMS* pss_params;
  CRYPTO_EX_DATA ex_data;
  // Owners are counted through rsa_key_up_ref and rsa_key_release, so code that stores a further
  // pointer to the key needs its own reference.
  RefCount references;
  int32_t flags;
  // Guards the first fill of the caches; a thread must not read them before that fill is known to
  // be complete.
  RwLock lock;
  // Caches, filled on first use under `lock` and read-only afterwards.
  BN_MONT_PARAMS* mont_n;
  // One context per prime, because the CRT path exponentiates modulo p and modulo q separately;
  // mont_n serves work modulo the whole modulus.
  BN_MONT_PARAMS* mont_p;
  BN_MONT_PARAMS* mont_q;
  // Padding changes the width of an exponent and not its value, so these copies stand for the same
  // d, dmp1 and dmq1 as above.
  BN_VALUE* d_padded;
  BN_VALUE* dmp1_padded;
  BN_VALUE* dmq1_padded;
  // With one factor in Montgomery form, a single Montgomery multiplication by the difference of
  // the two halves gives a plain result modulo p.
  BN_VALUE* iqmp_mont;
  // iqmp reduced for a key whose p is the smaller prime: m1 must then be reduced modulo p before
  // the recombination. Set with the caches.
  uint8_t p_below_q;
  uint64_t num_blindings;
  RSA_BLINDING** blindings;
  uint8_t* blindings_inuse;
  uint64_t blindings_generation;
  uint8_t precomputed;
};

// The method source: the RSA and EC key methods.
struct ENGINE_RECORD {
  const RSA_KEY_METHOD* rsa_method;
  // An untyped pointer, which spares this RSA header any dependence on the EC declarations; the
  // user has to cast it back to the right type.
  const void* ec_method;
};

// ---- key object, checks -------------------------------------------------------------------------
const RSA_KEY_METHOD* rsa_builtin_method();
RSA* rsa_key_create(const ENGINE_RECORD* source);
RSA* rsa_key_create_default();
int rsa_key_up_ref(RSA* key);
void rsa_key_release(RSA* key);
int evp_pkey_set_rsa_shared(EVP_PKEY* pkey, RSA* key);
unsigned rsa_modulus_bytes(const RSA* key);
unsigned rsa_modulus_bits(const RSA* key);
int rsa_is_opaque(const RSA* key);
int rsa_check_public_values(const RSA* key);
int rsa_key_consistency_check(const RSA* key);
int rsa_key_strict_check(const RSA* key);
void rsa_blinding_cache_free(RSA* key);
const RSA_KEY_METHOD* engine_rsa_method(const ENGINE_RECORD* source);
const void* engine_ec_method(const ENGINE_RECORD* source);
int validated_mode_query();
int validated_build_query();
// Fills the private-key caches once (Montgomery contexts, padded exponents, iqmp in Montgomery
// form; a missing iqmp is computed).
int rsa_precompute_private(RSA* key, BN_CTX* ctx);
// Forwards unchanged, so both names share the same caches and the same return value.
inline int rsa_cache_private_values(RSA* key, BN_CTX* ctx) {
  return rsa_precompute_private(key, ctx);
}

// ---- paddings ----------------------------------------------------------------------------------
int rsa_pad_pkcs1_type1(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len);
// The capacity bounds what may be written to out, and the actual length comes back through
// out_len, since the message length is known only after the padding has been parsed.
int rsa_unpad_pkcs1_type1(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                          size_t from_len);
int rsa_pad_none(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len);
// The PKCS #1 type 2 layout costs at least 11 bytes: 00 02, eight or more nonzero random bytes,
// and a 00 separator. A 256-byte modulus therefore carries at most 245 message bytes.
int rsa_pad_pkcs1_type2(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len);
int rsa_unpad_pkcs1_type2(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                          size_t from_len);
// MGF1 hashes the seed with a running counter and cuts the last block to fit: 100 bytes from a
// 32-byte digest take four blocks, of which the last gives 4 bytes.
int rsa_mgf1_generate(uint8_t* out, size_t len, const uint8_t* seed, size_t seed_len,
                      const EVP_MD* md);
// Neither em nor mhash comes with a length: the first follows from the key's modulus and the
// second from md, so the caller must size both buffers accordingly.
int rsa_pss_encode(const RSA* key, uint8_t* em, const uint8_t* mhash, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len);
int rsa_pss_check_padding(const RSA* key, const uint8_t* mhash, const EVP_MD* md,
                          const EVP_MD* mgf1_md, const uint8_t* em, int salt_len);
// The same; a recovered salt shorter than `min_salt_len` (when positive) is refused too.
int rsa_pss_check_padding_min(const RSA* key, const uint8_t* mhash, const EVP_MD* md,
                              const EVP_MD* mgf1_md, const uint8_t* em, int salt_len,
                              int min_salt_len);
// OAEP costs two digests plus two bytes: with a 256-byte modulus and a 32-byte digest, at most 256
// - 64 - 2 = 190 message bytes fit. The label is not sent, so both sides must supply the same one.
int rsa_pad_oaep(uint8_t* to, size_t to_len, const uint8_t* from, size_t from_len,
                 const uint8_t* label, size_t label_len, const EVP_MD* md, const EVP_MD* mgf1_md);
int rsa_unpad_oaep(uint8_t* out, size_t* out_len, size_t capacity, const uint8_t* from,
                   size_t from_len, const uint8_t* label, size_t label_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md);

// ---- operations --------------------------------------------------------------------------------
RSA_BLINDING* rsa_blinding_create();
void rsa_blinding_release(RSA_BLINDING* pair);
void rsa_blinding_invalidate(RSA_BLINDING* pair);
// Takes e and a writable pair because a use advances the counter and may regenerate the pair,
// which needs A^e. The caller must hold the pair exclusively until the matching undo.
int rsa_blinding_convert(BN_VALUE* f, RSA_BLINDING* pair, const BN_VALUE* e,
                         const BN_MONT_PARAMS* mont, BN_CTX* ctx);
// Must get the same pair, not regenerated in between, that converted this value; another pair's
// A^-1 would not cancel the factor.
int rsa_blinding_undo(BN_VALUE* f, const RSA_BLINDING* pair, const BN_MONT_PARAMS* mont,
                      BN_CTX* ctx);

int rsa_public_op_checked(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                          const uint8_t* in, size_t in_len, int padding);
inline int rsa_public_op_entry(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                               const uint8_t* in, size_t in_len, int padding) {
  return rsa_public_op_checked(key, out_len, out, capacity, in, in_len, padding);
}
// One length serves both buffers, as the transform maps a modulus-sized block to another of the
// same size.
int rsa_private_transform_dispatch(RSA* key, uint8_t* out, const uint8_t* in, size_t len);
inline int rsa_private_transform_entry(RSA* key, uint8_t* out, const uint8_t* in, size_t len) {
  return rsa_private_transform_dispatch(key, out, in, len);
}
int rsa_private_op_padded(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                          const uint8_t* in, size_t in_len, int padding);
int rsa_private_op_dispatch(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                            const uint8_t* in, size_t in_len, int padding);
// There is no capacity argument, so out must have room for rsa_modulus_bytes(key) bytes, the size
// of a PKCS #1 signature. The length is returned as unsigned here, not as size_t as in the PSS
// call.
inline int rsa_sign_pkcs1(int nid, const uint8_t* digest, size_t digest_len, uint8_t* out,
                          unsigned* out_len, RSA* key) {
  return ORV_LC_SYMBOL(rsa_sign_no_self_test)(nid, digest, digest_len, out, out_len, key);
}
int rsa_verify_pkcs1(int nid, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, RSA* key);
inline int rsa_verify_pkcs1_entry(int nid, const uint8_t* digest, size_t digest_len,
                                  const uint8_t* sig, size_t sig_len, RSA* key) {
  return rsa_verify_pkcs1(nid, digest, digest_len, sig, sig_len, key);
}
int rsa_sign_pss(RSA* key, size_t* out_len, uint8_t* out, size_t capacity, const uint8_t* digest,
                 size_t digest_len, const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len);
int rsa_verify_pss(RSA* key, const uint8_t* digest, size_t digest_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len, const uint8_t* sig, size_t sig_len);
// The two salt lengths are neighbouring ints, so swapping them compiles without a warning; the
// expected length comes first and the lower bound second.
int rsa_verify_pss_min(RSA* key, const uint8_t* digest, size_t digest_len, const EVP_MD* md,
                       const EVP_MD* mgf1_md, int salt_len, int min_salt_len, const uint8_t* sig,
                       size_t sig_len);
int rsa_encrypt_with_padding(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                             const uint8_t* in, size_t in_len, int padding);
int rsa_decrypt_with_padding(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                             const uint8_t* in, size_t in_len, int padding);

// ---- key generation ----------------------------------------------------------------------------
int rsa_generate_key_impl(RSA* target, int bits, const BN_VALUE* e, BN_PROGRESS_CALLBACK* progress,
                          int strict_check);
int rsa_generate_key_with_e(RSA* target, int bits, const BN_VALUE* e,
                            BN_PROGRESS_CALLBACK* progress);
// Takes no exponent, unlike the two calls above, so the caller cannot choose it here.
int rsa_generate_key_checked(RSA* target, int bits, BN_PROGRESS_CALLBACK* progress);

// ---- DER and PSS parameters (rsa_extra) ----------------------------------------------------------
struct RSA_PSS_NID {
  int32_t nid;
};
struct RSA_PSS_MGF {
  RSA_PSS_NID* mgf;     // id-mgf1 (911)
  RSA_PSS_NID* digest;  // the MGF1 digest
};
// The members are pointers, so a record can tell an omitted field from one that was given. In the
// PSS parameter syntax each field is optional with a default: an omitted salt length means 20, for
// example.
struct RSA_PSS_PARAMS {
  RSA_PSS_NID* hash_algorithm;
  RSA_PSS_MGF* mask_gen_algorithm;
  int64_t* salt_length;
  int64_t* trailer_field;
};

// Works on a view that the caller keeps, so a key can be read from the middle of a larger
// structure; rsa_public_key_from_der takes a plain buffer instead.
RSA* rsa_public_key_read(CBS_VIEW* cbs);
RSA* rsa_public_key_from_der(const uint8_t* der, size_t len);
int rsa_public_key_write(CBB* cbb, const RSA* key);
int rsa_public_key_to_der(uint8_t** out, size_t* out_len, const RSA* key);
RSA* rsa_private_key_read(CBS_VIEW* cbs);
int rsa_private_key_write(CBB* cbb, const RSA* key);
int rsa_pss_params_parse(CBS_VIEW* params, RSA_PSS_PARAMS** out);
int rsa_pss_params_get(const RSA_PSS_PARAMS* params, const EVP_MD** out_md,
                       const EVP_MD** out_mgf1_md, int* out_salt_len);
int rsa_pss_params_build(const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len,
                         RSA_PSS_PARAMS** out);
// Releases records obtained from rsa_pss_params_parse or rsa_pss_params_build, including the
// separately held members.
void rsa_pss_params_free(RSA_PSS_PARAMS* params);

// Key-encoding slots of the RSA and RSA-PSS tables (rsa_extra).
int rsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int rsa_codec_encode_public(CBB* out, const EVP_PKEY* key);
int rsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int rsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW* public_key);
int rsa_codec_encode_private(CBB* out, const EVP_PKEY* key);
int rsa_codec_is_opaque(const EVP_PKEY* key);
int rsa_codec_max_output_size(const EVP_PKEY* key);
int rsa_codec_bits(const EVP_PKEY* key);
void rsa_codec_free_key(EVP_PKEY* key);
// Of the slots declared here, only the two decoders have a PSS form of their own, since the
// algorithm parameters are where an RSA-PSS key differs from a plain RSA key.
int rsa_pss_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int rsa_pss_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params,
                                 CBS_VIEW* private_key, CBS_VIEW* public_key);

// ---- key-operation method (fipsmodule/evp/p_rsa.cpp) ------------------------------------------
struct RSA_OP_DATA {
  int32_t key_bits;
  BN_VALUE* public_exponent;
  int32_t padding;
  const EVP_MD* digest;
  const EVP_MD* mgf1_digest;
  int32_t salt_length;
  int32_t min_salt_length;
  uint8_t* scratch;
  // The label is arbitrary bytes and may contain zeros, so it has to be handled together with its
  // length and never as a C string.
  uint8_t* oaep_label;
  size_t oaep_label_len;
};
using RSA_KEYOP_DATA = RSA_OP_DATA;

namespace rsa_ctrl {
// Values for the command argument of rsa_ctx_ctrl, which must stay distinct. Most settings have a
// set and a get code, while the two key generation settings can only be set.
inline constexpr int kSetPadding = 4097;
inline constexpr int kGetPadding = 4098;
inline constexpr int kSetPssSaltLen = 4099;
inline constexpr int kGetPssSaltLen = 4100;
inline constexpr int kSetKeygenBits = 4101;
inline constexpr int kSetKeygenPubexp = 4102;
inline constexpr int kSetOaepMd = 4103;
inline constexpr int kGetOaepMd = 4104;
inline constexpr int kSetMgf1Md = 4105;
inline constexpr int kGetMgf1Md = 4106;
inline constexpr int kSetOaepLabel = 4107;
inline constexpr int kGetOaepLabel = 4108;
}  // namespace rsa_ctrl

// The one entry for all commands: p1 can carry a plain integer such as a bit count, and p2 a
// pointer such as a digest or a place for a result. As p2 is untyped, the command alone decides
// how it is read.
int rsa_ctx_ctrl(EVP_KEY_OP_CTX* ctx, int operation_mask, int command, int p1, void* p2);
int rsa_ctx_set_padding(EVP_KEY_OP_CTX* ctx, int mode);
int rsa_ctx_set_pss_salt_len(EVP_KEY_OP_CTX* ctx, int len);
int rsa_ctx_set_keygen_bits(EVP_KEY_OP_CTX* ctx, int bits);
int rsa_ctx_set_keygen_pubexp(EVP_KEY_OP_CTX* ctx, BN_VALUE* e);
int rsa_ctx_set_oaep_label(EVP_KEY_OP_CTX* ctx, uint8_t* label, size_t len);

}  // namespace orv_lc

extern "C" {
// Has the same parameters in the same order as rsa_pss_encode. It stands outside the namespace
// with C linkage, so its types need the orv_lc prefix and it cannot be overloaded.
ORV_LC_EXPORT int ORV_LC_SYMBOL(RSA_padding_add_PKCS1_PSS_mgf1)(const orv_lc::RSA* key, uint8_t* em,
                                                                const uint8_t* mhash,
                                                                const orv_lc::EVP_MD* md,
                                                                const orv_lc::EVP_MD* mgf1_md,
                                                                int salt_len);
}
