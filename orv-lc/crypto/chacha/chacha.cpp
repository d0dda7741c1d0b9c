// ChaCha20 (RFC 8439): the scalar block function, the choice among the four block functions and the
// exported entry point.
#include <cstring>

#include "chacha/internal.hpp"

namespace orv_lc {

namespace {

// Kept per thread, and null until the thread's first call with nonempty input.
thread_local const char* t_chacha_last_impl = nullptr;
// Indexed by the numeric value of ChachaImpl, so the order must follow that enum.
constexpr const char* kChachaImplNames[4] = {"scalar", "ssse3_single", "ssse3_quad", "avx2"};

inline uint32_t chacha_load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// `n` must lie between 1 and 31; 0 would shift by 32, which is undefined.
inline uint32_t chacha_rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Expands to several statements and evaluates its arguments repeatedly, so use it only as a full
// statement with plain operands.
#define CHACHA_QR(a, b, c, d) \
  a += b;                     \
  d = chacha_rotl(d ^ a, 16); \
  c += d;                     \
  b = chacha_rotl(b ^ c, 12); \
  a += b;                     \
  d = chacha_rotl(d ^ a, 8);  \
  c += d;                     \
  b = chacha_rotl(b ^ c, 7)

void chacha_core(uint8_t out[64], const uint32_t input[16]) {
  uint32_t x[16];
  std::memcpy(x, input, sizeof x);
  // Each pass is two rounds, first the four columns and then the four diagonals, giving 20 rounds.
  for (int i = 0; i < 10; ++i) {
    CHACHA_QR(x[0], x[4], x[8], x[12]);
    CHACHA_QR(x[1], x[5], x[9], x[13]);
    CHACHA_QR(x[2], x[6], x[10], x[14]);
    CHACHA_QR(x[3], x[7], x[11], x[15]);
    CHACHA_QR(x[0], x[5], x[10], x[15]);
    CHACHA_QR(x[1], x[6], x[11], x[12]);
    CHACHA_QR(x[2], x[7], x[8], x[13]);
    CHACHA_QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    // Adding the input back keeps the block from being undone by running the rounds in reverse.
    const uint32_t v = x[i] + input[i];
    std::memcpy(out + 4 * i, &v, 4);
  }
}

#undef CHACHA_QR

// Whether [a, a + a_len) and [b, b + b_len) share a byte.
bool buffers_alias(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  // Compared as integers, since ordering pointers into unrelated arrays is unspecified.
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

}  // namespace

void chacha20_xor_scalar(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                         const uint32_t counter[4]) {
  uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = chacha_load32(key + 4 * i);
  input[12] = counter[0];
  input[13] = counter[1];
  input[14] = counter[2];
  input[15] = counter[3];
  uint8_t block[64];
  while (len > 0) {
    chacha_core(block, input);
    // 130 bytes are handled as 64, 64 and 2. The unused keystream of a short last block is
    // dropped, so a message can be continued in another call only at a multiple of 64.
    const size_t n = len < 64 ? len : 64;
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ block[i];
    in += n;
    out += n;
    len -= n;
    // Wraps without carrying into the nonce words.
    ++input[12];
  }
}

ChachaImpl chacha_choose_impl(size_t n) {
  if (n <= 128) return ChachaImpl::kScalar;
  const uint32_t w1 = cpu_word(1), w2 = cpu_word(2);
  if ((w2 >> 5) & 1u) return ChachaImpl::kAvx2;
  if ((w1 >> 9) & 1u) {
    const bool xsave = (w1 >> 26) & 1u, movbe = (w1 >> 22) & 1u;
    // From 129 to 192 bytes the single-block function is chosen only with movbe set and xsave
    // clear; from 193 on it is always the quad one.
    if (n > 192 || xsave || !movbe) return ChachaImpl::kSsse3Quad;
    return ChachaImpl::kSsse3Single;
  }
  return ChachaImpl::kScalar;
}

chacha20_xor_fn chacha_impl_fn(ChachaImpl impl) {
  switch (impl) {
    case ChachaImpl::kAvx2:
      return chacha20_xor_avx2;
    case ChachaImpl::kSsse3Quad:
      return chacha20_xor_ssse3_quad;
    case ChachaImpl::kSsse3Single:
      return chacha20_xor_ssse3_single;
    case ChachaImpl::kScalar:
      break;
  }
  return chacha20_xor_scalar;
}

const char* chacha_last_impl() { return t_chacha_last_impl; }

}  // namespace orv_lc

extern "C" void ORV_LC_SYMBOL(CRYPTO_chacha_20)(uint8_t* out, const uint8_t* in, size_t in_len,
                                                const uint8_t key[32], const uint8_t nonce[12],
                                                uint32_t counter) {
  using namespace orv_lc;
  // Working in place is allowed, but a partial overlap would overwrite input not yet read.
  ORV_LC_ASSERT(!buffers_alias(out, in_len, in, in_len) || in == out);
  uint32_t counter_block[4] = {counter, chacha_load32(nonce), chacha_load32(nonce + 4),
                               chacha_load32(nonce + 8)};
  while (in_len > 0) {
    // Bytes left before the block counter wraps. Counter 0xffffffff leaves 64, so a 1024-byte call
    // runs as 64 and then 960 from counter 0. The arithmetic is 64-bit because counter 0 gives
    // 2^38.
    const uint64_t room = 64 * ((uint64_t{1} << 32) - counter_block[0]);
    const size_t n = in_len < room ? in_len : static_cast<size_t>(room);
    const ChachaImpl impl = chacha_choose_impl(n);
    t_chacha_last_impl = kChachaImplNames[static_cast<int>(impl)];
    chacha_impl_fn(impl)(out, in, n, key, counter_block);
    in += n;
    out += n;
    in_len -= n;
    // Another pass happens only after a piece that filled `room`, so the next block number is 0.
    counter_block[0] = 0;
  }
}
