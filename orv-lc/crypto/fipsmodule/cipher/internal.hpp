// GHASH and GCM (SP 800-38D) over AES, and the AES-GCM AEAD states. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"
#include "orv_lc/aead.h"
#include "orv_lc/aes.h"

// The GHASH choice takes the AVX-512 form (VAES and VPCLMULQDQ) whenever the capability words allow
// it; a key record of that form (ghash_form) with an AES-NI schedule then sends its IV set-up,
// encryption and decryption to the AVX-512 routines. aes_gcm_key_setup_form builds that form on
// demand.
#define ORV_LC_GCM_AVX512 1

namespace orv_lc {

// GHASH over one implementation's table: `mul` replaces the state by state * H; `blocks` absorbs
// whole 16-byte blocks (len a multiple of 16).
using ghash_mul_fn = void (*)(uint8_t hash_state[16], const uint8_t table[256]);
using ghash_blocks_fn = void (*)(uint8_t hash_state[16], const uint8_t table[256],
                                 const uint8_t* data, size_t len);
using ghash_init_fn = void (*)(uint8_t table[256], const uint64_t h[2]);

// The table layouts, as stored in GCM128_KEY::ghash_form.
enum GhashForm : uint8_t {
  kGhashPortable = 0,
  kGhashSsse3 = 1,
  kGhashClmul = 2,
  kGhashAvx = 3,
  kGhashAvx512 = 4,
};

// Everything about a key that does not change between messages; read-only after set-up.
struct GCM128_KEY {
  uint8_t hash_key_table[256];
  ghash_mul_fn mul;
  ghash_blocks_fn hash_blocks;
  aes_block_fn block;
  uint8_t bulk_enabled;  // bit 0: wide table and an AES-NI schedule
  uint8_t ghash_form;    // GhashForm of the table
};
static_assert(sizeof(GCM128_KEY) == 288);
static_assert(offsetof(GCM128_KEY, hash_key_table) == 0);

// One message. The fields up to `key` are addressed directly by vector routines: their order and
// the absence of gaps are fixed.
struct alignas(16) GCM128_CONTEXT {
  uint8_t counter_block[16];
  uint8_t keystream_block[16];
  uint8_t encrypted_j0[16];
  uint64_t aad_len;
  uint64_t msg_len;
  uint8_t hash_state[16];
  GCM128_KEY key;
  uint32_t msg_partial;
  uint32_t aad_partial;
};
static_assert(alignof(GCM128_CONTEXT) == 16);
static_assert(offsetof(GCM128_CONTEXT, keystream_block) == 16);
static_assert(offsetof(GCM128_CONTEXT, encrypted_j0) == 32);
static_assert(offsetof(GCM128_CONTEXT, aad_len) == 48);
static_assert(offsetof(GCM128_CONTEXT, msg_len) == 56);
static_assert(offsetof(GCM128_CONTEXT, hash_state) == 64);
static_assert(offsetof(GCM128_CONTEXT, key) == 80);
static_assert(offsetof(GCM128_CONTEXT, msg_partial) == 80 + sizeof(GCM128_KEY));

int cpu_has_clmul_ghash();
int cpu_has_avx512_gcm();

// Chooses the GHASH implementation, builds its table from H (two big-endian words), stores its form
// and reports whether a bulk routine reads that table (the AVX and AVX-512 forms).
void ghash_select(ghash_mul_fn* out_mul, ghash_blocks_fn* out_blocks, uint8_t table[256],
                  int* out_wide, uint8_t* out_form, const uint8_t h_block[16]);
// Builds the table of the named form without asking the capability words; the caller has made
// sure the processor runs it.
void ghash_build(GhashForm form, ghash_mul_fn* out_mul, ghash_blocks_fn* out_blocks,
                 uint8_t table[256], int* out_wide, const uint8_t h_block[16]);

// Fills a key record: the block function, H = E(K, 0), the GHASH choice and bulk_enabled.
void aes_gcm_key_setup(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* schedule, aes_block_fn block,
                       int aesni);
// For tests and benchmarks: the same with the GHASH form named instead of chosen.
void aes_gcm_key_setup_form(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* schedule,
                            aes_block_fn block, int aesni, GhashForm form);

void gcm_set_iv(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* iv,
                size_t iv_len);
int gcm_add_aad(GCM128_CONTEXT* ctx, const uint8_t* aad, size_t len);
int gcm_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* in,
                      uint8_t* out, size_t len, aes_ctr32_fn ctr32);
