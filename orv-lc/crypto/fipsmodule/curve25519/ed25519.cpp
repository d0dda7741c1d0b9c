// Ed25519 and Ed25519ph (RFC 8032): key pairs, signing and verification.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/curve25519/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/rand.h"
#include "orv_lc/sha.h"

namespace orv_lc {

namespace {

// The array holds 33 bytes, the 32 characters and a terminating zero; ed25519_dom2 copies exactly
// 32, so the zero never enters the hash.
constexpr char kDom2Prefix[] = "SigEd25519 no Ed25519 collisions";
// Room for the 32 prefix characters, the variant byte, the context length byte and the longest
// context, 289 bytes in total.
constexpr size_t kDom2Max = 32 + 2 + 255;

// SHA-512 over the concatenation of up to four parts, so the message is hashed in place and never
// copied into a joined buffer. No lengths or separators go in: the order of the parts is the whole
// format, and signing and verifying must pass them alike.
void ed25519_hash_parts(uint8_t out[64], const uint8_t* p1, size_t n1, const uint8_t* p2, size_t n2,
                        const uint8_t* p3, size_t n3, const uint8_t* p4, size_t n4) {
  SHA512_STATE state;
  sha512_init(&state);
  sha512_update(&state, p1, n1);
  sha512_update(&state, p2, n2);
  // An empty part is skipped, so a null pointer with length 0 is fine for the last two parts.
  if (n3 != 0) sha512_update(&state, p3, n3);
  if (n4 != 0) sha512_update(&state, p4, n4);
  sha512_final_impl(out, &state);
}

// The 64-byte hash read as eight little-endian words and reduced modulo L.
void hash_to_scalar(uint64_t out[4], const uint8_t hash[64]) {
  uint64_t w[8];
  // The copy gives little-endian words only on a little-endian host, which this code takes for
  // granted.
  std::memcpy(w, hash, 64);
  ed25519_scalar_reduce(out, 8, w);
}

// [scalar]B in the form the processor supports. Noting the form only stores its name in a
// thread-local; it has no influence on the result.
void base_mul(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]) {
  if (curve25519_use_mulx()) {
    curve25519_note_form("mulx");
    ed25519_base_mul_mulx(out, scalar);
  } else {
    curve25519_note_form("plain");
    ed25519_base_mul_plain(out, scalar);
  }
}

// Clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and sets bit
// 254. A first byte 0xff becomes 0xf8; a last byte 0xff becomes 0x7f and 0x00 becomes 0x40.
void clamp(uint8_t k[32]) {
  k[0] &= 0xf8;
  k[31] = static_cast<uint8_t>((k[31] & 0x3f) | 0x40);
}

// The dom2 prefix for the variant; 0 on a context fault (with the errors pushed). Pure Ed25519
// takes no prefix and no context.
int ed25519_dom2(int variant, uint8_t dom2[kDom2Max], size_t* dom2_len, const uint8_t* context,
                 size_t context_len) {
  // With length 0 the callers hash no prefix bytes at all, so dom2 may stay unwritten here.
  if (variant == kEd25519Pure) {
    if (context_len != 0) {
      ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
      return 0;
    }
    *dom2_len = 0;
    return 1;
  }
  if (variant != kEd25519Ctx && variant != kEd25519Ph) abort();
  std::memset(dom2, 0, kDom2Max);
  std::memcpy(dom2, kDom2Prefix, 32);
  // This byte keeps the two prefixed variants apart: the same context and message hash differently
  // for Ed25519ph (1) and Ed25519ctx (0).
  dom2[32] = variant == kEd25519Ph ? 1 : 0;
  // Ed25519ctx must have a context, while Ed25519ph may go without one and then gets a 34-byte
  // prefix.
  if (variant == kEd25519Ctx && context_len == 0) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
    return 0;
  }
  if (context_len != 0 && context == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
    return 0;
  }
  // The length has to fit the single byte at dom2[33], and the copy below has to fit the 255 bytes
  // left in the buffer.
  if (context_len > 255) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
    return 0;
  }
  dom2[33] = static_cast<uint8_t>(context_len);
  if (context_len != 0) std::memcpy(dom2 + 34, context, context_len);
  *dom2_len = 34 + context_len;
  return 1;
}

