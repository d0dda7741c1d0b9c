#!/usr/bin/env python3
"""Writes bn_vectors.txt: reference results computed with Python integers.

Records are blocks of `key = value` lines separated by blank lines, each under a `[section]`
header. Numbers are hexadecimal with an optional leading '-'. Run from anywhere:

    python3 gen_vectors.py > bn_vectors.txt
"""
import math
import random

rng = random.Random(20261216)


def h(x):
    return ("-" if x < 0 else "") + format(abs(x), "x")


def rand_words(words, top_nonzero=True):
    if words == 0:
        return 0
    x = rng.getrandbits(64 * words)
    if top_nonzero:
        x |= 1 << (64 * words - 1 - rng.randrange(8))
    return x


def rand_bits(bits):
    if bits == 0:
        return 0
    return rng.getrandbits(bits) | (1 << (bits - 1))


def rand_odd_words(words):
    return rand_words(words) | 1


def record(out, **kv):
    for k, v in kv.items():
        out.append(f"{k} = {v}")
    out.append("")


def jacobi(a, n):
    assert n > 0 and n % 2 == 1
    a %= n
    result = 1
    while a != 0:
        while a % 2 == 0:
            a //= 2
            if n % 8 in (3, 5):
                result = -result
        a, n = n, a
        if a % 4 == 3 and n % 4 == 3:
            result = -result
        a %= n
    return result if n == 1 else 0


