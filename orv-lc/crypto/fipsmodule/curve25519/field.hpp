// Arithmetic modulo p = 2^255 - 19 on four 64-bit words, kept partially reduced, in two processor
// forms. The forms differ only in how the 512-bit product and square are formed: `FormMulx` with
// MULX and the two carry chains ADCX/ADOX (BMI2 and ADX), `FormPlain` with MUL and ADC. Everything
// else (folds, sums, reductions, inversion) is shared, so both forms give identical words.
//
// Bounds: a product or square ends below 2^255 + 2^11; a sum or difference modulo 2p below 2^256.
// A difference is exact when its subtrahend is below 2p = 2^256 - 38; a sum when its operands add
// up to less than 2^257 - 38. Nothing here branches on or indexes by a value.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orv_lc::c25519 {

using u64 = uint64_t;
using u128 = unsigned __int128;
using i64 = int64_t;
using i128 = __int128;

// always_inline is honoured without optimisation too, so the kernels are expanded inside their
// callers in both kinds of build and must share the caller's registers.
#define ORV_LC_C25519_INLINE inline __attribute__((always_inline))

// Memory operands of the MULX kernels. Without optimisation the compiler gives each memory operand
// an address register of its own, more than these kernels leave free ("impossible constraints"),
// so an unoptimised build declares a memory clobber in their place.
#if defined(__OPTIMIZE__)
#define ORV_LC_C25519_OUT(p, n) "=m"(*reinterpret_cast<u64(*)[n]>(p))
// The leading comma belongs to the macro, so that the unoptimised variant can expand to nothing
// and still leave a valid operand list. Uses therefore put no comma in front of it.
#define ORV_LC_C25519_IN(p) , "m"(*reinterpret_cast<const u64(*)[4]>(p))
#define ORV_LC_C25519_CLOBBER_MEMORY
#else
// With this empty, the MULX kernels have no output operands. GCC treats such an asm statement as
// volatile, so it is not dropped even though no result is visible to the compiler.
#define ORV_LC_C25519_OUT(p, n)
#define ORV_LC_C25519_IN(p)
// This follows "cc" in the clobber list, hence the comma inside the macro. It makes the compiler
// write pending values of a and b to memory before the asm and reload the result after it, which
// the operands do in the optimised build.
#define ORV_LC_C25519_CLOBBER_MEMORY , "memory"
#endif

// Least significant word first. Any value below 2^256 may appear, so one residue has several
// forms: 0, p and 2p all stand for zero. Compare or export words only after a canonical reduction.
struct Fe {
  u64 w[4];
};

// All ones when `bit` (0 or 1) is 1.
ORV_LC_C25519_INLINE u64 mask_of(u64 bit) { return 0 - bit; }
// All ones when a == b (both below 2^63).
ORV_LC_C25519_INLINE u64 mask_eq(u64 a, u64 b) { return 0 - (((a ^ b) - 1) >> 63); }

// ---- 512-bit products ---------------------------------------------------------------------------

