// A hosting program that defines the allocation hooks gets every library allocation through them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace {
std::map<void*, size_t>& live() {
  static std::map<void*, size_t> blocks;
  return blocks;
}
int g_allocs = 0, g_frees = 0;
size_t g_fail_size = 12345;  // an allocation of this many bytes fails
}  // namespace

extern "C" {
void* OPENSSL_memory_alloc(size_t size) {
  if (size == g_fail_size) return nullptr;  // a failure on request
  void* p = std::malloc(size == 0 ? 1 : size);
  live()[p] = size;
  ++g_allocs;
  return p;
}
void OPENSSL_memory_free(void* block) {
  live().erase(block);
  ++g_frees;
  std::free(block);
}
size_t OPENSSL_memory_get_size(void* block) { return live().at(block); }
}

namespace orv_lc {
namespace {

TEST(AllocatorHooks, AllocFreeAndReallocGoThroughTheHooks) {
  const int allocs = g_allocs, frees = g_frees;
  auto* block = static_cast<char*>(mem_alloc(10));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(live().at(block), 10u);  // no hidden prefix: the hook's block is returned unchanged
  std::memcpy(block, "0123456789", 10);

  // No realloc hook: allocate, copy the old size taken from the get-size hook, free.
  auto* bigger = static_cast<char*>(mem_realloc(block, 20));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(std::memcmp(bigger, "0123456789", 10), 0);
  mem_free(bigger);
  EXPECT_EQ(g_allocs - allocs, 2);
  EXPECT_EQ(g_frees - frees, 2);

  err_clear_queue();
  EXPECT_EQ(mem_alloc(12345), nullptr);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 65));
  err_clear_queue();
}

// A public-key setter whose copy cannot be allocated has already released the old public key: the
// key is left without one, never with a stale one.
TEST(AllocatorHooks, FailedPublicKeyCopyLeavesNoPublicKey) {
  const PQDSA_PARAMS* params = pqdsa_params_by_nid(994);
  ASSERT_NE(params, nullptr);
  PQDSA_KEY* key = pqdsa_key_new();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(pqdsa_key_init(key, params), 1);
  const std::vector<uint8_t> bytes(params->public_key_len, 0x5a);
  CBS_VIEW reader;
  cbs_init_span(&reader, bytes.data(), bytes.size());
  ASSERT_EQ(pqdsa_key_set_public_raw(key, &reader), 1);
  ASSERT_NE(key->public_key, nullptr);
  err_clear_queue();
  g_fail_size = params->public_key_len;
  cbs_init_span(&reader, bytes.data(), bytes.size());
  EXPECT_EQ(pqdsa_key_set_public_raw(key, &reader), 0);
  g_fail_size = 12345;
  EXPECT_EQ(key->public_key, nullptr);
  EXPECT_NE(key->private_key, nullptr);  // the private key and the seed are not touched
  EXPECT_NE(key->seed, nullptr);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 65));
  err_clear_queue();
  pqdsa_key_free(key);
}

}  // namespace
}  // namespace orv_lc
