// MULX/ADX cores of the Montgomery kernels (x86-64, System V). Each row of a product runs two
// independent carry chains: ADCX folds the high half of the previous word into the low half of
// the current one, ADOX adds that sum into the accumulator. Loop control uses LEA and JRCXZ,
// which leave CF and OF alone, so a row never breaks its chains.
//
// The product and square cores leave T unreduced; the full and the almost reduction are the
// two routines at the end of the file. Loop counts, branches and addresses depend on the word
// count only; the table read of the gathered product touches every entry of a row and picks its
// word with masks.
//
// Internal row routine (not an ABI function): r9[0, rcx) += r10[0, rcx) * rdx, carry word in
// rax. rcx >= 1. Clobbers rax, rcx, r9, r10, r11, r12, r13 and the flags.

#if defined(__x86_64__) && defined(__ELF__)

#include "orv_lc/base.h"

#define ORV_BN_SYM(name) ORV_LC_SYMBOL(name)

        .text

        .p2align 5
.Lrow:
        movq    %rcx, %r13
        shrq    $2, %r13                 // blocks of four words
        andl    $3, %ecx                 // single words first
        xorl    %r12d, %r12d             // high half carried in; CF = OF = 0
        jrcxz   .Lrow_blocks
.Lrow_single:
        mulxq   (%r10), %rax, %r11
        adcxq   %r12, %rax
        adoxq   (%r9), %rax
        movq    %rax, (%r9)
        movq    %r11, %r12
        leaq    8(%r10), %r10
        leaq    8(%r9), %r9
        leaq    -1(%rcx), %rcx
        jrcxz   .Lrow_blocks
        jmp     .Lrow_single
.Lrow_blocks:
        movq    %r13, %rcx
        jrcxz   .Lrow_done
        .p2align 4
.Lrow_block:
        mulxq   (%r10), %rax, %r11
        adcxq   %r12, %rax
        adoxq   (%r9), %rax
        movq    %rax, (%r9)
        mulxq   8(%r10), %rax, %r12
        adcxq   %r11, %rax
        adoxq   8(%r9), %rax
        movq    %rax, 8(%r9)
        mulxq   16(%r10), %rax, %r11
        adcxq   %r12, %rax
        adoxq   16(%r9), %rax
        movq    %rax, 16(%r9)
        mulxq   24(%r10), %rax, %r12
        adcxq   %r11, %rax
        adoxq   24(%r9), %rax
        movq    %rax, 24(%r9)
        leaq    32(%r10), %r10
        leaq    32(%r9), %r9
        leaq    -1(%rcx), %rcx
        jrcxz   .Lrow_done
        jmp     .Lrow_block
.Lrow_done:
        movl    $0, %eax
        adcxq   %rax, %r12
        adoxq   %rax, %r12
        movq    %r12, %rax
        ret

// Internal: zero r9[0, 2 rcx) (rcx >= 1). Clobbers rcx, r9, xmm0.
        .p2align 4
.Lzero2:
        pxor    %xmm0, %xmm0
.Lzero2_loop:
        movdqu  %xmm0, (%r9)
        leaq    16(%r9), %r9
        decq    %rcx
        jnz     .Lzero2_loop
        ret

// uint64_t bn_mont_mul_adx_core(uint64_t* t, const uint64_t* a, const uint64_t* b,
//                               const uint64_t* np, uint64_t n0, size_t num,
//                               const void* masks);
//
// t: 2 num + 1 words of scratch. On return t[num, 2 num) holds the low words of
// T = (a b + M np) / 2^(64 num) and the carry out of them is returned. With masks null, b is an
// array of num words; otherwise b is the interleaved power table (word j of entry k at word
// 32 j + k, 16-byte aligned) and masks the 32 selection masks (16 aligned pairs of words): word i
// of the second operand is the OR of row i's 32 words, each ANDed with its mask.
        .globl  ORV_BN_SYM(bn_mont_mul_adx_core)
        .hidden ORV_BN_SYM(bn_mont_mul_adx_core)
        .type   ORV_BN_SYM(bn_mont_mul_adx_core), @function
        .p2align 5
ORV_BN_SYM(bn_mont_mul_adx_core):
        .cfi_startproc
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbx, -16
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -24
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r12, -32
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r13, -40
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r14, -48
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r15, -56
        movq    56(%rsp), %rax           // masks (seventh argument)
        subq    $24, %rsp
        .cfi_adjust_cfa_offset 24
        movq    %rax, 0(%rsp)            // 0: masks, 8: outer count, 16: first row's carry
        movq    %r9, 8(%rsp)
        movq    %r9, %rbx                // num
        movq    %rdx, %rbp               // b, or the table row of word i
        movq    %rcx, %r14               // np
        movq    %r8, %r15                // n0
        movq    %rdi, %r9
        movq    %rbx, %rcx
        call    .Lzero2
        movq    $0, (%r9)                // t[2 num]
        xorl    %r8d, %r8d               // carry into the next top word
.Lmul_outer:
        movq    0(%rsp), %rax
        testq   %rax, %rax               // the kind of operand, not a secret
        jnz     .Lmul_gather
        movq    (%rbp), %rdx
        leaq    8(%rbp), %rbp
        jmp     .Lmul_rows
.Lmul_gather:
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        .irp    k, 0, 32, 64, 96, 128, 160, 192, 224
        movdqa  \k(%rbp), %xmm2
        pand    \k(%rax), %xmm2
        por     %xmm2, %xmm0
        movdqa  \k+16(%rbp), %xmm3
        pand    \k+16(%rax), %xmm3
        por     %xmm3, %xmm1
        .endr
        por     %xmm1, %xmm0
        pshufd  $0x4e, %xmm0, %xmm1
        por     %xmm1, %xmm0
        movq    %xmm0, %rdx
        leaq    256(%rbp), %rbp
