// Each SHA kernel against the portable one, driven through the real buffering code: random
// messages of 0 to 4096 bytes, split across updates at random points.
#include <gtest/gtest.h>

#include <functional>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "fipsmodule/sha/internal.hpp"
#include "orv_lc/sha.h"

namespace orv_lc {
namespace {

// A 64-byte-block SHA digest of the message fed in the given pieces, compressed by `kernel`.
template <typename State, size_t kWords, typename Fn>
std::vector<uint8_t> md32_with(int (*init)(State*), Fn kernel, const std::vector<uint8_t>& msg,
                               const std::vector<size_t>& pieces) {
  State s;
  init(&s);
  // Captures s by reference because the kernel rewrites the chaining words s.h in place. The
  // buffering code hands it message data and knows nothing of which kernel is running.
  auto compress = [&](const uint8_t* p, size_t n) { kernel(s.h, p, n); };
  size_t off = 0;
  for (size_t n : pieces) {
    // The state's counter halves, block buffer and fill count go in as separate arguments, so one
    // buffering routine can serve both SHA1_STATE and SHA256_STATE. An empty list of pieces skips
    // this loop, and the digest then goes straight from init to final.
    md32_update(s.bits_low, s.bits_high, s.block, s.block_used, msg.data() + off, n, compress);
    off += n;
  }
  md32_final(s.bits_low, s.bits_high, s.block, s.block_used, true, compress);
  std::vector<uint8_t> out(4 * kWords);
  // The chaining words become the digest in big-endian order, 4 bytes each: 5 words give SHA-1's
  // 20 bytes and 8 words give SHA-256's 32.
  for (size_t i = 0; i < kWords; ++i) store_be32(out.data() + 4 * i, s.h[i]);
  return out;
}

template <typename Fn>
std::vector<uint8_t> sha1_with(Fn kernel, const std::vector<uint8_t>& msg,
                               const std::vector<size_t>& pieces) {
  return md32_with<SHA1_STATE, 5>(sha1_init, kernel, msg, pieces);
}

template <typename Fn>
std::vector<uint8_t> sha256_with(Fn kernel, const std::vector<uint8_t>& msg,
                                 const std::vector<size_t>& pieces) {
  return md32_with<SHA256_STATE, 8>(sha256_init, kernel, msg, pieces);
}

// SHA-512 works on 128-byte blocks and 64-bit words, so it can't go through md32_with. The steps
// are the same: absorb the pieces, pad, then write the 8 words big-endian as 64 bytes.
template <typename Fn>
std::vector<uint8_t> sha512_with(Fn kernel, const std::vector<uint8_t>& msg,
                                 const std::vector<size_t>& pieces) {
  SHA512_STATE s;
  sha512_init(&s);
  auto compress = [&](const uint8_t* p, size_t n) { kernel(s.h, p, n); };
  size_t off = 0;
  for (size_t n : pieces) {
    sha512_absorb(&s, msg.data() + off, n, compress);
    off += n;
  }
  sha512_pad(&s, compress);
  std::vector<uint8_t> out(64);
  for (int i = 0; i < 8; ++i) store_be64(out.data() + 8 * i, s.h[i]);
  return out;
}

// Feeds the kernel under test a message in random pieces and the portable one the same message
// whole, so a mismatch can come from the kernel or from the buffering around it. The needs string
// names the kernel for cpu_can_run and also goes into the seed and the failure text. A processor
// that can't run the kernel gets a printed line, not a failure.
void run_against_portable(
    const char* family, const char* needs,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&,
                                             const std::vector<size_t>&)>& kernel,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&,
                                             const std::vector<size_t>&)>& portable) {
  if (!test::cpu_can_run(needs)) {
    std::printf("[ SKIPPED  ] %s %s: this processor cannot run it\n", family, needs);
    return;
  }
  // Hashing the family and kernel names into the seed gives the kernels different message
  // sequences.
  std::mt19937_64 rng(0x5eed ^ std::hash<std::string>{}(std::string(family) + needs));
  for (int iter = 0; iter < 150; ++iter) {
    // The first ten lengths sit on or just past a 64-byte block boundary: 0, 65, 128, 193 and so
    // on up to 577. The remaining 140 are random.
    size_t len = iter < 10 ? static_cast<size_t>(iter) * 64 + (iter & 1)
                           : std::uniform_int_distribution<size_t>(0, 4096)(rng);
    std::vector<uint8_t> msg = test::random_bytes(rng, len);
    std::vector<size_t> pieces = test::random_split(rng, len);
    std::vector<size_t> whole = {len};
    // ASSERT_EQ returns from this helper alone: the first mismatch ends the run for this kernel,
    // and the calling test goes on to the next one.
    ASSERT_EQ(kernel(msg, pieces), portable(msg, whole))
        << family << " " << needs << " length " << len;
  }
}

