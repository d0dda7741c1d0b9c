/*
 * Turns library state into plain values that tests can compare, and builds HMAC keys along two
 * routes. Errors are copied out of the thread's queue, which is then emptied, so each check sees
 * just what was queued since the last one. The key builders return an owning handle, or null if a
 * step fails. Vector files are read into one map per record.
 */
#include "fipsmodule/evp/evp_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/err.hpp"

namespace orv_lc::evptest {

// Prints (6, 102) when there is no data text, and (6, 128, "algorithm 4242") when there is.
std::ostream& operator<<(std::ostream& os, const Err& e) {
  return os << "(" << e.lib << ", " << e.reason << (e.data.empty() ? "" : ", \"" + e.data + "\"")
            << ")";
}

std::vector<Err> take_errors() {
  std::vector<Err> out;
  ERR_THREAD_QUEUE* q = err_get_thread_queue();
  if (q == nullptr) return out;
  // tail is the slot before the oldest record and head is the newest, so the index moves on before
  // each read: tail 2 and head 4 read slots 3 and 4.
  for (uint32_t i = q->tail; i != q->head;) {
    i = (i + 1) % kErrNumRecords;
    const ERR_RECORD& r = q->records[i];
    // The text is copied before the queue is cleared; a null data pointer becomes an empty string.
    out.push_back({err_lib_of(r.code), err_reason_of(r.code), r.data ? r.data : ""});
  }
  err_clear_queue();
  return out;
}

// Works in pairs, so a last odd digit is dropped: "abc" gives the single byte 0xab.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

KeyPtr hmac_key_from_raw(const std::vector<uint8_t>& key) {
  KeyPtr pkey(evp_pkey_allocate());
  // The type must be selected first, because that is what sets the codec used next.
  if (!pkey || !evp_pkey_select_type(pkey.get(), kEvpPkeyHmac) ||
      !pkey->codec->set_raw_private(pkey.get(), key.data(), key.size(), nullptr, 0)) {
    return nullptr;
  }
  return pkey;
}

KeyPtr hmac_key_from_keygen(const std::vector<uint8_t>& key) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
  if (!ctx || !evp_pkey_keygen_start(ctx.get())) return nullptr;
  // The key goes in as hex text after keygen has started and before it runs.
  if (ctx->method->ctrl_str(ctx.get(), "hexkey", to_hex(key).c_str()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if (!evp_pkey_keygen_run(ctx.get(), &out)) return nullptr;
  return KeyPtr(out);
}

std::vector<std::map<std::string, std::string>> read_kv_records(const std::string& path) {
  std::vector<std::map<std::string, std::string>> records;
  std::ifstream in(path);
  // A file that cannot be opened marks the test as failed and yields no records.
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, std::string> cur;
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so "A = b=c" gives key "A" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    // Blank lines do not end a record; a repeated key does. K=1, M=2, K=3 gives {K:1, M:2} and
    // {K:3}, the last one stored after the loop.
    if (cur.count(k) != 0) {
      records.push_back(cur);
      cur.clear();
    }
    cur[k] = v;
  }
  if (!cur.empty()) records.push_back(cur);
  return records;
}

}  // namespace orv_lc::evptest
