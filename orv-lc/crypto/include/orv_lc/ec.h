// Elliptic curves: the built-in groups, points, EC keys, ECDSA signatures and the exported entry
// points of the curve code. The operations themselves are in fipsmodule/ec/internal.hpp.
//
// A C++ header: the records live in namespace orv_lc so that it can be included beside another
// libcrypto's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bn.h"

namespace orv_lc {

inline constexpr size_t EC_FELEM_MAX_WORDS = 9;
inline constexpr size_t EC_MAX_BYTES = 66;

// An element of GF(p) in the curve method's representation; the first (width of p) words count.
struct EC_FELEM {
  uint64_t words[EC_FELEM_MAX_WORDS];
};

// An integer modulo the group order n; the first (width of n) words count.
struct EC_SCALAR {
  uint64_t words[EC_FELEM_MAX_WORDS];
};

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct EC_JACOBIAN_POINT {
  EC_FELEM X, Y, Z;
};

struct EC_AFFINE_POINT {
  EC_FELEM X, Y;
};

struct EC_GROUP;
struct EC_CURVE_METHOD;

struct EC_POINT {
  EC_GROUP* group;
  EC_JACOBIAN_POINT raw;
};

struct EC_GROUP {
  const EC_CURVE_METHOD* method;
  EC_POINT generator;
  BN_MONT_PARAMS order;
  BN_MONT_PARAMS field;
  EC_FELEM a;
  EC_FELEM b;
  const char* display_name;
  int32_t curve_nid;
  uint8_t oid[9];
  uint8_t oid_len;
  int32_t a_minus_three;
  int32_t has_order;
  int32_t field_exceeds_order;
  int32_t point_form;
  int32_t owned_copy;
};

struct ECDSA_SIGNATURE {
  BN_VALUE* r;
  BN_VALUE* s;
};

struct EC_KEY;
struct EC_KEY_METHOD;

// Point conversion forms.
inline constexpr int kEcPointCompressed = 2;
inline constexpr int kEcPointUncompressed = 4;
inline constexpr int kEcPointHybrid = 6;

// Encoding flags of an EC key.
inline constexpr uint32_t EC_ENCODING_NO_PARAMETERS = 1;
inline constexpr uint32_t EC_ENCODING_NO_PUBLIC_KEY = 2;

}  // namespace orv_lc

extern "C" {
ORV_LC_EXPORT int ORV_LC_SYMBOL(EC_KEY_set_group)(orv_lc::EC_KEY* key,
                                                  const orv_lc::EC_GROUP* group);
ORV_LC_EXPORT const BN_VALUE* ORV_LC_SYMBOL(EC_GROUP_get0_order)(const orv_lc::EC_GROUP* group);
ORV_LC_EXPORT size_t ORV_LC_SYMBOL(ec_point_to_bytes)(const orv_lc::EC_GROUP* group,
                                                      const orv_lc::EC_AFFINE_POINT* point,
                                                      int form, uint8_t* out, size_t room);
ORV_LC_EXPORT int ORV_LC_SYMBOL(ec_bignum_to_felem)(const orv_lc::EC_GROUP* group,
                                                    orv_lc::EC_FELEM* out, const BN_VALUE* in);
ORV_LC_EXPORT void ORV_LC_SYMBOL(ec_felem_neg)(const orv_lc::EC_GROUP* group, orv_lc::EC_FELEM* r,
                                               const orv_lc::EC_FELEM* a);
ORV_LC_EXPORT int ORV_LC_SYMBOL(ec_get_x_coordinate_as_bytes)(const orv_lc::EC_GROUP* group,
                                                              uint8_t* out, size_t* out_len,
                                                              size_t room,
                                                              const orv_lc::EC_JACOBIAN_POINT* p);
ORV_LC_EXPORT void ORV_LC_SYMBOL(ec_compute_wNAF)(int8_t* out, const orv_lc::EC_SCALAR* scalar,
                                                  size_t bits, int w);
ORV_LC_EXPORT int ORV_LC_SYMBOL(ec_GFp_mont_mul_public_batch)(
    const orv_lc::EC_GROUP* group, orv_lc::EC_JACOBIAN_POINT* r, const orv_lc::EC_SCALAR* g_scalar,
    const orv_lc::EC_JACOBIAN_POINT* points, const orv_lc::EC_SCALAR* scalars, size_t num);
}
