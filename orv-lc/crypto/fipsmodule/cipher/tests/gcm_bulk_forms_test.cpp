// The two forms of the stitched AES-GCM routine (128-bit AES-NI with PCLMULQDQ, 256-bit VAES with
// VPCLMULQDQ) against a reference built from single AES blocks and the portable GHASH: the same
// output, hash state and counter block for every group count up to nine and random longer runs,
// all three key sizes, counters that wrap at every position of a step, in-place operation, and no
// byte written past the whole groups.
#include <gtest/gtest.h>

#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"

namespace orv_lc::aead_test {
namespace {

using BulkFn = size_t (*)(const uint8_t*, uint8_t*, size_t, const AES_KEY_SCHEDULE*, uint8_t[16],
                          const uint8_t[256], uint8_t[16], bool);

struct BulkForm {
  const char* name;
  BulkFn fn;
  bool runs;
};

std::vector<BulkForm> bulk_forms() {
  __builtin_cpu_init();
  const bool aesni = __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx") &&
                     __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  const bool wide = aesni && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vaes") &&
                    __builtin_cpu_supports("vpclmulqdq");
  return {{"aesni", gcm_bulk_aesni, aesni}, {"vaes", gcm_bulk_vaes, wide}};
}

struct BulkCase {
  size_t key_len;
  size_t len;
  uint32_t start;  // first 32-bit counter
  bool encrypt;
  bool in_place;
};

// Output, hash state and counter block of the generic pieces for `done` bytes.
struct BulkWant {
  Bytes out;
  uint8_t state[16];
  uint8_t counter[16];
};

BulkWant bulk_reference(const AES_KEY_SCHEDULE& enc, const uint64_t h[2], const uint8_t prefix[12],
                        uint32_t start, const uint8_t state0[16], const Bytes& in, size_t done,
                        bool encrypt) {
  BulkWant w;
  w.out.resize(done);
  for (size_t b = 0; b < done / 16; ++b) {
    uint8_t cb[16], ks[16];
    std::memcpy(cb, prefix, 12);
    const uint32_t be = __builtin_bswap32(start + static_cast<uint32_t>(b));
    std::memcpy(cb + 12, &be, 4);
    aes_encrypt_block(cb, ks, &enc);
    for (int i = 0; i < 16; ++i) w.out[16 * b + i] = in[16 * b + i] ^ ks[i];
  }
  uint8_t table[256] = {0};
  ghash_portable_init(table, h);
  std::memcpy(w.state, state0, 16);
  ghash_portable_blocks(w.state, table, encrypt ? w.out.data() : in.data(), done);
  std::memcpy(w.counter, prefix, 12);
  const uint32_t next = __builtin_bswap32(start + static_cast<uint32_t>(done / 16));
  std::memcpy(w.counter + 12, &next, 4);
  return w;
}

TEST(GcmBulkForms, MatchTheGenericPieces) {
  const std::vector<BulkForm> forms = bulk_forms();
  if (!forms[0].runs) GTEST_SKIP() << "processor without AES-NI, AVX and PCLMULQDQ";
  std::mt19937_64 rng(0x6b);
  std::vector<BulkCase> cases;
  // Every group count from one to nine (six blocks per group, eight per wide step: all the
  // remainders), with and without a partial group after them; counters that wrap in the first,
  // the last and a middle position of a step.
  const uint32_t starts[] = {0xffffffff, 0xfffffffe, 0xfffffff9, 0xfffffff8,
                             0xfffffff1, 0xffffffd3, 0,          1};
  for (size_t groups = 0; groups <= 9; ++groups) {
    for (size_t extra : {size_t{0}, size_t{1}, size_t{95}}) {
      const size_t key_len = 16 + 8 * (rng() % 3);
      const uint32_t start = starts[rng() % std::size(starts)];
      cases.push_back({key_len, 96 * groups + extra, start, (rng() & 1) != 0, (rng() & 1) != 0});
    }
  }
  for (int i = 0; i < 24; ++i) {
    cases.push_back({16 + 8 * (rng() % 3), rng() % 4000, static_cast<uint32_t>(rng()),
                     (rng() & 1) != 0, (rng() & 1) != 0});
  }
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "key " << c.key_len << " len " << c.len << " start " << c.start
                 << (c.encrypt ? " encrypt" : " decrypt") << (c.in_place ? " in place" : ""));
    const Bytes key = random_bytes(rng, c.key_len), in = random_bytes(rng, c.len),
                prefix = random_bytes(rng, 12), state0 = random_bytes(rng, 16);
    AES_KEY_SCHEDULE hw, enc;
    ASSERT_EQ(aes_hw_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * c.key_len), &hw), 0);
    ASSERT_EQ(aes_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * c.key_len), &enc), 0);
    uint8_t hblock[16] = {0};
    aes_encrypt_block(hblock, hblock, &enc);
    uint64_t h[2];
    std::memcpy(&h[0], hblock, 8);
    std::memcpy(&h[1], hblock + 8, 8);
    h[0] = __builtin_bswap64(h[0]);
    h[1] = __builtin_bswap64(h[1]);
    uint8_t table[256] = {0};
    ghash_avx_init(table, h);
    const size_t done = c.len / 96 * 96;
    const BulkWant want =
        bulk_reference(enc, h, prefix.data(), c.start, state0.data(), in, done, c.encrypt);
    for (const BulkForm& form : forms) {
      if (!form.runs) continue;
      SCOPED_TRACE(form.name);
      uint8_t counter[16], state[16];
      std::memcpy(counter, prefix.data(), 12);
      const uint32_t be = __builtin_bswap32(c.start);
      std::memcpy(counter + 12, &be, 4);
      std::memcpy(state, state0.data(), 16);
      // Out of place the output starts filled with a marker that must survive past `done`.
      Bytes buf = c.in_place ? in : Bytes(c.len, 0xa5);
      const size_t got = form.fn(c.in_place ? buf.data() : in.data(), buf.data(), c.len, &hw,
                                 counter, table, state, c.encrypt);
      ASSERT_EQ(got, done);
      EXPECT_EQ(to_hex(buf.data(), done), to_hex(want.out));
      for (size_t i = done; i < c.len; ++i) {
        ASSERT_EQ(buf[i], c.in_place ? in[i] : 0xa5) << "byte " << i << " past the groups";
      }
      EXPECT_EQ(to_hex(state, 16), to_hex(want.state, 16));
      EXPECT_EQ(to_hex(counter, 16), to_hex(want.counter, 16));
    }
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
