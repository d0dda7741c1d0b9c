// EC keys: the reference-counted record, its setters, the two key checks and key generation.
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/ex_data.hpp"
#include "internal/mem.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Builds, checks and generates reference-counted EC keys. A new key has a method table but no
// group; the group is set once, and both setters refuse to work before that. Generation draws a
// scalar, multiplies the generator by it and installs the two halves together, and the checks
// repeat that product to confirm that the halves match. The key owns its group, point and scalar,
// which go when the last reference is dropped.
EC_KEY_METHOD g_ec_default_method;
OnceFlag g_ec_default_method_once = PTHREAD_ONCE_INIT;
// Zeroing leaves each hook null and the flags clear, which is why the code below tests a hook
// before it calls it.
void ec_key_default_method_init() { std::memset(&g_ec_default_method, 0, sizeof(EC_KEY_METHOD)); }

EC_PRIVATE_SCALAR* ec_private_scalar_new(const EC_GROUP* group) {
  auto* priv = static_cast<EC_PRIVATE_SCALAR*>(mem_alloc_zeroed(sizeof(EC_PRIVATE_SCALAR)));
  if (priv == nullptr) return nullptr;
  // The view aliases the scalar's own words, so filling the scalar later also fills the big
  // number. Copying the record by value would leave d pointing into the old one.
  priv->view.d = priv->scalar.words;
  // The width is the full width of the order, not the shortest that fits, so it says nothing about
  // leading zero words in the secret.
  priv->view.width = group->order.N.width;
  priv->view.dmax = group->order.N.width;
  priv->view.neg = 0;
  priv->view.flags = BN_BORROWED_WORDS;
  return priv;
}

}  // namespace

const EC_KEY_METHOD* ec_key_default_method() {
  run_once(&g_ec_default_method_once, ec_key_default_method_init);
  return &g_ec_default_method;
}

EC_KEY* ec_key_new_with_method(const EC_KEY_METHOD* method) {
  auto* key = static_cast<EC_KEY*>(mem_alloc_zeroed(sizeof(EC_KEY)));
  if (key == nullptr) return nullptr;
  key->method = method != nullptr ? method : ec_key_default_method();
  key->explicit_parameters = 0;
  key->conversion_form = kEcPointUncompressed;
  key->references = 1;
  ex_data_init(&key->ex_data);
  // When init fails, finish is not called, so an init hook must undo its own work before it
  // returns 0.
  if (key->method->init != nullptr && !key->method->init(key)) {
    ex_data_free(&g_ex_data_class_ec_key, key, &key->ex_data);
    mem_free(key);
    return nullptr;
  }
  return key;
}

EC_KEY* ec_key_new() { return ec_key_new_with_method(nullptr); }

void ec_key_free(EC_KEY* key) {
  // Null is accepted, and only the caller that drops the last reference goes on to tear the key
  // down.
  if (key == nullptr || !refcount_decrement(&key->references)) return;
  // finish runs first, while the ex_data, group and both key halves are still there for it to
  // read.
  if (key->method != nullptr && key->method->finish != nullptr) key->method->finish(key);
  ex_data_free(&g_ex_data_class_ec_key, key, &key->ex_data);
  ec_group_free(key->group);
  ec_point_free(key->pub_key);
  mem_free(key->priv_key);
  mem_free(key);
}

int ec_key_up_ref(EC_KEY* key) {
  refcount_increment(&key->references);
  return 1;
}

int evp_pkey_set_ec_key_shared(EVP_PKEY* pkey, EC_KEY* key) {
  const int ok = ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(pkey, key);
  // A successful assign hands the caller's reference to the pkey, so one more is taken to let the
  // caller keep its own. After a failure nothing was handed over, and an extra count would leak
  // the key.
  if (ok == 1) ec_key_up_ref(key);
  return ok;
}

const EC_GROUP* ec_key_group(const EC_KEY* key) { return key->group; }
const EC_POINT* ec_key_public_point(const EC_KEY* key) { return key->pub_key; }
const BN_VALUE* ec_key_private_value(const EC_KEY* key) {
  // The pointer leads into the key's scalar record, so it dies when a setter or key generation
  // replaces that record.
  return key->priv_key != nullptr ? &key->priv_key->view : nullptr;
}
uint32_t ec_key_encoding_flags(const EC_KEY* key) { return key->encoding_flags; }
int ec_key_is_opaque(const EC_KEY* key) {
  return key->method != nullptr && (key->method->flags & kEcKeyMethodOpaque) != 0;
}

int ec_key_set_public_point(EC_KEY* key, const EC_POINT* point) {
  if (key->group == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingParameters);
    return 0;
  }
  // ec_group_compare gives 0 for equal groups, hence the test against 0. A null point has no group
  // to read and skips the comparison.
  if (point != nullptr && ec_group_compare(key->group, point->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kGroupMismatch);
    return 0;
  }
  ec_point_free(key->pub_key);
  key->pub_key = ec_point_dup(point, key->group);
  return key->pub_key != nullptr;
}

int ec_key_set_private_value(EC_KEY* key, const BN_VALUE* value) {
  if (key->group == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingParameters);
    return 0;
  }
  // The new scalar is built aside, so a value that is refused leaves the previous private key in
  // place.
  EC_PRIVATE_SCALAR* priv = ec_private_scalar_new(key->group);
  if (priv == nullptr) return 0;
  // Zero is refused even though it converts, because its public point would be the point at
  // infinity, which ec_key_check rejects.
  if (!ec_bignum_to_scalar(key->group, &priv->scalar, value) ||
      ec_scalar_is_zero(key->group, &priv->scalar)) {
    EC_PUT_ERROR(ec_reason::kInvalidPrivateKey);
    mem_free(priv);
    return 0;
  }
  mem_free(key->priv_key);
  key->priv_key = priv;
  return 1;
}

