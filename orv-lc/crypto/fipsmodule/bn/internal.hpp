// Internal big-number interface: word-array arithmetic, the pool of temporaries, division,
// Montgomery arithmetic, exponentiation, gcd/inverse and the primality building blocks.
//
// Two families share one record. Variable-time routines keep numbers trimmed and may branch on
// values; they are for public data. Constant-time routines work at a caller-chosen public width,
// read every word and select with all-ones/all-zero masks; they never branch on or index memory
// by secret values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"
#include "internal/thread.hpp"
#include "orv_lc/bn.h"
#include "orv_lc/bytestring.h"

namespace orv_lc {

using BN_ULONG = uint64_t;
using BN_CTX = ::bn_ctx_st;

inline constexpr int BN_BITS2 = 64;
inline constexpr int32_t BN_MAX_WORDS = 0x7fffff;
inline constexpr int32_t BN_HEAP_RECORD = 1;
inline constexpr int32_t BN_BORROWED_WORDS = 2;
inline constexpr int BN_MONTGOMERY_MAX_WORDS = 1024;
inline constexpr int BN_MUL_RECURSIVE_SIZE_NORMAL = 16;
inline constexpr int BN_SMALL_MAX_WORDS = 9;

// Library-3 reasons raised by the big-number code.
enum BnReason : int {
  BN_R_ARG2_LT_ARG3 = 100,
  BN_R_BIGNUM_TOO_LONG = 102,
  BN_R_CALLED_WITH_EVEN_MODULUS = 104,
  BN_R_DIV_BY_ZERO = 105,
  BN_R_EXPAND_ON_STATIC_BIGNUM_DATA = 106,
  BN_R_INPUT_NOT_REDUCED = 107,
  BN_R_INVALID_RANGE = 108,
  BN_R_NEGATIVE_NUMBER = 109,
  BN_R_NO_INVERSE = 112,
  BN_R_TOO_MANY_ITERATIONS = 115,
  BN_R_TOO_MANY_TEMPORARY_VARIABLES = 116,
  BN_R_BAD_ENCODING = 117,
  BN_R_ENCODE_ERROR = 118,
  BN_R_INVALID_INPUT = 119,
};
inline constexpr int BN_R_WRONG_STATE = 66;     // common reason: inconsistent sizes
inline constexpr int BN_R_INTERNAL_ERROR = 68;  // common reason: internal step failed

// Pushes library 3 with `reason` onto the calling thread's error queue.
void bn_push_error(int reason, const char* file, int line);
#define BN_PUT_ERROR(reason) ::orv_lc::bn_push_error((reason), __FILE__, __LINE__)

// Stops the process when a condition that only a programming error breaks does not hold.
[[noreturn]] __attribute__((nothrow)) void bn_assert_fail(const char* expr, const char* file,
                                                          int line);
#define BN_ASSERT(cond) ((cond) ? (void)0 : ::orv_lc::bn_assert_fail(#cond, __FILE__, __LINE__))

// ---- constant-time helpers -------------------------------------------------------------------

// Hides a value from the optimiser so that mask arithmetic is not turned back into branches.
inline BN_ULONG value_barrier(BN_ULONG a) {
  __asm__("" : "+r"(a) : :);
  return a;
}
inline BN_ULONG ct_msb_mask(BN_ULONG a) { return 0 - (a >> 63); }
inline BN_ULONG ct_is_zero_mask(BN_ULONG a) { return ct_msb_mask(~a & (a - 1)); }
inline BN_ULONG ct_eq_mask(BN_ULONG a, BN_ULONG b) { return ct_is_zero_mask(a ^ b); }
inline BN_ULONG ct_lt_mask(BN_ULONG a, BN_ULONG b) {
  return ct_msb_mask(a ^ ((a ^ b) | ((a - b) ^ a)));
}
inline BN_ULONG ct_select(BN_ULONG mask, BN_ULONG a, BN_ULONG b) {
  return (value_barrier(mask) & a) | (~mask & b);
}

// ---- values ----------------------------------------------------------------------------------
BN_VALUE* bn_allocate();
void bn_init_in_place(BN_VALUE* bn);
void bn_release(BN_VALUE* bn);
void bn_release_wrapper(void* bn);
int bn_grow_words(BN_VALUE* bn, size_t n);
int bn_grow_bits(BN_VALUE* bn, uint64_t bits);
int bn_resize_width(BN_VALUE* bn, size_t n);
int bn_minimal_width(const BN_VALUE* bn);
void bn_trim_width(BN_VALUE* bn);
void bn_set_zero(BN_VALUE* bn);
int bn_set_u64(BN_VALUE* bn, uint64_t v);
int bn_set_one(BN_VALUE* bn);
int bn_set_words_value(BN_VALUE* bn, const BN_ULONG* words, size_t n);
BN_VALUE* bn_copy_value(BN_VALUE* dst, const BN_VALUE* src);
BN_VALUE* bn_duplicate(const BN_VALUE* src);
void bn_set_sign(BN_VALUE* bn, int negative);
int bn_copy_to_words(BN_ULONG* out, size_t n, const BN_VALUE* bn);
const BN_VALUE* bn_constant_one();

int BN_is_negative(const BN_VALUE* bn);
int BN_is_odd(const BN_VALUE* bn);
int bn_equals_u64(const BN_VALUE* bn, uint64_t w);
int bn_is_one(const BN_VALUE* bn);
int bn_is_u64(const BN_VALUE* bn, uint64_t w);
int bn_is_power_of_two(const BN_VALUE* bn);
int BN_is_bit_set(const BN_VALUE* bn, int i);
int bn_words_test_bit(const BN_ULONG* words, size_t n, int i);
unsigned bn_word_bit_length(BN_ULONG w);
unsigned BN_num_bytes(const BN_VALUE* bn);
// The bit length in time that depends only on the width (not even the leading zero words leak).
unsigned bn_num_bits_consttime(const BN_VALUE* bn);

int bn_compare_words_consttime(const BN_ULONG* a, size_t na, const BN_ULONG* b, size_t nb);
int bn_cmp_u64(const BN_VALUE* a, uint64_t w);
int bn_equal_consttime(const BN_VALUE* a, const BN_VALUE* b);
int bn_words_less_than(const BN_ULONG* a, const BN_ULONG* b, size_t n);
void bn_words_select(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b, size_t n);
BN_ULONG bn_words_cond_add(BN_ULONG* a, BN_ULONG mask, const BN_ULONG* b, BN_ULONG* tmp, size_t n);
int bn_fits_in_words(const BN_VALUE* bn, size_t w);

// ---- conversions -----------------------------------------------------------------------------
void bn_words_from_be_bytes(BN_ULONG* out, size_t n, const uint8_t* in, size_t in_len);
size_t bn_to_be_bytes(const BN_VALUE* bn, uint8_t* out);
int bn_to_be_bytes_fixed(uint8_t* out, size_t len, const BN_VALUE* bn);
// Text parsers: the number of characters consumed (sign included), 0 on failure; a null `out`
// only counts. `*out` is reused when non-null, else a new number is stored there.
int decode_hex(BN_VALUE** out, const char* in);
int bn_parse_decimal_text(BN_VALUE** out, const char* in);
// Optional "-", then "0x"/"0X" and hexadecimal, else decimal; 1 or 0.
int bn_parse_number_text(BN_VALUE** out, const char* in);
// `len` bytes reserved at the end of the builder, filled with bn_to_be_bytes_fixed.
int bn_write_padded_to_cbb(CBB* cbb, size_t len, const BN_VALUE* bn);
// One DER INTEGER (tag 2), non-negative; 3/117 malformed, 3/109 negative, 3/118 builder failure.
int bn_parse_der_integer(CBS_VIEW* cbs, BN_VALUE* ret);
int bn_marshal_der_integer(CBB* cbb, const BN_VALUE* bn);

// ---- add, sub, mul ---------------------------------------------------------------------------
BN_ULONG bn_words_add(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n);
BN_ULONG bn_words_sub(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n);
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl);
BN_ULONG bn_words_mul_word(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w);
BN_ULONG bn_words_mul_add_word(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG w);
void bn_words_square_each(BN_ULONG* r, const BN_ULONG* a, size_t n);
void bn_mul_plain(BN_ULONG* r, const BN_ULONG* a, size_t na, const BN_ULONG* b, size_t nb);
void bn_sqr_plain(BN_ULONG* r, const BN_ULONG* a, size_t n, BN_ULONG* tmp);
void bn_mul_columns_8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]);
void bn_sqr_columns_8(BN_ULONG r[16], const BN_ULONG a[8]);
void bn_sqr_columns_4(BN_ULONG r[8], const BN_ULONG a[4]);
void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n2, int dna, int dnb,
                      BN_ULONG* t);
