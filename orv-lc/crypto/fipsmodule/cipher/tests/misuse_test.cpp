// Calls a caller gets wrong, on whatever path the capability words choose (the suite runs once per
// row of the AEAD path matrix): every seal and open on a context whose init failed, AES key
// expansion without a key or a schedule, and the copy of an RSA context holding an empty OAEP
// label. Each row's outcome must be the same on every path: the result, the error pushed, and what
// the outputs hold afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "orv_lc/aead.h"
#include "orv_lc/evp.h"

namespace orv_lc::aead_test {
namespace {

struct Outcome {
  int ret = 0;
  ErrCode err;
  bool outputs_as_required = false;  // zeroed for the AEADs, untouched for AES, empty label copied
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{ret " << o.ret << ", err " << o.err.lib << "/" << o.err.reason << ", outputs "
            << (o.outputs_as_required ? "as required" : "WRONG") << "}";
}

struct Row {
  std::string what;
  std::function<Outcome()> run;
  Outcome want;
};

bool all_zero(const Bytes& b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return true;
}

struct NamedAead {
  const char* name;
  const EVP_AEAD* aead;
};

// A context whose init was refused (a key one byte too long): its description stays null.
struct FailedCtx {
  EVP_AEAD_CTX ctx;
  explicit FailedCtx(const EVP_AEAD* aead) {
    aead_ctx_zero_init(&ctx);
    const Bytes key(aead->key_len + 1, 7);
    EXPECT_EQ(aead_ctx_init(&ctx, aead, key.data(), key.size(), 0), 0);
    err_clear_queue();
  }
  ~FailedCtx() { aead_ctx_cleanup(&ctx); }
};

constexpr ErrCode kNotInitialised{30, 124};

void add_aead_rows(std::vector<Row>& rows, const NamedAead& a) {
  const std::string n = a.name;
  rows.push_back({n + " seal",
                  [a] {
                    FailedCtx f(a.aead);
                    Bytes nonce(12, 1), in(40, 2), out(80, 0xEE);
                    size_t out_len = 99;
                    Outcome o;
                    o.ret = aead_ctx_seal(&f.ctx, out.data(), &out_len, out.size(), nonce.data(),
                                          nonce.size(), in.data(), in.size(), nullptr, 0);
                    o.err = take_error();
                    o.outputs_as_required = all_zero(out) && out_len == 0;
                    return o;
                  },
                  {0, kNotInitialised, true}});
  rows.push_back({n + " seal in place",
                  [a] {
                    FailedCtx f(a.aead);
                    Bytes nonce(12, 1), buf(56, 3);
                    size_t out_len = 99;
                    Outcome o;
                    o.ret = aead_ctx_seal(&f.ctx, buf.data(), &out_len, buf.size(), nonce.data(),
                                          nonce.size(), buf.data(), 40, nullptr, 0);
                    o.err = take_error();
                    o.outputs_as_required = all_zero(buf) && out_len == 0;
                    return o;
                  },
                  {0, kNotInitialised, true}});
  rows.push_back({n + " seal_scatter",
                  [a] {
                    FailedCtx f(a.aead);
                    Bytes nonce(12, 1), in(40, 2), out(40, 0xEE), tag(16, 0xEE), extra(3, 4);
                    size_t tag_len = 99;
                    Outcome o;
                    o.ret = aead_ctx_seal_scatter(
                        &f.ctx, out.data(), tag.data(), &tag_len, tag.size(), nonce.data(),
                        nonce.size(), in.data(), in.size(), extra.data(), extra.size(), nullptr, 0);
                    o.err = take_error();
                    o.outputs_as_required = all_zero(out) && all_zero(tag) && tag_len == 0;
                    return o;
                  },
                  {0, kNotInitialised, true}});
  rows.push_back({n + " open",
                  [a] {
                    FailedCtx f(a.aead);
                    Bytes nonce(12, 1), in(56, 2), out(56, 0xEE);
                    size_t out_len = 99;
                    Outcome o;
                    o.ret = ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&f.ctx, out.data(), &out_len,
                                                             out.size(), nonce.data(), nonce.size(),
                                                             in.data(), in.size(), nullptr, 0);
                    o.err = take_error();
                    o.outputs_as_required = all_zero(out) && out_len == 0;
                    return o;
                  },
                  {0, kNotInitialised, true}});
  rows.push_back({n + " open_gather",
                  [a] {
                    FailedCtx f(a.aead);
                    Bytes nonce(12, 1), in(40, 2), tag(16, 5), out(40, 0xEE);
                    Outcome o;
                    o.ret = aead_ctx_open_gather(&f.ctx, out.data(), nonce.data(), nonce.size(),
                                                 in.data(), in.size(), tag.data(), tag.size(),
                                                 nullptr, 0);
                    o.err = take_error();
                    o.outputs_as_required = all_zero(out);
                    return o;
                  },
                  {0, kNotInitialised, true}});
}

// Key expansion without a key (or without a schedule) gives -1 whichever implementation runs,
// pushes nothing and leaves the schedule alone. The implementation the entry point chose is
// checked against the row's expectation, so the row is known to have run where it claims.
void add_aes_rows(std::vector<Row>& rows) {
  using Expand = int (*)(const uint8_t*, uint32_t, AES_KEY_SCHEDULE*);
  const std::pair<const char*, Expand> entries[] = {{"encrypt", aes_expand_encrypt_key},
                                                    {"decrypt", aes_expand_decrypt_key}};
  const std::string want_impl = [] {
    const auto paths = expected_paths();
    const auto it = paths.find("aes");
    return it == paths.end() ? std::string() : it->second;
  }();
  for (const auto& [dir, expand] : entries) {
    for (uint32_t bits : {128u, 192u, 256u}) {
      for (bool null_key : {true, false}) {
        rows.push_back(
            {std::string("AES ") + dir + " key expansion, " + std::to_string(bits) + " bits, " +
                 (null_key ? "no key" : "no schedule"),
             [expand, bits, null_key, want_impl] {
               const uint8_t key[32] = {1, 2, 3};
               AES_KEY_SCHEDULE schedule;
               std::memset(&schedule, 0xAB, sizeof schedule);
               AES_KEY_SCHEDULE before;
               std::memcpy(&before, &schedule, sizeof schedule);
               err_clear_queue();
               Outcome o;
               o.ret = null_key ? expand(nullptr, bits, &schedule) : expand(key, bits, nullptr);
               o.err = take_error();
               o.outputs_as_required = std::memcmp(&before, &schedule, sizeof schedule) == 0 &&
                                       (want_impl.empty() || want_impl == aes_last_impl());
               return o;
             },
             {-1, {}, true}});
      }
    }
  }
}

// An empty OAEP label (what the text control stores for "") is copied as an empty label; the copy
// reads nothing from the source's block of no bytes.
void add_rsa_rows(std::vector<Row>& rows) {
  rows.push_back({"RSA context copy with an empty OAEP label",
                  [] {
                    Outcome o;
                    EVP_KEY_OP_CTX* ctx = evp_op_ctx_for_type(kEvpPkeyRsa, nullptr);
                    if (ctx == nullptr) return o;
                    ctx->operation = evp_op::kEncrypt;
                    const EVP_KEY_OP_METHOD* m = ctx->method;
                    EVP_KEY_OP_CTX* copy = nullptr;
                    CBS_VIEW label;
                    if (m->ctrl_str(ctx, "rsa_padding_mode", "oaep") == 1 &&
                        m->ctrl_str(ctx, "rsa_oaep_label", "") == 1) {
                      copy = evp_op_ctx_duplicate(ctx);
                      o.ret = copy != nullptr;
                    }
                    o.err = take_error();
                    o.outputs_as_required =
                        copy != nullptr && m->ctrl(copy, rsa_ctrl::kGetOaepLabel, 0, &label) == 1 &&
                        cbs_remaining(&label) == 0 && cbs_cursor(&label) != nullptr;
                    evp_op_ctx_release(copy);
                    evp_op_ctx_release(ctx);
                    return o;
                  },
                  {1, {}, true}});
}

TEST(Misuse, SameOutcomeOnEveryPath) {
  std::vector<Row> rows;
  const NamedAead aeads[] = {
      {"ChaCha20-Poly1305", aead_method_chacha20_poly1305()},
      {"AES-128-GCM", aead_method_aes128_gcm()},
      {"AES-256-GCM", aead_method_aes256_gcm()},
      {"AES-128-GCM-TLS1.2", aead_method_aes128_gcm_tls12()},
      {"AES-256-GCM-TLS1.2", aead_method_aes256_gcm_tls12()},
      {"AES-128-GCM-TLS1.3", aead_method_aes128_gcm_tls13()},
      {"AES-256-GCM-TLS1.3", aead_method_aes256_gcm_tls13()},
  };
  for (const NamedAead& a : aeads) add_aead_rows(rows, a);
  add_aes_rows(rows);
  add_rsa_rows(rows);
  err_clear_queue();
  for (const Row& row : rows) {
    EXPECT_EQ(row.run(), row.want) << row.what;
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
