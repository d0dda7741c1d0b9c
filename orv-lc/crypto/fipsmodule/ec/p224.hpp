// The P-224 curve method: portable field arithmetic in four 56-bit limbs with 128-bit products,
// Jacobian doubling and addition, the constant-time multiplications of an arbitrary point and of
// the generator (two built-in comb tables), the variable-time double multiplication for
// verification, and the conversion to affine coordinates.
#pragma once

#include <cstdint>

#include "fipsmodule/ec/internal.hpp"

namespace orv_lc {

using P224_FELEM = uint64_t[4];
using P224_WIDEFELEM = unsigned __int128[7];

void p224_felem_unpack(P224_FELEM out, const EC_FELEM* in);
// Writes the canonical value (below p) into words 0 to 3 for an input below 2p.
void p224_felem_pack(EC_FELEM* out, const P224_FELEM in);
void p224_felem_mul_wide(P224_WIDEFELEM out, const P224_FELEM a, const P224_FELEM b);
void p224_felem_sqr_wide(P224_WIDEFELEM out, const P224_FELEM a);
// Every coefficient below 2^126 in; reduced limbs (0..2 below 2^56, 3 below 2^57) out.
void p224_felem_reduce(P224_FELEM out, const P224_WIDEFELEM in);
// All ones when a reduced element is 0 modulo p.
uint64_t p224_felem_is_zero(const P224_FELEM a);
void p224_felem_inv(P224_FELEM out, const P224_FELEM in);

const EC_CURVE_METHOD* ec_curve_method_p224();

int ec_GFp_nistp224_point_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* point,
                                     EC_FELEM* x, EC_FELEM* y);
void ec_GFp_nistp224_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                         const EC_JACOBIAN_POINT* b);
void ec_GFp_nistp224_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
void ec_GFp_nistp224_point_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                               const EC_JACOBIAN_POINT* p, const EC_SCALAR* scalar);
void ec_GFp_nistp224_point_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* scalar);
void ec_GFp_nistp224_point_mul_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                      const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                                      const EC_SCALAR* p_scalar);
void ec_GFp_nistp224_felem_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a,
                               const EC_FELEM* b);
void ec_GFp_nistp224_felem_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);

}  // namespace orv_lc
