// Digest contexts, descriptions and the name table; the SHA, MD5 and SHA-3 state functions'
// own contracts (finish variants, chaining-state export and import, sponge phases).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "fipsmodule/sha/cpu_bits.hpp"
#include "internal/err.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/md5.h"
#include "orv_lc/sha.h"
#include "orv_lc/sha3.h"

namespace orv_lc {
namespace {

using test::bytes_of;
using test::digest_of;
using test::to_hex;

// Digests of the three bytes "abc". The tests below reach this message by different routes, such
// as restarts, copies and split updates, and compare with the same answer each time.
constexpr char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kSha224Abc[] = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";

TEST(DigestByName, RowsAndSignatureAliases) {
  struct Row {
    const char* name;
    const EVP_MD* want;
  };
  // The spellings are matched exactly, not case-folded: "SHA256" and "sha256" are both found while
  // "Sha256" is not. Signature names such as "RSA-SHA256" lead to the digest that the signature
  // uses, and an empty or unknown name gives null.
  const Row rows[] = {
      {"SHA256", digest_sha256()},
      {"sha256", digest_sha256()},
      {"Sha256", nullptr},
      {"RSA-SHA256", digest_sha256()},
      {"sha256WithRSAEncryption", digest_sha256()},
      {"ecdsa-with-SHA1", digest_sha1()},
      {"MD5-SHA1", digest_md5_sha1()},
      {"md4", digest_md4()},
      {"RIPEMD160", digest_ripemd160()},
      {"SHA512-224", digest_sha512_224()},
      {"sha3-384", digest_sha3_384()},
      {"SHAKE128", digest_shake128()},
      {"dsaWithSHA1", digest_sha1()},
      {"RSA-MD5", digest_md5()},
      {"", nullptr},
      {"whirlpool", nullptr},
  };
  // Pointers are compared, not contents, so this also requires the lookup to return the very
  // object that the accessor function returns.
  for (const Row& r : rows) EXPECT_EQ(digest_by_name(r.name), r.want) << r.name;
  EXPECT_EQ(evp_md_output_size(digest_md5_sha1()), 36u);
}

TEST(DigestDescriptions, SizesAndIdentity) {
  struct Row {
    const EVP_MD* md;
    int nid;
    size_t size, block;
  };
  // For the SHA-3 rows the block column is the sponge rate, 200 bytes less twice the digest size:
  // SHA3-256 gives 200 - 64 = 136 and SHA3-512 gives 200 - 128 = 72. The SHAKE rows have size 0
  // because their output length is chosen by the caller.
  const Row rows[] = {{digest_md4(), 257, 16, 64},         {digest_md5(), 4, 16, 64},
                      {digest_ripemd160(), 117, 20, 64},   {digest_sha1(), 64, 20, 64},
                      {digest_sha224(), 675, 28, 64},      {digest_sha256(), 672, 32, 64},
                      {digest_sha384(), 673, 48, 128},     {digest_sha512(), 674, 64, 128},
                      {digest_sha512_224(), 978, 28, 128}, {digest_sha512_256(), 962, 32, 128},
                      {digest_sha3_224(), 965, 28, 144},   {digest_sha3_256(), 966, 32, 136},
                      {digest_sha3_384(), 967, 48, 104},   {digest_sha3_512(), 968, 64, 72},
                      {digest_shake128(), 979, 0, 168},    {digest_shake256(), 980, 0, 136},
                      {digest_md5_sha1(), 114, 36, 64}};
  for (const Row& r : rows) {
    EXPECT_EQ(evp_md_type_id(r.md), r.nid);
    EXPECT_EQ(evp_md_output_size(r.md), r.size) << r.nid;
    EXPECT_EQ(evp_md_block_size(r.md), r.block) << r.nid;
    // Size 0 and the extendable-output flag must go together: a row with size 0 expects exactly
    // that flag, and every other row expects an empty flags word.
    EXPECT_EQ(evp_md_flags_word(r.md), r.size == 0 ? kDigestFlagXof : 0u) << r.nid;
  }
  const EVP_MD* from_thread = nullptr;
  // The join comes before the comparison, so the write to from_thread is finished when it is read.
  // The description must be one object shared between threads, since contexts compare digests by
  // address.
  std::thread([&] { from_thread = digest_sha3_256(); }).join();
  EXPECT_EQ(from_thread, digest_sha3_256());
}

// Walks one context through two digests. The finish with EVP_DigestFinal_ex keeps the context
// bound, the finish with digest_final_and_cleanup releases it, and the last two checks show that a
// released context refuses data and a second finish.
TEST(DigestCtx, InitUpdateFinalReportsSize) {
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha224(), nullptr));
  ASSERT_TRUE(digest_update(&ctx, "abc", 3));
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, &len));
  EXPECT_EQ(len, 28u);
  EXPECT_EQ(to_hex(out, len), kSha224Abc);
  // Still bound: init again with another digest hashes the next message.
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));
  ASSERT_TRUE(digest_update(&ctx, "abc", 3));
  ASSERT_TRUE(digest_final_and_cleanup(&ctx, out, &len));
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(to_hex(out, len), kSha256Abc);
  // The cleanup zeroes the whole context, so the digest pointer and the update hook are both null.
  // Those nulls are what the next two calls test for before they return 0.
  EXPECT_EQ(ctx.digest, nullptr);
  EXPECT_EQ(digest_update(&ctx, "x", 1), 0);  // released: no update hook
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, &len), 0);
}