.Lmul_rows:
        movq    %rdi, %r9                // t + i += a * b[i]
        movq    %rsi, %r10
        movq    %rbx, %rcx
        call    .Lrow
        movq    %rax, 16(%rsp)
        movq    (%rdi), %rdx             // m = t[i] n0
        imulq   %r15, %rdx
        movq    %rdi, %r9                // t + i += np * m; t[i] becomes zero
        movq    %r14, %r10
        movq    %rbx, %rcx
        call    .Lrow
        xorl    %ecx, %ecx               // t[i + num] = both carries + the running carry
        addq    16(%rsp), %rax
        adcq    $0, %rcx
        addq    %r8, %rax
        adcq    $0, %rcx
        movq    %rax, (%rdi,%rbx,8)
        movq    %rcx, %r8
        leaq    8(%rdi), %rdi
        decq    8(%rsp)
        jnz     .Lmul_outer
        movq    %r8, %rax
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        pxor    %xmm2, %xmm2
        pxor    %xmm3, %xmm3
        xorl    %edx, %edx
        movq    %rdx, 16(%rsp)
        addq    $24, %rsp
        .cfi_adjust_cfa_offset -24
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   ORV_BN_SYM(bn_mont_mul_adx_core), .-ORV_BN_SYM(bn_mont_mul_adx_core)

// uint64_t bn_mont_sqr_adx_core(uint64_t* t, const uint64_t* a, const uint64_t* np, uint64_t n0,
//                               size_t num, uint64_t* rp);
//
// The Montgomery square: t (2 num words of scratch) first takes the whole square a^2
// (num a multiple of 8), which is then reduced eight words per group: t[num, 2 num) holds
// T's low words and the carry out of them is returned. With rp not null, rp then takes the
// almost reduction of T (np subtracted when T carried out; the return value is then
// meaningless); rp may equal a, which is read whole before rp is written. Each cross product
// a[i] a[j] (i < j) is added once, the sum doubled and the squares a[i]^2 added in one pass: the
// doubling runs on the ADCX chain and the squares on the ADOX chain.
        .globl  ORV_BN_SYM(bn_mont_sqr_adx_core)
        .hidden ORV_BN_SYM(bn_mont_sqr_adx_core)
        .type   ORV_BN_SYM(bn_mont_sqr_adx_core), @function
        .p2align 5
ORV_BN_SYM(bn_mont_sqr_adx_core):
        .cfi_startproc
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbx, -16
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -24
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r12, -32
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r13, -40
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r14, -48
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r15, -56
        pushq   %r9                      // rp
        .cfi_adjust_cfa_offset 8
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        movq    %rdx, %r14               // np
        movq    %rcx, %r15               // n0
        movq    %r8, %rbx                // num
        movq    %rdi, %r9
        movq    %r8, %rcx
        call    .Lzero2
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        pushq   %rsi
        .cfi_adjust_cfa_offset 8
        movq    %rbx, %rcx
        call    .Lcross8
        popq    %rsi
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        movq    (%rsp), %rdi             // t
        // t = 2 t + sum a[i]^2 << (128 i), two words per step.
        movq    %rbx, %rcx
        shrq    $1, %rcx
        xorl    %eax, %eax               // CF = OF = 0
.Lsqr_diag:
        movq    (%rsi), %rdx
        mulxq   %rdx, %r10, %r11
        movq    (%rdi), %rax
        adcxq   %rax, %rax
        adoxq   %r10, %rax
        movq    %rax, (%rdi)
        movq    8(%rdi), %rax
        adcxq   %rax, %rax
        adoxq   %r11, %rax
        movq    %rax, 8(%rdi)
        movq    8(%rsi), %rdx
        mulxq   %rdx, %r10, %r11
        movq    16(%rdi), %rax
        adcxq   %rax, %rax
        adoxq   %r10, %rax
        movq    %rax, 16(%rdi)
        movq    24(%rdi), %rax
        adcxq   %rax, %rax
        adoxq   %r11, %rax
        movq    %rax, 24(%rdi)
        leaq    16(%rsi), %rsi
        leaq    32(%rdi), %rdi
        leaq    -1(%rcx), %rcx
        jrcxz   .Lsqr_done
        jmp     .Lsqr_diag
.Lsqr_done:
        movq    (%rsp), %rdi             // t
        movq    %r14, %rsi
        movq    %r15, %rdx
        movq    %rbx, %rcx
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        call    .Lreduce8
        popq    %rcx                     // num
        .cfi_adjust_cfa_offset -8
        popq    %rdx                     // np
        .cfi_adjust_cfa_offset -8
        popq    %rsi                     // t
        .cfi_adjust_cfa_offset -8
        popq    %rdi                     // rp
        .cfi_adjust_cfa_offset -8
        testq   %rdi, %rdi               // where the result goes, not a secret
        jz      .Lsqr_out
        leaq    (%rsi,%rcx,8), %rsi      // T's low words
        movq    %rax, %r8
        negq    %r8                      // all ones when T carried out
        call    .Lalmost
.Lsqr_out:
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   ORV_BN_SYM(bn_mont_sqr_adx_core), .-ORV_BN_SYM(bn_mont_sqr_adx_core)

