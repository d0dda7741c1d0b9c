// Constant-time scalar multiplication on the generic Montgomery point arithmetic: fixed 5-bit
// windows for one point, signed 5-bit windows for two or three, and the comb of a precomputed
// point.
#include <cstring>

#include "fipsmodule/bn/mont_fixed.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// All ones when a == b, else zero; no branch.
inline BN_ULONG mont_index_mask(BN_ULONG a, BN_ULONG b) {
  BN_ULONG v = a ^ b;
  // Equal inputs make v zero, so v - 1 is all ones and the signed shift spreads its top bit over
  // the word. For a non-zero v, v - 1 has the top bit set only if v has it too, and ~v then clears
  // it.
  return static_cast<BN_ULONG>(static_cast<int64_t>((v - 1) & ~v) >> 63);
}

// The scan at a fixed width, each coordinate selected inline.
template <size_t N>
void mont_select_point_fixed(EC_JACOBIAN_POINT* out, const EC_JACOBIAN_POINT* table, size_t num,
                             BN_ULONG index) {
  // Infinity is the starting value, so an index outside the table yields infinity rather than
  // stale data. Every entry is read whatever the index, which keeps the memory access pattern
  // independent of the secret.
  ec_jacobian_set_infinity(out);
  for (size_t i = 0; i < num; i++) {
    BN_ULONG mask = mont_index_mask(index, i);
    mont_fixed::select<N>(out->X.words, mask, table[i].X.words, out->X.words);
    mont_fixed::select<N>(out->Y.words, mask, table[i].Y.words, out->Y.words);
    mont_fixed::select<N>(out->Z.words, mask, table[i].Z.words, out->Z.words);
  }
}

void mont_select_point(const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                       const EC_JACOBIAN_POINT* table, size_t num, BN_ULONG index) {
  // The branch depends only on the field's size, which is public; both paths scan the whole table.
  if (group->field.N.width == 4) {
    mont_select_point_fixed<4>(out, table, num, index);
    return;
  }
  ec_jacobian_set_infinity(out);
  for (size_t i = 0; i < num; i++) {
    BN_ULONG mask = mont_index_mask(index, i);
    ec_jacobian_select(group, out, mask, &table[i], out);
  }
}

size_t scalar_width(const EC_GROUP* group) { return static_cast<size_t>(group->order.N.width); }

// Window of the signed recoding at position i: bits i+4 .. i-1 (bit -1 reads as 0).
BN_ULONG mont_signed_window(const EC_GROUP* group, const EC_SCALAR* scalar, int i) {
  size_t w = scalar_width(group);
  BN_ULONG window = 0;
  for (int j = 4; j >= -1; j--) {
    window <<= 1;
    if (i + j >= 0) window |= static_cast<BN_ULONG>(bn_words_test_bit(scalar->words, w, i + j));
  }
  return window;
}

void mont_batch_window(const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                       const EC_JACOBIAN_POINT* table, const EC_SCALAR* scalar, int i) {
  uint64_t sign, digit;
  ec_booth_recode_window(&sign, &digit, mont_signed_window(group, scalar, i));
  // Digits run from -16 to 16, so 17 entries cover the magnitudes from 0 to 16 and the sign is
  // applied afterwards.
  mont_select_point(group, out, table, 17, digit);
  EC_FELEM neg_y;
  ec_felem_neg(group, &neg_y, &out->Y);
  // Negating a point flips only its Y. The negation is computed in either case, and 0 - sign turns
  // a sign of 1 into a full mask, so no branch shows the sign.
  ec_felem_select(group, &out->Y, 0 - sign, &neg_y, &out->Y);
}

void mont_batch_table(const EC_GROUP* group, EC_JACOBIAN_POINT table[17],
                      const EC_JACOBIAN_POINT* p) {
  ec_jacobian_set_infinity(&table[0]);
  ec_jacobian_copy(&table[1], p);
  for (size_t i = 2; i < 17; i++) {
    // Entry i becomes i times p: entry 6 doubles entry 3, and entry 7 adds p to entry 6.
    if (i & 1) {
      ec_mont_add(group, &table[i], &table[1], &table[i - 1]);
    } else {
      ec_mont_dbl(group, &table[i], &table[i / 2]);
    }
  }
}