TEST(DigestCtx, ReinitWithSameDigestRestartsWithoutNewState) {
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));
  // Remembered so that the later inits can be shown to reuse this allocation. EVP_DigestInit_ex
  // allocates only when the digest pointer differs from the one already bound.
  void* state = ctx.state_buf;
  ASSERT_TRUE(digest_update(&ctx, "garbage", 7));
  // Restarting in the middle of a message has to discard the seven bytes already absorbed. If any
  // of them survived, the digest below would not be that of "abc".
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));
  EXPECT_EQ(ctx.state_buf, state);
  ASSERT_TRUE(digest_update(&ctx, "abc", 3));
  uint8_t out[32];
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, nullptr));
  EXPECT_EQ(to_hex(out, 32), kSha256Abc);
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));  // after a finish
  EXPECT_EQ(ctx.state_buf, state);
  ASSERT_TRUE(digest_update(&ctx, "abc", 3));
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, nullptr));
  EXPECT_EQ(to_hex(out, 32), kSha256Abc);
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx), 1);
  // The first cleanup left a zeroed context, so the second finds no buffer and no attached context
  // to release. Cleaning twice, or cleaning null, still reports success.
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx), 1);
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(nullptr), 1);
}

TEST(DigestCtx, CopyContinuesIndependently) {
  EVP_MD_CTX src, copy;
  evp_md_ctx_zero_init(&src);
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&src, digest_sha256(), nullptr));
  ASSERT_TRUE(digest_update(&src, "ab", 2));
  // copy has not been initialised at this point. digest_ctx_copy allows that because it zeroes the
  // destination before the real copy reads its fields.
  ASSERT_TRUE(digest_ctx_copy(&copy, &src));
  EXPECT_NE(copy.state_buf, src.state_buf);
  uint8_t a[32], b[32];
  // The copy is finished and released before src gets its last byte. If the two shared a buffer,
  // src would go on from a wiped and freed state and its digest would come out wrong.
  ASSERT_TRUE(digest_update(&copy, "c", 1));
  ASSERT_TRUE(digest_final_and_cleanup(&copy, a, nullptr));
  ASSERT_TRUE(digest_update(&src, "c", 1));
  ASSERT_TRUE(digest_final_and_cleanup(&src, b, nullptr));
  EXPECT_EQ(to_hex(a, 32), kSha256Abc);
  EXPECT_EQ(to_hex(b, 32), kSha256Abc);
}

TEST(DigestCtx, CopyIntoContextOfAnotherDigestTakesSource) {
  EVP_MD_CTX src, dst;
  evp_md_ctx_zero_init(&src);
  evp_md_ctx_zero_init(&dst);
  // dst starts out bound to a digest with a different state size, so the copy cannot take over its
  // buffer: it has to allocate one for SHA-256 and free the SHA3-512 state.
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&dst, digest_sha3_512(), nullptr));
  ASSERT_TRUE(digest_update(&dst, "other", 5));
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&src, digest_sha256(), nullptr));
  ASSERT_TRUE(digest_update(&src, "abc", 3));
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(&dst, &src));
  EXPECT_EQ(digest_ctx_digest(&dst), digest_sha256());
  EXPECT_EQ(digest_ctx_output_size(&dst), 32u);
  uint8_t out[32];
  ASSERT_TRUE(digest_final_and_cleanup(&dst, out, nullptr));
  EXPECT_EQ(to_hex(out, 32), kSha256Abc);
  // src was only read by the copy and still owns its own state, so it needs a release of its own.
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&src);
}

