// The AVX-512 AES-GCM routines (AVX-512 F/DQ/BW/VL, VAES, VPCLMULQDQ). Nothing here may run unless
// cpu_has_avx512_gcm() holds; the GCM layer reaches them only through a key record whose GHASH form
// is kGhashAvx512. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/cipher/internal.hpp"

namespace orv_lc {

// Sizes of the per-call scratch frames (64-byte aligned): the key-power area of 48 powers, and for
// encryption that area followed by three slots of 16 pending ciphertext blocks.
inline constexpr size_t kGcmAvx512GhashFrameBytes = 768;
inline constexpr size_t kGcmAvx512CryptFrameBytes = 768 + 3 * 256;

// The table of S(H^16) .. S(H^1) from H as two big-endian words.
void gcm_avx512_init_key(uint8_t table[256], const uint64_t h[2]);
// hash_state := hash_state * H.
void gcm_avx512_gmult(uint8_t hash_state[16], const uint8_t table[256]);
// GHASH over `len` bytes, a partial last block zero-padded.
void gcm_avx512_ghash(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* in,
                      size_t len);
// J0 from the IV: encrypted_j0 := E(K, J0), counter_block := J0 with its bytes reversed.
void gcm_avx512_set_iv(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                       size_t iv_len);
// Encrypts and hashes `len` bytes continuing the message; `partial` is &ctx->msg_partial.
void gcm_avx512_encrypt_update(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, uint32_t* partial,
                               const uint8_t* in, uint64_t len, uint8_t* out);
// The same for decryption: the hash runs over the input.
void gcm_avx512_decrypt_update(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, uint32_t* partial,
                               const uint8_t* in, uint64_t len, uint8_t* out);

// The same over a caller's frame (64-byte aligned, of the size above). Each zeroes the key-power
// area at its end when its length exceeds 256 bytes and leaves it untouched otherwise.
void gcm_avx512_ghash_frame(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* in,
                            size_t len, uint8_t* frame);
void gcm_avx512_set_iv_frame(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, const uint8_t* iv,
                             size_t iv_len, uint8_t* frame);
void gcm_avx512_encrypt_update_frame(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                     uint32_t* partial, const uint8_t* in, uint64_t len,
                                     uint8_t* out, uint8_t* frame);
void gcm_avx512_decrypt_update_frame(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                     uint32_t* partial, const uint8_t* in, uint64_t len,
                                     uint8_t* out, uint8_t* frame);

}  // namespace orv_lc
