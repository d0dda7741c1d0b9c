// The AVX2 one-pass ChaCha20-Poly1305 core: eight ChaCha20 blocks per step in vector registers
// while Poly1305 runs on general-purpose registers (radix 2^64) over the ciphertext, so the two
// execute side by side. The SSE paths and the portable composition live in e_chacha20poly1305.cpp.
#include <immintrin.h>

#include <cstring>

#include "cipher_extra/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using c20p_u128 = unsigned __int128;

// Unaligned load through memcpy; the value comes out little-endian because x86 stores it that way.
inline uint64_t c20p_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

#define C20P_INLINE __attribute__((always_inline)) inline

// h = (h + m + 2^128) * r mod 2^130 - 5, partially reduced (h2 stays below 8). MULX (BMI2, which
// the AVX2 path requires) leaves the flags alone, so the products and their sums interleave
// without the compiler's 128-bit temporaries; h2 * s1 and h2 * r0 fit in 64 bits (s1 < 2^61).
C20P_INLINE void c20p_poly_block(uint64_t& h0, uint64_t& h1, uint64_t& h2, const uint64_t& r0,
                                 const uint64_t& r1, const uint64_t& s1, const uint8_t* m) {
  // The 2^128 bit is the 1 added to h2. s1 = r1 + (r1 >> 2) is exactly 5 * r1 / 4, since clamping
  // makes r1 a multiple of 4, so h1 * r1 * 2^128 = h1 * (r1 / 4) * 2^130 folds to h1 * s1. At the
  // end, bits 2 and up of d2 count multiples of 2^130 and return times 5: d2 = 13 keeps 1 and adds
  // (13 & -4) + (13 >> 2) = 15 to the low limb. h0 serves as scratch once its own two products are
  // formed.
  __asm__(
      "addq 0(%[m]), %[h0]\n\t"
      "adcq 8(%[m]), %[h1]\n\t"
      "adcq $1, %[h2]\n\t"
      "movq %[h0], %%rdx\n\t"
      "mulxq %[r0], %%r8, %%r9\n\t"    // d0 = h0 r0
      "mulxq %[r1], %%r10, %%r11\n\t"  // d1 = h0 r1
      "movq %[h1], %%rdx\n\t"
      "mulxq %[s1], %%rax, %[h0]\n\t"  // d0 += h1 s1
      "addq %%rax, %%r8\n\t"
      "adcq %[h0], %%r9\n\t"
      "mulxq %[r0], %%rax, %[h0]\n\t"  // d1 += h1 r0
      "addq %%rax, %%r10\n\t"
      "adcq %[h0], %%r11\n\t"
      "movq %[h2], %%rax\n\t"
      "imulq %[s1], %%rax\n\t"  // d1 += h2 s1
      "addq %%rax, %%r10\n\t"
      "adcq $0, %%r11\n\t"
      "imulq %[r0], %[h2]\n\t"  // d2 = h2 r0
      "addq %%r9, %%r10\n\t"    // d1 += d0 >> 64
      "adcq %%r11, %[h2]\n\t"   // d2 += d1 >> 64
      "movq %[h2], %%rax\n\t"
      "andq $-4, %%rax\n\t"
      "movq %[h2], %%rdx\n\t"
      "shrq $2, %%rdx\n\t"
      "andq $3, %[h2]\n\t"
      "addq %%rdx, %%rax\n\t"  // (d2 >> 2) * 5
      "addq %%rax, %%r8\n\t"
      "adcq $0, %%r10\n\t"
      "adcq $0, %[h2]\n\t"
      "movq %%r8, %[h0]\n\t"
      "movq %%r10, %[h1]"
      : [h0] "+&r"(h0), [h1] "+&r"(h1), [h2] "+&r"(h2)
      : [m] "r"(m),
        "m"(*reinterpret_cast<const uint8_t(*)[16]>(m)), [r0] "m"(r0), [r1] "m"(r1), [s1] "m"(s1)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "cc");
}

// Permits AVX2 code in one function whatever the build flags, so the caller must have tested the
// CPU first.
#define C20P_AVX2 __attribute__((target("avx2")))

// AVX2 has no 32-bit rotate. This form serves the rotations by 12 and 7; 16 and 8 move whole bytes
// and take a single shuffle in C20P_QR2.
C20P_AVX2 C20P_INLINE __m256i c20p_rotl(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

// Two quarter rounds side by side (see the block functions in chacha/).
#define C20P_QR2(a, b, c, d, e, f, g, h)                  \
  a = _mm256_add_epi32(a, b);                             \
  e = _mm256_add_epi32(e, f);                             \
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16); \
  h = _mm256_shuffle_epi8(_mm256_xor_si256(h, e), rot16); \
  c = _mm256_add_epi32(c, d);                             \
  g = _mm256_add_epi32(g, h);                             \
  b = c20p_rotl(_mm256_xor_si256(b, c), 12);              \
  f = c20p_rotl(_mm256_xor_si256(f, g), 12);              \
  a = _mm256_add_epi32(a, b);                             \
  e = _mm256_add_epi32(e, f);                             \
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);  \
  h = _mm256_shuffle_epi8(_mm256_xor_si256(h, e), rot8);  \
  c = _mm256_add_epi32(c, d);                             \
  g = _mm256_add_epi32(g, h);                             \
  b = c20p_rotl(_mm256_xor_si256(b, c), 7);               \
  f = c20p_rotl(_mm256_xor_si256(f, g), 7)

