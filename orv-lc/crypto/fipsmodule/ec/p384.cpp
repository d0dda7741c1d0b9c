// The P-384 curve method: six-word Montgomery field arithmetic (R = 2^384), the a = -3 Jacobian
// doubling, the constant-time multiplication of an arbitrary point with signed 5-bit windows, the
// P-384 field-operation table over which the shared code multiplies the generator and sums public
// multiples, and the hooks that move generic field elements in and out.
//
// Every routine that multiplies words exists in a MULX/ADX form and a plain form. Both compute the
// fully reduced value, so their outputs agree word for word; the hooks pick one at every call.
// Nothing here branches on or indexes memory by a field element or a scalar, except the
// x-coordinate comparison, which serves signature verification only.
#include "fipsmodule/ec/p384.hpp"

#include <immintrin.h>

#include <cstring>

#include "fipsmodule/ec/curve_data.hpp"
#include "fipsmodule/ec/nistp_inv.hpp"
#include "fipsmodule/ec/p384_table.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using u128 = nistp_u128;
constexpr size_t kP384Words = 6;
using P384Felem = uint64_t[kP384Words];

constexpr uint64_t kP384P[6] = {0x00000000ffffffffull, 0xffffffff00000000ull,
                                0xfffffffffffffffeull, 0xffffffffffffffffull,
                                0xffffffffffffffffull, 0xffffffffffffffffull};
constexpr uint64_t kP384Zero = 0;
// -p^-1 mod 2^64.
constexpr uint64_t kP384N0 = 0x0000000100000001ull;

thread_local NistpKernel g_p384_kernel = NistpKernel::kNone;

inline bool p384_use_mulx() { return nistp_cpu_has_mulx(); }

// Records the form the curve-method hook about to run will use (thread-local storage is too
// dear for every field operation, so only the hooks note it).
inline void p384_note_kernel() {
  g_p384_kernel = nistp_cpu_has_mulx() ? NistpKernel::kMulx : NistpKernel::kPlain;
}

// r = hi:a - p when hi:a >= p (hi is 0 or 1), else a. r may be a.
inline void p384_reduce_once(uint64_t r[6], const uint64_t a[6], uint64_t hi) {
  unsigned long long d[6];
  unsigned char b = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 6; i++) b = _subborrow_u64(b, a[i], kP384P[i], &d[i]);
  unsigned long long top;
  _subborrow_u64(b, hi, 0, &top);
  // top is all ones exactly when hi:a < p: keep a.
  uint64_t keep = value_barrier(top);
  for (size_t i = 0; i < 6; i++) r[i] = (a[i] & keep) | (d[i] & ~keep);
}

// Montgomery reduction of t[0, 12):
// r = t * 2^-384 mod p, fully reduced, for t <= 2^384 * p.
template <bool kMulx>
__attribute__((always_inline)) inline void p384_mont_reduce(uint64_t r[6], uint64_t t[12]) {
  // The carry out of word i + 6 of one step lands in word i + 7, where the next step adds its
  // own row carry.
  uint64_t carry = 0;
  for (size_t i = 0; i < 6; i++) {
    uint64_t m = t[i] * kP384N0;
    uint64_t c = nistp_row<kMulx, 6>(t + i, kP384P, m);
    u128 v = static_cast<u128>(t[i + 6]) + c + carry;
    t[i + 6] = static_cast<uint64_t>(v);
    carry = static_cast<uint64_t>(v >> 64);
  }
  p384_reduce_once(r, t + 6, carry);
}

template <bool kMulx>
__attribute__((always_inline)) inline void p384_mul_impl(uint64_t r[6], const uint64_t x[6],
                                                         const uint64_t y[6]) {
  uint64_t t[12];
  nistp_mul_wide<kMulx, 6>(t, x, y);
  p384_mont_reduce<kMulx>(r, t);
}

constexpr uint64_t kP384RR[6] = {0xfffffffe00000001ull, 0x0000000200000000ull,
                                 0xfffffffe00000000ull, 0x0000000200000000ull,
                                 0x0000000000000001ull, 0x0000000000000000ull};

