// One Wycheproof file of each kind at 2048 bits, run on every capability path: keys load through
// the SubjectPublicKeyInfo and PKCS #8 parsers and re-encode byte-identically; signatures go
// through digest signing; decryption is called directly. The other files run in the large-key
// binary.
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"

namespace orv_lc::rsatest {
namespace {

struct WycheproofFile {
  const char* name;
  void (*run)(const std::string&);
};

const WycheproofFile kRsaWycheproofFiles[] = {
    {"rsa_oaep_2048_sha1_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha256_mgf1sha256_test.json", run_oaep_file},
    {"rsa_pkcs1_2048_sig_gen_test.json", run_pkcs1_sig_gen_file},
    {"rsa_pkcs1_2048_test.json", run_pkcs1_decrypt_file},
    {"rsa_pss_2048_sha256_mgf1_0_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha256_mgf1_32_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_2048_sha256_mgf1_32_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha512_mgf1sha256_32_params_test.json", run_pss_params_verify_file},
    {"rsa_signature_2048_sha256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha3_256_test.json", run_pkcs1_verify_file},
    {"rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json", run_three_primes_file},
};

class RsaWycheproof : public ::testing::TestWithParam<WycheproofFile> {};

TEST_P(RsaWycheproof, File) { GetParam().run(GetParam().name); }

INSTANTIATE_TEST_SUITE_P(Files, RsaWycheproof, ::testing::ValuesIn(kRsaWycheproofFiles),
                         [](const ::testing::TestParamInfo<WycheproofFile>& info) {
                           std::string n = info.param.name;
                           n = n.substr(0, n.size() - 5);
                           for (char& c : n) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace orv_lc::rsatest
