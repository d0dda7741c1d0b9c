// Helpers of the RSA tests: keys from DER, digest signing and verification through key objects,
// the Wycheproof runners shared by the two test binaries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::rsatest {

using evptest::CtxPtr;
using evptest::DigestCtx;
using evptest::Err;
using evptest::from_hex;
using evptest::KeyPtr;
using evptest::take_errors;

// The digest a Wycheproof "sha" field names.
const EVP_MD* md_by_wycheproof_name(const std::string& name);

KeyPtr key_from_spki(const std::vector<uint8_t>& der);
KeyPtr key_from_pkcs8(const std::vector<uint8_t>& der);
std::vector<uint8_t> encode_public(const EVP_PKEY* key);
std::vector<uint8_t> encode_private(const EVP_PKEY* key);

// PSS settings applied after the start; salt_len INT32_MIN leaves the padding at its default.
struct SigSettings {
  int padding = kRsaPkcs1Padding;
  int salt_len = kRsaPssSaltLenAuto;
  const EVP_MD* mgf1 = nullptr;
  bool apply = true;
};

// Digest signing and verification of a message; an empty result or 0 on failure.
std::vector<uint8_t> sign_message(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                                  const SigSettings& s);
int verify_message(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& sig,
                   const std::vector<uint8_t>& msg, const SigSettings& s);

// NIST CAVS helpers: a number from hexadecimal text, a key object of n, e (and d), the digest a
// "SHAAlg" names, the records of a file (emitted at each `last` field), lower-case text.
BN_VALUE* bn_hex(const std::string& hex);
KeyPtr key_from_numbers(const std::string& n, const std::string& e, const std::string& d = "");
const EVP_MD* md_by_cavs_name(const std::string& name);
std::vector<std::map<std::string, std::string>> read_cavs(const std::string& path,
                                                          const std::string& last);
std::string lower(std::string s);

// The Wycheproof runners: one per file type.
void run_pkcs1_verify_file(const std::string& name);
void run_pss_verify_file(const std::string& name);
void run_pss_params_verify_file(const std::string& name);
void run_pkcs1_sig_gen_file(const std::string& name);
void run_oaep_file(const std::string& name);
void run_pkcs1_decrypt_file(const std::string& name);
void run_three_primes_file(const std::string& name);

}  // namespace orv_lc::rsatest
