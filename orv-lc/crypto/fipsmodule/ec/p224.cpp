// The P-224 curve method in portable code: four 56-bit limbs per field element, 128-bit wide
// products reduced with 2^224 = 2^96 - 1 (mod p), offset constants (multiples of p) that keep
// differences non-negative without borrows, and the point arithmetic and multiplications on them.
//
// Nothing here branches on or indexes memory by secret values: table entries are read through
// masks and negations are computed always and chosen by mask. The one exception is the addition of
// two equal finite points, which falls back to the doubling.
#include "fipsmodule/ec/p224.hpp"

#include <cstring>

#include "fipsmodule/ec/p224_table.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask56 = (uint64_t{1} << 56) - 1;
constexpr u128 kTwo64 = static_cast<u128>(1) << 64;
constexpr u128 kTwo120 = static_cast<u128>(1) << 120;
constexpr u128 kTwo127 = static_cast<u128>(1) << 127;

// p = 2^224 - 2^96 + 1 in words.
constexpr uint64_t kP224Words[4] = {0x0000000000000001ull, 0xffffffff00000000ull,
                                    0xffffffffffffffffull, 0x00000000ffffffffull};

// Jacobian coordinates, standing for x / z^2 and y / z^3, with z = 0 as infinity. p224_base_table
// casts raw limb data to this type, so it has to remain twelve consecutive 64-bit limbs in this
// order.
struct P224Point {
  P224_FELEM x, y, z;
};

// a - b + 4p limb by limb (b reduced).
inline void p224_diff(P224_FELEM out, const P224_FELEM a, const P224_FELEM b) {
  // 4p with an amount lent between neighbouring limbs: limb 0 gains 2^58 and limb 1 gives up 4,
  // which is the same amount because limbs lie 56 bits apart. Each constant thus exceeds a reduced
  // limb of b, and no difference wraps below zero.
  static constexpr uint64_t k[4] = {(uint64_t{1} << 58) + 4,
                                    (uint64_t{1} << 58) - (uint64_t{1} << 42) - 4,
                                    (uint64_t{1} << 58) - 4, (uint64_t{1} << 58) - 4};
  for (int i = 0; i < 4; i++) out[i] = a[i] + k[i] - b[i];
}

// w - b + 2^8 p on coefficients 0..3.
inline void p224_wide_sub_narrow(P224_WIDEFELEM w, const P224_FELEM b) {
  // The same lending with 2^64, which in one coefficient equals 2^8 in the next. The limbs of b
  // may therefore run some bits over 56; the largest passed in this file is 8 beta, about 2^59.
  static constexpr u128 k[4] = {kTwo64 + (1 << 8), kTwo64 - (static_cast<u128>(1) << 48) - (1 << 8),
                                kTwo64 - (1 << 8), kTwo64 - (1 << 8)};
  for (int i = 0; i < 4; i++) w[i] = w[i] + k[i] - b[i];
}

// w - v plus a multiple of p, coefficient by coefficient.
inline void p224_wide_diff(P224_WIDEFELEM w, const P224_WIDEFELEM v) {
  constexpr u128 t64 = kTwo64;
  // These constants add up to 2^232 p. The coefficients of v must stay a little below 2^120; the 8
  // gamma^2 of the doubling reaches about 8 * 4 * 2^112 = 2^117.
  static constexpr u128 k[7] = {kTwo120,
                                kTwo120 - t64,
                                kTwo120 - t64,
                                kTwo120,
                                kTwo120 - (static_cast<u128>(1) << 104) - t64,
                                kTwo120 - t64,
                                kTwo120 - t64};
  for (int i = 0; i < 7; i++) w[i] = w[i] + k[i] - v[i];
}

