#!/usr/bin/env python3
"""Writes bn_sqrt_vectors.txt: modular square roots and inverses computed with Python integers.

Same record format as bn_vectors.txt ([section], `key = value` lines, hexadecimal numbers).
  [sqrt]  p (a prime), a, r1 and r2 (its two roots), or `none = 1` when a is not a square.
  [blinv] n (a product of two primes), a (below n), inv (a^-1 mod n), or `none = 1` when there is no inverse.
Run from anywhere:

    python3 gen_sqrt_vectors.py > bn_sqrt_vectors.txt
"""
import random

rng = random.Random(20261217)


def h(x):
    return format(x, "x")


def is_prime(n):
    if n < 2:
        return False
    for q in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % q == 0:
            return n == q
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(40):
        b = rng.randrange(2, n - 1)
        x = pow(b, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def prime_with(bits, residue, modulus):
    """A prime of `bits` bits congruent to residue modulo modulus."""
    while True:
        p = rng.getrandbits(bits) | (1 << (bits - 1))
        p = p - p % modulus + residue
        if p.bit_length() == bits and is_prime(p):
            return p


def prime_with_two_power(bits, e):
    """A prime p with p - 1 divisible by exactly 2^e."""
    while True:
        k = rng.getrandbits(bits - e) | (1 << (bits - e - 1)) | 1
        p = k * (1 << e) + 1
        if is_prime(p):
            return p


def legendre(a, p):
    return pow(a, (p - 1) // 2, p)


out = ["[sqrt]"]
primes = []
for bits in (8, 64, 130, 256, 521):
    primes.append(prime_with(bits, 3, 4))  # e = 1
    primes.append(prime_with(bits, 5, 8))  # e = 2
for bits, e in ((16, 3), (64, 5), (256, 12), (384, 40), (521, 64)):
    primes.append(prime_with_two_power(bits, e))
primes.append(2**255 - 19)  # 5 mod 8
primes.append(2**224 - 2**96 + 1)  # e = 96
for p in primes:
    for _ in range(3):
        x = rng.randrange(1, p)
        a = x * x % p
        if rng.random() < 0.3:
            a += p * rng.randrange(1, 4)  # unreduced input
        out += [f"p = {h(p)}", f"a = {h(a)}", f"r1 = {h(x)}", f"r2 = {h(p - x)}", ""]
    while True:
        a = rng.randrange(2, p)
        if legendre(a, p) == p - 1:
            break
    out += [f"p = {h(p)}", f"a = {h(a)}", "none = 1", ""]

out.append("[blinv]")
for bits in (64, 192, 512, 1024, 2048):
    for _ in range(3):
        # An RSA-like modulus: a blinding factor sharing a factor with it is then negligible.
        n = prime_with(bits // 2, 3, 4) * prime_with(bits // 2, 3, 4)
        while True:
            a = rng.randrange(1, n)
            try:
                inv = pow(a, -1, n)
                break
            except ValueError:
                continue
        out += [f"n = {h(n)}", f"a = {h(a)}", f"inv = {h(inv)}", ""]
n = 3 * 5 * 7 * (2**61 - 1)
out += [f"n = {h(n)}", f"a = {h(21)}", "none = 1", ""]
print("\n".join(out))
