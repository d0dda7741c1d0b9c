// Modular exponentiation: sliding windows for public exponents, a fixed 5-bit window with
// masked table reads for secret ones, and a small variant on word arrays of at most 9 words.
#include <cstdlib>
#include <cstring>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"

namespace orv_lc {

namespace {

// Gate shared by the exponentiations that take BN_VALUE arguments: it returns 1 only for an odd,
// non-negative m and a base in 0 <= a < m. Montgomery reduction needs the odd modulus, because N
// must be invertible modulo a power of two. A zero modulus is even, so it fails at the first test.
int check_exp_inputs(const BN_VALUE* a, const BN_VALUE* m) {
  // The modulus may be secret (a prime of an RSA key); its parity is not.
  int odd = BN_is_odd(m);
  // The value is declassified before the branch below reads it, so checking for secret-dependent
  // branches accepts this one; the same pattern guards not_reduced.
  bn_declassify(&odd, sizeof(odd));
  if (!odd) {
    BN_PUT_ERROR(BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (m->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // Whether the base is reduced is a public fact about the call, though the base is secret.
  int not_reduced = a->neg | (bn_compare_words_consttime(a->d, static_cast<size_t>(a->width), m->d,
                                                         static_cast<size_t>(m->width)) >= 0);
  bn_declassify(&not_reduced, sizeof(not_reduced));
  if (not_reduced) {
    BN_PUT_ERROR(BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  return 1;
}

// a^0: 1, except modulo 1 where everything is 0.
int exp_zero_result(BN_VALUE* rr, const BN_VALUE* m) {
  if (bn_equals_u64(m, 1)) {
    bn_set_zero(rr);
    return 1;
  }
  return bn_set_one(rr);
}

// A window of w bits needs a table of 2^(w-1) odd powers. The largest result, 6, therefore needs
// 32 entries, exactly the size of val in BN_mod_exp_mont, so a larger window here would overrun
// that array. A 256-bit exponent gets w = 5 and 16 entries.
int sliding_window_bits(unsigned bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return 1;
}

// At 280 bytes per modulus word this holds moduli of up to 19 words (280 * 19 = 5320, 280 * 20 =
// 5600); wider ones go to the heap. The buffer also serves as the AVX2 kernel's storage, so it may
// not shrink below kRsazAvx2StorageBytes.
constexpr size_t kStackPowerBufBytes = 5568;

}  // namespace

// Computes a1^p1 * a2^p2 mod m with two separate sliding-window runs, so the time depends on both
// exponents and they must be public. The parameters are built once here if the caller has none,
// and both runs share them.
int bn_mod_exp2_mont(BN_VALUE* rr, const BN_VALUE* a1, const BN_VALUE* p1, const BN_VALUE* a2,
                     const BN_VALUE* p2, const BN_VALUE* m, BN_CTX* ctx,
                     const BN_MONT_PARAMS* mont) {
  BN_MONT_PARAMS* own = nullptr;
  if (mont == nullptr) {
    own = bn_mont_params_for_modulus_vartime(m, ctx);
    if (own == nullptr) return 0;
    mont = own;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  // Both powers go to temporaries, so rr may be any of the inputs: it is written last.
  BN_VALUE* t1 = bn_ctx_take(ctx);
  BN_VALUE* t2 = bn_ctx_take(ctx);
  // Only t1 is lifted into Montgomery form: the final multiplication divides by R, so (t1 R) * t2
  // / R gives the plain product with no conversion afterwards. Testing t2 alone relies on a failed
  // take making later takes from the context fail too.
  if (t2 != nullptr && ORV_LC_SYMBOL(BN_mod_exp_mont)(t1, a1, p1, m, ctx, mont) &&
      ORV_LC_SYMBOL(BN_mod_exp_mont)(t2, a2, p2, m, ctx, mont) && bn_to_mont(t1, t1, mont, ctx) &&
      ORV_LC_SYMBOL(BN_mod_mul_montgomery)(rr, t1, t2, mont, ctx)) {
    ok = 1;
  }
  BN_STACK_pop(ctx);
  // own stays null when the caller supplied mont, so the caller's parameters are never released
  // here.
  bn_mont_params_release(own);
  return ok;
}

namespace {
using ExpFn = int (*)(BN_VALUE*, const BN_VALUE*, const BN_VALUE*, const BN_VALUE*, BN_CTX*,
                      const BN_MONT_PARAMS*);

// Fermat inversion: a^(p - 2) mod p with the given exponentiation.
int inverse_by_fermat(ExpFn exp, BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx,
                      const BN_MONT_PARAMS* mont) {
  // Needs p prime and a < p. For p = 7 and a = 3 the exponent is 5, and 3^5 = 243 = 5 mod 7, where
  // 3 * 5 = 15 = 1. A zero a has no inverse but is not reported: for p > 2 the power is simply 0
  // and the call succeeds, so callers must exclude it.
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* pm2 = bn_ctx_take(ctx);
  if (pm2 != nullptr && bn_copy_value(pm2, p) != nullptr && bn_sub_u64(pm2, 2)) {
    ok = exp(out, a, pm2, p, ctx, mont);
  }
  BN_STACK_pop(ctx);
  return ok;
}
}  // namespace

// Uses the sliding-window exponentiation, whose sequence of operations follows the bits of p - 2,
// so p must be public.
int bn_mod_inverse_prime(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx,
                         const BN_MONT_PARAMS* mont) {
  return inverse_by_fermat(ORV_LC_SYMBOL(BN_mod_exp_mont), out, a, p, ctx, mont);
}

// Same computation with the fixed-window exponentiation, because here the exponent p - 2 is as
// secret as p.
int bn_mod_inverse_secret_prime(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx,
                                const BN_MONT_PARAMS* mont) {
  return inverse_by_fermat(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime), out, a, p, ctx, mont);
}

// Works on raw words in Montgomery form: given aR it yields a^-1 R, since the small exponentiation
// converts neither input nor output. N must be prime. r may be the same array as a. A width
// mismatch aborts because there is no return value to report it.
void bn_mod_inverse_prime_small(BN_ULONG* r, const BN_ULONG* a, size_t n,
                                const BN_MONT_PARAMS* mont) {
  if (n != static_cast<size_t>(mont->N.width) || n > BN_SMALL_MAX_WORDS) std::abort();
  BN_ULONG pm2[BN_SMALL_MAX_WORDS];
  std::memcpy(pm2, mont->N.d, n * sizeof(BN_ULONG));
  // The 2 to subtract enters as the first borrow; after the low word it is an ordinary 0 or 1.
  // With words {1, 5} the low word wraps to 2^64 - 1 and the next becomes 4.
  BN_ULONG borrow = 2;
  for (size_t i = 0; i < n; i++) {
    BN_ULONG w = pm2[i];
    pm2[i] = w - borrow;
    borrow = w < borrow;
  }
  ORV_LC_SYMBOL(bn_mod_exp_mont_small)(r, a, n, pm2, n, mont);
}

namespace {
// m has exactly 64 w bits: w words with the top bit set, read without branching on its words.
bool modulus_fills_words(const BN_VALUE* m, int w) {
  if (m->width < w) return false;
  BN_ULONG fills = m->d[w - 1] >> 63;
  // Words above w may exist but must all be zero. They are folded into one flag, so the loop does
  // not stop at the first non-zero word and reveal its position.
  for (int i = w; i < m->width; i++) fills &= static_cast<BN_ULONG>(m->d[i] == 0);
  bn_declassify(&fills, sizeof(fills));
  return fills != 0;
}

int exp_pair_ifma(BN_VALUE* r1, const BN_VALUE* a1, const BN_VALUE* p1, const BN_VALUE* m1,
                  const BN_MONT_PARAMS* mont1, BN_VALUE* r2, const BN_VALUE* a2, const BN_VALUE* p2,
                  const BN_VALUE* m2, const BN_MONT_PARAMS* mont2, unsigned bits) {
  const size_t w = bits / 64;
  if (!bn_resize_width(r1, w) || !bn_resize_width(r2, w)) return 0;
  // Both parameter sets must be supplied on this path; unlike the single exponentiation, it does
  // not build them.
  if (mont1 == nullptr || mont2 == nullptr) return 0;
  if (!check_exp_inputs(a1, m1) || !check_exp_inputs(a2, m2)) return 0;
  if (!rsaz_mod_exp_ifma_x2(r1->d, a1->d, p1->d, m1->d, mont1->RR.d, mont1->n0[0], r2->d, a2->d,
                            p2->d, m2->d, mont2->RR.d, mont2->n0[0], bits)) {
    return 0;
  }
  // The kernel writes straight into the word arrays, so width and sign have to be set by hand for
  // the results to be valid numbers.
  r1->width = static_cast<int>(w);
  r1->neg = 0;
  r2->width = static_cast<int>(w);
  r2->neg = 0;
  bn_note_kernel_path(BnKernelPath::kIfmaPair);
  return 1;
}
}  // namespace

int bn_mod_exp_consttime_pair(BN_VALUE* r1, const BN_VALUE* a1, const BN_VALUE* p1,
                              const BN_VALUE* m1, const BN_MONT_PARAMS* mont1, BN_VALUE* r2,
                              const BN_VALUE* a2, const BN_VALUE* p2, const BN_VALUE* m2,
                              const BN_MONT_PARAMS* mont2, BN_CTX* ctx) {
  // The sizes decide the path; the moduli may be secret primes, but their sizes are not.
  const int w = a1->width;
  // The paired kernel takes 1024, 1536 or 2048-bit moduli, one common size for both halves. Each
  // base and exponent must be exactly w words wide, because the kernel gets bare pointers and a
  // single bit count.
  if ((w == 16 || w == 24 || w == 32) && bn_cpu_has_ifma_pair() && p1->width == w &&
      a2->width == w && p2->width == w && modulus_fills_words(m1, w) &&
      modulus_fills_words(m2, w)) {
    return exp_pair_ifma(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, 64 * unsigned(w));
  }
  // Both halves run even when the first fails, so the work done does not tell which one did.
  int ok1 = ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r1, a1, p1, m1, ctx, mont1);
  int ok2 = ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r2, a2, p2, m2, ctx, mont2);
  return ok1 & ok2;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" {

int ORV_LC_SYMBOL(BN_mod_exp_mont)(BN_VALUE* rr, const BN_VALUE* a, const BN_VALUE* p,
                                   const BN_VALUE* m, BN_CTX* ctx, const BN_MONT_PARAMS* mont) {
  if (!check_exp_inputs(a, m)) return 0;
  int bits = static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(p));
  // A zero exponent must leave here: the scan below starts at bit bits - 1, which would be -1.
  if (bits == 0) return exp_zero_result(rr, m);

  int ok = 0;
  BN_MONT_PARAMS* own = nullptr;
  // val[i] holds a^(2i+1) in Montgomery form. Even powers are not needed because each window ends
  // in a set bit.
  BN_VALUE* val[32];
  BN_VALUE* r;
  BN_VALUE* d;
  int window = sliding_window_bits(static_cast<unsigned>(bits));
  bool r_set = false;
  int s = bits - 1;
  // The frame opens before the first jump to end, because end always pops one.
  bn_ctx_begin_frame(ctx);
  if (mont == nullptr) {
    own = bn_mont_params_for_modulus(m, ctx);
    if (own == nullptr) goto end;
    mont = own;
  }
  r = bn_ctx_take(ctx);
  d = bn_ctx_take(ctx);
  if (r == nullptr || d == nullptr) goto end;
  for (int i = 0; i < (1 << (window - 1)); i++) {
    val[i] = bn_ctx_take(ctx);
    if (val[i] == nullptr) goto end;
  }
  if (!bn_to_mont(val[0], a, mont, ctx)) goto end;
  if (window > 1) {
    // d = a^2 is the step from one odd power to the next: a, a^3, a^5 and so on.
    if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(d, val[0], val[0], mont, ctx)) goto end;
    for (int i = 1; i < (1 << (window - 1)); i++) {
      if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(val[i], val[i - 1], d, mont, ctx)) goto end;
    }
  }
  for (;;) {
    if (!BN_is_bit_set(p, s)) {
      if (r_set && !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r, r, r, mont, ctx)) goto end;
      if (s == 0) break;
      s--;
      continue;
    }
    // Take the longest window of at most `window` bits that ends in a set bit.
    int v = 1, k = 0;
    // With window = 3 and the bits 1 0 1 at s, i = 1 finds a zero and i = 2 a one, giving v = 5
    // and k = 2. The result is then squared three times and multiplied by val[2] = a^5. Trailing
    // zeros stay outside the window and are handled as single squarings.
    for (int i = 1; i < window && i <= s; i++) {
      if (BN_is_bit_set(p, s - i)) {
        v = (v << (i - k)) | 1;
        k = i;
      }
    }
    if (r_set) {
      for (int j = 0; j < k + 1; j++) {
        if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r, r, r, mont, ctx)) goto end;
      }
      if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r, r, val[v >> 1], mont, ctx)) goto end;
    } else {
      // The first window is copied rather than multiplied in, which saves squaring and multiplying
      // a one.
      if (bn_copy_value(r, val[v >> 1]) == nullptr) goto end;
      r_set = true;
    }
    // s == k means the window ended at bit 0, so nothing is left; otherwise s moves to the bit
    // just below the window.
    if (s == k) break;
    s -= k + 1;
  }
  BN_ASSERT(r_set);
  if (!bn_from_mont(rr, r, mont, ctx)) goto end;
  ok = 1;
