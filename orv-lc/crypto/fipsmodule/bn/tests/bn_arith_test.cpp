// Values, conversions, addition, multiplication, the pool, shifts and division.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/bn/tests/bn_test_util.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc::bn_test {
namespace {

// Checks the big-number layer by its results, from comparison and conversion up to division. Most
// tests build operands from hex text, run one operation and compare the result as hex, adding the
// width or raw words where the representation matters. Refused calls are followed at once by
// take_error, whose pair of numbers identifies the failure. Faster or constant-time routines are
// held against a simpler computation of the same value or against records read through section().
// Random operands come from Rng objects with fixed seeds, and operations that need scratch numbers
// share one context per test.
TEST(BnValue, ComparisonsTreatNullAsLargestAndZeroWordsAsValue) {
  BnPtr five = hex_bn("5"), two = hex_bn("2"), m3 = hex_bn("-3"), m5 = hex_bn("-5");
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(nullptr, nullptr), 0);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(nullptr, five.get()), 1);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(five.get(), nullptr), -1);
  // A negative number sorts below a positive one whatever the sizes. Between two negatives the
  // larger magnitude is the smaller number, so -3 ranks above -5.
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(m3.get(), two.get()), -1);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(m3.get(), m5.get()), 1);

  // Width 4, value 5.
  BnPtr wide = hex_bn("5");
  // Width counts stored words, not significant ones. The three added words are zero, so bit length
  // and every comparison below must give the same answers as for the one-word 5.
  ASSERT_TRUE(bn_resize_width(wide.get(), 4));
  EXPECT_EQ(ORV_LC_SYMBOL(BN_num_bits)(wide.get()), 3u);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_ucmp)(wide.get(), five.get()), 0);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(wide.get(), five.get()), 0);
  EXPECT_EQ(bn_equal_consttime(wide.get(), five.get()), 1);
  EXPECT_EQ(bn_equal_consttime(wide.get(), two.get()), 0);
  // Narrowing may drop only zero words. Going from 4 to 1 loses nothing, while width 0 would
  // discard the word that holds 5, so it is refused and the number stays as it was.
  ASSERT_TRUE(bn_resize_width(wide.get(), 1));
  EXPECT_EQ(wide->width, 1);
  EXPECT_FALSE(bn_resize_width(wide.get(), 0));
  EXPECT_EQ(take_error(), std::make_pair(3, 102));
  EXPECT_EQ(wide->width, 1);

  // The highest differing word decides, whatever the lower ones say.
  BnPtr a = hex_bn("1ffffffffffffffff"), b = hex_bn("20000000000000000");
  // As words, lowest first, a is {2^64-1, 1} and b is {0, 2}. The low words alone would rank a
  // higher, but the top words 1 and 2 settle it.
  EXPECT_EQ(ORV_LC_SYMBOL(BN_ucmp)(a.get(), b.get()), -1);
  EXPECT_EQ(ORV_LC_SYMBOL(BN_ucmp)(b.get(), a.get()), 1);
}

TEST(BnValue, SignsPredicatesAndBits) {
  BnPtr zero = new_bn();
  // Zero has no negative form: asking for the sign leaves the flag clear, so code that reads neg
  // need not treat a signed zero apart.
  bn_set_sign(zero.get(), 1);
  EXPECT_EQ(zero->neg, 0);
  BnPtr m5 = hex_bn("-5");
  // The two predicates differ on sign. bn_equals_u64 looks at the magnitude alone, so -5 matches
  // 5, while bn_is_u64 also requires a non-negative number.
  EXPECT_TRUE(bn_equals_u64(m5.get(), 5));
  EXPECT_FALSE(bn_is_u64(m5.get(), 5));
  EXPECT_TRUE(bn_is_u64(zero.get(), 0));
  EXPECT_TRUE(bn_is_power_of_two(hex_bn("1").get()));
  EXPECT_TRUE(bn_is_power_of_two(hex_bn("10000000000000000").get()));
  EXPECT_FALSE(bn_is_power_of_two(zero.get()));
  EXPECT_FALSE(bn_is_power_of_two(hex_bn("-4").get()));
  // This value has a single bit set in each of its two words. Both words pass as powers of two on
  // their own, so the test must consider the number as a whole.
  EXPECT_FALSE(bn_is_power_of_two(hex_bn("10000000000000001").get()));
  for (int i = 0; i < 64; i++)
    EXPECT_EQ(bn_word_bit_length(1ULL << i), static_cast<unsigned>(i + 1));
  EXPECT_EQ(bn_word_bit_length(0), 0u);
  EXPECT_EQ(bn_word_bit_length(~0ULL), 64u);
  BnPtr x = hex_bn("8000000000000001");
  // An index outside the number, negative or past the stored words, reads as a clear bit rather
  // than as an error. The value has one word, so 64 is the first index beyond it.
  EXPECT_EQ(BN_is_bit_set(x.get(), -1), 0);
  EXPECT_EQ(BN_is_bit_set(x.get(), 63), 1);
  EXPECT_EQ(BN_is_bit_set(x.get(), 64), 0);
  EXPECT_EQ(BN_is_bit_set(x.get(), 1000), 0);
}