template <bool kMulx>
__attribute__((always_inline)) inline void p384_from_mont_impl(uint64_t r[6], const uint64_t x[6]) {
  uint64_t t[12] = {};
  for (size_t i = 0; i < 6; i++) t[i] = x[i];
  p384_mont_reduce<kMulx>(r, t);
}

// Field operations of one form, for the templates below.
template <bool kMulx>
inline void p384_fmul(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  if constexpr (kMulx) {
    p384_field_mul_mont_mulx(r, a, b);
  } else {
    p384_field_mul_mont_plain(r, a, b);
  }
}
template <bool kMulx>
inline void p384_fsqr(uint64_t r[6], const uint64_t a[6]) {
  if constexpr (kMulx) {
    p384_field_sqr_mont_mulx(r, a);
  } else {
    p384_field_sqr_mont_plain(r, a);
  }
}

// dbl-2001-b for a = -3 on an 18-word point; the whole input is read before r is written.
template <bool kMulx>
void p384_dbl_impl(uint64_t r[18], const uint64_t a[18]) {
  const uint64_t* X = a;
  const uint64_t* Y = a + 6;
  const uint64_t* Z = a + 12;
  P384Felem zz, yy, s, t, m, w, mm, b, ww, d, q, y4, e, u, v;
  p384_fsqr<kMulx>(zz, Z);
  p384_fsqr<kMulx>(yy, Y);
  p384_field_add(s, X, zz);
  p384_field_sub(t, X, zz);
  p384_fmul<kMulx>(m, s, t);
  p384_field_add(w, Y, Z);
  p384_fsqr<kMulx>(mm, m);
  p384_fmul<kMulx>(b, X, yy);
  p384_fsqr<kMulx>(ww, w);
  // d = 12 b - 9 mm = 3 (4 b - 3 mm)
  P384Felem b4;
  p384_field_add(b4, b, b);
  p384_field_add(b4, b4, b4);
  p384_field_add(v, mm, mm);
  p384_field_add(v, v, mm);
  p384_field_sub(u, b4, v);
  p384_field_add(d, u, u);
  p384_field_add(d, d, u);
  p384_field_sub(q, ww, zz);
  p384_fsqr<kMulx>(y4, yy);
  P384Felem z3, x3, y3;
  p384_field_sub(z3, q, yy);
  p384_fmul<kMulx>(e, m, d);
  // X3 = 4 b - d
  p384_field_sub(x3, b4, d);
  // Y3 = 3 e - 8 y4
  p384_field_add(u, e, e);
  p384_field_add(u, u, e);
  p384_field_add(v, y4, y4);
  p384_field_add(v, v, v);
  p384_field_add(v, v, v);
  p384_field_sub(y3, u, v);
  std::memcpy(r + 12, z3, sizeof(z3));
  std::memcpy(r, x3, sizeof(x3));
  std::memcpy(r + 6, y3, sizeof(y3));
}

// Jacobian addition for the scalar multiplication: 12 multiplications and 4 squarings, inputs at
// infinity resolved by masks. Equal finite inputs are never passed (the window schedule rules
// them out). out may be either input.
template <bool kMulx>
void p384_sm_add(uint64_t out[18], const uint64_t a[18], const uint64_t b[18]) {
  const uint64_t *X1 = a, *Y1 = a + 6, *Z1 = a + 12;
  const uint64_t *X2 = b, *Y2 = b + 6, *Z2 = b + 12;
  P384Felem z1z1, z2z2, s1, s2, u1, u2, h, r, hh, rr, u1hh, u2hh, hhh, hz1, t;
  uint64_t res[18];
  p384_fsqr<kMulx>(z1z1, Z1);
  p384_fsqr<kMulx>(z2z2, Z2);
  p384_fmul<kMulx>(s1, Y1, Z2);
  p384_fmul<kMulx>(s2, Z1, Y2);
  p384_fmul<kMulx>(u2, z1z1, X2);
  p384_fmul<kMulx>(u1, z2z2, X1);
  p384_fmul<kMulx>(s2, z1z1, s2);
  p384_fmul<kMulx>(s1, z2z2, s1);
  p384_field_sub(h, u2, u1);
  p384_field_sub(r, s2, s1);
  p384_fsqr<kMulx>(hh, h);
  p384_fsqr<kMulx>(rr, r);
  p384_fmul<kMulx>(u1hh, hh, u1);
  p384_fmul<kMulx>(u2hh, hh, u2);
  p384_field_sub(res, rr, u1hh);
  p384_field_sub(hhh, u2hh, u1hh);
  p384_fmul<kMulx>(hz1, h, Z1);
  p384_field_sub(res, res, u2hh);
  p384_field_sub(t, u1hh, res);
  p384_fmul<kMulx>(hhh, hhh, s1);
  p384_fmul<kMulx>(res + 12, hz1, Z2);
  p384_fmul<kMulx>(t, r, t);
  p384_field_sub(res + 6, t, hhh);
  uint64_t z1_zero = ~nistp_mask_nonzero(nistp_nonzero_word(Z1, 6));
  uint64_t z2_zero = ~nistp_mask_nonzero(nistp_nonzero_word(Z2, 6));
  nistp_cmov(res, b, z1_zero & ~z2_zero, 18);
  nistp_cmov(res, a, z2_zero & ~z1_zero, 18);
  std::memcpy(out, res, sizeof(res));
}

