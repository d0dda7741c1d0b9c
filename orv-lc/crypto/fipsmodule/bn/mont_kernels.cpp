// Montgomery multiplication kernels on bare word arrays.
//
// Every kernel computes the same intermediate T = (a b + M N) / R, where M < R is the unique
// multiple that clears the low words; T < 2N for reduced inputs and T < R + N for inputs below
// R. The kernels differ only in how they get there (word-serial, four-word rows, MULX/ADX rows,
// squaring shortcut), so their results are identical word for word, including the
// almost-reduced results of the window-5 family.
//
// Nothing here branches on operand values, the modulus or the table index; loop counts and
// addresses depend on `num` only.
#include <cstring>

#include <immintrin.h>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

using u128 = unsigned __int128;

namespace {

thread_local BnKernelPath g_last_path = BnKernelPath::kNone;
thread_local uint32_t g_paths_seen = 0;

// ---- rows: r[0, n) += a[0, n) * w, returning the carry word ----------------------------------

inline BN_ULONG row_plain(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w) {
  return bn_words_mul_add_word(r, a, n, w);
}

}  // namespace

// The MULX/ADX cores (mont_adx_x86_64.S): T's low words land in t[num, 2 num), the carry out of
// them is returned.
extern "C" {
uint64_t ORV_LC_SYMBOL(bn_mont_mul_adx_core)(uint64_t* t, const uint64_t* a, const uint64_t* b,
                                             const uint64_t* np, uint64_t n0, size_t num,
                                             const void* masks);
uint64_t ORV_LC_SYMBOL(bn_mont_mul8_adx_core)(uint64_t* t, const uint64_t* a, const uint64_t* b,
                                              const uint64_t* np, uint64_t n0, size_t num,
                                              const void* masks, int avx2, uint64_t* rp);
uint64_t ORV_LC_SYMBOL(bn_mont_sqr_adx_core)(uint64_t* t, const uint64_t* a, const uint64_t* np,
                                             uint64_t n0, size_t num, uint64_t* rp);
void ORV_LC_SYMBOL(bn_mont_final_sub_adx)(uint64_t* rp, const uint64_t* t, const uint64_t* np,
                                          size_t num, uint64_t* scratch);
void ORV_LC_SYMBOL(bn_mont_almost_sub_adx)(uint64_t* rp, const uint64_t* t, const uint64_t* np,
                                           size_t num, uint64_t mask);
}

namespace {

// ---- raw Montgomery product and square: t[0, num) and t[num] = T -----------------------------
// `t` has 2 num + 2 words of scratch; on return t[0 .. num] hold T (low words and carry) and the
// words above t[num + 1] are free for the final subtraction.

// Word i of the second operand, read from an array (GatheredWords below reads it from the
// power table instead).
struct WordsOf {
  const BN_ULONG* b;
  BN_ULONG operator()(size_t i) const { return b[i]; }
};

typedef BN_ULONG v2 __attribute__((vector_size(16), may_alias));

// Masks for a constant-time table read: lane k of the 32 is all ones exactly when k == index.
// Lane by lane: the lanes count 0, 1, 2, ... in steps of two and are compared with the index.
void table_masks(v2 masks[16], uint32_t index) {
  v2 lane = {0, 1};
  const v2 step = {2, 2};
  const v2 wanted = {index, index};
  for (uint32_t k = 0; k < 16; k++) {
    masks[k] = reinterpret_cast<v2>(lane == wanted);
    lane += step;
  }
}

// Word j of the chosen entry: all 32 words of row j are read and masked.
inline BN_ULONG table_word(const BN_ULONG* table, size_t j, const v2 masks[16]) {
  const v2* rowp = reinterpret_cast<const v2*>(table + 32 * j);
  v2 acc0 = rowp[0] & masks[0];
  v2 acc1 = rowp[1] & masks[1];
  for (int k = 2; k < 16; k += 2) {
    acc0 |= rowp[k] & masks[k];
    acc1 |= rowp[k + 1] & masks[k + 1];
  }
  acc0 |= acc1;
  return acc0[0] | acc0[1];
}

struct GatheredWords {
  const BN_ULONG* table;
  const v2* masks;
  BN_ULONG operator()(size_t i) const { return table_word(table, i, masks); }
};

// Interleaved rows: after row i adds a b[i] and m_i N, word i is zero and everything above is
// the running value; the two row carries and the running carry go into the fresh word i + num.
template <class WordB>
void raw_mul(BN_ULONG* t, const BN_ULONG* a, WordB b, const BN_ULONG* np, BN_ULONG n0, size_t num) {
  std::memset(t, 0, sizeof(BN_ULONG) * (2 * num + 1));
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG c1 = row_plain(t + i, a, num, b(i));
    BN_ULONG m = t[i] * n0;
    BN_ULONG c2 = row_plain(t + i, np, num, m);
    u128 s = static_cast<u128>(c1) + c2 + carry;
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  std::memmove(t, t + num, sizeof(BN_ULONG) * num);
  t[num] = carry;
}

// Montgomery reduction of the 2 num-word value in t (overwritten).
void raw_reduce(BN_ULONG* t, const BN_ULONG* np, BN_ULONG n0, size_t num) {
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG m = t[i] * n0;
    BN_ULONG c = row_plain(t + i, np, num, m);
    u128 s = static_cast<u128>(t[i + num]) + c + carry;
    t[i + num] = static_cast<BN_ULONG>(s);
    carry = static_cast<BN_ULONG>(s >> 64);
  }
  std::memmove(t, t + num, sizeof(BN_ULONG) * num);
  t[num] = carry;
}

