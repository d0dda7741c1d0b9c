// Division: schoolbook long division for public values, and the constant-time reductions
// (bit-by-bit division, conditional subtraction, modular add/sub/shift of reduced values).
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

using u128 = unsigned __int128;

int bn_divide(BN_VALUE* quotient, BN_VALUE* remainder, const BN_VALUE* numerator,
              const BN_VALUE* divisor, BN_CTX* ctx) {
  if (ORV_LC_SYMBOL(BN_is_zero)(divisor)) {
    BN_PUT_ERROR(BN_R_DIV_BY_ZERO);
    return 0;
  }
  int ok = 0;
  int num_neg = numerator->neg;
  int q_neg = numerator->neg ^ divisor->neg;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* snum = bn_ctx_take(ctx);
  BN_VALUE* sdiv = bn_ctx_take(ctx);
  BN_VALUE* res = bn_ctx_take(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (snum == nullptr || sdiv == nullptr || res == nullptr || tmp == nullptr) goto end;
  {
    // Normalise so the divisor's top word has its top bit set. The numerator moves one extra
    // word so the three-word window below always has a word under it.
    int s = BN_BITS2 - static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(divisor) % BN_BITS2);
    if (!bn_shift_left(sdiv, divisor, s)) goto end;
    sdiv->neg = 0;
    bn_trim_width(sdiv);
    if (!bn_shift_left(snum, numerator, s + BN_BITS2)) goto end;
    snum->neg = 0;
    bn_trim_width(snum);
    int dn = sdiv->width;
    if (snum->width <= dn + 1) {
      if (!bn_grow_words(snum, static_cast<size_t>(dn) + 2)) goto end;
      for (int i = snum->width; i < dn + 2; i++) snum->d[i] = 0;
      snum->width = dn + 2;
    } else {
      if (!bn_grow_words(snum, static_cast<size_t>(snum->width) + 1)) goto end;
      snum->d[snum->width] = 0;
      snum->width++;
    }
    int loop = snum->width - dn;
    BN_VALUE* q = res;
    if (!bn_grow_words(q, static_cast<size_t>(loop) - 1)) goto end;
    q->width = loop - 1;
    q->neg = q->width > 0 ? q_neg : 0;
    if (!bn_grow_words(tmp, static_cast<size_t>(dn) + 1)) goto end;
    BN_ULONG d0 = sdiv->d[dn - 1];
    BN_ULONG d1 = dn == 1 ? 0 : sdiv->d[dn - 2];
    // wnum is the (dn + 1)-word window ending at wnump (its top word).
    BN_ULONG* wnump = snum->d + snum->width - 1;
    BN_ULONG* wnum = wnump - dn;
    BN_ULONG* resp = q->d + q->width;
    for (int i = 0; i < loop - 1; i++, wnump--, wnum--) {
      BN_ULONG n0 = wnump[0];
      BN_ULONG n1 = wnump[-1];
      BN_ULONG n2 = wnump[-2];  // exists thanks to the extra word of the numerator shift
      BN_ULONG qd;
      if (n0 == d0) {
        qd = ~static_cast<BN_ULONG>(0);
      } else {
        u128 top = (static_cast<u128>(n0) << 64) | n1;
        qd = static_cast<BN_ULONG>(top / d0);
        BN_ULONG rem = static_cast<BN_ULONG>(top % d0);
        u128 t2 = static_cast<u128>(d1) * qd;
        for (;;) {
          if (t2 <= ((static_cast<u128>(rem) << 64) | n2)) break;
          qd--;
          BN_ULONG old = rem;
          rem += d0;
          if (rem < old) break;  // rem overflowed: the estimate is now right
          t2 -= d1;
        }
      }
      // Subtract sdiv * qd from the window.
      BN_ULONG* tp = tmp->d;
      tp[dn] = bn_words_mul_word(tp, sdiv->d, static_cast<size_t>(dn), qd);
      BN_ULONG borrow = bn_words_sub(wnum, wnum, tp, static_cast<size_t>(dn) + 1);
      if (borrow) {
        qd--;
        BN_ULONG c = bn_words_add(wnum, wnum, sdiv->d, static_cast<size_t>(dn));
        wnump[0] += c;
      }
      *--resp = qd;
    }
    if (remainder != nullptr) {
      if (!bn_shift_right(remainder, snum, s + BN_BITS2)) goto end;
      remainder->neg = remainder->width != 0 ? num_neg : 0;
    }
    bn_trim_width(q);
    if (quotient != nullptr && bn_copy_value(quotient, q) == nullptr) goto end;
    if (quotient != nullptr) bn_trim_width(quotient);
  }
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

int bn_mod_nonneg(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx) {
  if (!bn_divide(nullptr, r, a, m, ctx)) return 0;
  if (!r->neg) return 1;
  // |r| < |m|: move a negative remainder into [0, |m|).
  return m->neg ? bn_sub_signed(r, r, m) : bn_add_signed(r, r, m);
}

int bn_mod_mul_plain(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                     BN_CTX* ctx) {
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  if (t != nullptr) {
    ok = (a == b ? bn_square(t, a, ctx) : bn_multiply(t, a, b, ctx)) && bn_mod_nonneg(r, t, m, ctx);
  }
  BN_STACK_pop(ctx);
  return ok;
}

int bn_mod_square(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx) {
  if (!bn_square(r, a, ctx)) return 0;
  return bn_divide(nullptr, r, r, m, ctx);
}

// ---- constant time ---------------------------------------------------------------------------

void bn_words_mod_add(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, size_t n) {
  BN_ULONG carry = bn_words_add(r, a, b, n);
  ORV_LC_SYMBOL(bn_reduce_once_in_place)(r, carry, m, tmp, n);
}

void bn_words_mod_sub(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, size_t n) {
  BN_ULONG borrow = bn_words_sub(r, a, b, n);
  bn_words_add(tmp, r, m, n);
  bn_words_select(r, 0 - borrow, tmp, r, n);
}

BN_VALUE* bn_resized_from_ctx(BN_VALUE* a, size_t width, BN_CTX* ctx) {
  if (static_cast<size_t>(a->width) >= width) {
    BN_ASSERT(bn_fits_in_words(a, width));
    return a;
  }
  BN_VALUE* ret = bn_ctx_take(ctx);
  if (ret == nullptr || bn_copy_value(ret, a) == nullptr || !bn_resize_width(ret, width)) {
    return nullptr;
  }
  return ret;
}

namespace {
int mod_add_sub_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                        BN_CTX* ctx, bool add) {
  int ok = 0;
  size_t w = static_cast<size_t>(m->width);
  bn_ctx_begin_frame(ctx);
  BN_VALUE* ra = bn_resized_from_ctx(const_cast<BN_VALUE*>(a), w, ctx);
  BN_VALUE* rb = bn_resized_from_ctx(const_cast<BN_VALUE*>(b), w, ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (ra != nullptr && rb != nullptr && tmp != nullptr && bn_grow_words(r, w) &&
      bn_grow_words(tmp, w)) {
    if (add) {
      bn_words_mod_add(r->d, ra->d, rb->d, m->d, tmp->d, w);
    } else {
      bn_words_mod_sub(r->d, ra->d, rb->d, m->d, tmp->d, w);
    }
    r->width = static_cast<int32_t>(w);
    r->neg = 0;
    ok = 1;
  }
  BN_STACK_pop(ctx);
  return ok;
}
}  // namespace

int bn_mod_add_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                       BN_CTX* ctx) {
  return mod_add_sub_reduced(r, a, b, m, ctx, true);
}