void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t);
void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int n2, BN_ULONG* t);
void bn_mul_small(BN_ULONG* r, size_t nr, const BN_ULONG* a, size_t na, const BN_ULONG* b,
                  size_t nb);
void bn_sqr_small(BN_ULONG* r, size_t nr, const BN_ULONG* a, size_t na);

int bn_add_magnitudes(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_add_magnitudes_trim(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_sub_magnitudes(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_sub_magnitudes_trim(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_add_signed(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_sub_signed(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b);
int bn_add_u64(BN_VALUE* bn, uint64_t w);
int bn_sub_u64(BN_VALUE* bn, uint64_t w);
int bn_mul_u64(BN_VALUE* bn, uint64_t w);
int bn_abs_diff_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx);
int bn_mul_impl(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx);
int bn_multiply(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx);
int bn_multiply_nonneg(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx);
int bn_square_wide(BN_VALUE* r, const BN_VALUE* a, BN_CTX* ctx);
int bn_square(BN_VALUE* r, const BN_VALUE* a, BN_CTX* ctx);

// ---- pool ------------------------------------------------------------------------------------
BN_CTX* bn_ctx_create();
void bn_ctx_begin_frame(BN_CTX* ctx);
BN_VALUE* bn_ctx_take(BN_CTX* ctx);
void BN_STACK_pop(BN_CTX* ctx);

// ---- division --------------------------------------------------------------------------------
int bn_divide(BN_VALUE* quotient, BN_VALUE* remainder, const BN_VALUE* numerator,
              const BN_VALUE* divisor, BN_CTX* ctx);
int bn_mod_nonneg(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx);
int bn_mod_mul_plain(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                     BN_CTX* ctx);
int bn_mod_square(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx);
void bn_words_mod_add(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, size_t n);
void bn_words_mod_sub(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, size_t n);
BN_VALUE* bn_resized_from_ctx(BN_VALUE* a, size_t width, BN_CTX* ctx);
int bn_mod_add_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                       BN_CTX* ctx);
int bn_mod_sub_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, const BN_VALUE* m,
                       BN_CTX* ctx);
int bn_mod_double_reduced(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx);
int bn_mod_shift_left_consttime(BN_VALUE* r, const BN_VALUE* a, int n, const BN_VALUE* m,
                                BN_CTX* ctx);

// ---- Montgomery ------------------------------------------------------------------------------
void bn_mont_params_init(BN_MONT_PARAMS* mont);
void bn_mont_params_clear(BN_MONT_PARAMS* mont);
BN_MONT_PARAMS* bn_mont_params_create();
void bn_mont_params_release(BN_MONT_PARAMS* mont);
BN_MONT_PARAMS* bn_mont_params_copy(BN_MONT_PARAMS* dst, const BN_MONT_PARAMS* src);
int bn_mont_params_set_modulus(BN_MONT_PARAMS* mont, const BN_VALUE* modulus);
int bn_mont_params_set_vartime(BN_MONT_PARAMS* mont, const BN_VALUE* modulus, BN_CTX* ctx);
BN_MONT_PARAMS* bn_mont_params_for_modulus_vartime(const BN_VALUE* modulus, BN_CTX* ctx);
BN_MONT_PARAMS* bn_mont_params_for_modulus(const BN_VALUE* modulus, BN_CTX* ctx);

// Fills a shared context slot once: a read-locked look, then under the write lock a second look
// and, when still empty, a context with the vartime set-up. 1 when the slot holds a context.
int bn_mont_params_set_locked(BN_MONT_PARAMS** slot, RwLock* lock, const BN_VALUE* modulus,
                              BN_CTX* ctx);

int bn_from_mont_wide(BN_VALUE* r, BN_VALUE* t, const BN_MONT_PARAMS* mont);
int bn_from_mont(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont, BN_CTX* ctx);
int bn_to_mont(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont, BN_CTX* ctx);
int bn_one_to_mont(BN_VALUE* r, const BN_MONT_PARAMS* mont, BN_CTX* ctx);
int bn_fits_mont_width(const BN_VALUE* a, const BN_MONT_PARAMS* mont);
int bn_from_mont_words(BN_ULONG* r, size_t n, BN_ULONG* t, size_t nt, const BN_MONT_PARAMS* mont);
int bn_mont_mul_kernel(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                       const BN_ULONG* n0, size_t n);
void bn_from_mont_small(BN_ULONG* r, size_t n, const BN_ULONG* t, size_t nt,
                        const BN_MONT_PARAMS* mont);
void bn_mont_mul_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, size_t n,
                       const BN_MONT_PARAMS* mont);
void bn_to_mont_words(BN_ULONG* r, const BN_ULONG* a, size_t n, const BN_MONT_PARAMS* mont);

// ---- Montgomery kernels (mont_kernels.cpp, mont_adx_x86_64.S) --------------------------------
int bn_mont_mul_plain(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* n0, unsigned num);
int bn_mont_mul4_plain(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                       const BN_ULONG* n0, unsigned num);
int bn_mont_mul4_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp, const BN_ULONG* np,
                      const BN_ULONG* n0, unsigned num);
