// The P-521 curve method: nine-word field arithmetic on plain integers modulo p = 2^521 - 1, the
// a = -3 Jacobian doubling, the constant-time multiplication of an arbitrary point with signed
// 5-bit windows, the P-521 field-operation table over which the shared code multiplies the
// generator and sums public multiples, and the hooks that move generic field elements in and out.
//
// Every routine that multiplies words exists in a MULX/ADX form and a plain form. Both compute the
// fully reduced value, so their outputs agree word for word; the hooks pick one at every call.
// Nothing here branches on or indexes memory by a field element or a scalar.
#include "fipsmodule/ec/p521.hpp"

#include <immintrin.h>

#include <cstring>

#include "fipsmodule/ec/curve_data.hpp"
#include "fipsmodule/ec/nistp_inv.hpp"
#include "fipsmodule/ec/p521_table.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using u128 = nistp_u128;
using P521Felem = uint64_t[9];
// Word 8 of an element holds bits 512 to 520, nine bits in all, so this masks it to the part below
// 2^521.
constexpr uint64_t kP521Top = 0x1ff;

// Per thread, so one thread's hooks do not disturb what another reads back. It is a record only:
// the choice of form comes from nistp_cpu_has_mulx, never from this variable.
thread_local NistpKernel g_p521_kernel = NistpKernel::kNone;

inline bool p521_use_mulx() { return nistp_cpu_has_mulx(); }

// Records the form the curve-method hook about to run will use (thread-local storage is too
// dear for every field operation, so only the hooks note it).
inline void p521_note_kernel() {
  g_p521_kernel = nistp_cpu_has_mulx() ? NistpKernel::kMulx : NistpKernel::kPlain;
}

// r = x mod p for a value x < 2^576 given as l + 2^521 h: s = l + h + 1; when s reaches 2^521 the
// result is s - 2^521 (= l + h - p), otherwise s - 1 (= l + h). r may be x.
inline void p521_fold(uint64_t r[9], const uint64_t x[9]) {
  // 2^521 is 1 modulo p, so the bits above 521 can be added back at the bottom. h has at most 55
  // bits and fits the single addend of word 0.
  uint64_t h = x[8] >> 9;
  unsigned long long s[9];
  // The carry-in of 1 supplies the + 1 of s. For x = p this gives s = 2^521 and a result of 0, not
  // p; for x = 0 it gives s = 1, and the subtraction below takes the 1 back.
  unsigned char c = _addcarry_u64(1, x[0], h, &s[0]);
#pragma GCC unroll 9
  for (size_t i = 1; i < 8; i++) c = _addcarry_u64(c, x[i], 0, &s[i]);
  _addcarry_u64(c, x[8] & kP521Top, 0, &s[8]);
  // l + h + 1 <= 2^521 + 2^55, so bit 521 decides.
  unsigned char b = static_cast<unsigned char>(((s[8] >> 9) & 1) ^ 1);
#pragma GCC unroll 9
  for (size_t i = 0; i < 9; i++) {
    // The borrow-in is 1 exactly when s stayed below 2^521, so this either removes the extra 1 or
    // copies s. The mask on word 8 then drops bit 521 for the other case.
    b = _subborrow_u64(b, s[i], 0, reinterpret_cast<unsigned long long*>(&r[i]));
  }
  r[8] &= kP521Top;
}

// Inlined by force so that the body is compiled with the bmi2 and adx target of the function that
// calls it. The product goes to a local array first, so r may be x or y.
template <bool kMulx>
__attribute__((always_inline)) inline void p521_mul_impl(uint64_t r[9], const uint64_t x[9],
                                                         const uint64_t y[9]) {
  uint64_t t[18];
  nistp_mul_wide<kMulx, 9>(t, x, y);
  // l + h with l = t mod 2^521 and h = t >> 521 (below 2^521 for 521-bit inputs).
  uint64_t s[9], c = 0;
  for (size_t i = 0; i < 9; i++) {
    // Word i of t >> 521: since 521 = 8 * 64 + 9, it takes the upper 55 bits of t[i + 8] and the
    // lower 9 bits of t[i + 9]. Bit 521 of t, for example, lands in bit 0 of h.
    uint64_t h = (t[i + 8] >> 9) | (i + 9 < 18 ? t[i + 9] << 55 : 0);
    uint64_t l = i == 8 ? (t[8] & kP521Top) : t[i];
    u128 v = static_cast<u128>(l) + h + c;
    s[i] = static_cast<uint64_t>(v);
    c = static_cast<uint64_t>(v >> 64);
  }
  // With both inputs below 2^521 the sum l + h is below 2^522, so it fits nine words, the last
  // carry is 0 and one fold reduces it fully. Wider inputs could overflow s and must be folded
  // beforehand.
  p521_fold(r, s);
}

