// The P-384 curve method: field arithmetic in Montgomery form (R = 2^384) on six-word elements,
// Jacobian doubling, the constant-time multiplication of an arbitrary point, the field-operation
// table the shared a = -3 code runs on, and the curve-method hooks.
//
// Multiplication, squaring, the Montgomery conversions, the doubling and the scalar multiplication
// come in a MULX/ADX form and a plain form with identical results; the hooks choose at every call
// (see nistp_kernel.hpp). The rest has one form.
#pragma once

#include <cstdint>

#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ec/nistp_kernel.hpp"

namespace orv_lc {

void p384_field_add(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void p384_field_sub(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void p384_field_neg(uint64_t z[6], const uint64_t x[6]);
uint64_t p384_field_is_nonzero(const uint64_t x[6]);
void p384_felem_copy(uint64_t z[6], const uint64_t x[6]);
void p384_to_mont_mulx(uint64_t z[6], const uint64_t x[6]);
void p384_to_mont_plain(uint64_t z[6], const uint64_t x[6]);
void p384_from_mont_mulx(uint64_t z[6], const uint64_t x[6]);
void p384_from_mont_plain(uint64_t z[6], const uint64_t x[6]);
void p384_field_mul_mont_mulx(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void p384_field_mul_mont_plain(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]);
void p384_field_sqr_mont_mulx(uint64_t z[6], const uint64_t x[6]);
void p384_field_sqr_mont_plain(uint64_t z[6], const uint64_t x[6]);
// x^-1 * 2^768 mod p for any six words (0 and p give 0).
void p384_field_inv_mont(uint64_t z[6], const uint64_t x[6]);
void p384_jacobian_dbl_mulx(uint64_t r[18], const uint64_t a[18]);
void p384_jacobian_dbl_plain(uint64_t r[18], const uint64_t a[18]);
// out = scalar * in for any 384-bit scalar (reduced modulo n first); constant time.
void p384_jacobian_scalar_mul_mulx(uint64_t out[18], const uint64_t scalar[6],
                                   const uint64_t in[18]);
void p384_jacobian_scalar_mul_plain(uint64_t out[18], const uint64_t scalar[6],
                                    const uint64_t in[18]);

extern const uint64_t p384_felem_one[6];
const EC_NISTP_FIELD_TABLE* p384_field_table();
const EC_CURVE_METHOD* ec_curve_method_p384();

int ec_GFp_nistp384_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y);
void ec_GFp_nistp384_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b);
void ec_GFp_nistp384_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
void ec_GFp_nistp384_point_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                               const EC_JACOBIAN_POINT* p, const EC_SCALAR* scalar);
void ec_GFp_nistp384_point_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar);
void ec_GFp_nistp384_point_mul_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar);
void p384_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len, const EC_FELEM* a);
int p384_felem_from_bytes(const EC_GROUP* group, EC_FELEM* r, const uint8_t* in, size_t in_len);
int ec_GFp_nistp384_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                     const EC_SCALAR* r);

}  // namespace orv_lc
