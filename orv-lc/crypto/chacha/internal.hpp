// ChaCha20 block functions and their choice. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"
#include "orv_lc/chacha.h"

namespace orv_lc {

// The block functions: out = in XOR keystream for `len` bytes (any length, partial last block
// included). `key` is the 32-byte key; `counter` is {block counter, nonce words 0..2}, read as
// little-endian words and never written. The counter must not wrap within one call.
using chacha20_xor_fn = void (*)(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                                 const uint32_t counter[4]);
void chacha20_xor_scalar(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                         const uint32_t counter[4]);
void chacha20_xor_ssse3_single(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                               const uint32_t counter[4]);
void chacha20_xor_ssse3_quad(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                             const uint32_t counter[4]);
void chacha20_xor_avx2(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                       const uint32_t counter[4]);

enum class ChachaImpl { kScalar = 0, kSsse3Single = 1, kSsse3Quad = 2, kAvx2 = 3 };

// The block function for a chunk of `n` bytes under the current capability words.
ChachaImpl chacha_choose_impl(size_t n);
chacha20_xor_fn chacha_impl_fn(ChachaImpl impl);

// The block function the latest chunk on the calling thread ran ("scalar", "ssse3_single",
// "ssse3_quad", "avx2"), so tests under a forced capability override can confirm their path;
// nullptr before the first.
const char* chacha_last_impl();

}  // namespace orv_lc