// The form is fixed at compile time, so a doubling or a whole scalar multiplication makes no CPU
// check per field operation. It calls the named functions because they carry the target attribute
// that the MULX form needs.
template <bool kMulx>
inline void p521_fmul(uint64_t r[9], const uint64_t a[9], const uint64_t b[9]) {
  if constexpr (kMulx) {
    p521_field_mul_mulx(r, a, b);
  } else {
    p521_field_mul_plain(r, a, b);
  }
}
template <bool kMulx>
inline void p521_fsqr(uint64_t r[9], const uint64_t a[9]) {
  if constexpr (kMulx) {
    p521_field_sqr_mulx(r, a);
  } else {
    p521_field_sqr_plain(r, a);
  }
}

// dbl-2001-b for a = -3 on a 27-word point; the whole input is read before r is written.
template <bool kMulx>
void p521_dbl_impl(uint64_t r[27], const uint64_t a[27]) {
  const uint64_t* X = a;
  const uint64_t* Y = a + 9;
  const uint64_t* Z = a + 18;
  P521Felem zz, yy, s, t, m, w, mm, b, ww, d, q, y4, e, u, v, z3, x3, y3;
  p521_fsqr<kMulx>(zz, Z);
  p521_fsqr<kMulx>(yy, Y);
  p521_field_add(s, X, zz);
  p521_field_sub(t, X, zz);
  // m is (X - Z^2)(X + Z^2) = X^2 - Z^4. The usual slope for a = -3 is 3m; the factor 3 is left
  // out here and comes back as 9 mm in d and 3 e in Y3.
  p521_fmul<kMulx>(m, t, s);
  p521_field_add(w, Y, Z);
  p521_fsqr<kMulx>(mm, m);
  p521_fmul<kMulx>(b, X, yy);
  p521_fsqr<kMulx>(ww, w);
  // d = 12 b - 9 mm = 3 (4 b - 3 mm)
  P521Felem b4;
  p521_field_add(b4, b, b);
  p521_field_add(b4, b4, b4);
  p521_field_add(v, mm, mm);
  p521_field_add(v, v, mm);
  p521_field_sub(u, b4, v);
  p521_field_add(d, u, u);
  p521_field_add(d, d, u);
  // Z3 = (Y + Z)^2 - Z^2 - Y^2 = 2YZ, which trades a multiplication for a squaring. Z = 0 gives Z3
  // = 0, so infinity doubles to infinity without a special case.
  p521_field_sub(q, ww, zz);
  p521_fsqr<kMulx>(y4, yy);
  p521_field_sub(z3, q, yy);
  p521_fmul<kMulx>(e, m, d);
  // X3 = 4 b - d
  p521_field_sub(x3, b4, d);
  // Y3 = 3 e - 8 y4
  p521_field_add(u, e, e);
  p521_field_add(u, u, e);
  p521_field_add(v, y4, y4);
  p521_field_add(v, v, v);
  p521_field_add(v, v, v);
  p521_field_sub(y3, u, v);
  std::memcpy(r + 18, z3, sizeof(z3));
  std::memcpy(r, x3, sizeof(x3));
  std::memcpy(r + 9, y3, sizeof(y3));
}

