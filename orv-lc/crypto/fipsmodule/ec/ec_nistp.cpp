// Point arithmetic of the a = -3 curves over a field-operation table: constant-time addition and
// doubling, the generator comb with signed 5-bit digits, the odd-multiples table and the
// variable-time two-scalar sum for verification.
#include <cstring>

#include "fipsmodule/ec/ec_nistp_point.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Implements point arithmetic for curves that supply their field routines through a table, with a
// point held as separate coordinate arrays of felem_num_limbs words. Both multiplications recode
// scalars into signed digits, look up odd multiples and add them through the table's point
// routines. The generator multiplication handles a secret scalar by reading every candidate entry
// and choosing with masks, while the two-scalar sum branches on its digits and suits public
// scalars only. Temporaries have room for nine limbs, so a table may not declare more.
constexpr size_t kNistpMaxLimbs = 9;
using Felem = uint64_t[kNistpMaxLimbs];

inline void nistp_copy(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* r, const uint64_t* a) {
  // memmove lets the source and destination be the same element.
  std::memmove(r, a, ctx->felem_num_limbs * sizeof(uint64_t));
}

inline void nistp_select(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* r, uint64_t mask,
                         const uint64_t* a, const uint64_t* b) {
  for (size_t i = 0; i < ctx->felem_num_limbs; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

inline uint64_t nistp_eq_mask(uint64_t a, uint64_t b) {
  uint64_t v = a ^ b;
  return static_cast<uint64_t>(static_cast<int64_t>((v - 1) & ~v) >> 63);
}

}  // namespace

namespace {

// The field-operation table as the operations type of ec_nistp_point.hpp.
struct TableOps {
  static constexpr size_t kMaxLimbs = kNistpMaxLimbs;
  const EC_NISTP_FIELD_TABLE* ctx;
  size_t limbs() const { return ctx->felem_num_limbs; }
  void add(uint64_t* r, const uint64_t* a, const uint64_t* b) const { ctx->felem_add(r, a, b); }
  void sub(uint64_t* r, const uint64_t* a, const uint64_t* b) const { ctx->felem_sub(r, a, b); }
  void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const { ctx->felem_mul(r, a, b); }
  void sqr(uint64_t* r, const uint64_t* a) const { ctx->felem_sqr(r, a); }
  uint64_t nonzero(const uint64_t* a) const { return ctx->felem_nonzero(a); }
};

}  // namespace

void ec_nistp_point_double(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3,
                           uint64_t* z3, const uint64_t* x1, const uint64_t* y1,
                           const uint64_t* z1) {
  // Doubling in place works, because the template has read all its inputs before it writes the
  // first output.
  nistp_point::point_double(TableOps{ctx}, x3, y3, z3, x1, y1, z1);
}

void ec_nistp_point_add(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3, uint64_t* z3,
                        const uint64_t* x1, const uint64_t* y1, const uint64_t* z1, int mixed,
                        const uint64_t* x2, const uint64_t* y2, const uint64_t* z2) {
  // A non-zero mixed makes the formula treat z2 as one, but z2 is still read for the infinity test
  // and copied out when the first point is infinity, so the caller must pass a real one.
  nistp_point::point_add(TableOps{ctx}, x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

void ec_nistp_recode_scalar_window5(int16_t* out, const uint64_t* scalar, size_t bits) {
  size_t nw = (bits + 4) / 5;
  size_t words = (bits + 63) / 64;
  auto bit_at = [&](size_t i) -> uint64_t {
    return i < bits ? static_cast<uint64_t>(bn_words_test_bit(scalar, words, static_cast<int>(i)))
                    : 0;
  };
  uint64_t w = 0;
  for (size_t b = 0; b < 6; b++) w |= bit_at(b) << b;
  // Forcing bit 0 makes every digit odd, so no digit is zero and tables need only odd multiples.
  // An even scalar is thus recoded as the scalar plus one, and the caller has to subtract the
  // extra one.
  w |= 1;
  for (size_t i = 0; i + 1 < nw; i++) {
    // The digit is odd and lies in -31 to 31. With 10 bits, scalar 5 gives 5 - 32 = -27 and leaves
    // w = (5 + 27) >> 5 = 1, so the digits are -27 and 1, and -27 + 32 = 5.
    int16_t d = static_cast<int16_t>(static_cast<int64_t>(w & 63) - 32);
    out[i] = d;
    w = (w - static_cast<uint64_t>(static_cast<int64_t>(d))) >> 5;
    // After the shift w is exactly 1; the next five bits go in above it, which keeps w odd for the
    // next round.
    for (size_t b = 0; b < 5; b++) w |= bit_at(5 * i + 6 + b) << (b + 1);
  }
  // The top digit takes w as it is, without the offset of 32, because no higher digit could absorb
  // a borrow.
  out[nw - 1] = static_cast<int16_t>(w);
}

void ec_nistp_precompute_odd_multiples(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* table,
                                       const uint64_t* x, const uint64_t* y, const uint64_t* z) {
  size_t n = ctx->felem_num_limbs;
  Felem dx, dy, dz;
  nistp_copy(ctx, table, x);
  nistp_copy(ctx, table + n, y);
  nistp_copy(ctx, table + 2 * n, z);
  // Adding 2P repeatedly steps from P to 3P, 5P and so on, so entry i is (2i + 1)P. Entries keep
  // their own Z, three elements each.
  ctx->point_dbl(dx, dy, dz, x, y, z);
  for (size_t i = 1; i < SCALAR_MUL_TABLE_NUM_POINTS; i++) {
    uint64_t* prev = table + (i - 1) * 3 * n;
    uint64_t* cur = table + i * 3 * n;
    ctx->point_add(cur, cur + n, cur + 2 * n, prev, prev + n, prev + 2 * n, 0, dx, dy, dz);
  }
}

// Turns a six-bit window, whose lowest bit overlaps the window below, into a sign and a magnitude
// of at most 16 without branching. For scalar 20 the lowest window is 40: s = 1, v = 63 - 40 = 23
// and the digit is 11 + 1 = 12, so -12. The next window is 1 and gives 1, and 32 - 12 = 20.
void ec_booth_recode_window(uint64_t* out_sign, uint64_t* out_digit, uint64_t in) {
  uint64_t s = in >> 5;
  uint64_t v = ((63 - in) & (0 - s)) | (in & (s - 1));
  *out_sign = s;
  *out_digit = (v >> 1) + (v & 1);
}

void ec_nistp_scalar_mul_base(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x_out, uint64_t* y_out,
                              uint64_t* z_out, const uint64_t* scalar) {
  size_t n = ctx->felem_num_limbs;
  size_t nw = (ctx->felem_num_bits + 4) / 5;
  // The array is sized for 521 bits, the largest scalar this function can take.
  int16_t digits[(521 + 4) / 5];
  ec_nistp_recode_scalar_window5(digits, scalar, ctx->felem_num_bits);
  Felem ax = {0}, ay = {0}, az = {0}, px = {0}, py = {0}, tmp;
  // Digit i weighs 2^(5i). Block i / 4 of the table must hold odd multiples of 2^(20 * (i / 4)) *
  // G, and the doublings supply the rest: digit 6 uses block 1 in pass t = 2, and ten later
  // doublings make 2^20 into 2^30.
  for (int t = 3; t >= 0; t--) {
    if (t < 3) {
      for (int k = 0; k < 5; k++) ctx->point_dbl(ax, ay, az, ax, ay, az);
    }
    // The largest i <= nw - 1 with i mod 4 = t.
    int start = static_cast<int>(nw) - 1;
    start -= ((start - t) % 4 + 4) % 4;
    for (int i = start; i >= 0; i -= 4) {
      int16_t d = digits[i];
      uint64_t is_neg = static_cast<uint64_t>(static_cast<int64_t>(d) >> 15);
      // is_neg is zero or all ones, so the xor and subtraction give the magnitude without a
      // branch. For -27 this is 27, and k = 13 selects the entry for 27.
      uint64_t abs_d = (static_cast<uint64_t>(static_cast<int64_t>(d)) ^ is_neg) - is_neg;
      uint64_t k = abs_d >> 1;
      const uint64_t* sub = ctx->scalar_mul_base_table + static_cast<size_t>(i / 4) * 32 * n;
      // All 16 entries are read so that the access pattern does not show the digit.
      for (uint64_t e = 0; e < 16; e++) {
        uint64_t mask = nistp_eq_mask(e, k);
        nistp_select(ctx, px, mask, sub + e * 2 * n, px);
        nistp_select(ctx, py, mask, sub + e * 2 * n + n, py);
      }
      ctx->felem_neg(tmp, py);
      nistp_select(ctx, py, is_neg, tmp, py);
      // Table points are affine, so the mixed addition is used with one as their Z.
      ctx->point_add(ax, ay, az, ax, ay, az, 1, px, py, ctx->felem_one);
    }
  }
  // The digits encode the scalar with bit 0 set: subtract G for an even scalar.
  Felem bx, by, bz;
  const uint64_t* g = ctx->scalar_mul_base_table;
  ctx->felem_neg(tmp, g + n);
  // The subtraction is done for odd scalars too and then discarded by the mask, so timing does not
  // show the lowest bit.
  ctx->point_add(bx, by, bz, ax, ay, az, 1, g, tmp, ctx->felem_one);
  uint64_t odd = 0 - (scalar[0] & 1);
  nistp_select(ctx, x_out, odd, ax, bx);
  nistp_select(ctx, y_out, odd, ay, by);
  nistp_select(ctx, z_out, odd, az, bz);
  mem_wipe(digits, sizeof(digits));
  mem_wipe(px, sizeof(px));
  mem_wipe(py, sizeof(py));
}

void ec_nistp_scalar_mul_public(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x_out, uint64_t* y_out,
                                uint64_t* z_out, const uint64_t* g_scalar, const uint64_t* x_in,
                                const uint64_t* y_in, const uint64_t* z_in,
                                const uint64_t* p_scalar) {
  size_t n = ctx->felem_num_limbs;
  size_t bits = ctx->felem_num_bits;
  uint64_t table[SCALAR_MUL_TABLE_MAX_NUM_FELEM_LIMBS];
  ec_nistp_precompute_odd_multiples(ctx, table, x_in, y_in, z_in);
  // Signed digits can carry one place past the top, so 521 bits need 522 slots, and the loop below
  // starts at index bits.
  int8_t p_wnaf[522] = {0}, g_wnaf[522] = {0};
  EC_SCALAR ps, gs;
  // The inputs may be shorter than EC_SCALAR, so the words above those copied have to be zero.
  std::memset(&ps, 0, sizeof(ps));
  std::memset(&gs, 0, sizeof(gs));
  std::memcpy(ps.words, p_scalar, ((bits + 63) / 64) * 8);
  std::memcpy(gs.words, g_scalar, ((bits + 63) / 64) * 8);
  ec_compute_wNAF(p_wnaf, &ps, bits, 5);
  ec_compute_wNAF(g_wnaf, &gs, bits, 5);
  bool skip = true;
  Felem tx, ty;
  for (size_t i = bits + 1; i-- > 0;) {
    // The outputs serve as the accumulator and hold nothing until the first non-zero digit, which
    // is copied in instead of added.
    if (!skip) ctx->point_dbl(x_out, y_out, z_out, x_out, y_out, z_out);
    int d = p_wnaf[i];
    if (d != 0) {
      // Non-zero digits are odd, so the digit -7 maps to entry (7 - 1) / 2 = 3, which is 7P, and
      // its Y is then negated.
      const uint64_t* e = table + static_cast<size_t>(((d < 0 ? -d : d) - 1) / 2) * 3 * n;
      nistp_copy(ctx, tx, e);
      nistp_copy(ctx, ty, e + n);
      if (d < 0) ctx->felem_neg(ty, ty);
      if (skip) {
        nistp_copy(ctx, x_out, tx);
        nistp_copy(ctx, y_out, ty);
        nistp_copy(ctx, z_out, e + 2 * n);
        skip = false;
      } else {
        ctx->point_add(x_out, y_out, z_out, x_out, y_out, z_out, 0, tx, ty, e + 2 * n);
      }
    }
    d = g_wnaf[i];
    if (d != 0) {
      // Only the first block of the generator table is used, as it holds plain odd multiples of G.
      // Its entries are affine, hence a step of 2 * n here against 3 * n above.
      const uint64_t* e =
          ctx->scalar_mul_base_table + static_cast<size_t>(((d < 0 ? -d : d) - 1) / 2) * 2 * n;
      nistp_copy(ctx, tx, e);
      nistp_copy(ctx, ty, e + n);
      if (d < 0) ctx->felem_neg(ty, ty);
      if (skip) {
        nistp_copy(ctx, x_out, tx);
        nistp_copy(ctx, y_out, ty);
        nistp_copy(ctx, z_out, ctx->felem_one);
        skip = false;
      } else {
        ctx->point_add(x_out, y_out, z_out, x_out, y_out, z_out, 1, tx, ty, ctx->felem_one);
      }
    }
  }
}

}  // namespace orv_lc
