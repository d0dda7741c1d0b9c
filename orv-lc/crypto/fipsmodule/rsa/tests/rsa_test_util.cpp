/*
 * Runs the RSA code against Wycheproof vector files and supplies the key, digest and signing
 * helpers that the tests share. A runner walks a file through for_each_wycheproof_test, keeps the
 * parsed key until the encoded key changes, performs one operation per vector and compares the
 * outcome with the recorded verdict. Signing and verifying go through the EVP digest interface,
 * while decryption calls the RSA functions directly. The error queue is shared state: runners
 * drain it between vectors so that one expected failure cannot be mistaken for the next. Parsers
 * for CAVS files and hex numbers complete the set.
 */
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"

#include <cctype>
#include <fstream>
#include <map>

#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace orv_lc::rsatest {

// Returns null for a name outside the table, which callers have to check. The table stores the
// getter functions and calls one only on a match.
const EVP_MD* md_by_wycheproof_name(const std::string& name) {
  static const std::map<std::string, const EVP_MD* (*)()> kTable = {
      {"SHA-1", digest_sha1},
      {"SHA-224", digest_sha224},
      {"SHA-256", digest_sha256},
      {"SHA-384", digest_sha384},
      {"SHA-512", digest_sha512},
      {"SHA-512/224", digest_sha512_224},
      {"SHA-512/256", digest_sha512_256},
      {"SHA3-224", digest_sha3_224},
      {"SHA3-256", digest_sha3_256},
      {"SHA3-384", digest_sha3_384},
      {"SHA3-512", digest_sha3_512},
  };
  auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second();
}

KeyPtr key_from_spki(const std::vector<uint8_t>& der) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  EVP_PKEY* key = evp_parse_spki(&cbs);
  // The parser advances the view past what it consumed. Bytes left over mean the input was not
  // exactly one key, so the parsed object is released and the caller gets null.
  if (key != nullptr && cbs_remaining(&cbs) != 0) {
    evp_pkey_release(key);
    key = nullptr;
  }
  return KeyPtr(key);
}

KeyPtr key_from_pkcs8(const std::vector<uint8_t>& der) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  EVP_PKEY* key = evp_parse_pkcs8(&cbs);
  // Trailing bytes are refused as for public keys. No error is queued for them here, so a reason
  // found after a failure comes from the parser itself.
  if (key != nullptr && cbs_remaining(&cbs) != 0) {
    evp_pkey_release(key);
    key = nullptr;
  }
  return KeyPtr(key);
}

