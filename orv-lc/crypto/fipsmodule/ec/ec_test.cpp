// Edge cases of the curve code with their exact error codes: groups, point arithmetic, octets,
// keys, ECDSA, ECDH, the key-operation entries, DER encodings, wNAF and the field-table
// multiplications.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fipsmodule/ec/ec_key.hpp"
#include "evp_extra/ec_codec.hpp"
#include "fipsmodule/ec/ec_nistp_test_table.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "orv_lc/evp.h"
#include "vectors.hpp"

namespace orv_lc {
namespace {

using ec_test::BnPtr;
using ec_test::KeyPtr;
using ec_test::PointPtr;
using ec_test::SigPtr;

// Checks the curve code at its boundaries, where the result or the exact error code is easy to get
// wrong. Points come mostly from mul_base, which goes through the group's method table, and are
// compared as points, word by word, or as octets when two groups may store elements differently.
// After a refused call last_error_is reads the newest error and empties the queue, so it has to
// follow that call directly. Tests of the generic Montgomery and field-table routines use
// generic_group. Keys are passed between tests and key objects through owning pointers.
const EC_GROUP* all_groups[] = {ec_group_p224(), ec_group_p256(), ec_group_p384(), ec_group_p521(),
                                ec_group_secp256k1()};

// The newest error of the thread is library/reason; the queue is cleared afterwards.
::testing::AssertionResult last_error_is(int library, int reason) {
  // The code is copied before the queue is cleared. Clearing happens on a mismatch too, so one
  // failed expectation does not disturb the next. An empty queue reads as 0 and so does not match
  // a real error.
  uint32_t code = err_peek_newest_code();
  err_clear_queue();
  if (err_lib_of(code) == library && err_reason_of(code) == reason) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "newest error " << err_lib_of(code) << "/" << err_reason_of(code) << ", expected "
         << library << "/" << reason;
}

// Builds a scalar with all higher words zero. No reduction is done or needed, because a 64-bit
// value is below the order of each curve tested here.
EC_SCALAR scalar_u64(uint64_t v) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  s.words[0] = v;
  return s;
}

// Computes n - v, with v at least 1 for a reduced result. With v = 1 this is the largest scalar,
// which acts as -1: multiplying P by it gives -P. The borrow is not looked at, as v is far below
// n.
EC_SCALAR order_minus(const EC_GROUP* g, uint64_t v) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  EC_SCALAR sub = scalar_u64(v);
  bn_words_sub(s.words, g->order.N.d, sub.words, static_cast<size_t>(g->order.N.width));
  return s;
}

EC_SCALAR random_scalar(const EC_GROUP* g) {
  static const uint8_t kZero[32] = {0};
  EC_SCALAR s;
  // Clears the words above the order's width as well, so that the whole struct has defined
  // contents.
  std::memset(&s, 0, sizeof(s));
  EXPECT_TRUE(ec_random_nonzero_scalar(g, &s, kZero));
  return s;
}

// Compares the points and not their representation: (X, Y, Z) and (4X, 8Y, 2Z) are equal here,
// although their words differ.
bool same_point(const EC_GROUP* g, const EC_JACOBIAN_POINT& a, const EC_JACOBIAN_POINT& b) {
  return ec_jacobian_equal(g, &a, &b) == 1;
}

// The same coordinates word for word (not merely the same point).
bool same_coordinates(const EC_GROUP* g, const EC_JACOBIAN_POINT& a, const EC_JACOBIAN_POINT& b) {
  return ec_felem_equal(g, &a.X, &b.X) && ec_felem_equal(g, &a.Y, &b.Y) &&
         ec_felem_equal(g, &a.Z, &b.Z);
}

// Goes through the method table, so it works for built-in and generic groups alike. The
// coordinates come back in that method's own form and should be used only with the same group.
EC_JACOBIAN_POINT mul_base(const EC_GROUP* g, const EC_SCALAR& k) {
  EC_JACOBIAN_POINT r;
  g->method->mul_base(g, &r, &k);
  return r;
}

// The generic Montgomery method on the curve of `builtin`. The generic routines are tested on
// these: a curve's own method may keep its field elements in another form.
const EC_GROUP* generic_group(const EC_GROUP* builtin) {
  // Builds one generic group per built-in curve on first use and keeps them until the program
  // ends. Tests can therefore hold the returned pointers without freeing them.
  struct Groups {
    EC_GROUP* g[kEcBuiltinCurveCount];
    Groups() {
      for (size_t i = 0; i < kEcBuiltinCurveCount; i++) {
        g[i] = ec_group_new_generic_for_testing(ec_group_curve_nid(ec_builtin_group_list()[i]()));
      }
    }
    ~Groups() {
      for (EC_GROUP* x : g) ec_group_free(x);
    }
  };
  static Groups groups;
  for (EC_GROUP* x : groups.g) {
    // Matched by curve number, since the generic group is a different object from the built-in
    // one.
    if (ec_group_curve_nid(x) == ec_group_curve_nid(builtin)) return x;
  }
  return nullptr;
}

// Writes the point in form 2 (compressed), 4 (uncompressed) or 6 (hybrid). The octets do not
// depend on how a method stores field elements, so they can be compared across groups. A failed
// encoding has length 0 and gives an empty vector.
std::vector<uint8_t> encode(const EC_GROUP* g, const EC_JACOBIAN_POINT& p, int form) {
  PointPtr pt(ec_point_new(g));
  pt->raw = p;
  std::vector<uint8_t> out(1 + 2 * EC_MAX_BYTES);
  size_t len = ec_point_to_octets(g, pt.get(), form, out.data(), out.size(), nullptr);
  out.resize(len);
  return out;
}

// ---- groups and field elements ---------------------------------------------------------------

TEST(EcGroup, LookupsAndSizes) {
  // Names are matched with their case: the lower-case spelling finds nothing and gives 0.
  EXPECT_EQ(ec_curve_nid_from_name("p-256"), 0);
  EXPECT_EQ(ec_curve_nid_from_name("P-521"), kNidP521);
  EXPECT_EQ(ec_group_by_nid(0), nullptr);
  EXPECT_TRUE(last_error_is(15, 123));
  EXPECT_EQ(ec_group_by_nid(714), ec_group_secp256k1());
  // Repeated lookups have to return the same object, as other tests compare groups by pointer.
  EXPECT_EQ(ec_group_by_nid(714), ec_group_by_nid(714));
  EXPECT_EQ(ec_group_compare(ec_group_p256(), ec_group_p256(), nullptr), 0);
  // The result is 0 for equal curves and 1 for different ones, so it must not be read as a truth
  // value for equality.
  EXPECT_EQ(ec_group_compare(ec_group_p256(), ec_group_p384(), nullptr), 1);
  EXPECT_EQ(ec_group_order_bits(ec_group_p521()), 521u);
  EXPECT_EQ(ec_group_order_bits(ec_group_secp256k1()), 256u);
  EXPECT_EQ(ec_group_field_bits(ec_group_p224()), 224u);
  // Duplicating a built-in group returns the same pointer, and freeing that duplicate must leave
  // the group usable, which the last check of this test confirms.
  EC_GROUP* dup = ec_group_dup(ec_group_p256());
  EXPECT_EQ(dup, ec_group_p256());
  ec_group_free(dup);
  EXPECT_EQ(ec_group_curve_nid(ec_group_p256()), kNidP256);
}

// The curve constants must come back as ordinary integers, not in Montgomery form. P-256 has a = p
// - 3, so a is checked against p with 3 subtracted, and b against its published value.
TEST(EcGroup, CurveAsPlainIntegers) {
  const EC_GROUP* g = ec_group_p256();
  BnPtr p(bn_allocate()), a(bn_allocate()), b(bn_allocate()), p3(bn_allocate());
  ASSERT_TRUE(ec_group_get_curve(g, p.get(), a.get(), b.get()));
  ASSERT_TRUE(bn_copy_value(p3.get(), p.get()));
  ASSERT_TRUE(bn_sub_u64(p3.get(), 3));
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(a.get(), p3.get()), 0);
  EXPECT_EQ(ec_test::bn_hex(b.get()),
            "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
}

TEST(EcGroup, GenericOracleMatchesBuiltIn) {
  // The test-only generic groups serve as the reference for faster curve methods.
  for (int nid : {kNidP224, kNidP256, kNidP384, kNidP521, kNidSecp256k1}) {
    EC_GROUP* oracle = ec_group_new_generic_for_testing(nid);
    ASSERT_NE(oracle, nullptr);
    const EC_GROUP* g = ec_group_by_nid(nid);
    EC_SCALAR k = random_scalar(g);
    EC_JACOBIAN_POINT a = mul_base(g, k), b = mul_base(oracle, k);
    // Octets are compared and not coordinates, because the two methods may use different scalings
    // and field representations for the same point.
    EXPECT_EQ(encode(g, a, 4), encode(oracle, b, 4));
    // Two groups count as equal when their curves agree, even though the objects and methods
    // differ.
    EXPECT_EQ(ec_group_compare(oracle, g, nullptr), 0);
    ec_group_free(oracle);
  }
}

TEST(EcFelem, BytesAndNegation) {
  for (const EC_GROUP* g : all_groups) {
    size_t flen = ec_group_field_len(g);
    uint8_t bytes[EC_MAX_BYTES];
    size_t len;
    // Serialising the stored one has to undo the Montgomery form: the bytes are zeros with a final
    // 1, at the full field length.
    ec_group_felem_to_bytes(g, bytes, &len, ec_group_one(g));
    EXPECT_EQ(len, flen);
    for (size_t i = 0; i + 1 < len; i++) EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(bytes[len - 1], 1);
    EC_FELEM f;
    // One byte less than the field length is refused, although the value itself would be small
    // enough.
    EXPECT_FALSE(ec_group_felem_from_bytes(g, &f, bytes, flen - 1));
    EXPECT_TRUE(last_error_is(15, 128));
    // p itself is refused, p - 1 accepted.
    ORV_LC_SYMBOL(bn_words_to_big_endian)
    (bytes, flen, g->field.N.d, static_cast<size_t>(g->field.N.width));
    EXPECT_FALSE(ec_group_felem_from_bytes(g, &f, bytes, flen));
    EXPECT_TRUE(last_error_is(15, 128));
    // p is odd, so its last byte is at least 1 and the decrement gives p - 1 without a borrow.
    bytes[flen - 1]--;
    ASSERT_TRUE(ec_group_felem_from_bytes(g, &f, bytes, flen));
    EC_FELEM minus_one, zero, neg_zero;
    // Ties the two paths together: p - 1 read from bytes must equal the negation of one.
    ec_felem_neg(g, &minus_one, ec_group_one(g));
    EXPECT_TRUE(ec_felem_equal(g, &minus_one, &f));
    std::memset(&zero, 0, sizeof(zero));
    // Negating zero must give zero. A plain p - 0 would give p, which is not a reduced element.
    ec_felem_neg(g, &neg_zero, &zero);
    EXPECT_TRUE(ec_felem_equal(g, &neg_zero, &zero));
  }
}

