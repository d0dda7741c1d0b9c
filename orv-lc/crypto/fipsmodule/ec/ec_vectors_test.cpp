// Published vectors: NIST CAVP (key pairs, public-key validation, signature generation with the
// given nonce, signature verification, ECDH) and Wycheproof (ECDSA in DER and P1363 form, ECDH on
// raw points) on the five built-in curves.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/err.hpp"
#include "vectors.hpp"

namespace orv_lc {
namespace {

using test::nist_vector_path;

// One record of a CAVP file with the bracketed section header it sits under.
struct CavpRecord {
  // Text of the latest header that names a curve, without the brackets, such as "P-256,SHA-256".
  std::string section;
  // Maps the text before " = " to the text after it. A name repeated within a record keeps its
  // last value.
  std::map<std::string, std::string> fields;
};

// Splits the file into records in a single pass. A blank line, a bracketed header or the end of
// the file closes the record being built, and lines starting with '#' are skipped without closing
// it.
std::vector<CavpRecord> read_cavp(const std::string& relative) {
  std::vector<CavpRecord> out;
  std::ifstream in(nist_vector_path(relative));
  EXPECT_TRUE(in.good()) << relative;
  std::string line, section;
  CavpRecord current;
  // Records without fields are not stored, so several blank lines in a row, or a header after a
  // blank line, add nothing to the result. Only the fields are cleared, since the section carries
  // over to the next record.
  auto flush = [&] {
    if (!current.fields.empty()) out.push_back(current);
    current.fields.clear();
  };
  while (std::getline(in, line)) {
    // getline leaves the carriage return of CRLF files in place. If it stayed, a blank line would
    // not look empty and each value would end in an extra character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') {
      // The pending record is stored before the section changes, so it keeps the header it was
      // read under.
      flush();
      // Sections such as [P-256,SHA-256]; sub-headers like [B.4.2 ...] keep the curve.
      std::string s = line.substr(1, line.find(']') - 1);
      // These tests pick the headers that replace the section: the curve prefixes, two-character
      // names such as "EC", and forms such as "EC - SHA256". Any other header leaves the previous
      // section in force, because the records below it still belong to that curve.
      if (s.rfind("P-", 0) == 0 || s.rfind("K-", 0) == 0 || s.rfind("B-", 0) == 0 ||
          s.size() == 2 || s.find(" - SHA") != std::string::npos) {
        section = s;
      }
      current.section = section;
      continue;
    }
    // The separator includes both spaces. A line without it is ignored, while a field with nothing
    // after it is kept with an empty value.
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    current.section = section;
    current.fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // Stores the last record when the file does not end in a blank line.
  flush();
  return out;
}

// The curve of a CAVP section ("P-256,SHA-256" or "P-256"); null for the binary curves and P-192.
const EC_GROUP* cavp_group(const std::string& section) {
  // Without a comma, find returns npos and substr keeps the whole text, so "P-256" and
  // "P-256,SHA-256" both give "P-256".
  std::string curve = section.substr(0, section.find(','));
  if (curve == "P-224") return ec_group_p224();
  if (curve == "P-256") return ec_group_p256();
  if (curve == "P-384") return ec_group_p384();
  if (curve == "P-521") return ec_group_p521();
  if (curve == "K-256") return ec_group_secp256k1();
  return nullptr;
}

// Takes the text after the comma, so "P-256,SHA-256" gives "SHA-256". Without a comma, npos + 1
// wraps to 0 and the whole section goes to digest_by_name, which reports it as an unknown digest.
const EVP_MD* cavp_digest(const std::string& section) {
  std::string md = section.substr(section.find(',') + 1);
  return ec_test::digest_by_name(md);
}

TEST(EcCavp, KeyPairs) {
  size_t n = 0;
  for (const CavpRecord& r : read_cavp("asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp")) {
    const EC_GROUP* group = cavp_group(r.section);
    // Header-only records have no private value, and curves that cavp_group does not map are left
    // out. Neither kind is counted.
    if (group == nullptr || !r.fields.count("d")) continue;
    ec_test::KeyPtr key =
        ec_test::key_from_hex(group, r.fields.at("d"), r.fields.at("Qx"), r.fields.at("Qy"));
    ASSERT_NE(key, nullptr);
    // The full check ties the published private value to the published point, beyond key_from_hex
    // accepting each of them.
    EXPECT_TRUE(ec_key_check_full(key.get())) << r.fields.at("d");
    n++;
  }
  // The exact count makes the test fail if a change in the parser or in cavp_group drops records,
  // which would otherwise pass unnoticed.
  EXPECT_EQ(n, 40u);
}

TEST(EcCavp, PublicKeyValidation) {
  size_t n = 0;
  for (const CavpRecord& r : read_cavp("asymmetric/ECDSA/FIPS_186-3/PKV.rsp")) {
    const EC_GROUP* group = cavp_group(r.section);
    if (group == nullptr) continue;
    // Only the first letter of the result matters, so any explanation that follows it in the file
    // is ignored.
    bool expect = r.fields.at("Result")[0] == 'P';
    ec_test::KeyPtr key = ec_test::key_from_hex(group, "", r.fields.at("Qx"), r.fields.at("Qy"));
    // A bad public key may be refused at either stage: while key_from_hex sets the coordinates, or
    // later in ec_key_check. Both count as a rejection.
    bool ok = key != nullptr && ec_key_check(key.get());
    EXPECT_EQ(ok, expect) << r.section << " " << r.fields.at("Qx");
    n++;
    // Rejected keys are expected here, and the errors they leave in the queue must not carry over
    // into the next record.
    err_clear_queue();
  }
  EXPECT_GT(n, 40u);
}

// Signatures of the published nonces must come out exactly; files without a nonce (secp256k1)
// check the given signature and a fresh one of our own.
void check_siggen(const std::string& file, size_t expected) {
  size_t n = 0;
  for (const CavpRecord& r : read_cavp(file)) {
    const EC_GROUP* group = cavp_group(r.section);
    if (group == nullptr) continue;
    SCOPED_TRACE(r.section + " d=" + r.fields.at("d"));
    std::vector<uint8_t> digest =
        ec_test::hash(cavp_digest(r.section), ec_test::unhex(r.fields.at("Msg")));
    ec_test::KeyPtr key =
        ec_test::key_from_hex(group, r.fields.at("d"), r.fields.at("Qx"), r.fields.at("Qy"));
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(ec_key_check(key.get()));
    // With the nonce fixed, signing is deterministic, so r and s can be compared with the
    // published values. This path takes the private scalar straight from the key and bypasses the
    // signing call that picks its own nonce.
    if (r.fields.count("k")) {
      EC_SCALAR k;
      ASSERT_TRUE(ec_test::scalar_from_hex(group, &k, r.fields.at("k")));
      int retry;
      ec_test::SigPtr sig(ecdsa_sign_with_nonce(group, &retry, &key->priv_key->scalar, &k,
                                                digest.data(), digest.size()));
      ASSERT_NE(sig, nullptr);
      // bn_hex has no leading zeros and is lower case, so the file's value goes through
      // strip_zeros too. Otherwise a published R of "00ab" would differ from "ab".
      EXPECT_EQ(ec_test::bn_hex(sig->r), ec_test::strip_zeros(r.fields.at("R")));
      EXPECT_EQ(ec_test::bn_hex(sig->s), ec_test::strip_zeros(r.fields.at("S")));
    }
    // The published signature is verified for each record, with or without a nonce, so
    // verification is tested independently of our own signing.
    ec_test::SigPtr given(ecdsa_signature_new());
    ASSERT_TRUE(ec_test::bn_set_hex(given->r, r.fields.at("R")));
    ASSERT_TRUE(ec_test::bn_set_hex(given->s, r.fields.at("S")));
    EXPECT_TRUE(ecdsa_verify_digest(digest.data(), digest.size(), given.get(), key.get()));
    // A fresh signature is made for counted records 0, 8, 16 and so on. It can't be compared with
    // the published one because its nonce differs, so it is checked by verifying it.
    if (!r.fields.count("k") && n % 8 == 0) {
      ec_test::SigPtr fresh(ecdsa_sign_digest(digest.data(), digest.size(), key.get()));
      ASSERT_NE(fresh, nullptr);
      EXPECT_TRUE(ecdsa_verify_digest(digest.data(), digest.size(), fresh.get(), key.get()));
    }
    n++;
  }
  EXPECT_EQ(n, expected);
}

TEST(EcCavp, SignatureGenerationNist) {
  // The product is 300, the number of records on supported curves that the file must yield.
  check_siggen("asymmetric/ECDSA/FIPS_186-3/SigGen.txt", 4 * 5 * 15);
}

TEST(EcCavp, SignatureGenerationSecp256k1) {
  // The expected count is the number of records parsed, so a record whose section does not map to
  // a curve makes the test fail instead of being skipped quietly.
  check_siggen("asymmetric/ECDSA/SECP256K1/SigGen.txt",
               read_cavp("asymmetric/ECDSA/SECP256K1/SigGen.txt").size());
}

TEST(EcCavp, SignatureVerification) {
  size_t n = 0;
  for (const CavpRecord& r : read_cavp("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    const EC_GROUP* group = cavp_group(r.section);
    if (group == nullptr) continue;
    SCOPED_TRACE(r.section + " R=" + r.fields.at("R"));
    bool expect = r.fields.at("Result")[0] == 'P';
    std::vector<uint8_t> digest =
        ec_test::hash(cavp_digest(r.section), ec_test::unhex(r.fields.at("Msg")));
    ec_test::KeyPtr key = ec_test::key_from_hex(group, "", r.fields.at("Qx"), r.fields.at("Qy"));
    // A public key that can't be loaded leaves this false, so the record counts as a rejected
    // signature and is still compared with the expected result.
    bool ok = false;
    if (key != nullptr) {
      ECDSA_SIGNATURE* sig = ecdsa_signature_new();
      ASSERT_NE(sig, nullptr);
      ASSERT_TRUE(ec_test::bn_set_hex(sig->r, r.fields.at("R")));
      ASSERT_TRUE(ec_test::bn_set_hex(sig->s, r.fields.at("S")));
      ok = ecdsa_verify_digest(digest.data(), digest.size(), sig, key.get());
      ecdsa_signature_free(sig);
    }
    EXPECT_EQ(ok, expect);
    // Failing records leave errors behind, and clearing them keeps one record's rejection from
    // showing up in the next.
    err_clear_queue();
    n++;
  }
  EXPECT_EQ(n, 4u * 5 * 15);
}

// Runs one file of ECDH records. Our side's key pair and the peer's public key are loaded, the
// shared x coordinate is derived, and the outcome is compared with the pass or fail given in the
// file. A refused key, a failed derivation and a differing secret all count as a fail.
void check_kas(const std::string& file) {
  size_t n = 0;
  for (const CavpRecord& r : read_cavp(file)) {
    // Records without our side's private value hold no key agreement to run, and they are not
    // counted.
    if (!r.fields.count("dsIUT")) continue;
    const std::string& s = r.section;
    // rfind with position 0 tests for a prefix, so "EC" and "EC - SHA256" both select P-256.
    // Sections with other prefixes give null and are skipped.
    const EC_GROUP* group = s.rfind("EB", 0) == 0   ? ec_group_p224()
                            : s.rfind("EC", 0) == 0 ? ec_group_p256()
                            : s.rfind("ED", 0) == 0 ? ec_group_p384()
                            : s.rfind("EE", 0) == 0 ? ec_group_p521()
                                                    : nullptr;
    if (group == nullptr) continue;
    SCOPED_TRACE(s + " COUNT=" + r.fields.at("COUNT"));
    bool expect = r.fields.at("Result")[0] == 'P';
    ec_test::KeyPtr iut = ec_test::key_from_hex(group, r.fields.at("dsIUT"), r.fields.at("QsIUTx"),
                                                r.fields.at("QsIUTy"));
    ec_test::KeyPtr cavs =
        ec_test::key_from_hex(group, "", r.fields.at("QsCAVSx"), r.fields.at("QsCAVSy"));
    bool ok = false;
    // Our own key pair gets the full check before it is used, so a record whose private value and
    // public point do not match ends as a fail without any derivation.
    if (iut != nullptr && cavs != nullptr && ec_key_check_full(iut.get())) {
      uint8_t out[EC_MAX_BYTES];
      size_t out_len = sizeof(out);
      if (ecdh_compute_shared_x(out, &out_len, cavs->pub_key, iut.get())) {
        // The comparison is on exact text: hex gives lower-case digits and keeps leading zeros, so
        // Z must have the full fixed width.
        ok = ec_test::hex(out, out_len) == r.fields.at("Z");
      }
    }
    EXPECT_EQ(ok, expect);
    err_clear_queue();
    n++;
  }
  EXPECT_EQ(n, 4u * 30);
}

TEST(EcCavp, EcdhInitiator) {
  // The initiator and responder files are read through the same field names, so one check serves
  // both roles.
  check_kas("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax");
}

TEST(EcCavp, EcdhResponder) {
  check_kas("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax");
}

TEST(EcCavp, CompressedPoints) {
  std::ifstream in(nist_vector_path("asymmetric/EC/compressed_points.txt"));
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> f;
  std::string line;
  size_t n = 0;
  // Checks one block of fields. An ASSERT in here returns from the lambda only, so a failed block
  // also leaves n short and the final count fails as well.
  auto run = [&] {
    // Blocks without a point are skipped. This also covers the call after the loop when a trailing
    // blank line has already emptied the map.
    if (!f.count("POINT")) return;
    // This reference stays valid although later f[...] lookups may insert entries, because
    // std::map does not move its elements.
    const std::string& c = f["CURVE"];
    const EC_GROUP* group = c == "SECP224R1"   ? ec_group_p224()
                            : c == "SECP256R1" ? ec_group_p256()
                            : c == "SECP384R1" ? ec_group_p384()
                            : c == "SECP521R1" ? ec_group_p521()
                            : c == "SECP256K1" ? ec_group_secp256k1()
                                               : nullptr;
    if (group == nullptr) return;
    std::vector<uint8_t> bytes = ec_test::unhex(f["POINT"]);
    ec_test::PointPtr p(ec_point_new(group));
    ASSERT_TRUE(ec_point_from_octets(group, p.get(), bytes.data(), bytes.size(), nullptr))
        << f["POINT"];
    ec_test::BnPtr x(bn_allocate()), y(bn_allocate());
    // Recovering y from the compressed form is the real subject here: the encoding holds only x
    // and the parity of y, so a wrong choice of root shows up in the comparison of y.
    ASSERT_TRUE(ec_point_get_affine_coordinates(group, p.get(), x.get(), y.get()));
    EXPECT_EQ(ec_test::bn_hex(x.get()), ec_test::strip_zeros(f["X"]));
    EXPECT_EQ(ec_test::bn_hex(y.get()), ec_test::strip_zeros(f["Y"]));
    // Re-encoding compressed gives the same bytes.
    uint8_t out[1 + EC_MAX_BYTES];
    // A compressed point is one prefix byte followed by x, 33 bytes for P-256, so the buffer of 1
    // + EC_MAX_BYTES holds it for each curve.
    size_t len = ec_point_to_octets(group, p.get(), kEcPointCompressed, out, sizeof(out), nullptr);
    EXPECT_EQ(ec_test::hex(out, len), f["POINT"]);
    n++;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      run();
      // Without this, a field absent from the next block would silently keep the value of the
      // previous one.
      f.clear();
      continue;
    }
    if (line[0] == '#') continue;
    size_t eq = line.find(" = ");
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 3);
  }
  // The last block has no blank line after it if the file ends right there.
  run();
  EXPECT_EQ(n, 4u);
}

// ---- Wycheproof ------------------------------------------------------------------------------

const EC_GROUP* wycheproof_group(const std::string& curve) {
  if (curve == "secp224r1") return ec_group_p224();
  if (curve == "secp256r1") return ec_group_p256();
  if (curve == "secp384r1") return ec_group_p384();
  if (curve == "secp521r1") return ec_group_p521();
  if (curve == "secp256k1") return ec_group_secp256k1();
  // Nothing is reported here, so each caller has to test for null itself.
  return nullptr;
}

// The key of a verification group from its uncompressed point.
ec_test::KeyPtr wycheproof_key(const nlohmann::json& group) {
  const EC_GROUP* g = wycheproof_group(group["publicKey"]["curve"]);
  EXPECT_NE(g, nullptr);
  std::vector<uint8_t> point = ec_test::unhex(group["publicKey"]["uncompressed"]);
  ec_test::KeyPtr key(ec_key_new());
  ec_test::PointPtr p(ec_point_new(g));
  // The steps depend on their order: the key needs its group before it is given a point, and the
  // full check runs last on the completed key. The first failure ends the chain, and the key is
  // released on return.
  if (!ec_key_set_group(key.get(), g) ||
      !ec_point_from_octets(g, p.get(), point.data(), point.size(), nullptr) ||
      !ec_key_set_public_point(key.get(), p.get()) || !ec_key_check_full(key.get())) {
    return nullptr;
  }
  return key;
}

// The parameter is a vector file name, which is used to find the file and also to choose the
// signature format.
class WycheproofEcdsa : public testing::TestWithParam<const char*> {};

TEST_P(WycheproofEcdsa, Verify) {
  std::string name = GetParam();
  // Files with "p1363" in their name hold raw r || s signatures, and the others hold DER.
  bool p1363 = name.find("p1363") != std::string::npos;
  size_t n = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].get<int>()));
        ec_test::KeyPtr key = wycheproof_key(group);
        // This returns from the lambda, so a key that fails to load ends only the current vector.
        ASSERT_NE(key, nullptr);
        std::vector<uint8_t> digest =
            ec_test::hash(ec_test::digest_by_name(group["sha"]), ec_test::unhex(t["msg"]));
        std::vector<uint8_t> sig = ec_test::unhex(t["sig"]);
        bool ok;
        if (p1363) {
          // r || s, each of the order's byte length.
          size_t half = BN_num_bytes(&key->group->order.N);
          ok = false;
          // The length must match exactly, since a shorter or longer signature has no defined
          // split. For secp256r1 half is 32 and only 64 bytes are accepted; for secp521r1 the
          // order takes 66 bytes and the total is 132. Any other length leaves ok false.
          if (sig.size() == 2 * half) {
            ECDSA_SIGNATURE* s = ecdsa_signature_new();
            ASSERT_NE(s, nullptr);
            ASSERT_NE(ORV_LC_SYMBOL(BN_bin2bn)(sig.data(), half, s->r), nullptr);
            ASSERT_NE(ORV_LC_SYMBOL(BN_bin2bn)(sig.data() + half, half, s->s), nullptr);
            ok = ecdsa_verify_digest(digest.data(), digest.size(), s, key.get());
            ecdsa_signature_free(s);
          }
        } else {
          // The raw DER bytes go in unparsed, so malformed encodings are tested along with the
          // signature arithmetic.
          ok = ec_test::keyop_verify(key.get(), sig, digest);
        }
        // No "acceptable" rows remain in these files: BER and other non-DER forms are invalid here.
        std::string result = t["result"];
        // The comparison below knows only valid and not valid, so an "acceptable" row would be
        // treated as one that must fail. Stopping here makes such a row visible if updated files
        // bring one.
        ASSERT_NE(result, "acceptable");
        EXPECT_EQ(ok, result == "valid");
        err_clear_queue();
      });
  // Catches a file that yields no vectors, for which the lambda would never run and nothing would
  // be checked.
  EXPECT_GT(n, 0u);
}

