// The big-number record: life cycle, sizing, copies, predicates, comparisons and the
// constant-time word-array helpers the arithmetic builds on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

// Keeps the storage, width and sign of a big number, whose magnitude is `width` 64-bit words at
// `d`, least significant first, out of `dmax` available. Setters and copies go through
// bn_grow_words before they write words, width or sign, so a failed growth leaves the old value
// intact. The flags say whether the record and its words are owned, and both release and growth
// consult them. Leading zero words are allowed, so predicates and comparisons either look across
// the whole width or trim it first. Many of them OR words together instead of stopping early,
// which keeps their timing independent of the values.
void bn_push_error(int reason, const char* file, int line) {
  err_push_error(err_lib::kBn, reason, file, static_cast<unsigned>(line));
}

[[noreturn]] __attribute__((nothrow)) void bn_assert_fail(const char* expr, const char* file,
                                                          int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
  std::abort();
}

BN_VALUE* bn_allocate() {
  auto* bn = static_cast<BN_VALUE*>(mem_alloc(sizeof(BN_VALUE)));
  if (bn == nullptr) return nullptr;
  std::memset(bn, 0, sizeof(BN_VALUE));
  bn->flags = BN_HEAP_RECORD;
  return bn;
}

// Leaves the flags zero, so a later bn_release frees the words but not the record itself.
void bn_init_in_place(BN_VALUE* bn) { std::memset(bn, 0, sizeof(BN_VALUE)); }

void bn_release(BN_VALUE* bn) {
  if (bn == nullptr) return;
  // Borrowed words belong to whoever supplied them. The flags are needed again just below, so the
  // words go before the record.
  if ((bn->flags & BN_BORROWED_WORDS) == 0) mem_free(bn->d);
  if (bn->flags & BN_HEAP_RECORD) {
    mem_free(bn);
  } else {
    bn->d = nullptr;
  }
}

void bn_release_wrapper(void* bn) { bn_release(static_cast<BN_VALUE*>(bn)); }

// Makes room for n words without changing width. A request within dmax succeeds at once, even on
// borrowed words; a larger one moves the value to a new array, so pointers taken from bn->d
// earlier become invalid.
int bn_grow_words(BN_VALUE* bn, size_t n) {
  if (n <= static_cast<size_t>(bn->dmax)) return 1;
  if (n > static_cast<size_t>(BN_MAX_WORDS)) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (bn->flags & BN_BORROWED_WORDS) {
    BN_PUT_ERROR(BN_R_EXPAND_ON_STATIC_BIGNUM_DATA);
    return 0;
  }
  auto* a = static_cast<BN_ULONG*>(mem_alloc_array_zeroed(n, sizeof(BN_ULONG)));
  if (a == nullptr) return 0;
  if (bn->width > 0) std::memcpy(a, bn->d, sizeof(BN_ULONG) * bn->width);
  mem_free(bn->d);
  bn->d = a;
  bn->dmax = static_cast<int32_t>(n);
  return 1;
}

int bn_grow_bits(BN_VALUE* bn, uint64_t bits) {
  // The bound keeps (bits + 63) from wrapping; the word count is checked in 64 bits before it is
  // narrowed anywhere.
  if (bits > UINT64_MAX - 63) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  // Rounds up to whole words: 64 bits give 127 / 64 = 1, and 65 bits give 128 / 64 = 2.
  uint64_t words = (bits + 63) / 64;
  if (words > static_cast<uint64_t>(BN_MAX_WORDS)) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  return bn_grow_words(bn, static_cast<size_t>(words));
}

