// ECDSA signing and verification over the built-in groups, on caller-computed digests.
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha.h"

namespace orv_lc {

// Signs digests and checks signatures, with a digest first cut down to a scalar modulo the group
// order in the same way on both sides. Signing tries a key's own method hooks first; otherwise it
// draws a nonce, computes r and s, and starts over with a new nonce if either is zero.
// Verification rebuilds a point from the digest, the signature and the public key, and compares
// its x coordinate with r. The DER entry points wrap these steps and own the temporary signature
// object.
void ecdsa_digest_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const uint8_t* digest,
                            size_t digest_len) {
  const BN_VALUE* order = &group->order.N;
  size_t num_bits = ORV_LC_SYMBOL(BN_num_bits)(order);
  size_t num_bytes = (num_bits + 7) / 8;
  if (digest_len > num_bytes) digest_len = num_bytes;
  size_t w = static_cast<size_t>(order->width);
  std::memset(out, 0, sizeof(*out));
  bn_words_from_be_bytes(out->words, w, digest, digest_len);
  // Keep exactly the leftmost num_bits bits.
  if (8 * digest_len > num_bits) {
    // Runs only when the order's bit length is not a multiple of 8. For a 521-bit order a long
    // digest is cut to 66 bytes, or 528 bits, and shifted right by 8 - 1 = 7; a 64-byte digest has
    // 512 bits and is not shifted.
    bn_words_shift_right(out->words, out->words, static_cast<unsigned>(8 - (num_bits & 7)), w);
  }
  // The value is below 2^num_bits < 2n: one conditional subtraction.
  BN_ULONG tmp[EC_FELEM_MAX_WORDS];
  ORV_LC_SYMBOL(bn_reduce_once_in_place)(out->words, 0, order->d, tmp, w);
}