// The conversion takes values from 0 to n - 1: n itself and -1 are refused. Zero is a valid scalar
// here, although a private key may not be zero.
TEST(EcScalar, ConversionAndInverse) {
  const EC_GROUP* g = ec_group_p256();
  EC_SCALAR s;
  BnPtr bn(bn_allocate());
  ASSERT_TRUE(bn_copy_value(bn.get(), &g->order.N));
  EXPECT_FALSE(ec_bignum_to_scalar(g, &s, bn.get()));
  EXPECT_TRUE(last_error_is(15, 133));
  ASSERT_TRUE(bn_sub_u64(bn.get(), 1));
  EXPECT_TRUE(ec_bignum_to_scalar(g, &s, bn.get()));
  bn_set_zero(bn.get());
  EXPECT_TRUE(ec_bignum_to_scalar(g, &s, bn.get()));
  ASSERT_TRUE(bn_set_u64(bn.get(), 1));
  bn_set_sign(bn.get(), 1);
  EXPECT_FALSE(ec_bignum_to_scalar(g, &s, bn.get()));
  EXPECT_TRUE(last_error_is(15, 133));
  EC_SCALAR zero = scalar_u64(0), one = scalar_u64(1), r, one_mont;
  // Zero has no inverse. The function reports that through its return value alone, so the queue,
  // emptied by the check before, must still be empty afterwards.
  EXPECT_EQ(ec_scalar_to_montgomery_inv_vartime(g, &r, &zero), 0);
  EXPECT_EQ(err_peek_newest_code(), 0u);
  ASSERT_EQ(ec_scalar_to_montgomery_inv_vartime(g, &r, &one), 1);
  ec_scalar_to_montgomery(g, &one_mont, &one);
  // The inverse comes back in Montgomery form, so for input 1 it has to equal 1 converted to
  // Montgomery form, not the plain scalar 1.
  EXPECT_TRUE(ec_scalar_equal_vartime(g, &r, &one_mont));
}

// ---- points ----------------------------------------------------------------------------------

TEST(EcPoint, AdditionSpecialCases) {
  for (const EC_GROUP* g : all_groups) {
    const EC_CURVE_METHOD* m = g->method;
    EC_JACOBIAN_POINT p = mul_base(g, scalar_u64(5)), q = mul_base(g, scalar_u64(7)), inf, r;
    ec_jacobian_set_infinity(&inf);
    // P + (-P) = infinity.
    EC_JACOBIAN_POINT neg = p;
    // Negation works in place, so it is applied to a copy and p stays usable for the cases below.
    ec_jacobian_negate(g, &neg);
    m->add(g, &r, &p, &neg);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    // P + a distinct copy of P (another scaling) = 2P.
    EC_JACOBIAN_POINT scaled = p, two_p;
    EC_FELEM l = *ec_group_one(g), l2, l3;
    // The scale factor is l = 1 + 1 = 2. Jacobian coordinates stand for x = X/Z^2 and y = Y/Z^3,
    // so multiplying X by l^2, Y by l^3 and Z by l leaves the affine point unchanged.
    ec_felem_add(g, &l, &l, &l);
    m->felem_sqr(g, &l2, &l);
    m->felem_mul(g, &l3, &l2, &l);
    m->felem_mul(g, &scaled.X, &p.X, &l2);
    m->felem_mul(g, &scaled.Y, &p.Y, &l3);
    m->felem_mul(g, &scaled.Z, &p.Z, &l);
    EXPECT_TRUE(same_point(g, scaled, p));
    // The usual addition formula breaks down when both inputs are the same point, so add has to
    // notice this and double instead. Different words for the same point make sure that it does
    // not rely on comparing raw coordinates.
    m->add(g, &r, &p, &scaled);
    m->dbl(g, &two_p, &p);
    EXPECT_TRUE(same_point(g, r, two_p));
    // A second, independent check: p is 5G, so the sum must be 10G.
    EXPECT_TRUE(same_point(g, r, mul_base(g, scalar_u64(10))));
    // Infinity on either side returns the other operand's coordinates exactly.
    m->add(g, &r, &inf, &q);
    EXPECT_TRUE(same_coordinates(g, r, q));
    m->add(g, &r, &q, &inf);
    EXPECT_TRUE(same_coordinates(g, r, q));
    m->dbl(g, &r, &inf);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    EXPECT_FALSE(same_point(g, p, inf));
    EXPECT_TRUE(same_point(g, inf, inf));
  }
}

TEST(EcPoint, ObjectsAndCoordinates) {
  const EC_GROUP* g = ec_group_p256();
  EXPECT_EQ(ec_point_new(nullptr), nullptr);
  EXPECT_TRUE(last_error_is(15, 67));
  PointPtr p(ec_point_new(g)), inf(ec_point_new(g)), other(ec_point_new(ec_group_p384()));
  ASSERT_TRUE(ec_point_copy(p.get(), ec_group_generator(g)));
  // The comparison gives 0 for equal, 1 for different and -1 for an error, here a point that
  // belongs to another curve.
  EXPECT_EQ(ec_point_compare(g, p.get(), inf.get(), nullptr), 1);
  EXPECT_EQ(ec_point_compare(g, inf.get(), inf.get(), nullptr), 0);
  EXPECT_EQ(ec_point_compare(g, p.get(), other.get(), nullptr), -1);
  EXPECT_TRUE(last_error_is(15, 106));
  // Infinity counts as on the curve, so passing this check does not mean that the point has affine
  // coordinates; the next call is refused for that reason.
  EXPECT_TRUE(ec_point_is_on_curve(g, inf.get()));
  BnPtr x(bn_allocate()), y(bn_allocate());
  EXPECT_FALSE(ec_point_get_affine_coordinates(g, inf.get(), x.get(), y.get()));
  EXPECT_TRUE(last_error_is(15, 119));
  ASSERT_TRUE(ec_point_get_affine_coordinates(g, p.get(), x.get(), y.get()));
  // Moves the generator's y by one, which takes the pair off the curve.
  ASSERT_TRUE(bn_add_u64(y.get(), 1));
  EXPECT_FALSE(ec_point_set_affine_coordinates(g, inf.get(), x.get(), y.get()));
  EXPECT_TRUE(last_error_is(15, 120));
  // After the refused call the point holds the generator, not its earlier value. Callers must
  // therefore not assume that a failed setter left the point unchanged.
  EXPECT_EQ(ec_point_compare(g, inf.get(), ec_group_generator(g), nullptr), 0);
  EXPECT_FALSE(ec_point_set_affine_coordinates(g, p.get(), nullptr, y.get()));
  EXPECT_TRUE(last_error_is(15, 67));
  // secp256k1: multiplying infinity passes the on-curve check and stays infinity.
  const EC_GROUP* k1 = ec_group_secp256k1();
  EC_JACOBIAN_POINT i1, r;
  ec_jacobian_set_infinity(&i1);
  EC_SCALAR s = scalar_u64(12345);
  ASSERT_TRUE(ec_point_mul_scalar(k1, &r, &i1, &s));
  EXPECT_TRUE(ec_jacobian_is_infinity(k1, &r));
  uint8_t xb[EC_MAX_BYTES];
  size_t xlen;
  // A P-256 coordinate takes 32 bytes, so a capacity of 31 is one short and must be refused
  // without truncating.
  EXPECT_FALSE(ec_get_x_coordinate_as_bytes(g, xb, &xlen, 31, &g->generator.raw));
  EXPECT_TRUE(last_error_is(15, 100));
}

TEST(EcPoint, XCoordinateAboveTheOrder) {
  // On secp256k1 some x lie in [n, p): find one by walking multiples of G and check both
  // branches of the inversion-free comparison against the generic one.
  const EC_GROUP* g = ec_group_secp256k1();
  size_t w = 4;
  bool found_high = false, found_low = false;
  // The bound is just an upper limit. If these multiples have x below n, the loop ends at k = 4
  // through the break at the bottom, having run the ordinary comparison four times.
  for (uint64_t k = 1; k < 200000 && !(found_high && found_low); k++) {
    EC_JACOBIAN_POINT p = mul_base(g, scalar_u64(k));
    uint8_t xb[32];
    size_t len;
    ASSERT_TRUE(ec_get_x_coordinate_as_bytes(g, xb, &len, sizeof(xb), &p));
    uint64_t words[4];
    bn_words_from_be_bytes(words, w, xb, len);
    // True when x, taken as an integer, is at least n. Reducing it modulo n then changes its
    // value, and the comparison has to allow for that.
    bool high = !bn_words_less_than(words, g->order.N.d, w);
    if (high ? found_high : found_low) {
      if (k > 4) continue;
    }
    EC_SCALAR r;
    ASSERT_TRUE(ec_get_x_coordinate_as_scalar(g, &r, &p));
    EXPECT_TRUE(ec_mont_cmp_x_coordinate(g, &p, &r));
    EXPECT_TRUE(ec_cmp_x_coordinate_generic(g, &p, &r));
    // Flipping the lowest bit gives a neighbouring value, which must no longer match the point.
    r.words[0] ^= 1;
    EXPECT_FALSE(ec_mont_cmp_x_coordinate(g, &p, &r));
    (high ? found_high : found_low) = true;
    // x >= n occurs with probability about 2^-128; it cannot be found by search, so the r + n
    // branch is checked directly below.
    if (!found_high && k > 3) break;
  }
  // A crafted Jacobian point with affine x = r + n (any Y: the comparison reads only X and Z).
  EC_SCALAR r = scalar_u64(0x1234);
  uint64_t x_words[4];
  // Forms x = r + n = 0x1234 + n. The two assertions show that it fits in 256 bits and is below p,
  // so it is a valid field element whose value modulo n is 0x1234.
  ASSERT_EQ(bn_words_add(x_words, r.words, g->order.N.d, w), 0u);
  ASSERT_TRUE(bn_words_less_than(x_words, g->field.N.d, w));
  EC_JACOBIAN_POINT crafted;
  std::memset(&crafted, 0, sizeof(crafted));
  std::memcpy(crafted.X.words, x_words, sizeof(x_words));
  // The comparison works on stored field elements, so the plain integer has to be converted to
  // Montgomery form first.
  bn_to_mont_words(crafted.X.words, crafted.X.words, w, &g->field);
  crafted.Y = crafted.X;
  // With Z equal to one, X is the affine x itself.
  crafted.Z = *ec_group_one(g);
  // Comparing with r alone would fail for this point, since x is r + n; the comparison has to try
  // that second candidate as well.
  EXPECT_TRUE(ec_mont_cmp_x_coordinate(g, &crafted, &r));
  EXPECT_TRUE(ec_cmp_x_coordinate_generic(g, &crafted, &r));
  // The neighbour 0x1235 shows that the second candidate is compared too and not simply accepted.
  EC_SCALAR r2 = scalar_u64(0x1235);
  EXPECT_FALSE(ec_mont_cmp_x_coordinate(g, &crafted, &r2));
  EXPECT_TRUE(found_low);
}

// ---- octets ----------------------------------------------------------------------------------

