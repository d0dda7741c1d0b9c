/*
 * Checks the allocator and the byte helpers through their internal interface, with no allocation
 * hooks defined, so the default allocator is the one under test. A replacement sdallocx records
 * the latest release in two globals, which the allocator tests read straight after the call that
 * frees. Failures are read from the library's error queue, so tests clear it before a call whose
 * error, or lack of one, they check. The helper tests pick lengths on both sides of the sizes at
 * which the code changes path.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/err.hpp"
#include "internal/mem.hpp"

// Defining the sized release function routes the default allocator's releases here, which lets
// the tests see what free hands back: the whole allocation, prefix included, already zeroed.
namespace {
// Holds the latest release only; another free between the call under test and the check would
// overwrite it.
size_t g_last_release_size = 0;
bool g_last_release_zeroed = false;
}  // namespace

extern "C" void sdallocx(void* pointer, size_t size, int flags) {
  (void)flags;
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  bool zeroed = true;
  // The scan must come before std::free, after which the bytes may no longer be read.
  for (size_t i = 0; i < size; ++i) zeroed = zeroed && bytes[i] == 0;
  g_last_release_size = size;
  g_last_release_zeroed = zeroed;
  // The library has handed over ownership here, so without this call each default block would
  // leak.
  std::free(pointer);
}

namespace orv_lc {
namespace {

TEST(Allocator, FreeWipesTheWholeAllocation) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{33}, size_t{4096}}) {
    auto* block = static_cast<uint8_t*>(mem_alloc(length));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xa5, length);
    // Reset so that a free that never reached sdallocx shows up as 0 and not as a leftover value.
    g_last_release_size = 0;
    mem_free(block);
    // The 8 extra bytes are the length prefix; a block of length 0 is released as 8 bytes.
    EXPECT_EQ(g_last_release_size, length + 8);
    EXPECT_TRUE(g_last_release_zeroed) << length;
  }
  mem_free(nullptr);  // nothing
}

TEST(Allocator, RefusedSizesPushErrors) {
  err_clear_queue();
  // Adding the 8-byte prefix to this length wraps to exactly 0, so it is the smallest length that
  // must be refused before malloc is called.
  EXPECT_EQ(mem_alloc(0xfffffffffffffff8u), nullptr);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 65));

  err_clear_queue();
  // 2^63 * 2 is 2^64, one past the largest size_t, so the multiplication check reports it and not
  // the allocator.
  EXPECT_EQ(mem_alloc_array_zeroed(uint64_t{1} << 63, 2), nullptr);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 69));

  err_clear_queue();
  // With an element size of 0 the product is 0 however large the count, so this is an empty
  // allocation and not an overflow.
  void* empty = mem_alloc_array_zeroed(uint64_t{1} << 63, 0);
  EXPECT_NE(empty, nullptr);
  mem_free(empty);
  EXPECT_EQ(err_peek_newest_code(), 0u);
}

TEST(Allocator, ReallocCopiesAndKeepsTheOldBlockOnFailure) {
  auto* block = static_cast<uint8_t*>(mem_realloc(nullptr, 4));  // NULL: plain allocation
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcd", 4);

  block = static_cast<uint8_t*>(mem_realloc(block, 64));  // grow: old bytes kept
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  EXPECT_EQ(g_last_release_size, 4u + 8) << "the old block went through the wiping free";

  block = static_cast<uint8_t*>(mem_realloc(block, 2));  // shrink: first two bytes only
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "ab", 2), 0);

  err_clear_queue();
  // This length plus the prefix wraps to 1; the refusal must happen before the old block is
  // touched.
  EXPECT_EQ(mem_realloc(block, 0xfffffffffffffff9u), nullptr);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 65));
  EXPECT_EQ(std::memcmp(block, "ab", 2), 0);  // still valid and unchanged
  mem_free(block);
  err_clear_queue();
}

TEST(Allocator, ZeroedAndDuplicate) {
  auto* zeroed = static_cast<uint8_t*>(mem_alloc_array_zeroed(3, 5));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zeroed[i], 0);
  mem_free(zeroed);

  err_clear_queue();
  // An empty duplicate is null but no failure, hence the check that the queue stayed empty.
  EXPECT_EQ(mem_duplicate("x", 0), nullptr);
  EXPECT_EQ(err_peek_newest_code(), 0u);
  auto* copy = static_cast<char*>(mem_duplicate("hello", 5));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "hello", 5), 0);
  mem_free(copy);
}

TEST(ByteHelpers, ConstantTimeDifference) {
  std::vector<uint8_t> a(70, 0x5c);
  // The lengths cover the 32-byte, 16-byte and single-byte loops alone and together: 63 is 32 + 16
  // + 15, and 70 is 32 + 32 + 6.
  for (size_t length : {0u, 1u, 15u, 16u, 31u, 32u, 33u, 48u, 63u, 70u}) {
    std::vector<uint8_t> b(a.begin(), a.begin() + length);
    EXPECT_EQ(ct_bytes_differ(a.data(), b.data(), length), 0) << length;
    // A difference in any position, including the last byte of every step size, is seen.
    for (size_t i = 0; i < length; ++i) {
      // Flipping only the top bit of one byte checks that the folding keeps a difference from any
      // byte of a 64-bit word. It is flipped back afterwards, so each position is tested alone.
      b[i] ^= 0x80;
      const int d = ct_bytes_differ(a.data(), b.data(), length);
      EXPECT_GE(d, 1) << length << " at " << i;
      EXPECT_LE(d, 255);
      b[i] ^= 0x80;
    }
  }
}

TEST(ByteHelpers, WipeAndDigits) {
  uint8_t buffer[5] = {1, 2, 3, 4, 5};
  // The first and last bytes act as guards: a wipe that ran too far on either side would clear the
  // 1 or the 5.
  mem_wipe(buffer + 1, 3);
  EXPECT_EQ(std::memcmp(buffer, "\x01\0\0\0\x05", 5), 0);
  mem_wipe(nullptr, 10);
  mem_wipe(buffer, 0);

  uint8_t v = 99;
  EXPECT_EQ(hex_digit_value(&v, 'g'), 0);
  // A rejected digit must leave the output as it was.
  EXPECT_EQ(v, 99);
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15}};
  for (auto [c, value] : digits) {
    EXPECT_EQ(hex_digit_value(&v, c), 1);
    EXPECT_EQ(v, value);
    EXPECT_EQ(char_is_hex_digit(c), 1);
  }
  EXPECT_EQ(char_is_decimal_digit('a'), 0);
  EXPECT_EQ(char_is_hex_digit('G'), 0);
  EXPECT_EQ(string_length_bounded("abcdef", 4), 4u);
  EXPECT_EQ(string_length_bounded("ab", 4), 2u);
}

TEST(ByteHelpers, HexStringToBytes) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"0aFF", true, std::string("\x0a\xff", 2)},
      {"", true, ""},
      {"0g", false, ""},
      {"abc", false, ""},
      {std::string(32766, 'a'), true, std::string(16383, '\xaa')},
      {std::string(32767, 'a'), false, ""},  // bounded length 32767 is odd
      {std::string(32768, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a success that forgot to set the length would be
    // caught.
    size_t length = 12345;
    uint8_t* bytes = hex_string_to_bytes(c.text.c_str(), &length);
    EXPECT_EQ(bytes != nullptr, c.ok) << c.text.size();
    if (bytes != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), c.bytes);
      mem_free(bytes);
    }
  }
  size_t length;
  EXPECT_EQ(hex_string_to_bytes(nullptr, &length), nullptr);
  EXPECT_EQ(hex_string_to_bytes("00", nullptr), nullptr);
}

// Turns variadic arguments into the va_list that format_to_new_string takes.
int format(char** out, bool system, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = format_to_new_string(out, fmt, args, system);
  va_end(args);
  return n;
}

TEST(ByteHelpers, FormatToNewStringAroundTheFirstBuffer) {
  for (bool system : {true, false}) {
    // 63 characters and the terminator exactly fill the 64-byte first buffer; 64 is the first
    // length that needs the second pass.
    for (size_t length : {0u, 1u, 62u, 63u, 64u, 65u, 1000u}) {
      const std::string text(length, 'q');
      char* out = nullptr;
      EXPECT_EQ(format(&out, system, "%s", text.c_str()), static_cast<int>(length));
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), text);
      // The release must match the allocator: a library block starts 8 bytes into its malloc
      // allocation, so std::free cannot take it.
      if (system) {
        std::free(out);
      } else {
        mem_free(out);
      }
    }
  }
}

}  // namespace
}  // namespace orv_lc
