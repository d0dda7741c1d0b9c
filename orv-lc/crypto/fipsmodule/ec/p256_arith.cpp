// P-256 arithmetic: the field and order Montgomery products in their plain and MULX/ADX forms,
// negation, the SSE2 and AVX2 table lookups, the Jacobian point formulas, the constant-time k P,
// the divstep field inversion and the variable-time inverse modulo an odd modulus.
//
// Nothing here branches on or indexes memory by a value, except where the name says _vartime and
// the equal-inputs case of p256_point_add_asm. Modular corrections are a borrow or carry followed
// by a mask select.
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/ec/p256-nistz.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

// The low word is 2^64 - 1, so p = -1 mod 2^64 and the Montgomery factor -p^-1 mod 2^64 is 1. The
// field reductions below depend on this: the multiple of p to add is the lowest word itself. Word
// 2 is zero, which is why several carry chains pass 0 there.
const uint64_t p256_field_p[4] = {0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001};
// The low word of n has no such special shape, so each order reduction needs a multiplication by
// kOrderMu first. Since n is above 2^255, any 256-bit value is below 2n and one conditional
// subtraction reduces it.
const uint64_t p256_order_n[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff,
                                  0xffffffff00000000};
// This equals 2^256 - p, because p < 2^256 < 2p. It is the Z coordinate given to an affine point
// when it is lifted to Jacobian form.
const uint64_t p256_felem_one[4] = {1, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
using i128 = __int128;

#define P256_INLINE inline __attribute__((always_inline))

// -n^-1 mod 2^64, the Montgomery factor of the order.
constexpr u64 kOrderMu = 0xccd1c8aaee00bc4f;
// 2^562 mod p: the divstep inversion starts from it so that ten batches leave a^-1 2^512.
const u64 kInvStart[4] = {0x000c000000140000, 0xffe8000000000000, 0xfffbffffffefffff,
                          0x000bffffffebffff};

// The test looks at the words and not at the residue, so the input must be fully reduced: p itself
// would count as non-zero. The field routines return values below p for reduced inputs, which
// gives zero a single representation.
P256_INLINE u64 is_zero_mask4(const u64 a[4]) { return ct_is_zero_mask(a[0] | a[1] | a[2] | a[3]); }

// The mask must be all ones, which takes a, or zero, which takes b; any other value would mix the
// two. Words are read and written index by index, so r may be the same array as a or b, and
// callers use that to overwrite a value in place.
P256_INLINE void select4(u64 r[4], u64 mask, const u64 a[4], const u64 b[4]) {
  mask = value_barrier(mask);
  for (int i = 0; i < 4; i++) r[i] = (mask & a[i]) | (~mask & b[i]);
}

// r = (t3:t2:t1:t0 + top 2^256) - m when that does not borrow, else the value itself; the value
// is below 2m.
P256_INLINE void sub_once(u64 r[4], u64 t0, u64 t1, u64 t2, u64 t3, u64 top, const u64 m[4]) {
  unsigned long long d0, d1, d2, d3, dt;
  unsigned char b = _subborrow_u64(0, t0, m[0], &d0);
  b = _subborrow_u64(b, t1, m[1], &d1);
  b = _subborrow_u64(b, t2, m[2], &d2);
  b = _subborrow_u64(b, t3, m[3], &d3);
  // The last borrow is taken from the word above 2^256. With top = 1 and low words smaller than m,
  // the borrow out of word 3 is absorbed (1 - 1 = 0), so the difference is kept. With top = 0 the
  // borrow survives and marks a value already below m.
  b = _subborrow_u64(b, top, 0, &dt);
  // A borrow of 1 becomes an all-ones mask that keeps the original words. For t = m there is no
  // borrow and the result is 0; for t = m - 1 there is one and t stays. A value below 2m therefore
  // leaves fully reduced.
  u64 keep = value_barrier(0 - static_cast<u64>(b));
  r[0] = (keep & t0) | (~keep & d0);
  r[1] = (keep & t1) | (~keep & d1);
  r[2] = (keep & t2) | (~keep & d2);
  r[3] = (keep & t3) | (~keep & d3);
}

// ---- additive field operations (shared by both forms) --------------------------------------

P256_INLINE void fe_add(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long s0, s1, s2, s3;
  unsigned char c = _addcarry_u64(0, a[0], b[0], &s0);
  c = _addcarry_u64(c, a[1], b[1], &s1);
  c = _addcarry_u64(c, a[2], b[2], &s2);
  c = _addcarry_u64(c, a[3], b[3], &s3);
  // Two reduced inputs add up to less than 2p, which can exceed 2^256, so the carry goes along as
  // the top word. Dropping it would turn a large sum into a wrong residue.
  sub_once(r, s0, s1, s2, s3, c, p256_field_p);
}

// Both inputs must be below p; then the difference is above -p and adding p at most once brings it
// into range. For a = 0 and b = 1 the words wrap to 2^256 - 1, the borrow is set, and adding p
// leaves p - 1.
P256_INLINE void fe_sub(u64 r[4], const u64 a[4], const u64 b[4]) {
  unsigned long long d0, d1, d2, d3, s0, s1, s2, s3;
  unsigned char bo = _subborrow_u64(0, a[0], b[0], &d0);
  bo = _subborrow_u64(bo, a[1], b[1], &d1);
  bo = _subborrow_u64(bo, a[2], b[2], &d2);
  bo = _subborrow_u64(bo, a[3], b[3], &d3);
  // The borrow becomes a mask over the words of p, so the addition below runs in both cases and
  // adds either p or 0. The time taken does not tell which one it was.
  u64 mask = value_barrier(0 - static_cast<u64>(bo));
  unsigned char c = _addcarry_u64(0, d0, p256_field_p[0] & mask, &s0);
  c = _addcarry_u64(c, d1, p256_field_p[1] & mask, &s1);
  // Word 2 of p is zero, so only the carry is passed on here. The carry out of the following word
  // is dropped because it cancels the 2^256 that the borrow brought in.
  c = _addcarry_u64(c, d2, 0, &s2);
  (void)_addcarry_u64(c, d3, p256_field_p[3] & mask, &s3);
  r[0] = s0;
  r[1] = s1;
  r[2] = s2;
  r[3] = s3;
}

// a / 2 mod p: p is added when a is odd, and the 257-bit sum shifted right by one.
P256_INLINE void fe_half(u64 r[4], const u64 a[4]) {
  // p is odd, so adding it to an odd a makes the sum even without changing the residue. For a = 1
  // the result is (p + 1) / 2, and twice that is p + 1 = 1 mod p.
  u64 mask = value_barrier(0 - (a[0] & 1));
  unsigned long long s0, s1, s2, s3;
  unsigned char c = _addcarry_u64(0, a[0], p256_field_p[0] & mask, &s0);
  c = _addcarry_u64(c, a[1], p256_field_p[1] & mask, &s1);
  c = _addcarry_u64(c, a[2], 0, &s2);
  c = _addcarry_u64(c, a[3], p256_field_p[3] & mask, &s3);
  r[0] = (s0 >> 1) | (s1 << 63);
  r[1] = (s1 >> 1) | (s2 << 63);
  r[2] = (s2 >> 1) | (s3 << 63);
  // The carry of the addition is bit 256 of the sum and moves to bit 255 of the result. As (a + p)
  // / 2 is below p for a reduced a, no further correction is needed.
  r[3] = (s3 >> 1) | (static_cast<u64>(c) << 63);
}

// ---- products: plain form ------------------------------------------------------------

// The same two products with MUL and ADC: the running value rotates through r0..r5 as in the
// MULX/ADX form below, one carry word at a time.
// clang-format off
#define P256_MUL_ROW(A0, A1, A2, A3, A4, A5, BOFF) \
  "movq " BOFF "(%[b]), %[bi]\n\t"                 \
  "movq 0(%[a]), %%rax\n\t"                        \
  "mulq %[bi]\n\t"                                 \
  "addq %%rax, %[" A0 "]\n\t"                      \
  "adcq $0, %%rdx\n\t"                             \
  "movq %%rdx, %[c]\n\t"                           \
  "movq 8(%[a]), %%rax\n\t"                        \
  "mulq %[bi]\n\t"                                 \
  "addq %[c], %[" A1 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                             \
  "addq %%rax, %[" A1 "]\n\t"                      \
  "adcq $0, %%rdx\n\t"                             \
  "movq %%rdx, %[c]\n\t"                           \
  "movq 16(%[a]), %%rax\n\t"                       \
  "mulq %[bi]\n\t"                                 \
  "addq %[c], %[" A2 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                             \
  "addq %%rax, %[" A2 "]\n\t"                      \
  "adcq $0, %%rdx\n\t"                             \
  "movq %%rdx, %[c]\n\t"                           \
  "movq 24(%[a]), %%rax\n\t"                       \
  "mulq %[bi]\n\t"                                 \
  "addq %[c], %[" A3 "]\n\t"                       \
  "adcq $0, %%rdx\n\t"                             \
  "addq %%rax, %[" A3 "]\n\t"                      \
  "adcq $0, %%rdx\n\t"                             \
  "xorl %k[" A5 "], %k[" A5 "]\n\t"                \
  "addq %%rdx, %[" A4 "]\n\t"                      \
  "adcq $0, %[" A5 "]\n\t"

// One reduction step with m = A0. As p = p3 2^192 + 2^96 - 1, adding m p cancels A0, adds m 2^32
// across A1 and A2, and adds m p3 across A3 and A4. The product and the shifts come before the
// first ADD because they would destroy the carry chain. A0 ends with leftover bits, and its
// register is cleared when the next row uses it as the carry word.
#define P256_MUL_RED(A0, A1, A2, A3, A4, A5) \
  "movq %[" A0 "], %%rax\n\t"                \
  "mulq %[p3]\n\t"                           \
  "movq %[" A0 "], %[c]\n\t"                 \
  "shlq $32, %[c]\n\t"                       \
  "shrq $32, %[" A0 "]\n\t"                  \
  "addq %[c], %[" A1 "]\n\t"                 \
  "adcq %[" A0 "], %[" A2 "]\n\t"            \
  "adcq %%rax, %[" A3 "]\n\t"                \
  "adcq %%rdx, %[" A4 "]\n\t"                \
  "adcq $0, %[" A5 "]\n\t"

// For reduced a and b the running value stays below 2p after every row and reduction: (2p + (2^64
// - 1) 2p) / 2^64 = 2p. The carry word is therefore at most 1 at the end, and one conditional
// subtraction gives the reduced product.
P256_INLINE void fe_mul_plain(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4, r5, c, bi, x0, x1;
  // Each round adds a times one word of b and then removes the lowest word. After four rounds the
  // value is r1:r0:r5:r4 with r2 on top. The tail subtracts p, using the immediates -1 and 0 for
  // its words 0 and 2, and CMOVC puts the unsubtracted words back if the whole subtraction
  // borrowed.
  __asm__(
      "xorl %k[r0], %k[r0]\n\t"
      "xorl %k[r1], %k[r1]\n\t"
      "xorl %k[r2], %k[r2]\n\t"
      "xorl %k[r3], %k[r3]\n\t"
      "xorl %k[r4], %k[r4]\n\t"
      P256_MUL_ROW("r0", "r1", "r2", "r3", "r4", "r5", "0")
      P256_MUL_RED("r0", "r1", "r2", "r3", "r4", "r5")
      P256_MUL_ROW("r1", "r2", "r3", "r4", "r5", "r0", "8")
      P256_MUL_RED("r1", "r2", "r3", "r4", "r5", "r0")
      P256_MUL_ROW("r2", "r3", "r4", "r5", "r0", "r1", "16")
      P256_MUL_RED("r2", "r3", "r4", "r5", "r0", "r1")
      P256_MUL_ROW("r3", "r4", "r5", "r0", "r1", "r2", "24")
      P256_MUL_RED("r3", "r4", "r5", "r0", "r1", "r2")
      "movq %[r4], %%rax\n\t"
      "movq %[r5], %%rdx\n\t"
      "movq %[r0], %[c]\n\t"
      "movq %[r1], %[r3]\n\t"
      "subq $-1, %%rax\n\t"
      "sbbq %[p1], %%rdx\n\t"
      "sbbq $0, %[c]\n\t"
      "sbbq %[p3], %[r3]\n\t"
      "sbbq $0, %[r2]\n\t"
      "cmovcq %[r4], %%rax\n\t"
      "cmovcq %[r5], %%rdx\n\t"
      "cmovcq %[r0], %[c]\n\t"
      "cmovcq %[r1], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [c] "=&r"(c), [bi] "=&r"(bi), "=&a"(x0), "=&d"(x1)
      : [a] "r"(a), [b] "r"(b), [p1] "m"(p256_field_p[1]), [p3] "m"(p256_field_p[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a)), "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
  // The result is stored only after the block has read all of a and b, which is what lets r alias
  // either one. The unnamed memory operands tell the compiler that the block reads the arrays
  // behind the two pointers.
  r[0] = x0;
  r[1] = x1;
  r[2] = c;
  r[3] = r3;
}

// The same reduction step as in the product, but done in place on the double-length square. The
// words above T4 already hold live data, so TAIL must carry through all of them up to t8; each
// later step has one word fewer to cross.
#define P256_SQR_RED_PLAIN(T0, T1, T2, T3, T4, TAIL) \
  "movq %[" T0 "], %%rax\n\t"                        \
  "mulq %[p3]\n\t"                                   \
  "movq %[" T0 "], %[c]\n\t"                         \
  "shlq $32, %[c]\n\t"                               \
  "shrq $32, %[" T0 "]\n\t"                          \
  "addq %[c], %[" T1 "]\n\t"                         \
  "adcq %[" T0 "], %[" T2 "]\n\t"                    \
  "adcq %%rax, %[" T3 "]\n\t"                        \
  "adcq %%rdx, %[" T4 "]\n\t" TAIL

P256_INLINE void fe_sqr_plain(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, c, x0, x1;
  // One register has two uses. It holds the address of a until the last square has been loaded,
  // and is then cleared to become the ninth word, which collects the carry above 2^512. Any new
  // load from a must come before that clearing.
  u64 t8 = reinterpret_cast<u64>(a);
  // Six cross products are summed once, doubled, and joined by the four squares. MUL overwrites
  // the carry flag, so SBB turns a pending carry into all ones in c, and NEG of that non-zero word
  // sets the flag again; with no carry, c is 0 and NEG clears it. After the four reductions the
  // value is t7:t6:t5:t4 with t8 on top, below 2p.
  __asm__(
      // cross products
      "movq 0(%[t8]), %%rax\n\t"
      "mulq 8(%[t8])\n\t"
      "movq %%rax, %[t1]\n\t"
      "movq %%rdx, %[t2]\n\t"
      "movq 0(%[t8]), %%rax\n\t"
      "mulq 16(%[t8])\n\t"
      "addq %%rax, %[t2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t3]\n\t"
      "movq 0(%[t8]), %%rax\n\t"
      "mulq 24(%[t8])\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t4]\n\t"
      "movq 8(%[t8]), %%rax\n\t"
      "mulq 16(%[t8])\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq 8(%[t8]), %%rax\n\t"
      "mulq 24(%[t8])\n\t"
      "addq %[c], %[t4]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t5]\n\t"
      "movq 16(%[t8]), %%rax\n\t"
      "mulq 24(%[t8])\n\t"
      "addq %%rax, %[t5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[t6]\n\t"
      // doubled
      "xorl %k[t7], %k[t7]\n\t"
      "addq %[t1], %[t1]\n\t"
      "adcq %[t2], %[t2]\n\t"
      "adcq %[t3], %[t3]\n\t"
      "adcq %[t4], %[t4]\n\t"
      "adcq %[t5], %[t5]\n\t"
      "adcq %[t6], %[t6]\n\t"
      "adcq $0, %[t7]\n\t"
      // plus the squares; the carry waits in c across each MUL
      "movq 0(%[t8]), %%rax\n\t"
      "mulq %%rax\n\t"
      "movq %%rax, %[t0]\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq 8(%[t8]), %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[c], %[t1]\n\t"
      "adcq %%rax, %[t2]\n\t"
      "adcq %%rdx, %[t3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "movq 16(%[t8]), %%rax\n\t"
      "mulq %%rax\n\t"
      "negq %[c]\n\t"
      "adcq %%rax, %[t4]\n\t"
      "adcq %%rdx, %[t5]\n\t"
      "sbbq %[c], %[c]\n\t"
      "movq 24(%[t8]), %%rax\n\t"
      "mulq %%rax\n\t"
      "negq %[c]\n\t"
      "adcq %%rax, %[t6]\n\t"
      "adcq %%rdx, %[t7]\n\t"
      "xorl %k[t8], %k[t8]\n\t"
      P256_SQR_RED_PLAIN("t0", "t1", "t2", "t3", "t4",
                         "adcq $0, %[t5]\n\tadcq $0, %[t6]\n\tadcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED_PLAIN("t1", "t2", "t3", "t4", "t5",
                         "adcq $0, %[t6]\n\tadcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED_PLAIN("t2", "t3", "t4", "t5", "t6", "adcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED_PLAIN("t3", "t4", "t5", "t6", "t7", "adcq $0, %[t8]\n\t")
      "movq %[t4], %%rax\n\t"
      "movq %[t5], %%rdx\n\t"
      "movq %[t6], %[c]\n\t"
      "movq %[t7], %[t0]\n\t"
      "subq $-1, %%rax\n\t"
      "sbbq %[p1], %%rdx\n\t"
      "sbbq $0, %[c]\n\t"
      "sbbq %[p3], %[t0]\n\t"
      "sbbq $0, %[t8]\n\t"
      "cmovcq %[t4], %%rax\n\t"
      "cmovcq %[t5], %%rdx\n\t"
      "cmovcq %[t6], %[c]\n\t"
      "cmovcq %[t7], %[t0]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [c] "=&r"(c), [t8] "+r"(t8),
        "=&a"(x0), "=&d"(x1)
      : [p1] "m"(p256_field_p[1]), [p3] "m"(p256_field_p[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a))
      : "cc");
  r[0] = x0;
  r[1] = x1;
  r[2] = c;
  r[3] = t0;
}
#undef P256_SQR_RED_PLAIN
// A row of products by the multiplier in `bi` over four memory words, added into A0..A4 with
// the carry into A5 (cleared first unless the row adds on top of a live carry).
#define P256_MUL_ROW_SRC(A0, A1, A2, A3, A4, A5, S0, S1, S2, S3, TOP) \
  "movq %[bi], %%rax\n\t"                                          \
  "mulq " S0 "\n\t"                                                \
  "addq %%rax, %[" A0 "]\n\t"                                      \
  "adcq $0, %%rdx\n\t"                                             \
  "movq %%rdx, %[c]\n\t"                                           \
  "movq %[bi], %%rax\n\t"                                          \
  "mulq " S1 "\n\t"                                                \
  "addq %[c], %[" A1 "]\n\t"                                       \
  "adcq $0, %%rdx\n\t"                                             \
  "addq %%rax, %[" A1 "]\n\t"                                      \
  "adcq $0, %%rdx\n\t"                                             \
  "movq %%rdx, %[c]\n\t"                                           \
  "movq %[bi], %%rax\n\t"                                          \
  "mulq " S2 "\n\t"                                                \
  "addq %[c], %[" A2 "]\n\t"                                       \
  "adcq $0, %%rdx\n\t"                                             \
  "addq %%rax, %[" A2 "]\n\t"                                      \
  "adcq $0, %%rdx\n\t"                                             \
  "movq %%rdx, %[c]\n\t"                                           \
  "movq %[bi], %%rax\n\t"                                          \
  "mulq " S3 "\n\t"                                                \
  "addq %[c], %[" A3 "]\n\t"                                       \
  "adcq $0, %%rdx\n\t"                                             \
  "addq %%rax, %[" A3 "]\n\t"                                      \
  "adcq $0, %%rdx\n\t" TOP                                         \
  "addq %%rdx, %[" A4 "]\n\t"                                      \
  "adcq $0, %[" A5 "]\n\t"

// One word of b, then one reduction. The second multiplier is A0 times kOrderMu mod 2^64, chosen
// so that A0 + multiplier n0 = A0 - A0 = 0 mod 2^64. The first row clears A5; the second passes an
// empty TOP because A5 may already hold a carry that clearing would lose.
#define P256_ORD_ROW(A0, A1, A2, A3, A4, A5, BOFF)                                        \
  "movq " BOFF "(%[b]), %[bi]\n\t"                                                        \
  P256_MUL_ROW_SRC(A0, A1, A2, A3, A4, A5, "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])", \
                   "xorl %k[" A5 "], %k[" A5 "]\n\t")                                     \
  "movq %[" A0 "], %[bi]\n\t"                                                             \
  "imulq %[mu], %[bi]\n\t"                                                                \
  P256_MUL_ROW_SRC(A0, A1, A2, A3, A4, A5, "%[n0]", "%[n1]", "%[n2]", "%[n3]", "")

// The value before the last subtraction is below a b / 2^256 + n. It is thus below 2n whenever a b
// < 2^256 n, which holds if at least one factor is reduced, and the result is then below n.
P256_INLINE void ord_mul_plain(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4, r5, c, bi, x0, x1;
  // The register roles rotate as in the field product and the result ends in the same places,
  // r1:r0:r5:r4 with r2 on top. All four words of n come from memory here, since none of them is
  // replaced by an immediate.
  __asm__(
      "xorl %k[r0], %k[r0]\n\t"
      "xorl %k[r1], %k[r1]\n\t"
      "xorl %k[r2], %k[r2]\n\t"
      "xorl %k[r3], %k[r3]\n\t"
      "xorl %k[r4], %k[r4]\n\t"
      P256_ORD_ROW("r0", "r1", "r2", "r3", "r4", "r5", "0")
      P256_ORD_ROW("r1", "r2", "r3", "r4", "r5", "r0", "8")
      P256_ORD_ROW("r2", "r3", "r4", "r5", "r0", "r1", "16")
      P256_ORD_ROW("r3", "r4", "r5", "r0", "r1", "r2", "24")
      "movq %[r4], %%rax\n\t"
      "movq %[r5], %%rdx\n\t"
      "movq %[r0], %[c]\n\t"
      "movq %[r1], %[r3]\n\t"
      "subq %[n0], %%rax\n\t"
      "sbbq %[n1], %%rdx\n\t"
      "sbbq %[n2], %[c]\n\t"
      "sbbq %[n3], %[r3]\n\t"
      "sbbq $0, %[r2]\n\t"
      "cmovcq %[r4], %%rax\n\t"
      "cmovcq %[r5], %%rdx\n\t"
      "cmovcq %[r0], %[c]\n\t"
      "cmovcq %[r1], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [c] "=&r"(c), [bi] "=&r"(bi), "=&a"(x0), "=&d"(x1)
      : [a] "r"(a), [b] "r"(b), [mu] "m"(kOrderMu), [n0] "m"(p256_order_n[0]),
        [n1] "m"(p256_order_n[1]), [n2] "m"(p256_order_n[2]), [n3] "m"(p256_order_n[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a)), "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
  r[0] = x0;
  r[1] = x1;
  r[2] = c;
  r[3] = r3;
}
#undef P256_ORD_ROW
#undef P256_MUL_ROW_SRC
#undef P256_MUL_RED
#undef P256_MUL_ROW
// clang-format on

// ---- field products: MULX/ADX form ---------------------------------------------------------
// Registers r0..r5 hold the running value and rotate one place per word of b. A row adds a b_i
// with MULX and two carry chains: ADCX adds the low halves into word j, ADOX the high halves into
// word j + 1. The reduction step adds m 2^32 (two words) and m times p's top word (MULX).

// clang-format off
#define P256_MULX_ROW(A0, A1, A2, A3, A4, A5, S0, S1, S2, S3) \
  "xorl %k[" A5 "], %k[" A5 "]\n\t"                           \
  "mulxq " S0 ", %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" A0 "]\n\t"                                \
  "adoxq %[hi], %[" A1 "]\n\t"                                \
  "mulxq " S1 ", %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" A1 "]\n\t"                                \
  "adoxq %[hi], %[" A2 "]\n\t"                                \
  "mulxq " S2 ", %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" A2 "]\n\t"                                \
  "adoxq %[hi], %[" A3 "]\n\t"                                \
  "mulxq " S3 ", %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" A3 "]\n\t"                                \
  "adoxq %[hi], %[" A4 "]\n\t"                                \
  "adcxq %[zero], %[" A4 "]\n\t"                              \
  "adoxq %[zero], %[" A5 "]\n\t"                              \
  "adcxq %[zero], %[" A5 "]\n\t"

// The same row added on top of a value whose carry word A5 is already live.
#define P256_MULX_ROW_ACC(A0, A1, A2, A3, A4, A5, S0, S1, S2, S3) \
  "xorl %k[zero], %k[zero]\n\t"                                   \
  "mulxq " S0 ", %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], %[" A0 "]\n\t"                                    \
  "adoxq %[hi], %[" A1 "]\n\t"                                    \
  "mulxq " S1 ", %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], %[" A1 "]\n\t"                                    \
  "adoxq %[hi], %[" A2 "]\n\t"                                    \
  "mulxq " S2 ", %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], %[" A2 "]\n\t"                                    \
  "adoxq %[hi], %[" A3 "]\n\t"                                    \
  "mulxq " S3 ", %[lo], %[hi]\n\t"                                \
  "adcxq %[lo], %[" A3 "]\n\t"                                    \
  "adoxq %[hi], %[" A4 "]\n\t"                                    \
  "adcxq %[zero], %[" A4 "]\n\t"                                  \
  "adoxq %[zero], %[" A5 "]\n\t"                                  \
  "adcxq %[zero], %[" A5 "]\n\t"

// MULX reads its multiplier from RDX, so it must run before RDX is shifted to make the low part of
// m 2^32. The shifts change the flags, which does no harm because the carry chain starts only with
// the ADD after them.
#define P256_FIELD_RED(A0, A1, A2, A3, A4, A5) \
  "movq %[" A0 "], %%rdx\n\t"                  \
  "mulxq %[p3], %[lo], %[hi]\n\t"              \
  "shlq $32, %%rdx\n\t"                        \
  "shrq $32, %[" A0 "]\n\t"                    \
  "addq %%rdx, %[" A1 "]\n\t"                  \
  "adcq %[" A0 "], %[" A2 "]\n\t"              \
  "adcq %[lo], %[" A3 "]\n\t"                  \
  "adcq %[hi], %[" A4 "]\n\t"                  \
  "adcq $0, %[" A5 "]\n\t"


P256_INLINE void fe_mul_mulx(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4, r5, lo, hi, zero, d;
  // The XOR at the head of each row clears the new carry word and also both CF and OF, so the ADCX
  // and ADOX chains start without a stale carry. MULX changes no flags, so both chains can run
  // between the products. Those two instructions take no immediate operand, hence the register
  // held at zero.
  __asm__(
      "xorl %k[zero], %k[zero]\n\t"
      "xorl %k[r0], %k[r0]\n\t"
      "xorl %k[r1], %k[r1]\n\t"
      "xorl %k[r2], %k[r2]\n\t"
      "xorl %k[r3], %k[r3]\n\t"
      "xorl %k[r4], %k[r4]\n\t"
      "movq 0(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r0", "r1", "r2", "r3", "r4", "r5", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_FIELD_RED("r0", "r1", "r2", "r3", "r4", "r5")
      "movq 8(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r1", "r2", "r3", "r4", "r5", "r0", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_FIELD_RED("r1", "r2", "r3", "r4", "r5", "r0")
      "movq 16(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r2", "r3", "r4", "r5", "r0", "r1", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_FIELD_RED("r2", "r3", "r4", "r5", "r0", "r1")
      "movq 24(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r3", "r4", "r5", "r0", "r1", "r2", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_FIELD_RED("r3", "r4", "r5", "r0", "r1", "r2")
      // value r1:r0:r5:r4 with top word r2; subtract p, keep the value on borrow
      "movq %[r4], %[lo]\n\t"
      "movq %[r5], %[hi]\n\t"
      "movq %[r0], %%rdx\n\t"
      "movq %[r1], %[r3]\n\t"
      "subq $-1, %[lo]\n\t"
      "sbbq %[p1], %[hi]\n\t"
      "sbbq $0, %%rdx\n\t"
      "sbbq %[p3], %[r3]\n\t"
      "sbbq $0, %[r2]\n\t"
      "cmovcq %[r4], %[lo]\n\t"
      "cmovcq %[r5], %[hi]\n\t"
      "cmovcq %[r0], %%rdx\n\t"
      "cmovcq %[r1], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero), "=&d"(d)
      : [a] "r"(a), [b] "r"(b), [p1] "m"(p256_field_p[1]), [p3] "m"(p256_field_p[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a)), "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
  r[0] = lo;
  r[1] = hi;
  r[2] = d;
  r[3] = r3;
}

// Square: cross products a0 (a1, a2, a3), a1 (a2, a3), a2 a3 once, doubled on the ADCX chain,
// squares added on the ADOX chain; then four reduction steps in place, their carries run up to a
// ninth word (the register that held a), and one conditional subtraction of p.
#define P256_SQR_RED(T0, T1, T2, T3, T4, TAIL) \
  "movq %[" T0 "], %%rdx\n\t"                  \
  "mulxq %[p3], %[lo], %[hi]\n\t"              \
  "shlq $32, %%rdx\n\t"                        \
  "shrq $32, %[" T0 "]\n\t"                    \
  "addq %%rdx, %[" T1 "]\n\t"                  \
  "adcq %[" T0 "], %[" T2 "]\n\t"              \
  "adcq %[lo], %[" T3 "]\n\t"                  \
  "adcq %[hi], %[" T4 "]\n\t" TAIL

P256_INLINE void fe_sqr_mulx(u64 r[4], const u64 a[4]) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi, d;
  // As in the plain square, this register first carries the address of a and later the ninth word
  // of the value.
  u64 t8 = reinterpret_cast<u64>(a);
  // t7 serves as the zero operand while the cross products are summed. It is then cleared again,
  // which also resets both flags, and receives the bit that doubling pushes out of t6. No carry
  // has to be parked between the squares, because MULX leaves the flags alone.
  __asm__(
      "xorl %k[t7], %k[t7]\n\t"
      "movq 0(%[t8]), %%rdx\n\t"
      "mulxq 8(%[t8]), %[t1], %[t2]\n\t"
      "mulxq 16(%[t8]), %[lo], %[t3]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "mulxq 24(%[t8]), %[lo], %[t4]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adcxq %[t7], %[t4]\n\t"
      "movq 8(%[t8]), %%rdx\n\t"
      "mulxq 16(%[t8]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 24(%[t8]), %[lo], %[t5]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[t7], %[t5]\n\t"
      "adoxq %[t7], %[t5]\n\t"
      "movq 16(%[t8]), %%rdx\n\t"
      "mulxq 24(%[t8]), %[lo], %[t6]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adcxq %[t7], %[t6]\n\t"
      // double the cross products (CF), add the squares (OF)
      "xorl %k[t7], %k[t7]\n\t"
      "adcxq %[t1], %[t1]\n\t"
      "adcxq %[t2], %[t2]\n\t"
      "adcxq %[t3], %[t3]\n\t"
      "adcxq %[t4], %[t4]\n\t"
      "adcxq %[t5], %[t5]\n\t"
      "adcxq %[t6], %[t6]\n\t"
      "adcxq %[t7], %[t7]\n\t"
      "movq 0(%[t8]), %%rdx\n\t"
      "mulxq %%rdx, %[t0], %[hi]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "movq 8(%[t8]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "movq 16(%[t8]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "movq 24(%[t8]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t6]\n\t"
      "adoxq %[hi], %[t7]\n\t"
      "xorl %k[t8], %k[t8]\n\t"
      P256_SQR_RED("t0", "t1", "t2", "t3", "t4",
                   "adcq $0, %[t5]\n\tadcq $0, %[t6]\n\tadcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED("t1", "t2", "t3", "t4", "t5",
                   "adcq $0, %[t6]\n\tadcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED("t2", "t3", "t4", "t5", "t6", "adcq $0, %[t7]\n\tadcq $0, %[t8]\n\t")
      P256_SQR_RED("t3", "t4", "t5", "t6", "t7", "adcq $0, %[t8]\n\t")
      // value t7:t6:t5:t4 with top word t8
      "movq %[t4], %[lo]\n\t"
      "movq %[t5], %[hi]\n\t"
      "movq %[t6], %%rdx\n\t"
      "movq %[t7], %[t0]\n\t"
      "subq $-1, %[lo]\n\t"
      "sbbq %[p1], %[hi]\n\t"
      "sbbq $0, %%rdx\n\t"
      "sbbq %[p3], %[t0]\n\t"
      "sbbq $0, %[t8]\n\t"
      "cmovcq %[t4], %[lo]\n\t"
      "cmovcq %[t5], %[hi]\n\t"
      "cmovcq %[t6], %%rdx\n\t"
      "cmovcq %[t7], %[t0]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi),
        [t8] "+r"(t8), "=&d"(d)
      : [p1] "m"(p256_field_p[1]), [p3] "m"(p256_field_p[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a))
      : "cc");
  r[0] = lo;
  r[1] = hi;
  r[2] = d;
  r[3] = t0;
}
#undef P256_SQR_RED

// ---- order products ------------------------------------------------------------------------

#define P256_ORD_RED(A0, A1, A2, A3, A4, A5)                                  \
  "movq %[" A0 "], %%rdx\n\t"                                                 \
  "imulq %[mu], %%rdx\n\t"                                                    \
  P256_MULX_ROW_ACC(A0, A1, A2, A3, A4, A5, "%[n0]", "%[n1]", "%[n2]", "%[n3]")

P256_INLINE void ord_mul_mulx(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 r0, r1, r2, r3, r4, r5, lo, hi, zero, d;
  // In the reduction half of each round IMUL disturbs the flags, so the row for n first clears the
  // zero register again. That resets CF and OF without touching A5, which holds the carry of the
  // preceding row.
  __asm__(
      "xorl %k[zero], %k[zero]\n\t"
      "xorl %k[r0], %k[r0]\n\t"
      "xorl %k[r1], %k[r1]\n\t"
      "xorl %k[r2], %k[r2]\n\t"
      "xorl %k[r3], %k[r3]\n\t"
      "xorl %k[r4], %k[r4]\n\t"
      "movq 0(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r0", "r1", "r2", "r3", "r4", "r5", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_ORD_RED("r0", "r1", "r2", "r3", "r4", "r5")
      "movq 8(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r1", "r2", "r3", "r4", "r5", "r0", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_ORD_RED("r1", "r2", "r3", "r4", "r5", "r0")
      "movq 16(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r2", "r3", "r4", "r5", "r0", "r1", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_ORD_RED("r2", "r3", "r4", "r5", "r0", "r1")
      "movq 24(%[b]), %%rdx\n\t"  //
      P256_MULX_ROW("r3", "r4", "r5", "r0", "r1", "r2", "0(%[a])", "8(%[a])", "16(%[a])", "24(%[a])")
      P256_ORD_RED("r3", "r4", "r5", "r0", "r1", "r2")
      "movq %[r4], %[lo]\n\t"
      "movq %[r5], %[hi]\n\t"
      "movq %[r0], %%rdx\n\t"
      "movq %[r1], %[r3]\n\t"
      "subq %[n0], %[lo]\n\t"
      "sbbq %[n1], %[hi]\n\t"
      "sbbq %[n2], %%rdx\n\t"
      "sbbq %[n3], %[r3]\n\t"
      "sbbq $0, %[r2]\n\t"
      "cmovcq %[r4], %[lo]\n\t"
      "cmovcq %[r5], %[hi]\n\t"
      "cmovcq %[r0], %%rdx\n\t"
      "cmovcq %[r1], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero), "=&d"(d)
      : [a] "r"(a), [b] "r"(b), [mu] "m"(kOrderMu), [n0] "m"(p256_order_n[0]),
        [n1] "m"(p256_order_n[1]), [n2] "m"(p256_order_n[2]), [n3] "m"(p256_order_n[3]),
        "m"(*reinterpret_cast<const u64(*)[4]>(a)), "m"(*reinterpret_cast<const u64(*)[4]>(b))
      : "cc");
  r[0] = lo;
  r[1] = hi;
  r[2] = d;
  r[3] = r3;
}

#undef P256_ORD_RED
#undef P256_FIELD_RED
#undef P256_MULX_ROW
#undef P256_MULX_ROW_ACC
// clang-format on

// The two forms as one type each, so that the point formulas are written once.
template <bool kMulx>
struct Fe {
  // The switch is made at compile time, so a formula built on one form never tests the CPU between
  // products. Code instantiated with kMulx = true must run only on a CPU with BMI2 and ADX.
  static P256_INLINE void mul(u64 r[4], const u64 a[4], const u64 b[4]) {
    if constexpr (kMulx) {
      fe_mul_mulx(r, a, b);
    } else {
      fe_mul_plain(r, a, b);
    }
  }
  static P256_INLINE void sqr(u64 r[4], const u64 a[4]) {
    if constexpr (kMulx) {
      fe_sqr_mulx(r, a);
    } else {
      fe_sqr_plain(r, a);
    }
  }
};

// ---- point formulas ------------------------------------------------------------------------

P256_INLINE void copy4(u64 r[4], const u64 a[4]) { std::memcpy(r, a, 32); }

// a = -3: X3 = M^2 - 8XY^2, Y3 = M (4XY^2 - X3) - 8Y^4, Z3 = 2YZ, M = 3 (X - Z^2)(X + Z^2).
template <bool kMulx>
void point_double(u64 out[12], const u64 in[12]) {
  using F = Fe<kMulx>;
  u64 X[4], Y[4], Z[4], S[4], Zsqr[4], M[4], T[4], tmp[4], Y3[4], X3[4];
  // The formula works on copies, so it does not matter where out points, although Z3 is written to
  // out + 8 long before X3 and Y3 are stored.
  copy4(X, in);
  copy4(Y, in + 4);
  copy4(Z, in + 8);
  fe_add(S, Y, Y);
  F::sqr(Zsqr, Z);
  // S was 2Y and now becomes 4Y^2. It is multiplied by X further down to give 4XY^2, the term that
  // both X3 and Y3 need.
  F::sqr(S, S);
  F::mul(tmp, Y, Z);
  // Z3 = 2YZ is zero when Z is zero, so doubling the point at infinity gives infinity again
  // without a special case.
  fe_add(out + 8, tmp, tmp);
  fe_add(M, X, Zsqr);
  fe_sub(Zsqr, X, Zsqr);
  F::sqr(T, S);
  // T is (4Y^2)^2 = 16Y^4, and halving it modulo p gives the 8Y^4 that is subtracted at the end.
  fe_half(Y3, T);
  F::mul(M, M, Zsqr);
  fe_add(tmp, M, M);
  // The tripling is 2M + M, done with two additions. Zsqr held X - Z^2 at the product above, so M
  // is now 3 (X + Z^2)(X - Z^2).
  fe_add(M, tmp, M);
  F::mul(S, S, X);
  F::sqr(X3, M);
  fe_add(tmp, S, S);
  fe_sub(X3, X3, tmp);
  // S becomes 4XY^2 - X3, so X3 must be final before this line. The product with M and the
  // subtraction of 8Y^4 then complete Y3.
  fe_sub(S, S, X3);
  F::mul(S, S, M);
  fe_sub(Y3, S, Y3);
  copy4(out, X3);
  copy4(out + 4, Y3);
}

// Jacobian addition. kEqualCase: the exceptional equal-x branch of the general addition (equal
// inputs double, opposite ones give zeros) and "both at infinity gives in1"; without it the code
// is straight-line and two inputs at infinity give the computed triple (Z = 0).
template <bool kMulx, bool kEqualCase>
void point_add(u64 out[12], const u64 in1[12], const u64 in2[12]) {
  using F = Fe<kMulx>;
  u64 a[12], b[12];
  // Both inputs are copied because they are needed again after the formula, in the selects for
  // infinity, while out may be the storage of either one.
  std::memcpy(a, in1, sizeof(a));
  std::memcpy(b, in2, sizeof(b));
  const u64 *X1 = a, *Y1 = a + 4, *Z1 = a + 8, *X2 = b, *Y2 = b + 4, *Z2 = b + 8;
  u64 in1_inf = is_zero_mask4(Z1), in2_inf = is_zero_mask4(Z2);
  u64 Z1sqr[4], Z2sqr[4], S1[4], S2[4], R[4], U1[4], U2[4], H[4];
  F::sqr(Z2sqr, Z2);
  F::sqr(Z1sqr, Z1);
  // Both points are brought to a common denominator: S1 = Y1 Z2^3 and S2 = Y2 Z1^3 for y, and U1 =
  // X1 Z2^2 and U2 = X2 Z1^2 for x. For finite inputs H = U2 - U1 is zero exactly when the x
  // coordinates agree, and R = S2 - S1 exactly when the y coordinates agree.
  F::mul(S1, Y1, Z2);
  F::mul(S1, S1, Z2sqr);
  F::mul(S2, Y2, Z1);
  F::mul(S2, S2, Z1sqr);
  fe_sub(R, S2, S1);
  F::mul(U1, X1, Z2sqr);
  F::mul(U2, X2, Z1sqr);
  fe_sub(H, U2, U1);
  if constexpr (kEqualCase) {
    // H can also be zero because an input is at infinity; two inputs with Z = 0 give U1 = U2 = 0.
    // Such inputs are masked out here so that the selects at the end handle them.
    u64 h_zero = is_zero_mask4(H) & ~in1_inf & ~in2_inf;
    if (h_zero != 0) {
      // With equal x, a non-zero R means the points are negatives of each other and the sum is
      // infinity, written as twelve zero words. With R = 0 the points are equal, and the addition
      // formula would give Z3 = 0 instead of the double.
      if (is_zero_mask4(R) == 0) {
        std::memset(out, 0, 12 * sizeof(u64));
      } else {
        point_double<kMulx>(out, a);
      }
      return;
    }
  }
  u64 Rsqr[4], Hsqr[4], Hcub[4], res[12], tmp[4];
  F::sqr(Rsqr, R);
  F::mul(res + 8, H, Z1);
  F::mul(res + 8, res + 8, Z2);
  F::sqr(Hsqr, H);
  F::mul(Hcub, Hsqr, H);
  // U2 is free once H is known and is reused for U1 H^2. The rest follows X3 = R^2 - H^3 - 2 U1
  // H^2 and Y3 = R (U1 H^2 - X3) - S1 H^3, with Z3 = H Z1 Z2 already in place.
  F::mul(U2, U1, Hsqr);
  fe_add(tmp, U2, U2);
  fe_sub(res, Rsqr, tmp);
  fe_sub(res, res, Hcub);
  fe_sub(tmp, U2, res);
  F::mul(tmp, R, tmp);
  F::mul(S2, S1, Hcub);
  fe_sub(res + 4, tmp, S2);
  // An input at infinity makes the computed sum meaningless, so the other input replaces it. The
  // selects run in order and the second one wins: if both are at infinity, out receives in1.
  u64 take2 = in1_inf, take1 = in2_inf;
  if constexpr (!kEqualCase) {
    // With both inputs at infinity neither mask is set here, so the computed triple passes
    // through. Its Z is H times 0 times 0, which is still infinity.
    take2 = in1_inf & ~in2_inf;
    take1 = in2_inf & ~in1_inf;
  }
  for (int i = 0; i < 12; i += 4) {
    select4(res + i, take2, b + i, res + i);
    select4(out + i, take1, a + i, res + i);
  }
}

// Jacobian plus affine (Z2 = 1); no case for equal or opposite inputs (both give Z3 = 0).
template <bool kMulx>
void point_add_affine(u64 out[12], const u64 in1[12], const u64 in2[8]) {
  using F = Fe<kMulx>;
  u64 a[12], b[8];
  std::memcpy(a, in1, sizeof(a));
  std::memcpy(b, in2, sizeof(b));
  const u64 *X1 = a, *Y1 = a + 4, *Z1 = a + 8, *X2 = b, *Y2 = b + 4;
  u64 in1_inf = is_zero_mask4(Z1);
  // The affine form has no Z, so infinity is coded as eight zero words. The code is unambiguous
  // because (0, 0) does not satisfy the curve equation, whose constant term is non-zero.
  u64 in2_inf = ct_is_zero_mask(b[0] | b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]);
  u64 Z1sqr[4], U2[4], H[4], S2[4], R[4], Rsqr[4], Hsqr[4], Hcub[4], tmp[4], res[12];
  F::sqr(Z1sqr, Z1);
  F::mul(U2, X2, Z1sqr);
  // With Z2 = 1 the terms U1 and S1 are just X1 and Y1, which saves their products compared with
  // the general addition. Z3 likewise shrinks to H Z1.
  fe_sub(H, U2, X1);
  F::mul(S2, Y2, Z1);
  F::mul(S2, S2, Z1sqr);
  fe_sub(R, S2, Y1);
  F::mul(res + 8, H, Z1);
  F::sqr(Rsqr, R);
  F::sqr(Hsqr, H);
  F::mul(Hcub, Hsqr, H);
  F::mul(U2, X1, Hsqr);
  fe_add(tmp, U2, U2);
  fe_sub(res, Rsqr, tmp);
  fe_sub(res, res, Hcub);
  fe_sub(tmp, U2, res);
  F::mul(tmp, R, tmp);
  F::mul(S2, Y1, Hcub);
  fe_sub(res + 4, tmp, S2);
  // If in1 is at infinity the result is in2 lifted to Jacobian form, with the Montgomery one as
  // its Z coordinate.
  select4(res, in1_inf, X2, res);
  select4(res + 4, in1_inf, Y2, res + 4);
  select4(res + 8, in1_inf, p256_felem_one, res + 8);
  // This select comes last and so takes precedence: an in2 at infinity returns in1 unchanged,
  // including the case where in1 is at infinity too.
  for (int i = 0; i < 12; i += 4) select4(out + i, in2_inf, a + i, res + i);
}

// ---- constant-time k P ---------------------------------------------------------------------

// Entry `index` (1..8) of the eight multiples, or zeros for 0; every entry is read.
P256_INLINE void select8(u64 out[12], const u64 table[8][12], u64 index) {
  // The zeros are the result for index 0, where no entry matches. A zero Z is the point at
  // infinity, so a zero digit adds nothing.
  std::memset(out, 0, 12 * sizeof(u64));
  for (u64 j = 0; j < 8; j++) {
    // Only the entry with j + 1 equal to index gets an all-ones mask. For index 3 that is j = 2,
    // which holds three times the point; the other seven entries are read and masked to zero.
    u64 mask = value_barrier(ct_eq_mask(j + 1, index));
    for (int w = 0; w < 12; w++) out[w] |= table[j][w] & mask;
  }
}

// The recoding constant: 8 in each of the 63 nibbles of bits 0..251.
constexpr u64 kRecode[4] = {0x8888888888888888, 0x8888888888888888, 0x8888888888888888,
                            0x0888888888888888};

// Signed windows of four bits: the scalar is reduced, folded into the lower half of its range and
// recoded to digits from -8 to 7, and the multiples P to 8P are tabulated. One top window and 63
// rounds of four doublings and one addition follow. The sequence of operations is the same for
// every scalar and point.
template <bool kMulx>
void jacobian_scalar_mul(u64 out[12], const u64 scalar[4], const u64 in[12]) {
  u64 k[4], d[4], t[4], P[12], negy[4];
  // k mod n by one conditional subtraction (2^256 < 2n).
  unsigned long long w0;
  unsigned char b = 0;
  for (int i = 0; i < 4; i++) {
    b = _subborrow_u64(b, scalar[i], p256_order_n[i], &w0);
    d[i] = w0;
  }
  // A borrow means the scalar was already below n and is kept; otherwise the difference is taken.
  // One subtraction is enough for any 256-bit input.
  select4(k, 0 - static_cast<u64>(b), scalar, d);
  // Into the lower half of the range: k >= 2^255 becomes n - k, and the point is negated.
  u64 high = 0 - (k[3] >> 63);
  // n - k is computed in every case and used only under the mask. When bit 255 of k is set, n - k
  // is below 2^255, so the top bit is clear afterwards either way.
  b = 0;
  for (int i = 0; i < 4; i++) {
    b = _subborrow_u64(b, p256_order_n[i], k[i], &w0);
    d[i] = w0;
  }
  select4(k, high, d, k);
  std::memcpy(P, in, sizeof(P));
  // The sign moves to the point, since k P = (n - k)(-P). For k = n - 1 the loop works with 1 and
  // -P.
  p256_field_neg(negy, P + 4);
  select4(P + 4, high, negy, P + 4);
  // t = k + sum 8 16^i: the digits are the nibbles minus 8, the top window lies in 0..8.
  unsigned char c = 0;
  // Adding 8 to a nibble lets its carry settle the next digit. For k = 9 the low nibble is 9 + 8 =
  // 17, that is 1 with a carry, and the next one is 0 + 8 + 1 = 9; the digits are 1 - 8 = -7 and 9
  // - 8 = 1, and 16 - 7 = 9. No carry leaves word 3, because k is below 2^255.
  for (int i = 0; i < 4; i++) {
    c = _addcarry_u64(c, k[i], kRecode[i], &w0);
    t[i] = w0;
  }
  alignas(64) u64 T[8][12];
  // T[i] becomes (i + 1) P, with even multiples from doublings and odd ones by adding P. The
  // additions use the form without the equal case; their operands 2P, 4P and 6P differ from P and
  // -P for a finite point, because the group order is a large prime.
  std::memcpy(T[0], P, sizeof(P));
  point_double<kMulx>(T[1], T[0]);
  point_add<kMulx, false>(T[2], T[1], T[0]);
  point_double<kMulx>(T[3], T[1]);
  point_add<kMulx, false>(T[4], T[3], T[0]);
  point_double<kMulx>(T[5], T[2]);
  point_add<kMulx, false>(T[6], T[5], T[0]);
  point_double<kMulx>(T[7], T[3]);
  u64 acc[12], h[12];
  // The recoding constant has 0 in the top nibble, so this window is used as it is, without
  // subtracting 8. Its value is at most 7 plus a carry of 1, which fits the table.
  select8(acc, T, t[3] >> 60);
  for (int pos = 248; pos >= 0; pos -= 4) {
    point_double<kMulx>(acc, acc);
    point_double<kMulx>(acc, acc);
    point_double<kMulx>(acc, acc);
    point_double<kMulx>(acc, acc);
    // The window position is a multiple of 4, so a nibble never spans two words and one shift is
    // enough.
    u64 wbits = (t[pos / 64] >> (pos % 64)) & 15;
    // A digit below 8 wraps around here and its top bit serves as the sign. For wbits = 1, diff is
    // -7 and neg is all ones; diff XOR neg is 6, and subtracting neg adds 1, so mag = 7.
    u64 diff = wbits - 8;
    u64 neg = 0 - (diff >> 63);
    u64 mag = (diff ^ neg) - neg;
    select8(h, T, mag);
    p256_field_neg(negy, h + 4);
    // The negated y is always computed and only selected by the sign. For digit 0 the entry is all
    // zeros and its sign mask is 0, so it stays infinity.
    select4(h + 4, neg, negy, h + 4);
    // The addition without an equal case is enough here. The accumulator is 16m P with m >= 0 and
    // 16m at most 2^255 + 8, and the digit is at most 8 in size. The two multiples can agree up to
    // sign modulo n only if both are 0, and then both points are at infinity.
    point_add<kMulx, false>(acc, acc, h);
  }
  std::memcpy(out, acc, sizeof(acc));
  // The reduced scalar, the recoded digits, the table of the possibly negated point and the last
  // selected entry all derive from the secret scalar. They are wiped before the stack frame is
  // given up.
  mem_wipe(k, sizeof(k));
  mem_wipe(d, sizeof(d));
  mem_wipe(t, sizeof(t));
  mem_wipe(T, sizeof(T));
  mem_wipe(h, sizeof(h));
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

void p256_field_mul_mont_plain(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  fe_mul_plain(r, a, b);
}
// The target attribute lets the compiler use BMI2 and ADX anywhere in this function, so it must
// not be entered on a CPU without them. It makes no check itself; the unsuffixed entry does that.
__attribute__((target("bmi2,adx"))) void p256_field_mul_mont_mulx(uint64_t r[4],
                                                                  const uint64_t a[4],
                                                                  const uint64_t b[4]) {
  fe_mul_mulx(r, a, b);
}
// The capability test is repeated at every call and no choice is stored. Because both forms give
// the same bits, results may be passed freely between them.
void p256_field_mul_mont(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  if (p256_use_mulx()) {
    p256_field_mul_mont_mulx(r, a, b);
  } else {
    p256_field_mul_mont_plain(r, a, b);
  }
}

void p256_field_sqr_mont_plain(uint64_t r[4], const uint64_t a[4]) { fe_sqr_plain(r, a); }
__attribute__((target("bmi2,adx"))) void p256_field_sqr_mont_mulx(uint64_t r[4],
                                                                  const uint64_t a[4]) {
  Fe<true>::sqr(r, a);
}
void p256_field_sqr_mont(uint64_t r[4], const uint64_t a[4]) {
  if (p256_use_mulx()) {
    p256_field_sqr_mont_mulx(r, a);
  } else {
    p256_field_sqr_mont_plain(r, a);
  }
}

// Negation is 0 - a through the field subtraction, so the input must be below p. Zero causes no
// borrow and stays 0 instead of becoming p, which keeps the zero tests elsewhere valid.
void p256_field_neg(uint64_t r[4], const uint64_t a[4]) {
  static const u64 kZero[4] = {0, 0, 0, 0};
  fe_sub(r, kZero, a);
}

void p256_order_mul_mont_plain(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  ord_mul_plain(r, a, b);
}
__attribute__((target("bmi2,adx"))) void p256_order_mul_mont_mulx(uint64_t r[4],
                                                                  const uint64_t a[4],
                                                                  const uint64_t b[4]) {
  ord_mul_mulx(r, a, b);
}
void p256_order_mul_mont(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  if (p256_use_mulx()) {
    p256_order_mul_mont_mulx(r, a, b);
  } else {
    p256_order_mul_mont_plain(r, a, b);
  }
}

void p256_order_sqr_mont_n_plain(uint64_t r[4], const uint64_t a[4], int count) {
  u64 t[4];
  // The squarings run on a local copy, so r may alias a. The product routine accepts the same
  // array for its inputs and output because it stores only at its end.
  copy4(t, a);
  // The body runs before the test, so a count of 0 or less still squares once. For a = x 2^256 and
  // count = 3 the result is x^8 2^256 mod n; the Montgomery factor stays the same at each step.
  do {
    ord_mul_plain(t, t, t);
  } while (--count > 0);
  copy4(r, t);
}
__attribute__((target("bmi2,adx"))) void p256_order_sqr_mont_n_mulx(uint64_t r[4],
                                                                    const uint64_t a[4],
                                                                    int count) {
  u64 t[4];
  copy4(t, a);
  do {
    ord_mul_mulx(t, t, t);
  } while (--count > 0);
  copy4(r, t);
}
void p256_order_sqr_mont_n(uint64_t r[4], const uint64_t a[4], int count) {
  if (p256_use_mulx()) {
    p256_order_sqr_mont_n_mulx(r, a, count);
  } else {
    p256_order_sqr_mont_n_plain(r, a, count);
  }
}

// ---- lookups -------------------------------------------------------------------------------

void p256_select_w5_sse2(uint64_t out[12], const uint64_t table[16 * 12], uint32_t index) {
  // The index is copied to all four 32-bit lanes and compared with a counter held the same way, so
  // a match gives a full 128-bit mask. An index of 0 or above 16 matches nothing and leaves the
  // zeros of the accumulator.
  const __m128i idx = _mm_set1_epi32(static_cast<int>(index));
  __m128i acc[6];
  for (auto& a : acc) a = _mm_setzero_si128();
  __m128i counter = _mm_set1_epi32(1);
  const __m128i one = _mm_set1_epi32(1);
  for (int i = 0; i < 16; i++) {
    const __m128i mask = _mm_cmpeq_epi32(counter, idx);
    counter = _mm_add_epi32(counter, one);
    // An entry is 96 bytes, or six vectors. The address depends only on the loop counter, so the
    // memory accesses are the same for every index. The aligned load requires the 16-byte
    // alignment of the table, while out is written with unaligned stores.
    const __m128i* e = reinterpret_cast<const __m128i*>(table + 12 * i);
    for (int k = 0; k < 6; k++)
      acc[k] = _mm_or_si128(acc[k], _mm_and_si128(_mm_load_si128(e + k), mask));
  }
  for (int k = 0; k < 6; k++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k, acc[k]);
}

void p256_select_w7_sse2(uint64_t out[8], const uint64_t table[64 * 8], uint32_t index) {
  const __m128i idx = _mm_set1_epi32(static_cast<int>(index));
  __m128i acc[4];
  for (auto& a : acc) a = _mm_setzero_si128();
  __m128i counter = _mm_set1_epi32(1);
  const __m128i one = _mm_set1_epi32(1);
  for (int i = 0; i < 64; i++) {
    const __m128i mask = _mm_cmpeq_epi32(counter, idx);
    counter = _mm_add_epi32(counter, one);
    const __m128i* e = reinterpret_cast<const __m128i*>(table + 8 * i);
    // The prefetch looks 319 bytes beyond the current entry, almost five entries ahead. It is only
    // a hint and does not fault, so it may point beyond the table in the last rounds. Its address
    // does not depend on the index.
    _mm_prefetch(reinterpret_cast<const char*>(table + 8 * i) + 64 + 255, _MM_HINT_T0);
    for (int k = 0; k < 4; k++)
      acc[k] = _mm_or_si128(acc[k], _mm_and_si128(_mm_load_si128(e + k), mask));
  }
  for (int k = 0; k < 4; k++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + k, acc[k]);
}

// Two entries per iteration.
__attribute__((target("avx2"))) void p256_select_w5_avx2(uint64_t out[12],
                                                         const uint64_t table[16 * 12],
                                                         uint32_t index) {
  const __m256i idx = _mm256_set1_epi32(static_cast<int>(index));
  const __m256i two = _mm256_set1_epi32(2);
  // The two counters hold the 1-based numbers of the entries handled together: c0 runs over 1, 3,
  // up to 15 and c1 over 2, 4, up to 16, and both advance by two.
  __m256i c0 = _mm256_set1_epi32(1), c1 = _mm256_set1_epi32(2);
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0;
  for (int i = 0; i < 16; i += 2) {
    const __m256i m0 = _mm256_cmpeq_epi32(c0, idx), m1 = _mm256_cmpeq_epi32(c1, idx);
    c0 = _mm256_add_epi32(c0, two);
    c1 = _mm256_add_epi32(c1, two);
    const __m256i* e0 = reinterpret_cast<const __m256i*>(table + 12 * i);
    const __m256i* e1 = reinterpret_cast<const __m256i*>(table + 12 * (i + 1));
    // XOR gathers the result as well as OR would, because at most one entry has a non-zero mask.
    // Each entry is three 32-byte vectors, and the table must be aligned to 32 bytes for these
    // loads.
    acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_load_si256(e0), m0));
    acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_load_si256(e0 + 1), m0));
    acc2 = _mm256_xor_si256(acc2, _mm256_and_si256(_mm256_load_si256(e0 + 2), m0));
    acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_loadu_si256(e1), m1));
    acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_loadu_si256(e1 + 1), m1));
    acc2 = _mm256_xor_si256(acc2, _mm256_and_si256(_mm256_loadu_si256(e1 + 2), m1));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), acc0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + 1, acc1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + 2, acc2);
  // Clearing the upper register halves avoids the cost some CPUs charge when legacy SSE code runs
  // after AVX code.
  _mm256_zeroupper();
}