int bn_mont_sqr8(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                 const BN_ULONG* n0, unsigned num);
int bn_mont_mul_gathered(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                         const BN_ULONG* np, const BN_ULONG* n0, unsigned num, uint32_t index);
int bn_mont_power5(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table, const BN_ULONG* np,
                   const BN_ULONG* n0, unsigned num, uint32_t index);
// The window-5 kernels with their plain (adx = false) or MULX/ADX core chosen by the caller;
// avx2 (MULX/ADX core only) reads the table rows with AVX2 instead of SSE2.
int bn_mont_mul_gathered_path(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                              const BN_ULONG* np, const BN_ULONG* n0, unsigned num, uint32_t index,
                              bool adx, bool avx2 = false);
int bn_mont_power5_path(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table, const BN_ULONG* np,
                        const BN_ULONG* n0, unsigned num, uint32_t index, bool adx,
                        bool avx2 = false);
void bn_table5_scatter(const BN_ULONG* inp, unsigned num, BN_ULONG* table, uint32_t index);
void bn_table5_gather(BN_ULONG* out, unsigned num, const BN_ULONG* table, uint32_t index);

// The same kernels under the names the exponentiation and the Montgomery product use.
inline int bn_mont_kernel_plain(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                const BN_ULONG* np, const BN_ULONG* n0, unsigned num) {
  return bn_mont_mul_plain(rp, ap, bp, np, n0, num);
}
inline int bn_mont_kernel_4x(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                             const BN_ULONG* np, const BN_ULONG* n0, unsigned num) {
  return bn_mont_mul4_plain(rp, ap, bp, np, n0, num);
}
inline int bn_mont_kernel_4x_mulx(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* bp,
                                  const BN_ULONG* np, const BN_ULONG* n0, unsigned num) {
  return bn_mont_mul4_mulx(rp, ap, bp, np, n0, num);
}
inline int bn_mont_sqr_kernel_8x(BN_ULONG* rp, const BN_ULONG* ap, int use_mulx, const BN_ULONG* np,
                                 const BN_ULONG* n0, unsigned num) {
  return bn_mont_sqr8(rp, ap, use_mulx, np, n0, num);
}
inline int bn_mont_mul_gather5_kernel(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                      const BN_ULONG* np, const BN_ULONG* n0, unsigned num,
                                      uint32_t index) {
  return bn_mont_mul_gathered(rp, ap, table, np, n0, num, index);
}
inline int bn_mont_power5_kernel(BN_ULONG* rp, const BN_ULONG* ap, const BN_ULONG* table,
                                 const BN_ULONG* np, const BN_ULONG* n0, unsigned num,
                                 uint32_t index) {
  return bn_mont_power5(rp, ap, table, np, n0, num, index);
}
inline void bn_table_scatter5(const BN_ULONG* inp, unsigned num, BN_ULONG* table, uint32_t k) {
  bn_table5_scatter(inp, num, table, k);
}
inline void bn_table_gather5(BN_ULONG* out, unsigned num, const BN_ULONG* table, uint32_t k) {
  bn_table5_gather(out, num, table, k);
}