// Makes R = [r]B and S = k a + r mod L, where r comes from the nonce hash and k from hashing the
// prefix, R, the public key and the message. `a` is the clamped scalar, and public_key must be the
// key belonging to it, or the signature will not verify.
void ed25519_sign_core(uint8_t out_sig[64], const uint8_t nonce_hash[64], const uint8_t a[32],
                       const uint8_t public_key[32], const uint8_t* message, size_t message_len,
                       const uint8_t* dom2, size_t dom2_len) {
  uint64_t r[4];
  hash_to_scalar(r, nonce_hash);
  EDWARDS_AFFINE_POINT rp;
  base_mul(&rp, r);
  // R has to be in out_sig before k is computed, because the hash below reads it from there.
  ed25519_point_encode(out_sig, &rp);
  uint8_t k_hash[64];
  if (dom2_len != 0) {
    ed25519_hash_parts(k_hash, dom2, dom2_len, out_sig, 32, public_key, 32, message, message_len);
  } else {
    ed25519_hash_parts(k_hash, out_sig, 32, public_key, 32, message, message_len, nullptr, 0);
  }
  uint64_t k[4], aw[4], s[4];
  hash_to_scalar(k, k_hash);
  std::memcpy(aw, a, 32);
  if (curve25519_use_mulx()) {
    curve25519_note_form("mulx");
    ed25519_scalar_madd_mulx(s, k, aw, r);
  } else {
    curve25519_note_form("plain");
    ed25519_scalar_madd_plain(s, k, aw, r);
  }
  std::memcpy(out_sig + 32, s, 32);
  // Anyone holding r can solve S = k a + r for the private scalar, so r is wiped as well as a. k
  // depends on public data only and is left.
  mem_wipe(r, sizeof(r));
  mem_wipe(aw, sizeof(aw));
}

// Recomputes R as [S]B - [k]A and writes its encoding to out_r. A return of 1 only says that the
// public key decoded; the caller still has to compare out_r with the signature's R.
int ed25519_verify_core(uint8_t out_r[32], const uint8_t public_key[32], const uint8_t r[32],
                        const uint8_t s[32], const uint8_t* message, size_t message_len,
                        const uint8_t* dom2, size_t dom2_len) {
  bool mulx = curve25519_use_mulx();
  curve25519_note_form(mulx ? "mulx" : "plain");
  EDWARDS_AFFINE_POINT a;
  int bad =
      mulx ? ed25519_point_decode_mulx(&a, public_key) : ed25519_point_decode_plain(&a, public_key);
  if (bad != 0) return 0;
  uint8_t k_hash[64];
  if (dom2_len != 0) {
    ed25519_hash_parts(k_hash, dom2, dom2_len, r, 32, public_key, 32, message, message_len);
  } else {
    ed25519_hash_parts(k_hash, r, 32, public_key, 32, message, message_len, nullptr, 0);
  }
  uint64_t k[4], sw[4];
  hash_to_scalar(k, k_hash);
  std::memcpy(sw, s, 32);
  // Negating x turns A into -A, so the routine that adds [k]P and [S]B gives the wanted
  // difference.
  curve25519_field_negate(a.x, a.x);
  EDWARDS_AFFINE_POINT q;
  if (curve25519_use_mulx()) {
    curve25519_note_form("mulx");
    ed25519_double_scalar_mul_mulx(&q, k, &a, sw);
  } else {
    curve25519_note_form("plain");
    ed25519_double_scalar_mul_plain(&q, k, &a, sw);
  }
  ed25519_point_encode(out_r, &q);
  return 1;
}

// S below L: the top byte at most 0x1f and, as a number, at most L - 1.
bool scalar_below_order(const uint8_t s[32]) {
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  if (s[31] > 0x1f) return false;
  // Compares from the most significant byte down, and the first differing byte decides. S equal to
  // L runs through the whole loop and is refused, so S + L cannot stand in for S as a second valid
  // signature.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

}  // namespace

// The scalar is used as given, without clamping; ed25519_keypair_from_seed clamps it beforehand.
void ed25519_public_from_scalar(uint8_t out[32], const uint8_t scalar[32]) {
  uint64_t k[4];
  std::memcpy(k, scalar, 32);
  EDWARDS_AFFINE_POINT p;
  base_mul(&p, k);
  ed25519_point_encode(out, &p);
  mem_wipe(k, sizeof(k));
}

