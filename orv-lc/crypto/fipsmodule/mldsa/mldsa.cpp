// ML-DSA key generation, public-key derivation, signing and verification (FIPS 204, pure mode),
// written once over the set's values and instantiated for ML-DSA-44, ML-DSA-65 and ML-DSA-87.
//
// Secret-dependent work has no secret-dependent branch or address. The only facts declassified for
// constant-time checking are rho (the public key publishes it), the verdict of each signing
// attempt and of the private-key consistency test, and c-tilde (SampleInBall's rejection loop
// reads it, and the signature publishes it).
#include <atomic>
#include <cstring>

#include "fipsmodule/mldsa/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/rand.h"
#include "orv_lc/sha3.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORV_LC_MLDSA_VALGRIND 1
#endif

namespace orv_lc {

namespace {

// With the Valgrind header present this marks the bytes as defined, so later branches on them are
// not reported. The bytes do not change, and without the header the call does nothing.
inline void mldsa_declassify(const void* p, size_t len) {
#ifdef ORV_LC_MLDSA_VALGRIND
  VALGRIND_MAKE_MEM_DEFINED(p, len);
#else
  (void)p;
  (void)len;
#endif
}

// Zero means no override. The value is shared by the whole process and guards no other data, so
// relaxed ordering is enough.
std::atomic<uint32_t> g_mldsa_attempt_limit{0};

// The values of one parameter set (FIPS 204 table 1) and the sizes that follow from them.
struct MldsaSet {
  // beta is tau * eta (39 * 2 = 78, 49 * 4 = 196, 60 * 2 = 120), the largest size a coefficient of
  // c s1 or c s2 can reach. A change to tau or eta must change it too.
  unsigned k, l, eta, tau, beta;
  unsigned gamma1_bits;  // gamma1 = 2^gamma1_bits
  int32_t gamma2;
  unsigned omega, ctilde_bytes;

