// The P-256 curve method: affine conversion, the addition and doubling slots, k P, the generator
// multiplication over the built-in table, the public double multiplication of verification, the
// two inversions modulo n and the x-coordinate check. Each hook copies the first four words of
// every coordinate into the 12-word (or 8-word) layout of the arithmetic and back.
#include <cstring>

#include "fipsmodule/ec/p256-nistz.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using u64 = uint64_t;

// One slot per P256Path value, kept per thread so concurrent callers don't overwrite each other's
// record. A slot stays null until a hook on that thread notes a path, and later calls overwrite
// it.
thread_local const char* t_p256_path[3] = {nullptr, nullptr, nullptr};

// Stores the pointer without copying the text, so form must outlive the thread's use of it; the
// callers here pass string literals.
void note_path(P256Path what, const char* form) { t_p256_path[static_cast<int>(what)] = form; }
void note_arith() { note_path(P256Path::kArith, p256_use_mulx() ? "mulx" : "plain"); }
void note_select() { note_path(P256Path::kSelect, p256_use_avx2() ? "avx2" : "sse2"); }

// The hooks copy exactly P256_LIMBS words per coordinate, so a group of another width would be cut
// short or misread.
void check_field_width(const EC_GROUP* group) { ORV_LC_ASSERT(group->field.N.width == P256_LIMBS); }
void check_order_width(const EC_GROUP* group) { ORV_LC_ASSERT(group->order.N.width == P256_LIMBS); }

void to_words(u64 out[12], const EC_JACOBIAN_POINT* p) {
  ec_jacobian_words_gather(out, p->X.words, p->Y.words, p->Z.words, P256_LIMBS);
}
void from_words(EC_JACOBIAN_POINT* r, const u64 in[12]) {
  ec_jacobian_words_scatter(r->X.words, r->Y.words, r->Z.words, in, P256_LIMBS);
}

// Signed window recoding: v holds w + 1 bits (the window and, lowest, the top bit of the window
// below). Magnitude in 0 .. 2^(w-1), sign mask all ones for a negative digit.
void booth_recode(u64* sign, u64* mag, u64 v, int w) {
  // Bit w of v is the sign. For w = 5, v = 0b100101 (37) gives s all ones and d = 64 - 37 - 1 =
  // 26, so mag = 13 and the digit is -13: the window 18 plus the borrowed bit 1, less 32. An
  // all-ones v gives mag 0 with the sign still set, so zero digits must be recognised by mag.
  u64 s = 0 - ((v >> w) & 1);
  u64 d = ((u64{1} << (w + 1)) - v - 1);
  d = (d & s) | (v & ~s);
  *mag = (d >> 1) + (d & 1);
  *sign = s;
}

// The 33 bytes the windows are read from: the scalar little-endian, then a zero byte.
void scalar_bytes(uint8_t out[33], const EC_SCALAR* k) {
  // Shifts take the bytes out of the words, so the result doesn't depend on host byte order. The
  // extra zero byte is needed because the top windows (bit 249 or 251) start in byte 31 and
  // window_at also reads byte 32.
  for (int i = 0; i < 32; i++) out[i] = static_cast<uint8_t>(k->words[i / 8] >> (8 * (i % 8)));
  out[32] = 0;
}

// Reads two adjacent bytes, enough for an 8-bit mask at any offset: 7 + 8 bits fit in 16. The
// argument bit is the one just below the window and must be 0 to 255. The lowest window would need
// bit -1, so callers build it by shifting bytes[0] left by one.
u64 window_at(const uint8_t bytes[33], int bit, u64 mask) {
  unsigned wv = bytes[bit / 8] | (static_cast<unsigned>(bytes[bit / 8 + 1]) << 8);
  return (wv >> (bit % 8)) & mask;
}

// Computes the negative whatever the digit's sign and picks by mask, so no branch depends on the
// sign. The mask must be 0 or all ones; value_barrier keeps the compiler from turning the
// selection back into a branch.
void neg_y_masked(u64 y[4], u64 mask) {
  u64 neg[4];
  p256_field_neg(neg, y);
  mask = value_barrier(mask);
  for (int i = 0; i < 4; i++) y[i] = (neg[i] & mask) | (y[i] & ~mask);
}

// ---- the order inversion ---------------------------------------------------------------------

const uint8_t p256_order_inv_chain[27][2] = {
    {32, 13}, {6, 9}, {5, 4},  {4, 2}, {5, 6}, {5, 7}, {4, 3}, {3, 3}, {3, 3},
    {5, 4},   {9, 9}, {6, 6},  {2, 0}, {5, 0}, {6, 6}, {5, 4}, {4, 4}, {5, 4},
    {5, 3},   {3, 2}, {10, 9}, {2, 2}, {5, 2}, {5, 2}, {3, 0}, {7, 7}, {6, 6}};

