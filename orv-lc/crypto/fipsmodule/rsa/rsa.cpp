// The RSA key record: creation and release, sizes, the key checks, the private-key caches and the
// built-in method table.
#include <initializer_list>
#include <iterator>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// A method table of zeros: with no hooks and no flags set, the key functions here fall back to
// their own behaviour, such as RSA_size using the modulus length.
RSA_KEY_METHOD g_rsa_builtin_method;
OnceFlag g_rsa_builtin_once = ORV_LC_ONCE_INIT;

void rsa_builtin_method_init() { std::memset(&g_rsa_builtin_method, 0, sizeof(RSA_KEY_METHOD)); }

// The product of the odd primes 3 .. 751, for the strict check's gcd with n.
BN_VALUE g_small_prime_product;
OnceFlag g_small_prime_product_once = ORV_LC_ONCE_INIT;

// Tests each odd number up to 751 by trial division and multiplies the primes together. 9 is
// divided by 3 and skipped, while 3, 5 and 7 never enter the inner loop and count as primes. The
// prime 2 is left out because the strict check tests n for oddness itself.
void small_prime_product_init() {
  bn_init_in_place(&g_small_prime_product);
  bn_set_one(&g_small_prime_product);
  for (unsigned c = 3; c <= 751; c += 2) {
    bool prime = true;
    for (unsigned f = 3; f * f <= c; f += 2) {
      if (c % f == 0) {
        prime = false;
        break;
      }
    }
    if (prime) bn_mul_u64(&g_small_prime_product, c);
  }
}

// Which private parts a key carries. The key checks choose their tests by this value.
enum class RsaShape { kInvalid, kPublic, kPrivateNoFactors, kPrivateNoE, kPrivateNoCrt, kFull };

// Goes by the presence of the fields alone and does not look at n, so callers test that first.
// Partial sets, such as p without q or dmp1 without iqmp, come out as kInvalid.
RsaShape rsa_classify_shape(const RSA* key) {
  const bool e = key->e != nullptr, d = key->d != nullptr, p = key->p != nullptr,
             q = key->q != nullptr, dmp1 = key->dmp1 != nullptr, dmq1 = key->dmq1 != nullptr,
             iqmp = key->iqmp != nullptr;
  const bool any_crt = dmp1 || dmq1 || iqmp;
  if (e && !d && !p && !q && !any_crt) return RsaShape::kPublic;
  if (e && d && !p && !q && !any_crt) return RsaShape::kPrivateNoFactors;
  if (!e && d && !p && !q && !any_crt) return RsaShape::kPrivateNoE;
  if (e && d && p && q && !any_crt) return RsaShape::kPrivateNoCrt;
  if (e && d && p && q && dmp1 && dmq1 && iqmp) return RsaShape::kFull;
  return RsaShape::kInvalid;
}

// Owns a context for one scope. Creation can fail, so users test `ctx` before use.
struct RsaCtxHolder {
  BN_CTX* ctx = bn_ctx_create();
  ~RsaCtxHolder() { ORV_LC_SYMBOL(BN_CTX_free)(ctx); }
};

