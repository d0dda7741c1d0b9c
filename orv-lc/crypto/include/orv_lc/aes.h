// The AES block cipher (FIPS 197) with 128-, 192- and 256-bit keys: key schedules, single blocks and
// the counter-mode set-up the AEADs and the random generator build on.
//
// Three implementations exist (AES-NI, vector permutation with SSSE3 shuffles, and a portable
// constant-time bit-sliced one); every entry point picks one from the capability words at the time
// of the call, in that order of preference. A schedule is meaningful only to the implementation
// that built it; since the capability words never change after start-up, the expanding call and
// every later use pick the same one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

#ifndef AES_ENCRYPT
inline constexpr int AES_ENCRYPT = 1;
#endif
#ifndef AES_DECRYPT
inline constexpr int AES_DECRYPT = 0;
#endif

// An expanded key. It holds no pointer: a byte-for-byte copy is a working schedule.
struct AES_KEY_SCHEDULE {
  uint32_t round_keys[60];
  uint32_t round_count;
};

// The GHASH key record of the GCM mode (defined with GCM).
struct GCM128_KEY;

// Encrypts one block; `out` may equal `in`.
using aes_block_fn = void (*)(const uint8_t in[16], uint8_t out[16],
                              const AES_KEY_SCHEDULE* schedule);
// Counter mode with a 32-bit big-endian counter in the last four bytes of `counter`: block i of the
// output is block i of the input XOR the encryption of the counter block with its last four bytes
// increased by i modulo 2^32 (the first twelve bytes never change). `counter` is only read; `out`
// may equal `in` exactly, other overlaps are not allowed.
using aes_ctr32_fn = void (*)(const uint8_t* in, uint8_t* out, size_t blocks,
                              const AES_KEY_SCHEDULE* schedule, const uint8_t counter[16]);

// 0 on success; -2 when bits is not 128, 192 or 256 (the schedule is left untouched); -1 when `key`
// or `schedule` is null, whichever implementation is chosen.
int aes_expand_encrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);
int aes_expand_decrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule);

// One block through the chosen implementation; decryption needs a decryption schedule.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule);

}  // namespace orv_lc

extern "C" {
// One block: `enc` AES_ENCRYPT or AES_DECRYPT. Null pointers or another direction stop the process.
ORV_LC_EXPORT void ORV_LC_SYMBOL(AES_ecb_encrypt)(const uint8_t* in, uint8_t* out,
                                                  const orv_lc::AES_KEY_SCHEDULE* key, int enc);

// Expands an encryption schedule of the 16-, 24- or 32-byte key (any other size stops the process),
// stores the chosen implementation's single-block routine in `*block_out` when given, and returns
// the same implementation's counter-mode routine (never null). `gcm_key` is the GCM key record to
// set up beside the schedule (H, the GHASH implementation and its table), or null.
ORV_LC_EXPORT orv_lc::aes_ctr32_fn ORV_LC_SYMBOL(aes_ctr_set_key)(
    orv_lc::AES_KEY_SCHEDULE* schedule, orv_lc::GCM128_KEY* gcm_key,
    orv_lc::aes_block_fn* block_out, const uint8_t* key, size_t key_bytes);
}
