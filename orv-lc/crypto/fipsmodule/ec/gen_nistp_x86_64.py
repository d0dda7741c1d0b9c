#!/usr/bin/env python3
"""Writes nistp-x86_64.S: register-resident field kernels of P-384 and P-521 for x86-64.

- p521_mul_mulx (z, x, y): z = x * y mod 2^521 - 1 for x, y below 2^521, fully reduced. Nine
  operand-scanning rows of MULX products into a ten-register accumulator, ADCX carrying the low
  halves and ADOX the high halves; each row finishes one product word (the low eight go to the
  stack). The 1042-bit product t is split at bit 521 (SHRD by 9), l + h + 1 is formed and bit 521
  of it decides between l + h - p (clear the bit) and l + h (subtract the 1 again).
- p521_sqr_mulx (z, x): z = x^2 mod p, the same split and fold; the 36 cross products once, then
  each column doubled in the ADCX chain while the squares enter in the ADOX chain. Column 17 of
  the square is zero for 521-bit inputs and is not formed.
- p384_mul_mulx (z, x, y): the Montgomery product of P-384 (R = 2^384): six passes, one per word of
  y, each adding x y_i on the ADCX/ADOX chains and then making one Montgomery word step; one
  conditional subtraction of p at the end. The word step uses the form of p and needs no product.
- p384_sqr_mulx (z, x): the Montgomery square of P-384: the twelve-word square as above, six
  Montgomery word steps on its low half, the high half added, one conditional subtraction of p.
- p384_lincomb, p521_lincomb (z, u, k1, w, k2) and their MULX forms (_mulx): k1 u + k2 (p - w)
  mod p for k1, k2 at most 16, the doubling's small multiples, in one pass.
- p384_add, p384_sub, p521_add, p521_sub (z, x, y): the modular sum and difference of reduced
  values with ADC/SBB chains in registers; the corrections are masks and carries, no branch.

Run from this directory:  python3 gen_nistp_x86_64.py
"""

ACC10 = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rbp", "rdi"]


def d32(r):
    """The 32-bit name of a 64-bit register."""
    return r + "d" if r[1].isdigit() else "e" + r[1:]


def prologue(e, name):
    e(".p2align 5")
    e(f".globl ORV_LC_SYMBOL({name})")
    e(f".hidden ORV_LC_SYMBOL({name})")
    e(f".type ORV_LC_SYMBOL({name}), @function")
    e(f"ORV_LC_SYMBOL({name}):")
    e(".cfi_startproc")


def epilogue(e, name):
    e("ret")
    e(".cfi_endproc")
    e(f".size ORV_LC_SYMBOL({name}), .-ORV_LC_SYMBOL({name})")
    e("")


def push_all(e, regs=("rbx", "rbp", "r12", "r13", "r14", "r15")):
    for r in regs:
        e(f"pushq %{r}")
        e(".cfi_adjust_cfa_offset 8")
        e(f".cfi_rel_offset %{r}, 0")


def pop_all(e, regs=("rbx", "rbp", "r12", "r13", "r14", "r15")):
    for r in reversed(regs):
        e(f"popq %{r}")
        e(".cfi_adjust_cfa_offset -8")
        e(f".cfi_restore %{r}")


def p521_settle(e, r, test_bit=True):
    """r holds s = l + h + 1 (test_bit) or a difference whose borrow is in CF: bit 521 clear (or a
    borrow) takes the 1 off again through all nine words; word 8 is then cut to 9 bits."""
    if test_bit:
        e(f"btq $9, %{r[8]}")
        e("cmc")
    for i in range(9):
        e(f"sbbq $0, %{r[i]}")
    e(f"andl $0x1ff, %{d32(r[8])}")


def store9(e, r):
    for i in range(9):
        e(f"movq %{r[i]}, {8 * i}(%rdi)")


