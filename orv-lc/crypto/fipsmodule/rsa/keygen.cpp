// RSA key generation (two primes, in the manner of FIPS 186-4 appendix B.3.3).
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <utility>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// floor(sqrt(2) * 2^2047), little-endian words.
constexpr BN_ULONG kRsaSqrt2[32] = {
    0x4d7c60a5e633e3e1ULL, 0x5fcf8f7bca3ea33bULL, 0xc246785e92957023ULL, 0xf9acce41797f2805ULL,
    0xfdfe170fd3b1f780ULL, 0xd24f4a763facb882ULL, 0x18838a2eaff5f3b2ULL, 0xc1fcbddea2f7dc33ULL,
    0xdea06241f7aa81c2ULL, 0xf6a1be3fca221307ULL, 0x332a5e9f7bda1ebfULL, 0x0104dc01fe32352fULL,
    0xb8cf341b6f8236c7ULL, 0x4264dabcd528b651ULL, 0xf4d3a02cebc93e0cULL, 0x81394ab6d8fd0efdULL,
    0xeaa4a0899040ca4aULL, 0xf52f120f836e582eULL, 0xcb2a634331f3c84dULL, 0xc6d5a8a38bb7e9dcULL,
    0x460abc722f7c4e33ULL, 0xcab1bc911688458aULL, 0x53059c6011bc337bULL, 0xd2202e8742af1f4eULL,
    0x780487363dfa2768ULL, 0x0f74a85e439c7b4aULL, 0xa8b1fe6fdc83db39ULL, 0x4afc83043ab8a2c3ULL,
    0xed17ac8583339915ULL, 0x1d6f60ba893ba84cULL, 0x597d89b3754abe9fULL, 0xb504f333f9de6484ULL,
};

// Failure kinds of one attempt: a reason that stands alone, or an arithmetic failure that gets
// (4, 3) added.
enum class RsaGenFail { kNone, kAlone, kArith, kFinal };

// Draws candidates of `bits` bits until one passes the distance, lower-bound, small-factor,
// coprimality and primality tests. `pow2_bits_100` must be 2^(bits - 100) and `sqrt2` the scaled
// lower bound; `other` is null for the first prime. Returns 1 with the prime in `out`, or 0.
int rsa_generate_prime(BN_VALUE* out, int bits, const BN_VALUE* e, const BN_VALUE* other,
                       const BN_VALUE* sqrt2, const BN_VALUE* pow2_bits_100, BN_CTX* ctx,
                       BN_PROGRESS_CALLBACK* progress) {
  ORV_LC_ASSERT(BN_is_pow2(pow2_bits_100));
  ORV_LC_ASSERT(BN_is_bit_set(pow2_bits_100, bits - 100));
  // Staying below this bound keeps 8 * bits, at most 536870896, inside int.
  if (bits >= 67108863) {
    RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
    return 0;
  }
  // With e = 3 about half of the primes are lost because 3 divides p - 1, so the budget is larger:
  // 8192 rejections instead of 5120 at 1024 bits.
  const int limit = bn_is_u64(e, 3) ? 8 * bits : 5 * bits;
  int ok = 0;
  int tries = 0, rejections = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (tmp == nullptr) goto done;
  for (;;) {
    if (!bn_rand_bits(out, bits, 0, 1) || !bn_progress_report(progress, 0, tries++)) goto done;
    if (other != nullptr) {
      // Primes that lie close together make n easy to factor, so q must differ from p by more than
      // 2^(bits - 100). A draw dropped here or by the next test does not count as a rejection.
      if (!bn_abs_sub_consttime(tmp, out, other, ctx)) goto done;
      if (ORV_LC_SYMBOL(BN_cmp)(tmp, pow2_bits_100) <= 0) continue;
    }
    // Two primes above sqrt(2) * 2^(bits - 1) give a product of full length. With 4-bit primes the
    // bound is 11: 11 * 11 = 121 has 7 bits, while 13 * 13 = 169 has 8.
    if (ORV_LC_SYMBOL(BN_cmp)(out, sqrt2) <= 0) continue;
    if (!bn_has_small_factor(out)) {
      int coprime = 0;
      // d exists only if e shares no factor with p - 1. For e = 3, p = 7 is dropped because 3
      // divides 6.
      if (!bn_copy_value(tmp, out) || !bn_sub_u64(tmp, 1) ||
          !bn_is_relatively_prime(&coprime, tmp, e, ctx)) {
        goto done;
      }
      if (coprime) {
        int probably_prime = 0;
        if (!ORV_LC_SYMBOL(BN_primality_test)(&probably_prime, out, 0, ctx, 0, progress)) {
          goto done;
        }
        if (probably_prime) {
          ok = 1;
          goto done;
        }
      }
    }
    // rsa_generate_key_impl looks for this reason code and starts a new attempt when it finds it.
    if (++rejections == limit) {
      RSA_PUT_ERROR(rsa_reason::kTooManyIterations);
      goto done;
    }
    if (!bn_progress_report(progress, 2, rejections)) goto done;
  }
done:
  bn_ctx_end_frame(ctx);
  return ok;
}