// Internal eight-row reduction: rdi = t (2 num words and one more, t[2 num]), rsi = np,
// rdx = n0, rcx = num (a multiple of 8). On return t[num, 2 num) holds T's low words and the
// carry out of T is in t[2 num] and rax; t[0, num) is left as scratch. Clobbers every register
// but rsp.
//
// Eight Montgomery multiples m_k are taken at a time. Their products with np are added through
// a window of eight words held in registers: row k adds m_k times eight words of np, the lowest
// window word is then complete and is added into t (a third carry, kept between rows in r15
// as 0 or -1), and the window moves up one word. A group's window starts as t's own eight words
// there, so its first eight rows take m_k from the lowest window words (the word they clear,
// never stored back: t below num is scratch), two at a time so that the multiples do not wait
// on each other's rows (one 128-bit product with -np^-1 gives the same pair as two steps of
// n0 would, as both make those two words zero); the later rows reuse the m_k with the next
// eight words of np. At the end of a group the window is added into t (WIN_FLUSH); its carry
// waits in the frame for the next group's window, and the last one is t[2 num].
//
// Frame: 0..63 the eight m_k, 64 blocks left in the group, 72 a zero word, 80 n0, 88 np,
// 96 t + 8 group, 104 num, 112 groups left, 120 t, 128 the carry between groups, 136 the
// second word of -np^-1 mod 2^128.
.macro  RED_ROW k, first, w0, w1, w2, w3, w4, w5, w6, w7, top
  .if \first
    .if \k % 2 == 0
        // m_k and m_k+1 together: the two words w0 + 2^64 w1 times -np^-1 mod 2^128 (n0 and
        // the word at 136), so m_k+1 need not wait for row k.
        movq    \w1, %rcx
        imulq   80(%rsp), %rcx           // w1 n0
        movq    \w0, %rdx
        mulxq   80(%rsp), %rax, %r15     // high half of w0 n0
        addq    %rcx, %r15
        movq    \w0, %rcx
        imulq   136(%rsp), %rcx          // w0 times the second word
        addq    %rcx, %r15               // m_k+1
        imulq   80(%rsp), %rdx           // m_k
        movq    %r15, 8*\k+8(%rsp)
    .else
        movq    %r15, %rdx               // m_k from the pair
    .endif
        movq    %rdx, 8*\k(%rsp)
        xorl    %eax, %eax               // CF = OF = 0
  .else
        movq    8*\k(%rsp), %rdx
  .endif
        mulxq   0(%rsi), %rax, %rcx
        adcxq   %rax, \w0
        adoxq   %rcx, \w1
        mulxq   8(%rsi), %rax, %rcx
        adcxq   %rax, \w1
        adoxq   %rcx, \w2
        mulxq   16(%rsi), %rax, %rcx
        adcxq   %rax, \w2
        adoxq   %rcx, \w3
        mulxq   24(%rsi), %rax, %rcx
        adcxq   %rax, \w3
        adoxq   %rcx, \w4
        mulxq   32(%rsi), %rax, %rcx
        adcxq   %rax, \w4
        adoxq   %rcx, \w5
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, \w5
        adoxq   %rcx, \w6
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, \w6
        adoxq   %rcx, \w7
        mulxq   56(%rsi), %rax, \top
        adcxq   %rax, \w7
        adcxq   72(%rsp), \top          // window + m np < 2^576: the top word cannot overflow
        adoxq   72(%rsp), \top
  .if \first == 0
        addq    %r15, %r15               // CF = the carry into t's word
        adcq    (%rdi), \w0
        movq    \w0, (%rdi)
        sbbq    %r15, %r15
  .endif
        leaq    8(%rdi), %rdi
        xorq    \w0, \w0                 // CF = OF = 0; the word leaves the window
.endm

.macro  RED_BLOCK first
        RED_ROW 0, \first, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
        RED_ROW 1, \first, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %rbx
        RED_ROW 2, \first, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp
        RED_ROW 3, \first, %r9, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8
        RED_ROW 4, \first, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9
        RED_ROW 5, \first, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10
        RED_ROW 6, \first, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10, %r11
        RED_ROW 7, \first, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12
        movq    %r12, %r13               // back to the window in rbx .. r13
        movq    %r11, %r12
        movq    %r10, %r11
        movq    %r9, %r10
        movq    %r8, %r9
        movq    %rbp, %r8
        movq    %rbx, %rbp
        movq    %r14, %rbx
.endm

// Adds the window rbx .. r13, the rows' carry in r15 and the carry the previous group left
// (frame slot \pend, 0 .. 2) into t at rdi, and leaves the carry out of the window's top word in
// slot \pend for the next group. The next group's window ends at exactly that word, and nothing
// reads it before then, so the carry never runs through memory. The ADCX chain adds the window,
// the ADOX chain the previous carry. Clobbers rax, rcx.
.macro  WIN_FLUSH pend
        movq    \pend(%rsp), %rcx
        addq    %r15, %r15               // CF = the rows' carry (r15 is 0 or -1), OF = 0
        movq    0(%rdi), %rax
        adcxq   %rbx, %rax
        adoxq   %rcx, %rax
        movq    %rax, 0(%rdi)
        WIN_FLUSH_WORD 8, %rbp
        WIN_FLUSH_WORD 16, %r8
        WIN_FLUSH_WORD 24, %r9
        WIN_FLUSH_WORD 32, %r10
        WIN_FLUSH_WORD 40, %r11
        WIN_FLUSH_WORD 48, %r12
        WIN_FLUSH_WORD 56, %r13
        movl    $0, %ecx
        adcxq   72(%rsp), %rcx           // the two carries out, 0 .. 2
        adoxq   72(%rsp), %rcx
        movq    %rcx, \pend(%rsp)
.endm

.macro  WIN_FLUSH_WORD off, reg
        movq    \off(%rdi), %rax
        adcxq   \reg, %rax
        adoxq   72(%rsp), %rax
        movq    %rax, \off(%rdi)
.endm