// Bits [pos, pos + 5) of a little-endian word array (pos is public).
inline uint64_t p384_window5(const uint64_t* s, size_t pos) {
  size_t w = pos / 64, off = pos % 64;
  uint64_t v = s[w] >> off;
  if (off > 59) v |= s[w + 1] << (64 - off);
  return v & 31;
}

// out = entry m (1 to 16) of the table, or all zeros for m = 0; every entry is read.
inline void p384_table_select(uint64_t out[18], const uint64_t table[16][18], uint64_t m) {
  std::memset(out, 0, 18 * sizeof(uint64_t));
  for (uint64_t j = 1; j <= 16; j++) nistp_cmov(out, table[j - 1], nistp_mask_eq(j, m), 18);
}

// y = p - y under the mask, leaving a zero y alone.
inline void p384_cond_negate_y(uint64_t y[6], uint64_t mask) {
  P384Felem n;
  p384_field_neg(n, y);
  nistp_cmov(y, n, mask, 6);
}

template <bool kMulx>
void p384_scalar_mul_impl(uint64_t out[18], const uint64_t scalar[6], const uint64_t in[18]) {
  // k mod n with one conditional subtraction (2^384 < 2n).
  uint64_t k[7], d[6], b = 0;
  for (size_t i = 0; i < 6; i++) {
    u128 v = static_cast<u128>(scalar[i]) - ec_curve_data::kN_p384[i] - b;
    d[i] = static_cast<uint64_t>(v);
    b = static_cast<uint64_t>(v >> 64) & 1;
  }
  uint64_t keep = nistp_mask_nonzero(b);
  for (size_t i = 0; i < 6; i++) k[i] = (scalar[i] & keep) | (d[i] & ~keep);

  // Table: entry i holds (i + 1) P.
  uint64_t table[16][18];
  std::memcpy(table[0], in, sizeof(table[0]));
  for (size_t i = 1; i <= 8; i++) {
    p384_dbl_impl<kMulx>(table[2 * i - 1], table[i - 1]);
    if (i <= 7) p384_sm_add<kMulx>(table[2 * i], table[2 * i - 1], table[0]);
  }

  // s = k + C, C holding 16 in each of the 76 windows of bits 0..379; digits w - 16.
  uint64_t c = 0;
  for (size_t i = 0; i < 6; i++) {
    // Bit 4 of each window is set.
    uint64_t cw = 0;
    for (size_t win = 0; win < 76; win++) {
      size_t bit = 5 * win + 4;
      if (bit / 64 == i) cw |= uint64_t{1} << (bit % 64);
    }
    u128 v = static_cast<u128>(k[i]) + cw + c;
    k[i] = static_cast<uint64_t>(v);
    c = static_cast<uint64_t>(v >> 64);
  }
  k[6] = c;
  uint64_t top = (k[5] >> 60) | (k[6] << 4);

  uint64_t acc[18], addend[18];
  p384_table_select(acc, table, top);
  for (size_t i = 76; i-- > 0;) {
    for (int j = 0; j < 5; j++) p384_dbl_impl<kMulx>(acc, acc);
    uint64_t w = p384_window5(k, 5 * i);
    uint64_t dg = w - 16;
    uint64_t sign = 0 - (dg >> 63);
    uint64_t mag = (dg ^ sign) - sign;
    p384_table_select(addend, table, mag);
    p384_cond_negate_y(addend + 6, sign);
    p384_sm_add<kMulx>(acc, acc, addend);
  }
  std::memcpy(out, acc, sizeof(acc));
  mem_wipe(k, sizeof(k));
  mem_wipe(d, sizeof(d));
  mem_wipe(table, sizeof(table));
  mem_wipe(acc, sizeof(acc));
  mem_wipe(addend, sizeof(addend));
}

}  // namespace

