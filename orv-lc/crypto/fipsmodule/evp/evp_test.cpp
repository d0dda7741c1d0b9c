// Key objects and the key-encoding tables.
#include <gtest/gtest.h>

#include <cstring>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "internal/obj.hpp"

namespace orv_lc {
namespace {

using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// The eleven tables in search order, checked against the object table's own OID bytes.
TEST(EvpCodecList, OrderNamesAndOids) {
  struct Row {
    int id;
    const char* name;
    const char* description;
    int oid_nid;  // the object whose OID the table carries; 0 for none
  };
  const Row rows[] = {
      {6, "RSA", "OpenSSL RSA method", 6},
      {912, "RSA-PSS", "OpenSSL RSA-PSS method", 912},
      {408, "EC", "OpenSSL EC algorithm", 408},
      {116, "DSA", "OpenSSL DSA method", 116},
      {949, "ED25519", "OpenSSL ED25519 algorithm", 949},
      {948, "X25519", "OpenSSL X25519 algorithm", 948},
      {993, "PQ DSA", "ORV-LC PQ DSA method", 993},
      {970, "KEM", "ORV-LC KEM method", 970},
      {855, "HMAC", "OpenSSL HMAC method", 0},
      {28, "DH", "OpenSSL PKCS#3 DH method", 28},
      {997, "ED25519ph", "OpenSSL ED25519ph algorithm", 0},
  };
  // rows is read with the library's own count as the bound and compared position by position, so a
  // table added to or moved in the list needs the same change here.
  const EVP_KEY_CODEC* const* list = evp_key_codec_list();
  for (size_t i = 0; i < kEvpKeyCodecCount; ++i) {
    SCOPED_TRACE(rows[i].name);
    const EVP_KEY_CODEC* c = list[i];
    EXPECT_EQ(c->id, rows[i].id);
    EXPECT_STREQ(c->name, rows[i].name);
    EXPECT_STREQ(c->description, rows[i].description);
    // Lookup by type has to return the very table in the list, since the pointers are compared and
    // not the contents.
    EXPECT_EQ(evp_codec_for_type(rows[i].id), c);
    // want stays empty when oid_nid is 0, so those rows, HMAC and ED25519ph, must have an oid_len
    // of 0.
    std::vector<uint8_t> want;
    if (rows[i].oid_nid != 0) {
      const OBJECT_RECORD* obj = obj_record_for_nid(rows[i].oid_nid);
      ASSERT_NE(obj, nullptr);
      want.assign(obj->data, obj->data + obj->length);
    }
    EXPECT_EQ(std::vector<uint8_t>(c->oid, c->oid + c->oid_len), want);
    // The unused tail of the fixed-size OID array must be zero.
    for (size_t j = c->oid_len; j < sizeof(c->oid); ++j) EXPECT_EQ(c->oid[j], 0) << j;
  }
  EXPECT_EQ(evp_codec_for_type(969), nullptr);  // HKDF has a method but no key encoding
}

// An HMAC key has no public half and no key-info encoding, so those slots must be null, while the
// raw private, size and release slots must be filled. RawPublicKeysAndParameters relies on this
// when it expects error 125 for an HMAC key.
TEST(EvpCodecList, HmacTableSlots) {
  const EVP_KEY_CODEC* c = evp_codec_for_type(kEvpPkeyHmac);
  EXPECT_EQ(c->decode_public, nullptr);
  EXPECT_EQ(c->encode_public, nullptr);
  EXPECT_EQ(c->decode_private, nullptr);
  EXPECT_EQ(c->encode_private, nullptr);
  EXPECT_EQ(c->set_raw_public, nullptr);
  EXPECT_EQ(c->get_raw_public, nullptr);
  EXPECT_EQ(c->bits, nullptr);
  EXPECT_NE(c->set_raw_private, nullptr);
  EXPECT_NE(c->get_raw_private, nullptr);
  EXPECT_NE(c->max_output_size, nullptr);
  EXPECT_NE(c->free_key, nullptr);
}

TEST(EvpPkey, FreshObjectAndReferences) {
  // Releasing null must do nothing.
  evp_pkey_release(nullptr);
  KeyPtr key(evp_pkey_allocate());
  ASSERT_TRUE(key);
  // An object with no type chosen reports type 0 and size 0 and queues no error, as does a null
  // object for the two sizes. The empty error list at the end of the test covers these calls too.
  EXPECT_EQ(evp_pkey_type_id(key.get()), 0);
  EXPECT_EQ(evp_pkey_bit_length(key.get()), 0);
  EXPECT_EQ(evp_pkey_max_output_size(key.get()), 0);
  EXPECT_EQ(evp_pkey_bit_length(nullptr), 0);
  EXPECT_EQ(evp_pkey_max_output_size(nullptr), 0);

  // A shared HMAC key survives the first release; the second frees its record once (checked by
  // the sanitizer build).
  KeyPtr hmac = evptest::hmac_key_from_raw({1, 2, 3});
  ASSERT_TRUE(hmac);
  // The handle owns the first reference and this call adds a second. The explicit release below
  // drops the count back to one, which the handle gives up at scope exit.
  EXPECT_EQ(evp_pkey_add_ref(hmac.get()), 1);
  EXPECT_EQ(hmac->references, 2u);
  evp_pkey_release(hmac.get());
  uint8_t out[8];
  // len carries the buffer's capacity in and the key's length out: 8 becomes 3 here.
  size_t len = sizeof(out);
  ASSERT_EQ(hmac->codec->get_raw_private(hmac.get(), out, &len), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), (std::vector<uint8_t>{1, 2, 3}));
  // The limit is 64 for a 3-byte key, so it does not follow the key's length.
  EXPECT_EQ(evp_pkey_max_output_size(hmac.get()), 64);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpPkey, SelectTypeAndAssign) {
  // With a null object the call only tells whether the type is known: 1 for 970, and 0 with an
  // error naming the number for 12345.
  EXPECT_EQ(evp_pkey_select_type(nullptr, 970), 1);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
  EXPECT_EQ(evp_pkey_select_type(nullptr, 12345), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 128, "algorithm 12345"}}));

  // Selecting a type releases the key held before.
  KeyPtr key = evptest::hmac_key_from_raw({9, 9});
  ASSERT_TRUE(key);
  EXPECT_EQ(evp_pkey_select_type(key.get(), 970), 1);
  EXPECT_EQ(key->type, 970);
  EXPECT_EQ(key->key, nullptr);
  EXPECT_EQ(key->codec, evp_codec_for_type(970));

  using Assign = int (*)(EVP_PKEY*, void*);
  struct Row {
    const char* name;
    Assign assign;
    int type;
  };
  const Row rows[] = {
      {"RSA", [](EVP_PKEY* k, void* a) { return ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(k, (RSA*)a); },
       6},
      {"DSA", [](EVP_PKEY* k, void* a) { return ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(k, (DSA*)a); },
       116},
      {"EC",
       [](EVP_PKEY* k, void* a) { return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(k, (EC_KEY*)a); },
       408},
      {"DH", [](EVP_PKEY* k, void* a) { return evp_pkey_assign_dh(k, (DH*)a); }, 28},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KeyPtr k(evp_pkey_allocate());
    // Assigning a null key returns 0 yet still selects the type, so the return value alone does
    // not show whether the object changed. No error is queued, as the check after the loop
    // confirms.
    EXPECT_EQ(r.assign(k.get(), nullptr), 0);
    EXPECT_EQ(k->type, r.type);
    EXPECT_EQ(k->key, nullptr);
    // The by-type entry point must behave like the typed one for the same null key.
    KeyPtr by_type(evp_pkey_allocate());
    EXPECT_EQ(evp_pkey_assign_by_type(by_type.get(), r.type, nullptr), 0);
    EXPECT_EQ(by_type->type, r.type);
  }
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  KeyPtr other(evp_pkey_allocate());
  // An unknown type does queue an error, unlike a null key of a known type. The object stays
  // usable, since the HMAC assignment below succeeds on it.
  EXPECT_EQ(evp_pkey_assign_by_type(other.get(), 4242, nullptr), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 128, "algorithm 4242"}}));
  HMAC_KEY* record = hmac_key_record_new();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(evp_pkey_assign_by_type(other.get(), kEvpPkeyHmac, record), 1);
  // The object holds the record itself and not a copy, so the test does not free it after a
  // successful assignment.
  EXPECT_EQ(other->key, record);
}