// Internal cross products: rdi = t (2 num + 1 words, zero), rsi = a, rcx = num (a multiple
// of 8). Adds every a[i] a[j], i < j, at word i + j of t. Clobbers every register but rsp.
//
// Group g takes the eight multipliers a[8 g .. 8 g + 7] through the register window of the
// reduction: first the triangle against their own block (row k against a[8 g + k + 1 ..]), then
// full rows against each later block of eight words.
//
// Frame as in .Lreduce8: 0..63 the multipliers, 64 blocks left, 72 zero, 88 a + 8 g, 96 t + 16 g,
// 104 num, 112 groups left, 120 t, 128 the carry between groups.
        .p2align 5
.Lcross8:
        subq    $136, %rsp
        movq    $0, 128(%rsp)            // the carry between groups
        movq    %rsi, 88(%rsp)
        movq    %rdi, 96(%rsp)
        movq    %rcx, 104(%rsp)
        movq    %rdi, 120(%rsp)
        movq    $0, 72(%rsp)
        shrq    $3, %rcx
        movq    %rcx, 112(%rsp)
.Lcross8_group:
        movq    96(%rsp), %rdi
        movq    88(%rsp), %rsi
        .irp    k, 0, 8, 16, 24, 32, 40, 48, 56
        movq    \k(%rsi), %rax
        movq    %rax, \k(%rsp)
        .endr
        xorl    %r15d, %r15d
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d
        xorl    %r12d, %r12d
        xorl    %r13d, %r13d               // CF = OF = 0
        // row 0: a[8 g + 0] times a[8 g + 1] .. a[8 g + 7]
        movq    0(%rsp), %rdx
        mulxq   8(%rsi), %rax, %rcx
        adcxq   %rax, %rbp
        adoxq   %rcx, %r8
        mulxq   16(%rsi), %rax, %rcx
        adcxq   %rax, %r8
        adoxq   %rcx, %r9
        mulxq   24(%rsi), %rax, %rcx
        adcxq   %rax, %r9
        adoxq   %rcx, %r10
        mulxq   32(%rsi), %rax, %rcx
        adcxq   %rax, %r10
        adoxq   %rcx, %r11
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, %r11
        adoxq   %rcx, %r12
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %r12
        adoxq   %rcx, %r13
        mulxq   56(%rsi), %rax, %r14
        adcxq   %rax, %r13
        adcxq   72(%rsp), %r14
        adoxq   72(%rsp), %r14
        addq    %r15, %r15
        adcq    (%rdi), %rbx
        movq    %rbx, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %rbx, %rbx
        // row 1: a[8 g + 1] times a[8 g + 2] .. a[8 g + 7]
        movq    8(%rsp), %rdx
        mulxq   16(%rsi), %rax, %rcx
        adcxq   %rax, %r9
        adoxq   %rcx, %r10
        mulxq   24(%rsi), %rax, %rcx
        adcxq   %rax, %r10
        adoxq   %rcx, %r11
        mulxq   32(%rsi), %rax, %rcx
        adcxq   %rax, %r11
        adoxq   %rcx, %r12
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, %r12
        adoxq   %rcx, %r13
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %r13
        adoxq   %rcx, %r14
        mulxq   56(%rsi), %rax, %rbx
        adcxq   %rax, %r14
        adcxq   72(%rsp), %rbx
        adoxq   72(%rsp), %rbx
        addq    %r15, %r15
        adcq    (%rdi), %rbp
        movq    %rbp, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %rbp, %rbp
        // row 2: a[8 g + 2] times a[8 g + 3] .. a[8 g + 7]
        movq    16(%rsp), %rdx
        mulxq   24(%rsi), %rax, %rcx
        adcxq   %rax, %r11
        adoxq   %rcx, %r12
        mulxq   32(%rsi), %rax, %rcx
        adcxq   %rax, %r12
        adoxq   %rcx, %r13
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, %r13
        adoxq   %rcx, %r14
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %r14
        adoxq   %rcx, %rbx
        mulxq   56(%rsi), %rax, %rbp
        adcxq   %rax, %rbx
        adcxq   72(%rsp), %rbp
        adoxq   72(%rsp), %rbp
        addq    %r15, %r15
        adcq    (%rdi), %r8
        movq    %r8, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r8, %r8
        // row 3: a[8 g + 3] times a[8 g + 4] .. a[8 g + 7]
        movq    24(%rsp), %rdx
        mulxq   32(%rsi), %rax, %rcx
        adcxq   %rax, %r13
        adoxq   %rcx, %r14
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, %r14
        adoxq   %rcx, %rbx
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %rbx
        adoxq   %rcx, %rbp
        mulxq   56(%rsi), %rax, %r8
        adcxq   %rax, %rbp
        adcxq   72(%rsp), %r8
        adoxq   72(%rsp), %r8
        addq    %r15, %r15
        adcq    (%rdi), %r9
        movq    %r9, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r9, %r9
        // row 4: a[8 g + 4] times a[8 g + 5] .. a[8 g + 7]
        movq    32(%rsp), %rdx
        mulxq   40(%rsi), %rax, %rcx
        adcxq   %rax, %rbx
        adoxq   %rcx, %rbp
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %rbp
        adoxq   %rcx, %r8
        mulxq   56(%rsi), %rax, %r9
        adcxq   %rax, %r8
        adcxq   72(%rsp), %r9
        adoxq   72(%rsp), %r9
        addq    %r15, %r15
        adcq    (%rdi), %r10
        movq    %r10, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r10, %r10
        // row 5: a[8 g + 5] times a[8 g + 6] .. a[8 g + 7]
        movq    40(%rsp), %rdx
        mulxq   48(%rsi), %rax, %rcx
        adcxq   %rax, %r8
        adoxq   %rcx, %r9
        mulxq   56(%rsi), %rax, %r10
        adcxq   %rax, %r9
        adcxq   72(%rsp), %r10
        adoxq   72(%rsp), %r10
        addq    %r15, %r15
        adcq    (%rdi), %r11
        movq    %r11, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r11, %r11
        // row 6: a[8 g + 6] times a[8 g + 7] .. a[8 g + 7]
        movq    48(%rsp), %rdx
        mulxq   56(%rsi), %rax, %r11
        adcxq   %rax, %r10
        adcxq   72(%rsp), %r11
        adoxq   72(%rsp), %r11
        addq    %r15, %r15
        adcq    (%rdi), %r12
        movq    %r12, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r12, %r12
        // row 7: a[8 g + 7] times a[8 g + 8] .. a[8 g + 7]
        movq    56(%rsp), %rdx
        movq    $0, %r12
        addq    %r15, %r15
        adcq    (%rdi), %r13
        movq    %r13, (%rdi)
        sbbq    %r15, %r15
        leaq    8(%rdi), %rdi
        xorq    %r13, %r13
        movq    %r12, %r13
        movq    %r11, %r12
        movq    %r10, %r11
        movq    %r9, %r10
        movq    %r8, %r9
        movq    %rbp, %r8
        movq    %rbx, %rbp
        movq    %r14, %rbx
        movq    112(%rsp), %rax
        decq    %rax                     // later blocks: one per later group
        movq    %rax, 64(%rsp)
        jz      .Lcross8_flush