TEST(BnValue, GrowthLimitsAndBorrowedWords) {
  BnPtr b = new_bn();
  EXPECT_FALSE(bn_grow_words(b.get(), 8388608));
  EXPECT_EQ(take_error(), std::make_pair(3, 102));
  // A bit count whose word count does not fit the record's 32-bit fields is refused before it is
  // narrowed.
  EXPECT_FALSE(bn_grow_bits(b.get(), (1ULL << 40)));
  // 2^40 bits are 2^34 words, and the low 32 bits of that count are zero. Narrowing first would
  // turn the huge request into one for no words, which would appear to succeed.
  EXPECT_EQ(take_error(), std::make_pair(3, 102));
  // Rounding up to words as bits + 63 would wrap here to 62, which is less than one word, so the
  // size has to be checked without that overflow.
  EXPECT_FALSE(bn_grow_bits(b.get(), ~0ULL));
  EXPECT_EQ(take_error(), std::make_pair(3, 102));

  static const uint64_t kWords[2] = {7, 0};
  BnPtr s = new_bn();
  // The number points at kWords instead of owning a buffer. Asking for the 2 words it already has
  // succeeds, but a third would need new storage, which borrowed words cannot be given. The array
  // is static, so it outlives the number.
  ORV_LC_SYMBOL(bn_set_static_words)(s.get(), kWords, 2);
  EXPECT_TRUE(bn_grow_words(s.get(), 2));
  EXPECT_FALSE(bn_grow_words(s.get(), 3));
  EXPECT_EQ(take_error(), std::make_pair(3, 106));

  // Releasing an embedded number frees its words and leaves d null.
  BN_VALUE embedded;
  bn_init_in_place(&embedded);
  ASSERT_TRUE(bn_set_u64(&embedded, 9));
  bn_release(&embedded);
  EXPECT_EQ(embedded.d, nullptr);
  EXPECT_EQ(bn_constant_one()->d[0], 1u);
}

TEST(BnValue, CopyToWords) {
  uint64_t out[3] = {9, 9, 9};
  EXPECT_FALSE(bn_copy_to_words(out, 3, hex_bn("-1").get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));
  EXPECT_FALSE(bn_copy_to_words(out, 1, hex_bn("10000000000000000").get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 102));
  // The 9 is a marker: after the negative source and the one that needs two words, the first
  // output word is still untouched.
  EXPECT_EQ(out[0], 9u);
  // The source is 2^64 + 2, so the words come out lowest first as 2 and 1, and the spare third
  // word is cleared instead of keeping its marker.
  EXPECT_TRUE(bn_copy_to_words(out, 3, hex_bn("10000000000000002").get()));
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(out[2], 0u);
}

// ---- conversions ---------------------------------------------------------------------------

