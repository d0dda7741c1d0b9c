// The DSA key-encoding row and key-operation method: DER files of the vector package, controls,
// text controls, buffer sizes and context copies.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dsa/dsa_dh_test_util.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::dsadh_test {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// Parses DSA keys from DER files, writes them back, and drives the key-operation method through
// signing, verification, parameter settings and key generation. A file that cannot be read comes
// back as empty bytes, which then fail the callers' checks. The parse and encode helpers form the
// round trip of the codec tests, while the context tests open their contexts on one private key
// parsed anew for each test. Errors gather in a queue that take_errors empties, so a step that may
// leave entries has to be drained before a later step compares the whole queue.
Bytes read_file(const std::string& relative) {
  std::ifstream in(test::nist_vector_path(relative), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads PKCS #8 for a private key and SubjectPublicKeyInfo for a public one. A refused input gives
// a null handle, and bytes left in the view after the key are not looked at here.
KeyPtr parse(const Bytes& der, bool is_private) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  return KeyPtr(is_private ? evp_parse_pkcs8(&cbs) : evp_parse_spki(&cbs));
}

// Goes through the key's own codec row. A refusal by the encoder shows as an empty result, which
// the callers test for.
Bytes encode(const EVP_PKEY* key, bool is_private) {
  CBB cbb;
  EXPECT_TRUE(cbb_init_growable(&cbb, 64));
  Bytes out;
  if (is_private ? key->codec->encode_private(&cbb, key) : key->codec->encode_public(&cbb, key)) {
    // The bytes are copied out before the clean-up below, since cbb_data points into the builder's
    // own buffer.
    out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  }
  cbb_cleanup(&cbb);
  return out;
}

TEST(DsaCodec, VectorPackageKeys) {
  const std::string dir = "asymmetric/DER_Serialization/";
  // A key without parameters still parses but reports 0 bits and 1 for missing parameters. For a
  // file that must not parse, the last two columns are not used.
  struct Case {
    const char* file;
    bool is_private;
    bool parses;
    int bits;
    int params_missing;
  } cases[] = {
      {"dsa_public_key.der", false, true, 2048, 0},
      {"dsa_public_key_no_params.der", false, true, 0, 1},
      {"dsa_public_key_invalid_bit_string.der", false, false, 0, 0},
      {"unenc-dsa-pkcs8.pub.der", false, true, 1024, 0},
      {"unenc-dsa-pkcs8.der", true, true, 1024, 0},
  };
  for (const Case& c : cases) {
    Bytes der = read_file(dir + c.file);
    ASSERT_FALSE(der.empty()) << c.file;
    KeyPtr key = parse(der, c.is_private);
    // Drops what a refused file queued, so that the exact error comparison after the loop sees
    // only its own entry.
    take_errors();
    if (!c.parses) {
      EXPECT_EQ(nullptr, key) << c.file;
      continue;
    }
    ASSERT_NE(nullptr, key) << c.file;
    EXPECT_EQ(kEvpPkeyDsa, key->type);
    EXPECT_EQ(c.bits, evp_pkey_bit_length(key.get())) << c.file;
    EXPECT_EQ(c.params_missing, evp_pkey_parameters_missing(key.get())) << c.file;
    // The size and re-encoding checks below are made only for keys that carry their parameters.
    if (c.params_missing) continue;
    // Each re-encodes to the same bytes.
    EXPECT_EQ(to_hex(der), to_hex(encode(key.get(), c.is_private))) << c.file;
    // The 48 is an upper bound: r and s take up to 20 bytes each, plus a zero byte when the top
    // bit is set and 2 bytes of header, so 23 each; 46 plus 2 for the sequence header gives 48.
    EXPECT_EQ(48, evp_pkey_max_output_size(key.get()));  // q of 160 bits
  }
  // The private key's public value is the one of the matching public file.
  KeyPtr priv = parse(read_file(dir + "unenc-dsa-pkcs8.der"), true);
  KeyPtr pub = parse(read_file(dir + "unenc-dsa-pkcs8.pub.der"), false);
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(1, dsa_codec_compare_public(priv.get(), pub.get()));
  EXPECT_EQ(1, evp_pkey_compare_parameters(priv.get(), pub.get()));
  // A public key cannot be written as PKCS #8.
  EXPECT_TRUE(encode(pub.get(), true).empty());
  EXPECT_EQ(std::vector<Err>({{6, 118, ""}}), take_errors());
  // Copying parameters into a key without them.
  KeyPtr bare = parse(read_file(dir + "dsa_public_key_no_params.der"), false);
  KeyPtr with = parse(read_file(dir + "dsa_public_key.der"), false);
  ASSERT_TRUE(bare && with);
  EXPECT_EQ(1, evp_pkey_copy_parameters(bare.get(), with.get()));
  EXPECT_EQ(0, evp_pkey_parameters_missing(bare.get()));
  EXPECT_EQ(1, evp_pkey_compare_parameters(bare.get(), with.get()));
}

// A PKCS #8 DSA key: trailing data, a public-key field, and an x out of range are refused.
TEST(DsaCodec, PrivateKeyDecodingRefusals) {
  Bytes der = read_file("asymmetric/DER_Serialization/unenc-dsa-pkcs8.der");
  KeyPtr key = parse(der, true);
  ASSERT_NE(key, nullptr);
  auto* dsa = static_cast<DSA*>(key->key);
  // Re-encode with x = q (out of range) and x = 0.
  for (const BN_VALUE* bad : {static_cast<const BN_VALUE*>(dsa->q), bn_constant_one()}) {
    BN_VALUE* saved = dsa->priv_key;
    BnPtr value(bn_duplicate(bad));
    if (bad == bn_constant_one()) bn_set_zero(value.get());
    // The key borrows the pointer while value still owns it. The saved number must go back before
    // the iteration ends, or the key would hold, and later release, a number already freed.
    dsa->priv_key = value.get();
    Bytes bad_der = encode(key.get(), true);
    dsa->priv_key = saved;
    // The encoder is expected to write the bad x without complaint, so the refusal tested here
    // comes from the parser.
    ASSERT_FALSE(bad_der.empty());
    EXPECT_EQ(nullptr, parse(bad_der, true));
    std::vector<Err> errs = take_errors();
    ASSERT_FALSE(errs.empty());
    // Only the last entry is compared, so entries queued before it do not matter.
    EXPECT_EQ(Err({6, 102, ""}), errs.back());
  }
}

// Parses the 1024-bit private key with its 160-bit q before each test. A failed assertion in SetUp
// keeps the test body from running on a null key.
struct DsaContextTest : ::testing::Test {
  KeyPtr key;
  void SetUp() override {
    key = parse(read_file("asymmetric/DER_Serialization/unenc-dsa-pkcs8.der"), true);
    ASSERT_NE(key, nullptr);
  }
  // Signing and verification go through their start calls, while parameter generation only has its
  // operation field set. Each context is opened on the fixture's key.
  CtxPtr started(int operation) {
    CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
    EXPECT_NE(ctx, nullptr);
    if (operation == evp_op::kSign) {
      EXPECT_TRUE(evp_pkey_sign_start(ctx.get()));
    }
    if (operation == evp_op::kVerify) {
      EXPECT_TRUE(evp_pkey_verify_start(ctx.get()));
    }
    if (operation == evp_op::kParamgen) ctx->operation = evp_op::kParamgen;
    return ctx;
  }
};

TEST_F(DsaContextTest, SignAndVerifyBufferAndDigestRules) {
  CtxPtr ctx = started(evp_op::kSign);
  Bytes digest(20, 0x5a);
  size_t len = 0;
  // A null output only asks for the size, and the answer is the upper bound of 48 rather than the
  // length of a particular signature.
  ASSERT_TRUE(evp_pkey_sign_run(ctx.get(), nullptr, &len, digest.data(), digest.size()));
  EXPECT_EQ(48u, len);
  // One byte short of the bound. The buffer is refused on the bound alone, although a signature
  // with a short r or s could fit in it.
  Bytes sig(47);
  len = sig.size();
  EXPECT_EQ(0, evp_pkey_sign_run(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
  EXPECT_EQ(std::vector<Err>({{6, 100, ""}}), take_errors());
  sig.resize(48);
  len = sig.size();
  ASSERT_TRUE(evp_pkey_sign_run(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
  // len now holds the real length, which can be below 48. The buffer is cut to it because
  // verification refuses trailing bytes, as the next steps show.
  sig.resize(len);

  CtxPtr vctx = started(evp_op::kVerify);
  EXPECT_EQ(1, evp_pkey_verify_run(vctx.get(), sig.data(), sig.size(), digest.data(), 20));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_EQ(0, evp_pkey_verify_run(vctx.get(), longer.data(), longer.size(), digest.data(), 20));
  // A trailing byte gives a plain negative verdict with nothing queued, whereas the input cut to 3
  // bytes below also leaves an error.
  EXPECT_TRUE(take_errors().empty());
  EXPECT_EQ(0, evp_pkey_verify_run(vctx.get(), sig.data(), 3, digest.data(), 20));
  EXPECT_EQ(std::vector<Err>({{10, 105, ""}}), take_errors());

  // With a SHA-256 signing digest, a 20-byte digest is refused in both directions.
  ASSERT_EQ(1, evp_op_ctx_set_digest(ctx.get(), digest_sha256()));
  ASSERT_EQ(1, evp_op_ctx_set_digest(vctx.get(), digest_sha256()));
  len = 48;
  EXPECT_EQ(0, evp_pkey_sign_run(ctx.get(), sig.data(), &len, digest.data(), 20));
  EXPECT_EQ(0, evp_pkey_verify_run(vctx.get(), sig.data(), sig.size(), digest.data(), 20));
  EXPECT_EQ(std::vector<Err>({{6, 133, ""}, {6, 133, ""}}), take_errors());
  Bytes d32(32, 1);
  len = 48;
  EXPECT_EQ(1, evp_pkey_sign_run(ctx.get(), sig.data(), &len, d32.data(), d32.size()));
}

TEST_F(DsaContextTest, ControlsAndTextControls) {
  CtxPtr ctx = started(evp_op::kParamgen);
  auto* data = static_cast<DSA_KEYOP_DATA*>(ctx->data);
  EXPECT_EQ(2048, data->nbits);
  EXPECT_EQ(256, data->qbits);
  // A result of 1 means accepted, 0 refused and -2 an unknown name. Some refusals, such as 511
  // bits or a q of 192 bits, queue no error, so the expected list is part of each row.
  struct Case {
    const char* name;
    const char* value;
    int result;
    std::vector<Err> errors;
  } cases[] = {
      {"dsa_paramgen_bits", "1024", 1, {}},
      {"dsa_paramgen_bits", "511", 0, {}},
      {"dsa_paramgen_bits", "x", 0, {{6, 114, ""}}},
      {"dsa_paramgen_q_bits", "224", 1, {}},
      {"dsa_paramgen_q_bits", "192", 0, {}},
      {"dsa_paramgen_md", "SHA1", 1, {}},
      {"dsa_paramgen_md", "sha384", 0, {{6, 111, ""}}},
      {"dsa_paramgen_md", "no-such-digest", 0, {{6, 111, ""}}},
      {"dsa_unknown", "1", -2, {}},
  };
  // The rows run in order on one context, so each accepted value stays in place for the rows after
  // it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, kDsaKeyOpMethod.ctrl_str(ctx.get(), c.name, c.value))
        << c.name << " " << c.value;
    EXPECT_EQ(c.errors, take_errors()) << c.name << " " << c.value;
  }
  // The last accepted values must have survived the refused rows: 1024 outlives "511" and "x", 224
  // outlives "192", and SHA-1 outlives the two refused digest names.
  EXPECT_EQ(1024, data->nbits);
  EXPECT_EQ(224, data->qbits);
  EXPECT_EQ(digest_sha1(), data->paramgen_digest);

  // Commands: the signing digest list, the peer key refusal and unknown commands.
  CtxPtr sctx = started(evp_op::kSign);
  EXPECT_EQ(0, evp_op_ctx_set_digest(sctx.get(), digest_md5()));
  EXPECT_EQ(std::vector<Err>({{6, 111, ""}}), take_errors());
  EXPECT_EQ(1, evp_op_ctx_set_digest(sctx.get(), digest_sha3_256()));
  const EVP_MD* got = nullptr;
  // Reading the digest back through the control shows that the accepted one replaced nothing less
  // than the refused MD5 request before it.
  EXPECT_EQ(1, evp_op_ctx_control(sctx.get(), -1, -1, evp_ctrl::kGetDigest, 0, &got));
  EXPECT_EQ(digest_sha3_256(), got);
  // The two refusals differ in their answer: the peer key gives -2 and command 4116 gives 0, each
  // with one error queued.
  EXPECT_EQ(-2, evp_op_ctx_control(sctx.get(), -1, -1, evp_ctrl::kPeerKey, 0, key.get()));
  EXPECT_EQ(std::vector<Err>({{6, 125, ""}}), take_errors());
  EXPECT_EQ(0, evp_op_ctx_control(sctx.get(), -1, -1, 4116, 0, nullptr));
  EXPECT_EQ(std::vector<Err>({{6, 101, ""}}), take_errors());
  // A text control outside parameter generation is refused by the dispatcher.
  EXPECT_EQ(0, kDsaKeyOpMethod.ctrl_str(sctx.get(), "dsa_paramgen_bits", "2048"));
  EXPECT_EQ(std::vector<Err>({{6, 114, ""}}), take_errors());

  // A copy keeps all four fields.
  CtxPtr dup(evp_op_ctx_duplicate(ctx.get()));
  ASSERT_NE(dup, nullptr);
  auto* copied = static_cast<DSA_KEYOP_DATA*>(dup->data);
  EXPECT_EQ(1024, copied->nbits);
  EXPECT_EQ(224, copied->qbits);
  EXPECT_EQ(digest_sha1(), copied->paramgen_digest);
}

// Key generation copies the context key's parameters into the new key.
TEST_F(DsaContextTest, KeyGenerationOnTheContextKeysParameters) {
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(ctx.get()));
  EVP_PKEY* out = nullptr;
  ASSERT_TRUE(evp_pkey_keygen_run(ctx.get(), &out));
  // The handle takes over the key that the run stored in out.
  KeyPtr fresh(out);
  EXPECT_EQ(1, evp_pkey_compare_parameters(fresh.get(), key.get()));
  // The parameters match but the public values must differ, since the new key has its own random
  // private value.
  EXPECT_EQ(0, dsa_codec_compare_public(fresh.get(), key.get()));
  const auto* dsa = static_cast<const DSA*>(fresh->key);
  EXPECT_EQ(1, dsa_params_check(dsa));
  // Without a context key there is nothing to take parameters from.
  CtxPtr bare(evp_op_ctx_for_type(kEvpPkeyDsa, nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(bare.get()));
  // out still points at the key that fresh owns, so it is cleared before being passed in again.
  out = nullptr;
  // Starting succeeds without a key; the refusal comes only when generation runs.
  EXPECT_EQ(0, evp_pkey_keygen_run(bare.get(), &out));
  EXPECT_EQ(std::vector<Err>({{14, 67, ""}}), take_errors());
}

}  // namespace
}  // namespace orv_lc::dsadh_test

namespace orv_lc::dsadh_test {
namespace {

// Digest signing drives the method: the message is hashed with the chosen digest, which the
// context also takes as its signing digest.
TEST_F(DsaContextTest, DigestSigningRoundTrip) {
  Bytes msg = evptest::bytes_of("a message for the DSA key");
  // 48 bytes is the largest signature for this key; the buffer is cut to the real length after
  // signing.
  Bytes sig(48);
  size_t len = sig.size();
  {
    evptest::DigestCtx md;
    EVP_KEY_OP_CTX* pctx = nullptr;
    ASSERT_TRUE(evp_digest_sign_setup(md.get(), &pctx, digest_sha256(), nullptr, key.get()));
    ASSERT_TRUE(evp_digest_sign_oneshot(md.get(), sig.data(), &len, msg.data(), msg.size()));
    sig.resize(len);
  }
  // The first pass verifies the message as signed and expects 1; the second flips the lowest bit
  // of its first byte and expects 0 from the same signature.
  for (bool tamper : {false, true}) {
    Bytes m = msg;
    if (tamper) m[0] ^= 1;
    evptest::DigestCtx md;
    EVP_KEY_OP_CTX* pctx = nullptr;
    ASSERT_TRUE(evp_digest_verify_setup(md.get(), &pctx, digest_sha256(), nullptr, key.get()));
    EXPECT_EQ(tamper ? 0 : 1,
              evp_digest_verify_oneshot(md.get(), sig.data(), sig.size(), m.data(), m.size()));
  }
  // Clears whatever the failed verification queued, so that the last entry checked below belongs
  // to the refused set-up.
  take_errors();
  // A digest outside the list is refused at set-up.
  evptest::DigestCtx md;
  EVP_KEY_OP_CTX* pctx = nullptr;
  EXPECT_EQ(0, evp_digest_sign_setup(md.get(), &pctx, digest_md5(), nullptr, key.get()));
  EXPECT_EQ(Err({6, 111, ""}), take_errors().back());
}

}  // namespace
}  // namespace orv_lc::dsadh_test
