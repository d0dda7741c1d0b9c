// Word-array addition and subtraction, and signed and unsigned sums of numbers.
#include <cstring>

#include <immintrin.h>

#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

using u128 = unsigned __int128;

namespace {

// r = a op b over n words with the carry (or borrow) chained through `step`, four words a round.
template <class Step>
inline BN_ULONG words_chain(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n,
                            Step step) {
  unsigned char c = 0;
  size_t i = 0;
  // With n = 6, one round handles words 0 to 3 and the tail loop words 4 and 5, with c linking
  // them. All four results are computed before any is stored, so r may be the same array as a or
  // b.
  for (; i + 4 <= n; i += 4) {
    unsigned long long t0, t1, t2, t3;
    c = step(c, a[i], b[i], &t0);
    c = step(c, a[i + 1], b[i + 1], &t1);
    c = step(c, a[i + 2], b[i + 2], &t2);
    c = step(c, a[i + 3], b[i + 3], &t3);
    r[i] = t0;
    r[i + 1] = t1;
    r[i + 2] = t2;
    r[i + 3] = t3;
  }
  for (; i < n; i++) {
    unsigned long long t;
    c = step(c, a[i], b[i], &t);
    r[i] = t;
  }
  return c;
}

}  // namespace

BN_ULONG bn_words_add(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  return words_chain(r, a, b, n,
                     [](unsigned char c, BN_ULONG x, BN_ULONG y, unsigned long long* out) {
                       return _addcarry_u64(c, x, y, out);
                     });
}

BN_ULONG bn_words_sub(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n) {
  return words_chain(r, a, b, n,
                     [](unsigned char c, BN_ULONG x, BN_ULONG y, unsigned long long* out) {
                       return _subborrow_u64(c, x, y, out);
                     });
}

// Here cl is the number of words both operands have and dl the length of a minus that of b, so r
// receives cl + |dl| words. The return value is 1 when a < b.
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl) {
  BN_ASSERT(cl >= 0);
  BN_ULONG borrow = bn_words_sub(r, a, b, static_cast<size_t>(cl));
  if (dl == 0) return borrow;
  r += cl;
  a += cl;
  b += cl;
  if (dl < 0) {
    // b is longer: r = 0 - b - borrow
    for (int i = 0; i < -dl; i++) {
      unsigned long long t;
      borrow = _subborrow_u64(static_cast<unsigned char>(borrow), 0, b[i], &t);
      r[i] = t;
    }
  } else {
    for (int i = 0; i < dl; i++) {
      unsigned long long t;
      borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a[i], 0, &t);
      r[i] = t;
    }
  }
  BN_ASSERT(borrow <= 1);
  return borrow;
}

// ---- numbers ---------------------------------------------------------------------------------

int bn_add_magnitudes(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  if (a->width < b->width) {
    const BN_VALUE* t = a;
    a = b;
    b = t;
  }
  // Both widths are saved before r is touched, because r may be a or b and its width changes
  // below.
  int max = a->width, min = b->width;
  if (!bn_grow_words(r, static_cast<size_t>(max) + 1)) return 0;
  r->width = max + 1;
  BN_ULONG carry = bn_words_add(r->d, a->d, b->d, static_cast<size_t>(min));
  for (int i = min; i < max; i++) {
    BN_ULONG t = a->d[i] + carry;
    // The sum wraps only when the word is all ones and carry is 1; t is then 0, which is below
    // carry.
    carry = t < carry;
    r->d[i] = t;
  }
  // The top word is stored even when it is 0, so the resulting width depends on the operand widths
  // alone. Callers wanting a minimal width use the trim variant.
  r->d[max] = carry;
  return 1;
}

int bn_add_magnitudes_trim(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  if (!bn_add_magnitudes(r, a, b)) return 0;
  bn_trim_width(r);
  return 1;
}