TEST(EcOctets, EveryFirstByteAndLength) {
  const EC_GROUP* g = ec_group_p256();
  std::vector<uint8_t> unc = encode(g, g->generator.raw, 4);
  ASSERT_EQ(unc.size(), 65u);
  EXPECT_EQ(unc[0], 0x04);
  std::vector<uint8_t> comp = encode(g, g->generator.raw, 2);
  ASSERT_EQ(comp.size(), 33u);
  // The first byte of the compressed and hybrid forms carries the parity of y. The P-256 generator
  // has an odd y, so 2 becomes 3 and 6 becomes 7.
  EXPECT_EQ(comp[0], 0x03);
  std::vector<uint8_t> hyb = encode(g, g->generator.raw, 6);
  ASSERT_EQ(hyb.size(), 65u);
  EXPECT_EQ(hyb[0], 0x07);
  struct Case {
    std::vector<uint8_t> in;
    int reason;  // 0: decodes
    // Whether the point holds the generator after a refusal. Some refusals come before the point
    // is touched, others after it has been overwritten.
    bool generator_left;
  };
  std::vector<uint8_t> b05 = unc, hyb_even = hyb, comp_p(33, 0xff), unc_xp = unc;
  b05[0] = 0x05;
  // The prefix now claims an even y while the bytes hold an odd one, which a hybrid decoder has to
  // notice.
  hyb_even[0] = 0x06;
  comp_p[0] = 0x02;
  // Both x fields are set to p, the smallest value that is not a reduced field element. The
  // compressed and uncompressed decoders refuse it with different codes.
  ORV_LC_SYMBOL(bn_words_to_big_endian)(comp_p.data() + 1, 32, g->field.N.d, 4);
  ORV_LC_SYMBOL(bn_words_to_big_endian)(unc_xp.data() + 1, 32, g->field.N.d, 4);
  std::vector<uint8_t> short_comp(comp.begin(), comp.end() - 1);
  std::vector<uint8_t> long_unc = unc;
  long_unc.push_back(0);
  // Among the refused inputs, those of 65 and 66 bytes leave the generator in the point, and the
  // shorter ones do not. The single byte 0x00 is the encoding of infinity and decodes.
  const Case cases[] = {
      {{}, 100, false},      {{0x00}, 0, false},   {{0x00, 0x00}, 109, false},
      {{0x01}, 109, false},  {unc, 0, false},      {comp, 0, false},
      {hyb, 0, false},       {b05, 109, true},     {hyb_even, 109, true},
      {comp_p, 109, false},  {unc_xp, 128, true},  {short_comp, 109, false},
      {long_unc, 109, true}, {{0x08}, 109, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ec_test::hex(c.in.data(), c.in.size()));
    PointPtr p(ec_point_new(g));
    // Something other than the generator, so that leaving the generator is visible.
    p->raw = mul_base(g, scalar_u64(3));
    int ok = ec_point_from_octets(g, p.get(), c.in.data(), c.in.size(), nullptr);
    if (c.reason == 0) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(last_error_is(15, c.reason));
      EXPECT_EQ(same_point(g, p->raw, g->generator.raw), c.generator_left);
    }
  }
  // The point at infinity: one byte in any form; no room fails.
  PointPtr inf(ec_point_new(g));
  uint8_t out[2];
  // A null buffer asks for the length alone, so capacity 0 is no error here. With a real buffer
  // and capacity 0 the call below fails.
  EXPECT_EQ(ec_point_to_octets(g, inf.get(), 4, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(ec_point_to_octets(g, inf.get(), 2, out, sizeof(out), nullptr), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(ec_point_to_octets(g, inf.get(), 4, out, 0, nullptr), 0u);
  EXPECT_TRUE(last_error_is(15, 100));
  // Form 3 is not a known form, so the length is 0 and an error is queued.
  EXPECT_EQ(ec_point_byte_len(g, 3), 0u);
  EXPECT_TRUE(last_error_is(15, 111));
}

TEST(EcOctets, CompressedRecovery) {
  for (const EC_GROUP* g : all_groups) {
    std::vector<uint8_t> comp = encode(g, g->generator.raw, 2);
    // Changing the parity bit keeps x and selects the other square root, so decoding must give -G.
    comp[0] ^= 1;
    PointPtr p(ec_point_new(g));
    ASSERT_TRUE(ec_point_from_octets(g, p.get(), comp.data(), comp.size(), nullptr));
    EC_JACOBIAN_POINT neg_g = g->generator.raw;
    ec_jacobian_negate(g, &neg_g);
    EXPECT_TRUE(same_point(g, p->raw, neg_g));
    // A non-residue x: step x until one is found.
    for (uint8_t v = 1; v < 64; v++) {
      std::vector<uint8_t> bad(comp.size(), 0);
      bad[0] = 0x02;
      bad.back() = v;
      // Emptied before each attempt, so that the oldest and newest codes describe this decoding
      // alone.
      err_clear_queue();
      // This x has a square root, so it is a valid point; try the next one. Roughly half of the
      // field elements have none, so a refusal comes after a few steps.
      if (ec_point_from_octets(g, p.get(), bad.data(), bad.size(), nullptr)) continue;
      uint32_t newest = err_peek_newest_code();
      uint32_t oldest = err_peek_oldest_code();
      EXPECT_EQ(err_lib_of(newest), 15);
      EXPECT_EQ(err_reason_of(newest), 107);
      // The failed square root may queue an error of its own. Equal oldest and newest codes show
      // that the caller sees the curve error and not the inner one.
      EXPECT_EQ(oldest, newest);  // no 3/110 left behind
      err_clear_queue();
      break;
    }
  }
}

// ---- keys ------------------------------------------------------------------------------------

TEST(EcKey, SettersAndChecks) {
  const EC_GROUP* g = ec_group_p256();
  KeyPtr key(ec_key_new());
  EXPECT_FALSE(ec_key_check(key.get()));
  EXPECT_TRUE(last_error_is(15, 67));
  BnPtr bn(bn_allocate());
  ASSERT_TRUE(bn_set_u64(bn.get(), 5));
  // The private value is checked against the order, so the group has to be set first.
  EXPECT_FALSE(ec_key_set_private_value(key.get(), bn.get()));
  EXPECT_TRUE(last_error_is(15, 114));
  ASSERT_TRUE(ec_key_set_group(key.get(), ec_group_p384()));
  // Setting the same group again is accepted, while a different one is refused and the first stays
  // in place.
  EXPECT_TRUE(ec_key_set_group(key.get(), ec_group_p384()));
  EXPECT_FALSE(ec_key_set_group(key.get(), g));
  EXPECT_TRUE(last_error_is(15, 130));
  EXPECT_EQ(ec_key_group(key.get()), ec_group_p384());
  EXPECT_FALSE(ec_key_check(key.get()));
  EXPECT_TRUE(last_error_is(15, 67));
  // Private values 0, n and -1 are refused; n - 1 is taken.
  const EC_GROUP* g384 = ec_group_p384();
  BnPtr n(bn_allocate());
  ASSERT_TRUE(bn_copy_value(n.get(), &g384->order.N));
  bn_set_zero(bn.get());
  for (BN_VALUE* v : {bn.get(), n.get()}) {
    EXPECT_FALSE(ec_key_set_private_value(key.get(), v));
    EXPECT_TRUE(last_error_is(15, 113));
  }
  // n has just been refused; one less is the largest private value.
  ASSERT_TRUE(bn_sub_u64(n.get(), 1));
  EXPECT_TRUE(ec_key_set_private_value(key.get(), n.get()));
  // A null point makes the setter return 0, and the key has no public point afterwards.
  EXPECT_FALSE(ec_key_set_public_point(key.get(), nullptr));
  EXPECT_EQ(ec_key_public_point(key.get()), nullptr);
  // Replaces the n - 1 set above with a fresh pair, which the full check must accept.
  ASSERT_TRUE(ec_key_generate(key.get()));
  EXPECT_TRUE(ec_key_check_full(key.get()));
  // An unrelated private scalar no longer matches the public point.
  ASSERT_TRUE(bn_set_u64(bn.get(), 7));
  // The setter changes the scalar without touching the public point. The mismatch is found later
  // by ec_key_check, so callers that set the parts one by one have to run it.
  ASSERT_TRUE(ec_key_set_private_value(key.get(), bn.get()));
  EXPECT_FALSE(ec_key_check(key.get()));
  EXPECT_TRUE(last_error_is(15, 113));
  // A public point at infinity.
  KeyPtr pub(ec_key_new());
  ASSERT_TRUE(ec_key_set_group(pub.get(), g));
  PointPtr inf(ec_point_new(g));
  // The setter accepts infinity; refusing it is again the job of ec_key_check.
  ASSERT_TRUE(ec_key_set_public_point(pub.get(), inf.get()));
  EXPECT_FALSE(ec_key_check(pub.get()));
  EXPECT_TRUE(last_error_is(15, 119));
  ASSERT_TRUE(ec_key_set_public_point(pub.get(), ec_group_generator(g)));
  EXPECT_TRUE(ec_key_check(pub.get()));
  // Two references: the first free leaves the key usable.
  ec_key_up_ref(pub.get());
  // Drops the reference added in the line before. The one owned by pub remains, so the key is
  // still valid and is freed once at the end.
  ec_key_free(pub.get());
  EXPECT_TRUE(ec_key_check(pub.get()));
}

// Kept at namespace level because the hooks are plain function pointers, and a lambda that
// captures cannot be converted to one.
int g_finish_calls = 0;
TEST(EcKey, Methods) {
  g_finish_calls = 0;
  EC_KEY_METHOD refusing = {};
  // An init hook that returns 0 makes construction fail, so the caller gets null and has nothing
  // to free.
  refusing.init = [](EC_KEY*) { return 0; };
  EXPECT_EQ(ec_key_new_with_method(&refusing), nullptr);
  EC_KEY_METHOD opaque = {};
  opaque.flags = kEcKeyMethodOpaque;
  opaque.finish = [](EC_KEY*) { g_finish_calls++; };
  EC_KEY* key = ec_key_new_with_method(&opaque);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ec_key_set_group(key, ec_group_p256()));
  // The key has an opaque method but gets a real pair, so the refusal of the full check comes from
  // the method's flag and not from absent values.
  ASSERT_TRUE(ec_key_generate_unchecked(key));
  EXPECT_FALSE(ec_key_check_full(key));
  EXPECT_TRUE(last_error_is(15, 132));
  ec_key_up_ref(key);
  ec_key_free(key);
  // There are still two references less one, so finish must not have run yet; it runs with the
  // last release.
  EXPECT_EQ(g_finish_calls, 0);
  ec_key_free(key);
  EXPECT_EQ(g_finish_calls, 1);
}

// A key object given an EC key through the shared setter holds its own reference: the EC key
// outlives the caller's release and goes with the key object's last reference, exactly once.
int g_shared_finish_calls = 0;
TEST(EcKey, SharedWithAKeyObject) {
  // Set back at the start so that the counts also hold when the test is repeated in one process.
  g_shared_finish_calls = 0;
  EC_KEY_METHOD counting = {};
  counting.finish = [](EC_KEY*) { g_shared_finish_calls++; };
  EC_KEY* key = ec_key_new_with_method(&counting);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ec_key_set_group(key, ec_group_p256()));
  ASSERT_TRUE(ec_key_generate(key));
  EVP_PKEY* pkey = evp_pkey_allocate();
  ASSERT_NE(pkey, nullptr);
  ASSERT_EQ(evp_pkey_set_ec_key_shared(pkey, key), 1);
  EXPECT_EQ(evp_pkey_type_id(pkey), 408);
  EXPECT_EQ(evp_pkey_get_ec_key(pkey), key);
  EXPECT_EQ(evp_pkey_bit_length(pkey), 256);
  ec_key_free(key);  // the caller's reference
  EXPECT_EQ(g_shared_finish_calls, 0);
  EXPECT_TRUE(ec_key_check(evp_pkey_get_ec_key(pkey)));
  // A second key object sharing the same EC key: each release drops one reference.
  EVP_PKEY* second = evp_pkey_allocate();
  // key is still valid although the caller's reference is gone, because pkey holds one. After this
  // call there are two, one for each key object.
  ASSERT_EQ(evp_pkey_set_ec_key_shared(second, key), 1);
  evp_pkey_release(pkey);
  EXPECT_EQ(g_shared_finish_calls, 0);
  evp_pkey_release(second);
  EXPECT_EQ(g_shared_finish_calls, 1);

  // No EC key: the object is typed EC without a key, and 0 comes back.
  EVP_PKEY* empty = evp_pkey_allocate();
  // The return value 0 does not mean that nothing happened: the object's type has been set, and
  // code that sees the EC type must still expect a null key.
  EXPECT_EQ(evp_pkey_set_ec_key_shared(empty, nullptr), 0);
  EXPECT_EQ(evp_pkey_type_id(empty), 408);
  EXPECT_EQ(empty->key, nullptr);
  evp_pkey_release(empty);
}

