// Multiplication and squaring: word routines, schoolbook, column-wise 4/8-word routines and
// Karatsuba recursion. The algorithm is chosen from the operand widths alone.
#include <cstdlib>
#include <cstring>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

using u128 = unsigned __int128;

// Returns the word that belongs at r[n]. The sum a[i] * w + c cannot overflow 128 bits, since
// (2^64 - 1)^2 + (2^64 - 1) is below 2^128.
BN_ULONG bn_words_mul_word(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    u128 t0 = static_cast<u128>(a[i]) * w + c;
    u128 t1 = static_cast<u128>(a[i + 1]) * w + static_cast<BN_ULONG>(t0 >> 64);
    u128 t2 = static_cast<u128>(a[i + 2]) * w + static_cast<BN_ULONG>(t1 >> 64);
    u128 t3 = static_cast<u128>(a[i + 3]) * w + static_cast<BN_ULONG>(t2 >> 64);
    r[i] = static_cast<BN_ULONG>(t0);
    r[i + 1] = static_cast<BN_ULONG>(t1);
    r[i + 2] = static_cast<BN_ULONG>(t2);
    r[i + 3] = static_cast<BN_ULONG>(t3);
    c = static_cast<BN_ULONG>(t3 >> 64);
  }
  for (; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) * w + c;
    r[i] = static_cast<BN_ULONG>(t);
    c = static_cast<BN_ULONG>(t >> 64);
  }
  return c;
}

// Like bn_words_mul_word but adds into r. Even the largest case fits: (2^64 - 1)^2 + 2 * (2^64 -
// 1) is exactly 2^128 - 1, so old word and carry can both be added without loss.
BN_ULONG bn_words_mul_add_word(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    u128 t0 = static_cast<u128>(a[i]) * w + r[i] + c;
    u128 t1 = static_cast<u128>(a[i + 1]) * w + r[i + 1] + static_cast<BN_ULONG>(t0 >> 64);
    u128 t2 = static_cast<u128>(a[i + 2]) * w + r[i + 2] + static_cast<BN_ULONG>(t1 >> 64);
    u128 t3 = static_cast<u128>(a[i + 3]) * w + r[i + 3] + static_cast<BN_ULONG>(t2 >> 64);
    r[i] = static_cast<BN_ULONG>(t0);
    r[i + 1] = static_cast<BN_ULONG>(t1);
    r[i + 2] = static_cast<BN_ULONG>(t2);
    r[i + 3] = static_cast<BN_ULONG>(t3);
    c = static_cast<BN_ULONG>(t3 >> 64);
  }
  for (; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) * w + r[i] + c;
    r[i] = static_cast<BN_ULONG>(t);
    c = static_cast<BN_ULONG>(t >> 64);
  }
  return c;
}

// Puts each square in its own pair of words, so no carry passes between them. r needs 2n words and
// must not overlap a, because r[1] is written before a[1] is read.
void bn_words_square_each(BN_ULONG* r, const BN_ULONG* a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    u128 t = static_cast<u128>(a[i]) * a[i];
    r[2 * i] = static_cast<BN_ULONG>(t);
    r[2 * i + 1] = static_cast<BN_ULONG>(t >> 64);
  }
}

// Schoolbook product into na + nb words. The swap makes the longer operand the inner row, which
// gives fewer and longer passes. r must not overlap the inputs.
void bn_mul_plain(BN_ULONG* r, const BN_ULONG* a, size_t na, const BN_ULONG* b, size_t nb) {
  if (na < nb) {
    const BN_ULONG* t = a;
    a = b;
    b = t;
    size_t tn = na;
    na = nb;
    nb = tn;
  }
  if (nb == 0) {
    if (na != 0) std::memset(r, 0, sizeof(BN_ULONG) * na);
    return;
  }
  r[na] = bn_words_mul_word(r, a, na, b[0]);
  // Row i adds into words already written by earlier rows and then assigns r[na + i] for the first
  // time, so r needs no clearing beforehand.
  for (size_t i = 1; i < nb; i++) r[na + i] = bn_words_mul_add_word(r + i, a, na, b[i]);
}

