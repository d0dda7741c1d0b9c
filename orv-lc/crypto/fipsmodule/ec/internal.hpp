// Internal interface of the curve code: the curve-method table, field elements and scalars,
// points, octet encodings, EC keys, the multiplications and the field-operation tables.
//
// Arithmetic on secret values (private scalars, nonces, shared points) never branches on them,
// never indexes memory by them and never allocates; the routines named *_public or *_vartime and
// the x-coordinate checks serve public values only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"
#include "internal/base.hpp"
#include "internal/thread.hpp"
#include "orv_lc/bytestring.h"
#include "orv_lc/ec.h"

namespace orv_lc {

// Library-15 reasons.
namespace ec_reason {
// The values have gaps and each one is written out, so adding or reordering a line never renumbers
// another reason.
inline constexpr int kBnLib = 3;
inline constexpr int kECLib = 15;
inline constexpr int kWrongState = 66;
inline constexpr int kMissingArgument = 67;
inline constexpr int kInternalError = 68;
inline constexpr int kBufferTooSmall = 100;
inline constexpr int kCoordinatesOutOfRange = 101;
inline constexpr int kIncompatibleObjects = 106;
inline constexpr int kInvalidCompressedPoint = 107;
inline constexpr int kInvalidCompressionBit = 108;
inline constexpr int kInvalidEncoding = 109;
inline constexpr int kInvalidForm = 111;
inline constexpr int kInvalidGroupOrder = 112;
inline constexpr int kInvalidPrivateKey = 113;
inline constexpr int kMissingParameters = 114;
inline constexpr int kPointAtInfinity = 119;
inline constexpr int kPointIsNotOnCurve = 120;
inline constexpr int kUnknownGroup = 123;
inline constexpr int kDecodeError = 128;
inline constexpr int kEncodeError = 129;
inline constexpr int kGroupMismatch = 130;
inline constexpr int kPublicKeyValidationFailed = 132;
inline constexpr int kInvalidScalar = 133;
}  // namespace ec_reason

// The fully qualified library name lets the macro expand correctly outside namespace orv_lc too,
// since macros ignore namespaces.
#define EC_PUT_ERROR(reason) ORV_LC_PUT_ERROR(::orv_lc::err_lib::kEc, (reason))

// NIDs of the built-in curves.
inline constexpr int kNidP224 = 713;
// A NID cannot be turned into a list index by subtraction: 713, 715 and 716 are P-224, P-384 and
// P-521, but 714 between them is secp256k1, and P-256 lies far off at 415.
inline constexpr int kNidP256 = 415;
inline constexpr int kNidP384 = 715;
inline constexpr int kNidP521 = 716;
inline constexpr int kNidSecp256k1 = 714;

// The comb table of one point (part of the generic method; see ec_mont_init_precomp).
struct EC_PRECOMP_TABLE {
  // 31 is 2^5 - 1, the number of non-zero patterns of five comb bits. The zero pattern stands for
  // the point at infinity, which has no affine coordinates and so has no slot here.
  EC_AFFINE_POINT comb[31];
};

// The operations one curve implementation supplies. The ec_mont_* and ec_felem_mont_* functions
// below have the matching signatures of the Montgomery version. Slots returning int can report
// failure; void slots cannot, so their preconditions must hold before the call. A table filled by
// position depends on the order of these members.
struct EC_CURVE_METHOD {
  // The affine x is X/Z^2 and y is Y/Z^3, so a point at infinity (Z = 0) has no answer. Check the
  // result before reading x or y.
  int (*get_affine)(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, EC_FELEM* x, EC_FELEM* y);
  int (*jacobian_to_affine_batch)(const EC_GROUP* group, EC_AFFINE_POINT* out,
                                  const EC_JACOBIAN_POINT* in, size_t num);
  void (*add)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
              const EC_JACOBIAN_POINT* b);
  void (*dbl)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
  void (*mul)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
              const EC_SCALAR* scalar);
  void (*mul_base)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* scalar);
  // One output for three point and scalar pairs: r = scalar0*p0 + scalar1*p1 + scalar2*p2.
  // Handling the pairs together lets them share one run of doublings.
  void (*mul_batch)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p0,
                    const EC_SCALAR* scalar0, const EC_JACOBIAN_POINT* p1, const EC_SCALAR* scalar1,
                    const EC_JACOBIAN_POINT* p2, const EC_SCALAR* scalar2);
  // r = g_scalar*G + p_scalar*p, the shape signature verification needs. Its running time may
  // depend on both scalars, so neither may be a private scalar or a nonce.
  void (*mul_public)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* g_scalar,
                     const EC_JACOBIAN_POINT* p, const EC_SCALAR* p_scalar);
  int (*mul_public_batch)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* g_scalar,
                          const EC_JACOBIAN_POINT* points, const EC_SCALAR* scalars, size_t num);
  // Must succeed before the table goes to mul_precomp. The entries are affine, so building them
  // involves a conversion out of Jacobian form, which infinity does not have.
  int (*init_precomp)(const EC_GROUP* group, EC_PRECOMP_TABLE* out, const EC_JACOBIAN_POINT* p);
  void (*mul_precomp)(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_PRECOMP_TABLE* t0,
                      const EC_SCALAR* k0, const EC_PRECOMP_TABLE* t1, const EC_SCALAR* k1,
                      const EC_PRECOMP_TABLE* t2, const EC_SCALAR* k2);
  // Operands and result stay in the method's own representation. In Montgomery form a is held as
  // aR mod p, and the product is (aR)(bR)/R = abR, so a chain of products needs no conversions in
  // between.
  void (*felem_mul)(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
  void (*felem_sqr)(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);
  // out_len is only an output and no capacity is passed, so the caller must provide
  // ec_group_field_len bytes: up to 66, for P-521, because 521 bits do not fit in 65 bytes.
  void (*felem_to_bytes)(const EC_GROUP* group, uint8_t* out, size_t* out_len, const EC_FELEM* in);
  int (*felem_from_bytes)(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len);
  // num counts BN_ULONG words, not bytes.
  void (*felem_reduce)(const EC_GROUP* group, EC_FELEM* out, const BN_ULONG* words, size_t num);
  void (*felem_exp)(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const BN_ULONG* exp,
                    size_t num_exp);
  // There is no status to return, so a zero input, which has no inverse, cannot be reported here.
  // Callers that need a true inverse must rule out zero first.
  void (*scalar_inv0_montgomery)(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
  int (*scalar_to_montgomery_inv_vartime)(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
  // Asks whether the affine x of p, reduced modulo the order n, equals r. As x ranges up to the
  // field prime p, which exceeds n on these curves, both r and r + n (when below p) are x values
  // that must match. Comparing r*Z^2 with X avoids an inversion.
  int (*cmp_x_coordinate)(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, const EC_SCALAR* r);
};

// ---- groups ----------------------------------------------------------------------------------
const EC_GROUP* ec_group_p224();
const EC_GROUP* ec_group_p256();
const EC_GROUP* ec_group_p384();
const EC_GROUP* ec_group_p521();
const EC_GROUP* ec_group_secp256k1();
// The five getters in the order P-224, P-256, P-384, P-521, secp256k1.
inline constexpr size_t kEcBuiltinCurveCount = 5;
using EcGroupGetter = const EC_GROUP* (*)();
// The returned pointer carries no length: walk exactly kEcBuiltinCurveCount entries, and call an
// entry to get its group.
const EcGroupGetter* ec_builtin_group_list();
const EC_GROUP* ec_group_by_nid(int nid);
int ec_curve_nid_from_name(const char* name);
unsigned ec_group_order_bits(const EC_GROUP* group);
// Coordinates are sized by the field and scalars by the order. The two bit lengths agree on all
// five built-in curves, which can hide a mix-up between them.
unsigned ec_group_field_bits(const EC_GROUP* group);
int ec_group_curve_nid(const EC_GROUP* group);
const EC_POINT* ec_group_generator(const EC_GROUP* group);
// Use this rather than a literal 1: in Montgomery form the field's one is R mod p, not the word 1.
const EC_FELEM* ec_group_one(const EC_GROUP* group);
int ec_group_get_curve(const EC_GROUP* group, BN_VALUE* p, BN_VALUE* a, BN_VALUE* b);
int ec_group_get_curve_ctx(const EC_GROUP* group, BN_VALUE* p, BN_VALUE* a, BN_VALUE* b,
                           BN_CTX* ctx);
EC_GROUP* ec_group_dup(const EC_GROUP* group);
void ec_group_free(EC_GROUP* group);
int ec_group_compare(const EC_GROUP* a, const EC_GROUP* b, BN_CTX* ignored);
// The field's byte length (28, 32, 48, 66, 32).
size_t ec_group_field_len(const EC_GROUP* group);

// A heap group with the parameters of the built-in curve `nid` on the generic Montgomery method,
// owned by the caller (ec_group_free). For tests: the reference the faster curve methods are
// measured against.
EC_GROUP* ec_group_new_generic_for_testing(int nid);

// ---- curve-method tables and dispatchers ---------------------------------------------------
const EC_CURVE_METHOD* ec_curve_method_mont();
// Code that is not tied to one method should come through these entry points. Calling an ec_mont_*
// function on a group whose elements are held in another representation would give wrong values
// without an error.
int ec_jacobian_to_affine(const EC_GROUP* group, EC_AFFINE_POINT* out, const EC_JACOBIAN_POINT* p);
int ec_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE_POINT* out,
                                const EC_JACOBIAN_POINT* in, size_t num);
void ec_group_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len,
                             const EC_FELEM* in);