int bn_sub_magnitudes(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  int b_width = b->width;
  if (b_width > a->width) {
    // A wider b is still accepted if its value fits in a's words; the subtraction then ignores the
    // excess words.
    if (!bn_fits_in_words(b, static_cast<size_t>(a->width))) {
      BN_PUT_ERROR(BN_R_ARG2_LT_ARG3);
      return 0;
    }
    b_width = a->width;
  }
  int max = a->width;
  // Compute into a stack copy of the words first when r aliases nothing we still need: the
  // subtraction reads each word before writing it, so aliasing is fine.
  if (!bn_grow_words(r, static_cast<size_t>(max))) return 0;
  BN_ULONG borrow = bn_words_sub(r->d, a->d, b->d, static_cast<size_t>(b_width));
  for (int i = b_width; i < max; i++) {
    BN_ULONG t = a->d[i];
    r->d[i] = t - borrow;
    // Compares the word before subtraction: only 0 minus a borrow of 1 borrows again.
    borrow = t < borrow;
  }
  // A borrow left here means |a| < |b|. The words of r are already overwritten by then, while its
  // width and sign are unchanged.
  if (borrow) {
    BN_PUT_ERROR(BN_R_ARG2_LT_ARG3);
    return 0;
  }
  r->width = max;
  r->neg = 0;
  return 1;
}

int bn_sub_magnitudes_trim(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  if (!bn_sub_magnitudes(r, a, b)) return 0;
  bn_trim_width(r);
  return 1;
}

int bn_add_signed(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  if (a->neg == b->neg) {
    // Read before the addition, since r may alias a. A zero result never keeps a negative sign.
    int neg = a->neg;
    if (!bn_add_magnitudes_trim(r, a, b)) return 0;
    r->neg = r->width != 0 ? neg : 0;
    return 1;
  }
  // Different signs: |non-negative| - |negative|.
  const BN_VALUE* pos = a->neg ? b : a;
  const BN_VALUE* negv = a->neg ? a : b;
  // The smaller magnitude is taken from the larger, whose sign wins: for 5 + (-8), 8 - 5 leaves 3
  // and neg becomes 1.
  if (ORV_LC_SYMBOL(BN_ucmp)(pos, negv) < 0) {
    if (!bn_sub_magnitudes_trim(r, negv, pos)) return 0;
    r->neg = r->width != 0;
  } else {
    if (!bn_sub_magnitudes_trim(r, pos, negv)) return 0;
    r->neg = 0;
  }
  return 1;
}

int bn_sub_signed(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  if (a->neg != b->neg) {
    // a - b with different signs is |a| + |b| carrying a's sign.
    int neg = a->neg;
    if (!bn_add_magnitudes_trim(r, a, b)) return 0;
    r->neg = r->width != 0 ? neg : 0;
    return 1;
  }
  // The sign and the comparison are both taken before r is written, as r may be an operand. For -3
  // - (-5), cmp < 0 but a_less is 0, so the result is 5 - 3 = +2.
  int a_neg = a->neg;
  int cmp = ORV_LC_SYMBOL(BN_ucmp)(a, b);
  // For equal signs, a < b exactly when (|a| < |b|) XOR (both negative).
  int a_less = a_neg ? (cmp > 0) : (cmp < 0);
  if (cmp < 0) {
    if (!bn_sub_magnitudes_trim(r, b, a)) return 0;
  } else {
    if (!bn_sub_magnitudes_trim(r, a, b)) return 0;
  }
  r->neg = (r->width != 0) ? a_less : 0;
  return 1;
}