// Capability tests of the kernels (capability word 2, CPUID leaf 7 EBX).
bool bn_cpu_has_bmi2_adx();       // bits 8 and 19
bool bn_cpu_has_bmi1_bmi2_adx();  // bits 3, 8 and 19
bool bn_cpu_has_avx2();           // bit 5

// Which kernel the last selection on this thread chose; tests confirm forced paths with it.
// kAvx2 is the 1024-bit AVX2 exponentiation, kIfmaPair the paired AVX-512 IFMA one.
enum class BnKernelPath : int {
  kNone,
  kPlain,
  kMul4,
  kMul4Mulx,
  kSqr8,
  kSqr8Mulx,
  kAvx2,
  kIfmaPair
};
BnKernelPath bn_last_kernel_path();
void bn_note_kernel_path(BnKernelPath p);
// Every path chosen on this thread since the last reset, bit (1 << path); a whole operation (an
// RSA signature with its CRT halves, recombination and check) shows each kernel it went through.
uint32_t bn_kernel_paths_seen();
void bn_reset_kernel_paths_seen();

// ---- exponentiation --------------------------------------------------------------------------
int bn_mod_exp2_mont(BN_VALUE* rr, const BN_VALUE* a1, const BN_VALUE* p1, const BN_VALUE* a2,
                     const BN_VALUE* p2, const BN_VALUE* m, BN_CTX* ctx,
                     const BN_MONT_PARAMS* mont);