def p521_fold(e, t, h, l8):
    """t[0..7] are stack words (operands), h the nine registers holding product words 8..16,
    l8 a free register. Leaves the reduced result in h."""
    e(f"movq %{h[0]}, %{l8}")
    e(f"andl $0x1ff, %{d32(l8)}")
    for i in range(8):
        e(f"shrdq $9, %{h[i + 1]}, %{h[i]}")
    e(f"shrq $9, %{h[8]}")
    # s = l + h + 1
    e("stc")
    for i in range(8):
        e(f"adcq {t[i]}, %{h[i]}")
    e(f"adcq %{l8}, %{h[8]}")
    # bit 521 clear: subtract the 1 again
    p521_settle(e, h)


def gen_p521_mul(e):
    name = "p521_mul_mulx"
    prologue(e, name)
    push_all(e)
    e("pushq %rdi")
    e(".cfi_adjust_cfa_offset 8")
    e("subq $64, %rsp")
    e(".cfi_adjust_cfa_offset 64")
    e("movq %rdx, %rcx")
    a = list(ACC10)
    for r in a:
        e(f"xorl %{d32(r)}, %{d32(r)}")
    for i in range(9):
        e(f"movq {8 * i}(%rcx), %rdx")
        if i > 0:
            # the register freed by the last row is the new (zero) top; XOR clears CF and OF
            e(f"xorl %{d32(a[9])}, %{d32(a[9])}")
        for j in range(9):
            e(f"mulxq {8 * j}(%rsi), %rax, %rbx")
            e(f"adcxq %rax, %{a[j]}")
            e(f"adoxq %rbx, %{a[j + 1]}")
        e(f"adcq $0, %{a[9]}")
        if i < 8:
            e(f"movq %{a[0]}, {8 * i}(%rsp)")
            a = a[1:] + a[:1]
    # a[0..8] hold product words 8..16 (a[9] is zero).
    t = [f"{8 * i}(%rsp)" for i in range(8)]
    p521_fold(e, t, a[:9], "rax")
    e("movq 64(%rsp), %rbx")
    for i in range(9):
        e(f"movq %{a[i]}, {8 * i}(%rbx)")
    e("addq $72, %rsp")
    e(".cfi_adjust_cfa_offset -72")
    pop_all(e)
    epilogue(e, name)


def gen_p521_sqr(e):
    name = "p521_sqr_mulx"
    prologue(e, name)
    push_all(e)
    e("subq $144, %rsp")
    e(".cfi_adjust_cfa_offset 144")
    T = [f"{8 * c}(%rsp)" for c in range(18)]
    # Cross products x_i x_j (i < j): row i adds into columns 2i+1 .. i+9, the last one new;
    # after the row, columns 2i+1 and 2i+2 are complete and go to the stack.
    pool = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rbp", "rcx"]
    col = {}
    for c in range(1, 10):
        col[c] = pool.pop(0)
        e(f"xorl %{d32(col[c])}, %{d32(col[c])}")
    for i in range(8):
        top = i + 9
        if top not in col:
            col[top] = pool.pop(0)
            e(f"xorl %{d32(col[top])}, %{d32(col[top])}")  # also clears CF and OF
        e(f"movq {8 * i}(%rsi), %rdx")
        for j in range(i + 1, 9):
            e(f"mulxq {8 * j}(%rsi), %rax, %rbx")
            e(f"adcxq %rax, %{col[i + j]}")
            e(f"adoxq %rbx, %{col[i + j + 1]}")
        e(f"adcq $0, %{col[top]}")
        for c in (2 * i + 1, 2 * i + 2):
            e(f"movq %{col[c]}, {T[c]}")
            pool.append(col.pop(c))
    assert not col
    # Doubling (ADCX on each column with itself) and the squares x_i^2 into columns 2i, 2i+1
    # (ADOX). Columns 0..7 return to the stack, 8..16 stay in registers for the fold.
    h = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rbp"]
    e("movq $0, " + T[0])
    e("xorl %eax, %eax")
    for i in range(9):
        e(f"movq {8 * i}(%rsi), %rdx")
        e("mulxq %rdx, %rax, %rbx")
        cols = [2 * i, 2 * i + 1] if i < 8 else [16]
        for k, c in enumerate(cols):
            r = h[c - 8] if c >= 8 else ("rcx" if k == 0 else "rdx")
            e(f"movq {T[c]}, %{r}")
            e(f"adcxq %{r}, %{r}")
            e(f"adoxq %{'rax' if k == 0 else 'rbx'}, %{r}")
            if c < 8:
                e(f"movq %{r}, {T[c]}")
    p521_fold(e, T[:8], h, "rax")
    store9(e, h)
    e("addq $144, %rsp")
    e(".cfi_adjust_cfa_offset -144")
    pop_all(e)
    epilogue(e, name)


