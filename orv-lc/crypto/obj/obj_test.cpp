/*
 * Checks the object table from both directions: encoded OID bytes and names are turned into NIDs,
 * and records fetched by NID are looked up again by their own keys. Fixed tables pin known
 * answers, while the walk over the NID range catches records that a lookup cannot reach. The byte
 * cases go through hex() and nid_of_bytes(); the later tests build OBJECT_RECORD values by hand to
 * reach the shortcut and the ordering. A result of 0 means no match.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/bytestring.hpp"
#include "internal/obj.hpp"

namespace orv_lc {
namespace {

// Strips spaces, then converts digit pairs: "2b 65 70" becomes "2b6570" and yields three bytes. A
// single digit left over at the end is dropped, and an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

int nid_of_bytes(const std::vector<uint8_t>& bytes) {
  CBS_VIEW v;
  cbs_init_span(&v, bytes.data(), bytes.size());
  return obj_oid_bytes_to_nid(&v);
}

// The cases sit close together on purpose: a prefix, an extension or a changed last byte must give
// another object or 0, so a lookup that compared only the shorter length would fail.
TEST(ObjectTable, OidContentBytesToNid) {
  struct Case {
    std::string bytes;
    int nid;
  };
  const Case cases[] = {
      {"2a 86 48 86 f7 0d 01 01 01", 6},
      {"55 08 01 01", 19},
      {"2b 65 70", 949},
      {"2b 65 70 00", 0},  // one byte more is another object
      {"2b 65 6e", 948},
      {"2a 86 48 86 f7 0d 01 01", 186},  // the RSA OID's prefix is an object of its own
      {"2a 86 48 86 f7 0d 01 01 0a", 912},
      {"2a 86 48 86 f7 0d 01 01 08", 911},
      {"2a 86 48 ce 3d 02 01", 408},
      {"2a 86 48 ce 3d 03 01 07", 415},
      {"2b 81 04 00 22", 715},
      {"60 86 48 01 65 03 04 02 01", 672},
      {"60 86 48 01 65 03 04 02 0c", 980},
      {"60 86 48 01 65 03 04 04", 970},
      {"60 86 48 01 65 03 04 04 02", 989},
      {"60 86 48 01 65 03 04 03 11", 994},
      {"2b ce 0f 63 36", 991},  // 1.3.9999.99.54
      {"2b 0e 03 02 1a", 64},
      {"", 0},
      {"2a 86 48 86 f7 0d 01 01 63", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(nid_of_bytes(hex(c.bytes)), c.nid) << c.bytes;
}

// Short and long names are separate, case-sensitive key spaces: "SHA256" matches only as a short
// name and "sha256" only as a long one, though both give 672.
TEST(ObjectTable, NamesToNid) {
  struct Case {
    const char* name;
    int short_nid, long_nid;
  };
  const Case cases[] = {
      {"sha256", 0, 672},
      {"SHA256", 672, 0},
      {"rsaEncryption", 6, 6},
      {"RSA", 19, 0},
      {"rsa", 0, 19},
      {"prime256v1", 415, 415},
      {"RSASSA-PSS", 912, 0},
      {"rsassaPss", 0, 912},
      {"MD5-SHA1", 114, 0},
      {"hkdf", 0, 969},
      {"ED25519ph", 997, 997},
      {"MLDSA87", 996, 996},
      {"secp384r1", 715, 715},
      {"P-256", 0, 0},
      {"", 0, 0},
      {"SecP384r1MLKEM1024", 998, 998},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obj_short_name_to_nid(c.name), c.short_nid) << c.name;
    EXPECT_EQ(obj_long_name_to_nid(c.name), c.long_nid) << c.name;
  }
  EXPECT_EQ(obj_short_name_to_nid(nullptr), 0);
}

TEST(ObjectTable, EveryRecordIsFoundByItsOwnKeys) {
  int with_oid = 0, with_names = 0;
  for (int nid = 1; nid <= kObjMaxNid; ++nid) {
    const OBJECT_RECORD* r = obj_record_for_nid(nid);
    // Stops the test on a null record, because the following lines dereference it.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nid, nid);
    EXPECT_EQ(r->flags, 0);
    if (r->length != 0) {
      ++with_oid;
      // The probe keeps nid 0, so the answer has to come from its bytes. Two records sharing an
      // OID would fail here for one of them.
      OBJECT_RECORD probe{};
      probe.length = r->length;
      probe.data = r->data;
      EXPECT_EQ(obj_object_to_nid(&probe), nid);
    }
    if (r->short_name != nullptr) {
      ++with_names;
      EXPECT_EQ(obj_short_name_to_nid(r->short_name), nid) << r->short_name;
      EXPECT_EQ(obj_long_name_to_nid(r->long_name), nid) << r->long_name;
    }
  }
  EXPECT_GT(with_oid, 40);
  EXPECT_GT(with_names, with_oid);
  EXPECT_EQ(obj_record_for_nid(0), nullptr);
  EXPECT_EQ(obj_record_for_nid(999), nullptr);
  EXPECT_EQ(obj_record_for_nid(102)->short_name, nullptr);  // unassigned NIDs have empty records
}

TEST(ObjectTable, RecordWithNidIsAnsweredWithoutSearch) {
  const std::vector<uint8_t> ed25519 = hex("2b 65 70");
  OBJECT_RECORD r{};
  // The NID and the bytes disagree deliberately: 6 shows that a stored NID wins, and clearing it
  // makes the bytes decide, giving 949.
  r.nid = 6;
  r.length = 3;
  r.data = ed25519.data();
  EXPECT_EQ(obj_object_to_nid(&r), 6);
  r.nid = 0;
  EXPECT_EQ(obj_object_to_nid(&r), 949);
  EXPECT_EQ(obj_object_to_nid(nullptr), 0);
}

TEST(ObjectTable, CompareOrdersByLengthThenBytes) {
  // c starts with 01, below 2b, so plain byte order would put it first; its length of 4 must put
  // it last.
  const std::vector<uint8_t> a = hex("2b 65 70"), b = hex("2b 65 71"), c = hex("01 00 00 00");
  OBJECT_RECORD ra{nullptr, nullptr, 0, 3, a.data(), 0}, rb{nullptr, nullptr, 0, 3, b.data(), 0},
      rc{nullptr, nullptr, 0, 4, c.data(), 0}, empty1{}, empty2{};
  EXPECT_LT(obj_compare_oid(&ra, &rb), 0);
  EXPECT_GT(obj_compare_oid(&rb, &ra), 0);
  EXPECT_LT(obj_compare_oid(&rb, &rc), 0);  // shorter first whatever the bytes
  EXPECT_EQ(obj_compare_oid(&ra, &ra), 0);
  EXPECT_EQ(obj_compare_oid(&empty1, &empty2), 0);
}

}  // namespace
}  // namespace orv_lc