int gcm_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY_SCHEDULE* schedule, const uint8_t* in,
                      uint8_t* out, size_t len, aes_ctr32_fn ctr32);
int gcm_finish(GCM128_CONTEXT* ctx, const uint8_t* tag, size_t tag_len);
void gcm_write_tag(GCM128_CONTEXT* ctx, uint8_t* out, size_t len);

// The GHASH implementations.
void clmul64_portable(uint64_t* out_lo, uint64_t* out_hi, uint64_t a, uint64_t b);
void ghash_portable_init(uint8_t table[256], const uint64_t h[2]);
void ghash_portable_mul(uint8_t hash_state[16], const uint8_t table[256]);
void ghash_portable_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                           size_t len);
void ghash_ssse3_init(uint8_t table[256], const uint64_t h[2]);
void ghash_ssse3_mul(uint8_t hash_state[16], const uint8_t table[256]);
void ghash_ssse3_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                        size_t len);
void ghash_clmul_init(uint8_t table[256], const uint64_t h[2]);
void ghash_clmul_mul(uint8_t hash_state[16], const uint8_t table[256]);
void ghash_clmul_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                        size_t len);
void ghash_avx_init(uint8_t table[256], const uint64_t h[2]);
void ghash_avx_mul(uint8_t hash_state[16], const uint8_t table[256]);
void ghash_avx_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                      size_t len);

// The stitched AES-NI counter mode and GHASH, six blocks per step, over the AVX table. They return
// the number of bytes processed (encryption: 0 under 288 bytes; decryption: 0 under 96) and update
// the counter block and the hash state.
size_t aes_gcm_bulk_encrypt(const uint8_t* in, uint8_t* out, size_t len,
                            const AES_KEY_SCHEDULE* schedule, uint8_t counter_block[16],
                            const uint8_t table[256], uint8_t hash_state[16]);
size_t aes_gcm_bulk_decrypt(const uint8_t* in, uint8_t* out, size_t len,
                            const AES_KEY_SCHEDULE* schedule, uint8_t counter_block[16],
                            const uint8_t table[256], uint8_t hash_state[16]);

// The two forms behind them, each taking `len` rounded down to whole 96-byte groups with no
// threshold of its own: 128-bit AES-NI and PCLMULQDQ, and 256-bit VAES and VPCLMULQDQ (two blocks
// per instruction, up to eight blocks per reduction), which the routines above take when the
// capability words show AVX2, VAES and VPCLMULQDQ. The results are identical.
size_t gcm_bulk_aesni(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* schedule,
                      uint8_t counter_block[16], const uint8_t table[256], uint8_t hash_state[16],
                      bool encrypt);
size_t gcm_bulk_vaes(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* schedule,
                     uint8_t counter_block[16], const uint8_t table[256], uint8_t hash_state[16],
                     bool encrypt);

// The name of the GHASH implementation a key record uses ("portable", "ssse3", "clmul", "avx",
// "avx512").
const char* ghash_impl_name(const GCM128_KEY* key);
// Bytes the stitched routine took in the latest gcm_*crypt_ctr32 call on this thread.
size_t gcm_last_bulk_bytes();
// The bulk routine of the latest gcm_*crypt_ctr32 call on this thread: "avx512", "stitched" (bytes
// went through the six-block routine) or "none".
const char* gcm_last_bulk_path();

// ---- AES-GCM AEAD states, inside EVP_AEAD_CTX's state area -----------------------------------
struct AEAD_AES_GCM_CTX {
  alignas(8) AES_KEY_SCHEDULE aes_key;
  GCM128_KEY gcm_key;
  aes_ctr32_fn ctr;
};
struct AEAD_AES_GCM_TLS12_CTX {
  AEAD_AES_GCM_CTX gcm;
  uint64_t min_next_nonce;
};
struct AEAD_AES_GCM_TLS13_CTX {
  AEAD_AES_GCM_CTX gcm;
  uint64_t min_next_nonce;
  uint64_t mask;
  uint8_t first;
};
static_assert(sizeof(AEAD_AES_GCM_TLS13_CTX) <= sizeof(EVP_AEAD_CTX::state));
static_assert(alignof(AEAD_AES_GCM_TLS13_CTX) <= alignof(decltype(EVP_AEAD_CTX::state)));
static_assert(alignof(decltype(EVP_AEAD_CTX::state)) == 8);
static_assert(offsetof(EVP_AEAD_CTX, state) % 8 == 0);

}  // namespace orv_lc
