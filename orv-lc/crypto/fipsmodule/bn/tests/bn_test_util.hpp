// Helpers shared by the big-number tests: owning handles, hex in and out (independent of the
// library's own text parsers), the reference-vector files and the library's error queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fipsmodule/bn/internal.hpp"
#include "internal/err.hpp"
#include "vectors.hpp"

namespace orv_lc::bn_test {

struct BnFree {
  void operator()(BN_VALUE* b) const { bn_release(b); }
};
using BnPtr = std::unique_ptr<BN_VALUE, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { ORV_LC_SYMBOL(BN_CTX_free)(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

struct MontFree {
  void operator()(BN_MONT_PARAMS* m) const { bn_mont_params_release(m); }
};
using MontPtr = std::unique_ptr<BN_MONT_PARAMS, MontFree>;

inline BnPtr new_bn() {
  BnPtr b(bn_allocate());
  if (!b) std::abort();
  return b;
}

inline CtxPtr new_ctx() {
  CtxPtr c(bn_ctx_create());
  if (!c) std::abort();
  return c;
}

inline int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

// "-1af" -> -0x1af, trimmed.
inline BnPtr hex_bn(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  std::string padded(s.size() % 2 ? "0" : "");
  padded += s;
  std::vector<uint8_t> bytes(padded.size() / 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(hex_nibble(padded[2 * i]) << 4 | hex_nibble(padded[2 * i + 1]));
  }
  BnPtr b(ORV_LC_SYMBOL(BN_bin2bn)(bytes.data(), bytes.size(), nullptr));
  if (!b) std::abort();
  bn_trim_width(b.get());
  bn_set_sign(b.get(), neg);
  return b;
}

// Minimal lowercase hex with a '-' for negatives; "0" for zero.
inline std::string bn_hex(const BN_VALUE* b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = b->width - 1; i >= 0; i--) {
    for (int k = 15; k >= 0; k--) {
      int nib = static_cast<int>((b->d[i] >> (4 * k)) & 15);
      if (out.empty() && nib == 0) continue;
      out += kDigits[nib];
    }
  }
  if (out.empty()) return "0";
  return (b->neg ? "-" : "") + out;
}

inline std::string words_hex(const BN_ULONG* w, size_t n) {
  BN_VALUE v{const_cast<BN_ULONG*>(w), static_cast<int32_t>(n), static_cast<int32_t>(n), 0,
             BN_BORROWED_WORDS};
  return bn_hex(&v);
}

// Deterministic generator for random operands.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ULL + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Words with a bias towards all-ones and zero words, which find carry faults.
  void fill(BN_ULONG* w, size_t n) {
    for (size_t i = 0; i < n; i++) {
      uint64_t r = next();
      switch (r & 15) {
        case 0:
          w[i] = 0;
          break;
        case 1:
          w[i] = ~0ULL;
          break;
        case 2:
          w[i] = 1;
          break;
        default:
          w[i] = next();
      }
    }
  }
  BnPtr bn(size_t words) {
    BnPtr b = new_bn();
    if (!bn_grow_words(b.get(), words)) std::abort();
    fill(b->d, words);
    b->width = static_cast<int32_t>(words);
    return b;
  }
};

using Record = test::SectionRecord;

// The records of section `name` of a vector file beside these tests: bn_vectors.txt (written by
// gen_vectors.py) unless `file` names another (bn_sqrt_vectors.txt, by gen_sqrt_vectors.py). Each
// file is read once. A missing file or section is a test failure naming the file and its path.
inline const std::vector<Record>& section(const std::string& name,
                                          const std::string& file = "bn_vectors.txt") {
  static std::mutex lock;
  static std::map<std::string, test::Sections> files;
  static const std::vector<Record> none;
  const std::string relative = "orv-lc/crypto/fipsmodule/bn/tests/" + file;
  std::lock_guard<std::mutex> hold(lock);
  auto loaded = files.find(file);
  if (loaded == files.end()) {
    std::optional<test::Sections> read = test::read_sections(relative);
    if (!read) return none;
    loaded = files.emplace(file, std::move(*read)).first;
  }
  auto it = loaded->second.find(name);
  if (it == loaded->second.end()) {
    ADD_FAILURE() << "no section [" << name << "] in " << test::repository_path(relative);
    return none;
  }
  return it->second;
}

// Oldest queued error as (library, reason), then clears the queue.
inline std::pair<int, int> take_error() {
  uint32_t code = err_peek_oldest_code();
  err_clear_queue();
  return {err_lib_of(code), err_reason_of(code)};
}

// Aliasing checks: an operation with one output and some inputs gives the same result (and the
// same success) when its output is any one of its inputs.
struct AliasCase {
  std::string name;
  std::vector<std::string> inputs;  // hex
  std::function<int(BN_VALUE* out, const std::vector<const BN_VALUE*>& in, BN_CTX* ctx)> op;
};

inline void expect_output_may_alias_inputs(const std::vector<AliasCase>& cases) {
  CtxPtr ctx = new_ctx();
  for (const auto& c : cases) {
    std::vector<BnPtr> owned;
    std::vector<const BN_VALUE*> in;
    for (const auto& h : c.inputs) {
      owned.push_back(hex_bn(h));
      in.push_back(owned.back().get());
    }
    BnPtr want = new_bn();
    int want_ok = c.op(want.get(), in, ctx.get());
    err_clear_queue();
    ASSERT_EQ(want_ok, 1) << c.name;
    for (size_t i = 0; i < c.inputs.size(); i++) {
      std::vector<BnPtr> fresh;
      std::vector<const BN_VALUE*> args;
      for (const auto& h : c.inputs) {
        fresh.push_back(hex_bn(h));
        args.push_back(fresh.back().get());
      }
      BN_VALUE* out = fresh[i].get();
      int ok = c.op(out, args, ctx.get());
      err_clear_queue();
      EXPECT_EQ(ok, 1) << c.name << " output = input " << i;
      EXPECT_EQ(bn_hex(out), bn_hex(want.get())) << c.name << " output = input " << i;
    }
  }
}

}  // namespace orv_lc::bn_test
