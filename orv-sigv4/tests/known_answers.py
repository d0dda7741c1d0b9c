#!/usr/bin/env python3
"""Expected values of the signing tests, computed with hashlib and hmac alone.

Run it to print them; the tests hold the printed values."""
import hashlib
import hmac


def mac(key: bytes, msg: bytes) -> bytes:
    return hmac.new(key, msg, hashlib.sha256).digest()


def signing_key(secret: str, date: str, region: str, name: str) -> bytes:
    k = mac(("ORV4" + secret).encode(), date.encode())
    k = mac(k, region.encode())
    k = mac(k, name.encode())
    return mac(k, b"orv4_request")


def main() -> None:
    for n in (60, 61):
        print(f"signing key, {n}-byte secret:", signing_key("k" * n, "20240101", "xx-test-1", "keyvora").hex())


if __name__ == "__main__":
    main()