def p384_word_step(e, a, last=False):
    """One Montgomery word step on the eight-register window a (a[6], a[7] the top words), using
    the form of p: with d = a0 (2^32 + 1) mod 2^64, a + d p = a - d c + d 2^384 where
    c = 2^384 - p = 2^128 + 2^96 - 2^32 + 1, and d c = (d - L) + (L - H) 2^64 + (H + d) 2^128 with
    L = d << 32 (mod 2^64), which is a0 << 32, and H = d >> 32; its low word is a0. So words 1 to
    3 of d c (shifts and carries, no product) are subtracted from a1..a3 and d is added into a6.
    The borrow out of a3 is not run up through a4 and a5: it stays in rdi (0 or 1) and the next
    step takes it off together with its own word 3, which lands on the same word (the window
    moves by one); the last step (last) runs its borrow up at once. a[0] is left as it was; the caller
    clears it as the new top. With a[7] None word 6 is known to be zero and d is just moved there. Uses rax, rbx, rbp and rdx; rdi is the pending borrow."""
    e(f"movq %{a[0]}, %rax")
    e("shlq $32, %rax")  # L = d << 32 = a0 << 32 (mod 2^64)
    e(f"leaq (%rax,%{a[0]}), %rdx")  # d
    e("movq %rdx, %rbx")
    e("shrq $32, %rbx")  # H
    e("cmpq %rax, %rdx")  # borrow of d - L
    e("sbbq %rbx, %rax")  # word 1 = L - H - borrow
    e("movq %rdx, %rbp")
    e("sbbq $0, %rbp")
    e("addq %rbx, %rbp")  # word 2 = d + H - borrow
    e("adcq $0, %rdi")  # word 3 plus the pending borrow (at most 2)
    e(f"subq %rax, %{a[1]}")
    e(f"sbbq %rbp, %{a[2]}")
    e(f"sbbq %rdi, %{a[3]}")
    if last:
        # No later step: the borrow runs up now, and the one into word 6 comes off d (d is zero
        # only when a0 is, and then nothing borrows).
        e(f"sbbq $0, %{a[4]}")
        e(f"sbbq $0, %{a[5]}")
        e("sbbq $0, %rdx")
    else:
        e("setc %dil")  # rdi was below 256: it is now the new pending borrow
    if a[7] is None:
        e(f"movq %rdx, %{a[6]}")  # word 6 was zero
    else:
        e(f"addq %rdx, %{a[6]}")
        e(f"adcq $0, %{a[7]}")


def p384_final(e, a, out):
    """a[0..6] = t < 2p: subtract p unless that borrows, store to (out)."""
    tmp = ["rax", "rbx", "rdx", "rsi", "rcx", "rbp"]
    for j in range(6):
        e(f"movq %{a[j]}, %{tmp[j]}")
    e(f"subq .Lp384_p(%rip), %{tmp[0]}")
    for j in range(1, 6):
        e(f"sbbq .Lp384_p+{8 * j}(%rip), %{tmp[j]}")
    e(f"sbbq $0, %{a[6]}")
    for j in range(6):
        e(f"cmovaeq %{tmp[j]}, %{a[j]}")
    e(f"movq {out}, %rdi")
    for j in range(6):
        e(f"movq %{a[j]}, {8 * j}(%rdi)")


