// AES with SSSE3 byte shuffles only. Each state byte is split into its two 4-bit halves; the S-box
// is evaluated as sixteen 16-entry shuffle look-ups (one per value of the high half, each masked by
// a comparison with that value), ShiftRows and the MixColumns rotations are shuffles, and
// multiplication by 2 is a byte add with a masked reduction. The constant tables are read only at
// addresses fixed by the loop position, never by key or data, so the code runs in constant time.
// Nothing here runs unless the dispatcher saw word 1 bit 9 (SSSE3).
#include <immintrin.h>

#include <array>
#include <cstring>

#include "fipsmodule/aes/internal.hpp"

#define ORV_VPERM_TARGET __attribute__((target("ssse3")))

namespace orv_lc {

namespace {

constexpr uint8_t vp_gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    const bool hi = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1b;
    b >>= 1;
  }
  return r;
}

constexpr uint8_t vp_rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box and its inverse, computed at compile time from their definition.
struct VpermTables {
  alignas(16) uint8_t sbox[256];
  alignas(16) uint8_t inv_sbox[256];
};

constexpr VpermTables vp_make_tables() {
  VpermTables t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    if (x != 0) {
      // x^254
      uint8_t r = 1, b = static_cast<uint8_t>(x);
      for (int e = 254; e > 0; e >>= 1) {
        if (e & 1) r = vp_gf_mul(r, b);
        b = vp_gf_mul(b, b);
      }
      inv = r;
    }
    const uint8_t s = static_cast<uint8_t>(inv ^ vp_rotl8(inv, 1) ^ vp_rotl8(inv, 2) ^
                                           vp_rotl8(inv, 3) ^ vp_rotl8(inv, 4) ^ 0x63);
    t.sbox[x] = s;
    t.inv_sbox[s] = static_cast<uint8_t>(x);
  }
  return t;
}

constexpr VpermTables kVpermTables = vp_make_tables();

// Shuffle controls: ShiftRows and its inverse (byte 4c + r takes byte 4((c ± r) mod 4) + r), and
// the in-column rotations (row r takes row r + 1 / r + 2).
constexpr std::array<uint8_t, 16> vp_shuffle(int kind) {
  std::array<uint8_t, 16> s{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      int src = 0;
      switch (kind) {
        case 0:
          src = 4 * ((c + r) & 3) + r;
          break;
        case 1:
          src = 4 * ((c - r) & 3) + r;
          break;
        case 2:
          src = 4 * c + ((r + 1) & 3);
          break;
        default:
          src = 4 * c + ((r + 2) & 3);
          break;
      }
      s[4 * c + r] = static_cast<uint8_t>(src);
    }
  return s;
}

alignas(16) constexpr std::array<uint8_t, 16> kVpShiftRows = vp_shuffle(0);
alignas(16) constexpr std::array<uint8_t, 16> kVpInvShiftRows = vp_shuffle(1);
alignas(16) constexpr std::array<uint8_t, 16> kVpRot8 = vp_shuffle(2);
alignas(16) constexpr std::array<uint8_t, 16> kVpRot16 = vp_shuffle(3);

ORV_VPERM_TARGET inline __m128i vp_load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Sixteen table rows look-ups on the low halves, each kept where the high half equals its row.
ORV_VPERM_TARGET inline __m128i vp_sub(__m128i x, const uint8_t* table) {
  const __m128i nib = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_and_si128(x, nib);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nib);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i zero = _mm_setzero_si128();
  __m128i r = zero;
#pragma GCC unroll 16
  for (int h = 0; h < 16; ++h) {
    const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * h));
    r = _mm_or_si128(r, _mm_and_si128(_mm_shuffle_epi8(row, lo), _mm_cmpeq_epi8(hi, zero)));
    hi = _mm_sub_epi8(hi, one);
  }
  return r;
}

