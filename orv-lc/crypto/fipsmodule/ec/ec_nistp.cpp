// Point arithmetic of the a = -3 curves over a field-operation table: constant-time addition and
// doubling, the generator comb with signed 5-bit digits, the odd-multiples table and the
// variable-time two-scalar sum for verification.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

constexpr size_t kNistpMaxLimbs = 9;
using Felem = uint64_t[kNistpMaxLimbs];

inline void nistp_copy(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* r, const uint64_t* a) {
  std::memmove(r, a, ctx->felem_num_limbs * sizeof(uint64_t));
}

inline void nistp_select(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* r, uint64_t mask,
                         const uint64_t* a, const uint64_t* b) {
  for (size_t i = 0; i < ctx->felem_num_limbs; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

inline uint64_t nistp_nonzero_mask(uint64_t v) {
  // All ones when v is non-zero.
  return 0 - ((v | (0 - v)) >> 63);
}

inline uint64_t nistp_eq_mask(uint64_t a, uint64_t b) {
  uint64_t v = a ^ b;
  return static_cast<uint64_t>(static_cast<int64_t>((v - 1) & ~v) >> 63);
}

}  // namespace

void ec_nistp_point_double(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3,
                           uint64_t* z3, const uint64_t* x1, const uint64_t* y1,
                           const uint64_t* z1) {
  Felem delta, gamma, beta, t0, t1, t2, t3, alpha, xo;
  ctx->felem_sqr(delta, z1);
  ctx->felem_sqr(gamma, y1);
  ctx->felem_mul(beta, x1, gamma);
  ctx->felem_sub(t0, x1, delta);
  ctx->felem_add(t1, x1, delta);
  ctx->felem_add(t2, t1, t1);
  ctx->felem_add(t1, t1, t2);
  ctx->felem_mul(alpha, t0, t1);
  ctx->felem_sqr(xo, alpha);
  ctx->felem_add(t3, beta, beta);
  ctx->felem_add(t3, t3, t3);
  ctx->felem_add(t2, t3, t3);
  ctx->felem_sub(xo, xo, t2);
  ctx->felem_add(t0, y1, z1);
  ctx->felem_sqr(z3, t0);
  ctx->felem_sub(z3, z3, gamma);
  ctx->felem_sub(z3, z3, delta);
  ctx->felem_sub(y3, t3, xo);
  ctx->felem_add(gamma, gamma, gamma);
  ctx->felem_sqr(gamma, gamma);
  ctx->felem_mul(y3, alpha, y3);
  ctx->felem_add(gamma, gamma, gamma);
  ctx->felem_sub(y3, y3, gamma);
  nistp_copy(ctx, x3, xo);
}

void ec_nistp_point_add(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* x3, uint64_t* y3, uint64_t* z3,
                        const uint64_t* x1, const uint64_t* y1, const uint64_t* z1, int mixed,
                        const uint64_t* x2, const uint64_t* y2, const uint64_t* z2) {
  Felem x_out, y_out, z_out, z1z1, z2z2, u1, u2, s1, s2, h, r, t, i, j, v, s1j, tmp;
  uint64_t z1nz = ctx->felem_nonzero(z1);
  uint64_t z2nz = ctx->felem_nonzero(z2);
  ctx->felem_sqr(z1z1, z1);
  if (!mixed) {
    ctx->felem_sqr(z2z2, z2);
    ctx->felem_mul(u1, x1, z2z2);
    ctx->felem_add(t, z1, z2);
    ctx->felem_sqr(t, t);
    ctx->felem_sub(t, t, z1z1);
    ctx->felem_sub(t, t, z2z2);
    ctx->felem_mul(s1, z2, z2z2);
    ctx->felem_mul(s1, s1, y1);
  } else {
    nistp_copy(ctx, u1, x1);
    ctx->felem_add(t, z1, z1);
    nistp_copy(ctx, s1, y1);
  }
  ctx->felem_mul(u2, x2, z1z1);
  ctx->felem_sub(h, u2, u1);
  uint64_t xneq = ctx->felem_nonzero(h);
  ctx->felem_mul(z_out, h, t);
  ctx->felem_mul(tmp, z1, z1z1);
  ctx->felem_mul(s2, y2, tmp);
  ctx->felem_sub(r, s2, s1);
  ctx->felem_add(r, r, r);
  uint64_t yneq = ctx->felem_nonzero(r);
  // The same finite point twice needs the doubling formula. Inside the constant-time
  // multiplications this happens only by negligible chance (or for tiny scalars in tests), and
  // revealing that it did says nothing usable about the scalar.
  uint64_t is_double = nistp_nonzero_mask(z1nz) & nistp_nonzero_mask(z2nz) &
                       ~nistp_nonzero_mask(xneq) & ~nistp_nonzero_mask(yneq);
  ec_declassify(&is_double, sizeof(is_double));
  if (is_double) {
    ec_nistp_point_double(ctx, x3, y3, z3, x1, y1, z1);
    return;
  }
  ctx->felem_add(i, h, h);
  ctx->felem_sqr(i, i);
  ctx->felem_mul(j, h, i);
  ctx->felem_mul(v, u1, i);
  ctx->felem_sqr(x_out, r);
  ctx->felem_sub(x_out, x_out, j);
  ctx->felem_sub(x_out, x_out, v);
  ctx->felem_sub(x_out, x_out, v);
  ctx->felem_sub(y_out, v, x_out);
  ctx->felem_mul(y_out, y_out, r);
  ctx->felem_mul(s1j, s1, j);
  ctx->felem_sub(y_out, y_out, s1j);
  ctx->felem_sub(y_out, y_out, s1j);
  uint64_t z1_zero = ~nistp_nonzero_mask(z1nz);
  uint64_t z2_zero = ~nistp_nonzero_mask(z2nz);
  nistp_select(ctx, x_out, z1_zero, x2, x_out);
  nistp_select(ctx, y_out, z1_zero, y2, y_out);
  nistp_select(ctx, z_out, z1_zero, z2, z_out);
  nistp_select(ctx, x3, z2_zero, x1, x_out);
  nistp_select(ctx, y3, z2_zero, y1, y_out);
  nistp_select(ctx, z3, z2_zero, z1, z_out);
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
  w |= 1;
  for (size_t i = 0; i + 1 < nw; i++) {
    int16_t d = static_cast<int16_t>(static_cast<int64_t>(w & 63) - 32);
    out[i] = d;
    w = (w - static_cast<uint64_t>(static_cast<int64_t>(d))) >> 5;
    for (size_t b = 0; b < 5; b++) w |= bit_at(5 * i + 6 + b) << (b + 1);
  }
  out[nw - 1] = static_cast<int16_t>(w);
}

void ec_nistp_precompute_odd_multiples(const EC_NISTP_FIELD_TABLE* ctx, uint64_t* table,
                                       const uint64_t* x, const uint64_t* y, const uint64_t* z) {
  size_t n = ctx->felem_num_limbs;
  Felem dx, dy, dz;
  nistp_copy(ctx, table, x);
  nistp_copy(ctx, table + n, y);
  nistp_copy(ctx, table + 2 * n, z);
  ctx->point_dbl(dx, dy, dz, x, y, z);
  for (size_t i = 1; i < SCALAR_MUL_TABLE_NUM_POINTS; i++) {
    uint64_t* prev = table + (i - 1) * 3 * n;
    uint64_t* cur = table + i * 3 * n;
    ctx->point_add(cur, cur + n, cur + 2 * n, prev, prev + n, prev + 2 * n, 0, dx, dy, dz);
  }
}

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
  int16_t digits[(521 + 4) / 5];
  ec_nistp_recode_scalar_window5(digits, scalar, ctx->felem_num_bits);
  Felem ax = {0}, ay = {0}, az = {0}, px = {0}, py = {0}, tmp;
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
      uint64_t abs_d = (static_cast<uint64_t>(static_cast<int64_t>(d)) ^ is_neg) - is_neg;
      uint64_t k = abs_d >> 1;
      const uint64_t* sub = ctx->scalar_mul_base_table + static_cast<size_t>(i / 4) * 32 * n;
      for (uint64_t e = 0; e < 16; e++) {
        uint64_t mask = nistp_eq_mask(e, k);
        nistp_select(ctx, px, mask, sub + e * 2 * n, px);
        nistp_select(ctx, py, mask, sub + e * 2 * n + n, py);
      }
      ctx->felem_neg(tmp, py);
      nistp_select(ctx, py, is_neg, tmp, py);
      ctx->point_add(ax, ay, az, ax, ay, az, 1, px, py, ctx->felem_one);
    }
  }
  // The digits encode the scalar with bit 0 set: subtract G for an even scalar.
  Felem bx, by, bz;
  const uint64_t* g = ctx->scalar_mul_base_table;
  ctx->felem_neg(tmp, g + n);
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
  int8_t p_wnaf[522] = {0}, g_wnaf[522] = {0};
  EC_SCALAR ps, gs;
  std::memset(&ps, 0, sizeof(ps));
  std::memset(&gs, 0, sizeof(gs));
  std::memcpy(ps.words, p_scalar, ((bits + 63) / 64) * 8);
  std::memcpy(gs.words, g_scalar, ((bits + 63) / 64) * 8);
  ec_compute_wNAF(p_wnaf, &ps, bits, 5);
  ec_compute_wNAF(g_wnaf, &gs, bits, 5);
  bool skip = true;
  Felem tx, ty;
  for (size_t i = bits + 1; i-- > 0;) {
    if (!skip) ctx->point_dbl(x_out, y_out, z_out, x_out, y_out, z_out);
    int d = p_wnaf[i];
    if (d != 0) {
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
