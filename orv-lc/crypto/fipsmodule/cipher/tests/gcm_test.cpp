// GHASH and GCM: CAVP and Wycheproof known answers (128- and 256-bit keys through the AEADs,
// 192-bit keys through the GCM layer), every GHASH implementation and the stitched path against
// the portable code, piecewise calls, the length limits, and the implementation each path matrix
// row must run.
#include <gtest/gtest.h>

#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"

namespace orv_lc::aead_test {
namespace {

// A key set up through the AES counter-mode set-up, as the AEADs do it.
struct GcmKey {
  AES_KEY_SCHEDULE schedule;
  GCM128_KEY key;
  aes_ctr32_fn ctr;
  explicit GcmKey(const Bytes& k) {
    ctr = ORV_LC_SYMBOL(aes_ctr_set_key)(&schedule, &key, nullptr, k.data(), k.size());
  }
  void start(GCM128_CONTEXT* ctx, const Bytes& iv) const {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->key = key;
    gcm_set_iv(ctx, &schedule, iv.data(), iv.size());
  }
};

// One-shot GCM through the GCM layer: ciphertext (or plaintext) and the full 16-byte tag.
Bytes gcm_crypt(const GcmKey& k, const Bytes& iv, const Bytes& aad, const Bytes& in, bool encrypt,
                uint8_t tag[16]) {
  GCM128_CONTEXT ctx;
  k.start(&ctx, iv);
  Bytes out(in.size());
  EXPECT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
  EXPECT_TRUE(encrypt
                  ? gcm_encrypt_ctr32(&ctx, &k.schedule, in.data(), out.data(), in.size(), k.ctr)
                  : gcm_decrypt_ctr32(&ctx, &k.schedule, in.data(), out.data(), in.size(), k.ctr));
  gcm_write_tag(&ctx, tag, 16);
  return out;
}

const EVP_AEAD* general_aead(size_t key_len) {
  return key_len == 16 ? aead_method_aes128_gcm() : aead_method_aes256_gcm();
}

// One known-answer case: 128- and 256-bit keys through the AEAD with the given tag length, 192-bit
// keys through gcm_*. `valid` false: opening must fail with (30, 101) and a zeroed output.
void check_gcm_case(const std::string& where, const Bytes& key, const Bytes& iv, const Bytes& aad,
                    const Bytes& pt, const Bytes& ct, const Bytes& tag, bool valid) {
  SCOPED_TRACE(where);
  if (key.size() == 24) {
    GcmKey k(key);
    uint8_t got_tag[16];
    if (valid) {
      EXPECT_EQ(to_hex(gcm_crypt(k, iv, aad, pt, true, got_tag)), to_hex(ct));
      EXPECT_EQ(to_hex(got_tag, tag.size()), to_hex(tag));
    }
    GCM128_CONTEXT ctx;
    k.start(&ctx, iv);
    Bytes out(ct.size());
    ASSERT_TRUE(gcm_add_aad(&ctx, aad.data(), aad.size()));
    ASSERT_TRUE(gcm_decrypt_ctr32(&ctx, &k.schedule, ct.data(), out.data(), ct.size(), k.ctr));
    // An empty IV is the AEADs' refusal; the GCM layer hashes it like any other length, and the
    // vectors' tag is that hash.
    EXPECT_EQ(gcm_finish(&ctx, tag.data(), tag.size()), valid || iv.empty() ? 1 : 0);
    if (valid) {
      EXPECT_EQ(to_hex(out), to_hex(pt));
    }
    return;
  }
  EVP_AEAD_CTX ctx;
  aead_ctx_zero_init(&ctx);
  ASSERT_TRUE(aead_ctx_init(&ctx, general_aead(key.size()), key.data(), key.size(), tag.size()));
  Bytes joined = ct;
  joined.insert(joined.end(), tag.begin(), tag.end());
  if (iv.empty()) {
    Bytes out(pt.size() + 16, 0x55);
    size_t len = 9;
    EXPECT_FALSE(aead_ctx_seal(&ctx, out.data(), &len, out.size(), iv.data(), 0, pt.data(),
                               pt.size(), aad.data(), aad.size()));
    EXPECT_EQ(take_error(), (ErrCode{30, 111}));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0));
    Bytes back(joined.size(), 0x55);
    EXPECT_FALSE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&ctx, back.data(), &len, back.size(), iv.data(),
                                                  0, joined.data(), joined.size(), aad.data(),
                                                  aad.size()));
    EXPECT_EQ(take_error(), (ErrCode{30, 111}));
    EXPECT_EQ(back, Bytes(back.size(), 0));
    return;
  }
  if (valid) {
    Bytes sealed(pt.size() + tag.size());
    size_t len = 0;
    ASSERT_TRUE(aead_ctx_seal(&ctx, sealed.data(), &len, sealed.size(), iv.data(), iv.size(),
                              pt.data(), pt.size(), aad.data(), aad.size()));
    EXPECT_EQ(to_hex(sealed), to_hex(joined));
  }
  Bytes out(joined.size(), 0x55);
  size_t out_len = 7;
  const int ok =
      ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&ctx, out.data(), &out_len, out.size(), iv.data(), iv.size(),
                                       joined.data(), joined.size(), aad.data(), aad.size());
  if (valid) {
    ASSERT_EQ(ok, 1);
    out.resize(out_len);
    EXPECT_EQ(to_hex(out), to_hex(pt));
  } else {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(take_error(), (ErrCode{30, 101}));
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0));
  }
}

