// Montgomery arithmetic: contexts, R^2 set-up (by division or in constant time), conversions,
// the Montgomery product of numbers and the word-array routines for small moduli.
#include <cstdlib>
#include <cstring>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

using u128 = unsigned __int128;

// Leaves RR and N as initialised numbers and n0 as zero. The parameters are not ready for
// arithmetic yet: bn_mont_params_set_modulus supplies N and n0, and a separate step supplies RR.
void bn_mont_params_init(BN_MONT_PARAMS* mont) {
  std::memset(mont, 0, sizeof(BN_MONT_PARAMS));
  bn_init_in_place(&mont->RR);
  bn_init_in_place(&mont->N);
}

void bn_mont_params_clear(BN_MONT_PARAMS* mont) {
  bn_release(&mont->RR);
  bn_release(&mont->N);
}

BN_MONT_PARAMS* bn_mont_params_create() {
  auto* mont = static_cast<BN_MONT_PARAMS*>(mem_alloc(sizeof(BN_MONT_PARAMS)));
  if (mont == nullptr) return nullptr;
  bn_mont_params_init(mont);
  return mont;
}

// Null is accepted so that the constructors below can send a failed allocation and a failed set-up
// through the same exit.
void bn_mont_params_release(BN_MONT_PARAMS* mont) {
  if (mont == nullptr) return;
  bn_mont_params_clear(mont);
  mem_free(mont);
}

// Copying onto itself changes nothing. The fields are copied in sequence with no rollback, so
// after a null return dst may hold the new RR beside the old N and n0 and must not be used for
// arithmetic.
BN_MONT_PARAMS* bn_mont_params_copy(BN_MONT_PARAMS* dst, const BN_MONT_PARAMS* src) {
  if (dst == src) return dst;
  if (bn_copy_value(&dst->RR, &src->RR) == nullptr || bn_copy_value(&dst->N, &src->N) == nullptr) {
    return nullptr;
  }
  dst->n0[0] = src->n0[0];
  dst->n0[1] = src->n0[1];
  return dst;
}