int bn_mod_inverse_prime(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx,
                         const BN_MONT_PARAMS* mont);
int bn_mod_inverse_secret_prime(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx,
                                const BN_MONT_PARAMS* mont);
void bn_mod_inverse_prime_small(BN_ULONG* r, const BN_ULONG* a, size_t n,
                                const BN_MONT_PARAMS* mont);

// ---- gcd, inverse, Jacobi --------------------------------------------------------------------
int bn_gcd_consttime(BN_VALUE* r, unsigned* shift, const BN_VALUE* x, const BN_VALUE* y,
                     BN_CTX* ctx);
int bn_gcd_value(BN_VALUE* r, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx);
int bn_coprime_check(int* out, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx);
int bn_lcm_secret(BN_VALUE* r, const BN_VALUE* x, const BN_VALUE* y, BN_CTX* ctx);
void bn_words_cond_shift_right_one(BN_ULONG* a, BN_ULONG carry, BN_ULONG mask, BN_ULONG* tmp,
                                   size_t n);
int bn_mod_inverse_odd_vartime(BN_VALUE* out, int* no_inverse, const BN_VALUE* a, const BN_VALUE* n,
                               BN_CTX* ctx);
BN_VALUE* bn_mod_inverse_any(BN_VALUE* out, const BN_VALUE* a, const BN_VALUE* n, BN_CTX* ctx);
int bn_jacobi_symbol(const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx);

// ---- primality and random-range primitives ---------------------------------------------------
extern const uint16_t kBnSmallPrimes[1024];

struct BN_MR_STATE {
  BN_VALUE* w_minus_1;
  BN_VALUE* m;
  BN_VALUE* one_r;
  BN_VALUE* minus_one_r;
  int32_t wlen;
  int32_t a;
};

struct BN_PROGRESS_CALLBACK {
  uint8_t kind;
  void* arg;
  int (*callback)(int event, int n, BN_PROGRESS_CALLBACK* record);
};

int bn_range_top_mask(size_t* out_words, BN_ULONG* out_mask, BN_ULONG min_inclusive,
                      const BN_ULONG* max_exclusive, size_t len);
int bn_trial_division_composite(const BN_VALUE* bn);
int bn_mr_state_init(BN_MR_STATE* state, const BN_MONT_PARAMS* mont, BN_CTX* ctx);
int bn_mr_witness_test(const BN_MR_STATE* state, int* out_possibly_prime, const BN_VALUE* b,
                       const BN_MONT_PARAMS* mont, BN_CTX* ctx);
BN_PROGRESS_CALLBACK* bn_progress_create();
void bn_progress_free(BN_PROGRESS_CALLBACK* record);
void bn_progress_set(BN_PROGRESS_CALLBACK* record, int (*callback)(int, int, BN_PROGRESS_CALLBACK*),
                     void* arg);
void* bn_progress_get_arg(const BN_PROGRESS_CALLBACK* record);
int bn_progress_call(BN_PROGRESS_CALLBACK* record, int event, int n);

// Random bytes for the range draws: the library's random generator, unless a test installed a
// deterministic source (null restores the generator). Returns 1 on success.
using BnRandomBytesFn = int (*)(uint8_t* out, size_t len, const uint8_t additional[32]);
void bn_set_random_source(BnRandomBytesFn fn);
int bn_random_bytes(uint8_t* out, size_t len, const uint8_t additional[32]);

int bn_rand_words_in_range(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                           size_t len, const uint8_t additional[32]);

// ---- shifts and bits -------------------------------------------------------------------------
int bn_shift_left(BN_VALUE* r, const BN_VALUE* a, int n);
int bn_shift_left_one(BN_VALUE* r, const BN_VALUE* a);
int bn_shift_right(BN_VALUE* r, const BN_VALUE* a, int n);
int bn_shift_right_one(BN_VALUE* r, const BN_VALUE* a);
void bn_words_shift_right(BN_ULONG* r, const BN_ULONG* a, unsigned n, size_t len);
void bn_words_shift_right_one(BN_ULONG* r, const BN_ULONG* a, size_t len);
int bn_shift_right_secret(BN_VALUE* r, const BN_VALUE* a, unsigned n, BN_CTX* ctx);
int bn_set_bit_grow(BN_VALUE* bn, int n);
int bn_truncate_bits(BN_VALUE* bn, int n);
int bn_trailing_zero_bits(const BN_VALUE* bn);

