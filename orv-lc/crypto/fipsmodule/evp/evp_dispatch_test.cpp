// The generic paths of contexts and digest signing that no method of this library reaches yet:
// signing and verifying a digest, whole-message keys, start hooks, peer keys, failing key
// generation and failing duplication. A context is given a test method table in place of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "fipsmodule/pqdsa/internal.hpp"

namespace orv_lc {
namespace {

using evptest::CtxPtr;
using evptest::DigestCtx;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// What the test method does; reset by each test.
struct FakeState {
  int sign_start_result = 1;
  int peer_answer[2] = {1, 1};  // ctrl 3 with integer argument 0, then 1
  int copy_result = 1;
  int keygen_result = 1;
  int cleanups = 0;
  const EVP_MD* digest = nullptr;
};
FakeState g_fake;

constexpr uint8_t kFakeMark = 0x5a;
constexpr size_t kFakeMaxSig = 1 + EVP_MAX_MD_SIZE;

// A "signature" is a mark byte followed by the digest.
int fake_sign(EVP_KEY_OP_CTX*, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
              size_t digest_len) {
  if (sig == nullptr) {
    *sig_len = kFakeMaxSig;
    return 1;
  }
  if (*sig_len < digest_len + 1) return 0;
  sig[0] = kFakeMark;
  std::memcpy(sig + 1, digest, digest_len);
  *sig_len = digest_len + 1;
  return 1;
}

int fake_verify(EVP_KEY_OP_CTX*, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                size_t digest_len) {
  return sig_len == digest_len + 1 && sig[0] == kFakeMark &&
         std::memcmp(sig + 1, digest, digest_len) == 0;
}

// Whole-message forms: the mark followed by the message itself.
int fake_sign_message(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                      size_t msg_len) {
  return fake_sign(ctx, sig, sig_len, msg, msg_len);
}
int fake_verify_message(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                        size_t msg_len) {
  return fake_verify(ctx, sig, sig_len, msg, msg_len);
}

int fake_ctrl(EVP_KEY_OP_CTX*, int command, int arg, void* ptr) {
  if (command == evp_ctrl::kSetDigest) {
    g_fake.digest = static_cast<const EVP_MD*>(ptr);
    return 1;
  }
  if (command == evp_ctrl::kPeerKey) return g_fake.peer_answer[arg];
  return -2;
}

int fake_sign_start(EVP_KEY_OP_CTX*) { return g_fake.sign_start_result; }
int fake_copy(EVP_KEY_OP_CTX*, EVP_KEY_OP_CTX*) { return g_fake.copy_result; }
void fake_cleanup(EVP_KEY_OP_CTX*) { g_fake.cleanups++; }
int fake_keygen(EVP_KEY_OP_CTX*, EVP_PKEY*) { return g_fake.keygen_result; }
int fake_derive(EVP_KEY_OP_CTX*, uint8_t*, size_t*) { return 1; }

EVP_KEY_OP_METHOD digest_signer() {
  EVP_KEY_OP_METHOD m{};
  m.id = kEvpPkeyRsa;
  m.copy = fake_copy;
  m.cleanup = fake_cleanup;
  m.keygen = fake_keygen;
  m.sign_start = fake_sign_start;
  m.sign = fake_sign;
  m.verify = fake_verify;
  m.derive = fake_derive;
  m.ctrl = fake_ctrl;
  return m;
}

// A context for a fresh key of `type` whose method is replaced by `method`.
EVP_KEY_OP_CTX* context_with(const EVP_KEY_OP_METHOD* method, int type) {
  KeyPtr key(evp_pkey_allocate());
  EXPECT_TRUE(evp_pkey_select_type(key.get(), type));
  EVP_KEY_OP_CTX* ctx = evp_op_ctx_for_key(key.get(), nullptr);
  EXPECT_NE(ctx, nullptr);
  // The real method's per-context data goes before the fake method takes over.
  if (ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
  ctx->method = method;
  return ctx;
}

std::vector<uint8_t> mark_and(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> v(1 + bytes.size(), kFakeMark);
  std::copy(bytes.begin(), bytes.end(), v.begin() + 1);
  return v;
}

std::vector<uint8_t> sha256_of(const std::string& text) {
  std::vector<uint8_t> out(32);
  evp_digest_oneshot(text.data(), text.size(), out.data(), nullptr, digest_sha256(), nullptr);
  return out;
}

TEST(EvpDigestPath, SignAndVerifyDigests) {
  g_fake = {};
  const EVP_KEY_OP_METHOD method = digest_signer();
  {
    DigestCtx ctx;
    ctx.get()->pctx = context_with(&method, kEvpPkeyRsa);
    EXPECT_EQ(evp_digest_sign_setup(ctx.get(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 119, ""}}));
  }
  DigestCtx ctx;
  ctx.get()->pctx = context_with(&method, kEvpPkeyRsa);
  EVP_KEY_OP_CTX* out = nullptr;
  ASSERT_EQ(evp_digest_sign_setup(ctx.get(), &out, digest_sha256(), nullptr, nullptr), 1);
  EXPECT_EQ(out, ctx.get()->pctx);
  EXPECT_EQ(out->operation, evp_op::kSign);
  EXPECT_EQ(g_fake.digest, digest_sha256());
  EXPECT_EQ(evp_md_ctx_is_hmac_signing(ctx.get()), 0);

  size_t len = 0;
  ASSERT_EQ(evp_digest_sign_final(ctx.get(), nullptr, &len), 1);
  EXPECT_EQ(len, kFakeMaxSig);
  // Finals work on copies: each signs the prefix absorbed so far.
  uint8_t sig[kFakeMaxSig];
  ASSERT_TRUE(evp_digest_sign_update(ctx.get(), "abc", 3));
  len = sizeof(sig);
  ASSERT_EQ(evp_digest_sign_final(ctx.get(), sig, &len), 1);
  EXPECT_EQ(std::vector<uint8_t>(sig, sig + len), mark_and(sha256_of("abc")));
  ASSERT_TRUE(evp_digest_sign_update(ctx.get(), "def", 3));
  len = sizeof(sig);
  ASSERT_EQ(evp_digest_sign_final(ctx.get(), sig, &len), 1);
  EXPECT_EQ(std::vector<uint8_t>(sig, sig + len), mark_and(sha256_of("abcdef")));
  // The method's own refusal (a short buffer) fails the final.
  len = 10;
  EXPECT_EQ(evp_digest_sign_final(ctx.get(), sig, &len), 0);

  DigestCtx verify;
  verify.get()->pctx = context_with(&method, kEvpPkeyRsa);
  ASSERT_EQ(evp_digest_verify_setup(verify.get(), nullptr, digest_sha256(), nullptr, nullptr), 1);
  EXPECT_EQ(verify.get()->pctx->operation, evp_op::kVerify);
  std::vector<uint8_t> good = mark_and(sha256_of("abcdef"));
  EXPECT_EQ(evp_digest_verify_oneshot(verify.get(), good.data(), good.size(),
                                      reinterpret_cast<const uint8_t*>("abcdef"), 6),
            1);
  good[5] ^= 1;
  EXPECT_EQ(evp_digest_verify_final(verify.get(), good.data(), good.size()), 0);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpDigestPath, WholeMessageKeys) {
  g_fake = {};
  EVP_KEY_OP_METHOD method{};
  method.id = kEvpPkeyPqdsa;
  method.sign = fake_sign;  // a digest slot that whole-message keys never take
  method.sign_message = fake_sign_message;
  method.verify_message = fake_verify_message;
  DigestCtx ctx;
  ctx.get()->pctx = context_with(&method, kEvpPkeyPqdsa);
  PQDSA_KEY record{};
  record.params = pqdsa_params_by_nid(kNidMldsa65);
  ctx.get()->pctx->key->key = &record;  // an ML-DSA key is held
  ASSERT_EQ(evp_digest_sign_setup(ctx.get(), nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(evp_digest_sign_update(ctx.get(), "abc", 3), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 125, ""}}));
  uint8_t sig[kFakeMaxSig];
  size_t len = sizeof(sig);
  const uint8_t msg[] = {'m', 's', 'g'};
  ASSERT_EQ(evp_digest_sign_oneshot(ctx.get(), sig, &len, msg, sizeof(msg)), 1);
  EXPECT_EQ(std::vector<uint8_t>(sig, sig + len), mark_and({'m', 's', 'g'}));
  EXPECT_EQ(evp_digest_verify_oneshot(ctx.get(), sig, len, msg, sizeof(msg)), 1);
  ctx.get()->pctx->key->key = nullptr;
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpDispatch, SignStartHookAndKeygenFailure) {
  g_fake = {};
  const EVP_KEY_OP_METHOD method = digest_signer();
  CtxPtr ctx(context_with(&method, kEvpPkeyRsa));
  g_fake.sign_start_result = 0;
  EXPECT_EQ(evp_pkey_sign_start(ctx.get()), 0);
  EXPECT_EQ(ctx->operation, 0);
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  // A failing generation releases the caller's key object and clears the pointer.
  ASSERT_EQ(evp_pkey_keygen_start(ctx.get()), 1);
  g_fake.keygen_result = 0;
  EVP_PKEY* mine = evptest::hmac_key_from_raw({1, 2}).release();
  EXPECT_EQ(evp_pkey_keygen_run(ctx.get(), &mine), 0);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpDispatch, DuplicationFailure) {
  g_fake = {};
  const EVP_KEY_OP_METHOD method = digest_signer();
  CtxPtr ctx(context_with(&method, kEvpPkeyRsa));
  g_fake.copy_result = 0;
  EXPECT_EQ(evp_op_ctx_duplicate(ctx.get()), nullptr);
  EXPECT_EQ(g_fake.cleanups, 0);  // the failed copy is not cleaned up by the method
  EXPECT_EQ(ctx->key->references, 1u);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 6, ""}}));
  g_fake.copy_result = 1;
  CtxPtr dup(evp_op_ctx_duplicate(ctx.get()));
  ASSERT_TRUE(dup);
  dup.reset();
  EXPECT_EQ(g_fake.cleanups, 1);
}