struct RsaKeyHolder {
  RSA* key;
  ~RsaKeyHolder() { rsa_key_release(key); }
};

// Fills `rsa`, which must be fresh because its number pointers are overwritten without a release.
// On failure the partly filled key stays with the caller, whose holder frees it.
RsaGenFail rsa_generate_attempt(RSA* rsa, int bits, const BN_VALUE* e_value,
                                BN_PROGRESS_CALLBACK* progress, BN_CTX* ctx, int strict) {
  // At 256 bits each prime has 128, so the bit index prime_bits - 100 used below is at least 28.
  if (bits < 256) {
    RSA_PUT_ERROR(rsa_reason::kKeySizeTooSmall);
    return RsaGenFail::kAlone;
  }
  if (ORV_LC_SYMBOL(BN_num_bits)(e_value) > 32) {
    RSA_PUT_ERROR(rsa_reason::kBadE);
    return RsaGenFail::kAlone;
  }
  const int prime_bits = bits / 2;
  bn_ctx_begin_frame(ctx);
  RsaGenFail result = RsaGenFail::kArith;
  BN_VALUE* pm1 = bn_ctx_take(ctx);
  BN_VALUE* qm1 = bn_ctx_take(ctx);
  BN_VALUE* lcm = bn_ctx_take(ctx);
  BN_VALUE* sqrt2 = bn_ctx_take(ctx);
  BN_VALUE* pow2_bits_100 = bn_ctx_take(ctx);
  BN_VALUE* d_bound = bn_ctx_take(ctx);
  // This one test stands for all six takes, so it relies on a failed take making the later ones
  // null too.
  if (d_bound == nullptr) goto done;
  bn_set_zero(pow2_bits_100);
  bn_set_zero(d_bound);
  if (!bn_set_bit(pow2_bits_100, prime_bits - 100) || !bn_set_bit(d_bound, prime_bits)) goto done;
  rsa->n = bn_allocate();
  rsa->d = bn_allocate();
  rsa->e = bn_duplicate(e_value);
  rsa->p = bn_allocate();
  rsa->q = bn_allocate();
  rsa->dmp1 = bn_allocate();
  rsa->dmq1 = bn_allocate();
  if (rsa->n == nullptr || rsa->d == nullptr || rsa->e == nullptr || rsa->p == nullptr ||
      rsa->q == nullptr || rsa->dmp1 == nullptr || rsa->dmq1 == nullptr) {
    goto done;
  }
  if (!bn_set_words_value(sqrt2, kRsaSqrt2, 32)) goto done;
  // The table holds a 2048-bit value. A right shift rounds down, which is enough because a
  // candidate must be strictly greater than the bound.
  if (prime_bits < 2048) {
    if (!bn_shift_right(sqrt2, sqrt2, 2048 - prime_bits)) goto done;
  } else if (prime_bits > 2048) {
    // Shifting the rounded-down table left would give a bound below the true value, so 1 is added
    // first.
    if (!bn_add_u64(sqrt2, 1) || !bn_shift_left(sqrt2, sqrt2, prime_bits - 2048)) goto done;
  }
  ORV_LC_ASSERT(prime_bits == static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(sqrt2)));
  for (;;) {
    if (!rsa_generate_prime(rsa->p, prime_bits, rsa->e, nullptr, sqrt2, pow2_bits_100, ctx,
                            progress) ||
        !bn_progress_report(progress, 3, 0) ||
        !rsa_generate_prime(rsa->q, prime_bits, rsa->e, rsa->p, sqrt2, pow2_bits_100, ctx,
                            progress) ||
        !bn_progress_report(progress, 3, 1)) {
      goto done;
    }
    // Makes p the larger prime whatever the order of the draws; the distance test has already
    // ruled out equality.
    if (ORV_LC_SYMBOL(BN_cmp)(rsa->p, rsa->q) < 0) std::swap(rsa->p, rsa->q);
    int no_inverse = 0;
    // d is the inverse of e modulo lcm(p - 1, q - 1). For p = 11, q = 5, e = 3 the lcm of 10 and 4
    // is 20 and d = 7, since 21 mod 20 = 1.
    if (!bn_copy_value(pm1, rsa->p) || !bn_sub_u64(pm1, 1) || !bn_copy_value(qm1, rsa->q) ||
        !bn_sub_u64(qm1, 1) || !bn_lcm_consttime(lcm, pm1, qm1, ctx) ||
        !ORV_LC_SYMBOL(bn_mod_inverse_consttime)(rsa->d, &no_inverse, rsa->e, lcm, ctx)) {
      goto done;
    }
    // d must exceed 2^prime_bits; a smaller one discards both primes and the loop draws a new
    // pair.
    if (ORV_LC_SYMBOL(BN_cmp)(rsa->d, d_bound) > 0) break;
  }
  // Subtracting 1 from an odd prime just clears its low bit, so both values keep prime_bits bits,
  // the divisor size passed to the divisions below.
  ORV_LC_ASSERT(ORV_LC_SYMBOL(BN_num_bits)(pm1) == static_cast<unsigned>(prime_bits));
  ORV_LC_ASSERT(ORV_LC_SYMBOL(BN_num_bits)(qm1) == static_cast<unsigned>(prime_bits));
  if (!bn_multiply(rsa->n, rsa->p, rsa->q, ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, rsa->dmp1, rsa->d, pm1, prime_bits, ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, rsa->dmq1, rsa->d, qm1, prime_bits, ctx)) {
    goto done;
  }
  bn_trim_width(rsa->n);
  bn_trim_width(rsa->d);
  bn_trim_width(rsa->dmp1);
  bn_trim_width(rsa->dmq1);
  if (ORV_LC_SYMBOL(BN_num_bits)(rsa->n) != static_cast<unsigned>(bits)) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    result = RsaGenFail::kAlone;
    goto done;
  }
  // This also computes iqmp, so it must come before the consistency check: a key with dmp1 and
  // dmq1 but no iqmp is classified as invalid.
  if (!rsa_precompute_private(rsa, ctx)) goto done;
  if (!rsa_key_consistency_check(rsa)) {
    RSA_PUT_ERROR(rsa_reason::kInconsistentSetOfCrtValues);
    result = RsaGenFail::kAlone;
    goto done;
  }
  if (strict && !rsa_key_strict_check(rsa)) {
    result = RsaGenFail::kFinal;
    goto done;
  }
  result = RsaGenFail::kNone;
