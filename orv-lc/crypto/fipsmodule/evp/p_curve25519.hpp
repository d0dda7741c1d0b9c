// The X25519, Ed25519 and Ed25519ph slots of the key-encoding tables, their key records, and the
// Ed25519ph method data. The tables themselves are listed in evp_extra/codecs.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/evp.h"

namespace orv_lc {

// Seed (the private key) then public key, then whether the seed is present. Bytes 0..63 are the
// 64-byte private key of the signing functions; the public half is always derived from the seed.
struct ED25519_KEY {
  uint8_t seed[32];
  uint8_t public_key[32];
  uint8_t has_private;
};

struct X25519_KEY {
  uint8_t public_key[32];
  uint8_t private_key[32];
  uint8_t has_private;
};

// Context string of an Ed25519ph operation context (set by control 3).
struct ED25519PH_CTX_DATA {
  uint8_t context[255];
  uint64_t context_len;
};

int ed25519_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int ed25519_codec_encode_public(CBB* out, const EVP_PKEY* key);
int ed25519_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int ed25519_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params,
                                 CBS_VIEW* private_key, CBS_VIEW* public_key);
int ed25519_codec_encode_private(CBB* out, const EVP_PKEY* key);
int ed25519_codec_encode_private_with_public(CBB* out, const EVP_PKEY* key);
int ed25519_codec_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len,
                                  const uint8_t* pub, size_t pub_len);
int ed25519_codec_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len);
int ed25519_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int ed25519_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int ed25519_codec_max_output_size(const EVP_PKEY* key);
int ed25519_codec_bits(const EVP_PKEY* key);
void ed25519_codec_free_key(EVP_PKEY* key);

int x25519_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int x25519_codec_encode_public(CBB* out, const EVP_PKEY* key);
int x25519_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int x25519_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params,
                                CBS_VIEW* private_key, CBS_VIEW* public_key);
int x25519_codec_encode_private(CBB* out, const EVP_PKEY* key);
int x25519_codec_encode_private_with_public(CBB* out, const EVP_PKEY* key);
int x25519_codec_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len,
                                 const uint8_t* pub, size_t pub_len);
int x25519_codec_set_raw_public(EVP_PKEY* key, const uint8_t* bytes, size_t len);
int x25519_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int x25519_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int x25519_codec_max_output_size(const EVP_PKEY* key);
int x25519_codec_bits(const EVP_PKEY* key);
void x25519_codec_free_key(EVP_PKEY* key);

}  // namespace orv_lc
