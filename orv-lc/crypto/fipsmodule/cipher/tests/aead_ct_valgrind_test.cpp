// Constant-time checks: keys and data are marked undefined for valgrind memcheck, so any branch or
// memory index that depends on them fails the run (CTest runs this binary under
// `valgrind --error-exitcode=1`). Outside valgrind the marks do nothing and the results are still
// checked against the unmarked computation. Sizes stay small: valgrind is slow.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstring>

#include "chacha/internal.hpp"
#include "cipher_extra/internal.hpp"
#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "orv_lc/poly1305.h"

namespace orv_lc::aead_test {
namespace {

void secret(const void* p, size_t len) { VALGRIND_MAKE_MEM_UNDEFINED(p, len); }
void declassify(const void* p, size_t len) { VALGRIND_MAKE_MEM_DEFINED(p, len); }

TEST(AeadConstantTime, PortableAndSsse3Ghash) {
  struct Impl {
    ghash_init_fn init;
    ghash_mul_fn mul;
    ghash_blocks_fn blocks;
    const char* needs;
  };
  const Impl kImpls[] = {{ghash_portable_init, ghash_portable_mul, ghash_portable_blocks, ""},
                         {ghash_ssse3_init, ghash_ssse3_mul, ghash_ssse3_blocks, "ssse3"}};
  std::mt19937_64 rng(1);
  uint64_t h[2] = {rng(), rng()};
  const Bytes data = random_bytes(rng, 64);
  Bytes want;
  for (const Impl& impl : kImpls) {
    if (!cpu_can_run(impl.needs)) continue;
    uint8_t table[256] = {0};
    uint8_t state[16] = {0};
    Bytes d = data;
    secret(h, sizeof h);
    secret(d.data(), d.size());
    impl.init(table, h);
    impl.blocks(state, table, d.data(), d.size());
    impl.mul(state, table);
    declassify(state, 16);
    declassify(h, sizeof h);
    if (want.empty()) {
      want.assign(state, state + 16);
    } else {
      EXPECT_EQ(to_hex(state, 16), to_hex(want));
    }
  }
}

TEST(AeadConstantTime, Poly1305SerialAndLanes) {
  std::mt19937_64 rng(2);
  for (size_t len : {0, 15, 32, 33, 100, 200}) {
    Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, len);
    poly1305_state st;
    Bytes want(16);
    poly1305_start(&st, key.data());
    poly1305_absorb(&st, msg.data(), len);
    poly1305_finish(&st, want.data());
    secret(key.data(), key.size());
    secret(msg.data(), msg.size());
    Bytes tag(16);
    poly1305_start(&st, key.data());
    poly1305_absorb(&st, msg.data(), len);
    poly1305_finish(&st, tag.data());
    declassify(tag.data(), tag.size());
    EXPECT_EQ(to_hex(tag), to_hex(want)) << len;
  }
}

TEST(AeadConstantTime, ScalarChacha20) {
  std::mt19937_64 rng(3);
  Bytes key = random_bytes(rng, 32), in = random_bytes(rng, 150), out(150), want(150);
  const uint32_t counter[4] = {1, 2, 3, 4};
  chacha20_xor_scalar(want.data(), in.data(), in.size(), key.data(), counter);
  secret(key.data(), key.size());
  secret(in.data(), in.size());
  chacha20_xor_scalar(out.data(), in.data(), in.size(), key.data(), counter);
  declassify(out.data(), out.size());
  EXPECT_EQ(to_hex(out), to_hex(want));
}

// The stitched AES-GCM forms with round keys, hash powers, counter prefix, hash state and data
// secret; only the length and the round count are public. (Valgrind hides VAES and VPCLMULQDQ from
// the program, so under memcheck only the 128-bit form runs; outside it both forms are checked
// against each other.)
TEST(AeadConstantTime, StitchedGcmForms) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("avx") ||
      !__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) {
    GTEST_SKIP() << "processor without AES-NI, AVX and PCLMULQDQ";
  }
  const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vaes") &&
                    __builtin_cpu_supports("vpclmulqdq");
  std::mt19937_64 rng(4);
  for (const bool encrypt : {true, false}) {
    const Bytes key = random_bytes(rng, 32), in = random_bytes(rng, 17 * 96),
                counter0 = random_bytes(rng, 16);
    AES_KEY_SCHEDULE schedule;
    ASSERT_EQ(aes_hw_expand_encrypt_key(key.data(), 256, &schedule), 0);
    const uint64_t h[2] = {rng(), rng()};
    uint8_t table[256] = {0};
    ghash_avx_init(table, h);
    Bytes want;
    for (const bool use_wide : {false, true}) {
      if (use_wide && !wide) continue;
      Bytes data = in, out(in.size()), counter = counter0, state(16, 3);
      secret(schedule.round_keys, sizeof schedule.round_keys);
      secret(table, sizeof table);
      secret(data.data(), data.size());
      secret(counter.data(), counter.size());
      secret(state.data(), state.size());
      const size_t done = (use_wide ? gcm_bulk_vaes : gcm_bulk_aesni)(
          data.data(), out.data(), data.size(), &schedule, counter.data(), table, state.data(),
          encrypt);
      declassify(out.data(), out.size());
      declassify(counter.data(), counter.size());
      declassify(state.data(), state.size());
      declassify(schedule.round_keys, sizeof schedule.round_keys);
      declassify(table, sizeof table);
      EXPECT_EQ(done, in.size());
      Bytes got = out;
      got.insert(got.end(), state.begin(), state.end());
      got.insert(got.end(), counter.begin(), counter.end());
      if (want.empty()) {
        want = got;
      } else {
        EXPECT_EQ(to_hex(got), to_hex(want)) << (encrypt ? "encrypt" : "decrypt");
      }
    }
  }
}