// ---- names other areas use for the same operations -------------------------------------------
using BN_PROGRESS = BN_PROGRESS_CALLBACK;
// Like bn_progress_call, except that a record of kind 2 (no result wanted) continues.
int bn_progress_report(BN_PROGRESS_CALLBACK* record, int event, int n);
inline BN_PROGRESS_CALLBACK* bn_progress_new() { return bn_progress_create(); }
inline void bn_progress_init(BN_PROGRESS_CALLBACK* record,
                             int (*callback)(int, int, BN_PROGRESS_CALLBACK*), void* arg) {
  bn_progress_set(record, callback, arg);
}
inline void bn_ctx_end_frame(BN_CTX* ctx) { BN_STACK_pop(ctx); }
inline int bn_from_mont_form(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont,
                             BN_CTX* ctx) {
  return bn_from_mont(r, a, mont, ctx);
}
inline int bn_to_mont_form(BN_VALUE* r, const BN_VALUE* a, const BN_MONT_PARAMS* mont,
                           BN_CTX* ctx) {
  return bn_to_mont(r, a, mont, ctx);
}
inline int bn_less_than_mont_radix(const BN_VALUE* a, const BN_MONT_PARAMS* mont) {
  return bn_fits_mont_width(a, mont);
}
inline int BN_is_pow2(const BN_VALUE* a) { return bn_is_power_of_two(a); }
inline int bn_abs_sub_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  return bn_abs_diff_consttime(r, a, b, ctx);
}
inline int bn_is_relatively_prime(int* out, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  return bn_coprime_check(out, a, b, ctx);
}
inline int bn_lcm_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  return bn_lcm_secret(r, a, b, ctx);
}
inline int bn_add_unsigned_consttime(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b) {
  return bn_add_magnitudes(r, a, b);
}
inline BN_MONT_PARAMS* bn_mont_params_new_for_modulus(const BN_VALUE* modulus, BN_CTX* ctx) {
  return bn_mont_params_for_modulus_vartime(modulus, ctx);
}
inline int bn_mont_params_cached(BN_MONT_PARAMS** slot, RwLock* lock, const BN_VALUE* modulus,
                                 BN_CTX* ctx) {
  return bn_mont_params_set_locked(slot, lock, modulus, ctx);
}
inline int bn_mont_mul_select(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                              const BN_ULONG* n0, size_t num) {
  return bn_mont_mul_kernel(r, a, b, np, n0, num);
}
inline int bn_range_to_mask(size_t* out_words, BN_ULONG* out_mask, BN_ULONG min_inclusive,
                            const BN_ULONG* max_exclusive, size_t len) {
  return bn_range_top_mask(out_words, out_mask, min_inclusive, max_exclusive, len);
}
inline int bn_has_small_factor(const BN_VALUE* n) { return bn_trial_division_composite(n); }
inline int bn_miller_rabin_setup(BN_MR_STATE* state, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  return bn_mr_state_init(state, mont, ctx);
}
inline int bn_miller_rabin_iteration(const BN_MR_STATE* state, int* out_possibly_prime,
                                     const BN_VALUE* b, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  return bn_mr_witness_test(state, out_possibly_prime, b, mont, ctx);
}
inline int bn_gcd(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  return bn_gcd_value(r, a, b, ctx);
}
inline int bn_mod_inverse_odd(BN_VALUE* r, int* no_inverse, const BN_VALUE* a, const BN_VALUE* n,
                              BN_CTX* ctx) {
  return bn_mod_inverse_odd_vartime(r, no_inverse, a, n, ctx);
}
inline int bn_jacobi(const BN_VALUE* a, const BN_VALUE* b, BN_CTX* ctx) {
  return bn_jacobi_symbol(a, b, ctx);
}
inline int bn_nonneg_mod(BN_VALUE* r, const BN_VALUE* a, const BN_VALUE* m, BN_CTX* ctx) {
  return bn_mod_nonneg(r, a, m, ctx);
}
inline int bn_set_bit(BN_VALUE* r, int n) { return bn_set_bit_grow(r, n); }