// Sets N and n0 but leaves RR alone, so conversion into Montgomery form also needs one of the R^2
// steps. The modulus must be odd because n0 is a negated inverse modulo 2^64, which exists only
// for odd numbers.
int bn_mont_params_set_modulus(BN_MONT_PARAMS* mont, const BN_VALUE* modulus) {
  if (ORV_LC_SYMBOL(BN_is_zero)(modulus)) {
    BN_PUT_ERROR(BN_R_DIV_BY_ZERO);
    return 0;
  }
  if (!BN_is_odd(modulus)) {
    BN_PUT_ERROR(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (modulus->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!bn_fits_in_words(modulus, BN_MONTGOMERY_MAX_WORDS)) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (bn_copy_value(&mont->N, modulus) == nullptr) {
    BN_PUT_ERROR(BN_R_INTERNAL_ERROR);
    return 0;
  }
  // The trimmed width w fixes R = 2^(64 w) for the other routines here, so it must be settled
  // before anything is derived from N. The constant-time R^2 set-up also asserts that this width
  // is minimal.
  bn_trim_width(&mont->N);
  mont->n0[0] = ORV_LC_SYMBOL(bn_mont_n0)(&mont->N);
  mont->n0[1] = 0;
  return 1;
}

int bn_mont_params_set_vartime(BN_MONT_PARAMS* mont, const BN_VALUE* modulus, BN_CTX* ctx) {
  if (!bn_mont_params_set_modulus(mont, modulus)) return 0;
  BN_CTX* own = nullptr;
  // own stays null when the caller supplies ctx, so the free at the end never touches a context
  // that belongs to the caller.
  if (ctx == nullptr) {
    own = ctx = bn_ctx_create();
    if (ctx == nullptr) return 0;
  }
  int w = mont->N.width;
  bn_set_zero(&mont->RR);
  // R^2 is 2^(2 * 64 * w), so a four-word modulus starts from bit 512 before the division reduces
  // it. The remainder is then brought to exactly w words, because bn_to_mont_words reads that many
  // from RR.d and the kernel path of BN_mod_mul_montgomery requires equal widths.
  int ok = bn_set_bit_grow(&mont->RR, 2 * w * BN_BITS2) &&
           bn_divide(nullptr, &mont->RR, &mont->RR, &mont->N, ctx) &&
           bn_resize_width(&mont->RR, static_cast<size_t>(w));
  ORV_LC_SYMBOL(BN_CTX_free)(own);
  return ok;
}

BN_MONT_PARAMS* bn_mont_params_for_modulus_vartime(const BN_VALUE* modulus, BN_CTX* ctx) {
  BN_MONT_PARAMS* mont = bn_mont_params_create();
  if (mont == nullptr || !bn_mont_params_set_vartime(mont, modulus, ctx)) {
    bn_mont_params_release(mont);
    return nullptr;
  }
  return mont;
}

// Gives the same parameters as the vartime constructor but finds R^2 without a division by N,
// which is what a secret modulus needs. The caller owns the result.
BN_MONT_PARAMS* bn_mont_params_for_modulus(const BN_VALUE* modulus, BN_CTX* ctx) {
  BN_MONT_PARAMS* mont = bn_mont_params_create();
  if (mont == nullptr || !bn_mont_params_set_modulus(mont, modulus) ||
      !ORV_LC_SYMBOL(bn_mont_ctx_set_RR_consttime)(mont, ctx)) {
    bn_mont_params_release(mont);
    return nullptr;
  }
  return mont;
}

// Fills *slot at most once and keeps it for later callers. When the slot is already set, modulus
// is not looked at, so one slot must always be used with the same modulus.
int bn_mont_params_set_locked(BN_MONT_PARAMS** slot, RwLock* lock, const BN_VALUE* modulus,
                              BN_CTX* ctx) {
  rwlock_read_lock(lock);
  BN_MONT_PARAMS* current = *slot;
  rwlock_unlock_read(lock);
  if (current != nullptr) return 1;
  rwlock_write_lock(lock);
  // The slot is tested again because another thread may have filled it between the two locks;
  // without this test its object would be overwritten and leaked. A failed set-up leaves the slot
  // null, so a later call can try again.
  if (*slot == nullptr) *slot = bn_mont_params_for_modulus_vartime(modulus, ctx);
  int ok = *slot != nullptr;
  rwlock_unlock_write(lock);
  return ok;
}

// ---- numbers ---------------------------------------------------------------------------------

int bn_from_mont_wide(BN_VALUE* r, BN_VALUE* t, const BN_MONT_PARAMS* mont) {
  if (t->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const BN_VALUE* n = &mont->N;
  if (n->width == 0) {
    bn_set_zero(r);
    return 1;
  }
  size_t w = static_cast<size_t>(n->width);
  // The reduction works in place on 2w words, so t is widened first and its value is lost to the
  // caller.
  if (!bn_resize_width(t, 2 * w) || !bn_grow_words(r, w)) return 0;
  r->width = static_cast<int32_t>(w);
  r->neg = 0;
  return bn_from_mont_words(r->d, w, t->d, 2 * w, mont);
}

int bn_from_mont(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  // The work is done on a copy because bn_from_mont_wide destroys its input, while a is const and
  // may also be r.
  if (t != nullptr && bn_copy_value(t, a) != nullptr) ok = bn_from_mont_wide(r, t, mont);
  BN_STACK_pop(ctx);
  return ok;
}

// The Montgomery product divides by R, so a * R^2 comes out as a * R mod N. RR must have been set
// beforehand.
int bn_to_mont(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  return ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r, a, &mont->RR, mont, ctx);
}

int bn_one_to_mont(BN_VALUE* r, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  const BN_VALUE* n = &mont->N;
  // Whether N fills its top word is a fact of its bit length, which is public.
  const BN_ULONG top = n->width > 0 ? n->d[n->width - 1] : 0;
  int full_top = static_cast<int>(top >> (BN_BITS2 - 1));
  bn_declassify(&full_top, sizeof(full_top));
  if (full_top) {
    // N > R/2, so R mod N = R - N, which is word 0 = -N[0] and every other word ~N[i] (exact
    // because N is odd, so no borrow leaves word 0).
    size_t w = static_cast<size_t>(n->width);
    if (!bn_grow_words(r, w)) return 0;
    // As a one-word example, N = 2^64 - 59 gives 0 - N = 59, which is exactly 2^64 mod N.
    r->d[0] = 0 - n->d[0];
    for (size_t i = 1; i < w; i++) r->d[i] = ~n->d[i];
    r->width = n->width;
    r->neg = 0;
    return 1;
  }
  // With a smaller top word, R - N could still exceed N, so the general route is taken: reducing
  // R^2 once divides it by R and leaves R mod N.
  return bn_from_mont(r, &mont->RR, mont, ctx);
}

// Checks the sign and the width only. A value that passes may still be N or larger.
int bn_fits_mont_width(const BN_VALUE* a, const BN_MONT_PARAMS* mont) {
  // Both tests run whatever the first gives: the value may be secret.
  return static_cast<int>(!a->neg) & bn_fits_in_words(a, static_cast<size_t>(mont->N.width));
}

// ---- word arrays -----------------------------------------------------------------------------

int bn_from_mont_words(BN_ULONG* r, size_t n, BN_ULONG* t, size_t nt, const BN_MONT_PARAMS* mont) {
  if (n == 0 || n != static_cast<size_t>(mont->N.width) || nt != 2 * n) {
    BN_PUT_ERROR(BN_R_WRONG_STATE);
    return 0;
  }
  const BN_ULONG* np = mont->N.d;
  BN_ULONG n0 = mont->n0[0];
  BN_ULONG carry = 0;
  for (size_t i = 0; i < n; i++) {
    // The multiplier t[i] * n0, taken modulo 2^64, makes word i of the sum zero. After n rounds
    // the low half has been cancelled, and the high half with the carry is the input divided by R,
    // up to one extra N.
    BN_ULONG v = bn_words_mul_add_word(t + i, np, n, t[i] * n0);
    // The word returned by the row belongs at t[i + n]. Its overflow is kept in carry for the next
    // round, which writes one word higher.
    u128 s = static_cast<u128>(v) + carry + t[i + n];
    t[i + n] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  // t[n .. 2n) with the carry is below 2N.
  ORV_LC_SYMBOL(bn_reduce_once)(r, t + n, carry, np, n);
  return 1;
}

void bn_from_mont_small(BN_ULONG* r, size_t n, const BN_ULONG* t, size_t nt,
                        const BN_MONT_PARAMS* mont) {
  // A width mismatch is treated as a programming error and ends the process, since there is no
  // return value to report it. The bound on n also keeps the copy below inside tmp.
  if (n != static_cast<size_t>(mont->N.width) || n > BN_SMALL_MAX_WORDS || nt > 2 * n) {
    std::abort();
  }
  // The zero fill matters when nt is less than 2n: the reduction reads all 2n words, so the unused
  // top words must be zero.
  BN_ULONG tmp[2 * BN_SMALL_MAX_WORDS] = {0};
  std::memcpy(tmp, t, nt * sizeof(BN_ULONG));
  if (!bn_from_mont_words(r, n, tmp, 2 * n, mont)) std::abort();
  mem_wipe(tmp, 2 * n * sizeof(BN_ULONG));
}

void bn_mont_mul_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n,
                       const BN_MONT_PARAMS* mont) {
  if (n != static_cast<size_t>(mont->N.width) || n > BN_SMALL_MAX_WORDS) std::abort();
  // The kernel asserts at least two words, so a one-word modulus goes through a plain double-width
  // product and a separate reduction.
  if (n >= 2) {
    if (!bn_mont_mul_kernel(r, a, b, mont->N.d, mont->n0, n)) std::abort();
    return;
  }
  BN_ULONG tmp[2 * BN_SMALL_MAX_WORDS];
  // Equality of the pointers, not of the values, selects squaring, so the choice reveals nothing
  // about the operands.
  if (a == b) {
    bn_sqr_small(tmp, 2 * n, a, n);
  } else {
    bn_mul_small(tmp, 2 * n, a, n, b, n);
  }
  if (!bn_from_mont_words(r, n, tmp, 2 * n, mont)) std::abort();
  mem_wipe(tmp, 2 * n * sizeof(BN_ULONG));
}

// Reads n words from RR.d, which relies on the R^2 set-up having resized RR to the full width of
// N.
void bn_to_mont_words(BN_ULONG* r, const BN_ULONG* a, size_t n, const BN_MONT_PARAMS* mont) {
  bn_mont_mul_words(r, a, mont->RR.d, n, mont);
}

int bn_mont_mul_kernel(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                       const BN_ULONG* n0, size_t n) {
  BN_ASSERT(n >= 2);
  unsigned num = static_cast<unsigned>(n);
  // The squaring kernel is used only for widths that are multiples of 8. A 12-word square
  // therefore goes to a 4x kernel below, and a 6-word one to the plain kernel.
  if (a == b && num >= 8 && num % 8 == 0) {
    int mulx = bn_cpu_has_bmi2_adx() ? 1 : 0;
    bn_note_kernel_path(mulx ? BnKernelPath::kSqr8Mulx : BnKernelPath::kSqr8);
    return bn_mont_sqr_kernel_8x(r, a, mulx, np, n0, num);
  }
  if (num < 8 || num % 4 != 0) {
    bn_note_kernel_path(BnKernelPath::kPlain);
    return bn_mont_kernel_plain(r, a, b, np, n0, num);
  }
  if (bn_cpu_has_bmi2_adx()) {
    bn_note_kernel_path(BnKernelPath::kMul4Mulx);
    return bn_mont_kernel_4x_mulx(r, a, b, np, n0, num);
  }
  bn_note_kernel_path(BnKernelPath::kMul4);
  return bn_mont_kernel_4x(r, a, b, np, n0, num);
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" {

uint64_t ORV_LC_SYMBOL(bn_mont_n0)(const BN_VALUE* n) {
  // Odd implies non-zero.
  BN_ASSERT(n->width > 0 && (n->d[0] & 1) == 1 && n->neg == 0);
  // Find v with v n = -1 mod 2^64 by keeping u 2^64 - v n = 2^(64 - i) while halving: when u
  // is odd, add n before halving and put a bit into v's top.
  const uint64_t alpha = static_cast<uint64_t>(1) << 63;
  const uint64_t beta = n->d[0];
  uint64_t u = 1, v = 0;
  for (int i = 0; i < 64; i++) {
    BN_ASSERT((static_cast<u128>(u) << 64) - static_cast<u128>(v) * beta == static_cast<u128>(1)
                                                                                << (64 - i));
    // All ones when u is odd and zero otherwise, so the conditional additions take no branch on
    // the value of the modulus.
    uint64_t mask = 0 - (u & 1);
    uint64_t beta_if_odd = beta & mask;
    uint64_t alpha_if_odd = alpha & mask;
    // (u + beta_if_odd) / 2 without overflow.
    u = ((u ^ beta_if_odd) >> 1) + (u & beta_if_odd);
    // Nothing is lost by the shift: before round i only the top i bits of v can be set, so its
    // lowest bit is still zero.
    v = (v >> 1) + alpha_if_odd;
  }
  BN_ASSERT((static_cast<u128>(u) << 64) - static_cast<u128>(v) * beta == 1);
  return v;
}

int ORV_LC_SYMBOL(bn_mont_ctx_set_RR_consttime)(BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  const BN_VALUE* n = &mont->N;
  BN_ASSERT(!ORV_LC_SYMBOL(BN_is_zero)(n));
  BN_ASSERT(!n->neg);
  BN_ASSERT(BN_is_odd(n));
  BN_ASSERT(bn_minimal_width(n) == n->width);
  int w = n->width;
  unsigned b = ORV_LC_SYMBOL(BN_num_bits)(n);
  unsigned lg = static_cast<unsigned>(w) * BN_BITS2;
  BN_ASSERT(lg >= b);
  // N = 1 is handled apart because everything is 0 modulo 1 and the starting power 2^(b-1) = 1
  // would not be below N.
  if (b == 1) {
    bn_set_zero(&mont->RR);
    return bn_resize_width(&mont->RR, static_cast<size_t>(w));
  }
  bn_set_zero(&mont->RR);
  // For a four-word N of 255 bits, lg is 256, the start is 2^254 and the shift is 256 - 255 + 1 +
  // 4 = 6, which gives 2^260 = 2^(lg + w).
  if (!bn_set_bit_grow(&mont->RR, static_cast<int>(b) - 1)) return 0;
  // 2^(b-1) < N. Doubling lg - b + 1 + w times gives 2^(lg + w) mod N, which is 2^w in
  // Montgomery form; six squarings take the exponent w to 64 w, i.e. R^2 mod N.
  if (!bn_mod_shift_left_consttime(&mont->RR, &mont->RR, static_cast<int>(lg - b + 1 + w), n,
                                   ctx)) {
    return 0;
  }
  for (int i = 0; i < 6; i++) {
    if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) {
      return 0;
    }
  }
  return bn_resize_width(&mont->RR, static_cast<size_t>(w));
}

int ORV_LC_SYMBOL(BN_mod_mul_montgomery)(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b,
                                         const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  if (a->neg || b->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  int w = mont->N.width;
  // The kernel reads exactly w words from both operands, so it is used only when both widths
  // match. Shorter or wider operands, and one-word moduli, take the full product followed by a
  // reduction.
  if (w > 1 && a->width == w && b->width == w) {
    BN_ASSERT(w <= BN_MONTGOMERY_MAX_WORDS);
    if (!bn_grow_words(r, static_cast<size_t>(w))) return 0;
    BN_ASSERT(bn_mont_mul_kernel(r->d, a->d, b->d, mont->N.d, mont->n0, static_cast<size_t>(w)));
    r->neg = 0;
    r->width = w;
    return 1;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  if (t != nullptr) {
    ok = (a == b ? bn_square_wide(t, a, ctx) : bn_multiply_nonneg(t, a, b, ctx)) &&
         bn_from_mont_wide(r, t, mont);
  }
  BN_STACK_pop(ctx);
  return ok;
}

}  // extern "C"