TEST(EvpPkey, TypedGetters) {
  for (int type : {6, 912, 408}) {
    KeyPtr k(evp_pkey_allocate());
    ASSERT_TRUE(evp_pkey_select_type(k.get(), type));
    bool rsa = type != 408;
    // Both getters run on each object, but only the mismatched one queues an error: for types 6
    // and 912 the EC getter gives (6, 106), for 408 the RSA getter gives (6, 107).
    EXPECT_EQ(evp_pkey_get_rsa_key(k.get()), nullptr);
    EXPECT_EQ(evp_pkey_get_ec_key(k.get()), nullptr);
    // A NULL result without an error is the key-less typed object; with one, the wrong type.
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, rsa ? 106 : 107, ""}})) << type;
  }
}

TEST(EvpPkey, RawPublicKeysAndParameters) {
  uint8_t bytes[32] = {};
  EXPECT_EQ(evp_pkey_from_raw_public(6, bytes, 32), nullptr);
  // The data text is empty here, whereas selecting an unknown type reports the same reason with
  // the number in it.
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 128, ""}}));
  // The Curve25519 tables take 32 raw bytes and give them back; 31 are refused (6, 102).
  for (int type : {948, 949, 997}) {
    // The cast keeps the low byte, so each type gets different key bytes: 948 gives 0xb4, 949
    // gives 0xb5 and 997 gives 0xe5.
    bytes[0] = static_cast<uint8_t>(type);
    KeyPtr k(evp_pkey_from_raw_public(type, bytes, 32));
    ASSERT_NE(k, nullptr) << type;
    EXPECT_EQ(evp_pkey_type_id(k.get()), type);
    uint8_t back[32];
    size_t back_len = sizeof(back);
    EXPECT_EQ(evp_pkey_raw_public_bytes(k.get(), back, &back_len), 1);
    EXPECT_EQ(back_len, 32u);
    EXPECT_EQ(std::memcmp(back, bytes, 32), 0);
    EXPECT_EQ(evp_pkey_from_raw_public(type, bytes, 31), nullptr);
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 102, ""}})) << type;
  }

  size_t len = 0;
  EXPECT_EQ(evp_pkey_raw_public_bytes(nullptr, nullptr, &len), 0);
  // These objects have a type but no key, which is enough to reach the type checks below.
  KeyPtr rsa(evp_pkey_allocate()), rsa2(evp_pkey_allocate()), ec(evp_pkey_allocate());
  ASSERT_TRUE(evp_pkey_select_type(rsa.get(), 6) && evp_pkey_select_type(rsa2.get(), 6) &&
              evp_pkey_select_type(ec.get(), 408));
  EXPECT_EQ(evp_pkey_raw_public_bytes(rsa.get(), nullptr, &len), 0);
  KeyPtr hmac = evptest::hmac_key_from_raw({1});
  EXPECT_EQ(evp_pkey_raw_public_bytes(hmac.get(), nullptr, &len), 0);
  // One record each for the null object, the RSA object and the HMAC object, in call order.
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 125, ""}, {6, 125, ""}, {6, 125, ""}}));

  // Different types compare as -1, and two RSA objects as -2. Neither call queues an error, since
  // the next check finds only the 103 from the failed copy between different types.
  EXPECT_EQ(evp_pkey_compare_parameters(rsa.get(), ec.get()), -1);
  EXPECT_EQ(evp_pkey_compare_parameters(rsa.get(), rsa2.get()), -2);
  EXPECT_EQ(evp_pkey_parameters_missing(rsa.get()), 0);
  EXPECT_EQ(evp_pkey_copy_parameters(rsa.get(), ec.get()), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 103, ""}}));
  // An untyped destination takes the source's table first.
  KeyPtr empty(evp_pkey_allocate());
  // The copy fails with 104, but the destination keeps the type it took on, so a result of 0 does
  // not mean it was left untouched.
  EXPECT_EQ(evp_pkey_copy_parameters(empty.get(), hmac.get()), 0);
  EXPECT_EQ(empty->type, kEvpPkeyHmac);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 104, ""}}));
}

