// edwards25519 points: encoding and decoding, the point operations, the fixed-base
// multiplication [n]B and the double-scalar multiplication [a]P + [b]B.
#include <cstring>

#include "fipsmodule/curve25519/point.hpp"

namespace orv_lc {
namespace c25519 {
namespace {

// The copies into and out of Fe and Ext let the callers' word arrays be used without alignment or
// aliasing demands.
ORV_LC_C25519_INLINE Fe fe_of(const uint64_t w[4]) {
  Fe r;
  std::memcpy(r.w, w, 32);
  return r;
}

ORV_LC_C25519_INLINE Ext ext_of(const EDWARDS_EXT_POINT* p) {
  return {fe_of(p->X), fe_of(p->Y), fe_of(p->Z), fe_of(p->T)};
}

ORV_LC_C25519_INLINE void ext_store(EDWARDS_EXT_POINT* out, const Ext& p) {
  std::memcpy(out->X, p.X.w, 32);
  std::memcpy(out->Y, p.Y.w, 32);
  std::memcpy(out->Z, p.Z.w, 32);
  std::memcpy(out->T, p.T.w, 32);
}

// ---- decoding -----------------------------------------------------------------------------------

// The decoder's own field routines (the MULX and plain forms by F): a product reduced to its
// canonical value, and n squarings kept below 2^256 with the last one made canonical.
template <class F>
Fe ed25519_decode_field_mul(const Fe& a, const Fe& b) {
  return fe_mul_final<F>(a, b);
}

// Needs n of at least 1: the final squaring is done in any case, so n = 0 would still square once.
// The result is a^(2^n).
template <class F>
Fe ed25519_decode_field_sqr_n(Fe a, int n) {
  for (int i = 1; i < n; ++i) a = fe_sqr<F>(a);
  return fe_mul_final<F>(a, a);
}

// All ones for zero, otherwise 0, without a branch. For a nonzero `any`, it or its negation has
// the top bit set, so the shift gives 1 and the subtraction 0. The value p would count as nonzero,
// so the input must be canonical.
ORV_LC_C25519_INLINE u64 is_zero_mask(const Fe& a) {
  u64 any = a.w[0] | a.w[1] | a.w[2] | a.w[3];
  return ((any | (0 - any)) >> 63) - 1;
}

ORV_LC_C25519_INLINE u64 fe_eq_mask(const Fe& a, const Fe& b) {
  Fe x;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) x.w[i] = a.w[i] ^ b.w[i];
  return is_zero_mask(x);
}

// Finds x from y with x^2 = u/v, where u = y^2 - 1 and v = d y^2 + 1, and takes the root whose
// parity matches the sign bit. Faults are collected in masks and the whole computation runs
// regardless. Returns 0 for a valid point and 1 for a refused one.
template <class F>
int point_decode(EDWARDS_AFFINE_POINT* out, const uint8_t in[32]) {
  Fe y = fe_load(in);
  u64 sign = y.w[3] >> 63;
  y.w[3] &= 0x7fffffffffffffffULL;
  // y + 19 reaching 2^255 means y >= p.
  u128 acc = static_cast<u128>(y.w[0]) + 19;
  acc = static_cast<u128>(y.w[1]) + static_cast<u64>(acc >> 64);
  acc = static_cast<u128>(y.w[2]) + static_cast<u64>(acc >> 64);
  acc = static_cast<u128>(y.w[3]) + static_cast<u64>(acc >> 64);
  u64 bad_y = static_cast<u64>(acc) >> 63;

  Fe yy = ed25519_decode_field_mul<F>(y, y);
  // u = y^2 - 1 as y^2 - 20 with bit 255 flipped; v = d y^2 + 1.
  Fe u;
  // Flipping bit 255 adds 2^255, which is 19 mod p, so -20 becomes -1 even when the subtraction
  // wraps. For y^2 = 0 the result is 2^255 - 20 = p - 1.
  u64 borrow = 20;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(yy.w[i]) - borrow;
    u.w[i] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  u.w[3] ^= 0x8000000000000000ULL;
  Fe v = ed25519_decode_field_mul<F>(kD, yy);
  // v is canonical, so adding 1 gives at most p and the carry cannot leave the top word.
  acc = static_cast<u128>(v.w[0]) + 1;
  v.w[0] = static_cast<u64>(acc);
#pragma GCC unroll 12
  for (int i = 1; i < 4; ++i) {
    acc = static_cast<u128>(v.w[i]) + static_cast<u64>(acc >> 64);
    v.w[i] = static_cast<u64>(acc);
  }
  Fe t = ed25519_decode_field_mul<F>(u, v);

  // e = t^(2^252 - 3).
  Fe t3 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(t, 1), t);
  Fe t15 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(t3, 2), t3);
  Fe t31 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(t15, 1), t);
  Fe p10 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(t31, 5), t31);
  Fe p20 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p10, 10), p10);
  Fe p25 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p20, 5), t31);
  Fe p50 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p25, 25), p25);
  Fe p100 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p50, 50), p50);
  Fe p125 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p100, 25), p25);
  Fe p250 = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p125, 125), p125);
  Fe e = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(p250, 2), t);

  // w = t^((p-1)/4), and v x0^2 = u w. So w = 1 makes x0 the root, and w = -1 makes x0 times
  // sqrt(-1) the root. w = 0 means u = 0 and x = 0. With any other w, u/v has no square root.
  Fe w = ed25519_decode_field_mul<F>(ed25519_decode_field_sqr_n<F>(e, 1), t);
  Fe x0 = ed25519_decode_field_mul<F>(u, e);
  Fe x1 = ed25519_decode_field_mul<F>(x0, kSqrtM1);
  Fe one = {{1, 0, 0, 0}};
  Fe pm1 = kP;
  // The lowest word of p ends in 0xed, so no borrow can arise.
  pm1.w[0] -= 1;
  u64 w0 = is_zero_mask(w);
  u64 w1 = fe_eq_mask(w, one);
  u64 wm1 = fe_eq_mask(w, pm1);
  Fe x = fe_select(x1, x0, w0 | w1);
  u64 no_root = ~(w0 | w1 | wm1);

  u64 x_zero = is_zero_mask(x);
  Fe nx;
  curve25519_field_negate(nx.w, x.w);
  // p is odd, so x and p - x have opposite parity for nonzero x, and exactly one of them matches
  // the sign bit.
  x = fe_select(x, nx, mask_of((x.w[0] & 1) ^ sign));
  // Zero is its own negative, so x = 0 with the sign bit set would be a second encoding of the
  // same point and is refused.
  u64 zero_with_sign = x_zero & mask_of(sign);

  // The output is written even for a refused encoding; callers must check the return value before
  // using it.
  std::memcpy(out->x, x.w, 32);
  std::memcpy(out->y, y.w, 32);
  return static_cast<int>((bad_y | (no_root & 1) | (zero_with_sign & 1)) & 1);
}