// Sums the products a[i] * a[j] with i < j once, doubles that sum, then adds the squares. tmp must
// hold 2n words for the squares.
void bn_sqr_plain(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG* tmp) {
  if (n == 0) return;
  size_t max = 2 * n;
  // The cross products cover only r[1] to r[2n - 2], so the two outer words must be cleared before
  // the whole array is doubled.
  r[0] = 0;
  r[max - 1] = 0;
  BN_ULONG* rp = r + 1;
  const BN_ULONG* ap = a;
  size_t j = n - 1;
  if (j > 0) {
    ap++;
    // For n = 3 this row puts a[0] * (a[1], a[2]) in r[1..3]; the loop below then adds a[1] * a[2]
    // at r[3] and stores its carry in r[4].
    rp[j] = bn_words_mul_word(rp, ap, j, ap[-1]);
    rp += 2;
  }
  // For n = 1 the unsigned n - 2 wraps to a huge value, and the test i < n is what stops the loop.
  for (size_t i = n - 2; i > 0 && i < n; i--) {
    j--;
    ap++;
    rp[j] = bn_words_mul_add_word(rp, ap, j, ap[-1]);
    rp += 2;
  }
  // The carries of both additions can be ignored: the doubled cross products are at most a^2, and
  // a^2 fits in 2n words.
  bn_words_add(r, r, r, max);
  bn_words_square_each(tmp, a, n);
  bn_words_add(r, r, tmp, max);
}

// ---- column-wise (comba) routines -------------------------------------------------------------

namespace {

// (c2, c1, c0) += a * b
inline void mul_add_c(BN_ULONG a, BN_ULONG b, BN_ULONG& c0, BN_ULONG& c1, BN_ULONG& c2) {
  u128 t = static_cast<u128>(a) * b;
  u128 s = static_cast<u128>(c0) + static_cast<BN_ULONG>(t);
  c0 = static_cast<BN_ULONG>(s);
  s = static_cast<u128>(c1) + static_cast<BN_ULONG>(t >> 64) + static_cast<BN_ULONG>(s >> 64);
  c1 = static_cast<BN_ULONG>(s);
  // c2 collects the overflow of the column. Eight 128-bit products add up to less than 2^131, far
  // below the 192 bits of the three words.
  c2 += static_cast<BN_ULONG>(s >> 64);
}

// (c2, c1, c0) += 2 * a * b
inline void mul_add_c2(BN_ULONG a, BN_ULONG b, BN_ULONG& c0, BN_ULONG& c1, BN_ULONG& c2) {
  mul_add_c(a, b, c0, c1, c2);
  mul_add_c(a, b, c0, c1, c2);
}

// Finishes one result word at a time by summing the products with i + j = k. The loops and index
// tests depend on N and k alone, never on operand values. r must not overlap a or b, which later
// columns still read.
template <int N>
inline void comba_mul(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b) {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
      int j = k - i;
      if (j >= 0 && j < N) mul_add_c(a[i], b[j], c0, c1, c2);
    }
    r[k] = c0;
    // Moving the accumulator down one word turns what is left of column k into the carry for
    // column k + 1.
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

// Takes each pair i < j once and doubles it, which saves nearly half of the multiplications. For N
// = 4 and k = 4 the column is 2 * a[1] * a[3] + a[2]^2.
template <int N>
inline void comba_sqr(BN_ULONG* r, const BN_ULONG* a) {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
      int j = k - i;
      if (j > i && j < N) mul_add_c2(a[i], a[j], c0, c1, c2);
    }
    // Only even columns contain a square, because i + i = k needs an even k.
    if ((k & 1) == 0) mul_add_c(a[k / 2], a[k / 2], c0, c1, c2);
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

}  // namespace

void bn_mul_columns_8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]) {
  comba_mul<8>(r, a, b);
}
void bn_sqr_columns_8(BN_ULONG r[16], const BN_ULONG a[8]) { comba_sqr<8>(r, a); }
void bn_sqr_columns_4(BN_ULONG r[8], const BN_ULONG a[4]) { comba_sqr<4>(r, a); }

// ---- Karatsuba --------------------------------------------------------------------------------