int ec_group_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len);
void ec_scalar_inv_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
int ec_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, const EC_SCALAR* r);

// ---- field elements --------------------------------------------------------------------------
void ec_felem_to_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len, const EC_FELEM* in);
int ec_felem_from_bytes(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len);
void ec_felem_to_bytes_mont(const EC_GROUP* group, uint8_t* out, size_t* out_len,
                            const EC_FELEM* in);
int ec_felem_from_bytes_mont(const EC_GROUP* group, EC_FELEM* out, const uint8_t* in, size_t len);
// Forwards unchanged to the function that ORV_LC_SYMBOL names, so the namespaced and the symbol
// spelling share one body. The other inline wrappers in this header do the same.
inline int ec_bignum_to_felem(const EC_GROUP* group, EC_FELEM* out, const BN_VALUE* in) {
  return ORV_LC_SYMBOL(ec_bignum_to_felem)(group, out, in);
}
int ec_felem_to_bignum(const EC_GROUP* group, BN_VALUE* out, const EC_FELEM* in);
void ec_felem_mont_mul(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_mont_sqr(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a);
void ec_felem_reduce_mont(const EC_GROUP* group, EC_FELEM* out, const BN_ULONG* words, size_t num);
void ec_felem_exp_mont(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* a, const BN_ULONG* exp,
                       size_t num_exp);
// Addition works the same in Montgomery form, since aR + bR = (a + b)R. The group is needed only
// for the modulus.
void ec_felem_add(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
void ec_felem_sub(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b);
inline void ec_felem_neg(const EC_GROUP* group, EC_FELEM* r, const EC_FELEM* a) {
  ORV_LC_SYMBOL(ec_felem_neg)(group, r, a);
}
// The result is a whole-word mask meant for ec_felem_select, not a 0 or 1 flag.
BN_ULONG ec_felem_nonzero_mask(const EC_GROUP* group, const EC_FELEM* a);
int ec_felem_equal(const EC_GROUP* group, const EC_FELEM* a, const EC_FELEM* b);
// mask must be all ones or all zeros. A plain 1 would take the lowest bit of each word from one
// operand and the rest from the other, giving a value that is neither.
void ec_felem_select(const EC_GROUP* group, EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a,
                     const EC_FELEM* b);

// ---- scalars ---------------------------------------------------------------------------------
int ec_bignum_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const BN_VALUE* in);
int ec_scalar_equal_vartime(const EC_GROUP* group, const EC_SCALAR* a, const EC_SCALAR* b);
int ec_scalar_is_zero(const EC_GROUP* group, const EC_SCALAR* a);
void ec_scalar_add(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a, const EC_SCALAR* b);
void ec_scalar_to_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
void ec_scalar_from_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
// The product is divided by R once. Two operands in Montgomery form give a Montgomery result,
// while one Montgomery and one plain operand give a plain one: (aR)b/R = ab, which saves a
// conversion.
void ec_scalar_mul_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a,
                              const EC_SCALAR* b);