// Jacobian addition for the scalar multiplication: 12 multiplications and 4 squarings, inputs at
// infinity resolved by masks. Equal finite inputs are never passed. out may be either input.
template <bool kMulx>
void p521_sm_add(uint64_t out[27], const uint64_t a[27], const uint64_t b[27]) {
  const uint64_t *X1 = a, *Y1 = a + 9, *Z1 = a + 18;
  const uint64_t *X2 = b, *Y2 = b + 9, *Z2 = b + 18;
  P521Felem z1z1, z2z2, y1z2, y2z1, s1, s2, u1, u2, h, r, hh, rr, u1hh, u2hh, hhh, hz1, t;
  uint64_t res[27];
  p521_fsqr<kMulx>(z1z1, Z1);
  p521_fsqr<kMulx>(z2z2, Z2);
  p521_fmul<kMulx>(y1z2, Y1, Z2);
  p521_fmul<kMulx>(y2z1, Y2, Z1);
  p521_fmul<kMulx>(u2, X2, z1z1);
  p521_fmul<kMulx>(u1, X1, z2z2);
  p521_fmul<kMulx>(s2, y2z1, z1z1);
  p521_fmul<kMulx>(s1, y1z2, z2z2);
  // h and r are the differences of the x and y coordinates over a common denominator. Opposite
  // points give h = 0 and so Z3 = 0, which is infinity as it should be. Equal finite points would
  // also give h = 0, and infinity would then be wrong, hence the ban on them.
  p521_field_sub(h, u2, u1);
  p521_field_sub(r, s2, s1);
  p521_fsqr<kMulx>(hh, h);
  p521_fsqr<kMulx>(rr, r);
  p521_fmul<kMulx>(u1hh, u1, hh);
  p521_fmul<kMulx>(u2hh, u2, hh);
  // X3 = r^2 - h^3 - 2 u1 h^2. Because h^3 = u2hh - u1hh, subtracting u1hh and u2hh comes to the
  // same, and hhh needs no multiplication of its own.
  p521_field_sub(res, rr, u1hh);
  p521_field_sub(res, res, u2hh);
  p521_field_sub(hhh, u2hh, u1hh);
  p521_fmul<kMulx>(hz1, h, Z1);
  p521_field_sub(t, u1hh, res);
  p521_fmul<kMulx>(t, r, t);
  p521_fmul<kMulx>(hhh, s1, hhh);
  p521_field_sub(res + 9, t, hhh);
  p521_fmul<kMulx>(res + 18, hz1, Z2);
  // Each mask is all ones when that input's Z is zero. If just one input is infinity, the other
  // replaces the result. If both are, neither move fires, and res already has Z = h Z1 Z2 = 0.
  uint64_t z1_zero = ~nistp_mask_nonzero(nistp_nonzero_word(Z1, 9));
  uint64_t z2_zero = ~nistp_mask_nonzero(nistp_nonzero_word(Z2, 9));
  nistp_cmov(res, b, z1_zero & ~z2_zero, 27);
  nistp_cmov(res, a, z2_zero & ~z1_zero, 27);
  std::memcpy(out, res, sizeof(res));
}

// Bits [pos, pos + 5) of s, with pos public. A window that starts above bit 59 of a word continues
// in the next: pos = 60 takes four bits from word 0 and one from word 1. The highest position
// used, 515, starts at bit 3 of word 8, so s[9] is never read.
inline uint64_t p521_window5(const uint64_t* s, size_t pos) {
  size_t w = pos / 64, off = pos % 64;
  uint64_t v = s[w] >> off;
  if (off > 59) v |= s[w + 1] << (64 - off);
  return v & 31;
}

// Entry j - 1 holds j P, and all 16 entries are read whatever m is, so memory access does not
// depend on the digit. m = 0 matches none and leaves zeros, whose Z = 0 means infinity.
inline void p521_table_select(uint64_t out[27], const uint64_t table[16][27], uint64_t m) {
  std::memset(out, 0, 27 * sizeof(uint64_t));
  for (uint64_t j = 1; j <= 16; j++) nistp_cmov(out, table[j - 1], nistp_mask_eq(j, m), 27);
}

// The negation is computed in both cases and the mask, all ones or zero, picks the value kept, so
// timing does not show the sign. A zero y stays zero.
inline void p521_cond_negate(uint64_t y[9], uint64_t mask) {
  P521Felem n;
  p521_field_neg(n, y);
  nistp_cmov(y, n, mask, 9);
}

// 2^521 - n, a 259-bit value.
constexpr uint64_t kP521NComplement[5] = {0x449048e16ec79bf7ull, 0xc44a36477663b851ull,
                                          0x8033feb708f65a2full, 0xae79787c40d06994ull,
                                          0x0000000000000005ull};

