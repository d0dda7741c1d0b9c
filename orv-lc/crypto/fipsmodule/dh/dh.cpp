// Diffie-Hellman: the key record, the checks of parameters and public values, key-pair generation
// and the shared secret with its two output forms.
#include <initializer_list>
#include <memory>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/dh.h"

namespace orv_lc {

namespace {

// Inclusive limit on the size of p, enforced by dh_check_parameters, which bounds the cost of the
// exponentiations.
constexpr unsigned kDhMaxModulusBits = 10000;

#define DH_PUT_ERROR(reason) ORV_LC_PUT_ERROR(err_lib::kDh, (reason))

// Deleter that lets unique_ptr free the context on each early return.
struct DhCtxFree {
  void operator()(BN_CTX* ctx) const { ORV_LC_SYMBOL(BN_CTX_free)(ctx); }
};

// Fills the record's Montgomery cache on first use, which is why a const record is cast to a
// mutable one; the record's lock is handed along for that write. The cache belongs to the current
// p, so dh_set_parameters has to drop it.
bool dh_mont_p(const DH* dh, BN_CTX* ctx) {
  auto* key = const_cast<DH*>(dh);
  return bn_mont_params_cached(&key->mont_p, &key->lock, dh->p, ctx) != 0;
}

// Whether the secret z (at p's width) is 0, 1 or p - 1, decided with masks; only the verdict is
// made public.
bool dh_shared_value_degenerate(const BN_VALUE* z, const BN_VALUE* p_minus_1) {
  size_t w = static_cast<size_t>(z->width);
  BN_ULONG high = 0, diff = 0;
  // Gathers all words above the lowest into high and every difference from p - 1 into diff, with
  // no early exit, so the running time does not show where the words differ.
  for (size_t i = 0; i < w; ++i) {
    if (i > 0) high |= z->d[i];
    BN_ULONG other = i < static_cast<size_t>(p_minus_1->width) ? p_minus_1->d[i] : 0;
    diff |= z->d[i] ^ other;
  }
  // If z is narrower than p - 1, a nonzero word beyond its width also means the two differ.
  for (size_t i = w; i < static_cast<size_t>(p_minus_1->width); ++i) diff |= p_minus_1->d[i];
  BN_ULONG low = w == 0 ? 0 : z->d[0];
  // The value is 0 or 1 exactly when the upper words are zero and the lowest is below 2. A
  // zero-width z counts as 0.
  BN_ULONG small = ct_is_zero_mask(high) & ct_lt_mask(low, 2);
  BN_ULONG bad = small | ct_is_zero_mask(diff);
  bn_declassify(&bad, sizeof(bad));
  return bad != 0;
}

}  // namespace

// Returns a record with one reference and everything else zeroed, or null if the allocation fails.
DH* dh_key_create() {
  auto* dh = static_cast<DH*>(mem_alloc_zeroed(sizeof(DH)));
  if (dh == nullptr) return nullptr;
  rwlock_init(&dh->lock);
  dh->references = 1;
  return dh;
}

// Drops one reference; only the last one frees the numbers, the cache, the lock and the record.
// Null is accepted.
void dh_key_release(DH* dh) {
  if (dh == nullptr || !refcount_decrement(&dh->references)) return;
  bn_mont_params_release(dh->mont_p);
  for (BN_VALUE* v : {dh->p, dh->g, dh->q, dh->pub_key, dh->priv_key}) bn_release(v);
  rwlock_destroy(&dh->lock);
  mem_free(dh);
}

// BN_num_bits and BN_ucmp look at magnitudes only, so the signs are tested separately. An odd p
// with 0 < g < p is at least 3, and the code below relies on that. q is optional and may equal p.
int dh_check_parameters(const DH* dh) {
  const BN_VALUE *p = dh->p, *q = dh->q, *g = dh->g;
  // A record without p or g cannot be used; it fails the check like any other bad parameter.
  if (p == nullptr || g == nullptr || BN_is_negative(p) || !BN_is_odd(p) ||
      ORV_LC_SYMBOL(BN_num_bits)(p) > kDhMaxModulusBits ||
      (q != nullptr && (BN_is_negative(q) || ORV_LC_SYMBOL(BN_ucmp)(q, p) > 0)) ||
      BN_is_negative(g) || ORV_LC_SYMBOL(BN_is_zero)(g) || ORV_LC_SYMBOL(BN_ucmp)(g, p) >= 0) {
    DH_PUT_ERROR(dh_reason::kInvalidParameters);
    return 0;
  }
  return 1;
}

// The return value says only that the check ran to its end; the verdict is in out_flags, where
// several flags can be set at once. Callers must test both.
int dh_check_public_value(const DH* dh, const BN_VALUE* y, int* out_flags) {
  *out_flags = 0;
  if (!dh_check_parameters(dh)) return 0;
  std::unique_ptr<BN_CTX, DhCtxFree> ctx(bn_ctx_create());
  if (ctx == nullptr) return 0;
  BN_CTX* c = ctx.get();
  int ok = 0;
  bn_ctx_begin_frame(c);
  BN_VALUE* p_minus_1 = bn_ctx_take(c);
  BN_VALUE* reduced = bn_ctx_take(c);
  BN_VALUE* z = bn_ctx_take(c);
  do {
    // One null test stands for the three takes, relying on a failed take making the later ones
    // fail as well.
    if (z == nullptr) break;
    // The comparison is signed, so negative values are flagged here along with 0 and 1.
    if (ORV_LC_SYMBOL(BN_cmp)(y, bn_constant_one()) <= 0) *out_flags |= kDhCheckPublicTooSmall;
    if (bn_copy_value(p_minus_1, dh->p) == nullptr || !bn_sub_u64(p_minus_1, 1)) break;
    if (ORV_LC_SYMBOL(BN_cmp)(y, p_minus_1) >= 0) *out_flags |= kDhCheckPublicTooLarge;
    if (dh->q != nullptr) {
      // A value in the subgroup satisfies y^q = 1 mod p. With p = 23 and q = 11, y = 4 gives 1 and
      // passes, while y = 5 gives 22 and is flagged. The range flags do not stop the function, so
      // y may still lie outside 0 to p - 1 and is reduced first.
      if (!bn_mod_nonneg(reduced, y, dh->p, c) ||
          !ORV_LC_SYMBOL(BN_mod_exp_mont)(z, reduced, dh->q, dh->p, c, nullptr)) {
        break;
      }
      if (!bn_is_one(z)) *out_flags |= kDhCheckPublicInvalid;
    }
    ok = 1;
  } while (false);
  bn_ctx_end_frame(c);
  return ok;
}

// An existing private value is kept and only the public value is recomputed. Numbers allocated
// here join the record after everything has succeeded; on failure they are released again.
int dh_make_key_pair(DH* dh) {
  if (!dh_check_parameters(dh)) return 0;
  std::unique_ptr<BN_CTX, DhCtxFree> ctx(bn_ctx_create());
  BN_VALUE* x = dh->priv_key;
  BN_VALUE* y = dh->pub_key;
  const bool new_x = x == nullptr;
  const bool new_y = y == nullptr;
  if (new_x) x = bn_allocate();
  if (new_y) y = bn_allocate();
  bool ok = false;
  do {
    if (ctx == nullptr || x == nullptr || y == nullptr || !dh_mont_p(dh, ctx.get())) break;
    if (new_x) {
      if (dh->q != nullptr) {
        if (!bn_rand_in_range(x, 1, dh->q)) break;
      } else {
        BN_CTX* c = ctx.get();
        bn_ctx_begin_frame(c);
        BN_VALUE* bound = bn_ctx_take(c);
        unsigned pbits = ORV_LC_SYMBOL(BN_num_bits)(dh->p);
        bool drawn = false;
        if (bound != nullptr) {
          // A usable priv_length gives the bound 2^priv_length, otherwise the bound is p >> 1. For
          // a 2048-bit p, 256 limits x to 256 bits, while 2047 is not below 2047 and falls back to
          // p >> 1.
          if (dh->priv_length != 0 && dh->priv_length < pbits - 1) {
            bn_set_zero(bound);
            drawn = bn_set_bit(bound, static_cast<int>(dh->priv_length)) &&
                    bn_rand_in_range(x, 1, bound);
          } else {
            drawn = bn_shift_right_one(bound, dh->p) && bn_rand_in_range(x, 1, bound);
          }
        }
        bn_ctx_end_frame(c);
        if (!drawn) break;
      }
    }
    // The exponent is secret, hence the constant-time exponentiation, unlike the public check with
    // q above.
    if (!ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(y, dh->g, x, dh->p, ctx.get(), dh->mont_p)) {
      break;
    }
    ok = true;
  } while (false);
  if (!ok) {
    DH_PUT_ERROR(dh_reason::kBnError);
    if (new_x) bn_release(x);
    if (new_y) bn_release(y);
    return 0;
  }
  dh->priv_key = x;
  dh->pub_key = y;
  return 1;
}

// Refuses bad parameters, a missing private value and a flagged peer before any work with the
// secret exponent. When the result itself is refused, out has already been written, so only a
// return of 1 makes it usable.
int dh_compute_shared_value(const DH* dh, BN_VALUE* out, const BN_VALUE* peer, BN_CTX* ctx) {
  if (!dh_check_parameters(dh)) return 0;
  if (dh->priv_key == nullptr) {
    DH_PUT_ERROR(dh_reason::kNoPrivateValue);
    return 0;
  }
  int flags = 0;
  if (!dh_check_public_value(dh, peer, &flags) || flags != 0) {
    DH_PUT_ERROR(dh_reason::kInvalidPublicKey);
    return 0;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* p_minus_1 = bn_ctx_take(ctx);
  if (p_minus_1 != nullptr && dh_mont_p(dh, ctx)) {
    if (!ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(out, peer, dh->priv_key, dh->p, ctx,
                                                  dh->mont_p) ||
        bn_copy_value(p_minus_1, dh->p) == nullptr || !bn_sub_u64(p_minus_1, 1)) {
      DH_PUT_ERROR(dh_reason::kBnError);
    } else if (dh_shared_value_degenerate(out, p_minus_1)) {
      DH_PUT_ERROR(dh_reason::kInvalidPublicKey);
    } else {
      ok = 1;
    }
  }
  bn_ctx_end_frame(ctx);
  return ok;
}

namespace {

// Returns the number of bytes written, or -1. The buffer needs room for DH_size bytes in both
// forms, since the minimal form can be that long.
int dh_shared_secret(uint8_t* out, const BN_VALUE* peer, const DH* dh, bool padded) {
  std::unique_ptr<BN_CTX, DhCtxFree> ctx(bn_ctx_create());
  if (ctx == nullptr) return -1;
  int ret = -1;
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* z = bn_ctx_take(ctx.get());
  if (z != nullptr && dh_compute_shared_value(dh, z, peer, ctx.get())) {
    if (padded) {
      if (bn_to_be_bytes_fixed(out, static_cast<size_t>(DH_size(dh)), z)) ret = DH_size(dh);
    } else {
      // The minimal form's length is public (it is the output's length), and finding it reads the
      // value's leading words.
      bn_declassify(z->d, sizeof(BN_ULONG) * static_cast<size_t>(z->width));
      bn_trim_width(z);
      ret = static_cast<int>(bn_to_be_bytes(z, out));
    }
  }
  // Wipes the full capacity, because trimming may have lowered the width, and does so before the
  // frame ends and z goes back to the context.
  if (z != nullptr) mem_wipe(z->d, sizeof(BN_ULONG) * static_cast<size_t>(z->dmax));
  bn_ctx_end_frame(ctx.get());
  return ret;
}

}  // namespace

int dh_shared_secret_minimal(uint8_t* out, const BN_VALUE* peer, const DH* dh) {
  return dh_shared_secret(out, peer, dh, false);
}

int dh_shared_secret_padded(uint8_t* out, const BN_VALUE* peer, const DH* dh) {
  return dh_shared_secret(out, peer, dh, true);
}

int dh_shared_secret_padded_entry(uint8_t* out, const BN_VALUE* peer, const DH* dh) {
  return dh_shared_secret_padded(out, peer, dh);
}

// Rounds up to whole bytes: 5 bits give 1 and 2048 bits give 256. A record without p gives 0.
int DH_size(const DH* dh) { return static_cast<int>((dh_prime_bits(dh) + 7) / 8); }

unsigned dh_prime_bits(const DH* dh) {
  return dh->p == nullptr ? 0 : ORV_LC_SYMBOL(BN_num_bits)(dh->p);
}

// The getters lend the record's own pointers, which stay valid until the value is replaced or the
// record is freed, and are null for a value that is not set.
const BN_VALUE* dh_get_prime(const DH* dh) { return dh->p; }
const BN_VALUE* dh_get_generator(const DH* dh) { return dh->g; }
const BN_VALUE* dh_get_subgroup_order(const DH* dh) { return dh->q; }
const BN_VALUE* dh_get_public_value(const DH* dh) { return dh->pub_key; }

// On success the record owns each non-null argument, and a null argument keeps the old value. On a
// return of 0 nothing has been taken and the caller still owns all three.
int dh_set_parameters(DH* dh, BN_VALUE* p, BN_VALUE* q, BN_VALUE* g) {
  if ((dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) return 0;
  if (p != nullptr) {
    bn_release(dh->p);
    dh->p = p;
  }
  if (q != nullptr) {
    bn_release(dh->q);
    dh->q = q;
  }
  if (g != nullptr) {
    bn_release(dh->g);
    dh->g = g;
  }
  // The cache was derived from the old p; keeping it would make later exponentiations use the
  // wrong modulus.
  bn_mont_params_release(dh->mont_p);
  dh->mont_p = nullptr;
  return 1;
}

}  // namespace orv_lc