inline void p224_reduce_mul(P224_FELEM out, const P224_FELEM a, const P224_FELEM b) {
  P224_WIDEFELEM w;
  p224_felem_mul_wide(w, a, b);
  p224_felem_reduce(out, w);
}
inline void p224_reduce_sqr(P224_FELEM out, const P224_FELEM a) {
  P224_WIDEFELEM w;
  p224_felem_sqr_wide(w, a);
  p224_felem_reduce(out, w);
}
// A narrow intermediate value brought into reduced form.
inline void p224_reduce_narrow(P224_FELEM out, const P224_FELEM a) {
  P224_WIDEFELEM w = {a[0], a[1], a[2], a[3], 0, 0, 0};
  p224_felem_reduce(out, w);
}
// Computes 2^8 p - a and reduces it. For a = 0 the limbs may come out as p instead of 0, which
// p224_felem_is_zero also accepts as zero.
inline void p224_neg(P224_FELEM out, const P224_FELEM a) {
  P224_WIDEFELEM w = {0, 0, 0, 0, 0, 0, 0};
  p224_wide_sub_narrow(w, a);
  p224_felem_reduce(out, w);
}
inline void p224_copy(P224_FELEM out, const P224_FELEM a) { std::memmove(out, a, 32); }
// mask must be all ones, to take a, or all zeros, to keep out. Other values would mix the bits of
// the two.
inline void p224_select(P224_FELEM out, uint64_t mask, const P224_FELEM a) {
  for (int i = 0; i < 4; i++) out[i] = (a[i] & mask) | (out[i] & ~mask);
}

// Doubling for a curve with a = -3, where 3 x1^2 - 3 z1^4 factors into the product used for alpha.
// New x and z wait in xo and zo until the inputs have been read for the last time, so the outputs
// may be the input buffers. For z1 = 0 the result has z3 = y1^2 - y1^2 = 0, so infinity stays
// infinity.
void p224_point_double(P224_FELEM x3, P224_FELEM y3, P224_FELEM z3, const P224_FELEM x1,
                       const P224_FELEM y1, const P224_FELEM z1) {
  P224_FELEM delta, gamma, beta, alpha, t, u, xo, zo;
  P224_WIDEFELEM w, v;
  p224_reduce_sqr(delta, z1);
  p224_reduce_sqr(gamma, y1);
  p224_reduce_mul(beta, x1, gamma);
  // alpha = (x1 - delta) (3 x1 + 3 delta)
  p224_diff(t, x1, delta);
  // Left unreduced on purpose: six times a reduced limb is still below 2^59, and so are the limbs
  // of t, which p224_felem_mul_wide can take.
  for (int i = 0; i < 4; i++) u[i] = 3 * (x1[i] + delta[i]);
  p224_reduce_mul(alpha, t, u);
  // x3 = alpha^2 - 8 beta
  p224_felem_sqr_wide(w, alpha);
  for (int i = 0; i < 4; i++) t[i] = 8 * beta[i];
  p224_wide_sub_narrow(w, t);
  p224_felem_reduce(xo, w);
  // z3 = (y1 + z1)^2 - gamma - delta
  for (int i = 0; i < 4; i++) t[i] = y1[i] + z1[i];
  p224_felem_sqr_wide(w, t);
  for (int i = 0; i < 4; i++) t[i] = gamma[i] + delta[i];
  p224_wide_sub_narrow(w, t);
  p224_felem_reduce(zo, w);
  // y3 = alpha (4 beta - x3) - 8 gamma^2
  for (int i = 0; i < 4; i++) u[i] = 4 * beta[i];
  p224_diff(t, u, xo);
  p224_felem_mul_wide(w, alpha, t);
  p224_felem_sqr_wide(v, gamma);
  for (int i = 0; i < 7; i++) v[i] *= 8;
  p224_wide_diff(w, v);
  p224_felem_reduce(y3, w);
  p224_copy(x3, xo);
  p224_copy(z3, zo);
}