ORV_VPERM_TARGET inline __m128i vp_xtime(__m128i x) {
  return _mm_xor_si128(_mm_add_epi8(x, x),
                       _mm_and_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()), _mm_set1_epi8(0x1b)));
}

ORV_VPERM_TARGET inline __m128i vp_mix_columns(__m128i x) {
  const __m128i rot8 = vp_load(kVpRot8.data()), rot16 = vp_load(kVpRot16.data());
  const __m128i x8 = _mm_shuffle_epi8(x, rot8);
  const __m128i t = _mm_xor_si128(x, x8);
  return _mm_xor_si128(_mm_xor_si128(vp_xtime(t), x8), _mm_shuffle_epi8(t, rot16));
}

// MixColumns after multiplying by the circulant (05, 00, 04, 00).
ORV_VPERM_TARGET inline __m128i vp_inv_mix_columns(__m128i x) {
  const __m128i a = _mm_xor_si128(x, _mm_shuffle_epi8(x, vp_load(kVpRot16.data())));
  return vp_mix_columns(_mm_xor_si128(x, vp_xtime(vp_xtime(a))));
}

ORV_VPERM_TARGET inline __m128i vp_encrypt(__m128i s, const uint8_t* k, unsigned rounds) {
  const __m128i shift = vp_load(kVpShiftRows.data());
  s = _mm_xor_si128(s, vp_load(k));
  for (unsigned r = 1; r <= rounds; ++r) {
    s = vp_mix_columns(_mm_shuffle_epi8(vp_sub(s, kVpermTables.sbox), shift));
    s = _mm_xor_si128(s, vp_load(k + 16 * r));
  }
  s = _mm_shuffle_epi8(vp_sub(s, kVpermTables.sbox), shift);
  return _mm_xor_si128(s, vp_load(k + 16 * (rounds + 1)));
}

// Two blocks interleaved.
ORV_VPERM_TARGET inline void vp_encrypt2(__m128i& s0, __m128i& s1, const uint8_t* k,
                                         unsigned rounds) {
  const __m128i shift = vp_load(kVpShiftRows.data());
  __m128i rk = vp_load(k);
  s0 = _mm_xor_si128(s0, rk);
  s1 = _mm_xor_si128(s1, rk);
  for (unsigned r = 1; r <= rounds; ++r) {
    rk = vp_load(k + 16 * r);
    s0 = _mm_xor_si128(vp_mix_columns(_mm_shuffle_epi8(vp_sub(s0, kVpermTables.sbox), shift)), rk);
    s1 = _mm_xor_si128(vp_mix_columns(_mm_shuffle_epi8(vp_sub(s1, kVpermTables.sbox), shift)), rk);
  }
  rk = vp_load(k + 16 * (rounds + 1));
  s0 = _mm_xor_si128(_mm_shuffle_epi8(vp_sub(s0, kVpermTables.sbox), shift), rk);
  s1 = _mm_xor_si128(_mm_shuffle_epi8(vp_sub(s1, kVpermTables.sbox), shift), rk);
}

ORV_VPERM_TARGET uint32_t vp_sub_word(uint32_t w) {
  return static_cast<uint32_t>(
      _mm_cvtsi128_si32(vp_sub(_mm_cvtsi32_si128(static_cast<int>(w)), kVpermTables.sbox)));
}

ORV_VPERM_TARGET void vp_expand(const uint8_t* key, unsigned nk, unsigned nr, uint32_t* w) {
  static constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  std::memcpy(w, key, 4 * nk);
  for (unsigned i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = vp_sub_word((t >> 8) | (t << 24)) ^ kRcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = vp_sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
}

unsigned vp_nk(uint32_t bits) { return bits / 32; }

}  // namespace

ORV_VPERM_TARGET int aes_vperm_expand_encrypt_key(const uint8_t* key, uint32_t bits,
                                                  AES_KEY_SCHEDULE* schedule) {
  const unsigned nk = vp_nk(bits), nr = nk + 6;
  vp_expand(key, nk, nr, schedule->round_keys);
  schedule->round_count = bits / 32 + 5;
  return 0;
}