// Three entries per iteration for 21 iterations, then the 64th entry.
__attribute__((target("avx2"))) void p256_select_w7_avx2(uint64_t out[8],
                                                         const uint64_t table[64 * 8],
                                                         uint32_t index) {
  const __m256i idx = _mm256_set1_epi32(static_cast<int>(index));
  const __m256i three = _mm256_set1_epi32(3);
  __m256i c0 = _mm256_set1_epi32(1), c1 = _mm256_set1_epi32(2), c2 = _mm256_set1_epi32(3);
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
  const __m256i* e = reinterpret_cast<const __m256i*>(table);
  // A round covers three entries of two vectors each, so e moves on by six vectors. The 21 rounds
  // cover entries 1 to 63, and 64 is not a multiple of three, so one entry is left for the code
  // after the loop.
  for (int i = 0; i < 21; i++, e += 6) {
    const __m256i m0 = _mm256_cmpeq_epi32(c0, idx), m1 = _mm256_cmpeq_epi32(c1, idx),
                  m2 = _mm256_cmpeq_epi32(c2, idx);
    c0 = _mm256_add_epi32(c0, three);
    c1 = _mm256_add_epi32(c1, three);
    c2 = _mm256_add_epi32(c2, three);
    acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_load_si256(e), m0));
    acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_load_si256(e + 1), m0));
    acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_load_si256(e + 2), m1));
    acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_load_si256(e + 3), m1));
    acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_load_si256(e + 4), m2));
    acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_load_si256(e + 5), m2));
  }
  // c0 has reached 64.
  const __m256i m = _mm256_cmpeq_epi32(c0, idx);
  // After 21 steps of six vectors, e points at the last entry. It is read and masked like the
  // others, so index 64 cannot be told apart by its memory accesses.
  acc0 = _mm256_xor_si256(acc0, _mm256_and_si256(_mm256_load_si256(e), m));
  acc1 = _mm256_xor_si256(acc1, _mm256_and_si256(_mm256_load_si256(e + 1), m));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), acc0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + 1, acc1);
  _mm256_zeroupper();
}

