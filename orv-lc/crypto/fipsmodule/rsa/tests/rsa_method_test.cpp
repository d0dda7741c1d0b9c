// The RSA and RSA-PSS key-operation methods: output sizes, padding rules, the restrictions of
// RSA-PSS keys (digests fixed, salt length only upward, in verification too), text controls and
// context copies.
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc::rsatest {
namespace {

// The vector file is read and parsed once, on the first call, but every call decodes a new key.
// Tests can therefore change the RSA they get, as restricted_pss_key does, without affecting one
// another.
KeyPtr method_sample_key() {
  static const std::string der = [] {
    nlohmann::json j = test::read_wycheproof("rsa_pkcs1_2048_sig_gen_test.json");
    return j["testGroups"][0]["privateKeyPkcs8"].get<std::string>();
  }();
  return key_from_pkcs8(from_hex(der));
}

// The sample key as an RSA-PSS key restricted to SHA-256, MGF1-SHA-256 and salt 32.
KeyPtr restricted_pss_key() {
  KeyPtr plain = method_sample_key();
  RSA* rsa = evp_pkey_get_rsa_key(plain.get());
  // The getter's pointer is still owned by plain, which drops its reference when this function
  // returns. The extra reference is the one handed to the RSA-PSS key below; without it that key
  // would be left with a freed RSA.
  rsa_key_up_ref(rsa);
  EXPECT_TRUE(rsa_pss_params_build(digest_sha256(), digest_sha256(), 32, &rsa->pss_params));
  KeyPtr key(evp_pkey_allocate());
  EXPECT_TRUE(evp_pkey_assign_by_type(key.get(), kEvpPkeyRsaPss, rsa));
  return key;
}

TEST(RsaMethod, SignOutputSizes) {
  KeyPtr key = method_sample_key();
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_sign_start(ctx.get()));
  size_t len = 0;
  const std::vector<uint8_t> d(32, 1);
  // With a null output the call only reports the size needed, 2048 / 8 = 256 bytes.
  ASSERT_TRUE(evp_pkey_sign_run(ctx.get(), nullptr, &len, d.data(), 32));
  EXPECT_EQ(len, 256u);
  // One byte less than the modulus length must be refused before anything is written.
  std::vector<uint8_t> sig(255);
  len = 255;
  take_errors();
  EXPECT_FALSE(evp_pkey_sign_run(ctx.get(), sig.data(), &len, d.data(), 32));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 100, ""}}));
}

TEST(RsaMethod, PaddingRules) {
  KeyPtr key = method_sample_key();
  KeyPtr pss_key = restricted_pss_key();
  CtxPtr keygen(evp_op_ctx_for_type(kEvpPkeyRsa, nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(keygen.get()));
  CtxPtr pss(evp_op_ctx_for_key(pss_key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_verify_start(pss.get()));
  CtxPtr sign(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_sign_start(sign.get()));
  // The digest has to be set before the rows run: it is what makes the "none" row conflict, and
  // that row expects two records, the specific one first.
  ASSERT_TRUE(evp_op_ctx_set_digest(sign.get(), digest_sha256()));
  struct Row {
    const char* name;
    EVP_KEY_OP_CTX* ctx;
    int mode;
    std::vector<Err> errors;
  };
  const Row rows[] = {
      {"PSS on a key-generation context", keygen.get(), kRsaPkcs1PssPadding, {{6, 109, ""}}},
      {"OAEP on an RSA-PSS context", pss.get(), kRsaPkcs1OaepPadding, {{6, 109, ""}}},
      {"PKCS #1 v1.5 on an RSA-PSS context", pss.get(), kRsaPkcs1Padding, {{6, 109, ""}}},
      {"none with a digest set", sign.get(), kRsaNoPadding, {{6, 115, ""}, {6, 109, ""}}},
      {"unknown mode", sign.get(), 2, {{6, 109, ""}}},
  };
  for (const Row& r : rows) {
    // Emptying the queue first ties the comparison to this row. The whole list is compared, so a
    // surplus record fails as well.
    take_errors();
    EXPECT_EQ(rsa_ctx_set_padding(r.ctx, r.mode), 0) << r.name;
    EXPECT_EQ(take_errors(), r.errors) << r.name;
  }
  // The refused modes leave the context usable, and PSS is accepted with the digest already set.
  EXPECT_EQ(rsa_ctx_set_padding(sign.get(), kRsaPkcs1PssPadding), 1);
  // -3 is refused without an error record.
  EXPECT_EQ(rsa_ctx_set_pss_salt_len(sign.get(), -3), 0);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(RsaMethod, RestrictedPssKey) {
  KeyPtr key = restricted_pss_key();
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_verify_start(ctx.get()));
  take_errors();
  // 20 is below the key's minimum of 32 and is refused, while 40 is above it and passes.
  EXPECT_EQ(rsa_ctx_set_pss_salt_len(ctx.get(), 20), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 116, ""}}));
  EXPECT_EQ(rsa_ctx_set_pss_salt_len(ctx.get(), 40), 1);
  // -1 means the digest length, 32 for SHA-256, which just meets the minimum. It is accepted after
  // 40, so the limit is the key's own minimum and not the last value set.
  EXPECT_EQ(rsa_ctx_set_pss_salt_len(ctx.get(), -1), 1);
  EXPECT_EQ(evp_op_ctx_set_digest(ctx.get(), digest_sha1()), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 500, ""}}));
  // The control is called directly with operation -1, meaning any operation. It takes an untyped,
  // non-const pointer, hence the cast.
  EXPECT_EQ(
      rsa_ctx_ctrl(ctx.get(), -1, rsa_ctrl::kSetMgf1Md, 0, const_cast<EVP_MD*>(digest_sha1())), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 113, ""}}));
}