done:
  bn_ctx_end_frame(ctx);
  return result;
}

// Moves the numbers and caches of `from` into `to`.
void rsa_move_key(RSA* to, RSA* from) {
  // Frees the target's old caches and nulls their slots, so the assignments below lose nothing.
  // The target keeps its own method, flags, lock and reference count.
  rsa_blinding_cache_free(to);
  for (auto [dst, src] :
       {std::pair{&to->n, &from->n}, std::pair{&to->e, &from->e}, std::pair{&to->d, &from->d},
        std::pair{&to->p, &from->p}, std::pair{&to->q, &from->q}, std::pair{&to->dmp1, &from->dmp1},
        std::pair{&to->dmq1, &from->dmq1}, std::pair{&to->iqmp, &from->iqmp},
        std::pair{&to->d_padded, &from->d_padded}, std::pair{&to->dmp1_padded, &from->dmp1_padded},
        std::pair{&to->dmq1_padded, &from->dmq1_padded},
        std::pair{&to->iqmp_mont, &from->iqmp_mont}}) {
    bn_release(*dst);
    *dst = *src;
    *src = nullptr;
  }
  to->mont_n = std::exchange(from->mont_n, nullptr);
  to->mont_p = std::exchange(from->mont_p, nullptr);
  to->mont_q = std::exchange(from->mont_q, nullptr);
  to->p_below_q = from->p_below_q;
  to->precomputed = from->precomputed;
  from->precomputed = 0;
}

}  // namespace