// The arithmetic relations of a key with factors; `shape` is kPrivateNoCrt or kFull.
int rsa_check_factors(const RSA* key, RsaShape shape, BN_CTX* ctx) {
  const BN_VALUE* n = key->n;
  // Range checks come before the arithmetic, so the product and divisions below work on
  // nonnegative factors smaller than n.
  if (key->p->neg || key->q->neg || ORV_LC_SYMBOL(BN_ucmp)(key->p, n) >= 0 ||
      ORV_LC_SYMBOL(BN_ucmp)(key->q, n) >= 0) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* pm1 = bn_ctx_take(ctx);
  BN_VALUE* qm1 = bn_ctx_take(ctx);
  BN_VALUE* t = bn_ctx_take(ctx);
  BN_VALUE* de = bn_ctx_take(ctx);
  BN_VALUE* r1 = bn_ctx_take(ctx);
  BN_VALUE* r2 = bn_ctx_take(ctx);
  if (r2 == nullptr) {
    RSA_PUT_ERROR(err_reason::kMallocFailure);
    goto done;
  }
  if (!bn_multiply(t, key->p, key->q, ctx)) goto arith;
  if (ORV_LC_SYMBOL(BN_cmp)(t, n) != 0) {
    RSA_PUT_ERROR(rsa_reason::kNNotEqualPQ);
    goto done;
  }
  // Checking d * e = 1 modulo p - 1 and q - 1 separately accepts d reduced by the lcm or by (p -
  // 1)(q - 1). For p = 11, q = 5, e = 3 both d = 7 and d = 27 pass: 21 and 81 leave 1 modulo 10
  // and modulo 4.
  if (!bn_copy_value(pm1, key->p) || !bn_sub_u64(pm1, 1) || !bn_copy_value(qm1, key->q) ||
      !bn_sub_u64(qm1, 1) || !bn_multiply(de, key->d, key->e, ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r1, de, pm1, rsa_public_bits(pm1), ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r2, de, qm1, rsa_public_bits(qm1), ctx)) {
    goto arith;
  }
  if (!bn_is_one(r1) || !bn_is_one(r2)) {
    RSA_PUT_ERROR(rsa_reason::kDTooSmall);
    goto done;
  }
  if (shape == RsaShape::kPrivateNoCrt) {
    ok = 1;
    goto done;
  }
  if (!ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r1, key->d, pm1, rsa_public_bits(pm1), ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r2, key->d, qm1, rsa_public_bits(qm1), ctx)) {
    goto arith;
  }
  // The stored exponents must equal the reduced values themselves; a merely congruent one is
  // refused. iqmp must likewise lie below p.
  if (ORV_LC_SYMBOL(BN_cmp)(r1, key->dmp1) != 0 || ORV_LC_SYMBOL(BN_cmp)(r2, key->dmq1) != 0 ||
      key->iqmp->neg || ORV_LC_SYMBOL(BN_ucmp)(key->iqmp, key->p) >= 0) {
    RSA_PUT_ERROR(rsa_reason::kDmp1NotCongruent);
    goto done;
  }
  // iqmp is right if q * iqmp leaves 1 modulo p: for p = 11 and q = 5 it is 9, since 45 mod 11 =
  // 1.
  if (!bn_multiply(t, key->q, key->iqmp, ctx) ||
      !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r1, t, key->p, rsa_public_bits(key->p), ctx)) {
    goto arith;
  }
  if (!bn_is_one(r1)) {
    RSA_PUT_ERROR(rsa_reason::kDmp1NotCongruent);
    goto done;
  }
  ok = 1;
  goto done;
// Reached when a calculation failed rather than a relation; it adds the bignum library's code and
// falls into the common exit.
arith:
  RSA_PUT_ERROR(err_lib::kBn);
done:
  bn_ctx_end_frame(ctx);
  return ok;
}

// Releases a cache value and clears its slot.
void rsa_release_value(BN_VALUE** slot) {
  bn_release(*slot);
  *slot = nullptr;
}

// A copy of `src` at exactly `width` words, or null.
BN_VALUE* rsa_padded_copy(const BN_VALUE* src, int32_t width) {
  BN_VALUE* copy = bn_duplicate(src);
  if (copy == nullptr) return nullptr;
  if (!bn_resize_width(copy, static_cast<size_t>(width))) {
    bn_release(copy);
    return nullptr;
  }
  return copy;
}