// A stand-in for an attached key-operation context that counts its duplicates and releases.
int g_self_copy_duplicates = 0;
// Counts real releases only: the hook returns early on null, which EVP_MD_CTX_cleanup passes when
// hooks are set without an attached context.
int g_self_copy_frees = 0;
void self_copy_pctx_free(EVP_KEY_OP_CTX* pctx) {
  if (pctx == nullptr) return;
  g_self_copy_frees++;
  delete reinterpret_cast<int*>(pctx);
}
// Returns a separate heap int with the same value, so original and duplicate can each be deleted
// once. The casts merely carry an int pointer through the opaque type that the hooks expect.
EVP_KEY_OP_CTX* self_copy_pctx_duplicate(EVP_KEY_OP_CTX* pctx) {
  g_self_copy_duplicates++;
  return reinterpret_cast<EVP_KEY_OP_CTX*>(new int(*reinterpret_cast<int*>(pctx)));
}
constexpr EVP_PCTX_HOOKS kSelfCopyHooks = {self_copy_pctx_free, self_copy_pctx_duplicate};

// Copying a context onto itself changes nothing: the digest, the state and the attached context
// stay, nothing is duplicated or released, and the message goes on.
TEST(DigestCtx, CopyOntoItselfChangesNothing) {
  using CopyFn = int (*)(EVP_MD_CTX*, const EVP_MD_CTX*);
  // Both entry points are covered because they could go wrong differently: digest_ctx_copy must
  // skip its zeroing when source and destination are the same, and EVP_MD_CTX_copy_ex must return
  // before it duplicates, allocates or cleans up.
  for (CopyFn copy : {CopyFn(ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)), CopyFn(digest_ctx_copy)}) {
    for (bool attached : {false, true}) {
      g_self_copy_duplicates = g_self_copy_frees = 0;
      EVP_MD_CTX ctx;
      evp_md_ctx_zero_init(&ctx);
      ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));
      ASSERT_TRUE(digest_update(&ctx, "ab", 2));
      if (attached) {
        ctx.pctx = reinterpret_cast<EVP_KEY_OP_CTX*>(new int(7));
        ctx.pctx_ops = &kSelfCopyHooks;
      }
      // A snapshot of the fields, pointers included. Comparing it afterwards shows a replaced
      // buffer or attached context even if the new one had equal contents.
      const EVP_MD_CTX before = ctx;
      EXPECT_EQ(copy(&ctx, &ctx), 1) << attached;
      EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0) << attached;
      EXPECT_EQ(g_self_copy_duplicates, 0) << attached;
      EXPECT_EQ(g_self_copy_frees, 0) << attached;
      ASSERT_TRUE(digest_update(&ctx, "c", 1));
      uint8_t out[32];
      ASSERT_TRUE(digest_final_and_cleanup(&ctx, out, nullptr));
      EXPECT_EQ(to_hex(out, 32), kSha256Abc) << attached;
      // The final cleanup releases the attached int exactly once, since the keep flag is not set.
      // Had the self-copy released it too, the count would be 2.
      EXPECT_EQ(g_self_copy_frees, attached ? 1 : 0);
    }
  }
}

TEST(DigestCtx, CopyFromUnstartedContextFails) {
  err_clear_queue();
  EVP_MD_CTX empty, dst;
  evp_md_ctx_zero_init(&empty);
  // dst is uninitialised, but digest_ctx_copy zeroes it before the copy is refused. The null
  // source below is rejected before the destination is looked at.
  EXPECT_EQ(digest_ctx_copy(&dst, &empty), 0);
  // The 100 is the input-not-initialised reason defined beside the copy code. The queue is cleared
  // between cases so that each check sees the error of its own call.
  EXPECT_EQ(err_peek_oldest_code(), err_pack(29, 100));
  err_clear_queue();
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(&dst, nullptr), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(29, 100));
  err_clear_queue();
}