// With salt length -2 on a restricted context, a recovered salt shorter than the key's minimum
// is refused; one at or above it passes.
TEST(RsaMethod, RestrictedVerificationKeepsTheMinimumSalt) {
  KeyPtr key = restricted_pss_key();
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  const std::vector<uint8_t> msg = {'m'};
  uint8_t digest[32];
  unsigned n = 0;
  ASSERT_TRUE(evp_digest_oneshot(msg.data(), msg.size(), digest, &n, digest_sha256(), nullptr));
  // 20 lies below the key's minimum of 32, 32 meets it exactly and 40 exceeds it.
  for (auto [salt, want] : {std::pair{20, 0}, {32, 1}, {40, 1}}) {
    std::vector<uint8_t> sig(256);
    size_t len = 0;
    // Signing goes straight to the RSA function, past the context that enforces the key's
    // restrictions. That is how a signature with a 20-byte salt can be made with this key at all.
    ASSERT_TRUE(
        rsa_sign_pss(rsa, &len, sig.data(), 256, digest, 32, digest_sha256(), nullptr, salt));
    DigestCtx ctx;
    // The setup call hands out pctx, which stays with the digest context and is not released here.
    EVP_KEY_OP_CTX* pctx = nullptr;
    ASSERT_TRUE(evp_digest_verify_setup(ctx.get(), &pctx, digest_sha256(), nullptr, key.get()));
    ASSERT_TRUE(rsa_ctx_set_pss_salt_len(pctx, kRsaPssSaltLenAuto));
    take_errors();
    // For salt 20 the signature itself is well formed, so the verdict 0 comes from the minimum
    // alone; the record checked below confirms that reason.
    EXPECT_EQ(evp_digest_verify_oneshot(ctx.get(), sig.data(), len, msg.data(), msg.size()), want)
        << salt;
    if (!want) {
      EXPECT_EQ(take_errors(), (std::vector<Err>{{4, rsa_reason::kSltLenCheckFailed, ""}}));
    }
  }
}

