// Field elements: byte and big-number conversions, Montgomery products and the constant-time
// additions, negation, selection and comparisons every curve method shares.
#include <cstring>

#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {
// Field arithmetic modulo the group's prime works here on fixed-width word arrays, with the width
// taken from the modulus. Products and squares use routines specialised by width and fall back to
// general ones, and values meant for them must be in Montgomery form, that is, multiplied by R
// modulo p. The plain byte functions leave the representation alone, while the _mont variants
// convert on the way in or out. Conversions to and from big numbers go through the group's method
// table, so each curve method can keep its own representation. The functions expect fully reduced
// inputs, below p.
inline size_t felem_width(const EC_GROUP* group) {
  return static_cast<size_t>(group->field.N.width);
}

// Widths 4, 6 and 9 have their own instantiations, which with 64-bit words fit primes of 256, 384
// and 521 bits. The branch depends only on the group, not on the values being multiplied.
inline void felem_mont_mul_words(const EC_GROUP* group, BN_ULONG* r, const BN_ULONG* a,
                                 const BN_ULONG* b) {
  const BN_MONT_PARAMS* mont = &group->field;
  switch (mont->N.width) {
    case 4:
      mont_fixed::mont_mul_best<4>(r, a, b, mont->N.d, mont->n0[0]);
      return;
    case 6:
      mont_fixed::mont_mul_best<6>(r, a, b, mont->N.d, mont->n0[0]);
      return;
    case 9:
      mont_fixed::mont_mul_best<9>(r, a, b, mont->N.d, mont->n0[0]);
      return;
    default:
      bn_mont_mul_words(r, a, b, felem_width(group), mont);
      return;
  }
}
}  // namespace

void ec_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len, const EC_FELEM* in) {
  // The length follows the bytes of the modulus, not its words: a 521-bit prime gives 66 bytes
  // although nine 64-bit words could hold 72.
  size_t len = BN_num_bytes(&group->field.N);
  ORV_LC_SYMBOL(bn_words_to_big_endian)(out, len, in->words, felem_width(group));
  *out_len = len;
}

int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len) {
  // No padding or trimming takes place, so each field element has exactly one accepted length.
  if (len != BN_num_bytes(&group->field.N)) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return 0;
  }
  bn_words_from_be_bytes(out->words, felem_width(group), in, len);
  // Values of p and above are refused, not reduced, so an element has a single encoding. The
  // output has already been written at this point and must not be used after a failure.
  if (!bn_words_less_than(out->words, group->field.N.d, felem_width(group))) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return 0;
  }
  return 1;
}

void ec_felem_to_bytes_mont(const EC_GROUP* group, uint8_t* out, size_t* out_len,
                            const EC_FELEM* in) {
  EC_FELEM tmp;
  // Removes the factor R into a temporary, leaving the input in Montgomery form for the caller.
  bn_from_mont_small(tmp.words, felem_width(group), in->words, felem_width(group), &group->field);
  ec_felem_to_bytes(group, out, out_len, &tmp);
}

int ec_felem_from_bytes_mont(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len) {
  if (!ec_felem_from_bytes(group, out, in, len)) return 0;
  // Converts in place, and only after the range check has passed on the plain value.
  bn_to_mont_words(out->words, out->words, felem_width(group), &group->field);
  return 1;
}

int ec_felem_to_bignum(const EC_GROUP* group, BN_VALUE* out, const EC_FELEM* in) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  // The method's own encoder undoes whatever representation it uses, so the bytes are always the
  // plain value.
  group->method->felem_to_bytes(group, bytes, &len, in);
  return ORV_LC_SYMBOL(BN_bin2bn)(bytes, len, out) != nullptr;
}

void ec_felem_mont_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  felem_mont_mul_words(group, r->words, a->words, b->words);
}

void ec_felem_mont_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a) {
  const BN_MONT_PARAMS* mont = &group->field;
  switch (mont->N.width) {
    case 4:
      mont_fixed::mont_sqr_best<4>(r->words, a->words, mont->N.d, mont->n0[0]);
      return;
    case 6:
      mont_fixed::mont_sqr_best<6>(r->words, a->words, mont->N.d, mont->n0[0]);
      return;
    case 9:
      mont_fixed::mont_sqr_best<9>(r->words, a->words, mont->N.d, mont->n0[0]);
      return;
    default:
      // For other widths the square is computed as a product of the element with itself, through
      // the general multiplication.
      felem_mont_mul_words(group, r->words, a->words, a->words);
      return;
  }
}

void ec_felem_reduce_mont(const EC_GROUP* group, EC_FELEM* out, const BN_ULONG* words, size_t num) {
  // One reduction leaves words * R^-1; two conversions bring it to words * R.
  size_t w = felem_width(group);
  bn_from_mont_small(out->words, w, words, num, &group->field);
  bn_to_mont_words(out->words, out->words, w, &group->field);
  bn_to_mont_words(out->words, out->words, w, &group->field);
}

// The base and the result are both in Montgomery form, while the exponent is a plain integer of
// num_exp words.
void ec_felem_exp_mont(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const BN_ULONG* exp,
                       size_t num_exp) {
  ORV_LC_SYMBOL(bn_mod_exp_mont_small)
  (out->words, a->words, felem_width(group), exp, num_exp, &group->field);
}