ECDSA_SIGNATURE* ecdsa_signature_new() {
  auto* sig = static_cast<ECDSA_SIGNATURE*>(mem_alloc_zeroed(sizeof(ECDSA_SIGNATURE)));
  if (sig == nullptr) return nullptr;
  sig->r = bn_allocate();
  sig->s = bn_allocate();
  // One number may exist without the other, so cleanup goes through the normal free routine.
  if (sig->r == nullptr || sig->s == nullptr) {
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

void ecdsa_signature_free(ECDSA_SIGNATURE* sig) {
  if (sig == nullptr) return;
  bn_release(sig->r);
  bn_release(sig->s);
  mem_free(sig);
}

// The returned number still belongs to sig and is released by ecdsa_signature_free or replaced by
// ecdsa_signature_set_r_s.
const BN_VALUE* ecdsa_signature_r(const ECDSA_SIGNATURE* sig) { return sig->r; }
const BN_VALUE* ecdsa_signature_s(const ECDSA_SIGNATURE* sig) { return sig->s; }

// On success sig takes ownership of r and s, which must not be the numbers it already holds, as
// those are released first. On 0 sig is unchanged and the caller keeps both.
int ecdsa_signature_set_r_s(ECDSA_SIGNATURE* sig, BN_VALUE* r, BN_VALUE* s) {
  if (r == nullptr || s == nullptr) return 0;
  bn_release(sig->r);
  bn_release(sig->s);
  sig->r = r;
  sig->s = s;
  return 1;
}

// A null result has two meanings: *out_retry is 1 when r or s came out zero and another nonce may
// work, and 0 when the failure is final. The nonce must be secret, nonzero and used for one
// signature only, since two digests signed with the same nonce reveal the private key.
ECDSA_SIGNATURE* ecdsa_sign_with_nonce(const EC_GROUP* group, int* out_retry,
                                       const EC_SCALAR* priv_key, const EC_SCALAR* nonce,
                                       const uint8_t* digest, size_t digest_len) {
  *out_retry = 0;
  if (ec_group_order_bits(group) < 160) {
    ECDSA_PUT_ERROR(ecdsa_reason::kInvalidGroupOrder);
    return nullptr;
  }
  // r = x(k G) mod n.
  EC_JACOBIAN_POINT point;
  EC_SCALAR r;
  if (!ec_point_mul_scalar_base(group, &point, nonce) ||
      !ec_get_x_coordinate_as_scalar(group, &r, &point)) {
    return nullptr;
  }
  // r and s are published: testing them for zero reveals nothing.
  ec_declassify(&r, sizeof(r));
  if (ec_scalar_is_zero(group, &r)) {
    *out_retry = 1;
    return nullptr;
  }
  // s = k^-1 (m + r d) mod n.
  EC_SCALAR s, m, tmp;
  // Only r is put into Montgomery form, so the product with the plain private scalar loses the
  // factor R again and s is plain r d, ready for adding m.
  ec_scalar_to_montgomery(group, &s, &r);
  ec_scalar_mul_montgomery(group, &s, &s, priv_key);
  ecdsa_digest_to_scalar(group, &m, digest, digest_len);
  ec_scalar_add(group, &s, &s, &m);
  // The nonce is in plain form, so inverting it as a Montgomery value gives k^-1 R^2. The
  // conversion below removes one R, and the final multiplication cancels the other, leaving s
  // plain.
  ec_scalar_inv_montgomery(group, &tmp, nonce);
  ec_scalar_from_montgomery(group, &tmp, &tmp);
  ec_scalar_mul_montgomery(group, &s, &s, &tmp);
  // Anyone holding k^-1 and the published signature could solve for the private key.
  mem_wipe(&tmp, sizeof(tmp));
  ec_declassify(&s, sizeof(s));
  if (ec_scalar_is_zero(group, &s)) {
    *out_retry = 1;
    return nullptr;
  }
  ECDSA_SIGNATURE* sig = ecdsa_signature_new();
  size_t w = static_cast<size_t>(group->order.N.width);
  if (sig == nullptr || !bn_set_words_value(sig->r, r.words, w) ||
      !bn_set_words_value(sig->s, s.words, w)) {
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

ECDSA_SIGNATURE* ecdsa_sign_digest_default(const uint8_t* digest, size_t digest_len,
                                           const EC_KEY* key) {
  if (key->group == nullptr || key->priv_key == nullptr) {
    ECDSA_PUT_ERROR(ecdsa_reason::kMissingParameters);
    return nullptr;
  }
  const EC_GROUP* group = key->group;
  const EC_SCALAR* priv = &key->priv_key->scalar;
  size_t w = static_cast<size_t>(group->order.N.width);
  // Additional input for the nonce: SHA-512 of the private scalar's words and the whole digest,
  // so that a weak generator alone does not expose the key.
  SHA512_STATE sha;
  uint8_t additional[64];
  sha512_init(&sha);
  sha512_update(&sha, priv->words, w * sizeof(BN_ULONG));
  sha512_update(&sha, digest, digest_len);
  sha512_final_impl(additional, &sha);
  // The hash state has absorbed the private scalar, so it is wiped as soon as the output is taken.
  mem_wipe(&sha, sizeof(sha));
  EC_SCALAR nonce;
  ECDSA_SIGNATURE* ret = nullptr;
  // Allows 33 attempts, numbered 0 to 32, before reporting an error. A zero r or s is vanishingly
  // rare for a large order, so the bound keeps a persistent fault from looping forever.
  for (int attempt = 0;; attempt++) {
    if (attempt == 33) {
      ECDSA_PUT_ERROR(ecdsa_reason::kNeedNewSetupValues);
      break;
    }
    if (!ec_random_nonzero_scalar(group, &nonce, additional)) break;
    int retry;
    ret = ecdsa_sign_with_nonce(group, &retry, priv, &nonce, digest, digest_len);
    // Leaves the loop on success or on a final failure; the callee sets retry before anything
    // else, so it is defined here. Both exits reach the wipes below.
    if (ret != nullptr || !retry) break;
  }
  mem_wipe(&nonce, sizeof(nonce));
  mem_wipe(additional, sizeof(additional));
  return ret;
}

ECDSA_SIGNATURE* ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, const EC_KEY* key) {
  if (key->method != nullptr && key->method->sign_signature != nullptr) {
    return key->method->sign_signature(digest, digest_len, nullptr, nullptr,
                                       const_cast<EC_KEY*>(key));
  }
  return ecdsa_sign_digest_default(digest, digest_len, key);
}

// The key's sign hook, if set, handles the whole call and is the only user of type. Otherwise
// ecdsa_sign_digest may still use the sign_signature hook, and its result is encoded here.
int ecdsa_sign_der(int type, const uint8_t* digest, size_t digest_len, uint8_t* sig,
                   size_t sig_capacity, uint32_t* sig_len, const EC_KEY* key) {
  if (key->method != nullptr && key->method->sign != nullptr) {
    return key->method->sign(type, digest, static_cast<int>(digest_len), sig, sig_len, nullptr,
                             nullptr, const_cast<EC_KEY*>(key));
  }
  ECDSA_SIGNATURE* s = ecdsa_sign_digest(digest, digest_len, key);
  if (s == nullptr) {
    *sig_len = 0;
    return 0;
  }
  CBB cbb;
  cbb_clear_struct(&cbb);
  if (!cbb_init_fixed_buffer(&cbb, sig, sig_capacity) || !ecdsa_signature_marshal_cbb(&cbb, s)) {
    cbb_cleanup(&cbb);
    ECDSA_PUT_ERROR(ecdsa_reason::kEncodeError);
    *sig_len = 0;
    ecdsa_signature_free(s);
    return 0;
  }
  *sig_len = static_cast<uint32_t>(cbb_len(&cbb));
  cbb_cleanup(&cbb);
  ecdsa_signature_free(s);
  return 1;
}

// Accepts when the x coordinate of u1 G + u2 Q, taken modulo n, equals r, where u1 = m / s and u2
// = r / s.
int ecdsa_verify_digest_impl(const uint8_t* digest, size_t digest_len, const ECDSA_SIGNATURE* sig,
                             const EC_KEY* key) {
  const EC_GROUP* group = key != nullptr ? key->group : nullptr;
  const EC_POINT* pub = key != nullptr ? key->pub_key : nullptr;
  if (group == nullptr || pub == nullptr || sig == nullptr) {
    ECDSA_PUT_ERROR(ecdsa_reason::kMissingPublicKey);
    return 0;
  }
  // A public key at infinity would make u1 G + u2 Q = u1 G, which a forger can match for any
  // message: such a key verifies nothing.
  if (ec_jacobian_is_infinity(group, &pub->raw)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kMissingPublicKey);
    return 0;
  }
  EC_SCALAR r, s, u1, u2, s_inv_mont, m;
  // Zero is refused explicitly: s = 0 has no inverse, and signing never outputs a zero r or s.
  if (ORV_LC_SYMBOL(BN_is_zero)(sig->r) || !ec_bignum_to_scalar(group, &r, sig->r) ||
      ORV_LC_SYMBOL(BN_is_zero)(sig->s) || !ec_bignum_to_scalar(group, &s, sig->s)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kBadSignature);
    return 0;
  }
  if (!ec_scalar_to_montgomery_inv_vartime(group, &s_inv_mont, &s)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kInternalError);
    return 0;
  }
  ecdsa_digest_to_scalar(group, &m, digest, digest_len);
  // The inverse carries one factor R, which each Montgomery multiplication removes, so u1 and u2
  // come out plain.
  ec_scalar_mul_montgomery(group, &u1, &m, &s_inv_mont);
  ec_scalar_mul_montgomery(group, &u2, &r, &s_inv_mont);
  EC_JACOBIAN_POINT point;
  if (!ec_point_mul_scalar_public(group, &point, &u1, &pub->raw, &u2)) {
    ECDSA_PUT_ERROR(15);
    return 0;
  }
  if (!ec_cmp_x_coordinate(group, &point, &r)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kMismatchedSignature);
    return 0;
  }
  return 1;
}

int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const ECDSA_SIGNATURE* sig,
                        const EC_KEY* key) {
  return ecdsa_verify_digest_impl(digest, digest_len, sig, key);
}

int ecdsa_verify_der(int, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, const EC_KEY* key) {
  ECDSA_SIGNATURE* s = ecdsa_signature_parse_der(sig, sig_len);
  if (s == nullptr) return 0;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  int ret = 0;
  // The parsed signature must encode back to exactly the input bytes, so a second encoding of the
  // same r and s is refused. The length is compared first, which keeps memcmp inside both buffers.
  if (!ecdsa_signature_marshal_der(&der, &der_len, s) || der_len != sig_len ||
      std::memcmp(der, sig, sig_len) != 0) {
    ECDSA_PUT_ERROR(ecdsa_reason::kInternalError);
  } else {
    ret = ecdsa_verify_digest(digest, digest_len, s, key);
  }
  mem_free(der);
  ecdsa_signature_free(s);
  return ret;
}

}  // namespace orv_lc