void ec_scalar_inv_mont(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a);
int ec_scalar_to_montgomery_inv_vartime_generic(const EC_GROUP* group, EC_SCALAR* r,
                                                const EC_SCALAR* a);

// ---- points ----------------------------------------------------------------------------------
EC_POINT* ec_point_new(const EC_GROUP* group);
void ec_point_free(EC_POINT* point);
int ec_point_copy(EC_POINT* dst, const EC_POINT* src);
EC_POINT* ec_point_dup(const EC_POINT* src, const EC_GROUP* group);
int ec_point_is_at_infinity(const EC_GROUP* group, const EC_POINT* point);
int ec_point_is_on_curve(const EC_GROUP* group, const EC_POINT* point);
int ec_point_compare(const EC_GROUP* group, const EC_POINT* a, const EC_POINT* b, BN_CTX* ignored);
// Infinity has no affine coordinates to return, so test the result before using x and y.
int ec_point_get_affine_coordinates(const EC_GROUP* group, const EC_POINT* point, BN_VALUE* x,
                                    BN_VALUE* y);
int ec_point_set_affine_coordinates(const EC_GROUP* group, EC_POINT* point, const BN_VALUE* x,
                                    const BN_VALUE* y);
// Same arguments as the method's mul slot, but with an int result where the slot has none, so the
// outcome must be checked before r is used.
int ec_point_mul_scalar(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                        const EC_SCALAR* scalar);
int ec_point_mul_scalar_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* scalar);
int ec_point_mul_scalar_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                               const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                               const EC_SCALAR* p_scalar);
// room is the capacity of out in bytes, and out_len receives the length used. For P-521 an x
// coordinate takes 66 bytes.
inline int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, uint8_t* out, size_t* out_len,
                                        size_t room, const EC_JACOBIAN_POINT* p) {
  return ORV_LC_SYMBOL(ec_get_x_coordinate_as_bytes)(group, out, out_len, room, p);
}
// The coordinate lies in [0, p) and is reduced modulo the smaller order n, so two different
// coordinates x and x + n can give the same scalar. The mapping cannot be undone from the scalar
// alone.
int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, EC_SCALAR* out,
                                  const EC_JACOBIAN_POINT* p);

