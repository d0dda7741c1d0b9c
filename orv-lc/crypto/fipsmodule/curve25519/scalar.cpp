// Scalars modulo L = 2^252 + c (the order of the base point): reduction of a number of any length
// and the multiply-add (a b + c) mod L, constant time.
#include <cstring>

#include "fipsmodule/curve25519/field.hpp"
#include "fipsmodule/curve25519/internal.hpp"

namespace orv_lc {
namespace c25519 {
namespace {

constexpr u64 kC0 = 0x5812631a5cf5d3edULL;  // c = L - 2^252, low word
constexpr u64 kC1 = 0x14def9dea2f79cd6ULL;  // and high word
constexpr u64 kL3 = 0x1000000000000000ULL;

// v - q c, then L added back when that went below zero; v is below 2^253 and the result below L.
ORV_LC_C25519_INLINE void sub_qc_correct(u64 z[4], const u64 v[4], u64 q) {
  u128 p0 = static_cast<u128>(q) * kC0;
  u128 p1 = static_cast<u128>(q) * kC1 + static_cast<u64>(p0 >> 64);
  u64 qc[4] = {static_cast<u64>(p0), static_cast<u64>(p1), static_cast<u64>(p1 >> 64), 0};
  u64 borrow = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(v[i]) - qc[i] - borrow;
    z[i] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  u64 mask = mask_of(borrow);
  u64 l[4] = {kC0 & mask, kC1 & mask, 0, kL3 & mask};
  u128 acc = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    acc = static_cast<u128>(z[i]) + l[i] + static_cast<u64>(acc >> 64);
    z[i] = static_cast<u64>(acc);
  }
}

// Top step: any four words m to m mod L.
ORV_LC_C25519_INLINE void reduce_top(u64 z[4], const u64 m[4]) {
  u64 v[4] = {m[0], m[1], m[2], m[3] & 0x0fffffffffffffffULL};
  sub_qc_correct(z, v, m[3] >> 60);
}

// (z 2^64 + w) mod L for z below L.
ORV_LC_C25519_INLINE void reduce_word(u64 z[4], u64 w) {
  u64 t = (z[3] >> 60) & 1;
  u64 q = ((z[2] >> 60) | (z[3] << 4)) - t;
  u64 v[4] = {w, z[0], z[1], (z[2] & 0x0fffffffffffffffULL) | (t << 60)};
  sub_qc_correct(z, v, q);
}

ORV_LC_C25519_INLINE void reduce8(u64 out[4], const u64 t[8]) {
  u64 z[4];
  reduce_top(z, t + 4);
  for (int i = 3; i >= 0; --i) reduce_word(z, t[i]);
  std::memcpy(out, z, 32);
}

template <class F>
void madd(u64 out[4], const u64 a[4], const u64 b[4], const u64 c[4]) {
  u64 t[8];
  F::mul512(t, a, b);
  u128 acc = 0;
#pragma GCC unroll 12
  for (int i = 0; i < 8; ++i) {
    acc = static_cast<u128>(t[i]) + (i < 4 ? c[i] : 0) + static_cast<u64>(acc >> 64);
    t[i] = static_cast<u64>(acc);
  }
  reduce8(out, t);
}

}  // namespace
}  // namespace c25519

void ed25519_scalar_reduce(uint64_t out[4], size_t k, const uint64_t* in) {
  if (k < 4) {
    uint64_t z[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < k; ++i) z[i] = in[i];
    std::memcpy(out, z, 32);
    return;
  }
  uint64_t z[4];
  c25519::reduce_top(z, in + (k - 4));
  for (size_t i = k - 4; i-- > 0;) c25519::reduce_word(z, in[i]);
  std::memcpy(out, z, 32);
}

void ed25519_scalar_madd_mulx(uint64_t out[4], const uint64_t a[4], const uint64_t b[4],
                              const uint64_t c[4]) {
  c25519::madd<c25519::FormMulx>(out, a, b, c);
}
void ed25519_scalar_madd_plain(uint64_t out[4], const uint64_t a[4], const uint64_t b[4],
                               const uint64_t c[4]) {
  c25519::madd<c25519::FormPlain>(out, a, b, c);
}

}  // namespace orv_lc