// The plain CTest entry (ORV_AEAD_CAVP_FULL set) runs the whole files; the path-matrix rows and the
// emulated processor take the first five records of every section, which still covers every key,
// IV, AAD, message and tag size and FAIL entries, at a third of the time.
TEST(Gcm, CavpVectors) {
  const bool sample = std::getenv("ORV_AEAD_CAVP_FULL") == nullptr;
  for (const char* file :
       {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp",
        "gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"}) {
    const auto records = test::read_cavp(std::string("ciphers/AES/GCM/") + file);
    ASSERT_GT(records.size(), 100u) << file;
    size_t fails = 0;
    for (const auto& r : records) {
      const auto& f = r.fields;
      if (sample && std::stoi(f.at("Count")) >= 5) continue;
      fails += r.fail;
      check_gcm_case(std::string(file) + " " + r.section.at("Taglen") + "/" + f.at("Count"),
                     from_hex(f.at("Key")), from_hex(f.at("IV")), from_hex(f.at("AAD")),
                     r.fail ? Bytes{} : from_hex(f.at("PT")), from_hex(f.at("CT")),
                     from_hex(f.at("Tag")), !r.fail);
      if (::testing::Test::HasFailure()) return;
    }
    if (std::string(file).find("Decrypt") != std::string::npos) {
      EXPECT_GT(fails, 0u) << file;
    }
  }
}

TEST(Gcm, Wycheproof) {
  const size_t ran = test::for_each_wycheproof_test(
      "aes_gcm_test.json", [](const nlohmann::json& g, const nlohmann::json& t) {
        const int id = t["tcId"];
        check_gcm_case("tcId " + std::to_string(id), from_hex(t["key"]), from_hex(t["iv"]),
                       from_hex(t["aad"]), from_hex(t["msg"]), from_hex(t["ct"]),
                       from_hex(t["tag"]), t["result"] != "invalid");
        (void)g;
      });
  EXPECT_GT(ran, 0u);
}

struct GhashImpl {
  const char* name;
  ghash_init_fn init;
  ghash_mul_fn mul;
  ghash_blocks_fn blocks;
  const char* needs;
};
const GhashImpl kGhashImpls[] = {
    {"ssse3", ghash_ssse3_init, ghash_ssse3_mul, ghash_ssse3_blocks, "ssse3"},
    {"clmul", ghash_clmul_init, ghash_clmul_mul, ghash_clmul_blocks, "pclmul"},
    {"avx", ghash_avx_init, ghash_avx_mul, ghash_avx_blocks, "avx"},
};

// Every GHASH implementation equals the portable one, one block and many (all aggregation
// widths and their tails).
TEST(Gcm, GhashImplementationsMatchPortable) {
  std::mt19937_64 rng(0x6873);
  for (int key_round = 0; key_round < 8; ++key_round) {
    const uint64_t h[2] = {rng(), rng()};
    uint8_t ref_table[256] = {0};
    ghash_portable_init(ref_table, h);
    for (const GhashImpl& impl : kGhashImpls) {
      if (!cpu_can_run(impl.needs) ||
          (impl.needs == std::string("avx") && !cpu_can_run("pclmul"))) {
        continue;
      }
      uint8_t table[256] = {0};
      impl.init(table, h);
      for (size_t blocks = 0; blocks <= 20; ++blocks) {
        const Bytes state = random_bytes(rng, 16), data = random_bytes(rng, 16 * blocks);
        Bytes want = state, got = state;
        ghash_portable_blocks(want.data(), ref_table, data.data(), data.size());
        impl.blocks(got.data(), table, data.data(), data.size());
        ASSERT_EQ(to_hex(got), to_hex(want)) << impl.name << " blocks " << blocks;
        ghash_portable_mul(want.data(), ref_table);
        impl.mul(got.data(), table);
        ASSERT_EQ(to_hex(got), to_hex(want)) << impl.name << " mul";
      }
    }
  }
}