// Infinity is marked by Z = 0. No group is needed because zero has the same all-zero words in
// plain and in Montgomery form.
void ec_jacobian_set_infinity(EC_JACOBIAN_POINT* p);
void ec_jacobian_copy(EC_JACOBIAN_POINT* dst, const EC_JACOBIAN_POINT* src);
void ec_jacobian_set_generator(const EC_GROUP* group, EC_JACOBIAN_POINT* p);
// The same mask rule as ec_felem_select: a partial mask would blend coordinates of a and b into
// something that is not a point.
void ec_jacobian_select(const EC_GROUP* group, EC_JACOBIAN_POINT* out, BN_ULONG mask,
                        const EC_JACOBIAN_POINT* a, const EC_JACOBIAN_POINT* b);
int ec_jacobian_is_infinity(const EC_GROUP* group, const EC_JACOBIAN_POINT* p);
// Works in place. The negative of (X, Y, Z) is (X, -Y, Z), so only Y has to change.
void ec_jacobian_negate(const EC_GROUP* group, EC_JACOBIAN_POINT* p);
// An affine point becomes Jacobian by setting Z to the field's one in the group's representation.
void ec_affine_to_jacobian(const EC_GROUP* group, EC_JACOBIAN_POINT* out, const EC_AFFINE_POINT* p);
int ec_affine_from_felems(const EC_GROUP* group, EC_AFFINE_POINT* out, const EC_FELEM* x,
                          const EC_FELEM* y);
// With denominators cleared the curve equation is Y^2 = X^3 + aXZ^4 + bZ^6, which can be tested
// without an inversion.
int ec_jacobian_is_on_curve(const EC_GROUP* group, const EC_JACOBIAN_POINT* p);
// Comparing words is not enough: (X, Y, Z) and (t^2 X, t^3 Y, tZ) are the same point for non-zero
// t. Equality needs X1*Z2^2 = X2*Z1^2 and Y1*Z2^3 = Y2*Z1^3, with infinity handled apart.
int ec_jacobian_equal(const EC_GROUP* group, const EC_JACOBIAN_POINT* a,
                      const EC_JACOBIAN_POINT* b);

