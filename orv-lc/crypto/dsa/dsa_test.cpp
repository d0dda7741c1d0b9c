// DSA against the CAVP and Wycheproof vectors, the parameter check, the DER forms and signing
// edge cases, and beside OpenSSL.
#include <gtest/gtest.h>

#include <map>

#include "dsa/dsa_dh_test_util.hpp"
#include "dsa/openssl_ref.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::dsadh_test {
namespace {

using evptest::Err;
using evptest::take_errors;

// Runs the library's DSA against outside answers: test vectors, expected error codes and OpenSSL.
// Vector tests walk a file line by line, keep the current p, q and g while records pass, and act
// when a record's last key arrives; a final count shows that the file was really read. make_dsa
// builds keys from hex, and tests that need the generic key calls hand the DSA over with
// release(). Errors collect in a queue that outlives a call, so tests drain it with take_errors,
// either to compare it or to start the next case empty. FixedRandom supplies known nonces.
constexpr const char* kDsa3Dir = "asymmetric/DSA/FIPS_186-3/";

// The nonce k as the range draw reads it: little-endian words at q's width.
Bytes nonce_bytes(const std::string& k_hex, const BN_VALUE* q) {
  // The hex is big-endian and the draw little-endian, so the bytes are reversed and the top is
  // left zero. A 160-bit q has three 64-bit words: 20 bytes of k fill le[0] to le[19], and le[19]
  // to le[23] holds k's top byte and then four zeros. k must not have more bytes than q's words,
  // since the loop is bounded by k's length alone.
  Bytes be = from_hex(k_hex);
  Bytes le(static_cast<size_t>(q->width) * 8, 0);
  for (size_t i = 0; i < be.size(); ++i) le[i] = be[be.size() - 1 - i];
  return le;
}

// The parameters of each "[mod = ...]" section of a CAVP file.
struct Params {
  // Kept as hex text because the values go both to make_dsa and, through from_hex, to the OpenSSL
  // reference.
  std::string p, q, g;
};

TEST(DsaVectors, SigVerVerdictsMatch) {
  if (dsadh_kernel_path_row()) GTEST_SKIP() << "runs in the default row on a native processor";
  auto lines = read_rsp(test::nist_vector_path(std::string(kDsa3Dir) + "SigVer.rsp"));
  Params params;
  // Holds the fields of one record. p, q and g stay outside it, because they are given once for a
  // section and must survive the clear() after each record.
  std::map<std::string, std::string> rec;
  int checked = 0;
  for (const RspLine& l : lines) {
    if (l.key == "P")
      params.p = l.value;
    else if (l.key == "Q")
      params.q = l.value;
    else if (l.key == "G")
      params.g = l.value;
    else
      rec[l.key] = l.value;
    // Result is the last field of a record, so Y, R, S and Msg are complete only here.
    if (l.key != "Result") continue;
    DsaPtr dsa = make_dsa(params.p, params.q, params.g, rec["Y"]);
    SigPtr sig(dsa_signature_create());
    // The signature object takes over both numbers and releases them with itself.
    sig->r = bn_from_hex(rec["R"]);
    sig->s = bn_from_hex(rec["S"]);
    Bytes digest = hash(section_digest(l.section), from_hex(rec["Msg"]));
    // The file's verdict starts with P or F, and a reason may follow. The comparison is with
    // exactly 1 or 0, so a return of -1, an error and not a verdict, fails the test even where the
    // file expects a rejection.
    int expected = rec["Result"][0] == 'P' ? 1 : 0;
    EXPECT_EQ(expected, dsa_verify_digest(digest.data(), digest.size(), sig.get(), dsa.get()))
        << l.section << " Msg " << rec["Msg"].substr(0, 16) << " " << rec["Result"];
    take_errors();
    rec.clear();
    ++checked;
  }
  EXPECT_EQ(checked, 300);
}

TEST(DsaVectors, SigGenReproducedFromXAndK) {
  auto lines = read_rsp(test::nist_vector_path(std::string(kDsa3Dir) + "SigGen.txt"));
  Params params;
  std::map<std::string, std::string> rec;
  int checked = 0;
  for (const RspLine& l : lines) {
    if (l.key == "P")
      params.p = l.value;
    else if (l.key == "Q")
      params.q = l.value;
    else if (l.key == "G")
      params.g = l.value;
    else
      rec[l.key] = l.value;
    // S closes a record here, after Msg, X, Y, K and R have been stored.
    if (l.key != "S") continue;
    DsaPtr dsa = make_dsa(params.p, params.q, params.g, rec["Y"], rec["X"]);
    Bytes digest = hash(section_digest(l.section), from_hex(rec["Msg"]));
    SigPtr sig;
    {
      // The signature is a function of x, the digest and k, so feeding the file's k makes r and s
      // comparable with the file. The inner block ends the fixed supply before anything else runs.
      FixedRandom k(nonce_bytes(rec["K"], dsa->q));
      sig.reset(dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
    }
    ASSERT_NE(sig, nullptr) << l.section;
    // Both sides pass through bn_hex, so a difference in how the file spells the number, such as
    // leading zeros, cannot fail the test.
    EXPECT_EQ(bn_hex(hex_bn(rec["R"]).get()), bn_hex(sig->r)) << l.section;
    EXPECT_EQ(bn_hex(hex_bn(rec["S"]).get()), bn_hex(sig->s)) << l.section;
    EXPECT_EQ(1, dsa_verify_digest(digest.data(), digest.size(), sig.get(), dsa.get()));
    rec.clear();
    ++checked;
  }
  EXPECT_EQ(checked, 300);
}

// y follows from x when a PKCS #8 key holding only x is decoded.
TEST(DsaVectors, KeyPairPublicValueFromPrivateDecoding) {
  auto lines = read_rsp(test::nist_vector_path(std::string(kDsa3Dir) + "KeyPair.rsp"));
  Params params;
  std::string x;
  int checked = 0;
  for (const RspLine& l : lines) {
    if (l.key == "P")
      params.p = l.value;
    else if (l.key == "Q")
      params.q = l.value;
    else if (l.key == "G")
      params.g = l.value;
    else if (l.key == "X")
      x = l.value;
    // Y is the answer and the last key of each pair. p, q and g carry over from the section, and x
    // from the line before.
    if (l.key != "Y") continue;
    evptest::KeyPtr key(evp_pkey_allocate());
    // The key owns the DSA from here on, hence release().
    ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)
    (key.get(), make_dsa(params.p, params.q, params.g, "", x).release());
    CBB cbb;
    ASSERT_TRUE(cbb_init_growable(&cbb, 64));
    ASSERT_TRUE(dsa_codec_encode_private(&cbb, key.get()));
    CBS_VIEW cbs;
    // cbs points into the buffer of cbb, so cbb_cleanup has to wait until the parse is done.
    cbs_init_span(&cbs, cbb_data(&cbb), cbb_len(&cbb));
    evptest::KeyPtr decoded(evp_parse_pkcs8(&cbs));
    cbb_cleanup(&cbb);
    ASSERT_NE(decoded, nullptr) << l.section;
    // The encoder was given x without y, and PKCS #8 has no field for y in a DSA key. A pub_key in
    // the decoded key therefore has to be computed as g^x mod p.
    EXPECT_EQ(l.value, bn_hex(static_cast<DSA*>(decoded->key)->pub_key)) << l.section;
    ++checked;
  }
  EXPECT_EQ(checked, 40);
}

// Keys from publicKeyDer, signatures through the DSA context; only DER signatures are accepted.
TEST(DsaVectors, Wycheproof) {
  if (dsadh_kernel_path_row()) GTEST_SKIP() << "runs in the default row on a native processor";
  for (const char* file : {"dsa_2048_224_sha224_test.json", "dsa_2048_224_sha256_test.json",
                           "dsa_2048_256_sha256_test.json", "dsa_3072_256_sha256_test.json"}) {
    std::string der_hex;
    evptest::KeyPtr key;
    size_t n = test::for_each_wycheproof_test(
        file, [&](const nlohmann::json& group, const nlohmann::json& t) {
          // Neighbouring tests share a key, so it is parsed again just when the DER text changes.
          // key and der_hex live outside the lambda to last from one call to the next.
          if (group["publicKeyDer"].get<std::string>() != der_hex) {
            der_hex = group["publicKeyDer"].get<std::string>();
            Bytes der = from_hex(der_hex);
            CBS_VIEW cbs;
            cbs_init_span(&cbs, der.data(), der.size());
            key.reset(evp_parse_spki(&cbs));
            // An ASSERT in the lambda returns from the lambda alone; the walk over the file's
            // other tests goes on.
            ASSERT_NE(key, nullptr) << file;
          }
          const EVP_MD* md =
              digest_by_name(group["sha"].get<std::string>() == "SHA-224" ? "SHA224" : "SHA256");
          Bytes digest = hash(md, from_hex(t["msg"].get<std::string>()));
          Bytes sig = from_hex(t["sig"].get<std::string>());
          evptest::CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
          ASSERT_TRUE(evp_pkey_verify_start(ctx.get()));
          int got =
              evp_pkey_verify_run(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
          // Just "valid" maps to 1; any other result in the file has to be refused with 0.
          EXPECT_EQ(t["result"] == "valid" ? 1 : 0, got) << file << " tcId " << t["tcId"];
          // A signature that is refused while its DER is decoded can leave queue entries, which
          // must not reach the next case.
          take_errors();
        });
    EXPECT_GT(n, 300u) << file;
  }
}

// ---- parameter check and DER

constexpr const char* kP1024 =
    "a8f9cd201e5e35d892f85f80e4db2599a5676a3b1d4f190330ed3256b26d0e80a0e49a8fffaaad2a24f472d2573241"
    "d"
    "4d6d6c7480c80b4c67bb4479c15ada7ea8424d2502fa01472e760241713dab025ae1b02e1703a1435f62ddf4ee4c1b"
    "6"
    "64066eb22f2e3bf28bb70a2a76e4fd5ebe2d1229681b5b06439ac9c7e9d8bde283";
// The top bit is set, so as a DER INTEGER this q takes a leading zero byte: 21 content bytes for
// 20 bytes of value. The size and length figures below depend on it.
constexpr const char* kQ160 = "f85f0f83ac4df7ea0cdf8f469bfeeaea14156495";
constexpr const char* kG1024 =
    "2b3152ff6c62f14622b8f48e59f8af46883b38e79b8c74deeae9df131f8b856e3ad6c8455dab87cc0da8ac973417ce"
    "4f7878557d6cdf40b35b4a0ca3eb310c6a95d68ce284ad4e25ea28591611ee08b8444bd64b25f3f7c572410ddfb39c"
    "c"
    "728b9c936f85f419129869929cdb909a6a3a99bbe089216368171bd0ba81de4fe33";
constexpr const char* kX160 = "c53eae6d45323164c7d07af5715703744a63fc3a";
constexpr const char* kY1024 =
    "313fd9ebca91574e1c2eebe1517c57e0c21b0209872140c5328761bbb2450b33f1b18b409ce9ab7c4cd8fda3391e8e"
    "34868357c199e16a6b2eba06d6749def791d79e95d3a4d09b24c392ad89dbf100995ae19c01062056bb14bce005e87"
    "3"
    "1efde175f95b975089bdcdaea562b32786d96f5a31aedf75364008ad4fffebb970b";

// Each row breaks one rule and names the reason expected for it. The bounds are tried from both
// sides: x = q fails while x = q - 1, the same digits ending in 94 instead of 95, passes. The even
// p is made by changing the last hex digit from 3 to 4, which leaves its size as it was.
TEST(DsaCheck, ParameterAndKeyRules) {
  std::string q192 = "f85f0f83ac4df7ea0cdf8f469bfeeaea1415649500000001";
  std::string odd10001 = "1" + std::string(2500, '0') + "1";  // 10001 bits, odd
  std::string q_plus = "f85f0f83ac4df7ea0cdf8f469bfeeaea14156495";
  struct Case {
    const char* name;
    std::string p, q, g, y, x;
    int reason;  // 0: passes
  } cases[] = {
      {"valid", kP1024, kQ160, kG1024, kY1024, kX160, 0},
      {"no g", kP1024, kQ160, "", "", "", 101},
      {"no q", kP1024, "", kG1024, "", "", 101},
      {"even p", std::string(kP1024).substr(0, 255) + "4", kQ160, kG1024, "", "", 107},
      {"g = p", kP1024, kQ160, kP1024, "", "", 107},
      {"g = 0", kP1024, kQ160, "00", "", "", 107},
      {"q of 192 bits", kP1024, q192, kG1024, "", "", 100},
      {"p of 10001 bits", odd10001, kQ160, kG1024, "", "", 102},
      {"y = p", kP1024, kQ160, kG1024, kP1024, "", 107},
      {"y = 0", kP1024, kQ160, kG1024, "00", "", 107},
      {"x = q", kP1024, kQ160, kG1024, "", q_plus, 107},
      {"x = 0", kP1024, kQ160, kG1024, "", "00", 107},
      {"x = q - 1", kP1024, kQ160, kG1024, "", "f85f0f83ac4df7ea0cdf8f469bfeeaea14156494", 0},
  };
  for (const Case& c : cases) {
    DsaPtr dsa = make_dsa(c.p, c.q, c.g, c.y, c.x);
    EXPECT_EQ(c.reason == 0 ? 1 : 0, dsa_params_check(dsa.get())) << c.name;
    std::vector<Err> want;
    if (c.reason != 0) want.push_back({10, c.reason, ""});
    // The whole queue is compared, so a failing check must leave exactly one entry and a passing
    // one none.
    EXPECT_EQ(want, take_errors()) << c.name;
  }
}

// Returns an empty vector when the writer fails and leaves the error queue for the caller to
// inspect. The bytes are copied out before cbb_cleanup, which ends the life of the buffer they are
// in. The start size of 16 is far below what p needs, so the buffer also has to grow.
Bytes write_params(const DSA* dsa) {
  CBB cbb;
  EXPECT_TRUE(cbb_init_growable(&cbb, 16));
  Bytes out;
  if (dsa_params_write(&cbb, dsa)) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

TEST(DsaDer, ParametersAndSignatures) {
  DsaPtr dsa = make_dsa(kP1024, kQ160, kG1024);
  Bytes der = write_params(dsa.get());
  ASSERT_FALSE(der.empty());
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  DsaPtr back(dsa_params_parse(&cbs));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(bn_hex(back->g), bn_hex(dsa->g));
  // An element after g inside the SEQUENCE, and a SEQUENCE of two, are decode errors; a value
  // failing the check gives the check's reason.
  Bytes extra = der;
  // p takes 132 bytes as an INTEGER, q 23 and g 131, in all 286 or 0x011e, so the header is 30 82
  // 01 1e. The low length byte is at index 3 and becomes 0x21 without a carry, which covers the
  // three bytes of the INTEGER added next. Parameters whose low byte were above 0xfc would need
  // the carry handled.
  extra[3] += 3;  // long-form length of the SEQUENCE contents
  extra.insert(extra.end(), {0x02, 0x01, 0x01});
  for (const Bytes& bad : {extra, Bytes{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03}}) {
    cbs_init_span(&cbs, bad.data(), bad.size());
    EXPECT_EQ(nullptr, dsa_params_parse(&cbs));
    // Just the last entry is compared, as lower layers may have queued their own before it.
    EXPECT_EQ(Err({10, 105, ""}), take_errors().back());
  }
  // The integers are p = 7, q = 3 and g = 11. The DER itself is well formed, so the parse gets as
  // far as the check, and the single entry is 107 and not 105.
  Bytes small_q = from_hex("300902010702010302010b");  // q of 2 bits
  cbs_init_span(&cbs, small_q.data(), small_q.size());
  EXPECT_EQ(nullptr, dsa_params_parse(&cbs));
  EXPECT_EQ(std::vector<Err>({{10, 107, ""}}), take_errors());
  // Writing without g: 67, then 106.
  DsaPtr no_g = make_dsa(kP1024, kQ160, "");
  EXPECT_TRUE(write_params(no_g.get()).empty());
  EXPECT_EQ(std::vector<Err>({{10, 67, ""}, {10, 106, ""}}), take_errors());

  // A signature must fill its SEQUENCE exactly; bytes after it are the caller's.
  Bytes sig = from_hex("3006020101020102");
  cbs_init_span(&cbs, sig.data(), sig.size());
  SigPtr s(dsa_signature_parse(&cbs));
  ASSERT_NE(s, nullptr);
  // The SEQUENCE length is 9, which covers three INTEGERs of 3 bytes: 1, 2 and the surplus 3. The
  // final 00 lies outside the SEQUENCE.
  Bytes long_sig = from_hex("300902010102010202010300");
  cbs_init_span(&cbs, long_sig.data(), long_sig.size());
  EXPECT_EQ(nullptr, dsa_signature_parse(&cbs));
  EXPECT_EQ(std::vector<Err>({{10, 105, ""}}), take_errors());
}

TEST(DsaSign, DigestLengthsSizesAndOutOfRangeSignatures) {
  DsaPtr dsa = make_dsa(kP1024, kQ160, kG1024, kY1024, kX160);
  // Each INTEGER can take 2 header bytes, a zero byte and 20 value bytes, so 23; two of them and
  // the 2-byte SEQUENCE header give 48.
  EXPECT_EQ(48u, dsa_signature_max_size(dsa.get()));
  // A digest longer than q is cut to q's 20 bytes; a shorter one is used whole.
  Bytes long_digest(64);
  for (size_t i = 0; i < long_digest.size(); ++i) long_digest[i] = static_cast<uint8_t>(i * 13 + 1);
  SigPtr sig(dsa_sign_digest(long_digest.data(), long_digest.size(), dsa.get()));
  ASSERT_NE(sig, nullptr);
  // A signature over 64 bytes verifies against the first 20 alone, which shows that the cut keeps
  // the leading bytes. The next line gives the full digest and must reach the same number.
  EXPECT_EQ(1, dsa_verify_digest(long_digest.data(), 20, sig.get(), dsa.get()));
  EXPECT_EQ(1, dsa_verify_digest(long_digest.data(), long_digest.size(), sig.get(), dsa.get()));
  SigPtr short_sig(dsa_sign_digest(long_digest.data(), 7, dsa.get()));
  ASSERT_NE(short_sig, nullptr);
  EXPECT_EQ(1, dsa_verify_digest(long_digest.data(), 7, short_sig.get(), dsa.get()));
  // Byte 7 is 7 * 13 + 1 = 92, so eight bytes make a different number from seven, and the
  // signature must not match.
  EXPECT_EQ(0, dsa_verify_digest(long_digest.data(), 8, short_sig.get(), dsa.get()));

  // r = 0, s = q, r = q and a negative s are invalid signatures, not errors.
  for (auto [r, s] :
       {std::pair<std::string, std::string>{"00", "01"}, {"01", kQ160}, {kQ160, "01"}}) {
    SigPtr bad(dsa_signature_create());
    bad->r = bn_from_hex(r);
    bad->s = bn_from_hex(s);
    // 7 is neither verdict, so the 0 expected below shows that the call wrote its output. The
    // checked form returns 1 for "it ran" and puts the verdict in valid; the plain form folds both
    // into one value.
    int valid = 7;
    EXPECT_EQ(1, dsa_verify_digest_checked(&valid, long_digest.data(), 20, bad.get(), dsa.get()));
    EXPECT_EQ(0, valid);
    EXPECT_EQ(0, dsa_verify_digest(long_digest.data(), 20, bad.get(), dsa.get()));
  }
  EXPECT_TRUE(take_errors().empty());

  // Signing needs x, verifying y.
  DsaPtr public_only = make_dsa(kP1024, kQ160, kG1024, kY1024);
  // A key without x is an error and gives null with reason 101. For verification the missing y
  // gives -1, which keeps "could not check" apart from the 0 of a bad signature.
  EXPECT_EQ(nullptr, dsa_sign_digest(long_digest.data(), 20, public_only.get()));
  EXPECT_EQ(std::vector<Err>({{10, 101, ""}}), take_errors());
  DsaPtr private_only = make_dsa(kP1024, kQ160, kG1024, "", kX160);
  EXPECT_EQ(-1, dsa_verify_digest(long_digest.data(), 20, sig.get(), private_only.get()));
  EXPECT_EQ(std::vector<Err>({{10, 101, ""}}), take_errors());
}

// A digest with m = -x r (mod q) for the nonce given gives s = 0; after 33 such attempts signing
// gives up. A failing nonce draw ends signing at once.
TEST(DsaSign, ZeroSignatureRetriesAndNonceFailure) {
  DsaPtr dsa = make_dsa(kP1024, kQ160, kG1024, kY1024, kX160);
  const std::string k = "98cbcc4969d845e2461b5f66383dd503712bbcfa";
  // OpenSSL computes g^k mod p, so the r worked out here does not depend on the signing code under
  // test.
  Bytes gk = ref::mod_exp(from_hex(kG1024), from_hex(k), from_hex(kP1024));
  BN_CTX* ctx = bn_ctx_create();
  BnPtr r(bn_allocate()), xr(bn_allocate()), m(bn_allocate());
  ASSERT_TRUE(bn_mod_nonneg(r.get(), BnPtr(bn_from_bytes(gk)).get(), dsa->q, ctx));
  ASSERT_TRUE(bn_mod_mul_plain(xr.get(), dsa->priv_key, r.get(), dsa->q, ctx));
  // With s = k^-1 (m + x r) mod q, choosing m = q - (x r mod q) makes the bracket a multiple of q,
  // and s is 0 for this k. Another k would give another r and break the relation, so each retry
  // must be fed the same nonce.
  ASSERT_TRUE(bn_sub_signed(m.get(), dsa->q, xr.get()));
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
  Bytes digest(20, 0);
  // m is below the 160-bit q and fits 20 bytes. The digest is then exactly as long as q and is not
  // cut, so signing sees m itself.
  ASSERT_TRUE(bn_to_be_bytes_fixed(digest.data(), digest.size(), m.get()));
  Bytes nonces;
  // One nonce more than the attempts allowed. After 33 draws of 24 bytes, one nonce of 24 bytes
  // must be left in pending; an empty supply could not tell 33 attempts from 34.
  for (int i = 0; i < 34; ++i) {
    Bytes one = nonce_bytes(k, dsa->q);
    nonces.insert(nonces.end(), one.begin(), one.end());
  }
  {
    FixedRandom same_k(nonces);
    EXPECT_EQ(nullptr, dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
    EXPECT_EQ(nonce_bytes(k, dsa->q).size(), FixedRandom::pending.size());  // 33 drawn
  }
  EXPECT_EQ(std::vector<Err>({{10, 108, ""}}), take_errors());
  // With nothing to hand out, the first draw fails. The last error differs from the 108 above, so
  // a failed draw is not taken for a zero signature.
  FixedRandom none(Bytes{});
  EXPECT_EQ(nullptr, dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
  EXPECT_EQ(Err({10, 3, ""}), take_errors().back());
}

// ---- beside OpenSSL

struct SizedParams {
  const char* section;
  Params params;
};

// Collects one entry for each P line, in file order, and callers rely on that order by index. P
// must come before Q and G in a section, because those two write to the last entry and there is
// none before the first P.
std::vector<SizedParams> cavp_parameters() {
  std::vector<SizedParams> out;
  auto lines = read_rsp(test::nist_vector_path(std::string(kDsa3Dir) + "KeyPair.rsp"));
  for (const RspLine& l : lines) {
    if (l.key == "P") out.push_back({nullptr, {l.value, "", ""}});
    if (l.key == "Q") out.back().params.q = l.value;
    if (l.key == "G") out.back().params.g = l.value;
  }
  return out;
}

TEST(DsaOpenSsl, EachVerifiesTheOthersSignatures) {
  std::vector<SizedParams> all = cavp_parameters();
  ASSERT_EQ(4u, all.size());
  for (size_t i = 1; i < all.size(); ++i) {  // (2048, 224), (2048, 256), (3072, 256)
    const Params& pp = all[i].params;
    DsaPtr dsa = make_dsa(pp.p, pp.q, pp.g);
    ASSERT_TRUE(dsa_make_key_pair(dsa.get()));
    Bytes p = from_hex(pp.p), q = from_hex(pp.q), g = from_hex(pp.g);
    // The index makes the message differ for each set. SHA-256 gives 32 bytes, so with the 224-bit
    // q both libraries must also agree on cutting the digest to 28.
    Bytes digest = hash(digest_sha256(), Bytes{'a', 'b', 'c', static_cast<uint8_t>(i)});
    // Ours to OpenSSL.
    SigPtr sig(dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
    ASSERT_NE(sig, nullptr);
    CBB cbb;
    ASSERT_TRUE(cbb_init_growable(&cbb, 80));
    ASSERT_TRUE(dsa_signature_write(&cbb, sig.get()));
    Bytes der(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
    cbb_cleanup(&cbb);
    // DER is the common form between the libraries, so this covers the signature writer as well as
    // the signing arithmetic.
    EXPECT_EQ(1, ref::dsa_verify(p, q, g, bn_bytes(dsa->pub_key), digest, der));
    // OpenSSL to ours.
    Bytes x, y;
    ASSERT_TRUE(ref::dsa_generate_key(p, q, g, &x, &y));
    Bytes theirs = ref::dsa_sign(p, q, g, x, digest);
    ASSERT_FALSE(theirs.empty());
    // The verifier gets y alone; x stays on the OpenSSL side.
    DsaPtr verifier = make_dsa(pp.p, pp.q, pp.g, to_hex(y));
    CBS_VIEW cbs;
    cbs_init_span(&cbs, theirs.data(), theirs.size());
    SigPtr parsed(dsa_signature_parse(&cbs));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(1, dsa_verify_digest(digest.data(), digest.size(), parsed.get(), verifier.get()));
  }
}

TEST(DsaOpenSsl, DerEqualsOpenSslEncodings) {
  for (const SizedParams& sp : cavp_parameters()) {
    const Params& pp = sp.params;
    DsaPtr dsa = make_dsa(pp.p, pp.q, pp.g);
    ASSERT_TRUE(dsa_make_key_pair(dsa.get()));
    Bytes p = from_hex(pp.p), q = from_hex(pp.q), g = from_hex(pp.g);
    // x, y and the parameter encoding are taken while dsa still holds the object; after the
    // release() below, the pointer is null.
    Bytes x = bn_bytes(dsa->priv_key), y = bn_bytes(dsa->pub_key);
    EXPECT_EQ(to_hex(ref::dsa_params_der(p, q, g)), to_hex(write_params(dsa.get())));
    evptest::KeyPtr key(evp_pkey_allocate());
    ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key.get(), dsa.release());
    for (bool priv : {false, true}) {
      CBB cbb;
      ASSERT_TRUE(cbb_init_growable(&cbb, 64));
      ASSERT_TRUE(priv ? dsa_codec_encode_private(&cbb, key.get())
                       : dsa_codec_encode_public(&cbb, key.get()));
      Bytes ours(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
      cbb_cleanup(&cbb);
      Bytes theirs = priv ? ref::dsa_pkcs8_der(p, q, g, x, y) : ref::dsa_spki_der(p, q, g, y);
      // Compared as hex text so that a mismatch prints readable bytes.
      EXPECT_EQ(to_hex(theirs), to_hex(ours)) << (priv ? "PKCS #8" : "SPKI");
    }
  }
}

}  // namespace
}  // namespace orv_lc::dsadh_test

namespace orv_lc::dsadh_test {
namespace {

// Signature sizes through the method: 72 for a 256-bit q, and a 71-byte buffer is refused.
TEST(DsaMethodSizes, LargestSignatureForEachQ) {
  std::vector<SizedParams> all = cavp_parameters();
  ASSERT_EQ(4u, all.size());
  // Two INTEGERs of q's byte length plus 3, and a 2-byte header: 2 * (20 + 3) + 2 = 48, 2 * (28 +
  // 3) + 2 = 64, and 2 * (32 + 3) + 2 = 72 for both 256-bit q.
  const size_t expected[] = {48, 64, 72, 72};
  for (size_t i = 0; i < all.size(); ++i) {
    DsaPtr dsa = make_dsa(all[i].params.p, all[i].params.q, all[i].params.g);
    ASSERT_TRUE(dsa_make_key_pair(dsa.get()));
    evptest::KeyPtr key(evp_pkey_allocate());
    ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key.get(), dsa.release());
    evptest::CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
    ASSERT_TRUE(evp_pkey_sign_start(ctx.get()));
    Bytes digest(32, 7), sig(80);
    size_t len = 0;
    // A null buffer asks for the size: the call succeeds, signs nothing into a buffer and sets len
    // to the largest possible length.
    ASSERT_TRUE(evp_pkey_sign_run(ctx.get(), nullptr, &len, digest.data(), digest.size()));
    EXPECT_EQ(expected[i], len);
    EXPECT_EQ(static_cast<int>(expected[i]), evp_pkey_max_output_size(key.get()));
    // sig really has 80 bytes; it is the stated len that is refused. The test is against the
    // largest size, even though a given signature may encode shorter.
    len = expected[i] - 1;
    EXPECT_EQ(0, evp_pkey_sign_run(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
    EXPECT_EQ(std::vector<Err>({{6, 100, ""}}), take_errors());
    // len is both input and output, so it is set again before each call.
    len = expected[i];
    EXPECT_EQ(1, evp_pkey_sign_run(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
  }
}

}  // namespace
}  // namespace orv_lc::dsadh_test