namespace {

// r = |a - b| over cl + |dl| words (a has cl + max(dl, 0) words, b has cl + max(-dl, 0));
// returns all ones when a < b. `tmp` holds as many words as r.
BN_ULONG abs_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl,
                            BN_ULONG* tmp) {
  // Both differences are computed and one is then picked by mask, so the sign of a - b, which may
  // be secret, causes no branch.
  BN_ULONG borrow = bn_sub_part_words(tmp, a, b, cl, dl);
  bn_sub_part_words(r, b, a, cl, -dl);
  int r_len = cl + (dl < 0 ? -dl : dl);
  BN_ULONG mask = 0 - borrow;
  bn_words_select(r, mask, r, tmp, static_cast<size_t>(r_len));
  return mask;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 12 & 11 is 8.
bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Adds the middle term and its carries into r. `t` holds |diff product| at t[n2, 2 n2) and has
// 3 n2 words; `neg` says the product of differences is negative.
void karatsuba_combine(BN_ULONG* r, BN_ULONG* t, int n, int n2, int r_words, BN_ULONG neg) {
  // On entry r holds lo in its first n2 words and hi in the rest. With x = (a0 - a1)(b1 - b0) the
  // middle term is lo + hi + x. In decimal, 23 * 41 has lo = 3, hi = 8 and x = 1 * 3, so the
  // middle is 14 and the total 800 + 140 + 3 = 943.
  BN_ULONG c1 = bn_words_add(t, r, r + n2, static_cast<size_t>(n2));  // s = lo + hi
  // The difference must be formed before the sum, because the next line overwrites the product at
  // t + n2 that both of them read.
  BN_ULONG c2 = bn_words_sub(t + 2 * n2, t, t + n2, static_cast<size_t>(n2));
  BN_ULONG c3 = bn_words_add(t + n2, t, t + n2, static_cast<size_t>(n2));
  bn_words_select(t + n2, neg, t + 2 * n2, t + n2, static_cast<size_t>(n2));
  // Carry or borrow goes with the chosen candidate. c1 - c2 does not end up negative, since the
  // middle term itself is never negative.
  BN_ULONG c = ct_select(neg, c1 - c2, c1 + c3);
  c += bn_words_add(r + n, r + n, t + n2, static_cast<size_t>(n2));
  // Runs over all the remaining words even after the carry has become zero, so its duration does
  // not depend on the data.
  for (int i = n + n2; i < r_words; i++) {
    BN_ULONG v = r[i] + c;
    c = v < c;
    r[i] = v;
  }
  BN_ASSERT(c == 0);
}

}  // namespace

