// The general-purpose-register Poly1305 of the AVX2 one-pass path (MULX block step) against the
// vector Poly1305: keys with every clamp-allowed bit of r set, all-one and all-zero messages that
// push the limbs and carries to their extremes, random messages fed whole or in uneven pieces, and
// accumulators that land in [2^130 - 5, 2^130) before the final reduction.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_extra/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "orv_lc/poly1305.h"

namespace orv_lc::aead_test {
namespace {

// The tag over `msg` padded with zeros to whole blocks, by the vector Poly1305.
Bytes vector_tag(const Bytes& key, const Bytes& msg) {
  Bytes padded = msg;
  padded.resize((msg.size() + 15) / 16 * 16, 0);
  poly1305_state st;
  poly1305_start(&st, key.data());
  poly1305_absorb(&st, padded.data(), padded.size());
  Bytes tag(16);
  poly1305_finish(&st, tag.data());
  return tag;
}

// The same by the register form, the message cut after each offset in `cuts`.
Bytes gpr_tag(const Bytes& key, const Bytes& msg, const std::vector<size_t>& cuts) {
  C20pPoly64 p;
  c20p_poly64_start(&p, key.data());
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut <= at || cut >= msg.size()) continue;
    c20p_poly64_absorb(&p, msg.data() + at, cut - at);
    at = cut;
  }
  c20p_poly64_absorb(&p, msg.data() + at, msg.size() - at);
  c20p_poly64_pad16(&p);
  Bytes tag(16);
  c20p_poly64_finish(&p, tag.data());
  return tag;
}

TEST(Poly1305Gpr, MatchesTheVectorForm) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi2")) GTEST_SKIP() << "processor without BMI2";
  std::mt19937_64 rng(0x1305);
  Bytes max_r(32, 0xff);  // clamped to every bit r may have; s all ones
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64},
                     size_t{255}, size_t{1024}}) {
    for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}}) {
      for (const Bytes& key : {max_r, random_bytes(rng, 32)}) {
        const Bytes msg(len, fill);
        EXPECT_EQ(to_hex(gpr_tag(key, msg, {})), to_hex(vector_tag(key, msg)))
            << len << " bytes of " << int{fill};
      }
    }
  }
  for (int i = 0; i < 200; ++i) {
    const Bytes key = (i % 4 == 0) ? max_r : random_bytes(rng, 32);
    const Bytes msg = random_bytes(rng, rng() % 700);
    std::vector<size_t> cuts;
    for (int c = 0; c < 4; ++c) cuts.push_back(msg.empty() ? 0 : rng() % msg.size());
    std::sort(cuts.begin(), cuts.end());
    EXPECT_EQ(to_hex(gpr_tag(key, msg, cuts)), to_hex(vector_tag(key, msg))) << msg.size();
  }
  // r = 1, s = 0, blocks 2^128 - 3 and two zero blocks: h = 2^130 - 3 before the reduction.
  Bytes key(32, 0);
  key[0] = 1;
  Bytes msg(48, 0);
  std::memset(msg.data(), 0xff, 16);
  msg[0] = 0xfd;
  EXPECT_EQ(to_hex(gpr_tag(key, msg, {16})), "02000000000000000000000000000000");
  EXPECT_EQ(to_hex(gpr_tag(key, msg, {})), to_hex(vector_tag(key, msg)));
}

}  // namespace
}  // namespace orv_lc::aead_test
