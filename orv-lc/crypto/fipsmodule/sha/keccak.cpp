// Keccak-f[1600] (FIPS 202) and the sponge steps on a bare state.

#include "fipsmodule/sha/cpu_bits.hpp"
#include "fipsmodule/sha/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {

// Implements the Keccak permutation and drives it as a sponge, for a single state and for four
// states side by side. Input is XORed into the leading lanes of a state, the permutation mixes it,
// and output is read from the same leading lanes. The four-way functions take an explicit kernel,
// AVX2 or a scalar loop over the single-state code, and thin wrappers pick one from the CPU
// capability bits. Order matters between the four-way steps: absorbing leaves the last padded
// block unpermuted, and squeezing permutes before each block it writes. The only shared state is a
// per-thread record of the kernel last run.
alignas(64) constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

}  // namespace orv_lc

using orv_lc::rotl64;

// Lanes 1, 2, 8, 12, 17 and 20 are held complemented inside the permutation: with that choice
// chi needs a NOT in only one lane of each plane, and theta, rho and pi are unaffected.
void ORV_LC_SYMBOL(keccak_f1600_x86_64)(uint64_t A[25], const uint64_t rc[24]) {
  auto rotl = [](uint64_t x, int n) { return rotl64(x, n); };
  // The six complemented lanes are inverted on entry and again on exit, so callers only see the
  // plain state.
  uint64_t a0 = A[0], a1 = ~A[1], a2 = ~A[2], a3 = A[3], a4 = A[4];
  uint64_t a5 = A[5], a6 = A[6], a7 = A[7], a8 = ~A[8], a9 = A[9];
  uint64_t a10 = A[10], a11 = A[11], a12 = ~A[12], a13 = A[13], a14 = A[14];
  uint64_t a15 = A[15], a16 = A[16], a17 = ~A[17], a18 = A[18], a19 = A[19];
  uint64_t a20 = ~A[20], a21 = A[21], a22 = A[22], a23 = A[23], a24 = A[24];
  uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19,
      e20, e21, e22, e23, e24;
  uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
  // Rounds read the table passed by the caller; this local name hides the file-level array.
  const uint64_t* kKeccakRoundConstants = rc;
  // Two rounds per pass: A -> E, then E -> A.
  for (int i = 0; i < 24; i += 2) {
    // Column parities. Columns 0 to 3 hold an odd number of complemented lanes (20; 1; 2, 12 and
    // 17; 8) and column 4 none, so c0 to c3 come out inverted and c4 plain.
    c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    // Combining two inverted parities cancels the inversion, so only d0 and d3, which mix in c4,
    // are inverted. This decides which b values below are inverted, and so which form of chi each
    // lane needs.
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    // Each group of five gathers one output plane, already rotated and moved, then applies chi.
    // Here b0, b2 and b3 are inverted, so b0 ^ (b1 | b2) equals the plain B0 ^ (~B1 & B2) by De
    // Morgan, and e0 comes out plain. The AND/OR pattern differs from plane to plane because the
    // inverted inputs do; the formulas cannot be swapped between groups.
    b0 = a0 ^ d0;
    b1 = rotl(a6 ^ d1, 44);
    b2 = rotl(a12 ^ d2, 43);
    b3 = rotl(a18 ^ d3, 21);
    b4 = rotl(a24 ^ d4, 14);
    e0 = b0 ^ (b1 | b2);
    e1 = b1 ^ (~b2 | b3);
    e2 = b2 ^ (b3 & b4);
    e3 = b3 ^ (b4 | b0);
    e4 = b4 ^ (b0 & b1);
    e0 ^= kKeccakRoundConstants[i];
    b0 = rotl(a3 ^ d3, 28);
    b1 = rotl(a9 ^ d4, 20);
    b2 = rotl(a10 ^ d0, 3);
    b3 = rotl(a16 ^ d1, 45);
    b4 = rotl(a22 ^ d2, 61);
    e5 = b0 ^ (b1 | b2);
    e6 = b1 ^ (b2 & b3);
    e7 = b2 ^ (b3 | ~b4);
    e8 = b3 ^ (b4 | b0);
    e9 = b4 ^ (b0 & b1);
    b0 = rotl(a1 ^ d1, 1);
    b1 = rotl(a7 ^ d2, 6);
    b2 = rotl(a13 ^ d3, 25);
    b3 = rotl(a19 ^ d4, 8);
    b4 = rotl(a20 ^ d0, 18);
    e10 = b0 ^ (b1 | b2);
    e11 = b1 ^ (b2 & b3);
    e12 = b2 ^ (~b3 & b4);
    e13 = ~b3 ^ (b4 | b0);
    e14 = b4 ^ (b0 & b1);
    b0 = rotl(a4 ^ d4, 27);
    b1 = rotl(a5 ^ d0, 36);
    b2 = rotl(a11 ^ d1, 10);
    b3 = rotl(a17 ^ d2, 15);
    b4 = rotl(a23 ^ d3, 56);
    e15 = b0 ^ (b1 & b2);
    e16 = b1 ^ (b2 | b3);
    e17 = b2 ^ (~b3 | b4);
    e18 = ~b3 ^ (b4 & b0);
    e19 = b4 ^ (b0 | b1);
    b0 = rotl(a2 ^ d2, 62);
    b1 = rotl(a8 ^ d3, 55);
    b2 = rotl(a14 ^ d4, 39);
    b3 = rotl(a15 ^ d0, 41);
    b4 = rotl(a21 ^ d1, 2);
    e20 = b0 ^ (~b1 & b2);
    e21 = ~b1 ^ (b2 | b3);
    e22 = b2 ^ (b3 & b4);
    e23 = b3 ^ (b4 | b0);
    e24 = b4 ^ (b0 & b1);
    // The E lanes carry the same set of complemented lanes as A did, so the second round repeats
    // the formulas exactly, with the roles of a and e exchanged and the next round constant.
    c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
    c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
    c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
    c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
    c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    b0 = e0 ^ d0;
    b1 = rotl(e6 ^ d1, 44);
    b2 = rotl(e12 ^ d2, 43);
    b3 = rotl(e18 ^ d3, 21);
    b4 = rotl(e24 ^ d4, 14);
    a0 = b0 ^ (b1 | b2);
    a1 = b1 ^ (~b2 | b3);
    a2 = b2 ^ (b3 & b4);
    a3 = b3 ^ (b4 | b0);
    a4 = b4 ^ (b0 & b1);
    a0 ^= kKeccakRoundConstants[i + 1];
    b0 = rotl(e3 ^ d3, 28);
    b1 = rotl(e9 ^ d4, 20);
    b2 = rotl(e10 ^ d0, 3);
    b3 = rotl(e16 ^ d1, 45);
    b4 = rotl(e22 ^ d2, 61);
    a5 = b0 ^ (b1 | b2);
    a6 = b1 ^ (b2 & b3);
    a7 = b2 ^ (b3 | ~b4);
    a8 = b3 ^ (b4 | b0);
    a9 = b4 ^ (b0 & b1);
    b0 = rotl(e1 ^ d1, 1);
    b1 = rotl(e7 ^ d2, 6);
    b2 = rotl(e13 ^ d3, 25);
    b3 = rotl(e19 ^ d4, 8);
    b4 = rotl(e20 ^ d0, 18);
    a10 = b0 ^ (b1 | b2);
    a11 = b1 ^ (b2 & b3);
    a12 = b2 ^ (~b3 & b4);
    a13 = ~b3 ^ (b4 | b0);
    a14 = b4 ^ (b0 & b1);
    b0 = rotl(e4 ^ d4, 27);
    b1 = rotl(e5 ^ d0, 36);
    b2 = rotl(e11 ^ d1, 10);
    b3 = rotl(e17 ^ d2, 15);
    b4 = rotl(e23 ^ d3, 56);
    a15 = b0 ^ (b1 & b2);
    a16 = b1 ^ (b2 | b3);
    a17 = b2 ^ (~b3 | b4);
    a18 = ~b3 ^ (b4 & b0);
    a19 = b4 ^ (b0 | b1);
    b0 = rotl(e2 ^ d2, 62);
    b1 = rotl(e8 ^ d3, 55);
    b2 = rotl(e14 ^ d4, 39);
    b3 = rotl(e15 ^ d0, 41);
    b4 = rotl(e21 ^ d1, 2);
    a20 = b0 ^ (~b1 & b2);
    a21 = ~b1 ^ (b2 | b3);
    a22 = b2 ^ (b3 & b4);
    a23 = b3 ^ (b4 | b0);
    a24 = b4 ^ (b0 & b1);
  }
  // The round count is even, so the final state is in the a variables and no copy from e is
  // needed.
  A[0] = a0;
  A[1] = ~a1;
  A[2] = ~a2;
  A[3] = a3;
  A[4] = a4;
  A[5] = a5;
  A[6] = a6;
  A[7] = a7;
  A[8] = ~a8;
  A[9] = a9;
  A[10] = a10;
  A[11] = a11;
  A[12] = ~a12;
  A[13] = a13;
  A[14] = a14;
  A[15] = a15;
  A[16] = a16;
  A[17] = ~a17;
  A[18] = a18;
  A[19] = a19;
  A[20] = ~a20;
  A[21] = a21;
  A[22] = a22;
  A[23] = a23;
  A[24] = a24;
}