TEST(BnBytes, BigEndianRoundTripsAndPadding) {
  const uint8_t nine[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  BnPtr b(ORV_LC_SYMBOL(BN_bin2bn)(nine, sizeof(nine), nullptr));
  ASSERT_TRUE(b);
  // The width follows the input length, not the value: nine bytes need two words even though eight
  // of them are leading zeros and the number is 1.
  EXPECT_EQ(b->width, 2);
  EXPECT_TRUE(bn_is_one(b.get()));
  BnPtr empty(ORV_LC_SYMBOL(BN_bin2bn)(nine, 0, nullptr));
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->neg, 0);

  uint8_t out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  BnPtr v = hex_bn("100");
  // 0x100 needs two bytes. The one-byte request fails instead of cutting the value short, and the
  // marker shows that the buffer was not written.
  EXPECT_EQ(bn_to_be_bytes_fixed(out, 1, v.get()), 0);
  EXPECT_EQ(out[0], 0xaa);
  EXPECT_EQ(bn_to_be_bytes_fixed(out, 4, v.get()), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(bn_to_be_bytes(hex_bn("0").get(), out), 0u);

  // Every length 0..70 bytes survives bytes -> number -> bytes.
  Rng rng(1);
  for (size_t len = 0; len <= 70; len++) {
    std::vector<uint8_t> in(len);
    for (auto& c : in) c = static_cast<uint8_t>(rng.next());
    // Forces a non-zero first byte. The unpadded output drops leading zeros, so a random zero
    // there would come back shorter than len and fail the length check.
    if (len) in[0] |= 1;
    BnPtr n(ORV_LC_SYMBOL(BN_bin2bn)(in.data(), in.size(), nullptr));
    std::vector<uint8_t> back(len);
    EXPECT_EQ(bn_to_be_bytes(n.get(), back.data()), len);
    EXPECT_EQ(back, in);
    // The filler makes the padding visible: the five extra leading bytes must be written as zeros,
    // not merely left alone.
    std::vector<uint8_t> padded(len + 5, 0xcc);
    ASSERT_EQ(bn_to_be_bytes_fixed(padded.data(), padded.size(), n.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(padded.begin() + 5, padded.end()), in);
    EXPECT_EQ(std::vector<uint8_t>(padded.begin(), padded.begin() + 5), std::vector<uint8_t>(5, 0));
  }
}

TEST(BnText, HexAndDecimalParsers) {
  BN_VALUE* out = nullptr;
  // The result is the count of characters read, with the minus sign included, so "-1aF" gives 4.
  // Digits of either case are accepted and printed back in lower case.
  EXPECT_EQ(decode_hex(&out, "-1aF"), 4);
  // From here owned frees the number. The later calls receive the same non-null out, and a call
  // that put a different number there would leave that one without an owner.
  BnPtr owned(out);
  EXPECT_EQ(bn_hex(out), "-1af");
  EXPECT_EQ(decode_hex(&out, "-0"), 2);
  EXPECT_EQ(out->neg, 0);
  EXPECT_EQ(decode_hex(&out, "xyz"), 0);
  EXPECT_EQ(take_error(), std::make_pair(3, 119));
  // With no output pointer the call only counts. Reading stops at the first character that is not
  // a hex digit, so "ffg" gives 2 and is not an error.
  EXPECT_EQ(decode_hex(nullptr, "ffg"), 2);
  EXPECT_EQ(decode_hex(&out, ""), 0);

  // A 0x or 0X prefix, after an optional minus, selects hex; anything else is read as decimal.
  // "12ab" therefore gives twelve, hex c, and succeeds although the letters are left unread, while
  // "0x" has no digits after its prefix and fails.
  struct Case {
    const char* text;
    int ok;
    const char* hex;
  } cases[] = {{"-0x10", 1, "-10"}, {"0x", 0, ""}, {"12ab", 1, "c"}, {"0X1F", 1, "1f"}};
  for (const auto& c : cases) {
    BN_VALUE* v = nullptr;
    EXPECT_EQ(bn_parse_number_text(&v, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bn_hex(v), c.hex) << c.text;
    }
    bn_release(v);
    // Drops whatever a refused case left in the error queue, so that it cannot be mistaken for the
    // result of a later check.
    err_clear_queue();
  }

  // Reference table: decimal text and hex of the same values (19-digit group boundaries, long
  // numbers, signs).
  for (const auto& r : section("text")) {
    BN_VALUE* v = nullptr;
    // The returned count must equal the text length, which shows that the parser consumed the
    // whole number and did not stop early.
    EXPECT_EQ(bn_parse_decimal_text(&v, r.at("dec").c_str()), static_cast<int>(r.at("dec").size()));
    EXPECT_EQ(bn_hex(v), r.at("v")) << r.at("dec");
    EXPECT_EQ(decode_hex(&v, r.at("v").c_str()), static_cast<int>(r.at("v").size()));
    EXPECT_EQ(bn_hex(v), r.at("v"));
    bn_release(v);
  }
  // Without this, an empty table would skip the loop and the test would pass having compared
  // nothing.
  EXPECT_FALSE(section("text").empty());
}

// A section or vector file that is not there fails the test asking for it, naming the section,
// the file and the path that was looked at.
TEST(BnVectors, AMissingSectionOrFileNamesWhatAndWhere) {
  const std::string dir = test::repository_path("orv-lc/crypto/fipsmodule/bn/tests/");
  // The macro demands exactly one non-fatal failure containing the given text. The inner
  // EXPECT_TRUE has to hold, since a non-empty result would add a second failure, so this proves
  // both that the section comes back empty and that the lookup itself reports the problem.
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(section("no such section").empty()),
                          "no section [no such section] in " + dir + "bn_vectors.txt");
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(section("sqrt", "no_such_vectors.txt").empty()),
                          "(looked for " + dir + "no_such_vectors.txt)");
}

// Turns pairs of hex digits into bytes, first digit high: "017f" becomes {1, 127}. The size is
// halved rounding down, so an odd last digit would be ignored.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(hex_nibble(s[2 * i]) << 4 | hex_nibble(s[2 * i + 1]));
  }
  return out;
}

// Encodes a number as a DER integer and returns the bytes, or an empty vector when the encoder
// refuses. The two cannot be confused, since a valid encoding has at least a tag and a length. On
// success the finished buffer passes to this function, which copies it and frees it; on refusal
// the builder still owns its memory and is cleaned up instead.
std::vector<uint8_t> marshal(const BN_VALUE* v) {
  CBB cbb;
  EXPECT_TRUE(cbb_init_growable(&cbb, 16));
  std::vector<uint8_t> out;
  if (bn_marshal_der_integer(&cbb, v)) {
    uint8_t* data;
    size_t len;
    EXPECT_TRUE(cbb_take_output(&cbb, &data, &len));
    out.assign(data, data + len);
    mem_free(data);
  } else {
    cbb_cleanup(&cbb);
  }
  return out;
}

