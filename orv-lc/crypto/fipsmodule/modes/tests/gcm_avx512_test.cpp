// The AVX-512 GCM routines against the generic GCM of the same key (portable GHASH, no bulk
// routine), for AES-128, -192 and -256, sealing and opening: the GHASH kernels and the IV set-up,
// whole messages of every length, messages split into calls, counters near a carry and the 32-bit
// wrap, the memory the routines touch, the known-answer files, OpenSSL, and an instruction trace
// that must not depend on secrets. Every case skips, saying why, when the processor or the
// capability words shut the AVX-512 path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/modes/internal.hpp"
#include "vectors.hpp"

namespace orv_lc {
namespace {

using Bytes = std::vector<uint8_t>;
using test::from_hex;
using test::to_hex;

Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The capability words (not CPUID itself): a row of the path matrix that clears a feature shuts
// the path just as the library would.
#define REQUIRE_AVX512_GCM()                                                               \
  do {                                                                                     \
    if (!cpu_has_avx512_gcm()) {                                                           \
      GTEST_SKIP() << "capability words lack AVX-512 F/DQ/BW/VL, VAES or VPCLMULQDQ";      \
    }                                                                                      \
    if (aes_choose_impl() != AesImpl::kHw) GTEST_SKIP() << "capability words lack AES-NI"; \
  } while (0)

constexpr size_t kKeySizes[] = {16, 24, 32};

// Instrumented trees run the slowest cases on a sample.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One AES key with two GCM records: the AVX-512 form with its bulk routine, and the generic form
// (portable GHASH, bulk off) that serves as the reference.
struct Keys {
  AES_KEY_SCHEDULE schedule;
  GCM128_KEY fast, ref;
  explicit Keys(const Bytes& key) {
    EXPECT_EQ(
        aes_hw_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * key.size()), &schedule), 0);
    aes_gcm_key_setup_form(&fast, &schedule, aes_hw_encrypt_block, 1, kGhashAvx512);
    aes_gcm_key_setup_form(&ref, &schedule, aes_hw_encrypt_block, 0, kGhashPortable);
    EXPECT_EQ(fast.bulk_enabled, 1);
    EXPECT_EQ(ghash_impl_name(&fast), std::string("avx512"));
  }
  void start(GCM128_CONTEXT* ctx, bool use_fast, const Bytes& iv) const {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->key = use_fast ? fast : ref;
    gcm_set_iv(ctx, &schedule, iv.data(), iv.size());
  }
};

struct Sealed {
  Bytes ct;
  Bytes tag;
  bool operator==(const Sealed&) const = default;
};

// Runs the GCM layer one way; `cuts` are the input offsets at which a new call starts. `ct` holds
// the output (the plaintext when opening), `tag` the computed tag.
Sealed run_gcm(const Keys& k, bool use_fast, bool encrypt, const Bytes& iv, const Bytes& aad,
               const Bytes& in, const std::vector<size_t>& cuts = {}) {
  GCM128_CONTEXT ctx;
  k.start(&ctx, use_fast, iv);
  EXPECT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
  Sealed s{Bytes(in.size()), Bytes(16)};
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (size_t end : ends) {
    EXPECT_TRUE(encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, in.data() + at, s.ct.data() + at,
                                            end - at, aes_hw_ctr32_blocks)
                        : gcm_decrypt_ctr32(&ctx, &k.schedule, in.data() + at, s.ct.data() + at,
                                            end - at, aes_hw_ctr32_blocks));
    at = end;
  }
  gcm_write_tag(&ctx, s.tag.data(), 16);
  return s;
}

Sealed seal(const Keys& k, bool use_fast, const Bytes& iv, const Bytes& aad, const Bytes& pt,
            const std::vector<size_t>& cuts = {}) {
  return run_gcm(k, use_fast, true, iv, aad, pt, cuts);
}