// With both inputs below p the sum is below 2p, so at most one subtraction of p reduces it: modulo
// 13, 9 + 7 = 16 becomes 3. The general path needs scratch words of its own for this step.
void ec_felem_add(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  const BN_ULONG* m = group->field.N.d;
  switch (group->field.N.width) {
    case 4:
      mont_fixed::add_best<4>(r->words, a->words, b->words, m);
      return;
    case 6:
      mont_fixed::add<6>(r->words, a->words, b->words, m);
      return;
    case 9:
      mont_fixed::add<9>(r->words, a->words, b->words, m);
      return;
    default:
      break;
  }
  BN_ULONG tmp[EC_FELEM_MAX_WORDS];
  bn_words_mod_add(r->words, a->words, b->words, group->field.N.d, tmp, felem_width(group));
}

// When b is larger than a, p is added back once: modulo 13, 3 - 9 = -6 becomes 7.
void ec_felem_sub(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) {
  const BN_ULONG* m = group->field.N.d;
  switch (group->field.N.width) {
    case 4:
      mont_fixed::sub_best<4>(r->words, a->words, b->words, m);
      return;
    case 6:
      mont_fixed::sub<6>(r->words, a->words, b->words, m);
      return;
    case 9:
      mont_fixed::sub<9>(r->words, a->words, b->words, m);
      return;
    default:
      break;
  }
  BN_ULONG tmp[EC_FELEM_MAX_WORDS];
  bn_words_mod_sub(r->words, a->words, b->words, group->field.N.d, tmp, felem_width(group));
}

// Gives all ones for a nonzero element and 0 for zero, ready for use as a selection mask. Each
// word is read whatever the earlier ones held, so the loop does not stop early on a secret value.
BN_ULONG ec_felem_nonzero_mask(const EC_GROUP* group, const EC_FELEM* a) {
  BN_ULONG acc = 0;
  for (size_t i = 0; i < felem_width(group); i++) acc |= a->words[i];
  return ~ct_is_zero_mask(acc);
}

int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b) {
  // Compares the raw words, so both elements must be fully reduced and in the same representation.
  // An unreduced a + p would count as different from a.
  return ct_bytes_differ(a->words, b->words, felem_width(group) * sizeof(BN_ULONG)) == 0;
}

// The mask must be all ones to take a or zero to take b; any other value would mix bits of both. r
// may be the same element as a or b, since each word is read before it is written.
void ec_felem_select(const EC_GROUP* group, EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b) {
  // Keeps the compiler from reasoning about the mask and turning the selection into a branch on
  // it.
  mask = value_barrier(mask);
  for (size_t i = 0; i < felem_width(group); i++) {
    r->words[i] = (a->words[i] & mask) | (b->words[i] & ~mask);
  }
}

}  // namespace orv_lc

int ORV_LC_SYMBOL(ec_bignum_to_felem)(const orv_lc::EC_GROUP* group, orv_lc::EC_FELEM* out,
                                      const BN_VALUE* in) {
  using namespace orv_lc;
  size_t len = BN_num_bytes(&group->field.N);
  ORV_LC_ASSERT(len <= EC_MAX_BYTES);
  // Negative numbers and values of p or more are refused instead of being reduced, so a coordinate
  // x + p is not accepted in place of x.
  if (BN_is_negative(in) || ORV_LC_SYMBOL(BN_cmp)(in, &group->field.N) >= 0) {
    EC_PUT_ERROR(ec_reason::kCoordinatesOutOfRange);
    return 0;
  }
  uint8_t bytes[EC_MAX_BYTES];
  // Pads with leading zeros to the full field length, which the decoder requires: on a 256-bit
  // field, 5 becomes 31 zero bytes and then 05.
  if (!bn_to_be_bytes_fixed(bytes, len, in)) {
    EC_PUT_ERROR(ec_reason::kCoordinatesOutOfRange);
    return 0;
  }
  return group->method->felem_from_bytes(group, out, bytes, len);
}

void ORV_LC_SYMBOL(ec_felem_neg)(const orv_lc::EC_GROUP* group, orv_lc::EC_FELEM* r,
                                 const orv_lc::EC_FELEM* a) {
  using namespace orv_lc;
  // -a = p - a, masked to zero when a is zero so that -0 stays 0.
  BN_ULONG mask = ec_felem_nonzero_mask(group, a);
  size_t w = static_cast<size_t>(group->field.N.width);
  // The mask is computed before this line because r may be the same element as a, and its words
  // are overwritten here.
  BN_ULONG borrow = bn_words_sub(r->words, group->field.N.d, a->words, w);
  // a < p always holds, so the borrow is zero and checking it reveals nothing.
  ec_declassify(&borrow, sizeof(borrow));
  ORV_LC_ASSERT(borrow == 0);
  // Modulo 13, a = 5 gives 8 and keeps it. For a = 0 the subtraction leaves 13 itself, which is
  // not reduced, and the zero mask clears it to 0.
  for (size_t i = 0; i < w; i++) r->words[i] &= mask;
}
