// Point objects and the Jacobian/affine operations every curve method shares: creation,
// comparison, curve membership, affine coordinates, the checked scalar multiplications and the
// x-coordinate outputs of ECDSA and ECDH.
#include <cstring>

#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {
// Turns a group mismatch into a queued kIncompatibleObjects error, so a caller only has to return
// its own failure value. ec_group_compare gives 0 for equal groups.
bool same_group(const EC_GROUP* group, const EC_POINT* point) {
  if (ec_group_compare(group, point->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return false;
  }
  return true;
}
}  // namespace

// The new point starts at infinity and holds its own result of ec_group_dup, which ec_point_free
// gives back. If that dup fails, only the bare allocation is released, since there is no group to
// free yet. The caller owns the returned point.
EC_POINT* ec_point_new(const EC_GROUP* group) {
  if (group == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return nullptr;
  }
  auto* point = static_cast<EC_POINT*>(mem_alloc(sizeof(EC_POINT)));
  if (point == nullptr) return nullptr;
  point->group = ec_group_dup(group);
  if (point->group == nullptr) {
    mem_free(point);
    return nullptr;
  }
  ec_jacobian_set_infinity(&point->raw);
  return point;
}

void ec_point_free(EC_POINT* point) {
  if (point == nullptr) return;
  // The group has to go first, because its pointer is read out of the memory released next.
  ec_group_free(point->group);
  mem_free(point);
}

