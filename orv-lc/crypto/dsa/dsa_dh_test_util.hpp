// Helpers of the DSA and DH tests: numbers from hex, owning handles, and the CAVP response reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dsa/internal.hpp"
#include "fipsmodule/evp/evp_test_util.hpp"
#include "internal/bytestring.hpp"
#include "orv_lc/dh.h"

namespace orv_lc::dsadh_test {

using evptest::from_hex;
using evptest::to_hex;
using Bytes = std::vector<uint8_t>;

struct BnFree {
  void operator()(BN_VALUE* v) const { bn_release(v); }
};
using BnPtr = std::unique_ptr<BN_VALUE, BnFree>;
struct DsaFree {
  void operator()(DSA* d) const { dsa_key_release(d); }
};
using DsaPtr = std::unique_ptr<DSA, DsaFree>;
struct DhFree {
  void operator()(DH* d) const { dh_key_release(d); }
};
using DhPtr = std::unique_ptr<DH, DhFree>;
struct SigFree {
  void operator()(DSA_SIGNATURE* s) const { dsa_signature_release(s); }
};
using SigPtr = std::unique_ptr<DSA_SIGNATURE, SigFree>;

inline BN_VALUE* bn_from_bytes(const Bytes& b) {
  return ORV_LC_SYMBOL(BN_bin2bn)(b.data(), b.size(), nullptr);
}
// An odd-length hex text is read with a leading zero.
inline BN_VALUE* bn_from_hex(std::string hex) {
  if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
  return bn_from_bytes(from_hex(hex));
}
inline BnPtr hex_bn(const std::string& hex) { return BnPtr(bn_from_hex(hex)); }
inline Bytes bn_bytes(const BN_VALUE* v) {
  Bytes out(BN_num_bytes(v));
  bn_to_be_bytes(v, out.data());
  return out;
}
inline std::string bn_hex(const BN_VALUE* v) { return to_hex(bn_bytes(v)); }

// A DSA key from hex values; empty strings leave a field unset.
inline DsaPtr make_dsa(const std::string& p, const std::string& q, const std::string& g,
                       const std::string& y = "", const std::string& x = "") {
  DsaPtr dsa(dsa_key_create());
  if (!p.empty()) dsa->p = bn_from_hex(p);
  if (!q.empty()) dsa->q = bn_from_hex(q);
  if (!g.empty()) dsa->g = bn_from_hex(g);
  if (!y.empty()) dsa->pub_key = bn_from_hex(y);
  if (!x.empty()) dsa->priv_key = bn_from_hex(x);
  return dsa;
}

inline DhPtr make_dh(const std::string& p, const std::string& g, const std::string& q = "") {
  DhPtr dh(dh_key_create());
  if (!p.empty()) dh->p = bn_from_hex(p);
  if (!g.empty()) dh->g = bn_from_hex(g);
  if (!q.empty()) dh->q = bn_from_hex(q);
  return dh;
}

// One "KEY = VALUE" line of a CAVP file with the "[...]" section it sits in.
struct RspLine {
  std::string section, key, value;
};
inline std::vector<RspLine> read_rsp(const std::string& path) {
  std::vector<RspLine> lines;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line, section;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    lines.push_back({section, line.substr(0, eq), line.substr(eq + 3)});
  }
  return lines;
}

// The digest a CAVP section names ("L=2048, N=224, SHA-256").
inline const EVP_MD* section_digest(const std::string& section) {
  for (auto [name, md] : {std::pair{"SHA-1", digest_sha1()},
                          {"SHA-224", digest_sha224()},
                          {"SHA-256", digest_sha256()},
                          {"SHA-384", digest_sha384()},
                          {"SHA-512", digest_sha512()}}) {
    size_t at = section.rfind(name);
    if (at != std::string::npos && at + std::string(name).size() == section.size()) return md;
  }
  return nullptr;
}

inline Bytes hash(const EVP_MD* md, const Bytes& msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_TRUE(evp_digest_oneshot(msg.data(), msg.size(), out.data(), &len, md, nullptr));
  out.resize(len);
  return out;
}

// The large vector suites cost many full exponentiations; they run in the default row only, not
// again in each kernel-path row of the matrix nor on the emulated processor without AVX (whose
// kernels the other suites cover).
inline bool dsadh_kernel_path_row() {
  return std::getenv("OPENSSL_ia32cap") != nullptr || !__builtin_cpu_supports("avx");
}

// Bytes for the big-number random source, handed out in order; tests feed nonces through it.
struct FixedRandom {
  static inline Bytes pending;
  static int fill(uint8_t* out, size_t len, const uint8_t*) {
    if (pending.size() < len) return 0;
    std::copy(pending.begin(), pending.begin() + static_cast<long>(len), out);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(len));
    return 1;
  }
  explicit FixedRandom(Bytes bytes) {
    pending = std::move(bytes);
    bn_set_random_source(fill);
  }
  ~FixedRandom() { bn_set_random_source(nullptr); }
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;
};

}  // namespace orv_lc::dsadh_test
