// KEM parameter sets, their method tables and the key record a type-970 key object carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/evp.h"

namespace orv_lc {

// Five hooks; each returns 1 on success (exact sizes left in the length variables), else 0.
struct KEM_METHOD {
  int (*keygen_deterministic)(uint8_t* pk, size_t* pk_len, uint8_t* sk, size_t* sk_len,
                              const uint8_t* seed);
  int (*keygen)(uint8_t* pk, size_t* pk_len, uint8_t* sk, size_t* sk_len);
  int (*encaps_deterministic)(uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len,
                              const uint8_t* pk, const uint8_t* seed);
  int (*encaps)(uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len, const uint8_t* pk);
  int (*decaps)(uint8_t* ss, size_t* ss_len, const uint8_t* ct, const uint8_t* sk);
};

struct KEM_PARAMS {
  int32_t nid;
  const uint8_t* oid;
  uint8_t oid_len;
  const char* name;
  size_t public_key_len;
  size_t secret_key_len;
  size_t ciphertext_len;
  size_t shared_secret_len;
  size_t keygen_seed_len;
  size_t encaps_seed_len;
  const KEM_METHOD* method;
};

struct KEM_KEY_DATA {
  const KEM_PARAMS* params;
  uint8_t* public_key;  // params->public_key_len bytes, or NULL
  uint8_t* secret_key;  // params->secret_key_len bytes, or NULL
};

struct KEM_OP_DATA {
  const KEM_PARAMS* params;
};

inline constexpr int kNidMlkem512 = 988;
inline constexpr int kNidMlkem768 = 989;
inline constexpr int kNidMlkem1024 = 990;

const KEM_PARAMS* kem_params_by_nid(int nid);
KEM_KEY_DATA* kem_key_new();
int kem_key_init(KEM_KEY_DATA* key, const KEM_PARAMS* params);
void kem_key_free(KEM_KEY_DATA* key);
const KEM_PARAMS* kem_key_get0_params(const KEM_KEY_DATA* key);
int kem_key_copy_public(KEM_KEY_DATA* key, const uint8_t* bytes);
int kem_key_copy_secret(KEM_KEY_DATA* key, const uint8_t* bytes);
// Derives the key pair of a bound, empty record from exactly 64 seed bytes.
int kem_key_set_raw(KEM_KEY_DATA* key, const uint8_t* seed, size_t seed_len);

int evp_pkey_kem_set_params(EVP_PKEY* pkey, int nid);
const EVP_KEY_CODEC* kem_key_encoding_method_by_nid(int nid);
EVP_PKEY* kem_public_key_from_raw(int nid, const uint8_t* bytes, size_t len);
int kem_keygen_ctx_set_params(EVP_KEY_OP_CTX* ctx, int nid);

// The KEM key-encoding slots.
int kem_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int kem_codec_encode_public(CBB* out, const EVP_PKEY* key);
int kem_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW* public_key);
int kem_codec_encode_private(CBB* out, const EVP_PKEY* key);
int kem_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int kem_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int kem_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int kem_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
void kem_codec_free_key(EVP_PKEY* key);

}  // namespace orv_lc