// ---- ECDSA -----------------------------------------------------------------------------------

KeyPtr generated_key(const EC_GROUP* g) {
  KeyPtr key(ec_key_new());
  EXPECT_TRUE(ec_key_set_group(key.get(), g));
  EXPECT_TRUE(ec_key_generate(key.get()));
  return key;
}

TEST(Ecdsa, PublicKeyAtInfinityVerifiesNothing) {
  // u1 G + u2 * infinity = u1 G: with Q at infinity, (r, s) = (x(G) mod n, r) would verify the
  // digest m = r. Verification refuses such a key before doing any arithmetic.
  for (const EC_GROUP* g : all_groups) {
    KeyPtr key(ec_key_new());
    ASSERT_TRUE(ec_key_set_group(key.get(), g));
    PointPtr inf(ec_point_new(g));
    std::vector<uint8_t> octet = {0x00};
    ASSERT_TRUE(ec_point_from_octets(g, inf.get(), octet.data(), 1, nullptr));
    ASSERT_TRUE(ec_key_set_public_point(key.get(), inf.get()));
    EC_SCALAR r;
    ASSERT_TRUE(ec_get_x_coordinate_as_scalar(g, &r, &g->generator.raw));
    SigPtr sig(ecdsa_signature_new());
    size_t w = static_cast<size_t>(g->order.N.width);
    ASSERT_TRUE(bn_set_words_value(sig->r, r.words, w));
    // Both s and the digest value m equal r, so u1 = m/s = 1 and u1 G is G, whose x is r. Only the
    // refusal of the key stands between this signature and acceptance.
    ASSERT_TRUE(bn_set_words_value(sig->s, r.words, w));
    std::vector<uint8_t> digest(BN_num_bytes(&g->order.N));
    ORV_LC_SYMBOL(bn_words_to_big_endian)(digest.data(), digest.size(), r.words, w);
    if (g == ec_group_p521()) {
      // 521 bits: the digest's leftmost bits are used, so shift the value into place.
      BnPtr v(bn_allocate());
      ASSERT_TRUE(bn_set_words_value(v.get(), r.words, w));
      // The 66 bytes hold 528 bits and the leftmost 521 are used, so the value has to sit 528 -
      // 521 = 7 bits higher.
      ASSERT_TRUE(bn_shift_left(v.get(), v.get(), 7));
      digest.resize(66);
      ASSERT_TRUE(bn_to_be_bytes_fixed(digest.data(), 66, v.get()));
    }
    EXPECT_FALSE(ecdsa_verify_digest(digest.data(), digest.size(), sig.get(), key.get()));
    EXPECT_TRUE(last_error_is(26, 101));
  }
}

TEST(Ecdsa, SignDerHonoursTheCapacity) {
  KeyPtr key = generated_key(ec_group_p256());
  uint8_t digest[32] = {1, 2, 3};
  // The 0xaa filling shows whether bytes beyond the stated capacity are written, and the length
  // starts at 99 so that its reset to 0 can be seen.
  std::vector<uint8_t> buf(80, 0xaa);
  uint32_t len = 99;
  // Eight bytes: far too small for any signature.
  EXPECT_FALSE(ecdsa_sign_der(0, digest, sizeof(digest), buf.data(), 8, &len, key.get()));
  EXPECT_TRUE(last_error_is(26, 105));
  EXPECT_EQ(len, 0u);
  for (size_t i = 8; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xaa) << i;
  // 72 is the largest DER size for P-256, so a capacity of 72 is enough for whatever signature
  // comes out.
  ASSERT_TRUE(ecdsa_sign_der(0, digest, sizeof(digest), buf.data(), 72, &len, key.get()));
  EXPECT_LE(len, 72u);
  EXPECT_TRUE(ecdsa_verify_der(0, digest, sizeof(digest), buf.data(), len, key.get()));
  for (size_t i = 72; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xaa) << i;
}

TEST(Ecdsa, Sizes) {
  // Each integer can need a leading zero and has a two-byte header. For 32 bytes that is 2 * (32 +
  // 1 + 2) = 70 plus 2 for the sequence, 72 in all. For 66 the content is 138 bytes, above 127, so
  // the sequence header takes 3 bytes and the total is 141.
  EXPECT_EQ(ecdsa_max_der_size(28), 64u);
  EXPECT_EQ(ecdsa_max_der_size(32), 72u);
  EXPECT_EQ(ecdsa_max_der_size(48), 104u);
  EXPECT_EQ(ecdsa_max_der_size(66), 141u);
  // A size whose computation would overflow gives 0, not a small wrapped number.
  EXPECT_EQ(ecdsa_max_der_size(SIZE_MAX), 0u);
  EXPECT_EQ(ecdsa_max_signature_size(nullptr), 0u);
}

TEST(Ecdsa, DigestTruncation) {
  const EC_GROUP* p521 = ec_group_p521();
  std::vector<uint8_t> d66(66, 0xff), d64(64, 0xff);
  EC_SCALAR m66, m64;
  ecdsa_digest_to_scalar(p521, &m66, d66.data(), d66.size());
  ecdsa_digest_to_scalar(p521, &m64, d64.data(), d64.size());
  // 66 bytes keep the leftmost 521 bits (2^521 - 1, reduced once below n); 64 bytes are whole.
  BnPtr expect(bn_allocate()), two521(bn_allocate());
  // Sets bit 521 and subtracts one, giving 521 one bits, which is what the leftmost bits of 66
  // bytes of 0xff amount to. Subtracting n once brings the value below n.
  ASSERT_TRUE(bn_set_bit(two521.get(), 521));
  ASSERT_TRUE(bn_sub_u64(two521.get(), 1));
  ASSERT_TRUE(bn_sub_signed(expect.get(), two521.get(), &p521->order.N));
  EC_SCALAR want;
  ASSERT_TRUE(ec_bignum_to_scalar(p521, &want, expect.get()));
  EXPECT_TRUE(ec_scalar_equal_vartime(p521, &m66, &want));
  // 64 bytes fill words 0 to 7 and leave word 8 zero: a digest shorter than the order is not
  // shifted up.
  EXPECT_EQ(m64.words[8], 0u);
  EXPECT_EQ(m64.words[7], ~0ull);
  // SHA-512 length on P-256 uses the first 32 bytes; SHA-256 length on P-384 is a small integer.
  const EC_GROUP* p256 = ec_group_p256();
  std::vector<uint8_t> d(64);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i);
  EC_SCALAR a, b;
  ecdsa_digest_to_scalar(p256, &a, d.data(), 64);
  ecdsa_digest_to_scalar(p256, &b, d.data(), 32);
  EXPECT_TRUE(ec_scalar_equal_vartime(p256, &a, &b));
  const EC_GROUP* p384 = ec_group_p384();
  ecdsa_digest_to_scalar(p384, &a, d.data(), 32);
  EXPECT_EQ(a.words[4] | a.words[5], 0u);
  // Digest bytes are big-endian and words are little-endian, so the last eight bytes, 0x18 to
  // 0x1f, make up word 0.
  EXPECT_EQ(a.words[0], 0x18191a1b1c1d1e1full);
}

TEST(Ecdsa, ComponentRangesAndEncodings) {
  const EC_GROUP* g = ec_group_p256();
  KeyPtr key = generated_key(g);
  uint8_t digest[32] = {9};
  SigPtr good(ecdsa_sign_digest(digest, sizeof(digest), key.get()));
  ASSERT_NE(good, nullptr);
  SigPtr again(ecdsa_sign_digest(digest, sizeof(digest), key.get()));
  // Signing the same digest twice must give different r, because each signature uses its own
  // nonce.
  EXPECT_NE(ORV_LC_SYMBOL(BN_cmp)(good->r, again->r), 0);
  // r or s of 0 or n.
  for (int which = 0; which < 4; which++) {
    SigPtr bad(ecdsa_signature_new());
    ASSERT_TRUE(bn_copy_value(bad->r, good->r));
    ASSERT_TRUE(bn_copy_value(bad->s, good->s));
    // Odd values of which change s and even ones r; 0 and 1 set the component to 0, 2 and 3 set it
    // to n. Valid components lie from 1 to n - 1, so these are the nearest refused values.
    BN_VALUE* target = which % 2 ? bad->s : bad->r;
    if (which < 2) {
      bn_set_zero(target);
    } else {
      ASSERT_TRUE(bn_copy_value(target, &g->order.N));
    }
    EXPECT_FALSE(ecdsa_verify_digest(digest, sizeof(digest), bad.get(), key.get()));
    EXPECT_TRUE(last_error_is(26, 100));
  }
  EXPECT_FALSE(ecdsa_verify_digest(digest, sizeof(digest), good.get(), nullptr));
  EXPECT_TRUE(last_error_is(26, 101));
  uint8_t* der;
  size_t der_len;
  ASSERT_TRUE(ecdsa_signature_marshal_der(&der, &der_len, good.get()));
  std::vector<uint8_t> enc(der, der + der_len);
  ORV_LC_SYMBOL(OPENSSL_free)(der);
  EXPECT_TRUE(ecdsa_verify_der(0, digest, sizeof(digest), enc.data(), enc.size(), key.get()));
  // Trailing byte: parse_der refuses, parse_cbs leaves it.
  std::vector<uint8_t> trailing = enc;
  trailing.push_back(0);
  // The parser for a whole buffer refuses leftover bytes, while the one working on a CBS stops
  // after the signature and leaves the byte for its caller.
  EXPECT_EQ(ecdsa_signature_parse_der(trailing.data(), trailing.size()), nullptr);
  EXPECT_TRUE(last_error_is(26, 100));
  CBS_VIEW cbs;
  cbs_init_span(&cbs, trailing.data(), trailing.size());
  SigPtr parsed(ecdsa_signature_parse_cbs(&cbs));
  EXPECT_NE(parsed, nullptr);
  EXPECT_EQ(cbs_remaining(&cbs), 1u);
  // A long-form length where the short one fits: BER, not DER.
  std::vector<uint8_t> ber = {0x30, 0x81, static_cast<uint8_t>(enc[1])};
  ber.insert(ber.end(), enc.begin() + 2, enc.end());
  EXPECT_FALSE(ecdsa_verify_der(0, digest, sizeof(digest), ber.data(), ber.size(), key.get()));
  err_clear_queue();
  // A superfluous leading zero in r.
  std::vector<uint8_t> padded = {0x30, static_cast<uint8_t>(enc[1] + 1), 0x02,
                                 static_cast<uint8_t>(enc[3] + 1), 0x00};
  padded.insert(padded.end(), enc.begin() + 4, enc.end());
  EXPECT_FALSE(
      ecdsa_verify_der(0, digest, sizeof(digest), padded.data(), padded.size(), key.get()));
  err_clear_queue();
  // A negative r.
  const uint8_t negative[] = {0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01};
  EXPECT_EQ(ecdsa_signature_parse_der(negative, sizeof(negative)), nullptr);
  EXPECT_TRUE(last_error_is(26, 100));
  // A key without a public point.
  KeyPtr no_pub(ec_key_new());
  ASSERT_TRUE(ec_key_set_group(no_pub.get(), g));
  EXPECT_FALSE(ecdsa_verify_digest(digest, sizeof(digest), good.get(), no_pub.get()));
  EXPECT_TRUE(last_error_is(26, 101));
}