// The digest comes from the "sha" field of each group, so the digest part of a file name has no
// effect on the test.
INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofEcdsa,
    testing::Values(
        "ecdsa_secp224r1_sha224_test.json", "ecdsa_secp224r1_sha256_test.json",
        "ecdsa_secp224r1_sha3_224_test.json", "ecdsa_secp224r1_sha3_256_test.json",
        "ecdsa_secp224r1_sha3_512_test.json", "ecdsa_secp224r1_sha512_test.json",
        "ecdsa_secp224r1_sha224_p1363_test.json", "ecdsa_secp224r1_sha256_p1363_test.json",
        "ecdsa_secp224r1_sha512_p1363_test.json", "ecdsa_secp256k1_sha256_test.json",
        "ecdsa_secp256k1_sha3_256_test.json", "ecdsa_secp256k1_sha3_512_test.json",
        "ecdsa_secp256k1_sha512_test.json", "ecdsa_secp256k1_sha256_p1363_test.json",
        "ecdsa_secp256r1_sha256_test.json", "ecdsa_secp256r1_sha3_256_test.json",
        "ecdsa_secp256r1_sha3_512_test.json", "ecdsa_secp256r1_sha512_test.json",
        "ecdsa_secp256r1_sha256_p1363_test.json", "ecdsa_secp256r1_sha512_p1363_test.json",
        "ecdsa_secp384r1_sha256_test.json", "ecdsa_secp384r1_sha384_test.json",
        "ecdsa_secp384r1_sha3_384_test.json", "ecdsa_secp384r1_sha3_512_test.json",
        "ecdsa_secp384r1_sha512_test.json", "ecdsa_secp384r1_sha384_p1363_test.json",
        "ecdsa_secp384r1_sha512_p1363_test.json", "ecdsa_secp521r1_sha512_test.json",
        "ecdsa_secp521r1_sha3_512_test.json", "ecdsa_secp521r1_sha512_p1363_test.json"));