// Only the coordinates move: dst keeps the group it was created with, which is why the two groups
// must compare equal. Copying a point onto itself succeeds and changes nothing.
int ec_point_copy(EC_POINT* dst, const EC_POINT* src) {
  if (ec_group_compare(dst->group, src->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return 0;
  }
  if (dst != src) ec_jacobian_copy(&dst->raw, &src->raw);
  return 1;
}

// The copy is created for the group argument, not for src->group, so it fails when the two differ.
// ec_point_free accepts null, which lets one cleanup path serve both a failed creation and a
// failed copy.
EC_POINT* ec_point_dup(const EC_POINT* src, const EC_GROUP* group) {
  if (src == nullptr) return nullptr;
  EC_POINT* point = ec_point_new(group);
  if (point == nullptr || !ec_point_copy(point, src)) {
    ec_point_free(point);
    return nullptr;
  }
  return point;
}

// A result of 0 means either a finite point or a group mismatch; only the latter queues an error
// here.
int ec_point_is_at_infinity(const EC_GROUP* group, const EC_POINT* point) {
  if (!same_group(group, point)) return 0;
  return ec_jacobian_is_infinity(group, &point->raw);
}

int ec_point_is_on_curve(const EC_GROUP* group, const EC_POINT* point) {
  if (!same_group(group, point)) return 0;
  return ec_jacobian_is_on_curve(group, &point->raw);
}

// The sense is the reverse of ec_jacobian_equal: 0 for equal points, 1 for different ones, and -1
// when a group does not match. A caller that tests only for nonzero treats the error as a
// difference.
int ec_point_compare(const EC_GROUP* group, const EC_POINT* a, const EC_POINT* b, BN_CTX*) {
  if (ec_group_compare(group, a->group, nullptr) != 0 ||
      ec_group_compare(group, b->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return -1;
  }
  return ec_jacobian_equal(group, &a->raw, &b->raw) ? 0 : 1;
}

int ec_point_get_affine_coordinates(const EC_GROUP* group, const EC_POINT* point, BN_VALUE* x,
                                    BN_VALUE* y) {
  if (group->method->get_affine == nullptr) {
    EC_PUT_ERROR(ec_reason::kWrongState);
    return 0;
  }
  if (!same_group(group, point)) return 0;
  EC_FELEM fx, fy;
  // A coordinate the caller does not want is passed on as null, so the hook can leave out the work
  // for it; ec_mont_get_affine does so.
  if (!group->method->get_affine(group, &point->raw, x == nullptr ? nullptr : &fx,
                                 y == nullptr ? nullptr : &fy)) {
    return 0;
  }
  if (x != nullptr && !ec_felem_to_bignum(group, x, &fx)) return 0;
  if (y != nullptr && !ec_felem_to_bignum(group, y, &fy)) return 0;
  return 1;
}

// After the null checks, a failed conversion or an off-curve pair overwrites the old value of the
// point with the generator, or with infinity if the group has no order yet. A group mismatch or a
// null coordinate returns earlier and leaves the point as it was.
int ec_point_set_affine_coordinates(const EC_GROUP* group, EC_POINT* point, const BN_VALUE* x,
                                    const BN_VALUE* y) {
  if (!same_group(group, point)) return 0;
  if (x == nullptr || y == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  EC_FELEM fx, fy;
  EC_AFFINE_POINT affine;
  // The order matters: fx and fy are filled by the two conversions, and the curve equation may
  // read them only when both have succeeded.
  if (!ec_bignum_to_felem(group, &fx, x) || !ec_bignum_to_felem(group, &fy, y) ||
      !ec_affine_from_felems(group, &affine, &fx, &fy)) {
    // A failed set never leaves an off-curve value behind.
    ec_jacobian_set_generator(group, &point->raw);
    return 0;
  }
  ec_affine_to_jacobian(group, &point->raw, &affine);
  return 1;
}

// Runs the curve's multiplication hook, then tests its output against the curve equation. Infinity
// passes that test, so a zero product is a success. On an internal error r still holds the
// rejected value, so the return value must be checked before r is used.
int ec_point_mul_scalar(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                        const EC_SCALAR* scalar) {
  if (p == nullptr || scalar == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  group->method->mul(group, r, p, scalar);
  // Whether the product lies on the curve is public: a failure means broken arithmetic.
  int ok = ec_jacobian_is_on_curve(group, r);
  ec_declassify(&ok, sizeof(ok));
  if (!ok) {
    EC_PUT_ERROR(ec_reason::kInternalError);
    return 0;
  }
  return 1;
}

int ec_point_mul_scalar_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* scalar) {
  if (scalar == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  group->method->mul_base(group, r, scalar);
  int ok = ec_jacobian_is_on_curve(group, r);
  // The flag is computed from the secret product, so it is declassified before the branch below
  // depends on it.
  ec_declassify(&ok, sizeof(ok));
  if (!ok) {
    EC_PUT_ERROR(ec_reason::kInternalError);
    return 0;
  }
  return 1;
}

int ec_point_mul_scalar_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                               const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p,
                               const EC_SCALAR* p_scalar) {
  if (g_scalar == nullptr || p == nullptr || p_scalar == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  // A method without the single-point hook must supply the batch hook, which is called here with a
  // count of one and whose return value is passed through.
  if (group->method->mul_public != nullptr) {
    group->method->mul_public(group, r, g_scalar, p, p_scalar);
    return 1;
  }
  return group->method->mul_public_batch(group, r, g_scalar, p, p_scalar, 1);
}

int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, EC_SCALAR* out,
                                  const EC_JACOBIAN_POINT* p) {
  uint8_t bytes[EC_MAX_BYTES];
  size_t len;
  if (!ec_get_x_coordinate_as_bytes(group, bytes, &len, sizeof(bytes), p)) return 0;
  // x < p < 2n for every built-in curve: one conditional subtraction gives x mod n.
  size_t w = static_cast<size_t>(group->order.N.width);
  // The extra word receives what lies above the w words of the order, and the reduction takes it
  // as the carry. With toy values p = 11 and n = 7, x = 9 becomes 2 while x = 5 stays 5.
  BN_ULONG words[EC_FELEM_MAX_WORDS + 1];
  bn_words_from_be_bytes(words, w + 1, bytes, len);
  ORV_LC_SYMBOL(bn_reduce_once)(out->words, words, words[w], group->order.N.d, w);
  return 1;
}

// ---- Jacobian and affine operations ----------------------------------------------------------

void ec_jacobian_set_infinity(EC_JACOBIAN_POINT* p) { std::memset(p, 0, sizeof(*p)); }

void ec_jacobian_copy(EC_JACOBIAN_POINT* dst, const EC_JACOBIAN_POINT* src) {
  // memmove keeps the copy defined when dst and src are the same object.
  std::memmove(dst, src, sizeof(*dst));
}

void ec_jacobian_set_generator(const EC_GROUP* group, EC_JACOBIAN_POINT* p) {
  // The generator is read only once the order is set; before that, infinity is the point that can
  // be stored without one.
  if (group->has_order) {
    ec_jacobian_copy(p, &group->generator.raw);
  } else {
    ec_jacobian_set_infinity(p);
  }
}

// The mask must be all ones, which picks a, or all zeros, which picks b. The three coordinates
// take the same mask, so out is one whole point and not a mixture.
void ec_jacobian_select(const EC_GROUP* group, EC_JACOBIAN_POINT* out, BN_ULONG mask,
                        const EC_JACOBIAN_POINT* a, const EC_JACOBIAN_POINT* b) {
  ec_felem_select(group, &out->X, mask, &a->X, &b->X);
  ec_felem_select(group, &out->Y, mask, &a->Y, &b->Y);
  ec_felem_select(group, &out->Z, mask, &a->Z, &b->Z);
}

int ec_jacobian_is_infinity(const EC_GROUP* group, const EC_JACOBIAN_POINT* p) {
  // Z alone decides: X and Y are ignored, so a point with Z = 0 is infinity whatever they hold.
  return ec_felem_nonzero_mask(group, &p->Z) == 0;
}

void ec_jacobian_negate(const EC_GROUP* group, EC_JACOBIAN_POINT* p) {
  // The negative of (X, Y, Z) is (X, -Y, Z). Z is untouched, so infinity stays infinity.
  ec_felem_neg(group, &p->Y, &p->Y);
}

void ec_affine_to_jacobian(const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                           const EC_AFFINE_POINT* p) {
  out->X = p->X;
  out->Y = p->Y;
  // The one comes from the group because its words depend on how the curve stores field elements:
  // a Montgomery field holds R mod p, a plain-integer field holds 1.
  out->Z = *ec_group_one(group);
}

// Evaluates y^2 = (x^2 + a)x + b, which needs one multiplication besides the two squarings. Over p
// = 23 with a = b = 1, the pair (3, 10) gives 100 = 8 on the left and 10 * 3 + 1 = 31 = 8 on the
// right, so it is accepted.
int ec_affine_from_felems(const EC_GROUP* group, EC_AFFINE_POINT* out, const EC_FELEM* x,
                          const EC_FELEM* y) {
  const EC_CURVE_METHOD* m = group->method;
  EC_FELEM lhs, rhs;
  m->felem_sqr(group, &lhs, y);
  m->felem_sqr(group, &rhs, x);
  ec_felem_add(group, &rhs, &rhs, &group->a);
  m->felem_mul(group, &rhs, &rhs, x);
  ec_felem_add(group, &rhs, &rhs, &group->b);
  if (!ec_felem_equal(group, &lhs, &rhs)) {
    EC_PUT_ERROR(ec_reason::kPointIsNotOnCurve);
    // A rejected pair is replaced by the generator, so out holds a point of the curve even if the
    // result is ignored. Without an order there is no generator to use and out is left unwritten.
    if (group->has_order) {
      out->X = group->generator.raw.X;
      out->Y = group->generator.raw.Y;
    }
    return 0;
  }
  out->X = *x;
  out->Y = *y;
  return 1;
}

// Substituting x = X/Z^2 and y = Y/Z^3 and multiplying by Z^6 removes the divisions, so no
// inversion is needed. The right side is built as (X^2 + a Z^4)X + b Z^6.
int ec_jacobian_is_on_curve(const EC_GROUP* group, const EC_JACOBIAN_POINT* p) {
  const EC_CURVE_METHOD* m = group->method;
  // Y^2 = X^3 + a X Z^4 + b Z^6.
  EC_FELEM rh, t, z4, z6, tmp;
  m->felem_sqr(group, &rh, &p->X);
  m->felem_sqr(group, &t, &p->Z);
  m->felem_sqr(group, &z4, &t);
  m->felem_mul(group, &z6, &z4, &t);
  // With a = -3 the term a Z^4 is three copies of Z^4 subtracted, which saves a field
  // multiplication.
  if (group->a_minus_three) {
    ec_felem_add(group, &tmp, &z4, &z4);
    ec_felem_add(group, &tmp, &tmp, &z4);
    ec_felem_sub(group, &rh, &rh, &tmp);
  } else {
    m->felem_mul(group, &tmp, &group->a, &z4);
    ec_felem_add(group, &rh, &rh, &tmp);
  }
  m->felem_mul(group, &rh, &rh, &p->X);
  m->felem_mul(group, &tmp, &group->b, &z6);
  ec_felem_add(group, &rh, &rh, &tmp);
  m->felem_sqr(group, &tmp, &p->Y);
  ec_felem_sub(group, &tmp, &tmp, &rh);
  BN_ULONG not_equal = ec_felem_nonzero_mask(group, &tmp);
  BN_ULONG not_infinity = ec_felem_nonzero_mask(group, &p->Z);
  // Both masks are all ones or zero, so the result is 0 only for a finite point that misses the
  // equation. Z = 0 clears the product and infinity counts as on the curve.
  return 1 & ~(not_infinity & not_equal);
}

// Compares by cross-multiplication instead of inverting: Xa Zb^2 with Xb Za^2, then Ya Zb^3 with
// Yb Za^3. For instance (X, Y, 1) and (4X, 8Y, 2) give 4X and 8Y on both sides, so they are equal.
// The outcome is assembled from masks without branching on the coordinates.
int ec_jacobian_equal(const EC_GROUP* group, const EC_JACOBIAN_POINT* a,
                      const EC_JACOBIAN_POINT* b) {
  const EC_CURVE_METHOD* m = group->method;
  EC_FELEM za2, zb2, t1, t2;
  m->felem_sqr(group, &za2, &a->Z);
  m->felem_sqr(group, &zb2, &b->Z);
  m->felem_mul(group, &t1, &a->X, &zb2);
  m->felem_mul(group, &t2, &b->X, &za2);
  ec_felem_sub(group, &t1, &t1, &t2);
  BN_ULONG x_differs = ec_felem_nonzero_mask(group, &t1);
  // The squares become cubes in place, which is possible only now that the X comparison has used
  // them.
  m->felem_mul(group, &za2, &za2, &a->Z);
  m->felem_mul(group, &zb2, &zb2, &b->Z);
  m->felem_mul(group, &t1, &a->Y, &zb2);
  m->felem_mul(group, &t2, &b->Y, &za2);
  ec_felem_sub(group, &t1, &t1, &t2);
  BN_ULONG y_differs = ec_felem_nonzero_mask(group, &t1);
  BN_ULONG a_finite = ec_felem_nonzero_mask(group, &a->Z);
  BN_ULONG b_finite = ec_felem_nonzero_mask(group, &b->Z);
  // Both at infinity: equal. Exactly one at infinity: different (the cross products are then
  // both zero, so the masks alone would call them equal).
  BN_ULONG both_finite_equal = a_finite & b_finite & ~x_differs & ~y_differs;
  BN_ULONG both_infinite = ~a_finite & ~b_finite;
  return static_cast<int>((both_finite_equal | both_infinite) & 1);
}

// ---- generic Montgomery method ---------------------------------------------------------------

namespace {

// The field operations of the point formulas at a word count fixed at compile time, inlined.
template <size_t N>
struct FixedField {
  // Borrowed from the group's field modulus, so the group must outlive this object.
  const BN_ULONG* m;
  BN_ULONG n0;
  explicit FixedField(const EC_GROUP* group) : m(group->field.N.d), n0(group->field.n0[0]) {}
  void mul(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    mont_fixed::mont_mul_best<N>(r->words, a->words, b->words, m, n0);
  }
  void sqr(EC_FELEM* r, const EC_FELEM* a) const {
    mont_fixed::mont_sqr_best<N>(r->words, a->words, m, n0);
  }
  void add(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    mont_fixed::add_best<N>(r->words, a->words, b->words, m);
  }
  void sub(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    mont_fixed::sub_best<N>(r->words, a->words, b->words, m);
  }
  BN_ULONG nonzero(const EC_FELEM* a) const { return mont_fixed::nonzero_mask<N>(a->words); }
  void select(EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a, const EC_FELEM* b) const {
    mont_fixed::select<N>(r->words, mask, a->words, b->words);
  }
};

// The same operations at the group's run-time width.
struct GroupField {
  const EC_GROUP* group;
  explicit GroupField(const EC_GROUP* g) : group(g) {}
  void mul(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    ec_felem_mont_mul(group, r, a, b);
  }
  void sqr(EC_FELEM* r, const EC_FELEM* a) const { ec_felem_mont_sqr(group, r, a); }
  void add(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    ec_felem_add(group, r, a, b);
  }
  void sub(EC_FELEM* r, const EC_FELEM* a, const EC_FELEM* b) const {
    ec_felem_sub(group, r, a, b);
  }
  BN_ULONG nonzero(const EC_FELEM* a) const { return ec_felem_nonzero_mask(group, a); }
  void select(EC_FELEM* r, BN_ULONG mask, const EC_FELEM* a, const EC_FELEM* b) const {
    ec_felem_select(group, r, mask, a, b);
  }
};

// Whether the curve coefficient a is zero (secp256k1): a fact of the group, so public. The term
// a·ZZ^2 of the doubling is then zero and is left out.
bool group_a_is_zero(const EC_GROUP* group) {
  // Zero has all-zero words in Montgomery form as well, so the stored words can be tested without
  // converting them.
  BN_ULONG acc = 0;
  for (size_t i = 0; i < static_cast<size_t>(group->field.N.width); i++) acc |= group->a.words[i];
  return acc == 0;
}

// Doubles a into r, and r may be a: the first branch overwrites a coordinate only after its last
// read, the second works in locals. Infinity needs no special case, since the new Z is 2YZ and
// stays zero when Z is zero.
template <typename F>
void mont_dbl_with(const F& f, const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                   const EC_JACOBIAN_POINT* a) {
  if (group->a_minus_three) {
    // dbl-2001-b
    EC_FELEM delta, gamma, beta, ftmp, ftmp2, tmptmp, alpha, fourbeta;
    f.sqr(&delta, &a->Z);
    f.sqr(&gamma, &a->Y);
    f.mul(&beta, &a->X, &gamma);
    f.sub(&ftmp, &a->X, &delta);
    f.add(&ftmp2, &a->X, &delta);
    // Tripling by additions gives alpha = 3(X - Z^2)(X + Z^2) = 3X^2 - 3Z^4, the tangent's
    // numerator for a = -3.
    f.add(&tmptmp, &ftmp2, &ftmp2);
    f.add(&ftmp2, &ftmp2, &tmptmp);
    f.mul(&alpha, &ftmp, &ftmp2);
    f.sqr(&r->X, &alpha);
    f.add(&fourbeta, &beta, &beta);
    f.add(&fourbeta, &fourbeta, &fourbeta);
    f.add(&tmptmp, &fourbeta, &fourbeta);
    f.sub(&r->X, &r->X, &tmptmp);
    // delta now holds Y^2 + Z^2, so that (Y + Z)^2 minus it leaves 2YZ with a squaring in place of
    // a multiplication.
    f.add(&delta, &gamma, &delta);
    f.add(&ftmp, &a->Y, &a->Z);
    f.sqr(&r->Z, &ftmp);
    f.sub(&r->Z, &r->Z, &delta);
    // Needs the finished r->X, as Y3 = alpha(4 beta - X3) - 8 gamma^2. The last term comes from
    // doubling, squaring and doubling gamma: 3 goes to 6, 36 and 72, which is 8 * 9.
    f.sub(&r->Y, &fourbeta, &r->X);
    f.add(&gamma, &gamma, &gamma);
    f.sqr(&gamma, &gamma);
    f.mul(&r->Y, &alpha, &r->Y);
    f.add(&gamma, &gamma, &gamma);
    f.sub(&r->Y, &r->Y, &gamma);
  } else {
    // dbl-2007-bl
    EC_FELEM xx, yy, yyyy, zz, s, m, t, x3, y3, z3;
    f.sqr(&xx, &a->X);
    f.sqr(&yy, &a->Y);
    f.sqr(&yyyy, &yy);
    f.sqr(&zz, &a->Z);
    // Builds s = 4 X Y^2 from squarings. With X = 2 and Y^2 = 3, 25 - 4 - 9 = 12, and doubling
    // gives 24.
    f.add(&s, &a->X, &yy);
    f.sqr(&s, &s);
    f.sub(&s, &s, &xx);
    f.sub(&s, &s, &yyyy);
    f.add(&s, &s, &s);
    f.add(&m, &xx, &xx);
    f.add(&m, &m, &xx);
    if (!group_a_is_zero(group)) {
      f.sqr(&t, &zz);
      f.mul(&t, &group->a, &t);
      f.add(&m, &m, &t);
    }
    f.sqr(&x3, &m);
    f.sub(&x3, &x3, &s);
    f.sub(&x3, &x3, &s);
    f.add(&z3, &a->Y, &a->Z);
    f.sqr(&z3, &z3);
    f.sub(&z3, &z3, &yy);
    f.sub(&z3, &z3, &zz);
    f.sub(&t, &s, &x3);
    f.mul(&y3, &m, &t);
    f.add(&yyyy, &yyyy, &yyyy);
    f.add(&yyyy, &yyyy, &yyyy);
    f.add(&yyyy, &yyyy, &yyyy);
    f.sub(&y3, &y3, &yyyy);
    r->X = x3;
    r->Y = y3;
    r->Z = z3;
  }
}

// Computes the general sum even when an input is infinity and corrects it by selection at the end,
// so that case causes no branch. out may be a or b, because a coordinate of out is written only
// after the same coordinate of both inputs has been read for the last time.
template <typename F>
void mont_add_with(const F& f, const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                   const EC_JACOBIAN_POINT* a, const EC_JACOBIAN_POINT* b) {
  // add-2007-bl
  EC_FELEM x_out, y_out, z_out;
  BN_ULONG z1nz = f.nonzero(&a->Z);
  BN_ULONG z2nz = f.nonzero(&b->Z);
  EC_FELEM z1z1, z2z2, u1, two_z1z2, s1, u2, h, s2, r, i, j, v, tmp;
  f.sqr(&z1z1, &a->Z);
  f.sqr(&z2z2, &b->Z);
  f.mul(&u1, &a->X, &z2z2);
  f.add(&two_z1z2, &a->Z, &b->Z);
  f.sqr(&two_z1z2, &two_z1z2);
  f.sub(&two_z1z2, &two_z1z2, &z1z1);
  f.sub(&two_z1z2, &two_z1z2, &z2z2);
  f.mul(&s1, &b->Z, &z2z2);
  f.mul(&s1, &s1, &a->Y);
  f.mul(&u2, &b->X, &z1z1);
  f.sub(&h, &u2, &u1);
  BN_ULONG xneq = f.nonzero(&h);
  // Z3 = 2 Z1 Z2 h. For a point and its negative h is zero while r is not, so the sum comes out
  // with Z = 0, infinity, without a separate case.
  f.mul(&z_out, &h, &two_z1z2);
  f.mul(&z1z1, &z1z1, &a->Z);
  f.mul(&s2, &b->Y, &z1z1);
  f.sub(&r, &s2, &s1);
  f.add(&r, &r, &r);
  BN_ULONG yneq = f.nonzero(&r);
  // Two equal finite points need the doubling formula. The inputs of a constant-time
  // multiplication meet this only with negligible probability (or for tiny scalars in tests);
  // whether it happens is declassified, as it reveals nothing usable about the scalar.
  BN_ULONG is_nontrivial_double = z1nz & z2nz & ~(xneq | yneq);
  ec_declassify(&is_nontrivial_double, sizeof(is_nontrivial_double));
  if (is_nontrivial_double) {
    mont_dbl_with(f, group, out, a);
    return;
  }
  f.add(&i, &h, &h);
  f.sqr(&i, &i);
  f.mul(&j, &h, &i);
  f.mul(&v, &u1, &i);
  f.sqr(&x_out, &r);
  f.sub(&x_out, &x_out, &j);
  f.sub(&x_out, &x_out, &v);
  f.sub(&x_out, &x_out, &v);
  f.sub(&y_out, &v, &x_out);
  f.mul(&y_out, &y_out, &r);
  f.mul(&tmp, &s1, &j);
  f.add(&tmp, &tmp, &tmp);
  f.sub(&y_out, &y_out, &tmp);
  // An infinite a makes the sum b, then an infinite b makes it a. When both are infinite the
  // second selection wins and copies a, whose Z is zero.
  f.select(&x_out, z1nz, &x_out, &b->X);
  f.select(&out->X, z2nz, &x_out, &a->X);
  f.select(&y_out, z1nz, &y_out, &b->Y);
  f.select(&out->Y, z2nz, &y_out, &a->Y);
  f.select(&z_out, z1nz, &z_out, &b->Z);
  f.select(&out->Z, z2nz, &z_out, &a->Z);
}

}  // namespace

int ec_mont_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, EC_FELEM* x,
                       EC_FELEM* y) {
  // Infinity has no affine form. A product of a secret scalar in [1, n) with a point of prime
  // order is never infinity, so whether this branch is taken reveals nothing.
  int infinity = ec_jacobian_is_infinity(group, p);
  ec_declassify(&infinity, sizeof(infinity));
  if (infinity) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  size_t w = static_cast<size_t>(group->field.N.width);
  EC_FELEM zinv, zinv2;
  // One inversion serves both outputs, x = X Z^-2 and y = Y Z^-3. Values stay in Montgomery form
  // throughout, so x and y are returned in that form.
  bn_mod_inverse_prime_small(zinv.words, p->Z.words, w, &group->field);
  ec_felem_mont_sqr(group, &zinv2, &zinv);
  if (x != nullptr) ec_felem_mont_mul(group, x, &p->X, &zinv2);
  if (y != nullptr) {
    ec_felem_mont_mul(group, y, &p->Y, &zinv2);
    ec_felem_mont_mul(group, y, y, &zinv);
  }
  return 1;
}

// Shares one inversion among num points. out[i].X first holds the product Z0...Zi; the backward
// pass peels one Z off the inverse per step. For Z values 2, 3, 5 the products are 2, 6, 30: 1/30
// * 6 = 1/5, then 1/30 * 5 = 1/6, 1/6 * 2 = 1/3, and finally 1/2. out must not overlap in.
int ec_mont_jacobian_to_affine_batch(const EC_GROUP* group, EC_AFFINE_POINT* out,
                                     const EC_JACOBIAN_POINT* in, size_t num) {
  if (num == 0) return 1;
  out[0].X = in[0].Z;
  for (size_t i = 1; i < num; i++) ec_felem_mont_mul(group, &out[i].X, &out[i - 1].X, &in[i].Z);
  // The last product is zero exactly when some Z is zero, so a single point at infinity fails the
  // whole batch. out then holds partial products, not points.
  if (ec_felem_nonzero_mask(group, &out[num - 1].X) == 0) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  size_t w = static_cast<size_t>(group->field.N.width);
  EC_FELEM inv, zinv, zinv2;
  bn_mod_inverse_prime_small(inv.words, out[num - 1].X.words, w, &group->field);
  // Must run downwards: step i reads the product in out[i - 1].X, which the next step replaces
  // with a real coordinate.
  for (size_t i = num; i-- > 0;) {
    if (i == 0) {
      zinv = inv;
    } else {
      ec_felem_mont_mul(group, &zinv, &inv, &out[i - 1].X);
      ec_felem_mont_mul(group, &inv, &inv, &in[i].Z);
    }
    ec_felem_mont_sqr(group, &zinv2, &zinv);
    ec_felem_mont_mul(group, &out[i].X, &in[i].X, &zinv2);
    ec_felem_mont_mul(group, &out[i].Y, &in[i].Y, &zinv2);
    ec_felem_mont_mul(group, &out[i].Y, &out[i].Y, &zinv);
  }
  return 1;
}

void ec_mont_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a) {
  if (group->field.N.width == 4) {
    mont_dbl_with(FixedField<4>(group), group, r, a);
  } else {
    mont_dbl_with(GroupField(group), group, r, a);
  }
}

void ec_mont_add(const EC_GROUP* group, EC_JACOBIAN_POINT* out, const EC_JACOBIAN_POINT* a,
                 const EC_JACOBIAN_POINT* b) {
  // Catches the same object passed twice before the addition work starts; equal points in separate
  // objects are found inside mont_add_with.
  if (a == b) {
    ec_mont_dbl(group, out, a);
    return;
  }
  if (group->field.N.width == 4) {
    mont_add_with(FixedField<4>(group), group, out, a, b);
  } else {
    mont_add_with(GroupField(group), group, out, a, b);
  }
}

int ec_cmp_x_coordinate_generic(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                const EC_SCALAR* r) {
  if (ec_jacobian_is_infinity(group, p)) return 0;
  EC_SCALAR x;
  if (!ec_get_x_coordinate_as_scalar(group, &x, p)) return 0;
  return ec_scalar_equal_vartime(group, &x, r);
}

int ec_mont_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                             const EC_SCALAR* r) {
  // The shortcut copies the words of r into a field element, so it needs equal widths and an order
  // below p, which makes a reduced r a valid field element.
  if (!group->field_exceeds_order || group->field.N.width != group->order.N.width) {
    return ec_cmp_x_coordinate_generic(group, p, r);
  }
  if (ec_jacobian_is_infinity(group, p)) return 0;
  size_t w = static_cast<size_t>(group->field.N.width);
  // X / Z^2 == r  <=>  X == r * Z^2; the Montgomery product of plain r with Z^2 R is plain r Z^2.
  EC_FELEM z2, t, x;
  ec_felem_mont_sqr(group, &z2, &p->Z);
  std::memset(&t, 0, sizeof(t));
  std::memcpy(t.words, r->words, w * sizeof(BN_ULONG));
  ec_felem_mont_mul(group, &t, &t, &z2);
  bn_from_mont_small(x.words, w, p->X.words, w, &group->field);
  if (ec_felem_equal(group, &t, &x)) return 1;
  // x may also be r + n, when that is still below p.
  std::memset(&t, 0, sizeof(t));
  // With toy values p = 11 and n = 7, r = 2 may stand for x = 2 or x = 9, while r = 5 would need x
  // = 12, which is not below p and is rejected. The carry covers a sum that no longer fits in w
  // words.
  BN_ULONG carry = bn_words_add(t.words, r->words, group->order.N.d, w);
  if (carry != 0 || !bn_words_less_than(t.words, group->field.N.d, w)) return 0;
  ec_felem_mont_mul(group, &t, &t, &z2);
  return ec_felem_equal(group, &t, &x);
}

}  // namespace orv_lc

int ORV_LC_SYMBOL(ec_get_x_coordinate_as_bytes)(const orv_lc::EC_GROUP* group, uint8_t* out,
                                                size_t* out_len, size_t room,
                                                const orv_lc::EC_JACOBIAN_POINT* p) {
  using namespace orv_lc;
  size_t len = BN_num_bytes(&group->field.N);
  ORV_LC_ASSERT(len <= EC_MAX_BYTES);
  // The room is checked before the costly conversion, and on this failure out and out_len are
  // untouched.
  if (room < len) {
    EC_PUT_ERROR(ec_reason::kBufferTooSmall);
    return 0;
  }
  EC_FELEM x;
  // Passing null for y skips that coordinate. The point at infinity has no x, so a hook such as
  // ec_mont_get_affine fails here and the failure is passed on.
  if (!group->method->get_affine(group, p, &x, nullptr)) return 0;
  group->method->felem_to_bytes(group, out, out_len, &x);
  *out_len = len;
  return 1;
}
