// NIST CAVS and RSA Laboratories vectors of the vector package: FIPS 186-2/186-3 signature
// generation and verification, the PKCS #1 v2.1 PSS/OAEP examples and the v1.5 examples.
#include <fstream>
#include <map>
#include <sstream>

#include "fipsmodule/rsa/tests/rsa_test_util.hpp"

namespace orv_lc::rsatest {
namespace {

// With with_result set, each record carries its own verdict and some signatures must fail;
// otherwise the records come from signature generation and every one must verify.
void verify_cavs(const std::string& file, bool pss, bool with_result) {
  const auto records = read_cavs(test::nist_vector_path("asymmetric/RSA/FIPS_186-2/" + file),
                                 with_result ? "Result" : "S");
  // A file that parses to few or no records would make the loop pass without testing anything, so
  // a minimum count is required.
  ASSERT_GT(records.size(), 50u) << file;
  for (const auto& r : records) {
    KeyPtr key = key_from_numbers(r.at("n"), r.at("e"));
    SigSettings s;
    if (pss) s.padding = kRsaPkcs1PssPadding;
    const int ok = verify_message(key.get(), md_by_cavs_name(r.at("SHAAlg")),
                                  from_hex(lower(r.at("S"))), from_hex(r.at("Msg")), s);
    // The verdict is read from its first letter: 'P' expects 1, any other letter expects 0.
    const bool want = !with_result || r.at("Result")[0] == 'P';
    EXPECT_EQ(ok, want ? 1 : 0) << file << " " << r.at("Msg").substr(0, 16);
    // Expected failures leave error records behind, which are dropped so that they do not pile up
    // from record to record.
    take_errors();
  }
}

TEST(RsaNist, SignaturesVerify) {
  verify_cavs("SigGenPSS_186-2.txt", true, false);
  verify_cavs("SigGen15_186-3.rsp", false, false);
  verify_cavs("SigGenPSS_186-3.rsp", true, false);
}

TEST(RsaNist, VerificationVerdicts) {
  verify_cavs("SigVer15_186-3.rsp", false, true);
  verify_cavs("SigVerPSS_186-3.rsp", true, true);
}

// The RSA Laboratories example files: "# Label:" lines followed by hexadecimal lines.
std::vector<std::pair<std::string, std::vector<uint8_t>>> read_labelled(const std::string& path) {
  std::ifstream in(path);
  // ASSERT cannot be used in a function that returns a value. A missing file gives an empty list,
  // and the example counts checked by the tests then fail too.
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  std::string line, hex;
  bool open = false;
  // Hands the digits gathered so far to the most recent item. An item without digits keeps its
  // empty value, which is how an empty message or salt is represented.
  auto flush = [&] {
    if (open && !hex.empty()) out.back().second = from_hex(hex);
    hex.clear();
  };
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // "# Modulus:" has 10 characters, so substr(2, 7) yields "Modulus".
    if (line.rfind("# ", 0) == 0 && line.size() > 2 && line.back() == ':') {
      // The flush has to come before the new item is added, because it writes to out.back().
      flush();
      out.emplace_back(line.substr(2, line.size() - 3), std::vector<uint8_t>{});
      open = true;
      continue;
    }
    // A blank line, another comment or a rule closes the item; text after it is ignored until the
    // next label.
    if (line.empty() || line[0] == '#' || line[0] == '=') {
      flush();
      open = false;
      continue;
    }
    if (open) {
      for (char c : line) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
      }
    }
  }
  // The last item may end with the file, with no separator line to flush it.
  flush();
  return out;
}

BN_VALUE* bn_bytes(const std::vector<uint8_t>& b) {
  return ORV_LC_SYMBOL(BN_bin2bn)(b.data(), b.size(), nullptr);
}