def gen_p384_mul(e):
    """z = x y 2^-384 mod p for x y at most 2^384 p: six passes, one per word of y, each adding
    x y_i into the window with ADCX (low halves) and ADOX (high halves), then one word step."""
    name = "p384_mul_mulx"
    prologue(e, name)
    push_all(e)
    e("pushq %rdi")
    e(".cfi_adjust_cfa_offset 8")
    e("movq %rdx, %rcx")
    a = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]
    e("xorl %edi, %edi")  # no borrow pending
    # The first pass starts from zero: x y_0 goes straight into the window, one carry chain.
    e("movq 0(%rcx), %rdx")
    e(f"mulxq 0(%rsi), %{a[0]}, %{a[1]}")
    for j in range(1, 6):
        e(f"mulxq {8 * j}(%rsi), %rax, %{a[j + 1]}")
        e(f"{'addq' if j == 1 else 'adcq'} %rax, %{a[j]}")
    e(f"adcq $0, %{a[6]}")
    e(f"xorl %{d32(a[7])}, %{d32(a[7])}")
    for i in range(6):
        if i > 0:
            e(f"xorl %{d32(a[7])}, %{d32(a[7])}")
            e(f"movq {8 * i}(%rcx), %rdx")
        for j in range(6 if i > 0 else 0):
            e(f"mulxq {8 * j}(%rsi), %rax, %rbx")
            e(f"adcxq %rax, %{a[j]}")
            e(f"adoxq %rbx, %{a[j + 1]}")
        if i > 0:
            e(f"adcxq .Lzero(%rip), %{a[6]}")
            e(f"adoxq .Lzero(%rip), %{a[7]}")
            e(f"adcxq .Lzero(%rip), %{a[7]}")
        p384_word_step(e, a, last=i == 5)
        a = a[1:] + a[:1]
    p384_final(e, a, "0(%rsp)")
    e("addq $8, %rsp")
    e(".cfi_adjust_cfa_offset -8")
    pop_all(e)
    epilogue(e, name)


def gen_p384_sqr(e):
    """z = x^2 * 2^-384 mod p for x^2 at most 2^384 p: the twelve-word square (the 15 cross
    products once, doubled in the ADCX chain while the six squares enter in the ADOX chain), six
    Montgomery word steps on the low half (m = a0 * (2^32 + 1) mod 2^64), the high half added,
    and one conditional subtraction of p by CMOV."""
    name = "p384_sqr_mulx"
    prologue(e, name)
    push_all(e)
    e("pushq %rdi")
    e(".cfi_adjust_cfa_offset 8")
    e("subq $96, %rsp")
    e(".cfi_adjust_cfa_offset 96")
    T = [f"{8 * c}(%rsp)" for c in range(12)]
    pool = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rcx", "rbp", "rdi"]
    col = {}
    for c in range(1, 7):
        col[c] = pool.pop(0)
    for i in range(5):
        top = i + 6
        if top not in col:
            col[top] = pool.pop(0)
            e(f"xorl %{d32(col[top])}, %{d32(col[top])}")
        e(f"movq {8 * i}(%rsi), %rdx")
        if i == 0:
            # The first row starts from zero: its products go straight in, one carry chain.
            e(f"mulxq 8(%rsi), %{col[1]}, %{col[2]}")
            for j in range(2, 6):
                e(f"mulxq {8 * j}(%rsi), %rax, %{col[j + 1]}")
                e(f"{'addq' if j == 2 else 'adcq'} %rax, %{col[j]}")
        else:
            for j in range(i + 1, 6):
                e(f"mulxq {8 * j}(%rsi), %rax, %rbx")
                e(f"adcxq %rax, %{col[i + j]}")
                e(f"adoxq %rbx, %{col[i + j + 1]}")
        e(f"adcq $0, %{col[top]}")
        for c in (2 * i + 1, 2 * i + 2):
            if c in col and c >= 6:
                e(f"movq %{col[c]}, {T[c]}")
                pool.append(col.pop(c))
    # Columns 1 to 5 stay in their registers; two free ones take column 0 and word 6.
    assert sorted(col) == [1, 2, 3, 4, 5], col
    free = [r for r in pool if r not in ("rbp", "rdi", "rcx")]
    a = [free[0]] + [col[c] for c in range(1, 6)] + [free[1]]
    assert not set(a) & {"rax", "rbx", "rbp", "rdx", "rdi", "rcx", "rsi"}, a
    # Column 0 has no cross product (it is the low half of x0^2) and column 11 none either.
    e("xorl %eax, %eax")
    for i in range(6):
        e(f"movq {8 * i}(%rsi), %rdx")
        e("mulxq %rdx, %rax, %rbx")
        for k, c in enumerate((2 * i, 2 * i + 1)):
            r = a[c] if c < 6 else "rcx"
            if c == 0:
                e(f"movq %rax, %{r}")
                continue
            if c == 11:
                e(f"movl $0, %{d32(r)}")  # leaves the flags
            elif c >= 6:
                e(f"movq {T[c]}, %{r}")
            e(f"adcxq %{r}, %{r}")
            e(f"adoxq %{'rax' if k == 0 else 'rbx'}, %{r}")
            if c >= 6:
                e(f"movq %{r}, {T[c]}")
    # Word 6 of the window is zero at every step (the borrows wait at word 3), so d becomes it.
    e("xorl %edi, %edi")  # no borrow pending
    for i in range(6):
        p384_word_step(e, a + [None], last=i == 5)
        a = a[1:] + a[:1]
    e(f"xorl %{d32(a[6])}, %{d32(a[6])}")  # the word left behind by the last step
    # a[0..6] = the reduced low half; add the high half, then subtract p unless that borrows.
    e(f"addq {T[6]}, %{a[0]}")
    for k in range(1, 6):
        e(f"adcq {T[6 + k]}, %{a[k]}")
    e(f"adcq $0, %{a[6]}")
    p384_final(e, a, "96(%rsp)")
    e("addq $104, %rsp")
    e(".cfi_adjust_cfa_offset -104")
    pop_all(e)
    epilogue(e, name)