  constexpr int32_t gamma1() const { return int32_t{1} << gamma1_bits; }
  // eta - c runs over 0 .. 2 eta: five values for eta 2 fit in 3 bits, nine values for eta 4 need
  // 4 bits.
  constexpr unsigned eta_bits() const { return eta == 2 ? 3 : 4; }
  constexpr size_t eta_bytes() const { return 32 * eta_bits(); }
  // gamma1 - z needs one bit more than gamma1_bits, because z takes both signs. For 17 that is 18
  // bits, or 576 bytes per polynomial.
  constexpr unsigned z_bits() const { return gamma1_bits + 1; }
  constexpr size_t z_bytes() const { return 32 * z_bits(); }
  // The high part takes (q - 1) / (2 gamma2) values: 44 of them need 6 bits, 16 need 4 bits.
  constexpr unsigned w1_bits() const { return gamma2 == (MLDSA_Q - 1) / 88 ? 6 : 4; }
  constexpr size_t w1_bytes() const { return 32 * w1_bits(); }
  constexpr size_t public_key_bytes() const { return 32 + 320 * k; }
  // Skips rho (32), K (32) and tr (64).
  constexpr size_t s1_offset() const { return 128; }
  // For ML-DSA-44, s1 starts at 128, s2 at 128 + 4 * 96 = 512 and t0 at 512 + 384 = 896; the key
  // ends at 896 + 4 * 416 = 2560.
  constexpr size_t s2_offset() const { return 128 + l * eta_bytes(); }
  constexpr size_t t0_offset() const { return s2_offset() + k * eta_bytes(); }
  constexpr size_t private_key_bytes() const { return t0_offset() + 416 * k; }
  // A signature is c-tilde, then z, then the hints. For ML-DSA-65 the hints start at 48 + 5 * 640
  // = 3248, and 55 + 6 more bytes give 3309.
  constexpr size_t hint_offset() const { return ctilde_bytes + l * z_bytes(); }
  constexpr size_t signature_bytes() const { return hint_offset() + omega + k; }
  // kappa after the last permitted rejection: no mask nonce ever exceeds 16 bits.
  constexpr uint32_t kappa_limit() const { return l * (65535 / l - 1); }
};

// The values are matched to the fields by position, so reordering the fields of MldsaSet would
// silently change each set.
constexpr MldsaSet kMldsaSet44 = {4, 4, 2, 39, 78, 17, (MLDSA_Q - 1) / 88, 80, 32};
constexpr MldsaSet kMldsaSet65 = {6, 5, 4, 49, 196, 19, (MLDSA_Q - 1) / 32, 55, 48};
constexpr MldsaSet kMldsaSet87 = {8, 7, 2, 60, 120, 19, (MLDSA_Q - 1) / 32, 75, 64};
// These pin the derived sizes at compile time. The kappa limit here is 4 * (16383 - 1) = 65528, so
// the last attempt starts at 65524 and its highest nonce is 65527.
static_assert(kMldsaSet44.public_key_bytes() == 1312 && kMldsaSet44.private_key_bytes() == 2560 &&
              kMldsaSet44.signature_bytes() == 2420 && kMldsaSet44.kappa_limit() == 65528);
static_assert(kMldsaSet65.public_key_bytes() == 1952 && kMldsaSet65.private_key_bytes() == 4032 &&
              kMldsaSet65.signature_bytes() == 3309 && kMldsaSet65.kappa_limit() == 65530);
static_assert(kMldsaSet87.public_key_bytes() == 2592 && kMldsaSet87.private_key_bytes() == 4896 &&
              kMldsaSet87.signature_bytes() == 4627 && kMldsaSet87.kappa_limit() == 65527);

// The width of w1 stands in for gamma2 as the selector. The choice is made at compile time, so it
// adds no run-time branch. r must already lie in [0, q).
template <const MldsaSet& S>
int32_t mldsa_set_decompose(int32_t r, int32_t* r1) {
  if constexpr (S.w1_bits() == 6) {
    return mldsa_decompose_88(r, r1);
  } else {
    return mldsa_decompose_32(r, r1);
  }
}

template <const MldsaSet& S>
int32_t mldsa_set_use_hint(int32_t r, uint32_t h) {
  if constexpr (S.w1_bits() == 6) {
    return mldsa_use_hint_88(r, h);
  } else {
    return mldsa_use_hint_32(r, h);
  }
}

template <const MldsaSet& S>
struct MldsaPrivateKey {
  uint8_t rho[32], key[32], tr[64];
  MLDSA_POLY s1[S.l], s2[S.k], t0[S.k];
};

// Splits the encoded key at the set's fixed offsets and leaves the polynomials in coefficient
// form. No range is checked here: with eta 2, a 3-bit field of 7 decodes to 2 - 7 = -5.
// mldsa_public_from_private_body makes that check.
template <const MldsaSet& S>
void mldsa_decode_private_key(MldsaPrivateKey<S>* out, const uint8_t* sk) {
  std::memcpy(out->rho, sk, 32);
  std::memcpy(out->key, sk + 32, 32);
  std::memcpy(out->tr, sk + 64, 64);
  for (unsigned i = 0; i < S.l; i++) {
    mldsa_unpack(&out->s1[i], sk + S.s1_offset() + i * S.eta_bytes(), S.eta_bits(),
                 static_cast<int32_t>(S.eta));
  }
  for (unsigned i = 0; i < S.k; i++) {
    mldsa_unpack(&out->s2[i], sk + S.s2_offset() + i * S.eta_bytes(), S.eta_bits(),
                 static_cast<int32_t>(S.eta));
    // Fields of 13 bits with offset 4096 decode to -4095 .. 4096, exactly the range of t0, so no
    // field value is out of range.
    mldsa_unpack(&out->t0[i], sk + S.t0_offset() + i * 416, 13, 4096);
  }
}

// t = A s1 + s2 with Power2Round, the public key and tr = H(pk, 64).
template <const MldsaSet& S>
struct MldsaPublicWork {
  MLDSA_POLY a[S.k * S.l];
  MLDSA_POLY s1_hat[S.l];
  MLDSA_POLY t;
};

// Expands A from rho, computes t row by row in the NTT domain, and splits each coefficient into t1
// for the public key and t0 for the private key. Key generation and the private-key check both use
// it, so they cannot disagree on the arithmetic.
template <const MldsaSet& S>
void mldsa_compute_public(MLDSA_POLY* t0, MLDSA_POLY* t1, uint8_t tr[64], uint8_t* pk,
                          const uint8_t rho[32], const MLDSA_POLY* s1, const MLDSA_POLY* s2) {
  MldsaPublicWork<S> w;
  mldsa_expand_matrix(w.a, rho, S.k, S.l);
  for (unsigned j = 0; j < S.l; j++) {
    // The transform works in place and s1 belongs to the caller, so a copy is transformed.
    w.s1_hat[j] = s1[j];
    mldsa_forward_ntt(&w.s1_hat[j]);
  }
  std::memcpy(pk, rho, 32);
  for (unsigned i = 0; i < S.k; i++) {
    mldsa_matrix_mul(&w.t, &w.a[i * S.l], w.s1_hat, S.l);
    // The reduction in the matrix product leaves a factor 2^-32, and the inverse transform
    // multiplies by 2^32. The two cancel, so t comes out unscaled.
    mldsa_inverse_ntt(&w.t);
    for (size_t n = 0; n < MLDSA_N; n++) {
      // The sum may be negative or slightly above q in size. The partial reduction brings it into
      // (-q, q) and the conditional addition into [0, q), which mldsa_power2round requires; -1
      // becomes 8380416.
      int32_t v = mldsa_add_q_if_negative(mldsa_reduce_partial(w.t.c[n] + s2[i].c[n]));
      t1[i].c[n] = mldsa_power2round(v, &t0[i].c[n]);
    }
    // t1 is at most (q - 1) / 2^13 = 1023, so 10 bits hold it without an offset.
    mldsa_pack(pk + 32 + 320 * i, &t1[i], 10, 0);
  }
  // tr hashes the finished public key, so this must come after every row has been packed.
  shake256_oneshot(pk, S.public_key_bytes(), tr, 64);
  mem_wipe(&w, sizeof(w));
}

template <const MldsaSet& S>
struct MldsaKeygenWork {
  uint8_t input[34];
  uint8_t expanded[128];  // rho, rho', K
  uint8_t tr[64];
  // Groups of four can run past l + k. ML-DSA-65 has 11 polynomials, so its third call also writes
  // s[11].
  MLDSA_POLY s[S.l + S.k + 3];  // s1, s2, and room for the unused lanes of the last group
  MLDSA_POLY t0[S.k], t1[S.k];
};

template <const MldsaSet& S>
void mldsa_keygen_body(uint8_t* pk, uint8_t* sk, const uint8_t seed[32]) {
  MldsaKeygenWork<S> w;
  std::memcpy(w.input, seed, 32);
  // Hashing k and l along with the seed makes the same seed give unrelated keys in different sets.
  w.input[32] = static_cast<uint8_t>(S.k);
  w.input[33] = static_cast<uint8_t>(S.l);
  shake256_oneshot(w.input, sizeof(w.input), w.expanded, sizeof(w.expanded));
  const uint8_t* rho = w.expanded;
  const uint8_t* rho_prime = w.expanded + 32;
  // s1 takes nonces 0 .. l-1, s2 l .. l+k-1, four per call; spare lanes run nonce 255.
  for (unsigned first = 0; first < S.l + S.k; first += 4) {
    MLDSA_POLY* out[4];
    uint8_t nonces[4];
    for (unsigned lane = 0; lane < 4; lane++) {
      unsigned n = first + lane;
      out[lane] = &w.s[n];
      // In ML-DSA-65 the last group uses nonces 8, 9, 10 and 255. The output for 255 is never
      // read, and no real polynomial has that nonce.
      nonces[lane] = static_cast<uint8_t>(n < S.l + S.k ? n : 255);
    }
    mldsa_expand_s_x4(out, rho_prime, nonces, S.eta);
  }
  const MLDSA_POLY* s1 = w.s;
  const MLDSA_POLY* s2 = w.s + S.l;
  mldsa_compute_public<S>(w.t0, w.t1, w.tr, pk, rho, s1, s2);
  // From here the fields are written in the layout that mldsa_decode_private_key reads; the two
  // must change together.
  std::memcpy(sk, rho, 32);
  // K follows rho (32 bytes) and rho' (64 bytes) in the expanded output.
  std::memcpy(sk + 32, w.expanded + 96, 32);
  std::memcpy(sk + 64, w.tr, 64);
  for (unsigned i = 0; i < S.l; i++) {
    mldsa_pack(sk + S.s1_offset() + i * S.eta_bytes(), &s1[i], S.eta_bits(),
               static_cast<int32_t>(S.eta));
  }
  for (unsigned i = 0; i < S.k; i++) {
    mldsa_pack(sk + S.s2_offset() + i * S.eta_bytes(), &s2[i], S.eta_bits(),
               static_cast<int32_t>(S.eta));
    mldsa_pack(sk + S.t0_offset() + i * 416, &w.t0[i], 13, 4096);
  }
  mem_wipe(&w, sizeof(w));
}

template <const MldsaSet& S>
struct MldsaDeriveWork {
  MldsaPrivateKey<S> key;
  MLDSA_POLY t0[S.k], t1[S.k];
  uint8_t tr[64];
};

// Rebuilds the public key from rho, s1 and s2, then accepts the private key only if the recomputed
// t0 and tr equal the stored ones and s1 and s2 are in range. Returns 0, or -1 with pk wiped.
template <const MldsaSet& S>
int mldsa_public_from_private_body(uint8_t* pk, const uint8_t* sk) {
  MldsaDeriveWork<S> w;
  mldsa_decode_private_key<S>(&w.key, sk);
  mldsa_declassify(w.key.rho, sizeof(w.key.rho));
  // Fields above eta decode below -eta; the bound test catches both ends.
  const int32_t bound = static_cast<int32_t>(S.eta) + 1;
  // Both range results and the comparison below are gathered without branching, so only the
  // combined verdict becomes visible, not which part failed.
  uint32_t bad = mldsa_exceeds_bound(w.key.s1, S.l, bound);
  bad |= mldsa_exceeds_bound(w.key.s2, S.k, bound);
  mldsa_compute_public<S>(w.t0, w.t1, w.tr, pk, w.key.rho, w.key.s1, w.key.s2);
  uint32_t diff = 0;
  for (unsigned i = 0; i < S.k; i++) {
    for (size_t n = 0; n < MLDSA_N; n++) {
      // XOR leaves a bit set wherever two values differ, and OR keeps it through the rest of the
      // loop.
      diff |= static_cast<uint32_t>(w.t0[i].c[n] ^ w.key.t0[i].c[n]);
    }
  }
  for (size_t n = 0; n < 64; n++) diff |= static_cast<uint32_t>(w.tr[n] ^ w.key.tr[n]);
  // Turns any non-zero diff into 1: 0 + 0xffffffff has no carry into bit 32, while 1 + 0xffffffff
  // = 2^32 does. The 64-bit sum keeps that carry.
  uint32_t refused = bad | static_cast<uint32_t>((static_cast<uint64_t>(diff) + 0xffffffffu) >> 32);
  mldsa_declassify(&refused, sizeof(refused));
  mem_wipe(&w, sizeof(w));
  if (refused != 0) {
    // pk was already written during the recomputation, so a refused key must not leave it behind.
    mem_wipe(pk, S.public_key_bytes());
    return -1;
  }
  return 0;
}

// mu = H(tr || prefix || msg, 64).
void mldsa_message_representative(uint8_t mu[64], const uint8_t tr[64], const uint8_t* prefix,
                                  size_t prefix_len, const uint8_t* msg, size_t msg_len) {
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, tr, 64);
  // The length tests keep a null pointer with length 0 away from the absorb call.
  if (prefix_len != 0) sha3_ctx_absorb(&ctx, prefix, prefix_len);
  if (msg_len != 0) sha3_ctx_absorb(&ctx, msg, msg_len);
  sha3_ctx_squeeze(mu, &ctx, 64);
  mem_wipe(&ctx, sizeof(ctx));
}

// ExpandMask lane: y = the z decoding of H(rho'' || nonce, 32 * (gamma1_bits + 1)).
template <const MldsaSet& S>
void mldsa_expand_mask(MLDSA_POLY* y, const uint8_t rho2[64], uint32_t nonce) {
  uint8_t in[66];
  // Five blocks of 136 bytes make 680, enough for the 576 or 640 bytes that z_bytes() asks for.
  // The surplus is discarded.
  uint8_t buf[5 * SHAKE256_BLOCKSIZE];
  static_assert(S.z_bytes() <= sizeof(buf));
  std::memcpy(in, rho2, 64);
  // The nonce goes in as two bytes, low byte first: 300 becomes 0x2c, 0x01. kappa_limit() keeps it
  // within 16 bits, so no nonce wraps round and repeats a mask.
  in[64] = static_cast<uint8_t>(nonce);
  in[65] = static_cast<uint8_t>(nonce >> 8);
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, in, sizeof(in));
  sha3_ctx_squeeze(buf, &ctx, sizeof(buf));
  // Each field f becomes gamma1 - f. With 18 bits, y covers -131071 .. 131072.
  mldsa_unpack(y, buf, S.z_bits(), S.gamma1());
  mem_wipe(&ctx, sizeof(ctx));
  mem_wipe(buf, sizeof(buf));
  mem_wipe(in, sizeof(in));
}

