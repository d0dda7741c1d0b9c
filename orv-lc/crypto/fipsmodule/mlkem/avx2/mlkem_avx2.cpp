// ML-KEM arithmetic on AVX2. Every function here, helpers included, carries the AVX2 target, so
// the rest of the library stays baseline x86-64 and only runs this code after the capability test.
#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "fipsmodule/mlkem/avx2/internal.hpp"

#define ORV_MLKEM_AVX2 __attribute__((target("avx2")))

namespace orv_lc {

namespace {

using MkVec = __m256i;

ORV_MLKEM_AVX2 inline MkVec mk_load(const void* p) {
  return _mm256_load_si256(static_cast<const MkVec*>(p));
}
ORV_MLKEM_AVX2 inline void mk_store(void* p, MkVec v) {
  _mm256_store_si256(static_cast<MkVec*>(p), v);
}

// The Montgomery product with a table constant (z, its low product zl).
ORV_MLKEM_AVX2 inline MkVec mk_mont_const(MkVec x, MkVec z, MkVec zl, MkVec q) {
  MkVec h = _mm256_mulhi_epi16(x, z);
  MkVec u = _mm256_mullo_epi16(x, zl);
  return _mm256_sub_epi16(h, _mm256_mulhi_epi16(u, q));
}

// The Montgomery product of data x and y, given xl = low(x (-3327)).
ORV_MLKEM_AVX2 inline MkVec mk_mont_data(MkVec x, MkVec xl, MkVec y, MkVec q) {
  MkVec h = _mm256_mulhi_epi16(x, y);
  MkVec u = _mm256_mullo_epi16(xl, y);
  return _mm256_sub_epi16(h, _mm256_mulhi_epi16(u, q));
}

// Cooley-Tukey: (a, b) <- (a + b z, a - b z), b z reduced.
ORV_MLKEM_AVX2 inline void mk_ct(MkVec& a, MkVec& b, MkVec z, MkVec zl, MkVec q) {
  MkVec h = _mm256_mulhi_epi16(b, z);
  MkVec c = _mm256_mulhi_epi16(_mm256_mullo_epi16(b, zl), q);
  MkVec t = _mm256_sub_epi16(h, c);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// Gentleman-Sande: (a, b) <- (a + b, (b - a) z reduced).
ORV_MLKEM_AVX2 inline void mk_gs(MkVec& a, MkVec& b, MkVec z, MkVec zl, MkVec q) {
  MkVec d = _mm256_sub_epi16(b, a);
  a = _mm256_add_epi16(a, b);
  b = mk_mont_const(d, z, zl, q);
}

// B(x) = x - floor(x 20159 / 2^26) q, in [0, q].
ORV_MLKEM_AVX2 inline MkVec mk_barrett(MkVec x, MkVec v, MkVec q) {
  MkVec t = _mm256_srai_epi16(_mm256_mulhi_epi16(x, v), 10);
  return _mm256_sub_epi16(x, _mm256_mullo_epi16(t, q));
}

// Interleaves of unit 8, 4, 2 and 1 lanes: the first output takes the even units of a and b
// alternately, the second the odd units. Each is its own inverse.
ORV_MLKEM_AVX2 inline void mk_il8(MkVec& a, MkVec& b) {
  MkVec t = _mm256_permute2x128_si256(a, b, 0x20);
  b = _mm256_permute2x128_si256(a, b, 0x31);
  a = t;
}
ORV_MLKEM_AVX2 inline void mk_il4(MkVec& a, MkVec& b) {
  MkVec t = _mm256_unpacklo_epi64(a, b);
  b = _mm256_unpackhi_epi64(a, b);
  a = t;
}
ORV_MLKEM_AVX2 inline void mk_il2(MkVec& a, MkVec& b) {
  MkVec t = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
  b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  a = t;
}
ORV_MLKEM_AVX2 inline void mk_il1(MkVec& a, MkVec& b) {
  MkVec t = _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xaa);
  b = _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xaa);
  a = t;
}

// Zeta vectors of half h's section: layer index 0 (64), 1 (32), 2 (16), 3 (8), 4 (4), 5 and 6 (2).
ORV_MLKEM_AVX2 inline const int16_t* mk_section(const int16_t* table, unsigned h, unsigned layer) {
  return table + kMlkemAvx2TransformZetas + 16 + 224 * h + 32 * layer;
}

}  // namespace