struct FormPlain {
  static constexpr const char* kName = "plain";
  // Schoolbook product, one row per word of b. Row i adds a * b[i] into columns i to i + 3 and
  // leaves its last carry in column i + 4.
  static ORV_LC_C25519_INLINE void mul512(u64 t[8], const u64 a[4], const u64 b[4]) {
    u128 acc = 0;
    // The result is built in a local array and copied out at the end, so t may overlap a or b
    // here. The MULX kernels give no such freedom.
    u64 r[8];
#pragma GCC unroll 12
    for (int i = 0; i < 4; ++i) {
      u64 carry = 0;
#pragma GCC unroll 12
      for (int j = 0; j < 4; ++j) {
        // The sum cannot overflow 128 bits: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1. In
        // row 0 the columns of r hold nothing yet, so zero is added in place of the uninitialised
        // word.
        acc = static_cast<u128>(a[j]) * b[i] + (i == 0 ? 0 : r[i + j]) + carry;
        r[i + j] = static_cast<u64>(acc);
        carry = static_cast<u64>(acc >> 64);
      }
      // This is the first write to column i + 4. The next row reads columns up to that one, so
      // each word is set before it is accumulated into.
      r[i + 4] = carry;
    }
    std::memcpy(t, r, sizeof(r));
  }
  // Needs 6 cross products and 4 squares where mul512 needs 16 products. Words of t are stored
  // while later words of a are still to be read, so t must not overlap a.
  static ORV_LC_C25519_INLINE void sqr512(u64 t[8], const u64 a[4]) {
    // Cross products once, doubled, then the squares on the diagonal.
    u128 acc;
    u64 r1, r2, r3, r4, r5, r6, r7, c;
    // a[0] times the other three words fills columns 1 to 4. Each high half is carried into the
    // next product, which has room for it in 128 bits.
    acc = static_cast<u128>(a[0]) * a[1];
    r1 = static_cast<u64>(acc);
    acc = static_cast<u128>(a[0]) * a[2] + (acc >> 64);
    r2 = static_cast<u64>(acc);
    acc = static_cast<u128>(a[0]) * a[3] + (acc >> 64);
    r3 = static_cast<u64>(acc);
    r4 = static_cast<u64>(acc >> 64);
    // a[1] * a[2] belongs to column 3, which already holds a part from the a[0] row. Its high half
    // then joins a[1] * a[3] in column 4.
    acc = static_cast<u128>(a[1]) * a[2] + r3;
    r3 = static_cast<u64>(acc);
    acc = static_cast<u128>(a[1]) * a[3] + r4 + (acc >> 64);
    r4 = static_cast<u64>(acc);
    r5 = static_cast<u64>(acc >> 64);
    acc = static_cast<u128>(a[2]) * a[3] + r5;
    r5 = static_cast<u64>(acc);
    r6 = static_cast<u64>(acc >> 64);
    // The doubling runs from the top word down, because each word takes in the top bit of the word
    // below, which must still be undoubled. The bit shifted out of r6 becomes the whole of r7, so
    // r7 is 0 or 1.
    r7 = r6 >> 63;
    r6 = (r6 << 1) | (r5 >> 63);
    r5 = (r5 << 1) | (r4 >> 63);
    r4 = (r4 << 1) | (r3 >> 63);
    r3 = (r3 << 1) | (r2 >> 63);
    r2 = (r2 << 1) | (r1 >> 63);
    r1 <<= 1;
    acc = static_cast<u128>(a[0]) * a[0];
    t[0] = static_cast<u64>(acc);
    c = static_cast<u64>(acc >> 64);
    // The square of a[i] covers columns 2i and 2i + 1. The high half of a[0]^2 is therefore added
    // to column 1, and from here a single carry runs up through all the remaining columns.
    acc = static_cast<u128>(r1) + c;
    t[1] = static_cast<u64>(acc);
    u128 sq = static_cast<u128>(a[1]) * a[1];
    acc = static_cast<u128>(r2) + static_cast<u64>(sq) + (acc >> 64);
    t[2] = static_cast<u64>(acc);
    acc = static_cast<u128>(r3) + static_cast<u64>(sq >> 64) + (acc >> 64);
    t[3] = static_cast<u64>(acc);
    sq = static_cast<u128>(a[2]) * a[2];
    acc = static_cast<u128>(r4) + static_cast<u64>(sq) + (acc >> 64);
    t[4] = static_cast<u64>(acc);
    acc = static_cast<u128>(r5) + static_cast<u64>(sq >> 64) + (acc >> 64);
    t[5] = static_cast<u64>(acc);
    sq = static_cast<u128>(a[3]) * a[3];
    acc = static_cast<u128>(r6) + static_cast<u64>(sq) + (acc >> 64);
    t[6] = static_cast<u64>(acc);
    // Nothing is lost above t[7]: the square of a value below 2^256 is below 2^512, so this last
    // sum has no carry out.
    acc = static_cast<u128>(r7) + static_cast<u64>(sq >> 64) + (acc >> 64);
    t[7] = static_cast<u64>(acc);
  }
};