// out = x mod n for any nine words. Write x = l + 2^521 h and n = 2^521 - c; then x - h n = l + h
// c, which is less than 2n, so one conditional subtraction of n is enough. Adding (h + 1) c rather
// than h c makes that comparison a test for a carry. x = n gives t = 2^521, a carry and the result
// 0; x = n - 1 gives no carry, and taking c away again returns n - 1.
template <bool kMulx>
void p521_scalar_reduce_impl(uint64_t out[9], const uint64_t x[9]) {
  // t = l + (h + 1) c with the bits of word 8 above 521 set, so the carry out says t >= 2^521.
  uint64_t h1 = (x[8] >> 9) + 1;
  uint64_t hc[6];
  for (size_t i = 0; i < 6; i++) hc[i] = 0;
  hc[5] = nistp_row<false, 5>(hc, kP521NComplement, h1);
  uint64_t t[9], c = 0;
  for (size_t i = 0; i < 9; i++) {
    uint64_t l = i == 8 ? (x[8] | ~kP521Top) : x[i];
    u128 v = static_cast<u128>(l) + (i < 6 ? hc[i] : 0) + c;
    t[i] = static_cast<uint64_t>(v);
    c = static_cast<uint64_t>(v >> 64);
  }
  // No carry: t < 2^521, subtract c once more (the result is x - h n).
  uint64_t mask = 0 - (c ^ 1);
  uint64_t b = 0;
  for (size_t i = 0; i < 9; i++) {
    uint64_t sub = i < 5 ? (kP521NComplement[i] & mask) : 0;
    u128 v = static_cast<u128>(t[i]) - sub - b;
    out[i] = static_cast<uint64_t>(v);
    b = static_cast<uint64_t>(v >> 64) & 1;
  }
  // Without a carry the bits set above 521 for the test are still there, so they are cleared; with
  // a carry they have already wrapped to zero.
  out[8] &= kP521Top;
  (void)kMulx;
}

// Computes scalar * in with a fixed schedule: reduce the scalar, make it shorter than 521 bits by
// a sign change, build P to 16P, recode into signed digits, then run 104 rounds of five doublings
// and one addition. A zero scalar gives only zero digits and ends at infinity.
template <bool kMulx>
void p521_scalar_mul_impl(uint64_t out[27], const uint64_t scalar[9], const uint64_t in[27]) {
  uint64_t k[9], nk[9];
  if constexpr (kMulx) {
    p521_scalar_reduce_mulx(k, scalar);
  } else {
    p521_scalar_reduce_plain(k, scalar);
  }
  uint64_t table[16][27];
  // The field subtraction and negation need coordinates below 2^521, so the caller's words are
  // folded before use.
  p521_felem_reduce_wide(table[0], in);
  p521_felem_reduce_wide(table[0] + 9, in + 9);
  p521_felem_reduce_wide(table[0] + 18, in + 18);

  // Scalars with bit 520 set are replaced by n - k on -P, so that k' < 2^520.
  uint64_t b = 0;
  // k is below n after the reduction, so n - k does not borrow. It is computed for every scalar
  // and chosen by mask.
  for (size_t i = 0; i < 9; i++) {
    u128 v = static_cast<u128>(ec_curve_data::kN_p521[i]) - k[i] - b;
    nk[i] = static_cast<uint64_t>(v);
    b = static_cast<uint64_t>(v >> 64) & 1;
  }
  // Bit 8 of word 8 is bit 520. When it is set, n - k is below 2^520, since n is below 2^521. With
  // k' this small, 32 times the accumulator never meets the addend modulo n at a finite point, as
  // p521_sm_add requires.
  uint64_t negate = 0 - ((k[8] >> 8) & 1);
  nistp_cmov(k, nk, negate, 9);
  // This must come before the table is filled, as each later entry derives from table[0] and takes
  // its sign from it.
  p521_cond_negate(table[0] + 9, negate);

  // Round i makes 2i P by doubling and (2i + 1) P by adding P. The last round stops at 16P, the
  // largest magnitude a digit can have.
  for (size_t i = 1; i <= 8; i++) {
    p521_dbl_impl<kMulx>(table[2 * i - 1], table[i - 1]);
    if (i <= 7) p521_sm_add<kMulx>(table[2 * i], table[2 * i - 1], table[0]);
  }

  // s = k' + C, C holding 16 in each of the 104 windows of bits 0..519.
  uint64_t c = 0;
  // Adding 16 to each window lets w - 16 serve as a digit from -16 to 15, with borrows between
  // windows settled by this one addition. For k' = 20 the low ten bits of s hold 20 + 16 + 16 *
  // 32, so window 0 is 4 and window 1 is 17: digits -12 and 1, and 32 - 12 = 20. The inner loop
  // depends on public indices only.
  for (size_t i = 0; i < 9; i++) {
    uint64_t cw = 0;
    for (size_t win = 0; win < 104; win++) {
      size_t bit = 5 * win + 4;
      if (bit / 64 == i) cw |= uint64_t{1} << (bit % 64);
    }
    u128 v = static_cast<u128>(k[i]) + cw + c;
    k[i] = static_cast<uint64_t>(v);
    c = static_cast<uint64_t>(v >> 64);
  }
  // C is a little over half of 2^520, so s is below 2^521 and only bit 520 can remain above the
  // windows. The accumulator therefore starts as P or infinity, chosen by mask.
  uint64_t top = (k[8] >> 8) & 1;

  uint64_t acc[27], addend[27];
  std::memset(acc, 0, sizeof(acc));
  nistp_cmov(acc, table[0], 0 - top, 27);
  for (size_t i = 104; i-- > 0;) {
    for (int j = 0; j < 5; j++) p521_dbl_impl<kMulx>(acc, acc);
    uint64_t w = p521_window5(k, 5 * i);
    // The subtraction wraps for w below 16, which sets bit 63 and makes sign all ones; xor and
    // subtract then give the absolute value. w = 4 gives magnitude 12 with a negated y, w = 0
    // gives 16, and w = 16 gives 0 with no negation.
    uint64_t dg = w - 16;
    uint64_t sign = 0 - (dg >> 63);
    uint64_t mag = (dg ^ sign) - sign;
    p521_table_select(addend, table, mag);
    p521_cond_negate(addend + 9, sign);
    p521_sm_add<kMulx>(acc, acc, addend);
  }
  std::memcpy(out, acc, sizeof(acc));
  // These arrays hold the scalar or values that depend on it. The table is among them because the
  // sign of its entries follows bit 520 of the reduced scalar.
  mem_wipe(k, sizeof(k));
  mem_wipe(nk, sizeof(nk));
  mem_wipe(table, sizeof(table));
  mem_wipe(acc, sizeof(acc));
  mem_wipe(addend, sizeof(addend));
}

}  // namespace

