// Modular square root modulo a prime: the p = 3 mod 4 and p = 5 mod 8 shortcuts, else
// Tonelli-Shanks. Variable time (public inputs: curve points being decompressed).
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

namespace {

// r = a^e mod p (a reduced); the result never aliases an argument.
int bn_sqrt_exp(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* e, const BN_VALUE* p, BN_CTX* ctx) {
  return ORV_LC_SYMBOL(BN_mod_exp_mont)(r, a, e, p, ctx, nullptr);
}

// r = a * b mod p, r may alias a or b.
int bn_sqrt_mul(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* p, BN_CTX* ctx) {
  return bn_mod_mul_plain(r, a, b, p, ctx);
}

int bn_sqrt_sqr(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx) {
  return bn_mod_mul_plain(r, a, a, p, ctx);
}

// The root search; 1 with the root in r (r = 0 results marked in *zero_result), 0 on failure.
int bn_sqrt_search(BN_VALUE* r, bool* zero_result, const BN_VALUE* A, const BN_VALUE* p,
                   BN_CTX* ctx) {
  BN_VALUE* b = bn_ctx_take(ctx);
  BN_VALUE* q = bn_ctx_take(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  BN_VALUE* x = bn_ctx_take(ctx);
  BN_VALUE* y = bn_ctx_take(ctx);
  if (y == nullptr) return 0;
  int e = 1;
  while (!BN_is_bit_set(p, e)) ++e;

  if (e == 1) {
    // r = A^((p + 1) / 4)
    return bn_shift_right(q, p, 2) && bn_add_u64(q, 1) && bn_sqrt_exp(r, A, q, p, ctx);
  }
  if (e == 2) {
    // t = 2A, b = t^((p - 5) / 8), y = b^2, t = t*y - 1, r = A*b*t.
    if (!bn_mod_add_reduced(t, A, A, p, ctx) || !bn_shift_right(q, p, 3) ||
        !bn_sqrt_exp(b, t, q, p, ctx) || !bn_sqrt_sqr(y, b, p, ctx) ||
        !bn_sqrt_mul(t, t, y, p, ctx)) {
      return 0;
    }
    if (ORV_LC_SYMBOL(BN_is_zero)(t) && !bn_add_signed(t, t, p)) return 0;
    return bn_sub_u64(t, 1) && bn_sqrt_mul(x, A, b, p, ctx) && bn_sqrt_mul(r, x, t, p, ctx);
  }

  // Tonelli-Shanks: a quadratic non-residue y first.
  const int pbits = static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(p));
  bool found = false;
  for (int i = 2; i <= 81 && !found; ++i) {
    if (i <= 21) {
      if (!bn_set_u64(y, static_cast<uint64_t>(i))) return 0;
    } else {
      if (!bn_rand_bits_public(y, pbits, 0, 0)) return 0;
      if (ORV_LC_SYMBOL(BN_ucmp)(y, p) >= 0 && !bn_sub_signed(y, y, p)) return 0;
      if (ORV_LC_SYMBOL(BN_is_zero)(y) && !bn_set_u64(y, static_cast<uint64_t>(i))) return 0;
    }
    const int symbol = bn_jacobi_symbol(y, p, ctx);
    if (symbol < -1) return 0;
    if (symbol == 0) {
      BN_PUT_ERROR(BN_R_P_IS_NOT_PRIME);
      return 0;
    }
    found = symbol == -1;
  }
  if (!found) {
    BN_PUT_ERROR(BN_R_TOO_MANY_ITERATIONS);
    return 0;
  }
  if (!bn_shift_right(q, p, e) || !bn_sqrt_exp(t, y, q, p, ctx) || bn_copy_value(y, t) == nullptr) {
    return 0;
  }
  if (bn_is_one(y)) {
    BN_PUT_ERROR(BN_R_P_IS_NOT_PRIME);
    return 0;
  }
  if (!bn_shift_right(t, q, 1)) return 0;
  if (ORV_LC_SYMBOL(BN_is_zero)(t)) {
    if (ORV_LC_SYMBOL(BN_is_zero)(A)) {
      bn_set_zero(r);
      *zero_result = true;
      return 1;
    }
    if (!bn_set_one(x)) return 0;
  } else {
    if (!bn_sqrt_exp(x, A, t, p, ctx)) return 0;
    if (ORV_LC_SYMBOL(BN_is_zero)(x)) {
      bn_set_zero(r);
      *zero_result = true;
      return 1;
    }
  }
  // b = A x^2, x = A x.
  if (!bn_sqrt_sqr(b, x, p, ctx) || !bn_sqrt_mul(b, b, A, p, ctx) ||
      !bn_sqrt_mul(x, x, A, p, ctx)) {
    return 0;
  }
  for (;;) {
    if (bn_is_one(b)) return bn_copy_value(r, x) != nullptr;
    int i = 1;
    if (!bn_sqrt_sqr(t, b, p, ctx)) return 0;
    while (!bn_is_one(t)) {
      if (++i >= e) {
        BN_PUT_ERROR(BN_R_NOT_A_SQUARE);
        return 0;
      }
      if (!bn_sqrt_sqr(t, t, p, ctx)) return 0;
    }
    if (bn_copy_value(t, y) == nullptr) return 0;
    for (int j = e - i - 1; j > 0; --j) {
      if (!bn_sqrt_sqr(t, t, p, ctx)) return 0;
    }
    if (!bn_sqrt_sqr(y, t, p, ctx) || !bn_sqrt_mul(x, x, t, p, ctx) ||
        !bn_sqrt_mul(b, b, y, p, ctx)) {
      return 0;
    }
    e = i;
  }
}

}  // namespace

BN_VALUE* bn_mod_square_root(BN_VALUE* in, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx) {
  BN_VALUE* ret = in != nullptr ? in : bn_allocate();
  if (ret == nullptr) return nullptr;
  auto fail = [&]() -> BN_VALUE* {
    if (ret != in) bn_release(ret);
    return nullptr;
  };
  if (!BN_is_odd(p) || bn_is_one(p)) {
    if (bn_is_u64(p, 2)) {
      if (!bn_set_u64(ret, BN_is_bit_set(a, 0) ? 1 : 0)) return fail();
      return ret;
    }
    BN_PUT_ERROR(BN_R_P_IS_NOT_PRIME);
    return fail();
  }
  if (ORV_LC_SYMBOL(BN_is_zero)(a) || bn_is_one(a)) {
    if (!bn_set_u64(ret, ORV_LC_SYMBOL(BN_is_zero)(a) ? 0 : 1)) return fail();
    return ret;
  }
  bn_ctx_begin_frame(ctx);
  BN_VALUE* A = bn_ctx_take(ctx);
  BN_VALUE* check = bn_ctx_take(ctx);
  bool zero_result = false;
  bool ok = A != nullptr && check != nullptr && bn_mod_nonneg(A, a, p, ctx) &&
            bn_sqrt_search(ret, &zero_result, A, p, ctx);
  if (ok && !zero_result) {
    // Every root found is checked.
    ok = bn_sqrt_sqr(check, ret, p, ctx);
    if (ok && ORV_LC_SYMBOL(BN_cmp)(check, A) != 0) {
      BN_PUT_ERROR(BN_R_NOT_A_SQUARE);
      ok = false;
    }
  }
  BN_STACK_pop(ctx);
  return ok ? ret : fail();
}

}  // namespace orv_lc
