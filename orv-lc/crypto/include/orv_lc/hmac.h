// HMAC (RFC 2104) over twelve of the library's digests. A keyed context keeps the digest states
// after one block of key ^ 0x36 and one of key ^ 0x5c, so each further message under the same key
// costs a copy of a digest state.
//
// A C++ header (record types in namespace orv_lc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/digest.h"
#include "orv_lc/md5.h"
#include "orv_lc/sha.h"
#include "orv_lc/sha3.h"

namespace orv_lc {

// Large enough for the largest state among the HMAC digests (the SHA-3 context); always copied
// whole.
union HMAC_DIGEST_STATE {
  MD5_CTX md5;
  SHA1_STATE sha1;
  SHA256_STATE sha256;
  SHA512_STATE sha512;
  KECCAK1600_CTX sha3;
};

// One row of the HMAC method table: the digest it serves and its state functions, which take the
// digest state itself.
struct HMAC_DIGEST_METHODS {
  const EVP_MD* digest;
  size_t chaining_length;
  int (*init)(HMAC_DIGEST_STATE* state);
  int (*update)(HMAC_DIGEST_STATE* state, const void* data, size_t len);
  int (*final)(uint8_t* out, HMAC_DIGEST_STATE* state);
  int (*init_from_state)(HMAC_DIGEST_STATE* state, const uint8_t* h, uint64_t n);  // NULL for SHA-3
  int (*get_state)(HMAC_DIGEST_STATE* state, uint8_t* out_h, uint64_t* out_n);     // NULL for SHA-3
};

// A plain value without pointers into itself: a byte copy of a context is a working context.
struct HMAC_CTX {
  const EVP_MD* md;
  const HMAC_DIGEST_METHODS* methods;
  HMAC_DIGEST_STATE md_state;     // fed by update, completed by finish
  HMAC_DIGEST_STATE inner_state;  // after the key block ^ 0x36
  HMAC_DIGEST_STATE outer_state;  // after the key block ^ 0x5c
  uint8_t state;                  // 0 fresh, 1 keyed, 2 data absorbed, 3 finished
};

void hmac_ctx_zero_init(HMAC_CTX* ctx);
void hmac_ctx_wipe(HMAC_CTX* ctx);
// States 1 and 2 only; the state byte becomes 2.
int hmac_update_bytes(HMAC_CTX* ctx, const void* data, size_t len);
// Writes the MAC (the digest's output size, at most 64 bytes) and its length; the context is
// re-armed for the same key and moves to state 3.
int hmac_finish(HMAC_CTX* ctx, uint8_t* out, unsigned int* out_len);
int hmac_ctx_copy(HMAC_CTX* dst, const HMAC_CTX* src);
// The output pointer, or NULL with the output zeroed for the digest's output size.
uint8_t* hmac_oneshot(const EVP_MD* md, const void* key, size_t key_len, const uint8_t* data,
                      size_t data_len, uint8_t* out, unsigned int* out_len);
// Fills the method table; run once per process by the first init that looks a digest up.
void hmac_methods_init();

}  // namespace orv_lc

extern "C" {
// Keys or re-arms the context. NULL key with a NULL or unchanged digest re-arms for the next
// message under the same key; `impl` must be NULL.
ORV_LC_EXPORT int ORV_LC_SYMBOL(HMAC_Init_ex)(orv_lc::HMAC_CTX* ctx, const void* key,
                                              size_t key_len, const orv_lc::EVP_MD* md,
                                              orv_lc::ENGINE* impl);
}