// (x1, y1, z1) + (x2, y2, z2); with `mixed` the second point counts as z2 = 1 in the formulas
// while z2 is still tested for zero. Outputs may be input buffers.
void p224_point_add(P224_FELEM x3, P224_FELEM y3, P224_FELEM z3, const P224_FELEM x1,
                    const P224_FELEM y1, const P224_FELEM z1, int mixed, const P224_FELEM x2,
                    const P224_FELEM y2, const P224_FELEM z2) {
  P224_FELEM z1z1, z2z2, u1, u2, s1, s2, h, r, t, i, j, v, s1j, xo, yo, zo, tmp;
  P224_WIDEFELEM w;
  uint64_t z1_zero = p224_felem_is_zero(z1);
  uint64_t z2_zero = p224_felem_is_zero(z2);
  p224_reduce_sqr(z1z1, z1);
  // In the general case t = (z1 + z2)^2 - z1^2 - z2^2 = 2 z1 z2, which costs a squaring instead of
  // a multiplication. With z2 = 1 this shrinks to 2 z1, while u1 and s1 are simply x1 and y1.
  if (!mixed) {
    p224_reduce_sqr(z2z2, z2);
    p224_reduce_mul(u1, x1, z2z2);
    for (int k = 0; k < 4; k++) tmp[k] = z1[k] + z2[k];
    p224_felem_sqr_wide(w, tmp);
    for (int k = 0; k < 4; k++) tmp[k] = z1z1[k] + z2z2[k];
    p224_wide_sub_narrow(w, tmp);
    p224_felem_reduce(t, w);
    p224_reduce_mul(tmp, z2, z2z2);
    p224_reduce_mul(s1, tmp, y1);
  } else {
    p224_copy(u1, x1);
    for (int k = 0; k < 4; k++) t[k] = z1[k] + z1[k];
    p224_copy(s1, y1);
  }
  p224_reduce_mul(u2, x2, z1z1);
  // h = x2 z1^2 - x1 z2^2 and r = 2 (y2 z1^3 - y1 z2^3) compare the points without a division.
  // They are reduced first because p224_felem_is_zero recognises zero only in reduced limbs.
  // Opposite points give h = 0 with r nonzero, hence z3 = h t = 0, which is infinity with no
  // special case.
  p224_diff(tmp, u2, u1);
  p224_reduce_narrow(h, tmp);
  uint64_t x_equal = p224_felem_is_zero(h);
  p224_reduce_mul(zo, h, t);
  p224_reduce_mul(tmp, z1, z1z1);
  p224_reduce_mul(s2, y2, tmp);
  p224_diff(tmp, s2, s1);
  for (int k = 0; k < 4; k++) tmp[k] += tmp[k];
  p224_reduce_narrow(r, tmp);
  uint64_t y_equal = p224_felem_is_zero(r);
  // The same finite point: the formulas degenerate, so double instead. In the constant-time
  // multiplications this happens only by negligible chance, and revealing that it did says
  // nothing usable about the scalar.
  uint64_t is_double = x_equal & y_equal & ~z1_zero & ~z2_zero;
  ec_declassify(&is_double, sizeof(is_double));
  if (is_double) {
    p224_point_double(x3, y3, z3, x1, y1, z1);
    return;
  }
  for (int k = 0; k < 4; k++) tmp[k] = h[k] + h[k];
  p224_reduce_sqr(i, tmp);
  p224_reduce_mul(j, h, i);
  p224_reduce_mul(v, u1, i);
  // x' = r^2 - j - 2 v
  p224_felem_sqr_wide(w, r);
  for (int k = 0; k < 4; k++) tmp[k] = j[k] + v[k] + v[k];
  p224_wide_sub_narrow(w, tmp);
  p224_felem_reduce(xo, w);
  // y' = (v - x') r - 2 s1 j
  p224_reduce_mul(s1j, s1, j);
  p224_diff(tmp, v, xo);
  p224_felem_mul_wide(w, tmp, r);
  for (int k = 0; k < 4; k++) tmp[k] = s1j[k] + s1j[k];
  p224_wide_sub_narrow(w, tmp);
  p224_felem_reduce(yo, w);
  // Infinity on either side: the other point (with z = 1 when mixed).
  static constexpr P224_FELEM kOne = {1, 0, 0, 0};
  P224_FELEM x2c, y2c, z2c;
  p224_copy(x2c, x2);
  p224_copy(y2c, y2);
  if (mixed) {
    p224_copy(z2c, kOne);
  } else {
    p224_copy(z2c, z2);
  }
  p224_select(xo, z1_zero, x2c);
  p224_select(yo, z1_zero, y2c);
  p224_select(zo, z1_zero, z2c);
  // This group must come after the z1_zero one. When both points are infinity in a mixed addition,
  // the first group has just set z to 1, and taking z1 = 0 here restores infinity.
  p224_select(xo, z2_zero, x1);
  p224_select(yo, z2_zero, y1);
  p224_select(zo, z2_zero, z1);
  p224_copy(x3, xo);
  p224_copy(y3, yo);
  p224_copy(z3, zo);
}

void p224_point_add_mixed(P224Point* acc, const P224Point& q) {
  p224_point_add(acc->x, acc->y, acc->z, acc->x, acc->y, acc->z, 1, q.x, q.y, q.z);
}

void p224_unpack_point(P224Point* out, const EC_JACOBIAN_POINT* p) {
  p224_felem_unpack(out->x, &p->X);
  p224_felem_unpack(out->y, &p->Y);
  p224_felem_unpack(out->z, &p->Z);
}

void p224_pack_point(EC_JACOBIAN_POINT* r, const P224Point& p) {
  p224_felem_pack(&r->X, p.x);
  p224_felem_pack(&r->Y, p.y);
  p224_felem_pack(&r->Z, p.z);
}