// ---- the public point part: 5-bit windows over a table of 16 multiples -----------------------

void windowed_mul(u64 out[12], const EC_SCALAR* p_scalar, const u64 P[12]) {
  // Signed digits run from -16 to 16, so sixteen multiples cover them, with negatives made by
  // flipping y.
  alignas(64) u64 T[16][12];
  std::memcpy(T[0], P, 12 * sizeof(u64));
  // T[k - 1] = k P, in the order 2, 3, 4, 6, 8, 12, 5, 7, 9, 13, 14, 10, 15, 11, 16.
  p256_point_double_asm(T[1], T[0]);
  // Each entry is built from ones already filled, so the order of these calls matters: 6 P comes
  // from 3 P, 7 P from 6 P + P, and 14 P from 7 P.
  p256_point_add_asm(T[2], T[1], T[0]);
  p256_point_double_asm(T[3], T[1]);
  p256_point_double_asm(T[5], T[2]);
  p256_point_double_asm(T[7], T[3]);
  p256_point_double_asm(T[11], T[5]);
  p256_point_add_asm(T[4], T[3], T[0]);
  p256_point_add_asm(T[6], T[5], T[0]);
  p256_point_add_asm(T[8], T[7], T[0]);
  p256_point_add_asm(T[12], T[11], T[0]);
  p256_point_double_asm(T[13], T[6]);
  p256_point_double_asm(T[9], T[4]);
  p256_point_add_asm(T[14], T[13], T[0]);
  p256_point_add_asm(T[10], T[9], T[0]);
  p256_point_double_asm(T[15], T[7]);

  uint8_t bytes[33];
  scalar_bytes(bytes, p_scalar);
  u64 acc[12], h[12], sign, mag;
  // Bits 255 and 254 form the top digit, of weight 2^255. No higher bit exists, so it can't be
  // negative: its value is bit 255 plus the carry from bit 254, at most 2.
  u64 top = bytes[31] >> 6;
  p256_select_w5(acc, &T[0][0], static_cast<uint32_t>((top >> 1) + (top & 1)));
  for (int i = 0; i < 5; i++) p256_point_double_asm(acc, acc);
  // The window read at bit b has weight 2^(b + 1). Five doublings follow each addition, so with
  // the five above the top digit is doubled 255 times in all.
  for (int b = 249; b >= 4; b -= 5) {
    booth_recode(&sign, &mag, window_at(bytes, b, 0x3f), 5);
    p256_select_w5(h, &T[0][0], static_cast<uint32_t>(mag));
    neg_y_masked(h + 4, sign);
    p256_point_add_asm(acc, acc, h);
    for (int i = 0; i < 5; i++) p256_point_double_asm(acc, acc);
  }
  // The lowest window has an implied zero below bit 0 and no doublings after it. For a scalar of
  // 31, v = 62 gives digit -1 here, while the window read at bit 4 gave +1 with weight 32: 32 - 1
  // = 31.
  booth_recode(&sign, &mag, (bytes[0] << 1) & 0x3f, 5);
  p256_select_w5(h, &T[0][0], static_cast<uint32_t>(mag));
  neg_y_masked(h + 4, sign);
  p256_point_add_asm(acc, acc, h);
  std::memcpy(out, acc, sizeof(acc));
}

}  // namespace

// Reports the calling thread's latest record, or null if it has none for this kind of path.
const char* p256_last_path(P256Path what) { return t_p256_path[static_cast<int>(what)]; }

void ec_jacobian_words_gather(uint64_t* dst, const uint64_t* src_x, const uint64_t* src_y,
                              const uint64_t* src_z, size_t num) {
  // Returning early lets callers pass null pointers with a zero count, which memcpy itself does
  // not permit. Otherwise dst must have room for 3 * num words.
  if (num == 0) return;
  std::memcpy(dst, src_x, num * sizeof(uint64_t));
  std::memcpy(dst + num, src_y, num * sizeof(uint64_t));
  std::memcpy(dst + 2 * num, src_z, num * sizeof(uint64_t));
}

// Inverse of the gather above; words beyond num in each destination keep their old values.
void ec_jacobian_words_scatter(uint64_t* dst_x, uint64_t* dst_y, uint64_t* dst_z,
                               const uint64_t* src, size_t num) {
  if (num == 0) return;
  std::memcpy(dst_x, src, num * sizeof(uint64_t));
  std::memcpy(dst_y, src + num, num * sizeof(uint64_t));
  std::memcpy(dst_z, src + 2 * num, num * sizeof(uint64_t));
}