// ---- the generic Montgomery method -----------------------------------------------------------
int ec_mont_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, EC_FELEM* x, EC_FELEM* y);
int ec_mont_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE_POINT* out,
                                     const EC_JACOBIAN_POINT* in, size_t num);
// The general addition formula divides by the difference of the x coordinates, so it breaks down
// when a equals b, and that case needs a doubling. Infinity on either side also needs its own
// handling.
void ec_mont_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                 const EC_JACOBIAN_POINT* b);
void ec_mont_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a);
int ec_mont_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, const EC_SCALAR* r);
int ec_cmp_x_coordinate_generic(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                const EC_SCALAR* r);
void ec_mont_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                 const EC_SCALAR* scalar);
void ec_mont_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* scalar);
void ec_mont_mul_batch(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p0,
                       const EC_SCALAR* scalar0, const EC_JACOBIAN_POINT* p1,
                       const EC_SCALAR* scalar1, const EC_JACOBIAN_POINT* p2,
                       const EC_SCALAR* scalar2);
int ec_mont_init_precomp(const EC_GROUP* group, EC_PRECOMP_TABLE* out, const EC_JACOBIAN_POINT* p);
void ec_mont_mul_precomp(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_PRECOMP_TABLE* t0,
                         const EC_SCALAR* k0, const EC_PRECOMP_TABLE* t1, const EC_SCALAR* k1,
                         const EC_PRECOMP_TABLE* t2, const EC_SCALAR* k2);
// The window bits may come from a secret scalar, so they must not index the table: read all 31
// entries and keep the wanted one by mask. A window of zero has to give infinity, hence the
// Jacobian output.
void ec_precomp_select_window(const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                              const EC_PRECOMP_TABLE* table, const EC_SCALAR* scalar, unsigned i);
// Signed digits can run one place past the binary length: with digits limited to -1, 0 and 1, 7
// (three bits) becomes 8 - 1, that is -1, 0, 0, 1 from the lowest place. Leave room for bits + 1
// entries.
inline void ec_compute_wNAF(int8_t* out, const EC_SCALAR* scalar, size_t bits, int w) {
  ORV_LC_SYMBOL(ec_compute_wNAF)(out, scalar, bits, w);
}

// ---- octets ----------------------------------------------------------------------------------
size_t ec_point_byte_len(const EC_GROUP* group, int form);
// room is the capacity of out. An uncompressed point takes 1 + 2 * field length bytes and a
// compressed one 1 + field length: 65 and 33 for P-256.
inline size_t ec_point_to_bytes(const EC_GROUP* group, const EC_AFFINE_POINT* point, int form,
                                uint8_t* out, size_t room) {
  return ORV_LC_SYMBOL(ec_point_to_bytes)(group, point, form, out, room);
}
size_t ec_point_to_octets(const EC_GROUP* group, const EC_POINT* point, int form, uint8_t* out,
                          size_t room, BN_CTX* ignored);
// Both coordinates are in the input, so no square root is needed, but the pair still has to
// satisfy the curve equation. The encoding is 65 bytes for P-256 and 133 for P-521.
int ec_point_from_uncompressed(const EC_GROUP* group, EC_AFFINE_POINT* out, const uint8_t* in,
                               size_t len);
// For an x on the curve the two roots are y and p - y. As p is odd, one is even and the other odd,
// so y_bit picks one: with p = 7 the roots 3 and 4 have bits 1 and 0. An x without a square root
// gives no point.
int ec_point_set_compressed_coordinates(const EC_GROUP* group, EC_POINT* point, const BN_VALUE* x,
                                        int y_bit, BN_CTX* ctx);
int ec_point_decode_octets(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, size_t len,
                           BN_CTX* ctx);
int ec_point_from_octets(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, size_t len,
                         BN_CTX* ctx);

// ---- EC keys ---------------------------------------------------------------------------------
// The key record itself is in fipsmodule/ec/ec_key.hpp (it carries extra data, whose C type names
// would clash with another libcrypto's in a differential test).
struct EC_PRIVATE_SCALAR {
  BN_VALUE view;  // a big-number view of `scalar` (borrowed words)
  // The words that view borrows, so the struct must stay at one address: a bytewise copy would
  // leave the new view pointing at the old object's scalar.
  EC_SCALAR scalar;
};

