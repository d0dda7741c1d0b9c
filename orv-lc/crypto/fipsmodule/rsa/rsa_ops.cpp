// RSA public and private operations: the checked public operation, the blinded CRT private
// transform with its pool of blinding pairs, PKCS #1 v1.5 and PSS signatures of a digest, and
// encryption and decryption with padding.
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <memory>
#include <vector>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "ube/internal.hpp"

namespace orv_lc {

namespace {

struct RsaCtxFree {
  void operator()(BN_CTX* ctx) const { ORV_LC_SYMBOL(BN_CTX_free)(ctx); }
};
using RsaCtxPtr = std::unique_ptr<BN_CTX, RsaCtxFree>;

// Scratch bytes for padded blocks, cleared on destruction because they can hold recovered
// plaintext. A request for 0 bytes still allocates 1, so a null p means that allocation failed and
// users test p before anything else.
struct RsaBytes {
  uint8_t* p = nullptr;
  size_t len = 0;
  explicit RsaBytes(size_t n) : p(static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n))), len(n) {}
  ~RsaBytes() {
    if (p != nullptr) mem_wipe(p, len);
    mem_free(p);
  }
};

// a < b for non-negative numbers, reading every word.
int rsa_less_than_consttime(const BN_VALUE* a, const BN_VALUE* b) {
  return bn_compare_words_consttime(a->d, static_cast<size_t>(a->width), b->d,
                                    static_cast<size_t>(b->width)) < 0;
}

// r = a * b by the schoolbook product, whose time depends only on the widths (r has the sum of
// the widths).
int rsa_mul_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  const size_t wa = static_cast<size_t>(a->width), wb = static_cast<size_t>(b->width);
  // The product is built in a separate array because r may be the same number as a or b:
  // rsa_crt_exp passes r0 as both result and factor. Growing r or writing to it earlier would
  // destroy an operand still being read.
  std::vector<BN_ULONG> t(wa + wb);
  bn_mul_plain(t.data(), a->d, wa, b->d, wb);
  if (!bn_grow_words(r, wa + wb)) return 0;
  std::memcpy(r->d, t.data(), t.size() * sizeof(BN_ULONG));
  mem_wipe(t.data(), t.size() * sizeof(BN_ULONG));
  r->width = static_cast<int32_t>(wa + wb);
  r->neg = 0;
  return 1;
}

// r += a with a no wider than r, the carry rippling through every word of r (the sum fits r).
int rsa_add_in_place(BN_VALUE* r, const BN_VALUE* a) {
  // A wider a is refused, since the word loop would run past the end of r.
  if (a->width > r->width) return 0;
  BN_ULONG carry = bn_words_add(r->d, r->d, a->d, static_cast<size_t>(a->width));
  for (int32_t i = a->width; i < r->width; i++) {
    const BN_ULONG w = r->d[i] + carry;
    // The sum wraps below carry only when the word was all ones and carry was 1: all ones + 1
    // gives 0, and 0 < 1 carries on. For 5 + 1 = 6, 6 < 1 is false and the carry ends. The
    // comparison replaces a branch, so the time does not depend on the words.
    carry = static_cast<BN_ULONG>(w < carry);
    r->d[i] = w;
  }
  return 1;
}

// Whether the primes fit each other's Montgomery width: a fact about their sizes, which are public.
bool rsa_crt_eligible(const RSA* key) {
  // rsa_crt_exp reduces f < p * q by a Montgomery reduction modulo each prime, which needs an
  // input below prime * radix. With q below the radix of p, f < p * radix holds, and likewise the
  // other way round. The single & evaluates both tests whatever the first one gives.
  return constant_time_declassify_int(bn_less_than_mont_radix(key->q, key->mont_p) &
                                      bn_less_than_mont_radix(key->p, key->mont_q)) != 0;
}

size_t rsa_k(const RSA* key) { return ORV_LC_SYMBOL(RSA_size)(key); }

// A slot's length result: negative fails with 0 stored.
int rsa_slot_result(int r, size_t* out_len) {
  // Method slots report a length or a negative value in one int; this splits it into the success
  // flag and out_len used by the rest of the code.
  if (r < 0) {
    *out_len = 0;
    return 0;
  }
  *out_len = static_cast<size_t>(r);
  return 1;
}