int ecp_nistz256_get_affine(const EC_GROUP* group, const EC_JACOBIAN_POINT* p, EC_FELEM* x,
                            EC_FELEM* y) {
  check_field_width(group);
  // A product of a secret scalar in [1, n) with a point of prime order is never infinity, so
  // whether this branch is taken reveals nothing.
  int infinity = ec_jacobian_is_infinity(group, p);
  ec_declassify(&infinity, sizeof(infinity));
  if (infinity) {
    EC_PUT_ERROR(ec_reason::kPointAtInfinity);
    return 0;
  }
  note_arith();
  u64 z2[4], zinv2[4];
  // With Jacobian coordinates x = X / Z^2 and y = Y / Z^3. One inversion serves both, since Y * Z
  // * Z^-4 equals Y * Z^-3. The results stay in Montgomery form, and either output may be null if
  // unwanted.
  p256_field_sqr_mont(z2, p->Z.words);
  p256_field_inv_mont(zinv2, z2);
  if (x != nullptr) p256_field_mul_mont(x->words, zinv2, p->X.words);
  if (y != nullptr) {
    u64 zinv4[4], t[4];
    p256_field_sqr_mont(zinv4, zinv2);
    p256_field_mul_mont(t, p->Y.words, p->Z.words);
    p256_field_mul_mont(y->words, t, zinv4);
  }
  return 1;
}

void ecp_nistz256_add(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a,
                      const EC_JACOBIAN_POINT* b) {
  check_field_width(group);
  note_arith();
  u64 pa[12], pb[12];
  // Both inputs are copied before r is written, so r may be the same object as a or b.
  to_words(pa, a);
  to_words(pb, b);
  p256_point_add_asm(pa, pa, pb);
  from_words(r, pa);
}

void ecp_nistz256_dbl(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* a) {
  check_field_width(group);
  note_arith();
  u64 pa[12];
  to_words(pa, a);
  p256_point_double_asm(pa, pa);
  from_words(r, pa);
}

void ecp_nistz256_point_mul(const EC_GROUP* group, EC_JACOBIAN_POINT* r, const EC_JACOBIAN_POINT* p,
                            const EC_SCALAR* scalar) {
  check_field_width(group);
  note_arith();
  u64 in[12], out[12];
  to_words(in, p);
  // Both forms take the same word layout; the choice depends on the processor check and not on the
  // scalar.
  if (p256_use_mulx()) {
    p256_jacobian_scalar_mul_mulx(out, scalar->words, in);
  } else {
    p256_jacobian_scalar_mul_plain(out, scalar->words, in);
  }
  from_words(r, out);
}

void ecp_nistz256_point_mul_base(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                 const EC_SCALAR* scalar) {
  check_field_width(group);
  note_arith();
  note_select();
  uint8_t bytes[33];
  scalar_bytes(bytes, scalar);
  u64 acc[12], sel[8], sign, mag;
  // Window 0, with the implied zero below bit 0. Digits run from -64 to 64, hence the 7-bit
  // recoding and lookups by magnitude.
  booth_recode(&sign, &mag, (bytes[0] << 1) & 0xff, 7);
  p256_select_w7(sel, &p256_base_point_table[0][0][0], static_cast<uint32_t>(mag));
  neg_y_masked(sel + 4, sign);
  std::memcpy(acc, sel, sizeof(sel));
  // Z = one unless the digit is 0 (infinity), chosen by a mask.
  u64 nonzero = value_barrier(~ct_is_zero_mask(mag));
  for (int i = 0; i < 4; i++) acc[8 + i] = p256_felem_one[i] & nonzero;
  // Row i of the table already carries the factor 2^(7 i), so the 37 digits are summed with no
  // doublings. Digit zero is not skipped, which keeps the sequence of calls independent of the
  // scalar. The last window starts at bit 251 and sees zeros above bit 255, so its digit is never
  // negative and no carry is lost.
  for (int i = 1; i < 37; i++) {
    booth_recode(&sign, &mag, window_at(bytes, 7 * i - 1, 0xff), 7);
    p256_select_w7(sel, &p256_base_point_table[i][0][0], static_cast<uint32_t>(mag));
    neg_y_masked(sel + 4, sign);
    p256_point_add_affine_asm(acc, acc, sel);
  }
  from_words(r, acc);
  // These buffers hold the scalar or digits derived from it, so they are cleared before the stack
  // is reused.
  mem_wipe(bytes, sizeof(bytes));
  mem_wipe(sel, sizeof(sel));
  mem_wipe(&sign, sizeof(sign));
  mem_wipe(&mag, sizeof(mag));
}