TEST(DigestCtx, ExtendableOutputRules) {
  err_clear_queue();
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_shake128(), nullptr));
  uint8_t out[32];
  // The ordinary finish does not know how many bytes to write for SHAKE, so it refuses and queues
  // an error. It does so before touching the state, which lets the extendable finish below still
  // succeed.
  EXPECT_EQ(ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, nullptr), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(29, 66));
  err_clear_queue();
  // The context is still usable for the extendable output.
  ASSERT_TRUE(digest_final_xof(&ctx, out, 32));
  EXPECT_EQ(to_hex(out, 16), "7f9c2ba4e88f827d616045507605853e");
  EXPECT_EQ(ctx.digest, nullptr);

  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_shake256(), nullptr));
  // Zero bytes is a valid request: the call succeeds, writes nothing the test relies on, and still
  // releases the context.
  EXPECT_TRUE(digest_final_xof(&ctx, out, 0));
  EXPECT_EQ(ctx.digest, nullptr);

  ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, digest_sha256(), nullptr));
  // The opposite mismatch, a fixed-size digest asked for extendable output. This refusal leaves
  // the context bound, hence the explicit cleanup a few lines below.
  EXPECT_EQ(digest_final_xof(&ctx, out, 32), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(29, 66));
  err_clear_queue();
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);

  unsigned int n = 32;
  ASSERT_TRUE(evp_digest_oneshot("abc", 3, out, &n, digest_shake128(), nullptr));
  std::vector<uint8_t> longer(64);
  unsigned int n64 = 64;
  ASSERT_TRUE(evp_digest_oneshot("abc", 3, longer.data(), &n64, digest_shake128(), nullptr));
  // Asking for 64 bytes must begin with the same 32 bytes as asking for 32, because the requested
  // length is not part of what SHAKE hashes.
  EXPECT_EQ(to_hex(out, 32), to_hex(longer.data(), 32));
  // Without out_size there is no way to learn how much output is wanted, so a SHAKE request is
  // refused before any context is set up.
  EXPECT_EQ(evp_digest_oneshot("abc", 3, out, nullptr, digest_shake128(), nullptr), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(29, 67));
  err_clear_queue();
}

TEST(DigestCtx, Md5Sha1IsConcatenation) {
  std::vector<uint8_t> msg = bytes_of("The quick brown fox jumps over the lazy dog");
  std::vector<uint8_t> both = digest_of(digest_md5(), msg);
  std::vector<uint8_t> sha1 = digest_of(digest_sha1(), msg);
  // The MD5 bytes come first and the SHA-1 bytes after them, 16 + 20 = 36, which is the size that
  // the combined description reports.
  both.insert(both.end(), sha1.begin(), sha1.end());
  EXPECT_EQ(digest_of(digest_md5_sha1(), msg), both);
}