end:
  BN_STACK_pop(ctx);
  bn_mont_params_release(own);
  return ok;
}

int ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(BN_VALUE* rr, const BN_VALUE* a, const BN_VALUE* p,
                                             const BN_VALUE* m, BN_CTX* ctx,
                                             const BN_MONT_PARAMS* mont) {
  if (!check_exp_inputs(a, m)) return 0;
  // Only an exponent with no words takes this shortcut. One with value zero but non-zero width
  // runs the full ladder, so that its being zero does not show in the timing.
  if (p->width == 0) return exp_zero_result(rr, m);

  int ok = 0;
  BN_MONT_PARAMS* own = nullptr;
  alignas(64) uint8_t stack_buf[kStackPowerBufBytes];
  uint8_t* heap_buf = nullptr;
  BN_ULONG* powerbuf = nullptr;
  size_t powerbuf_bytes = 0;
  if (mont == nullptr) {
    own = bn_mont_params_for_modulus(m, ctx);
    if (own == nullptr) return 0;
    mont = own;
  }
  // 1024-bit moduli on processors with AVX2 but without the MULX/ADX kernels. The sizes are
  // public; the modulus may be a secret prime, but not its length.
  if (a->width == 16 && p->width == 16 && bn_cpu_has_avx2_exp() && modulus_fills_words(m, 16)) {
    static_assert(kStackPowerBufBytes >= kRsazAvx2StorageBytes);
    if (bn_resize_width(rr, 16)) {
      // Wipes the storage itself.
      ORV_LC_SYMBOL(RSAZ_1024_mod_exp_avx2)
      (rr->d, a->d, p->d, m->d, mont->RR.d, mont->n0[0], stack_buf);
      rr->width = 16;
      rr->neg = 0;
      bn_note_kernel_path(BnKernelPath::kAvx2);
      ok = 1;
    }
    bn_mont_params_release(own);
    return ok;
  }
  const int t = mont->N.width;
  BN_ASSERT(t <= BN_MONTGOMERY_MAX_WORDS);
  const unsigned num = static_cast<unsigned>(t);
  // 32 table entries, tmp, am and a copy of N.
  powerbuf_bytes = 280 * static_cast<size_t>(t);
  if (powerbuf_bytes <= sizeof(stack_buf)) {
    powerbuf = reinterpret_cast<BN_ULONG*>(stack_buf);
    std::memset(powerbuf, 0, powerbuf_bytes);
  } else {
    BN_ASSERT(t > 16);
    // The 64 spare bytes leave room to round the start up to a 64-byte boundary, which moves it by
    // at most 63. heap_buf keeps the original pointer because that is the one to free.
    heap_buf = static_cast<uint8_t*>(mem_alloc_array_zeroed(powerbuf_bytes + 64, 1));
    if (heap_buf == nullptr) goto end_no_frame;
    powerbuf = reinterpret_cast<BN_ULONG*>((reinterpret_cast<uintptr_t>(heap_buf) + 63) &
                                           ~static_cast<uintptr_t>(63));
  }
  {
    // tmp and am are views of the two slots behind the table, not allocations of their own, so the
    // secret values in them are cleaned up together with the table.
    BN_VALUE tmp, am;
    tmp.d = powerbuf + 32 * num;
    tmp.width = 0;
    tmp.dmax = t;
    tmp.neg = 0;
    tmp.flags = BN_BORROWED_WORDS;
    am = tmp;
    am.d = powerbuf + 33 * num;
    // tmp becomes a^0 and am a^1, both in Montgomery form. They are widened to num words because
    // the kernels work on exactly that many.
    if (!bn_one_to_mont(&tmp, mont, ctx) || !bn_resize_width(&tmp, num) ||
        !bn_to_mont(&am, a, mont, ctx) || !bn_resize_width(&am, num)) {
      goto end_no_frame;
    }
    // The scan starts from the storage width of p, not its bit length, so leading zero bits cost
    // the same work as any others.
    const int top_bit = 64 * p->width - 1;
    int bits = top_bit;
    if (t >= 2) {
      BN_ULONG* np = powerbuf + 34 * num;
      std::memcpy(np, mont->N.d, sizeof(BN_ULONG) * num);
      const BN_ULONG* n0 = mont->n0;
      bn_table_scatter5(tmp.d, num, powerbuf, 0);
      bn_table_scatter5(am.d, num, powerbuf, 1);
      bn_mont_mul_kernel(tmp.d, am.d, am.d, np, n0, num);
      bn_table_scatter5(tmp.d, num, powerbuf, 2);
      for (uint32_t i = 4; i < 32; i *= 2) {
        bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, num);
        bn_table_scatter5(tmp.d, num, powerbuf, i);
      }
      // Every odd entry is a times the even entry before it, then repeated squaring fills its
      // doubles. The order guarantees that entry k - 1 exists: k = 7 needs entry 6, stored while k
      // was 3, and then yields 14 and 28.
      for (uint32_t k = 3; k < 32; k += 2) {
        bn_mont_mul_gather5_kernel(tmp.d, am.d, powerbuf, np, n0, num, k - 1);
        bn_table_scatter5(tmp.d, num, powerbuf, k);
        for (uint32_t j = 2 * k; j < 32; j *= 2) {
          bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, num);
          bn_table_scatter5(tmp.d, num, powerbuf, j);
        }
      }
      // First window: the top (bits mod 5) + 1 bits.
      uint32_t wvalue = 0;
      // Taking the odd-sized piece first leaves a multiple of five bits. For a 16-word exponent,
      // bits = 1023 gives a 4-bit window and leaves 1020 bits, or 204 full windows.
      for (int i = bits % 5; i >= 0; i--, bits--) {
        wvalue = (wvalue << 1) + static_cast<uint32_t>(BN_is_bit_set(p, bits));
      }
      BN_ASSERT(bits == -1 || bits % 5 == 4);
      bn_table_gather5(tmp.d, num, powerbuf, wvalue);
      if (num % 8 != 0) {
        while (bits >= 0) {
          wvalue = 0;
          for (int i = 0; i < 5; i++, bits--) {
            bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, num);
            wvalue = (wvalue << 1) + static_cast<uint32_t>(BN_is_bit_set(p, bits));
          }
          bn_mont_mul_gather5_kernel(tmp.d, tmp.d, powerbuf, np, n0, num, wvalue);
        }
      } else {
        // Read each 5-bit window with one 16-bit load; the window position is public. The byte
        // above the last one of p's storage is never read.
        const uint8_t* pbytes = reinterpret_cast<const uint8_t*>(p->d);
        const size_t last_byte = 8 * static_cast<size_t>(p->width) - 1;
        while (bits >= 0) {
          // With bits = 1019, low is 1015, so bytes 126 and 127 are loaded, shifted right by 7 and
          // masked to five bits. When idx is the last byte, the window lies wholly inside it: a
          // 4-word exponent starts with bits = 254, low = 250, and needs only bits 2 to 6 of byte
          // 31.
          size_t low = static_cast<size_t>(bits - 4);
          size_t idx = low / 8;
          uint32_t w16 = pbytes[idx];
          if (idx < last_byte) w16 |= static_cast<uint32_t>(pbytes[idx + 1]) << 8;
          wvalue = (w16 >> (low % 8)) & 31;
          bits -= 5;
          bn_mont_power5_kernel(tmp.d, tmp.d, powerbuf, np, n0, num, wvalue);
        }
      }
    } else {
      // One-word modulus: contiguous entries, every read a masked scan of all 32.
      if (!bn_copy_to_words(powerbuf + 0 * num, num, &tmp) ||
          !bn_copy_to_words(powerbuf + 1 * num, num, &am) ||
          !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(&tmp, &am, &am, mont, ctx) ||
          !bn_copy_to_words(powerbuf + 2 * num, num, &tmp)) {
        goto end_no_frame;
      }
      for (int i = 3; i < 32; i++) {
        if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(&tmp, &am, &tmp, mont, ctx) ||
            !bn_copy_to_words(powerbuf + i * num, num, &tmp)) {
          goto end_no_frame;
        }
      }
      // Copies entry index without using it as an address: all 32 entries are read, and the mask
      // is all ones only where k equals index.
      auto read_entry = [&](BN_VALUE* out, uint32_t index) {
        for (unsigned w = 0; w < num; w++) out->d[w] = 0;
        for (uint32_t k = 0; k < 32; k++) {
          BN_ULONG mask = ct_eq_mask(k, index);
          for (unsigned w = 0; w < num; w++) out->d[w] |= powerbuf[k * num + w] & mask;
        }
        out->width = t;
        out->neg = 0;
      };
      uint32_t wvalue = 0;
      for (int i = bits % 5; i >= 0; i--, bits--) {
        wvalue = (wvalue << 1) + static_cast<uint32_t>(BN_is_bit_set(p, bits));
      }
      BN_ASSERT(bits == -1 || bits % 5 == 4);
      read_entry(&tmp, wvalue);
      while (bits >= 0) {
        wvalue = 0;
        for (int i = 0; i < 5; i++, bits--) {
          if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(&tmp, &tmp, &tmp, mont, ctx)) goto end_no_frame;
          wvalue = (wvalue << 1) + static_cast<uint32_t>(BN_is_bit_set(p, bits));
        }
        // am can be reused as scratch here because the base itself is already stored as entry 1.
        read_entry(&am, wvalue);
        if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(&tmp, &tmp, &am, mont, ctx)) goto end_no_frame;
      }
    }
    // The window kernels leave tmp below R but possibly not below N; the reduction out of
    // Montgomery form finishes it.
    tmp.width = t;
    if (!bn_from_mont(rr, &tmp, mont, ctx)) goto end_no_frame;
  }
  ok = 1;