namespace orv_lc {

void keccak_f1600(uint64_t A[25]) { ORV_LC_SYMBOL(keccak_f1600_x86_64)(A, kKeccakRoundConstants); }

// Works on whole lanes only, hence the multiple-of-8 rule: 136 bytes change lanes 0 to 16 and
// leave the rest alone. It does not permute.
void KeccakF1600_XORBytes(uint64_t A[25], const uint8_t* data, size_t len) {
  if (len % 8 != 0) digest_assert_fail("(len % 8) == 0", __FILE__, __LINE__);
  if (len > SHA3_MAX_BLOCKSIZE) digest_assert_fail("len <= SHA3_MAX_BLOCKSIZE", __FILE__, __LINE__);
  for (size_t i = 0; i < len / 8; ++i) A[i] ^= load_le64(data + 8 * i);
}

// Reads without changing the state, and the length need not be a multiple of 8. For 28 bytes,
// three lanes are stored whole and the first four bytes of lane 3 go through a temporary, so
// nothing is written past the end of out.
void KeccakF1600_ExtractBytes(uint64_t A[25], uint8_t* out, size_t len) {
  if (len > SHA3_MAX_BLOCKSIZE) digest_assert_fail("len <= SHA3_MAX_BLOCKSIZE", __FILE__, __LINE__);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) store_le64(out + i, A[i / 8]);
  if (i < len) {
    uint8_t last[8];
    store_le64(last, A[i / 8]);
    std::memcpy(out + i, last, len - i);
  }
}