// The form is chosen at run time, so a table passed here must meet the stricter 32-byte alignment
// of the AVX2 loads even if it was only tried on a machine that takes the SSE2 form.
void p256_select_w5(uint64_t out[12], const uint64_t table[16 * 12], uint32_t index) {
  if (p256_use_avx2()) {
    p256_select_w5_avx2(out, table, index);
  } else {
    p256_select_w5_sse2(out, table, index);
  }
}

void p256_select_w7(uint64_t out[8], const uint64_t table[64 * 8], uint32_t index) {
  if (p256_use_avx2()) {
    p256_select_w7_avx2(out, table, index);
  } else {
    p256_select_w7_sse2(out, table, index);
  }
}

// ---- points --------------------------------------------------------------------------------

void p256_point_double_asm_plain(uint64_t out[12], const uint64_t in[12]) {
  point_double<false>(out, in);
}
__attribute__((target("bmi2,adx"))) void p256_point_double_asm_mulx(uint64_t out[12],
                                                                    const uint64_t in[12]) {
  // The formula template has no target attribute of its own. The MULX, ADCX and ADOX instructions
  // come from the assembly text of the field products, so the template compiles without one.
  point_double<true>(out, in);
}
void p256_point_double_asm(uint64_t out[12], const uint64_t in[12]) {
  if (p256_use_mulx()) {
    p256_point_double_asm_mulx(out, in);
  } else {
    p256_point_double_asm_plain(out, in);
  }
}

