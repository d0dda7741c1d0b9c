// ML-DSA (FIPS 204): ML-DSA-44, ML-DSA-65 and ML-DSA-87 over one portable set of routines that are
// generic over the set's values. Pure mode only: contexts of up to 255 bytes, or an external
// 64-byte representative mu.
//
// Results follow the library's algorithm bodies: 0 for success (and for a valid signature), -1
// for failure, -3 when the random source fails. Nothing here pushes an error or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

inline constexpr int32_t MLDSA_Q = 8380417;
inline constexpr size_t MLDSA_N = 256;
inline constexpr size_t MLDSA_SEED_BYTES = 32;
inline constexpr size_t MLDSA_RND_BYTES = 32;
inline constexpr size_t MLDSA_MU_BYTES = 64;
inline constexpr size_t MLDSA_TR_BYTES = 64;
inline constexpr size_t MLDSA_MAX_CONTEXT = 255;

// 256 signed 32-bit coefficients; coefficient i is the factor of X^i.
struct alignas(32) MLDSA_POLY {
  int32_t c[MLDSA_N];
};

// The Montgomery-form roots of the transforms: entry k (1..255) is 2^32 * 1753^brv8(k) mod q,
// centred; entry 0 is 0.
extern const int32_t MLDSA_ZETAS[256];

// ---- arithmetic (each coefficient, as the bodies use them)

// a * 2^-32 mod q in (-q, q), for |a| < 2^31 q.
inline int32_t mldsa_mont_reduce(int64_t a) {
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a) * 58728449u));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * MLDSA_Q) >> 32);
}
// a - round(a / 2^23) q, in [-6283009, 6283008] for a up to 2^31 - 2^22 - 1.
inline int32_t mldsa_reduce_partial(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * MLDSA_Q;
}
// a + q for negative a, without a branch.
inline int32_t mldsa_add_q_if_negative(int32_t a) { return a + (MLDSA_Q & (a >> 31)); }

void mldsa_forward_ntt(MLDSA_POLY* p);
// NTT^-1 times 2^32 mod q, coefficients in (-q, q); inputs below q in absolute value.
void mldsa_inverse_ntt(MLDSA_POLY* p);
void mldsa_pointwise_mul(MLDSA_POLY* out, const MLDSA_POLY* a, const MLDSA_POLY* b);
// out = one reduction of the 64-bit sum over j < l of row[j] o v[j].
void mldsa_matrix_mul(MLDSA_POLY* out, const MLDSA_POLY* row, const MLDSA_POLY* v, unsigned l);
// All-ones (as 1) when some |coefficient| >= bound over n polynomials; 0 otherwise. Branch-free.
uint32_t mldsa_exceeds_bound(const MLDSA_POLY* p, size_t n, int32_t bound);

// FIPS 204 Decompose for r in [0, q): high part into *r1, centred low part returned.
int32_t mldsa_decompose_88(int32_t r, int32_t* r1);
int32_t mldsa_decompose_32(int32_t r, int32_t* r1);
// FIPS 204 UseHint for r in [0, q).
int32_t mldsa_use_hint_88(int32_t r, uint32_t hint);
int32_t mldsa_use_hint_32(int32_t r, uint32_t hint);
// FIPS 204 Power2Round (d = 13) for r in [0, q): t1 returned, t0 into *r0.
int32_t mldsa_power2round(int32_t r, int32_t* r0);
// The hint bit of the low part a0 (w0 - c s2 + c t0) and the high part a1, for gamma2.
uint32_t mldsa_hint_bit(int32_t a0, int32_t a1, int32_t gamma2);

// ---- byte encodings (little-endian bit strings, FIPS 204 BitPack and SimpleBitPack)

// Field f = offset - c (offset 0: f = c) of `bits` bits per coefficient; 32 * bits bytes.
void mldsa_pack(uint8_t* out, const MLDSA_POLY* p, unsigned bits, int32_t offset);
void mldsa_unpack(MLDSA_POLY* p, const uint8_t* in, unsigned bits, int32_t offset);
// HintBitPack of k hint polynomials (0/1) with at most omega ones into omega + k bytes.
void mldsa_encode_hints(uint8_t* out, const MLDSA_POLY* h, unsigned k, unsigned omega);
// HintBitUnpack: 0 with the hints, -1 for a malformed field.
int mldsa_decode_hints(MLDSA_POLY* h, const uint8_t* in, unsigned k, unsigned omega);

// ---- sampling

