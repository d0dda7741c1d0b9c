// The remaining Wycheproof files (other digests, 1024 to 8192 bits, the mixed-size files), outside
// the capability matrix.
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"

namespace orv_lc::rsatest {
namespace {

// Runs a table of Wycheproof JSON files as one parameterized googletest suite. Each row couples a
// file name with the shared runner for its kind of operation, and the test body does nothing but
// call that runner with that name, so parsing and checking happen inside the runners. The rows
// share no state and can run in any order or be filtered singly. The same name string also yields
// the test's label, which ties the spelling of a row to googletest's naming rules.
struct WycheproofFile {
  // Used twice: passed unchanged to the runner, and cut down to form the test name.
  const char* name;
  void (*run)(const std::string&);
};

// The runner has to match the kind of file, since nothing here checks the pairing. Names with
// "_params_" go to the PSS parameter runner, "sig_gen" names to the signing runner, other
// "rsa_pkcs1" names to the decryption runner, and three-prime OAEP files to their own runner
// rather than run_oaep_file. Adding a row is enough to add a test.
const WycheproofFile kRsaWycheproofLargeFiles[] = {
    {"rsa_oaep_2048_sha224_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha224_mgf1sha224_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha256_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha384_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha384_mgf1sha384_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha512_224_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha512_224_mgf1sha512_224_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha512_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_2048_sha512_mgf1sha512_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha256_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha256_mgf1sha256_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha512_256_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha512_256_mgf1sha512_256_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha512_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_3072_sha512_mgf1sha512_test.json", run_oaep_file},
    {"rsa_oaep_4096_sha256_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_4096_sha256_mgf1sha256_test.json", run_oaep_file},
    {"rsa_oaep_4096_sha512_mgf1sha1_test.json", run_oaep_file},
    {"rsa_oaep_4096_sha512_mgf1sha512_test.json", run_oaep_file},
    {"rsa_oaep_misc_test.json", run_oaep_file},
    {"rsa_pkcs1_1024_sig_gen_test.json", run_pkcs1_sig_gen_file},
    {"rsa_pkcs1_1536_sig_gen_test.json", run_pkcs1_sig_gen_file},
    {"rsa_pkcs1_3072_sig_gen_test.json", run_pkcs1_sig_gen_file},
    {"rsa_pkcs1_3072_test.json", run_pkcs1_decrypt_file},
    {"rsa_pkcs1_4096_sig_gen_test.json", run_pkcs1_sig_gen_file},
    {"rsa_pkcs1_4096_test.json", run_pkcs1_decrypt_file},
    {"rsa_pss_2048_sha1_mgf1_20_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_2048_sha1_mgf1_20_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha256_mgf1_0_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_2048_sha256_mgf1sha1_20_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha384_mgf1_48_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha512_224_mgf1_28_test.json", run_pss_verify_file},
    {"rsa_pss_2048_sha512_256_mgf1_32_test.json", run_pss_verify_file},
    {"rsa_pss_3072_sha256_mgf1_32_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_3072_sha256_mgf1_32_test.json", run_pss_verify_file},
    {"rsa_pss_4096_sha256_mgf1_32_test.json", run_pss_verify_file},
    {"rsa_pss_4096_sha384_mgf1_48_test.json", run_pss_verify_file},
    {"rsa_pss_4096_sha512_mgf1_32_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_4096_sha512_mgf1_32_test.json", run_pss_verify_file},
    {"rsa_pss_4096_sha512_mgf1_64_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_4096_sha512_mgf1_64_test.json", run_pss_verify_file},
    {"rsa_pss_misc_params_test.json", run_pss_params_verify_file},
    {"rsa_pss_misc_test.json", run_pss_verify_file},
    {"rsa_signature_2048_sha224_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha3_224_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha3_384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha3_512_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha512_224_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha512_256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_2048_sha512_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha3_256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha3_384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha3_512_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha512_256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_3072_sha512_test.json", run_pkcs1_verify_file},
    {"rsa_signature_4096_sha256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_4096_sha384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_4096_sha512_256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_4096_sha512_test.json", run_pkcs1_verify_file},
    {"rsa_signature_8192_sha256_test.json", run_pkcs1_verify_file},
    {"rsa_signature_8192_sha384_test.json", run_pkcs1_verify_file},
    {"rsa_signature_8192_sha512_test.json", run_pkcs1_verify_file},
    {"rsa_three_primes_oaep_3072_sha224_mgf1sha224_test.json", run_three_primes_file},
    {"rsa_three_primes_oaep_4096_sha256_mgf1sha256_test.json", run_three_primes_file},
};

// Needs no set-up or tear-down; the fixture exists only to carry the row as its parameter.
class RsaWycheproofLarge : public ::testing::TestWithParam<WycheproofFile> {};

// Reports one result per file, so a failing vector shows up under the name of its file.
TEST_P(RsaWycheproofLarge, File) { GetParam().run(GetParam().name); }

// The row for rsa_oaep_misc_test.json becomes Files/RsaWycheproofLarge.File/rsa_oaep_misc_test.
INSTANTIATE_TEST_SUITE_P(Files, RsaWycheproofLarge, ::testing::ValuesIn(kRsaWycheproofLargeFiles),
                         [](const ::testing::TestParamInfo<WycheproofFile>& info) {
                           std::string n = info.param.name;
                           // Drops the five characters of ".json": the 23 characters of
                           // "rsa_oaep_misc_test.json" become the 18 of "rsa_oaep_misc_test". The
                           // suffix is assumed, not tested, so every row must end in it.
                           n = n.substr(0, n.size() - 5);
                           // Googletest accepts only letters, digits and underscores in a
                           // parameter name. The present rows hold no other character once the
                           // suffix is gone, so this matters only for later additions.
                           for (char& c : n) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           // Names must be unique within the suite, so a file may be listed only
                           // once, and two names that differ only in '.', '-' or '_' would
                           // collide.
                           return n;
                         });

}  // namespace
}  // namespace orv_lc::rsatest
