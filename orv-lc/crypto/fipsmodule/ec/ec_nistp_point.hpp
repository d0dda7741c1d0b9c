// The Jacobian addition and doubling of the a = -3 curves, written once over a field-operations
// type F so that a curve can run them on direct calls to its own field routines while the
// field-operation table runs them through its function pointers; both give the same words.
//
// F provides kMaxLimbs (room for one element), limbs(), add, sub, mul, sqr (outputs may be
// inputs) and nonzero (zero exactly for the zero element).
#pragma once

#include <cstdint>
#include <cstring>

#include "fipsmodule/ec/internal.hpp"

namespace orv_lc {

namespace nistp_point {

// All ones when v is non-zero.
inline uint64_t nonzero_mask(uint64_t v) { return 0 - ((v | (0 - v)) >> 63); }

template <class F>
inline void copy(const F& f, uint64_t* r, const uint64_t* a) {
  std::memmove(r, a, f.limbs() * sizeof(uint64_t));
}

template <class F>
inline void select(const F& f, uint64_t* r, uint64_t mask, const uint64_t* a, const uint64_t* b) {
  for (size_t i = 0; i < f.limbs(); i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

template <class F>
void point_double(const F& f, uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                  const uint64_t* y1, const uint64_t* z1) {
  using Felem = uint64_t[F::kMaxLimbs];
  Felem delta, gamma, beta, t0, t1, t2, t3, alpha, xo;
  f.sqr(delta, z1);
  f.sqr(gamma, y1);
  f.mul(beta, x1, gamma);
  f.sub(t0, x1, delta);
  f.add(t1, x1, delta);
  f.add(t2, t1, t1);
  f.add(t1, t1, t2);
  f.mul(alpha, t0, t1);
  f.sqr(xo, alpha);
  f.add(t3, beta, beta);
  f.add(t3, t3, t3);
  f.add(t2, t3, t3);
  f.sub(xo, xo, t2);
  f.add(t0, y1, z1);
  f.sqr(z3, t0);
  f.sub(z3, z3, gamma);
  f.sub(z3, z3, delta);
  f.sub(y3, t3, xo);
  f.add(gamma, gamma, gamma);
  f.sqr(gamma, gamma);
  f.mul(y3, alpha, y3);
  f.add(gamma, gamma, gamma);
  f.sub(y3, y3, gamma);
  copy(f, x3, xo);
}

template <class F>
void point_add(const F& f, uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
               const uint64_t* y1, const uint64_t* z1, int mixed, const uint64_t* x2,
               const uint64_t* y2, const uint64_t* z2) {
  using Felem = uint64_t[F::kMaxLimbs];
  Felem x_out, y_out, z_out, z1z1, z2z2, u1, u2, s1, s2, h, r, t, i, j, v, s1j, tmp;
  uint64_t z1nz = f.nonzero(z1);
  uint64_t z2nz = f.nonzero(z2);
  f.sqr(z1z1, z1);
  if (!mixed) {
    f.sqr(z2z2, z2);
    f.mul(u1, x1, z2z2);
    f.add(t, z1, z2);
    f.sqr(t, t);
    f.sub(t, t, z1z1);
    f.sub(t, t, z2z2);
    f.mul(s1, z2, z2z2);
    f.mul(s1, s1, y1);
  } else {
    copy(f, u1, x1);
    f.add(t, z1, z1);
    copy(f, s1, y1);
  }
  f.mul(u2, x2, z1z1);
  f.sub(h, u2, u1);
  uint64_t xneq = f.nonzero(h);
  f.mul(z_out, h, t);
  f.mul(tmp, z1, z1z1);
  f.mul(s2, y2, tmp);
  f.sub(r, s2, s1);
  f.add(r, r, r);
  uint64_t yneq = f.nonzero(r);
  // The same finite point twice needs the doubling formula. Inside the constant-time
  // multiplications this happens only by negligible chance (or for tiny scalars in tests), and
  // revealing that it did says nothing usable about the scalar.
  uint64_t is_double =
      nonzero_mask(z1nz) & nonzero_mask(z2nz) & ~nonzero_mask(xneq) & ~nonzero_mask(yneq);
  ec_declassify(&is_double, sizeof(is_double));
  if (is_double) {
    point_double(f, x3, y3, z3, x1, y1, z1);
    return;
  }
  f.add(i, h, h);
  f.sqr(i, i);
  f.mul(j, h, i);
  f.mul(v, u1, i);
  f.sqr(x_out, r);
  f.sub(x_out, x_out, j);
  f.sub(x_out, x_out, v);
  f.sub(x_out, x_out, v);
  f.sub(y_out, v, x_out);
  f.mul(y_out, y_out, r);
  f.mul(s1j, s1, j);
  f.sub(y_out, y_out, s1j);
  f.sub(y_out, y_out, s1j);
  uint64_t z1_zero = ~nonzero_mask(z1nz);
  uint64_t z2_zero = ~nonzero_mask(z2nz);
  select(f, x_out, z1_zero, x2, x_out);
  select(f, y_out, z1_zero, y2, y_out);
  select(f, z_out, z1_zero, z2, z_out);
  select(f, x3, z2_zero, x1, x_out);
  select(f, y3, z2_zero, y1, y_out);
  select(f, z3, z2_zero, z1, z_out);
}

}  // namespace nistp_point

}  // namespace orv_lc