// ---- fixed-base multiplication ------------------------------------------------------------------

template <class F>
void base_mul(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]) {
  // m = n - qL with q = n >> 252, as the low 252 bits minus q (L - 2^252); |m| < 2^252.
  u64 q = scalar[3] >> 60;
  // Only the two low words of L are needed, since the 2^252 part goes away with the masked top
  // bits. For n = L, q is 1 and m becomes 0; for n = 2^252, m is negative and the last borrow is
  // 1.
  u128 p0 = static_cast<u128>(q) * kOrderL.w[0];
  u128 p1 = static_cast<u128>(q) * kOrderL.w[1] + static_cast<u64>(p0 >> 64);
  u64 qc[4] = {static_cast<u64>(p0), static_cast<u64>(p1), static_cast<u64>(p1 >> 64), 0};
  u64 m[4] = {scalar[0], scalar[1], scalar[2], scalar[3] & 0x0fffffffffffffffULL};
  u64 borrow = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(m[i]) - qc[i] - borrow;
    m[i] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  u64 negate = mask_of(borrow);
  // |m|: conditional two's complement.
  u64 carry = borrow;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(m[i] ^ negate) + carry;
    m[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  // Bit 251 is taken out and handled by the starting point. The last digit is then at most 7, or 8
  // with a carry, so no carry is left after the loop.
  u64 top = mask_of((m[3] >> 59) & 1);
  m[3] &= ~(1ULL << 59);

  Ext acc;
  {
    const u64* e0 = table_entry(ed25519_fixed_base_table, 0);
    const u64* e1 = table_entry(ed25519_fixed_base_table, 1);
    u64 s[12];
#pragma GCC unroll 12
    // Both entries are read and the secret bit only acts as a mask. An entry holds X, Y and T of
    // four words each, with Z = 1 implied.
    for (int i = 0; i < 12; ++i) s[i] = e0[i] ^ ((e0[i] ^ e1[i]) & top);
    acc.X = fe_of(s);
    acc.Y = fe_of(s + 4);
    acc.Z = {{1, 0, 0, 0}};
    acc.T = fe_of(s + 8);
  }
  u64 c = 0;
  for (int i = 0; i < 63; ++i) {
    int bit = 4 * i;
    u64 w = ((m[bit >> 6] >> (bit & 63)) & 15) + c;
    // Values above 8 become negative digits with a carry to the next position: 9 gives -7 and
    // carry 1, 16 gives 0 and carry 1, while 8 stays 8. Magnitudes thus run from 0 to 8 and eight
    // table entries per position are enough.
    c = (w + 7) >> 4;
    u64 neg = mask_of(c);
    u64 mag = w ^ ((w ^ (16 - w)) & neg);
    Pre pre = select_precomp(table_entry(ed25519_fixed_base_table, 2 + 8 * i), mag);
    acc = add_precomp<F>(acc, negate_precomp_p(pre, neg));
  }
  // The negative of (x, y) is (-x, y), so changing X alone turns [|m|]B into [m]B.
  acc.X = fe_cneg2p(acc.X, negate);
  Fe zi;
  curve25519_field_invert(zi.w, acc.Z.w);
  Fe x = fe_mul_final<F>(acc.X, zi);
  Fe y = fe_mul_final<F>(acc.Y, zi);
  std::memcpy(out->x, x.w, 32);
  std::memcpy(out->y, y.w, 32);
}

// ---- double-scalar multiplication ---------------------------------------------------------------

// The scalar plus 0x0888...8 (minus 8L first when it is at least 2^255 + 2^192), read as 64
// nibbles: digit j = nibble j - 8 below the top, the top nibble as it is.
ORV_LC_C25519_INLINE void recode(u64 out[4], const uint64_t s[4]) {
  static constexpr u64 kPlain[4] = {0x8888888888888888ULL, 0x8888888888888888ULL,
                                    0x8888888888888888ULL, 0x0888888888888888ULL};
  // The plain constant minus 8L, modulo 2^256; the carry out of the top word is dropped. The curve
  // group has 8L elements, so taking away 8L leaves [a]P unchanged for every point on the curve,
  // which taking away L would not.
  static constexpr u64 kMinus8L[4] = {0xc7f56fb5a0d9e920ULL, 0xe190b99370cba1d5ULL,
                                      0x8888888888888887ULL, 0x8888888888888888ULL};
  // s[3] > 2^63.
  u64 big = mask_of(static_cast<u64>((static_cast<u128>(0x8000000000000000ULL) - s[3]) >> 64) & 1);
  u128 acc = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u64 k = kPlain[i] ^ ((kPlain[i] ^ kMinus8L[i]) & big);
    // Scalar 1 gives 0x0888...89: the lowest digit is 9 - 8 = 1, the others are 8 - 8 = 0 and the
    // top nibble is 0. The top nibble is at most 8 in both cases, so it can serve as a table index
    // directly.
    acc = static_cast<u128>(s[i]) + k + static_cast<u64>(acc >> 64);
    out[i] = static_cast<u64>(acc);
  }
}

