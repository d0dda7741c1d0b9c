// MULX/ADX cores of the Montgomery kernels (x86-64, System V). Each row of a product runs two
// independent carry chains: ADCX folds the high half of the previous word into the low half of
// the current one, ADOX adds that sum into the accumulator. Loop control uses LEA and JRCXZ,
// which leave CF and OF alone, so a row never breaks its chains.
//
// The cores leave the final subtraction to their callers. Loop counts, branches and addresses
// depend on the word count only; the table read of the gathered product touches every entry of
// a row and picks its word with masks.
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
//                               size_t num);
//
// The Montgomery square: t (2 num words of scratch) first takes the whole square a^2
// (num >= 2 and even), which is then reduced as in bn_mont_reduce_adx_core: t[num, 2 num) holds
// T's low words and the carry out of them is returned. Each cross product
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
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        movq    %rdx, %r14               // np
        movq    %rcx, %r15               // n0
        movq    %r8, %rbx                // num
        movq    %rdi, %r9
        movq    %r8, %rcx
        call    .Lzero2
        leaq    -1(%rbx), %rbp           // rows left: num - 1, of lengths num - 1 down to 1
        leaq    8(%rdi), %r8             // where row i starts: t + 2 i + 1
        movq    %rsi, %rdx               // &a[i]
.Lsqr_cross:
        movq    %rdx, %r10
        movq    (%r10), %rdx             // multiplier a[i]
        leaq    8(%r10), %r10            // a + i + 1
        movq    %r8, %r9
        movq    %rbp, %rcx
        pushq   %r10
        .cfi_adjust_cfa_offset 8
        call    .Lrow
        movq    %rax, (%r9)              // row end t + i + num: the carry word, fresh
        popq    %rdx
        .cfi_adjust_cfa_offset -8
        leaq    16(%r8), %r8
        decq    %rbp
        jnz     .Lsqr_cross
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
        popq    %rdi
        .cfi_adjust_cfa_offset -8
        movq    %r14, %rsi
        movq    %r15, %rbp
        movq    %rbx, %r14
        call    .Lreduce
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

// uint64_t bn_mont_reduce_adx_core(uint64_t* t, const uint64_t* np, uint64_t n0, size_t num);
//
// Montgomery reduction of the 2 num-word value in t: on return t[num, 2 num) holds the low
// words of T = (t + M np) / 2^(64 num) and the carry out of them is returned; t[0, num) is zero.
        .globl  ORV_BN_SYM(bn_mont_reduce_adx_core)
        .hidden ORV_BN_SYM(bn_mont_reduce_adx_core)
        .type   ORV_BN_SYM(bn_mont_reduce_adx_core), @function
        .p2align 5
ORV_BN_SYM(bn_mont_reduce_adx_core):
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
        movq    %rcx, %rbx               // num
        movq    %rcx, %r14               // rows left
        movq    %rdx, %rbp               // n0
        call    .Lreduce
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
        .size   ORV_BN_SYM(bn_mont_reduce_adx_core), .-ORV_BN_SYM(bn_mont_reduce_adx_core)

// Internal reduction: rdi = t (2 rbx words), rsi = np, rbp = n0, rbx = num, r14 = num. Returns
// the carry in rax. Clobbers rax, rcx, rdx, rdi, r8 to r14 and the flags.
        .p2align 4
.Lreduce:
        xorl    %r8d, %r8d               // carry into the next top word
.Lred_outer:
        movq    (%rdi), %rdx
        imulq   %rbp, %rdx
        movq    %rdi, %r9
        movq    %rsi, %r10
        movq    %rbx, %rcx
        call    .Lrow
        xorl    %ecx, %ecx
        addq    %r8, %rax
        adcq    $0, %rcx
        addq    (%rdi,%rbx,8), %rax
        adcq    $0, %rcx
        movq    %rax, (%rdi,%rbx,8)
        movq    %rcx, %r8
        leaq    8(%rdi), %rdi
        decq    %r14
        jnz     .Lred_outer
        movq    %r8, %rax
        ret

// void bn_mont_almost_sub_adx(uint64_t* rp, const uint64_t* t, const uint64_t* np, size_t num,
//                             uint64_t mask);
//
// rp = t + ((2^(64 num) - np) AND mask) mod 2^(64 num), mask all ones or zero, np odd, num >= 1.
// The masked words come from two SHLX shifts by 0 or 32 (flag-free, BMI2), so one ADC chain runs
// through the whole number.
        .globl  ORV_BN_SYM(bn_mont_almost_sub_adx)
        .hidden ORV_BN_SYM(bn_mont_almost_sub_adx)
        .type   ORV_BN_SYM(bn_mont_almost_sub_adx), @function
        .p2align 5
ORV_BN_SYM(bn_mont_almost_sub_adx):
        .cfi_startproc
        notq    %r8
        andl    $32, %r8d                // shift: 0 keeps the word, twice 32 clears it
        movq    (%rdx), %rax
        negq    %rax                     // word 0 of 2^(64 num) - np
        shlxq   %r8, %rax, %rax
        shlxq   %r8, %rax, %rax
        addq    (%rsi), %rax
        movq    %rax, (%rdi)
        leaq    -1(%rcx), %rcx
        jrcxz   .Lalmost_done
.Lalmost_loop:
        leaq    8(%rdx), %rdx
        leaq    8(%rsi), %rsi
        leaq    8(%rdi), %rdi
        movq    (%rdx), %rax
        notq    %rax                     // the other words are ~np
        shlxq   %r8, %rax, %rax
        shlxq   %r8, %rax, %rax
        adcq    (%rsi), %rax
        movq    %rax, (%rdi)
        leaq    -1(%rcx), %rcx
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