namespace {

std::vector<uint8_t> encode_with(int (*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
  CBB cbb;
  uint8_t* out = nullptr;
  size_t len = 0;
  std::vector<uint8_t> result;
  // A key type without an encoder has a null slot and yields an empty vector, the same result as a
  // failed encoding.
  if (slot != nullptr && cbb_init_growable(&cbb, 0)) {
    // Once cbb_take_output succeeds the buffer belongs to this function and is freed after
    // copying. If either call fails the builder still owns its memory, so cbb_cleanup has to
    // release it.
    if (slot(&cbb, key) && cbb_take_output(&cbb, &out, &len)) {
      result.assign(out, out + len);
      mem_free(out);
    } else {
      cbb_cleanup(&cbb);
    }
  }
  return result;
}

int apply_settings(EVP_KEY_OP_CTX* pctx, const SigSettings& s) {
  // With apply off the context is left alone, so parameters carried by the key itself decide the
  // verification.
  if (!s.apply) return 1;
  // PKCS #1 v1.5 is already the default for a plain RSA key and is not set again. For an RSA-PSS
  // key it is not, so the request goes to the context, and its refusal counts as a failure.
  if (s.padding != kRsaPkcs1Padding || pctx->method->id == kEvpPkeyRsaPss) {
    if (!rsa_ctx_set_padding(pctx, s.padding)) return 0;
  }
  if (s.padding == kRsaPkcs1PssPadding) {
    if (!rsa_ctx_set_pss_salt_len(pctx, s.salt_len)) return 0;
    // A null mgf1 leaves the context's default digest in place. The cast is there because the
    // control call takes a non-const pointer.
    if (s.mgf1 != nullptr &&
        !rsa_ctx_ctrl(pctx, -1, rsa_ctrl::kSetMgf1Md, 0, const_cast<EVP_MD*>(s.mgf1))) {
      return 0;
    }
  }
  return 1;
}

}  // namespace

std::vector<uint8_t> encode_public(const EVP_PKEY* key) {
  return encode_with(key->codec->encode_public, key);
}

std::vector<uint8_t> encode_private(const EVP_PKEY* key) {
  return encode_with(key->codec->encode_private, key);
}

std::vector<uint8_t> sign_message(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                                  const SigSettings& s) {
  DigestCtx ctx;
  EVP_KEY_OP_CTX* pctx = nullptr;
  if (!evp_digest_sign_setup(ctx.get(), &pctx, md, nullptr, key) || !apply_settings(pctx, s)) {
    return {};
  }
  size_t len = 0;
  // The first call has no output buffer and only reports the size to allocate. The second call
  // writes the signature and sets len to its real length, which the resize below applies.
  if (!evp_digest_sign_oneshot(ctx.get(), nullptr, &len, msg.data(), msg.size())) return {};
  std::vector<uint8_t> sig(len);
  if (!evp_digest_sign_oneshot(ctx.get(), sig.data(), &len, msg.data(), msg.size())) return {};
  sig.resize(len);
  return sig;
}

int verify_message(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& sig,
                   const std::vector<uint8_t>& msg, const SigSettings& s) {
  DigestCtx ctx;
  EVP_KEY_OP_CTX* pctx = nullptr;
  // A failed setup returns 0, the same verdict as a bad signature, so refused settings count as a
  // rejection. pctx belongs to ctx and is not released separately.
  if (!evp_digest_verify_setup(ctx.get(), &pctx, md, nullptr, key) || !apply_settings(pctx, s)) {
    return 0;
  }
  return evp_digest_verify_oneshot(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

namespace {

// Checks a verdict against a Wycheproof result ("acceptable" counts either way).
void expect_verdict(const nlohmann::json& test, int ok) {
  // Here "valid" demands exactly 1 and "invalid" exactly 0. The queue is drained at the end
  // because a correct rejection leaves records behind.
  const std::string result = test["result"];
  SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + " " +
               test["comment"].get<std::string>());
  if (result == "valid") {
    EXPECT_EQ(ok, 1);
  }
  if (result == "invalid") {
    EXPECT_EQ(ok, 0);
  }
  take_errors();
}

// pss selects PSS padding. params_key says that the public key carries its own PSS parameters: it
// must then parse as the RSA-PSS type, and the settings from the group are not applied on top.
void run_verify_file(const std::string& name, bool pss, bool params_key) {
  std::string current_der;
  KeyPtr key;
  size_t ran = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        const std::string der_hex = group["publicKeyDer"];
        // Vectors of one group share a key, so it is parsed only when the encoded form changes.
        if (der_hex != current_der) {
          current_der = der_hex;
          const auto der = from_hex(der_hex);
          key = key_from_spki(der);
          ASSERT_NE(key, nullptr) << name;
          EXPECT_EQ(evp_pkey_type_id(key.get()), params_key ? kEvpPkeyRsaPss : kEvpPkeyRsa);
          if (!params_key) {
            EXPECT_EQ(encode_public(key.get()), der) << name;
          }
        }
        // A failed ASSERT in the lambda ends only the current call. The remaining vectors of that
        // group match current_der, skip the parsing and arrive here with a null key.
        if (key == nullptr) return;
        const EVP_MD* md = md_by_wycheproof_name(group["sha"]);
        ASSERT_NE(md, nullptr);
        SigSettings s;
        if (pss) {
          s.padding = kRsaPkcs1PssPadding;
          s.salt_len = group["sLen"];
          s.mgf1 = md_by_wycheproof_name(group["mgfSha"]);
          s.apply = !params_key;
        }
        expect_verdict(t, verify_message(key.get(), md, from_hex(t["sig"]), from_hex(t["msg"]), s));
      });
  // A file that yields no vectors would otherwise pass without having tested anything.
  EXPECT_GT(ran, 0u);
}

}  // namespace

void run_pkcs1_verify_file(const std::string& name) { run_verify_file(name, false, false); }
void run_pss_verify_file(const std::string& name) { run_verify_file(name, true, false); }
void run_pss_params_verify_file(const std::string& name) { run_verify_file(name, true, true); }

