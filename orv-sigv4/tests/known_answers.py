#!/usr/bin/env python3
"""Expected values of the signing tests, computed with hashlib and hmac alone.

Run it to print them; the tests hold the printed values."""
import hashlib
import hmac
import struct
import zlib

SECRET = "testsecret/abc+123"
REGION = "xx-test-1"
NAME = "keyvora"
DATE = "20240101"
DATE_TIME = "20240101T120000Z"
# The signature of the request known answer: the seed of every chain below.
SEED = "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571"
EMPTY_HASH = hashlib.sha256(b"").hexdigest()


def mac(key: bytes, msg: bytes) -> bytes:
    return hmac.new(key, msg, hashlib.sha256).digest()


def signing_key(secret: str, date: str, region: str, name: str) -> bytes:
    k = mac(("ORV4" + secret).encode(), date.encode())
    k = mac(k, region.encode())
    k = mac(k, name.encode())
    return mac(k, b"orv4_request")


def sign(string_to_sign: str) -> str:
    return hmac.new(signing_key(SECRET, DATE, REGION, NAME), string_to_sign.encode(), hashlib.sha256).hexdigest()


def scope() -> str:
    return f"{DATE}/{REGION}/{NAME}/orv4_request"


def chunk(previous: str, data: bytes) -> str:
    to_sign = "\n".join(["ORV4-HMAC-SHA256-PAYLOAD", DATE_TIME, scope(), previous, EMPTY_HASH,
                     hashlib.sha256(data).hexdigest()])
    return sign(to_sign)


def trailer(previous: str, canonical: str) -> str:
    to_sign = "\n".join(["ORV4-HMAC-SHA256-TRAILER", DATE_TIME, scope(), previous,
                     hashlib.sha256(canonical.encode()).hexdigest()])
    return sign(to_sign)


def frame(payload: bytes) -> bytes:
    """An event-stream message without headers."""
    total = 12 + len(payload) + 4
    prelude = struct.pack(">II", total, 0)
    body = prelude + struct.pack(">I", zlib.crc32(prelude)) + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event(previous: str, payload: bytes, millis: int) -> str:
    date_header = bytes([5]) + b":date" + bytes([8]) + struct.pack(">q", millis)
    to_sign = "\n".join(["ORV4-HMAC-SHA256-PAYLOAD", DATE_TIME, scope(), previous,
                     hashlib.sha256(date_header).hexdigest(), hashlib.sha256(payload).hexdigest()])
    return sign(to_sign)


def main() -> None:
    for n in (60, 61):
        print(f"signing key, {n}-byte secret:", signing_key("k" * n, DATE, REGION, NAME).hex())

    c1 = chunk(SEED, b"hello")
    c2 = chunk(c1, b"")
    c3 = chunk(c2, b"world!")
    print("chunk 1 'hello':", c1)
    print("chunk 2 '':", c2)
    print("chunk 3 'world!':", c3)
    print("trailer after chunk 3 (x-a:2, x-a:one, x-b:v 1):", trailer(c3, "x-a:2\nx-a:one\nx-b:v 1\n"))
    print("trailer of no headers after the seed:", trailer(SEED, ""))
    print("chunk 'hello' after chunk 1 (same bytes, other chain):", chunk(c1, b"hello"))

    millis = 1704110400000  # 12:00:00.000, the second of a message signed at 12:00:00.700
    framed = frame(b"hi")
    print("frame of 'hi':", framed.hex())
    m1 = event(SEED, framed, millis)
    print("message 'hi':", m1)
    print("end of stream after it:", event(m1, b"", millis))


if __name__ == "__main__":
    main()