TEST(Ecdsa, SignHookReceivesType) {
  // Static, so that the hook can write to it without capturing and still convert to a function
  // pointer.
  static int seen_type = -1;
  EC_KEY_METHOD hook = {};
  hook.sign = [](int type, const uint8_t*, int, uint8_t*, uint32_t* len, const BN_VALUE* kinv,
                 const BN_VALUE* r, EC_KEY*) {
    seen_type = type;
    *len = kinv == nullptr && r == nullptr ? 3 : 4;
    return 7;
  };
  KeyPtr key(ec_key_new_with_method(&hook));
  uint8_t buf[8];
  uint32_t len = 0;
  // The key has no group, and yet the call succeeds: with a sign hook installed, the hook's return
  // value 7 and its length come straight back. The length 3 also shows that kinv and r were passed
  // as null.
  EXPECT_EQ(ecdsa_sign_der(5, buf, 1, buf, sizeof(buf), &len, key.get()), 7);
  EXPECT_EQ(seen_type, 5);
  EXPECT_EQ(len, 3u);
}

TEST(Ecdsa, SignAndVerifyEveryCurve) {
  for (const EC_GROUP* g : all_groups) {
    KeyPtr key = generated_key(g);
    uint8_t digest[64] = {0x80, 1, 2};
    uint8_t sig[141];
    uint32_t len;
    ASSERT_TRUE(ecdsa_sign_der(0, digest, 48, sig, sizeof(sig), &len, key.get()));
    EXPECT_LE(len, ecdsa_max_signature_size(key.get()));
    EXPECT_TRUE(ecdsa_verify_der(0, digest, 48, sig, len, key.get()));
    // Changes the leftmost byte, which stays in use even when the digest is cut to a shorter
    // order, so verification must fail on each curve.
    digest[0] ^= 1;
    EXPECT_FALSE(ecdsa_verify_der(0, digest, 48, sig, len, key.get()));
    EXPECT_TRUE(last_error_is(26, 205));
  }
}

// ---- ECDH ------------------------------------------------------------------------------------

TEST(Ecdh, SharedSecretAndPeerChecks) {
  for (const EC_GROUP* g : all_groups) {
    KeyPtr a = generated_key(g), b = generated_key(g);
    uint8_t s1[EC_MAX_BYTES], s2[EC_MAX_BYTES];
    size_t l1 = sizeof(s1), l2 = sizeof(s2);
    // Each side combines its own private scalar with the other's public point; both products are
    // the same point, so the x coordinates agree. The length goes in as the capacity and comes
    // back as the field length.
    ASSERT_TRUE(ecdh_compute_shared_x(s1, &l1, b->pub_key, a.get()));
    ASSERT_TRUE(ecdh_compute_shared_x(s2, &l2, a->pub_key, b.get()));
    EXPECT_EQ(l1, ec_group_field_len(g));
    EXPECT_EQ(ec_test::hex(s1, l1), ec_test::hex(s2, l2));
    if (g == ec_group_p521()) {
      // 521 bits are 65 full bytes and one bit, so the first of the 66 bytes can only be 0 or 1.
      EXPECT_LE(s1[0], 1);
    }
    // Unlike derive in the key-operation table, this function does not truncate: one byte too few
    // is an error.
    size_t small = ec_group_field_len(g) - 1;
    EXPECT_FALSE(ecdh_compute_shared_x(s1, &small, b->pub_key, a.get()));
    EXPECT_TRUE(last_error_is(27, 102));
    PointPtr inf(ec_point_new(g));
    // The earlier call replaced the capacity with the secret's length, so it is set again before
    // l1 is reused.
    l1 = sizeof(s1);
    EXPECT_FALSE(ecdh_compute_shared_x(s1, &l1, inf.get(), a.get()));
    EXPECT_TRUE(last_error_is(15, 132));
  }
  KeyPtr a = generated_key(ec_group_p256());
  KeyPtr other = generated_key(ec_group_p384());
  uint8_t s[EC_MAX_BYTES];
  size_t l = sizeof(s);
  EXPECT_FALSE(ecdh_compute_shared_x(s, &l, other->pub_key, a.get()));
  EXPECT_TRUE(last_error_is(15, 106));
  KeyPtr pub_only(ec_key_new());
  ASSERT_TRUE(ec_key_set_group(pub_only.get(), ec_group_p256()));
  EXPECT_FALSE(ecdh_compute_shared_x(s, &l, a->pub_key, pub_only.get()));
  EXPECT_TRUE(last_error_is(27, 101));
}