// The AVX2 one-pass ChaCha20-Poly1305 past one eight-block step (the stitched rounds with the
// register Poly1305), sealing and opening, with key and data secret.
TEST(AeadConstantTime, OnePassChacha20Poly1305) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2") ||
      (cpu_word(2) & 0x120) != 0x120) {
    GTEST_SKIP() << "no AVX2 and BMI2";
  }
  std::mt19937_64 rng(5);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12),
              ad = random_bytes(rng, 13), in = random_bytes(rng, 1000);
  for (const bool seal : {true, false}) {
    Bytes want;
    for (const bool marked : {false, true}) {
      chacha20_poly1305_asm_block block{};
      std::memcpy(block.key, key.data(), 32);
      std::memcpy(block.nonce, nonce.data(), 12);
      Bytes data = in, out(in.size());
      if (marked) {
        secret(block.key, 32);
        secret(data.data(), data.size());
      }
      (seal ? chacha20_poly1305_seal_asm : chacha20_poly1305_open_asm)(
          out.data(), data.data(), data.size(), ad.data(), ad.size(), &block);
      declassify(out.data(), out.size());
      declassify(&block, 16);
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&block),
                 reinterpret_cast<uint8_t*>(&block) + 16);
      if (!marked) {
        want = out;
      } else {
        EXPECT_EQ(to_hex(out), to_hex(want)) << (seal ? "seal" : "open");
      }
    }
  }
}

// Both AEAD tag comparisons: with key, ciphertext and tag secret, only the verdict is public.
TEST(AeadConstantTime, TagComparisons) {
  for (auto getter : {aead_method_aes128_gcm, aead_method_chacha20_poly1305}) {
    Bytes key(getter()->key_len, 7);
    const Bytes nonce(12, 8), pt(40, 9);
    EVP_AEAD_CTX ctx;
    aead_ctx_zero_init(&ctx);
    ASSERT_TRUE(aead_ctx_init(&ctx, getter(), key.data(), key.size(), 0));
    Bytes sealed(56);
    size_t len = 0;
    ASSERT_TRUE(
        aead_ctx_seal(&ctx, sealed.data(), &len, 56, nonce.data(), 12, pt.data(), 40, nullptr, 0));
    for (size_t flip : {size_t{0}, size_t{50}, size_t{56}}) {
      Bytes input = sealed;
      if (flip < input.size()) input[flip] ^= 1;
      // The key material only: the round count and the routine pointers beside it are public.
      const auto* gcm = reinterpret_cast<const AEAD_AES_GCM_CTX*>(ctx.state.opaque);
      if (getter == aead_method_chacha20_poly1305) {
        secret(ctx.state.opaque, 32);
      } else {
        secret(gcm->aes_key.round_keys, sizeof gcm->aes_key.round_keys);
        secret(gcm->gcm_key.hash_key_table, sizeof gcm->gcm_key.hash_key_table);
      }
      secret(input.data(), input.size());
      Bytes out(40);
      const int ok = ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(
          &ctx, out.data(), &len, out.size(), nonce.data(), 12, input.data(), 56, nullptr, 0);
      declassify(ctx.state.opaque, sizeof ctx.state.opaque);
      declassify(out.data(), out.size());
      EXPECT_EQ(ok, flip == 56 ? 1 : 0);
      err_clear_queue();
    }
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