// Square: each cross product once, doubled by a one-bit shift, plus the squares of the words.
void raw_sqr(BN_ULONG* t, const BN_ULONG* a, const BN_ULONG* np, BN_ULONG n0, size_t num) {
  std::memset(t, 0, sizeof(BN_ULONG) * (2 * num + 1));
  for (size_t i = 0; i + 1 < num; i++) {
    t[i + num] = row_plain(t + 2 * i + 1, a + i + 1, num - i - 1, a[i]);
  }
  BN_ULONG top = 0;
  for (size_t k = 0; k < 2 * num; k++) {
    BN_ULONG v = t[k];
    t[k] = (v << 1) | top;
    top = v >> 63;
  }
  unsigned char c = 0;
  for (size_t i = 0; i < num; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    unsigned long long lo, hi;
    c = _addcarry_u64(c, t[2 * i], static_cast<BN_ULONG>(sq), &lo);
    c = _addcarry_u64(c, t[2 * i + 1], static_cast<BN_ULONG>(sq >> 64), &hi);
    t[2 * i] = lo;
    t[2 * i + 1] = hi;
  }
  raw_reduce(t, np, n0, num);
}

// The MULX/ADX forms of raw_mul and raw_sqr. They leave T where the cores put it, in
// t[num .. 2 num] (carry last), and return that address; t[0, num) is free scratch afterwards.
// `masks` null: b is an array; otherwise b is the power table and masks its selection masks.
BN_ULONG* raw_mul_adx(BN_ULONG* t, const BN_ULONG* a, const BN_ULONG* b, const void* masks,
                      const BN_ULONG* np, BN_ULONG n0, size_t num) {
  // Whole blocks of eight words go through the register window; other widths row by row.
  t[2 * num] = num % 8 == 0
                   ? ORV_LC_SYMBOL(bn_mont_mul8_adx_core)(t, a, b, np, n0, num, masks, 0, nullptr)
                   : ORV_LC_SYMBOL(bn_mont_mul_adx_core)(t, a, b, np, n0, num, masks);
  return t + num;
}

BN_ULONG* raw_sqr_adx(BN_ULONG* t, const BN_ULONG* a, const BN_ULONG* np, BN_ULONG n0, size_t num) {
  t[2 * num] = ORV_LC_SYMBOL(bn_mont_sqr_adx_core)(t, a, np, n0, num, nullptr);
  return t + num;
}

// The window-5 steps on the MULX/ADX cores, which finish with the almost reduction (algorithm
// 7 below) themselves: rp = the almost-reduced square of a, or product of a and the table entry
// (num a multiple of 8). rp may equal a.
void sqr_almost_adx(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* a, const BN_ULONG* np, BN_ULONG n0,
                    size_t num) {
  ORV_LC_SYMBOL(bn_mont_sqr_adx_core)(t, a, np, n0, num, rp);
}

void mul_gathered_almost_adx(BN_ULONG* rp, BN_ULONG* t, const BN_ULONG* a, const BN_ULONG* table,
                             const void* masks, const BN_ULONG* np, BN_ULONG n0, size_t num,
                             bool avx2) {
  ORV_LC_SYMBOL(bn_mont_mul8_adx_core)(t, a, table, np, n0, num, masks, avx2, rp);
}

// Where the final subtraction keeps its difference: the num words at the top of the scratch,
// above T and its carry.
inline BN_ULONG* diff_area(BN_ULONG* t, size_t num) { return t + num + 2; }