// Takes a pair from the pool (or a temporary one); *index is the pool slot or kRsaMaxBlindings.
RSA_BLINDING* rsa_blinding_get(RSA* key, size_t* index) {
  // The caller has sole use of the returned pair until rsa_blinding_put, which is why
  // rsa_blinding_convert can change it without the lock. A null return means failure with the
  // error already put, and then nothing has to be given back.
  RSA_BLINDING* pair = nullptr;
  rwlock_write_lock(&key->lock);
  const uint64_t generation = ube_fork_generation();
  // After a fork, parent and child hold the same blinding values. A changed generation marks every
  // pooled pair stale, so its next convert draws fresh random numbers instead of reusing shared
  // ones.
  if (generation != key->blindings_generation) {
    for (uint64_t i = 0; i < key->num_blindings; i++) {
      // No pair may be out while the generation changes: its user would be working with values
      // that are being invalidated.
      ORV_LC_ASSERT(key->blindings_inuse[i] == 0);
      rsa_blinding_invalidate(key->blindings[i]);
    }
    key->blindings_generation = generation;
  }
  const uint64_t n = key->num_blindings;
  if (n > 0) {
    // The in-use map holds one byte per slot, so searching for a 0 byte finds the lowest free
    // slot.
    const void* free_slot = std::memchr(key->blindings_inuse, 0, n);
    if (free_slot != nullptr) {
      const size_t i = static_cast<const uint8_t*>(free_slot) - key->blindings_inuse;
      key->blindings_inuse[i] = 1;
      *index = i;
      pair = key->blindings[i];
      rwlock_unlock_write(&key->lock);
      return pair;
    }
  }
  if (n < kRsaMaxBlindings) {
    // The pool grows only when each slot is taken, doubling from 1 up to the cap. With n = 2 and
    // both in use, grown is 4 (if the cap allows it): slots 2 and 3 are created, and slot 2 goes
    // to this caller.
    const uint64_t grown = n == 0 ? 1 : (2 * n < kRsaMaxBlindings ? 2 * n : kRsaMaxBlindings);
    // The larger arrays are filled beside the old ones and swapped in only when complete, so a
    // failed allocation leaves the key's pool as it was.
    auto** pairs =
        static_cast<RSA_BLINDING**>(mem_alloc_array_zeroed(grown, sizeof(RSA_BLINDING*)));
    auto* inuse = static_cast<uint8_t*>(mem_alloc_zeroed(grown));
    bool ok = pairs != nullptr && inuse != nullptr;
    uint64_t made = n;
    if (ok) {
      if (n > 0) {
        std::memcpy(pairs, key->blindings, n * sizeof(RSA_BLINDING*));
        std::memcpy(inuse, key->blindings_inuse, n);
      }
      for (; made < grown; made++) {
        pairs[made] = rsa_blinding_create();
        if (pairs[made] == nullptr) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) {
      // Only pairs made in this call are released, from n up to made. Those below n were copied as
      // pointers and still belong to the key.
      for (uint64_t i = n; i < made; i++) rsa_blinding_release(pairs[i]);
      mem_free(pairs);
      mem_free(inuse);
      rwlock_unlock_write(&key->lock);
      RSA_PUT_ERROR(err_reason::kInternalError);
      return nullptr;
    }
    inuse[n] = 1;
    // Just the old arrays are freed; the pairs they pointed to live on through the new array.
    mem_free(key->blindings);
    mem_free(key->blindings_inuse);
    key->blindings = pairs;
    key->blindings_inuse = inuse;
    key->num_blindings = grown;
    *index = n;
    pair = pairs[n];
    rwlock_unlock_write(&key->lock);
    return pair;
  }
  // The pool is at its cap and fully in use. The lock is dropped before a temporary pair is made,
  // and the index kRsaMaxBlindings, which is no valid slot, tells rsa_blinding_put to release that
  // pair instead of marking a slot free.
  rwlock_unlock_write(&key->lock);
  pair = rsa_blinding_create();
  *index = kRsaMaxBlindings;
  if (pair == nullptr) RSA_PUT_ERROR(err_reason::kInternalError);
  return pair;
}

// Takes the index exactly as rsa_blinding_get set it. A pooled pair stays in the array, so only
// its in-use byte changes, under the lock that guards the search for free slots.
void rsa_blinding_put(RSA* key, RSA_BLINDING* pair, size_t index) {
  if (index == kRsaMaxBlindings) {
    rsa_blinding_release(pair);
    return;
  }
  rwlock_write_lock(&key->lock);
  key->blindings_inuse[index] = 0;
  rwlock_unlock_write(&key->lock);
}

// f^d mod n by the CRT; all steps constant-time. The result has the width of n.
int rsa_crt_exp(BN_VALUE* r0, const BN_VALUE* f, RSA* key, BN_CTX* ctx) {
  // The reductions below and the final bound both rest on f < n, which the caller has to check
  // first.
  ORV_LC_ASSERT(constant_time_declassify_int(rsa_less_than_consttime(f, key->n)));
  // The primes as their Montgomery contexts hold them: at their minimal word widths, which the
  // word-level kernels below need (a parsed number may carry a leading zero word).
  const BN_VALUE* p = &key->mont_p->N;
  const BN_VALUE* q = &key->mont_q->N;
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* r1 = bn_ctx_take(ctx);
  BN_VALUE* r2 = bn_ctx_take(ctx);
  BN_VALUE* m1 = bn_ctx_take(ctx);
  BN_VALUE* m1p = bn_ctx_take(ctx);
  // Only the last number taken is tested, which relies on a failed take making the later ones fail
  // too.
  if (m1p == nullptr) goto err;
  if (!rsa_crt_eligible(key)) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    goto err;
  }
  // Leaving and then entering Montgomery form cancels the radix and yields f mod q in r1 and f mod
  // p in r2, a reduction without a division. The paired exponentiation then gives m1 = f^dmq1 mod
  // q and r0 = f^dmp1 mod p.
  if (!bn_from_mont_form(r1, f, key->mont_q, ctx) || !bn_to_mont_form(r1, r1, key->mont_q, ctx) ||
      !bn_from_mont_form(r2, f, key->mont_p, ctx) || !bn_to_mont_form(r2, r2, key->mont_p, ctx) ||
      !bn_mod_exp_consttime_pair(m1, r1, key->dmq1_padded, q, key->mont_q, r0, r2, key->dmp1_padded,
                                 p, key->mont_p, ctx)) {
    goto err;
  }
  // m1 < q; when p is the smaller prime it must be reduced modulo p before the subtraction.
  if (key->p_below_q) {
    // The subtraction below works on numbers of equal width, so the remainder is brought to the
    // width of p.
    if (!ORV_LC_SYMBOL(bn_div_consttime)(nullptr, m1p, m1, p, rsa_public_bits(p), ctx) ||
        !bn_resize_width(m1p, static_cast<size_t>(key->mont_p->N.width))) {
      goto err;
    }
  } else if (!bn_copy_value(m1p, m1)) {
    goto err;
  }
  // Recombination: r0 = ((r0 - m1) * q^-1 mod p) * q + m1. With p = 11, q = 7, r0 = 3 and m1 = 5:
  // 3 - 5 is 9 mod 11, times 8 (the inverse of 7) is 72, or 6 mod 11, and 6 * 7 + 5 = 47, which is
  // 3 mod 11 and 5 mod 7. As iqmp_mont is in Montgomery form, one Montgomery product returns an
  // ordinary number. The largest result is (p - 1) * q + q - 1 = n - 1, so the addition cannot
  // overflow.
  if (!bn_mod_sub_reduced(r0, r0, m1p, p, ctx) ||
      !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(r0, r0, key->iqmp_mont, key->mont_p, ctx) ||
      !rsa_mul_consttime(r0, r0, q) || !rsa_add_in_place(r0, m1)) {
    goto err;
  }
  ORV_LC_ASSERT(constant_time_declassify_int(rsa_less_than_consttime(r0, key->n)));
  // r0 < n: the words above the width of n are zero, so the width shrinks without a look.
  if (r0->width > key->mont_n->N.width) {
    r0->width = key->mont_n->N.width;
  } else if (!bn_resize_width(r0, static_cast<size_t>(key->mont_n->N.width))) {
    goto err;
  }
  ok = 1;
err:
  bn_ctx_end_frame(ctx);
  return ok;
}

}  // namespace