NistpKernel p384_last_kernel() { return g_p384_kernel; }

// ---- field ------------------------------------------------------------------------------------

void p384_field_add(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  unsigned long long s[6];
  unsigned char c = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 6; i++) c = _addcarry_u64(c, x[i], y[i], &s[i]);
  p384_reduce_once(z, reinterpret_cast<uint64_t*>(s), c);
}

void p384_field_sub(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  unsigned long long d[6];
  unsigned char b = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 6; i++) b = _subborrow_u64(b, x[i], y[i], &d[i]);
  uint64_t mask = value_barrier(0 - static_cast<uint64_t>(b));
  unsigned char c = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 6; i++) {
    c = _addcarry_u64(c, d[i], kP384P[i] & mask, reinterpret_cast<unsigned long long*>(&z[i]));
  }
}

void p384_field_neg(uint64_t z[6], const uint64_t x[6]) {
  uint64_t mask = nistp_mask_nonzero(nistp_nonzero_word(x, 6));
  unsigned char b = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 6; i++) {
    b = _subborrow_u64(b, kP384P[i] & mask, x[i], reinterpret_cast<unsigned long long*>(&z[i]));
  }
}

uint64_t p384_field_is_nonzero(const uint64_t x[6]) {
  return nistp_mask_nonzero(nistp_nonzero_word(x, 6)) & 1;
}

void p384_felem_copy(uint64_t z[6], const uint64_t x[6]) {
  std::memmove(z, x, 6 * sizeof(uint64_t));
}

// The MULX/ADX product keeps the whole accumulator in registers (generated by gen_p384_mulx.py);
// the plain form runs schoolbook rows and the word-serial reduction in C++.
__attribute__((target("bmi2,adx"))) void p384_field_mul_mont_mulx(uint64_t z[6],
                                                                  const uint64_t x[6],
                                                                  const uint64_t y[6]) {
#include "fipsmodule/ec/p384_mulx.inc"
}
void p384_field_mul_mont_plain(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  p384_mul_impl<false>(z, x, y);
}
__attribute__((target("bmi2,adx"))) void p384_field_sqr_mont_mulx(uint64_t z[6],
                                                                  const uint64_t x[6]) {
  p384_field_mul_mont_mulx(z, x, x);
}
void p384_field_sqr_mont_plain(uint64_t z[6], const uint64_t x[6]) {
  p384_mul_impl<false>(z, x, x);
}
__attribute__((target("bmi2,adx"))) void p384_to_mont_mulx(uint64_t z[6], const uint64_t x[6]) {
  p384_field_mul_mont_mulx(z, x, kP384RR);
}
void p384_to_mont_plain(uint64_t z[6], const uint64_t x[6]) { p384_mul_impl<false>(z, x, kP384RR); }
__attribute__((target("bmi2,adx"))) void p384_from_mont_mulx(uint64_t z[6], const uint64_t x[6]) {
  p384_from_mont_impl<true>(z, x);
}
void p384_from_mont_plain(uint64_t z[6], const uint64_t x[6]) { p384_from_mont_impl<false>(z, x); }

