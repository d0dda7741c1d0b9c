// SubjectPublicKeyInfo and PKCS #8 structure parsing and the choice of the algorithm's table.
#include <gtest/gtest.h>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "internal/bytestring.hpp"

namespace orv_lc {
namespace {

using evptest::Err;
using evptest::from_hex;
using evptest::take_errors;

// A DER element with a short-form length.
std::string der(const std::string& tag, const std::string& contents_hex) {
  // Two hex digits make one byte. Below 128 the length is one byte, so 5 gives "05"; from 128 it
  // takes the 81 prefix, so 200 gives "81c8". Contents must stay below 256 bytes, as larger sizes
  // need another length form.
  size_t n = contents_hex.size() / 2;
  char len[24];
  if (n < 128) {
    std::snprintf(len, sizeof(len), "%02zx", n);
  } else {
    std::snprintf(len, sizeof(len), "81%02zx", n);
  }
  return tag + len + contents_hex;
}
std::string seq(const std::string& c) { return der("30", c); }
std::string oid(const std::string& c) { return der("06", c); }

// The rows hold the contents of an AlgorithmIdentifier without its outer SEQUENCE, because
// evp_codec_for_algorithm expects the parser to have opened that already.
TEST(EvpAlgorithmRouting, TablesByOid) {
  struct Row {
    const char* name;
    std::string alg_contents;  // AlgorithmIdentifier contents
    int want;                  // type id of the table, 0 for none
    std::string params_left;   // what stays in the view
  };
  // The rows cover both ways to a table: a match on a table's own bytes, and the fallback through
  // the object table, where NID 989 falls within 988 to 990. The SHA-1 row has an OID known to the
  // object table that still must select nothing.
  const Row rows[] = {
      {"rsaEncryption", oid("2a864886f70d010101") + "0500", 6, "0500"},
      {"X.500 rsa 2.5.8.1.1 through the object table", oid("55080101"), 6, ""},
      {"ML-KEM-768 through NID 989", oid("608648016503040402"), 970, ""},
      {"the KEM arc by its bytes", oid("6086480165030404"), 970, ""},
      {"ML-DSA-65 through NID 995", oid("608648016503040312"), 993, ""},
      {"empty OID selects HMAC", oid(""), 855, ""},
      {"Ed25519", oid("2b6570"), 949, ""},
      {"X25519", oid("2b656e"), 948, ""},
      {"id-ecPublicKey with a curve", oid("2a8648ce3d0201") + oid("2a8648ce3d030107"), 408,
       oid("2a8648ce3d030107")},
      {"RSASSA-PSS", oid("2a864886f70d01010a"), 912, ""},
      {"dhKeyAgreement", oid("2a864886f70d010301"), 28, ""},
      {"dsaEncryption", oid("2a8648ce380401"), 116, ""},
      {"an unknown OID", oid("2a0304"), 0, ""},
      {"a known OID of no key type (SHA-1)", oid("2b0e03021a"), 0, ""},
      {"no OID element", "0500", 0, ""},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> bytes = from_hex(r.alg_contents);
    CBS_VIEW view, oid_view;
    cbs_init_span(&view, bytes.data(), bytes.size());
    const EVP_KEY_CODEC* codec = evp_codec_for_algorithm(&view, &oid_view);
    // A null table is read as 0, the value the rows use for no match.
    EXPECT_EQ(codec ? codec->id : 0, r.want) << r.name;
    // What stays in the view is compared only when a table was found, as only then does a decoder
    // go on to read it.
    if (codec != nullptr) {
      EXPECT_EQ(evptest::to_hex(cbs_cursor(&view), cbs_remaining(&view)), r.params_left) << r.name;
    }
  }
  // The rows without a table must leave the queue empty too, since a failed lookup reports nothing
  // by itself.
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

// Each structure either is refused (102), or is accepted and reaches a table that has no decoder
// yet (128); either way exactly one record.
TEST(EvpKeyParsers, StructureCases) {
  // A table without decoders: HMAC, selected by the empty OID.
  const std::string rsa = seq(oid("") + "0500");
  // A BIT STRING with no unused bits around a SEQUENCE of the integers 1 and 3. The inner part is
  // 3006020101020103, eight bytes, so with the leading 00 the whole becomes
  // 0309003006020101020103.
  const std::string bits = der("03", "00" + seq("020101020103"));
  // Serves as the PKCS #8 key and, in one SPKI row, as an element of the wrong type.
  const std::string octets = der("04", "0102");
  const std::string v0 = "020100", v1 = "020101";
  struct Row {
    const char* name;
    bool pkcs8;
    std::string der;
    int reason;
  };
  // In the truncated row the outer length is 5 while the algorithm element takes 6 bytes, so the
  // inner read runs out. In "8105aa" five bytes are announced and one is present. The ML-KEM-768,
  // bare KEM arc and ML-DSA-44 rows have a sound outer structure and a table with a decoder, so
  // their 137 and 102 come from that decoder. The constructed [0] row passes at version 0 because
  // a0 is not taken for attributes, and the [1] behind it is then never looked at.
  const Row rows[] = {
      {"SPKI", false, seq(rsa + bits), 128},
      {"SPKI with bytes after the SEQUENCE", false, seq(rsa + bits) + "0500", 128},
      {"SPKI with an element after the BIT STRING", false, seq(rsa + bits + "0500"), 102},
      {"SPKI with one unused bit", false, seq(rsa + der("03", "01ff")), 102},
      {"SPKI with an empty BIT STRING", false, seq(rsa + "0300"), 102},
      {"SPKI without the BIT STRING", false, seq(rsa), 102},
      {"SPKI with an OCTET STRING key", false, seq(rsa + octets), 102},
      {"SPKI that is no SEQUENCE", false, "0400", 102},
      {"SPKI with a truncated length", false, "3005" + rsa, 102},
      {"SPKI with an empty input", false, "", 102},
      {"SPKI with an unknown OID", false, seq(seq(oid("2a0304")) + bits), 128},
      {"SPKI with an unknown OID and one unused bit", false, seq(seq(oid("2a0304")) + "030101"),
       128},
      {"SPKI with ML-KEM-768 of the wrong length", false,
       seq(seq(oid("608648016503040402")) + bits), 137},
      {"SPKI with the bare KEM arc", false, seq(seq(oid("6086480165030404")) + bits), 102},
      {"SPKI with an empty OID (HMAC)", false, seq(seq(oid("")) + bits), 128},
      {"PKCS8 version 0", true, seq(v0 + rsa + octets), 128},
      {"PKCS8 version 1 without [1]", true, seq(v1 + rsa + octets), 128},
      {"PKCS8 version 2", true, seq("020102" + rsa + octets), 102},
      {"PKCS8 negative version", true, seq("0201ff" + rsa + octets), 102},
      {"PKCS8 without the OCTET STRING", true, seq(v0 + rsa), 102},
      {"PKCS8 with a BIT STRING key", true, seq(v0 + rsa + bits), 102},
      {"PKCS8 version 1 with [0] and [1]", true, seq(v1 + rsa + octets + "8000" + "810200aa"), 128},
      {"PKCS8 version 0 with [1]", true, seq(v0 + rsa + octets + "810200aa"), 102},
      {"PKCS8 version 0 with [0] then [1]", true, seq(v0 + rsa + octets + "8000" + "810200aa"),
       102},
      {"PKCS8 version 0 with constructed [0] then [1]", true,
       seq(v0 + rsa + octets + der("a0", seq("")) + "810200aa"), 128},
      {"PKCS8 with a truncated [1]", true, seq(v1 + rsa + octets + "8105aa"), 102},
      {"PKCS8 with trailing elements", true, seq(v1 + rsa + octets + "810200aa" + "0500"), 128},
      {"PKCS8 with an unknown OID", true, seq(v0 + seq(oid("2a0304")) + octets), 128},
      {"PKCS8 with ML-DSA-44 holding neither seed nor expanded key", true,
       seq(v0 + seq(oid("608648016503040311")) + octets), 102},
  };
  // Each row gets a fresh view, as the parsers move it forward while reading.
  for (const Row& r : rows) {
    std::vector<uint8_t> bytes = from_hex(r.der);
    CBS_VIEW view;
    cbs_init_span(&view, bytes.data(), bytes.size());
    EVP_PKEY* key = r.pkcs8 ? evp_parse_pkcs8(&view) : evp_parse_spki(&view);
    EXPECT_EQ(key, nullptr) << r.name;
    // Matters only when the expectation above fails: a key accepted by mistake is then still
    // released.
    evp_pkey_release(key);
    // Comparing the whole list also catches a second record, as when a parser adds its own error
    // to one the decoder has already queued.
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, r.reason, ""}})) << r.name;
  }
}

}  // namespace
}  // namespace orv_lc