int ec_key_check(const EC_KEY* key) {
  if (key == nullptr || key->group == nullptr || key->pub_key == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  if (ec_point_is_at_infinity(key->group, key->pub_key)) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  if (!ec_point_is_on_curve(key->group, key->pub_key)) {
    EC_PUT_ERROR(ec_reason::kPointIsNotOnCurve);
    return 0;
  }
  // A key with only a public half is complete as far as this check goes; the comparison below
  // needs the private scalar.
  if (key->priv_key == nullptr) return 1;
  EC_JACOBIAN_POINT point;
  if (!ec_point_mul_scalar_base(key->group, &point, &key->priv_key->scalar)) {
    EC_PUT_ERROR(15);
    return 0;
  }
  // Whether the pair matches is public: a mismatch is a malformed key.
  int equal = ec_jacobian_equal(key->group, &point, &key->pub_key->raw);
  // The result derives from the secret scalar, so it is marked public before the branch on it.
  ec_declassify(&equal, sizeof(equal));
  if (!equal) {
    EC_PUT_ERROR(ec_reason::kInvalidPrivateKey);
    return 0;
  }
  return 1;
}

int ec_key_check_full(const EC_KEY* key) {
  // An opaque key is refused outright, which also means that ec_key_generate cannot succeed for
  // one.
  if (ec_key_is_opaque(key)) {
    EC_PUT_ERROR(ec_reason::kPublicKeyValidationFailed);
    return 0;
  }
  if (!ec_key_check(key)) return 0;
  const EC_GROUP* group = key->group;
  // X and Y are the affine coordinates only when Z is one. With another Z the range test would
  // mean nothing, so the result of ec_key_check stands.
  if (!ec_felem_equal(group, &key->pub_key->raw.Z, ec_group_one(group))) return 1;
  if (group->method->felem_to_bytes == nullptr) {
    EC_PUT_ERROR(ec_reason::kWrongState);
    return 0;
  }
  BN_VALUE* x = bn_allocate();
  BN_VALUE* y = bn_allocate();
  int ok = x != nullptr && y != nullptr && ec_felem_to_bignum(group, x, &key->pub_key->raw.X) &&
           ec_felem_to_bignum(group, y, &key->pub_key->raw.Y);
  // Both coordinates must lie in 0 to p - 1: with p = 23, 22 passes and 23 fails.
  if (ok &&
      (BN_is_negative(x) || BN_is_negative(y) || ORV_LC_SYMBOL(BN_cmp)(x, &group->field.N) >= 0 ||
       ORV_LC_SYMBOL(BN_cmp)(y, &group->field.N) >= 0)) {
    EC_PUT_ERROR(ec_reason::kCoordinatesOutOfRange);
    ok = 0;
  }
  bn_release(x);
  bn_release(y);
  return ok;
}

int ec_random_nonzero_scalar(const EC_GROUP* group, EC_SCALAR* out, const uint8_t additional[32]) {
  // The lower bound of 1 is what keeps zero out; the order itself is the upper bound.
  return bn_rand_words_in_range(out->words, 1, group->order.N.d,
                                static_cast<size_t>(group->order.N.width), additional);
}

int ec_key_generate_unchecked(EC_KEY* key) {
  if (key == nullptr || key->group == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  if (ec_group_order_bits(key->group) < 160) {
    EC_PUT_ERROR(ec_reason::kInvalidGroupOrder);
    return 0;
  }
  static const uint8_t kZeroAdditional[32] = {0};
  EC_PRIVATE_SCALAR* priv = ec_private_scalar_new(key->group);
  EC_POINT* pub = ec_point_new(key->group);
  // The order matters: the scalar must be filled before the multiplication reads it. Either
  // pointer may be null on the failure path.
  if (priv == nullptr || pub == nullptr ||
      !ec_random_nonzero_scalar(key->group, &priv->scalar, kZeroAdditional) ||
      !ec_point_mul_scalar_base(key->group, &pub->raw, &priv->scalar)) {
    ec_point_free(pub);
    mem_free(priv);
    return 0;
  }
  // The old halves are freed only now that both new ones exist, so a failure above leaves the key
  // as it was.
  mem_free(key->priv_key);
  key->priv_key = priv;
  ec_point_free(key->pub_key);
  key->pub_key = pub;
  return 1;
}

int ec_key_generate(EC_KEY* key) {
  if (!ec_key_generate_unchecked(key) || !ec_key_check_full(key)) {
    // The check may fail after the new pair was installed, so both halves are cleared and no
    // unchecked pair stays behind. A pair the key held before the call is lost too. The null test
    // is needed because a null key also ends up here.
    if (key != nullptr) {
      ec_point_free(key->pub_key);
      key->pub_key = nullptr;
      mem_free(key->priv_key);
      key->priv_key = nullptr;
    }
    return 0;
  }
  return 1;
}

}  // namespace orv_lc

int ORV_LC_SYMBOL(EC_KEY_set_group)(orv_lc::EC_KEY* key, const orv_lc::EC_GROUP* group) {
  using namespace orv_lc;
  // A group cannot be swapped once set, since the point and scalar depend on it. Setting an equal
  // group again succeeds and changes nothing.
  if (key->group != nullptr) {
    if (ec_group_compare(key->group, group, nullptr) != 0) {
      EC_PUT_ERROR(ec_reason::kGroupMismatch);
      return 0;
    }
    return 1;
  }
  // Both setters and generation demand a group, so a key without one should hold neither half.
  ORV_LC_ASSERT(key->priv_key == nullptr);
  ORV_LC_ASSERT(key->pub_key == nullptr);
  key->group = ec_group_dup(group);
  return key->group != nullptr;
}