int bn_add_u64(BN_VALUE* bn, uint64_t w) {
  if (w == 0) return 1;
  if (ORV_LC_SYMBOL(BN_is_zero)(bn)) return bn_set_u64(bn, w);
  if (bn->neg) {
    // Works on the magnitude and then flips the sign: -5 + 3 gives 5 - 3 = 2, flipped to -2, while
    // -3 + 5 gives 3 - 5 = -2, flipped to 2. Zero is not flipped.
    bn->neg = 0;
    int ok = bn_sub_u64(bn, w);
    if (!ORV_LC_SYMBOL(BN_is_zero)(bn)) bn->neg = !bn->neg;
    return ok;
  }
  int i = 0;
  for (; w != 0 && i < bn->width; i++) {
    BN_ULONG l = bn->d[i] + w;
    // From here w is the carry, 0 or 1, so the loop stops at the first word that does not wrap.
    w = l < w;
    bn->d[i] = l;
  }
  if (w != 0 && i == bn->width) {
    if (!bn_grow_words(bn, static_cast<size_t>(bn->width) + 1)) return 0;
    bn->width++;
    bn->d[i] = w;
  }
  return 1;
}

int bn_sub_u64(BN_VALUE* bn, uint64_t w) {
  if (w == 0) return 1;
  if (ORV_LC_SYMBOL(BN_is_zero)(bn)) {
    if (!bn_set_u64(bn, w)) return 0;
    bn->neg = 1;
    return 1;
  }
  if (bn->neg) {
    // For a negative number, -5 - 3 is -(5 + 3), so the magnitude grows and the sign is restored
    // even if the addition fails.
    bn->neg = 0;
    int ok = bn_add_u64(bn, w);
    bn->neg = 1;
    return ok;
  }
  // Trimming makes the width test below reliable: only a one-word number can be smaller than w.
  bn_trim_width(bn);
  if (bn->width == 1 && bn->d[0] < w) {
    bn->d[0] = w - bn->d[0];
    bn->neg = 1;
    return 1;
  }
  int i = 0;
  // The loop needs no bound because the value is at least w here, so some higher word can absorb
  // the borrow. Words {0, 1} minus 1 become {2^64 - 1, 0}, and the width then drops to 1.
  for (;;) {
    if (bn->d[i] >= w) {
      bn->d[i] -= w;
      break;
    }
    bn->d[i] -= w;
    i++;
    w = 1;
  }
  if (bn->d[i] == 0 && i == bn->width - 1) bn->width--;
  if (bn->width == 0) bn->neg = 0;
  return 1;
}

int bn_mul_u64(BN_VALUE* bn, uint64_t w) {
  if (bn->width == 0) return 1;
  if (w == 0) {
    bn_set_zero(bn);
    return 1;
  }
  // Multiplies in place; a nonzero carry becomes a new top word, and the sign is left alone.
  BN_ULONG carry = bn_words_mul_word(bn->d, bn->d, static_cast<size_t>(bn->width), w);
  if (carry != 0) {
    if (!bn_grow_words(bn, static_cast<size_t>(bn->width) + 1)) return 0;
    bn->d[bn->width++] = carry;
  }
  return 1;
}

int bn_abs_diff_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  int cl = a->width < b->width ? a->width : b->width;
  // For widths 2 and 3, cl = 2, dl = -1 and r_len = 3. Swapping the operands in the second
  // subtraction only negates dl.
  int dl = a->width - b->width;
  int r_len = a->width < b->width ? b->width : a->width;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  int ok = tmp != nullptr && bn_grow_words(r, static_cast<size_t>(r_len)) &&
           bn_grow_words(tmp, static_cast<size_t>(r_len));
  if (ok) {
    // This difference goes to tmp because r may alias a or b, which the next subtraction still
    // reads. Both differences are always computed, so the work does not reveal which operand is
    // larger.
    BN_ULONG borrow = bn_sub_part_words(tmp->d, a->d, b->d, cl, dl);
    bn_sub_part_words(r->d, b->d, a->d, cl, -dl);
    // a - b borrowed exactly when a < b; then b - a (already in r) is the answer.
    bn_words_select(r->d, 0 - borrow, r->d, tmp->d, static_cast<size_t>(r_len));
    // The width stays at the longer operand's and is not trimmed, since trimming would make it
    // depend on the value.
    r->width = r_len;
  }
  // The frame opened above is closed on failure as well as on success.
  BN_STACK_pop(ctx);
  return ok;
}

}  // namespace orv_lc