ORV_LC_C25519_INLINE u64 nibble(const u64 k[4], int j) {
  return (k[j >> 4] >> (4 * (j & 15))) & 15;
}

// Entry m (0 to 8; 0 is the neutral (0, 1, 1, 0)) of the table of jP, every entry read: Y and Z in
// one pass, X and T in a second.
ORV_LC_C25519_INLINE Ext select_ext(const Ext table[8], u64 m) {
  Ext r = {{{0, 0, 0, 0}}, {{1, 0, 0, 0}}, {{1, 0, 0, 0}}, {{0, 0, 0, 0}}};
#pragma GCC unroll 12
  for (u64 j = 1; j <= 8; ++j) {
    u64 take = mask_eq(m, j);
    r.Y = fe_select(r.Y, table[j - 1].Y, take);
    r.Z = fe_select(r.Z, table[j - 1].Z, take);
  }
#pragma GCC unroll 12
  for (u64 j = 1; j <= 8; ++j) {
    u64 take = mask_eq(m, j);
    r.X = fe_select(r.X, table[j - 1].X, take);
    r.T = fe_select(r.T, table[j - 1].T, take);
  }
  return r;
}

// A coordinate at or above 2^256 - 38 loses 2^256 - 38.
ORV_LC_C25519_INLINE Fe reduce_once(const Fe& a) {
  Fe s;
  u128 acc = static_cast<u128>(a.w[0]) + 38;
  s.w[0] = static_cast<u64>(acc);
#pragma GCC unroll 12
  for (int i = 1; i < 4; ++i) {
    acc = static_cast<u128>(a.w[i]) + static_cast<u64>(acc >> 64);
    s.w[i] = static_cast<u64>(acc);
  }
  // A carry out of the top word means a + 38 reached 2^256. As 2^256 - 38 is 2p, the value mod p
  // stays the same: 2^256 - 1 becomes 37.
  return fe_select(a, s, mask_of(static_cast<u64>(acc >> 64)));
}