// The AVX-512 record both ways against the generic one: sealing gives the generic ciphertext and
// tag, and opening that ciphertext gives the plaintext back with the same tag. `want` is the
// generic seal when the caller has it already.
::testing::AssertionResult matches_generic(const Keys& k, const Bytes& iv, const Bytes& aad,
                                           const Bytes& pt, const std::vector<size_t>& cuts = {},
                                           const Sealed* want = nullptr) {
  const Sealed reference = want != nullptr ? *want : seal(k, false, iv, aad, pt);
  const Sealed sealed = seal(k, true, iv, aad, pt, cuts);
  if (sealed.ct != reference.ct) return ::testing::AssertionFailure() << "sealed text differs";
  if (sealed.tag != reference.tag) return ::testing::AssertionFailure() << "seal tag differs";
  const Sealed opened = run_gcm(k, true, false, iv, aad, reference.ct, cuts);
  if (opened.ct != pt) return ::testing::AssertionFailure() << "opened text differs";
  if (opened.tag != reference.tag) return ::testing::AssertionFailure() << "open tag differs";
  return ::testing::AssertionSuccess();
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// J0 as the generic path derives it (it leaves inc32(J0) in natural order).
Bytes reference_j0(const Keys& k, const Bytes& iv, Bytes* tag_mask = nullptr) {
  GCM128_CONTEXT ctx;
  k.start(&ctx, false, iv);
  Bytes j0(ctx.counter_block, ctx.counter_block + 16);
  const uint32_t c = be32(j0.data() + 12) - 1;
  for (int i = 0; i < 4; ++i) j0[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  if (tag_mask != nullptr) tag_mask->assign(ctx.encrypted_j0, ctx.encrypted_j0 + 16);
  return j0;
}

// The reversed form of J0 advanced by n blocks.
Bytes reversed_counter(Bytes j0, uint32_t n) {
  const uint32_t c = be32(j0.data() + 12) + n;
  for (int i = 0; i < 4; ++i) j0[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  std::reverse(j0.begin(), j0.end());
  return j0;
}

// ---- kernels -------------------------------------------------------------------------------------

// The table's known values, and gmult/ghash against the portable GHASH for every length up to
// 1,600 bytes, whole blocks and ragged tails (hashed as if zero-padded).
TEST(GcmAvx512, KeyTableAndGhashMatchPortable) {
  REQUIRE_AVX512_GCM();
  struct TableCase {
    const char* what;
    uint64_t h[2];
  };
  // H = 1 (first bit set): S(1) = x^-1 is the shift constant in every entry. H = 0: all zero.
  for (const TableCase& c :
       {TableCase{"H = 1", {0x8000000000000000ull, 0}}, TableCase{"H = 0", {0, 0}}}) {
    uint8_t table[256];
    std::memset(table, 0x5a, sizeof table);
    gcm_avx512_init_key(table, c.h);
    for (int i = 0; i < 16; ++i) {
      uint64_t lo, hi;
      std::memcpy(&lo, table + 16 * i, 8);
      std::memcpy(&hi, table + 16 * i + 8, 8);
      if (c.h[0] == 0) {
        EXPECT_EQ(lo | hi, 0u) << c.what << " entry " << i;
      } else {
        EXPECT_EQ(lo, 1u) << c.what << " entry " << i;
        EXPECT_EQ(hi, 0xC200000000000000ull) << c.what << " entry " << i;
      }
    }
  }
  std::mt19937_64 rng(0x512);
  for (int round = 0; round < 6; ++round) {
    uint64_t h[2] = {rng(), rng()};
    // H's top bit both ways: the shifted form folds the constant in only for a set bit.
    h[0] = (h[0] & ~(uint64_t{1} << 63)) | (uint64_t(round & 1) << 63);
    uint8_t table[256], ref_table[256] = {0};
    gcm_avx512_init_key(table, h);
    ghash_portable_init(ref_table, h);
    // Entry 15 is S(H), the portable table's first entry in the same shifted form.
    EXPECT_EQ(to_hex(table + 240, 8), to_hex(ref_table + 8, 8));
    EXPECT_EQ(to_hex(table + 248, 8), to_hex(ref_table, 8));
    // Entry 16 - k holds S(H^k): one block hashed by it equals k portable multiplications.
    for (int k = 1; k <= 16; ++k) {
      const Bytes x = random_bytes(rng, 16);
      Bytes want = x;
      for (int i = 0; i < k; ++i) ghash_portable_mul(want.data(), ref_table);
      uint8_t one[256] = {0};
      std::memcpy(one + 240, table + 16 * (16 - k), 16);
      Bytes got = x;
      gcm_avx512_gmult(got.data(), one);
      ASSERT_EQ(to_hex(got), to_hex(want)) << "power " << k;
    }
    const Bytes data = random_bytes(rng, 1600);
    for (size_t len = 0; len <= 1600; len += (round < 2 ? 1 : 7)) {
      const Bytes state = random_bytes(rng, 16);
      Bytes want = state, got = state;
      Bytes padded(data.begin(), data.begin() + static_cast<long>(len));
      padded.resize((len + 15) / 16 * 16, 0);
      ghash_portable_blocks(want.data(), ref_table, padded.data(), padded.size());
      gcm_avx512_ghash(got.data(), table, data.data(), len);
      ASSERT_EQ(to_hex(got), to_hex(want)) << "ghash " << len;
      ghash_portable_mul(want.data(), ref_table);
      gcm_avx512_gmult(got.data(), table);
      ASSERT_EQ(to_hex(got), to_hex(want)) << "gmult after " << len;
    }
  }
}

// J0 and E(K, J0) equal the generic path's for IVs of 0 to 600 bytes and around the second
// 48-block stride; the counter block is J0 reversed.
TEST(GcmAvx512, SetIvMatchesGenericJ0) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x1f);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes ivs = random_bytes(rng, 1537);
    std::vector<size_t> lens;
    for (size_t n = 0; n <= 600; ++n) lens.push_back(n);
    for (size_t n : {1535, 1536, 1537}) lens.push_back(n);
    for (size_t n : lens) {
      const Bytes iv(ivs.begin(), ivs.begin() + static_cast<long>(n));
      Bytes tag_mask;
      Bytes j0 = reference_j0(k, iv, &tag_mask);
      GCM128_CONTEXT ctx;
      k.start(&ctx, true, iv);
      std::reverse(j0.begin(), j0.end());
      ASSERT_EQ(to_hex(ctx.counter_block, 16), to_hex(j0)) << key_len << " iv " << n;
      ASSERT_EQ(to_hex(ctx.encrypted_j0, 16), to_hex(tag_mask)) << key_len << " iv " << n;
      ASSERT_EQ(ctx.msg_partial, 0u);
      ASSERT_EQ(to_hex(ctx.hash_state, 16), std::string(32, '0'));
    }
  }
}

// ---- one call ------------------------------------------------------------------------------------