// ---- key-operation entries -------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { evp_pkey_release(k); }
};
struct CtxFree {
  void operator()(EVP_KEY_OP_CTX* c) const { evp_op_ctx_release(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_KEY_OP_CTX, CtxFree>;

// Takes the key by value and gives its reference to the new key object, so the EC key is freed
// with the returned pointer. The key may have no group or point, which some tests rely on.
PkeyPtr wrap(KeyPtr key) {
  PkeyPtr p(evp_pkey_allocate());
  EXPECT_TRUE(ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(p.get(), key.release()));
  return p;
}

TEST(EcKeyop, SignVerifyAndSizes) {
  const EVP_KEY_OP_METHOD* m = evp_op_method_ec();
  for (auto [g, size] : {std::pair{ec_group_p256(), 72u}, std::pair{ec_group_p384(), 104u},
                         std::pair{ec_group_p521(), 141u}}) {
    PkeyPtr pkey = wrap(generated_key(g));
    CtxPtr ctx(evp_op_ctx_for_key(pkey.get(), nullptr));
    ASSERT_NE(ctx, nullptr);
    uint8_t digest[32] = {4};
    size_t len = 0;
    // A null output asks for the size. The answer is the largest DER size for the curve, so a real
    // signature may be shorter.
    ASSERT_TRUE(m->sign(ctx.get(), nullptr, &len, digest, sizeof(digest)));
    EXPECT_EQ(len, size);
    std::vector<uint8_t> sig(len);
    // The check is made against the largest size, so one byte less is refused whatever the
    // signature's length would be, and the length is left as the caller set it.
    len = size - 1;
    EXPECT_FALSE(m->sign(ctx.get(), sig.data(), &len, digest, sizeof(digest)));
    EXPECT_TRUE(last_error_is(6, 100));
    EXPECT_EQ(len, size - 1);
    len = sig.size();
    ASSERT_TRUE(m->sign(ctx.get(), sig.data(), &len, digest, sizeof(digest)));
    // Uses the length returned by sign, not the size of the buffer, as the signature may end
    // earlier.
    EXPECT_EQ(m->verify(ctx.get(), sig.data(), len, digest, sizeof(digest)), 1);
  }
}

TEST(EcKeyop, Controls) {
  const EVP_KEY_OP_METHOD* m = evp_op_method_ec();
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyEc, nullptr));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(m->ctrl(ctx.get(), 1, 0, const_cast<EVP_MD*>(digest_md5())), 0);
  EXPECT_TRUE(last_error_is(6, 111));
  EXPECT_EQ(m->ctrl(ctx.get(), 1, 0, const_cast<EVP_MD*>(digest_md5_sha1())), 0);
  EXPECT_TRUE(last_error_is(6, 111));
  EXPECT_EQ(m->ctrl(ctx.get(), 1, 0, const_cast<EVP_MD*>(digest_sha3_256())), 1);
  // Command 2 returns the digest that command 1 stored, through a pointer to a pointer. It must be
  // the accepted one and not either of the two refused before.
  const EVP_MD* got = nullptr;
  EXPECT_EQ(m->ctrl(ctx.get(), 2, 0, &got), 1);
  EXPECT_EQ(got, digest_sha3_256());
  EXPECT_EQ(m->ctrl(ctx.get(), 3, 1, nullptr), 1);
  // Command 4109 takes a curve number. 0 names no curve and is refused, leaving the context
  // without a curve, as the first keygen below shows.
  EXPECT_EQ(m->ctrl(ctx.get(), 4109, 0, nullptr), 0);
  EXPECT_TRUE(last_error_is(15, 123));
  EXPECT_EQ(m->ctrl(ctx.get(), 77, 0, nullptr), 0);
  EXPECT_TRUE(last_error_is(6, 101));
  // Key generation without a curve, then with P-256.
  PkeyPtr out(evp_pkey_allocate());
  EXPECT_EQ(m->keygen(ctx.get(), out.get()), 0);
  EXPECT_TRUE(last_error_is(6, 124));
  EXPECT_EQ(m->ctrl(ctx.get(), 4109, kNidP256, nullptr), 1);
  ASSERT_EQ(m->keygen(ctx.get(), out.get()), 1);
  EC_KEY* k = evp_pkey_get_ec_key(out.get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(ec_key_group(k), ec_group_p256());
  EXPECT_EQ(m->ctrl_str(ctx.get(), "ec_param_enc", "named_curve"), 1);
  // -2 is a different answer from the 0 of a failed command, so callers must not test the result
  // for being non-zero.
  EXPECT_EQ(m->ctrl_str(ctx.get(), "ec_param_enc", "explicit"), -2);
  EXPECT_EQ(m->ctrl_str(ctx.get(), "ec_paramgen_curve", "no-such-curve"), 0);
  EXPECT_TRUE(last_error_is(6, 109));
}

TEST(EcKeyop, Derive) {
  const EVP_KEY_OP_METHOD* m = evp_op_method_ec();
  PkeyPtr own = wrap(generated_key(ec_group_p256()));
  PkeyPtr peer = wrap(generated_key(ec_group_p256()));
  CtxPtr ctx(evp_op_ctx_for_key(own.get(), nullptr));
  uint8_t out[100];
  size_t len = 0;
  EXPECT_EQ(m->derive(ctx.get(), out, &len), 0);
  EXPECT_TRUE(last_error_is(6, 117));
  // Stored directly, without taking a reference, so the test's own pointer has to keep the peer
  // key alive while the context uses it.
  ctx->peer_key = peer.get();
  ASSERT_TRUE(m->derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  uint8_t full[100];
  len = sizeof(full);
  ASSERT_TRUE(m->derive(ctx.get(), full, &len));
  EXPECT_EQ(len, 32u);
  std::memset(out, 0xcc, sizeof(out));
  // A buffer shorter than the secret is not an error here: the first 20 of the 32 bytes are
  // written and the length stays 20. The byte after them must keep its filling.
  len = 20;
  ASSERT_TRUE(m->derive(ctx.get(), out, &len));
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(std::memcmp(out, full, 20), 0);
  EXPECT_EQ(out[20], 0xcc);
  // A peer key without a public point: refused, output untouched.
  PkeyPtr empty = wrap(KeyPtr(ec_key_new()));
  ctx->peer_key = empty.get();
  len = sizeof(out);
  EXPECT_EQ(m->derive(ctx.get(), out, &len), 0);
  EXPECT_TRUE(last_error_is(6, 117));
  EXPECT_EQ(out[20], 0xcc);
  // Locals are destroyed in reverse order, so empty goes before ctx. Clearing the pointer keeps
  // the context from holding a released key during its own cleanup.
  ctx->peer_key = nullptr;
}

// ---- DER -------------------------------------------------------------------------------------

std::vector<uint8_t> p256_explicit(int variant) {
  // SEQUENCE { 1, prime field, curve { a, b }, base, order, cofactor }, built from the group.
  const EC_GROUP* g = ec_group_p256();
  // The variants are: 0 regular, 1 cofactor 2, 2 compressed base point, 3 b raised by one, 4 no
  // cofactor. Each of the last four departs from variant 0 in a single place.
  BnPtr p(bn_allocate()), a(bn_allocate()), b(bn_allocate());
  EXPECT_TRUE(ec_group_get_curve(g, p.get(), a.get(), b.get()));
  if (variant == 3) {
    EXPECT_TRUE(bn_add_u64(b.get(), 1));
  }
  CBB cbb, seq, field, oid, curve, os;
  cbb_clear_struct(&cbb);
  EXPECT_TRUE(cbb_init_growable(&cbb, 0));
  EXPECT_TRUE(cbb_add_child(&cbb, &seq, ORV_LC_ASN1_SEQUENCE));
  EXPECT_TRUE(cbb_write_asn1_u64(&seq, 1, ORV_LC_ASN1_INTEGER));
  EXPECT_TRUE(cbb_add_child(&seq, &field, ORV_LC_ASN1_SEQUENCE));
  const uint8_t prime_field[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};
  EXPECT_TRUE(cbb_add_child(&field, &oid, ORV_LC_ASN1_OBJECT));
  EXPECT_TRUE(cbb_append_bytes(&oid, prime_field, sizeof(prime_field)));
  EXPECT_TRUE(bn_marshal_der_integer(&field, p.get()));
  EXPECT_TRUE(cbb_add_child(&seq, &curve, ORV_LC_ASN1_SEQUENCE));
  // The same handle os is used for three octet strings in turn, so each has to be filled
  // completely before the next one is opened.
  EXPECT_TRUE(cbb_add_child(&curve, &os, ORV_LC_ASN1_OCTETSTRING));
  EXPECT_TRUE(bn_write_padded_to_cbb(&os, 32, a.get()));
  EXPECT_TRUE(cbb_add_child(&curve, &os, ORV_LC_ASN1_OCTETSTRING));
  // Shortest form of b: numeric comparison ignores the width.
  EXPECT_TRUE(bn_write_padded_to_cbb(&os, BN_num_bytes(b.get()), b.get()));
  EXPECT_TRUE(cbb_add_child(&seq, &os, ORV_LC_ASN1_OCTETSTRING));
  std::vector<uint8_t> base = encode(g, g->generator.raw, variant == 2 ? 2 : 4);
  EXPECT_TRUE(cbb_append_bytes(&os, base.data(), base.size()));
  EXPECT_TRUE(bn_marshal_der_integer(&seq, &g->order.N));
  if (variant != 4) {
    EXPECT_TRUE(cbb_write_asn1_u64(&seq, variant == 1 ? 2 : 1, ORV_LC_ASN1_INTEGER));
  }
  uint8_t* out;
  size_t len;
  EXPECT_TRUE(cbb_take_output(&cbb, &out, &len));
  std::vector<uint8_t> v(out, out + len);
  ORV_LC_SYMBOL(OPENSSL_free)(out);
  return v;
}

TEST(EcDer, Parameters) {
  struct Case {
    int variant;
    int reason;  // 0: parses to P-256 with form 2
  };
  // The cofactor is optional but has to be right when present, so 4 parses and 1 does not. The
  // changed b gives the same code as an unknown curve, since the parameters then match no built-in
  // one.
  const Case cases[] = {{0, 0}, {4, 0}, {1, 123}, {2, 111}, {3, 123}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::vector<uint8_t> der = p256_explicit(c.variant);
    CBS_VIEW cbs;
    cbs_init_span(&cbs, der.data(), der.size());
    int form = -1;
    // The form tells the caller how the curve was written: 2 for explicit parameters and 1 for a
    // named curve, as the case further down shows.
    const EC_GROUP* g = ec_parameters_parse_der(&cbs, &form);
    if (c.reason == 0) {
      EXPECT_EQ(g, ec_group_p256());
      EXPECT_EQ(form, 2);
    } else {
      EXPECT_EQ(g, nullptr);
      EXPECT_TRUE(last_error_is(15, c.reason));
    }
  }
  const uint8_t named[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
  CBS_VIEW cbs;
  cbs_init_span(&cbs, named, sizeof(named));
  int form;
  EXPECT_EQ(ec_parameters_parse_der(&cbs, &form), ec_group_p384());
  EXPECT_EQ(form, 1);
  cbs_init_span(&cbs, named, sizeof(named));
  // The form pointer is required even for a named curve that would otherwise parse.
  EXPECT_EQ(ec_parameters_parse_der(&cbs, nullptr), nullptr);
  EXPECT_TRUE(last_error_is(14, 67));
  const uint8_t unknown[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x01};
  cbs_init_span(&cbs, unknown, sizeof(unknown));
  EXPECT_EQ(ec_parameters_parse_der(&cbs, &form), nullptr);
  EXPECT_TRUE(last_error_is(15, 123));
}

std::vector<uint8_t> marshal_private(const EC_KEY* key, uint32_t flags) {
  CBB cbb;
  cbb_clear_struct(&cbb);
  EXPECT_TRUE(cbb_init_growable(&cbb, 0));
  EXPECT_TRUE(ec_private_key_marshal_der(&cbb, key, flags));
  uint8_t* out;
  size_t len;
  EXPECT_TRUE(cbb_take_output(&cbb, &out, &len));
  std::vector<uint8_t> v(out, out + len);
  ORV_LC_SYMBOL(OPENSSL_free)(out);
  return v;
}

// With a null expected group the curve must be given in the DER. Otherwise the expected group
// fills in for absent parameters and must agree with those present.
KeyPtr parse_private(const std::vector<uint8_t>& der, const EC_GROUP* expected) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  return KeyPtr(ec_private_key_parse_der(&cbs, expected));
}

TEST(EcDer, PrivateKeys) {
  for (const EC_GROUP* g : all_groups) {
    KeyPtr key = generated_key(g);
    std::vector<uint8_t> full = marshal_private(key.get(), 0);
    KeyPtr back = parse_private(full, nullptr);
    ASSERT_NE(back, nullptr);
    // Compares whole encodings, which covers the curve, the scalar and the public point in one
    // step.
    EXPECT_EQ(marshal_private(back.get(), 0), full);
    // Without [1]: the public point is recomputed and the flag remembered.
    std::vector<uint8_t> no_pub = marshal_private(key.get(), EC_ENCODING_NO_PUBLIC_KEY);
    KeyPtr k2 = parse_private(no_pub, nullptr);
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(ec_point_compare(g, k2->pub_key, key->pub_key, nullptr), 0);
    EXPECT_TRUE(ec_key_encoding_flags(k2.get()) & EC_ENCODING_NO_PUBLIC_KEY);
    // The remembered flags make a second encoding identical to the input, so a key read without
    // its public point is written without it again.
    EXPECT_EQ(marshal_private(k2.get(), ec_key_encoding_flags(k2.get())), no_pub);
    // The privateKey OCTET STRING has the order's byte length.
    CBS_VIEW cbs, seq, priv;
    uint64_t version;
    cbs_init_span(&cbs, full.data(), full.size());
    ASSERT_TRUE(cbs_get_asn1(&cbs, &seq, ORV_LC_ASN1_SEQUENCE));
    ASSERT_TRUE(cbs_read_asn1_u64(&seq, &version));
    ASSERT_TRUE(cbs_get_asn1(&seq, &priv, ORV_LC_ASN1_OCTETSTRING));
    // The length is fixed by the order, for example 28 bytes for P-224 and 66 for P-521, and does
    // not shrink when the scalar has leading zeros.
    EXPECT_EQ(cbs_remaining(&priv), BN_num_bytes(&g->order.N));
    // Without [0] an expected group is needed.
    std::vector<uint8_t> bare = marshal_private(key.get(), 3);
    EXPECT_EQ(parse_private(bare, nullptr), nullptr);
    EXPECT_TRUE(last_error_is(15, 114));
    EXPECT_NE(parse_private(bare, g), nullptr);
  }
  KeyPtr k384 = generated_key(ec_group_p384());
  EXPECT_EQ(parse_private(marshal_private(k384.get(), 0), ec_group_p256()), nullptr);
  EXPECT_TRUE(last_error_is(15, 130));
  // A public key that does not belong to the private scalar.
  KeyPtr a = generated_key(ec_group_p256()), b = generated_key(ec_group_p256());
  // Neither the setter nor the encoder compares the point with the scalar; the parser does, and it
  // has to refuse this pair.
  ASSERT_TRUE(ec_key_set_public_point(a.get(), b->pub_key));
  EXPECT_EQ(parse_private(marshal_private(a.get(), 0), nullptr), nullptr);
  EXPECT_TRUE(last_error_is(15, 113));
}

// Wycheproof ECDH with the public key as SubjectPublicKeyInfo through the key-encoding table.
class WycheproofEcdhSpki : public testing::TestWithParam<const char*> {};

TEST_P(WycheproofEcdhSpki, Derive) {
  std::string name = GetParam();
  size_t n = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].get<int>()));
        const EC_GROUP* g = ec_group_by_nid(group["curve"] == "secp224r1"   ? kNidP224
                                            : group["curve"] == "secp256r1" ? kNidP256
                                            : group["curve"] == "secp384r1" ? kNidP384
                                            : group["curve"] == "secp521r1" ? kNidP521
                                                                            : kNidSecp256k1);
        KeyPtr key = ec_test::key_from_hex(g, t["private"], "", "");
        ASSERT_NE(key, nullptr);
        std::vector<uint8_t> spki = ec_test::unhex(t["public"]);
        CBS_VIEW cbs;
        cbs_init_span(&cbs, spki.data(), spki.size());
        PkeyPtr pkey(evp_parse_spki(&cbs));
        bool ok = false;
        uint8_t out[EC_MAX_BYTES];
        size_t out_len = sizeof(out);
        // A failed parse is an ordinary outcome here and leaves ok false. Bytes left over after
        // the key count as a refusal too.
        if (pkey != nullptr && cbs_remaining(&cbs) == 0) {
          // The built-in groups are single objects, so comparing the group pointers is enough to
          // reject a peer on another curve.
          const EC_KEY* peer = evp_pkey_get_ec_key(pkey.get());
          if (peer != nullptr && peer->pub_key != nullptr && peer->group == g &&
              ecdh_compute_shared_x(out, &out_len, peer->pub_key, key.get())) {
            ok = true;
          }
        }
        std::string result = t["result"];
        bool expect = result == "valid";
        bool no_cofactor = false;
        // This flag is looked at first because it overrides the file's own result.
        for (const auto& flag : t["flags"]) no_cofactor |= flag == "NoCofactor";
        if (no_cofactor) {
          // The cofactor is optional in ECParameters: parameters without it that equal a built-in
          // curve are that curve. (The files hold the same input once as invalid, once acceptable.)
          expect = true;
        } else if (result == "acceptable") {
          // Compressed points and explicit parameters equal to the built-in curve are accepted; a
          // changed or missing cofactor, and BER, are refused.
          expect = true;
          // An acceptable case is expected to pass unless one of these flags marks an encoding or
          // parameter change that the parser refuses.
          for (const auto& flag : t["flags"]) {
            if (flag == "InvalidAsn" || flag == "ModifiedCofactor" || flag == "UnusedParam" ||
                flag == "ModifiedGenerator" || flag == "WrongOrder" ||
                flag == "ModifiedCurveParameter") {
              expect = false;
            }
          }
        }
        EXPECT_EQ(ok, expect) << t["comment"];
        // The shared secret has meaning only after an accepted derivation; for refused input the
        // buffer was not filled.
        if (ok) {
          EXPECT_EQ(ec_test::hex(out, out_len), t["shared"]);
        }
        // Refused cases leave errors behind, which must not reach the next case.
        err_clear_queue();
      });
  // Without this check an empty test file would pass unnoticed.
  EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdhSpki,
                         testing::Values("ecdh_secp224r1_test.json", "ecdh_secp256r1_test.json",
                                         "ecdh_secp384r1_test.json", "ecdh_secp521r1_test.json",
                                         "ecdh_secp256k1_test.json"));

