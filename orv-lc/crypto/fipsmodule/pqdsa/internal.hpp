// Post-quantum signature keys: the ML-DSA parameter records, their hook records and the key record a
// type-993 key object carries, with the raw-key setters and the PQDSA key-encoding slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/evp.h"

namespace orv_lc {

// Seven hooks of one set; each returns 1 on success, else 0. Byte arrays have the set's sizes.
struct PQDSA_METHOD {
  int (*keygen)(uint8_t* public_key, uint8_t* private_key, uint8_t* seed);
  int (*keygen_from_seed)(uint8_t* public_key, uint8_t* private_key, const uint8_t* seed);
  int (*sign)(const uint8_t* private_key, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
              size_t msg_len, const uint8_t* ctx, size_t ctx_len);
  int (*sign_mu)(const uint8_t* private_key, uint8_t* sig, size_t* sig_len, const uint8_t* mu);
  int (*verify)(const uint8_t* public_key, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                size_t msg_len, const uint8_t* ctx, size_t ctx_len);
  int (*verify_mu)(const uint8_t* public_key, const uint8_t* sig, size_t sig_len,
                   const uint8_t* mu);
  int (*public_from_private)(uint8_t* public_key, const uint8_t* private_key);
};

struct PQDSA_PARAMS {
  int32_t nid;
  const uint8_t* oid;
  uint8_t oid_len;
  const char* name;
  size_t public_key_len;
  size_t private_key_len;
  size_t signature_len;
  size_t keygen_seed_len;
  size_t sign_seed_len;  // the 32 random bytes of hedged signing
  const PQDSA_METHOD* method;
};

// The algorithm key of a type-993 key object. A non-NULL buffer always has the set's size.
struct PQDSA_KEY {
  const PQDSA_PARAMS* params;  // not owned
  uint8_t* public_key;
  uint8_t* private_key;
  uint8_t* seed;  // the key-generation seed, or NULL when the key was not made from one
};

// The per-context data of the PQDSA key-operation method.
struct PQDSA_OP_DATA {
  const PQDSA_PARAMS* params;  // empty: the set of the context's key
};

inline constexpr int kNidMldsa44 = 994;
inline constexpr int kNidMldsa65 = 995;
inline constexpr int kNidMldsa87 = 996;

// Reasons of library 6 that only the PQDSA layer pushes.
namespace pqdsa_reason {
inline constexpr int kSigningFailed = 68;
inline constexpr int kInvalidSignature = 131;
inline constexpr int kInvalidRepresentativeLength = 133;
inline constexpr int kInvalidLength = 137;
}  // namespace pqdsa_reason

// 994, 995, 996: the set's record, built once on first request; anything else: NULL.
const PQDSA_PARAMS* pqdsa_params_by_nid(int nid);

PQDSA_KEY* pqdsa_key_new();
int pqdsa_key_init(PQDSA_KEY* key, const PQDSA_PARAMS* params);
void pqdsa_key_free(PQDSA_KEY* key);
const PQDSA_PARAMS* pqdsa_key_get0_params(const PQDSA_KEY* key);
// Raw setters: the reader's remaining bytes are the material. A failure leaves the key unchanged,
// except that a public-key copy that cannot be allocated leaves it without a public key.
int pqdsa_key_set_public_raw(PQDSA_KEY* key, CBS_VIEW* reader);
int pqdsa_key_set_private_from_seed(PQDSA_KEY* key, CBS_VIEW* reader);
int pqdsa_key_set_private_raw(PQDSA_KEY* key, CBS_VIEW* reader);
int pqdsa_key_set_seed_and_private(PQDSA_KEY* key, CBS_VIEW* seed, CBS_VIEW* private_key);

// Binds the key object to the PQDSA table with an empty key of set `nid`.
int evp_pkey_pqdsa_set_params(EVP_PKEY* pkey, int nid);

// The PQDSA key-operation slots.
int pqdsa_keyop_init(EVP_KEY_OP_CTX* ctx);
void pqdsa_keyop_cleanup(EVP_KEY_OP_CTX* ctx);
int pqdsa_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey);
int pqdsa_keyop_sign_message(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                             size_t msg_len);
int pqdsa_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* mu,
                     size_t mu_len);
int pqdsa_keyop_verify_message(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                               const uint8_t* msg, size_t msg_len);
int pqdsa_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* mu,
                       size_t mu_len);

// The PQDSA key-encoding slots (evp_extra/pqdsa_codec.cpp).
int pqdsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int pqdsa_codec_encode_public(CBB* out, const EVP_PKEY* key);
int pqdsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int pqdsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params,
                               CBS_VIEW* private_key, CBS_VIEW* public_key);
int pqdsa_codec_encode_private(CBB* out, const EVP_PKEY* key);
int pqdsa_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int pqdsa_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int pqdsa_codec_max_output_size(const EVP_PKEY* key);
int pqdsa_codec_bits(const EVP_PKEY* key);
void pqdsa_codec_free_key(EVP_PKEY* key);

}  // namespace orv_lc