.Lcross8_block:
        leaq    64(%rsi), %rsi
        xorl    %eax, %eax               // CF = OF = 0
        RED_BLOCK 0
        decq    64(%rsp)
        jnz     .Lcross8_block
.Lcross8_flush:
        WIN_FLUSH 128
        addq    $128, 96(%rsp)
        addq    $64, 88(%rsp)
        decq    112(%rsp)
        jnz     .Lcross8_group
        // The last group's carry would go to t[2 num]: zero, as the cross products sum to less
        // than 2^(128 num).
        pxor    %xmm0, %xmm0             // the multipliers and the carry leave the frame
        movdqu  %xmm0, 0(%rsp)
        movdqu  %xmm0, 16(%rsp)
        movdqu  %xmm0, 32(%rsp)
        movdqu  %xmm0, 48(%rsp)
        movq    %xmm0, 128(%rsp)
        addq    $136, %rsp
        ret

        .p2align 5
.Lreduce8:
        subq    $144, %rsp
        movq    $0, 128(%rsp)            // the carry between groups
        movq    %rdx, 80(%rsp)
        // The second word of -np^-1 mod 2^128: np n0 = -1 + 2^64 (h + 1) with
        // h = hi(np[0] n0) + np[1] n0, so the word is (h + 1) n0.
        movq    %rdx, %r8
        movq    0(%rsi), %rdx
        mulxq   %r8, %rax, %r9
        movq    8(%rsi), %rax
        imulq   %r8, %rax
        leaq    1(%r9,%rax), %r9
        imulq   %r8, %r9
        movq    %r9, 136(%rsp)
        movq    %rsi, 88(%rsp)
        movq    %rdi, 96(%rsp)
        movq    %rcx, 104(%rsp)
        movq    %rdi, 120(%rsp)
        movq    $0, 72(%rsp)
        shrq    $3, %rcx
        movq    %rcx, 112(%rsp)
.Lred8_group:
        movq    96(%rsp), %rdi
        movq    88(%rsp), %rsi
        xorl    %r15d, %r15d
        movq    0(%rdi), %rbx            // the group's own eight words start the window
        movq    8(%rdi), %rbp
        movq    16(%rdi), %r8
        movq    24(%rdi), %r9
        movq    32(%rdi), %r10
        movq    40(%rdi), %r11
        movq    48(%rdi), %r12
        movq    56(%rdi), %r13
        RED_BLOCK 1
        xorl    %r15d, %r15d             // r15 held the paired multiples; now the rows' carry
        movq    104(%rsp), %rax
        shrq    $3, %rax
        decq    %rax
        movq    %rax, 64(%rsp)
        jz      .Lred8_flush
.Lred8_block:
        leaq    64(%rsi), %rsi
        xorl    %eax, %eax               // CF = OF = 0
        RED_BLOCK 0
        decq    64(%rsp)
        jnz     .Lred8_block
.Lred8_flush:
        WIN_FLUSH 128                    // rdi = t + 8 group + num
        addq    $64, 96(%rsp)
        decq    112(%rsp)
        jnz     .Lred8_group
        movq    120(%rsp), %rdi
        movq    104(%rsp), %rcx
        shlq    $4, %rcx
        movq    128(%rsp), %rax          // the last group's carry is T's top word
        movq    %rax, (%rdi,%rcx)        // t[2 num]
        pxor    %xmm0, %xmm0             // the multiples and the carry leave the frame
        movdqu  %xmm0, 0(%rsp)
        movdqu  %xmm0, 16(%rsp)
        movdqu  %xmm0, 32(%rsp)
        movdqu  %xmm0, 48(%rsp)
        movdqu  %xmm0, 64(%rsp)
        movdqu  %xmm0, 128(%rsp)
        addq    $144, %rsp
        ret

// Word j of the eight gathered for a group: the 32 candidates of table row j (rsi + 256 j),
// each ANDed with its mask, ORed together into frame word j. rax = the masks. Clobbers xmm0-3.
.macro  GATHER_SSE2 j
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        .irp    o, 0, 32, 64, 96, 128, 160, 192, 224
        movdqa  256*\j+\o(%rsi), %xmm2
        pand    \o(%rax), %xmm2
        por     %xmm2, %xmm0
        movdqa  256*\j+\o+16(%rsi), %xmm3
        pand    \o+16(%rax), %xmm3
        por     %xmm3, %xmm1
        .endr
        por     %xmm1, %xmm0
        pshufd  $0x4e, %xmm0, %xmm1
        por     %xmm1, %xmm0
        movq    %xmm0, 8*\j(%rsp)
.endm