ORV_VPERM_TARGET int aes_vperm_expand_decrypt_key(const uint8_t* key, uint32_t bits,
                                                  AES_KEY_SCHEDULE* schedule) {
  const unsigned nk = vp_nk(bits), nr = nk + 6;
  uint32_t w[60];
  vp_expand(key, nk, nr, w);
  // Slot j holds round key Nr - j: the decryption walks the slots upwards.
  for (unsigned j = 0; j <= nr; ++j)
    std::memcpy(schedule->round_keys + 4 * j, w + 4 * (nr - j), 16);
  std::memset(w, 0, sizeof(w));
  __asm__ volatile("" : : "r"(w) : "memory");
  schedule->round_count = bits / 32 + 5;
  return 0;
}

ORV_VPERM_TARGET void aes_vperm_encrypt_block(const uint8_t in[16], uint8_t out[16],
                                              const AES_KEY_SCHEDULE* schedule) {
  const uint8_t* k = reinterpret_cast<const uint8_t*>(schedule->round_keys);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   vp_encrypt(vp_load(in), k, schedule->round_count));
}

ORV_VPERM_TARGET void aes_vperm_decrypt_block(const uint8_t in[16], uint8_t out[16],
                                              const AES_KEY_SCHEDULE* schedule) {
  const uint8_t* k = reinterpret_cast<const uint8_t*>(schedule->round_keys);
  const unsigned rounds = schedule->round_count;
  const __m128i inv_shift = vp_load(kVpInvShiftRows.data());
  __m128i s = _mm_xor_si128(vp_load(in), vp_load(k));
  s = vp_sub(_mm_shuffle_epi8(s, inv_shift), kVpermTables.inv_sbox);
  for (unsigned j = 1; j <= rounds; ++j) {
    s = vp_inv_mix_columns(_mm_xor_si128(s, vp_load(k + 16 * j)));
    s = vp_sub(_mm_shuffle_epi8(s, inv_shift), kVpermTables.inv_sbox);
  }
  s = _mm_xor_si128(s, vp_load(k + 16 * (rounds + 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

ORV_VPERM_TARGET void aes_vperm_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                                             const AES_KEY_SCHEDULE* schedule,
                                             const uint8_t counter[16]) {
  if (blocks == 0) return;
  const uint8_t* k = reinterpret_cast<const uint8_t*>(schedule->round_keys);
  const unsigned rounds = schedule->round_count;
  // The counter lane: the last four bytes reversed into a 32-bit number, added to, reversed back.
  const __m128i rev = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  __m128i ctr = _mm_shuffle_epi8(vp_load(counter), rev);
  const __m128i one = _mm_set_epi32(1, 0, 0, 0), two = _mm_set_epi32(2, 0, 0, 0);
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  if (blocks & 1) {
    const __m128i ks = vp_encrypt(_mm_shuffle_epi8(ctr, rev), k, rounds);
    _mm_storeu_si128(dst, _mm_xor_si128(ks, _mm_loadu_si128(src)));
    ctr = _mm_add_epi32(ctr, one);
    ++src;
    ++dst;
    --blocks;
  }
  while (blocks > 0) {
    __m128i s0 = _mm_shuffle_epi8(ctr, rev);
    __m128i s1 = _mm_shuffle_epi8(_mm_add_epi32(ctr, one), rev);
    vp_encrypt2(s0, s1, k, rounds);
    _mm_storeu_si128(dst, _mm_xor_si128(s0, _mm_loadu_si128(src)));
    _mm_storeu_si128(dst + 1, _mm_xor_si128(s1, _mm_loadu_si128(src + 1)));
    ctr = _mm_add_epi32(ctr, two);
    src += 2;
    dst += 2;
    blocks -= 2;
  }
}

}  // namespace orv_lc