// The stitched routine's thresholds, and its output against the generic path of the same key.
TEST(Gcm, StitchedBulkThresholdsAndOutput) {
  if (!cpu_can_run("aesni") || !cpu_can_run("avx") || !cpu_can_run("pclmul")) {
    GTEST_SKIP() << "processor without AES-NI, AVX and PCLMULQDQ";
  }
  std::mt19937_64 rng(96);
  const Bytes key = random_bytes(rng, 16);
  AES_KEY_SCHEDULE schedule;
  ASSERT_EQ(aes_hw_expand_encrypt_key(key.data(), 128, &schedule), 0);
  GCM128_KEY gk{};
  uint8_t h[16] = {0};
  aes_hw_encrypt_block(h, h, &schedule);
  const uint64_t hw[2] = {__builtin_bswap64(*reinterpret_cast<uint64_t*>(h)),
                          __builtin_bswap64(*reinterpret_cast<uint64_t*>(h + 8))};
  ghash_avx_init(gk.hash_key_table, hw);
  gk.mul = ghash_avx_mul;
  gk.hash_blocks = ghash_avx_blocks;
  gk.block = aes_hw_encrypt_block;
  struct Case {
    size_t len;
    bool encrypt;
    size_t bulk;
  };
  for (const Case c :
       {Case{287, true, 0}, Case{288, true, 288}, Case{300, true, 288}, Case{1000, true, 960},
        Case{95, false, 0}, Case{96, false, 96}, Case{300, false, 288}}) {
    const Bytes in = random_bytes(rng, c.len), iv = random_bytes(rng, 12);
    uint8_t counter[16], state[16] = {0};
    std::memcpy(counter, iv.data(), 12);
    const uint32_t start = 0xfffffffd;  // the 32-bit counter wraps inside the call
    const uint32_t be = __builtin_bswap32(start);
    std::memcpy(counter + 12, &be, 4);
    Bytes out(c.len);
    const size_t done = c.encrypt ? aes_gcm_bulk_encrypt(in.data(), out.data(), c.len, &schedule,
                                                         counter, gk.hash_key_table, state)
                                  : aes_gcm_bulk_decrypt(in.data(), out.data(), c.len, &schedule,
                                                         counter, gk.hash_key_table, state);
    ASSERT_EQ(done, c.bulk) << c.len;
    // The same through the generic pieces.
    uint8_t want_counter[16];
    std::memcpy(want_counter, iv.data(), 12);
    std::memcpy(want_counter + 12, &be, 4);
    Bytes want(done);
    aes_hw_ctr32_blocks(in.data(), want.data(), done / 16, &schedule, want_counter);
    uint8_t want_state[16] = {0};
    ghash_portable_init(gk.hash_key_table + 0, hw);  // portable table for the reference hash
    ghash_portable_blocks(want_state, gk.hash_key_table, c.encrypt ? want.data() : in.data(), done);
    ghash_avx_init(gk.hash_key_table, hw);
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<long>(done))), to_hex(want));
    EXPECT_EQ(to_hex(state, 16), to_hex(want_state, 16));
    const uint32_t next = __builtin_bswap32(start + static_cast<uint32_t>(done / 16));
    EXPECT_EQ(std::memcmp(counter + 12, &next, 4), 0);
    EXPECT_EQ(std::memcmp(counter, iv.data(), 12), 0);
  }
}

