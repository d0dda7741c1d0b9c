// Helpers of the curve tests: hex, big numbers, digests by name and keys from coordinates.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fipsmodule/ec/internal.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/evp.h"

namespace orv_lc::ec_test {

// These helpers turn the text of test vectors into the library's objects and back. Hex strings
// become bytes through unhex, and from there big numbers, scalars or whole keys, while hex, bn_hex
// and strip_zeros bring results into one text form for comparison. The deleters tie each owned
// object to a unique_ptr, so a test that returns early from a failed assertion still releases it.
// keyop_verify instead drives a verification through the key-operation table rather than calling
// the ECDSA functions directly.
struct KeyFree {
  void operator()(EC_KEY* k) const { ec_key_free(k); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { ec_point_free(p); }
};
struct BnFree {
  void operator()(BN_VALUE* b) const { bn_release(b); }
};
struct SigFree {
  void operator()(ECDSA_SIGNATURE* s) const { ecdsa_signature_free(s); }
};
using KeyPtr = std::unique_ptr<EC_KEY, KeyFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BN_VALUE, BnFree>;
using SigPtr = std::unique_ptr<ECDSA_SIGNATURE, SigFree>;

inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  // An odd digit count gets a leading zero, so "abc" is read as "0abc" and gives the bytes 0a bc.
  // Without it the last digit would be dropped by the loop.
  std::string t = s.size() % 2 ? "0" + s : s;
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(t.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Lower-cases the digits and drops leading zeros, so "000A1" becomes "a1". A value of all zeros
// becomes the empty string, which is also what bn_hex gives for zero.
inline std::string strip_zeros(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? "" : s.substr(i);
}

inline bool bn_set_hex(BN_VALUE* bn, const std::string& h) {
  std::vector<uint8_t> b = unhex(h);
  return ORV_LC_SYMBOL(BN_bin2bn)(b.data(), b.size(), bn) != nullptr;
}

inline std::string bn_hex(const BN_VALUE* bn) {
  // The buffer has the minimal byte length of the number, which can still leave one zero digit in
  // front: 0x0f prints as "0f" and strip_zeros makes it "f".
  std::vector<uint8_t> b(BN_num_bytes(bn));
  bn_to_be_bytes_fixed(b.data(), b.size(), bn);
  return strip_zeros(hex(b.data(), b.size()));
}

inline bool scalar_from_hex(const EC_GROUP* group, EC_SCALAR* out, const std::string& h) {
  BnPtr bn(bn_allocate());
  return bn_set_hex(bn.get(), h) && ec_bignum_to_scalar(group, out, bn.get());
}

inline const EVP_MD* digest_by_name(const std::string& name) {
  if (name == "SHA-1") return digest_sha1();
  if (name == "SHA-224") return digest_sha224();
  if (name == "SHA-256") return digest_sha256();
  if (name == "SHA-384") return digest_sha384();
  if (name == "SHA-512") return digest_sha512();
  if (name == "SHA3-224") return digest_sha3_224();
  if (name == "SHA3-256") return digest_sha3_256();
  if (name == "SHA3-384") return digest_sha3_384();
  if (name == "SHA3-512") return digest_sha3_512();
  // An unknown name marks the running test as failed but does not stop it, so the caller still
  // gets the null.
  ADD_FAILURE() << "digest " << name;
  return nullptr;
}

inline std::vector<uint8_t> hash(const EVP_MD* md, const std::vector<uint8_t>& msg) {
  // 64 bytes hold the longest digests that digest_by_name offers, SHA-512 and SHA3-512. A longer
  // digest would need a larger buffer.
  uint8_t out[64];
  unsigned len = 0;
  EXPECT_TRUE(evp_digest_oneshot(msg.data(), msg.size(), out, &len, md, nullptr));
  return std::vector<uint8_t>(out, out + len);
}

// A key on `group` with private value `d` and public point (qx, qy), each optional (empty). Null
// when a value is refused.
inline KeyPtr key_from_hex(const EC_GROUP* group, const std::string& d, const std::string& qx,
                           const std::string& qy) {
  KeyPtr key(ec_key_new());
  if (!ec_key_set_group(key.get(), group)) return nullptr;
  if (!d.empty()) {
    BnPtr bn(bn_allocate());
    if (!bn_set_hex(bn.get(), d) || !ec_key_set_private_value(key.get(), bn.get())) return nullptr;
  }
  // Only qx decides whether a public point is set, so qy must be given whenever qx is.
  if (!qx.empty()) {
    BnPtr x(bn_allocate()), y(bn_allocate());
    PointPtr p(ec_point_new(group));
    if (!bn_set_hex(x.get(), qx) || !bn_set_hex(y.get(), qy) ||
        !ec_point_set_affine_coordinates(group, p.get(), x.get(), y.get()) ||
        !ec_key_set_public_point(key.get(), p.get())) {
      return nullptr;
    }
  }
  return key;
}

// Verification of a DER signature through the EC key-operation table, as the digest-signing
// layer runs it.
inline bool keyop_verify(EC_KEY* key, const std::vector<uint8_t>& sig,
                         const std::vector<uint8_t>& digest) {
  EVP_PKEY* pkey = evp_pkey_allocate();
  // The assignment hands one reference to pkey, and releasing pkey drops it. The extra reference
  // taken here keeps the caller's key alive afterwards.
  ec_key_up_ref(key);
  EXPECT_TRUE(ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(pkey, key));
  EVP_KEY_OP_CTX* ctx = evp_op_ctx_for_key(pkey, nullptr);
  EXPECT_NE(ctx, nullptr);
  int ok = ctx->method->verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
  evp_op_ctx_release(ctx);
  evp_pkey_release(pkey);
  // Only a return of exactly 1 counts as a valid signature, so a negative error code is not
  // mistaken for success.
  return ok == 1;
}

}  // namespace orv_lc::ec_test