// Allocates the two numbers without choosing values. The struct starts zeroed so that a half-built
// pair can go to rsa_blinding_release.
RSA_BLINDING* rsa_blinding_create() {
  auto* pair = static_cast<RSA_BLINDING*>(mem_alloc_zeroed(sizeof(RSA_BLINDING)));
  if (pair == nullptr) return nullptr;
  pair->blind = bn_allocate();
  pair->unblind = bn_allocate();
  if (pair->blind == nullptr || pair->unblind == nullptr) {
    rsa_blinding_release(pair);
    return nullptr;
  }
  // One below the refresh point: the first convert raises the counter to 32 and generates the
  // values before they are used.
  pair->counter = 31;
  return pair;
}

void rsa_blinding_release(RSA_BLINDING* pair) {
  if (pair == nullptr) return;
  bn_release(pair->blind);
  bn_release(pair->unblind);
  mem_free(pair);
}

// Leaves the numbers in place and only makes the next convert replace them. The pair must not be
// in use by another thread.
void rsa_blinding_invalidate(RSA_BLINDING* pair) { pair->counter = 31; }

// Multiplies f by x^e for a secret random x, so the private exponentiation gives f^d * x, and
// rsa_blinding_undo removes x. A fresh x serves 32 calls: the one that draws it sets the counter
// to 0, the next 31 square the pair, and the call that reaches 32 draws again. f must already have
// the width of the modulus.
int rsa_blinding_convert(BN_VALUE* f, RSA_BLINDING* pair, const BN_VALUE* e,
                         const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  pair->counter++;
  int ok = 0;
  if (pair->counter == 32) {
    int no_inverse = 0;
    // Leaving Montgomery form before inverting makes the inverse come out as x^-1 times the radix,
    // which is x^-1 in Montgomery form. The blind half becomes x^e, also in Montgomery form. Each
    // later product with an ordinary f therefore yields an ordinary number.
    ok = bn_rand_in_range(pair->blind, 1, &mont->N) &&
         bn_from_mont(pair->unblind, pair->blind, mont, ctx) &&
         bn_mod_inverse_with_blinding(pair->unblind, &no_inverse, pair->unblind, mont, ctx) &&
         ORV_LC_SYMBOL(BN_mod_exp_mont)(pair->blind, pair->blind, e, &mont->N, ctx, mont) &&
         bn_to_mont(pair->blind, pair->blind, mont, ctx) &&
         bn_resize_width(pair->blind, static_cast<size_t>(mont->N.width)) &&
         bn_resize_width(pair->unblind, static_cast<size_t>(mont->N.width));
    if (ok) pair->counter = 0;
  } else {
    // Squaring both halves turns x^e and x^-1 into x^2e and x^-2, which still match each other, at
    // far less cost than a new inverse and exponentiation.
    ok = ORV_LC_SYMBOL(BN_mod_mul_montgomery)(pair->blind, pair->blind, pair->blind, mont, ctx) &&
         ORV_LC_SYMBOL(BN_mod_mul_montgomery)(pair->unblind, pair->unblind, pair->unblind, mont,
                                              ctx);
  }
  ok = ok && ORV_LC_SYMBOL(BN_mod_mul_montgomery)(f, f, pair->blind, mont, ctx);
  if (!ok) {
    // A failure may have changed one half and not the other, so the pair is marked for
    // regeneration before it goes back to the pool.
    pair->counter = 31;
    RSA_PUT_ERROR(err_reason::kInternalError);
  }
  return ok;
}