// The key of a group, parsed (and its re-encoding checked) once per group.
struct GroupKey {
  std::string der_hex;
  KeyPtr key;
  EVP_PKEY* get(const nlohmann::json& group) {
    const std::string hex = group["privateKeyPkcs8"];
    // The hex is remembered even if parsing fails, so a bad key is tried once and later calls
    // return null. The returned pointer stays owned by this struct and is valid until a group with
    // another key is asked for.
    if (hex != der_hex) {
      der_hex = hex;
      const auto der = from_hex(hex);
      key = key_from_pkcs8(der);
      if (key != nullptr) {
        EXPECT_EQ(encode_private(key.get()), der);
      }
    }
    return key.get();
  }
};

void run_pkcs1_sig_gen_file(const std::string& name) {
  GroupKey group_key;
  size_t ran = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        EVP_PKEY* key = group_key.get(group);
        ASSERT_NE(key, nullptr);
        const EVP_MD* md = md_by_wycheproof_name(group["sha"]);
        ASSERT_NE(md, nullptr);
        // Default settings are enough for this signature type. It is deterministic, so the result
        // can be compared byte for byte with the vector.
        const auto sig = sign_message(key, md, from_hex(t["msg"]), {});
        const std::string result = t["result"];
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
        if (result == "invalid") {
          EXPECT_TRUE(sig.empty());
        } else if (result == "valid" || !sig.empty()) {
          EXPECT_EQ(sig, from_hex(t["sig"]));
        }
        take_errors();
      });
  EXPECT_GT(ran, 0u);
}

namespace {

// The reason a failed decryption left: the oldest RSA record of the queue.
int first_rsa_reason() {
  // take_errors empties the queue, so a second call would find nothing. Later records may come
  // from outer layers that only pass the failure on, which is why the first match wins; 0 means no
  // RSA record.
  for (const Err& e : take_errors()) {
    if (e.lib == err_lib::kRsa) return e.reason;
  }
  return 0;
}

template <typename Decrypt>
void run_decrypt_file(const std::string& name, int padding_reason, Decrypt decrypt) {
  GroupKey group_key;
  size_t ran = test::for_each_wycheproof_test(
      name, [&](const nlohmann::json& group, const nlohmann::json& t) {
        EVP_PKEY* key = group_key.get(group);
        ASSERT_NE(key, nullptr) << name;
        RSA* rsa = evp_pkey_get_rsa_key(key);
        const auto ct = from_hex(t["ct"]);
        // The buffer has the size of the modulus, so the plaintext always fits and a refusal
        // cannot be due to lack of room.
        std::vector<uint8_t> out(ORV_LC_SYMBOL(RSA_size)(rsa));
        size_t out_len = 0;
        take_errors();
        const int ok = decrypt(group, t, rsa, ct, out.data(), &out_len);
        const std::string result = t["result"];
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                     t["comment"].get<std::string>());
        if (result == "valid" || (result == "acceptable" && ok)) {
          ASSERT_EQ(ok, 1);
          out.resize(out_len);
          EXPECT_EQ(out, from_hex(t["msg"]));
          take_errors();
        } else if (result == "invalid") {
          // This assertion comes before c is allocated, so leaving early does not leak the number.
          ASSERT_EQ(ok, 0);
          const int reason = first_rsa_reason();
          BN_VALUE* c = ORV_LC_SYMBOL(BN_bin2bn)(ct.data(), ct.size(), nullptr);
          // The expected reason follows the order of the checks in decryption: first the length,
          // then the value against n, and only then the padding. `out` still has the modulus size
          // here, because only the success branch shrinks it.
          if (ct.size() != out.size()) {
            EXPECT_EQ(reason, rsa_reason::kDataTooLarge);
          } else if (ORV_LC_SYMBOL(BN_ucmp)(c, rsa->n) >= 0) {
            EXPECT_EQ(reason, rsa_reason::kDataTooLargeForModulus);
          } else {
            EXPECT_EQ(reason, padding_reason);
          }
          bn_release(c);
        } else {
          take_errors();
        }
      });
  EXPECT_GT(ran, 0u);
}

}  // namespace

void run_oaep_file(const std::string& name) {
  // Decrypts without padding and removes OAEP in a second step, because the label and the two
  // digests come from the vector and rsa_decrypt_with_padding has no arguments for them. A failure
  // in the first step returns 0 before the padding is looked at.
  run_decrypt_file(name, rsa_reason::kOaepDecodingError,
                   [](const nlohmann::json& group, const nlohmann::json& t, RSA* rsa,
                      const std::vector<uint8_t>& ct, uint8_t* out, size_t* out_len) {
                     const size_t k = ORV_LC_SYMBOL(RSA_size)(rsa);
                     std::vector<uint8_t> em(k);
                     size_t em_len = 0;
                     if (!rsa_decrypt_with_padding(rsa, &em_len, em.data(), k, ct.data(), ct.size(),
                                                   kRsaNoPadding)) {
                       return 0;
                     }
                     const auto label = from_hex(t["label"]);
                     return rsa_unpad_oaep(out, out_len, k, em.data(), em_len, label.data(),
                                           label.size(), md_by_wycheproof_name(group["sha"]),
                                           md_by_wycheproof_name(group["mgfSha"]));
                   });
}