TEST(ShaState, FinishVariantsRefuseOtherVariants) {
  SHA256_STATE s;
  uint8_t out[32];
  // The 0xee fill is a marker: a refused finish must leave the buffer alone, and a successful one
  // must not write past the size of its variant.
  std::memset(out, 0xee, sizeof(out));
  sha224_init(&s);
  sha224_update(&s, "abc", 3);
  // SHA-224 and SHA-256 share a state type, so the state has to remember which variant set it up.
  // A finish for the other one returns 0 and writes nothing.
  EXPECT_EQ(sha256_final(out, &s), 0);
  EXPECT_EQ(out[0], 0xee);
  sha256_init(&s);
  sha256_update(&s, "abc", 3);
  EXPECT_EQ(sha224_final(out, &s), 0);
  EXPECT_EQ(out[0], 0xee);

  SHA512_STATE s5;
  uint8_t out64[64];
  std::memset(out64, 0xee, sizeof(out64));
  sha512_224_init(&s5);
  sha512_224_update(&s5, "abc", 3);
  ASSERT_EQ(ORV_LC_SYMBOL(SHA512_224_Final)(out64, &s5), 1);
  EXPECT_EQ(to_hex(out64, 28), "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa");
  EXPECT_EQ(out64[28], 0xee);  // exactly 28 bytes written
  sha384_init(&s5);
  sha384_update(&s5, "abc", 3);
  std::memset(out64, 0xee, sizeof(out64));
  // Unlike the SHA-256 pair above, this finish accepts other variants and takes the length from
  // the state: set up for SHA-384, it writes 48 bytes and leaves byte 48 at the marker.
  ASSERT_EQ(sha512_final_impl(out64, &s5), 1);
  EXPECT_EQ(to_hex(out64, 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
            "a134c825a7");
  EXPECT_EQ(out64[48], 0xee);
  sha512_init(&s5);
  EXPECT_EQ(sha512_final_impl(nullptr, &s5), 0);
}

TEST(ShaState, ChainingStateExportAndImport) {
  // A fixed seed gives the same message on every run, so a failure can be repeated. At 300 bytes
  // it leaves data on both sides of the block boundary where each state is exported.
  std::mt19937_64 rng(3);
  std::vector<uint8_t> msg = test::random_bytes(rng, 300);
  uint8_t h[64];
  uint64_t n = 0;
  {
    SHA256_STATE s, t;
    sha256_init(&s);
    sha256_update(&s, msg.data(), 65);
    // After 65 bytes one byte waits in the buffer, and a chaining value alone could not carry it,
    // so the export is refused. At 64 bytes nothing is pending and the count is 64 * 8 = 512 bits.
    EXPECT_EQ(sha256_get_state(&s, h, &n), 0);
    sha256_init(&s);
    sha256_update(&s, msg.data(), 64);
    ASSERT_EQ(sha256_get_state(&s, h, &n), 1);
    EXPECT_EQ(n, 512u);
    // The bit count must also be a whole number of blocks on import: 511 is rejected and 512
    // accepted. The count has to travel with the chaining value because it goes into the final
    // padding.
    EXPECT_EQ(sha256_init_from_state(&t, h, 511), 0);
    ASSERT_EQ(sha256_init_from_state(&t, h, n), 1);
    sha256_update(&t, msg.data() + 64, msg.size() - 64);
    uint8_t a[32];
    sha256_final(a, &t);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 32), digest_of(digest_sha256(), msg));
  }
  {
    SHA256_STATE s;
    uint8_t h32[33];
    // A guard byte just past the 32-byte chaining value. The export must write the full value, not
    // the shorter 28-byte digest, and must stop there.
    h32[32] = 0xee;
    sha224_init(&s);
    sha224_update(&s, msg.data(), 64);
    ASSERT_EQ(sha224_get_state(&s, h32, &n), 1);  // the whole 32-byte chaining value
    EXPECT_EQ(h32[32], 0xee);
  }
  struct Variant {
    int (*init)(SHA512_STATE*);
    int (*from_state)(SHA512_STATE*, const uint8_t*, uint64_t);
    int (*get)(SHA512_STATE*, uint8_t*, uint64_t*);
    const EVP_MD* md;
  };
  // The same round trip for three variants that share one state type. SHA-512 blocks are 128
  // bytes, so 129 bytes leave one pending, 128 bytes count 1024 bits, and 1000 is not a whole
  // block.
  for (auto [init, from_state, get, md] :
       {Variant{sha512_init, sha512_init_from_state, sha512_get_state, digest_sha512()},
        Variant{sha384_init, sha384_init_from_state, sha384_get_state, digest_sha384()},
        Variant{sha512_224_init, sha512_224_init_from_state, sha512_224_get_state,
                digest_sha512_224()}}) {
    SHA512_STATE s, t;
    init(&s);
    sha512_update(&s, msg.data(), 129);
    EXPECT_EQ(get(&s, h, &n), 0);
    init(&s);
    sha512_update(&s, msg.data(), 128);
    ASSERT_EQ(get(&s, h, &n), 1);
    EXPECT_EQ(n, 1024u);
    EXPECT_EQ(from_state(&t, h, 1000), 0);
    ASSERT_EQ(from_state(&t, h, n), 1);
    sha512_update(&t, msg.data() + 128, msg.size() - 128);
    uint8_t a[64];
    ASSERT_EQ(sha512_final_impl(a, &t), 1);
    // The shared finish writes only the variant's own length, so just that many leading bytes of
    // the 64-byte buffer are compared.
    EXPECT_EQ(std::vector<uint8_t>(a, a + evp_md_output_size(md)), digest_of(md, msg));
  }
  {
    MD5_CTX s, t;
    md5_init(&s);
    md5_update(&s, msg.data(), 65);
    EXPECT_EQ(md5_get_state(&s, h, &n), 0);
    md5_init(&s);
    md5_update(&s, msg.data(), 64);
    ASSERT_EQ(md5_get_state(&s, h, &n), 1);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(md5_init_from_state(&t, h, 100), 0);
    ASSERT_EQ(md5_init_from_state(&t, h, n), 1);
    // Here the exported state s carries on beside the imported t. Equal digests show that
    // exporting did not disturb s, and the one-call digest checks both against an independent
    // route.
    md5_update(&s, msg.data() + 64, msg.size() - 64);
    md5_update(&t, msg.data() + 64, msg.size() - 64);
    uint8_t a[16], b[16];
    md5_final(a, &s);
    md5_final(b, &t);
    EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
    EXPECT_EQ(std::vector<uint8_t>(a, a + 16), digest_of(digest_md5(), msg));
  }
  {
    SHA1_STATE s, t;
    sha1_init(&s);
    sha1_update(&s, msg.data(), 128);
    ASSERT_EQ(sha1_get_state(&s, h, &n), 1);
    // Two whole blocks this time: 128 bytes are 1024 bits, so the export is allowed at any block
    // boundary and not just after the first.
    EXPECT_EQ(n, 1024u);
    ASSERT_EQ(sha1_init_from_state(&t, h, n), 1);
    sha1_update(&t, msg.data() + 128, msg.size() - 128);
    uint8_t a[20];
    sha1_final(a, &t);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 20), digest_of(digest_sha1(), msg));
  }
}