// The key, mu, rho2 and a are set up once and last through all attempts; the fields from y on are
// rebuilt by each attempt.
template <const MldsaSet& S>
struct MldsaSignWork {
  MldsaPrivateKey<S> key;  // s1, s2 and t0 in NTT form once transformed
  uint8_t mu[64], rho2[64];
  MLDSA_POLY a[S.k * S.l];
  // One attempt.
  MLDSA_POLY y[S.l], y_hat[S.l];
  MLDSA_POLY w0[S.k], w1[S.k];
  MLDSA_POLY c;
  MLDSA_POLY prod[S.k];  // z_j, then r0, then c t0
  MLDSA_POLY r0[S.k];
  // Sized for the longest c-tilde; only the first ctilde_bytes are used.
  uint8_t ctilde[64];
};

// Clears what one attempt produced. y matters most: together with z it would give c s1, and so
// information about s1. The key, mu, rho2 and a stay, since the next attempt needs them.
template <const MldsaSet& S>
void mldsa_wipe_attempt(MldsaSignWork<S>* w) {
  mem_wipe(w->y, sizeof(w->y));
  mem_wipe(w->y_hat, sizeof(w->y_hat));
  mem_wipe(w->w0, sizeof(w->w0));
  mem_wipe(w->w1, sizeof(w->w1));
  mem_wipe(&w->c, sizeof(w->c));
  mem_wipe(w->prod, sizeof(w->prod));
  mem_wipe(w->r0, sizeof(w->r0));
  mem_wipe(w->ctilde, sizeof(w->ctilde));
}