// The kernels execute BMI2 and ADX instructions unconditionally, so the processor must have both;
// curve25519_use_mulx is the check for that. Besides the two 512-bit routines this form has mul,
// mul5 and sqr with the folds built in, and the fe_ templates pick those by comparing the type.
struct FormMulx {
  // ADCX and ADOX take no immediate operand, and rax stops being zero as soon as a low half is
  // loaded into it. A zero in memory lets a chain end without spending another register.
  static constexpr u64 kZero = 0;  // the zero operand of the carry chains
  static constexpr const char* kName = "mulx";
  // Row by row: the low halves of a row go down the carry-flag chain (ADCX), the high halves down
  // the overflow-flag chain (ADOX); `xor` of the zero register clears both flags per row.
  static ORV_LC_C25519_INLINE void mul512(u64 t[8], const u64 a[4], const u64 b[4]) {
    // MULX and MOV leave the flags alone, which keeps both chains alive between additions. The top
    // register of a row takes the last carry of both chains and cannot overflow, since a times the
    // words of b used so far fits the columns reached. Each row stores its finished lowest column,
    // which frees that register for a later row's top word. t[0] is thus written while a and b are
    // still needed, so t must not overlap either.
    __asm__(
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%r8, %%r9\n\t"
        "mulxq 8(%[a]), %%rax, %%r10\n\t"
        "adcxq %%rax, %%r9\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adcxq %[zero], %%r12\n\t"
        "movq %%r8, 0(%[t])\n\t"
        // row 1: columns 1..5 in r9..r12, r13
        "xorl %%eax, %%eax\n\t"
        "movq 8(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r9\n\t"
        "adoxq %%rcx, %%r10\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 24(%[a]), %%rax, %%r13\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %[zero], %%r13\n\t"
        "adcxq %[zero], %%r13\n\t"
        "movq %%r9, 8(%[t])\n\t"
        // row 2: columns 2..6 in r10..r13, r8
        "xorl %%eax, %%eax\n\t"
        "movq 16(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 24(%[a]), %%rax, %%r8\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %[zero], %%r8\n\t"
        "adcxq %[zero], %%r8\n\t"
        "movq %%r10, 16(%[t])\n\t"
        // row 3: columns 3..7 in r11..r13, r8, r9
        "xorl %%eax, %%eax\n\t"
        "movq 24(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %%rcx, %%r8\n\t"
        "mulxq 24(%[a]), %%rax, %%r9\n\t"
        "adcxq %%rax, %%r8\n\t"
        "adoxq %[zero], %%r9\n\t"
        "adcxq %[zero], %%r9\n\t"
        "movq %%r11, 24(%[t])\n\t"
        "movq %%r12, 32(%[t])\n\t"
        "movq %%r13, 40(%[t])\n\t"
        "movq %%r8, 48(%[t])\n\t"
        "movq %%r9, 56(%[t])\n\t"
        : ORV_LC_C25519_OUT(t, 8)
        :
        [t] "r"(t), [a] "r"(a), [b] "r"(b), [zero] "m"(kZero)ORV_LC_C25519_IN(a) ORV_LC_C25519_IN(b)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13",
          "cc" ORV_LC_C25519_CLOBBER_MEMORY);
  }
  static ORV_LC_C25519_INLINE void sqr512(u64 t[8], const u64 a[4]) {
    // The order a0a1, a0a2, a0a3, a3a1, a3a2 makes each product start in the column where the
    // previous high half ended, so one carry chain covers them all. Only a1a2, in columns 3 and 4,
    // is left for a second pass, whose carry ripples up to r14. In the doubling pass r15 takes the
    // high half of a3^2 and the last carry of both chains; the square is below 2^512, so it cannot
    // overflow.
    __asm__(
        // Cross products into columns 1..6 (r9..r14).
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%r9, %%r10\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%rax, %%r13\n\t"
        "adcxq %%rax, %%r12\n\t"
        "mulxq 16(%[a]), %%rax, %%r14\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adcxq %[zero], %%r14\n\t"
        "xorl %%eax, %%eax\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "adoxq %[zero], %%r13\n\t"
        "adoxq %[zero], %%r14\n\t"
        // Doubling on the carry chain, the squares on the overflow chain.
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "movq %%rax, 0(%[t])\n\t"
        "adcxq %%r9, %%r9\n\t"
        "adoxq %%rcx, %%r9\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcxq %%r10, %%r10\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%r11, %%r11\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%r15\n\t"
        "adcxq %%r14, %%r14\n\t"
        "adoxq %%rax, %%r14\n\t"
        "adcxq %[zero], %%r15\n\t"
        "adoxq %[zero], %%r15\n\t"
        "movq %%r9, 8(%[t])\n\t"
        "movq %%r10, 16(%[t])\n\t"
        "movq %%r11, 24(%[t])\n\t"
        "movq %%r12, 32(%[t])\n\t"
        "movq %%r13, 40(%[t])\n\t"
        "movq %%r14, 48(%[t])\n\t"
        "movq %%r15, 56(%[t])\n\t"
        : ORV_LC_C25519_OUT(t, 8)
        : [t] "r"(t), [a] "r"(a), [zero] "m"(kZero)ORV_LC_C25519_IN(a)
        : "rax", "rcx", "rdx", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc" ORV_LC_C25519_CLOBBER_MEMORY);
  }
  // The product folded twice (a field product below 2^255 + 2^11), straight from the registers.
  static ORV_LC_C25519_INLINE void mul(u64 o[4], const u64 a[4], const u64 b[4]) {
    // The rows are those of mul512, but column 3 stays in r11 and the upper half in r12, r13, r8
    // and r9, ready for the fold. After the fold r9 is at most 38, so SHLD makes it at most 77 and
    // the final addition at most 77 * 19 = 1463. Added to a value below 2^255, that cannot carry
    // out of the top word. The low columns are parked in o between rows, so o must not overlap a
    // or b.
    __asm__(
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%r8, %%r9\n\t"
        "mulxq 8(%[a]), %%rax, %%r10\n\t"
        "adcxq %%rax, %%r9\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adcxq %[zero], %%r12\n\t"
        "movq %%r8, 0(%[o])\n\t"
        // row 1: columns 1..5 in r9..r12, r13
        "xorl %%eax, %%eax\n\t"
        "movq 8(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r9\n\t"
        "adoxq %%rcx, %%r10\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 24(%[a]), %%rax, %%r13\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %[zero], %%r13\n\t"
        "adcxq %[zero], %%r13\n\t"
        "movq %%r9, 8(%[o])\n\t"
        // row 2: columns 2..6 in r10..r13, r8
        "xorl %%eax, %%eax\n\t"
        "movq 16(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 24(%[a]), %%rax, %%r8\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %[zero], %%r8\n\t"
        "adcxq %[zero], %%r8\n\t"
        "movq %%r10, 16(%[o])\n\t"
        // row 3: columns 3..7 in r11..r13, r8, r9
        "xorl %%eax, %%eax\n\t"
        "movq 24(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %%rcx, %%r8\n\t"
        "mulxq 24(%[a]), %%rax, %%r9\n\t"
        "adcxq %%rax, %%r8\n\t"
        "adoxq %[zero], %%r9\n\t"
        "adcxq %[zero], %%r9\n\t"
        // First fold, L + 38 H: the low words on the carry chain, the high halves of the
        // products by 38 on the overflow chain; then bits 255 and up, times 19, into the rest.
        "xorl %%eax, %%eax\n\t"
        "movl $38, %%edx\n\t"
        "mulxq %%r12, %%r10, %%rcx\n\t"
        "adcxq 0(%[o]), %%r10\n\t"
        "mulxq %%r13, %%rax, %%r12\n\t"
        "adoxq %%rcx, %%rax\n\t"
        "adcxq 8(%[o]), %%rax\n\t"
        "mulxq %%r8, %%rcx, %%r13\n\t"
        "adoxq %%r12, %%rcx\n\t"
        "adcxq 16(%[o]), %%rcx\n\t"
        "mulxq %%r9, %%r8, %%r9\n\t"
        "adoxq %%r13, %%r8\n\t"
        "adcxq %%r11, %%r8\n\t"
        "adoxq %[zero], %%r9\n\t"
        "adcxq %[zero], %%r9\n\t"
        "shldq $1, %%r8, %%r9\n\t"
        "btrq $63, %%r8\n\t"
        "imulq $19, %%r9, %%r9\n\t"
        "addq %%r9, %%r10\n\t"
        "adcq $0, %%rax\n\t"
        "adcq $0, %%rcx\n\t"
        "adcq $0, %%r8\n\t"
        "movq %%r10, 0(%[o])\n\t"
        "movq %%rax, 8(%[o])\n\t"
        "movq %%rcx, 16(%[o])\n\t"
        "movq %%r8, 24(%[o])\n\t"
        : ORV_LC_C25519_OUT(o, 4)
        :
        [o] "r"(o), [a] "r"(a), [b] "r"(b), [zero] "m"(kZero)ORV_LC_C25519_IN(a) ORV_LC_C25519_IN(b)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13",
          "cc" ORV_LC_C25519_CLOBBER_MEMORY);
  }
  // The product folded once: five words, the fifth at most 38.
  static ORV_LC_C25519_INLINE void mul5(u64 o[5], const u64 a[4], const u64 b[4]) {
    // Stops before the second fold and stores the fifth word, so that fe5_add or fe5_sub can
    // combine two products and pay for one second fold instead of two. o needs room for five words
    // and must not overlap a or b, because low columns are stored in it while the inputs are still
    // being read.
    __asm__(
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%r8, %%r9\n\t"
        "mulxq 8(%[a]), %%rax, %%r10\n\t"
        "adcxq %%rax, %%r9\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adcxq %[zero], %%r12\n\t"
        "movq %%r8, 0(%[o])\n\t"
        // row 1: columns 1..5 in r9..r12, r13
        "xorl %%eax, %%eax\n\t"
        "movq 8(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r9\n\t"
        "adoxq %%rcx, %%r10\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 24(%[a]), %%rax, %%r13\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %[zero], %%r13\n\t"
        "adcxq %[zero], %%r13\n\t"
        "movq %%r9, 8(%[o])\n\t"
        // row 2: columns 2..6 in r10..r13, r8
        "xorl %%eax, %%eax\n\t"
        "movq 16(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r10\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 24(%[a]), %%rax, %%r8\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %[zero], %%r8\n\t"
        "adcxq %[zero], %%r8\n\t"
        "movq %%r10, 16(%[o])\n\t"
        // row 3: columns 3..7 in r11..r13, r8, r9
        "xorl %%eax, %%eax\n\t"
        "movq 24(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 8(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adoxq %%rcx, %%r8\n\t"
        "mulxq 24(%[a]), %%rax, %%r9\n\t"
        "adcxq %%rax, %%r8\n\t"
        "adoxq %[zero], %%r9\n\t"
        "adcxq %[zero], %%r9\n\t"
        // First fold, L + 38 H, as in mul.
        "xorl %%eax, %%eax\n\t"
        "movl $38, %%edx\n\t"
        "mulxq %%r12, %%r10, %%rcx\n\t"
        "adcxq 0(%[o]), %%r10\n\t"
        "mulxq %%r13, %%rax, %%r12\n\t"
        "adoxq %%rcx, %%rax\n\t"
        "adcxq 8(%[o]), %%rax\n\t"
        "mulxq %%r8, %%rcx, %%r13\n\t"
        "adoxq %%r12, %%rcx\n\t"
        "adcxq 16(%[o]), %%rcx\n\t"
        "mulxq %%r9, %%r8, %%r9\n\t"
        "adoxq %%r13, %%r8\n\t"
        "adcxq %%r11, %%r8\n\t"
        "adoxq %[zero], %%r9\n\t"
        "adcxq %[zero], %%r9\n\t"
        "movq %%r10, 0(%[o])\n\t"
        "movq %%rax, 8(%[o])\n\t"
        "movq %%rcx, 16(%[o])\n\t"
        "movq %%r8, 24(%[o])\n\t"
        "movq %%r9, 32(%[o])\n\t"
        : ORV_LC_C25519_OUT(o, 5)
        :
        [o] "r"(o), [a] "r"(a), [b] "r"(b), [zero] "m"(kZero)ORV_LC_C25519_IN(a) ORV_LC_C25519_IN(b)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13",
          "cc" ORV_LC_C25519_CLOBBER_MEMORY);
  }
  // The steps of sqr512 followed by both folds of mul. Using the squaring kernel saves the
  // repeated cross products that mul would compute for equal operands.
  static ORV_LC_C25519_INLINE void sqr(u64 o[4], const u64 a[4]) {
    // Only column 0 passes through o; columns 1 to 3 stay in r9 to r11 and are added straight into
    // the fold. Several MULX lines name the same register as source and low result, which works
    // because the source is read before the results are written. As in mul, the last addition is
    // at most 1463 and cannot carry out.
    __asm__(
        // Cross products into columns 1..6 (r9..r14).
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%r9, %%r10\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "adcxq %%rax, %%r10\n\t"
        "mulxq 24(%[a]), %%rax, %%r12\n\t"
        "adcxq %%rax, %%r11\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%rax, %%r13\n\t"
        "adcxq %%rax, %%r12\n\t"
        "mulxq 16(%[a]), %%rax, %%r14\n\t"
        "adcxq %%rax, %%r13\n\t"
        "adcxq %[zero], %%r14\n\t"
        "xorl %%eax, %%eax\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "adoxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "adoxq %[zero], %%r13\n\t"
        "adoxq %[zero], %%r14\n\t"
        // Doubling on the carry chain, the squares on the overflow chain.
        "xorl %%eax, %%eax\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "movq %%rax, 0(%[o])\n\t"
        "adcxq %%r9, %%r9\n\t"
        "adoxq %%rcx, %%r9\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcxq %%r10, %%r10\n\t"
        "adoxq %%rax, %%r10\n\t"
        "adcxq %%r11, %%r11\n\t"
        "adoxq %%rcx, %%r11\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcxq %%r12, %%r12\n\t"
        "adoxq %%rax, %%r12\n\t"
        "adcxq %%r13, %%r13\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%r15\n\t"
        "adcxq %%r14, %%r14\n\t"
        "adoxq %%rax, %%r14\n\t"
        "adcxq %[zero], %%r15\n\t"
        "adoxq %[zero], %%r15\n\t"
        "xorl %%eax, %%eax\n\t"
        "movl $38, %%edx\n\t"
        "mulxq %%r12, %%rax, %%r12\n\t"
        "adcxq 0(%[o]), %%rax\n\t"
        "mulxq %%r13, %%r13, %%rcx\n\t"
        "adoxq %%r12, %%r13\n\t"
        "adcxq %%r9, %%r13\n\t"
        "mulxq %%r14, %%r14, %%r12\n\t"
        "adoxq %%rcx, %%r14\n\t"
        "adcxq %%r10, %%r14\n\t"
        "mulxq %%r15, %%r15, %%rcx\n\t"
        "adoxq %%r12, %%r15\n\t"
        "adcxq %%r11, %%r15\n\t"
        "adoxq %[zero], %%rcx\n\t"
        "adcxq %[zero], %%rcx\n\t"
        "shldq $1, %%r15, %%rcx\n\t"
        "btrq $63, %%r15\n\t"
        "imulq $19, %%rcx, %%rcx\n\t"
        "addq %%rcx, %%rax\n\t"
        "adcq $0, %%r13\n\t"
        "adcq $0, %%r14\n\t"
        "adcq $0, %%r15\n\t"
        "movq %%rax, 0(%[o])\n\t"
        "movq %%r13, 8(%[o])\n\t"
        "movq %%r14, 16(%[o])\n\t"
        "movq %%r15, 24(%[o])\n\t"
        : ORV_LC_C25519_OUT(o, 4)
        : [o] "r"(o), [a] "r"(a), [zero] "m"(kZero)ORV_LC_C25519_IN(a)
        : "rax", "rcx", "rdx", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc" ORV_LC_C25519_CLOBBER_MEMORY);
  }
};

// ---- folds --------------------------------------------------------------------------------------

// Five-word value: a product folded once (fifth word at most 38) or a sum/difference of such.
struct Fe5 {
  // Least significant word first; w[4] counts multiples of 2^256.
  u64 w[5];
};

// First fold: L + 38 H.
ORV_LC_C25519_INLINE Fe5 fold1(const u64 t[8]) {
  // 2p is 2^256 - 38, so 2^256 is congruent to 38 and the upper four words can be added in 38
  // times over. For example, t = 2^256 has t[4] = 1 and gives w[0] = 38.
  Fe5 r;
  u128 acc = static_cast<u128>(t[4]) * 38 + t[0];
  r.w[0] = static_cast<u64>(acc);
  acc = static_cast<u128>(t[5]) * 38 + t[1] + static_cast<u64>(acc >> 64);
  r.w[1] = static_cast<u64>(acc);
  acc = static_cast<u128>(t[6]) * 38 + t[2] + static_cast<u64>(acc >> 64);
  r.w[2] = static_cast<u64>(acc);
  acc = static_cast<u128>(t[7]) * 38 + t[3] + static_cast<u64>(acc >> 64);
  r.w[3] = static_cast<u64>(acc);
  // The total is at most 39 * (2^256 - 1), which is why this word ends at 38 or less.
  r.w[4] = static_cast<u64>(acc >> 64);
  return r;
}

// Second fold: bits from 255 up, times 19, into the low 255 bits.
ORV_LC_C25519_INLINE Fe fold2(const Fe5& r) {
  // q is the value divided by 2^255, rounded down, and 2^255 is congruent to 19. For example, w[4]
  // = 1 with only the top bit of w[3] set is 3 * 2^255, so q = 3 and the result is 57. The shift
  // drops the top bit of w[4], so that word must be small.
  u64 q = (r.w[4] << 1) | (r.w[3] >> 63);
  Fe out;
  u128 acc = static_cast<u128>(r.w[0]) + q * 19;
  out.w[0] = static_cast<u64>(acc);
  acc = static_cast<u128>(r.w[1]) + static_cast<u64>(acc >> 64);
  out.w[1] = static_cast<u64>(acc);
  acc = static_cast<u128>(r.w[2]) + static_cast<u64>(acc >> 64);
  out.w[2] = static_cast<u64>(acc);
  // With bit 255 masked off first, the carry cannot overflow this word. It can set bit 255 again,
  // so the result is only partially reduced.
  out.w[3] = (r.w[3] & 0x7fffffffffffffffULL) + static_cast<u64>(acc >> 64);
  return out;
}

// Canonical reduction of a four-word value (any value below 2^256).
ORV_LC_C25519_INLINE Fe fe_canonical(const Fe& x) {
  // Replacing bit 255 by 19 leaves a value v below p + 38, so at most one p has to come off. The
  // code adds 19 more and sets bit 255, so that a carry out of the top word happens exactly when v
  // + 19 reaches 2^255, that is when v >= p. For x = p the sum is 2^256: it carries and leaves 0.
  // For x = 5 there is no carry, and 19 is taken back to give 5 again.
  u64 h = x.w[3] >> 63;
  u64 w3 = x.w[3] | 0x8000000000000000ULL;
  u128 acc = static_cast<u128>(x.w[0]) + 19 * (h + 1);
  u64 r0 = static_cast<u64>(acc);
  acc = static_cast<u128>(x.w[1]) + static_cast<u64>(acc >> 64);
  u64 r1 = static_cast<u64>(acc);
  acc = static_cast<u128>(x.w[2]) + static_cast<u64>(acc >> 64);
  u64 r2 = static_cast<u64>(acc);
  acc = static_cast<u128>(w3) + static_cast<u64>(acc >> 64);
  u64 r3 = static_cast<u64>(acc);
  u64 carried = static_cast<u64>(acc >> 64);
  // Without a carry out of the top word, take 19 back off; either way clear bit 255.
  u64 back = (carried ^ 1) * 19;
  // A subtraction that goes below zero wraps in 128 bits and fills the upper half with ones, so
  // the lowest bit of that half is the borrow.
  u128 s = static_cast<u128>(r0) - back;
  Fe out;
  out.w[0] = static_cast<u64>(s);
  u64 borrow = static_cast<u64>(s >> 64) & 1;
  s = static_cast<u128>(r1) - borrow;
  out.w[1] = static_cast<u64>(s);
  borrow = static_cast<u64>(s >> 64) & 1;
  s = static_cast<u128>(r2) - borrow;
  out.w[2] = static_cast<u64>(s);
  borrow = static_cast<u64>(s >> 64) & 1;
  // The whole subtraction cannot go below zero: 19 comes off only when it was added without a
  // carry. The mask removes the bit 255 that was set for the comparison.
  out.w[3] = (r3 - borrow) & 0x7fffffffffffffffULL;
  return out;
}

// The last fold of a final product: reduces into [0, p).
ORV_LC_C25519_INLINE Fe fold2_canonical(const Fe5& r) {
  // Gives the same result as fold2 followed by fe_canonical, with one carry pass fewer: 19q from
  // the fold and the 19 of the comparison with p are added together. This relies on the low 255
  // bits plus 19q being below 2p, which holds for a product folded once, where q is at most 77.
  // For the value 2^255, q = 1 and the low bits are 0; nothing carries, and 38 - 19 leaves 19.
  u64 q = (r.w[4] << 1) | (r.w[3] >> 63);
  u64 w3 = r.w[3] | 0x8000000000000000ULL;
  u128 acc = static_cast<u128>(r.w[0]) + (q + 1) * 19;
  u64 r0 = static_cast<u64>(acc);
  acc = static_cast<u128>(r.w[1]) + static_cast<u64>(acc >> 64);
  u64 r1 = static_cast<u64>(acc);
  acc = static_cast<u128>(r.w[2]) + static_cast<u64>(acc >> 64);
  u64 r2 = static_cast<u64>(acc);
  acc = static_cast<u128>(w3) + static_cast<u64>(acc >> 64);
  u64 r3 = static_cast<u64>(acc);
  u64 carried = static_cast<u64>(acc >> 64);
  // Same correction as in fe_canonical: a carry means p has already come off, otherwise the extra
  // 19 is removed.
  u64 back = (carried ^ 1) * 19;
  u128 s = static_cast<u128>(r0) - back;
  Fe out;
  out.w[0] = static_cast<u64>(s);
  u64 borrow = static_cast<u64>(s >> 64) & 1;
  s = static_cast<u128>(r1) - borrow;
  out.w[1] = static_cast<u64>(s);
  borrow = static_cast<u64>(s >> 64) & 1;
  s = static_cast<u128>(r2) - borrow;
  out.w[2] = static_cast<u64>(s);
  borrow = static_cast<u64>(s >> 64) & 1;
  out.w[3] = (r3 - borrow) & 0x7fffffffffffffffULL;
  return out;
}

// ---- sums and differences -----------------------------------------------------------------------

// a + b; a carry out of bit 255 adds 38.
ORV_LC_C25519_INLINE Fe fe_add(const Fe& a, const Fe& b) {
  // SBB turns the carry into a mask, and AND makes that 0 or 38. The carry of the second addition
  // is dropped, hence the bound on the operands: two of 2^256 - 20 give 2^256 - 2, but two of
  // 2^256 - 19 would wrap to 0. The output operands are early-clobber because they change before
  // the last word of b is read.
  Fe r = a;
  u64 c;
  __asm__(
      "xorl %k[c], %k[c]\n\t"
      "addq %[b0], %[r0]\n\t"
      "adcq %[b1], %[r1]\n\t"
      "adcq %[b2], %[r2]\n\t"
      "adcq %[b3], %[r3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "addq %[c], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      : [r0] "+&r"(r.w[0]), [r1] "+&r"(r.w[1]), [r2] "+&r"(r.w[2]), [r3] "+&r"(r.w[3]), [c] "=&r"(c)
      : [b0] "rm"(b.w[0]), [b1] "rm"(b.w[1]), [b2] "rm"(b.w[2]), [b3] "rm"(b.w[3])
      : "cc");
  return r;
}

// a - b; a borrow subtracts 38.
ORV_LC_C25519_INLINE Fe fe_sub(const Fe& a, const Fe& b) {
  // On a borrow the words hold a - b + 2^256, and taking 38 off makes that a - b + 2p. For
  // example, 0 - 1 gives 2^256 - 39, which is 2p - 1. With b above 2p the second subtraction could
  // itself borrow, and that borrow is dropped, leaving a wrong residue.
  Fe r = a;
  u64 c;
  __asm__(
      "xorl %k[c], %k[c]\n\t"
      "subq %[b0], %[r0]\n\t"
      "sbbq %[b1], %[r1]\n\t"
      "sbbq %[b2], %[r2]\n\t"
      "sbbq %[b3], %[r3]\n\t"
      "sbbq %[c], %[c]\n\t"
      "andq $38, %[c]\n\t"
      "subq %[c], %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      : [r0] "+&r"(r.w[0]), [r1] "+&r"(r.w[1]), [r2] "+&r"(r.w[2]), [r3] "+&r"(r.w[3]), [c] "=&r"(c)
      : [b0] "rm"(b.w[0]), [b1] "rm"(b.w[1]), [b2] "rm"(b.w[2]), [b3] "rm"(b.w[3])
      : "cc");
  return r;
}

// (2^256 - 38) - v when `mask` is all ones (2p - v, the negative of v below 2p), else v.
ORV_LC_C25519_INLINE Fe fe_cneg2p(const Fe& v, u64 mask) {
  // Flipping all the bits gives 2^256 - 1 - v, so another 37, not 38, has to come off to reach
  // 2^256 - 38 - v. With a zero mask both steps do nothing. For v = 0 under a full mask the result
  // is 2p, a nonzero form of zero.
  Fe r;
  u64 borrow = 0;
  u64 sub = mask & 37;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    // Only the lowest word takes the 37; the others just pass the borrow on. As v is at most 2p,
    // no borrow leaves the top word.
    u128 s = static_cast<u128>(v.w[i] ^ mask) - (i == 0 ? sub : 0) - borrow;
    r.w[i] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  return r;
}

// Returns b for an all-ones mask and a for zero, reading both in either case. Any other mask would
// mix bits of the two, so build it with mask_of or mask_eq.
ORV_LC_C25519_INLINE Fe fe_select(const Fe& a, const Fe& b, u64 mask_b) {
  Fe r;
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) r.w[i] = a.w[i] ^ ((a.w[i] ^ b.w[i]) & mask_b);
  return r;
}

// Swaps for an all-ones mask and leaves both as they are for zero, writing both operands either
// way. If a and b are the same object the difference is zero and nothing changes.
ORV_LC_C25519_INLINE void fe_cswap(Fe& a, Fe& b, u64 mask) {
#pragma GCC unroll 12
  for (int i = 0; i < 4; ++i) {
    u64 t = (a.w[i] ^ b.w[i]) & mask;
    a.w[i] ^= t;
    b.w[i] ^= t;
  }
}

// Five-word sum and difference of folded-once products, then the second fold. The difference adds
// 1000 p = 500 * 2^256 - 19000 so that it never goes below zero.
ORV_LC_C25519_INLINE Fe fe5_add(const Fe5& a, const Fe5& b) {
  // Two once-folded products add up to a fifth word of at most 77, so the shifted word is at most
  // 155 and the last addition at most 155 * 19 = 2945. The result is therefore below 2^255 + 2^12,
  // a little wider than that of a single product.
  u64 r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3], r4 = a.w[4];
  __asm__(
      "addq %[b0], %[r0]\n\t"
      "adcq %[b1], %[r1]\n\t"
      "adcq %[b2], %[r2]\n\t"
      "adcq %[b3], %[r3]\n\t"
      "adcq %[b4], %[r4]\n\t"
      "shldq $1, %[r3], %[r4]\n\t"
      "btrq $63, %[r3]\n\t"
      "imulq $19, %[r4], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "+&r"(r4)
      :
      [b0] "rm"(b.w[0]), [b1] "rm"(b.w[1]), [b2] "rm"(b.w[2]), [b3] "rm"(b.w[3]), [b4] "rm"(b.w[4])
      : "cc");
  return {{r0, r1, r2, r3}};
}

