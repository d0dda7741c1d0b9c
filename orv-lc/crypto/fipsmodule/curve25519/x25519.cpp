// X25519 (RFC 7748): the Montgomery ladder, the base-point multiplication on edwards25519, and the
// clamping, dispatch and key-pair layer above them.
#include <cstring>

#include "fipsmodule/curve25519/curve25519_constants.hpp"
#include "fipsmodule/curve25519/field.hpp"
#include "fipsmodule/curve25519/internal.hpp"
#include "fipsmodule/curve25519/point.hpp"
#include "internal/mem.hpp"
#include "orv_lc/rand.h"

namespace orv_lc {
namespace c25519 {
namespace {

// (x2 : z2) <- 2 (x2 : z2), the doubling of the ladder: z = E (BB + 121666 E).
template <class F>
ORV_LC_C25519_INLINE void ladder_double(Fe& x2, Fe& z2) {
  Fe a = fe_add(x2, z2);
  Fe b = fe_sub(x2, z2);
  Fe bb = fe_sqr<F>(b);
  Fe aa = fe_sqr<F>(a);
  Fe e = fe_sub(aa, bb);
  Fe w = fe_add_mul121666(bb, e);
  x2 = fe_mul<F>(aa, bb);
  z2 = fe_mul<F>(e, w);
}

// The scalar must already be clamped. Bit 254 is taken as set and bit 255 as clear, so the loop
// starts at bit 253. Bits 2 to 0 are taken as zero and become the three plain doublings at the
// end.
template <class F>
void ladder(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  u64 k[4];
  std::memcpy(k, scalar, 32);
  Fe x1 = fe_load(point);
  // RFC 7748 has the top bit of the incoming u-coordinate ignored.
  x1.w[3] &= 0x7fffffffffffffffULL;
  Fe one = {{1, 0, 0, 0}};
  // Bit 254 is consumed here: after the doubling x2:z2 holds 2P and x3:z3 holds P, the state that
  // follows a 1 bit, hence prev = 1. The two points keep the difference P, which is why x1 serves
  // in each addition.
  Fe x3 = x1, z3 = one, x2 = x1, z2 = one;
  ladder_double<F>(x2, z2);
  u64 prev = 1;
  for (int t = 253; t >= 3; --t) {
    u64 b = (k[t >> 6] >> (t & 63)) & 1;
    // The double lands in x2:z2 and the sum in x3:z3. An unchanged bit doubles x2:z2 again, a
    // changed one doubles x3:z3, and the mask makes that choice without branching on the scalar.
    u64 s = mask_of(b ^ prev);
    prev = b;
    Fe d = fe_sub(x3, z3);
    Fe a = fe_add(x2, z2);
    Fe bm = fe_sub(x2, z2);
    Fe c = fe_add(x3, z3);
    // The point to double is chosen by its operands; the points never move.
    Fe a2 = fe_select(a, c, s);
    Fe b2 = fe_select(bm, d, s);
    Fe5 cb = fe_mul5<F>(bm, c);
    Fe5 da = fe_mul5<F>(d, a);
    Fe bb = fe_sqr<F>(b2);
    Fe s1 = fe5_sub(da, cb);
    Fe s2 = fe5_add(da, cb);
    Fe aa = fe_sqr<F>(a2);
    s1 = fe_sqr<F>(s1);
    Fe e = fe_sub(aa, bb);
    x3 = fe_sqr<F>(s2);
    Fe w = fe_add_mul121666(bb, e);
    x2 = fe_mul<F>(aa, bb);
    z2 = fe_mul<F>(e, w);
    z3 = fe_mul<F>(x1, s1);
  }
  // After a final 1 bit the wanted multiple is the sum in x3:z3, otherwise it is the double in
  // x2:z2.
  u64 last = mask_of(prev);
  x2 = fe_select(x2, x3, last);
  z2 = fe_select(z2, z3, last);
#pragma GCC unroll 12
  for (int i = 0; i < 3; ++i) ladder_double<F>(x2, z2);
  Fe zi;
  curve25519_field_invert(zi.w, z2.w);
  fe_store(out, fe_mul_final<F>(x2, zi));
}

}  // namespace

namespace {

template <class F>
void x25519_base(uint8_t out[32], const uint8_t scalar[32]) {
  u64 k[4];
  std::memcpy(k, scalar, 32);
  // The starting point already accounts for bit 254. With the top two bits clear the last window
  // is at most 3 plus a carry, so no carry is left after the loop.
  k[3] &= 0x3fffffffffffffffULL;
  // Start: [2^254]B or [2^254 + 8]B by bit 3.
  u64 start = mask_of((k[0] >> 3) & 1);
  u64 s[12];
  const u64* e0 = table_entry(x25519_base_table, 0);
  const u64* e1 = table_entry(x25519_base_table, 1);
#pragma GCC unroll 12
  // Both entries are read and blended by mask, so the memory access does not depend on the scalar
  // bit.
  for (int i = 0; i < 12; ++i) s[i] = e0[i] ^ ((e0[i] ^ e1[i]) & start);
  Fe X, Y, Z = {{1, 0, 0, 0}}, T;
  std::memcpy(X.w, s, 32);
  std::memcpy(Y.w, s + 4, 32);
  std::memcpy(T.w, s + 8, 32);
  u64 carry = 0;
  for (int j = 0; j < 63; ++j) {
    int bit = 4 + 4 * j;
    u64 v = ((k[bit >> 6] >> (bit & 63)) & 15) + carry;
    // A window plus carry, 0 to 16, becomes a digit from -7 to 8. For example 13 gives carry 1 and
    // m = 3 with neg set, since 13 - 16 = -3.
    carry = (v + 7) >> 4;  // v >= 9
    u64 neg = mask_of(carry);
    u64 m = v ^ ((v ^ (16 - v)) & neg);
    Pre pre = select_precomp(table_entry(x25519_base_table, 2 + 8 * j), m);
    pre = negate_precomp_p(pre, neg);
    Ext acc = {X, Y, Z, T};
    acc = add_precomp<F>(acc, pre);
    X = acc.X;
    Y = acc.Y;
    Z = acc.Z;
    T = acc.T;
  }
  // u = (1 + y)/(1 - y) = (X + T)/(X - T).
  Fe num = fe_add(X, T);
  // T = XY/Z equals X times the affine y, so the factor X cancels in the quotient.
  Fe den = fe_sub(X, T);
  Fe inv;
  curve25519_field_invert(inv.w, den.w);
  fe_store(out, fe_mul_final<F>(num, inv));
}

}  // namespace

}  // namespace c25519

// The per-form entry points pass the scalar on unclamped; x25519_scalar_mul and x25519_base_mul
// clamp first.
void x25519_scalar_mul_mulx(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  c25519::ladder<c25519::FormMulx>(out, scalar, point);
}
void x25519_scalar_mul_plain(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  c25519::ladder<c25519::FormPlain>(out, scalar, point);
}
void x25519_base_mul_mulx(uint8_t out[32], const uint8_t scalar[32]) {
  c25519::x25519_base<c25519::FormMulx>(out, scalar);
}
void x25519_base_mul_plain(uint8_t out[32], const uint8_t scalar[32]) {
  c25519::x25519_base<c25519::FormPlain>(out, scalar);
}

namespace {

// Makes the scalar a multiple of 8 with bit 254 set and bit 255 clear, as the ladder and the base
// multiplication assume.
void x25519_clamp(uint8_t out[32], const uint8_t in[32]) {
  std::memcpy(out, in, 32);
  out[0] &= 0xf8;
  out[31] = static_cast<uint8_t>((out[31] & 0x7f) | 0x40);
}

}  // namespace

void x25519_scalar_mul(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t k[32];
  x25519_clamp(k, scalar);
  if (curve25519_use_mulx()) {
    curve25519_note_form("mulx");
    x25519_scalar_mul_mulx(out, k, point);
  } else {
    curve25519_note_form("plain");
    x25519_scalar_mul_plain(out, k, point);
  }
}

void x25519_base_mul(uint8_t out[32], const uint8_t scalar[32]) {
  uint8_t k[32];
  x25519_clamp(k, scalar);
  if (curve25519_use_mulx()) {
    curve25519_note_form("mulx");
    x25519_base_mul_mulx(out, k);
  } else {
    curve25519_note_form("plain");
    x25519_base_mul_plain(out, k);
  }
}

// Returns 0 when the result is all zeros, which a peer value of small order produces. The output
// is written in both cases, so callers must test the return value.
int x25519_shared_secret(uint8_t out[32], const uint8_t private_key[32],
                         const uint8_t peer_public_value[32]) {
  static const uint8_t kZeros[32] = {0};
  x25519_scalar_mul(out, private_key, peer_public_value);
  return ct_bytes_differ(out, kZeros, 32) != 0;
}

void x25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]) {
  x25519_base_mul(out_public_value, private_key);
}

int x25519_generate_private(uint8_t out_public_value[32], uint8_t out_private_key[32]) {
  if (rand_fill_bytes(out_private_key, 32) != 1) return 0;
  // These bits get the opposite of what x25519_clamp forces. The clamp inside x25519_base_mul
  // resets them, so the public value still matches the stored key, but any use of the key has to
  // clamp too.
  out_private_key[0] |= 0x07;
  out_private_key[31] = static_cast<uint8_t>((out_private_key[31] & 0xbf) | 0x80);
  x25519_public_from_private(out_public_value, out_private_key);
  return 1;
}

}  // namespace orv_lc
