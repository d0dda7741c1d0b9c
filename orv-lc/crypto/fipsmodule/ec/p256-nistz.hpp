// The P-256 curve method and the x86-64 arithmetic behind it: field and order arithmetic in
// Montgomery form (R = 2^256), constant-time table lookups, Jacobian point formulas for a = -3,
// the constant-time scalar multiplication of an arbitrary point, the field inversion and the
// variable-time inverse modulo an odd modulus.
//
// Field elements and scalars are four little-endian 64-bit words; a Jacobian point is 12 words
// (X, Y, Z), an affine point 8 words (X, Y). Z = 0 is the point at infinity; the all-zero affine
// point stands for infinity in the mixed addition.
//
// Most routines come in a plain form (MUL, ADC, SBB) and a MULX/ADX form with bit-identical
// results. The entry without a suffix reads capability word 2 at every call and takes the MULX/ADX
// form when BMI2 and ADX are both reported (mask 0x80100); the two lookups take their AVX2 form
// when word 2 reports AVX2 (bit 5). The suffixed forms are callable directly (the twin tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/ec/internal.hpp"

namespace orv_lc {

inline constexpr size_t P256_LIMBS = 4;

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1, n the group order, one = 2^256 mod p (Montgomery 1).
extern const uint64_t p256_field_p[4];
extern const uint64_t p256_order_n[4];
extern const uint64_t p256_felem_one[4];

// The generator table: entry j of sub-table i is (j + 1) 2^(7i) G, affine, Montgomery form,
// x then y (64 bytes). 151,552 bytes, aligned to 64.
extern const uint64_t p256_base_point_table[37][64][8];

// ---- capability choices ---------------------------------------------------------------------
inline bool p256_use_mulx() { return cpu_has(2, 0x80100); }
inline bool p256_use_avx2() { return cpu_has(2, 0x20); }
inline bool p256_use_vartime_inverse() { return cpu_has(1, 0x10000000); }

// Which form the P-256 hooks took last on this thread: the field and point arithmetic ("mulx" or
// "plain"), the table lookups ("avx2" or "sse2") and the verification inverse ("vartime" or
// "generic"). Null before the first call. Each matrix row of the tests confirms its path with it.
enum class P256Path : int { kArith = 0, kSelect = 1, kOrderInverse = 2 };
const char* p256_last_path(P256Path what);

// ---- field arithmetic modulo p --------------------------------------------------------------
// a b 2^-256 mod p and a^2 2^-256 mod p for reduced inputs; r may alias an input.
void p256_field_mul_mont(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void p256_field_mul_mont_plain(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void p256_field_mul_mont_mulx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void p256_field_sqr_mont(uint64_t r[4], const uint64_t a[4]);
void p256_field_sqr_mont_plain(uint64_t r[4], const uint64_t a[4]);
void p256_field_sqr_mont_mulx(uint64_t r[4], const uint64_t a[4]);
// (p - a) mod p; 0 gives 0.
void p256_field_neg(uint64_t r[4], const uint64_t a[4]);
// a^-1 2^512 mod p for any 256-bit a (reduced first); a = 0 mod p gives 0. Constant time
// (divsteps), so for a = x 2^256 it is the Montgomery form of x^-1.
void p256_field_inv_mont(uint64_t r[4], const uint64_t a[4]);

// ---- order arithmetic modulo n --------------------------------------------------------------
void p256_order_mul_mont(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void p256_order_mul_mont_plain(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
void p256_order_mul_mont_mulx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
// `count` (at least 1) successive Montgomery squarings.
void p256_order_sqr_mont_n(uint64_t r[4], const uint64_t a[4], int count);
void p256_order_sqr_mont_n_plain(uint64_t r[4], const uint64_t a[4], int count);
void p256_order_sqr_mont_n_mulx(uint64_t r[4], const uint64_t a[4], int count);

// ---- table lookups --------------------------------------------------------------------------
// Index 1..16 (1..64) copies entry index - 1; 0 writes zeros. Every entry is read. The table is
// aligned to 16 bytes (SSE2) or 32 bytes (AVX2).
void p256_select_w5(uint64_t out[12], const uint64_t table[16 * 12], uint32_t index);
void p256_select_w5_sse2(uint64_t out[12], const uint64_t table[16 * 12], uint32_t index);
void p256_select_w5_avx2(uint64_t out[12], const uint64_t table[16 * 12], uint32_t index);
void p256_select_w7(uint64_t out[8], const uint64_t table[64 * 8], uint32_t index);
void p256_select_w7_sse2(uint64_t out[8], const uint64_t table[64 * 8], uint32_t index);
void p256_select_w7_avx2(uint64_t out[8], const uint64_t table[64 * 8], uint32_t index);

// ---- point formulas -------------------------------------------------------------------------
// out may alias any input. The addition doubles equal finite inputs and gives zeros for opposite
// ones (its only data-dependent branch); the mixed addition has no such case (both give Z = 0).
void p256_point_double_asm(uint64_t out[12], const uint64_t in[12]);
void p256_point_double_asm_plain(uint64_t out[12], const uint64_t in[12]);
void p256_point_double_asm_mulx(uint64_t out[12], const uint64_t in[12]);
void p256_point_add_asm(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]);
void p256_point_add_asm_plain(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]);
void p256_point_add_asm_mulx(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]);
void p256_point_add_affine_asm(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[8]);
void p256_point_add_affine_asm_plain(uint64_t out[12], const uint64_t in1[12],
                                     const uint64_t in2[8]);
void p256_point_add_affine_asm_mulx(uint64_t out[12], const uint64_t in1[12],
                                    const uint64_t in2[8]);

// ---- constant-time k P ----------------------------------------------------------------------
// out = (k mod n) in, for any 256-bit k; out may alias in. Branches only on the window counter.
void p256_jacobian_scalar_mul_plain(uint64_t out[12], const uint64_t scalar[4],
                                    const uint64_t in[12]);
void p256_jacobian_scalar_mul_mulx(uint64_t out[12], const uint64_t scalar[4],
                                   const uint64_t in[12]);

// ---- variable-time inverse ------------------------------------------------------------------
// out = a^-1 mod modulus (plain, below the modulus) and 1, or 0 with out untouched when a is 0
// modulo the modulus or shares a factor with it. The modulus is odd. Public inputs only.
int p256_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t modulus[4]);

// ---- the curve method -----------------------------------------------------------------------
const EC_CURVE_METHOD* ec_curve_method_p256();
void ec_jacobian_words_gather(uint64_t* dst, const uint64_t* src_x, const uint64_t* src_y,
                              const uint64_t* src_z, size_t num);
void ec_jacobian_words_scatter(uint64_t* dst_x, uint64_t* dst_y, uint64_t* dst_z,
                               const uint64_t* src, size_t num);

int ecp_nistz256_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, EC_FELEM* x,
                            EC_FELEM* y);
void ecp_nistz256_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                      const EC_JACOBIAN_POINT* b);
void ecp_nistz256_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
void ecp_nistz256_point_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                            const EC_SCALAR* scalar);
void ecp_nistz256_point_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                 const EC_SCALAR* scalar);
void ecp_nistz256_points_mul_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                    const EC_SCALAR* p_scalar);
void ecp_nistz256_scalar_inv_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
int ecp_nistz256_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r,
                                                  const EC_SCALAR* a);
int ecp_nistz256_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                  const EC_SCALAR* r);

}  // namespace orv_lc