// Entry i = i P for i = 0 to 16; entry 0 is all zero.
void p224_precompute_multiples(P224Point table[17], const EC_JACOBIAN_POINT* p) {
  std::memset(&table[0], 0, sizeof(table[0]));
  p224_unpack_point(&table[1], p);
  for (int i = 2; i <= 16; i++) {
    // i = 2 goes to the doubling, so the addition is not handed P twice. Odd entries add P to the
    // even entry before them, for example 7P = P + 6P. If P is infinity, so are the other entries.
    if (i % 2 == 0) {
      p224_point_double(table[i].x, table[i].y, table[i].z, table[i / 2].x, table[i / 2].y,
                        table[i / 2].z);
    } else {
      p224_point_add(table[i].x, table[i].y, table[i].z, table[1].x, table[1].y, table[1].z, 0,
                     table[i - 1].x, table[i - 1].y, table[i - 1].z);
    }
  }
}

// Positions outside 0 to 223 read as 0. p224_window depends on this at both ends: it asks for bit
// -1 when i = 0 and for bit 224 when i = 220.
inline uint64_t p224_bit(const EC_SCALAR* k, int i) {
  if (i < 0 || i >= 224) return 0;
  return (k->words[i / 64] >> (i % 64)) & 1;
}

// Bits i + 4 .. i - 1 of k.
inline uint64_t p224_window(const EC_SCALAR* k, int i) {
  uint64_t w = 0;
  // Six bits are gathered from the top down. The lowest is also the top bit of the next window
  // below, the one-bit overlap that signed recoding needs.
  for (int b = 5; b >= 0; b--) w = (w << 1) | p224_bit(k, i - 1 + b);
  return w;
}

// All ones when a equals b, otherwise zero. With v = 0, v - 1 wraps and sets the top bit while ~v
// keeps it. For other v, either v has its top bit set and ~v clears it, or v - 1 leaves it clear.
inline uint64_t p224_eq_mask(uint64_t a, uint64_t b) {
  uint64_t v = a ^ b;
  uint64_t m = 0 - (((v - 1) & ~v) >> 63);
  // The empty assembly statement hides the mask's origin from the compiler, which could otherwise
  // turn the later masking back into a branch on the comparison.
  __asm__("" : "+r"(m));
  return m;
}

// Reads the whole table and keeps the entry whose position matches, so the memory access pattern
// does not depend on idx. out starts as zero, so an idx of size or more would yield infinity.
void p224_select_point(P224Point* out, uint64_t idx, const P224Point* table, size_t size) {
  std::memset(out, 0, sizeof(*out));
  for (size_t i = 0; i < size; i++) {
    uint64_t mask = p224_eq_mask(i, idx);
    p224_select(out->x, mask, table[i].x);
    p224_select(out->y, mask, table[i].y);
    p224_select(out->z, mask, table[i].z);
  }
}

// The data is laid out as sixteen points for table 0 followed by sixteen for table 1, matching the
// four-bit indices from p224_comb_index.
const P224Point* p224_base_table(int t) {
  return reinterpret_cast<const P224Point*>(p224_base_point_tables) + 16 * t;
}

// Collects four scalar bits spaced 56 apart into an index from 0 to 15. Table 1 starts 28 bits
// higher, so i = 27 with t = 1 reads bits 55, 111, 167 and 223. Over i = 0 to 27 and both tables
// each of the 224 bits is used once.
uint64_t p224_comb_index(const EC_SCALAR* k, int i, int t) {
  int o = i + 28 * t;
  return p224_bit(k, o) | p224_bit(k, o + 56) << 1 | p224_bit(k, o + 112) << 2 |
         p224_bit(k, o + 168) << 3;
}

// One inversion serves both results: x = X / Z^2 and y = Y / Z^3. Either output may be null and is
// then skipped. Z must not be zero, as the inversion would return 0 and both coordinates would
// become 0; the caller rules out infinity first.
void p224_point_to_affine(const EC_JACOBIAN_POINT* point, EC_FELEM* x, EC_FELEM* y) {
  P224_FELEM z, zinv, zinv2, t;
  p224_felem_unpack(z, &point->Z);
  p224_felem_inv(zinv, z);
  p224_reduce_sqr(zinv2, zinv);
  if (x != nullptr) {
    p224_felem_unpack(t, &point->X);
    p224_reduce_mul(t, t, zinv2);
    p224_felem_pack(x, t);
  }
  if (y != nullptr) {
    P224_FELEM zinv3;
    p224_reduce_mul(zinv3, zinv2, zinv);
    p224_felem_unpack(t, &point->Y);
    p224_reduce_mul(t, t, zinv3);
    p224_felem_pack(y, t);
  }
}

}  // namespace

