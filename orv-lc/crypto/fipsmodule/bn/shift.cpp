// Shifts, bit setting, truncation and the constant-time trailing-zero count.
#include <cstring>

#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

// The width limit is tested in 64-bit arithmetic, before any growth, so a huge n cannot overflow
// the word count. A shift by 70 splits into nw = 1 whole word and lb = 6 bits.
int bn_shift_left(BN_VALUE* r, const BN_VALUE* a, int n) {
  if (n < 0) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  int nw = n / BN_BITS2;
  int lb = n % BN_BITS2;
  int aw = a->width;
  r->neg = a->neg;
  uint64_t want = static_cast<uint64_t>(aw) + static_cast<uint64_t>(nw) + 1;
  if (want > static_cast<uint64_t>(BN_MAX_WORDS)) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!bn_grow_words(r, static_cast<size_t>(want))) return 0;
  BN_ULONG* t = r->d;
  const BN_ULONG* f = a->d;  // same array as t when r == a; handled by the top-down order
  // The extra top word must start at zero because the bit loop ORs the first spill into it. Every
  // lower word is assigned before the next step ORs into it.
  t[aw + nw] = 0;
  // Whole-word shifts need their own path, since rb would be 64 and a shift by the full word size
  // is undefined.
  if (lb == 0) {
    for (int i = aw - 1; i >= 0; i--) t[nw + i] = f[i];
  } else {
    int rb = BN_BITS2 - lb;
    for (int i = aw - 1; i >= 0; i--) {
      BN_ULONG l = f[i];
      t[nw + i + 1] |= l >> rb;
      t[nw + i] = l << lb;
    }
  }
  if (nw != 0) std::memset(t, 0, sizeof(BN_ULONG) * static_cast<size_t>(nw));
  r->width = aw + nw + 1;
  bn_trim_width(r);
  return 1;
}

// No trim is needed for a trimmed input: the width grows only when the top bit carries out, and
// the new word is then 1.
int bn_shift_left_one(BN_VALUE* r, const BN_VALUE* a) {
  if (r != a) {
    r->neg = a->neg;
  }
  int aw = a->width;
  if (!bn_grow_words(r, static_cast<size_t>(aw) + 1)) return 0;
  BN_ULONG* rp = r->d;
  const BN_ULONG* ap = a->d;
  BN_ULONG c = 0;
  for (int i = 0; i < aw; i++) {
    BN_ULONG t = ap[i];
    rp[i] = (t << 1) | c;
    c = t >> 63;
  }
  r->width = aw;
  if (c) {
    rp[aw] = 1;
    r->width++;
  }
  return 1;
}

// Works upwards, reading at or above the word it writes, so r may equal a. With len = 3 and n =
// 70, r[0] joins a[1] >> 6 with a[2] << 58, r[1] is a[2] >> 6 and r[2] is 0.
void bn_words_shift_right(BN_ULONG* r, const BN_ULONG* a, unsigned n, size_t len) {
  size_t s = n / BN_BITS2;
  unsigned b = n % BN_BITS2;
  // Also catches len = 0, which keeps len - s - 1 below from wrapping.
  if (s >= len) {
    for (size_t i = 0; i < len; i++) r[i] = 0;
    return;
  }
  for (size_t i = 0; i + s + 1 < len; i++) {
    r[i] = b == 0 ? a[i + s] : (a[i + s] >> b) | (a[i + s + 1] << (BN_BITS2 - b));
  }
  r[len - s - 1] = a[len - 1] >> b;
  for (size_t i = len - s; i < len; i++) r[i] = 0;
}

void bn_words_shift_right_one(BN_ULONG* r, const BN_ULONG* a, size_t len) {
  if (len == 0) return;
  for (size_t i = 0; i + 1 < len; i++) r[i] = (a[i] >> 1) | (a[i + 1] << 63);
  r[len - 1] = a[len - 1] >> 1;
}

// Shifts the magnitude and copies the sign, so -5 shifted by 1 gives -2, rounding towards zero.
int bn_shift_right(BN_VALUE* r, const BN_VALUE* a, int n) {
  if (n < 0) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!bn_grow_words(r, static_cast<size_t>(a->width))) return 0;
  bn_words_shift_right(r->d, a->d, static_cast<unsigned>(n), static_cast<size_t>(a->width));
  r->neg = a->neg;
  r->width = a->width;
  bn_trim_width(r);
  return 1;
}