// Word j of the table at \base with the masks held in ymm8-15 (eight 256-bit reads per row),
// stored to \dst. Clobbers ymm0-7 only, no flags.
.macro  GATHER_ROW_AVX2 base, j, dst
        vpand   256*\j+0(\base), %ymm8, %ymm0
        vpand   256*\j+32(\base), %ymm9, %ymm1
        vpand   256*\j+64(\base), %ymm10, %ymm2
        vpand   256*\j+96(\base), %ymm11, %ymm3
        vpand   256*\j+128(\base), %ymm12, %ymm4
        vpand   256*\j+160(\base), %ymm13, %ymm5
        vpand   256*\j+192(\base), %ymm14, %ymm6
        vpand   256*\j+224(\base), %ymm15, %ymm7
        vpor    %ymm1, %ymm0, %ymm0
        vpor    %ymm3, %ymm2, %ymm2
        vpor    %ymm5, %ymm4, %ymm4
        vpor    %ymm7, %ymm6, %ymm6
        vpor    %ymm2, %ymm0, %ymm0
        vpor    %ymm6, %ymm4, %ymm4
        vpor    %ymm4, %ymm0, %ymm0
        vextracti128 $1, %ymm0, %xmm1
        vpor    %xmm1, %xmm0, %xmm0
        vpshufd $0x4e, %xmm0, %xmm1
        vpor    %xmm1, %xmm0, %xmm0
        vmovq   %xmm0, \dst
.endm

// The AVX2 form of GATHER_SSE2: word j of the rows at rsi to frame word j.
.macro  GATHER_AVX2 j
        GATHER_ROW_AVX2 %rsi, \j, 8*\j(%rsp)
.endm

// Word j of the next group's eight, read between two product rows while the integer units
// multiply: the table rows at 88(%rsp), the word to frame slot 168 + 8 j. Touches rcx and
// ymm0-7 only, no flags.
.macro  GATHER_NEXT j
        movq    88(%rsp), %rcx
        GATHER_ROW_AVX2 %rcx, \j, 168+8*\j(%rsp)
.endm

// RED_BLOCK 0 with the next group's words read between the rows (AVX2 table read).
.macro  RED_BLOCK_G
        RED_ROW 0, 0, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14
        GATHER_NEXT 0
        RED_ROW 1, 0, %rbp, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %rbx
        GATHER_NEXT 1
        RED_ROW 2, 0, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp
        GATHER_NEXT 2
        RED_ROW 3, 0, %r9, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8
        GATHER_NEXT 3
        RED_ROW 4, 0, %r10, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9
        GATHER_NEXT 4
        RED_ROW 5, 0, %r11, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10
        GATHER_NEXT 5
        RED_ROW 6, 0, %r12, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10, %r11
        GATHER_NEXT 6
        RED_ROW 7, 0, %r13, %r14, %rbx, %rbp, %r8, %r9, %r10, %r11, %r12
        GATHER_NEXT 7
        movq    %r12, %r13               // back to the window in rbx .. r13
        movq    %r11, %r12
        movq    %r10, %r11
        movq    %r9, %r10
        movq    %r8, %r9
        movq    %rbp, %r8
        movq    %rbx, %rbp
        movq    %r14, %rbx
.endm

// uint64_t bn_mont_mul8_adx_core(uint64_t* t, const uint64_t* a, const uint64_t* b,
//                                const uint64_t* np, uint64_t n0, size_t num,
//                                const void* masks, int avx2, uint64_t* rp);
//
// The same product as bn_mont_mul_adx_core for num a multiple of 8, in two steps through the
// register window: t = a b (eight words of b at a time against every block of eight words of
// a), then the eight-row reduction. t: 2 num + 1 words of scratch. With the table, avx2 nonzero
// reads its rows with 256-bit AVX2 masks (the caller checks the capability), zero with SSE2;
// with AVX2 the next group's eight words are read between the first eight rows of a group
// (vector units, while the integer units multiply) into frame slots 168 .. 231.
// With rp not null, rp then takes the almost reduction of T after a product (np subtracted
// when T carried out or T's top word is above np's; the return value is then meaningless); rp
// may equal a, which is read whole before rp is written.
        .globl  ORV_BN_SYM(bn_mont_mul8_adx_core)
        .hidden ORV_BN_SYM(bn_mont_mul8_adx_core)
        .type   ORV_BN_SYM(bn_mont_mul8_adx_core), @function
        .p2align 5
ORV_BN_SYM(bn_mont_mul8_adx_core):
        .cfi_startproc
        pushq   %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbx, -16
        pushq   %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_offset %rbp, -24
        pushq   %r12
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r12, -32
        pushq   %r13
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r13, -40
        pushq   %r14
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r14, -48
        pushq   %r15
        .cfi_adjust_cfa_offset 8
        .cfi_offset %r15, -56
        movq    56(%rsp), %rax           // masks (seventh argument)
        movq    64(%rsp), %r10           // the AVX2 table read (eighth argument)
        subq    $248, %rsp
        .cfi_adjust_cfa_offset 248
        movq    %r10, 152(%rsp)
        movq    $0, 160(%rsp)            // the carry between groups
        movq    $0, 232(%rsp)            // no words staged yet
        movq    %rcx, 136(%rsp)          // np and n0 for the reduction
        movq    %r8, 144(%rsp)
        movq    %rax, 80(%rsp)
        movq    %rdx, 88(%rsp)           // b, or the table row of b's word 8 g
        movq    %rdi, 96(%rsp)
        movq    %r9, 104(%rsp)
        movq    %rdi, 120(%rsp)
        movq    %rsi, 128(%rsp)
        movq    $0, 72(%rsp)
        movq    %rdi, %r9
        movq    %r9, %rcx
        movq    104(%rsp), %rcx
        call    .Lzero2
        movq    104(%rsp), %rcx
        shrq    $3, %rcx
        movq    %rcx, 112(%rsp)