// Needs the pair exactly as the matching convert left it; another convert in between would square
// or replace x and leave a wrong result.
int rsa_blinding_undo(BN_VALUE* f, const RSA_BLINDING* pair, const BN_MONT_PARAMS* mont,
                      BN_CTX* ctx) {
  return ORV_LC_SYMBOL(BN_mod_mul_montgomery)(f, f, pair->unblind, mont, ctx);
}

int rsa_public_op_checked(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                          const uint8_t* in, size_t in_len, int padding) {
  // A method slot replaces the whole operation, so the key, size and range checks below do not run
  // for it.
  if (key->method->verify_padded != nullptr) {
    return rsa_slot_result(
        key->method->verify_padded(static_cast<int>(capacity), in, out, key, padding), out_len);
  }
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  if (!rsa_check_public_values(key)) return 0;
  const size_t k = rsa_k(key);
  if (capacity < k) {
    RSA_PUT_ERROR(rsa_reason::kOutputBufferTooSmall);
    return 0;
  }
  if (in_len != k) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLarge);
    return 0;
  }
  RsaCtxPtr ctx(bn_ctx_create());
  if (ctx == nullptr) return 0;
  // Without padding the result goes straight into out; otherwise the padded block stays in scratch
  // and only the unpadded part reaches out. The 0-byte request still gives a non-null pointer, but
  // buf is then out.
  RsaBytes tmp(padding == kRsaNoPadding ? 0 : k);
  uint8_t* buf = padding == kRsaNoPadding ? out : tmp.p;
  if (buf == nullptr) return 0;
  int ok = 0;
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* f = bn_ctx_take(ctx.get());
  BN_VALUE* r = bn_ctx_take(ctx.get());
  if (r == nullptr || ORV_LC_SYMBOL(BN_bin2bn)(in, in_len, f) == nullptr) goto done;
  // A value s and s + n give the same power modulo n, so only the representative below n is
  // accepted.
  if (ORV_LC_SYMBOL(BN_ucmp)(f, key->n) >= 0) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLargeForModulus);
    goto done;
  }
  // The Montgomery parameters of n are cached in the key on first use; the key's lock is passed
  // because several threads may share the key.
  if (!bn_mont_params_cached(&key->mont_n, &key->lock, key->n, ctx.get()) ||
      !ORV_LC_SYMBOL(BN_mod_exp_mont)(r, f, key->e, key->n, ctx.get(), key->mont_n)) {
    goto done;
  }
  // Writes exactly k bytes with leading zeros kept, since the unpadding below works on a full-size
  // block.
  if (!bn_to_be_bytes_fixed(buf, k, r)) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    goto done;
  }
  if (padding == kRsaPkcs1Padding) {
    ok = rsa_unpad_pkcs1_type1(out, out_len, k, buf, k);
    if (!ok) RSA_PUT_ERROR(rsa_reason::kPaddingCheckFailed);
  } else if (padding == kRsaNoPadding) {
    *out_len = k;
    ok = 1;
  } else {
    // An unknown padding is noticed only here, after the exponentiation; ok is still 0.
    RSA_PUT_ERROR(rsa_reason::kUnknownPaddingType);
  }