int bn_mod_sub_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                       BN_CTX* ctx) {
  return mod_add_sub_reduced(r, a, b, m, ctx, false);
}

int bn_mod_double_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx) {
  return bn_mod_add_reduced(r, a, a, m, ctx);
}

int bn_mod_shift_left_consttime(BN_VALUE* r, const BN_VALUE* a, int n, const BN_VALUE* m,
                                BN_CTX* ctx) {
  if (bn_copy_value(r, a) == nullptr || !bn_resize_width(r, static_cast<size_t>(m->width))) {
    return 0;
  }
  int ok = 0;
  size_t w = static_cast<size_t>(m->width);
  bn_ctx_begin_frame(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (tmp != nullptr && bn_grow_words(tmp, w)) {
    for (int i = 0; i < n; i++) bn_words_mod_add(r->d, r->d, r->d, m->d, tmp->d, w);
    r->neg = 0;
    ok = 1;
  }
  BN_STACK_pop(ctx);
  return ok;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" {

uint64_t ORV_LC_SYMBOL(bn_reduce_once)(uint64_t* r, const uint64_t* a, uint64_t carry,
                                       const uint64_t* m, size_t n) {
  BN_ASSERT(r != a);
  // carry:a is below 2m, so at most one subtraction is needed. carry - borrow is 0 when the
  // whole value was at least m and all ones when it was not.
  carry -= bn_words_sub(r, a, m, n);
  bn_declassify_assert((carry == 0) | (carry == ~static_cast<uint64_t>(0)));
  bn_words_select(r, carry, a, r, n);
  return carry;
}

uint64_t ORV_LC_SYMBOL(bn_reduce_once_in_place)(uint64_t* r, uint64_t carry, const uint64_t* m,
                                                uint64_t* tmp, size_t n) {
  carry -= bn_words_sub(tmp, r, m, n);
  bn_declassify_assert((carry == 0) | (carry == ~static_cast<uint64_t>(0)));
  bn_words_select(r, carry, r, tmp, n);
  return carry;
}

int ORV_LC_SYMBOL(bn_div_consttime)(BN_VALUE* quotient, BN_VALUE* remainder,
                                    const BN_VALUE* numerator, const BN_VALUE* divisor,
                                    unsigned divisor_min_bits, BN_CTX* ctx) {
  if (numerator->neg || divisor->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // A zero divisor is a public fact about the call, though the divisor is secret.
  int divisor_zero = ORV_LC_SYMBOL(BN_is_zero)(divisor);
  bn_declassify(&divisor_zero, sizeof(divisor_zero));
  if (divisor_zero) {
    BN_PUT_ERROR(BN_R_DIV_BY_ZERO);
    return 0;
  }
  if (divisor_min_bits > 0) {
    bn_declassify_assert(divisor_min_bits <= bn_num_bits_consttime(divisor));
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* q = quotient;
  BN_VALUE* r = remainder;
  if (q == nullptr || q == numerator || q == divisor) q = bn_ctx_take(ctx);
  if (r == nullptr || r == numerator || r == divisor) r = bn_ctx_take(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  size_t nw = static_cast<size_t>(numerator->width);
  size_t dw = static_cast<size_t>(divisor->width);
  if (q == nullptr || r == nullptr || tmp == nullptr || !bn_grow_words(q, nw) ||
      !bn_grow_words(r, dw) || !bn_grow_words(tmp, dw)) {
    goto end;
  }
  if (nw != 0) std::memset(q->d, 0, sizeof(BN_ULONG) * nw);
  std::memset(r->d, 0, sizeof(BN_ULONG) * dw);
  q->width = static_cast<int32_t>(nw);
  q->neg = 0;
  r->width = static_cast<int32_t>(dw);
  r->neg = 0;
  {
    // The top words of the numerator are below the divisor when the divisor has more bits than
    // they do; copy them without iterating.
    size_t initial = 0;
    if (divisor_min_bits > 0) {
      initial = (divisor_min_bits - 1) / BN_BITS2;
      if (initial > nw) initial = nw;
    }
    size_t copied = nw - initial;
    if (initial != 0) std::memcpy(r->d, numerator->d + copied, sizeof(BN_ULONG) * initial);
    for (size_t i = copied; i-- > 0;) {
      for (int bit = BN_BITS2 - 1; bit >= 0; bit--) {
        BN_ULONG carry = bn_words_add(r->d, r->d, r->d, dw);
        r->d[0] |= (numerator->d[i] >> bit) & 1;
        BN_ULONG kept = ORV_LC_SYMBOL(bn_reduce_once_in_place)(r->d, carry, divisor->d, tmp->d, dw);
        q->d[i] |= (~kept & 1) << bit;
      }
    }
  }
  if ((quotient != nullptr && q != quotient && bn_copy_value(quotient, q) == nullptr) ||
      (remainder != nullptr && r != remainder && bn_copy_value(remainder, r) == nullptr)) {
    goto end;
  }
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

uint16_t ORV_LC_SYMBOL(bn_mod_u16_consttime)(const BN_VALUE* bn, uint16_t d) {
  // Division by an invariant integer. With p = bitlen(d - 1) and m = ceil(2^(32 + p) / d)
  // truncated to 32 bits, n / d = (((n - q0) >> 1) + q0) >> (p - 1) for q0 = (m n) >> 32 and
  // every 32-bit n. That needs p >= 1, i.e. d >= 2; 0 and 1 give 0 outright (the divisor is
  // public, so branching on it is fine).
  if (d <= 1) return 0;
  uint32_t p = bn_word_bit_length(static_cast<BN_ULONG>(d) - 1);
  BN_ASSERT(p >= 1 && p <= 16);
  uint32_t m = static_cast<uint32_t>(((static_cast<uint64_t>(1) << (32 + p)) + d - 1) / d);
  uint16_t r = 0;
  for (int i = bn->width - 1; i >= 0; i--) {
    for (int k = 3; k >= 0; k--) {
      uint32_t n =
          (static_cast<uint32_t>(r) << 16) | static_cast<uint32_t>((bn->d[i] >> (16 * k)) & 0xffff);
      uint32_t q0 = static_cast<uint32_t>((static_cast<uint64_t>(m) * n) >> 32);
      uint32_t t = (((n - q0) >> 1) + q0) >> (p - 1);
      uint32_t rem = n - d * t;
      bn_declassify_assert(rem < d);
      r = static_cast<uint16_t>(rem);
    }
  }
  return r;
}

}  // extern "C"