// On entry each argument holds one state word of eight blocks. On return a holds four consecutive
// words of block 0 in its low half and of block 4 in its high half, b those of blocks 1 and 5, and
// so on. Unpacking does not cross the 128-bit halves, hence the permutes in c20p_avx2_stitched.
C20P_AVX2 C20P_INLINE void c20p_transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}

}  // namespace

// The arithmetic depends on the clamping: the cleared top bits of r0 and r1 leave room for the
// sums in c20p_poly_block, and the two cleared low bits of r1 make the division in s1 exact.
void c20p_poly64_start(C20pPoly64* p, const uint8_t key[32]) {
  std::memset(p, 0, sizeof *p);
  p->r0 = c20p_le64(key) & 0x0ffffffc0fffffffull;
  p->r1 = c20p_le64(key + 8) & 0x0ffffffc0ffffffcull;
  p->pad0 = c20p_le64(key + 16);
  p->pad1 = c20p_le64(key + 24);
}

// Tops up a waiting partial block, hashes whole blocks straight from `data` and keeps the
// remaining 0 to 15 bytes. With 5 bytes waiting and 30 arriving, 11 complete the block, 16 are
// hashed in place and 3 stay. The block function executes MULX, so the CPU must support BMI2.
void c20p_poly64_absorb(C20pPoly64* p, const uint8_t* data, size_t len) {
  const uint64_t r0 = p->r0, r1 = p->r1, s1 = r1 + (r1 >> 2);
  uint64_t h0 = p->h0, h1 = p->h1, h2 = p->h2;
  if (p->buf_len > 0) {
    while (p->buf_len < 16 && len > 0) {
      p->buf[p->buf_len++] = *data++;
      --len;
    }
    if (p->buf_len < 16) {
      p->h0 = h0;
      p->h1 = h1;
      p->h2 = h2;
      return;
    }
    c20p_poly_block(h0, h1, h2, r0, r1, s1, p->buf);
    p->buf_len = 0;
  }
  for (; len >= 16; len -= 16, data += 16) c20p_poly_block(h0, h1, h2, r0, r1, s1, data);
  // The buffer is empty here and fewer than 16 bytes remain, so buf_len stays below 16 between
  // calls.
  if (len > 0) std::memcpy(p->buf, data, len);
  p->buf_len = static_cast<uint32_t>(len);
  p->h0 = h0;
  p->h1 = h1;
  p->h2 = h2;
}

// The zeros complete the block inside c20p_poly64_absorb, which hashes it and empties the buffer:
// 13 waiting bytes get 3 zeros.
void c20p_poly64_pad16(C20pPoly64* p) {
  if (p->buf_len == 0) return;
  const uint8_t zeros[16] = {0};
  c20p_poly64_absorb(p, zeros, 16 - p->buf_len);
}

// Reads the accumulator but not buf, so the stream must end on a block boundary. If g = h + 5
// reaches 2^130, h was not fully reduced and g without that bit is the residue. A mask picks the
// result, so no branch depends on secret data. The wipe clears r too: a new message needs
// c20p_poly64_start again.
void c20p_poly64_finish(C20pPoly64* p, uint8_t tag[16]) {
  uint64_t h0 = p->h0, h1 = p->h1;
  const uint64_t h2 = p->h2;
  c20p_u128 t = c20p_u128{h0} + 5;
  const uint64_t g0 = static_cast<uint64_t>(t);
  t = c20p_u128{h1} + static_cast<uint64_t>(t >> 64);
  const uint64_t g1 = static_cast<uint64_t>(t);
  const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
  const uint64_t mask = 0 - (g2 >> 2);  // all ones when h >= 2^130 - 5
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  t = c20p_u128{h0} + p->pad0;
  h0 = static_cast<uint64_t>(t);
  // The carry out of h1 is dropped, as the tag is h + pad modulo 2^128.
  h1 = h1 + p->pad1 + static_cast<uint64_t>(t >> 64);
  std::memcpy(tag, &h0, 8);
  std::memcpy(tag + 8, &h1, 8);
  mem_wipe(p, sizeof *p);
}