// Any split of AAD and message gives the ciphertext and tag of one call, both directions.
TEST(Gcm, PiecewiseCallsMatchOneShot) {
  std::mt19937_64 rng(17);
  for (size_t key_len : {16, 24, 32}) {
    GcmKey k(random_bytes(rng, key_len));
    const Bytes iv = random_bytes(rng, 12), aad = random_bytes(rng, 3100),
                pt = random_bytes(rng, 7000);
    uint8_t want_tag[16];
    const Bytes want = gcm_crypt(k, iv, aad, pt, true, want_tag);
    for (size_t piece : {1, 15, 17, 3071, 3073}) {
      for (bool encrypt : {true, false}) {
        GCM128_CONTEXT ctx;
        k.start(&ctx, iv);
        for (size_t at = 0; at < aad.size(); at += piece) {
          ASSERT_TRUE(gcm_add_aad(&ctx, aad.data() + at, std::min(piece, aad.size() - at)));
        }
        const Bytes& in = encrypt ? pt : want;
        Bytes out(in.size());
        for (size_t at = 0; at < in.size(); at += piece) {
          const size_t n = std::min(piece, in.size() - at);
          ASSERT_TRUE(encrypt ? gcm_encrypt_ctr32(&ctx, &k.schedule, in.data() + at,
                                                  out.data() + at, n, k.ctr)
                              : gcm_decrypt_ctr32(&ctx, &k.schedule, in.data() + at,
                                                  out.data() + at, n, k.ctr));
        }
        EXPECT_EQ(to_hex(out), to_hex(encrypt ? want : pt)) << piece << " " << encrypt;
        EXPECT_EQ(gcm_finish(&ctx, want_tag, 16), 1) << piece << " " << encrypt;
      }
    }
  }
}

// J0 and the IV: a 12-byte IV starts the keystream at counter 2; other lengths are hashed; the tag
// of an empty message is E(K, J0).
TEST(Gcm, IvHandlingAndEmptyMessage) {
  std::mt19937_64 rng(12);
  const Bytes key = random_bytes(rng, 16);
  GcmKey k(key);
  AES_KEY_SCHEDULE enc;
  ASSERT_EQ(aes_expand_encrypt_key(key.data(), 128, &enc), 0);
  const Bytes iv = random_bytes(rng, 12);
  uint8_t j0[16], ej0[16], ctr2[16], ks[16];
  std::memcpy(j0, iv.data(), 12);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  aes_encrypt_block(j0, ej0, &enc);
  std::memcpy(ctr2, j0, 16);
  ctr2[15] = 2;
  aes_encrypt_block(ctr2, ks, &enc);
  uint8_t tag[16];
  gcm_crypt(k, iv, {}, {}, true, tag);
  EXPECT_EQ(to_hex(tag, 16), to_hex(ej0, 16));
  const Bytes ct = gcm_crypt(k, iv, {}, Bytes(16, 0), true, tag);
  EXPECT_EQ(to_hex(ct), to_hex(ks, 16));
  // 8- and 16-byte IVs are hashed: they differ from the 12-byte rule and from each other.
  GCM128_CONTEXT a, b;
  k.start(&a, Bytes(8, 1));
  k.start(&b, Bytes(16, 1));
  EXPECT_NE(std::memcmp(a.encrypted_j0, b.encrypted_j0, 16), 0);
}

// The length limits, with the counters set directly: a refusal changes nothing.
TEST(Gcm, LengthLimits) {
  GcmKey k(Bytes(16, 3));
  GCM128_CONTEXT ctx, before;
  Bytes in(8, 1), out(8, 0);
  struct Case {
    const char* what;
    uint64_t aad_len, msg_len;
    bool is_aad;
    size_t len;
    int want;
  };
  const Case kCases[] = {
      {"aad up to 2^61", (uint64_t{1} << 61) - 3, 0, true, 3, 1},
      {"aad past 2^61", (uint64_t{1} << 61) - 3, 0, true, 4, 0},
      {"aad wraps", UINT64_MAX - 2, 0, true, 8, 0},
      {"aad after message", 0, 1, true, 1, 0},
      {"message up to 2^36 - 32", 0, 0xFFFFFFFE0ull - 5, false, 5, 1},
      {"message past 2^36 - 32", 0, 0xFFFFFFFE0ull - 5, false, 6, 0},
      {"message wraps", 0, UINT64_MAX - 2, false, 8, 0},
  };
  for (const Case& c : kCases) {
    std::fill(out.begin(), out.end(), 0);
    k.start(&ctx, Bytes(12, 4));
    ctx.aad_len = c.aad_len;
    ctx.msg_len = c.msg_len;
    std::memcpy(&before, &ctx, sizeof ctx);
    const int got = c.is_aad
                        ? gcm_add_aad(&ctx, in.data(), c.len)
                        : gcm_encrypt_ctr32(&ctx, &k.schedule, in.data(), out.data(), c.len, k.ctr);
    EXPECT_EQ(got, c.want) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0) << c.what;
      EXPECT_EQ(out, Bytes(8, 0)) << c.what;
    }
  }
  // Tag lengths: 17 never matches; writing 20 bytes writes 16.
  uint8_t tag[20];
  std::memset(tag, 0xee, sizeof tag);
  k.start(&ctx, Bytes(12, 4));
  gcm_write_tag(&ctx, tag, 20);
  EXPECT_EQ(tag[16], 0xee);
  k.start(&ctx, Bytes(12, 4));
  EXPECT_EQ(gcm_finish(&ctx, tag, 17), 0);
  k.start(&ctx, Bytes(12, 4));
  EXPECT_EQ(gcm_finish(&ctx, nullptr, 0), 0);
  k.start(&ctx, Bytes(12, 4));
  EXPECT_EQ(gcm_finish(&ctx, tag, 16), 1);
}