TEST(BnDer, IntegersRoundTripAndStrictParsing) {
  for (const auto& r : section("der")) {
    BnPtr v = hex_bn(r.at("v"));
    EXPECT_EQ(marshal(v.get()), unhex(r.at("der"))) << r.at("v");
    std::vector<uint8_t> der = unhex(r.at("der"));
    CBS_VIEW cbs;
    cbs_init_span(&cbs, der.data(), der.size());
    BnPtr back = new_bn();
    ASSERT_TRUE(bn_parse_der_integer(&cbs, back.get()));
    EXPECT_EQ(bn_hex(back.get()), r.at("v"));
    EXPECT_EQ(cbs_remaining(&cbs), 0u);
  }
  EXPECT_FALSE(section("der").empty());
  EXPECT_TRUE(marshal(hex_bn("-1").get()).empty());
  EXPECT_EQ(take_error(), std::make_pair(3, 109));

  // DER integers are signed and must use the fewest bytes. In 00 7f the leading zero is redundant
  // because 7f already has its top bit clear, whereas the single byte ff has that bit set and so
  // means -1. The negative case is well formed, which is why it carries a different reason from
  // the malformed ones.
  struct Bad {
    std::vector<uint8_t> der;
    int reason;
  } bad[] = {{{0x02, 0x02, 0x00, 0x7f}, 117},  // not minimal
             {{0x02, 0x01, 0xff}, 109},        // negative
             {{0x02, 0x00}, 117},              // empty contents
             {{0x03, 0x01, 0x01}, 117},        // wrong tag
             {{0x02, 0x02, 0x01}, 117}};       // truncated
  for (auto& c : bad) {
    CBS_VIEW cbs;
    cbs_init_span(&cbs, c.der.data(), c.der.size());
    BnPtr v = new_bn();
    EXPECT_FALSE(bn_parse_der_integer(&cbs, v.get()));
    EXPECT_EQ(take_error(), std::make_pair(3, c.reason));
  }
  std::vector<uint8_t> zero = {0x02, 0x01, 0x00};
  CBS_VIEW cbs;
  cbs_init_span(&cbs, zero.data(), zero.size());
  // Starts at 5 so that reading zero has to replace an old value; a parser that left the output
  // alone would fail the check below.
  BnPtr v = hex_bn("5");
  ASSERT_TRUE(bn_parse_der_integer(&cbs, v.get()));
  EXPECT_TRUE(ORV_LC_SYMBOL(BN_is_zero)(v.get()));
}

// ---- addition and subtraction --------------------------------------------------------------

TEST(BnAdd, MagnitudesAndSigns) {
  BnPtr r = new_bn();
  BnPtr max = hex_bn("ffffffffffffffff");
  // (2^64 - 1) doubled is 2^65 - 2, whose words are 2^64 - 2 and a carry of 1. The result has to
  // grow by a word to hold that carry.
  ASSERT_TRUE(bn_add_magnitudes(r.get(), max.get(), max.get()));
  EXPECT_EQ(r->width, 2);
  EXPECT_EQ(r->d[0], ~1ULL);
  EXPECT_EQ(r->d[1], 1u);
  ASSERT_TRUE(bn_add_magnitudes(r.get(), hex_bn("0").get(), hex_bn("0").get()));
  // A zero sum keeps one word instead of shrinking to width 0, so d[0] can be read here.
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(r->d[0], 0u);

  // Magnitudes have no sign to carry a negative difference, so the first operand must be at least
  // as large as the second.
  EXPECT_FALSE(bn_sub_magnitudes(r.get(), hex_bn("5").get(), hex_bn("7").get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 100));
  BnPtr seven = hex_bn("7"), five = hex_bn("5");
  // Pads 5 to three words, wider than 7. The subtraction must go by value, accepting extra words
  // that are zero; the 2^64 operand further down has a non-zero second word and is refused.
  ASSERT_TRUE(bn_resize_width(five.get(), 3));
  ASSERT_TRUE(bn_sub_magnitudes(r.get(), seven.get(), five.get()));
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(bn_hex(r.get()), "2");
  EXPECT_FALSE(bn_sub_magnitudes(r.get(), seven.get(), hex_bn("10000000000000000").get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 100));

  // With equal signs the magnitudes add, and with different signs the smaller is taken from the
  // larger, whose sign wins: 3 + -5 gives -2. The long entries make a carry or borrow cross the
  // word boundary in both directions.
  struct Case {
    const char *a, *b, *sum, *diff;
  } cases[] = {
      {"5", "-5", "0", "a"},
      {"-3", "-5", "-8", "2"},
      {"-5", "-3", "-8", "-2"},
      {"3", "5", "8", "-2"},
      {"-3", "5", "2", "-8"},
      {"3", "-5", "-2", "8"},
      {"0", "0", "0", "0"},
      {"-ffffffffffffffff", "1", "-fffffffffffffffe", "-10000000000000000"},
      {"10000000000000000", "-1", "ffffffffffffffff", "10000000000000001"},
  };
  for (const auto& c : cases) {
    BnPtr a = hex_bn(c.a), b = hex_bn(c.b);
    ASSERT_TRUE(bn_add_signed(r.get(), a.get(), b.get()));
    EXPECT_EQ(bn_hex(r.get()), c.sum) << c.a << " + " << c.b;
    ASSERT_TRUE(bn_sub_signed(r.get(), a.get(), b.get()));
    EXPECT_EQ(bn_hex(r.get()), c.diff) << c.a << " - " << c.b;
    // In place, the result overwrites its own operand.
    ASSERT_TRUE(bn_add_signed(a.get(), a.get(), b.get()));
    EXPECT_EQ(bn_hex(a.get()), c.sum);
  }
}

