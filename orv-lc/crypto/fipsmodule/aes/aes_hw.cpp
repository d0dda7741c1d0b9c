// AES with the processor's round instructions (AES-NI). Each function carries its own target;
// nothing here runs unless the dispatcher saw word 1 bit 25. Only SSE2 and AES instructions are
// used, so the check of that one bit covers every instruction. Vector registers that held key or
// state material are cleared before return.
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/aes/internal.hpp"

#define ORV_AESNI_TARGET __attribute__((target("aes,sse2")))

namespace orv_lc {

namespace {

inline void hw_clear_vector_registers() {
  __asm__ volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
            "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

inline const __m128i* hw_keys(const AES_KEY_SCHEDULE* s) {
  return reinterpret_cast<const __m128i*>(s->round_keys);
}

// SubWord(RotWord(w)) and SubWord(w) through the key-generation-assist instruction: with w in
// dword 1 and round constant 0, dword 1 of the result is RotWord(SubWord(w)) and dword 0 SubWord(w).
ORV_AESNI_TARGET inline __m128i hw_assist(uint32_t w) {
  return _mm_aeskeygenassist_si128(_mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(w)), 4), 0);
}

}  // namespace

ORV_AESNI_TARGET int aes_hw_expand_encrypt_key(const uint8_t* key, uint32_t bits,
                                               AES_KEY_SCHEDULE* schedule) {
  if (key == nullptr || schedule == nullptr) return -1;
  unsigned nk, nr;
  switch (bits) {
    case 128:
      nk = 4, nr = 10;
      break;
    case 192:
      nk = 6, nr = 12;
      break;
    case 256:
      nk = 8, nr = 14;
      break;
    default:
      return -2;
  }
  static constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  uint32_t* w = schedule->round_keys;
  std::memcpy(w, key, 4 * nk);
  for (unsigned i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      const __m128i a = hw_assist(t);
      t = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(a, 4))) ^ kRcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = static_cast<uint32_t>(_mm_cvtsi128_si32(hw_assist(t)));
    }
    w[i] = w[i - nk] ^ t;
  }
  schedule->round_count = nr - 1;
  hw_clear_vector_registers();
  return 0;
}

ORV_AESNI_TARGET int aes_hw_expand_decrypt_key(const uint8_t* key, uint32_t bits,
                                               AES_KEY_SCHEDULE* schedule) {
  const int ret = aes_hw_expand_encrypt_key(key, bits, schedule);
  if (ret != 0) return ret;
  const unsigned nr = schedule->round_count + 1;
  __m128i* k = reinterpret_cast<__m128i*>(schedule->round_keys);
  // Swap from the outside in; every key but the outermost two gets InvMixColumns.
  for (unsigned i = 0, j = nr; i < j; ++i, --j) {
    __m128i a = _mm_loadu_si128(k + i), b = _mm_loadu_si128(k + j);
    if (i != 0) {
      a = _mm_aesimc_si128(a);
      b = _mm_aesimc_si128(b);
    }
    _mm_storeu_si128(k + i, b);
    _mm_storeu_si128(k + j, a);
  }
  if (nr % 2 == 0) {
    __m128i m = _mm_loadu_si128(k + nr / 2);
    _mm_storeu_si128(k + nr / 2, _mm_aesimc_si128(m));
  }
  hw_clear_vector_registers();
  return 0;
}

