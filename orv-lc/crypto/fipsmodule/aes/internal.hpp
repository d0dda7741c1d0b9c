// The three AES implementations behind the entry points of orv_lc/aes.h, their run-time choice, and
// the bit-sliced building blocks the tests reach. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"
#include "orv_lc/aes.h"

namespace orv_lc {

// ---- choice --------------------------------------------------------------------------------------
enum class AesImpl { kHw = 0, kVperm = 1, kNohw = 2 };

// Word 1 bit 25 (AES-NI), else word 1 bit 9 (SSSE3), else the bit-sliced code. Nothing else enters.
inline AesImpl aes_choose_impl() {
  const uint32_t w1 = cpu_word(1);
  if ((w1 >> 25) & 1u) return AesImpl::kHw;
  if ((w1 >> 9) & 1u) return AesImpl::kVperm;
  return AesImpl::kNohw;
}

// The implementation the latest AES entry point on the calling thread dispatched to ("hw",
// "vperm", "nohw"), so a test run under a forced capability override can confirm its path;
// nullptr before the first.
const char* aes_last_impl();
void aes_note_impl(AesImpl impl);

// ---- AES-NI: round_count = Nr - 1; decryption schedule = the equivalent inverse cipher's ------
int aes_hw_expand_encrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
int aes_hw_expand_decrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
void aes_hw_encrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule);
void aes_hw_decrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule);
void aes_hw_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                         const AES_KEY_SCHEDULE* schedule, const uint8_t counter[16]);

// ---- vector permutation (SSSE3): round_count = Nr - 1; the decryption schedule holds the round
// keys from the last to the first ------------------------------------------------------------------
int aes_vperm_expand_encrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
int aes_vperm_expand_decrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
void aes_vperm_encrypt_block(const uint8_t in[16], uint8_t out[16],
                             const AES_KEY_SCHEDULE* schedule);
void aes_vperm_decrypt_block(const uint8_t in[16], uint8_t out[16],
                             const AES_KEY_SCHEDULE* schedule);
void aes_vperm_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                            const AES_KEY_SCHEDULE* schedule, const uint8_t counter[16]);

// ---- bit-sliced: round_count = Nr; one schedule serves both directions --------------------------
// 0 after writing the schedule for 128, 192 or 256 bits; 1 (nothing written) for another size.
int aes_nohw_expand_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
void aes_nohw_encrypt_block(const uint8_t in[16], uint8_t out[16],
                            const AES_KEY_SCHEDULE* schedule);
void aes_nohw_decrypt_block(const uint8_t in[16], uint8_t out[16],
                            const AES_KEY_SCHEDULE* schedule);
void aes_nohw_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                           const AES_KEY_SCHEDULE* schedule, const uint8_t counter[16]);

// A 128-bit word as four 32-bit lanes (lane c = bits 32c..32c+31, byte k = bits 8k..8k+7).
typedef uint32_t aes_nohw_word __attribute__((vector_size(16)));

// Eight words: in block form word j is block j; in plane form bit 8k+j of word i is bit i of byte
// k of block j.
struct aes_nohw_planes {
  aes_nohw_word w[8];
};

// Block form <-> plane form (an involution).
void aes_nohw_transpose(aes_nohw_planes* p);
// The S-box circuit and its inverse on every byte position of a batch in plane form.
void aes_nohw_sub_bytes(aes_nohw_planes* p);
void aes_nohw_inv_sub_bytes(aes_nohw_planes* p);
// The batch cipher over a plane-form key schedule of nr + 1 round keys.
void aes_nohw_encrypt_batch(const aes_nohw_planes* keys, unsigned nr, aes_nohw_planes* batch);

}  // namespace orv_lc
