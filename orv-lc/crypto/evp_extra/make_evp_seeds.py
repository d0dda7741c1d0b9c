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
    if not seeds:
        sys.exit("no seeds found")
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