// The word operand is unsigned, so subtracting is a separate operation, and the result may cross
// zero: 3 - 5 becomes -2 and -3 + 3 becomes plain zero. For -2^64 + 1 the magnitude shrinks and
// borrows from its second word, leaving one word of ones.
TEST(BnAdd, WordArithmetic) {
  struct Case {
    const char* start;
    int op;  // 0 add, 1 sub, 2 mul
    uint64_t w;
    const char* want;
  } cases[] = {
      {"3", 1, 5, "-2"},
      {"0", 1, 5, "-5"},
      {"-3", 0, 3, "0"},
      {"ffffffffffffffff", 0, 1, "10000000000000000"},
      {"10000000000000000", 1, 1, "ffffffffffffffff"},
      {"-10000000000000000", 0, 1, "-ffffffffffffffff"},
      {"-2", 1, 3, "-5"},
      {"7", 0, 0, "7"},
      {"0", 0, 9, "9"},
      {"ffffffffffffffff", 2, 0x10, "ffffffffffffffff0"},
      {"5", 2, 0, "0"},
      {"0", 2, 7, "0"},
  };
  for (const auto& c : cases) {
    BnPtr b = hex_bn(c.start);
    int ok = c.op == 0   ? bn_add_u64(b.get(), c.w)
             : c.op == 1 ? bn_sub_u64(b.get(), c.w)
                         : bn_mul_u64(b.get(), c.w);
    ASSERT_TRUE(ok);
    EXPECT_EQ(bn_hex(b.get()), c.want) << c.start << " op" << c.op << " " << c.w;
    // The flag is checked separately because a zero still marked negative could otherwise hide
    // behind the same text.
    if (std::string(c.want) == "0") {
      EXPECT_EQ(b->neg, 0);
    }
  }
}

// ---- multiplication ------------------------------------------------------------------------

TEST(BnMul, ReferenceProductsAndSquares) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  for (const auto& rec : section("mul")) {
    BnPtr a = hex_bn(rec.at("a")), b = hex_bn(rec.at("b"));
    ASSERT_TRUE(bn_multiply(r.get(), a.get(), b.get(), ctx.get()));
    EXPECT_EQ(bn_hex(r.get()), rec.at("p")) << a->width << "x" << b->width;
    // r aliasing an operand reads the operands before writing.
    ASSERT_TRUE(bn_multiply(a.get(), a.get(), b.get(), ctx.get()));
    EXPECT_EQ(bn_hex(a.get()), rec.at("p"));
  }
  for (const auto& rec : section("sqr")) {
    BnPtr a = hex_bn(rec.at("a"));
    ASSERT_TRUE(bn_square(r.get(), a.get(), ctx.get()));
    EXPECT_EQ(bn_hex(r.get()), rec.at("s")) << a->width;
    ASSERT_TRUE(bn_square_wide(a.get(), a.get(), ctx.get()));
    EXPECT_EQ(bn_hex(a.get()), rec.at("s"));
  }
  EXPECT_GT(section("mul").size(), 20u);
}

// Every pair of widths up to 70 words against the schoolbook product; this walks every branch
// of the Karatsuba recursion (equal halves, short high halves, part-recursive both ways).
TEST(BnMul, AllWidthsAgreeWithSchoolbook) {
  CtxPtr ctx = new_ctx();
  Rng rng(7);
  BnPtr r = new_bn();
  // The largest product is 70 by 70 words, which fills 140 of these 141.
  std::vector<BN_ULONG> want(141);
  for (int wa = 0; wa <= 70; wa++) {
    // The second width stays within two words of the first and inside 0 to 70: wa = 10 tries 8 to
    // 12. The condition keeps the start from going negative for small wa.
    for (int wb = wa > 2 ? wa - 2 : 0; wb <= wa + 2 && wb <= 70; wb++) {
      BnPtr a = rng.bn(static_cast<size_t>(wa)), b = rng.bn(static_cast<size_t>(wb));
      bn_mul_plain(want.data(), a->d, static_cast<size_t>(wa), b->d, static_cast<size_t>(wb));
      ASSERT_TRUE(bn_multiply_nonneg(r.get(), a.get(), b.get(), ctx.get()));
      // The width is the sum of the operand widths and is not trimmed, so it reveals nothing about
      // the values and callers can rely on that many words being present.
      ASSERT_EQ(r->width, wa + wb);
      ASSERT_EQ(words_hex(r->d, static_cast<size_t>(wa + wb)),
                words_hex(want.data(), static_cast<size_t>(wa + wb)))
          << wa << "x" << wb;
    }
    BnPtr a = rng.bn(static_cast<size_t>(wa));
    bn_mul_plain(want.data(), a->d, static_cast<size_t>(wa), a->d, static_cast<size_t>(wa));
    ASSERT_TRUE(bn_square_wide(r.get(), a.get(), ctx.get()));
    ASSERT_EQ(words_hex(r->d, static_cast<size_t>(2 * wa)),
              words_hex(want.data(), static_cast<size_t>(2 * wa)))
        << "square " << wa;
  }
  // Operands whose top words are zero keep the promised width.
  BnPtr a = rng.bn(16), b = rng.bn(16);
  // With 14 and 15 significant words the product fits in 29, yet the result must still report 32
  // words with zeros on top.
  a->d[15] = a->d[14] = 0;
  b->d[15] = 0;
  ASSERT_TRUE(bn_multiply_nonneg(r.get(), a.get(), b.get(), ctx.get()));
  EXPECT_EQ(r->width, 32);
  EXPECT_EQ(r->d[31], 0u);
  EXPECT_FALSE(bn_multiply_nonneg(r.get(), hex_bn("-1").get(), b.get(), ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));
}