// The form noted by the last hook run on this thread, or kNone before any. Direct calls to the
// field or point functions leave it unchanged.
NistpKernel p521_last_kernel() { return g_p521_kernel; }

// ---- field ------------------------------------------------------------------------------------

void p521_field_add(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  unsigned long long s[9];
  unsigned char c = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 9; i++) c = _addcarry_u64(c, x[i], y[i], &s[i]);
  // Two reduced inputs sum to less than 2^522, so no carry leaves word 8 and the fold returns a
  // value below p.
  p521_fold(z, reinterpret_cast<uint64_t*>(s));
}

// Inputs must be below p. When x < y the first pass borrows and d is x - y modulo 2^576; taking
// the borrow off once more and keeping 521 bits gives x - y + 2^521 - 1, which is x - y + p. For 0
// - 1 that is 2^521 - 2 = p - 1. Without a borrow the second pass changes nothing.
void p521_field_sub(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  unsigned long long d[9];
  unsigned char b = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < 9; i++) b = _subborrow_u64(b, x[i], y[i], &d[i]);
#pragma GCC unroll 9
  for (size_t i = 0; i < 9; i++) {
    b = _subborrow_u64(b, d[i], 0, reinterpret_cast<unsigned long long*>(&z[i]));
  }
  z[8] &= kP521Top;
}

// All 521 bits of p are ones, so p - x is x with those bits flipped and no borrow can arise. The
// mask is zero for x = 0, which keeps the result 0 where a plain flip would give p.
void p521_field_neg(uint64_t z[9], const uint64_t x[9]) {
  uint64_t m = nistp_mask_nonzero(nistp_nonzero_word(x, 9));
  for (size_t i = 0; i < 8; i++) z[i] = x[i] ^ m;
  z[8] = x[8] ^ (m & kP521Top);
}

// Must run only on a CPU with these instructions; the callers below check nistp_cpu_has_mulx
// first.
__attribute__((target("bmi2,adx"))) void p521_field_mul_mulx(uint64_t z[9], const uint64_t x[9],
                                                             const uint64_t y[9]) {
  p521_mul_impl<true>(z, x, y);
}
void p521_field_mul_plain(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  p521_mul_impl<false>(z, x, y);
}
__attribute__((target("bmi2,adx"))) void p521_field_sqr_mulx(uint64_t z[9], const uint64_t x[9]) {
  p521_mul_impl<true>(z, x, x);
}
void p521_field_sqr_plain(uint64_t z[9], const uint64_t x[9]) { p521_mul_impl<false>(z, x, x); }