void p384_field_inv_mont(uint64_t z[6], const uint64_t x[6]) {
  // The divsteps give a^-1 for the reduced input a; one Montgomery product with R^3 mod p turns
  // it into a^-1 R^2, the Montgomery form of the inverse of a Montgomery-form input.
  static constexpr uint64_t kR3[6] = {0xfffffffc00000002ull, 0x0000000300000002ull,
                                      0xfffffffcfffffffeull, 0x0000000300000005ull,
                                      0xfffffffdfffffffdull, 0x0000000300000002ull};
  static constexpr uint64_t kPInv62 = 0x3ffffffeffffffffull;
  P384Felem a, inv;
  p384_reduce_once(a, x, 0);
  NistpSigned62<7> s, p, r;
  nistp_words_to_s62(&s, a, 6);
  nistp_words_to_s62(&p, kP384P, 6);
  nistp_s62_inverse(&r, s, p, kPInv62, 15);
  nistp_s62_to_words(inv, 6, r);
  if (nistp_cpu_has_mulx()) {
    p384_field_mul_mont_mulx(z, inv, kR3);
  } else {
    p384_field_mul_mont_plain(z, inv, kR3);
  }
  mem_wipe(a, sizeof(a));
  mem_wipe(&s, sizeof(s));
  mem_wipe(&r, sizeof(r));
}

void p384_jacobian_dbl_mulx(uint64_t r[18], const uint64_t a[18]) { p384_dbl_impl<true>(r, a); }
void p384_jacobian_dbl_plain(uint64_t r[18], const uint64_t a[18]) { p384_dbl_impl<false>(r, a); }

void p384_jacobian_scalar_mul_mulx(uint64_t out[18], const uint64_t scalar[6],
                                   const uint64_t in[18]) {
  p384_scalar_mul_impl<true>(out, scalar, in);
}
void p384_jacobian_scalar_mul_plain(uint64_t out[18], const uint64_t scalar[6],
                                    const uint64_t in[18]) {
  p384_scalar_mul_impl<false>(out, scalar, in);
}

// ---- the field-operation table ------------------------------------------------------------------

const uint64_t p384_felem_one[6] = {0xffffffff00000001ull, 0x00000000ffffffffull, 1, 0, 0, 0};

