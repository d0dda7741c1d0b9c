// Scalars modulo the group order: conversion from big numbers, comparisons, constant-time
// addition, the Montgomery products and the two inversions.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {
inline size_t order_width(const EC_GROUP* group) {
  return static_cast<size_t>(group->order.N.width);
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