.Lmul8_group:
        movq    88(%rsp), %rsi
        movq    80(%rsp), %rax
        testq   %rax, %rax               // the kind of operand, not a secret
        jnz     .Lmul8_gather
        .irp    k, 0, 8, 16, 24, 32, 40, 48, 56
        movq    \k(%rsi), %rcx
        movq    %rcx, \k(%rsp)
        .endr
        addq    $64, 88(%rsp)
        jmp     .Lmul8_rows
.Lmul8_gather:
        cmpq    $0, 152(%rsp)            // a capability, not a secret
        jne     .Lmul8_gather_avx2
        .irp    j, 0, 1, 2, 3, 4, 5, 6, 7
        GATHER_SSE2 \j
        .endr
        jmp     .Lmul8_gathered
.Lmul8_gather_avx2:
        cmpq    $0, 232(%rsp)            // the group's words were read during the last group
        je      .Lmul8_gather_masks
        .irp    k, 0, 8, 16, 24, 32, 40, 48, 56
        movq    168+\k(%rsp), %rcx
        movq    %rcx, \k(%rsp)
        .endr
        jmp     .Lmul8_gathered
.Lmul8_gather_masks:
        vmovdqu 0(%rax), %ymm8           // the 32 masks, four to a register
        vmovdqu 32(%rax), %ymm9
        vmovdqu 64(%rax), %ymm10
        vmovdqu 96(%rax), %ymm11
        vmovdqu 128(%rax), %ymm12
        vmovdqu 160(%rax), %ymm13
        vmovdqu 192(%rax), %ymm14
        vmovdqu 224(%rax), %ymm15
        .irp    j, 0, 1, 2, 3, 4, 5, 6, 7
        GATHER_AVX2 \j
        .endr
.Lmul8_gathered:
        addq    $2048, 88(%rsp)
.Lmul8_rows:
        movq    96(%rsp), %rdi
        movq    128(%rsp), %rsi
        xorl    %r15d, %r15d
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %r8d, %r8d
        xorl    %r9d, %r9d
        xorl    %r10d, %r10d
        xorl    %r11d, %r11d
        xorl    %r12d, %r12d
        xorl    %r13d, %r13d
        movq    104(%rsp), %rax
        shrq    $3, %rax
        movq    %rax, 64(%rsp)
        cmpq    $0, 80(%rsp)             // the kind of operand, a capability and the group count:
        je      .Lmul8_first             // no secrets
        cmpq    $0, 152(%rsp)
        je      .Lmul8_first
        cmpq    $1, 112(%rsp)
        je      .Lmul8_first
        movq    $1, 232(%rsp)
        xorl    %eax, %eax               // CF = OF = 0
        RED_BLOCK_G
        decq    64(%rsp)
        jnz     .Lmul8_block
        jmp     .Lmul8_flush
.Lmul8_block:
        leaq    64(%rsi), %rsi
.Lmul8_first:
        xorl    %eax, %eax               // CF = OF = 0
        RED_BLOCK 0
        decq    64(%rsp)
        jnz     .Lmul8_block
.Lmul8_flush:
        WIN_FLUSH 160
        addq    $64, 96(%rsp)
        decq    112(%rsp)
        jnz     .Lmul8_group
        cmpq    $0, 152(%rsp)
        je      .Lmul8_wipe
        vzeroall                         // the masks and the gathered words leave ymm0-15
.Lmul8_wipe:
        pxor    %xmm0, %xmm0             // b's words and the carry leave the frame
        pxor    %xmm1, %xmm1
        pxor    %xmm2, %xmm2
        pxor    %xmm3, %xmm3
        movdqu  %xmm0, 0(%rsp)
        movdqu  %xmm0, 16(%rsp)
        movdqu  %xmm0, 32(%rsp)
        movdqu  %xmm0, 48(%rsp)
        movdqu  %xmm0, 168(%rsp)
        movdqu  %xmm0, 184(%rsp)
        movdqu  %xmm0, 200(%rsp)
        movdqu  %xmm0, 216(%rsp)
        movq    120(%rsp), %rdi
        movq    136(%rsp), %rsi
        movq    144(%rsp), %rdx
        movq    104(%rsp), %rcx
        call    .Lreduce8
        movq    320(%rsp), %rdi          // rp (ninth argument)
        testq   %rdi, %rdi               // where the result goes, not a secret
        jz      .Lmul8_out
        movq    104(%rsp), %rcx
        movq    120(%rsp), %rsi
        leaq    (%rsi,%rcx,8), %rsi      // T's low words
        movq    136(%rsp), %rdx          // np
        negq    %rax                     // all ones when T carried out
        movq    -8(%rdx,%rcx,8), %r8
        cmpq    -8(%rsi,%rcx,8), %r8     // CF: np's top word below T's
        sbbq    %r8, %r8
        orq     %rax, %r8
        call    .Lalmost
.Lmul8_out:
        addq    $248, %rsp
        .cfi_adjust_cfa_offset -248
        popq    %r15
        .cfi_adjust_cfa_offset -8
        popq    %r14
        .cfi_adjust_cfa_offset -8
        popq    %r13
        .cfi_adjust_cfa_offset -8
        popq    %r12
        .cfi_adjust_cfa_offset -8
        popq    %rbp
        .cfi_adjust_cfa_offset -8
        popq    %rbx
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size   ORV_BN_SYM(bn_mont_mul8_adx_core), .-ORV_BN_SYM(bn_mont_mul8_adx_core)

