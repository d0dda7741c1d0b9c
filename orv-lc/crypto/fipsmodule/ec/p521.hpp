// The P-521 curve method: field arithmetic on nine-word plain integers modulo p = 2^521 - 1, the
// a = -3 Jacobian doubling, the constant-time multiplication of an arbitrary point, the
// field-operation table the shared a = -3 code runs on, and the curve-method hooks.
//
// Multiplication, squaring, the doubling, the scalar reduction and the scalar multiplication come
// in a MULX/ADX form and a plain form with identical results; the hooks choose at every call (see
// nistp_kernel.hpp). The rest has one form.
#pragma once

#include <cstdint>

#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ec/nistp_kernel.hpp"

namespace orv_lc {

void p521_field_add(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void p521_field_sub(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void p521_field_neg(uint64_t z[9], const uint64_t x[9]);
void p521_field_mul_mulx(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void p521_field_mul_plain(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]);
void p521_field_sqr_mulx(uint64_t z[9], const uint64_t x[9]);
void p521_field_sqr_plain(uint64_t z[9], const uint64_t x[9]);
// x^-1 mod p for any nine words (0 and p give 0).
void p521_field_inv(uint64_t z[9], const uint64_t x[9]);
// The 66-byte little-endian form of an EC_FELEM and the nine-word form.
void p521_felem_copy_in(uint64_t z[9], const uint8_t s[66]);
void p521_felem_copy_out(uint8_t s[66], const uint64_t x[9]);
void p521_jacobian_dbl_mulx(uint64_t r[27], const uint64_t a[27]);
void p521_jacobian_dbl_plain(uint64_t r[27], const uint64_t a[27]);
// x mod n and x mod p for any nine words.
void p521_scalar_reduce_mulx(uint64_t out[9], const uint64_t x[9]);
void p521_scalar_reduce_plain(uint64_t out[9], const uint64_t x[9]);
void p521_felem_reduce_wide(uint64_t out[9], const uint64_t x[9]);
// out = scalar * in for any 576-bit scalar and coordinates; constant time.
void p521_jacobian_scalar_mul_mulx(uint64_t out[27], const uint64_t scalar[9],
                                   const uint64_t in[27]);
void p521_jacobian_scalar_mul_plain(uint64_t out[27], const uint64_t scalar[9],
                                    const uint64_t in[27]);

extern const uint64_t p521_felem_one[9];
const EC_NISTP_FIELD_TABLE* p521_field_table();
const EC_CURVE_METHOD* ec_curve_method_p521();

int ec_GFp_nistp521_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y);
void ec_GFp_nistp521_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b);
void ec_GFp_nistp521_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
void ec_GFp_nistp521_point_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                               const EC_JACOBIAN_POINT* p, const EC_SCALAR* scalar);
void ec_GFp_nistp521_point_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar);
void ec_GFp_nistp521_point_mul_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar);
void ec_GFp_nistp521_felem_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a,
                               const EC_FELEM* b);
void ec_GFp_nistp521_felem_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);

}  // namespace orv_lc