def gen_p384_lincomb(e, mulx):
    """z = k1 u + k2 (p - w) mod p for reduced u, w and small k1, k2 (at most 16): the doubling's
    small-multiple combinations. The seven-word sum v (below 2^389) is reduced in one pass: with h
    its top word and l the low six, l + (h + 1) c (c = 2^384 - p) carries past bit 384 exactly when
    v - (h + 1) p >= 0, and then its low six words are the result; otherwise c is taken off again
    (v - h p). The plain form forms the multiples with MUL, the MULX form with MULX rows on the
    ADCX and ADOX chains; the reduction is the same."""
    name = "p384_lincomb_mulx" if mulx else "p384_lincomb"
    # The MULX form keeps k2 in r8 until its row and then takes r8 for the high halves.
    saved = ("r12", "r13", "r14", "r15") if mulx else ("rbx", "rbp", "r12", "r13", "r14", "r15")
    prologue(e, name)
    push_all(e, saved)
    e("subq $48, %rsp")
    e(".cfi_adjust_cfa_offset 48")
    t = ["r9", "r10", "r11", "r12", "r13", "r14", "r15"]
    if not mulx:
        e("movq %rdx, %rbx")  # k1
        e("movq %r8, %rbp")  # k2
    # p - w onto the stack
    for i in range(6):
        e(f"movq .Lp384_p+{8 * i}(%rip), %rax")
        e(f"{'sub' if i == 0 else 'sbb'}q {8 * i}(%rcx), %rax")
        e(f"movq %rax, {8 * i}(%rsp)")
    if mulx:
        # k1 u (k1 in rdx), then + k2 (p - w)
        e("xorl %eax, %eax")
        e(f"mulxq 0(%rsi), %{t[0]}, %{t[1]}")
        for i in range(1, 6):
            e(f"mulxq {8 * i}(%rsi), %rax, %{t[i + 1]}")
            e(f"adcxq %rax, %{t[i]}")
        e(f"adcq $0, %{t[6]}")
        e("movq %r8, %rdx")
        e("xorl %eax, %eax")
        for i in range(6):
            e(f"mulxq {8 * i}(%rsp), %rax, %r8")
            e(f"adcxq %rax, %{t[i]}")
            e(f"adoxq %r8, %{t[i + 1]}")
        e(f"adcq $0, %{t[6]}")
    # k1 u
    for i in range(6 if not mulx else 0):
        e(f"movq {8 * i}(%rsi), %rax")
        e("mulq %rbx")
        if i == 0:
            e(f"movq %rax, %{t[0]}")
        else:
            e(f"addq %rax, %{t[i]}")
            e("adcq $0, %rdx")
        e(f"movq %rdx, %{t[i + 1]}")
    # + k2 (p - w)
    if not mulx:
        e("xorl %r8d, %r8d")
        for i in range(6):
            e(f"movq {8 * i}(%rsp), %rax")
            e("mulq %rbp")
            e("addq %r8, %rax")
            e("adcq $0, %rdx")
            e(f"addq %rax, %{t[i]}")
            e("adcq $0, %rdx")
            e("movq %rdx, %r8")
        e(f"addq %r8, %{t[6]}")
    # q = h + 1 (1 to 32); l + q c with q c = (q - (q << 32)) + ((q << 32) - 1) 2^64 + q 2^128
    # (for 1 <= q < 2^32 no word carries: q 2^96 - q 2^32 + q, the borrow of word 0 taken off
    # word 1).
    e(f"leaq 1(%{t[6]}), %rcx")
    e("movq %rcx, %rdx")
    e("shlq $32, %rdx")  # q << 32
    e("movq %rcx, %rax")
    e("subq %rdx, %rax")  # word 0
    e("leaq -1(%rdx), %rdx")  # word 1
    e(f"addq %rax, %{t[0]}")
    e(f"adcq %rdx, %{t[1]}")
    e(f"adcq %rcx, %{t[2]}")
    e(f"adcq $0, %{t[3]}")
    e(f"adcq $0, %{t[4]}")
    e(f"adcq $0, %{t[5]}")
    # no carry: take c off again (mask all ones)
    e("sbbq %rax, %rax")
    e("notq %rax")
    e("movq %rax, %rdx")
    e("shrq $32, %rdx")  # c1 & mask
    e("movq .Lp384_c+0(%rip), %rcx")
    e("andq %rax, %rcx")  # c0 & mask
    e("andl $1, %eax")  # c2 & mask
    e(f"subq %rcx, %{t[0]}")
    e(f"sbbq %rdx, %{t[1]}")
    e(f"sbbq %rax, %{t[2]}")
    for k in (3, 4, 5):
        e(f"sbbq $0, %{t[k]}")
    for k in range(6):
        e(f"movq %{t[k]}, {8 * k}(%rdi)")
    e("addq $48, %rsp")
    e(".cfi_adjust_cfa_offset -48")
    pop_all(e, saved)
    epilogue(e, name)