// ---- field ------------------------------------------------------------------------------------

void p224_felem_unpack(P224_FELEM out, const EC_FELEM* in) {
  const uint64_t* w = in->words;
  // Regroups 64-bit words into 56-bit limbs; limb 1, for example, takes the top 8 bits of word 0
  // and the low 48 of word 1. The mask drops bits from 2^224 up, so the input must be below that.
  out[0] = w[0] & kMask56;
  out[1] = ((w[0] >> 56) | (w[1] << 8)) & kMask56;
  out[2] = ((w[1] >> 48) | (w[2] << 16)) & kMask56;
  out[3] = ((w[2] >> 40) | (w[3] << 24)) & kMask56;
}

void p224_felem_pack(EC_FELEM* out, const P224_FELEM in) {
  // The limbs' value (below 2p < 2^256) as four words, then one conditional subtraction of p.
  u128 acc = in[0];
  uint64_t v[4];
  // Limbs start at bits 0, 56, 112 and 168. Once the accumulator has moved down by whole words,
  // limb 2 sits at 112 - 64 = 48 and limb 3 at 168 - 128 = 40. Adding rather than OR-ing lets a
  // limb 3 slightly over 56 bits carry properly.
  acc += static_cast<u128>(in[1]) << 56;
  v[0] = static_cast<uint64_t>(acc);
  acc >>= 64;
  acc += static_cast<u128>(in[2]) << 48;
  v[1] = static_cast<uint64_t>(acc);
  acc >>= 64;
  acc += static_cast<u128>(in[3]) << 40;
  v[2] = static_cast<uint64_t>(acc);
  acc >>= 64;
  v[3] = static_cast<uint64_t>(acc);
  uint64_t d[4], borrow = 0;
  for (int i = 0; i < 4; i++) {
    // A negative difference wraps in 128 bits and sets the upper half, whose low bit is the borrow
    // for the next word. A borrow left after the last word means v was below p.
    u128 t = static_cast<u128>(v[i]) - kP224Words[i] - borrow;
    d[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  // Keep v when it is below p.
  uint64_t keep = 0 - borrow;
  __asm__("" : "+r"(keep));
  for (int i = 0; i < 4; i++) out->words[i] = (v[i] & keep) | (d[i] & ~keep);
  // The value is below 2^224: the top half of word 3 is zero (masked so that it is also plainly
  // independent of the inputs).
  out->words[3] &= 0xffffffff;
}

// Coefficient k gathers the products with i + j = k and has weight 2^(56k). Coefficient 3 has the
// most, four, so limbs below 2^59 keep the sums under 4 * 2^118 = 2^120, well inside 128 bits.
void p224_felem_mul_wide(P224_WIDEFELEM out, const P224_FELEM a, const P224_FELEM b) {
  for (int k = 0; k < 7; k++) out[k] = 0;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) out[i + j] += static_cast<u128>(a[i]) * b[j];
  }
}

// Cross products occur twice, so one factor is doubled in advance and ten multiplications replace
// sixteen. The doubling is done in 64 bits, so the limbs must be below 2^63.
void p224_felem_sqr_wide(P224_WIDEFELEM out, const P224_FELEM a) {
  uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2];
  out[0] = static_cast<u128>(a[0]) * a[0];
  out[1] = static_cast<u128>(d0) * a[1];
  out[2] = static_cast<u128>(d0) * a[2] + static_cast<u128>(a[1]) * a[1];
  out[3] = static_cast<u128>(d0) * a[3] + static_cast<u128>(d1) * a[2];
  out[4] = static_cast<u128>(d1) * a[3] + static_cast<u128>(a[2]) * a[2];
  out[5] = static_cast<u128>(d2) * a[3];
  out[6] = static_cast<u128>(a[3]) * a[3];
}