// Fills the caches; the caller holds the write lock.
int rsa_fill_caches(RSA* key, BN_CTX* ctx) {
  // Each cache is built only if its slot is empty, so a call after a partial failure carries on
  // with what is there. The modulus is public, hence the variable-time setup here, unlike for p
  // and q below.
  if (key->mont_n == nullptr) {
    key->mont_n = bn_mont_params_for_modulus_vartime(key->n, ctx);
    if (key->mont_n == nullptr) return 0;
  }
  if (key->d != nullptr && key->d_padded == nullptr) {
    // The copy has the width of n, so its size does not show how long d itself is.
    key->d_padded = rsa_padded_copy(key->d, key->mont_n->N.width);
    if (key->d_padded == nullptr) return 0;
  }
  // A key without e or both factors is complete with the values above, and that counts as success.
  if (key->e == nullptr || key->p == nullptr || key->q == nullptr) return 1;
  if (key->mont_p == nullptr) {
    key->mont_p = bn_mont_params_for_modulus(key->p, ctx);
    if (key->mont_p == nullptr) return 0;
  }
  if (key->mont_q == nullptr) {
    key->mont_q = bn_mont_params_for_modulus(key->q, ctx);
    if (key->mont_q == nullptr) return 0;
  }
  // Without both CRT exponents the remaining caches have no use, and iqmp is not derived either.
  if (key->dmp1 == nullptr || key->dmq1 == nullptr) return 1;
  // Which prime is the larger one is a fact of the key's encoding, not a secret worth protecting;
  // the comparison itself reads every word.
  {
    int less = bn_compare_words_consttime(key->p->d, key->p->width, key->q->d, key->q->width) < 0;
    key->p_below_q = static_cast<uint8_t>(constant_time_declassify_int(less));
  }
  if (key->iqmp == nullptr) {
    // q^-1 mod p by Fermat; q is reduced modulo p first, since p may be the smaller prime.
    BN_VALUE* iqmp = bn_allocate();
    // The chain stops at the first failure yet still reaches the end of the frame. The remainder
    // is widened to the Montgomery modulus width before the inversion.
    int ok = iqmp != nullptr;
    bn_ctx_begin_frame(ctx);
    BN_VALUE* qr = bn_ctx_take(ctx);
    ok = ok && qr != nullptr &&
         ORV_LC_SYMBOL(bn_div_consttime)(nullptr, qr, key->q, key->p, rsa_public_bits(key->p),
                                         ctx) &&
         bn_resize_width(qr, static_cast<size_t>(key->mont_p->N.width)) &&
         bn_mod_inverse_secret_prime(iqmp, qr, key->p, ctx, key->mont_p);
    bn_ctx_end_frame(ctx);
    if (!ok) {
      bn_release(iqmp);
      return 0;
    }
    bn_trim_width(iqmp);
    // Besides filling a cache, this completes the key itself: a freshly generated key gets its
    // iqmp here.
    key->iqmp = iqmp;
  }
  if (key->dmp1_padded == nullptr) {
    key->dmp1_padded = rsa_padded_copy(key->dmp1, key->mont_p->N.width);
    if (key->dmp1_padded == nullptr) return 0;
  }
  if (key->dmq1_padded == nullptr) {
    key->dmq1_padded = rsa_padded_copy(key->dmq1, key->mont_q->N.width);
    if (key->dmq1_padded == nullptr) return 0;
  }
  if (key->iqmp_mont == nullptr) {
    BN_VALUE* v = bn_allocate();
    if (v == nullptr) return 0;
    // iqmp was trimmed or came from outside at its own width, so the conversion works on a copy as
    // wide as p's Montgomery modulus.
    BN_VALUE* iq = rsa_padded_copy(key->iqmp, key->mont_p->N.width);
    if (iq == nullptr || !bn_to_mont(v, iq, key->mont_p, ctx)) {
      bn_release(iq);
      bn_release(v);
      return 0;
    }
    bn_release(iq);
    key->iqmp_mont = v;
  }
  return 1;
}

}  // namespace

const RSA_KEY_METHOD* rsa_builtin_method() {
  run_once(&g_rsa_builtin_once, rsa_builtin_method_init);
  return &g_rsa_builtin_method;
}

const RSA_KEY_METHOD* engine_rsa_method(const ENGINE_RECORD* source) {
  return source == nullptr ? nullptr : source->rsa_method;
}

const void* engine_ec_method(const ENGINE_RECORD* source) {
  return source == nullptr ? nullptr : source->ec_method;
}

int validated_mode_query() { return 0; }
int validated_build_query() { return 0; }

// Returns a key with one reference and no numbers, or null on failure. The zeroed allocation
// matters: the caches and the release code take null to mean absent.
RSA* rsa_key_create(const ENGINE_RECORD* source) {
  auto* key = static_cast<RSA*>(mem_alloc_zeroed(sizeof(RSA)));
  if (key == nullptr) return nullptr;
  const RSA_KEY_METHOD* method = engine_rsa_method(source);
  key->method = method != nullptr ? method : rsa_builtin_method();
  key->references = 1;
  key->flags = static_cast<int32_t>(key->method->flags);
  rwlock_init(&key->lock);
  ex_data_init(&key->ex_data);
  // A key whose init hook failed is taken apart by hand, because rsa_key_release would also run
  // the finish hook.
  if (key->method->init != nullptr && !key->method->init(key)) {
    ex_data_free(&g_ex_data_class_rsa, key, &key->ex_data);
    rwlock_destroy(&key->lock);
    mem_free(key);
    return nullptr;
  }
  return key;
}

RSA* rsa_key_create_default() { return rsa_key_create(nullptr); }

int rsa_key_up_ref(RSA* key) {
  refcount_increment(&key->references);
  return 1;
}

// Drops one reference and tears the key down when the last is gone. A null key is ignored.
void rsa_key_release(RSA* key) {
  if (key == nullptr || !refcount_decrement(&key->references)) return;
  // The finish hook runs first, while the key's numbers and caches are still in place.
  if (key->method->finish != nullptr) key->method->finish(key);
  ex_data_free(&g_ex_data_class_rsa, key, &key->ex_data);
  for (BN_VALUE** v :
       {&key->n, &key->e, &key->d, &key->p, &key->q, &key->dmp1, &key->dmq1, &key->iqmp}) {
    rsa_release_value(v);
  }
  rsa_pss_params_free(key->pss_params);
  rsa_blinding_cache_free(key);
  rwlock_destroy(&key->lock);
  mem_free(key);
}