// Each pass makes up to 512 bytes of keystream and hashes up to 32 blocks between the rounds.
// Opening hashes the chunk it is about to decrypt; sealing hashes the chunk the previous pass
// wrote, so its hash runs one chunk behind. Bytes already in p->buf would be overwritten, hence
// the block boundary on entry.
C20P_AVX2 void c20p_avx2_stitched(uint8_t* out, const uint8_t* in, size_t len,
                                  const uint8_t key[32], const uint32_t counter[4], C20pPoly64* p,
                                  bool encrypt) {
  // Shuffle masks that rotate each 32-bit word left by 16 and by 8; the pattern appears twice
  // because the shuffle works on each 128-bit half separately.
  const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13,
                                        12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13,
                                       12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  static constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  __m256i init[16];
  for (int i = 0; i < 4; ++i) init[i] = _mm256_set1_epi32(static_cast<int>(kSigma[i]));
  for (int i = 0; i < 8; ++i) {
    init[4 + i] =
        _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(c20p_le64(key + 4 * i))));
  }
  // Lane i holds counter + i, so one step yields eight consecutive blocks.
  init[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter[0])),
                              _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 1; i < 4; ++i) init[12 + i] = _mm256_set1_epi32(static_cast<int>(counter[i]));
  const __m256i eight = _mm256_set1_epi32(8);

  const uint64_t r0 = p->r0, r1 = p->r1, s1 = r1 + (r1 >> 2);
  uint64_t h0 = p->h0, h1 = p->h1, h2 = p->h2;
  // Whole ciphertext blocks waiting for the hash: the previous chunk's output when sealing, the
  // current chunk's input when opening.
  const uint8_t* pending = nullptr;
  size_t pending_blocks = 0;
  const size_t total = len;
  // The last partial block of ciphertext waits in the buffer. When opening in place the output
  // overwrites the input, so the ciphertext tail is saved before the XOR reaches it.
  const size_t tail = total % 16;
  if (!encrypt && tail > 0) std::memcpy(p->buf, in + total - tail, tail);
  while (len > 0) {
    // Only the last chunk can be shorter than 512 bytes, so a partial block can occur only at the
    // very end.
    const size_t n = len < 512 ? len : 512;
    if (!encrypt) {
      pending = in;
      pending_blocks = n / 16;
    }
    __m256i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5],
            x6 = init[6], x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11],
            x12 = init[12], x13 = init[13], x14 = init[14], x15 = init[15];
    for (int round = 0; round < 10; ++round) {
      C20P_QR2(x0, x4, x8, x12, x1, x5, x9, x13);
      C20P_QR2(x2, x6, x10, x14, x3, x7, x11, x15);
      // Two blocks after each half of a double round give room for 40 in ten rounds, more than the
      // 32 of a full chunk. When opening in place, they must be hashed before the XOR overwrites
      // them.
      for (int k = 0; k < 2 && pending_blocks > 0; ++k) {
        c20p_poly_block(h0, h1, h2, r0, r1, s1, pending);
        pending += 16;
        pending_blocks -= 1;
      }
      C20P_QR2(x0, x5, x10, x15, x1, x6, x11, x12);
      C20P_QR2(x2, x7, x8, x13, x3, x4, x9, x14);
      for (int k = 0; k < 2 && pending_blocks > 0; ++k) {
        c20p_poly_block(h0, h1, h2, r0, r1, s1, pending);
        pending += 16;
        pending_blocks -= 1;
      }
    }
    while (pending_blocks > 0) {
      c20p_poly_block(h0, h1, h2, r0, r1, s1, pending);
      pending += 16;
      pending_blocks -= 1;
    }
    __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], init[i]);
    for (int g = 0; g < 4; ++g) c20p_transpose(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    __m256i blocks[16];
    // x[4g + j] now holds words 4g to 4g + 3 of block j (low half) and block j + 4 (high half).
    // 0x20 joins low halves and 0x31 high halves, which puts the keystream in stream order:
    // blocks[2] and blocks[3] are block 1, blocks[10] and blocks[11] block 5.
    for (int j = 0; j < 4; ++j) {
      blocks[2 * j] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x20);
      blocks[2 * j + 1] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20);
      blocks[8 + 2 * j] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x31);
      blocks[8 + 2 * j + 1] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31);
    }
    if (n == 512) {
      for (int i = 0; i < 16; ++i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i),
                            _mm256_xor_si256(v, blocks[i]));
      }
    } else {
      // The keystream goes through memory so that nothing beyond n is read or written: 100 bytes
      // take three 32-byte steps and four single bytes.
      alignas(32) uint8_t ks[512];
      for (int i = 0; i < 16; ++i) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32 * i), blocks[i]);
      }
      size_t i = 0;
      for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + i),
            _mm256_xor_si256(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(ks + i))));
      }
      for (; i < n; ++i) out[i] = in[i] ^ ks[i];
      mem_wipe(ks, sizeof ks);
    }
    if (encrypt) {
      pending = out;
      pending_blocks = n / 16;
    }
    init[12] = _mm256_add_epi32(init[12], eight);
    in += n;
    out += n;
    len -= n;
  }
  // Has work only when sealing, for the last chunk, which no later pass hashes.
  while (pending_blocks > 0) {
    c20p_poly_block(h0, h1, h2, r0, r1, s1, pending);
    pending += 16;
    pending_blocks -= 1;
  }
  p->h0 = h0;
  p->h1 = h1;
  p->h2 = h2;
  // `out` has moved past the data, so the tail lies just before it. It stays unhashed because
  // extra ciphertext may continue the same block.
  if (encrypt && tail > 0) std::memcpy(p->buf, out - tail, tail);
  p->buf_len = static_cast<uint32_t>(tail);
}

}  // namespace orv_lc