int bn_shift_right_one(BN_VALUE* r, const BN_VALUE* a) {
  if (!bn_grow_words(r, static_cast<size_t>(a->width))) return 0;
  bn_words_shift_right_one(r->d, a->d, static_cast<size_t>(a->width));
  r->neg = a->neg;
  r->width = a->width;
  bn_trim_width(r);
  return 1;
}

// The steps and memory accesses depend on the width, not on n. Width 2 runs shifts 1 to 128, so
// only the low eight bits of n count. The result is left untrimmed, as its width would otherwise
// reveal its size.
int bn_shift_right_secret(BN_VALUE* r, const BN_VALUE* a, unsigned n, BN_CTX* ctx) {
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  size_t width = static_cast<size_t>(a->width);
  if (tmp == nullptr || bn_copy_value(r, a) == nullptr || !bn_grow_words(tmp, width)) goto end;
  // Shift by every power of two up to the bit width and keep each step only where the
  // matching bit of n is set.
  for (unsigned i = 0; (static_cast<uint64_t>(width) * BN_BITS2 >> i) != 0; i++) {
    BN_ULONG bit = (n >> i) & 1;
    BN_ULONG mask = 0 - bit;
    bn_words_shift_right(tmp->d, r->d, 1u << i, width);
    bn_words_select(r->d, mask, tmp->d, r->d, width);
  }
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

int bn_set_bit_grow(BN_VALUE* bn, int n) {
  if (n < 0) return 0;
  int i = n / BN_BITS2;
  int j = n % BN_BITS2;
  if (bn->width <= i) {
    if (!bn_grow_words(bn, static_cast<size_t>(i) + 1)) return 0;
    // Newly exposed words may hold stale data, so they are cleared before the width covers them.
    for (int k = bn->width; k < i + 1; k++) bn->d[k] = 0;
    bn->width = i + 1;
  }
  bn->d[i] |= static_cast<BN_ULONG>(1) << j;
  return 1;
}

// Reduces the magnitude modulo 2^n; n = 70 keeps word 0 and the low 6 bits of word 1.
int bn_truncate_bits(BN_VALUE* bn, int n) {
  if (n < 0) return 0;
  int w = n / BN_BITS2;
  int b = n % BN_BITS2;
  if (w >= bn->width) return 1;
  if (b == 0) {
    bn->width = w;
  } else {
    bn->width = w + 1;
    bn->d[w] &= ~(~static_cast<BN_ULONG>(0) << b);
  }
  bn_trim_width(bn);
  return 1;
}

namespace {
// Trailing zeros of one word without branches; 64 for zero.
unsigned word_trailing_zeros(BN_ULONG x) {
  // Isolate the lowest set bit, then locate it by halving masks.
  BN_ULONG is_zero = ct_is_zero_mask(x);
  BN_ULONG low = x & (0 - x);
  static const struct {
    unsigned bits;
    BN_ULONG low_half_mask;
  } kSteps[] = {{32, 0x00000000ffffffffULL}, {16, 0x0000ffff0000ffffULL},
                {8, 0x00ff00ff00ff00ffULL},  {4, 0x0f0f0f0f0f0f0f0fULL},
                {2, 0x3333333333333333ULL},  {1, 0x5555555555555555ULL}};
  unsigned bits = 0;
  // An empty low half means the bit lies in the upper half, so the step's size is added. For x =
  // 40, low is 8 and only steps 2 and 1 add, giving 3. Zero would total 63, hence the final
  // select.
  for (const auto& step : kSteps) {
    bits += step.bits & static_cast<unsigned>(ct_is_zero_mask(low & step.low_half_mask));
  }
  return static_cast<unsigned>(ct_select(is_zero, 64, bits));
}
}  // namespace

// Scans every word and lets a mask admit only the first nonzero one: words {0, 8} give 64 + 3 =
// 67. A zero value returns 0.
int bn_trailing_zero_bits(const BN_VALUE* bn) {
  BN_ULONG ret = 0;
  BN_ULONG seen_nonzero = 0;
  for (int i = 0; i < bn->width; i++) {
    BN_ULONG nonzero = ~ct_is_zero_mask(bn->d[i]);
    BN_ULONG first = nonzero & ~seen_nonzero;
    ret |= first & (static_cast<BN_ULONG>(i) * BN_BITS2 + word_trailing_zeros(bn->d[i]));
    seen_nonzero |= nonzero;
  }
  return static_cast<int>(ret);
}

}  // namespace orv_lc