// Handles both scalars in one pass from the top digit down, sharing the four doublings per digit.
// Multiples of P are computed here, those of B come from a fixed table.
template <class F>
void double_scalar_mul(EDWARDS_AFFINE_POINT* out, const uint64_t a[4],
                       const EDWARDS_AFFINE_POINT* p, const uint64_t b[4]) {
  u64 ka[4], kb[4];
  recode(ka, a);
  recode(kb, b);
  Ext table[8];
  Fe x = reduce_once(fe_of(p->x));
  Fe y = reduce_once(fe_of(p->y));
  // table[i] holds (i + 1)P. Even multiples come from doubling and odd ones from adding P, so each
  // line relies on entries made before it; 7P, for example, is P + 6P.
  table[0] = {x, y, {{1, 0, 0, 0}}, fe_mul<F>(x, y)};
  table[1] = point_double<F, true>(table[0]);
  table[2] = point_add_ext<F>(table[0], table[1]);
  table[3] = point_double<F, true>(table[1]);
  table[4] = point_add_ext<F>(table[0], table[3]);
  table[5] = point_double<F, true>(table[2]);
  table[6] = point_add_ext<F>(table[0], table[5]);
  table[7] = point_double<F, true>(table[3]);

  Ext top_a = select_ext(table, nibble(ka, 63));
  Pre top_b = select_precomp(ed25519_double_scalar_base_table, nibble(kb, 63));
  Ext acc = add_precomp<F>(top_a, top_b);
  // Each round multiplies acc by 16 and adds the digits of both scalars. The four doublings are
  // spread between the table work, which does not depend on acc. Only the fourth produces T,
  // because a doubling does not read T but the addition after it does.
  for (int j = 62; j >= 0; --j) {
    acc = point_double<F, false>(acc);
    u64 nb = nibble(kb, j);
    u64 negb = mask_of(static_cast<u64>(nb < 8));
    // The digit is nibble - 8, from -8 to 7, split into magnitude and sign: nibble 5 gives
    // magnitude 3 and negative, nibble 0 gives 8 and negative, nibble 8 gives 0.
    u64 magb = (nb - 8) ^ (((nb - 8) ^ (8 - nb)) & negb);
    Pre sb = negate_precomp_2p(select_precomp(ed25519_double_scalar_base_table, magb), negb);
    u64 na = nibble(ka, j);
    u64 nega = mask_of(static_cast<u64>(na < 8));
    u64 maga = (na - 8) ^ (((na - 8) ^ (8 - na)) & nega);
    Ext sa = select_ext(table, maga);
    // Negating an extended point changes the sign of X and of T, their product relation T = XY/Z
    // included.
    sa.X = fe_cneg2p(sa.X, nega);
    sa.T = fe_cneg2p(sa.T, nega);
    acc = point_double<F, false>(acc);
    Ext pair = add_precomp<F>(sa, sb);
    acc = point_double<F, false>(acc);
    acc = point_double<F, true>(acc);
    acc = point_add_ext<F>(acc, pair);
  }
  Fe zi;
  // One inversion serves both coordinates, and the final products are canonical, as
  // ed25519_point_encode needs.
  curve25519_field_invert(zi.w, acc.Z.w);
  Fe rx = fe_mul_final<F>(acc.X, zi);
  Fe ry = fe_mul_final<F>(acc.Y, zi);
  std::memcpy(out->x, rx.w, 32);
  std::memcpy(out->y, ry.w, 32);
}

}  // namespace
}  // namespace c25519