// One attempt with mask nonces kappa .. kappa + l - 1: 1 when it produced the signature.
template <const MldsaSet& S>
bool mldsa_sign_attempt(MldsaSignWork<S>* w, uint8_t* sig, uint32_t kappa) {
  for (unsigned j = 0; j < S.l; j++) {
    mldsa_expand_mask<S>(&w->y[j], w->rho2, kappa + j);
    // y is kept in coefficient form because z = y + c s1 is added up there; only the copy is
    // transformed.
    w->y_hat[j] = w->y[j];
    mldsa_forward_ntt(&w->y_hat[j]);
  }
  for (unsigned i = 0; i < S.k; i++) {
    mldsa_matrix_mul(&w->w0[i], &w->a[i * S.l], w->y_hat, S.l);
    mldsa_inverse_ntt(&w->w0[i]);
    for (size_t n = 0; n < MLDSA_N; n++) {
      // w0 is overwritten by its own low part while the high part goes to w1.
      w->w0[i].c[n] =
          mldsa_set_decompose<S>(mldsa_add_q_if_negative(w->w0[i].c[n]), &w->w1[i].c[n]);
    }
    // The signature buffer holds the encoded w1 until the attempt's z overwrites it.
    mldsa_pack(sig + i * S.w1_bytes(), &w->w1[i], S.w1_bits(), 0);
  }
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, w->mu, 64);
  // Hashes the encoded w1 from the signature buffer, so this has to run before the z loop writes
  // over those bytes.
  sha3_ctx_absorb(&ctx, sig, S.k * S.w1_bytes());
  sha3_ctx_squeeze(w->ctilde, &ctx, S.ctilde_bytes);
  mem_wipe(&ctx, sizeof(ctx));
  mldsa_declassify(w->ctilde, S.ctilde_bytes);
  mldsa_sample_challenge(&w->c, w->ctilde, S.ctilde_bytes, S.tau);
  // One transform of c serves all l + 2k products that follow.
  mldsa_forward_ntt(&w->c);

  // z, one polynomial at a time: a failing polynomial ends the attempt at once.
  for (unsigned j = 0; j < S.l; j++) {
    MLDSA_POLY* z = &w->prod[0];
    mldsa_pointwise_mul(z, &w->c, &w->key.s1[j]);
    mldsa_inverse_ntt(z);
    // The true sum is small but may arrive with q added or subtracted. One partial reduction
    // removes that: 8380422 gives t = 1 and becomes 5.
    for (size_t n = 0; n < MLDSA_N; n++) z->c[n] = mldsa_reduce_partial(w->y[j].c[n] + z->c[n]);
    // For ML-DSA-44 the bound is 131072 - 78 = 130994, so 130993 passes and 130994 is rejected.
    // Without this test the distribution of z would depend on s1.
    uint32_t reject = mldsa_exceeds_bound(z, 1, S.gamma1() - static_cast<int32_t>(S.beta));
    mldsa_declassify(&reject, sizeof(reject));
    // Leaving here may leave encoded w1 and earlier z polynomials in sig. The next attempt
    // overwrites them, or the caller wipes them when it gives up.
    if (reject) return false;
    mldsa_pack(sig + S.ctilde_bytes + j * S.z_bytes(), z, S.z_bits(), S.gamma1());
  }
  // r0 = w0 - c s2 over the whole vector.
  for (unsigned i = 0; i < S.k; i++) {
    mldsa_pointwise_mul(&w->prod[i], &w->c, &w->key.s2[i]);
    mldsa_inverse_ntt(&w->prod[i]);
    for (size_t n = 0; n < MLDSA_N; n++) {
      w->r0[i].c[n] = mldsa_reduce_partial(w->w0[i].c[n] - w->prod[i].c[n]);
    }
  }
  // Keeping r0 below gamma2 - beta means that subtracting c s2 does not change the high part, so
  // the verifier can arrive at the same w1. For ML-DSA-44 the bound is 95232 - 78 = 95154.
  uint32_t reject = mldsa_exceeds_bound(w->r0, S.k, S.gamma2 - static_cast<int32_t>(S.beta));
  mldsa_declassify(&reject, sizeof(reject));
  if (reject) return false;
  // c t0 over the whole vector.
  for (unsigned i = 0; i < S.k; i++) {
    // This reuses prod, which is why r0 has an array of its own.
    mldsa_pointwise_mul(&w->prod[i], &w->c, &w->key.t0[i]);
    mldsa_inverse_ntt(&w->prod[i]);
    for (size_t n = 0; n < MLDSA_N; n++) w->prod[i].c[n] = mldsa_reduce_partial(w->prod[i].c[n]);
  }
  // A hint can move the high part by one step only, so c t0 has to stay below gamma2 for the
  // verifier to correct it.
  reject = mldsa_exceeds_bound(w->prod, S.k, S.gamma2);
  mldsa_declassify(&reject, sizeof(reject));
  if (reject) return false;
  // Hints of a0 = r0 + c t0 against the high parts; w0 takes the hint bits.
  uint32_t count = 0;
  for (unsigned i = 0; i < S.k; i++) {
    for (size_t n = 0; n < MLDSA_N; n++) {
      uint32_t h = mldsa_hint_bit(w->r0[i].c[n] + w->prod[i].c[n], w->w1[i].c[n], S.gamma2);
      w->w0[i].c[n] = static_cast<int32_t>(h);
      count += h;
    }
  }
  // The 64-bit subtraction wraps when count exceeds omega, which sets the top bit. With omega 80,
  // a count of 80 gives 0 and 81 gives 1. The test must come before mldsa_encode_hints, which has
  // room for omega positions.
  reject = static_cast<uint32_t>((static_cast<uint64_t>(S.omega) - count) >> 63);
  mldsa_declassify(&reject, sizeof(reject));
  if (reject) return false;
  // c-tilde is written last because the start of sig held the encoded w1; z and the hints fill the
  // rest.
  std::memcpy(sig, w->ctilde, S.ctilde_bytes);
  mldsa_encode_hints(sig + S.hint_offset(), w->w0, S.k, S.omega);
  return true;
}

