// GCD, least common multiple, modular inverses and the Jacobi symbol. The constant-time forms
// (binary GCD and inverse with masked updates) run a number of iterations fixed by the widths.
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

void bn_words_cond_shift_right_one(BN_ULONG* a, BN_ULONG carry, BN_ULONG mask, BN_ULONG* tmp,
                                   size_t n) {
  if (n == 0) return;
  for (size_t i = 0; i + 1 < n; i++) tmp[i] = (a[i] >> 1) | (a[i + 1] << 63);
  tmp[n - 1] = (a[n - 1] >> 1) | (carry << 63);
  bn_words_select(a, mask, tmp, a, n);
}

int bn_gcd_consttime(BN_VALUE* r, unsigned* out_shift, const BN_VALUE* x, const BN_VALUE* y,
                     BN_CTX* ctx) {
  size_t width = static_cast<size_t>(x->width > y->width ? x->width : y->width);
  if (width == 0) {
    *out_shift = 0;
    bn_set_zero(r);
    return 1;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* u = bn_ctx_take(ctx);
  BN_VALUE* v = bn_ctx_take(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (u == nullptr || v == nullptr || tmp == nullptr || bn_copy_value(u, x) == nullptr ||
      bn_copy_value(v, y) == nullptr || !bn_resize_width(u, width) || !bn_resize_width(v, width) ||
      !bn_grow_words(tmp, width)) {
    goto end;
  }
  {
    unsigned shift = 0;
    // Each iteration removes at least one bit from u or v, so 64 (x.width + y.width) suffice.
    size_t iterations = static_cast<size_t>(x->width + y->width) * BN_BITS2;
    for (size_t i = 0; i < iterations; i++) {
      BN_ULONG both_odd = 0 - (u->d[0] & v->d[0] & 1);
      // If both are odd, subtract the smaller from the larger.
      BN_ULONG borrow = bn_words_sub(tmp->d, u->d, v->d, width);
      BN_ULONG v_less = 0 - (borrow ^ 1);  // u >= v
      bn_words_select(u->d, both_odd & v_less, tmp->d, u->d, width);
      bn_words_sub(tmp->d, v->d, u->d, width);
      bn_words_select(v->d, both_odd & ~v_less, tmp->d, v->d, width);
      BN_ULONG u_even = 0 - ((u->d[0] & 1) ^ 1);
      BN_ULONG v_even = 0 - ((v->d[0] & 1) ^ 1);
      bn_declassify_assert((u_even | v_even) != 0);
      shift += static_cast<unsigned>(u_even & v_even & 1);
      bn_words_cond_shift_right_one(u->d, 0, u_even, tmp->d, width);
      bn_words_cond_shift_right_one(v->d, 0, v_even, tmp->d, width);
    }
    BN_ULONG u_zero = 0, v_zero = 0;
    for (size_t i = 0; i < width; i++) {
      u_zero |= u->d[i];
      v_zero |= v->d[i];
    }
    bn_declassify_assert((u_zero == 0) | (v_zero == 0));
    for (size_t i = 0; i < width; i++) u->d[i] |= v->d[i];
    if (!bn_set_words_value(r, u->d, width)) goto end;
    *out_shift = shift;
  }
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

int bn_gcd_value(BN_VALUE* r, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx) {
  unsigned shift;
  return bn_gcd_consttime(r, &shift, x, y, ctx) && bn_shift_left(r, r, static_cast<int>(shift));
}

int bn_coprime_check(int* out, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx) {
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* g = bn_ctx_take(ctx);
  unsigned shift;
  if (g != nullptr && bn_gcd_consttime(g, &shift, x, y, ctx)) {
    if (g->width == 0) {
      *out = 0;
    } else {
      BN_ULONG acc = static_cast<BN_ULONG>(shift) | (g->d[0] ^ 1);
      for (int i = 1; i < g->width; i++) acc |= g->d[i];
      *out = static_cast<int>(ct_is_zero_mask(acc) & 1);
    }
    ok = 1;
  }
  BN_STACK_pop(ctx);
  return ok;
}

int bn_lcm_secret(BN_VALUE* r, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx) {
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  // The product goes to a temporary and r is written only once x and y have been read, so r may
  // be either of them.
  BN_VALUE* g = bn_ctx_take(ctx);
  BN_VALUE* product = bn_ctx_take(ctx);
  unsigned shift;
  if (product != nullptr && bn_multiply_nonneg(product, x, y, ctx) &&
      bn_gcd_consttime(g, &shift, x, y, ctx) &&
      ORV_LC_SYMBOL(bn_div_consttime)(r, nullptr, product, g, 0, ctx) &&
      bn_shift_right_secret(r, r, shift, ctx)) {
    ok = 1;
  }
  BN_STACK_pop(ctx);
  return ok;
}

// ---- variable-time inverse for odd moduli ----------------------------------------------------

int bn_mod_inverse_odd_vartime(BN_VALUE* out, int* no_inverse, const BN_VALUE* a, const BN_VALUE* n,
                               BN_CTX* ctx) {
  *no_inverse = 0;
  if (!BN_is_odd(n)) {
    BN_PUT_ERROR(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (a->neg || ORV_LC_SYMBOL(BN_cmp)(a, n) >= 0) {
    BN_PUT_ERROR(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* A = bn_ctx_take(ctx);
  BN_VALUE* B = bn_ctx_take(ctx);
  BN_VALUE* X = bn_ctx_take(ctx);
  BN_VALUE* Y = bn_ctx_take(ctx);
  BN_VALUE* R = bn_ctx_take(ctx);
  if (A == nullptr || B == nullptr || X == nullptr || Y == nullptr || R == nullptr) goto end;
  bn_set_zero(Y);
  if (!bn_set_one(X) || bn_copy_value(B, a) == nullptr || bn_copy_value(A, n) == nullptr) goto end;
  A->neg = 0;
  // Invariants: X a = B (mod n) and -Y a = A (mod n), with B, A shrinking until B is zero.
  while (!ORV_LC_SYMBOL(BN_is_zero)(B)) {
    int shift = 0;
    while (!BN_is_bit_set(B, shift)) {
      shift++;
      if (BN_is_odd(X) && !bn_add_magnitudes_trim(X, X, n)) goto end;
      if (!bn_shift_right_one(X, X)) goto end;
    }
    if (shift > 0 && !bn_shift_right(B, B, shift)) goto end;
    shift = 0;
    while (!BN_is_bit_set(A, shift)) {
      shift++;
      if (BN_is_odd(Y) && !bn_add_magnitudes_trim(Y, Y, n)) goto end;
      if (!bn_shift_right_one(Y, Y)) goto end;
    }
    if (shift > 0 && !bn_shift_right(A, A, shift)) goto end;
    if (ORV_LC_SYMBOL(BN_ucmp)(B, A) >= 0) {
      if (!bn_add_magnitudes_trim(X, X, Y) || !bn_sub_magnitudes_trim(B, B, A)) goto end;
    } else {
      if (!bn_add_magnitudes_trim(Y, Y, X) || !bn_sub_magnitudes_trim(A, A, B)) goto end;
    }
  }
  if (!bn_is_one(A)) {
    *no_inverse = 1;
    BN_PUT_ERROR(BN_R_NO_INVERSE);
    goto end;
  }
  // -Y a = 1, so n - Y is the inverse.
  if (!bn_sub_signed(Y, n, Y)) goto end;
  if (Y->neg || ORV_LC_SYMBOL(BN_ucmp)(Y, n) >= 0) {
    if (!bn_mod_nonneg(Y, Y, n, ctx)) goto end;
  }
  if (bn_copy_value(out, Y) == nullptr) goto end;
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

BN_VALUE* bn_mod_inverse_any(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* n, BN_CTX* ctx) {
  BN_VALUE* allocated = nullptr;
  if (out == nullptr) {
    allocated = out = bn_allocate();
    if (out == nullptr) return nullptr;
  }
  int ok = 0;
  int no_inverse;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* reduced = nullptr;
  if (a->neg || ORV_LC_SYMBOL(BN_ucmp)(a, n) >= 0) {
    reduced = bn_ctx_take(ctx);
    if (reduced == nullptr || !bn_mod_nonneg(reduced, a, n, ctx)) goto end;
    a = reduced;
  }
  if (BN_is_odd(n)) {
    ok = bn_mod_inverse_odd_vartime(out, &no_inverse, a, n, ctx);
  } else {
    ok = ORV_LC_SYMBOL(bn_mod_inverse_consttime)(out, &no_inverse, a, n, ctx);
  }
end:
  BN_STACK_pop(ctx);
  if (!ok) {
    bn_release(allocated);
    return nullptr;
  }
  return out;
}

// ---- Jacobi symbol ---------------------------------------------------------------------------

int bn_jacobi_symbol(const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  // (2/b) by b mod 8.
  static const int kTable[8] = {0, 1, 0, -1, 0, -1, 0, 1};
  if (!BN_is_odd(b)) {
    BN_PUT_ERROR(BN_R_CALLED_WITH_EVEN_MODULUS);
    return -2;
  }
  if (b->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return -2;
  }
  int ret = -2;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* A = bn_ctx_take(ctx);
  BN_VALUE* B = bn_ctx_take(ctx);
  if (A == nullptr || B == nullptr || bn_copy_value(A, a) == nullptr ||
      bn_copy_value(B, b) == nullptr) {
    goto end;
  }
  {
    auto low = [](const BN_VALUE* v) -> BN_ULONG { return v->width == 0 ? 0 : v->d[0]; };
    int result = 1;
    for (;;) {
      if (ORV_LC_SYMBOL(BN_is_zero)(A)) {
        ret = bn_is_one(B) ? result : 0;
        goto end;
      }
      int i = 0;
      while (!BN_is_bit_set(A, i)) i++;
      if (!bn_shift_right(A, A, i)) goto end;
      if (i & 1) result *= kTable[low(B) & 7];
      // Quadratic reciprocity: flip when both are 3 mod 4 (a negative A counts by its
      // complement, as -A = ~A + 1 in two's complement).
      if (((A->neg ? ~low(A) : low(A)) & low(B) & 2) != 0) result = -result;
      if (!bn_mod_nonneg(B, B, A, ctx)) goto end;
      BN_VALUE* t = A;
      A = B;
      B = t;
      B->neg = 0;
      // Now A = old B mod |old A| and B = |old A|.
    }
  }
end:
  BN_STACK_pop(ctx);
  return ret;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" int ORV_LC_SYMBOL(bn_mod_inverse_consttime)(BN_VALUE* r, int* no_inverse,
                                                       const BN_VALUE* a, const BN_VALUE* n,
                                                       BN_CTX* ctx) {
  *no_inverse = 0;
  // Whether the inputs are valid, zero or both even is public: it decides the result kind.
  int not_reduced = a->neg | (ORV_LC_SYMBOL(BN_ucmp)(a, n) >= 0);
  int a_zero = ORV_LC_SYMBOL(BN_is_zero)(a);
  int both_even = static_cast<int>(!BN_is_odd(a)) & static_cast<int>(!BN_is_odd(n));
  bn_declassify(&not_reduced, sizeof(not_reduced));
  bn_declassify(&a_zero, sizeof(a_zero));
  bn_declassify(&both_even, sizeof(both_even));
  if (not_reduced) {
    BN_PUT_ERROR(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  if (a_zero) {
    if (bn_is_one(n)) {
      bn_set_zero(r);
      return 1;
    }
    *no_inverse = 1;
    BN_PUT_ERROR(BN_R_NO_INVERSE);
    return 0;
  }
  if (both_even) {
    *no_inverse = 1;
    BN_PUT_ERROR(BN_R_NO_INVERSE);
    return 0;
  }
  size_t n_width = static_cast<size_t>(n->width);
  size_t a_width = static_cast<size_t>(a->width);
  if (a_width > n_width) a_width = n_width;
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* u = bn_ctx_take(ctx);
  BN_VALUE* v = bn_ctx_take(ctx);
  BN_VALUE* A = bn_ctx_take(ctx);
  BN_VALUE* B = bn_ctx_take(ctx);
  BN_VALUE* C = bn_ctx_take(ctx);
  BN_VALUE* D = bn_ctx_take(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  BN_VALUE* tmp2 = bn_ctx_take(ctx);
  if (u == nullptr || v == nullptr || A == nullptr || B == nullptr || C == nullptr ||
      D == nullptr || tmp == nullptr || tmp2 == nullptr || bn_copy_value(u, a) == nullptr ||
      bn_copy_value(v, n) == nullptr || !bn_set_one(A) || !bn_set_one(D) ||
      !bn_resize_width(u, n_width) || !bn_resize_width(v, n_width) ||
      !bn_resize_width(A, n_width) || !bn_resize_width(C, n_width) ||
      !bn_resize_width(B, a_width) || !bn_resize_width(D, a_width) ||
      !bn_grow_words(tmp, n_width) || !bn_grow_words(tmp2, n_width)) {
    goto end;
  }
  {
    // Invariants: u = A a - B n, v = D n - C a, 0 < u <= a, 0 <= v <= n, 0 <= A, C < n and
    // 0 <= B, D <= a. Each iteration removes a bit from u or v.
    size_t iterations = (n_width + a_width) * BN_BITS2;
    for (size_t i = 0; i < iterations; i++) {
      BN_ULONG both_odd = 0 - (u->d[0] & v->d[0] & 1);
      // v < u: u -= v, else v -= u.
      BN_ULONG v_less_than_u = 0 - bn_words_sub(tmp->d, v->d, u->d, n_width);
      bn_words_select(v->d, both_odd & ~v_less_than_u, tmp->d, v->d, n_width);
      bn_words_sub(tmp->d, u->d, v->d, n_width);
      bn_words_select(u->d, both_odd & v_less_than_u, tmp->d, u->d, n_width);
      // A + C mod n (and B + D mod a with the same decision).
      BN_ULONG carry = bn_words_add(tmp->d, A->d, C->d, n_width);
      carry -= bn_words_sub(tmp2->d, tmp->d, n->d, n_width);
      bn_words_select(tmp->d, carry, tmp->d, tmp2->d, n_width);
      bn_words_select(A->d, both_odd & v_less_than_u, tmp->d, A->d, n_width);
      bn_words_select(C->d, both_odd & ~v_less_than_u, tmp->d, C->d, n_width);
      bn_words_add(tmp->d, B->d, D->d, a_width);
      bn_words_sub(tmp2->d, tmp->d, a->d, a_width);
      bn_words_select(tmp->d, carry, tmp->d, tmp2->d, a_width);
      bn_words_select(B->d, both_odd & v_less_than_u, tmp->d, B->d, a_width);
      bn_words_select(D->d, both_odd & ~v_less_than_u, tmp->d, D->d, a_width);

      BN_ULONG u_even = (u->d[0] & 1) - 1;
      BN_ULONG v_even = (v->d[0] & 1) - 1;
      bn_declassify_assert((u_even != 0) ^ (v_even != 0));

      // Halve u, keeping the invariant by making A and B even first when needed.
      BN_ULONG ab_odd = 0 - ((A->d[0] | B->d[0]) & 1);
      BN_ULONG a_carry = bn_words_cond_add(A->d, u_even & ab_odd, n->d, tmp->d, n_width);
      BN_ULONG b_carry = bn_words_cond_add(B->d, u_even & ab_odd, a->d, tmp->d, a_width);
      bn_words_cond_shift_right_one(u->d, 0, u_even, tmp->d, n_width);
      bn_words_cond_shift_right_one(A->d, a_carry, u_even, tmp->d, n_width);
      bn_words_cond_shift_right_one(B->d, b_carry, u_even, tmp->d, a_width);

      BN_ULONG cd_odd = 0 - ((C->d[0] | D->d[0]) & 1);
      BN_ULONG c_carry = bn_words_cond_add(C->d, v_even & cd_odd, n->d, tmp->d, n_width);
      BN_ULONG d_carry = bn_words_cond_add(D->d, v_even & cd_odd, a->d, tmp->d, a_width);
      bn_words_cond_shift_right_one(v->d, 0, v_even, tmp->d, n_width);
      bn_words_cond_shift_right_one(C->d, c_carry, v_even, tmp->d, n_width);
      bn_words_cond_shift_right_one(D->d, d_carry, v_even, tmp->d, a_width);
    }
    BN_ULONG v_acc = 0;
    for (size_t i = 0; i < n_width; i++) v_acc |= v->d[i];
    bn_declassify_assert(v_acc == 0);
    u->width = static_cast<int32_t>(n_width);
    // Whether an inverse exists is the function's result, so it is made public here.
    int u_is_one = bn_equals_u64(u, 1);
    bn_declassify(&u_is_one, sizeof(u_is_one));
    if (!u_is_one) {
      *no_inverse = 1;
      BN_PUT_ERROR(BN_R_NO_INVERSE);
      goto end;
    }
    if (bn_copy_value(r, A) == nullptr) goto end;
  }
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}