def gen_p384_add_sub(e):
    """z = x + y mod p and z = x - y mod p for reduced x, y. The sum goes below p by subtracting p
    with the carry word; a borrow turns into an all-ones mask, under which p is added back. The
    masked words of p come from the mask by shifts and LEA: p = (2^32 - 1, 2^64 - 2^32,
    2^64 - 2, 2^64 - 1, 2^64 - 1, 2^64 - 1)."""
    s = ["r8", "r9", "r10", "r11", "rcx", "rsi"]

    def add_back(mask):
        e(f"movq %{mask}, %rdx")
        e("shrq $32, %rdx")
        e(f"movq %{mask}, %rbx")
        e("shlq $32, %rbx")
        e(f"leaq (%{mask},%{mask}), %rbp")
        e(f"addq %rdx, %{s[0]}")
        e(f"adcq %rbx, %{s[1]}")
        e(f"adcq %rbp, %{s[2]}")
        for k in range(3, 6):
            e(f"adcq %{mask}, %{s[k]}")
        for k in range(6):
            e(f"movq %{s[k]}, {8 * k}(%rdi)")

    for name, op in (("p384_add", "add"), ("p384_sub", "sub")):
        prologue(e, name)
        e("pushq %rbx")
        e(".cfi_adjust_cfa_offset 8")
        e(".cfi_rel_offset %rbx, 0")
        e("pushq %rbp")
        e(".cfi_adjust_cfa_offset 8")
        e(".cfi_rel_offset %rbp, 0")
        e("xorl %eax, %eax")
        for k in range(6):
            e(f"movq {8 * k}(%rsi), %{s[k]}")
            first = op if k == 0 else ("adc" if op == "add" else "sbb")
            e(f"{first}q {8 * k}(%rdx), %{s[k]}")
        if op == "add":
            e("adcq $0, %rax")
            e("subq .Lp384_p+0(%rip), %" + s[0])
            for k in range(1, 6):
                e(f"sbbq .Lp384_p+{8 * k}(%rip), %{s[k]}")
            e("sbbq $0, %rax")
        else:
            e("sbbq %rax, %rax")
        add_back("rax")
        e("popq %rbp")
        e(".cfi_adjust_cfa_offset -8")
        e(".cfi_restore %rbp")
        e("popq %rbx")
        e(".cfi_adjust_cfa_offset -8")
        e(".cfi_restore %rbx")
        epilogue(e, name)