void ecp_nistz256_points_mul_public(const EC_GROUP* group, EC_JACOBIAN_POINT* r,
                                    const EC_SCALAR* g_scalar, const EC_JACOBIAN_POINT* p_,
                                    const EC_SCALAR* p_scalar) {
  ORV_LC_ASSERT(p_ != NULL && p_scalar != NULL && g_scalar != NULL);
  check_field_width(group);
  note_arith();
  note_select();
  // Generator part, variable time: table entries read directly, zero digits skipped.
  uint8_t bytes[33];
  scalar_bytes(bytes, g_scalar);
  u64 acc[12], sel[8], sign, mag;
  booth_recode(&sign, &mag, (bytes[0] << 1) & 0xff, 7);
  // All-zero coordinates, with Z = 0, stand for infinity, the starting value if the first digit is
  // 0.
  std::memset(acc, 0, sizeof(acc));
  if (mag != 0) {
    std::memcpy(acc, p256_base_point_table[0][mag - 1], 8 * sizeof(u64));
    if (sign) p256_field_neg(acc + 4, acc + 4);
    std::memcpy(acc + 8, p256_felem_one, 4 * sizeof(u64));
  }
  for (int i = 1; i < 37; i++) {
    booth_recode(&sign, &mag, window_at(bytes, 7 * i - 1, 0xff), 7);
    // Testing mag and not v matters: both v = 0 and v = 0xff recode to digit 0, and mag - 1 would
    // then index before the row.
    if (mag == 0) continue;
    std::memcpy(sel, p256_base_point_table[i][mag - 1], sizeof(sel));
    if (sign) p256_field_neg(sel + 4, sel + 4);
    p256_point_add_affine_asm(acc, acc, sel);
  }
  // Point part, with the constant-time lookups.
  u64 P[12], pp[12];
  to_words(P, p_);
  windowed_mul(pp, p_scalar, P);
  // The generator sum and p_'s multiple both have arbitrary Z, so this needs the full Jacobian
  // addition and not the affine one used in the loop.
  p256_point_add_asm(acc, acc, pp);
  from_words(r, acc);
}

void ecp_nistz256_scalar_inv_montgomery(const EC_GROUP* group, EC_SCALAR* r, const EC_SCALAR* a) {
  check_order_width(group);
  note_arith();
  u64 t[14][4], x[4];
  // t[i] = a^e_i for e = 1, 2, 3, 5, 7, 10, 15, 21, 42, 47, 63, 2^8-1, 2^16-1, 2^32-1.
  std::memcpy(t[0], a->words, sizeof(t[0]));
  // Raises a to the power n - 2, which is its inverse modulo the prime n. Squarings and products
  // follow a fixed sequence whatever a is. Input and output are in Montgomery form, and zero
  // yields zero.
  p256_order_sqr_mont_n(t[1], t[0], 1);
  p256_order_mul_mont(t[2], t[0], t[1]);
  p256_order_mul_mont(t[3], t[2], t[1]);
  p256_order_mul_mont(t[4], t[3], t[1]);
  p256_order_sqr_mont_n(t[5], t[3], 1);
  p256_order_mul_mont(t[6], t[5], t[3]);
  p256_order_sqr_mont_n(t[7], t[5], 1);
  p256_order_mul_mont(t[7], t[7], t[0]);
  p256_order_sqr_mont_n(t[8], t[7], 1);
  p256_order_mul_mont(t[9], t[8], t[3]);
  p256_order_mul_mont(t[10], t[8], t[7]);
  // Two squarings turn exponent 63 into 252, and multiplying by a^3 makes 255. The next steps
  // double the run of ones in the same way, to 16 and then 32 bits.
  p256_order_sqr_mont_n(t[11], t[10], 2);
  p256_order_mul_mont(t[11], t[11], t[2]);
  p256_order_sqr_mont_n(t[12], t[11], 8);
  p256_order_mul_mont(t[12], t[12], t[11]);
  p256_order_sqr_mont_n(t[13], t[12], 16);
  p256_order_mul_mont(t[13], t[13], t[12]);
  // Sets the top 96 bits of the exponent: 32 ones, 32 zeros, 32 ones.
  p256_order_sqr_mont_n(x, t[13], 64);
  p256_order_mul_mont(x, x, t[13]);
  // Each pair shifts the exponent left by step[0] bits and adds the exponent of t[step[1]]; {6, 9}
  // means six squarings, then a product with a^47. The shifts total 160 bits, completing a 256-bit
  // exponent, so neither the order nor the indices into t can change independently.
  for (const auto& step : p256_order_inv_chain) {
    p256_order_sqr_mont_n(x, x, step[0]);
    p256_order_mul_mont(x, x, t[step[1]]);
  }
  std::memcpy(r->words, x, sizeof(x));
  mem_wipe(t, sizeof(t));
  mem_wipe(x, sizeof(x));
}