ORV_LC_C25519_INLINE Fe fe5_sub(const Fe5& a, const Fe5& b) {
  // The fifth word may wrap below zero until 500 is added; it then lies between 460 and 538 for
  // once-folded inputs. The shifted word is at most 1077, so the result is below 2^255 + 2^15.
  // Equal inputs give p and not 0: 500 * 2^256 - 19000 has 999 as its shifted word, and 2^255 -
  // 19000 + 999 * 19 = 2^255 - 19.
  u64 r0 = a.w[0], r1 = a.w[1], r2 = a.w[2], r3 = a.w[3], r4 = a.w[4];
  __asm__(
      "subq %[b0], %[r0]\n\t"
      "sbbq %[b1], %[r1]\n\t"
      "sbbq %[b2], %[r2]\n\t"
      "sbbq %[b3], %[r3]\n\t"
      "sbbq %[b4], %[r4]\n\t"
      "subq $19000, %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      "sbbq $0, %[r4]\n\t"
      "addq $500, %[r4]\n\t"
      "shldq $1, %[r3], %[r4]\n\t"
      "btrq $63, %[r3]\n\t"
      "imulq $19, %[r4], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [r4] "+&r"(r4)
      :
      [b0] "rm"(b.w[0]), [b1] "rm"(b.w[1]), [b2] "rm"(b.w[2]), [b3] "rm"(b.w[3]), [b4] "rm"(b.w[4])
      : "cc");
  return {{r0, r1, r2, r3}};
}