void p256_point_add_asm_plain(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]) {
  // The second template argument turns on the branch for equal and opposite points, so this entry
  // is complete for any two inputs. The scalar multiplication uses the other instantiation, which
  // has no such branch.
  point_add<false, true>(out, in1, in2);
}
__attribute__((target("bmi2,adx"))) void p256_point_add_asm_mulx(uint64_t out[12],
                                                                 const uint64_t in1[12],
                                                                 const uint64_t in2[12]) {
  point_add<true, true>(out, in1, in2);
}
void p256_point_add_asm(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[12]) {
  if (p256_use_mulx()) {
    p256_point_add_asm_mulx(out, in1, in2);
  } else {
    p256_point_add_asm_plain(out, in1, in2);
  }
}

void p256_point_add_affine_asm_plain(uint64_t out[12], const uint64_t in1[12],
                                     const uint64_t in2[8]) {
  point_add_affine<false>(out, in1, in2);
}
__attribute__((target("bmi2,adx"))) void p256_point_add_affine_asm_mulx(uint64_t out[12],
                                                                        const uint64_t in1[12],
                                                                        const uint64_t in2[8]) {
  point_add_affine<true>(out, in1, in2);
}
// Equal inputs are not doubled here: H and R are then both zero and the result has Z = 0. A caller
// that can meet this case must exclude it or use the general addition.
void p256_point_add_affine_asm(uint64_t out[12], const uint64_t in1[12], const uint64_t in2[8]) {
  if (p256_use_mulx()) {
    p256_point_add_affine_asm_mulx(out, in1, in2);
  } else {
    p256_point_add_affine_asm_plain(out, in1, in2);
  }
}

