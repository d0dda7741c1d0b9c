// The built-in object table. Rows are written with dotted OIDs; the DER content bytes and the three
// sorted indexes are computed at compile time, so the table is read-only data and lookups are
// binary searches that allocate nothing.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/obj.hpp"

namespace orv_lc {
namespace {

// One object as written by hand. A row without an OID, such as HMAC, can be found by name or NID
// but never by OID bytes.
struct Row {
  int nid;
  const char* short_name;
  const char* long_name;
  const char* oid;  // dotted, or nullptr
};

// NIDs are fixed numbers that the digest, key, curve and parameter-set tables store and compare.
// The table holds the objects the library's codecs and controls use; other NIDs have empty records.
constexpr Row kRows[] = {
    {4, "MD5", "md5", "1.2.840.113549.2.5"},
    {6, "rsaEncryption", "rsaEncryption", "1.2.840.113549.1.1.1"},
    {19, "RSA", "rsa", "2.5.8.1.1"},
    {28, "dhKeyAgreement", "dhKeyAgreement", "1.2.840.113549.1.3.1"},
    {64, "SHA1", "sha1", "1.3.14.3.2.26"},
    {65, "RSA-SHA1", "sha1WithRSAEncryption", "1.2.840.113549.1.1.5"},
    {114, "MD5-SHA1", "md5-sha1", nullptr},
    {116, "DSA", "dsaEncryption", "1.2.840.10040.4.1"},
    {117, "RIPEMD160", "ripemd160", "1.3.36.3.2.1"},
    {186, "pkcs1", "pkcs1", "1.2.840.113549.1.1"},
    {257, "MD4", "md4", "1.2.840.113549.2.4"},
    {408, "id-ecPublicKey", "id-ecPublicKey", "1.2.840.10045.2.1"},
    {415, "prime256v1", "prime256v1", "1.2.840.10045.3.1.7"},
    {416, "ecdsa-with-SHA1", "ecdsa-with-SHA1", "1.2.840.10045.4.1"},
    {668, "RSA-SHA256", "sha256WithRSAEncryption", "1.2.840.113549.1.1.11"},
    {669, "RSA-SHA384", "sha384WithRSAEncryption", "1.2.840.113549.1.1.12"},
    {670, "RSA-SHA512", "sha512WithRSAEncryption", "1.2.840.113549.1.1.13"},
    {671, "RSA-SHA224", "sha224WithRSAEncryption", "1.2.840.113549.1.1.14"},
    {672, "SHA256", "sha256", "2.16.840.1.101.3.4.2.1"},
    {673, "SHA384", "sha384", "2.16.840.1.101.3.4.2.2"},
    {674, "SHA512", "sha512", "2.16.840.1.101.3.4.2.3"},
    {675, "SHA224", "sha224", "2.16.840.1.101.3.4.2.4"},
    {713, "secp224r1", "secp224r1", "1.3.132.0.33"},
    {714, "secp256k1", "secp256k1", "1.3.132.0.10"},
    {715, "secp384r1", "secp384r1", "1.3.132.0.34"},
    {716, "secp521r1", "secp521r1", "1.3.132.0.35"},
    {793, "ecdsa-with-SHA224", "ecdsa-with-SHA224", "1.2.840.10045.4.3.1"},
    {794, "ecdsa-with-SHA256", "ecdsa-with-SHA256", "1.2.840.10045.4.3.2"},
    {795, "ecdsa-with-SHA384", "ecdsa-with-SHA384", "1.2.840.10045.4.3.3"},
    {796, "ecdsa-with-SHA512", "ecdsa-with-SHA512", "1.2.840.10045.4.3.4"},
    {855, "HMAC", "hmac", nullptr},
    {911, "MGF1", "mgf1", "1.2.840.113549.1.1.8"},
    {912, "RSASSA-PSS", "rsassaPss", "1.2.840.113549.1.1.10"},
    {948, "X25519", "X25519", "1.3.101.110"},
    {949, "ED25519", "ED25519", "1.3.101.112"},
    {962, "SHA512-256", "sha512-256", "2.16.840.1.101.3.4.2.6"},
    {965, "SHA3-224", "sha3-224", "2.16.840.1.101.3.4.2.7"},
    {966, "SHA3-256", "sha3-256", "2.16.840.1.101.3.4.2.8"},
    {967, "SHA3-384", "sha3-384", "2.16.840.1.101.3.4.2.9"},
    {968, "SHA3-512", "sha3-512", "2.16.840.1.101.3.4.2.10"},
    {969, "HKDF", "hkdf", nullptr},
    {970, "KEM", "kem", "2.16.840.1.101.3.4.4"},
    {978, "SHA512-224", "sha512-224", "2.16.840.1.101.3.4.2.5"},
    {979, "SHAKE128", "shake128", "2.16.840.1.101.3.4.2.11"},
    {980, "SHAKE256", "shake256", "2.16.840.1.101.3.4.2.12"},
    {988, "MLKEM512", "MLKEM512", "2.16.840.1.101.3.4.4.1"},
    {989, "MLKEM768", "MLKEM768", "2.16.840.1.101.3.4.4.2"},
    {990, "MLKEM1024", "MLKEM1024", "2.16.840.1.101.3.4.4.3"},
    {991, "X25519MLKEM768", "X25519MLKEM768", "1.3.9999.99.54"},
    {992, "SecP256r1MLKEM768", "SecP256r1MLKEM768", "1.3.9999.99.55"},
    {993, "PQDSA", "PQDSA", "2.16.840.1.101.3.4.3"},
    {994, "MLDSA44", "MLDSA44", "2.16.840.1.101.3.4.3.17"},
    {995, "MLDSA65", "MLDSA65", "2.16.840.1.101.3.4.3.18"},
    {996, "MLDSA87", "MLDSA87", "2.16.840.1.101.3.4.3.19"},
    {997, "ED25519ph", "ED25519ph", nullptr},
    {998, "SecP384r1MLKEM1024", "SecP384r1MLKEM1024", nullptr},
};

constexpr size_t kNumRows = sizeof(kRows) / sizeof(kRows[0]);
// append_arc does not check this bound itself. The encoding runs in constant evaluation, where a
// write past the array is an error, so a longer OID stops the build until this is raised.
constexpr size_t kMaxOidBytes = 16;

struct Oid {
  uint8_t bytes[kMaxOidBytes] = {};
  int length = 0;
};

// Appends one arc in base 128, most significant group first, with the high bit set on every byte
// but the last. 840 is 6 * 128 + 72, so it becomes 0x86 0x48.
constexpr void append_arc(Oid& oid, uint64_t arc) {
  // Ten groups of 7 bits are enough for a 64-bit arc.
  uint8_t groups[10] = {};
  int n = 0;
  // The body runs at least once, so an arc of 0 still produces its one zero byte.
  do {
    groups[n++] = static_cast<uint8_t>(arc & 0x7f);
    arc >>= 7;
  } while (arc != 0);
  while (n > 0) {
    --n;
    oid.bytes[oid.length++] = static_cast<uint8_t>(groups[n] | (n != 0 ? 0x80 : 0));
  }
}

// Encodes a dotted OID as DER content bytes: the first two arcs as 40 * a + b, then base 128.
constexpr Oid encode_oid(const char* dotted) {
  // The text must be digits and dots with at least two arcs; other characters are not rejected
  // here.
  Oid oid;
  uint64_t arcs[20] = {};
  int count = 0;
  uint64_t value = 0;
  for (const char* p = dotted;; ++p) {
    if (*p == '.' || *p == '\0') {
      // The end of the string closes an arc just as a dot does, so the last arc is stored before
      // the loop stops.
      arcs[count++] = value;
      value = 0;
      if (*p == '\0') break;
    } else {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  // For 1.2 this is 42, byte 0x2a; for 2.16 it is 96, byte 0x60.
  append_arc(oid, arcs[0] * 40 + arcs[1]);
  for (int i = 2; i < count; ++i) append_arc(oid, arcs[i]);
  return oid;
}

// The first three arrays are indexed directly by NID, so slot 0 stays unused and a NID without a
// row has an empty OID and null names. The by_ arrays hold NIDs packed at the front, and only the
// first num_ entries count: the rest are 0, which is not a valid NID.
struct Tables {
  Oid oids[kObjMaxNid + 1] = {};
  const char* short_names[kObjMaxNid + 1] = {};
  const char* long_names[kObjMaxNid + 1] = {};
  uint16_t by_oid[kNumRows] = {};
  uint16_t by_short_name[kNumRows] = {};
  uint16_t by_long_name[kNumRows] = {};
  size_t num_by_oid = 0, num_by_short_name = 0, num_by_long_name = 0;
};

// Orders by length first and by bytes second, so this is not plain lexical order. obj_compare_oid
// must keep the same order, since the binary search uses it on the index sorted with this
// function.
constexpr int compare_oids(const Oid& a, const Oid& b) {
  if (a.length != b.length) return a.length < b.length ? -1 : 1;
  for (int i = 0; i < a.length; ++i) {
    if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i] ? -1 : 1;
  }
  return 0;
}

// Fills the per-NID arrays and collects the NIDs in row order, then sorts each index by the key it
// is searched with. A row lacking a key is left out of that index, so the comparisons never meet a
// null name or an empty OID.
constexpr Tables build_tables() {
  Tables t;
  for (const Row& row : kRows) {
    t.short_names[row.nid] = row.short_name;
    t.long_names[row.nid] = row.long_name;
    if (row.oid != nullptr) {
      t.oids[row.nid] = encode_oid(row.oid);
      t.by_oid[t.num_by_oid++] = static_cast<uint16_t>(row.nid);
    }
    if (row.short_name != nullptr)
      t.by_short_name[t.num_by_short_name++] = static_cast<uint16_t>(row.nid);
    if (row.long_name != nullptr)
      t.by_long_name[t.num_by_long_name++] = static_cast<uint16_t>(row.nid);
  }
  // The comparator looks up keys through t, so the OIDs and names must all be stored before the
  // sorts begin.
  std::sort(t.by_oid, t.by_oid + t.num_by_oid,
            [&t](uint16_t a, uint16_t b) { return compare_oids(t.oids[a], t.oids[b]) < 0; });
  // strcmp order: bytes compared as unsigned, so upper case sorts before lower case.
  std::sort(t.by_short_name, t.by_short_name + t.num_by_short_name, [&t](uint16_t a, uint16_t b) {
    return std::string_view(t.short_names[a]) < std::string_view(t.short_names[b]);
  });
  std::sort(t.by_long_name, t.by_long_name + t.num_by_long_name, [&t](uint16_t a, uint16_t b) {
    return std::string_view(t.long_names[a]) < std::string_view(t.long_names[b]);
  });
  return t;
}

// Has to be a namespace-scope constant: the records below keep pointers into its OID bytes, and a
// constant may only hold the address of something with static storage.
constexpr Tables kTables = build_tables();

// Checks what the lookups rely on. A repeated NID would let the later row overwrite the earlier
// one, and a repeated OID or name would make the search's answer depend on where its probes land.
constexpr bool rows_are_sound() {
  int previous = 0;
  for (const Row& row : kRows) {
    if (row.nid <= previous || row.nid > kObjMaxNid) return false;  // ascending, in range, unique
    previous = row.nid;
  }
  // Equal OIDs end up next to each other after the sort, so comparing neighbours finds every
  // duplicate.
  for (size_t i = 1; i < kTables.num_by_oid; ++i) {
    if (compare_oids(kTables.oids[kTables.by_oid[i - 1]], kTables.oids[kTables.by_oid[i]]) == 0)
      return false;
  }
  // Sorted name indexes: equal neighbours would be duplicate names.
  auto names_unique = [](const uint16_t* index, size_t count, const char* const* names) {
    // Starting at 1 also makes an index of zero or one entries pass.
    for (size_t i = 1; i < count; ++i) {
      if (std::string_view(names[index[i - 1]]) == names[index[i]]) return false;
    }
    return true;
  };
  if (!names_unique(kTables.by_short_name, kTables.num_by_short_name, kTables.short_names))
    return false;
  if (!names_unique(kTables.by_long_name, kTables.num_by_long_name, kTables.long_names))
    return false;
  return true;
}
static_assert(rows_are_sound(), "object rows must have unique NIDs, OIDs and names");

// Makes one record for every NID from 1 to kObjMaxNid, stored at nid - 1. A NID without a row
// still gets its number, with null names, length 0 and null data.
constexpr std::array<OBJECT_RECORD, kObjMaxNid> build_records() {
  std::array<OBJECT_RECORD, kObjMaxNid> records{};
  for (int nid = 1; nid <= kObjMaxNid; ++nid) {
    OBJECT_RECORD& r = records[nid - 1];
    r.short_name = kTables.short_names[nid];
    r.long_name = kTables.long_names[nid];
    r.nid = nid;
    r.length = kTables.oids[nid].length;
    r.data = kTables.oids[nid].length != 0 ? kTables.oids[nid].bytes : nullptr;
    r.flags = 0;
  }
  return records;
}

constexpr std::array<OBJECT_RECORD, kObjMaxNid> kObjects = build_records();

const OBJECT_RECORD& record_from_index(uint16_t nid) {
  // The indexes are built from the rows above; anything else is corrupted data.
  ORV_LC_ASSERT(nid >= 1 && nid <= kObjMaxNid);
  return kObjects[nid - 1];
}

// Binary search over the half-open range [low, high). compare returns the sign of the key relative
// to the candidate, so a negative result moves to the lower half. With three entries and the key
// in the last, the probes are 1 and then 2. An absent key or an empty index gives 0, which no
// record uses as its NID.
template <typename Compare>
int search(const uint16_t* index, size_t count, Compare compare) {
  size_t low = 0, high = count;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    const OBJECT_RECORD& candidate = record_from_index(index[middle]);
    const int c = compare(candidate);
    if (c < 0) {
      high = middle;
    } else if (c > 0) {
      // The candidate has been ruled out, so it is skipped; keeping low at middle would loop
      // forever once one entry is left.
      low = middle + 1;
    } else {
      return candidate.nid;
    }
  }
  return 0;
}

// The flag must match the index passed in: each name index lists only NIDs that have that kind of
// name, so strcmp never gets null from a record. The match is case-sensitive: the short name
// "SHA256" gives 672, while "sha256" is found only as a long name.
int name_to_nid(const char* name, const uint16_t* index, size_t count, bool use_short) {
  if (name == nullptr) return 0;
  return search(index, count, [&](const OBJECT_RECORD& r) {
    return std::strcmp(name, use_short ? r.short_name : r.long_name);
  });
}

}  // namespace

// Null means out of range only. A NID in range but without a row returns a record with null names
// and no OID, so callers must check the fields they use. The record is static data and is never
// freed.
const OBJECT_RECORD* obj_record_for_nid(int nid) {
  if (nid < 1 || nid > kObjMaxNid) return nullptr;
  return &kObjects[nid - 1];
}

// Only the sign of the result has meaning, as memcmp may return any magnitude. Neither argument
// may be null.
int obj_compare_oid(const OBJECT_RECORD* a, const OBJECT_RECORD* b) {
  if (a->length != b->length) return a->length < b->length ? -1 : 1;
  // Records without an OID have null data, so two empty ones are called equal before memcmp sees
  // the pointers.
  if (a->length == 0) return 0;
  return std::memcmp(a->data, b->data, static_cast<size_t>(a->length));
}

// A NID already set on the object is returned as it is, without looking at its OID bytes. Only an
// object with NID 0 is searched for, and 0 comes back when the table has no such OID.
int obj_object_to_nid(const OBJECT_RECORD* object) {
  if (object == nullptr) return 0;
  if (object->nid != 0) return object->nid;
  return search(kTables.by_oid, kTables.num_by_oid,
                [object](const OBJECT_RECORD& r) { return obj_compare_oid(object, &r); });
}

int obj_oid_bytes_to_nid(const CBS_VIEW* oid) {
  // The record's length is an int: longer input cannot be an object of the table anyway.
  if (cbs_remaining(oid) > static_cast<size_t>(INT_MAX)) return 0;
  // Zero-initialised so that its NID is 0, which is what makes obj_object_to_nid search by the
  // bytes.
  OBJECT_RECORD probe{};
  probe.length = static_cast<int>(cbs_remaining(oid));
  probe.data = cbs_cursor(oid);
  return obj_object_to_nid(&probe);
}

// Returns 0 for null or an unknown name; "RSA-SHA256" gives 668.
int obj_short_name_to_nid(const char* name) {
  return name_to_nid(name, kTables.by_short_name, kTables.num_by_short_name, true);
}

// Searches the long names only, so object 668 is found here as "sha256WithRSAEncryption" and not
// as "RSA-SHA256".
int obj_long_name_to_nid(const char* name) {
  return name_to_nid(name, kTables.by_long_name, kTables.num_by_long_name, false);
}

}  // namespace orv_lc
