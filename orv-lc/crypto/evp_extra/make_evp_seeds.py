#!/usr/bin/env python3
"""Writes the seed inputs of orv_lc_evp_parse_fuzzer into a directory.

Seeds: the DER files of Debian's python3-cryptography-vectors (asymmetric/DER_Serialization,
Ed25519, X25519 and DH) and the publicKeyDer and privateKeyPkcs8 values of the Wycheproof files
kept in the repository (third_party/wycheproof/*.json.gz). Each seed is named after its SHA-1,
as libFuzzer names corpus files.

Usage: make_evp_seeds.py VECTOR_DIR WYCHEPROOF_DIR OUT_DIR
"""
import gzip
import hashlib
import json
import pathlib
import sys


def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + body


def mlkem_seeds(wycheproof):
    """SPKI and PKCS #8 (seed and expanded forms) keys of the first ML-KEM key-generation vectors."""
    seeds = []
    for index, name in enumerate(("512", "768", "1024"), start=1):
        with gzip.open(wycheproof / f"mlkem_{name}_keygen_seed_test.json.gz", "rt") as f:
            doc = json.load(f)
        alg = der(0x30, der(0x06, bytes.fromhex("6086480165030404") + bytes([index])))
        for test in doc["testGroups"][0]["tests"][:2]:
            seed, ek, dk = (bytes.fromhex(test[k]) for k in ("seed", "ek", "dk"))
            seeds.append(der(0x30, alg + der(0x03, b"\0" + ek)))
            for private_key in (der(0x80, seed), der(0x04, dk)):
                seeds.append(der(0x30, b"\x02\x01\x00" + alg + der(0x04, private_key)))
    return seeds


def main():
    vectors, wycheproof, out = (pathlib.Path(a) for a in sys.argv[1:4])
    out.mkdir(parents=True, exist_ok=True)
    seeds = []
    for sub in ("DER_Serialization", "Ed25519", "X25519", "DH"):
        seeds += [p.read_bytes() for p in sorted((vectors / "asymmetric" / sub).glob("*.der"))]
    for path in sorted(wycheproof.glob("*.json.gz")):
        with gzip.open(path, "rt") as f:
            doc = json.load(f)
        for group in doc.get("testGroups", []):
            for field in ("publicKeyDer", "privateKeyPkcs8"):
                if isinstance(group.get(field), str):
                    seeds.append(bytes.fromhex(group[field]))
    seeds += mlkem_seeds(wycheproof)
    if not seeds:
        sys.exit("no seeds found")
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
