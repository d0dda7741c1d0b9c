// X25519 key agreement (RFC 7748) and Ed25519/Ed25519ph keys and verification (RFC 8032) on raw
// byte strings. Constant time in every secret; each call picks the MULX/ADX or the plain form of
// the arithmetic from the CPU capability words.
//
// Signing takes a key record the library wrote itself, so it is reached through the key objects,
// not from here: a 64-byte private key whose public half was not derived from its seed would let
// two signatures of one message reveal the secret scalar.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

inline constexpr size_t X25519_KEY_LEN = 32;
inline constexpr size_t ED25519_SEED_LEN = 32;
inline constexpr size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr size_t ED25519_PRIVATE_KEY_LEN = 64;
inline constexpr size_t ED25519_SIGNATURE_LEN = 64;

// The shared secret of a private key and a peer's public value. Returns 1 when it is not all
// zero, 0 when it is (a peer value of small order); `out` is written in both cases.
int x25519_shared_secret(uint8_t out[32], const uint8_t private_key[32],
                         const uint8_t peer_public_value[32]);
// The public value of a private key.
void x25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]);
// A fresh key pair. The private key's bits 0..2 and 7 of byte 31 are set and bit 6 of byte 31 is
// clear (the opposite of the clamping pattern, which every operation applies again). 1, or 0 when
// no random bytes could be had (memory for the thread's generator).
int x25519_generate_private(uint8_t out_public_value[32], uint8_t out_private_key[32]);

// The key pair of a 32-byte seed: the private key is the seed followed by the public key derived
// from it.
void ed25519_keypair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                               const uint8_t seed[32]);
// A key pair from a fresh random seed: 1, or 0 when no random bytes could be had.
int ed25519_keypair(uint8_t out_public_key[32], uint8_t out_private_key[64]);

// 1 when the signature of the message is valid under the public key, else 0. No error is pushed
// for an invalid signature or key.
int ed25519_verify(const uint8_t* message, size_t message_len, const uint8_t signature[64],
                   const uint8_t public_key[32]);
// Ed25519ph over a 64-byte SHA-512 digest with a context of at most 255 bytes (context may be
// NULL when context_len is 0). A context longer than 255 bytes, or a NULL context with a nonzero
// length, pushes an error (library 14) and gives 0.
int ed25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                            const uint8_t public_key[32], const uint8_t* context,
                            size_t context_len);

}  // namespace orv_lc