// Folds seven coefficients into four limbs. Coefficient 4 has weight 2^224 = 2^96 - 1: it is
// subtracted from coefficient 0 and added at 2^96, where its low 16 bits go to coefficient 1
// shifted by 40 and the rest to coefficient 2. Coefficients 5 and 6 fold likewise, one and two
// places higher. Inputs should stay below 2^126 so that the sums fit in 128 bits.
void p224_felem_reduce(P224_FELEM out, const P224_WIDEFELEM in) {
  constexpr u128 m16 = 0xffff, m56 = kMask56;
  constexpr u128 two71 = static_cast<u128>(1) << 71, two55 = static_cast<u128>(1) << 55;
  const u128 c0 = in[0], c1 = in[1], c2 = in[2], c3 = in[3], c4 = in[4], c5 = in[5], c6 = in[6];
  // Coefficient 6 spills into 4, so that part is added before 4 itself is folded.
  u128 t4 = c4 + (c6 >> 16);
  // The constants added in t0, t1 and t2 total 2^15 p. They leave the residue unchanged and keep
  // the subtractions of c4, c5 and c6 from going negative.
  u128 t2 = c2 + (kTwo127 - two71) - c6 + ((c5 & m16) << 40) + (t4 >> 16);
  u128 t3 = c3 + (c5 >> 16) + ((c6 & m16) << 40) + (t2 >> 56);
  // What t3 holds above 56 bits again has weight 2^224, so it is folded a second time by the same
  // rule, into t0, t1 and u.
  u128 a = t3 >> 56;
  u128 t0 = c0 + (kTwo127 + (1 << 15)) - t4 - a;
  u128 t1 =
      c1 + (kTwo127 - two71 - two55) - c5 + ((t4 & m16) << 40) + ((a & m16) << 40) + (t0 >> 56);
  out[0] = static_cast<uint64_t>(t0 & m56);
  out[1] = static_cast<uint64_t>(t1 & m56);
  u128 u = (t2 & m56) + (a >> 16) + (t1 >> 56);
  out[2] = static_cast<uint64_t>(u & m56);
  // The last carry stays in limb 3, which can therefore exceed 56 bits by up to about 2^16, while
  // limbs 0 to 2 are strictly 56 bits. This is the reduced form the other functions expect, with a
  // value below 2p.
  out[3] = static_cast<uint64_t>((t3 & m56) + (u >> 56));
}

// Returns all ones for zero and 0 otherwise. Reduced limbs are not unique, so zero can also appear
// as p; the test compares the limbs with 0, p and 2p. The input must have limbs 0 to 2 within 56
// bits, or a multiple of p could be missed.
uint64_t p224_felem_is_zero(const P224_FELEM a) {
  constexpr uint64_t two56 = uint64_t{1} << 56;
  uint64_t zero = a[0] | a[1] | a[2] | a[3];
  uint64_t is_p = (a[0] ^ 1) | (a[1] ^ (two56 - (uint64_t{1} << 40))) | (a[2] ^ (two56 - 1)) |
                  (a[3] ^ (two56 - 1));
  uint64_t is_2p = (a[0] ^ 2) | (a[1] ^ (two56 - (uint64_t{1} << 41))) | (a[2] ^ (two56 - 1)) |
                   (a[3] ^ (2 * two56 - 1));
  // v - 1 has its top bit set exactly when v = 0 (every v here is below 2^63).
  uint64_t top = ((zero - 1) | (is_p - 1) | (is_2p - 1)) >> 63;
  uint64_t m = 0 - top;
  __asm__("" : "+r"(m));
  return m;
}

// Raises in to the power p - 2 = 2^224 - 2^96 - 1, which is the inverse by Fermat's little
// theorem. The trailing comments give the exponent reached so far. The sequence of steps is fixed
// whatever the value, and an input of 0 gives 0.
void p224_felem_inv(P224_FELEM out, const P224_FELEM in) {
  P224_FELEM f1, f2, f3, f4, f5, f6, t;
  auto sqr_n = [](P224_FELEM r, int n) {
    for (int i = 0; i < n; i++) p224_reduce_sqr(r, r);
  };
  p224_reduce_sqr(t, in);      // 2
  p224_reduce_mul(t, t, in);   // 2^2 - 1
  p224_reduce_sqr(t, t);       // 2^3 - 2
  p224_reduce_mul(f1, t, in);  // 2^3 - 1
  p224_copy(t, f1);
  sqr_n(t, 3);                 // 2^6 - 8
  p224_reduce_mul(f2, t, f1);  // 2^6 - 1
  p224_copy(t, f2);
  sqr_n(t, 6);                 // 2^12 - 2^6
  p224_reduce_mul(f3, t, f2);  // 2^12 - 1
  p224_copy(t, f3);
  sqr_n(t, 12);                // 2^24 - 2^12
  p224_reduce_mul(f4, t, f3);  // 2^24 - 1
  p224_copy(t, f4);
  sqr_n(t, 24);                // 2^48 - 2^24
  p224_reduce_mul(f5, t, f4);  // 2^48 - 1
  p224_copy(t, f5);
  sqr_n(t, 48);                // 2^96 - 2^48
  p224_reduce_mul(f6, t, f5);  // 2^96 - 1
  p224_copy(t, f6);
  sqr_n(t, 24);                 // 2^120 - 2^24
  p224_reduce_mul(t, t, f4);    // 2^120 - 1
  sqr_n(t, 6);                  // 2^126 - 2^6
  p224_reduce_mul(t, t, f2);    // 2^126 - 1
  p224_reduce_sqr(t, t);        // 2^127 - 2
  p224_reduce_mul(t, t, in);    // 2^127 - 1
  sqr_n(t, 97);                 // 2^224 - 2^97
  p224_reduce_mul(out, t, f6);  // 2^224 - 2^96 - 1
}