def der_integer(x):
    body = x.to_bytes(x.bit_length() // 8 + 1, "big")  # minimal, with a 0x00 when the top bit is set
    n = len(body)
    length = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([2]) + length + body


def trunc_divmod(n, d):
    q = abs(n) // abs(d)
    if (n < 0) != (d < 0):
        q = -q
    return q, n - q * d


def main():
    out = []

    # Products: every Karatsuba branch (equal halves, a short high half, part-recursive with
    # both parities), the 8x8 column routine, and widths up to 70 words.
    out.append("[mul]")
    pairs = [(0, 5), (1, 1), (2, 3), (3, 7), (4, 4), (7, 9), (8, 8), (9, 8), (15, 16), (16, 16),
             (17, 16), (16, 17), (24, 24), (31, 32), (32, 31), (32, 32), (33, 32), (32, 33),
             (40, 41), (48, 48), (63, 64), (64, 63), (64, 64), (65, 64), (70, 70), (70, 69),
             (1, 70), (70, 1), (5, 40)]
    for wa, wb in pairs:
        a, b = rand_words(wa), rand_words(wb)
        if rng.random() < 0.3:
            a = -a
        record(out, a=h(a), b=h(b), p=h(a * b))

    out.append("[sqr]")
    for w in [1, 4, 8, 9, 15, 16, 17, 24, 32, 33, 64, 70]:
        a = rand_words(w)
        record(out, a=h(a), s=h(a * a))

    # Division: divisors whose bit length is a multiple of 64 (the normalisation shift is a whole
    # word), all-ones words, numerators shorter than the divisor, and signs.
    out.append("[div]")
    divisors = [1, 3, 2**64 - 1, 2**64, 2**64 + 1, 2**128 - 1, 2**128 + 2**64 + 1, 2**192 - 2**64]
    divisors += [rand_words(w) for w in (1, 2, 3, 5, 8, 17, 33)]
    divisors += [rand_bits(64 * w) for w in (1, 2, 4, 9, 16)]
    divisors += [rand_bits(64 * w - 1) for w in (2, 7)]
    for d in divisors:
        dw = (d.bit_length() + 63) // 64
        for nw in (0, max(dw - 1, 0), dw, dw + 1, dw + 3, 2 * dw + 5, 70):
            n = rand_words(nw)
            for sn, sd in ((1, 1), (-1, 1), (1, -1), (-1, -1)) if nw in (dw, dw + 1) else ((1, 1),):
                q, r = trunc_divmod(sn * n, sd * d)
                record(out, n=h(sn * n), d=h(sd * d), q=h(q), r=h(r))
    # Words of the numerator equal to the divisor's top word take the q = 2^64 - 1 branch.
    for dw in (1, 2, 3, 6):
        d = rand_bits(64 * dw)
        top = d >> (64 * (dw - 1))
        n = (top << (64 * (dw + 1))) + rand_words(dw)
        q, r = trunc_divmod(n, d)
        record(out, n=h(n), d=h(d), q=h(q), r=h(r))

    # Exponentiation: every sliding-window threshold, the power and gather kernels of the fixed
    # window (widths multiple of 8 and not), the stack/heap power-buffer boundary (19/20 words).
    out.append("[modexp]")
    for mw in (1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 19, 20, 24, 32, 33, 48, 64):
        m = rand_odd_words(mw)
        for bits in (1, 2, 5, 23, 24, 79, 80, 239, 240, 671, 672, 64 * mw):
            a = rng.randrange(m)
            p = rand_bits(bits)
            record(out, a=h(a), p=h(p), m=h(m), r=h(pow(a, p, m)))
    for mw in (1, 8, 16):
        m = rand_odd_words(mw)
        record(out, a=h(0), p=h(rand_bits(100)), m=h(m), r=h(0))
        record(out, a=h(1), p=h(rand_bits(100)), m=h(m), r=h(1))
        p = rand_bits(100)
        record(out, a=h(m - 1), p=h(p), m=h(m), r=h(pow(m - 1, p, m)))
    for bits in (1, 64, 65):
        record(out, a=h(0), p=h(rand_bits(bits)), m=h(1), r=h(0))

    out.append("[gcd]")
    for wa, wb in ((1, 1), (2, 1), (3, 3), (8, 5), (16, 16), (33, 32)):
        g = rand_words(rng.randrange(1, 3)) << rng.randrange(0, 80)
        a, b = rand_words(wa) * g, rand_words(wb) * g
        record(out, a=h(a), b=h(b), g=h(math.gcd(a, b)))
    for a, b in ((0, 5), (5, 0), (0, 0), (12, 18), (2**200, 2**130 * 3), (1, 2**64 + 1)):
        record(out, a=h(a), b=h(b), g=h(math.gcd(a, b)))

    out.append("[inverse]")
    for nw in (1, 2, 3, 4, 8, 16, 17, 32):
        for odd in (True, False):
            while True:
                n = rand_words(nw)
                n = n | 1 if odd else n & ~1
                a = rng.randrange(1, n)
                if math.gcd(a, n) == 1:
                    break
            record(out, a=h(a), n=h(n), r=h(pow(a, -1, n)))
            b = (a * 2 if not odd else a * 3) % n
            if math.gcd(b, n) != 1:
                record(out, a=h(b), n=h(n), r="none")

    out.append("[jacobi]")
    for bw in (1, 2, 4, 8):
        for _ in range(6):
            b = rand_odd_words(bw)
            a = rng.randrange(-b, 3 * b)
            record(out, a=h(a), b=h(b), j=str(jacobi(a, b)))
    for a, b in ((0, 1), (1, 1), (0, 3), (2, 7), (3, 7), (7, 7), (-1, 7), (2, 9), (6, 15)):
        record(out, a=h(a), b=h(b), j=str(jacobi(a, b)))

    # Text and DER conversions.
    out.append("[text]")
    for x in [0, 1, 9, 10, 2**63, 2**64 - 1, 2**64, 10**19 - 1, 10**19, 10**19 + 1, 10**38,
              rand_bits(100), -rand_bits(130), rand_bits(1000), -rand_bits(64 * 17)]:
        record(out, v=h(x), dec=("-" if x < 0 else "") + str(abs(x)))

    out.append("[der]")
    for x in [0, 1, 0x7f, 0x80, 0xff, 0x100, 2**63, 2**64 - 1, 2**64, rand_bits(255), rand_bits(256),
              rand_bits(1024)]:
        record(out, v=h(x), der=der_integer(x).hex())

    # Pairs of exponentiations at the sizes of RSA-CRT halves, each a separate draw so the
    # sections above stay as they were.
    prng = random.Random(20261217)
    out.append("[modexp_pair]")
    for bits in (1024, 1536, 2048):
        def modulus():
            return prng.getrandbits(bits) | (1 << (bits - 1)) | 1
        for kind in ("random", "random", "zero-exp", "ones-exp", "edge-base"):
            m1, m2 = modulus(), modulus()
            a1, a2 = prng.randrange(m1), prng.randrange(m2)
            p1, p2 = prng.getrandbits(bits), prng.getrandbits(bits)
            if kind == "zero-exp":
                p1 = 0
            elif kind == "ones-exp":
                p1, p2 = 2**bits - 1, 2**bits - 1
            elif kind == "edge-base":
                a1, a2 = m1 - 1, 0
            record(out, bits=str(bits), m1=h(m1), a1=h(a1), p1=h(p1), r1=h(pow(a1, p1, m1)),
                   m2=h(m2), a2=h(a2), p2=h(p2), r2=h(pow(a2, p2, m2)))

    print("\n".join(out))


if __name__ == "__main__":
    main()