using c25519::FormMulx;
using c25519::FormPlain;
using c25519::u64;

int ed25519_point_decode_mulx(EDWARDS_AFFINE_POINT* out, const uint8_t in[32]) {
  return c25519::point_decode<FormMulx>(out, in);
}
int ed25519_point_decode_plain(EDWARDS_AFFINE_POINT* out, const uint8_t in[32]) {
  return c25519::point_decode<FormPlain>(out, in);
}

// Stores y with the parity of x in bit 255. Both coordinates must be canonical, as x and x + p
// differ in parity yet are the same element.
void ed25519_point_encode(uint8_t out[32], const EDWARDS_AFFINE_POINT* p) {
  uint64_t w[4] = {p->y[0], p->y[1], p->y[2], (p->y[3] & 0x7fffffffffffffffULL) | (p->x[0] << 63)};
  std::memcpy(out, w, 32);
}

void ed25519_base_mul_mulx(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]) {
  c25519::base_mul<FormMulx>(out, scalar);
}
void ed25519_base_mul_plain(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]) {
  c25519::base_mul<FormPlain>(out, scalar);
}

void ed25519_double_scalar_mul_mulx(EDWARDS_AFFINE_POINT* out, const uint64_t a[4],
                                    const EDWARDS_AFFINE_POINT* p, const uint64_t b[4]) {
  c25519::double_scalar_mul<FormMulx>(out, a, p, b);
}
void ed25519_double_scalar_mul_plain(EDWARDS_AFFINE_POINT* out, const uint64_t a[4],
                                     const EDWARDS_AFFINE_POINT* p, const uint64_t b[4]) {
  c25519::double_scalar_mul<FormPlain>(out, a, p, b);
}

// Defines four point operations for one form: `form` ends the function names and `Form` selects
// the field arithmetic. Inputs are copied before the output is written, so out may be one of them.
// The proj doubling leaves out->T as it was, so its result must not go into an addition, which
// reads T.
#define ORV_LC_C25519_POINT_OPS(form, Form)                                                    \
  void ed25519_point_double_ext_##form(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in) {  \
    c25519::ext_store(out, c25519::point_double<Form, true>(c25519::ext_of(in)));              \
  }                                                                                            \
  void ed25519_point_double_proj_##form(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in) { \
    c25519::Ext r = c25519::point_double<Form, false>(c25519::ext_of(in));                     \
    std::memcpy(out->X, r.X.w, 32);                                                            \
    std::memcpy(out->Y, r.Y.w, 32);                                                            \
    std::memcpy(out->Z, r.Z.w, 32);                                                            \
  }                                                                                            \
  void ed25519_point_add_ext_##form(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,        \
                                    const EDWARDS_EXT_POINT* b) {                              \
    c25519::ext_store(out, c25519::point_add_ext<Form>(c25519::ext_of(a), c25519::ext_of(b))); \
  }                                                                                            \
  void ed25519_point_add_precomp_##form(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,    \
                                        const EDWARDS_PRECOMP_POINT* b) {                      \
    c25519::Pre q = {c25519::fe_of(b->ymx), c25519::fe_of(b->ypx), c25519::fe_of(b->xy2d)};    \
    c25519::ext_store(out, c25519::add_precomp<Form>(c25519::ext_of(a), q));                   \
  }

ORV_LC_C25519_POINT_OPS(mulx, FormMulx)
ORV_LC_C25519_POINT_OPS(plain, FormPlain)

#undef ORV_LC_C25519_POINT_OPS

}  // namespace orv_lc