// ---- curve-method hooks -----------------------------------------------------------------------

int ec_GFp_nistp224_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y) {
  // A product of a secret scalar in [1, n) with a point of prime order is never infinity, so
  // whether this branch is taken reveals nothing.
  int infinity = ec_jacobian_is_infinity(group, point);
  ec_declassify(&infinity, sizeof(infinity));
  if (infinity) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  p224_point_to_affine(point, x, y);
  return 1;
}

// Works on unpacked copies and packs at the end, so r may be the same object as a or b. The
// doubling below does likewise.
void ec_GFp_nistp224_add(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b) {
  P224Point pa, pb;
  p224_unpack_point(&pa, a);
  p224_unpack_point(&pb, b);
  p224_point_add(pa.x, pa.y, pa.z, pa.x, pa.y, pa.z, 0, pb.x, pb.y, pb.z);
  p224_pack_point(r, pa);
}

void ec_GFp_nistp224_dbl(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a) {
  P224Point pa;
  p224_unpack_point(&pa, a);
  p224_point_double(pa.x, pa.y, pa.z, pa.x, pa.y, pa.z);
  p224_pack_point(r, pa);
}

// Fixed-window multiplication over 45 overlapping windows, from bit 220 down to 0 in steps of 5.
// Each step after the first doubles five times and adds one selected multiple, a digit of zero
// adding infinity, so the sequence does not follow the scalar.
void ec_GFp_nistp224_point_mul(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                               const EC_SCALAR* scalar) {
  P224Point table[17], acc, sel;
  p224_precompute_multiples(table, p);
  for (int i = 220; i >= 0; i -= 5) {
    uint64_t sign, digit;
    // Recoding turns a window into a signed digit of magnitude 0 to 16, so 17 table entries
    // suffice. For scalar 31, the window at 0 gives 16 - 1 = 15 less 16, so -1, and the window at
    // 5 picks up bit 4 as +1: 32 - 1 = 31.
    ec_booth_recode_window(&sign, &digit, p224_window(scalar, i));
    p224_select_point(&sel, digit, table, 17);
    P224_FELEM ny;
    p224_neg(ny, sel.y);
    p224_select(sel.y, 0 - sign, ny);
    if (i == 220) {
      acc = sel;
      continue;
    }
    for (int d = 0; d < 5; d++) p224_point_double(acc.x, acc.y, acc.z, acc.x, acc.y, acc.z);
    p224_point_add(acc.x, acc.y, acc.z, acc.x, acc.y, acc.z, 0, sel.x, sel.y, sel.z);
  }
  p224_pack_point(r, acc);
  // The selected and accumulated points depend on the scalar, so they are cleared from the stack
  // once the result is packed.
  mem_wipe(table, sizeof(table));
  mem_wipe(&sel, sizeof(sel));
  mem_wipe(&acc, sizeof(acc));
}