// The private key is stored as seed followed by public key, and the scalar is derived again from
// the seed at each signing.
void ed25519_keypair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                               const uint8_t seed[32]) {
  uint8_t expanded[64];
  sha512_oneshot(seed, 32, expanded);
  clamp(expanded);
  uint8_t pub[32];
  ed25519_public_from_scalar(pub, expanded);
  mem_wipe(expanded, sizeof(expanded));
  // The seed may be the first half of the output.
  std::memmove(out_private_key, seed, 32);
  std::memcpy(out_private_key + 32, pub, 32);
  // Written last, after the final read of the seed.
  std::memcpy(out_public_key, pub, 32);
}

int ed25519_keypair(uint8_t out_public_key[32], uint8_t out_private_key[64]) {
  uint8_t seed[32];
  // A failure here leaves both output buffers untouched.
  if (rand_fill_bytes(seed, 32) != 1) return 0;
  ed25519_keypair_from_seed(out_public_key, out_private_key, seed);
  mem_wipe(seed, sizeof(seed));
  return 1;
}

// Hashing the seed gives 64 bytes: the first half, clamped, is the secret scalar and the second
// half is the secret prefix for the nonce. No random input is used, so equal inputs give equal
// signatures.
int ed25519_sign_variant(int variant, uint8_t out_sig[64], const uint8_t* message,
                         size_t message_len, const uint8_t private_key[64], const uint8_t* context,
                         size_t context_len) {
  // For Ed25519ph the message is already a SHA-512 digest, hence exactly 64 bytes.
  if (variant == kEd25519Ph && message_len != 64) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
    return 0;
  }
  uint8_t dom2[kDom2Max];
  size_t dom2_len = 0;
  if (!ed25519_dom2(variant, dom2, &dom2_len, context, context_len)) return 0;
  uint8_t expanded[64];
  sha512_oneshot(private_key, 32, expanded);
  clamp(expanded);
  uint8_t nonce_hash[64];
  // The nonce depends on the secret half and the message. Two messages signed with one nonce would
  // reveal the scalar, so neither part may be dropped.
  ed25519_hash_parts(nonce_hash, dom2, dom2_len, expanded + 32, 32, message, message_len, nullptr,
                     0);
  // Built aside, so that a failure-free call is the only one that writes the caller's buffer and
  // a signature buffer overlapping the message still signs the message as given.
  uint8_t sig[64];
  ed25519_sign_core(sig, nonce_hash, expanded, private_key + 32, message, message_len, dom2,
                    dom2_len);
  std::memcpy(out_sig, sig, 64);
  mem_wipe(expanded, sizeof(expanded));
  mem_wipe(nonce_hash, sizeof(nonce_hash));
  return 1;
}

// Returns 1 only for a valid signature. An S out of range, an undecodable key and a mismatch in R
// return 0 without an error pushed here; a wrong digest length or a context fault pushes one.
int ed25519_verify_variant(int variant, const uint8_t* message, size_t message_len,
                           const uint8_t signature[64], const uint8_t public_key[32],
                           const uint8_t* context, size_t context_len) {
  if (variant == kEd25519Ph && message_len != 64) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 14);
    return 0;
  }
  const uint8_t* r = signature;
  const uint8_t* s = signature + 32;
  if (!scalar_below_order(s)) return 0;
  uint8_t dom2[kDom2Max];
  size_t dom2_len = 0;
  if (!ed25519_dom2(variant, dom2, &dom2_len, context, context_len)) return 0;
  uint8_t computed[32];
  if (ed25519_verify_core(computed, public_key, r, s, message, message_len, dom2, dom2_len) != 1) {
    return 0;
  }
  // R is compared as bytes and never decoded, so only the canonical encoding of the computed point
  // matches.
  return ct_bytes_differ(computed, r, 32) == 0;
}

int ed25519_sign(uint8_t out_sig[64], const uint8_t* message, size_t message_len,
                 const uint8_t private_key[64]) {
  return ed25519_sign_variant(kEd25519Pure, out_sig, message, message_len, private_key, nullptr, 0);
}

int ed25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                          const uint8_t private_key[64], const uint8_t* context,
                          size_t context_len) {
  return ed25519_sign_variant(kEd25519Ph, out_sig, digest, 64, private_key, context, context_len);
}

int ed25519_verify(const uint8_t* message, size_t message_len, const uint8_t signature[64],
                   const uint8_t public_key[32]) {
  return ed25519_verify_variant(kEd25519Pure, message, message_len, signature, public_key, nullptr,
                                0);
}

int ed25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                            const uint8_t public_key[32], const uint8_t* context,
                            size_t context_len) {
  return ed25519_verify_variant(kEd25519Ph, digest, 64, signature, public_key, context,
                                context_len);
}

}  // namespace orv_lc
