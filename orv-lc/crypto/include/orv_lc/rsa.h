// RSA keys: the key record, its method table, the PSS parameter record and the exported entry
// points. Internal routines (checks, paddings, operations, key generation, DER) are declared in
// fipsmodule/rsa/internal.hpp.
//
// A C++ header: the records live in namespace orv_lc so that it can be included beside another
// libcrypto's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bn.h"
#include "orv_lc/bytestring.h"

namespace orv_lc {

struct RSA;  // the key record (fipsmodule/rsa/internal.hpp)
struct RSA_BLINDING;
struct RSA_PSS_PARAMS;
struct EVP_KEY_OP_CTX;

// The slots a key's method table may fill; an empty slot selects the default operation.
struct RSA_KEY_METHOD {
  void* leading_word;
  int (*init)(RSA* key);
  void (*finish)(RSA* key);
  size_t (*size)(const RSA* key);
  int (*sign)(int digest_nid, const uint8_t* digest, unsigned digest_len, uint8_t* out,
              unsigned* out_len, RSA* key);
  int (*sign_padded)(int capacity, const uint8_t* in, uint8_t* out, RSA* key, int padding);
  int (*verify_padded)(int capacity, const uint8_t* in, uint8_t* out, RSA* key, int padding);
  int (*decrypt)(int capacity, const uint8_t* in, uint8_t* out, RSA* key, int padding);
  int (*encrypt)(int capacity, const uint8_t* in, uint8_t* out, RSA* key, int padding);
  int (*private_transform)(RSA* key, uint8_t* out, const uint8_t* in, size_t len);
  uint64_t flags;  // bit 0: opaque key
};

// Key flags.
inline constexpr int kRsaFlagNoBlinding = 0x08;
inline constexpr int kRsaFlagNoPublicExponent = 0x40;
inline constexpr int kRsaFlagLargePublicExponent = 0x80;

// Padding modes.
inline constexpr int kRsaPkcs1Padding = 1;
inline constexpr int kRsaNoPadding = 3;
inline constexpr int kRsaPkcs1OaepPadding = 4;
inline constexpr int kRsaPkcs1PssPadding = 6;

// PSS salt-length conventions.
inline constexpr int kRsaPssSaltLenDigest = -1;
inline constexpr int kRsaPssSaltLenAuto = -2;

inline constexpr size_t kRsaMaxBlindings = 1024;

// What the crypto interface uses: DER public keys, private keys read from a byte reader, release,
// and the padding, salt-length and key-generation controls of RSA key-operation contexts.
RSA* rsa_public_key_from_der(const uint8_t* der, size_t len);
int rsa_public_key_to_der(uint8_t** out, size_t* out_len, const RSA* key);
RSA* rsa_private_key_read(CBS_VIEW* cbs);
void rsa_key_release(RSA* key);
int rsa_ctx_set_padding(EVP_KEY_OP_CTX* ctx, int mode);
int rsa_ctx_set_pss_salt_len(EVP_KEY_OP_CTX* ctx, int len);
int rsa_ctx_set_keygen_bits(EVP_KEY_OP_CTX* ctx, int bits);
int rsa_ctx_set_keygen_pubexp(EVP_KEY_OP_CTX* ctx, BN_VALUE* e);

}  // namespace orv_lc

extern "C" {
// The modulus length in bytes (or the method's size slot).
ORV_LC_EXPORT unsigned ORV_LC_SYMBOL(RSA_size)(const orv_lc::RSA* key);
// x^d mod n of exactly `len` = RSA_size bytes, blinded and checked.
ORV_LC_EXPORT int ORV_LC_SYMBOL(rsa_default_private_transform)(orv_lc::RSA* key, uint8_t* out,
                                                               const uint8_t* in, size_t len);
// PKCS #1 v1.5 signature of a digest.
ORV_LC_EXPORT int ORV_LC_SYMBOL(rsa_sign_no_self_test)(int digest_nid, const uint8_t* digest,
                                                       size_t digest_len, uint8_t* out,
                                                       unsigned* out_len, orv_lc::RSA* key);
// The DigestInfo of a digest: *out points at a new buffer (*is_alloced 1) or at `digest` (NID 114).
ORV_LC_EXPORT int ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(uint8_t** out, size_t* out_len,
                                                      int* is_alloced, int digest_nid,
                                                      const uint8_t* digest, size_t digest_len);
}