done:
  bn_ctx_end_frame(ctx.get());
  return ok;
}

int rsa_private_transform_dispatch(RSA* key, uint8_t* out, const uint8_t* in, size_t len) {
  if (key->method->private_transform != nullptr) {
    return key->method->private_transform(key, out, in, len);
  }
  return ORV_LC_SYMBOL(rsa_default_private_transform)(key, out, in, len);
}

// Pads the input to the modulus size and sends the block through the private transform. out_len is
// set only on success.
int rsa_private_op_padded(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                          const uint8_t* in, size_t in_len, int padding) {
  const size_t k = rsa_k(key);
  if (capacity < k) {
    RSA_PUT_ERROR(rsa_reason::kOutputBufferTooSmall);
    return 0;
  }
  RsaBytes buf(k);
  if (buf.p == nullptr) return 0;
  int ok;
  if (padding == kRsaPkcs1Padding) {
    ok = rsa_pad_pkcs1_type1(buf.p, k, in, in_len);
  } else if (padding == kRsaNoPadding) {
    ok = rsa_pad_none(buf.p, k, in, in_len);
  } else {
    RSA_PUT_ERROR(rsa_reason::kUnknownPaddingType);
    ok = 0;
  }
  if (!ok || !rsa_private_transform_dispatch(key, out, buf.p, k)) return 0;
  *out_len = k;
  return 1;
}

int rsa_private_op_dispatch(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                            const uint8_t* in, size_t in_len, int padding) {
  // A sign_padded slot takes over both padding and exponentiation, whereas private_transform, used
  // further down the other path, replaces just the exponentiation.
  if (key->method->sign_padded != nullptr) {
    return rsa_slot_result(
        key->method->sign_padded(static_cast<int>(capacity), in, out, key, padding), out_len);
  }
  return rsa_private_op_padded(key, out_len, out, capacity, in, in_len, padding);
}

// Recovers the block content from the signature, then builds the encoding expected for this digest
// and compares the two whole. Nothing taken from the signature is parsed as a structure.
int rsa_verify_pkcs1(int nid, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, RSA* key) {
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  if (nid == 114 && digest_len != 36) {
    RSA_PUT_ERROR(rsa_reason::kInvalidMessageLength);
    return 0;
  }
  const size_t k = rsa_k(key);
  RsaBytes buf(k);
  if (buf.p == nullptr) return 0;
  size_t len = 0;
  if (!rsa_public_op_checked(key, &len, buf.p, k, sig, sig_len, kRsaPkcs1Padding)) return 0;
  uint8_t* expected = nullptr;
  size_t expected_len = 0;
  int alloced = 0;
  if (!ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&expected, &expected_len, &alloced, nid, digest,
                                           digest_len)) {
    return 0;
  }
  int ok = 0;
  // Lengths are compared first, so the memcmp below stays inside both buffers.
  if (expected_len != len) {
    RSA_PUT_ERROR(rsa_reason::kBadSignature);
  } else if (std::memcmp(expected, buf.p, len) != 0) {
    RSA_PUT_ERROR(rsa_reason::kMismatchedSignature);
  } else {
    ok = 1;
  }
  // The encoding is owned here only when alloced is set; otherwise the pointer must not be freed.
  if (alloced) mem_free(expected);
  return ok;
}

