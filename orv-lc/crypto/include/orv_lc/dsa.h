// DSA (FIPS 186): keys, signatures, domain parameters and their DER forms, parameter and key
// generation, signing and verification of a digest, and the DSA slots of the key-encoding and
// key-operation tables.
//
// A C++ header: the records are opaque here (their layout is in dsa/internal.hpp), so it can be
// included beside another libcrypto's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bytestring.h"
#include "orv_lc/digest.h"
#include "orv_lc/evp.h"

namespace orv_lc {

struct BN_PROGRESS_CALLBACK;
struct DSA;
struct DSA_SIGNATURE;

// Reasons of library 10.
namespace dsa_reason {
inline constexpr int kBnError = 3;
inline constexpr int kMissingValue = 67;
inline constexpr int kBadQValue = 100;
inline constexpr int kMissingParameters = 101;
inline constexpr int kModulusTooLarge = 102;
inline constexpr int kDecodeError = 105;
inline constexpr int kEncodeError = 106;
inline constexpr int kInvalidParameters = 107;
inline constexpr int kTooManyIterations = 108;
}  // namespace dsa_reason

// ---- key record
DSA* dsa_key_create();
void dsa_key_release(DSA* dsa);

// 1 when p, q, g and the present key values are usable, else 0 with a library-10 record.
int dsa_params_check(const DSA* dsa);

// ---- DER
// SEQUENCE { INTEGER p, INTEGER q, INTEGER g }: a new checked key, or NULL.
DSA* dsa_params_parse(CBS_VIEW* cbs);
int dsa_params_write(CBB* cbb, const DSA* dsa);

// ---- signatures
DSA_SIGNATURE* dsa_signature_create();
void dsa_signature_release(DSA_SIGNATURE* sig);
// SEQUENCE { INTEGER r, INTEGER s } filling the view's next element exactly.
DSA_SIGNATURE* dsa_signature_parse(CBS_VIEW* cbs);
int dsa_signature_write(CBB* cbb, const DSA_SIGNATURE* sig);
// The largest DER signature for the key's q (48, 64, 72 for 160, 224, 256 bits); 0 without q.
size_t dsa_signature_max_size(const DSA* dsa);

DSA_SIGNATURE* dsa_sign_digest(const uint8_t* digest, size_t digest_len, const DSA* dsa);
// 1 when the check ran (*out_valid tells the verdict), 0 on error.
int dsa_verify_digest_checked(int* out_valid, const uint8_t* digest, size_t digest_len,
                              const DSA_SIGNATURE* sig, const DSA* dsa);
// 1 valid, 0 invalid, -1 error.
int dsa_verify_digest(const uint8_t* digest, size_t digest_len, const DSA_SIGNATURE* sig,
                      const DSA* dsa);

// ---- generation
// p, q and g for a p of `bits` bits (at least 512, rounded up to a multiple of 64); q's size is the
// digest's output size.
int dsa_make_parameters(DSA* dsa, unsigned bits, const EVP_MD* digest,
                        BN_PROGRESS_CALLBACK* progress);
// One attempt from a given seed (digest-size bytes): 1 with the parameters stored and the counter
// and h reported, 0 when the seed gives no prime q or no prime p within 4096 counters (no error
// record), -1 on failure or when the progress callback stops. Reproduces the FIPS 186-2 vectors.
int dsa_make_parameters_from_seed(DSA* dsa, unsigned bits, const EVP_MD* digest,
                                  const uint8_t* seed, BN_PROGRESS_CALLBACK* progress,
                                  int* out_counter, unsigned long* out_h);
// x uniform in [1, q) and y = g^x mod p.
int dsa_make_key_pair(DSA* dsa);

// ---- key-encoding slots (the DSA row of the table list) and key-operation method
int dsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int dsa_codec_encode_public(CBB* out, const EVP_PKEY* key);
int dsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int dsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW* public_key);
int dsa_codec_encode_private(CBB* out, const EVP_PKEY* key);
int dsa_codec_max_output_size(const EVP_PKEY* key);
int dsa_codec_bits(const EVP_PKEY* key);
int dsa_codec_parameters_missing(const EVP_PKEY* key);
int dsa_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int dsa_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
void dsa_codec_free_key(EVP_PKEY* key);

// Control commands of DSA contexts (key type 116, parameter generation).
namespace evp_ctrl {
inline constexpr int kDsaParamgenBits = 4119;
inline constexpr int kDsaParamgenQBits = 4120;
inline constexpr int kDsaParamgenMd = 4121;
}  // namespace evp_ctrl

// The per-context data of a DSA method context.
struct DSA_KEYOP_DATA {
  int32_t nbits;                  // p size for parameter generation (2048)
  int32_t qbits;                  // q size for parameter generation (256)
  const EVP_MD* paramgen_digest;  // NULL: chosen by qbits
  const EVP_MD* sign_digest;      // NULL: any digest length
};

extern const EVP_KEY_OP_METHOD kDsaKeyOpMethod;

// The text-control helpers: 1 only when the control returned 1.
int dsa_ctx_set_paramgen_bits(EVP_KEY_OP_CTX* ctx, int bits);
int dsa_ctx_set_paramgen_q_bits(EVP_KEY_OP_CTX* ctx, int qbits);
int dsa_ctx_set_paramgen_md(EVP_KEY_OP_CTX* ctx, const EVP_MD* md);

}  // namespace orv_lc