// ---- vector exponentiation -------------------------------------------------------------------
// AVX-512 F, DQ, BW, VL and IFMA (capability word 2, mask 0xc0230000).
bool bn_cpu_has_ifma_pair();
// 52-bit limbs, one per word: digit i is bits [52 i, 52 i + 52) of the in_bits-bit input; the
// digits past ceil(in_bits / 52) up to out_len are zeroed.
void to_words52(uint64_t* out, size_t out_len, const uint64_t* in, size_t in_bits);
// The inverse: the first ceil(out_bits / 64) words of out; out_bits in [1, 2^31 - 64].
void from_words52(uint64_t* out, size_t out_bits, const uint64_t* in);
// Almost-Montgomery products in 52-bit limbs (radix 2^(52 n)), one number or a pair (the second
// half at limb 20, 32 or 40), and the constant-time pair selection from a 32-entry table of pairs.
void rsaz_ifma_mul20_one(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                         uint64_t k0);
void rsaz_ifma_mul30_one(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                         uint64_t k0);
void rsaz_ifma_mul40_one(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                         uint64_t k0);
void rsaz_ifma_mul20_pair(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                          const uint64_t* k0);
void rsaz_ifma_mul30_pair(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                          const uint64_t* k0);
void rsaz_ifma_mul40_pair(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                          const uint64_t* k0);
void rsaz_ifma_select20_pair(uint64_t* out, const uint64_t* table, uint32_t idx1, uint32_t idx2);
void rsaz_ifma_select30_pair(uint64_t* out, const uint64_t* table, uint32_t idx1, uint32_t idx2);
void rsaz_ifma_select40_pair(uint64_t* out, const uint64_t* table, uint32_t idx1, uint32_t idx2);
// res_i = base_i^exp_i mod m_i for two moduli of `bits` = 1024, 1536 or 2048 bits (bits / 64
// words each; rr_i = 2^(2 bits) mod m_i, n0_i = -m_i^-1 mod 2^64). Needs bn_cpu_has_ifma_pair().
// 0 for another size or when its storage cannot be allocated.
int rsaz_mod_exp_ifma_x2(uint64_t* res1, const uint64_t* base1, const uint64_t* exp1,
                         const uint64_t* m1, const uint64_t* rr1, uint64_t n0_1, uint64_t* res2,
                         const uint64_t* base2, const uint64_t* exp2, const uint64_t* m2,
                         const uint64_t* rr2, uint64_t n0_2, unsigned bits);
inline int rsaz_mod_exp_ifma_pair(uint64_t* res1, const uint64_t* base1, const uint64_t* exp1,
                                  const uint64_t* m1, const uint64_t* rr1, uint64_t n0_1,
                                  uint64_t* res2, const uint64_t* base2, const uint64_t* exp2,
                                  const uint64_t* m2, const uint64_t* rr2, uint64_t n0_2,
                                  unsigned bits) {
  return rsaz_mod_exp_ifma_x2(res1, base1, exp1, m1, rr1, n0_1, res2, base2, exp2, m2, rr2, n0_2,
                              bits);
}

// The 1024-bit AVX2 exponentiation (29-bit digits, one per word, 40 words a number, radix
// 2^1044). Words to digits zeroes slots 36 to 39; digits to words returns the carry out of the
// top word. The products are almost-Montgomery (operands below 2m give a result below 2m, every
// digit below 2^29). The table is 32 entries of 36 32-bit digits, 4608 bytes aligned to 32; a load
// reads all of it and zeroes slots 36 to 39 of `out`.
bool bn_cpu_has_avx2_exp();
void rsaz_avx2_words_to_digits(uint64_t* out, const uint64_t* in);
uint64_t rsaz_avx2_digits_to_words(uint64_t* out, const uint64_t* in);
void rsaz_avx2_mul(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* m,
                   uint64_t k0);
void rsaz_avx2_sqr_repeat(uint64_t* rp, const uint64_t* ap, const uint64_t* m, uint64_t k0,
                          int count);
void rsaz_avx2_table_store(uint32_t* table, const uint64_t* value, uint32_t index);
void rsaz_avx2_table_load(uint64_t* out, const uint32_t* table, uint32_t index);
constexpr size_t kRsazAvx2StorageBytes = 5568;