ORV_AESNI_TARGET void aes_hw_encrypt_block(const uint8_t in[16], uint8_t out[16],
                                           const AES_KEY_SCHEDULE* schedule) {
  const __m128i* k = hw_keys(schedule);
  const unsigned rounds = schedule->round_count;
  __m128i s =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(k));
  for (unsigned r = 1; r <= rounds; ++r) s = _mm_aesenc_si128(s, _mm_loadu_si128(k + r));
  s = _mm_aesenclast_si128(s, _mm_loadu_si128(k + rounds + 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
  hw_clear_vector_registers();
}

ORV_AESNI_TARGET void aes_hw_decrypt_block(const uint8_t in[16], uint8_t out[16],
                                           const AES_KEY_SCHEDULE* schedule) {
  const __m128i* k = hw_keys(schedule);
  const unsigned rounds = schedule->round_count;
  __m128i s =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(k));
  for (unsigned r = 1; r <= rounds; ++r) s = _mm_aesdec_si128(s, _mm_loadu_si128(k + r));
  s = _mm_aesdeclast_si128(s, _mm_loadu_si128(k + rounds + 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
  hw_clear_vector_registers();
}

namespace {

// The counter block with its last four bytes replaced by c (big-endian), built from the first twelve
// bytes kept in `head` (last four zero).
ORV_AESNI_TARGET inline __m128i hw_counter(__m128i head, uint32_t c) {
  return _mm_or_si128(
      head, _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(__builtin_bswap32(c))), 12));
}

template <unsigned kRounds, int kWidth>
ORV_AESNI_TARGET inline void hw_ctr32_tail(const __m128i* src, __m128i* dst, size_t blocks,
                                           const __m128i* rk, __m128i head, uint32_t c) {
  __m128i s[kWidth];
#pragma GCC unroll 8
  for (int b = 0; b < kWidth; ++b) s[b] = _mm_xor_si128(hw_counter(head, c + b), rk[0]);
#pragma GCC unroll 14
  for (unsigned r = 1; r <= kRounds; ++r) {
#pragma GCC unroll 8
    for (int b = 0; b < kWidth; ++b) s[b] = _mm_aesenc_si128(s[b], rk[r]);
  }
#pragma GCC unroll 8
  for (int b = 0; b < kWidth; ++b) s[b] = _mm_aesenclast_si128(s[b], rk[kRounds + 1]);
  for (size_t b = 0; b < blocks; ++b) {
    _mm_storeu_si128(dst + b, _mm_xor_si128(s[b], _mm_loadu_si128(src + b)));
  }
}

template <unsigned kRounds>
ORV_AESNI_TARGET inline void hw_ctr32(const uint8_t* in, uint8_t* out, size_t blocks,
                                      const __m128i* k, const uint8_t counter[16]) {
  const __m128i head = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)),
                                     _mm_set_epi32(0, -1, -1, -1));
  uint32_t c;
  std::memcpy(&c, counter + 12, 4);
  c = __builtin_bswap32(c);
  __m128i rk[kRounds + 2];
  for (unsigned r = 0; r < kRounds + 2; ++r) rk[r] = _mm_loadu_si128(k + r);
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  while (blocks >= 8) {
    __m128i s[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) s[b] = _mm_xor_si128(hw_counter(head, c + b), rk[0]);
#pragma GCC unroll 14
    for (unsigned r = 1; r <= kRounds; ++r) {
#pragma GCC unroll 8
      for (int b = 0; b < 8; ++b) s[b] = _mm_aesenc_si128(s[b], rk[r]);
    }
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
      s[b] = _mm_aesenclast_si128(s[b], rk[kRounds + 1]);
      _mm_storeu_si128(dst + b, _mm_xor_si128(s[b], _mm_loadu_si128(src + b)));
    }
    c += 8;
    src += 8;
    dst += 8;
    blocks -= 8;
  }
  if (blocks == 0) return;
  // A tail of one to seven blocks, as one batch of four or eight (the rounds are bound by
  // latency, so a partly used batch costs no more than a full one); only the blocks asked for are
  // written.
  if (blocks <= 4) {
    hw_ctr32_tail<kRounds, 4>(src, dst, blocks, rk, head, c);
  } else {
    hw_ctr32_tail<kRounds, 8>(src, dst, blocks, rk, head, c);
  }
}

}  // namespace

ORV_AESNI_TARGET void aes_hw_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                          const AES_KEY_SCHEDULE* schedule,
                                          const uint8_t counter[16]) {
  if (blocks == 0) return;
  const __m128i* k = hw_keys(schedule);
  if (blocks == 1) {
    uint8_t ks[16];
    aes_hw_encrypt_block(counter, ks, schedule);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
    std::memset(ks, 0, sizeof(ks));
    __asm__ volatile("" : : "r"(ks) : "memory");
    return;
  }
  switch (schedule->round_count) {
    case 9:
      hw_ctr32<9>(in, out, blocks, k, counter);
      break;
    case 11:
      hw_ctr32<11>(in, out, blocks, k, counter);
      break;
    default:
      hw_ctr32<13>(in, out, blocks, k, counter);
      break;
  }
  hw_clear_vector_registers();
}

}  // namespace orv_lc