// The PSS encoding already fills all k bytes of the block, so the private operation is asked for
// no padding of its own.
int rsa_sign_pss(RSA* key, size_t* out_len, uint8_t* out, size_t capacity, const uint8_t* digest,
                 size_t digest_len, const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len) {
  if (digest_len != evp_md_output_size(md)) {
    RSA_PUT_ERROR(rsa_reason::kInvalidMessageLength);
    return 0;
  }
  const size_t k = rsa_k(key);
  RsaBytes em(k);
  if (em.p == nullptr) return 0;
  return rsa_pss_encode(key, em.p, digest, md, mgf1_md, salt_len) &&
         rsa_private_op_dispatch(key, out_len, out, capacity, em.p, k, kRsaNoPadding);
}

// Passes -1 as the minimum salt length and leaves the rest to rsa_verify_pss_min.
int rsa_verify_pss(RSA* key, const uint8_t* digest, size_t digest_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len, const uint8_t* sig, size_t sig_len) {
  return rsa_verify_pss_min(key, digest, digest_len, md, mgf1_md, salt_len, -1, sig, sig_len);
}

int rsa_verify_pss_min(RSA* key, const uint8_t* digest, size_t digest_len, const EVP_MD* md,
                       const EVP_MD* mgf1_md, int salt_len, int min_salt_len, const uint8_t* sig,
                       size_t sig_len) {
  if (digest_len != evp_md_output_size(md)) {
    RSA_PUT_ERROR(rsa_reason::kInvalidMessageLength);
    return 0;
  }
  const size_t k = rsa_k(key);
  RsaBytes em(k);
  if (em.p == nullptr) return 0;
  size_t len = 0;
  if (!rsa_public_op_checked(key, &len, em.p, k, sig, sig_len, kRsaNoPadding)) return 0;
  // A method slot may report another length, and the padding check reads em as a full block of k
  // bytes.
  if (len != k) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    return 0;
  }
  return rsa_pss_check_padding_min(key, digest, md, mgf1_md, em.p, salt_len, min_salt_len);
}

int rsa_encrypt_with_padding(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                             const uint8_t* in, size_t in_len, int padding) {
  if (key->method->encrypt != nullptr) {
    return rsa_slot_result(key->method->encrypt(static_cast<int>(capacity), in, out, key, padding),
                           out_len);
  }
  if (key->n == nullptr || key->e == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  if (!rsa_check_public_values(key)) return 0;
  const size_t k = rsa_k(key);
  if (capacity < k) {
    RSA_PUT_ERROR(rsa_reason::kOutputBufferTooSmall);
    return 0;
  }
  RsaBytes buf(k);
  if (buf.p == nullptr) return 0;
  int ok;
  switch (padding) {
    case kRsaPkcs1Padding:
      ok = rsa_pad_pkcs1_type2(buf.p, k, in, in_len);
      break;
    case kRsaPkcs1OaepPadding:
      ok = rsa_pad_oaep(buf.p, k, in, in_len, nullptr, 0, nullptr, nullptr);
      break;
    case kRsaNoPadding:
      ok = rsa_pad_none(buf.p, k, in, in_len);
      break;
    default:
      RSA_PUT_ERROR(rsa_reason::kUnknownPaddingType);
      ok = 0;
  }
  // Each padding branch must have filled buf with exactly k bytes, because the conversion below
  // reads all of them.
  if (!ok) return 0;
  RsaCtxPtr ctx(bn_ctx_create());
  if (ctx == nullptr) return 0;
  ok = 0;
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* f = bn_ctx_take(ctx.get());
  BN_VALUE* r = bn_ctx_take(ctx.get());
  if (r == nullptr || ORV_LC_SYMBOL(BN_bin2bn)(buf.p, k, f) == nullptr) goto done;
  // This matters for unpadded input, which can be any k-byte number. The PKCS #1 and OAEP blocks
  // begin with a zero byte and so stay below a modulus of k bytes.
  if (ORV_LC_SYMBOL(BN_ucmp)(f, key->n) >= 0) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLargeForModulus);
    goto done;
  }
  if (!bn_mont_params_cached(&key->mont_n, &key->lock, key->n, ctx.get()) ||
      !ORV_LC_SYMBOL(BN_mod_exp_mont)(r, f, key->e, key->n, ctx.get(), key->mont_n)) {
    goto done;
  }
  if (!bn_to_be_bytes_fixed(out, k, r)) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    goto done;
  }
  *out_len = k;
  ok = 1;