// Five rows of this many bits must span the scalar. For a 256-bit field the stride is 52, and 5 *
// 52 = 260 covers it.
unsigned mont_comb_stride(const EC_GROUP* group) { return (ec_group_field_bits(group) + 4) / 5; }

}  // namespace

void ec_mont_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                 const EC_SCALAR* scalar) {
  EC_JACOBIAN_POINT table[32];
  ec_jacobian_set_infinity(&table[0]);
  ec_jacobian_copy(&table[1], p);
  for (size_t i = 2; i < 32; i++) {
    if (i & 1) {
      ec_mont_add(group, &table[i], &table[1], &table[i - 1]);
    } else {
      ec_mont_dbl(group, &table[i], &table[i / 2]);
    }
  }
  size_t w = scalar_width(group);
  unsigned bits = ec_group_order_bits(group);
  bool started = false;
  EC_JACOBIAN_POINT acc, tmp;
  // There is one doubling per bit and one addition at each multiple of 5. With 256 bits the first
  // window starts at bit 255 and reaches up to bit 259, so bits past the scalar's words must read
  // as zero.
  for (unsigned i = bits; i-- > 0;) {
    if (started) ec_mont_dbl(group, &acc, &acc);
    if (i % 5 == 0) {
      BN_ULONG window = 0;
      for (int j = 4; j >= 0; j--) {
        window = (window << 1) | static_cast<BN_ULONG>(
                                     bn_words_test_bit(scalar->words, w, static_cast<int>(i) + j));
      }
      // A zero window selects infinity and is still added, so the sequence of operations depends
      // on the bit count and not on the scalar.
      mont_select_point(group, &tmp, table, 32, window);
      if (!started) {
        ec_jacobian_copy(&acc, &tmp);
        started = true;
      } else {
        ec_mont_add(group, &acc, &acc, &tmp);
      }
    }
  }
  // This is reached only for a bit count of zero, since bit 0 otherwise always starts the sum.
  if (!started) ec_jacobian_set_infinity(&acc);
  ec_jacobian_copy(r, &acc);
  // The table and the last selected point are tied to the inputs, and tmp shows a window of the
  // scalar, so neither is left on the stack.
  mem_wipe(table, sizeof(table));
  mem_wipe(&tmp, sizeof(tmp));
}

void ec_mont_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_SCALAR* scalar) {
  ec_mont_mul(group, r, &group->generator.raw, scalar);
}

void ec_mont_mul_batch(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p0,
                       const EC_SCALAR* scalar0, const EC_JACOBIAN_POINT* p1,
                       const EC_SCALAR* scalar1, const EC_JACOBIAN_POINT* p2,
                       const EC_SCALAR* scalar2) {
  EC_JACOBIAN_POINT tables[3][17];
  mont_batch_table(group, tables[0], p0);
  mont_batch_table(group, tables[1], p1);
  if (p2 != nullptr) mont_batch_table(group, tables[2], p2);
  const EC_SCALAR* scalars[3] = {scalar0, scalar1, scalar2};
  // Only p2 may be null. All the points share one run of doublings, which is what makes this
  // cheaper than separate multiplications.
  size_t count = p2 != nullptr ? 3 : 2;
  unsigned bits = ec_group_order_bits(group);
  // The start is derived from bits, not bits - 1, because signed digits can carry out of the top.
  // With 255 bits the first window sits at 255 and sees only bit 254, which supplies the carry
  // owed by the window at 250.
  int first = static_cast<int>(bits - bits % 5);
  EC_JACOBIAN_POINT acc, tmp;
  for (int i = first; i >= 0; i--) {
    if (i != first) ec_mont_dbl(group, &acc, &acc);
    if (i % 5 != 0) continue;
    for (size_t t = 0; t < count; t++) {
      mont_batch_window(group, &tmp, tables[t], scalars[t], i);
      // The accumulator has no value yet, so the first selected point is copied in; this is also
      // why no doubling happens at the first position.
      if (i == first && t == 0) {
        ec_jacobian_copy(&acc, &tmp);
      } else {
        ec_mont_add(group, &acc, &acc, &tmp);
      }
    }
  }
  ec_jacobian_copy(r, &acc);
  mem_wipe(tables, sizeof(tables));
  mem_wipe(&tmp, sizeof(tmp));
}