void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n2, int dna, int dnb,
                      BN_ULONG* t) {
  // a has n2 + dna words and b has n2 + dnb. r receives 2 * n2 words and t needs 4 * n2: half for
  // this level and half for the calls below it, each of which works on n2 / 2.
  BN_ASSERT(is_power_of_two(n2));
  BN_ASSERT(-8 <= dna && dna <= 0 && -8 <= dnb && dnb <= 0);
  if (n2 == 8 && dna == 0 && dnb == 0) {
    bn_mul_columns_8(r, a, b);
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_mul_plain(r, a, static_cast<size_t>(n2 + dna), b, static_cast<size_t>(n2 + dnb));
    // The short operands leave the top words of r unwritten. They are zeroed because the level
    // above adds over the full 2 * n2 words.
    if (dna + dnb < 0) {
      std::memset(r + 2 * n2 + dna + dnb, 0, sizeof(BN_ULONG) * static_cast<size_t>(-(dna + dnb)));
    }
    return;
  }
  int n = n2 / 2;
  int tna = n + dna, tnb = n + dnb;
  // Forms |a0 - a1|, and the next line |b1 - b0| with the operands in the opposite order. The XOR
  // of the two masks is the sign of their product, as karatsuba_combine expects it.
  BN_ULONG neg = abs_sub_part_words(t, a, a + n, tna, n - tna, t + n2);
  neg ^= abs_sub_part_words(t + n, b + n, b, tnb, tnb - n, t + n2);
  BN_ULONG* p = t + 2 * n2;
  if (n == 8 && dna == 0 && dnb == 0) {
    bn_mul_columns_8(t + n2, t, t + n);
    bn_mul_columns_8(r, a, b);
    bn_mul_columns_8(r + n2, a + n, b + n);
  } else {
    bn_mul_recursive(t + n2, t, t + n, n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    // Only the upper halves can be short, so dna and dnb are passed on here while the other two
    // products use full halves.
    bn_mul_recursive(r + n2, a + n, b + n, n, dna, dnb, p);
  }
  karatsuba_combine(r, t, n, n2, 2 * n2, neg);
}

void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t) {
  // For operands a little longer than a power of two: a has n + tna words and b has n + tnb. All
  // 4n words of r are written, and t needs 8n words.
  BN_ASSERT(is_power_of_two(n));
  BN_ASSERT(0 <= tna && tna < n && 0 <= tnb && tnb < n);
  BN_ASSERT(tna - tnb <= 1 && tnb - tna <= 1);
  int n2 = 2 * n;
  if (n < 8) {
    bn_mul_plain(r, a, static_cast<size_t>(n + tna), b, static_cast<size_t>(n + tnb));
    std::memset(r + n2 + tna + tnb, 0, sizeof(BN_ULONG) * static_cast<size_t>(n2 - tna - tnb));
    return;
  }
  BN_ULONG neg = abs_sub_part_words(t, a, a + n, tna, n - tna, t + n2);
  neg ^= abs_sub_part_words(t + n, b + n, b, tnb, tnb - n, t + n2);
  BN_ULONG* p = t + 2 * n2;
  if (n == 8) {
    bn_mul_columns_8(t + n2, t, t + n);
    bn_mul_columns_8(r, a, b);
    bn_mul_plain(r + n2, a + n, static_cast<size_t>(tna), b + n, static_cast<size_t>(tnb));
    std::memset(r + n2 + tna + tnb, 0, sizeof(BN_ULONG) * static_cast<size_t>(n2 - tna - tnb));
  } else {
    bn_mul_recursive(t + n2, t, t + n, n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    // The products below may fill only part of the upper half, and karatsuba_combine reads all of
    // it, so it is cleared first.
    std::memset(r + n2, 0, sizeof(BN_ULONG) * static_cast<size_t>(n2));
    if (tna < BN_MUL_RECURSIVE_SIZE_NORMAL && tnb < BN_MUL_RECURSIVE_SIZE_NORMAL) {
      bn_mul_plain(r + n2, a + n, static_cast<size_t>(tna), b + n, static_cast<size_t>(tnb));
    } else {
      // Looks for the largest power of two that the upper parts reach. With n = 32 and tna = tnb =
      // 20 it stops at i = 16 and recurses with 4 words left over; with tna = tnb = 16 it takes
      // the exact split. Since the lengths differ by at most one, neither remainder in the first
      // branch is negative.
      for (int i = n / 2;; i /= 2) {
        if (i < tna || i < tnb) {
          bn_mul_part_recursive(r + n2, a + n, b + n, i, tna - i, tnb - i, p);
          break;
        }
        if (i == tna || i == tnb) {
          bn_mul_recursive(r + n2, a + n, b + n, i, tna - i, tnb - i, p);
          break;
        }
      }
    }
  }
  karatsuba_combine(r, t, n, n2, 2 * n2, neg);
}

void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int n2, BN_ULONG* t) {
  BN_ASSERT(is_power_of_two(n2));
  if (n2 == 8) {
    bn_sqr_columns_8(r, a);
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_sqr_plain(r, a, static_cast<size_t>(n2), t);
    return;
  }
  int n = n2 / 2;
  // The returned sign is dropped because the difference is only squared.
  abs_sub_part_words(t, a, a + n, n, 0, t + n2);
  BN_ULONG* p = t + 2 * n2;
  bn_sqr_recursive(t + n2, t, n, p);
  bn_sqr_recursive(r, a, n, p);
  bn_sqr_recursive(r + n2, a + n, n, p);
  // (a0 - a1)^2 is never negative, so the middle term is always s - t.
  karatsuba_combine(r, t, n, n2, 2 * n2, static_cast<BN_ULONG>(-1));
}

void bn_mul_small(BN_ULONG* r, size_t nr, const BN_ULONG* a, size_t na, const BN_ULONG* b,
                  size_t nb) {
  if (nr != na + nb) std::abort();
  if (na == 8 && nb == 8) {
    bn_mul_columns_8(r, a, b);
  } else {
    bn_mul_plain(r, a, na, b, nb);
  }
}

void bn_sqr_small(BN_ULONG* r, size_t nr, const BN_ULONG* a, size_t na) {
  // The length limit keeps the square's scratch array, fixed at 2 * BN_SMALL_MAX_WORDS, large
  // enough for bn_sqr_plain.
  if (nr != 2 * na || na > BN_SMALL_MAX_WORDS) std::abort();
  if (na == 4) {
    bn_sqr_columns_4(r, a);
  } else if (na == 8) {
    bn_sqr_columns_8(r, a);
  } else {
    BN_ULONG tmp[2 * BN_SMALL_MAX_WORDS];
    bn_sqr_plain(r, a, na, tmp);
    mem_wipe(tmp, sizeof(BN_ULONG) * 2 * na);
  }
}

// ---- numbers ---------------------------------------------------------------------------------

