// Curve25519 internals: the two processor forms of the scalar multiplications, point and scalar
// routines, the tables, and Ed25519 signing (which is internal: see ed25519_sign below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/curve25519.h"

namespace orv_lc {

// ---- points ------------------------------------------------------------------------------------

// x then y, canonical.
struct EDWARDS_AFFINE_POINT {
  uint64_t x[4];
  uint64_t y[4];
};
// X, Y, Z, T with x = X/Z, y = Y/Z, xy = T/Z; every coordinate below 2^256 - 38.
struct EDWARDS_EXT_POINT {
  uint64_t X[4], Y[4], Z[4], T[4];
};
// X, Y, Z; the layout of the first three fields of EDWARDS_EXT_POINT.
struct EDWARDS_PROJ_POINT {
  uint64_t X[4], Y[4], Z[4];
};
// y - x, y + x, 2d xy of an affine point.
struct EDWARDS_PRECOMP_POINT {
  uint64_t ymx[4], ypx[4], xy2d[4];
};

// ---- tables (curve25519_tables.cpp, written by gen_tables.py) -----------------------------------

inline constexpr size_t kX25519BaseTableEntries = 506;
inline constexpr size_t kEd25519FixedBaseTableEntries = 506;
extern const uint64_t x25519_base_table[506 * 12];
extern const uint64_t ed25519_fixed_base_table[506 * 12];
extern const uint64_t ed25519_double_scalar_base_table[8 * 12];

// ---- form choice -------------------------------------------------------------------------------

// True when the capability words allow the MULX/ADX forms (third word, bits 8 and 19). Read
// before every call; never cached.
bool curve25519_use_mulx();
// "mulx" or "plain": the form the last dispatched Curve25519 routine on this thread ran (nullptr
// before any).
const char* curve25519_last_form();
void curve25519_note_form(const char* name);

// ---- field -------------------------------------------------------------------------------------

// out = x^-1 mod p, canonical; 0 for x = 0 mod p. Any x below 2^256; out may alias x.
void curve25519_field_invert(uint64_t out[4], const uint64_t x[4]);
// out = p - in for canonical in, 0 for 0.
void curve25519_field_negate(uint64_t out[4], const uint64_t in[4]);

// ---- X25519 ------------------------------------------------------------------------------------

void x25519_scalar_mul_mulx(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
void x25519_scalar_mul_plain(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
void x25519_base_mul_mulx(uint8_t out[32], const uint8_t scalar[32]);
void x25519_base_mul_plain(uint8_t out[32], const uint8_t scalar[32]);
// Clamp a copy of the scalar and dispatch.
void x25519_scalar_mul(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
void x25519_base_mul(uint8_t out[32], const uint8_t scalar[32]);

// ---- scalars modulo L --------------------------------------------------------------------------

void ed25519_scalar_reduce(uint64_t out[4], size_t k, const uint64_t* in);
void ed25519_scalar_madd_mulx(uint64_t out[4], const uint64_t a[4], const uint64_t b[4],
                              const uint64_t c[4]);
void ed25519_scalar_madd_plain(uint64_t out[4], const uint64_t a[4], const uint64_t b[4],
                               const uint64_t c[4]);

// ---- edwards25519 points -----------------------------------------------------------------------

// 0 when the encoding is valid, 1 when not; out written either way.
int ed25519_point_decode_mulx(EDWARDS_AFFINE_POINT* out, const uint8_t in[32]);
int ed25519_point_decode_plain(EDWARDS_AFFINE_POINT* out, const uint8_t in[32]);
void ed25519_point_encode(uint8_t out[32], const EDWARDS_AFFINE_POINT* p);

void ed25519_base_mul_mulx(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]);
void ed25519_base_mul_plain(EDWARDS_AFFINE_POINT* out, const uint64_t scalar[4]);

void ed25519_double_scalar_mul_mulx(EDWARDS_AFFINE_POINT* out, const uint64_t a[4],
                                    const EDWARDS_AFFINE_POINT* p, const uint64_t b[4]);
void ed25519_double_scalar_mul_plain(EDWARDS_AFFINE_POINT* out, const uint64_t a[4],
                                     const EDWARDS_AFFINE_POINT* p, const uint64_t b[4]);

// The point operations (output first; the output may be the first input). The doublings read X,
// Y, Z of `in` only; the projective one leaves out->T as it was.
void ed25519_point_double_ext_mulx(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in);
void ed25519_point_double_ext_plain(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in);
void ed25519_point_double_proj_mulx(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in);
void ed25519_point_double_proj_plain(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* in);
void ed25519_point_add_ext_mulx(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,
                                const EDWARDS_EXT_POINT* b);
void ed25519_point_add_ext_plain(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,
                                 const EDWARDS_EXT_POINT* b);
void ed25519_point_add_precomp_mulx(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,
                                    const EDWARDS_PRECOMP_POINT* b);
void ed25519_point_add_precomp_plain(EDWARDS_EXT_POINT* out, const EDWARDS_EXT_POINT* a,
                                     const EDWARDS_PRECOMP_POINT* b);

// ---- Ed25519 -----------------------------------------------------------------------------------

// Variants of the sign and verify cores: pure, with context (reachable from no entry), pre-hash.
inline constexpr int kEd25519Pure = 0;
inline constexpr int kEd25519Ctx = 1;
inline constexpr int kEd25519Ph = 2;

// Public key from a 32-byte scalar (clamped by the caller): [scalar]B encoded.
void ed25519_public_from_scalar(uint8_t out[32], const uint8_t scalar[32]);

// Signing with a 64-byte private key (seed, then public key). The public half is used as it is,
// so it must have been derived from the seed by `ed25519_keypair_from_seed` or `ed25519_keypair`
// (every key record is written that way): a signature under a wrong half, beside a good one of
// the same message, gives the secret scalar away. These entries are therefore internal and take
// only keys the library wrote itself.
int ed25519_sign(uint8_t out_sig[64], const uint8_t* message, size_t message_len,
                 const uint8_t private_key[64]);
int ed25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                          const uint8_t private_key[64], const uint8_t* context,
                          size_t context_len);
int ed25519_sign_variant(int variant, uint8_t out_sig[64], const uint8_t* message,
                         size_t message_len, const uint8_t private_key[64], const uint8_t* context,
                         size_t context_len);
int ed25519_verify_variant(int variant, const uint8_t* message, size_t message_len,
                           const uint8_t signature[64], const uint8_t public_key[32],
                           const uint8_t* context, size_t context_len);

}  // namespace orv_lc
