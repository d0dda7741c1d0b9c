// Scalars modulo the group order: conversion from big numbers, comparisons, constant-time
// addition, the Montgomery products and the two inversions.
#include <cstring>

#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/ec/curve_data.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ec/nistp_inv.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {
inline size_t order_width(const EC_GROUP* group) {
  return static_cast<size_t>(group->order.N.width);
}

// A prime group order of N words whose inverse comes from the divsteps: `batches` batches of 59
// cover every input below 2^(64 N) of the order's bit size, r3 is R^3 mod n (R = 2^(64 N)) and
// inv62 is n^-1 mod 2^62.
template <size_t N>
struct OrderInverse {
  const uint64_t* n;
  uint64_t n0;
  uint64_t r3[N];
  uint64_t inv62;
  int batches;
};

constexpr OrderInverse<6> kP384OrderInverse = {
    ec_curve_data::kN_p384,
    ec_curve_data::kNN0_p384,
    {0x302a6faf377c7677ull, 0x2a70cb61d26894bcull, 0x0c27ddb8ba8dc4baull, 0x5dbd3f41edb48eb6ull,
     0x16d081679522617bull, 0xd558bfbcb33c33c6ull},
    0x112b9f76177023bbull,
    15};

constexpr OrderInverse<9> kP521OrderInverse = {
    ec_curve_data::kN_p521,
    ec_curve_data::kNN0_p521,
    {0xd35f2816760f23e2ull, 0x2767143c8c3184c1ull, 0xb268ad5bac58d935ull, 0x3f3deb9609930765ull,
     0x6d4af6cb8e6b92eaull, 0xdf0f66f966e917a0ull, 0xc99c43fc5f7321ceull, 0xdb25b1117a1814fdull,
     0x0000000000000097ull},
    0x22d0a33286566a39ull,
    21};

// r = a^-1 R^2 mod n, which equals a^(n-2) in the Montgomery domain: the divsteps give a^-1 for
// a below n (0 gives 0) and one Montgomery product with R^3 scales it. Constant time.
template <size_t N>
void order_inverse_mont(const OrderInverse<N>& c, uint64_t* r, const uint64_t* a) {
  // Signed 62-bit limbs with room for the sign: 434 bits for P-384, 558 for P-521.
  constexpr size_t kLimbs = N == 6 ? 7 : 9;
  NistpSigned62<kLimbs> x, n, inv;
  nistp_words_to_s62(&x, a, N);
  nistp_words_to_s62(&n, c.n, N);
  nistp_s62_inverse(&inv, x, n, c.inv62, c.batches);
  uint64_t w[N];
  nistp_s62_to_words(w, N, inv);
  mont_fixed::mont_mul<N>(r, w, c.r3, c.n, c.n0);
  mem_wipe(&x, sizeof(x));
  mem_wipe(&inv, sizeof(inv));
  mem_wipe(w, sizeof(w));
}

template <size_t N>
bool is_order(const EC_GROUP* group, const OrderInverse<N>& c) {
  return order_width(group) == N && std::memcmp(group->order.N.d, c.n, N * sizeof(uint64_t)) == 0;
}
}  // namespace

int ec_bignum_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const BN_VALUE* in) {
  size_t w = order_width(group);
  if (!bn_copy_to_words(out->words, w, in) ||
      !bn_words_less_than(out->words, group->order.N.d, w)) {
    EC_PUT_ERROR(ec_reason::kInvalidScalar);
    return 0;
  }
  return 1;
}

int ec_scalar_equal_vartime(const EC_GROUP* group, const EC_SCALAR* a, const EC_SCALAR* b) {
  return std::memcmp(a->words, b->words, order_width(group) * sizeof(BN_ULONG)) == 0;
}

int ec_scalar_is_zero(const EC_GROUP* group, const EC_SCALAR* a) {
  BN_ULONG acc = 0;
  for (size_t i = 0; i < order_width(group); i++) acc |= a->words[i];
  return acc == 0;
}

void ec_scalar_add(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a, const EC_SCALAR* b) {
  BN_ULONG tmp[EC_FELEM_MAX_WORDS];
  bn_words_mod_add(r->words, a->words, b->words, group->order.N.d, tmp, order_width(group));
  mem_wipe(tmp, sizeof(tmp));
}

void ec_scalar_to_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  bn_to_mont_words(r->words, a->words, order_width(group), &group->order);
}

void ec_scalar_from_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  bn_from_mont_small(r->words, order_width(group), a->words, order_width(group), &group->order);
}

void ec_scalar_mul_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a,
                              const EC_SCALAR* b) {
  bn_mont_mul_words(r->words, a->words, b->words, order_width(group), &group->order);
}

void ec_scalar_inv_mont(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  // The P-384 and P-521 orders take the divsteps (a few times faster than the exponentiation,
  // the same value); the others the exponentiation a^(n-2).
  if (is_order(group, kP384OrderInverse)) {
    order_inverse_mont(kP384OrderInverse, r->words, a->words);
    return;
  }
  if (is_order(group, kP521OrderInverse)) {
    order_inverse_mont(kP521OrderInverse, r->words, a->words);
    return;
  }
  bn_mod_inverse_prime_small(r->words, a->words, order_width(group), &group->order);
}

int ec_scalar_to_montgomery_inv_vartime_generic(const EC_GROUP* group, EC_SCALAR* r,
                                                const EC_SCALAR* a) {
  if (ec_scalar_is_zero(group, a)) return 0;
  // a taken as the Montgomery form of a R^-1: the inverse is a^-1 R^2, one reduction leaves
  // a^-1 R.
  ec_scalar_inv_montgomery(group, r, a);
  ec_scalar_from_montgomery(group, r, r);
  return 1;
}

}  // namespace orv_lc