def gen_p521_lincomb(e):
    """z = k1 u + k2 (p - w) mod p for reduced u, w and k1, k2 at most 16 (p = 2^521 - 1): p - w is
    the 521-bit complement of w; the nine-word sum (below 2^526) folds at bit 521 as in the
    product. This is the plain form (MUL); p521_lincomb_mulx is the MULX form."""
    name = "p521_lincomb"
    prologue(e, name)
    push_all(e)
    e("subq $64, %rsp")
    e(".cfi_adjust_cfa_offset 64")
    e("movq %rdx, %rbx")  # k1
    e("movq %r8, %rbp")  # k2
    e("xorl %r8d, %r8d")  # carry word
    for i in range(9):
        e(f"movq {8 * i}(%rsi), %rax")
        e("mulq %rbx")
        e("movq %rax, %r9")
        e("movq %rdx, %r10")
        e(f"movq {8 * i}(%rcx), %rax")
        if i < 8:
            e("notq %rax")
        else:
            e("xorq $0x1ff, %rax")
        e("mulq %rbp")
        e("addq %rax, %r9")
        e("adcq %rdx, %r10")
        e("addq %r8, %r9")
        e("adcq $0, %r10")
        e("movq %r10, %r8")
        if i < 8:
            e(f"movq %r9, {8 * i}(%rsp)")
    # r9 = word 8 of the sum (below 2^14); fold: s = l + h + 1, bit 521 decides.
    s = ["r10", "r11", "r12", "r13", "r14", "r15", "rax", "rcx", "rdx"]
    e("movq %r9, %rbx")
    e("shrq $9, %rbx")  # h
    e("andl $0x1ff, %r9d")  # l8
    e("stc")
    e(f"movq 0(%rsp), %{s[0]}")
    e(f"adcq %rbx, %{s[0]}")
    for i in range(1, 8):
        e(f"movq {8 * i}(%rsp), %{s[i]}")
        e(f"adcq $0, %{s[i]}")
    e(f"movq %r9, %{s[8]}")
    e(f"adcq $0, %{s[8]}")
    p521_settle(e, s)
    store9(e, s)
    e("addq $64, %rsp")
    e(".cfi_adjust_cfa_offset -64")
    pop_all(e)
    epilogue(e, name)