// Prepares everything that does not depend on the attempt, then tries successive nonces until one
// passes or the limit is reached. Returns 0 with the full signature, or -1 with sig wiped and a
// length of 0.
template <const MldsaSet& S>
int mldsa_sign_internal_body(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len,
                             const uint8_t* prefix, size_t prefix_len, const uint8_t rnd[32],
                             const uint8_t* sk, int external_mu) {
  MldsaSignWork<S> w;
  mldsa_decode_private_key<S>(&w.key, sk);
  mldsa_declassify(w.key.rho, sizeof(w.key.rho));
  // With external_mu set, msg must point to 64 bytes; msg_len and the prefix are ignored.
  if (external_mu) {
    std::memcpy(w.mu, msg, 64);
  } else {
    mldsa_message_representative(w.mu, w.key.tr, prefix, prefix_len, msg, msg_len);
  }
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  // The mask seed is H(K || rnd || mu). Because mu is included, different messages get different
  // masks even if rnd repeats.
  sha3_ctx_absorb(&ctx, w.key.key, 32);
  sha3_ctx_absorb(&ctx, rnd, 32);
  sha3_ctx_absorb(&ctx, w.mu, 64);
  sha3_ctx_squeeze(w.rho2, &ctx, 64);
  mem_wipe(&ctx, sizeof(ctx));
  mldsa_expand_matrix(w.a, w.key.rho, S.k, S.l);
  // The secret vectors are transformed in place once, so every attempt finds them in NTT form.
  // Their coefficient form is gone after this.
  for (auto& p : w.key.s1) mldsa_forward_ntt(&p);
  for (auto& p : w.key.s2) mldsa_forward_ntt(&p);
  for (auto& p : w.key.t0) mldsa_forward_ntt(&p);

  uint32_t limit = S.kappa_limit();
  uint32_t override_attempts = g_mldsa_attempt_limit.load(std::memory_order_relaxed);
  // The override can only lower the limit. Three attempts in ML-DSA-65 give 15, so kappa takes 0,
  // 5 and 10.
  if (override_attempts != 0 && override_attempts * S.l < limit) limit = override_attempts * S.l;
  int result = -1;
  // Each attempt uses l nonces, so stepping by l gives every mask polynomial a nonce of its own.
  for (uint32_t kappa = 0; kappa < limit; kappa += S.l) {
    bool done = mldsa_sign_attempt<S>(&w, sig, kappa);
    // Runs after success as well; by then sig already holds all it needs from the attempt.
    mldsa_wipe_attempt<S>(&w);
    if (done) {
      result = 0;
      break;
    }
  }
  mem_wipe(&w, sizeof(w));
  if (result != 0) {
    mem_wipe(sig, S.signature_bytes());
    *sig_len = 0;
    return -1;
  }
  *sig_len = S.signature_bytes();
  return 0;
}

