/*
 * Checks the DER builder (CBB) and reader (CBS_VIEW) against hand-written hex and against each
 * other. Table tests cover length, tag, integer and boolean encodings at their boundaries, usually
 * building an element, comparing the bytes and reading them back. Other tests pin down the
 * builder's state rules: errors that stick, children completed by writes to their parent, and who
 * may take the output. A random-tree test compares the builder with a small independent encoder
 * and then parses the result. The reader tests also fix how far a view moves after success and
 * after failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace orv_lc {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns spaced hex text into bytes by dropping the spaces and reading digits in pairs, so "04 81"
// gives two bytes. An unpaired last digit is ignored, and std::stoi throws if a pair does not
// start with a hex digit.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Takes a growable builder's output as a vector (and frees it).
Bytes finish(CBB* cbb) {
  // Null and zero make a failed take yield an empty vector, since EXPECT_EQ records the failure
  // but lets the function go on.
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(cbb_take_output(cbb, &out, &len), 1);
  Bytes bytes(out, out + len);
  mem_free(out);
  return bytes;
}

// The view is set up over b's own storage, so callers keep the vector in a named local that
// outlives it.
CBS_VIEW view(const Bytes& b) {
  CBS_VIEW v;
  cbs_init_span(&v, b.data(), b.size());
  return v;
}

// The length octets change form at 128 and grow by one byte at 256, 65536 and 0x1000000, so the
// cases sit on both sides of these steps. The contents have to end up directly after a header
// whose size is known only once they have been written.
TEST(ByteBuilder, LengthFormBoundaries) {
  struct Case {
    size_t contents;
    std::string header;  // identifier and length octets of an OCTET STRING
  };
  const Case cases[] = {
      {0, "04 00"},
      {1, "04 01"},
      {127, "04 7f"},
      {128, "04 81 80"},
      {255, "04 81 ff"},
      {256, "04 82 01 00"},
      {65535, "04 82 ff ff"},
      {65536, "04 83 01 00 00"},
      {0xffffff, "04 83 ff ff ff"},
      {0x1000000, "04 84 01 00 00 00"},
  };
  for (const Case& c : cases) {
    Bytes contents(c.contents);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so contents shifted
    // by a few positions would not compare equal.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + 1);
    CBB cbb, child;
    ASSERT_EQ(cbb_init_growable(&cbb, 0), 1);
    ASSERT_EQ(cbb_open_asn1_element(&cbb, &child, ORV_LC_ASN1_OCTETSTRING), 1);
    ASSERT_EQ(cbb_append_bytes(&child, contents.data(), contents.size()), 1);
    // The child is still open here. Taking the parent's output completes it and settles its length
    // octets.
    const Bytes out = finish(&cbb);
    const Bytes header = hex(c.header);
    ASSERT_EQ(out.size(), header.size() + contents.size()) << c.contents;
    EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin())) << c.contents;
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), out.begin() + header.size()))
        << c.contents;

    CBS_VIEW in = view(out), element;
    uint32_t tag;
    size_t header_len;
    ASSERT_EQ(cbs_read_der_element(&in, &element, &tag, &header_len), 1) << c.contents;
    EXPECT_EQ(tag, ORV_LC_ASN1_OCTETSTRING);
    EXPECT_EQ(header_len, header.size());
    EXPECT_EQ(cbs_remaining(&in), 0u);
  }
}

// DER integers are signed and minimal, so a value with its top bit set needs a leading zero: 0x80
// becomes 00 80, and a full 64-bit value takes nine content bytes.
TEST(ByteBuilder, IntegerAndBooleanWriters) {
  struct Case {
    uint64_t value;
    std::string der;
  };
  const Case cases[] = {
      {0, "02 01 00"},
      {0x7f, "02 01 7f"},
      {0x80, "02 02 00 80"},
      {0x100, "02 02 01 00"},
      {0x8000000000000000u, "02 09 00 80 00 00 00 00 00 00 00"},
      {0xffffffffffffffffu, "02 09 00 ff ff ff ff ff ff ff ff"},
  };
  for (const Case& c : cases) {
    CBB cbb;
    cbb_init_growable(&cbb, 1);
    ASSERT_EQ(cbb_write_der_u64(&cbb, c.value), 1);
    const Bytes out = finish(&cbb);
    EXPECT_EQ(out, hex(c.der)) << c.value;
    CBS_VIEW in = view(out);
    // Starts at a value other than the first expected result, 0, so a reader that left the output
    // untouched would be noticed.
    uint64_t back = 1;
    ASSERT_EQ(cbs_read_asn1_u64(&in, &back), 1);
    EXPECT_EQ(back, c.value);
  }
  CBB cbb;
  cbb_init_growable(&cbb, 0);
  ASSERT_EQ(cbb_append_asn1_bool(&cbb, 5), 1);
  ASSERT_EQ(cbb_append_asn1_bool(&cbb, 0), 1);
  // A context-specific tag replaces the INTEGER tag but leaves the contents alone: class bits 0x80
  // with number 2 give identifier 82.
  ASSERT_EQ(cbb_write_asn1_u64(&cbb, 3, ORV_LC_ASN1_CONTEXT_SPECIFIC | 2), 1);
  EXPECT_EQ(finish(&cbb), hex("01 01 ff 01 01 00 82 01 03"));
}

// Tag numbers up to 30 fit in the identifier byte. From 31 on, the low five bits are all ones and
// the number follows in base-128 groups, high bit set on all but the last: 128 becomes 1f 81 00.
// The largest case, 29 bits, needs five groups.
TEST(ByteBuilder, IdentifierOctets) {
  struct Case {
    uint32_t tag;
    std::string identifier;
  };
  const Case cases[] = {
      {ORV_LC_ASN1_SEQUENCE, "30"},
      {0xa0000000, "a0"},
      {0x80000001, "81"},
      {30, "1e"},
      {31, "1f 1f"},
      {127, "1f 7f"},
      {128, "1f 81 00"},
      {0xa0000000 | 0x1fffffff, "bf 81 ff ff ff 7f"},
  };
  for (const Case& c : cases) {
    CBB cbb, child;
    cbb_init_growable(&cbb, 0);
    ASSERT_EQ(cbb_open_asn1_element(&cbb, &child, c.tag), 1);
    Bytes expected = hex(c.identifier);
    // The length octet of an empty element.
    expected.push_back(0);
    const Bytes out = finish(&cbb);
    EXPECT_EQ(out, expected) << std::hex << c.tag;
    CBS_VIEW in = view(out);
    EXPECT_EQ(cbs_next_tag_is(&in, c.tag), 1);
    EXPECT_EQ(cbs_get_asn1(&in, nullptr, c.tag), 1);
  }
}

TEST(ByteBuilder, FixedBufferFullIsSticky) {
  uint8_t buffer[4];
  CBB cbb;
  cbb_init_fixed_buffer(&cbb, buffer, sizeof(buffer));
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(cbb_append_bytes(&cbb, four, 4), 1);
  // Empties the queue so that the code read below can only come from the append that overflows.
  err_clear_queue();
  EXPECT_EQ(cbb_append_byte(&cbb, 5), 0);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 69));
  // Every later call fails, even one that needs no room.
  EXPECT_EQ(cbb_append_bytes(&cbb, four, 0), 0);
  EXPECT_EQ(cbb_flush(&cbb), 0);
  uint8_t* out;
  size_t len;
  EXPECT_EQ(cbb_take_output(&cbb, &out, &len), 0);
  // Cleanup comes before the builder is set up again on the same buffer, which also clears the
  // sticky error state.
  cbb_cleanup(&cbb);
  err_clear_queue();

  // A fixed buffer may hand its output back through either pointer alone.
  cbb_init_fixed_buffer(&cbb, buffer, sizeof(buffer));
  cbb_append_byte(&cbb, 9);
  // The bytes stay in the caller's array, so nothing is freed afterwards, unlike the growable
  // output in finish.
  EXPECT_EQ(cbb_take_output(&cbb, nullptr, &len), 1);
  EXPECT_EQ(len, 1u);
}

TEST(ByteBuilder, CompletedChildAndChildOutputRefused) {
  CBB cbb, child, grandchild;
  cbb_init_growable(&cbb, 0);
  ASSERT_EQ(cbb_open_asn1_element(&cbb, &child, ORV_LC_ASN1_SEQUENCE), 1);
  ASSERT_EQ(cbb_open_asn1_element(&child, &grandchild, ORV_LC_ASN1_INTEGER), 1);
  ASSERT_EQ(cbb_append_byte(&grandchild, 1), 1);
  // Writing to the child completes the grandchild; the grandchild is then dead.
  ASSERT_EQ(cbb_append_byte(&child, 0x05), 1);
  ASSERT_EQ(cbb_append_byte(&child, 0x00), 1);
  EXPECT_EQ(cbb_append_byte(&grandchild, 2), 0);
  // Allowed because the append to child has already closed the grandchild: three bytes of INTEGER
  // plus the two raw bytes make five.
  EXPECT_EQ(cbb_len(&child), 5u);
  EXPECT_EQ(Bytes(cbb_data(&child), cbb_data(&child) + 5), hex("02 01 01 05 00"));

  err_clear_queue();
  uint8_t* out;
  size_t len;
  // Only the outermost builder can give up the output. The refusal leaves the tree usable, as the
  // flush and the final finish below show.
  EXPECT_EQ(cbb_take_output(&child, &out, &len), 0);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 66));
  err_clear_queue();

  ASSERT_EQ(cbb_flush(&cbb), 1);
  EXPECT_EQ(cbb_append_byte(&child, 3), 0);  // completed by the parent's flush
  // A growable builder needs both outputs; refusing that pushes nothing.
  EXPECT_EQ(cbb_take_output(&cbb, &out, nullptr), 0);
  EXPECT_EQ(err_peek_newest_code(), 0u);
  EXPECT_EQ(finish(&cbb), hex("30 05 02 01 01 05 00"));
  cbb_cleanup(&cbb);  // harmless after take_output
}

TEST(ByteBuilderDeathTest, MisuseStopsTheProcess) {
  // The threadsafe style runs the test binary again for each death check, so the aborts happen in
  // another process and cbb here remains intact for the last cleanup.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CBB cbb, child;
  cbb_init_growable(&cbb, 0);
  cbb_open_asn1_element(&cbb, &child, ORV_LC_ASN1_SEQUENCE);
  // The length is refused while a child is open, because the child's contents and length octets
  // are not settled yet.
  EXPECT_DEATH(cbb_len(&cbb), "cbb->child == nullptr");
  EXPECT_DEATH(cbb_cleanup(&child), "is_child");
  cbb_cleanup(&cbb);
}

// A reference encoder and random trees: the builder's output must equal the reference and the
// reader must give back the same tree.
struct Node {
  // Class and constructed bits occupy the top three bits and the tag number the rest, so
  // 0xa0000000 is constructed, context-specific number 0.
  uint32_t tag;
  Bytes contents;  // leaves
  std::vector<Node> children;
  // Kept apart from children because a constructed node may have no children and must still be
  // handled as constructed.
  bool leaf = true;
};

void reference_encode(const Node& n, Bytes& out) {
  // The body is encoded first because the header needs its length.
  Bytes body;
  if (n.leaf) {
    body = n.contents;
  } else {
    for (const Node& c : n.children) reference_encode(c, body);
  }
  const uint32_t number = n.tag & ORV_LC_ASN1_TAG_NUMBER_MASK;
  // Moves the class and constructed bits to where they sit in the identifier byte: 0xa0000000
  // gives 0xa0.
  const uint8_t top = static_cast<uint8_t>((n.tag >> 24) & 0xe0);
  if (number < 31) {
    out.push_back(top | number);
  } else {
    out.push_back(top | 0x1f);
    Bytes groups;
    // Inserting at the front puts the most significant group first. For 200 the groups are 01 and
    // 48, and the next loop turns them into 81 48.
    for (uint32_t v = number; v != 0; v >>= 7) groups.insert(groups.begin(), v & 0x7f);
    for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
    out.insert(out.end(), groups.begin(), groups.end());
  }
  const size_t len = body.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    Bytes l;
    // Produces the shortest big-endian length: 300 gives 01 2c, written as 82 01 2c.
    for (size_t v = len; v != 0; v >>= 8) l.insert(l.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.insert(out.end(), body.begin(), body.end());
}

// The child lives on this frame, so the element is completed (flushed) before returning.
bool build(CBB* parent, const Node& n) {
  CBB child;
  if (!cbb_open_asn1_element(parent, &child, n.tag)) return false;
  if (n.leaf) {
    if (!cbb_append_bytes(&child, n.contents.data(), n.contents.size())) return false;
  } else {
    for (const Node& c : n.children) {
      if (!build(&child, c)) return false;
    }
  }
  // Flushing the parent closes the child while it still exists. Without this the parent would keep
  // referring to a CBB on a frame that has ended.
  return cbb_flush(parent) == 1;
}

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only the current
// call, so outer levels go on and may report further failures.
void check_parse(CBS_VIEW* in, const Node& n) {
  CBS_VIEW contents;
  ASSERT_TRUE(cbs_next_tag_is(in, n.tag));
  ASSERT_EQ(cbs_get_asn1(in, &contents, n.tag), 1);
  if (n.leaf) {
    EXPECT_EQ(cbs_equals_bytes(&contents, n.contents.data(), n.contents.size()), 1);
  } else {
    // The children are read one after another from the same contents view, each call moving it
    // past one element. Nothing may be left over at the end.
    for (const Node& c : n.children) check_parse(&contents, c);
    EXPECT_EQ(cbs_remaining(&contents), 0u);
  }
}

// Builds a node whose tag and contents the reader must accept. Number 0 is not generated, because
// universal tag 0 is rejected. Numbers are 1 to 30 for the one-byte form, or 31 and above for the
// long form, with an extra draw favouring 31 to 230.
Node random_node(std::mt19937& rng, int depth) {
  Node n;
  const uint32_t classes[] = {0, 0x40000000, 0x80000000, 0xc0000000};
  uint32_t number =
      (rng() % 4 == 0) ? 31 + rng() % (ORV_LC_ASN1_TAG_NUMBER_MASK - 30) : 1 + rng() % 30;
  if (rng() % 5 == 0) number = 31 + rng() % 200;
  // Depth 4 always gives a leaf, which bounds the recursion at five levels.
  n.leaf = depth >= 4 || rng() % 3 == 0;
  n.tag = classes[rng() % 4] | number | (n.leaf ? 0 : ORV_LC_ASN1_CONSTRUCTED);
  if (n.leaf) {
    // Half of the leaves take a size from this list, which crowds around the length-form steps at
    // 128 and 256 and includes one size needing three length bytes.
    const size_t sizes[] = {0, 1, 5, 126, 127, 128, 129, 255, 256, 300, 70000};
    const size_t len = rng() % 2 ? sizes[rng() % 11] : rng() % 400;
    n.contents.resize(len);
    for (auto& b : n.contents) b = static_cast<uint8_t>(rng());
  } else {
    const int count = rng() % 5;
    for (int i = 0; i < count; ++i) n.children.push_back(random_node(rng, depth + 1));
  }
  return n;
}

TEST(ByteBuilder, NestedElementsRoundTripOnRandomTrees) {
  // With a fixed seed the same trees come up on each run, so the iteration number in a failure
  // message is enough to find the tree again.
  std::mt19937 rng(20261216);
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<Node> top;
    const int count = 1 + rng() % 3;
    for (int i = 0; i < count; ++i) top.push_back(random_node(rng, 0));
    Bytes expected;
    for (const Node& n : top) reference_encode(n, expected);

    CBB cbb;
    // Small and zero starting capacities make the buffer grow while elements are still open.
    ASSERT_EQ(cbb_init_growable(&cbb, rng() % 16), 1);
    for (const Node& n : top) ASSERT_TRUE(build(&cbb, n));
    const Bytes out = finish(&cbb);
    ASSERT_EQ(out, expected) << "iteration " << iteration;

    CBS_VIEW in = view(out);
    for (const Node& n : top) check_parse(&in, n);
    EXPECT_EQ(cbs_remaining(&in), 0u);
  }
}

TEST(ByteReader, StrictDerElementHeaders) {
  // Rejected inputs leave out tag and header_len, which are then zero and not compared.
  struct Case {
    std::string input;
    bool ok;
    uint32_t tag;
    size_t header_len;
  };
  const Case cases[] = {
      {"04 00", true, 4, 2},
      {"04 81 80" + std::string(128 * 2, '0'), true, 4, 3},
      {"04 81 7f" + std::string(127 * 2, '0'), false},     // long form for a short length
      {"04 82 00 80" + std::string(128 * 2, '0'), false},  // leading zero length byte
      {"30 80 00 00", false},                              // indefinite
      {"04 85 00 00 00 00 01 00", false},                  // five length bytes
      {"04 05 01 02", false},                              // truncated contents
      {"04", false},                                       // no length
      {"", false},
      {"1f 1e 00", false},     // high form for a small number
      {"1f 80 01 00", false},  // leading zero group
      {"1f 1f 00", true, 31, 3},
      {"9f 81 00 00", true, 0x80000000 | 128, 4},
      {"1f 82 80 80 80 00 00", false},  // number above 2^29 - 1
      {"1f 81", false},                 // unfinished number
      {"00 00", false},                 // universal tag 0
      {"20 00", false},                 // constructed universal tag 0
      {"a0 00", true, 0xa0000000, 2},   // context-specific [0] is fine
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.input);
    CBS_VIEW in = view(input), element;
    uint32_t tag = 0;
    size_t header_len = 0;
    EXPECT_EQ(cbs_read_der_element(&in, &element, &tag, &header_len), c.ok ? 1 : 0)
        << c.input.substr(0, 20);
    if (c.ok) {
      EXPECT_EQ(tag, c.tag) << c.input.substr(0, 20);
      EXPECT_EQ(header_len, c.header_len) << c.input.substr(0, 20);
      // The element view covers header and contents together, and each accepted input is exactly
      // one element, so its size equals that of the whole input.
      EXPECT_EQ(cbs_remaining(&element), input.size());
    } else {
      EXPECT_EQ(cbs_remaining(&in), input.size()) << "a failed read must not advance";
    }
  }
}

// The same content bytes are judged by the type being read: 02 01 80 is refused as unsigned but
// gives -128 as signed. Minimality is checked in both directions: ff 80 is refused because 80
// alone means -128, while ff 7f is needed for -129, since 7f alone would be 127.
TEST(ByteReader, IntegersAndBooleans) {
  struct U64Case {
    std::string input;
    bool ok;
    uint64_t value;
  };
  const U64Case u64s[] = {
      {"02 01 00", true, 0},
      {"02 01 80", false},     // negative
      {"02 02 00 01", false},  // not minimal
      {"02 00", false},        // empty
      {"02 09 00 ff ff ff ff ff ff ff ff", true, 0xffffffffffffffffu},
      {"02 09 01 00 00 00 00 00 00 00 00", false},  // 2^64
      {"04 01 01", false},                          // wrong tag
  };
  for (const U64Case& c : u64s) {
    const Bytes input = hex(c.input);
    CBS_VIEW in = view(input);
    // No accepted case expects 7, so an output that was never written would show up. The signed
    // and boolean loops below use the same trick.
    uint64_t value = 7;
    EXPECT_EQ(cbs_read_asn1_u64(&in, &value), c.ok ? 1 : 0) << c.input;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
  }
  struct I64Case {
    std::string input;
    bool ok;
    int64_t value;
  };
  const I64Case i64s[] = {
      {"02 01 80", true, -128},
      {"02 01 ff", true, -1},
      {"02 02 00 80", true, 128},
      {"02 02 ff 80", false},  // not minimal
      {"02 02 ff 7f", true, -129},
      {"02 08 80 00 00 00 00 00 00 00", true, INT64_MIN},
      {"02 08 7f ff ff ff ff ff ff ff", true, INT64_MAX},
      {"02 09 00 80 00 00 00 00 00 00 00", false},  // more than 8 bytes
  };
  for (const I64Case& c : i64s) {
    const Bytes input = hex(c.input);
    CBS_VIEW in = view(input);
    int64_t value = 7;
    EXPECT_EQ(cbs_read_asn1_i64(&in, &value), c.ok ? 1 : 0) << c.input;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
  }
  struct BoolCase {
    std::string input;
    bool ok;
    int value;
  };
  // Only 00 and ff are accepted as contents, and ff is reported as 1 rather than 255.
  const BoolCase bools[] = {{"01 01 00", true, 0},  {"01 01 ff", true, 1}, {"01 01 01", false},
                            {"01 02 ff ff", false}, {"01 00", false},      {"02 01 ff", false}};
  for (const BoolCase& c : bools) {
    const Bytes input = hex(c.input);
    CBS_VIEW in = view(input);
    int value = 7;
    EXPECT_EQ(cbs_read_asn1_bool(&in, &value), c.ok ? 1 : 0) << c.input;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
    if (!c.ok) {
      // A refused boolean leaves the view where it was, even on a wrong tag, unlike cbs_get_asn1
      // in the next test.
      EXPECT_EQ(cbs_remaining(&in), input.size()) << c.input;
    }
  }
  int negative = 9;
  // Bare INTEGER contents without tag or length, as cbs_check_asn1_integer expects. It only
  // inspects them, so both bytes are still there afterwards.
  const Bytes neg = hex("ff 7f");
  CBS_VIEW v = view(neg);
  EXPECT_EQ(cbs_check_asn1_integer(&v, &negative), 1);
  EXPECT_EQ(negative, 1);
  EXPECT_EQ(cbs_is_nonneg_integer(&v), 0);
  EXPECT_EQ(cbs_remaining(&v), 2u);
}

TEST(ByteReader, OptionalElementsAndTagMismatch) {
  const Bytes input = hex("a0 03 02 01 05 02 01 07");
  CBS_VIEW in = view(input), contents;
  int present = -1;
  // Asks for number 1 while the next element has number 0. Absence counts as success: present
  // becomes 0 and the view does not move.
  ASSERT_EQ(cbs_read_optional_element(&in, &contents, &present, 0xa0000001), 1);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(cbs_remaining(&in), input.size());
  ASSERT_EQ(cbs_read_optional_element(&in, &contents, &present, 0xa0000000), 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(cbs_remaining(&contents), 3u);
  // A tag mismatch in cbs_get_asn1 consumes the element.
  EXPECT_EQ(cbs_get_asn1(&in, nullptr, ORV_LC_ASN1_OCTETSTRING), 0);
  EXPECT_EQ(cbs_remaining(&in), 0u);

  // Present but malformed: failure.
  const Bytes bad = hex("a0 05 02 01");
  CBS_VIEW b = view(bad);
  EXPECT_EQ(cbs_read_optional_element(&b, &contents, &present, 0xa0000000), 0);
  const Bytes zero = hex("00 00");
  CBS_VIEW z = view(zero);
  EXPECT_EQ(cbs_next_tag_is(&z, 0), 0);
}

TEST(ByteReader, SpansCopiesAndComparison) {
  const Bytes input = hex("01 02 03 04 05");
  CBS_VIEW in = view(input), prefix;
  uint8_t byte, two[2];
  // Asks for six of five bytes. The split that follows still starts at the first byte, so the
  // failure moved nothing.
  EXPECT_EQ(cbs_split_prefix(&in, &prefix, 6), 0);
  ASSERT_EQ(cbs_split_prefix(&in, &prefix, 2), 1);
  EXPECT_EQ(cbs_equals_bytes(&prefix, input.data(), 2), 1);
  EXPECT_EQ(cbs_equals_bytes(&prefix, input.data(), 1), 0);
  ASSERT_EQ(cbs_read_byte(&in, &byte), 1);
  EXPECT_EQ(byte, 3);
  // Two bytes remain, so a read of three must fail as a whole and not hand over a partial result.
  EXPECT_EQ(cbs_read_into(&in, two, 3), 0);
  EXPECT_EQ(cbs_remaining(&in), 2u);
  ASSERT_EQ(cbs_read_into(&in, two, 2), 1);
  EXPECT_EQ(cbs_advance(&in, 1), 0);

  uint8_t* copy = static_cast<uint8_t*>(mem_alloc(3));  // replaced (and freed) by the dup
  size_t copy_len = 3;
  ASSERT_EQ(cbs_dup_bytes(&prefix, &copy, &copy_len), 1);
  EXPECT_EQ(copy_len, 2u);
  EXPECT_EQ(copy[1], 2);
  // Copying the empty view releases the previous copy and leaves a null pointer, so no mem_free is
  // needed at the end.
  ASSERT_EQ(cbs_dup_bytes(&in, &copy, &copy_len), 1);  // empty view
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(copy_len, 0u);
}

}  // namespace
}  // namespace orv_lc