// void bn_mont_final_sub_adx(uint64_t* rp, const uint64_t* t, const uint64_t* np, size_t num,
//                            uint64_t* scratch);
//
// The full conditional subtraction: t holds num words and its carry word t[num]; rp = t - np
// when t >= np, else t. scratch (num words) takes the difference; both candidates are read
// whole and combined under a mask and its complement (no ANDN: the multiplication family asks
// for BMI2 and ADX only). num a nonzero multiple of 4.
        .globl  ORV_BN_SYM(bn_mont_final_sub_adx)
        .hidden ORV_BN_SYM(bn_mont_final_sub_adx)
        .type   ORV_BN_SYM(bn_mont_final_sub_adx), @function
        .p2align 5
ORV_BN_SYM(bn_mont_final_sub_adx):
        .cfi_startproc
        movq    (%rsi,%rcx,8), %r9       // t's carry word
        leaq    (%rdi,%rcx,8), %rdi      // the arrays from their ends, index -num .. 0
        leaq    (%rsi,%rcx,8), %rsi
        leaq    (%rdx,%rcx,8), %rdx
        leaq    (%r8,%rcx,8), %r8
        movq    %rcx, %r11
        negq    %rcx
        clc
.Lfsub_diff:
        movq    0(%rsi,%rcx,8), %rax
        sbbq    0(%rdx,%rcx,8), %rax
        movq    %rax, 0(%r8,%rcx,8)
        movq    8(%rsi,%rcx,8), %rax
        sbbq    8(%rdx,%rcx,8), %rax
        movq    %rax, 8(%r8,%rcx,8)
        movq    16(%rsi,%rcx,8), %rax
        sbbq    16(%rdx,%rcx,8), %rax
        movq    %rax, 16(%r8,%rcx,8)
        movq    24(%rsi,%rcx,8), %rax
        sbbq    24(%rdx,%rcx,8), %rax
        movq    %rax, 24(%r8,%rcx,8)
        leaq    4(%rcx), %rcx
        jrcxz   .Lfsub_mask
        jmp     .Lfsub_diff
.Lfsub_mask:
        sbbq    $0, %r9                  // carry - borrow: all ones keeps t
        movq    %r9, %rdx
        notq    %rdx
        movq    %r11, %rcx
        negq    %rcx
.Lfsub_select:
        movq    0(%rsi,%rcx,8), %rax
        movq    0(%r8,%rcx,8), %r10
        andq    %r9, %rax
        andq    %rdx, %r10
        orq     %r10, %rax
        movq    %rax, 0(%rdi,%rcx,8)
        movq    8(%rsi,%rcx,8), %rax
        movq    8(%r8,%rcx,8), %r10
        andq    %r9, %rax
        andq    %rdx, %r10
        orq     %r10, %rax
        movq    %rax, 8(%rdi,%rcx,8)
        movq    16(%rsi,%rcx,8), %rax
        movq    16(%r8,%rcx,8), %r10
        andq    %r9, %rax
        andq    %rdx, %r10
        orq     %r10, %rax
        movq    %rax, 16(%rdi,%rcx,8)
        movq    24(%rsi,%rcx,8), %rax
        movq    24(%r8,%rcx,8), %r10
        andq    %r9, %rax
        andq    %rdx, %r10
        orq     %r10, %rax
        movq    %rax, 24(%rdi,%rcx,8)
        leaq    4(%rcx), %rcx
        jrcxz   .Lfsub_done
        jmp     .Lfsub_select
.Lfsub_done:
        ret
        .cfi_endproc
        .size   ORV_BN_SYM(bn_mont_final_sub_adx), .-ORV_BN_SYM(bn_mont_final_sub_adx)

// void bn_mont_almost_sub_adx(uint64_t* rp, const uint64_t* t, const uint64_t* np, size_t num,
//                             uint64_t mask);
//
// rp = t + ((2^(64 num) - np) AND mask) mod 2^(64 num), mask all ones or zero, np odd, num a
// nonzero multiple of 8. 2^(64 num) - np is ~np + 1: the 1 enters as the first carry, and the
// masked words of ~np come from two SHLX shifts by 0 or 32 (flag-free, BMI2), so one ADC chain
// runs through the whole number. The cores call it as .Lalmost (it touches rax, rcx, rdx, rsi,
// rdi, r8 and no stack).
        .globl  ORV_BN_SYM(bn_mont_almost_sub_adx)
        .hidden ORV_BN_SYM(bn_mont_almost_sub_adx)
        .type   ORV_BN_SYM(bn_mont_almost_sub_adx), @function
        .p2align 5
ORV_BN_SYM(bn_mont_almost_sub_adx):
        .cfi_startproc
.Lalmost:
        leaq    (%rdi,%rcx,8), %rdi      // the three arrays from their ends, index -num .. 0
        leaq    (%rsi,%rcx,8), %rsi
        leaq    (%rdx,%rcx,8), %rdx
        negq    %rcx
        movq    %r8, %rax
        notq    %r8
        andl    $32, %r8d                // shift: 0 keeps a word, twice 32 clears it
        addq    %rax, %rax               // CF = 1 exactly when the mask is set
.Lalmost_loop:
        .irp    off, 0, 8, 16, 24, 32, 40, 48, 56
        movq    \off(%rdx,%rcx,8), %rax
        notq    %rax
        shlxq   %r8, %rax, %rax
        shlxq   %r8, %rax, %rax
        adcq    \off(%rsi,%rcx,8), %rax
        movq    %rax, \off(%rdi,%rcx,8)
        .endr
        leaq    8(%rcx), %rcx
        jrcxz   .Lalmost_done
        jmp     .Lalmost_loop
.Lalmost_done:
        ret
        .cfi_endproc
        .size   ORV_BN_SYM(bn_mont_almost_sub_adx), .-ORV_BN_SYM(bn_mont_almost_sub_adx)

#endif

#if defined(__ELF__)
        .section .note.GNU-stack, "", @progbits
#endif