// Builds the prefix 0 || ctx_len || ctx and draws fresh randomness for the internal signer. A
// context that is too long gives -1 and a failing random source -3.
template <const MldsaSet& S>
int mldsa_sign_body(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len,
                    const uint8_t* ctx, size_t ctx_len, const uint8_t* sk) {
  uint8_t prefix[2 + MLDSA_MAX_CONTEXT];
  uint8_t rnd[32];
  int result = -1;
  if (ctx_len <= MLDSA_MAX_CONTEXT) {
    prefix[0] = 0;
    // The length is stored in one byte, hence the limit of 255.
    prefix[1] = static_cast<uint8_t>(ctx_len);
    if (ctx_len != 0) std::memcpy(prefix + 2, ctx, ctx_len);
    if (rand_fill_bytes(rnd, sizeof(rnd)) != 1) {
      result = -3;
    } else {
      result =
          mldsa_sign_internal_body<S>(sig, sig_len, msg, msg_len, prefix, 2 + ctx_len, rnd, sk, 0);
    }
  }
  mem_wipe(rnd, sizeof(rnd));
  mem_wipe(prefix, sizeof(prefix));
  // Also covers the failures before the internal signer ran, so sig must have room for a full
  // signature even when the call fails.
  if (result != 0) {
    mem_wipe(sig, S.signature_bytes());
    *sig_len = 0;
  }
  return result;
}

// Signs a ready-made 64-byte mu. Unlike the other bodies it returns 1 for success and 0 for
// failure, and if the random source fails it leaves sig untouched.
template <const MldsaSet& S>
int mldsa_sign_mu_body(const uint8_t* sk, uint8_t* sig, size_t* sig_len, const uint8_t* mu) {
  uint8_t rnd[32];
  if (rand_fill_bytes(rnd, sizeof(rnd)) != 1) {
    *sig_len = 0;
    mem_wipe(rnd, sizeof(rnd));
    return 0;
  }
  int result = mldsa_sign_internal_body<S>(sig, sig_len, mu, 64, nullptr, 0, rnd, sk, 1);
  mem_wipe(rnd, sizeof(rnd));
  return result == 0;
}

template <const MldsaSet& S>
struct MldsaVerifyWork {
  MLDSA_POLY t1[S.k], z[S.l], h[S.k];
  MLDSA_POLY a[S.k * S.l];
  MLDSA_POLY c, w;
  uint8_t mu[64], tr[64], ctilde[64], ctilde2[64];
  // Room for the wider 6-bit encoding; sets with 4-bit fields fill only k * 128 bytes.
  uint8_t w1[S.k * 32 * 6];
};