namespace {

// The rate must leave at least one of the 25 lanes untouched by input and must cover whole lanes.
void check_rate(size_t r) {
  if (!(r < 25 * sizeof(uint64_t) && r % 8 == 0)) {
    digest_assert_fail("r < (25 * sizeof(A[0][0])) && (r % 8) == 0", __FILE__, __LINE__);
  }
}

}  // namespace

namespace {

// Kept per thread, so parallel callers do not overwrite each other's record; null until a four-way
// kernel runs on the thread.
thread_local const char* t_keccak_x4_last = nullptr;

}  // namespace

KeccakX4Kernel keccak_x4_default_kernel() {
  return cap_avx2() ? KeccakX4Kernel::kAvx2 : KeccakX4Kernel::kScalar;
}

const char* keccak_x4_last_kernel() { return t_keccak_x4_last; }

// The kernel is taken as given: a caller asking for kAvx2 must have checked the capability bit
// itself.
void keccak_f1600_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx) {
  if (kernel == KeccakX4Kernel::kAvx2) {
    t_keccak_x4_last = "avx2";
    keccak_f1600_x4_avx2(ctx, kKeccakRoundConstants);
    return;
  }
  t_keccak_x4_last = "scalar";
  for (auto& lane : ctx->A) keccak_f1600(lane);
}

void keccak1600_squeeze_blocks_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx, uint8_t* out0,
                                     uint8_t* out1, uint8_t* out2, uint8_t* out3, size_t num_blocks,
                                     size_t r) {
  uint8_t* outs[4] = {out0, out1, out2, out3};
  // Zero blocks leaves both the states and the kernel record unchanged.
  if (num_blocks == 0) return;
  // A rate the vector code is not given falls through to the scalar loop, where
  // KeccakF1600_ExtractBytes stops on one above SHA3_MAX_BLOCKSIZE.
  if (kernel == KeccakX4Kernel::kAvx2 && r <= SHA3_MAX_BLOCKSIZE && r % 8 == 0) {
    t_keccak_x4_last = "avx2";
    keccak1600_squeeze_blocks_x4_avx2(ctx, outs, num_blocks, r, kKeccakRoundConstants);
    return;
  }
  t_keccak_x4_last = "scalar";
  for (size_t b = 0; b < num_blocks; ++b) {
    for (int lane = 0; lane < 4; ++lane) {
      // Permuting first completes the block left pending by the absorb step, and lets a later call
      // continue with the next block.
      keccak_f1600(ctx->A[lane]);
      KeccakF1600_ExtractBytes(ctx->A[lane], outs[lane], r);
      outs[lane] += r;
    }
  }
}

void keccak1600_squeeze_blocks_x4(KECCAK1600_CTX_X4* ctx, uint8_t* out0, uint8_t* out1,
                                  uint8_t* out2, uint8_t* out3, size_t num_blocks, size_t r) {
  keccak1600_squeeze_blocks_x4_on(keccak_x4_default_kernel(), ctx, out0, out1, out2, out3,
                                  num_blocks, r);
}