void run_pkcs1_decrypt_file(const std::string& name) {
  run_decrypt_file(name, rsa_reason::kPkcsDecodingError,
                   [](const nlohmann::json&, const nlohmann::json&, RSA* rsa,
                      const std::vector<uint8_t>& ct, uint8_t* out, size_t* out_len) {
                     const size_t k = ORV_LC_SYMBOL(RSA_size)(rsa);
                     return rsa_decrypt_with_padding(rsa, out_len, out, k, ct.data(), ct.size(),
                                                     kRsaPkcs1Padding);
                   });
}

void run_three_primes_file(const std::string& name) {
  size_t ran =
      test::for_each_wycheproof_test(name, [&](const nlohmann::json& group, const nlohmann::json&) {
        take_errors();
        KeyPtr key = key_from_pkcs8(from_hex(group["privateKeyPkcs8"]));
        // Keys with more than two primes must be refused while parsing, with the version as the
        // reason; a null key alone could also mean a damaged file.
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(first_rsa_reason(), rsa_reason::kBadVersion);
      });
  EXPECT_GT(ran, 0u);
}

BN_VALUE* bn_hex(const std::string& hex) {
  // An odd number of digits gets a leading zero, so "10001" becomes "010001", since the conversion
  // works on whole bytes.
  const auto bytes = from_hex(hex.size() % 2 ? "0" + hex : hex);
  return ORV_LC_SYMBOL(BN_bin2bn)(bytes.data(), bytes.size(), nullptr);
}

// A key object holding n, e and optionally d (other numbers absent).
KeyPtr key_from_numbers(const std::string& n, const std::string& e, const std::string& d) {
  RSA* rsa = rsa_key_create_default();
  rsa->n = bn_hex(n);
  rsa->e = bn_hex(e);
  if (!d.empty()) rsa->d = bn_hex(d);
  // Leading zeros in the hex can widen the number beyond its value; trimming makes the width of e
  // depend on its value alone.
  bn_trim_width(rsa->e);
  KeyPtr key(evp_pkey_allocate());
  // The key object takes over rsa, so it is not released here.
  ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(key.get(), rsa);
  return key;
}

const EVP_MD* md_by_cavs_name(const std::string& name) {
  static const std::map<std::string, std::string> kNames = {{"SHA1", "SHA-1"},
                                                            {"SHA224", "SHA-224"},
                                                            {"SHA256", "SHA-256"},
                                                            {"SHA384", "SHA-384"},
                                                            {"SHA512", "SHA-512"},
                                                            {"SHA512/224", "SHA-512/224"},
                                                            {"SHA512/256", "SHA-512/256"}};
  auto it = kNames.find(name);
  // Goes through the Wycheproof name so that the digest functions are listed in one table only. An
  // unknown name gives null.
  return it == kNames.end() ? nullptr : md_by_wycheproof_name(it->second);
}

// Records of a CAVS file: "k = v" lines accumulate (section headers and earlier fields carry
// over); a record is emitted at each `last` field.
std::vector<std::map<std::string, std::string>> read_cavs(const std::string& path,
                                                          const std::string& last) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> state;
  std::string line;
  while (std::getline(in, line)) {
    // Files with CRLF line ends would otherwise leave a carriage return at the end of each value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find(" = ");
    // The test for '[' is needed besides the one for " = ", because a section header such as "[mod
    // = 2048]" contains the separator too.
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    state[line.substr(0, eq)] = line.substr(eq + 3);
    // The field is stored before the copy is made, so a record includes its own `last` value. With
    // `last` = "S", the lines n, Msg, S, Msg, S give two records, and both hold the same n.
    if (line.substr(0, eq) == last) out.push_back(state);
  }
  return out;
}

std::string lower(std::string s) {
  // The inner cast is required: std::tolower is undefined for negative values other than EOF, and
  // a plain char may be negative.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace orv_lc::rsatest