// A 32-bit counter that wraps leaves the first 12 bytes alone, on whatever path this row runs.
TEST(Gcm, CounterWrapKeepsThePrefix) {
  const Bytes key(16, 9);
  GcmKey k(key);
  AES_KEY_SCHEDULE enc;
  ASSERT_EQ(aes_expand_encrypt_key(key.data(), 128, &enc), 0);
  for (size_t len : {48, 400, 4000}) {
    GCM128_CONTEXT ctx;
    k.start(&ctx, Bytes(12, 5));
    const uint32_t start = 0xfffffffe;
    if (ctx.key.ghash_form == kGhashAvx512 && (ctx.key.bulk_enabled & 1)) {
      // The AVX-512 form holds the last counter block used, its bytes reversed.
      const uint32_t last = start - 1;
      std::memcpy(ctx.counter_block, &last, 4);
    } else {
      const uint32_t be = __builtin_bswap32(start);
      std::memcpy(ctx.counter_block + 12, &be, 4);
    }
    const Bytes in(len, 0);
    Bytes out(len);
    ASSERT_TRUE(gcm_encrypt_ctr32(&ctx, &k.schedule, in.data(), out.data(), len, k.ctr));
    for (size_t b = 0; b < len / 16; ++b) {
      uint8_t cb[16], want[16];
      std::memset(cb, 5, 12);
      const uint32_t c = __builtin_bswap32(start + static_cast<uint32_t>(b));
      std::memcpy(cb + 12, &c, 4);
      aes_encrypt_block(cb, want, &enc);
      ASSERT_EQ(to_hex(out.data() + 16 * b, 16), to_hex(want, 16)) << len << " block " << b;
    }
  }
}

// The implementations a key gets, against the path matrix row.
TEST(Gcm, ChoosesTheExpectedImplementations) {
  const auto expect = expected_paths();
  if (expect.count("ghash") && expect.at("ghash") == "avx512" && !cpu_can_run("avx512gcm")) {
    GTEST_SKIP() << "processor without AVX-512 F/DQ/BW/VL, VAES and VPCLMULQDQ";
  }
  EVP_AEAD_CTX ctx;
  aead_ctx_zero_init(&ctx);
  ASSERT_TRUE(aead_ctx_init(&ctx, aead_method_aes128_gcm(), Bytes(16, 1).data(), 16, 0));
  if (expect.count("aes")) {
    EXPECT_EQ(aes_last_impl(), expect.at("aes"));
  }
  const auto* st = reinterpret_cast<const AEAD_AES_GCM_CTX*>(ctx.state.opaque);
  if (expect.count("ghash")) {
    EXPECT_EQ(ghash_impl_name(&st->gcm_key), expect.at("ghash"));
  }
  Bytes buf(1000 + 16);
  size_t len = 0;
  ASSERT_TRUE(aead_ctx_seal(&ctx, buf.data(), &len, buf.size(), Bytes(12).data(), 12,
                            Bytes(1000).data(), 1000, nullptr, 0));
  if (expect.count("bulk")) {
    EXPECT_EQ(gcm_last_bulk_path(), expect.at("bulk")) << "seal";
  }
  Bytes opened(1000);
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&ctx, opened.data(), &len, opened.size(),
                                               Bytes(12).data(), 12, buf.data(), buf.size(),
                                               nullptr, 0));
  if (expect.count("bulk")) {
    EXPECT_EQ(gcm_last_bulk_path(), expect.at("bulk")) << "open";
  }
  // Without AES-NI the bulk flag stays off whatever the GHASH choice.
  if (aes_last_impl() != std::string("hw")) {
    EXPECT_EQ(st->gcm_key.bulk_enabled, 0);
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