ORV_MLKEM_AVX2 void mlkem_avx2_forward_ntt(MLKEM_POLY* p, const int16_t* table) {
  int16_t* c = p->c;
  const MkVec q = mk_load(table + kMlkemAvx2Modulus);
  // Layer 128 on the whole polynomial, zeta_1 from the header.
  {
    const MkVec zl = _mm256_set1_epi16(table[kMlkemAvx2TransformZetas]);
    const MkVec z = _mm256_set1_epi16(table[kMlkemAvx2TransformZetas + 4]);
    for (unsigned group = 0; group < 2; group++) {
      MkVec a[4], b[4];
      for (unsigned i = 0; i < 4; i++) {
        a[i] = mk_load(c + 16 * (4 * group + i));
        b[i] = mk_load(c + 16 * (4 * group + i + 8));
      }
      for (unsigned i = 0; i < 4; i++) mk_ct(a[i], b[i], z, zl, q);
      for (unsigned i = 0; i < 4; i++) {
        mk_store(c + 16 * (4 * group + i), a[i]);
        mk_store(c + 16 * (4 * group + i + 8), b[i]);
      }
    }
  }
  for (unsigned h = 0; h < 2; h++) {
    int16_t* half = c + 128 * h;
    MkVec r[8];
    for (unsigned i = 0; i < 8; i++) r[i] = mk_load(half + 16 * i);
    const int16_t* s = mk_section(table, h, 0);
    // Layer 64 on p6 (register bit 2).
    {
      MkVec zl = mk_load(s), z = mk_load(s + 16);
      for (unsigned i = 0; i < 4; i++) mk_ct(r[i], r[i + 4], z, zl, q);
      for (unsigned i = 0; i < 4; i++) mk_il8(r[i], r[i + 4]);
    }
    // Layer 32 on p5 (register bit 1); lane bit 3 is p6.
    {
      MkVec zl = mk_load(s + 32), z = mk_load(s + 48);
      for (unsigned i : {0u, 1u, 4u, 5u}) mk_ct(r[i], r[i + 2], z, zl, q);
      for (unsigned i : {0u, 1u, 4u, 5u}) mk_il4(r[i], r[i + 2]);
    }
    // Layer 16 on p4 (register bit 0).
    {
      MkVec zl = mk_load(s + 64), z = mk_load(s + 80);
      for (unsigned i : {0u, 2u, 4u, 6u}) mk_ct(r[i], r[i + 1], z, zl, q);
      for (unsigned i : {0u, 2u, 4u, 6u}) mk_il2(r[i], r[i + 1]);
    }
    // Layer 8 on p3 (register bit 2 since the first interleave).
    {
      MkVec zl = mk_load(s + 96), z = mk_load(s + 112);
      for (unsigned i = 0; i < 4; i++) mk_ct(r[i], r[i + 4], z, zl, q);
      for (unsigned i = 0; i < 4; i++) mk_il1(r[i], r[i + 4]);
    }
    // Register bits are now p0 p2 p1. Layer 4 on p2 (bit 1), layer 2 on p1 (bit 0).
    {
      MkVec zl = mk_load(s + 128), z = mk_load(s + 144);
      for (unsigned i : {0u, 1u, 4u, 5u}) mk_ct(r[i], r[i + 2], z, zl, q);
    }
    {
      MkVec zl0 = mk_load(s + 160), z0 = mk_load(s + 176);
      MkVec zl1 = mk_load(s + 192), z1 = mk_load(s + 208);
      mk_ct(r[0], r[1], z0, zl0, q);
      mk_ct(r[4], r[5], z0, zl0, q);
      mk_ct(r[2], r[3], z1, zl1, q);
      mk_ct(r[6], r[7], z1, zl1, q);
    }
    // Register p0 p2 p1 is vector p2 p1 p0.
    static constexpr unsigned kStoreAt[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (unsigned i = 0; i < 8; i++) mk_store(half + 16 * kStoreAt[i], r[i]);
  }
}

ORV_MLKEM_AVX2 void mlkem_avx2_inverse_ntt(MLKEM_POLY* p, const int16_t* table) {
  int16_t* c = p->c;
  const MkVec q = mk_load(table + kMlkemAvx2Modulus);
  const MkVec bv = mk_load(table + kMlkemAvx2Barrett);
  const MkVec lane_reverse = mk_load(table + kMlkemAvx2LaneReverse);
  const MkVec reverse32 = mk_load(table + kMlkemAvx2Reverse32);
  auto reverse16 = [&](MkVec v) ORV_MLKEM_AVX2 {
    return _mm256_shuffle_epi8(_mm256_permute2x128_si256(v, v, 0x01), lane_reverse);
  };
  for (unsigned h = 0; h < 2; h++) {
    int16_t* half = c + 128 * h;
    const int16_t* s = mk_section(table, 1 - h, 0);
    MkVec r[8];
    {
      const MkVec sl = mk_load(table + kMlkemAvx2InvScaleLow),
                  sv = mk_load(table + kMlkemAvx2InvScale);
      for (unsigned i = 0; i < 8; i++) r[i] = mk_mont_const(mk_load(half + 16 * i), sv, sl, q);
    }
    // Register bits p2 p1 p0, lane bits p6 p5 p4 p3. Layer 2 on p1: the p2 = 0 registers take the
    // other section's second layer-2 vector reversed, the p2 = 1 registers its first.
    {
      MkVec zl0 = reverse16(mk_load(s + 192)), z0 = reverse16(mk_load(s + 208));
      MkVec zl1 = reverse16(mk_load(s + 160)), z1 = reverse16(mk_load(s + 176));
      mk_gs(r[0], r[2], z0, zl0, q);
      mk_gs(r[1], r[3], z0, zl0, q);
      mk_gs(r[4], r[6], z1, zl1, q);
      mk_gs(r[5], r[7], z1, zl1, q);
    }
    // Layer 4 on p2.
    {
      MkVec zl = reverse16(mk_load(s + 128)), z = reverse16(mk_load(s + 144));
      for (unsigned i = 0; i < 4; i++) mk_gs(r[i], r[i + 4], z, zl, q);
    }
    // p0 to the lanes, p3 to register bit 0; layer 8.
    for (unsigned i : {0u, 2u, 4u, 6u}) mk_il1(r[i], r[i + 1]);
    {
      MkVec zl = _mm256_permutevar8x32_epi32(mk_load(s + 96), reverse32);
      MkVec z = _mm256_permutevar8x32_epi32(mk_load(s + 112), reverse32);
      for (unsigned i : {0u, 2u, 4u, 6u}) mk_gs(r[i], r[i + 1], z, zl, q);
      r[0] = mk_barrett(r[0], bv, q);
    }
    // p1 to the lanes, p4 to register bit 1; layer 16.
    for (unsigned i : {0u, 1u, 4u, 5u}) mk_il2(r[i], r[i + 2]);
    {
      MkVec zl = _mm256_permute4x64_epi64(mk_load(s + 64), 0x1b);
      MkVec z = _mm256_permute4x64_epi64(mk_load(s + 80), 0x1b);
      for (unsigned i : {0u, 1u, 4u, 5u}) mk_gs(r[i], r[i + 2], z, zl, q);
      r[0] = mk_barrett(r[0], bv, q);
    }
    // p2 to the lanes, p5 to register bit 2; layer 32.
    for (unsigned i = 0; i < 4; i++) mk_il4(r[i], r[i + 4]);
    {
      MkVec zl = _mm256_permute2x128_si256(mk_load(s + 32), mk_load(s + 32), 0x01);
      MkVec z = _mm256_permute2x128_si256(mk_load(s + 48), mk_load(s + 48), 0x01);
      for (unsigned i = 0; i < 4; i++) mk_gs(r[i], r[i + 4], z, zl, q);
      r[0] = mk_barrett(r[0], bv, q);
    }
    // p3 to the lanes, p6 to register bit 0; layer 64.
    for (unsigned i : {0u, 2u, 4u, 6u}) mk_il8(r[i], r[i + 1]);
    {
      MkVec zl = mk_load(s), z = mk_load(s + 16);
      for (unsigned i : {0u, 2u, 4u, 6u}) mk_gs(r[i], r[i + 1], z, zl, q);
      r[0] = mk_barrett(r[0], bv, q);
    }
    // Register p5 p4 p6 is standard vector p6 p5 p4.
    static constexpr unsigned kStoreAt[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (unsigned i = 0; i < 8; i++) mk_store(half + 16 * kStoreAt[i], r[i]);
  }
  // Layer 128 with zeta_1.
  const MkVec zl = _mm256_set1_epi16(table[kMlkemAvx2TransformZetas]);
  const MkVec z = _mm256_set1_epi16(table[kMlkemAvx2TransformZetas + 4]);
  for (unsigned group = 0; group < 2; group++) {
    MkVec a[4], b[4];
    for (unsigned i = 0; i < 4; i++) {
      a[i] = mk_load(c + 16 * (4 * group + i));
      b[i] = mk_load(c + 16 * (4 * group + i + 8));
    }
    for (unsigned i = 0; i < 4; i++) mk_gs(a[i], b[i], z, zl, q);
    for (unsigned i = 0; i < 4; i++) {
      mk_store(c + 16 * (4 * group + i), a[i]);
      mk_store(c + 16 * (4 * group + i + 8), b[i]);
    }
  }
}

ORV_MLKEM_AVX2 void mlkem_avx2_fill_mul_cache(int16_t cache[128], const MLKEM_POLY* b,
                                              const int16_t* table) {
  const MkVec q = mk_load(table + kMlkemAvx2Modulus);
  for (unsigned v = 0; v < 8; v++) {
    MkVec z = mk_load(table + kMlkemAvx2PairZetas + 16 * (v / 2));
    MkVec zl = mk_load(table + kMlkemAvx2PairZetasLow + 16 * (v / 2));
    mk_store(cache + 16 * v, mk_mont_const(mk_load(b->c + 16 * (2 * v + 1)), z, zl, q));
  }
}

namespace {

template <unsigned K>
ORV_MLKEM_AVX2 inline void mk_inner_product(MLKEM_POLY* out, const MLKEM_POLY* a,
                                            const MLKEM_POLY* b, const int16_t (*cache)[128],
                                            const int16_t* table) {
  const MkVec q = mk_load(table + kMlkemAvx2Modulus);
  const MkVec qinv = mk_load(table + kMlkemAvx2Qinv);
  for (unsigned v = 0; v < 8; v++) {
    MkVec even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (unsigned i = 0; i < K; i++) {
      MkVec a0 = mk_load(a[i].c + 32 * v), a1 = mk_load(a[i].c + 32 * v + 16);
      MkVec b0 = mk_load(b[i].c + 32 * v), b1 = mk_load(b[i].c + 32 * v + 16);
      MkVec cv = mk_load(cache[i] + 16 * v);
      MkVec a0l = _mm256_mullo_epi16(a0, qinv), a1l = _mm256_mullo_epi16(a1, qinv);
      MkVec ac = mk_mont_data(a1, a1l, cv, q);
      even = _mm256_add_epi16(even, mk_mont_data(a0, a0l, b0, q));
      // Odd v holds the odd pairs, whose cache entries carry the opposite sign.
      even = (v & 1) ? _mm256_sub_epi16(even, ac) : _mm256_add_epi16(even, ac);
      odd = _mm256_add_epi16(odd, mk_mont_data(a0, a0l, b1, q));
      odd = _mm256_add_epi16(odd, mk_mont_data(a1, a1l, b0, q));
    }
    mk_store(out->c + 32 * v, even);
    mk_store(out->c + 32 * v + 16, odd);
  }
}

}  // namespace

ORV_MLKEM_AVX2 void mlkem_avx2_inner_product_k2(MLKEM_POLY* out, const MLKEM_POLY* a,
                                                const MLKEM_POLY* b, const int16_t (*cache)[128],
                                                const int16_t* table) {
  mk_inner_product<2>(out, a, b, cache, table);
}
ORV_MLKEM_AVX2 void mlkem_avx2_inner_product_k3(MLKEM_POLY* out, const MLKEM_POLY* a,
                                                const MLKEM_POLY* b, const int16_t (*cache)[128],
                                                const int16_t* table) {
  mk_inner_product<3>(out, a, b, cache, table);
}
ORV_MLKEM_AVX2 void mlkem_avx2_inner_product_k4(MLKEM_POLY* out, const MLKEM_POLY* a,
                                                const MLKEM_POLY* b, const int16_t (*cache)[128],
                                                const int16_t* table) {
  mk_inner_product<4>(out, a, b, cache, table);
}

namespace {

ORV_MLKEM_AVX2 inline void mlkem_avx2_barrett_reduce_half(int16_t* c, MkVec q, MkVec bv) {
  for (unsigned i = 0; i < 8; i++) {
    MkVec r = _mm256_sub_epi16(mk_barrett(mk_load(c + 16 * i), bv, q), q);
    r = _mm256_add_epi16(r, _mm256_and_si256(q, _mm256_srai_epi16(r, 15)));
    mk_store(c + 16 * i, r);
  }
}

ORV_MLKEM_AVX2 inline void mlkem_avx2_to_montgomery_half(int16_t* c, MkVec q, MkVec m, MkVec ml) {
  for (unsigned i = 0; i < 8; i++)
    mk_store(c + 16 * i, mk_mont_const(mk_load(c + 16 * i), m, ml, q));
}

ORV_MLKEM_AVX2 inline void mlkem_avx2_reorder_from_standard_half(int16_t* c) {
  MkVec r[8];
  for (unsigned i = 0; i < 8; i++) r[i] = mk_load(c + 16 * i);
  for (unsigned i = 0; i < 4; i++) mk_il8(r[i], r[i + 4]);
  for (unsigned i : {0u, 1u, 4u, 5u}) mk_il4(r[i], r[i + 2]);
  for (unsigned i : {0u, 2u, 4u, 6u}) mk_il2(r[i], r[i + 1]);
  for (unsigned i = 0; i < 4; i++) mk_il1(r[i], r[i + 4]);
  static constexpr unsigned kStoreAt[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (unsigned i = 0; i < 8; i++) mk_store(c + 16 * kStoreAt[i], r[i]);
}

// 192 bytes, 96 little-endian words w_k, to W0..W5 with lane r of Wj holding w_(6r + j).
ORV_MLKEM_AVX2 inline void mlkem_avx2_decode12_half(int16_t* c, const uint8_t* in, MkVec mask) {
  MkVec x[6];
  for (unsigned i = 0; i < 6; i++)
    x[i] = _mm256_loadu_si256(reinterpret_cast<const MkVec*>(in + 32 * i));
  for (unsigned i = 0; i < 3; i++) mk_il8(x[i], x[i + 3]);
  // The 8-lane chunks of words 0..47 now run x0, x3, x1, x4, x2, x5 (rows 8..15 in the high half).
  MkVec y[6] = {x[0], x[3], x[1], x[4], x[2], x[5]};
  for (unsigned i = 0; i < 3; i++) mk_il4(y[i], y[i + 3]);
  // The 4-lane chunks of words 0..23 run y0, y3, y1, y4, y2, y5.
  MkVec t[6] = {y[0], y[3], y[1], y[4], y[2], y[5]};
  for (unsigned i = 0; i < 3; i++) mk_il2(t[i], t[i + 3]);
  // The 2-lane chunks of words 0..11 run t0, t3, t1, t4, t2, t5.
  MkVec w[6] = {t[0], t[3], t[1], t[4], t[2], t[5]};
  for (unsigned i = 0; i < 3; i++) mk_il1(w[i], w[i + 3]);
  const MkVec w0 = w[0], w1 = w[3], w2 = w[1], w3 = w[4], w4 = w[2], w5 = w[5];
  auto emit = [&](int16_t* at, MkVec a, MkVec b, MkVec d) ORV_MLKEM_AVX2 {
    mk_store(at, _mm256_and_si256(a, mask));
    mk_store(
        at + 16,
        _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi16(a, 12), _mm256_slli_epi16(b, 4)), mask));
    mk_store(at + 32, _mm256_and_si256(
                          _mm256_or_si256(_mm256_srli_epi16(b, 8), _mm256_slli_epi16(d, 8)), mask));
    mk_store(at + 48, _mm256_srli_epi16(d, 4));
  };
  emit(c, w0, w1, w2);
  emit(c + 64, w3, w4, w5);
}

ORV_MLKEM_AVX2 inline void mlkem_avx2_encode12_half(uint8_t* out, const int16_t* c) {
  auto words = [&](const int16_t* at, MkVec& a, MkVec& b, MkVec& d) ORV_MLKEM_AVX2 {
    MkVec c0 = mk_load(at), c1 = mk_load(at + 16), c2 = mk_load(at + 32), c3 = mk_load(at + 48);
    a = _mm256_or_si256(c0, _mm256_slli_epi16(c1, 12));
    b = _mm256_or_si256(_mm256_srli_epi16(c1, 4), _mm256_slli_epi16(c2, 8));
    d = _mm256_or_si256(_mm256_srli_epi16(c2, 8), _mm256_slli_epi16(c3, 4));
  };
  MkVec w[6];
  words(c, w[0], w[3], w[1]);
  words(c + 64, w[4], w[2], w[5]);
  // The decode's moves backwards.
  for (unsigned i = 0; i < 3; i++) mk_il1(w[i], w[i + 3]);
  MkVec t[6] = {w[0], w[2], w[4], w[1], w[3], w[5]};
  for (unsigned i = 0; i < 3; i++) mk_il2(t[i], t[i + 3]);
  MkVec y[6] = {t[0], t[2], t[4], t[1], t[3], t[5]};
  for (unsigned i = 0; i < 3; i++) mk_il4(y[i], y[i + 3]);
  MkVec x[6] = {y[0], y[2], y[4], y[1], y[3], y[5]};
  for (unsigned i = 0; i < 3; i++) mk_il8(x[i], x[i + 3]);
  for (unsigned i = 0; i < 6; i++)
    _mm256_storeu_si256(reinterpret_cast<MkVec*>(out + 32 * i), x[i]);
}

}  // namespace

ORV_MLKEM_AVX2 void mlkem_avx2_barrett_reduce(MLKEM_POLY* p, const int16_t* table) {
  const MkVec q = mk_load(table + kMlkemAvx2Modulus), bv = mk_load(table + kMlkemAvx2Barrett);
  mlkem_avx2_barrett_reduce_half(p->c, q, bv);
  mlkem_avx2_barrett_reduce_half(p->c + 128, q, bv);
}

ORV_MLKEM_AVX2 void mlkem_avx2_to_montgomery(MLKEM_POLY* p, const int16_t* table) {
  const MkVec q = mk_load(table + kMlkemAvx2Modulus);
  const MkVec m = mk_load(table + kMlkemAvx2Mont), ml = mk_load(table + kMlkemAvx2MontLow);
  mlkem_avx2_to_montgomery_half(p->c, q, m, ml);
  mlkem_avx2_to_montgomery_half(p->c + 128, q, m, ml);
}

ORV_MLKEM_AVX2 void mlkem_avx2_reorder_from_standard(MLKEM_POLY* p) {
  mlkem_avx2_reorder_from_standard_half(p->c);
  mlkem_avx2_reorder_from_standard_half(p->c + 128);
}

ORV_MLKEM_AVX2 void mlkem_avx2_decode12(MLKEM_POLY* p, const uint8_t in[384],
                                        const int16_t* table) {
  const MkVec mask = mk_load(table + kMlkemAvx2Mask12);
  mlkem_avx2_decode12_half(p->c, in, mask);
  mlkem_avx2_decode12_half(p->c + 128, in + 192, mask);
}

ORV_MLKEM_AVX2 void mlkem_avx2_encode12(uint8_t out[384], const MLKEM_POLY* p,
                                        const int16_t* table) {
  (void)table;
  mlkem_avx2_encode12_half(out, p->c);
  mlkem_avx2_encode12_half(out + 192, p->c + 128);
}

// Eight candidates per 12 input bytes. The accepted-lane mask comes from a signed pack and a byte
// mask (no bit-extract instruction), so the routine needs nothing beyond AVX2's own extensions.
ORV_MLKEM_AVX2 size_t mlkem_avx2_reject_sample(int16_t out[256], const uint8_t* buf, size_t len,
                                               const uint8_t (*shuffle)[16]) {
  alignas(16) int16_t local[264];
  const __m128i spread = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i mask12 = _mm_set1_epi16(0x0fff);
  const __m128i bound = _mm_set1_epi16(MLKEM_Q);
  size_t n = 0;
  for (size_t o = 0; o < len; o += 12) {
    __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + o)), spread);
    v = _mm_and_si128(_mm_blend_epi16(v, _mm_srli_epi16(v, 4), 0xaa), mask12);
    __m128i accept = _mm_cmpgt_epi16(bound, v);
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(accept, accept))) & 0xffu;
    v = _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle[m])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(local + n), v);
    // Bit count of m without the POPCNT instruction.
    unsigned k = m - ((m >> 1) & 0x55u);
    k = (k & 0x33u) + ((k >> 2) & 0x33u);
    n += (k + (k >> 4)) & 0x0fu;
    if (n >= MLKEM_N) break;
  }
  if (n > MLKEM_N) n = MLKEM_N;
  std::memcpy(out, local, 2 * n);
  return n;
}

}  // namespace orv_lc