TEST(Sha3Ctx, InitAcceptsOnlyTableSizes) {
  KECCAK1600_CTX ctx;
  for (size_t bits : {224, 256, 384, 512}) EXPECT_EQ(sha3_init(&ctx, bits), 1) << bits;
  for (size_t bits : {0, 128, 320, 1024}) EXPECT_EQ(sha3_init(&ctx, bits), 0) << bits;
  // The argument is the rate in bytes, not the security strength in bits. SHAKE128 uses 168 and
  // SHAKE256 uses 136, so passing 128 or 256 by mistake is refused.
  EXPECT_EQ(shake_ctx_init(&ctx, 168), 1);
  EXPECT_EQ(shake_ctx_init(&ctx, 136), 1);
  EXPECT_EQ(shake_ctx_init(&ctx, 128), 0);
  EXPECT_EQ(shake_ctx_init(&ctx, 256), 0);
  EXPECT_EQ(sha3_init(nullptr, 256), 0);
}

TEST(Sha3Ctx, IncrementalSqueezeIsPrefixOfOneSqueeze) {
  std::vector<uint8_t> msg = bytes_of("incremental output");
  KECCAK1600_CTX ctx;
  ASSERT_TRUE(shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE));
  ASSERT_TRUE(sha3_ctx_absorb(&ctx, msg.data(), msg.size()));
  std::vector<uint8_t> pieces;
  // Chosen around the 136-byte rate: 1 + 135 ends exactly on a block, 136 takes a whole one, 137
  // runs one byte over, and 500 starts inside a block and spans several. The total is 909 bytes.
  for (size_t len : {1, 135, 136, 137, 500}) {
    std::vector<uint8_t> part(len);
    ASSERT_TRUE(sha3_ctx_squeeze(part.data(), &ctx, len));
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  std::vector<uint8_t> whole(pieces.size());
  ASSERT_NE(shake256_oneshot(msg.data(), msg.size(), whole.data(), whole.size()), nullptr);
  EXPECT_EQ(pieces, whole);
  uint8_t out[32];
  EXPECT_EQ(sha3_ctx_absorb(&ctx, "x", 1), 0);  // squeezing has begun
  // Once output has been taken in pieces, the one-shot finish is refused as well, so the two ways
  // of producing output cannot be mixed on one context.
  EXPECT_EQ(shake_final(out, &ctx, 32), 0);
}