// a + 121666 b.
ORV_LC_C25519_INLINE Fe fe_add_mul121666(const Fe& a, const Fe& b) {
  // The fifth word can reach 121666 here, far above the 38 of a folded product. The second fold
  // still copes: it adds at most 243333 * 19, so the result is below 2^255 + 2^23.
  Fe5 r;
  u128 acc = static_cast<u128>(b.w[0]) * 121666 + a.w[0];
  r.w[0] = static_cast<u64>(acc);
#pragma GCC unroll 12
  for (int i = 1; i < 4; ++i) {
    acc = static_cast<u128>(b.w[i]) * 121666 + a.w[i] + static_cast<u64>(acc >> 64);
    r.w[i] = static_cast<u64>(acc);
  }
  r.w[4] = static_cast<u64>(acc >> 64);
  return fold2(r);
}

// ---- products -----------------------------------------------------------------------------------

template <class F>
ORV_LC_C25519_INLINE Fe fe_mul(const Fe& a, const Fe& b) {
  // The MULX form folds inside its kernel, straight from registers; another form goes through
  // mul512, fold1 and fold2. The result is built in a fresh local because the kernel's output must
  // not overlap its inputs, so callers may assign it back to an operand.
  if constexpr (std::is_same_v<F, FormMulx>) {
    Fe r;
    FormMulx::mul(r.w, a.w, b.w);
    return r;
  } else {
    u64 t[8];
    F::mul512(t, a.w, b.w);
    return fold2(fold1(t));
  }
}