// The form is fixed for the whole multiplication, and there is no unsuffixed entry that picks one.
// The caller tests the CPU once instead of at each field product.
void p256_jacobian_scalar_mul_plain(uint64_t out[12], const uint64_t scalar[4],
                                    const uint64_t in[12]) {
  jacobian_scalar_mul<false>(out, scalar, in);
}
__attribute__((target("bmi2,adx"))) void p256_jacobian_scalar_mul_mulx(uint64_t out[12],
                                                                       const uint64_t scalar[4],
                                                                       const uint64_t in[12]) {
  jacobian_scalar_mul<true>(out, scalar, in);
}

// ---- divstep inversion ---------------------------------------------------------------------
// f and g are five-word two's-complement values; d and e stay in [0, p). Each batch runs 59
// divsteps on the low words of f and g, collecting the transition matrix (u v; q r) scaled by
// 2^59, applies it to f and g (exactly divisible by 2^59) and to d and e, which are divided by
// 2^64 modulo p instead. With e starting at 2^562, ten batches leave d = +-a^-1 2^512.

namespace {

// After 59 divsteps the matrix rows satisfy |u| + |v| <= 2^59, so u x + v y with 64-bit words
// stays below 2^123 and fits a signed 128-bit sum with its carry. Ten batches make 590 divsteps,
// the known sufficient number for 256-bit inputs when delta starts at 1/2.
constexpr int kDivstepsPerBatch = 59;
constexpr int kDivstepBatches = 10;

P256_INLINE u64 ct_sel(u64 mask, u64 a, u64 b) { return (mask & a) | (~mask & b); }

// (u x + v y) / 2^59 for five-word signed x, y.
void divstep_apply_fg(u64 out[5], int64_t u, const u64 x[5], int64_t v, const u64 y[5]) {
  u64 w[6];
  i128 c = 0;
  for (int i = 0; i < 4; i++) {
    // The lower words enter as unsigned values and only the matrix entries carry a sign. The sum
    // may be negative, and the arithmetic shift below then passes a negative carry to the next
    // word.
    c += static_cast<i128>(u) * static_cast<i128>(x[i]) +
         static_cast<i128>(v) * static_cast<i128>(y[i]);
    w[i] = static_cast<u64>(c);
    c >>= 64;
  }
  // The fifth word holds the sign of x and y, so it is read as a signed value. Treating it as
  // unsigned would add a multiple of 2^320 for a negative input.
  c += static_cast<i128>(u) * static_cast<int64_t>(x[4]) +
       static_cast<i128>(v) * static_cast<int64_t>(y[4]);
  w[4] = static_cast<u64>(c);
  w[5] = static_cast<u64>(c >> 64);
  for (int i = 0; i < 5; i++) {
    // The low 59 bits of the sum are zero, so the shift is exact. Each result word joins the top 5
    // bits of one word with the low 59 bits of the next, and w[5] supplies the sign bits for the
    // last one.
    out[i] = (w[i] >> kDivstepsPerBatch) | (w[i + 1] << (64 - kDivstepsPerBatch));
  }
}

// (u x + v y) 2^-64 mod p for x, y in [0, p). The low word m of the sum is cleared by adding
// m p; as p = -1 mod 2^64, (s + m p) / 2^64 = (s >> 64) + m 2^32 + m p3 2^128.
void divstep_apply_de(u64 out[4], int64_t u, const u64 x[4], int64_t v, const u64 y[4]) {
  u64 s[5];
  i128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<i128>(u) * static_cast<i128>(x[i]) +
         static_cast<i128>(v) * static_cast<i128>(y[i]);
    s[i] = static_cast<u64>(c);
    c >>= 64;
  }
  s[4] = static_cast<u64>(c);  // signed top word (|sum| < 2^316)
  // The multiplier for the reduction is the low word itself, as in the field products. The -m part
  // of m p cancels s[0] exactly, so no carry comes out of that word and the sums can start at
  // s[1].
  u64 m = s[0];
  u128 mp = static_cast<u128>(m) * p256_field_p[3];
  u64 w[5];
  c = static_cast<i128>(s[1]) + static_cast<i128>(m << 32);
  w[0] = static_cast<u64>(c);
  c >>= 64;
  c += static_cast<i128>(s[2]) + static_cast<i128>(m >> 32);
  w[1] = static_cast<u64>(c);
  c >>= 64;
  c += static_cast<i128>(s[3]) + static_cast<i128>(static_cast<u64>(mp));
  w[2] = static_cast<u64>(c);
  c >>= 64;
  // s[4] is the signed top of the sum and is widened with its sign, while the high half of m p3 is
  // non-negative. What remains of c afterwards is the sign extension kept in w[4].
  c +=
      static_cast<i128>(static_cast<int64_t>(s[4])) + static_cast<i128>(static_cast<u64>(mp >> 64));
  w[3] = static_cast<u64>(c);
  c >>= 64;
  w[4] = static_cast<u64>(c);
  // The value lies in (-p/32, p + p/32): add p when negative, then subtract p once if possible.
  u64 neg = value_barrier(0 - (w[4] >> 63));
  unsigned long long t;
  unsigned char cc = 0;
  for (int i = 0; i < 4; i++) {
    cc = _addcarry_u64(cc, w[i], p256_field_p[i] & neg, &t);
    w[i] = t;
  }
  // For a negative value w[4] is all ones, and the carry from adding p brings it to 0. For a
  // non-negative one it is 0 or 1, since p + p/32 exceeds 2^256, and it is passed on as the top
  // word of the final subtraction.
  w[4] += cc;
  sub_once(out, w[0], w[1], w[2], w[3], w[4], p256_field_p);
}

}  // namespace