int rsa_generate_key_impl(RSA* target, int bits, const BN_VALUE* e, BN_PROGRESS_CALLBACK* progress,
                          int strict_check) {
  // Rounds down to a multiple of 128: 2100 becomes 2048, and 255 becomes 128, which the attempt
  // then rejects as too small.
  bits &= ~127;
  for (int attempt = 0; attempt < 4; attempt++) {
    // The retry decision reads the oldest queued error, so errors from before this attempt must be
    // gone.
    err_clear_queue();
    RsaKeyHolder fresh{rsa_key_create_default()};
    if (fresh.key == nullptr) return 0;
    BN_CTX* ctx = bn_ctx_create();
    RsaGenFail fail = RsaGenFail::kArith;
    if (ctx != nullptr) {
      fail = rsa_generate_attempt(fresh.key, bits, e, progress, ctx, strict_check);
      ORV_LC_SYMBOL(BN_CTX_free)(ctx);
    }
    if (fail == RsaGenFail::kNone) {
      rsa_move_key(target, fresh.key);
      return 1;
    }
    if (fail == RsaGenFail::kFinal) return 0;
    // Queued after the specific reason, so a kTooManyIterations raised earlier is still the oldest
    // entry. Other causes end the loop at once.
    if (fail == RsaGenFail::kArith) RSA_PUT_ERROR(err_lib::kBn);
    const uint32_t oldest = err_peek_oldest_code();
    if (oldest != err_pack(err_lib::kRsa, rsa_reason::kTooManyIterations)) return 0;
  }
  return 0;
}

int rsa_generate_key_with_e(RSA* target, int bits, const BN_VALUE* e,
                            BN_PROGRESS_CALLBACK* progress) {
  return rsa_generate_key_impl(target, bits, e, progress, 0);
}

// Generates with e = 65537 and the strict check on. Sizes that the implementation would round are
// refused here instead.
int rsa_generate_key_checked(RSA* target, int bits, BN_PROGRESS_CALLBACK* progress) {
  if (bits < 2048 || (bits & 127) != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  BN_VALUE* e = bn_allocate();
  if (e == nullptr || !bn_set_u64(e, 65537)) {
    bn_release(e);
    return 0;
  }
  int ok = rsa_generate_key_impl(target, bits, e, progress, 1);
  // The new key holds its own duplicate of e, so this one is released on success as well as on
  // failure.
  bn_release(e);
  return ok;
}

}  // namespace orv_lc