// Every length from 0 to 2,900 bytes in one call (each finishing path after 0, 1 and 2 loop
// iterations, each tail length), with AAD of 0, 13 and 16 bytes, and two long messages: the same
// ciphertext and tag as the generic path, and the state the next call continues from.
TEST(GcmAvx512, OneCallEveryLength) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0xca11);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes iv = random_bytes(rng, 12), text = random_bytes(rng, 65536 + 13);
    const Bytes j0 = reference_j0(k, iv);
    std::vector<size_t> lens;
    for (size_t n = 0; n <= 2900; ++n) lens.push_back(n);
    lens.push_back(16384);
    lens.push_back(65536 + 13);
    for (size_t len : lens) {
      const Bytes pt(text.begin(), text.begin() + static_cast<long>(len));
      const Bytes aad = random_bytes(rng, len % 3 == 0 ? 0 : len % 3 == 1 ? 13 : 16);
      ASSERT_TRUE(matches_generic(k, iv, aad, pt))
          << key_len << " len " << len << " aad " << aad.size();
      for (bool encrypt : {true, false}) {
        GCM128_CONTEXT ctx;
        k.start(&ctx, true, iv);
        Bytes out(len);
        ASSERT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
        ASSERT_TRUE(encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, pt.data(), out.data(), len,
                                                aes_hw_ctr32_blocks)
                            : gcm_decrypt_ctr32(&ctx, &k.schedule, pt.data(), out.data(), len,
                                                aes_hw_ctr32_blocks));
        const uint32_t want_partial = len == 256 ? 16 : static_cast<uint32_t>(len % 16);
        ASSERT_EQ(ctx.msg_partial, want_partial) << key_len << " len " << len << " " << encrypt;
        ASSERT_EQ(to_hex(ctx.counter_block, 16),
                  to_hex(reversed_counter(j0, static_cast<uint32_t>((len + 15) / 16))))
            << key_len << " len " << len << " " << encrypt;
      }
    }
  }
}

// ---- splits --------------------------------------------------------------------------------------

// A message split into calls gives the one-call ciphertext and tag, and opens the same way: every
// 2-way split of every length up to 300 bytes and of 600 and 2,900 bytes, 1 and 16 bytes per call,
// random cuts, and a first call ending inside a block (p = 1, 5, 8, 15, or 16 waiting) followed by
// a call that just misses, fills or passes the block and by one that reaches each path border.
TEST(GcmAvx512, SplitsMatchOneCall) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x5b11);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes iv = random_bytes(rng, 12), aad = random_bytes(rng, 13);
    const Bytes text = random_bytes(rng, 4096);
    auto prefix = [&](size_t n) {
      return Bytes(text.begin(), text.begin() + static_cast<long>(n));
    };
    std::vector<size_t> every_split = {600, 2900};
    for (size_t len = 0; len <= 300; len += kSanitized ? 13 : 1) every_split.push_back(len);
    for (size_t len : every_split) {
      const Bytes pt = prefix(len);
      const Sealed want = seal(k, false, iv, aad, pt);
      for (size_t cut = 0; cut <= len; ++cut) {
        ASSERT_TRUE(matches_generic(k, iv, aad, pt, {cut}, &want))
            << key_len << " " << len << " @" << cut;
      }
    }
    {
      const Bytes pt = prefix(600);
      const Sealed want = seal(k, false, iv, aad, pt);
      for (size_t step : {1, 16}) {
        std::vector<size_t> cuts;
        for (size_t at = step; at < pt.size(); at += step) cuts.push_back(at);
        ASSERT_TRUE(matches_generic(k, iv, aad, pt, cuts, &want)) << key_len << " step " << step;
      }
    }
    for (int i = 0; i < 2000 / 3 + 1; ++i) {
      const Bytes pt = prefix(rng() % 4097);
      std::vector<size_t> cuts(1 + rng() % 6);
      for (auto& c : cuts) c = pt.empty() ? 0 : rng() % (pt.size() + 1);
      std::sort(cuts.begin(), cuts.end());
      ASSERT_TRUE(matches_generic(k, iv, aad, pt, cuts)) << key_len << " random " << i;
    }
    // Every length up to 1,300 bytes cut at random points.
    for (size_t len = 1; len <= 1300; ++len) {
      const Bytes pt = prefix(len);
      const Sealed want = seal(k, false, iv, aad, pt);
      for (int i = 0; i < (kSanitized ? 3 : 50); ++i) {
        std::vector<size_t> cuts(1 + rng() % 5);
        for (auto& c : cuts) c = rng() % (len + 1);
        std::sort(cuts.begin(), cuts.end());
        ASSERT_TRUE(matches_generic(k, iv, aad, pt, cuts, &want)) << key_len << " len " << len;
      }
    }
    // First call leaving p bytes of an open block (16: the short path's waiting 16th block).
    const size_t kBorders[] = {1,   16,  17,  255,  256,  257,  511,  512,  513,
                               767, 768, 769, 1279, 1280, 1281, 2047, 2048, 2049};
    for (size_t p : {1, 5, 8, 15, 16}) {
      const size_t first = p == 16 ? 256 : 32 + p;
      std::vector<size_t> seconds = {15 - p, 16 - p, 17 - p};
      for (size_t b : kBorders) seconds.push_back(b + (16 - p));
      for (size_t second : seconds) {
        if (second > 4096 - first) continue;
        const Bytes pt = prefix(first + second);
        ASSERT_TRUE(matches_generic(k, iv, aad, pt, {first}))
            << key_len << " p " << p << " then " << second;
      }
    }
  }
}