// Elements are plain integers here, so the inverse needs no correcting product afterwards, unlike
// the P-384 version. The fold accepts any nine words and hands the inversion a value below p.
void p521_field_inv(uint64_t z[9], const uint64_t x[9]) {
  static constexpr uint64_t kP521P[9] = {~0ull, ~0ull, ~0ull, ~0ull,   ~0ull,
                                         ~0ull, ~0ull, ~0ull, kP521Top};
  // p is -1 modulo 2^62, so its inverse there is -1 too, written as 62 one bits.
  static constexpr uint64_t kPInv62 = 0x3fffffffffffffffull;
  P521Felem a;
  p521_fold(a, x);
  NistpSigned62<9> s, p, r;
  nistp_words_to_s62(&s, a, 9);
  nistp_words_to_s62(&p, kP521P, 9);
  nistp_s62_inverse(&r, s, p, kPInv62, 21);
  nistp_s62_to_words(z, 9, r);
  mem_wipe(a, sizeof(a));
  mem_wipe(&s, sizeof(s));
  mem_wipe(&r, sizeof(r));
}

void p521_felem_copy_in(uint64_t z[9], const uint8_t s[66]) {
  // The 66 bytes fill words 0 to 7 and two bytes of word 8; the other six must be cleared first.
  // The bytes are in little-endian order, and no reduction takes place.
  z[8] = 0;
  std::memcpy(z, s, 66);
}
void p521_felem_copy_out(uint8_t s[66], const uint64_t x[9]) { std::memcpy(s, x, 66); }

void p521_felem_reduce_wide(uint64_t out[9], const uint64_t x[9]) { p521_fold(out, x); }

__attribute__((target("bmi2,adx"))) void p521_scalar_reduce_mulx(uint64_t out[9],
                                                                 const uint64_t x[9]) {
  p521_scalar_reduce_impl<true>(out, x);
}
void p521_scalar_reduce_plain(uint64_t out[9], const uint64_t x[9]) {
  p521_scalar_reduce_impl<false>(out, x);
}

void p521_jacobian_dbl_mulx(uint64_t r[27], const uint64_t a[27]) { p521_dbl_impl<true>(r, a); }
void p521_jacobian_dbl_plain(uint64_t r[27], const uint64_t a[27]) { p521_dbl_impl<false>(r, a); }

void p521_jacobian_scalar_mul_mulx(uint64_t out[27], const uint64_t scalar[9],
                                   const uint64_t in[27]) {
  p521_scalar_mul_impl<true>(out, scalar, in);
}
void p521_jacobian_scalar_mul_plain(uint64_t out[27], const uint64_t scalar[9],
                                    const uint64_t in[27]) {
  p521_scalar_mul_impl<false>(out, scalar, in);
}

// ---- the field-operation table ------------------------------------------------------------------