int bn_mul_impl(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  int al = a->width, bl = b->width;
  if (al == 0 || bl == 0) {
    bn_set_zero(r);
    return 1;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* rr = r;
  // The word routines write r while still reading a and b, so an aliased result is built in a
  // temporary and copied at the end.
  if (r == a || r == b) {
    rr = bn_ctx_take(ctx);
    if (rr == nullptr) goto end;
  }
  rr->neg = a->neg ^ b->neg;
  if (al == 8 && bl == 8) {
    if (!bn_grow_words(rr, 16)) goto end;
    rr->width = 16;
    bn_mul_columns_8(rr->d, a->d, b->d);
  } else if (al >= BN_MUL_RECURSIVE_SIZE_NORMAL && bl >= BN_MUL_RECURSIVE_SIZE_NORMAL &&
             (al - bl <= 1 && bl - al <= 1)) {
    // k is the larger width and j the largest power of two not above it. Widths 24 and 24 give j =
    // 16 with 8 words over; widths 15 and 16 give j = 16 with a one word short.
    int k = (bl == al + 1) ? bl : al;
    int j = 1;
    while (j * 2 <= k) j *= 2;
    BN_VALUE* t = bn_ctx_take(ctx);
    if (t == nullptr) goto end;
    if (al > j || bl > j) {
      // The routine writes 4j words, more than the product needs: 64 for two 24-word operands,
      // whose result width is set to 48 below.
      if (!bn_grow_words(t, static_cast<size_t>(8 * j)) ||
          !bn_grow_words(rr, static_cast<size_t>(4 * j))) {
        goto end;
      }
      bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
    } else {
      if (!bn_grow_words(t, static_cast<size_t>(4 * j)) ||
          !bn_grow_words(rr, static_cast<size_t>(2 * j))) {
        goto end;
      }
      bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
    }
    rr->width = al + bl;
  } else {
    if (!bn_grow_words(rr, static_cast<size_t>(al + bl))) goto end;
    rr->width = al + bl;
    bn_mul_plain(rr->d, a->d, static_cast<size_t>(al), b->d, static_cast<size_t>(bl));
  }
  if (rr != r && bn_copy_value(r, rr) == nullptr) goto end;
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

// Trimming makes the width of r depend on its value. Use bn_multiply_nonneg when the width must
// depend on the operand widths alone.
int bn_multiply(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  if (!bn_mul_impl(r, a, b, ctx)) return 0;
  bn_trim_width(r);
  return 1;
}

int bn_multiply_nonneg(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  if (a->neg || b->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // Taken before the product, because r may be a or b and its width is then overwritten.
  int width = a->width + b->width;
  if (!bn_mul_impl(r, a, b, ctx)) return 0;
  // A zero operand gives width 0 from the product; keep the promised public width.
  return bn_resize_width(r, static_cast<size_t>(width));
}

// Leaves the result at twice the width of a without trimming, so that the width says nothing about
// the value.
int bn_square_wide(BN_VALUE* r, const BN_VALUE* a, BN_CTX* ctx) {
  int al = a->width;
  if (al <= 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  int ok = 0;
  bn_ctx_begin_frame(ctx);
  BN_VALUE* rr = (a != r) ? r : bn_ctx_take(ctx);
  BN_VALUE* tmp = bn_ctx_take(ctx);
  if (rr == nullptr || tmp == nullptr) goto end;
  if (!bn_grow_words(rr, static_cast<size_t>(2 * al))) goto end;
  if (al == 4) {
    bn_sqr_columns_4(rr->d, a->d);
  } else if (al == 8) {
    bn_sqr_columns_8(rr->d, a->d);
  } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    BN_ULONG t[BN_MUL_RECURSIVE_SIZE_NORMAL * 2];
    bn_sqr_plain(rr->d, a->d, static_cast<size_t>(al), t);
    mem_wipe(t, sizeof(t));
  } else if (!is_power_of_two(al)) {
    if (!bn_grow_words(tmp, static_cast<size_t>(2 * al))) goto end;
    bn_sqr_plain(rr->d, a->d, static_cast<size_t>(al), tmp->d);
  } else {
    // One level uses 2 * al words of scratch and the half-size levels below it share another 2 *
    // al.
    if (!bn_grow_words(tmp, static_cast<size_t>(4 * al))) goto end;
    bn_sqr_recursive(rr->d, a->d, al, tmp->d);
  }
  rr->neg = 0;
  rr->width = 2 * al;
  if (rr != r && bn_copy_value(r, rr) == nullptr) goto end;
  ok = 1;
end:
  BN_STACK_pop(ctx);
  return ok;
}

int bn_square(BN_VALUE* r, const BN_VALUE* a, BN_CTX* ctx) {
  if (!bn_square_wide(r, a, ctx)) return 0;
  bn_trim_width(r);
  return 1;
}

}  // namespace orv_lc