// XORs four equally long messages into the states as they stand, so the caller must have
// initialised them. With r = 136 and len = 300, two whole blocks are absorbed and 28 bytes go into
// the padded last block. That block is not permuted here; the squeeze does it.
void keccak1600_absorb_once_x4_on(KeccakX4Kernel kernel, KECCAK1600_CTX_X4* ctx, const uint8_t* in0,
                                  const uint8_t* in1, const uint8_t* in2, const uint8_t* in3,
                                  size_t len, size_t r, uint8_t pad) {
  if (r > SHA3_MAX_BLOCKSIZE) digest_assert_fail("r <= SHA3_MAX_BLOCKSIZE", __FILE__, __LINE__);
  if (r % 8 != 0 || r == 0) digest_assert_fail("(r % 8) == 0 && r > 0", __FILE__, __LINE__);
  const uint8_t* ins[4] = {in0, in1, in2, in3};
  size_t whole = len / r;
  if (whole > 0) {
    if (kernel == KeccakX4Kernel::kAvx2) {
      t_keccak_x4_last = "avx2";
      // The kernel advances the pointers in ins, as the scalar branch does; the tail copy below
      // depends on it.
      keccak1600_absorb_blocks_x4_avx2(ctx, ins, whole, r, kKeccakRoundConstants);
    } else {
      t_keccak_x4_last = "scalar";
      for (size_t b = 0; b < whole; ++b) {
        for (int lane = 0; lane < 4; ++lane) {
          KeccakF1600_XORBytes(ctx->A[lane], ins[lane], r);
          ins[lane] += r;
        }
        for (int lane = 0; lane < 4; ++lane) keccak_f1600(ctx->A[lane]);
      }
    }
    len -= whole * r;
  }
  uint8_t blocks[4][SHA3_MAX_BLOCKSIZE];
  std::memset(blocks, 0, sizeof(blocks));
  for (int lane = 0; lane < 4; ++lane) {
    // After whole blocks are removed len is below r, so the pad byte always fits. A message of
    // exact block length gets a last block of padding alone.
    if (len != 0) std::memcpy(blocks[lane], ins[lane], len);
    blocks[lane][len] |= pad;
    // OR rather than assignment, because with r - 1 tail bytes both markers share one byte: pad
    // 0x1f gives 0x9f.
    blocks[lane][r - 1] |= 0x80;
    KeccakF1600_XORBytes(ctx->A[lane], blocks[lane], r);
  }
  // The buffers held message tails, so they are wiped before the stack is released.
  mem_wipe(blocks, sizeof(blocks));
}

}  // namespace orv_lc

// Absorbs whole blocks only and returns how many trailing bytes were not consumed, which the
// caller must keep and pad: 300 bytes at rate 136 return 28.
size_t ORV_LC_SYMBOL(Keccak1600_Absorb)(uint64_t A[25], const uint8_t* data, size_t len, size_t r) {
  orv_lc::check_rate(r);
  while (len >= r) {
    for (size_t i = 0; i < r / 8; ++i) A[i] ^= orv_lc::load_le64(data + 8 * i);
    orv_lc::keccak_f1600(A);
    data += r;
    len -= r;
  }
  return len;
}

void ORV_LC_SYMBOL(Keccak1600_Squeeze)(uint64_t A[25], uint8_t* out, size_t len, size_t r,
                                       int padded) {
  orv_lc::check_rate(r);
  if (len == 0) return;
  // A nonzero padded means the state still awaits a permutation before output; zero means its
  // leading bytes can be read at once.
  if (padded) orv_lc::keccak_f1600(A);
  for (;;) {
    size_t n = len < r ? len : r;
    orv_lc::KeccakF1600_ExtractBytes(A, out, n);
    out += n;
    len -= n;
    // Leaves before permuting again, so 300 bytes at rate 136 are written as 136, 136 and 28 with
    // two permutations between them. The state stays at the last block produced.
    if (len == 0) break;
    orv_lc::keccak_f1600(A);
  }
}

void ORV_LC_SYMBOL(Keccak1600_Absorb_once_x4)(orv_lc::KECCAK1600_CTX_X4* ctx, const uint8_t* in0,
                                              const uint8_t* in1, const uint8_t* in2,
                                              const uint8_t* in3, size_t len, size_t r,
                                              uint8_t pad) {
  orv_lc::keccak1600_absorb_once_x4_on(orv_lc::keccak_x4_default_kernel(), ctx, in0, in1, in2, in3,
                                       len, r, pad);
}