TEST(Sha3Ctx, PhasesAfterFinal) {
  KECCAK1600_CTX ctx;
  uint8_t out[64];
  ASSERT_TRUE(sha3_init(&ctx, 256));
  // A null pointer is accepted with length 0 and refused with length 1. Neither call adds data, so
  // the digest below is that of the empty message.
  EXPECT_EQ(sha3_update(&ctx, nullptr, 0), 1);
  EXPECT_EQ(sha3_update(&ctx, nullptr, 1), 0);
  ASSERT_TRUE(sha3_final(out, &ctx));
  EXPECT_EQ(to_hex(out, 32), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  // After the finish the state has been padded and cannot take more input, so updating, finishing
  // again and squeezing are each refused.
  EXPECT_EQ(sha3_update(&ctx, "x", 1), 0);
  EXPECT_EQ(sha3_final(out, &ctx), 0);
  EXPECT_EQ(sha3_ctx_squeeze(out, &ctx, 8), 0);

  // shake_final with length 0 leaves the context absorbing.
  ASSERT_TRUE(shake_ctx_init(&ctx, SHAKE128_BLOCKSIZE));
  EXPECT_EQ(shake_final(out, &ctx, 0), 1);
  EXPECT_EQ(sha3_ctx_absorb(&ctx, "abc", 3), 1);
  ASSERT_TRUE(shake_final(out, &ctx, 16));
  EXPECT_EQ(to_hex(out, 16), "5881092dd818bf5cf8a3ddb793fbcba7");
}

// The padding byte and 0x80 share the last byte when one byte is free; a message of exactly one
// rate adds a whole padding block. Pieces of 1, 7, 136 and 137 bytes give the one-call digest.
TEST(Sha3Ctx, RateBoundariesAndPieces) {
  std::mt19937_64 rng(11);
  for (size_t len : {135, 136, 137, 271, 272, 273}) {
    std::vector<uint8_t> msg = test::random_bytes(rng, len);
    for (size_t piece : {1, 7, 136, 137}) {
      KECCAK1600_CTX ctx;
      ASSERT_TRUE(sha3_init(&ctx, 256));
      for (size_t off = 0; off < len; off += piece) {
        // The last piece is cut to what remains: with 137 bytes in pieces of 136, the second
        // update gets 1 byte.
        ASSERT_TRUE(sha3_update(&ctx, msg.data() + off, std::min(piece, len - off)));
      }
      uint8_t out[32], one[32];
      ASSERT_TRUE(sha3_final(out, &ctx));
      ASSERT_NE(sha3_256_oneshot(msg.data(), len, one), nullptr);
      EXPECT_EQ(to_hex(out, 32), to_hex(one, 32)) << len << "/" << piece;
    }
  }
}

TEST(Keccak, FourWayAbsorbAndSqueezeIsShake128PerLane) {
  std::mt19937_64 rng(5);
  // The lengths surround the 168-byte rate: empty, short, one byte free for padding, exactly one
  // block, and 400 = 2 * 168 + 64, which mixes whole blocks with a partial one.
  for (size_t len : {0, 33, 167, 168, 400}) {
    std::vector<uint8_t> in[4];
    for (auto& v : in) v = test::random_bytes(rng, len);
    KECCAK1600_CTX_X4 x4;
    std::memset(&x4, 0, sizeof(x4));
    ORV_LC_SYMBOL(Keccak1600_Absorb_once_x4)
    (&x4, in[0].data(), in[1].data(), in[2].data(), in[3].data(), len, SHAKE128_BLOCKSIZE, 0x1f);
    std::vector<uint8_t> out[4];
    for (auto& v : out) v.resize(3 * SHAKE128_BLOCKSIZE);
    keccak1600_squeeze_blocks_x4(&x4, out[0].data(), out[1].data(), out[2].data(), out[3].data(), 3,
                                 SHAKE128_BLOCKSIZE);
    // Each lane had its own random input, so comparing it with a separate single-lane SHAKE128 run
    // also catches lanes that are swapped or mixed.
    for (int lane = 0; lane < 4; ++lane) {
      std::vector<uint8_t> want(out[lane].size());
      unsigned int n = static_cast<unsigned int>(want.size());
      ASSERT_TRUE(
          evp_digest_oneshot(in[lane].data(), len, want.data(), &n, digest_shake128(), nullptr));
      EXPECT_EQ(out[lane], want) << "lane " << lane << " length " << len;
    }
  }
}

// The four-lane kernels against four one-at-a-time permutations: random states straight through
// the AVX2 permutation, then whole SHAKE128 and SHAKE256 runs of 1 to 5 squeezed blocks through
// each kernel, compared with the single-lane sponge.
TEST(Keccak, FourLaneKernelsMatchScalarPermutations) {
  std::mt19937_64 rng(11);
  if (cap_avx2()) {
    for (int trial = 0; trial < 8; ++trial) {
      KECCAK1600_CTX_X4 x4;
      for (auto& lane : x4.A) {
        for (auto& w : lane) w = rng();
      }
      // Copied before the kernel runs, so both sides start from the same words. The copy then goes
      // through the single-lane permutation one lane at a time and serves as the reference.
      KECCAK1600_CTX_X4 want = x4;
      for (auto& lane : want.A) keccak_f1600(lane);
      keccak_f1600_x4_on(KeccakX4Kernel::kAvx2, &x4);
      EXPECT_EQ(0, std::memcmp(&x4, &want, sizeof(x4))) << "trial " << trial;
    }
  }
  struct Sponge {
    size_t rate;
    const EVP_MD* md;
  };
  const Sponge sponges[] = {{SHAKE128_BLOCKSIZE, digest_shake128()},
                            {SHAKE256_BLOCKSIZE, digest_shake256()}};
  std::vector<KeccakX4Kernel> kernels = {KeccakX4Kernel::kScalar};
  // The kernels are named explicitly rather than picked by capability, so the scalar one is tested
  // on every processor. The AVX2 one joins only where its instructions exist.
  if (cap_avx2()) kernels.push_back(KeccakX4Kernel::kAvx2);
  for (KeccakX4Kernel kernel : kernels) {
    const char* name = kernel == KeccakX4Kernel::kAvx2 ? "avx2" : "scalar";
    for (const Sponge& sp : sponges) {
      // Inputs shorter than, equal to and longer than a block (absorbed blocks take the kernel).
      for (size_t len : {size_t{34}, sp.rate, 2 * sp.rate + 7}) {
        for (size_t blocks = 1; blocks <= 5; ++blocks) {
          std::vector<uint8_t> in[4], out[4];
          for (auto& v : in) v = test::random_bytes(rng, len);
          for (auto& v : out) v.assign(blocks * sp.rate, 0);
          KECCAK1600_CTX_X4 x4;
          std::memset(&x4, 0, sizeof(x4));
          keccak1600_absorb_once_x4_on(kernel, &x4, in[0].data(), in[1].data(), in[2].data(),
                                       in[3].data(), len, sp.rate, 0x1f);
          // Two squeeze calls, so a kernel that loses its state between calls shows.
          keccak1600_squeeze_blocks_x4_on(kernel, &x4, out[0].data(), out[1].data(), out[2].data(),
                                          out[3].data(), 1, sp.rate);
          if (blocks > 1) {
            keccak1600_squeeze_blocks_x4_on(kernel, &x4, out[0].data() + sp.rate,
                                            out[1].data() + sp.rate, out[2].data() + sp.rate,
                                            out[3].data() + sp.rate, blocks - 1, sp.rate);
          }
          // Confirms that the requested kernel really ran. A silent fallback to the scalar code
          // would give the right output and go unnoticed.
          ASSERT_STREQ(name, keccak_x4_last_kernel());
          for (int lane = 0; lane < 4; ++lane) {
            std::vector<uint8_t> want(out[lane].size());
            unsigned int n = static_cast<unsigned int>(want.size());
            ASSERT_TRUE(evp_digest_oneshot(in[lane].data(), len, want.data(), &n, sp.md, nullptr));
            EXPECT_EQ(out[lane], want) << name << " rate " << sp.rate << " input " << len
                                       << " blocks " << blocks << " lane " << lane;
          }
        }
      }
    }
  }
  // Placed last, so the scalar comparisons have already run and the skip merely reports that the
  // AVX2 part was left out.
  if (!cap_avx2()) GTEST_SKIP() << "processor lacks AVX2: the AVX2 four-lane kernel was not run";
}

}  // namespace
}  // namespace orv_lc