// RejNTTPoly of four 34-byte seeds (rho || column || row) with four-lane SHAKE128.
void mldsa_sample_ntt_poly_x4(MLDSA_POLY* out[4], const uint8_t seeds[4][34]);
// The same for one seed with an ordinary SHAKE128 context.
void mldsa_sample_ntt_poly(MLDSA_POLY* out, const uint8_t seed[34]);
// Rejection of 23-bit candidates from whole 3-byte groups; returns the new count.
size_t mldsa_rej_ntt_from(MLDSA_POLY* p, size_t count, const uint8_t* buf, size_t len);
// Rejection of eta candidates (two nibbles per byte); returns the new count.
size_t mldsa_rej_eta_from(MLDSA_POLY* p, size_t count, const uint8_t* buf, size_t len,
                          unsigned eta);
// ExpandA: k rows of l polynomials, row-major.
void mldsa_expand_matrix(MLDSA_POLY* a, const uint8_t rho[32], unsigned k, unsigned l);
// Four RejBoundedPoly outputs from rho' and four nonces (each below 256).
void mldsa_expand_s_x4(MLDSA_POLY* out[4], const uint8_t rho_prime[64], const uint8_t nonces[4],
                       unsigned eta);
// SampleInBall of a commitment hash of ctilde_len bytes.
void mldsa_sample_challenge(MLDSA_POLY* c, const uint8_t* ctilde, size_t ctilde_len, unsigned tau);

// ---- the three sets

// Sizes of a set as the key layer and the tests see them.
struct MLDSA_SIZES {
  size_t public_key_len;
  size_t private_key_len;
  size_t signature_len;
};

#define ORV_LC_MLDSA_DECLARE(N)                                                                   \
  void mldsa##N##_keygen_from_seed_internal(uint8_t* public_key, uint8_t* private_key,            \
                                            const uint8_t seed[32]);                              \
  int mldsa##N##_public_from_private(uint8_t* public_key, const uint8_t* private_key);            \
  int mldsa##N##_sign_internal(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len, \
                               const uint8_t* prefix, size_t prefix_len, const uint8_t rnd[32],   \
                               const uint8_t* private_key, int external_mu);                      \
  int mldsa##N##_sign(uint8_t* sig, size_t* sig_len, const uint8_t* msg, size_t msg_len,          \
                      const uint8_t* ctx, size_t ctx_len, const uint8_t* private_key);            \
  int mldsa##N##_verify_internal(const uint8_t* sig, size_t sig_len, const uint8_t* msg,          \
                                 size_t msg_len, const uint8_t* prefix, size_t prefix_len,        \
                                 const uint8_t* public_key, int external_mu);                     \
  int mldsa##N##_verify(const uint8_t* sig, size_t sig_len, const uint8_t* msg, size_t msg_len,   \
                        const uint8_t* ctx, size_t ctx_len, const uint8_t* public_key);           \
  int mldsa##N##_method_keygen(uint8_t* public_key, uint8_t* private_key, uint8_t* seed);         \
  int mldsa##N##_method_keygen_from_seed(uint8_t* public_key, uint8_t* private_key,               \
                                         const uint8_t* seed);                                    \
  int mldsa##N##_method_sign(const uint8_t* private_key, uint8_t* sig, size_t* sig_len,           \
                             const uint8_t* msg, size_t msg_len, const uint8_t* ctx,              \
                             size_t ctx_len);                                                     \
  int mldsa##N##_method_sign_mu(const uint8_t* private_key, uint8_t* sig, size_t* sig_len,        \
                                const uint8_t* mu);                                               \
  int mldsa##N##_method_verify(const uint8_t* public_key, const uint8_t* sig, size_t sig_len,     \
                               const uint8_t* msg, size_t msg_len, const uint8_t* ctx,            \
                               size_t ctx_len);                                                   \
  int mldsa##N##_method_verify_mu(const uint8_t* public_key, const uint8_t* sig, size_t sig_len,  \
                                  const uint8_t* mu);                                             \
  int mldsa##N##_method_public_from_private(uint8_t* public_key, const uint8_t* private_key);     \
  extern const MLDSA_SIZES kMldsa##N##Sizes;

ORV_LC_MLDSA_DECLARE(44)
ORV_LC_MLDSA_DECLARE(65)
ORV_LC_MLDSA_DECLARE(87)

#undef ORV_LC_MLDSA_DECLARE

// Test seam: when non-zero, signing gives up after this many attempts instead of the set's limit.
// Tests set it around a call; 0 restores the limits of FIPS 204's 16-bit mask nonce.
void mldsa_set_attempt_limit_for_testing(uint32_t attempts);

}  // namespace orv_lc