// Recomputes w1 from z, the hints and the public key, and accepts when hashing it with mu gives
// back the c-tilde of the signature. Returns 0 for a valid signature and -1 otherwise.
template <const MldsaSet& S>
int mldsa_verify_internal_body(const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                               size_t msg_len, const uint8_t* prefix, size_t prefix_len,
                               const uint8_t* pk, int external_mu) {
  // All later reads of sig use fixed offsets, so the exact length has to be settled first.
  if (sig_len != S.signature_bytes()) return -1;
  MldsaVerifyWork<S> w;
  int result = -1;
  for (unsigned i = 0; i < S.k; i++) mldsa_unpack(&w.t1[i], pk + 32 + 320 * i, 10, 0);
  std::memcpy(w.ctilde, sig, S.ctilde_bytes);
  for (unsigned j = 0; j < S.l; j++) {
    mldsa_unpack(&w.z[j], sig + S.ctilde_bytes + j * S.z_bytes(), S.z_bits(), S.gamma1());
  }
  // A malformed hint field or a z outside the signer's own bound skips the rest, and result stays
  // -1.
  if (mldsa_decode_hints(w.h, sig + S.hint_offset(), S.k, S.omega) == 0 &&
      !mldsa_exceeds_bound(w.z, S.l, S.gamma1() - static_cast<int32_t>(S.beta))) {
    if (external_mu) {
      std::memcpy(w.mu, msg, 64);
    } else {
      // tr is not part of the public key, so it is recomputed in the way key generation made it.
      shake256_oneshot(pk, S.public_key_bytes(), w.tr, 64);
      mldsa_message_representative(w.mu, w.tr, prefix, prefix_len, msg, msg_len);
    }
    mldsa_sample_challenge(&w.c, w.ctilde, S.ctilde_bytes, S.tau);
    mldsa_forward_ntt(&w.c);
    // The first 32 bytes of the public key are rho.
    mldsa_expand_matrix(w.a, pk, S.k, S.l);
    for (auto& p : w.z) mldsa_forward_ntt(&p);
    for (unsigned i = 0; i < S.k; i++) {
      // Restores the weight of t1 after its 13 low bits were dropped. The largest result is 1023 *
      // 8192 = 8380416, still below q.
      for (auto& x : w.t1[i].c) x <<= 13;
      mldsa_forward_ntt(&w.t1[i]);
      mldsa_pointwise_mul(&w.t1[i], &w.c, &w.t1[i]);
      mldsa_matrix_mul(&w.w, &w.a[i * S.l], w.z, S.l);
      for (size_t n = 0; n < MLDSA_N; n++) {
        // Computes A z - c t1 2^13 in the NTT domain, so each row needs one inverse transform.
        // Both products carry the same 2^-32 factor. The reduction brings the difference back
        // below q in size, as the inverse transform requires.
        w.w.c[n] = mldsa_reduce_partial(w.w.c[n] - w.t1[i].c[n]);
      }
      mldsa_inverse_ntt(&w.w);
      for (size_t n = 0; n < MLDSA_N; n++) {
        // This value differs from the signer's w by -c s2 + c t0; the hint corrects the high part
        // for that. The result replaces w.w in place and is packed before the next row reuses it.
        w.w.c[n] = mldsa_set_use_hint<S>(mldsa_add_q_if_negative(w.w.c[n]),
                                         static_cast<uint32_t>(w.h[i].c[n]));
      }
      mldsa_pack(w.w1 + i * S.w1_bytes(), &w.w, S.w1_bits(), 0);
    }
    KECCAK1600_CTX ctx;
    shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
    sha3_ctx_absorb(&ctx, w.mu, 64);
    sha3_ctx_absorb(&ctx, w.w1, S.k * S.w1_bytes());
    sha3_ctx_squeeze(w.ctilde2, &ctx, S.ctilde_bytes);
    mem_wipe(&ctx, sizeof(ctx));
    // result becomes 0 only here, so every other path through the function refuses the signature.
    if (ct_bytes_differ(w.ctilde, w.ctilde2, S.ctilde_bytes) == 0) result = 0;
  }
  mem_wipe(&w, sizeof(w));
  return result;
}

template <const MldsaSet& S>
int mldsa_verify_body(const uint8_t* sig, size_t sig_len, const uint8_t* msg, size_t msg_len,
                      const uint8_t* ctx, size_t ctx_len, const uint8_t* pk) {
  if (ctx_len > MLDSA_MAX_CONTEXT) return -1;
  uint8_t prefix[2 + MLDSA_MAX_CONTEXT];
  // The prefix must match the one mldsa_sign_body builds byte for byte, or mu differs and valid
  // signatures fail.
  prefix[0] = 0;
  prefix[1] = static_cast<uint8_t>(ctx_len);
  if (ctx_len != 0) std::memcpy(prefix + 2, ctx, ctx_len);
  int result =
      mldsa_verify_internal_body<S>(sig, sig_len, msg, msg_len, prefix, 2 + ctx_len, pk, 0);
  mem_wipe(prefix, sizeof(prefix));
  return result;
}

}  // namespace

// Signing reads the limit once before its first attempt, so a store affects only calls that have
// not reached that point.
void mldsa_set_attempt_limit_for_testing(uint32_t attempts) {
  g_mldsa_attempt_limit.store(attempts, std::memory_order_relaxed);
}