// Changes the width but never the magnitude: shrinking is refused when a dropped word is non-zero.
int bn_resize_width(BN_VALUE* bn, size_t n) {
  if (n <= static_cast<size_t>(bn->width)) {
    if (!bn_fits_in_words(bn, n)) {
      BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    bn->width = static_cast<int32_t>(n);
    if (n == 0) bn->neg = 0;
    return 1;
  }
  if (!bn_grow_words(bn, n)) return 0;
  // Trimming and zeroing only lower width, so the words above it can hold leftovers that must be
  // cleared before they count.
  std::memset(bn->d + bn->width, 0, sizeof(BN_ULONG) * (n - bn->width));
  bn->width = static_cast<int32_t>(n);
  return 1;
}

int bn_minimal_width(const BN_VALUE* bn) {
  int w = bn->width;
  while (w > 0 && bn->d[w - 1] == 0) w--;
  return w;
}

void bn_trim_width(BN_VALUE* bn) {
  bn->width = bn_minimal_width(bn);
  if (bn->width == 0) bn->neg = 0;
}

void bn_set_zero(BN_VALUE* bn) {
  bn->width = 0;
  bn->neg = 0;
}

int bn_set_u64(BN_VALUE* bn, uint64_t v) {
  if (v == 0) {
    bn_set_zero(bn);
    return 1;
  }
  if (!bn_grow_words(bn, 1)) return 0;
  bn->neg = 0;
  bn->d[0] = v;
  bn->width = 1;
  return 1;
}

int bn_set_one(BN_VALUE* bn) { return bn_set_u64(bn, 1); }

int bn_set_words_value(BN_VALUE* bn, const BN_ULONG* words, size_t n) {
  if (!bn_grow_words(bn, n)) return 0;
  // memmove lets the source overlap the record's own words.
  if (n != 0) std::memmove(bn->d, words, sizeof(BN_ULONG) * n);
  bn->width = static_cast<int32_t>(n);
  bn->neg = 0;
  return 1;
}

BN_VALUE* bn_copy_value(BN_VALUE* dst, const BN_VALUE* src) {
  if (dst == src) return dst;
  if (!bn_grow_words(dst, src->width)) return nullptr;
  if (src->width != 0) std::memcpy(dst->d, src->d, sizeof(BN_ULONG) * src->width);
  dst->width = src->width;
  dst->neg = src->neg;
  return dst;
}

BN_VALUE* bn_duplicate(const BN_VALUE* src) {
  if (src == nullptr) return nullptr;
  BN_VALUE* copy = bn_allocate();
  if (copy == nullptr) return nullptr;
  if (bn_copy_value(copy, src) == nullptr) {
    bn_release(copy);
    return nullptr;
  }
  return copy;
}

// Zero stays unsigned because BN_cmp looks at neg first and would rank a negative zero below a
// plain one.
void bn_set_sign(BN_VALUE* bn, int negative) {
  bn->neg = (negative != 0 && !ORV_LC_SYMBOL(BN_is_zero)(bn)) ? 1 : 0;
}

// Fills exactly n words, with zeros above the value. A wider record still passes if its extra
// words are zero: width 4 with d[2] and d[3] zero fits n = 2.
int bn_copy_to_words(BN_ULONG* out, size_t n, const BN_VALUE* bn) {
  if (bn->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  size_t width = static_cast<size_t>(bn->width);
  if (width > n) {
    if (!bn_fits_in_words(bn, n)) {
      BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
      return 0;
    }
    width = n;
  }
  if (width != 0) std::memcpy(out, bn->d, sizeof(BN_ULONG) * width);
  if (n > width) std::memset(out + width, 0, sizeof(BN_ULONG) * (n - width));
  return 1;
}

namespace {
const BN_ULONG kOneWord = 1;
BN_VALUE g_one;
OnceFlag g_one_once = ORV_LC_ONCE_INIT;
void init_constant_one() {
  g_one.d = const_cast<BN_ULONG*>(&kOneWord);
  g_one.width = 1;
  g_one.dmax = 1;
  g_one.neg = 0;
  // Marks kOneWord as not owned, so bn_release would leave it alone and growth past one word is
  // refused.
  g_one.flags = BN_BORROWED_WORDS;
}
}  // namespace

const BN_VALUE* bn_constant_one() {
  run_once(&g_one_once, init_constant_one);
  return &g_one;
}

// ---- predicates ------------------------------------------------------------------------------

int BN_is_negative(const BN_VALUE* bn) { return bn->neg != 0; }

// No branch on the low bit: callers read the parity of secret values and declassify it after.
int BN_is_odd(const BN_VALUE* bn) {
  const BN_ULONG low = bn->width > 0 ? bn->d[0] : 0;
  return static_cast<int>(low & 1);
}

// Compares the magnitude only; bn_is_one and bn_is_u64 add the sign test. Higher words must be
// zero, so {7, 0} equals 7 and {7, 1} does not.
int bn_equals_u64(const BN_VALUE* bn, uint64_t w) {
  if (bn->width == 0) return w == 0;
  BN_ULONG acc = bn->d[0] ^ w;
  for (int i = 1; i < bn->width; i++) acc |= bn->d[i];
  return acc == 0;
}

int bn_is_one(const BN_VALUE* bn) { return bn->neg == 0 && bn_equals_u64(bn, 1); }

int bn_is_u64(const BN_VALUE* bn, uint64_t w) {
  return bn_equals_u64(bn, w) && (w == 0 || bn->neg == 0);
}

int bn_is_power_of_two(const BN_VALUE* bn) {
  int width = bn_minimal_width(bn);
  if (width == 0 || bn->neg) return 0;
  for (int i = 0; i < width - 1; i++) {
    if (bn->d[i] != 0) return 0;
  }
  BN_ULONG top = bn->d[width - 1];
  // Clearing the lowest set bit leaves zero only if it was the sole one: 8 & 7 = 0, but 12 & 11 =
  // 8.
  return (top & (top - 1)) == 0;
}

int BN_is_bit_set(const BN_VALUE* bn, int i) {
  if (i < 0) return 0;
  return bn_words_test_bit(bn->d, static_cast<size_t>(bn->width), i);
}

int bn_words_test_bit(const BN_ULONG* words, size_t n, int i) {
  size_t word = static_cast<size_t>(i) / BN_BITS2;
  if (word >= n) return 0;
  return static_cast<int>((words[word] >> (i % BN_BITS2)) & 1);
}

// For l = 80, bits starts at 1 and shifts 32, 16 and 8 find nothing. Shift 4 leaves 5 and makes
// bits 5, shift 2 leaves 1 and makes it 7, and shift 1 adds nothing, so the result is 7.
unsigned bn_word_bit_length(BN_ULONG l) {
  unsigned bits = (l != 0);
  // Successive halving: each step tests whether the upper part is non-zero (x < 2^63, so 0 - x
  // has its top bit set exactly when x != 0) and keeps it.
  for (unsigned shift : {32u, 16u, 8u, 4u, 2u, 1u}) {
    BN_ULONG x = l >> shift;
    BN_ULONG mask = ct_msb_mask(0 - x);
    bits += shift & static_cast<unsigned>(mask);
    l ^= (x ^ l) & mask;
  }
  return bits;
}

// Each non-zero word overwrites the result, so the highest one wins: {9, 1, 0} gives 4, then 64 +
// 1 = 65, and the zero word keeps 65. BN_num_bits trims first, so its time depends on the leading
// zero words.
unsigned bn_num_bits_consttime(const BN_VALUE* bn) {
  BN_ULONG bits = 0;
  for (int i = 0; i < bn->width; i++) {
    BN_ULONG nonzero = ~ct_is_zero_mask(bn->d[i]);
    bits = ct_select(nonzero, static_cast<BN_ULONG>(i) * BN_BITS2 + bn_word_bit_length(bn->d[i]),
                     bits);
  }
  return static_cast<unsigned>(bits);
}

unsigned BN_num_bytes(const BN_VALUE* bn) { return (ORV_LC_SYMBOL(BN_num_bits)(bn) + 7) / 8; }

// ---- comparisons -----------------------------------------------------------------------------

int bn_compare_words_consttime(const BN_ULONG* a, size_t na, const BN_ULONG* b, size_t nb) {
  size_t common = na < nb ? na : nb;
  BN_ULONG ret = 0;  // 0, 1 or all ones (-1), kept as a word
  for (size_t i = 0; i < common; i++) {
    BN_ULONG eq = ct_eq_mask(a[i], b[i]);
    BN_ULONG lt = ct_lt_mask(a[i], b[i]);
    ret = ct_select(eq, ret, ct_select(lt, static_cast<BN_ULONG>(-1), 1));
  }
  if (na < nb) {
    BN_ULONG acc = 0;
    for (size_t i = na; i < nb; i++) acc |= b[i];
    // A non-zero word above the common part makes b larger, whatever the lower words said.
    ret = ct_select(ct_is_zero_mask(acc), ret, static_cast<BN_ULONG>(-1));
  } else if (na > nb) {
    BN_ULONG acc = 0;
    for (size_t i = nb; i < na; i++) acc |= a[i];
    ret = ct_select(ct_is_zero_mask(acc), ret, 1);
  }
  return static_cast<int>(static_cast<int64_t>(ret));
}

int bn_cmp_u64(const BN_VALUE* a, uint64_t w) {
  BN_ULONG word = w;
  BN_VALUE b;
  b.d = &word;
  // Gives zero an empty record. The record only points at a local, so it must not outlive this
  // call.
  b.width = w != 0;
  b.dmax = 1;
  b.neg = 0;
  b.flags = BN_BORROWED_WORDS;
  return ORV_LC_SYMBOL(BN_cmp)(a, &b);
}

int bn_equal_consttime(const BN_VALUE* a, const BN_VALUE* b) {
  size_t na = a->width, nb = b->width;
  size_t common = na < nb ? na : nb;
  BN_ULONG acc = 0;
  for (size_t i = 0; i < common; i++) acc |= a->d[i] ^ b->d[i];
  for (size_t i = common; i < na; i++) acc |= a->d[i];
  for (size_t i = common; i < nb; i++) acc |= b->d[i];
  acc |= static_cast<BN_ULONG>(a->neg ^ b->neg);
  return static_cast<int>(ct_is_zero_mask(acc) & 1);
}

int bn_words_less_than(const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  return bn_compare_words_consttime(a, n, b, n) < 0;
}

void bn_words_select(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  for (size_t i = 0; i < n; i++) r[i] = ct_select(mask, a[i], b[i]);
}

// Adds whatever the mask says and then keeps either the sum or the old a, so the work done does
// not reveal the choice. The mask must be zero or all ones; with zero, the returned carry is zero
// too.
BN_ULONG bn_words_cond_add(BN_ULONG* a, BN_ULONG mask, const BN_ULONG* b, BN_ULONG* tmp, size_t n) {
  BN_ULONG c = bn_words_add(tmp, a, b, n);
  bn_words_select(a, mask, tmp, a, n);
  return mask & c;
}

// When w is at or above width, the loop does not run and the value fits.
int bn_fits_in_words(const BN_VALUE* bn, size_t w) {
  BN_ULONG acc = 0;
  for (size_t i = w; i < static_cast<size_t>(bn->width); i++) acc |= bn->d[i];
  return acc == 0;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" {

// Points the record at the caller's array, which must outlive that use. Any owned words are freed
// first, and dmax equals num, so the record cannot grow beyond the array.
void ORV_LC_SYMBOL(bn_set_static_words)(BN_VALUE* bn, const uint64_t* words, size_t num) {
  BN_ASSERT(num <= static_cast<size_t>(BN_MAX_WORDS));
  if ((bn->flags & BN_BORROWED_WORDS) == 0) mem_free(bn->d);
  bn->d = const_cast<uint64_t*>(words);
  bn->width = static_cast<int32_t>(num);
  bn->dmax = static_cast<int32_t>(num);
  bn->neg = 0;
  bn->flags |= BN_BORROWED_WORDS;
}

int ORV_LC_SYMBOL(BN_is_zero)(const BN_VALUE* bn) {
  BN_ULONG acc = 0;
  for (int i = 0; i < bn->width; i++) acc |= bn->d[i];
  return acc == 0;
}

unsigned ORV_LC_SYMBOL(BN_num_bits)(const BN_VALUE* bn) {
  int width = bn_minimal_width(bn);
  if (width == 0) return 0;
  return static_cast<unsigned>(width - 1) * BN_BITS2 + bn_word_bit_length(bn->d[width - 1]);
}

int ORV_LC_SYMBOL(BN_ucmp)(const BN_VALUE* a, const BN_VALUE* b) {
  return bn_compare_words_consttime(a->d, static_cast<size_t>(a->width), b->d,
                                    static_cast<size_t>(b->width));
}

// A null pointer ranks above any number, and two nulls are equal. For two negatives the magnitude
// order is reversed: -5 against -3 gives 1, then -1.
int ORV_LC_SYMBOL(BN_cmp)(const BN_VALUE* a, const BN_VALUE* b) {
  if (a == nullptr || b == nullptr) {
    if (a != nullptr) return -1;
    if (b != nullptr) return 1;
    return 0;
  }
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  int ret = ORV_LC_SYMBOL(BN_ucmp)(a, b);
  return a->neg ? -ret : ret;
}

}  // extern "C"