// The carry-in alone: p = 5 then 3 bytes uses keystream bytes 5..7 and moves nothing else; a
// waiting 16th block then 1 byte multiplies the block and seals the byte under the next counter;
// both ways, p = 10 and 6 or 3 more bytes complete the block or leave it open, counter unchanged.
TEST(GcmAvx512, CarryInRows) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0xc1);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes iv = random_bytes(rng, 12), pt = random_bytes(rng, 257);
    const Bytes j0 = reference_j0(k, iv);
    GCM128_CONTEXT ctx;
    // p = 5, 3 more bytes.
    k.start(&ctx, true, iv);
    Bytes out(8);
    ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &k.schedule, pt.data(), out.data(), 5, nullptr));
    ASSERT_EQ(ctx.msg_partial, 5u);
    GCM128_CONTEXT before = ctx;
    ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &k.schedule, pt.data() + 5, out.data() + 5, 3, nullptr));
    EXPECT_EQ(ctx.msg_partial, 8u);
    for (int i = 5; i < 8; ++i) {
      EXPECT_EQ(out[i], pt[i] ^ before.keystream_block[i]) << i;
    }
    EXPECT_EQ(std::memcmp(ctx.counter_block, before.counter_block, 16), 0);
    EXPECT_EQ(std::memcmp(ctx.keystream_block, before.keystream_block, 16), 0);
    for (int i = 0; i < 16; ++i) {
      const uint8_t delta = ctx.hash_state[i] ^ before.hash_state[i];
      EXPECT_EQ(delta, i >= 5 && i < 8 ? out[i] : 0) << "hash byte " << i;
    }
    // 256 bytes leave the 16th block waiting; 1 more byte.
    k.start(&ctx, true, iv);
    Bytes out2(257);
    ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &k.schedule, pt.data(), out2.data(), 256, nullptr));
    ASSERT_EQ(ctx.msg_partial, 16u);
    ASSERT_TRUE(
        gcm_encrypt_ctr32(&ctx, &k.schedule, pt.data() + 256, out2.data() + 256, 1, nullptr));
    EXPECT_EQ(ctx.msg_partial, 1u);
    EXPECT_EQ(to_hex(ctx.counter_block, 16), to_hex(reversed_counter(j0, 17)));
    uint8_t tag[16];
    gcm_write_tag(&ctx, tag, 16);
    const Sealed want = seal(k, false, iv, {}, pt);
    EXPECT_EQ(to_hex(out2), to_hex(want.ct));
    EXPECT_EQ(to_hex(tag, 16), to_hex(want.tag));

    // Both ways, p = 10: 6 more bytes complete the block, 3 do not; the counter stays.
    const Bytes msg(pt.begin(), pt.begin() + 16);
    const Sealed ref = seal(k, false, iv, {}, msg);
    for (bool encrypt : {true, false}) {
      for (size_t more : {6, 3}) {
        const Bytes& from = encrypt ? msg : ref.ct;
        const Bytes& to = encrypt ? ref.ct : msg;
        k.start(&ctx, true, iv);
        Bytes got(16);
        auto call = [&](size_t at, size_t n) {
          return encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, from.data() + at, got.data() + at,
                                             n, nullptr)
                         : gcm_decrypt_ctr32(&ctx, &k.schedule, from.data() + at, got.data() + at,
                                             n, nullptr);
        };
        ASSERT_TRUE(call(0, 10));
        const Bytes counter(ctx.counter_block, ctx.counter_block + 16);
        ASSERT_TRUE(call(10, more));
        EXPECT_EQ(ctx.msg_partial, (10 + more) % 16) << encrypt << " " << more;
        EXPECT_EQ(to_hex(ctx.counter_block, 16), to_hex(counter)) << encrypt << " " << more;
        ASSERT_TRUE(call(10 + more, 6 - more));
        gcm_write_tag(&ctx, tag, 16);
        EXPECT_EQ(to_hex(got), to_hex(to)) << encrypt << " " << more;
        EXPECT_EQ(to_hex(tag, 16), to_hex(ref.tag)) << encrypt << " " << more;
      }
    }
  }
}

// ---- counters ------------------------------------------------------------------------------------