// Stamps out the entry points of one set as thin calls into the templates. The mldsaN_method_
// functions return 1 for success and 0 for failure, so the -1 and -3 codes merge there.
// mldsaN_method_keygen hands the drawn seed back to the caller, and returns 0 before touching the
// keys when no randomness is available.
#define ORV_LC_MLDSA_DEFINE(N)                                                                     \
  const MLDSA_SIZES kMldsa##N##Sizes = {kMldsaSet##N.public_key_bytes(),                           \
                                        kMldsaSet##N.private_key_bytes(),                          \
                                        kMldsaSet##N.signature_bytes()};                           \
  void mldsa##N##_keygen_from_seed_internal(uint8_t* public_key, uint8_t* private_key,             \
                                            const uint8_t seed[32]) {                              \
    mldsa_keygen_body<kMldsaSet##N>(public_key, private_key, seed);                                \
  }                                                                                                \
  int mldsa##N##_public_from_private(uint8_t* public_key, const uint8_t* private_key) {            \
    return mldsa_public_from_private_body<kMldsaSet##N>(public_key, private_key);                  \
  }                                                                                                \
  int mldsa##N##_sign_internal(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len,  \
                               const uint8_t* prefix, size_t prefix_len, const uint8_t rnd[32],    \
                               const uint8_t* private_key, int external_mu) {                      \
    return mldsa_sign_internal_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, prefix, prefix_len,  \
                                                  rnd, private_key, external_mu);                  \
  }                                                                                                \
  int mldsa##N##_sign(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len,           \
                      const uint8_t* ctx, size_t ctx_len, const uint8_t* private_key) {            \
    return mldsa_sign_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, ctx, ctx_len, private_key);   \
  }                                                                                                \
  int mldsa##N##_verify_internal(const uint8_t* sig, size_t sig_len, const uint8_t* msg,           \
                                 size_t msg_len, const uint8_t* prefix, size_t prefix_len,         \
                                 const uint8_t* public_key, int external_mu) {                     \
    return mldsa_verify_internal_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, prefix,            \
                                                    prefix_len, public_key, external_mu);          \
  }                                                                                                \
  int mldsa##N##_verify(const uint8_t* sig, size_t sig_len, const uint8_t* msg, size_t msg_len,    \
                        const uint8_t* ctx, size_t ctx_len, const uint8_t* public_key) {           \
    return mldsa_verify_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, ctx, ctx_len, public_key);  \
  }                                                                                                \
  int mldsa##N##_method_keygen(uint8_t* public_key, uint8_t* private_key, uint8_t* seed) {         \
    if (rand_fill_bytes(seed, 32) != 1) return 0;                                                  \
    mldsa_keygen_body<kMldsaSet##N>(public_key, private_key, seed);                                \
    return 1;                                                                                      \
  }                                                                                                \
  int mldsa##N##_method_keygen_from_seed(uint8_t* public_key, uint8_t* private_key,                \
                                         const uint8_t* seed) {                                    \
    mldsa_keygen_body<kMldsaSet##N>(public_key, private_key, seed);                                \
    return 1;                                                                                      \
  }                                                                                                \
  int mldsa##N##_method_sign(const uint8_t* private_key, uint8_t* sig, size_t* sig_len,            \
                             const uint8_t* msg, size_t msg_len, const uint8_t* ctx,               \
                             size_t ctx_len) {                                                     \
    return mldsa_sign_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, ctx, ctx_len, private_key) == \
           0;                                                                                      \
  }                                                                                                \
  int mldsa##N##_method_sign_mu(const uint8_t* private_key, uint8_t* sig, size_t* sig_len,         \
                                const uint8_t* mu) {                                               \
    return mldsa_sign_mu_body<kMldsaSet##N>(private_key, sig, sig_len, mu);                        \
  }                                                                                                \
  int mldsa##N##_method_verify(const uint8_t* public_key, const uint8_t* sig, size_t sig_len,      \
                               const uint8_t* msg, size_t msg_len, const uint8_t* ctx,             \
                               size_t ctx_len) {                                                   \
    return mldsa_verify_body<kMldsaSet##N>(sig, sig_len, msg, msg_len, ctx, ctx_len,               \
                                           public_key) == 0;                                       \
  }                                                                                                \
  int mldsa##N##_method_verify_mu(const uint8_t* public_key, const uint8_t* sig, size_t sig_len,   \
                                  const uint8_t* mu) {                                             \
    return mldsa_verify_internal_body<kMldsaSet##N>(sig, sig_len, mu, 64, nullptr, 0, public_key,  \
                                                    1) == 0;                                       \
  }                                                                                                \
  int mldsa##N##_method_public_from_private(uint8_t* public_key, const uint8_t* private_key) {     \
    return mldsa_public_from_private_body<kMldsaSet##N>(public_key, private_key) == 0;             \
  }

ORV_LC_MLDSA_DEFINE(44)
ORV_LC_MLDSA_DEFINE(65)
ORV_LC_MLDSA_DEFINE(87)

#undef ORV_LC_MLDSA_DEFINE

}  // namespace orv_lc