namespace {

void p384_felem_add(uint64_t* r, const uint64_t* a, const uint64_t* b) { p384_field_add(r, a, b); }
void p384_felem_sub(uint64_t* r, const uint64_t* a, const uint64_t* b) { p384_field_sub(r, a, b); }
void p384_felem_neg(uint64_t* r, const uint64_t* a) { p384_field_neg(r, a); }
uint64_t p384_felem_nonzero(const uint64_t* a) { return p384_field_is_nonzero(a); }
void p384_felem_mul(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  if (p384_use_mulx()) {
    p384_field_mul_mont_mulx(r, a, b);
  } else {
    p384_field_mul_mont_plain(r, a, b);
  }
}
void p384_felem_sqr(uint64_t* r, const uint64_t* a) {
  if (p384_use_mulx()) {
    p384_field_sqr_mont_mulx(r, a);
  } else {
    p384_field_sqr_mont_plain(r, a);
  }
}

void p384_jacobian_dbl(uint64_t r[18], const uint64_t a[18]) {
  if (p384_use_mulx()) {
    p384_jacobian_dbl_mulx(r, a);
  } else {
    p384_jacobian_dbl_plain(r, a);
  }
}

void p384_point_dbl(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1) {
  uint64_t in[18], out[18];
  std::memcpy(in, x1, 48);
  std::memcpy(in + 6, y1, 48);
  std::memcpy(in + 12, z1, 48);
  p384_jacobian_dbl(out, in);
  std::memcpy(x3, out, 48);
  std::memcpy(y3, out + 6, 48);
  std::memcpy(z3, out + 12, 48);
}

void p384_point_add(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1, int mixed, const uint64_t* x2,
                    const uint64_t* y2, const uint64_t* z2) {
  ec_nistp_point_add(p384_field_table(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

EC_NISTP_FIELD_TABLE g_p384_field_table;
OnceFlag g_p384_field_table_once = PTHREAD_ONCE_INIT;

void p384_field_table_init() {
  g_p384_field_table = EC_NISTP_FIELD_TABLE{6,
                                            384,
                                            p384_felem_add,
                                            p384_felem_sub,
                                            p384_felem_mul,
                                            p384_felem_sqr,
                                            p384_felem_neg,
                                            p384_felem_nonzero,
                                            p384_felem_one,
                                            p384_point_dbl,
                                            p384_point_add,
                                            p384_base_point_table};
}

inline void p384_copy_in(uint64_t r[6], const EC_FELEM* a) { std::memcpy(r, a->words, 48); }
inline void p384_copy_out(EC_FELEM* r, const uint64_t a[6]) { std::memcpy(r->words, a, 48); }

}  // namespace

const EC_NISTP_FIELD_TABLE* p384_field_table() {
  run_once(&g_p384_field_table_once, p384_field_table_init);
  return &g_p384_field_table;
}

// ---- curve-method hooks -----------------------------------------------------------------------

int ec_GFp_nistp384_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y) {
  p384_note_kernel();
  // A product of a secret scalar in [1, n) with a point of prime order is never infinity, so
  // whether this branch is taken reveals nothing.
  int infinity = ec_jacobian_is_infinity(group, point);
  ec_declassify(&infinity, sizeof(infinity));
  if (infinity) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  P384Felem z, zz, zzi, t;
  p384_copy_in(z, &point->Z);
  p384_felem_sqr(zz, z);
  p384_field_inv_mont(zzi, zz);
  if (x != nullptr) {
    p384_copy_in(t, &point->X);
    p384_felem_mul(t, t, zzi);
    p384_copy_out(x, t);
  }
  if (y != nullptr) {
    p384_copy_in(t, &point->Y);
    p384_felem_sqr(zzi, zzi);
    p384_felem_mul(t, t, z);
    p384_felem_mul(t, t, zzi);
    p384_copy_out(y, t);
  }
  return 1;
}

void ec_GFp_nistp384_add(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b) {
  p384_note_kernel();
  P384Felem x1, y1, z1, x2, y2, z2;
  p384_copy_in(x1, &a->X);
  p384_copy_in(y1, &a->Y);
  p384_copy_in(z1, &a->Z);
  p384_copy_in(x2, &b->X);
  p384_copy_in(y2, &b->Y);
  p384_copy_in(z2, &b->Z);
  ec_nistp_point_add(p384_field_table(), x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  p384_copy_out(&r->X, x1);
  p384_copy_out(&r->Y, y1);
  p384_copy_out(&r->Z, z1);
}

void ec_GFp_nistp384_dbl(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a) {
  p384_note_kernel();
  uint64_t in[18], out[18];
  p384_copy_in(in, &a->X);
  p384_copy_in(in + 6, &a->Y);
  p384_copy_in(in + 12, &a->Z);
  p384_jacobian_dbl(out, in);
  p384_copy_out(&r->X, out);
  p384_copy_out(&r->Y, out + 6);
  p384_copy_out(&r->Z, out + 12);
}

void ec_GFp_nistp384_point_mul(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                               const EC_SCALAR* scalar) {
  p384_note_kernel();
  uint64_t res[18] = {}, in[18] = {};
  p384_copy_in(in, &p->X);
  p384_copy_in(in + 6, &p->Y);
  p384_copy_in(in + 12, &p->Z);
  if (p384_use_mulx()) {
    p384_jacobian_scalar_mul_mulx(res, scalar->words, in);
  } else {
    p384_jacobian_scalar_mul_plain(res, scalar->words, in);
  }
  p384_copy_out(&r->X, res);
  p384_copy_out(&r->Y, res + 6);
  p384_copy_out(&r->Z, res + 12);
}

void ec_GFp_nistp384_point_mul_base(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar) {
  p384_note_kernel();
  uint64_t res[18] = {};
  ec_nistp_scalar_mul_base(p384_field_table(), res, res + 6, res + 12, scalar->words);
  p384_copy_out(&r->X, res);
  p384_copy_out(&r->Y, res + 6);
  p384_copy_out(&r->Z, res + 12);
}

void ec_GFp_nistp384_point_mul_public(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar) {
  p384_note_kernel();
  P384Felem x = {}, y = {}, z = {}, ox = {}, oy = {}, oz = {};
  p384_felem_copy(x, p->X.words);
  p384_felem_copy(y, p->Y.words);
  p384_felem_copy(z, p->Z.words);
  ec_nistp_scalar_mul_public(p384_field_table(), ox, oy, oz, g_scalar->words, x, y, z,
                             p_scalar->words);
  p384_copy_out(&r->X, ox);
  p384_copy_out(&r->Y, oy);
  p384_copy_out(&r->Z, oz);
}

void p384_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len, const EC_FELEM* a) {
  p384_note_kernel();
  P384Felem t;
  p384_copy_in(t, a);
  if (p384_use_mulx()) {
    p384_from_mont_mulx(t, t);
  } else {
    p384_from_mont_plain(t, t);
  }
  size_t len = BN_num_bytes(&group->field.N);
  ORV_LC_SYMBOL(bn_words_to_big_endian)(out, len, t, 6);
  *out_len = len;
}

int p384_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in, size_t in_len) {
  p384_note_kernel();
  EC_FELEM tmp;
  if (!ec_felem_from_bytes(group, &tmp, in, in_len)) return 0;
  P384Felem t;
  if (p384_use_mulx()) {
    p384_to_mont_mulx(t, tmp.words);
  } else {
    p384_to_mont_plain(t, tmp.words);
  }
  p384_copy_out(r, t);
  return 1;
}

int ec_GFp_nistp384_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                     const EC_SCALAR* r) {
  p384_note_kernel();
  if (ec_jacobian_is_infinity(group, p)) return 0;
  P384Felem z, zz, t, xp, s;
  p384_copy_in(z, &p->Z);
  p384_felem_mul(zz, z, z);
  p384_felem_mul(t, r->words, zz);
  p384_copy_in(xp, &p->X);
  if (p384_use_mulx()) {
    p384_from_mont_mulx(xp, xp);
  } else {
    p384_from_mont_plain(xp, xp);
  }
  if (std::memcmp(t, xp, sizeof(t)) == 0) return 1;
  if (bn_words_add(s, r->words, group->order.N.d, 6) != 0) return 0;
  if (!bn_words_less_than(s, group->field.N.d, 6)) return 0;
  p384_felem_mul(t, s, zz);
  return std::memcmp(t, xp, sizeof(t)) == 0;
}