TEST(EvpPkey, HmacRawKeySlots) {
  KeyPtr key = evptest::hmac_key_from_raw({0xaa, 0xbb, 0xcc});
  ASSERT_TRUE(key);
  const EVP_KEY_CODEC* c = key->codec;
  uint8_t again[1] = {1};
  EXPECT_EQ(c->set_raw_private(key.get(), again, 1, nullptr, 0), 0);  // set once per object
  size_t len = 0;
  // A null output buffer asks for the length only.
  ASSERT_EQ(c->get_raw_private(key.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 3u);
  uint8_t small[2];
  len = sizeof(small);
  // Two bytes cannot hold the 3-byte key, and a null length pointer is refused as well. These
  // refusals return 0 without an error record, as the end of the test checks.
  EXPECT_EQ(c->get_raw_private(key.get(), small, &len), 0);
  EXPECT_EQ(c->get_raw_private(key.get(), small, nullptr), 0);
  KeyPtr typed(evp_pkey_allocate());
  ASSERT_TRUE(evp_pkey_select_type(typed.get(), kEvpPkeyHmac));
  EXPECT_EQ(c->get_raw_private(typed.get(), nullptr, &len), 0);  // no key yet
  // The empty key is a key.
  ASSERT_EQ(c->set_raw_private(typed.get(), nullptr, 0, nullptr, 0), 1);
  // The same query failed before the empty key was set, so having a key is separate from its
  // length being nonzero.
  ASSERT_EQ(c->get_raw_private(typed.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

}  // namespace
}  // namespace orv_lc