TEST(RsaMethod, TextControls) {
  KeyPtr key = method_sample_key();
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_sign_start(ctx.get()));
  // Calls go through the method table, so the return values checked are the method's own: 1 for
  // success, 0 or -2 for a refusal.
  const EVP_KEY_OP_METHOD* m = ctx->method;
  // PSS is selected first, since the salt length controls that follow belong to that mode.
  EXPECT_EQ(m->ctrl_str(ctx.get(), "rsa_padding_mode", "pss"), 1);
  take_errors();
  EXPECT_EQ(m->ctrl_str(ctx.get(), "rsa_pss_saltlen", "-2"), -2);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 124, ""}}));
  EXPECT_EQ(m->ctrl_str(ctx.get(), "rsa_pss_saltlen", "digest"), 1);
  int salt = 0;
  // Reading the value back shows that "digest" was stored as -1 and that the refused "-2" was not
  // kept.
  ASSERT_TRUE(m->ctrl(ctx.get(), rsa_ctrl::kGetPssSaltLen, 0, &salt));
  EXPECT_EQ(salt, -1);
  EXPECT_EQ(m->ctrl_str(ctx.get(), "rsa_padding_mode", "bogus"), -2);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 143, ""}}));
  // The queue is not emptied between this call and the next, so the single record expected below
  // has to account for both: an unknown name and a null value together leave just one.
  EXPECT_EQ(m->ctrl_str(ctx.get(), "unknown", "1"), -2);
  EXPECT_EQ(m->ctrl_str(ctx.get(), "rsa_pss_saltlen", nullptr), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 144, ""}}));

  // "oeap" selects OAEP as "oaep" does; an empty label is copied as an empty label.
  CtxPtr enc(evp_op_ctx_for_key(key.get(), nullptr));
  // OAEP needs an encryption or decryption context. Setting the operation by hand is enough for
  // the controls used here, as no encryption is run.
  enc->operation = evp_op::kEncrypt;
  EXPECT_EQ(m->ctrl_str(enc.get(), "rsa_padding_mode", "oeap"), 1);
  int mode = 0;
  ASSERT_TRUE(m->ctrl(enc.get(), rsa_ctrl::kGetPadding, 0, &mode));
  EXPECT_EQ(mode, kRsaPkcs1OaepPadding);
  // The text control stores the decoded empty text as it is: a block of no bytes, which the copy
  // must not read from.
  ASSERT_EQ(m->ctrl_str(enc.get(), "rsa_oaep_label", ""), 1);
  CBS_VIEW label;
  ASSERT_TRUE(m->ctrl(enc.get(), rsa_ctrl::kGetOaepLabel, 0, &label));
  ASSERT_EQ(cbs_remaining(&label), 0u);
  // The view points into the context's own label block. The pointer is kept because label is
  // reused for the copy further down.
  const uint8_t* const empty = cbs_cursor(&label);
  ASSERT_NE(empty, nullptr);
  CtxPtr copy(evp_op_ctx_duplicate(enc.get()));
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(m->ctrl(copy.get(), rsa_ctrl::kGetOaepLabel, 0, &label));
  EXPECT_EQ(cbs_remaining(&label), 0u);
  EXPECT_NE(cbs_cursor(&label), nullptr);
  // The copy must own a block of its own, even one of no bytes; with a shared pointer both
  // contexts would release the same block.
  EXPECT_NE(cbs_cursor(&label), empty);
}

TEST(RsaMethod, KeyGenerationStoresTheExponent) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyRsa, nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(ctx.get()));
  ASSERT_TRUE(rsa_ctx_set_keygen_bits(ctx.get(), 512));
  take_errors();
  // The refused 255 must not disturb the 512 set before it, and the length of the generated key
  // below confirms that.
  EXPECT_FALSE(rsa_ctx_set_keygen_bits(ctx.get(), 255));
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 112, ""}}));
  EVP_PKEY* out = nullptr;
  ASSERT_TRUE(evp_pkey_keygen_run(ctx.get(), &out));
  KeyPtr key(out);
  EXPECT_EQ(evp_pkey_bit_length(key.get()), 512);
  const auto* data = static_cast<const RSA_OP_DATA*>(ctx->data);
  // No exponent was set on this context, so generation itself has to fill in 65537 and leave it in
  // the operation data.
  ASSERT_NE(data->public_exponent, nullptr);
  EXPECT_TRUE(bn_is_u64(data->public_exponent, 65537));
}