const uint64_t p521_felem_one[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

void p521_felem_add(uint64_t* r, const uint64_t* a, const uint64_t* b) { p521_field_add(r, a, b); }
void p521_felem_sub(uint64_t* r, const uint64_t* a, const uint64_t* b) { p521_field_sub(r, a, b); }
void p521_felem_neg(uint64_t* r, const uint64_t* a) { p521_field_neg(r, a); }
// Passes on the word itself, not a 0 or 1 as the P-384 table does, so only zero against nonzero
// has meaning.
uint64_t p521_felem_nonzero(const uint64_t* a) { return nistp_nonzero_word(a, 9); }
void p521_felem_mul(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  if (p521_use_mulx()) {
    p521_field_mul_mulx(r, a, b);
  } else {
    p521_field_mul_plain(r, a, b);
  }
}
void p521_felem_sqr(uint64_t* r, const uint64_t* a) {
  if (p521_use_mulx()) {
    p521_field_sqr_mulx(r, a);
  } else {
    p521_field_sqr_plain(r, a);
  }
}

void p521_jacobian_dbl(uint64_t r[27], const uint64_t a[27]) {
  if (p521_use_mulx()) {
    p521_jacobian_dbl_mulx(r, a);
  } else {
    p521_jacobian_dbl_plain(r, a);
  }
}

// Gathers three separate coordinates of 72 bytes (nine words) into one block for the doubling. The
// results pass through a local block, so the outputs may be the inputs.
void p521_point_dbl(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1) {
  uint64_t in[27], out[27];
  std::memcpy(in, x1, 72);
  std::memcpy(in + 9, y1, 72);
  std::memcpy(in + 18, z1, 72);
  p521_jacobian_dbl(out, in);
  std::memcpy(x3, out, 72);
  std::memcpy(y3, out + 9, 72);
  std::memcpy(z3, out + 18, 72);
}

void p521_point_add(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1, int mixed, const uint64_t* x2,
                    const uint64_t* y2, const uint64_t* z2) {
  ec_nistp_point_add(p521_field_table(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

EC_NISTP_FIELD_TABLE g_p521_field_table;
OnceFlag g_p521_field_table_once = PTHREAD_ONCE_INIT;

// Stores addresses only. p521_point_add asks for this same table, but not until it is called, so
// the one-time initialisation never enters itself.
void p521_field_table_init() {
  g_p521_field_table = EC_NISTP_FIELD_TABLE{9,
                                            521,
                                            p521_felem_add,
                                            p521_felem_sub,
                                            p521_felem_mul,
                                            p521_felem_sqr,
                                            p521_felem_neg,
                                            p521_felem_nonzero,
                                            p521_felem_one,
                                            p521_point_dbl,
                                            p521_point_add,
                                            p521_base_point_table};
}

inline void p521_in(uint64_t r[9], const EC_FELEM* a) {
  p521_felem_copy_in(r, reinterpret_cast<const uint8_t*>(a->words));
}
inline void p521_out(EC_FELEM* r, const uint64_t a[9]) {
  // The copy below writes just 66 bytes, so the rest of the element is zeroed first to leave no
  // stale bytes. As r is cleared before a is read, a must not lie inside r.
  std::memset(r->words, 0, sizeof(r->words));
  p521_felem_copy_out(reinterpret_cast<uint8_t*>(r->words), a);
}

// Steps 2 to 5 of the affine conversion; the point is not at infinity.
int p521_point_to_affine(const EC_JACOBIAN_POINT* point, EC_FELEM* x, EC_FELEM* y) {
  P521Felem z, zinv, zinv2, t;
  p521_in(z, &point->Z);
  p521_field_inv(zinv, z);
  p521_felem_sqr(zinv2, zinv);
  if (x != nullptr) {
    p521_in(t, &point->X);
    p521_felem_mul(t, t, zinv2);
    p521_out(x, t);
  }
  if (y != nullptr) {
    p521_in(t, &point->Y);
    // x has already used Z^-2, so zinv2 can now be overwritten with Z^-4. Y * Z * Z^-4 is Y *
    // Z^-3, the affine y.
    p521_felem_sqr(zinv2, zinv2);
    p521_felem_mul(t, t, z);
    p521_felem_mul(t, t, zinv2);
    p521_out(y, t);
  }
  return 1;
}

}  // namespace

const EC_NISTP_FIELD_TABLE* p521_field_table() {
  run_once(&g_p521_field_table_once, p521_field_table_init);
  return &g_p521_field_table;
}

// ---- curve-method hooks -----------------------------------------------------------------------

int ec_GFp_nistp521_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y) {
  p521_note_kernel();
  // A product of a secret scalar in [1, n) with a point of prime order is never infinity, so
  // whether this branch is taken reveals nothing.
  int infinity = ec_jacobian_is_infinity(group, point);
  ec_declassify(&infinity, sizeof(infinity));
  // At infinity x and y are left unwritten and the caller gets 0 with an error queued.
  if (infinity) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  return p521_point_to_affine(point, x, y);
}

void ec_GFp_nistp521_add(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b) {
  p521_note_kernel();
  P521Felem x1, y1, z1, x2, y2, z2;
  // All six coordinates are copied before r is written, so r may be a or b.
  p521_in(x1, &a->X);
  p521_in(y1, &a->Y);
  p521_in(z1, &a->Z);
  p521_in(x2, &b->X);
  p521_in(y2, &b->Y);
  p521_in(z2, &b->Z);
  ec_nistp_point_add(p521_field_table(), x1, y1, z1, x1, y1, z1, 0, x2, y2, z2);
  p521_out(&r->X, x1);
  p521_out(&r->Y, y1);
  p521_out(&r->Z, z1);
}

void ec_GFp_nistp521_dbl(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a) {
  p521_note_kernel();
  uint64_t in[27], out[27];
  p521_in(in, &a->X);
  p521_in(in + 9, &a->Y);
  p521_in(in + 18, &a->Z);
  p521_jacobian_dbl(out, in);
  p521_out(&r->X, out);
  p521_out(&r->Y, out + 9);
  p521_out(&r->Z, out + 18);
}

void ec_GFp_nistp521_point_mul(const EC_GROUP*, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                               const EC_SCALAR* scalar) {
  p521_note_kernel();
  // The multiplication reads 27 contiguous words, so the point is laid out as X, Y, Z at offsets
  // 0, 9 and 18. If p is infinity, its Z = 0 carries through each table entry and the result is
  // infinity.
  uint64_t res[27] = {}, in[27] = {};
  p521_in(in, &p->X);
  p521_in(in + 9, &p->Y);
  p521_in(in + 18, &p->Z);
  if (p521_use_mulx()) {
    p521_jacobian_scalar_mul_mulx(res, scalar->words, in);
  } else {
    p521_jacobian_scalar_mul_plain(res, scalar->words, in);
  }
  p521_out(&r->X, res);
  p521_out(&r->Y, res + 9);
  p521_out(&r->Z, res + 18);
}

void ec_GFp_nistp521_point_mul_base(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar) {
  p521_note_kernel();
  uint64_t res[27] = {};
  // No point is passed: the generator's multiples come from p521_base_point_table through the
  // field table.
  ec_nistp_scalar_mul_base(p521_field_table(), res, res + 9, res + 18, scalar->words);
  p521_out(&r->X, res);
  p521_out(&r->Y, res + 9);
  p521_out(&r->Z, res + 18);
}

void ec_GFp_nistp521_point_mul_public(const EC_GROUP*, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar) {
  p521_note_kernel();
  P521Felem x = {}, y = {}, z = {}, ox = {}, oy = {}, oz = {};
  p521_in(x, &p->X);
  p521_in(y, &p->Y);
  p521_in(z, &p->Z);
  // g_scalar belongs to the generator and p_scalar to p, and r receives the sum. Only for scalars
  // that are public.
  ec_nistp_scalar_mul_public(p521_field_table(), ox, oy, oz, g_scalar->words, x, y, z,
                             p_scalar->words);
  p521_out(&r->X, ox);
  p521_out(&r->Y, oy);
  p521_out(&r->Z, oz);
}

void ec_GFp_nistp521_felem_mul(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  p521_note_kernel();
  P521Felem x, y, t;
  p521_in(x, a);
  p521_in(y, b);
  // The product goes to t and not to r, so r may be a or b.
  p521_felem_mul(t, x, y);
  p521_out(r, t);
}

void ec_GFp_nistp521_felem_sqr(const EC_GROUP*, EC_FELEM* r, const EC_FELEM* a) {
  p521_note_kernel();
  P521Felem x, t;
  p521_in(x, a);
  p521_felem_sqr(t, x);
  p521_out(r, t);
}

namespace {

EC_CURVE_METHOD g_ec_method_p521;
OnceFlag g_ec_method_p521_once = PTHREAD_ONCE_INIT;

void ec_curve_method_init_p521() {
  EC_CURVE_METHOD* m = &g_ec_method_p521;
  *m = EC_CURVE_METHOD{};
  // Hooks that are not assigned below, such as mul_batch, mul_precomp and felem_exp, stay null
  // after the reset above.
  m->get_affine = ec_GFp_nistp521_point_get_affine;
  m->add = ec_GFp_nistp521_add;
  m->dbl = ec_GFp_nistp521_dbl;
  m->mul = ec_GFp_nistp521_point_mul;
  m->mul_base = ec_GFp_nistp521_point_mul_base;
  m->mul_public = ec_GFp_nistp521_point_mul_public;
  m->felem_mul = ec_GFp_nistp521_felem_mul;
  m->felem_sqr = ec_GFp_nistp521_felem_sqr;
  // Elements are stored as plain integers, so the generic byte conversions work directly; P-384
  // needs its own to enter and leave Montgomery form.
  m->felem_to_bytes = ec_felem_to_bytes;
  m->felem_from_bytes = ec_felem_from_bytes;
  m->scalar_inv0_montgomery = ec_scalar_inv_mont;
  m->scalar_to_montgomery_inv_vartime = ec_scalar_to_montgomery_inv_vartime_generic;
  m->cmp_x_coordinate = ec_cmp_x_coordinate_generic;
}

}  // namespace

const EC_CURVE_METHOD* ec_curve_method_p521() {
  // The table is filled once, before the first caller gets its address; later calls return the
  // same pointer.
  run_once(&g_ec_method_p521_once, ec_curve_method_init_p521);
  return &g_ec_method_p521;
}

}  // namespace orv_lc