// Hooks that let a key carry its own signing implementation, for example one whose private scalar
// is held elsewhere.
struct EC_KEY_METHOD {
  int (*init)(EC_KEY* key);
  void (*finish)(EC_KEY* key);
  // No capacity for sig is passed, so the caller must size it for the largest signature of the
  // key's curve. kinv and r are values derived from the nonce; kinv is as sensitive as the private
  // key, since it and one signature reveal that key.
  int (*sign)(int type, const uint8_t* digest, int digest_len, uint8_t* sig, uint32_t* sig_len,
              const BN_VALUE* kinv, const BN_VALUE* r, EC_KEY* key);
  ECDSA_SIGNATURE* (*sign_signature)(const uint8_t* digest, size_t digest_len, const BN_VALUE* kinv,
                                     const BN_VALUE* r, EC_KEY* key);
  uint32_t flags;
};
// A bit to test in flags with a mask, not a value to compare the whole field with.
inline constexpr uint32_t kEcKeyMethodOpaque = 1;

EC_KEY* ec_key_new();
EC_KEY* ec_key_new_with_method(const EC_KEY_METHOD* method);
void ec_key_free(EC_KEY* key);
// Takes one more reference, to be balanced by its own ec_key_free.
int ec_key_up_ref(EC_KEY* key);
const EC_GROUP* ec_key_group(const EC_KEY* key);
const EC_POINT* ec_key_public_point(const EC_KEY* key);
// The pointer is borrowed from the key and must not outlive it. The view in EC_PRIVATE_SCALAR
// makes it possible to hand out a big number without copying the secret words.
const BN_VALUE* ec_key_private_value(const EC_KEY* key);
uint32_t ec_key_encoding_flags(const EC_KEY* key);
int ec_key_is_opaque(const EC_KEY* key);
const EC_KEY_METHOD* ec_key_default_method();
// Set the group before the point or the private value: both have a meaning only relative to a
// curve.
inline int ec_key_set_group(EC_KEY* key, const EC_GROUP* group) {
  return ORV_LC_SYMBOL(EC_KEY_set_group)(key, group);
}
int ec_key_set_public_point(EC_KEY* key, const EC_POINT* point);
// A valid private value lies in [1, n - 1] for group order n: zero would give infinity as the
// public point.
int ec_key_set_private_value(EC_KEY* key, const BN_VALUE* value);
int ec_key_check(const EC_KEY* key);
int ec_key_check_full(const EC_KEY* key);
// The [32] is not enforced, because an array parameter is just a pointer: the caller must really
// supply 32 bytes.
int ec_random_nonzero_scalar(const EC_GROUP* group, EC_SCALAR* out, const uint8_t additional[32]);
int ec_key_generate_unchecked(EC_KEY* key);
int ec_key_generate(EC_KEY* key);

// ---- key-operation layer ---------------------------------------------------------------------
struct EVP_KEY_OP_CTX;
// Chooses the curve of key and parameter generation (control 4109 for those two operations).
int ec_ctx_set_named_curve(EVP_KEY_OP_CTX* ctx, int nid);

// ---- DER (ec_extra) --------------------------------------------------------------------------
const EC_GROUP* ec_named_curve_parse_der(CBS_VIEW* cbs);
int ec_named_curve_marshal_der(CBB* cbb, const EC_GROUP* group);
const EC_GROUP* ec_parameters_parse_der(CBS_VIEW* cbs, int* out_form);
// A DER INTEGER is signed and big-endian, so a 256-bit prime with its top bit set takes 33 bytes,
// the first one zero. That byte belongs to the encoding and not to the number.
int ec_der_integer_matches(const uint8_t* bytes, size_t len, const BN_VALUE* bn);
EC_KEY* ec_private_key_parse_der(CBS_VIEW* cbs, const EC_GROUP* expected);
int ec_private_key_marshal_der(CBB* cbb, const EC_KEY* key, uint32_t flags);
int ec_point_marshal_to_cbb(CBB* cbb, const EC_GROUP* group, const EC_POINT* point, int form,
                            BN_CTX* ignored);