// Comb multiplication of the generator: 28 columns of eight scalar bits, four per table, take 27
// doublings in place of one for nearly every scalar bit. Selection reads the whole table, as the
// scalar may be secret.
void ec_GFp_nistp224_point_mul_base(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar) {
  P224Point acc, sel;
  for (int i = 27; i >= 0; i--) {
    p224_select_point(&sel, p224_comb_index(scalar, i, 1), p224_base_table(1), 16);
    // There is nothing to add to in the first column, so the selected point becomes the
    // accumulator itself.
    if (i == 27) {
      acc = sel;
    } else {
      p224_point_add_mixed(&acc, sel);
    }
    p224_select_point(&sel, p224_comb_index(scalar, i, 0), p224_base_table(0), 16);
    p224_point_add_mixed(&acc, sel);
    // No doubling follows column 0, whose bits already have their final weight.
    if (i != 0) p224_point_double(acc.x, acc.y, acc.z, acc.x, acc.y, acc.z);
  }
  p224_pack_point(r, acc);
  mem_wipe(&sel, sizeof(sel));
  mem_wipe(&acc, sizeof(acc));
}

// Computes g_scalar G + p_scalar P with one shared run of doublings. It indexes tables by digits
// and branches on signs, so its timing follows the scalars and it is suitable only for public
// ones.
void ec_GFp_nistp224_point_mul_public(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar) {
  P224Point table[17], acc;
  p224_precompute_multiples(table, p);
  bool skip = true;
  std::memset(&acc, 0, sizeof(acc));
  for (int i = 220; i >= 0; i--) {
    if (!skip) p224_point_double(acc.x, acc.y, acc.z, acc.x, acc.y, acc.z);
    if (i <= 27) {
      // The window at i = 220 has set the accumulator long before the generator columns begin at
      // 27, so the mixed additions have a valid point to work on.
      ORV_LC_ASSERT(!skip);
      p224_point_add_mixed(&acc, p224_base_table(1)[p224_comb_index(g_scalar, i, 1)]);
      p224_point_add_mixed(&acc, p224_base_table(0)[p224_comb_index(g_scalar, i, 0)]);
    }
    // Every fifth position ends a window of p_scalar. The addition comes after the doubling for
    // the same i, so the digit gets weight 2^i, like the generator columns.
    if (i % 5 == 0) {
      uint64_t sign, digit;
      ec_booth_recode_window(&sign, &digit, p224_window(p_scalar, i));
      P224Point q = table[digit];
      if (sign) p224_neg(q.y, q.y);
      if (skip) {
        acc = q;
        skip = false;
      } else {
        p224_point_add(acc.x, acc.y, acc.z, acc.x, acc.y, acc.z, 0, q.x, q.y, q.z);
      }
    }
  }
  p224_pack_point(r, acc);
}

// Operands and result are in packed words. p224_felem_pack brings the product fully below p, so
// equal elements come out with equal words.
void ec_GFp_nistp224_felem_mul(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  P224_FELEM x, y, t;
  p224_felem_unpack(x, a);
  p224_felem_unpack(y, b);
  p224_reduce_mul(t, x, y);
  p224_felem_pack(r, t);
}

void ec_GFp_nistp224_felem_sqr(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a) {
  P224_FELEM x, t;
  p224_felem_unpack(x, a);
  p224_reduce_sqr(t, x);
  p224_felem_pack(r, t);
}

namespace {

EC_CURVE_METHOD g_ec_method_p224;
OnceFlag g_ec_method_p224_once = PTHREAD_ONCE_INIT;

void ec_curve_method_init_p224() {
  EC_CURVE_METHOD* m = &g_ec_method_p224;
  *m = EC_CURVE_METHOD{};
  // Hooks that are not assigned below keep the default value from the clearing above, so a new
  // hook has to be added here to take effect for this curve.
  m->get_affine = ec_GFp_nistp224_point_get_affine;
  m->add = ec_GFp_nistp224_add;
  m->dbl = ec_GFp_nistp224_dbl;
  m->mul = ec_GFp_nistp224_point_mul;
  m->mul_base = ec_GFp_nistp224_point_mul_base;
  m->mul_public = ec_GFp_nistp224_point_mul_public;
  m->felem_mul = ec_GFp_nistp224_felem_mul;
  m->felem_sqr = ec_GFp_nistp224_felem_sqr;
  m->felem_to_bytes = ec_felem_to_bytes;
  m->felem_from_bytes = ec_felem_from_bytes;
  m->scalar_inv0_montgomery = ec_scalar_inv_mont;
  m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime_generic;
  m->cmp_x_coordinate = ec_cmp_x_coordinate_generic;
}

}  // namespace

const EC_CURVE_METHOD* ec_curve_method_p224() {
  // The one-time guard fills the shared table on the first call, even when several threads arrive
  // together, so the pointer returned refers to a finished table.
  run_once(&g_ec_method_p224_once, ec_curve_method_init_p224);
  return &g_ec_method_p224;
}

}  // namespace orv_lc
