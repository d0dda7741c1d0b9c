// A field-operation table over the generic Montgomery operations of P-384 or P-521, with the
// generator comb computed at start, so that the shared field-table code can be tested (and checked
// for constant time) before the curves' own tables exist.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fipsmodule/ec/internal.hpp"

namespace orv_lc::ec_test {

// Adapts a group's generic Montgomery field and point routines to the limb-pointer callbacks of
// EC_NISTP_FIELD_TABLE. The callbacks take no context argument, so they find the group through
// g_table_group and the table through g_table. make_table computes the generator comb and fills in
// the callbacks; the NistpTestTable constructor sets the group first, builds the table, and
// installs it last. A NistpTestTable must therefore exist before these callbacks run, and it has
// to outlive their use.
inline const EC_GROUP* g_table_group = nullptr;
inline void tf_add(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  ec_felem_add(g_table_group, reinterpret_cast<EC_FELEM*>(r), reinterpret_cast<const EC_FELEM*>(a),
               reinterpret_cast<const EC_FELEM*>(b));
}
inline void tf_sub(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  ec_felem_sub(g_table_group, reinterpret_cast<EC_FELEM*>(r), reinterpret_cast<const EC_FELEM*>(a),
               reinterpret_cast<const EC_FELEM*>(b));
}
inline void tf_mul(uint64_t* r, const uint64_t* a, const uint64_t* b) {
  bn_mont_mul_words(r, a, b, static_cast<size_t>(g_table_group->field.N.width),
                    &g_table_group->field);
}
inline void tf_sqr(uint64_t* r, const uint64_t* a) { tf_mul(r, a, a); }
// Works on local elements so that exactly N.width limbs of the caller's buffers are read and
// written, however long an EC_FELEM is.
inline void tf_neg(uint64_t* r, const uint64_t* a) {
  EC_FELEM t, in;
  std::memset(&in, 0, sizeof(in));
  std::memcpy(in.words, a, g_table_group->field.N.width * 8);
  ec_felem_neg(g_table_group, &t, &in);
  std::memcpy(r, t.words, g_table_group->field.N.width * 8);
}
// ORs the limbs without an early exit: the result is zero exactly when the element is zero, and
// the time does not depend on its value.
inline uint64_t tf_nonzero(const uint64_t* a) {
  uint64_t acc = 0;
  for (int i = 0; i < g_table_group->field.N.width; i++) acc |= a[i];
  return acc;
}
inline const EC_NISTP_FIELD_TABLE* g_table = nullptr;
inline void tf_dbl(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1, const uint64_t* y1,
                   const uint64_t* z1) {
  ec_nistp_point_double(g_table, x3, y3, z3, x1, y1, z1);
}
inline void tf_point_add(uint64_t* x3, uint64_t* y3, uint64_t* z3, const uint64_t* x1,
                         const uint64_t* y1, const uint64_t* z1, int mixed, const uint64_t* x2,
                         const uint64_t* y2, const uint64_t* z2) {
  ec_nistp_point_add(g_table, x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

struct TestTable {
  EC_NISTP_FIELD_TABLE table;
  std::vector<uint64_t> base;
};

inline TestTable make_table(const EC_GROUP* g) {
  size_t n = static_cast<size_t>(g->field.N.width);
  size_t bits = ec_group_field_bits(g);
  // One subtable serves four 5-bit windows. P-384 has 77 windows and 20 subtables, P-521 has 105
  // and 27.
  size_t nw = (bits + 4) / 5, subtables = (nw + 3) / 4;
  TestTable t;
  t.base.assign(subtables * 32 * n, 0);
  std::vector<EC_JACOBIAN_POINT> pts(subtables * 16);
  EC_JACOBIAN_POINT b = g->generator.raw, two_b;
  for (size_t j = 0; j < subtables; j++) {
    // two_b is taken before b moves on, so subtable j holds b, 3b, 5b up to 31b for b = 2^(20j) G.
    ec_mont_dbl(g, &two_b, &b);
    pts[j * 16] = b;
    for (size_t k = 1; k < 16; k++) ec_mont_add(g, &pts[j * 16 + k], &pts[j * 16 + k - 1], &two_b);
    for (int d = 0; d < 20; d++) ec_mont_dbl(g, &b, &b);
  }
  std::vector<EC_AFFINE_POINT> aff(pts.size());
  EXPECT_TRUE(ec_jacobian_to_affine_batch(g, aff.data(), pts.data(), pts.size()));
  for (size_t i = 0; i < aff.size(); i++) {
    std::memcpy(&t.base[i * 2 * n], aff[i].X.words, n * 8);
    std::memcpy(&t.base[i * 2 * n + n], aff[i].Y.words, n * 8);
  }
  // The one-element points into g, so g must outlive the table. The comb pointer stays null until
  // the vector has reached its final place.
  t.table = {n,      bits,         tf_add,
             tf_sub, tf_mul,       tf_sqr,
             tf_neg, tf_nonzero,   ec_group_one(g)->words,
             tf_dbl, tf_point_add, nullptr};
  return t;
}

// The table of `g`, installed as the one the table's point operations use (one at a time).
struct NistpTestTable : TestTable {
  explicit NistpTestTable(const EC_GROUP* g) {
    g_table_group = g;
    static_cast<TestTable&>(*this) = make_table(g);
    table.scalar_mul_base_table = base.data();
    g_table = &table;
  }
  // g_table and the comb pointer refer to this very object, so copying it is ruled out.
  NistpTestTable(const NistpTestTable&) = delete;
  NistpTestTable& operator=(const NistpTestTable&) = delete;
};

}  // namespace orv_lc::ec_test