// Both constant-time exponentiations of an RSA-CRT pair: the paired IFMA path for two moduli of
// 1024, 1536 or 2048 bits with bases and exponents of their width, otherwise two single runs.
int bn_mod_exp_consttime_pair(BN_VALUE* r1, const BN_VALUE* a1, const BN_VALUE* p1,
                              const BN_VALUE* m1, const BN_MONT_PARAMS* mont1, BN_VALUE* r2,
                              const BN_VALUE* a2, const BN_VALUE* p2, const BN_VALUE* m2,
                              const BN_MONT_PARAMS* mont2, BN_CTX* ctx);

// ---- random numbers, primality, blinded inverse, square root ---------------------------------
inline constexpr int BN_R_BITS_TOO_SMALL = 103;
inline constexpr int BN_R_NOT_A_SQUARE = 110;
inline constexpr int BN_R_P_IS_NOT_PRIME = 114;

// r uniform in [min_inclusive, max_exclusive), width = the bound's width (32 zero bytes of input).
int bn_rand_in_range(BN_VALUE* r, BN_ULONG min_inclusive, const BN_VALUE* max_exclusive);
// A random number of at most `bits` bits: top -1 (free), 0 (top bit set) or 1 (top two bits set);
// bottom 1 makes it odd. Error (3, 66) for other top/bottom values, (3, 102) above 2147483584 bits
// (or below 0).
int bn_rand_bits(BN_VALUE* r, int bits, int top, int bottom);
int bn_rand_bits_public(BN_VALUE* r, int bits, int top, int bottom);
// Miller-Rabin iterations wanted for a candidate of `bits` bits.
int bn_miller_rabin_iterations(unsigned bits);
// 1 probably prime, 0 composite, -1 on failure.
int bn_is_probable_prime(const BN_VALUE* w, int checks, BN_CTX* ctx, int do_trial_division,
                         BN_PROGRESS_CALLBACK* callback);
// FIPS 186-4 C.3.2 on a public odd w > 3: *out_result 0 probably prime, 1 composite, 2 composite
// and not a prime power.
int bn_enhanced_primality_test(int* out_result, const BN_VALUE* w, int checks, BN_CTX* ctx,
                               BN_PROGRESS_CALLBACK* callback);
// A probable prime of exactly `bits` bits (safe: (ret - 1) / 2 prime too), = rem (or 1) mod add
// when add is given.
int bn_generate_random_prime(BN_VALUE* ret, int bits, int safe, const BN_VALUE* add,
                             const BN_VALUE* rem, BN_PROGRESS_CALLBACK* callback);
// out = a^-1 mod N through a random blinding factor; *out_no_inverse set when there is none.
int bn_mod_inverse_with_blinding(BN_VALUE* out, int* out_no_inverse, const BN_VALUE* a,
                                 const BN_MONT_PARAMS* mont, BN_CTX* ctx);
// A square root of a modulo the prime p, in `in` or a new number; null on failure.
BN_VALUE* bn_mod_square_root(BN_VALUE* in, const BN_VALUE* a, const BN_VALUE* p, BN_CTX* ctx);

// Names other areas use for the same operations.
inline int bn_generate_prime(BN_VALUE* ret, int bits, int safe, const BN_VALUE* add,
                             const BN_VALUE* rem, BN_PROGRESS_CALLBACK* callback) {
  return bn_generate_random_prime(ret, bits, safe, add, rem, callback);
}
inline int bn_is_prime(const BN_VALUE* w, int checks, BN_CTX* ctx, int do_trial_division,
                       BN_PROGRESS_CALLBACK* callback) {
  return bn_is_probable_prime(w, checks, ctx, do_trial_division, callback);
}
inline int bn_rand_range_with_input(BN_ULONG* out, BN_ULONG min_inclusive,
                                    const BN_ULONG* max_exclusive, size_t len,
                                    const uint8_t additional[32]) {
  return bn_rand_words_in_range(out, min_inclusive, max_exclusive, len, additional);
}

}  // namespace orv_lc

extern "C" {
// r in [min_inclusive, max_exclusive) from a single draw; *out_is_uniform 1 when that draw was
// uniform, 0 when it was forced into range.
ORV_LC_EXPORT int ORV_LC_SYMBOL(bn_rand_secret_range)(BN_VALUE* r, int* out_is_uniform,
                                                      uint64_t min_inclusive,
                                                      const BN_VALUE* max_exclusive);
// *out 1 probably prime, 0 composite; checks 0 = the table's count (at least 16 iterations run).
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_primality_test)(int* out_is_probably_prime, const BN_VALUE* w,
                                                   int checks, struct bn_ctx_st* ctx,
                                                   int do_trial_division,
                                                   orv_lc::BN_PROGRESS_CALLBACK* callback);
}