TEST(EcCodec, Queries) {
  PkeyPtr a = wrap(generated_key(ec_group_p256()));
  PkeyPtr b = wrap(generated_key(ec_group_p384()));
  const EVP_KEY_CODEC* codec = evp_codec_for_type(kEvpPkeyEc);
  EXPECT_EQ(codec->bits(a.get()), 256);
  EXPECT_EQ(codec->max_output_size(b.get()), 104);
  EXPECT_EQ(codec->compare_parameters(a.get(), b.get()), 0);
  EXPECT_EQ(codec->copy_parameters(a.get(), b.get()), 0);
  EXPECT_TRUE(last_error_is(15, 130));
  PkeyPtr empty = wrap(KeyPtr(ec_key_new()));
  // A key without a group has 0 bits, and asking for them is not an error: the queue, emptied just
  // before, has to stay empty.
  EXPECT_EQ(codec->bits(empty.get()), 0);
  EXPECT_EQ(err_peek_newest_code(), 0u);
  EXPECT_EQ(codec->parameters_missing(empty.get()), 1);
  // Round trip through SPKI and PKCS #8.
  CBB cbb;
  cbb_clear_struct(&cbb);
  ASSERT_TRUE(cbb_init_growable(&cbb, 0));
  ASSERT_TRUE(codec->encode_private(&cbb, a.get()));
  CBS_VIEW cbs;
  // The view reads from the builder's buffer, so the builder is cleaned up only after the parse.
  // It is then cleared and initialised again for the public encoding.
  cbs_init_span(&cbs, cbb_data(&cbb), cbb_len(&cbb));
  PkeyPtr back(evp_parse_pkcs8(&cbs));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(codec->compare_public(a.get(), back.get()), 1);
  cbb_cleanup(&cbb);
  cbb_clear_struct(&cbb);
  ASSERT_TRUE(cbb_init_growable(&cbb, 0));
  ASSERT_TRUE(codec->encode_public(&cbb, a.get()));
  cbs_init_span(&cbs, cbb_data(&cbb), cbb_len(&cbb));
  PkeyPtr pub(evp_parse_spki(&cbs));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(codec->compare_public(a.get(), pub.get()), 1);
  // The temporary key object lives until the end of the full expression, so its raw pointer is
  // valid for the whole comparison.
  EXPECT_EQ(codec->compare_public(a.get(), wrap(generated_key(ec_group_p256())).get()), 0);
  cbb_cleanup(&cbb);
}

// The EC table driven through the key-operation layer's own calls.
TEST(EcKeyop, ThroughTheLayer) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyEc, nullptr));
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(evp_pkey_keygen_start(ctx.get()), 1);
  // Starts as null so that the run creates the key object; the caller then owns it.
  EVP_PKEY* generated = nullptr;
  EXPECT_EQ(evp_pkey_keygen_run(ctx.get(), &generated), 0);
  EXPECT_TRUE(last_error_is(6, 124));
  // An object short name names the curve too.
  ASSERT_EQ(ctx->method->ctrl_str(ctx.get(), "ec_paramgen_curve", "prime256v1"), 1);
  ASSERT_EQ(evp_pkey_keygen_run(ctx.get(), &generated), 1);
  PkeyPtr p256(generated);
  EXPECT_EQ(ec_key_group(evp_pkey_get_ec_key(p256.get())), ec_group_p256());
  ASSERT_EQ(ec_ctx_set_named_curve(ctx.get(), kNidP521), 1);
  // p256 owns the first object now. Setting the pointer back to null makes the next run create a
  // new one and leaves that key alone.
  generated = nullptr;
  ASSERT_EQ(evp_pkey_keygen_run(ctx.get(), &generated), 1);
  PkeyPtr p521(generated);
  EXPECT_EQ(ec_key_group(evp_pkey_get_ec_key(p521.get())), ec_group_p521());
  // A context made for an existing key generates on its curve.
  CtxPtr kctx(evp_op_ctx_for_key(p521.get(), nullptr));
  ASSERT_EQ(evp_pkey_keygen_start(kctx.get()), 1);
  generated = nullptr;
  ASSERT_EQ(evp_pkey_keygen_run(kctx.get(), &generated), 1);
  PkeyPtr again(generated);
  EXPECT_EQ(ec_key_group(evp_pkey_get_ec_key(again.get())), ec_group_p521());
  // Sign and verify through the layer, then derive.
  CtxPtr sctx(evp_op_ctx_for_key(p256.get(), nullptr));
  ASSERT_EQ(evp_pkey_sign_start(sctx.get()), 1);
  uint8_t digest[32] = {7}, sig[72];
  size_t sig_len = sizeof(sig);
  ASSERT_EQ(evp_pkey_sign_run(sctx.get(), sig, &sig_len, digest, sizeof(digest)), 1);
  CtxPtr vctx(evp_op_ctx_for_key(p256.get(), nullptr));
  ASSERT_EQ(evp_pkey_verify_start(vctx.get()), 1);
  EXPECT_EQ(evp_pkey_verify_run(vctx.get(), sig, sig_len, digest, sizeof(digest)), 1);
  // Parameters cannot be copied across curves; into an empty key object they can.
  PkeyPtr p384 = wrap(generated_key(ec_group_p384()));
  EXPECT_EQ(evp_pkey_copy_parameters(p384.get(), p256.get()), 0);
  EXPECT_TRUE(last_error_is(6, 104));
  PkeyPtr empty(evp_pkey_allocate());
  // The target has neither a type nor a key yet, so copying has to supply both along with the
  // curve.
  ASSERT_EQ(evp_pkey_copy_parameters(empty.get(), p256.get()), 1);
  EXPECT_EQ(ec_key_group(evp_pkey_get_ec_key(empty.get())), ec_group_p256());
  EXPECT_EQ(evp_pkey_compare_parameters(empty.get(), p256.get()), 1);
}

// ---- wNAF and the field-table multiplications ------------------------------------------------

TEST(EcWnaf, Examples) {
  struct Case {
    uint64_t scalar;
    size_t bits;
    int w;
    std::vector<int> digits;
  };
  // Digits are listed from the lowest weight up, one more than the bit count, since a negative
  // digit can carry out at the top. 255 becomes -1 + 256, so digit 0 is -1 and digit 8 is 1. 7
  // with width 1 becomes -1 + 8.
  const Case cases[] = {
      {0, 8, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 8, 4, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {255, 8, 4, {-1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {136, 8, 4, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {7, 3, 1, {-1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    EC_SCALAR s = scalar_u64(c.scalar);
    std::vector<int8_t> out(c.bits + 1);
    ec_compute_wNAF(out.data(), &s, c.bits, c.w);
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), c.digits) << c.scalar;
  }
}

TEST(EcWnaf, EveryWidthSumsBack) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  for (int w = 1; w <= 7; w++) {
    for (int i = 0; i < 200; i++) {
      size_t bits = 1 + rng() % 63;
      uint64_t v = bits == 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1);
      EC_SCALAR s = scalar_u64(v);
      std::vector<int8_t> out(bits + 1);
      ec_compute_wNAF(out.data(), &s, bits, w);
      // A digit can have a magnitude of up to 127 and a weight of up to 2^63, so the partial sums
      // need more than 64 bits.
      __int128 sum = 0;
      for (size_t j = 0; j <= bits; j++) {
        // Digits stay below 2^w in magnitude, which bounds the table of multiples that a caller
        // needs; for w = 4 the largest odd one is 15.
        EXPECT_LT(std::abs(out[j]), 1 << w);
        sum += static_cast<__int128>(out[j]) << j;
      }
      EXPECT_EQ(static_cast<uint64_t>(sum), v) << "w " << w;
    }
  }
}

TEST(EcWnaf, PublicBatch) {
  for (const EC_GROUP* g : all_groups) {
    EC_SCALAR zero = scalar_u64(0), one = scalar_u64(1);
    EC_JACOBIAN_POINT p = mul_base(g, scalar_u64(11)), r;
    // The first scalar belongs to the generator and the second to p. Setting each to zero in turn
    // checks that an absent term adds nothing.
    ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &zero, &p, &zero));
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &one, &p, &zero));
    EXPECT_TRUE(same_point(g, r, g->generator.raw));
    ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &zero, &p, &one));
    EXPECT_TRUE(same_point(g, r, p));
    EC_SCALAR u1 = random_scalar(g), u2 = random_scalar(g);
    EC_JACOBIAN_POINT ct, t1, t2;
    // The expected value is built from the method's separate multiplications and one addition, so
    // it does not share the combined path under test.
    g->method->mul_base(g, &t1, &u1);
    g->method->mul(g, &t2, &p, &u2);
    g->method->add(g, &ct, &t1, &t2);
    ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &u1, &p, &u2));
    EXPECT_TRUE(same_point(g, r, ct));
  }
  // Four points go through heap storage and equal four single products added together.
  const EC_GROUP* g = ec_group_p384();
  EC_JACOBIAN_POINT pts[4], sum, t;
  EC_SCALAR ks[4];
  ec_jacobian_set_infinity(&sum);
  for (int i = 0; i < 4; i++) {
    pts[i] = mul_base(g, scalar_u64(100 + i));
    ks[i] = random_scalar(g);
    ec_mont_mul(g, &t, &pts[i], &ks[i]);
    ec_mont_add(g, &sum, &sum, &t);
  }
  // A null generator scalar leaves out the generator term, so the result is the sum of the four
  // products alone.
  ASSERT_TRUE(ORV_LC_SYMBOL(ec_GFp_mont_mul_public_batch)(g, &t, nullptr, pts, ks, 4));
  EXPECT_TRUE(same_point(g, t, sum));
}