TEST(RsaMethod, DerRoundTrips) {
  struct Row {
    const char* name;
    std::string der;
    int reason;  // 0: accepted
  };
  // The two refused rows each differ from the accepted one in a single respect: the sign of the
  // modulus, or one byte after the end of the structure.
  const Row rows[] = {
      {"n = 11, e = 3", "30060201 0b020103", 0},
      {"negative modulus", "30060201ff020103", rsa_reason::kBadEncoding},
      {"trailing byte", "300602010b02010300", rsa_reason::kBadEncoding},
  };
  for (const Row& r : rows) {
    std::string hex;
    // Spaces in a row only help the reader and are dropped before decoding.
    for (char c : r.der) {
      if (c != ' ') hex.push_back(c);
    }
    const auto der = from_hex(hex);
    take_errors();
    RSA* rsa = rsa_public_key_from_der(der.data(), der.size());
    EXPECT_EQ(rsa != nullptr, r.reason == 0) << r.name;
    if (rsa != nullptr) {
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_TRUE(rsa_public_key_to_der(&out, &len, rsa));
      // Encoding must give back exactly the input bytes. The encoder allocates the buffer, so it
      // is released with mem_free.
      EXPECT_EQ(std::vector<uint8_t>(out, out + len), der);
      mem_free(out);
    } else {
      const auto errs = take_errors();
      ASSERT_FALSE(errs.empty());
      // The last record is compared because the outermost parser reports after the functions it
      // calls.
      EXPECT_EQ(errs.back(), (Err{4, r.reason, ""})) << r.name;
    }
    rsa_key_release(rsa);
  }
}

TEST(RsaMethod, PssParameters) {
  struct Row {
    const char* name;
    std::string der;
    int reason;
    int md_nid, mgf_nid, salt;
  };
  // A field that is absent takes its default: id 64 for both digests and a salt of 20. The SHA-256
  // rows set just the hash, so the mask digest stays at 64. Both forms of the algorithm
  // identifier, with and without NULL, are accepted. In the refused rows the last three columns
  // are not read.
  const Row rows[] = {
      {"all defaults", "3000", 0, 64, 64, 20},
      {"SHA-256 without NULL", "300fa00d300b0609608648016503040201", 0, 672, 64, 20},
      {"SHA-256 with NULL", "3011a00f300d06096086480165030402010500", 0, 672, 64, 20},
      {"SHA-256 with NULL then a byte", "3012a010300e0609608648016503040201050000", 102, 0, 0, 0},
      {"SHA-512/256", "3011a00f300d06096086480165030402060500", 102, 0, 0, 0},
      {"trailer 2", "3005a303020102", 502, 0, 0, 0},
      {"salt -1", "3005a2030201ff", 501, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const auto der = from_hex(r.der);
    CBS_VIEW cbs;
    cbs_init_span(&cbs, der.data(), der.size());
    // The pointer starts as null so that the release at the end of the loop has a defined argument
    // after a refused parse too.
    RSA_PSS_PARAMS* params = nullptr;
    take_errors();
    const int ok = rsa_pss_params_parse(&cbs, &params);
    EXPECT_EQ(ok, r.reason == 0) << r.name;
    if (ok) {
      const EVP_MD* md = nullptr;
      const EVP_MD* mgf = nullptr;
      int salt = 0;
      // The getter turns absent fields into their defaults, so the checks below see values and not
      // null pointers.
      ASSERT_TRUE(rsa_pss_params_get(params, &md, &mgf, &salt)) << r.name;
      EXPECT_EQ(evp_md_type_id(md), r.md_nid) << r.name;
      EXPECT_EQ(evp_md_type_id(mgf), r.mgf_nid) << r.name;
      EXPECT_EQ(salt, r.salt) << r.name;
    } else {
      const auto errs = take_errors();
      ASSERT_FALSE(errs.empty()) << r.name;
      EXPECT_EQ(errs.back(), (Err{4, r.reason, ""})) << r.name;
    }
    rsa_pss_params_free(params);
  }
  RSA_PSS_PARAMS* built = nullptr;
  ASSERT_TRUE(rsa_pss_params_build(digest_sha256(), digest_sha256(), 32, &built));
  EXPECT_EQ(built->hash_algorithm->nid, 672);
  EXPECT_EQ(built->mask_gen_algorithm->digest->nid, 672);
  EXPECT_EQ(*built->salt_length, 32);
  // The trailer is left at its default and so stays absent, while the salt of 32 differs from the
  // default 20 and is stored.
  EXPECT_EQ(built->trailer_field, nullptr);
  rsa_pss_params_free(built);
}

}  // namespace
}  // namespace orv_lc::rsatest
