// Variable-time multiplication for public inputs (signature verification): the width-w
// non-adjacent form and the multi-scalar sum over the generic Montgomery point arithmetic.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Adds up scalar multiples of curve points, with an optional generator term, in time that depends
// on the scalars, so these must be public. Each scalar is recoded into signed odd digits separated
// by zeros, and each point gets a table of odd multiples. One pass from the top digit down adds
// table entries into a single accumulator, so all terms share the doublings.
constexpr size_t kWnafMaxLen = EC_MAX_BYTES * 8 + 1;  // 529
constexpr size_t kWnafStackPoints = 3;

// Fills out[j] with (2j + 1)p, from p to 15p, which covers the odd digits that window width 4 can
// yield.
void wnaf_odd_multiples(const EC_GROUP* group, EC_JACOBIAN_POINT out[8],
                        const EC_JACOBIAN_POINT* p) {
  EC_JACOBIAN_POINT two_p;
  ec_jacobian_copy(&out[0], p);
  ec_mont_dbl(group, &two_p, p);
  for (size_t j = 1; j < 8; j++) ec_mont_add(group, &out[j], &out[j - 1], &two_p);
}

// Until the first nonzero digit the flag alone stands for infinity, so acc may come in
// uninitialized.
void wnaf_add_digit(const EC_GROUP* group, EC_JACOBIAN_POINT* acc, bool* acc_is_infinity,
                    const EC_JACOBIAN_POINT table[8], int8_t digit) {
  if (digit == 0) return;
  EC_JACOBIAN_POINT t;
  int idx = digit < 0 ? -digit : digit;
  // Dropping the low bit turns an odd digit into a slot: -13 gives slot 6, holding 13p, and only
  // the copy is negated.
  ec_jacobian_copy(&t, &table[idx >> 1]);
  if (digit < 0) ec_jacobian_negate(group, &t);
  if (*acc_is_infinity) {
    ec_jacobian_copy(acc, &t);
    *acc_is_infinity = false;
  } else {
    ec_mont_add(group, acc, acc, &t);
  }
}

}  // namespace

}  // namespace orv_lc

// Writes bits + 1 digits, lowest first, such that the sum of out[j] * 2^j is the scalar.
void ORV_LC_SYMBOL(ec_compute_wNAF)(int8_t* out, const orv_lc::EC_SCALAR* scalar, size_t bits,
                                    int w) {
  using namespace orv_lc;
  ORV_LC_ASSERT(0 < w && w <= 7);
  ORV_LC_ASSERT(bits != 0);
  int bit = 1 << w;
  int next_bit = bit << 1;
  int mask = next_bit - 1;
  size_t words = (bits + 63) / 64;
  int window_val = static_cast<int>(scalar->words[0] & static_cast<uint64_t>(mask));
  for (size_t j = 0; j < bits + 1; j++) {
    ORV_LC_ASSERT(0 <= window_val && window_val <= next_bit);
    int digit = 0;
    if (window_val & 1) {
      ORV_LC_ASSERT(0 < window_val && window_val < next_bit);
      if (window_val & bit) {
        if (j + static_cast<size_t>(w) + 1 >= bits) {
          // Near the top: a positive digit keeps the string within bits + 1 digits.
          digit = window_val & (mask >> 1);
        } else {
          // With w = 4 a window of 29 gives digit -3 and leaves 32; if zero bits follow, that
          // carry comes out as digit 1 five places up, and 32 - 3 = 29.
          digit = window_val - next_bit;
        }
      } else {
        digit = window_val;
      }
      window_val -= digit;
      ORV_LC_ASSERT(window_val == 0 || window_val == bit || window_val == next_bit);
      ORV_LC_ASSERT(-bit < digit && digit < bit);
      ORV_LC_ASSERT(digit & 1);
    }
    out[j] = static_cast<int8_t>(digit);
    window_val >>= 1;
    // The next scalar bit enters at weight 2^w. Together with a carry it can make 2^(w + 1), which
    // is even and so yields digit 0 next.
    window_val += bit * bn_words_test_bit(scalar->words, words,
                                          static_cast<int>(j + static_cast<size_t>(w) + 1));
    ORV_LC_ASSERT(window_val <= next_bit);
  }
  ORV_LC_ASSERT(window_val == 0);
}

int ORV_LC_SYMBOL(ec_GFp_mont_mul_public_batch)(const orv_lc::EC_GROUP* group,
                                                orv_lc::EC_JACOBIAN_POINT* r,
                                                const orv_lc::EC_SCALAR* g_scalar,
                                                const orv_lc::EC_JACOBIAN_POINT* points,
                                                const orv_lc::EC_SCALAR* scalars, size_t num) {
  using namespace orv_lc;
  size_t bits = ec_group_order_bits(group);
  size_t wnaf_len = bits + 1;
  int8_t g_wnaf[kWnafMaxLen];
  ORV_LC_ASSERT(wnaf_len <= sizeof(g_wnaf));
  int8_t wnaf_stack[kWnafStackPoints][kWnafMaxLen];
  EC_JACOBIAN_POINT precomp_stack[kWnafStackPoints][8];
  int8_t(*wnaf)[kWnafMaxLen] = wnaf_stack;
  EC_JACOBIAN_POINT(*precomp)[8] = precomp_stack;
  int8_t(*wnaf_heap)[kWnafMaxLen] = nullptr;
  EC_JACOBIAN_POINT(*precomp_heap)[8] = nullptr;
  if (num > kWnafStackPoints) {
    wnaf_heap = static_cast<int8_t(*)[kWnafMaxLen]>(mem_alloc_array_zeroed(num, kWnafMaxLen));
    precomp_heap = static_cast<EC_JACOBIAN_POINT(*)[8]>(
        mem_alloc_array_zeroed(num, 8 * sizeof(EC_JACOBIAN_POINT)));
    // Either allocation may have succeeded alone, so both pointers are released; r stays
    // unwritten.
    if (wnaf_heap == nullptr || precomp_heap == nullptr) {
      mem_free(wnaf_heap);
      mem_free(precomp_heap);
      return 0;
    }
    wnaf = wnaf_heap;
    precomp = precomp_heap;
  }
  EC_JACOBIAN_POINT g_precomp[8];
  if (g_scalar != nullptr) {
    ec_compute_wNAF(g_wnaf, g_scalar, bits, 4);
    wnaf_odd_multiples(group, g_precomp, &group->generator.raw);
  }
  for (size_t i = 0; i < num; i++) {
    ec_compute_wNAF(wnaf[i], &scalars[i], bits, 4);
    wnaf_odd_multiples(group, precomp[i], &points[i]);
  }
  EC_JACOBIAN_POINT acc;
  bool acc_is_infinity = true;
  for (size_t k = wnaf_len; k-- > 0;) {
    if (g_scalar != nullptr) wnaf_add_digit(group, &acc, &acc_is_infinity, g_precomp, g_wnaf[k]);
    for (size_t i = 0; i < num; i++) {
      wnaf_add_digit(group, &acc, &acc_is_infinity, precomp[i], wnaf[i][k]);
    }
    // No doubling follows digit 0, whose weight is 1; a digit 1 at k = 4 is doubled four times and
    // counts as 16p.
    if (k != 0 && !acc_is_infinity) ec_mont_dbl(group, &acc, &acc);
  }
  // Without a single nonzero digit acc was never written, so infinity is stored explicitly.
  if (acc_is_infinity) ec_jacobian_set_infinity(&acc);
  ec_jacobian_copy(r, &acc);
  mem_free(wnaf_heap);
  mem_free(precomp_heap);
  return 1;
}