void p256_field_inv_mont(uint64_t r[4], const uint64_t a[4]) {
  u64 f[5], g[5], d[4] = {0, 0, 0, 0}, e[4];
  // Any 256-bit a is below 2p, so one conditional subtraction reduces it. From here on f = p and g
  // = a, and both congruences d a = f c and e a = g c mod p hold with the same factor c.
  sub_once(g, a[0], a[1], a[2], a[3], 0, p256_field_p);
  g[4] = 0;
  std::memcpy(f, p256_field_p, 32);
  f[4] = 0;
  // Each batch divides f and g by 2^59 but d and e by 2^64, so the factor c loses 2^5 per batch.
  // Starting from 562, the exponent ends at 562 - 10 * 5 = 512. Changing the batch size or the
  // number of batches requires a new start value.
  copy4(e, kInvStart);
  // Doubling delta keeps the half-integer start exact. The value is odd at the start and only
  // negated or raised by 2, so it is never 0 and its sign bit alone tells whether delta is
  // positive.
  int64_t delta2 = 1;  // 2 delta: delta starts at 1/2
  for (int batch = 0; batch < kDivstepBatches; batch++) {
    // A divstep looks only at the lowest bit of g and each one uses up one bit, so 59 steps can be
    // decided from the low 64 bits. The full values are updated once per batch.
    u64 fl = f[0], gl = g[0];
    u64 u = 1, v = 0, q = 0, rr = 1;  // two's complement int64 entries
    // After i steps, 2^i fl = u f + v g and 2^i gl = q f + rr g on the low words. Take f = 7, g =
    // 3 and delta2 = 1: the swap gives (3, -7), adding f gives -4, and halving gives g = -2 with
    // u, v, q, rr = 0, 2, -1, 1. Indeed 2 * 3 = 2 * 3 and 2 * -2 = -7 + 3.
    for (int i = 0; i < kDivstepsPerBatch; i++) {
      // The swap takes place only if delta is positive and g is odd. The second condition keeps f
      // odd at all times, which the addition below needs to make g even.
      u64 swap = value_barrier(~static_cast<u64>(delta2 >> 63) & (0 - (gl & 1)));
      // swap: (f, g) = (g, -f), (u, v, q, r) = (q, r, -u, -v), delta = -delta
      u64 nf = ct_sel(swap, gl, fl), ng = ct_sel(swap, 0 - fl, gl);
      u64 nu = ct_sel(swap, q, u), nv = ct_sel(swap, rr, v);
      u64 nq = ct_sel(swap, 0 - u, q), nr = ct_sel(swap, 0 - v, rr);
      delta2 = static_cast<int64_t>(
          ct_sel(swap, 0 - static_cast<u64>(delta2), static_cast<u64>(delta2)));
      fl = nf;
      gl = ng;
      u = nu;
      v = nv;
      q = nq;
      rr = nr;
      // g odd: g += f (then g - f or g + f is even)
      u64 odd = value_barrier(0 - (gl & 1));
      gl += fl & odd;
      q += u & odd;
      rr += v & odd;
      delta2 = static_cast<int64_t>(static_cast<u64>(delta2) + 2);
      // g is halved, and the matrix follows by doubling the row of f, so its entries stay
      // integers. The logical shift makes the upper bits of gl meaningless, but at most 59 of the
      // 64 low bits are ever used.
      gl >>= 1;
      u <<= 1;
      v <<= 1;
    }
    u64 nf[5], ng[5], nd[4], ne[4];
    // Both new values need both old ones, so the results go to separate arrays and are copied back
    // only after all four products are done.
    divstep_apply_fg(nf, static_cast<int64_t>(u), f, static_cast<int64_t>(v), g);
    divstep_apply_fg(ng, static_cast<int64_t>(q), f, static_cast<int64_t>(rr), g);
    divstep_apply_de(nd, static_cast<int64_t>(u), d, static_cast<int64_t>(v), e);
    divstep_apply_de(ne, static_cast<int64_t>(q), d, static_cast<int64_t>(rr), e);
    std::memcpy(f, nf, sizeof(f));
    std::memcpy(g, ng, sizeof(g));
    copy4(d, nd);
    copy4(e, ne);
  }
  // f = +-1: negate d when f is -1.
  u64 negd[4];
  p256_field_neg(negd, d);
  // The top word of f is all ones for f = -1 and 0 for f = 1. If a was 0 mod p, g is 0 from the
  // start, f stays p and d stays 0, so the result is 0 without a branch.
  select4(r, 0 - (f[4] >> 63), negd, d);
  // f, g, d and e are all derived from the input, which may be secret, so they are cleared before
  // the return.
  mem_wipe(f, sizeof(f));
  mem_wipe(g, sizeof(g));
  mem_wipe(d, sizeof(d));
  mem_wipe(e, sizeof(e));
}