namespace {

EC_CURVE_METHOD g_ec_method_p384;
OnceFlag g_ec_method_p384_once = PTHREAD_ONCE_INIT;

void ec_curve_method_init_p384() {
  EC_CURVE_METHOD* m = &g_ec_method_p384;
  m->get_affine = ec_GFp_nistp384_point_get_affine;
  m->jacobian_to_affine_batch = ec_mont_jacobian_to_affine_batch;
  m->add = ec_GFp_nistp384_add;
  m->dbl = ec_GFp_nistp384_dbl;
  m->mul = ec_GFp_nistp384_point_mul;
  m->mul_base = ec_GFp_nistp384_point_mul_base;
  m->mul_batch = ec_mont_mul_batch;
  m->mul_public = ec_GFp_nistp384_point_mul_public;
  m->mul_public_batch = ORV_LC_SYMBOL(ec_GFp_mont_mul_public_batch);
  m->init_precomp = ec_mont_init_precomp;
  m->mul_precomp = ec_mont_mul_precomp;
  m->felem_mul = ec_felem_mont_mul;
  m->felem_sqr = ec_felem_mont_sqr;
  m->felem_to_bytes = p384_felem_to_bytes;
  m->felem_from_bytes = p384_felem_from_bytes;
  m->felem_reduce = ec_felem_reduce_mont;
  m->felem_exp = ec_felem_exp_mont;
  m->scalar_inv0_montgomery = ec_scalar_inv_mont;
  m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime_generic;
  m->cmp_x_coordinate = ec_GFp_nistp384_cmp_x_coordinate;
}

}  // namespace

const EC_CURVE_METHOD* ec_curve_method_p384() {
  run_once(&g_ec_method_p384_once, ec_curve_method_init_p384);
  return &g_ec_method_p384;
}

}  // namespace orv_lc
