// Authenticated encryption with associated data: a constant description per algorithm variant
// (EVP_AEAD) and a context binding a description to one key (EVP_AEAD_CTX).
//
// Every seal and open checks lengths and buffer overlaps, calls the variant's hooks and, on any
// failure, zeroes the caller's output areas and reported lengths, so a caller that ignores the
// result never sends unprotected bytes. Errors go to the thread's error queue as library 30.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bytestring.h"

namespace orv_lc {

struct EVP_AEAD_CTX;

struct EVP_AEAD {
  uint8_t key_len;
  uint8_t nonce_len;
  uint8_t overhead;
  uint8_t max_tag_len;
  uint16_t aead_id;
  int seal_scatter_supports_extra_in;

  int (*init)(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len);
  int (*init_with_direction)(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len,
                             int direction);
  void (*cleanup)(EVP_AEAD_CTX* ctx);
  int (*open)(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
              const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
              const uint8_t* ad, size_t ad_len);
  int (*seal_scatter)(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag, size_t* out_tag_len,
                      size_t max_out_tag_len, const uint8_t* nonce, size_t nonce_len,
                      const uint8_t* in, size_t in_len, const uint8_t* extra_in,
                      size_t extra_in_len, const uint8_t* ad, size_t ad_len);
  int (*open_gather)(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce, size_t nonce_len,
                     const uint8_t* in, size_t in_len, const uint8_t* in_tag, size_t in_tag_len,
                     const uint8_t* ad, size_t ad_len);
  // Two slots no description in this library fills and nothing reads.
  void* reserved_hook_a;
  void* reserved_hook_b;
  int (*serialize_state)(const EVP_AEAD_CTX* ctx, CBB* cbb);
  int (*deserialize_state)(const EVP_AEAD_CTX* ctx, CBS_VIEW* cbs);
};

// The per-variant state lives in `state`, 568 bytes, 8-byte aligned.
struct EVP_AEAD_CTX {
  const EVP_AEAD* aead;
  union {
    uint8_t opaque[568];
    uint64_t alignment;
  } state;
  uint8_t tag_len;
};

// Sets the whole record to zero (before the first init).
void aead_ctx_zero_init(EVP_AEAD_CTX* ctx);
// 1 with the context bound to `aead` and the key; tag_len 0 asks for the variant's default.
int aead_ctx_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len,
                  size_t tag_len);
int aead_ctx_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key,
                                 size_t key_len, size_t tag_len, int direction);
void aead_ctx_cleanup(EVP_AEAD_CTX* ctx);
// Cleans up and frees a context taken from the library's allocator; null does nothing.
void aead_ctx_free(EVP_AEAD_CTX* ctx);

// Seal and open: a context without a description (zeroed, cleaned up, or whose init failed) is
// refused with (30, 124), its output areas zeroed and the reported lengths set to 0.
// Ciphertext followed by the tag into out (max_out_len bytes of room).
int aead_ctx_seal(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                  const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                  const uint8_t* ad, size_t ad_len);
// Ciphertext into out (in_len bytes); the encrypted extra input followed by the tag into out_tag.
int aead_ctx_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                          size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                          size_t nonce_len, const uint8_t* in, size_t in_len,
                          const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                          size_t ad_len);
// Plaintext of in_len bytes into out, checked against the separate tag.
int aead_ctx_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                         size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* in_tag,
                         size_t in_tag_len, const uint8_t* ad, size_t ad_len);

// The descriptions.
const EVP_AEAD* aead_method_chacha20_poly1305();
const EVP_AEAD* aead_method_aes128_gcm();
const EVP_AEAD* aead_method_aes256_gcm();
const EVP_AEAD* aead_method_aes128_gcm_tls12();
const EVP_AEAD* aead_method_aes256_gcm_tls12();
const EVP_AEAD* aead_method_aes128_gcm_tls13();
const EVP_AEAD* aead_method_aes256_gcm_tls13();

}  // namespace orv_lc

extern "C" {
// The input is ciphertext followed by the tag; the plaintext goes to out (max_out_len bytes).
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(const orv_lc::EVP_AEAD_CTX* ctx, uint8_t* out,
                                                   size_t* out_len, size_t max_out_len,
                                                   const uint8_t* nonce, size_t nonce_len,
                                                   const uint8_t* in, size_t in_len,
                                                   const uint8_t* ad, size_t ad_len);
}