class WycheproofEcdhPoint : public testing::TestWithParam<const char*> {};

TEST_P(WycheproofEcdhPoint, Derive) {
  std::string name = GetParam();
  size_t n = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        SCOPED_TRACE(name + " tcId " + std::to_string(t["tcId"].get<int>()));
        const EC_GROUP* g = wycheproof_group(group["curve"]);
        ASSERT_NE(g, nullptr);
        std::string priv = t["private"];
        // Only the private value is set. The empty coordinates make key_from_hex leave out the
        // public point.
        ec_test::KeyPtr key = ec_test::key_from_hex(g, priv, "", "");
        ASSERT_NE(key, nullptr);
        std::vector<uint8_t> pub = ec_test::unhex(t["public"]);
        ec_test::PointPtr peer(ec_point_new(g));
        bool ok = false;
        uint8_t out[EC_MAX_BYTES];
        size_t out_len = sizeof(out);
        // Decoding the peer's point and deriving the secret both have to succeed. An invalid
        // vector may be stopped at either step, and ok stays false.
        if (ec_point_from_octets(g, peer.get(), pub.data(), pub.size(), nullptr) &&
            ecdh_compute_shared_x(out, &out_len, peer.get(), key.get())) {
          ok = true;
          // If an invalid vector gets this far, its secret is not compared. The mismatch between
          // ok and the expected result below already fails it.
          if (t["result"] != "invalid") {
            EXPECT_EQ(ec_test::hex(out, out_len), t["shared"]);
          }
        }
        std::string result = t["result"];
        // An "acceptable" result would permit either outcome, but this decoder takes compressed
        // points, so such rows are required to succeed. The flag check makes sure that nothing
        // else is covered by that rule.
        if (result == "acceptable") {
          // Only compressed points are "acceptable" in these files, and they are decoded here.
          for (const auto& flag : t["flags"]) {
            EXPECT_TRUE(flag == "CompressedPoint" || flag == "CompressedPublic") << flag;
          }
          EXPECT_TRUE(ok);
        } else {
          EXPECT_EQ(ok, result == "valid");
        }
        err_clear_queue();
      });
  EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdhPoint,
                         testing::Values("ecdh_secp224r1_ecpoint_test.json",
                                         "ecdh_secp256r1_ecpoint_test.json",
                                         "ecdh_secp384r1_ecpoint_test.json",
                                         "ecdh_secp521r1_ecpoint_test.json"));

}  // namespace
}  // namespace orv_lc