// Counters set directly: the low byte at 0xEF and 0xF0 where a group of 16 starts, 0x100 - N and
// 0xFF - N where a tail of N blocks starts, and the 32-bit wrap from 0xFFFFFFFF. The generic path
// gets the same starting counter.
TEST(GcmAvx512, CountersNearCarryAndWrap) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0xc0);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes iv = random_bytes(rng, 12), text = random_bytes(rng, 3000);
    struct Case {
      uint32_t counter;  // J0's 32-bit counter
      size_t len;
      size_t step = 0;  // bytes per call, 0: one call
    };
    std::vector<Case> cases;
    // The low byte of the last counter used at 0xEF (16 more blocks stay below the carry) and
    // 0xF0 where a group of 16 starts, for the fill, the loop and the finishing stages.
    for (size_t len : {300, 600, 800, 1300, 2000}) {
      for (uint32_t low : {0xEFu, 0xF0u}) cases.push_back({0x12345600u + low, len});
    }
    // A tail of N blocks after one group of 16 (the below-32-blocks path: 256 + 16N - 1 bytes)
    // and after 32 (finish with fewer than 16 blocks), the last counter before it at low byte
    // 0x100 - N (the tail carries) and 0xFF - N (it just does not).
    for (uint32_t n = 1; n <= 16; ++n) {
      for (uint32_t groups : {1u, 2u}) {
        for (uint32_t low : {0x100u - n, 0xFFu - n}) {
          cases.push_back({0xAB000000u + ((low - 16 * groups) & 0xFFu), 256 * groups + 16 * n - 1});
        }
      }
    }
    for (uint32_t start : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFEu}) {
      for (size_t len : {48, 256, 300, 800, 2000}) cases.push_back({start, len});
    }
    // One-block calls across the wrap.
    cases.push_back({0xFFFFFFFDu, 80, 16});
    cases.push_back({0xFFFFFFFEu, 40, 1});
    for (const Case& c : cases) {
      const Bytes pt(text.begin(), text.begin() + static_cast<long>(c.len));
      std::vector<size_t> cuts;
      for (size_t at = c.step; c.step != 0 && at < c.len; at += c.step) cuts.push_back(at);
      // One message from the given counter, either way, on either record.
      auto run = [&](bool use_fast, bool encrypt, const Bytes& in) {
        GCM128_CONTEXT ctx;
        k.start(&ctx, use_fast, iv);
        uint8_t* cb = ctx.counter_block;
        if (use_fast) {
          std::memcpy(cb, &c.counter, 4);  // reversed form: little-endian counter first
        } else {
          const uint32_t next = c.counter + 1;
          for (int i = 0; i < 4; ++i) cb[12 + i] = static_cast<uint8_t>(next >> (24 - 8 * i));
        }
        Sealed s{Bytes(c.len), Bytes(16)};
        size_t at = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(c.len);
        for (size_t end : ends) {
          EXPECT_TRUE(encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, in.data() + at,
                                                  s.ct.data() + at, end - at, aes_hw_ctr32_blocks)
                              : gcm_decrypt_ctr32(&ctx, &k.schedule, in.data() + at,
                                                  s.ct.data() + at, end - at, aes_hw_ctr32_blocks));
          at = end;
        }
        if (use_fast) {
          // The first 12 bytes of J0 stay; the counter moved by the block count modulo 2^32.
          uint32_t got_counter;
          std::memcpy(&got_counter, cb, 4);
          EXPECT_EQ(got_counter, c.counter + static_cast<uint32_t>((c.len + 15) / 16));
          EXPECT_EQ(to_hex(cb + 4, 12), to_hex(Bytes(iv.rbegin(), iv.rend())));
        }
        gcm_write_tag(&ctx, s.tag.data(), 16);
        return s;
      };
      const Sealed want = run(false, true, pt);
      ASSERT_EQ(run(true, true, pt), want)
          << key_len << std::hex << " counter " << c.counter << std::dec << " len " << c.len;
      ASSERT_EQ(run(true, false, want.ct), (Sealed{pt, want.tag}))
          << key_len << std::hex << " counter " << c.counter << std::dec << " len " << c.len;
    }
  }
}

// Wycheproof's counter-wrap keys and 16-byte IVs (J0 near 2^32) with fresh messages whose lengths
// reach every path border.
TEST(GcmAvx512, WycheproofCounterWrapPairs) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x3a);
  size_t pairs = 0;
  test::for_each_wycheproof_test("aes_gcm_test.json", [&](const nlohmann::json&,
                                                          const nlohmann::json& t) {
    const auto& flags = t["flags"];
    if (std::find(flags.begin(), flags.end(), "CounterWrap") == flags.end()) return;
    ++pairs;
    Keys k(from_hex(t["key"]));
    const Bytes iv = from_hex(t["iv"]);
    for (size_t len : {1, 16, 48, 255, 256, 257, 300, 511, 512, 767, 768, 769, 1279, 1280, 2000}) {
      const Bytes pt = random_bytes(rng, len), aad = random_bytes(rng, 13);
      ASSERT_TRUE(matches_generic(k, iv, aad, pt)) << "tcId " << t["tcId"] << " len " << len;
    }
  });
  EXPECT_EQ(pairs, 36u);
}

// ---- memory --------------------------------------------------------------------------------------

// Room of `capacity` bytes that ends where an inaccessible page starts; end(len) is the start of
// its last len bytes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t capacity) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = ((capacity + page - 1) / page + 1) * page;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + size_ - page, page, PROT_NONE), 0);
    limit_ = base_ + size_ - page;
  }
  ~GuardedBuffer() { munmap(base_, size_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* end(size_t len) { return limit_ - len; }
  uint8_t* end(const Bytes& copy) {
    std::memcpy(limit_ - copy.size(), copy.data(), copy.size());
    return limit_ - copy.size();
  }

 private:
  size_t size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* limit_ = nullptr;
};

// Input, output and IV end at an inaccessible page (a read or write past the end faults), sealing
// and opening; in place gives the same bytes as separate buffers.
TEST(GcmAvx512, NoAccessPastBuffersAndInPlace) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x9a);
  std::vector<size_t> lens;
  for (size_t n = 1; n <= 600; ++n) lens.push_back(n);
  for (size_t n : {767, 768, 769, 1279, 1280, 1281, 2047, 2048, 2049}) lens.push_back(n);
  GuardedBuffer in_room(4096), out_room(4096), iv_room(128), aad_room(16);
  for (size_t key_len : kKeySizes) {
    Keys k(random_bytes(rng, key_len));
    const Bytes aad = random_bytes(rng, 13);
    for (size_t len : lens) {
      const Bytes pt = random_bytes(rng, len);
      const Bytes iv = random_bytes(rng, len % 7 == 0 ? 12 : len % 97 + 1);
      const Sealed want = seal(k, false, iv, aad, pt);
      const uint8_t* const iv_at = iv_room.end(iv);
      const uint8_t* const aad_at = aad_room.end(aad);
      for (bool encrypt : {true, false}) {
        const Bytes& from = encrypt ? pt : want.ct;
        const Bytes& to = encrypt ? want.ct : pt;
        uint8_t* const in = in_room.end(from);
        uint8_t* const out = out_room.end(len);
        // Separate buffers, with the message also cut so that a carry-in reads at the end.
        for (size_t cut : {size_t{0}, len - len / 3}) {
          GCM128_CONTEXT ctx;
          std::memset(&ctx, 0, sizeof ctx);
          ctx.key = k.fast;
          gcm_set_iv(&ctx, &k.schedule, iv_at, iv.size());
          ASSERT_TRUE(gcm_add_aad(&ctx, aad_at, aad.size()));
          for (const auto& [at, n] : {std::pair{size_t{0}, cut}, std::pair{cut, len - cut}}) {
            ASSERT_TRUE(encrypt
                            ? gcm_encrypt_ctr32(&ctx, &k.schedule, in + at, out + at, n, nullptr)
                            : gcm_decrypt_ctr32(&ctx, &k.schedule, in + at, out + at, n, nullptr));
          }
          Bytes tag(16);
          gcm_write_tag(&ctx, tag.data(), 16);
          ASSERT_EQ(to_hex(out, len), to_hex(to)) << key_len << " len " << len << " " << encrypt;
          ASSERT_EQ(to_hex(tag), to_hex(want.tag)) << key_len << " len " << len << " " << encrypt;
        }
        // In place.
        GCM128_CONTEXT ctx;
        k.start(&ctx, true, iv);
        ASSERT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
        ASSERT_TRUE(encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, in, in, len, nullptr)
                            : gcm_decrypt_ctr32(&ctx, &k.schedule, in, in, len, nullptr));
        ASSERT_EQ(to_hex(in, len), to_hex(to)) << "in place " << key_len << " " << len;
      }
    }
  }
}

