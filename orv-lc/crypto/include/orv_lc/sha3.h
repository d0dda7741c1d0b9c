// The Keccak-f[1600] sponge (FIPS 202) and what is built on it: SHA3-224/256/384/512, SHAKE128 and
// SHAKE256 with incremental output, one-shots, and a four-way absorb and squeeze for the
// post-quantum code.
//
// A C++ header (record types in namespace orv_lc); the sponge entry points whose names the library
// exports carry the link prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

inline constexpr size_t SHA3_MAX_BLOCKSIZE = 168;
inline constexpr size_t SHA3_224_DIGEST_LENGTH = 28;
inline constexpr size_t SHA3_256_DIGEST_LENGTH = 32;
inline constexpr size_t SHA3_384_DIGEST_LENGTH = 48;
inline constexpr size_t SHA3_512_DIGEST_LENGTH = 64;
inline constexpr size_t SHAKE128_BLOCKSIZE = 168;
inline constexpr size_t SHAKE256_BLOCKSIZE = 136;

// The SHA-3 and SHAKE context. Lanes are always in the ordinary representation: lane (x, y) at
// index x + 5y, input byte 8i+j in bits 8j..8j+7 of lane i.
struct KECCAK1600_CTX {
  uint64_t A[25];
  uint64_t block_size;  // the rate in bytes
  uint64_t md_size;     // SHA-3: digest size; SHAKE: 0, then the length of the latest output call
  uint64_t buf_load;  // absorbing: bytes waiting in buf; squeezing: unread bytes at the block's end
  uint8_t buf[SHA3_MAX_BLOCKSIZE];
  uint8_t pad;    // 0x06 for SHA-3, 0x1f for SHAKE
  uint8_t phase;  // 0 absorbing, 1 squeezing, 2 finished
};

// Four Keccak states side by side, for the four-way functions.
struct KECCAK1600_CTX_X4 {
  uint64_t A[4][25];
};

// Sponge level.
void keccak_f1600(uint64_t A[25]);
// XORs len bytes (a multiple of 8, at most 168) into the first lanes.
void KeccakF1600_XORBytes(uint64_t A[25], const uint8_t* data, size_t len);
// Writes the first len (at most 168) bytes of the state.
void KeccakF1600_ExtractBytes(uint64_t A[25], uint8_t* out, size_t len);
// For each block: permutes the four states, then extracts r bytes from each into its output.
void keccak1600_squeeze_blocks_x4(KECCAK1600_CTX_X4* ctx, uint8_t* out0, uint8_t* out1,
                                  uint8_t* out2, uint8_t* out3, size_t num_blocks, size_t r);

// The four-lane permutation kernels. The four-way functions above take the AVX2 kernel when the
// AVX2 bit (word 2, bit 5) is set; the `_on` forms run the kernel they are given (callers that
// follow a path of their own, such as ML-KEM's). The AVX2 kernel must only be given when the bit
// is set. Both give the same output bytes.
enum class KeccakX4Kernel { kScalar, kAvx2 };
KeccakX4Kernel keccak_x4_default_kernel();
// One permutation of each of the four states.
void keccak_f1600_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx);
void keccak1600_squeeze_blocks_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx, uint8_t* out0,
                                     uint8_t* out1, uint8_t* out2, uint8_t* out3, size_t num_blocks,
                                     size_t r);
void keccak1600_absorb_once_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx, const uint8_t* in0,
                                  const uint8_t* in1, const uint8_t* in2, const uint8_t* in3,
                                  size_t len, size_t r, uint8_t pad);
// "avx2" or "scalar": the kernel that last permuted four lanes on the calling thread (nullptr
// before the first), so a test under a capability override can tell which one ran.
const char* keccak_x4_last_kernel();

// Context level. All return 1 or 0 and push no error.
int sha3_init(KECCAK1600_CTX* ctx, size_t bits);
int sha3_update(KECCAK1600_CTX* ctx, const void* data, size_t len);
int sha3_ctx_absorb(KECCAK1600_CTX* ctx, const void* data, size_t len);
int sha3_final(uint8_t* out, KECCAK1600_CTX* ctx);
int shake_ctx_init(KECCAK1600_CTX* ctx, size_t rate);
int shake_final(uint8_t* out, KECCAK1600_CTX* ctx, size_t len);
int sha3_ctx_squeeze(uint8_t* out, KECCAK1600_CTX* ctx, size_t len);

// One-shots: the output pointer, or NULL on failure. The context on the stack is wiped.
uint8_t* sha3_256_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA3_256_DIGEST_LENGTH]);
uint8_t* sha3_512_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA3_512_DIGEST_LENGTH]);
uint8_t* shake256_oneshot(const uint8_t* data, size_t len, uint8_t* out, size_t out_len);

}  // namespace orv_lc

extern "C" {
// The 24-round permutation with the round constants it is given, in the lane-complementing
// representation internally; callers keep the ordinary representation.
ORV_LC_EXPORT void ORV_LC_SYMBOL(keccak_f1600_x86_64)(uint64_t A[25], const uint64_t rc[24]);
// XORs whole r-byte blocks into the state, permuting after each; returns the bytes left over
// (fewer than r), which the caller buffers. r must be a multiple of 8 below 200.
ORV_LC_EXPORT size_t ORV_LC_SYMBOL(Keccak1600_Absorb)(uint64_t A[25], const uint8_t* data,
                                                      size_t len, size_t r);
// Writes len bytes of output, permuting first when `padded` is non-zero and between blocks, never
// after the last piece.
ORV_LC_EXPORT void ORV_LC_SYMBOL(Keccak1600_Squeeze)(uint64_t A[25], uint8_t* out, size_t len,
                                                     size_t r, int padded);
// Absorbs four inputs of one common length, padding included, into the four states as they stand;
// the final block is left unpermuted (the squeeze permutes first).
ORV_LC_EXPORT void ORV_LC_SYMBOL(Keccak1600_Absorb_once_x4)(orv_lc::KECCAK1600_CTX_X4* ctx,
                                                            const uint8_t* in0, const uint8_t* in1,
                                                            const uint8_t* in2, const uint8_t* in3,
                                                            size_t len, size_t r, uint8_t pad);
}