int ecp_nistz256_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, EC_SCALAR* r,
                                                  const EC_SCALAR* a) {
  check_order_width(group);
  if (!p256_use_vartime_inverse()) {
    note_path(P256Path::kOrderInverse, "generic");
    return ec_scalar_to_montgomery_inv_vartime_generic(group, r, a);
  }
  note_path(P256Path::kOrderInverse, "vartime");
  // Works on the plain value, unlike the hook above, which expects Montgomery form. A zero return
  // means no inverse was produced, and r must not be used; on success the next call converts the
  // plain inverse to Montgomery form.
  if (!p256_mod_inverse_vartime(r->words, a->words, group->order.N.d)) return 0;
  ec_scalar_to_montgomery(group, r, r);
  return 1;
}

int ecp_nistz256_cmp_x_coordinate(const EC_GROUP* group, const EC_JACOBIAN_POINT* p,
                                  const EC_SCALAR* r) {
  check_field_width(group);
  check_order_width(group);
  // Infinity has no x-coordinate, so it matches no r.
  if (ec_jacobian_is_infinity(group, p)) return 0;
  note_arith();
  static const u64 kPlainOne[4] = {1, 0, 0, 0};
  u64 z2[4], rz2[4], x[4];
  // Compares r * Z^2 with X, which avoids inverting Z. Multiplying plain r by the Montgomery-form
  // z2 cancels the Montgomery factor, and multiplying X by plain one removes it there too, so both
  // sides are plain values that can be compared as words.
  p256_field_mul_mont(z2, p->Z.words, p->Z.words);
  p256_field_mul_mont(rz2, r->words, z2);
  p256_field_mul_mont(x, p->X.words, kPlainOne);
  if (std::memcmp(rz2, x, sizeof(x)) == 0) return 1;
  // x may lie in [n, p): then r = x - n, and r + n must be tried too.
  u64 t[4];
  // A carry means r + n exceeds 2^256 and hence p. The sum must also be below p to be a possible
  // x. With n = 19 and p = 23, r = 2 would be retried as 21, while r = 5 gives 24 and is rejected.
  if (bn_words_add(t, r->words, group->order.N.d, P256_LIMBS) != 0) return 0;
  if (!bn_words_less_than(t, group->field.N.d, P256_LIMBS)) return 0;
  p256_field_mul_mont(rz2, t, z2);
  return std::memcmp(rz2, x, sizeof(x)) == 0;
}

namespace {
EC_CURVE_METHOD g_ec_method_p256;
OnceFlag g_ec_method_p256_once = PTHREAD_ONCE_INIT;

// Clearing the table first leaves every hook not assigned below null. Field operations use the
// generic Montgomery routines, so coordinates handed between hooks share one representation.
void ec_curve_method_init_p256() {
  EC_CURVE_METHOD* m = &g_ec_method_p256;
  std::memset(m, 0, sizeof(*m));
  m->get_affine = ecp_nistz256_get_affine;
  m->add = ecp_nistz256_add;
  m->dbl = ecp_nistz256_dbl;
  m->mul = ecp_nistz256_point_mul;
  m->mul_base = ecp_nistz256_point_mul_base;
  m->mul_public = ecp_nistz256_points_mul_public;
  m->felem_mul = ec_felem_mont_mul;
  m->felem_sqr = ec_felem_mont_sqr;
  m->felem_to_bytes = ec_felem_to_bytes_mont;
  m->felem_from_bytes = ec_felem_from_bytes_mont;
  m->felem_reduce = ec_felem_reduce_mont;
  m->felem_exp = ec_felem_exp_mont;
  m->scalar_inv0_montgomery = ecp_nistz256_scalar_inv_montgomery;
  m->scalar_to_montgomery_inv_vartime = ecp_nistz256_scalar_to_montgomery_inv_vartime;
  m->cmp_x_coordinate = ecp_nistz256_cmp_x_coordinate;
}
}  // namespace

// run_once fills the table before the first caller gets the pointer, even with several threads
// arriving together. The table is static, so callers must not free it.
const EC_CURVE_METHOD* ec_curve_method_p256() {
  run_once(&g_ec_method_p256_once, ec_curve_method_init_p256);
  return &g_ec_method_p256;
}

}  // namespace orv_lc