// Despite its name, this drops the Montgomery parameters and padded copies as well as the
// blindings, and keeps the key's own numbers. It takes no lock, so the caller must have the key to
// itself.
void rsa_blinding_cache_free(RSA* key) {
  // With the flag cleared, the next rsa_precompute_private rebuilds the caches.
  key->precomputed = 0;
  bn_mont_params_release(key->mont_n);
  bn_mont_params_release(key->mont_p);
  bn_mont_params_release(key->mont_q);
  key->mont_n = key->mont_p = key->mont_q = nullptr;
  for (BN_VALUE** v : {&key->d_padded, &key->dmp1_padded, &key->dmq1_padded, &key->iqmp_mont}) {
    rsa_release_value(v);
  }
  key->p_below_q = 0;
  for (uint64_t i = 0; i < key->num_blindings; i++) rsa_blinding_release(key->blindings[i]);
  mem_free(key->blindings);
  mem_free(key->blindings_inuse);
  key->blindings = nullptr;
  key->blindings_inuse = nullptr;
  key->num_blindings = 0;
  key->blindings_generation = 0;
}

// Gives `pkey` a reference of its own. The count goes up only after the assignment has succeeded,
// so a failure leaves it unchanged and the caller keeps its reference either way.
int evp_pkey_set_rsa_shared(EVP_PKEY* pkey, RSA* key) {
  int ok = ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(pkey, key);
  if (ok == 1) rsa_key_up_ref(key);
  return ok;
}

unsigned rsa_modulus_bytes(const RSA* key) { return BN_num_bytes(key->n); }
unsigned rsa_modulus_bits(const RSA* key) { return ORV_LC_SYMBOL(BN_num_bits)(key->n); }

int rsa_is_opaque(const RSA* key) {
  return key->method != nullptr && (key->method->flags & 1) != 0 ? 1 : 0;
}