// Calls fn(key, fields of the example item) for each item after a full private key.
template <typename Fn>
size_t for_each_example(const std::string& file, const std::string& last_label, Fn fn) {
  const auto items = read_labelled(test::nist_vector_path("asymmetric/RSA/" + file));
  // The map is kept across items, so an example still finds its key's fields, and a value stays
  // until the same label appears again.
  std::map<std::string, std::vector<uint8_t>> fields;
  KeyPtr key;
  bool private_part = false;
  size_t count = 0;
  for (const auto& [label, bytes] : items) {
    std::string l = label;
    if (l == "Public exponent") private_part = true;
    // The private part labels its exponent just "Exponent", as the public part before it does.
    // Seeing "Public exponent" first tells the two apart.
    if (l == "Exponent" && private_part) l = "Private exponent";
    fields[l] = bytes;
    // "Coefficient" closes the private key, so all eight numbers are present by now and the key
    // can be built.
    if (l == "Coefficient") {
      RSA* rsa = rsa_key_create_default();
      rsa->n = bn_bytes(fields["Modulus"]);
      rsa->e = bn_bytes(fields["Public exponent"]);
      rsa->d = bn_bytes(fields["Private exponent"]);
      rsa->p = bn_bytes(fields["Prime 1"]);
      rsa->q = bn_bytes(fields["Prime 2"]);
      rsa->dmp1 = bn_bytes(fields["Prime exponent 1"]);
      rsa->dmq1 = bn_bytes(fields["Prime exponent 2"]);
      rsa->iqmp = bn_bytes(fields["Coefficient"]);
      EXPECT_TRUE(rsa_key_consistency_check(rsa)) << file;
      // The reset releases the previous key, and the new one takes over rsa.
      key.reset(evp_pkey_allocate());
      ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(key.get(), rsa);
      private_part = false;
    }
    // Examples that come before the first complete key are skipped and not counted, so the totals
    // in the tests would reveal them.
    if (l == last_label && key != nullptr) {
      fn(key.get(), fields);
      count++;
    }
  }
  return count;
}

TEST(RsaNist, Pkcs1v15Sign) {
  size_t n = for_each_example("pkcs1v15sign-vectors.txt", "Signature", [](EVP_PKEY* key, auto& f) {
    // PKCS #1 v1.5 signatures are deterministic, so the published bytes must be reproduced
    // exactly.
    EXPECT_EQ(sign_message(key, digest_sha1(), f["Message to be signed"], {}), f["Signature"]);
    EXPECT_EQ(verify_message(key, digest_sha1(), f["Signature"], f["Message to be signed"], {}), 1);
  });
  EXPECT_EQ(n, 300u);
}

TEST(RsaNist, Pkcs1v15Decrypt) {
  size_t n =
      for_each_example("pkcs1v15crypt-vectors.txt", "Encryption", [](EVP_PKEY* key, auto& f) {
        RSA* rsa = evp_pkey_get_rsa_key(key);
        const auto& ct = f["Encryption"];
        std::vector<uint8_t> out(ct.size());
        size_t len = 0;
        // A failed assertion leaves only this lambda; the loop goes on with the next example.
        ASSERT_TRUE(rsa_decrypt_with_padding(rsa, &len, out.data(), out.size(), ct.data(),
                                             ct.size(), kRsaPkcs1Padding));
        out.resize(len);
        EXPECT_EQ(out, f["Message"]);
      });
  EXPECT_EQ(n, 300u);
}

TEST(RsaNist, Pkcs1v21Examples) {
  size_t pss =
      for_each_example("pkcs-1v2-1d2-vec/pss-vect.txt", "Signature", [](EVP_PKEY* key, auto& f) {
        SigSettings s;
        s.padding = kRsaPkcs1PssPadding;
        // The salt length comes from the example itself. The signatures are verified and not
        // recomputed, because signing would draw a new random salt.
        s.salt_len = static_cast<int>(f["Salt"].size());
        EXPECT_EQ(verify_message(key, digest_sha1(), f["Signature"], f["Message to be signed"], s),
                  1);
      });
  EXPECT_EQ(pss, 60u);
  size_t oaep =
      for_each_example("pkcs-1v2-1d2-vec/oaep-vect.txt", "Encryption", [](EVP_PKEY* key, auto& f) {
        RSA* rsa = evp_pkey_get_rsa_key(key);
        const auto& ct = f["Encryption"];
        std::vector<uint8_t> out(ct.size());
        size_t len = 0;
        ASSERT_TRUE(rsa_decrypt_with_padding(rsa, &len, out.data(), out.size(), ct.data(),
                                             ct.size(), kRsaPkcs1OaepPadding));
        out.resize(len);
        EXPECT_EQ(out, f["Message"]);
      });
  EXPECT_EQ(oaep, 60u);
}

}  // namespace
}  // namespace orv_lc::rsatest