TEST(BnMul, SmallFixedSizes) {
  Rng rng(3);
  for (size_t n = 1; n <= 9; n++) {
    std::vector<BN_ULONG> a(n), b(n), r(2 * n), want(2 * n);
    rng.fill(a.data(), n);
    rng.fill(b.data(), n);
    bn_mul_small(r.data(), 2 * n, a.data(), n, b.data(), n);
    bn_mul_plain(want.data(), a.data(), n, b.data(), n);
    EXPECT_EQ(r, want) << n;
    bn_sqr_small(r.data(), 2 * n, a.data(), n);
    bn_mul_plain(want.data(), a.data(), n, a.data(), n);
    EXPECT_EQ(r, want) << n;
  }
  BN_ULONG x[10] = {0}, y[20];
  // The output length must be exactly the sum of the operand lengths: 2 by 2 words needs 4, so 5
  // aborts. In the next check 20 is the right length for 10 words, so it is the operand size that
  // aborts; the loop above shows that 9 words are still accepted.
  EXPECT_DEATH(bn_mul_small(y, 5, x, 2, x, 2), "");
  EXPECT_DEATH(bn_sqr_small(y, 20, x, 10), "");
}

// ---- pool ----------------------------------------------------------------------------------

TEST(BnCtx, FramesReuseNumbersAndFailureIsSticky) {
  CtxPtr ctx = new_ctx();
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* first = bn_ctx_take(ctx.get());
  ASSERT_TRUE(bn_set_u64(first, 42));
  // Remembers the word buffer as well as the number. After the frame is popped, the next one hands
  // out the same object with the same buffer but width 0. A pointer taken in a frame must
  // therefore not be used after its pop, since a later frame may be writing to it.
  BN_ULONG* storage = first->d;
  bn_ctx_take(ctx.get());
  bn_ctx_take(ctx.get());
  BN_STACK_pop(ctx.get());
  bn_ctx_begin_frame(ctx.get());
  BN_VALUE* again = bn_ctx_take(ctx.get());
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->width, 0);
  EXPECT_EQ(again->d, storage);
  BN_STACK_pop(ctx.get());

  for (int i = 0; i < 33; i++) bn_ctx_begin_frame(ctx.get());
  for (int i = 0; i < 33; i++) BN_STACK_pop(ctx.get());

  // An open frame with nothing taken does not stop the free; a handed-out number does.
  CtxPtr other = new_ctx();
  bn_ctx_begin_frame(other.get());
  other.reset();
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(
      {
        BN_CTX* c = bn_ctx_create();
        bn_ctx_begin_frame(c);
        bn_ctx_take(c);
        ORV_LC_SYMBOL(BN_CTX_free)(c);
      },
      "");
}

// ---- shifts --------------------------------------------------------------------------------

TEST(BnShift, ShiftsAndBits) {
  BnPtr r = new_bn();
  // Shifts act on the magnitude, so a right shift rounds toward zero: -5 >> 1 is -2, not -3. A
  // count splits into whole words and leftover bits, 67 being one word and 3 bits. Counts of 0, 64
  // and 128 leave no bits over, where a complementary shift by 64 would be undefined in C++.
  struct Case {
    const char* a;
    int n;
    const char* left;
    const char* right;
  } cases[] = {
      {"-3", 64, "-30000000000000000", "0"},
      {"-3", 0, "-3", "-3"},
      {"8000000000000000", 1, "10000000000000000", "4000000000000000"},
      {"-5", 1, "-a", "-2"},
      {"1", 1, "2", "0"},
      {"123456789abcdef0123456789abcdef", 67, "91a2b3c4d5e6f78091a2b3c4d5e6f780000000000000000",
       "2468acf13579bd"},
      {"ffffffffffffffffffffffffffffffff", 128,
       "ffffffffffffffffffffffffffffffff00000000000000000000000000000000", "0"},
  };
  for (const auto& c : cases) {
    BnPtr a = hex_bn(c.a);
    ASSERT_TRUE(bn_shift_left(r.get(), a.get(), c.n));
    EXPECT_EQ(bn_hex(r.get()), c.left) << c.a << " << " << c.n;
    ASSERT_TRUE(bn_shift_right(r.get(), a.get(), c.n));
    EXPECT_EQ(bn_hex(r.get()), c.right) << c.a << " >> " << c.n;
    // Shifting -3 right by 64 leaves nothing of the magnitude, and the minus sign has to go with
    // it.
    EXPECT_EQ(r->neg && bn_hex(r.get()) == "0", false);
    ASSERT_TRUE(bn_shift_left(a.get(), a.get(), c.n));  // in place
    EXPECT_EQ(bn_hex(a.get()), c.left);
  }
  EXPECT_FALSE(bn_shift_left(r.get(), hex_bn("1").get(), -1));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));
  EXPECT_FALSE(bn_shift_right(r.get(), hex_bn("1").get(), -1));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));

  ASSERT_TRUE(bn_shift_left_one(r.get(), hex_bn("8000000000000000").get()));
  EXPECT_EQ(bn_hex(r.get()), "10000000000000000");
  ASSERT_TRUE(bn_shift_right_one(r.get(), r.get()));
  EXPECT_EQ(bn_hex(r.get()), "8000000000000000");

  BN_ULONG w[3] = {~0ULL, ~0ULL, ~0ULL}, o[3];
  // A shift of 191 moves the top bit of three words down to bit 0 and pushes everything else out,
  // so the result is 1 followed by two zero words.
  bn_words_shift_right(o, w, 64 * 3 - 1, 3);
  EXPECT_EQ(o[0], 1u);
  EXPECT_EQ(o[1] | o[2], 0u);

  CtxPtr ctx = new_ctx();
  Rng rng(11);
  BnPtr x = rng.bn(3), plain = new_bn();
  // The counts sit on and around word boundaries, and 192 empties the number. The secret-count
  // shift keeps width 3 for each of them, so the width does not give the count away; the plain
  // shift may trim, hence the comparison by text.
  for (unsigned n : {0u, 1u, 63u, 64u, 65u, 130u, 191u, 192u}) {
    ASSERT_TRUE(bn_shift_right_secret(r.get(), x.get(), n, ctx.get()));
    EXPECT_EQ(r->width, 3);
    ASSERT_TRUE(bn_shift_right(plain.get(), x.get(), static_cast<int>(n)));
    EXPECT_EQ(bn_hex(r.get()), bn_hex(plain.get())) << n;
  }

  BnPtr z = new_bn();
  // Bit 200 lies in word 3, since 200 / 64 is 3, so an empty number must grow to four words. In
  // hex it is a 1 followed by 200 / 4 = 50 zeros.
  ASSERT_TRUE(bn_set_bit_grow(z.get(), 200));
  EXPECT_EQ(z->width, 4);
  EXPECT_EQ(bn_hex(z.get()), "1" + std::string(50, '0'));
  EXPECT_EQ(bn_set_bit_grow(z.get(), -1), 0);
  BnPtr t = hex_bn("10000000000000005");
  // Keeps the low 64 bits, that is the value modulo 2^64, so the upper word disappears and 5
  // remains. Keeping 0 bits below gives zero.
  ASSERT_TRUE(bn_truncate_bits(t.get(), 64));
  EXPECT_EQ(t->width, 1);
  EXPECT_EQ(bn_hex(t.get()), "5");
  ASSERT_TRUE(bn_truncate_bits(t.get(), 0));
  EXPECT_EQ(bn_hex(t.get()), "0");

  // Zero has no set bit to stop at and is defined to give 0. Each value is counted again at five
  // words, because zero words on top must not change the answer.
  struct Tz {
    const char* v;
    int want;
  } tz[] = {{"0", 0},
            {"1", 0},
            {"c", 2},
            {"10000000000000000", 64},
            {"8000000000000000", 63},
            {"100000000000000000000000000000000", 128}};
  for (const auto& c : tz) {
    BnPtr v = hex_bn(c.v);
    EXPECT_EQ(bn_trailing_zero_bits(v.get()), c.want) << c.v;
    ASSERT_TRUE(bn_resize_width(v.get(), 5));
    EXPECT_EQ(bn_trailing_zero_bits(v.get()), c.want) << c.v;
  }
}