TEST(DigestKernel, Sha1KernelsMatchPortable) {
  auto portable = [](const std::vector<uint8_t>& m, const std::vector<size_t>& p) {
    return sha1_with(sha1_blocks_nohw, m, p);
  };
  // Here both sides use the same kernel, so the split is the one difference, and a failure points
  // at the buffering code.
  run_against_portable("sha1", "nohw", portable, portable);
  run_against_portable(
      "sha1", "ssse3", [](auto& m, auto& p) { return sha1_with(sha1_blocks_ssse3, m, p); },
      portable);
  run_against_portable(
      "sha1", "avx", [](auto& m, auto& p) { return sha1_with(sha1_blocks_avx, m, p); }, portable);
  run_against_portable(
      "sha1", "avx2", [](auto& m, auto& p) { return sha1_with(sha1_blocks_avx2, m, p); }, portable);
  run_against_portable(
      "sha1", "shani", [](auto& m, auto& p) { return sha1_with(sha1_blocks_shani, m, p); },
      portable);
}

TEST(DigestKernel, Sha256KernelsMatchPortable) {
  auto portable = [](const std::vector<uint8_t>& m, const std::vector<size_t>& p) {
    return sha256_with(sha256_blocks_nohw, m, p);
  };
  run_against_portable(
      "sha256", "ssse3", [](auto& m, auto& p) { return sha256_with(sha256_blocks_ssse3, m, p); },
      portable);
  run_against_portable(
      "sha256", "avx", [](auto& m, auto& p) { return sha256_with(sha256_blocks_avx, m, p); },
      portable);
  run_against_portable(
      "sha256", "shani", [](auto& m, auto& p) { return sha256_with(sha256_blocks_shani, m, p); },
      portable);
}

TEST(DigestKernel, Sha512KernelsMatchPortable) {
  auto portable = [](const std::vector<uint8_t>& m, const std::vector<size_t>& p) {
    return sha512_with(sha512_blocks_nohw, m, p);
  };
  run_against_portable(
      "sha512", "avx", [](auto& m, auto& p) { return sha512_with(sha512_blocks_avx, m, p); },
      portable);
}

// The portable kernels themselves are pinned by the known answers; here the split feeding of the
// public state functions is checked against one update, on the kernel the dispatcher picks.
TEST(DigestKernel, DispatchedStateFunctionsIgnoreSplits) {
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 100; ++iter) {
    size_t len = std::uniform_int_distribution<size_t>(0, 4096)(rng);
    std::vector<uint8_t> msg = test::random_bytes(rng, len);
    std::vector<size_t> pieces = test::random_split(rng, len);
    SHA256_STATE a;
    sha256_init(&a);
    SHA1_STATE c;
    sha1_init(&c);
    // Both digests take the same pieces, so one offset serves the two of them.
    size_t off = 0;
    for (size_t n : pieces) {
      sha256_update(&a, msg.data() + off, n);
      sha1_update(&c, msg.data() + off, n);
      off += n;
    }
    uint8_t out_a[32], out_c[20];
    sha256_final(out_a, &a);
    sha1_final(out_c, &c);
    // The braces make a list holding one piece of len bytes, not len pieces. The expected value
    // uses the portable kernel, so this compares the dispatched kernel as well as the splitting.
    EXPECT_EQ(std::vector<uint8_t>(out_a, out_a + 32), sha256_with(sha256_blocks_nohw, msg, {len}));
    EXPECT_EQ(test::to_hex(out_c, 20), test::to_hex(sha1_with(sha1_blocks_nohw, msg, {len})));
  }
}

}  // namespace
}  // namespace orv_lc