def gen_p521_lincomb_mulx(e):
    """The MULX form of p521_lincomb: the two rows k1 u and k2 (p - w) by MULX on the ADCX and ADOX
    chains into nine registers, then the same fold."""
    name = "p521_lincomb_mulx"
    prologue(e, name)
    push_all(e)
    e("pushq %r8")  # k2
    e(".cfi_adjust_cfa_offset 8")
    t = ["r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rbp"]
    e("xorl %eax, %eax")
    e(f"mulxq 0(%rsi), %{t[0]}, %{t[1]}")
    for i in range(1, 9):
        if i < 8:
            e(f"mulxq {8 * i}(%rsi), %rax, %{t[i + 1]}")
        else:
            e("mulxq 64(%rsi), %rax, %rbx")  # the high half is zero: u8 k1 < 2^13
        e(f"adcxq %rax, %{t[i]}")
    e("movq 0(%rsp), %rdx")
    e("xorl %eax, %eax")
    for i in range(9):
        # The complement without touching the flags: NOT, and for the top word NOT plus 2^9 (LEA).
        e(f"movq {8 * i}(%rcx), %rsi")
        e("notq %rsi")
        if i == 8:
            e("leaq 0x200(%rsi), %rsi")
        e("mulxq %rsi, %rax, %rbx")
        e(f"adcxq %rax, %{t[i]}")
        if i < 8:
            e(f"adoxq %rbx, %{t[i + 1]}")
    # t[8] (below 2^14) holds bits 512 and up; fold: s = l + h + 1, bit 521 decides.
    e(f"movq %{t[8]}, %rax")
    e("shrq $9, %rax")  # h
    e(f"andl $0x1ff, %{d32(t[8])}")
    e("stc")
    e(f"adcq %rax, %{t[0]}")
    for i in range(1, 9):
        e(f"adcq $0, %{t[i]}")
    p521_settle(e, t)
    store9(e, t)
    e("addq $8, %rsp")
    e(".cfi_adjust_cfa_offset -8")
    pop_all(e)
    epilogue(e, name)


def gen_p521_add_sub(e):
    """z = x + y mod p and z = x - y mod p for reduced x, y (p = 2^521 - 1). The sum is formed as
    x + y + 1; bit 521 set means x + y >= p and the result is the sum less 2^521, otherwise the 1
    is taken off again. The difference takes its borrow off once more (adding 2^576 - 1 turns into
    adding p once the top word is cut to 9 bits)."""
    s = ["r8", "r9", "r10", "r11", "rax", "rcx", "rbx", "rbp", "rsi"]
    for name, op in (("p521_add", "add"), ("p521_sub", "sub")):
        prologue(e, name)
        e("pushq %rbx")
        e(".cfi_adjust_cfa_offset 8")
        e(".cfi_rel_offset %rbx, 0")
        e("pushq %rbp")
        e(".cfi_adjust_cfa_offset 8")
        e(".cfi_rel_offset %rbp, 0")
        if op == "add":
            e("stc")
        for k in range(9):
            e(f"movq {8 * k}(%rsi), %{s[k]}")
            if op == "add":
                e(f"adcq {8 * k}(%rdx), %{s[k]}")
            else:
                e(f"{'sub' if k == 0 else 'sbb'}q {8 * k}(%rdx), %{s[k]}")
        p521_settle(e, s, test_bit=op == "add")
        store9(e, s)
        e("popq %rbp")
        e(".cfi_adjust_cfa_offset -8")
        e(".cfi_restore %rbp")
        e("popq %rbx")
        e(".cfi_adjust_cfa_offset -8")
        e(".cfi_restore %rbx")
        epilogue(e, name)


def main():
    out = []
    e = out.append
    gen_p521_mul(e)
    gen_p521_sqr(e)
    gen_p384_mul(e)
    gen_p384_sqr(e)
    gen_p384_add_sub(e)
    gen_p384_lincomb(e, False)
    gen_p384_lincomb(e, True)
    gen_p521_add_sub(e)
    gen_p521_lincomb(e)
    gen_p521_lincomb_mulx(e)
    body = "\n".join(("" if l.endswith(":") or l.startswith(".") or l == "" else "\t") + l
                     for l in out)
    text = f"""// Generated by gen_nistp_x86_64.py; do not edit.
#include "orv_lc/base.h"

.section .rodata
.p2align 3
.Lp384_p:
.quad 0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe
.quad 0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff
.Lp384_c:
.quad 0xffffffff00000001, 0x00000000ffffffff
.Lzero:
.quad 0

.text
{body}
.section .note.GNU-stack,"",@progbits
"""
    open("nistp-x86_64.S", "w").write(text)


if __name__ == "__main__":
    main()