// Checks n and e alone: n must be odd, nonnegative and at most 16384 bits long, and e odd and at
// least 3.
int rsa_check_public_values(const RSA* key) {
  if (key->n == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  if (ORV_LC_SYMBOL(BN_num_bits)(key->n) > 16384) {
    RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
    return 0;
  }
  if (!BN_is_odd(key->n) || key->n->neg) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  if (key->e == nullptr) {
    // A missing e is accepted only for keys flagged as having none.
    if (key->flags & kRsaFlagNoPublicExponent) return 1;
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  const unsigned e_bits = ORV_LC_SYMBOL(BN_num_bits)(key->e);
  // One bit or less means e is 0 or 1; with e = 1 encryption would return the message unchanged.
  if (!BN_is_odd(key->e) || key->e->neg || e_bits <= 1) {
    RSA_PUT_ERROR(rsa_reason::kBadE);
    return 0;
  }
  // Flagged keys may have an e of any size below n; others are limited to 33 bits. Whatever fails
  // its limit falls through to the error below.
  if (key->flags & kRsaFlagLargePublicExponent) {
    if (ORV_LC_SYMBOL(BN_ucmp)(key->n, key->e) > 0) return 1;
  } else if (e_bits <= 33) {
    return 1;
  }
  RSA_PUT_ERROR(rsa_reason::kBadE);
  return 0;
}

// Checks a key as far as its parts allow: the public values first, then the relations between the
// factors, if there are any.
int rsa_key_consistency_check(const RSA* key) {
  if (key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  if (key->n == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  const RsaShape shape = rsa_classify_shape(key);
  if (shape == RsaShape::kInvalid) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  if (!rsa_check_public_values(key)) return 0;
  // Without p and q there is nothing here to test d against, so the public checks decide.
  if (shape == RsaShape::kPublic || shape == RsaShape::kPrivateNoFactors ||
      shape == RsaShape::kPrivateNoE) {
    return 1;
  }
  RsaCtxHolder holder;
  if (holder.ctx == nullptr) {
    RSA_PUT_ERROR(err_lib::kBn);
    return 0;
  }
  return rsa_check_factors(key, shape, holder.ctx);
}

// Adds stricter limits on e, a search for small factors of n and, for private keys, a trial
// signature to the consistency check.
int rsa_key_strict_check(const RSA* key) {
  if (key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const RsaShape shape = key->n == nullptr ? RsaShape::kInvalid : rsa_classify_shape(key);
  if (key->e == nullptr || shape == RsaShape::kInvalid) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    return 0;
  }
  if (!rsa_key_consistency_check(key)) return 0;
  RsaCtxHolder holder;
  if (holder.ctx == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kPublicKeyValidationFailed);
    return 0;
  }
  run_once(&g_small_prime_product_once, small_prime_product_init);
  const unsigned e_bits = ORV_LC_SYMBOL(BN_num_bits)(key->e);
  // More than 16 bits and odd means that e is at least 65537.
  int good = e_bits > 16 && e_bits <= 256 && BN_is_odd(key->n) && BN_is_odd(key->e);
  if (good) {
    bn_ctx_begin_frame(holder.ctx);
    BN_VALUE* g = bn_ctx_take(holder.ctx);
    int result = 0;
    // A gcd of 1 shows that n has no prime factor from 3 to 751; an n divisible by 7, say, would
    // give at least 7 and be refused.
    good = g != nullptr && bn_gcd(g, key->n, &g_small_prime_product, holder.ctx) && bn_is_one(g) &&
           bn_enhanced_primality_test(&result, key->n, 0, holder.ctx, nullptr) && result == 2;
    bn_ctx_end_frame(holder.ctx);
  }
  if (!good) {
    RSA_PUT_ERROR(rsa_reason::kPublicKeyValidationFailed);
    return 0;
  }
  if (shape == RsaShape::kPublic) return 1;

  // Pairwise test: sign one zero byte with SHA-256 and verify it.
  static const uint8_t kMessage[1] = {0};
  int ok = 0;
  EVP_PKEY* pkey = evp_pkey_allocate();
  EVP_MD_CTX md_ctx;
  evp_md_ctx_zero_init(&md_ctx);
  uint8_t* sig = nullptr;
  size_t sig_len = 0;
  bool signed_ok = false;
  // The first signing call passes no buffer and just learns the size; the second, after the
  // allocation, writes the signature. The const cast is needed because `pkey` takes a counted
  // reference.
  if (pkey != nullptr && evp_pkey_set_rsa_shared(pkey, const_cast<RSA*>(key)) &&
      evp_digest_sign_setup(&md_ctx, nullptr, digest_sha256(), nullptr, pkey) &&
      evp_digest_sign_oneshot(&md_ctx, nullptr, &sig_len, kMessage, 1)) {
    sig = static_cast<uint8_t*>(mem_alloc(sig_len));
    signed_ok = sig != nullptr && evp_digest_sign_oneshot(&md_ctx, sig, &sig_len, kMessage, 1);
  }
  if (!signed_ok) {
    RSA_PUT_ERROR(err_reason::kInternalError);
  } else {
    // The same context serves for verification, so the signing state is cleaned up and the record
    // zeroed before the new setup.
    ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&md_ctx);
    evp_md_ctx_zero_init(&md_ctx);
    ok = evp_digest_verify_setup(&md_ctx, nullptr, digest_sha256(), nullptr, pkey) &&
         evp_digest_verify_oneshot(&md_ctx, sig, sig_len, kMessage, 1);
  }
  if (!ok) RSA_PUT_ERROR(rsa_reason::kPublicKeyValidationFailed);
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&md_ctx);
  mem_free(sig);
  // Drops the reference taken by evp_pkey_set_rsa_shared, so the caller's key lives on.
  evp_pkey_release(pkey);
  return ok;
}

// Fills the caches once per key. Later calls take just the read lock and return at the flag.
int rsa_precompute_private(RSA* key, BN_CTX* ctx) {
  rwlock_read_lock(&key->lock);
  int ready = key->precomputed;
  rwlock_unlock_read(&key->lock);
  if (ready) return 1;
  rwlock_write_lock(&key->lock);
  // Another thread may have filled the caches between the two locks, so the flag is read again
  // under the write lock.
  int ok = key->precomputed;
  if (!ok) {
    ok = rsa_fill_caches(key, ctx);
    // Set only after a complete fill; after a failure the next call tries again.
    if (ok) key->precomputed = 1;
  }
  rwlock_unlock_write(&key->lock);
  return ok;
}

}  // namespace orv_lc

// A method's size hook takes precedence; without one the modulus length in bytes is returned. The
// PSS functions take their block length from here.
unsigned ORV_LC_SYMBOL(RSA_size)(const orv_lc::RSA* key) {
  size_t ret = key->method != nullptr && key->method->size != nullptr
                   ? key->method->size(key)
                   : orv_lc::rsa_modulus_bytes(key);
  ORV_LC_ASSERT(ret < UINT32_MAX);
  return static_cast<unsigned>(ret);
}