int ec_mont_init_precomp(const EC_GROUP* group, EC_PRECOMP_TABLE* out, const EC_JACOBIAN_POINT* p) {
  unsigned stride = mont_comb_stride(group);
  // Slot v - 1 holds the sum of 2^(j * stride) * p over the set bits j of v. There is no slot for
  // v = 0.
  EC_JACOBIAN_POINT comb[31];
  ec_jacobian_copy(&comb[0], p);
  for (unsigned t = 1; t < 5; t++) {
    size_t base = (size_t{1} << t) - 1;
    // Slot base stands for v = 2^t and comes from the slot for 2^(t-1) by stride doublings. For t
    // = 2, slot 3 (v = 4) starts from slot 1 (v = 2).
    ec_jacobian_copy(&comb[base], &comb[(size_t{1} << (t - 1)) - 1]);
    for (unsigned k = 0; k < stride; k++) ec_mont_dbl(group, &comb[base], &comb[base]);
    for (size_t j = 1; j < (size_t{1} << t); j++) {
      // This fills v = 2^t + j from two finished slots: with t = 2 and j = 1, slot 4 (v = 5) is
      // slot 3 plus slot 0.
      ec_mont_add(group, &comb[base + j], &comb[base], &comb[j - 1]);
    }
  }
  return ec_jacobian_to_affine_batch(group, out->comb, comb, 31);
}

void ec_precomp_select_window(const EC_GROUP* group, EC_JACOBIAN_POINT* out,
                              const EC_PRECOMP_TABLE* table, const EC_SCALAR* scalar, unsigned i) {
  unsigned stride = mont_comb_stride(group);
  size_t w = scalar_width(group);
  BN_ULONG v = 0;
  // One bit is taken from each row. With a stride of 52 and i = 3, bits 3, 55, 107, 159 and 211
  // form v, with bit 3 lowest.
  for (unsigned j = 0; j < 5; j++) {
    v |=
        static_cast<BN_ULONG>(bn_words_test_bit(scalar->words, w, static_cast<int>(i + j * stride)))
        << j;
  }
  ec_jacobian_set_infinity(out);
  for (size_t k = 0; k < 31; k++) {
    BN_ULONG mask = mont_index_mask(v, k + 1);
    ec_felem_select(group, &out->X, mask, &table->comb[k].X, &out->X);
    ec_felem_select(group, &out->Y, mask, &table->comb[k].Y, &out->Y);
  }
  EC_FELEM zero;
  std::memset(&zero, 0, sizeof(zero));
  // The comb stores affine points without Z. Z is therefore one for a real entry and zero for v =
  // 0, which makes the result infinity.
  BN_ULONG nonzero = ~mont_index_mask(v, 0);
  ec_felem_select(group, &out->Z, nonzero, ec_group_one(group), &zero);
}

void ec_mont_mul_precomp(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_PRECOMP_TABLE* t0,
                         const EC_SCALAR* k0, const EC_PRECOMP_TABLE* t1, const EC_SCALAR* k1,
                         const EC_PRECOMP_TABLE* t2, const EC_SCALAR* k2) {
  // The tables must come from ec_mont_init_precomp for this same group, since rows are spaced by
  // the stride computed here.
  unsigned stride = mont_comb_stride(group);
  EC_JACOBIAN_POINT acc, tmp;
  ec_jacobian_set_infinity(&acc);
  // Each step handles one column of all five rows, so a stride of 52 needs just 51 doublings for
  // the whole scalar.
  for (unsigned i = stride; i-- > 0;) {
    bool first = i == stride - 1;
    if (!first) ec_mont_dbl(group, &acc, &acc);
    ec_precomp_select_window(group, &tmp, t0, k0, i);
    if (first) {
      ec_jacobian_copy(&acc, &tmp);
    } else {
      ec_mont_add(group, &acc, &acc, &tmp);
    }
    if (t1 != nullptr) {
      ec_precomp_select_window(group, &tmp, t1, k1, i);
      ec_mont_add(group, &acc, &acc, &tmp);
    }
    if (t2 != nullptr) {
      ec_precomp_select_window(group, &tmp, t2, k2, i);
      ec_mont_add(group, &acc, &acc, &tmp);
    }
  }
  ec_jacobian_copy(r, &acc);
  mem_wipe(&tmp, sizeof(tmp));
}

}  // namespace orv_lc