TEST(EcMont, ScalarMultiplications) {
  for (const EC_GROUP* builtin : all_groups) {
    const EC_GROUP* g = generic_group(builtin);
    EC_JACOBIAN_POINT p = mul_base(g, scalar_u64(3)), r, neg = p;
    EC_SCALAR zero = scalar_u64(0), one = scalar_u64(1), nm1 = order_minus(g, 1);
    ec_mont_mul(g, &r, &p, &zero);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    ec_mont_mul(g, &r, &p, &one);
    EXPECT_TRUE(same_point(g, r, p));
    ec_jacobian_negate(g, &neg);
    // n - 1 is congruent to -1, so the product has to be -p. It is also the largest reduced scalar
    // and exercises the top windows.
    ec_mont_mul(g, &r, &p, &nm1);
    EXPECT_TRUE(same_point(g, r, neg));
    ec_mont_mul_base(g, &r, &one);
    // Compares Z itself and not just the point: for scalar 1 the comb has to return the generator
    // with Z equal to one.
    EXPECT_TRUE(ec_felem_equal(g, &r.Z, ec_group_one(g)));
    // Batch and comb equal single products.
    EC_JACOBIAN_POINT q = mul_base(g, scalar_u64(17)), s = mul_base(g, scalar_u64(23));
    EC_SCALAR a = random_scalar(g), b = random_scalar(g), c = random_scalar(g);
    EC_JACOBIAN_POINT ta, tb, tc, want2, want3, got;
    ec_mont_mul(g, &ta, &p, &a);
    ec_mont_mul(g, &tb, &q, &b);
    ec_mont_mul(g, &tc, &s, &c);
    ec_mont_add(g, &want2, &ta, &tb);
    ec_mont_add(g, &want3, &want2, &tc);
    // The last pair is optional and is left out with two nulls; the next call uses all three.
    ec_mont_mul_batch(g, &got, &p, &a, &q, &b, nullptr, nullptr);
    EXPECT_TRUE(same_point(g, got, want2));
    ec_mont_mul_batch(g, &got, &p, &a, &q, &b, &s, &c);
    EXPECT_TRUE(same_point(g, got, want3));
    EC_PRECOMP_TABLE t0, t1;
    ASSERT_TRUE(ec_mont_init_precomp(g, &t0, &p));
    ASSERT_TRUE(ec_mont_init_precomp(g, &t1, &q));
    ec_mont_mul_precomp(g, &got, &t0, &a, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(same_point(g, got, ta));
    ec_mont_mul_precomp(g, &got, &t0, &a, &t1, &b, nullptr, nullptr);
    EXPECT_TRUE(same_point(g, got, want2));
    EC_JACOBIAN_POINT inf;
    ec_jacobian_set_infinity(&inf);
    // Infinity has no affine coordinates, so no table can be built for it. This comes last because
    // t0 may no longer be usable afterwards.
    EXPECT_FALSE(ec_mont_init_precomp(g, &t0, &inf));
    EXPECT_TRUE(last_error_is(15, 119));
  }
  EC_AFFINE_POINT aff[1];
  EXPECT_TRUE(
      ec_jacobian_to_affine_batch(ec_group_p384(), aff, &ec_group_p384()->generator.raw, 1));
}

TEST(EcNistpTable, BoothRecoding) {
  struct Case {
    uint64_t in, sign, digit;
  };
  // The input is a 5-bit window with the top bit of the window below it as bit 0. Bit 5 weighs
  // -16, bits 4 to 1 weigh 8, 4, 2 and 1, and bit 0 adds 1. So 31 gives 16, 33 gives -16 + 1 =
  // -15, and 63 gives 0 with the sign set, which callers have to accept as zero.
  const Case cases[] = {{0, 0, 0}, {31, 0, 16}, {32, 1, 16}, {33, 1, 15}, {63, 1, 0}, {1, 0, 1}};
  for (const Case& c : cases) {
    uint64_t s, d;
    ec_booth_recode_window(&s, &d, c.in);
    EXPECT_EQ(s, c.sign) << c.in;
    EXPECT_EQ(d, c.digit) << c.in;
  }
}

TEST(EcNistpTable, GeneratorMultiplication) {
  for (const EC_GROUP* g : {generic_group(ec_group_p384()), generic_group(ec_group_p521())}) {
    // Installs itself as the current table, so the one from the previous pass must be gone; the
    // loop scope sees to that.
    ec_test::NistpTestTable t(g);
    size_t n = t.table.felem_num_limbs;
    auto run = [&](const EC_SCALAR& k) {
      EC_JACOBIAN_POINT r;
      // The table functions write just the curve's limbs, so the rest of each element is cleared
      // first.
      std::memset(&r, 0, sizeof(r));
      ec_nistp_scalar_mul_base(&t.table, r.X.words, r.Y.words, r.Z.words, k.words);
      return r;
    };
    // Besides zero and the extremes, the values 31, 32 and 33 lie on both sides of a 5-bit window
    // boundary, where the recoding carries into the next digit.
    std::vector<EC_SCALAR> scalars = {scalar_u64(0),     scalar_u64(1),   scalar_u64(2),
                                      scalar_u64(31),    scalar_u64(32),  scalar_u64(33),
                                      order_minus(g, 1), random_scalar(g)};
    for (const EC_SCALAR& k : scalars) {
      EXPECT_TRUE(same_point(g, run(k), mul_base(g, k))) << k.words[0];
    }
    // An even k equals (k + 1) G - G through the correction step.
    EC_SCALAR even = random_scalar(g);
    // Clearing bit 0 guarantees an even scalar, so the correction is taken on each run and not
    // just by chance.
    even.words[0] &= ~uint64_t{1};
    EXPECT_TRUE(same_point(g, run(even), mul_base(g, even)));
    // Recoding: odd digits, last positive, weighted sum = scalar with bit 0 set.
    int16_t digits[105];
    EC_SCALAR k = random_scalar(g);
    ec_nistp_recode_scalar_window5(digits, k.words, t.table.felem_num_bits);
    size_t nw = (t.table.felem_num_bits + 4) / 5;
    EXPECT_GT(digits[nw - 1], 0);
    BnPtr sum(bn_allocate()), term(bn_allocate()), want(bn_allocate());
    // Rebuilds the scalar from the top digit down, multiplying by 32 before each digit is added.
    // The digits are odd and so never zero, which lets the sign be set on the magnitude.
    for (size_t i = nw; i-- > 0;) {
      EXPECT_EQ(digits[i] & 1, 1);
      ASSERT_TRUE(bn_shift_left(sum.get(), sum.get(), 5));
      ASSERT_TRUE(bn_set_u64(term.get(), static_cast<uint64_t>(std::abs(digits[i]))));
      if (digits[i] < 0) bn_set_sign(term.get(), 1);
      ASSERT_TRUE(bn_add_signed(sum.get(), sum.get(), term.get()));
    }
    // The recoder works as if bit 0 were set, so the sum is compared with the scalar changed in
    // the same way.
    k.words[0] |= 1;
    ASSERT_TRUE(bn_set_words_value(want.get(), k.words, n));
    EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(sum.get(), want.get()), 0);
    // Odd multiples: entry 15 is 31 P.
    EC_JACOBIAN_POINT p = mul_base(g, scalar_u64(5));
    uint64_t odd[SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS];
    ec_nistp_precompute_odd_multiples(&t.table, odd, p.X.words, p.Y.words, p.Z.words);
    EC_JACOBIAN_POINT e15;
    std::memset(&e15, 0, sizeof(e15));
    // Entry i holds (2i + 1) P as three coordinates of n limbs each, so entry 15 starts at limb 15
    // * 3 * n, which is 270 for P-384. With P = 5G it must be 31 * 5 = 155 times G.
    std::memcpy(e15.X.words, odd + 15 * 3 * n, n * 8);
    std::memcpy(e15.Y.words, odd + 15 * 3 * n + n, n * 8);
    std::memcpy(e15.Z.words, odd + 15 * 3 * n + 2 * n, n * 8);
    EXPECT_TRUE(same_point(g, e15, mul_base(g, scalar_u64(155))));
    // Public two-scalar sum against the constant-time one.
    EC_SCALAR u1 = random_scalar(g), u2 = random_scalar(g);
    EC_JACOBIAN_POINT got, want_pt, t1, t2;
    std::memset(&got, 0, sizeof(got));
    // u1 belongs to the generator and u2 to p, matching the two separate products computed below.
    ec_nistp_scalar_mul_public(&t.table, got.X.words, got.Y.words, got.Z.words, u1.words, p.X.words,
                               p.Y.words, p.Z.words, u2.words);
    ec_mont_mul_base(g, &t1, &u1);
    ec_mont_mul(g, &t2, &p, &u2);
    ec_mont_add(g, &want_pt, &t1, &t2);
    EXPECT_TRUE(same_point(g, got, want_pt));
    // Addition special cases.
    EC_JACOBIAN_POINT inf, r, q = mul_base(g, scalar_u64(9));
    std::memset(&inf, 0, sizeof(inf));
    // The 0 before the second point says that its Z is to be used as given and not taken as one.
    // All-zero coordinates stand for infinity.
    ec_nistp_point_add(&t.table, r.X.words, r.Y.words, r.Z.words, inf.X.words, inf.Y.words,
                       inf.Z.words, 0, q.X.words, q.Y.words, q.Z.words);
    EXPECT_TRUE(same_point(g, r, q));
    ec_nistp_point_add(&t.table, r.X.words, r.Y.words, r.Z.words, q.X.words, q.Y.words, q.Z.words,
                       0, inf.X.words, inf.Y.words, inf.Z.words);
    EXPECT_TRUE(same_coordinates(g, r, q));
    // Passing the same point twice has to end in a doubling: 9G + 9G = 18G.
    ec_nistp_point_add(&t.table, r.X.words, r.Y.words, r.Z.words, q.X.words, q.Y.words, q.Z.words,
                       0, q.X.words, q.Y.words, q.Z.words);
    EXPECT_TRUE(same_point(g, r, mul_base(g, scalar_u64(18))));
    EC_JACOBIAN_POINT neg_q = q;
    ec_jacobian_negate(g, &neg_q);
    ec_nistp_point_add(&t.table, r.X.words, r.Y.words, r.Z.words, q.X.words, q.Y.words, q.Z.words,
                       0, neg_q.X.words, neg_q.Y.words, neg_q.Z.words);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    // Doubling infinity must keep Z at zero, since scalar multiplication may double before the
    // first non-zero digit has been added.
    ec_nistp_point_double(&t.table, r.X.words, r.Y.words, r.Z.words, inf.X.words, inf.Y.words,
                          inf.Z.words);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
  }
}

}  // namespace
}  // namespace orv_lc