done:
  bn_ctx_end_frame(ctx.get());
  return ok;
}

int rsa_decrypt_with_padding(RSA* key, size_t* out_len, uint8_t* out, size_t capacity,
                             const uint8_t* in, size_t in_len, int padding) {
  if (key->method->decrypt != nullptr) {
    return rsa_slot_result(key->method->decrypt(static_cast<int>(capacity), in, out, key, padding),
                           out_len);
  }
  const size_t k = rsa_k(key);
  if (capacity < k) {
    RSA_PUT_ERROR(rsa_reason::kOutputBufferTooSmall);
    return 0;
  }
  // As in the public operation, unpadded output is written directly to out; a padded block is kept
  // in scratch, which is wiped on return, so that padding bytes do not reach the caller.
  RsaBytes tmp(padding == kRsaNoPadding ? 0 : k);
  uint8_t* buf = padding == kRsaNoPadding ? out : tmp.p;
  if (buf == nullptr) return 0;
  // The ciphertext must be exactly as long as the modulus, because the transform reads k bytes
  // from it.
  if (in_len != k) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLarge);
    return 0;
  }
  if (!rsa_private_transform_entry(key, buf, in, k)) return 0;
  int ok = 0;
  switch (padding) {
    case kRsaNoPadding:
      *out_len = k;
      return 1;
    case kRsaPkcs1OaepPadding:
      ok = rsa_unpad_oaep(out, out_len, k, buf, k, nullptr, 0, nullptr, nullptr);
      break;
    case kRsaPkcs1Padding:
      ok = rsa_unpad_pkcs1_type2(out, out_len, k, buf, k);
      break;
    default:
      RSA_PUT_ERROR(rsa_reason::kUnknownPaddingType);
      return 0;
  }
  if (!ok) RSA_PUT_ERROR(rsa_reason::kPaddingCheckFailed);
  return ok;
}

}  // namespace orv_lc

using namespace orv_lc;