// The key-power area is zeroed when the length exceeds 256 bytes and left alone otherwise, for
// GHASH, the IV set-up, encryption and decryption.
TEST(GcmAvx512, KeyPowerAreaWipedAbove256) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x3e);
  Keys k(random_bytes(rng, 16));
  const Bytes data = random_bytes(rng, 512);
  alignas(64) uint8_t frame[kGcmAvx512CryptFrameBytes];
  const Bytes untouched(kGcmAvx512GhashFrameBytes, 0xA5), zero(kGcmAvx512GhashFrameBytes, 0);
  for (size_t len : {256, 257, 512}) {
    const Bytes& want = len > 256 ? zero : untouched;
    uint8_t state[16] = {0};
    std::memset(frame, 0xA5, sizeof frame);
    gcm_avx512_ghash_frame(state, k.fast.hash_key_table, data.data(), len, frame);
    EXPECT_EQ(Bytes(frame, frame + want.size()), want) << "ghash " << len;

    GCM128_CONTEXT ctx;
    k.start(&ctx, true, Bytes(12, 1));
    std::memset(frame, 0xA5, sizeof frame);
    gcm_avx512_set_iv_frame(&k.schedule, &ctx, data.data(), len, frame);
    EXPECT_EQ(Bytes(frame, frame + want.size()), want) << "set iv " << len;

    k.start(&ctx, true, Bytes(12, 1));
    Bytes out(len);
    std::memset(frame, 0xA5, sizeof frame);
    gcm_avx512_encrypt_update_frame(&k.schedule, &ctx, &ctx.msg_partial, data.data(), len,
                                    out.data(), frame);
    EXPECT_EQ(Bytes(frame, frame + want.size()), want) << "encrypt " << len;
    const Bytes pt(data.begin(), data.begin() + static_cast<long>(len));
    const Bytes ct = seal(k, false, Bytes(12, 1), {}, pt).ct;
    EXPECT_EQ(to_hex(out), to_hex(ct)) << "encrypt " << len;

    k.start(&ctx, true, Bytes(12, 1));
    std::memset(frame, 0xA5, sizeof frame);
    gcm_avx512_decrypt_update_frame(&k.schedule, &ctx, &ctx.msg_partial, ct.data(), len, out.data(),
                                    frame);
    EXPECT_EQ(Bytes(frame, frame + want.size()), want) << "decrypt " << len;
    EXPECT_EQ(to_hex(out), to_hex(pt)) << "decrypt " << len;
  }
}

// ---- conformance ---------------------------------------------------------------------------------

// A known answer through gcm_set_iv, gcm_add_aad, gcm_encrypt_ctr32 and gcm_write_tag on an AVX-512
// record: ciphertext and the tag's first tag.size() bytes.
void check_seal(const std::string& where, const Bytes& key, const Bytes& iv, const Bytes& aad,
                const Bytes& pt, const Bytes& ct, const Bytes& tag) {
  Keys k(key);
  const Sealed got = seal(k, true, iv, aad, pt);
  ASSERT_EQ(to_hex(got.ct), to_hex(ct)) << where;
  ASSERT_EQ(to_hex(got.tag.data(), tag.size()), to_hex(tag)) << where;
}

TEST(GcmAvx512, WycheproofValidEntries) {
  REQUIRE_AVX512_GCM();
  size_t sealed = 0;
  test::for_each_wycheproof_test(
      "aes_gcm_test.json", [&](const nlohmann::json&, const nlohmann::json& t) {
        if (t["result"] != "valid") return;
        ++sealed;
        check_seal("tcId " + std::to_string(t["tcId"].get<int>()), from_hex(t["key"]),
                   from_hex(t["iv"]), from_hex(t["aad"]), from_hex(t["msg"]), from_hex(t["ct"]),
                   from_hex(t["tag"]));
      });
  EXPECT_GT(sealed, 100u);
}