// Algorithm 2: full conditional subtraction. rp = T - N when T >= N, else T. `diff` is num
// words of scratch.
void final_sub(BN_ULONG* rp, const BN_ULONG* t, const BN_ULONG* np, size_t num, BN_ULONG* diff) {
  BN_ULONG borrow = bn_words_sub(diff, t, np, num);
  BN_ULONG keep = t[num] - borrow;  // all ones: T < N, keep T
  bn_words_select(rp, keep, t, diff, num);
}

// Algorithm 7: almost reduction. Subtract N (by adding R - N under a mask) when T carried out
// of num words, or additionally, after a multiplication, when T's top word exceeds N's.
void almost_sub(BN_ULONG* rp, const BN_ULONG* t, const BN_ULONG* np, size_t num, bool after_mul) {
  BN_ULONG mask = 0 - t[num];
  if (after_mul) mask |= ct_lt_mask(np[num - 1], t[num - 1]);
  // R - N: word 0 is -N[0], every other word ~N[i] (N is odd).
  unsigned char c = 0;
  for (size_t i = 0; i < num; i++) {
    BN_ULONG add = (i == 0 ? (0 - np[0]) : ~np[i]) & mask;
    unsigned long long out;
    c = _addcarry_u64(c, t[i], add, &out);
    rp[i] = out;
  }
}

// Each kernel keeps its temporaries in one array of 2 num + 2 words in its own frame, sized
// from num (so a short modulus uses a short frame), and wipes it before returning. The library
// is built with stack-clash protection, so a frame of more than a page is touched page by page
// from the top down before use and always meets the guard page below the stack first.
inline size_t scratch_words(unsigned num) { return 2 * static_cast<size_t>(num) + 2; }
inline void wipe_scratch(BN_ULONG* t, unsigned num) {
  mem_wipe(t, sizeof(BN_ULONG) * scratch_words(num));
}

// Word-serial product (coarsely integrated operand scanning) into t[0 .. num], using num + 2
// words of t.
template <class WordB>
void serial_mul(BN_ULONG* t, const BN_ULONG* ap, WordB b, const BN_ULONG* np, BN_ULONG n0,
                unsigned num) {
  std::memset(t, 0, sizeof(BN_ULONG) * (num + 2));
  for (unsigned i = 0; i < num; i++) {
    BN_ULONG c = 0;
    BN_ULONG bi = b(i);
    for (unsigned j = 0; j < num; j++) {
      u128 v = static_cast<u128>(ap[j]) * bi + t[j] + c;
      t[j] = static_cast<BN_ULONG>(v);
      c = static_cast<BN_ULONG>(v >> 64);
    }
    u128 v = static_cast<u128>(t[num]) + c;
    t[num] = static_cast<BN_ULONG>(v);
    t[num + 1] = static_cast<BN_ULONG>(v >> 64);
    BN_ULONG m = t[0] * n0;
    v = static_cast<u128>(m) * np[0] + t[0];
    c = static_cast<BN_ULONG>(v >> 64);
    for (unsigned j = 1; j < num; j++) {
      v = static_cast<u128>(m) * np[j] + t[j] + c;
      t[j - 1] = static_cast<BN_ULONG>(v);
      c = static_cast<BN_ULONG>(v >> 64);
    }
    v = static_cast<u128>(t[num]) + c;
    t[num - 1] = static_cast<BN_ULONG>(v);
    t[num] = t[num + 1] + static_cast<BN_ULONG>(v >> 64);
  }
}

bool cpu_bits(uint32_t mask) { return (cpu_word(2) & mask) == mask; }

}  // namespace

bool bn_cpu_has_bmi2_adx() { return cpu_bits(0x80100); }
bool bn_cpu_has_bmi1_bmi2_adx() { return cpu_bits(0x80108); }
bool bn_cpu_has_avx2() { return cpu_bits(0x20); }
BnKernelPath bn_last_kernel_path() { return g_last_path; }
void bn_note_kernel_path(BnKernelPath p) {
  g_last_path = p;
  g_paths_seen |= 1u << static_cast<int>(p);
}
uint32_t bn_kernel_paths_seen() { return g_paths_seen; }
void bn_reset_kernel_paths_seen() { g_paths_seen = 0; }

// ---- the multiplication family ---------------------------------------------------------------

int bn_mont_mul_plain(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* n0, unsigned num) {
  BN_ULONG t[scratch_words(num)] __attribute__((aligned(64)));
  serial_mul(t, ap, WordsOf{bp}, np, n0[0], num);
  final_sub(rp, t, np, num, diff_area(t, num));
  wipe_scratch(t, num);
  return 1;
}