// ---- variable-time inverse (binary extended Euclid) ----------------------------------------

namespace {

bool words_zero(const u64* a, int n) {
  u64 acc = 0;
  for (int i = 0; i < n; i++) acc |= a[i];
  return acc == 0;
}

// a < b over four words, variable time.
bool less_vartime(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

void sub4(u64 r[4], const u64 a[4], const u64 b[4]) {
  // The final borrow is dropped, so a must not be smaller than b. The callers ensure this by
  // comparing first or by reducing Y below the modulus.
  unsigned long long t;
  unsigned char c = 0;
  for (int i = 0; i < 4; i++) {
    c = _subborrow_u64(c, a[i], b[i], &t);
    r[i] = t;
  }
}

// s halvings modulo m at once: each halving adds m when the value is odd, so together they add
// k m for the one k in [0, 2^s) that makes x + k m divisible by 2^s, k = -x m^-1 mod 2^s.
void halve_mod_n(u64 x[5], int s, const u64 m[4], u64 m_inv) {
  // This return is required: with s = 0 the word shift by 64 - s below would be a shift by 64,
  // which is undefined in C++.
  if (s == 0) return;
  // For m = 7, x = 1 and s = 3, m_inv mod 8 is 7 and k = -7 mod 8 = 1. Then x + k m = 8, and
  // shifting by 3 gives 1, which is right because 8 = 1 mod 7.
  u64 k = (0 - x[0] * m_inv) & ((u64{1} << s) - 1);
  u64 c = 0;
  unsigned char cc = 0;
  for (int i = 0; i < 4; i++) {
    u128 p = static_cast<u128>(k) * m[i] + c;
    unsigned long long t;
    cc = _addcarry_u64(cc, x[i], static_cast<u64>(p), &t);
    x[i] = t;
    c = static_cast<u64>(p >> 64);
  }
  // The product carry and the addition carry both belong to word 4. That fifth word is needed
  // because x is not kept below m and may exceed 2^256.
  x[4] += c + cc;
  for (int i = 0; i < 4; i++) x[i] = (x[i] >> s) | (x[i + 1] << (64 - s));
  x[4] >>= s;
}

void shift_right4(u64 a[4], int s) {
  // The early return avoids the undefined shift by 64 here as well.
  if (s == 0) return;
  for (int i = 0; i < 3; i++) a[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
  a[3] >>= s;
}

void add5(u64 r[5], const u64 a[5]) {
  unsigned long long t;
  unsigned char c = 0;
  for (int i = 0; i < 5; i++) {
    c = _addcarry_u64(c, r[i], a[i], &t);
    r[i] = t;
  }
}

// Trailing zero bits of a non-zero word, at most 27: one pass of halvings.
int halvings(u64 w) {
  // The builtin is undefined for 0, so a zero low word is given as 64 and then cut to 27. A value
  // with more zero bits enters the next comparison still even, which does no harm because the
  // relations in the loop hold for even values too.
  int s = w == 0 ? 64 : __builtin_ctzll(w);
  return s < 27 ? s : 27;
}

}  // namespace

int p256_mod_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t modulus[4]) {
  // With A = modulus and B = a, the loop keeps a X = B and a Y = -A modulo the modulus. The
  // opposite signs mean that subtracting one of A and B from the other matches an addition of X
  // and Y, so neither coefficient becomes negative.
  u64 A[4], B[4], X[5] = {1, 0, 0, 0, 0}, Y[5] = {0, 0, 0, 0, 0};
  copy4(A, modulus);
  copy4(B, a);
  // modulus^-1 mod 2^64 by Newton's iteration (odd modulus; 3 correct bits to start).
  u64 m_inv = modulus[0];
  // An odd number is its own inverse modulo 8, and each step doubles the number of correct bits:
  // 3, 6, 12, 24, 48, 96. Five steps therefore cover the 64 bits; an even modulus would not
  // converge.
  for (int i = 0; i < 5; i++) m_inv *= 2 - modulus[0] * m_inv;
  // For modulus 7 and a = 3: A becomes 4 with Y = 1, is halved twice to 1 with Y = (1 + 7) / 4 =
  // 2, and B then falls from 3 through 2 and 1 to 0. The result is 7 - 2 = 5, and 3 * 5 = 15 = 1
  // mod 7.
  while (!words_zero(B, 4)) {
    int s = halvings(B[0]);
    halve_mod_n(X, s, modulus, m_inv);
    shift_right4(B, s);
    s = halvings(A[0]);
    halve_mod_n(Y, s, modulus, m_inv);
    shift_right4(A, s);
    // Equality takes this branch, so B becomes 0 and the loop ends with the common divisor in A.
    // The other branch leaves A above 0.
    if (!less_vartime(B, A)) {
      sub4(B, B, A);
      add5(X, Y);
    } else {
      sub4(A, A, B);
      add5(Y, X);
    }
  }
  // A now holds the greatest common divisor of a and the modulus. For a = 0 the loop never ran and
  // A is still the modulus. The function returns before out is written, so the caller's buffer
  // keeps its contents.
  if (A[0] != 1 || (A[1] | A[2] | A[3]) != 0) return 0;
  // Y mod modulus, then modulus - Y.
  for (;;) {
    u64 t[5];
    unsigned long long w;
    unsigned char b = 0;
    for (int i = 0; i < 5; i++) {
      b = _subborrow_u64(b, Y[i], i < 4 ? modulus[i] : 0, &w);
      t[i] = w;
    }
    // A borrow means Y is already below the modulus, and the difference is discarded. Y may be
    // several times the modulus, so the number of rounds varies with the input.
    if (b) break;
    std::memcpy(Y, t, sizeof(Y));
  }
  // The loop left a Y = -1, so the inverse is -Y, that is modulus - Y. With A = 1 and a modulus
  // above 1, Y cannot be 0 here, and the result lies between 1 and modulus - 1.
  sub4(out, modulus, Y);
  return 1;
}

}  // namespace orv_lc
