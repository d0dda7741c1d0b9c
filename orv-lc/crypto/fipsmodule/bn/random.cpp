// Random big numbers: uniform draws in a range (public and secret), and random numbers of a given
// bit length.
#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

namespace {
const uint8_t kBnRandZeroInput[32] = {};
}  // namespace

int bn_rand_in_range(BN_VALUE* r, BN_ULONG min_inclusive, const BN_VALUE* max_exclusive) {
  const size_t width = static_cast<size_t>(max_exclusive->width);
  if (!bn_grow_words(r, width) ||
      !bn_rand_words_in_range(r->d, min_inclusive, max_exclusive->d, width, kBnRandZeroInput)) {
    return 0;
  }
  r->width = max_exclusive->width;
  r->neg = 0;
  return 1;
}

int bn_rand_bits(BN_VALUE* r, int bits, int top, int bottom) {
  if (r == nullptr) return 0;
  if ((top != -1 && top != 0 && top != 1) || (bottom != 0 && bottom != 1)) {
    BN_PUT_ERROR(BN_R_WRONG_STATE);
    return 0;
  }
  if (bits == 0) {
    bn_set_zero(r);
    return 1;
  }
  // A negative count is refused like an oversized one.
  if (bits < 0 || bits > 0x7fffffc0) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  const size_t words = (static_cast<size_t>(bits) + 63) / 64;
  if (!bn_grow_words(r, words) ||
      !bn_random_bytes(reinterpret_cast<uint8_t*>(r->d), words * 8, kBnRandZeroInput)) {
    return 0;
  }
  const unsigned top_bits = static_cast<unsigned>(bits) % 64;
  if (top_bits != 0) r->d[words - 1] &= (BN_ULONG{1} << top_bits) - 1;
  const size_t hi = static_cast<size_t>(bits) - 1;
  if (top == 0 || bits == 1) {
    r->d[hi / 64] |= BN_ULONG{1} << (hi % 64);
  } else if (top == 1) {
    r->d[hi / 64] |= BN_ULONG{1} << (hi % 64);
    r->d[(hi - 1) / 64] |= BN_ULONG{1} << ((hi - 1) % 64);
  }
  if (bottom == 1) r->d[0] |= 1;
  r->width = static_cast<int32_t>(words);
  r->neg = 0;
  return 1;
}

int bn_rand_bits_public(BN_VALUE* r, int bits, int top, int bottom) {
  return bn_rand_bits(r, bits, top, bottom);
}

}  // namespace orv_lc

// One draw, no retry: the running time does not depend on the value drawn. An out-of-range draw is
// forced into range (and reported through *out_is_uniform) without branching on it.
extern "C" int ORV_LC_SYMBOL(bn_rand_secret_range)(BN_VALUE* r, int* out_is_uniform,
                                                   uint64_t min_inclusive,
                                                   const BN_VALUE* max_exclusive) {
  using namespace orv_lc;
  size_t words;
  BN_ULONG mask;
  if (!bn_range_top_mask(&words, &mask, min_inclusive, max_exclusive->d,
                         static_cast<size_t>(max_exclusive->width)) ||
      !bn_grow_words(r, words)) {
    return 0;
  }
  BN_ASSERT(words > 0 && mask != 0);
  if (words == 1 && min_inclusive > (mask >> 1)) {
    BN_PUT_ERROR(BN_R_INVALID_RANGE);
    return 0;
  }
  if (!bn_random_bytes(reinterpret_cast<uint8_t*>(r->d), words * 8, kBnRandZeroInput)) return 0;
  r->d[words - 1] &= mask;
  const int uniform =
      ORV_LC_SYMBOL(bn_in_range_words)(r->d, min_inclusive, max_exclusive->d, words);
  *out_is_uniform = uniform;
  const BN_ULONG in_range = 0 - value_barrier(static_cast<BN_ULONG>(uniform));
  r->d[0] |= ~in_range & min_inclusive;
  r->d[words - 1] &= in_range | (mask >> 1);
  int ok = ORV_LC_SYMBOL(bn_in_range_words)(r->d, min_inclusive, max_exclusive->d, words);
  bn_declassify(&ok, sizeof(ok));
  BN_ASSERT(ok);
  r->width = static_cast<int32_t>(words);
  r->neg = 0;
  return 1;
}
