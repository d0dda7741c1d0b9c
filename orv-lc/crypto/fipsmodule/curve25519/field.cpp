// Field routines shared by both processor forms: inversion by divsteps, negation, and the form
// choice.
#include "fipsmodule/curve25519/field.hpp"

#include "fipsmodule/curve25519/curve25519_constants.hpp"
#include "fipsmodule/curve25519/internal.hpp"
#include "internal/base.hpp"

namespace orv_lc {

namespace {

thread_local const char* t_curve25519_last_form = nullptr;

}  // namespace

bool curve25519_use_mulx() { return cpu_has(2, 0x80100); }
const char* curve25519_last_form() { return t_curve25519_last_form; }
void curve25519_note_form(const char* name) { t_curve25519_last_form = name; }

namespace c25519 {
namespace {

// 59 divsteps on the low 64 bits of f and g. Returns the transition matrix scaled by 2^59:
// 2^59 (f', g') = (u f + v g, q f + r g). `delta2` is twice the half-integer delta.
struct Transition {
  i64 u, v, q, r;
};

Transition divsteps59(i64* delta2, u64 f, u64 g) {
  u64 u = 1, v = 0, q = 0, r = 1;
  i64 d2 = *delta2;
  for (int i = 0; i < 59; ++i) {
    u64 positive = static_cast<u64>((-d2) >> 63);  // delta > 0
    u64 odd = 0 - (g & 1);
    u64 swap = positive & odd;
    // delta > 0 and g odd: (f, g) <- (g, -f) with the rows following, delta <- -delta.
    u64 t = (f ^ g) & swap;
    f ^= t;
    g ^= t;
    t = (u ^ q) & swap;
    u ^= t;
    q ^= t;
    t = (v ^ r) & swap;
    v ^= t;
    r ^= t;
    g = (g ^ swap) - swap;
    q = (q ^ swap) - swap;
    r = (r ^ swap) - swap;
    d2 = static_cast<i64>((static_cast<u64>(d2) ^ swap) - swap);
    // g odd: g <- g + f; then halve g (doubling the f row instead keeps integers).
    g += f & odd;
    q += u & odd;
    r += v & odd;
    g >>= 1;
    u <<= 1;
    v <<= 1;
    d2 += 2;
  }
  *delta2 = d2;
  return {static_cast<i64>(u), static_cast<i64>(v), static_cast<i64>(q), static_cast<i64>(r)};
}

// Signed 256-bit value in two's complement.
struct S256 {
  u64 w[4];
};

// (a x + b y) / 2^59 for signed x, y; exact by construction.
S256 combine_shift(i64 a, const S256& x, i64 b, const S256& y) {
  u64 t[5];
  i128 acc = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    i128 xi = i < 3 ? static_cast<i128>(x.w[i]) : static_cast<i128>(static_cast<i64>(x.w[i]));
    i128 yi = i < 3 ? static_cast<i128>(y.w[i]) : static_cast<i128>(static_cast<i64>(y.w[i]));
    acc += static_cast<i128>(a) * xi + static_cast<i128>(b) * yi;
    t[i] = static_cast<u64>(acc);
    acc >>= 64;
  }
  t[4] = static_cast<u64>(acc);
  S256 out;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) out.w[i] = (t[i] >> 59) | (t[i + 1] << 5);
  return out;
}

// a d + b e for residues d, e below 2^256, folded back to a non-negative value below 2^256.
Fe combine_mod(i64 a, const Fe& d, i64 b, const Fe& e) {
  u64 t[5];
  i128 acc = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<i128>(a) * static_cast<i128>(d.w[i]) +
           static_cast<i128>(b) * static_cast<i128>(e.w[i]);
    t[i] = static_cast<u64>(acc);
    acc >>= 64;
  }
  t[4] = static_cast<u64>(acc);
  // V = low255 + 2^255 W with W signed; 2^255 = 19 mod p; p added back when V is negative.
  i64 w = static_cast<i64>((t[4] << 1) | (t[3] >> 63));
  u64 neg = static_cast<u64>(static_cast<i64>(t[4]) >> 63);
  Fe out;
  acc = static_cast<i128>(t[0]) + static_cast<i128>(w) * 19 + (kP.w[0] & neg);
  out.w[0] = static_cast<u64>(acc);
  acc >>= 64;
  acc += static_cast<i128>(t[1]) + (kP.w[1] & neg);
  out.w[1] = static_cast<u64>(acc);
  acc >>= 64;
  acc += static_cast<i128>(t[2]) + (kP.w[2] & neg);
  out.w[2] = static_cast<u64>(acc);
  acc >>= 64;
  acc += static_cast<i128>(t[3] & 0x7fffffffffffffffULL) + (kP.w[3] & neg);
  out.w[3] = static_cast<u64>(acc);
  return out;
}

}  // namespace
}  // namespace c25519

void curve25519_field_invert(uint64_t out[4], const uint64_t x[4]) {
  using namespace c25519;
  Fe in;
  std::memcpy(in.w, x, 32);
  in = fe_canonical(in);
  S256 f, g;
  std::memcpy(f.w, kP.w, 32);
  std::memcpy(g.w, in.w, 32);
  Fe d = {{0, 0, 0, 0}};
  Fe e = kInvTwo590;
  i64 delta2 = 1;
#pragma GCC unroll 12
  for (int outer = 0; outer < 10; ++outer) {
    Transition m = divsteps59(&delta2, f.w[0], g.w[0]);
    S256 nf = combine_shift(m.u, f, m.v, g);
    if (outer == 9) {
      // f is now +1 or -1 (or p for x = 0): turn the row so that d is the inverse itself.
      u64 neg = static_cast<u64>(static_cast<i64>(nf.w[3]) >> 63);
      m.u = static_cast<i64>((static_cast<u64>(m.u) ^ neg) - neg);
      m.v = static_cast<i64>((static_cast<u64>(m.v) ^ neg) - neg);
      Fe result = fe_canonical(combine_mod(m.u, d, m.v, e));
      std::memcpy(out, result.w, 32);
      return;
    }
    S256 ng = combine_shift(m.q, f, m.r, g);
    Fe nd = combine_mod(m.u, d, m.v, e);
    Fe ne = combine_mod(m.q, d, m.r, e);
    f = nf;
    g = ng;
    d = nd;
    e = ne;
  }
}

void curve25519_field_negate(uint64_t out[4], const uint64_t in[4]) {
  using c25519::u64;
  u64 any = in[0] | in[1] | in[2] | in[3];
  u64 mask = 0 - ((any | (0 - any)) >> 63);
  // (2^256 - 19) - in = ~in - 18, bit 255 cleared.
  u64 borrow = 18;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    c25519::u128 s = static_cast<c25519::u128>(~in[i]) - borrow;
    out[i] = static_cast<u64>(s) & mask;
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  out[3] &= 0x7fffffffffffffffULL;
}

}  // namespace orv_lc