// Gives the same words as fe_mul with both operands equal, for fewer multiplications.
template <class F>
ORV_LC_C25519_INLINE Fe fe_sqr(const Fe& a) {
  if constexpr (std::is_same_v<F, FormMulx>) {
    Fe r;
    FormMulx::sqr(r.w, a.w);
    return r;
  } else {
    u64 t[8];
    F::sqr512(t, a.w);
    return fold2(fold1(t));
  }
}

// Product left after the first fold, as input for fe5_add and fe5_sub. The bounds in those two
// rest on the fifth word being at most 38, which holds for any operands here.
template <class F>
ORV_LC_C25519_INLINE Fe5 fe_mul5(const Fe& a, const Fe& b) {
  if constexpr (std::is_same_v<F, FormMulx>) {
    Fe5 r;
    FormMulx::mul5(r.w, a.w, b.w);
    return r;
  } else {
    u64 t[8];
    F::mul512(t, a.w, b.w);
    return fold1(t);
  }
}

// A product reduced into [0, p).
template <class F>
ORV_LC_C25519_INLINE Fe fe_mul_final(const Fe& a, const Fe& b) {
  // Both forms take the 512-bit route here, because the MULX mul kernel already contains the
  // ordinary second fold, while this needs the canonical one in its place.
  u64 t[8];
  F::mul512(t, a.w, b.w);
  return fold2_canonical(fold1(t));
}

// Copies the bytes unchanged, which on little-endian x86-64 makes in[0] the lowest byte. Bit 255
// is kept and nothing is reduced, so the value may be p or more; a caller that must ignore the top
// bit clears it itself. The input needs no alignment.
ORV_LC_C25519_INLINE Fe fe_load(const uint8_t in[32]) {
  Fe r;
  std::memcpy(r.w, in, 32);
  return r;
}
// Writes the words as they stand, without reducing. Pass a canonical value where the encoding has
// to be unique: 0 and p are the same element but give different bytes.
ORV_LC_C25519_INLINE void fe_store(uint8_t out[32], const Fe& a) { std::memcpy(out, a.w, 32); }

}  // namespace orv_lc::c25519