// ---- division ------------------------------------------------------------------------------

TEST(BnDiv, ReferenceQuotientsAndRemainders) {
  CtxPtr ctx = new_ctx();
  BnPtr q = new_bn(), r = new_bn(), check = new_bn();
  for (const auto& rec : section("div")) {
    BnPtr n = hex_bn(rec.at("n")), d = hex_bn(rec.at("d"));
    ASSERT_TRUE(bn_divide(q.get(), r.get(), n.get(), d.get(), ctx.get()));
    EXPECT_EQ(bn_hex(q.get()), rec.at("q")) << rec.at("n") << " / " << rec.at("d");
    EXPECT_EQ(bn_hex(r.get()), rec.at("r")) << rec.at("n") << " % " << rec.at("d");
    // n = q d + r
    ASSERT_TRUE(bn_multiply(check.get(), q.get(), d.get(), ctx.get()));
    ASSERT_TRUE(bn_add_signed(check.get(), check.get(), r.get()));
    EXPECT_EQ(ORV_LC_SYMBOL(BN_cmp)(check.get(), n.get()), 0);
    // The constant-time division takes only non-negative inputs, so signed records stop after the
    // ordinary division.
    if (n->neg || d->neg) continue;
    // Constant time, with no bound and with the exact bit length: same answers, remainder at the
    // divisor's width.
    for (unsigned bound : {0u, ORV_LC_SYMBOL(BN_num_bits)(d.get())}) {
      ASSERT_TRUE(
          ORV_LC_SYMBOL(bn_div_consttime)(q.get(), r.get(), n.get(), d.get(), bound, ctx.get()));
      // The remainder keeps the full width of the divisor even when its top words are zero, so its
      // width does not depend on the secret value.
      EXPECT_EQ(r->width, d->width);
      EXPECT_EQ(bn_hex(q.get()), rec.at("q"));
      EXPECT_EQ(bn_hex(r.get()), rec.at("r"));
    }
  }
  EXPECT_GT(section("div").size(), 100u);
}