// Every record of the CAVP encryption files, and every passing record of the decryption files
// sealed again from its plaintext (in an instrumented tree the first five of every section, which
// still cover every key, IV, AAD, message and tag size).
TEST(GcmAvx512, CavpEncryptAndResealedDecrypt) {
  REQUIRE_AVX512_GCM();
  for (const char* file :
       {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp",
        "gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"}) {
    const auto records = test::read_cavp(std::string("ciphers/AES/GCM/") + file);
    ASSERT_GT(records.size(), 100u) << file;
    size_t sealed = 0;
    for (const auto& r : records) {
      const auto& f = r.fields;
      if (r.fail || (kSanitized && std::stoi(f.at("Count")) >= 5)) continue;
      ++sealed;
      check_seal(std::string(file) + " " + r.section.at("Taglen") + "/" + f.at("Count"),
                 from_hex(f.at("Key")), from_hex(f.at("IV")), from_hex(f.at("AAD")),
                 from_hex(f.at("PT")), from_hex(f.at("CT")), from_hex(f.at("Tag")));
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(sealed, 100u) << file;
  }
}

// OpenSSL's EVP AES-GCM on random keys, nonces of 1 to 64 bytes, AAD of 0 to 600 bytes and text
// of 0 to 20,000 bytes, ours split into calls at random: our seal gives OpenSSL's ciphertext and
// tag, and our open of that ciphertext the plaintext and the tag.
TEST(GcmAvx512, MatchesOpenSsl) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x055);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  for (int i = 0; i < 300; ++i) {
    const size_t key_len = kKeySizes[i % 3];
    const Bytes key = random_bytes(rng, key_len), iv = random_bytes(rng, 1 + rng() % 64),
                aad = random_bytes(rng, rng() % 601), pt = random_bytes(rng, rng() % 20001);
    const EVP_CIPHER* cipher = key_len == 16   ? EVP_aes_128_gcm()
                               : key_len == 24 ? EVP_aes_192_gcm()
                                               : EVP_aes_256_gcm();
    Bytes want_ct(pt.size() + 16), want_tag(16);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, want_ct.data(), &n, pt.data(), static_cast<int>(pt.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want_ct.data() + n, &m), 1);
    want_ct.resize(static_cast<size_t>(n + m));
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, want_tag.data()), 1);
    std::vector<size_t> cuts(rng() % 5);
    for (auto& c : cuts) c = pt.empty() ? 0 : rng() % (pt.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    Keys k(key);
    const Sealed got = seal(k, true, iv, aad, pt, cuts);
    ASSERT_EQ(to_hex(got.ct), to_hex(want_ct)) << i;
    ASSERT_EQ(to_hex(got.tag), to_hex(want_tag)) << i;
    const Sealed opened = run_gcm(k, true, false, iv, aad, want_ct, cuts);
    ASSERT_EQ(to_hex(opened.ct), to_hex(pt)) << i;
    ASSERT_EQ(to_hex(opened.tag), to_hex(want_tag)) << i;
  }
  EVP_CIPHER_CTX_free(ctx);
}

// ---- instruction traces --------------------------------------------------------------------------

// The instruction addresses one call executes, stepped one instruction at a time in a child
// process between two stops. Everything the call touches is allocated before the fork. Empty when
// the system does not let a process trace its child.
std::vector<uint64_t> trace_call(const std::function<void()>& call) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    raise(SIGSTOP);
    call();
    raise(SIGSTOP);
    _exit(0);
  }
  std::vector<uint64_t> rips;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return rips;
  constexpr size_t kLimit = 2'000'000;
  while (rips.size() < kLimit) {
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != SIGTRAP) break;  // the second stop
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) break;
    rips.push_back(regs.rip);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return rips;
}

