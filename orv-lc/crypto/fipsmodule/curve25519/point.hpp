// Point operations on edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2) in extended coordinates, with the
// complete formulas for a = -1, and the constant-time table selections. Every stored coordinate
// stays below 2p = 2^256 - 38.
#pragma once

#include "fipsmodule/curve25519/curve25519_constants.hpp"
#include "fipsmodule/curve25519/field.hpp"
#include "fipsmodule/curve25519/internal.hpp"

namespace orv_lc::c25519 {

struct Ext {
  Fe X, Y, Z, T;
};
// (y - x, y + x, 2d xy) of an affine point.
struct Pre {
  Fe ymx, ypx, xy2d;
};

// 2P; the projective form leaves T alone (the caller keeps the old one, never reads it).
// The point operations are compiled on their own: inlined into the long multiplication loops they
// leave the register allocator too much at once.
#define ORV_LC_C25519_POINT_OP __attribute__((noinline))

template <class F, bool kWithT>
ORV_LC_C25519_POINT_OP Ext point_double(const Ext& p) {
  // The negatives of E, F, G and H, multiplied pairwise.
  Fe a = fe_sqr<F>(p.X);
  Fe b = fe_sqr<F>(p.Y);
  Fe zz = fe_sqr<F>(p.Z);
  Fe c = fe_add(zz, zz);
  Fe xy = fe_sqr<F>(fe_add(p.X, p.Y));
  Fe nh = fe_add(a, b);
  Fe ng = fe_sub(a, b);
  Fe nf = fe_add(c, ng);
  Fe ne = fe_sub(nh, xy);
  Ext r;
  r.X = fe_mul<F>(ne, nf);
  r.Y = fe_mul<F>(ng, nh);
  r.Z = fe_mul<F>(nf, ng);
  r.T = kWithT ? fe_mul<F>(ne, nh) : p.T;
  return r;
}

template <class F>
ORV_LC_C25519_POINT_OP Ext point_add_ext(const Ext& p, const Ext& q) {
  Fe a = fe_mul<F>(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  Fe b = fe_mul<F>(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  Fe c = fe_mul<F>(fe_mul<F>(p.T, q.T), kD2);
  Fe d = fe_mul<F>(p.Z, fe_add(q.Z, q.Z));
  Fe e = fe_sub(b, a);
  Fe f = fe_sub(d, c);
  Fe g = fe_add(d, c);
  Fe h = fe_add(b, a);
  return {fe_mul<F>(e, f), fe_mul<F>(g, h), fe_mul<F>(f, g), fe_mul<F>(e, h)};
}

template <class F>
ORV_LC_C25519_POINT_OP Ext add_precomp(const Ext& p, const Pre& q) {
  Fe a = fe_mul<F>(fe_sub(p.Y, p.X), q.ymx);
  Fe b = fe_mul<F>(fe_add(p.Y, p.X), q.ypx);
  Fe c = fe_mul<F>(p.T, q.xy2d);
  Fe d = fe_add(p.Z, p.Z);
  Fe e = fe_sub(b, a);
  Fe f = fe_sub(d, c);
  Fe g = fe_add(d, c);
  Fe h = fe_add(b, a);
  return {fe_mul<F>(e, f), fe_mul<F>(g, h), fe_mul<F>(f, g), fe_mul<F>(e, h)};
}

// Twelve words of entry `index` of a table.
ORV_LC_C25519_INLINE const u64* table_entry(const u64* table, size_t index) {
  return table + 12 * index;
}

// Entry m (0 to 8; 0 is the neutral (1, 1, 0)) of an 8-entry block, every entry read.
ORV_LC_C25519_INLINE Pre select_precomp(const u64* block, u64 m) {
  u64 r[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
#pragma GCC unroll 12
  for (u64 j = 1; j <= 8; ++j) {
    u64 take = mask_eq(m, j);
    const u64* e = block + 12 * (j - 1);
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) r[i] ^= (r[i] ^ e[i]) & take;
  }
  Pre out;
  std::memcpy(out.ymx.w, r, 32);
  std::memcpy(out.ypx.w, r + 4, 32);
  std::memcpy(out.xy2d.w, r + 8, 32);
  return out;
}

// -q when `neg` is all ones: swap the sums, third field p - itself (0 stays 0).
ORV_LC_C25519_INLINE Pre negate_precomp_p(Pre q, u64 neg) {
  fe_cswap(q.ymx, q.ypx, neg);
  Fe n;
  curve25519_field_negate(n.w, q.xy2d.w);
  q.xy2d = fe_select(q.xy2d, n, neg);
  return q;
}

// -q when `neg` is all ones: swap the sums, third field 2p - itself.
ORV_LC_C25519_INLINE Pre negate_precomp_2p(Pre q, u64 neg) {
  fe_cswap(q.ymx, q.ypx, neg);
  q.xy2d = fe_cneg2p(q.xy2d, neg);
  return q;
}

}  // namespace orv_lc::c25519
