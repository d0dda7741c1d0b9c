// SHA-1 (FIPS 180-4): state functions, the portable kernel and the kernel choice.
#include "orv_lc/sha.h"

#include "fipsmodule/sha/cpu_bits.hpp"
#include "fipsmodule/sha/internal.hpp"

namespace orv_lc {

namespace {

// One slot per ShaFamily value, null until this thread has recorded a kernel for that family.
// Being thread-local, it needs no lock, and a thread sees just its own choices.
thread_local const char* t_last_kernel[3] = {nullptr, nullptr, nullptr};

}  // namespace

const char* sha_last_kernel(ShaFamily family) { return t_last_kernel[static_cast<int>(family)]; }
// Stores the pointer and not a copy, so name must outlive later calls to sha_last_kernel; the
// choosers in this directory pass string literals.
void sha_note_kernel(ShaFamily family, const char* name) {
  t_last_kernel[static_cast<int>(family)] = name;
}

// Keeps the last 16 schedule words in a ring instead of all 80. With num_blocks = 0 the loop body
// is skipped and h stays as it was.
void sha1_blocks_nohw(uint32_t h[5], const uint8_t* data, size_t num_blocks) {
  uint32_t w[16];
  while (num_blocks--) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto step = [&](int t, uint32_t f, uint32_t k) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        // Slot t & 15 still holds word t - 16 until it is overwritten below. For t = 16 the slots
        // read are 13, 8, 2 and 0, and the result replaces slot 0.
        wt = rotl32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
      }
      uint32_t tmp = rotl32(a, 5) + f + e + k + wt;
      // The moves run from e back to a so that each value is read before it is replaced; tmp was
      // computed first because it needs the old a and e.
      e = d;
      d = c;
      c = rotl32(b, 30);
      b = a;
      a = tmp;
    };
#pragma GCC unroll 20
    // Takes the bit of c where b is 1 and of d where b is 0, without needing a NOT.
    for (int t = 0; t < 20; ++t) step(t, d ^ (b & (c ^ d)), 0x5a827999u);
#pragma GCC unroll 20
    for (int t = 20; t < 40; ++t) step(t, b ^ c ^ d, 0x6ed9eba1u);
#pragma GCC unroll 20
    // Majority of b, c and d: with bits 1, 0, 1 the second term gives 1.
    for (int t = 40; t < 60; ++t) step(t, (b & c) | (d & (b | c)), 0x8f1bbcdcu);
#pragma GCC unroll 20
    for (int t = 60; t < 80; ++t) step(t, b ^ c ^ d, 0xca62c1d6u);
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    data += 64;
  }
}

// Tries the fastest kernel first. Once the SHA or AVX2 test has passed, a missing SSSE3 leads
// straight to the portable kernel, with no look at the narrower ones. AVX with SSSE3 on a CPU not
// marked as Intel gets the SSSE3 kernel.
Sha1Choice sha1_choose_blocks() {
  if (cap_shani()) {
    return cap_ssse3() ? Sha1Choice{sha1_blocks_shani, "shani"}
                       : Sha1Choice{sha1_blocks_nohw, "nohw"};
  }
  if (cap_avx2() && cap_bmi1() && cap_bmi2()) {
    return cap_ssse3() ? Sha1Choice{sha1_blocks_avx2, "avx2"}
                       : Sha1Choice{sha1_blocks_nohw, "nohw"};
  }
  if (cap_avx()) {
    if (!cap_ssse3()) return {sha1_blocks_nohw, "nohw"};
    if (cap_intel()) return {sha1_blocks_avx, "avx"};
    return {sha1_blocks_ssse3, "ssse3"};
  }
  if (cap_ssse3()) return {sha1_blocks_ssse3, "ssse3"};
  return {sha1_blocks_nohw, "nohw"};
}

void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t num_blocks) {
  Sha1Choice choice = sha1_choose_blocks();
  sha_note_kernel(ShaFamily::kSha1, choice.name);
  choice.fn(h, data, num_blocks);
}

namespace {

void sha1_compress(SHA1_STATE* s, const uint8_t* data, size_t n) { sha1_blocks(s->h, data, n); }

}  // namespace

int sha1_init(SHA1_STATE* state) {
  std::memset(state, 0, sizeof(*state));
  state->h[0] = 0x67452301u;
  state->h[1] = 0xefcdab89u;
  state->h[2] = 0x98badcfeu;
  state->h[3] = 0x10325476u;
  state->h[4] = 0xc3d2e1f0u;
  return 1;
}

int sha1_update(SHA1_STATE* state, const void* data, size_t len) {
  md32_update(state->bits_low, state->bits_high, state->block, state->block_used,
              static_cast<const uint8_t*>(data), len,
              [state](const uint8_t* p, size_t n) { sha1_compress(state, p, n); });
  return 1;
}

// md32_final has to run before the words are stored, since it compresses the padded tail into h.
int sha1_final(uint8_t out[SHA_DIGEST_LENGTH], SHA1_STATE* state) {
  md32_final(state->bits_low, state->bits_high, state->block, state->block_used, true,
             [state](const uint8_t* p, size_t n) { sha1_compress(state, p, n); });
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state->h[i]);
  return 1;
}

// n counts bits, not bytes, and must be a whole number of 512-bit blocks; otherwise the state is
// left untouched. For n = 2^32 + 512, bits_low becomes 512 and bits_high 1.
int sha1_init_from_state(SHA1_STATE* state, const uint8_t h[SHA_DIGEST_LENGTH], uint64_t n) {
  if (n % 512 != 0) return 0;
  std::memset(state, 0, sizeof(*state));
  for (int i = 0; i < 5; ++i) state->h[i] = load_be32(h + 4 * i);
  state->bits_low = static_cast<uint32_t>(n);
  state->bits_high = static_cast<uint32_t>(n >> 32);
  return 1;
}

int sha1_get_state(SHA1_STATE* state, uint8_t out_h[SHA_DIGEST_LENGTH], uint64_t* out_n) {
  // The low half is enough for this test, because 2^32 is itself a multiple of 512. On failure
  // neither output is written.
  if (state->bits_low % 512 != 0) return 0;
  for (int i = 0; i < 5; ++i) store_be32(out_h + 4 * i, state->h[i]);
  *out_n = (static_cast<uint64_t>(state->bits_high) << 32) | state->bits_low;
  return 1;
}

}  // namespace orv_lc