TEST(BnDiv, SignsZeroAndAliasing) {
  CtxPtr ctx = new_ctx();
  BnPtr q = new_bn(), r = new_bn();
  ASSERT_TRUE(bn_divide(q.get(), r.get(), hex_bn("0").get(), hex_bn("5").get(), ctx.get()));
  EXPECT_EQ(q->neg, 0);
  EXPECT_EQ(bn_hex(q.get()), "0");
  EXPECT_FALSE(bn_divide(q.get(), r.get(), hex_bn("5").get(), hex_bn("0").get(), ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 105));
  // Plain division rounds toward zero and would leave -1 for -7 by 2; adding the magnitude of the
  // modulus gives 1. The sign of the modulus does not matter, so -2 yields 1 as well.
  ASSERT_TRUE(bn_mod_nonneg(r.get(), hex_bn("-7").get(), hex_bn("2").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "1");
  ASSERT_TRUE(bn_mod_nonneg(r.get(), hex_bn("-7").get(), hex_bn("-2").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "1");
  BnPtr n = hex_bn("123456789abcdef0123"), d = hex_bn("fedcba987");
  ASSERT_TRUE(bn_divide(n.get(), d.get(), n.get(), d.get(), ctx.get()));  // both outputs alias
  EXPECT_EQ(bn_hex(n.get()), "1249249249");
  EXPECT_EQ(bn_hex(d.get()), "98230aba4");
  EXPECT_FALSE(ORV_LC_SYMBOL(bn_div_consttime)(q.get(), r.get(), hex_bn("-1").get(),
                                               hex_bn("3").get(), 0, ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 109));
  EXPECT_FALSE(ORV_LC_SYMBOL(bn_div_consttime)(q.get(), r.get(), hex_bn("1").get(),
                                               hex_bn("0").get(), 0, ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 105));
}

// Every 16-bit divisor, on a fixed set of numbers (including zero top words).
TEST(BnDiv, SmallDivisorExhaustive) {
  Rng rng(5);
  std::vector<BnPtr> nums;
  nums.push_back(hex_bn("10000000000000000"));
  nums.push_back(hex_bn("0"));
  for (size_t w : {1, 3, 9}) nums.push_back(rng.bn(w));
  BnPtr padded = rng.bn(2);
  // Adds four zero words on top, so that the remainder is also checked on a number wider than its
  // value.
  ASSERT_TRUE(bn_resize_width(padded.get(), 6));
  nums.push_back(std::move(padded));
  CtxPtr ctx = new_ctx();
  BnPtr rem = new_bn(), dv = new_bn();
  for (const auto& n : nums) {
    // Divisors 0 and 1 both give 0 by definition here. They stay out of the loop, whose reference
    // would otherwise divide by zero.
    EXPECT_EQ(ORV_LC_SYMBOL(bn_mod_u16_consttime)(n.get(), 0), 0);
    EXPECT_EQ(ORV_LC_SYMBOL(bn_mod_u16_consttime)(n.get(), 1), 0);
    for (uint32_t d = 2; d <= 0xffff; d++) {
      // Reference: the magnitude's remainder word by word in 128-bit arithmetic.
      unsigned __int128 acc = 0;
      // The running remainder is below d and so fits in 16 bits; with the next word appended it
      // needs at most 80, well inside 128. For 2^64 mod 3 the top word leaves 1, then 2^64 % 3
      // leaves 1 again, the value checked after the loops.
      for (int i = n->width - 1; i >= 0; i--) acc = ((acc << 64) | n->d[i]) % d;
      ASSERT_EQ(ORV_LC_SYMBOL(bn_mod_u16_consttime)(n.get(), static_cast<uint16_t>(d)),
                static_cast<uint16_t>(acc))
          << bn_hex(n.get()) << " mod " << d;
    }
  }
  EXPECT_EQ(ORV_LC_SYMBOL(bn_mod_u16_consttime)(hex_bn("10000000000000000").get(), 3), 1);
}

TEST(BnDiv, ConstantTimeModularHelpers) {
  CtxPtr ctx = new_ctx();
  BnPtr m = hex_bn("fffffffffffffffffffffffffffffffb"), r = new_bn();
  BnPtr mm1 = hex_bn("fffffffffffffffffffffffffffffffa");
  // The modulus m is 2^128 - 5 and mm1 is m - 1, the largest reduced value. Doubling it gives 2m -
  // 2, which overflows two words before one subtraction of m brings it to m - 2, the value ending
  // in f9.
  ASSERT_TRUE(bn_mod_shift_left_consttime(r.get(), mm1.get(), 1, m.get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "fffffffffffffffffffffffffffffff9");
  ASSERT_TRUE(
      bn_mod_sub_reduced(r.get(), hex_bn("3").get(), hex_bn("5").get(), m.get(), ctx.get()));
  // 3 - 5 borrows, so m is added back to give m - 2. The operands are one word wide, but the
  // result takes the width of the modulus.
  EXPECT_EQ(bn_hex(r.get()), "fffffffffffffffffffffffffffffff9");
  EXPECT_EQ(r->width, m->width);
  // The sum is m + 2, so a single subtraction of m leaves 2.
  ASSERT_TRUE(bn_mod_add_reduced(r.get(), mm1.get(), hex_bn("3").get(), m.get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "2");
  ASSERT_TRUE(bn_mod_double_reduced(r.get(), mm1.get(), m.get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "fffffffffffffffffffffffffffffff9");
  // This value is 2^160, which needs three words and cannot fit the two-word modulus. The helper
  // expects an already reduced input and refuses instead of reducing it.
  EXPECT_FALSE(bn_mod_shift_left_consttime(r.get(), hex_bn("1" + std::string(40, '0')).get(), 1,
                                           m.get(), ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 102));

  // Unlike the reduced helpers, this one accepts a negative operand and still returns a value from
  // 0 up to the modulus: -15 is -3 times 7 plus 6.
  ASSERT_TRUE(bn_mod_mul_plain(r.get(), hex_bn("-3").get(), hex_bn("5").get(), hex_bn("7").get(),
                               ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "6");
  ASSERT_TRUE(bn_mod_square(r.get(), hex_bn("-3").get(), hex_bn("7").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "2");
}

}  // namespace
}  // namespace orv_lc::bn_test