TEST(EvpDispatch, DerivePeer) {
  g_fake = {};
  const EVP_KEY_OP_METHOD method = digest_signer();
  CtxPtr ctx(context_with(&method, kEvpPkeyRsa));
  ASSERT_EQ(evp_pkey_derive_start(ctx.get()), 1);
  KeyPtr peer(evp_pkey_allocate()), other(evp_pkey_allocate());
  ASSERT_TRUE(evp_pkey_select_type(peer.get(), kEvpPkeyRsa));
  ASSERT_TRUE(evp_pkey_select_type(other.get(), kEvpPkeyEc));

  EXPECT_EQ(evp_pkey_derive_peer(ctx.get(), other.get()), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 103, ""}}));
  ASSERT_EQ(evp_pkey_derive_peer(ctx.get(), peer.get()), 1);
  EXPECT_EQ(ctx->peer_key, peer.get());
  EXPECT_EQ(peer->references, 2u);
  // A failure before the peer is stored keeps the previous one.
  g_fake.peer_answer[0] = 0;
  EXPECT_EQ(evp_pkey_derive_peer(ctx.get(), other.get()), 0);
  EXPECT_EQ(ctx->peer_key, peer.get());
  // The method keeps the peer itself.
  g_fake.peer_answer[0] = 2;
  EXPECT_EQ(evp_pkey_derive_peer(ctx.get(), other.get()), 1);
  EXPECT_EQ(ctx->peer_key, peer.get());
  // A refusal after the peer was stored leaves none.
  g_fake.peer_answer[0] = 1;
  g_fake.peer_answer[1] = 0;
  EXPECT_EQ(evp_pkey_derive_peer(ctx.get(), peer.get()), 0);
  EXPECT_EQ(ctx->peer_key, nullptr);
  EXPECT_EQ(peer->references, 1u);
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  // Without a context key.
  CtxPtr keyless(evp_op_ctx_for_type(kEvpPkeyRsa, nullptr));
  if (keyless->method->cleanup != nullptr) keyless->method->cleanup(keyless.get());
  keyless->method = &method;
  ASSERT_EQ(evp_pkey_derive_start(keyless.get()), 1);
  g_fake.peer_answer[1] = 1;
  EXPECT_EQ(evp_pkey_derive_peer(keyless.get(), peer.get()), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 120, ""}}));
}

}  // namespace
}  // namespace orv_lc
