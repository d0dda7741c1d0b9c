// Helpers shared by the key-object tests: error records, hex, owning handles and HMAC keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orv_lc/evp.h"

namespace orv_lc::evptest {

// One record of the calling thread's error queue.
struct Err {
  int lib;
  int reason;
  std::string data;
  bool operator==(const Err&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Err& e);

// The thread's records, oldest first; the queue is cleared.
std::vector<Err> take_errors();

std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }
inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct KeyRelease {
  void operator()(EVP_PKEY* key) const { evp_pkey_release(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyRelease>;
struct CtxRelease {
  void operator()(EVP_KEY_OP_CTX* ctx) const { evp_op_ctx_release(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_KEY_OP_CTX, CtxRelease>;

// A digest context cleaned up on scope exit.
struct DigestCtx {
  EVP_MD_CTX ctx;
  DigestCtx() { evp_md_ctx_zero_init(&ctx); }
  ~DigestCtx() { ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx); }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  EVP_MD_CTX* get() { return &ctx; }
};

// HMAC key objects from raw bytes (the codec's set_raw_private) and from key generation with the
// "hexkey" text control.
KeyPtr hmac_key_from_raw(const std::vector<uint8_t>& key);
KeyPtr hmac_key_from_keygen(const std::vector<uint8_t>& key);

// Key/value records of an RFC vector file of the Debian vector package: a key seen twice starts a
// new record; '#' lines are comments.
std::vector<std::map<std::string, std::string>> read_kv_records(const std::string& path);

}  // namespace orv_lc::evptest
