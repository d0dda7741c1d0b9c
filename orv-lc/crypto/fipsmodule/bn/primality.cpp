// Primality testing (Miller-Rabin with secret witnesses, and the enhanced test of FIPS 186-4
// C.3.2), random-prime generation and the blinded modular inverse.
#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

namespace {

// Odd trial-division primes for a number: entries 1..511 up to 1024 bits, else 1..1023.
size_t bn_sieve_limit(const BN_VALUE* n) { return n->width * 64 <= 1024 ? 512 : 1024; }

// Borrows the caller's context, or creates one and frees it on scope exit. ctx is still null if
// creation failed, so users must test it before opening a frame.
struct BnCtxHolder {
  BN_CTX* ctx;
  BN_CTX* owned = nullptr;
  explicit BnCtxHolder(BN_CTX* given) : ctx(given) {
    if (ctx == nullptr) ctx = owned = bn_ctx_create();
  }
  ~BnCtxHolder() { ORV_LC_SYMBOL(BN_CTX_free)(owned); }
  BnCtxHolder(const BnCtxHolder&) = delete;
  BnCtxHolder& operator=(const BnCtxHolder&) = delete;
};

// Ties a context frame to a scope so that early returns also pop it. It must be declared after the
// BnCtxHolder: destructors run in reverse order, and the frame has to be popped before the context
// is freed.
struct BnFrame {
  BN_CTX* ctx;
  explicit BnFrame(BN_CTX* c) : ctx(c) { bn_ctx_begin_frame(ctx); }
  ~BnFrame() { BN_STACK_pop(ctx); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;
};

// Takes ownership of the parameters. A null pointer is fine, since bn_mont_params_release ignores
// it.
struct MontHolder {
  BN_MONT_PARAMS* mont;
  explicit MontHolder(BN_MONT_PARAMS* m) : mont(m) {}
  ~MontHolder() { bn_mont_params_release(mont); }
  MontHolder(const MontHolder&) = delete;
  MontHolder& operator=(const MontHolder&) = delete;
};

// 1 when some odd table prime q divides n or, with `other`, divides other; n itself counts. With
// `step` (the amount the caller adds between tries), a remainder of 1 is a hit too, except for
// primes dividing the step: adding it never changes that remainder, so such a hit would repeat
// for ever (add = 24 without rem gives candidates = 1 mod 3).
bool bn_sieve_hits(const BN_VALUE* n, const BN_VALUE* other, const BN_VALUE* step) {
  const size_t limit = bn_sieve_limit(n);
  for (size_t i = 1; i < limit; ++i) {
    const uint16_t q = kBnSmallPrimes[i];
    const uint16_t r = ORV_LC_SYMBOL(bn_mod_u16_consttime)(n, q);
    if (r == 0) return true;
    // A remainder of 1 means that q divides n - 1.
    if (step != nullptr && r == 1 && ORV_LC_SYMBOL(bn_mod_u16_consttime)(step, q) != 0) {
      return true;
    }
    if (other != nullptr && ORV_LC_SYMBOL(bn_mod_u16_consttime)(other, q) == 0) return true;
  }
  return false;
}

}  // namespace

// Larger sizes need fewer rounds: 2048 bits gives 4, 1024 bits gives 5 and 256 bits gives 27. The
// thresholds must stay in descending order, as the first match wins.
int bn_miller_rabin_iterations(unsigned bits) {
  if (bits >= 3747) return 3;
  if (bits >= 1345) return 4;
  if (bits >= 476) return 5;
  if (bits >= 400) return 6;
  if (bits >= 347) return 7;
  if (bits >= 308) return 8;
  if (bits >= 55) return 27;
  return 34;
}

// Folds status and answer into one value: -1 for an error, 0 for composite, 1 for probably prime.
// Callers must test for the negative case before treating the result as a truth value.
int bn_is_probable_prime(const BN_VALUE* w, int checks, BN_CTX* ctx, int do_trial_division,
                         BN_PROGRESS_CALLBACK* callback) {
  int is_prime = 0;
  if (!ORV_LC_SYMBOL(BN_primality_test)(&is_prime, w, checks, ctx, do_trial_division, callback)) {
    return -1;
  }
  return is_prime;
}

int bn_enhanced_primality_test(int* out_result, const BN_VALUE* w, int checks, BN_CTX* ctx_in,
                               BN_PROGRESS_CALLBACK* callback) {
  // Odd w above 3 is required; smaller or even values are reported as an error, not as composite.
  // On success *out_result is 0 for probably prime, 1 for composite with a factor found, and 2 for
  // composite without one.
  if (!BN_is_odd(w) || BN_is_negative(w) || bn_cmp_u64(w, 3) <= 0) {
    BN_PUT_ERROR(BN_R_INVALID_INPUT);
    return 0;
  }
  if (checks == 0) checks = bn_miller_rabin_iterations(ORV_LC_SYMBOL(BN_num_bits)(w));
  BnCtxHolder holder(ctx_in);
  if (holder.ctx == nullptr) return 0;
  BN_CTX* ctx = holder.ctx;
  BnFrame frame(ctx);
  BN_VALUE* w1 = bn_ctx_take(ctx);
  BN_VALUE* m = bn_ctx_take(ctx);
  BN_VALUE* b = bn_ctx_take(ctx);
  BN_VALUE* g = bn_ctx_take(ctx);
  BN_VALUE* z = bn_ctx_take(ctx);
  BN_VALUE* x = bn_ctx_take(ctx);
  BN_VALUE* x1 = bn_ctx_take(ctx);
  if (x1 == nullptr || bn_copy_value(w1, w) == nullptr || !bn_sub_u64(w1, 1)) return 0;
  // Writes w - 1 as m * 2^a with m odd. For w = 13 that is 3 * 2^2.
  const int a = bn_trailing_zero_bits(w1);
  if (!bn_shift_right(m, w1, a)) return 0;
  MontHolder mh(bn_mont_params_for_modulus_vartime(w, ctx));
  if (mh.mont == nullptr) return 0;
  // Decides between the two composite answers: a common factor of x - 1 and w gives 1, none gives
  // 2, and -1 reports a failure.
  auto composite_check = [&](const BN_VALUE* xv) -> int {
    if (bn_copy_value(x1, xv) == nullptr || !bn_sub_u64(x1, 1) || !bn_gcd_value(g, x1, w, ctx)) {
      return -1;
    }
    return bn_cmp_u64(g, 1) > 0 ? 1 : 2;
  };
  for (int i = 1; i <= checks; ++i) {
    if (!bn_rand_in_range(b, 2, w1) || !bn_gcd_value(g, b, w, ctx)) return 0;
    // A witness that shares a factor with w already proves w composite, so the exponentiation is
    // skipped.
    if (bn_cmp_u64(g, 1) > 0) {
      *out_result = 1;
      return 1;
    }
    if (!ORV_LC_SYMBOL(BN_mod_exp_mont)(z, b, m, w, ctx, mh.mont)) return 0;
    bool passed = bn_is_one(z) || ORV_LC_SYMBOL(BN_cmp)(z, w1) == 0;
    int verdict = 0;
    if (!passed) {
      // Squares z up to a - 1 times. Reaching w - 1 passes the round. Reaching 1 first means that
      // x, the value before the squaring, is a square root of 1 other than 1 and w - 1, which
      // exposes a factor.
      for (int j = 1; j < a && verdict == 0 && !passed; ++j) {
        if (bn_copy_value(x, z) == nullptr || !bn_mod_square(z, x, w, ctx)) return 0;
        if (ORV_LC_SYMBOL(BN_cmp)(z, w1) == 0) {
          passed = true;
        } else if (bn_is_one(z)) {
          verdict = composite_check(x);
        }
      }
      if (!passed && verdict == 0) {
        // This last squaring gives b^(w-1). If it is 1, x stays as its square root; otherwise x
        // becomes that power itself. For w = 15 and b = 2, z goes from 8 to 4, and gcd(4 - 1, 15)
        // = 3 gives result 1.
        if (bn_copy_value(x, z) == nullptr || !bn_mod_square(z, x, w, ctx)) return 0;
        if (!bn_is_one(z) && bn_copy_value(x, z) == nullptr) return 0;
        verdict = composite_check(x);
      }
      if (verdict < 0) return 0;
      if (verdict > 0) {
        *out_result = verdict;
        return 1;
      }
    }
    if (!bn_progress_call(callback, 1, i - 1)) return 0;
  }
  *out_result = 0;
  return 1;
}

int bn_generate_random_prime(BN_VALUE* ret, int bits, int safe, const BN_VALUE* add,
                             const BN_VALUE* rem, BN_PROGRESS_CALLBACK* callback) {
  const int checks = bn_miller_rabin_iterations(bits < 0 ? 0u : static_cast<unsigned>(bits));
  // A safe prime p needs (p - 1) / 2 to be prime as well, and no two-bit p allows that: 3 would
  // give 1.
  if (bits < 2 || (bits == 2 && safe)) {
    BN_PUT_ERROR(BN_R_BITS_TOO_SMALL);
    return 0;
  }
  BnCtxHolder holder(nullptr);
  if (holder.ctx == nullptr) return 0;
  BN_CTX* ctx = holder.ctx;
  BnFrame frame(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  BN_VALUE* q = bn_ctx_take(ctx);
  BN_VALUE* qadd = bn_ctx_take(ctx);
  if (t == nullptr) return 0;
  for (int c = 0;; ++c) {
    // A candidate.
    if (add == nullptr) {
      do {
        if (!bn_rand_bits(ret, bits, 1, 1)) return 0;
      } while (bn_trial_division_composite(ret));
    } else if (!safe) {
      // Rounds the random number down to a multiple of add and then adds rem, or 1. With add = 24
      // and no rem, 101 becomes 96 and then 97.
      if (!bn_rand_bits(ret, bits, 0, 1) || !bn_mod_nonneg(t, ret, add, ctx) ||
          !bn_sub_signed(ret, ret, t)) {
        return 0;
      }
      if (!(rem == nullptr ? bn_add_u64(ret, 1) : bn_add_signed(ret, ret, rem))) return 0;
      while (bn_sieve_hits(ret, nullptr, add)) {
        // Stepping by add keeps the remainder modulo add that was just set up.
        if (!bn_add_signed(ret, ret, add)) return 0;
      }
    } else {
      // Works on q, the half of the safe prime, modulo add / 2. With add = 24 and rem = 23, q =
      // 101 drops to 96 and rises by 11 to 107, so ret = 215, which is 23 modulo 24.
      if (!bn_shift_right_one(qadd, add) || !bn_rand_bits(q, bits - 1, 0, 1) ||
          !bn_mod_nonneg(t, q, qadd, ctx) || !bn_sub_signed(q, q, t)) {
        return 0;
      }
      if (rem == nullptr) {
        if (!bn_add_u64(q, 1)) return 0;
      } else if (!bn_shift_right_one(t, rem) || !bn_add_signed(q, q, t)) {
        return 0;
      }
      if (!bn_shift_left_one(ret, q) || !bn_add_u64(ret, 1)) return 0;
      // No step is passed because ret = 2q + 1 leaves 1 modulo an odd prime exactly when that
      // prime divides q, and q is tested here directly.
      while (bn_sieve_hits(ret, q, nullptr)) {
        // Both numbers move together so that ret = 2q + 1 still holds; this relies on add being
        // even.
        if (!bn_add_signed(ret, ret, add) || !bn_add_signed(q, q, qadd)) return 0;
      }
    }
    if (!bn_progress_call(callback, 0, c)) return 0;
    if (!safe) {
      // Trial division is turned off because the candidate has already been sieved above.
      const int r = bn_is_probable_prime(ret, checks, ctx, 0, callback);
      if (r < 0) return 0;
      if (r == 1) return 1;
      continue;
    }
    // For an odd ret the shift drops the low bit and gives (ret - 1) / 2.
    if (!bn_shift_right_one(t, ret)) return 0;
    bool all = true;
    // The tests of ret and its half alternate, so a composite half is found early instead of after
    // all the work on ret.
    for (int i = 0; i < checks && all; ++i) {
      int r = bn_is_probable_prime(ret, 1, ctx, 0, nullptr);
      if (r < 0) return 0;
      if (r == 1) r = bn_is_probable_prime(t, 1, ctx, 0, nullptr);
      if (r < 0) return 0;
      if (r == 0) {
        all = false;
        break;
      }
      if (!bn_progress_call(callback, 1, i)) return 0;
    }
    if (all) return 1;
  }
}

int bn_mod_inverse_with_blinding(BN_VALUE* out, int* out_no_inverse, const BN_VALUE* a,
                                 const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  *out_no_inverse = 0;
  if (BN_is_negative(a) || ORV_LC_SYMBOL(BN_cmp)(a, &mont->N) >= 0) {
    BN_PUT_ERROR(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  BN_VALUE* f = bn_allocate();
  BN_VALUE* blinded = bn_allocate();
  // blinded is f * a / R, its inverse is R / (f * a), and the last product multiplies by f and
  // divides by R, leaving 1 / a. With N = 7, R is 2 modulo 7; a = 3 and f = 5 give blinded 4,
  // inverse 2 and result 5, and 3 * 5 = 15 is 1 modulo 7. The variable-time inversion sees only
  // the randomised product.
  const int ok = f != nullptr && blinded != nullptr && bn_rand_in_range(f, 1, &mont->N) &&
                 ORV_LC_SYMBOL(BN_mod_mul_montgomery)(blinded, f, a, mont, ctx) &&
                 bn_mod_inverse_odd_vartime(out, out_no_inverse, blinded, &mont->N, ctx) &&
                 ORV_LC_SYMBOL(BN_mod_mul_montgomery)(out, f, out, mont, ctx);
  bn_release(blinded);
  bn_release(f);
  return ok ? 1 : 0;
}

}  // namespace orv_lc

// A secret candidate runs through the whole trial-division table and at least 16 Miller-Rabin
// iterations, with witnesses drawn by the secret-range draw; only the loop's end is made public.
extern "C" int ORV_LC_SYMBOL(BN_primality_test)(int* out_is_probably_prime, const BN_VALUE* w,
                                                int checks, struct bn_ctx_st* ctx_in,
                                                int do_trial_division,
                                                orv_lc::BN_PROGRESS_CALLBACK* callback) {
  using namespace orv_lc;
  *out_is_probably_prime = 0;
  // What these early exits reveal (w tiny, even, or with a small factor) never holds for the
  // secret primes this test is run on, so the facts are made public.
  int tiny = BN_is_negative(w) || bn_cmp_u64(w, 1) <= 0;
  bn_declassify(&tiny, sizeof(tiny));
  if (tiny) return 1;
  int even = !BN_is_odd(w);
  bn_declassify(&even, sizeof(even));
  if (even) {
    *out_is_probably_prime = bn_is_u64(w, 2);
    return 1;
  }
  // Three is settled here because the witness range from 2 to w - 1 would collapse to nothing.
  int three = bn_is_u64(w, 3);
  bn_declassify(&three, sizeof(three));
  if (three) {
    *out_is_probably_prime = 1;
    return 1;
  }
  if (do_trial_division) {
    const size_t limit = bn_sieve_limit(w);
    for (size_t i = 1; i < limit; ++i) {
      const uint16_t q = kBnSmallPrimes[i];
      int divides = ORV_LC_SYMBOL(bn_mod_u16_consttime)(w, q) == 0;
      bn_declassify(&divides, sizeof(divides));
      // A divisor proves w composite unless w is that small prime itself, hence the comparison
      // with q.
      if (divides) {
        *out_is_probably_prime = bn_is_u64(w, q);
        return 1;
      }
    }
    if (!bn_progress_call(callback, 1, -1)) return 0;
  }
  if (checks == 0) checks = bn_miller_rabin_iterations(ORV_LC_SYMBOL(BN_num_bits)(w));
  BnCtxHolder holder(ctx_in);
  if (holder.ctx == nullptr) return 0;
  BN_CTX* ctx = holder.ctx;
  BnFrame frame(ctx);
  // Uses the constant-time constructor, as w may be a secret candidate.
  MontHolder mh(bn_mont_params_for_modulus(w, ctx));
  BN_MR_STATE state;
  BN_VALUE* b = bn_ctx_take(ctx);
  if (mh.mont == nullptr || b == nullptr || !bn_mr_state_init(&state, mh.mont, ctx)) return 0;
  BN_ULONG uniform = 0;
  for (int i = 1;; ++i) {
    int is_uniform = 0, possibly_prime = 0;
    if (!ORV_LC_SYMBOL(bn_rand_secret_range)(b, &is_uniform, 2, state.w_minus_1) ||
        !bn_mr_witness_test(&state, &possibly_prime, b, mh.mont, ctx)) {
      return 0;
    }
    // Counts the rounds whose witness was drawn uniformly; only these count towards checks.
    uniform += static_cast<BN_ULONG>(is_uniform);
    bn_declassify(&possibly_prime, sizeof(possibly_prime));
    // The answer was set to 0 at the start, so this reports composite with a successful return.
    if (!possibly_prime) return 1;
    if (!bn_progress_call(callback, 1, i - 1)) return 0;
    // Continues until 16 rounds have run and enough witnesses were uniform. If all draws are
    // uniform, checks = 5 stops after 16 rounds and checks = 27 after 27. The masks are joined
    // with a bitwise OR so that only the combined decision is made public, not the uniform count.
    BN_ULONG more = ct_lt_mask(static_cast<BN_ULONG>(i), 16) |
                    ct_lt_mask(uniform, static_cast<BN_ULONG>(checks));
    bn_declassify(&more, sizeof(more));
    if (!more) break;
  }
  *out_is_probably_prime = 1;
  return 1;
}