// ---- the field-operation table of the a = -3 curves ------------------------------------------
inline constexpr size_t SCALAR_MUL_TABLE_NUM_POINTS = 16;
// 16 points * 3 coordinates * 9 limbs = 432, sized for P-521. P-384 has 6 limbs and uses 16 * 3 *
// 6 = 288.
inline constexpr size_t SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS = 432;

// Lets the point formulas be written once and run on fields of different sizes. The function
// pointers take bare limb arrays without a length, so buffers must hold felem_num_limbs words per
// element.
struct EC_NISTP_FIELD_TABLE {
  // 64-bit words per element: 6 for P-384 and 9 for P-521, the two row widths in the word kernels.
  uint64_t felem_num_limbs;
  uint64_t felem_num_bits;
  void (*felem_add)(uint64_t* r, const uint64_t* a, const uint64_t* b);
  void (*felem_sub)(uint64_t* r, const uint64_t* a, const uint64_t* b);
  void (*felem_mul)(uint64_t* r, const uint64_t* a, const uint64_t* b);
  void (*felem_sqr)(uint64_t* r, const uint64_t* a);
  void (*felem_neg)(uint64_t* r, const uint64_t* a);
  // Treat the result as zero or non-zero, not as a mask. An OR of the limbs, as in
  // nistp_nonzero_word, can be a value such as 4, and must pass through nistp_mask_nonzero before
  // it drives nistp_cmov.
  uint64_t (*felem_nonzero)(const uint64_t* a);
  const uint64_t* felem_one;
  void (*point_dbl)(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1);
  // A non-zero mixed promises that z2 is one, which saves the multiplications by powers of z2.
  // Setting it for another z2 gives a wrong point.
  void (*point_add)(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                    const uint64_t* y1, const uint64_t* z1, int mixed, const uint64_t* x2,
                    const uint64_t* y2, const uint64_t* z2);
  const uint64_t* scalar_mul_base_table;
};

// Relies on a = -3, where the slope term 3X^2 + aZ^4 factors into 3(X - Z^2)(X + Z^2). It is
// therefore wrong for secp256k1, whose a is 0.
void ec_nistp_point_double(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3,
                           uint64_t* z3, const uint64_t* x1, const uint64_t* y1,
                           const uint64_t* z1);
void ec_nistp_point_add(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3, uint64_t* z3,
                        const uint64_t* x1, const uint64_t* y1, const uint64_t* z1, int mixed,
                        const uint64_t* x2, const uint64_t* y2, const uint64_t* z2);
// Odd signed digits from -31 to 31 have 16 magnitudes, one per table point. A sum of such digits
// with weights 32^i is odd, so an even scalar needs a correction after the multiplication.
void ec_nistp_recode_scalar_window5(int16_t* out, const uint64_t* scalar, size_t bits);
// Fills table with P, 3P, 5P up to 31P. An odd digit d uses entry (|d| - 1) / 2, negated when d is
// negative: -13 takes entry 6, which is 13P. The table needs 48 * felem_num_limbs words.
void ec_nistp_precompute_odd_multiples(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* table,
                                       const uint64_t* x, const uint64_t* y, const uint64_t* z);
// Booth windows overlap by one bit. For five-bit windows the six input bits give -16*b5 + 8*b4 +
// 4*b3 + 2*b2 + b1 + b0, so 32 means -16 and 7 means 4. Sign and magnitude come out separately so
// the caller can negate by mask.
void ec_booth_recode_window(uint64_t* out_sign, uint64_t* out_digit, uint64_t in);
// The scalar may be secret, so its digits must not choose addresses in scalar_mul_base_table:
// entries are to be picked by scanning with masks.
void ec_nistp_scalar_mul_base(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x_out, uint64_t* y_out,
                              uint64_t* z_out, const uint64_t* scalar);
// For public scalars only, unlike the base multiplication above. The result comes back as Jacobian
// coordinates, so it still needs a conversion before x or y can be read.
void ec_nistp_scalar_mul_public(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x_out, uint64_t* y_out,
                                uint64_t* z_out, const uint64_t* g_scalar, const uint64_t* x_in,
                                const uint64_t* y_in, const uint64_t* z_in,
                                const uint64_t* p_scalar);

// Marks a value public for the constant-time checks under valgrind: branches on it are fine.
inline void ec_declassify(const void* p, size_t len) { bn_declassify(p, len); }

}  // namespace orv_lc