namespace {
template <bool kAdx>
int mont_mul4(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
              const BN_ULONG* n0, unsigned num) {
  BN_ULONG t[scratch_words(num)] __attribute__((aligned(64)));
  if constexpr (kAdx) {
    ORV_LC_SYMBOL(bn_mont_final_sub_adx)
    (rp, raw_mul_adx(t, ap, bp, nullptr, np, n0[0], num), np, num, t);
  } else {
    raw_mul(t, ap, WordsOf{bp}, np, n0[0], num);
    final_sub(rp, t, np, num, diff_area(t, num));
  }
  wipe_scratch(t, num);
  return 1;
}
}  // namespace

int bn_mont_mul4_plain(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                       const BN_ULONG* n0, unsigned num) {
  return mont_mul4<false>(rp, ap, bp, np, n0, num);
}

int bn_mont_mul4_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* n0, unsigned num) {
  return mont_mul4<true>(rp, ap, bp, np, n0, num);
}

int bn_mont_sqr8(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                 const BN_ULONG* n0, unsigned num) {
  BN_ULONG t[scratch_words(num)] __attribute__((aligned(64)));
  if (use_mulx) {
    ORV_LC_SYMBOL(bn_mont_final_sub_adx)(rp, raw_sqr_adx(t, ap, np, n0[0], num), np, num, t);
  } else {
    raw_sqr(t, ap, np, n0[0], num);
    final_sub(rp, t, np, num, diff_area(t, num));
  }
  wipe_scratch(t, num);
  return 1;
}

// ---- the window-5 family ---------------------------------------------------------------------

void bn_table5_scatter(const BN_ULONG* inp, unsigned num, BN_ULONG* table, uint32_t index) {
  for (unsigned j = 0; j < num; j++) table[32 * static_cast<size_t>(j) + index] = inp[j];
}

void bn_table5_gather(BN_ULONG* out, unsigned num, const BN_ULONG* table, uint32_t index) {
  v2 masks[16];
  table_masks(masks, index);
  for (unsigned j = 0; j < num; j++) out[j] = table_word(table, j, masks);
}

// The second operand is never copied out of the table: each of its words is gathered when the
// product needs it.
int bn_mont_mul_gathered_path(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                              const BN_ULONG* np, const BN_ULONG* n0, unsigned num, uint32_t index,
                              bool adx, bool avx2) {
  v2 masks[16];
  table_masks(masks, index);
  const GatheredWords b{table, masks};
  BN_ULONG t[scratch_words(num)] __attribute__((aligned(64)));
  if (num % 8 != 0) {
    serial_mul(t, ap, b, np, n0[0], num);
    final_sub(rp, t, np, num, diff_area(t, num));
  } else {
    if (adx) {
      mul_gathered_almost_adx(rp, t, ap, table, masks, np, n0[0], num, avx2);
    } else {
      raw_mul(t, ap, b, np, n0[0], num);
      almost_sub(rp, t, np, num, true);
    }
  }
  wipe_scratch(t, num);
  return 1;
}

int bn_mont_mul_gathered(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                         const BN_ULONG* np, const BN_ULONG* n0, unsigned num, uint32_t index) {
  const bool adx = bn_cpu_has_bmi1_bmi2_adx();
  return bn_mont_mul_gathered_path(rp, ap, table, np, n0, num, index, adx,
                                   adx && bn_cpu_has_avx2());
}

// The running value lives in rp: the first square reads ap whole before rp is written, so rp may
// equal ap.
int bn_mont_power5_path(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table, const BN_ULONG* np,
                        const BN_ULONG* n0, unsigned num, uint32_t index, bool adx, bool avx2) {
  v2 masks[16];
  table_masks(masks, index);
  const GatheredWords b{table, masks};
  BN_ULONG t[scratch_words(num)] __attribute__((aligned(64)));
  const BN_ULONG* in = ap;
  for (int k = 0; k < 5; k++) {
    if (adx) {
      sqr_almost_adx(rp, t, in, np, n0[0], num);
    } else {
      raw_sqr(t, in, np, n0[0], num);
      almost_sub(rp, t, np, num, false);
    }
    in = rp;
  }
  if (adx) {
    mul_gathered_almost_adx(rp, t, rp, table, masks, np, n0[0], num, avx2);
  } else {
    raw_mul(t, rp, b, np, n0[0], num);
    almost_sub(rp, t, np, num, true);
  }
  wipe_scratch(t, num);
  return 1;
}

int bn_mont_power5(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table, const BN_ULONG* np,
                   const BN_ULONG* n0, unsigned num, uint32_t index) {
  const bool adx = bn_cpu_has_bmi1_bmi2_adx();
  return bn_mont_power5_path(rp, ap, table, np, n0, num, index, adx, adx && bn_cpu_has_avx2());
}

}  // namespace orv_lc