end_no_frame:
  bn_mont_params_release(own);
  if (heap_buf != nullptr) {
    mem_free(heap_buf);
  } else if (powerbuf != nullptr) {
    // The stack buffer holds powers of the secret base and must be wiped before the frame is given
    // up.
    mem_wipe(powerbuf, powerbuf_bytes);
  }
  return ok;
}

// Both a and r are in Montgomery form, with no range check on a. r may equal a, which is copied
// before r is written, but must not overlap p, which is still being read while r changes.
void ORV_LC_SYMBOL(bn_mod_exp_mont_small)(uint64_t* r, const uint64_t* a, size_t n,
                                          const uint64_t* p, size_t np,
                                          const BN_MONT_PARAMS* mont) {
  if (n != static_cast<size_t>(mont->N.width) || n > BN_SMALL_MAX_WORDS ||
      np > (static_cast<size_t>(1) << 58) - 1) {
    std::abort();
  }
  BN_ASSERT(BN_is_odd(&mont->N));
  // The exponent is public: its length and bits steer the work.
  while (np > 0 && p[np - 1] == 0) np--;
  if (np == 0) {
    // R mod N, which is 1 in Montgomery form.
    bn_from_mont_small(r, n, mont->RR.d, n, mont);
    return;
  }
  // Products and squares: the unrolled forms at the curve widths, else the general kernel.
  auto mul = [&](BN_ULONG* out, const BN_ULONG* x, const BN_ULONG* y) {
    if (n == 4) {
      // The test compares pointers, not values, so mul(r, r, r) selects the squaring form.
      if (x == y) {
        mont_fixed::mont_sqr_best<4>(out, x, mont->N.d, mont->n0[0]);
      } else {
        mont_fixed::mont_mul_best<4>(out, x, y, mont->N.d, mont->n0[0]);
      }
      return;
    }
    bn_mont_mul_words(out, x, y, n, mont);
  };
  unsigned bits = bn_word_bit_length(p[np - 1]) + static_cast<unsigned>(np - 1) * BN_BITS2;
  // The window stops at 5 here, so at most 16 odd powers are needed, which is the size of val.
  int window = bits > 239 ? 5 : bits > 79 ? 4 : bits > 23 ? 3 : 1;
  BN_ULONG val[16][BN_SMALL_MAX_WORDS];
  BN_ULONG d[BN_SMALL_MAX_WORDS];
  std::memcpy(val[0], a, n * sizeof(BN_ULONG));
  if (window > 1) {
    mul(d, val[0], val[0]);
    for (int i = 1; i < (1 << (window - 1)); i++) mul(val[i], val[i - 1], d);
  }
  bool r_set = false;
  int s = static_cast<int>(bits) - 1;
  for (;;) {
    if (!bn_words_test_bit(p, np, s)) {
      if (r_set) mul(r, r, r);
      if (s == 0) break;
      s--;
      continue;
    }
    int v = 1, k = 0;
    for (int i = 1; i < window && i <= s; i++) {
      if (bn_words_test_bit(p, np, s - i)) {
        v = (v << (i - k)) | 1;
        k = i;
      }
    }
    if (r_set) {
      for (int j = 0; j < k + 1; j++) mul(r, r, r);
      mul(r, r, val[v >> 1]);
    } else {
      std::memcpy(r, val[v >> 1], n * sizeof(BN_ULONG));
      r_set = true;
    }
    if (s == k) break;
    s -= k + 1;
  }
  BN_ASSERT(r_set);
  mem_wipe(val, sizeof(val));
  mem_wipe(d, sizeof(d));
}

}  // extern "C"