// Calls whose public values (lengths, the open block's length, the round count and the counter)
// are equal execute the same instructions whatever the key, H, the data or the IV: the key table
// for H with its top bit clear and set, gmult, GHASH, the IV set-up and encryption at the borders
// of its paths.
TEST(GcmAvx512, TracesDependOnlyOnPublicValues) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x7ace);
  if (kSanitized) {
    GTEST_SKIP()
        << "instrumented code is not the code whose traces matter; the plain tree runs this";
  }
  if (trace_call([] {}).empty()) {
    GTEST_SKIP() << "this system does not let a process trace its child";
  }
  struct Run {
    const char* what;
    std::function<void(int variant)> prepare;
    std::function<void()> call;
  };
  // Two of everything secret; prepare(v) loads variant v before the fork.
  uint8_t table[256];
  uint64_t h[2];
  uint8_t state[16];
  Bytes data(2100), iv(600);
  alignas(64) uint8_t frame[kGcmAvx512CryptFrameBytes];
  GCM128_CONTEXT ctx;
  std::vector<std::unique_ptr<Keys>> keys;
  for (size_t key_len : kKeySizes) {
    for (int v = 0; v < 2; ++v) keys.push_back(std::make_unique<Keys>(random_bytes(rng, key_len)));
  }
  int cur = 0;  // the variant prepared last
  auto refill = [&](int v) {
    cur = v;
    std::mt19937_64 r(1000 + v);
    for (auto& b : data) b = static_cast<uint8_t>(r());
    for (auto& b : iv) b = static_cast<uint8_t>(r());
    for (auto& b : state) b = static_cast<uint8_t>(r());
  };
  std::vector<Run> runs;
  runs.push_back({"init key",
                  [&](int v) {
                    h[0] = v == 0 ? 0x0123456789abcdefull : 0xfedcba9876543210ull;
                    h[1] = v == 0 ? 0x1111111111111111ull : 0x8888888888888889ull;
                  },
                  [&] { gcm_avx512_init_key(table, h); }});
  runs.push_back({"gmult",
                  [&](int v) {
                    refill(v);
                    std::memcpy(table, keys[v]->fast.hash_key_table, 256);
                  },
                  [&] { gcm_avx512_gmult(state, table); }});
  for (size_t len : {13, 300, 800}) {
    runs.push_back({"ghash",
                    [&, len](int v) {
                      refill(v);
                      std::memcpy(table, keys[v]->fast.hash_key_table, 256);
                    },
                    [&, len] { gcm_avx512_ghash_frame(state, table, data.data(), len, frame); }});
  }
  // Single-stepping is slow under virtualisation: every border for AES-128, a few for the others.
  struct EncryptCase {
    size_t key_index;  // of the first of the two keys of one size
    uint32_t p;
    size_t len;
  };
  std::vector<EncryptCase> encrypts;
  for (size_t len : {1, 17, 257, 300, 767, 1279}) encrypts.push_back({0, 0, len});
  for (size_t len : {3, 300}) {
    encrypts.push_back({0, 5, len});
    encrypts.push_back({0, 16, len});
  }
  for (size_t key_index : {2, 4}) {
    for (size_t len : {17, 300}) encrypts.push_back({key_index, 0, len});
  }
  for (size_t key_index : {0, 2, 4}) {
    for (size_t iv_len : {12, 13, 600}) {
      if (key_index != 0 && iv_len != 12) continue;
      runs.push_back({"set iv",
                      [&, key_index](int v) {
                        refill(v);
                        std::memset(&ctx, 0, sizeof ctx);
                        ctx.key = keys[key_index + v]->fast;
                      },
                      [&, key_index, iv_len] {
                        gcm_avx512_set_iv_frame(&keys[key_index + cur]->schedule, &ctx, iv.data(),
                                                iv_len, frame);
                      }});
    }
  }
  // Encryption and decryption from an equal counter block and open-block length.
  for (bool encrypt : {true, false}) {
    for (size_t i = 0; i < encrypts.size(); ++i) {
      // Decryption shares the paths: every other case.
      if (!encrypt && i % 2 == 1) continue;
      const EncryptCase e = encrypts[i];
      runs.push_back({encrypt ? "encrypt" : "decrypt",
                      [&, e](int v) {
                        refill(v);
                        std::memset(&ctx, 0, sizeof ctx);
                        ctx.key = keys[e.key_index + v]->fast;
                        std::memset(ctx.counter_block, 0x42, 16);
                        std::memcpy(ctx.keystream_block, state, 16);
                        std::memcpy(ctx.hash_state, state, 16);
                        ctx.msg_partial = e.p;
                      },
                      [&, e, encrypt] {
                        (encrypt ? gcm_avx512_encrypt_update_frame
                                 : gcm_avx512_decrypt_update_frame)(
                            &keys[e.key_index + cur]->schedule, &ctx, &ctx.msg_partial, data.data(),
                            e.len, data.data(), frame);
                      }});
    }
  }
  for (const Run& run : runs) {
    std::vector<uint64_t> traces[2];
    for (int v = 0; v < 2; ++v) {
      run.prepare(v);
      traces[v] = trace_call(run.call);
      ASSERT_FALSE(traces[v].empty()) << run.what;
    }
    EXPECT_EQ(traces[0], traces[1])
        << run.what << ": " << traces[0].size() << " vs " << traces[1].size() << " instructions";
  }
}

// ---- refusals ------------------------------------------------------------------------------------

// A schedule whose round count names no AES key size makes each routine return without writing:
// the output, the whole context and the partial count stay as they were, with a block in progress
// or without. Only the key-power area is still wiped after a length above 256 bytes.
TEST(GcmAvx512, UnknownRoundCountsWriteNothing) {
  REQUIRE_AVX512_GCM();
  std::mt19937_64 rng(0x5d);
  Keys k(random_bytes(rng, 16));
  const Bytes in = random_bytes(rng, 300);
  alignas(64) uint8_t frame[kGcmAvx512CryptFrameBytes];
  enum Op { kSetIv, kEncrypt, kDecrypt };
  for (uint32_t rounds : {0u, 10u, 12u, 14u, 0xffffffffu}) {
    AES_KEY_SCHEDULE bad = k.schedule;
    bad.round_count = rounds;
    for (Op op : {kSetIv, kEncrypt, kDecrypt}) {
      for (size_t open_block : {0, 5}) {
        for (size_t len : {16, 300}) {
          GCM128_CONTEXT ctx;
          k.start(&ctx, true, Bytes(13, 1));
          uint8_t head[5];
          ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &k.schedule, in.data(), head, open_block, nullptr));
          ASSERT_EQ(ctx.msg_partial, open_block);
          GCM128_CONTEXT before;
          std::memcpy(&before, &ctx, sizeof ctx);
          Bytes out(len, 0xC3);
          std::memset(frame, 0xA5, sizeof frame);
          switch (op) {
            case kSetIv:
              gcm_avx512_set_iv_frame(&bad, &ctx, in.data(), len, frame);
              break;
            case kEncrypt:
            case kDecrypt:
              (op == kEncrypt ? gcm_avx512_encrypt_update_frame : gcm_avx512_decrypt_update_frame)(
                  &bad, &ctx, &ctx.msg_partial, in.data(), len, out.data(), frame);
              break;
          }
          const std::string what = "rounds " + std::to_string(rounds) + " op " +
                                   std::to_string(op) + " open " + std::to_string(open_block) +
                                   " len " + std::to_string(len);
          EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << what;
          EXPECT_EQ(out, Bytes(len, 0xC3)) << what;
          const Bytes area(frame, frame + kGcmAvx512GhashFrameBytes);
          EXPECT_EQ(area, Bytes(kGcmAvx512GhashFrameBytes, len > 256 ? 0 : 0xA5)) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv_lc