// Computes in^d mod n in this order: range check, blinding, exponentiation, check against the
// public exponent, unblinding, output. out is written only once the earlier steps have succeeded,
// and exits after the frame is opened go through done.
int ORV_LC_SYMBOL(rsa_default_private_transform)(RSA* key, uint8_t* out, const uint8_t* in,
                                                 size_t len) {
  if (key->n == nullptr || key->d == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  ORV_LC_ASSERT(len == BN_num_bytes(key->n));
  RsaCtxPtr ctx(bn_ctx_create());
  if (ctx == nullptr) return 0;
  int ok = 0;
  RSA_BLINDING* pair = nullptr;
  size_t index = kRsaMaxBlindings;
  // Either flag turns blinding off. Without them a public exponent is required, since blinding
  // multiplies by x^e.
  const bool blinding = (key->flags & (kRsaFlagNoBlinding | kRsaFlagNoPublicExponent)) == 0;
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* f = bn_ctx_take(ctx.get());
  BN_VALUE* r = bn_ctx_take(ctx.get());
  BN_VALUE* v = bn_ctx_take(ctx.get());
  if (v == nullptr || ORV_LC_SYMBOL(BN_bin2bn)(in, len, f) == nullptr) goto done;
  if (ORV_LC_SYMBOL(BN_ucmp)(f, key->n) >= 0) {
    RSA_PUT_ERROR(rsa_reason::kDataTooLargeForModulus);
    goto done;
  }
  // Has to come before blinding and exponentiation, which read mont_n, d_padded and the CRT values
  // from the key.
  if (!rsa_precompute_private(key, ctx.get())) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    goto done;
  }
  if (blinding) {
    if (key->e == nullptr) {
      RSA_PUT_ERROR(rsa_reason::kNoPublicExponent);
      goto done;
    }
    pair = rsa_blinding_get(key, &index);
    if (pair == nullptr) goto done;
    // A parsed number with leading zero bytes can be narrower than n, while the Montgomery
    // products work at the width of n.
    if (!bn_resize_width(f, static_cast<size_t>(key->mont_n->N.width)) ||
        !rsa_blinding_convert(f, pair, key->e, key->mont_n, ctx.get())) {
      goto done;
    }
  }
  // The CRT needs the complete set of values and primes that fit each other's radix. The null
  // tests come first because rsa_crt_eligible reads through mont_p and mont_q. A key lacking any
  // of these takes the slower path with the full exponent d.
  if (key->p != nullptr && key->q != nullptr && key->e != nullptr && key->dmp1 != nullptr &&
      key->dmq1 != nullptr && key->iqmp != nullptr && key->mont_p != nullptr &&
      key->mont_q != nullptr && rsa_crt_eligible(key)) {
    if (!rsa_crt_exp(r, f, key, ctx.get())) {
      RSA_PUT_ERROR(err_reason::kInternalError);
      goto done;
    }
  } else if (!ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r, f, key->d_padded, key->n, ctx.get(),
                                                       key->mont_n)) {
    goto done;
  }
  if (key->e != nullptr) {
    // Fault check: r^e must give the (blinded) input back. The blinded result is no secret.
    bn_declassify(r->d, sizeof(BN_ULONG) * static_cast<size_t>(r->width));
    // A CRT result that is right modulo one prime and wrong modulo the other would let anyone who
    // sees it compute a factor of n with a gcd, so a mismatch stops before any output. The check
    // must precede unblinding, as f still holds the blinded input.
    if (!ORV_LC_SYMBOL(BN_mod_exp_mont)(v, r, key->e, key->n, ctx.get(), key->mont_n) ||
        !constant_time_declassify_int(bn_equal_consttime(v, f))) {
      RSA_PUT_ERROR(err_reason::kInternalError);
      goto done;
    }
  }
  if (blinding && !rsa_blinding_undo(r, pair, key->mont_n, ctx.get())) goto done;
  ORV_LC_ASSERT(r->width == key->mont_n->N.width);
  if (!bn_to_be_bytes_fixed(out, len, r)) {
    RSA_PUT_ERROR(err_reason::kInternalError);
    goto done;
  }
  ok = 1;
done:
  // Runs on success and failure alike, otherwise the slot would stay marked as used or a temporary
  // pair would leak. pair is null when blinding is off or was never reached.
  if (pair != nullptr) rsa_blinding_put(key, pair, index);
  bn_ctx_end_frame(ctx.get());
  return ok;
}

int ORV_LC_SYMBOL(rsa_sign_no_self_test)(int digest_nid, const uint8_t* digest, size_t digest_len,
                                         uint8_t* out, unsigned* out_len, RSA* key) {
  // The slot receives the bare digest. The prefix is still built and dropped at once, so that a
  // digest type or length it refuses fails before the slot is called.
  if (key->method->sign != nullptr) {
    uint8_t* info = nullptr;
    size_t info_len = 0;
    int alloced = 0;
    if (!ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&info, &info_len, &alloced, digest_nid, digest,
                                             digest_len)) {
      return 0;
    }
    if (alloced) mem_free(info);
    // Keeps the narrowing of digest_len to unsigned lossless.
    ORV_LC_ASSERT(digest_len <= 64);
    return key->method->sign(digest_nid, digest, static_cast<unsigned>(digest_len), out, out_len,
                             key);
  }
  uint8_t* info = nullptr;
  size_t info_len = 0;
  int alloced = 0;
  if (!ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&info, &info_len, &alloced, digest_nid, digest,
                                           digest_len)) {
    return 0;
  }
  const size_t k = rsa_k(key);
  size_t len = 0;
  // No capacity is passed in, so out must have room for k bytes, the size of the modulus.
  int ok = rsa_private_op_dispatch(key, &len, out, k, info, info_len, kRsaPkcs1Padding);
  // out_len is an unsigned, so a length that does not fit is refused rather than cut short.
  if (ok && len > UINT32_MAX) {
    RSA_PUT_ERROR(err_reason::kOverflow);
    ok = 0;
  }
  if (ok) *out_len = static_cast<unsigned>(len);
  if (alloced) mem_free(info);
  return ok;
}
