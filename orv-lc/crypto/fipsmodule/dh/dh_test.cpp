// Diffie-Hellman: the parameter and public-value checks, key pairs, shared secrets, DHParameter,
// the DH key-encoding row and key-operation method, the vector package's files, and beside OpenSSL.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "dsa/dsa_dh_test_util.hpp"
#include "dsa/openssl_ref.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::dsadh_test {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// RFC 7919 ffdhe2048 and RFC 3526 group 14 (both with g = 2).
constexpr const char* kFfdhe2048 =
    "ffffffffffffffffadf85458a2bb4a9aafdc5620273d3cf1d8b9c583ce2d3695a9e13641146433fbcc939dce249b3e"
    "f9"
    "7d2fe363630c75d8f681b202aec4617ad3df1ed5d5fd65612433f51f5f066ed0856365553ded1af3b557135e7f57c9"
    "35"
    "984f0c70e0e68b77e2a689daf3efe8721df158a136ade73530acca4f483a797abc0ab182b324fb61d108a94bb2c8e3"
    "fb"
    "b96adab760d7f4681d4f42a3de394df4ae56ede76372bb190b07a7c8ee0a6d709e02fce1cdf7e2ecc03404cd28342f"
    "61"
    "9172fe9ce98583ff8e4f1232eef28183c3fe3b1b4c6fad733bb5fcbc2ec22005c58ef1837d1683b2c6f34a26c1b2ef"
    "fa"
    "886b423861285c97ffffffffffffffff";
constexpr const char* kModp2048 =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404"
    "dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7"
    "ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf"
    "5f"
    "83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce"
    "3b"
    "e39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf6955817183995497cea956ae515d2261898fa05"
    "10"
    "15728e5a8aacaa68ffffffffffffffff";

// A file that cannot be opened yields an empty buffer and no error of its own, so tests have to
// notice the missing bytes themselves.
Bytes read_file(const std::string& relative) {
  std::ifstream in(test::nist_vector_path(relative), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns whether the check ran to its end; the verdict on y comes back separately through flags.
int public_flags(const DH* dh, const std::string& y_hex, int* flags) {
  BnPtr y = hex_bn(y_hex);
  return dh_check_public_value(dh, y.get(), flags);
}

// The buffer starts at the size of p, the most either form can write, and shrinks to the length
// reported. A refused derivation returns -1 and becomes an empty result, which callers must not
// mistake for a match.
Bytes derive(const DH* dh, const BN_VALUE* peer, bool padded) {
  Bytes out(static_cast<size_t>(DH_size(dh)));
  int n = padded ? dh_shared_secret_padded(out.data(), peer, dh)
                 : dh_shared_secret_minimal(out.data(), peer, dh);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// ---- the core

TEST(DhCheck, ParametersAndPublicValuesOnSmallGroups) {
  // The numbers are hexadecimal, so p is 23, 16 is p - 1 and 0b is q = 11. Flag 1 means too small,
  // 2 too large and 4 outside the subgroup. With q = 11, y = 5 gives 5^11 = 22 mod 23 and earns 4,
  // y = 4 gives 1 and passes, and y = 1 satisfies the q check, so it earns only 1.
  struct Case {
    const char* p;
    const char* g;
    const char* q;
    const char* y;
    int flags;
  } cases[] = {
      {"17", "05", "", "01", 1},   {"17", "05", "", "16", 2},   {"17", "05", "", "00", 1},
      {"17", "05", "", "17", 2},   {"17", "05", "", "05", 0},   {"17", "02", "0b", "05", 4},
      {"17", "02", "0b", "04", 0}, {"17", "02", "0b", "01", 1},
  };
  for (const Case& c : cases) {
    DhPtr dh = make_dh(c.p, c.g, c.q);
    // Starting from -1 shows that the function sets the flags itself, even when the verdict is 0.
    int flags = -1;
    ASSERT_EQ(1, public_flags(dh.get(), c.y, &flags)) << c.y;
    EXPECT_EQ(c.flags, flags) << "p " << c.p << " q " << c.q << " y " << c.y;
  }
  // A negative y counts as too small.
  DhPtr dh = make_dh("17", "05");
  BnPtr minus = hex_bn("03");
  // The magnitude 3 would pass on this group, so the flag can come only from the sign.
  bn_set_sign(minus.get(), 1);
  int flags = 0;
  ASSERT_EQ(1, dh_check_public_value(dh.get(), minus.get(), &flags));
  EXPECT_EQ(1, flags);
  EXPECT_TRUE(take_errors().empty());

  std::string p10000 = "8" + std::string(2498, '0') + "1";  // 10000 bits, odd
  std::string p10001 = "1" + std::string(2500, '0') + "1";
  // Every refused row breaks one rule of dh_check_parameters. For q the limit is inclusive: 17
  // equals p and passes, 19 is 25 and fails.
  struct Params {
    const char* name;
    std::string p, g, q;
    bool ok;
  } params[] = {
      {"p = 23", "17", "05", "", true},
      {"p even", "16", "05", "", false},
      {"p of 10000 bits", p10000, "02", "", true},
      {"p of 10001 bits", p10001, "02", "", false},
      {"g = p", "17", "17", "", false},
      {"g = 0", "17", "00", "", false},
      {"q = p", "17", "02", "17", true},
      {"q above p", "17", "02", "19", false},
      {"no g", "17", "", "", false},
      {"no p", "", "02", "", false},
  };
  for (const Params& c : params) {
    DhPtr key = make_dh(c.p, c.g, c.q);
    EXPECT_EQ(c.ok ? 1 : 0, dh_check_parameters(key.get())) << c.name;
    std::vector<Err> want;
    // A refusal leaves exactly one record, library 5 with reason 107, which is the
    // invalid-parameters error. An accepted row must leave the queue empty.
    if (!c.ok) want.push_back({5, 107, ""});
    EXPECT_EQ(want, take_errors()) << c.name;
  }
}

TEST(DhKeys, PrivateValueBoundsAndKeptPrivateValues) {
  // Each pair holds a requested length and the largest bit count allowed. Length 0 means no
  // request, and 2047 is not below 2048 - 1, so both draw below p >> 1, which has 2047 bits. Only
  // 256 selects the bound 2^256.
  for (auto [length, max_bits] : {std::pair{0u, 2047u}, {256u, 256u}, {2047u, 2047u}}) {
    DhPtr dh = make_dh(kFfdhe2048, "02");
    dh->priv_length = length;
    ASSERT_TRUE(dh_make_key_pair(dh.get()));
    EXPECT_LE(ORV_LC_SYMBOL(BN_num_bits)(dh->priv_key), max_bits) << length;
    BnPtr half(bn_allocate());
    ASSERT_TRUE(bn_shift_right_one(half.get(), dh->p));
    // This holds for both kinds of bound, since 2^256 is far below p >> 1.
    EXPECT_LT(ORV_LC_SYMBOL(BN_cmp)(dh->priv_key, half.get()), 0);
    EXPECT_FALSE(ORV_LC_SYMBOL(BN_is_zero)(dh->priv_key));
  }
  // With q the length is ignored and x < q.
  DhPtr small = make_dh("17", "02", "0b");
  small->priv_length = 3;
  // The draw is random and the group tiny, so it is repeated. The old private value must be
  // released and cleared each time, otherwise dh_make_key_pair would keep it and draw nothing.
  for (int i = 0; i < 20; ++i) {
    bn_release(small->priv_key);
    small->priv_key = nullptr;
    ASSERT_TRUE(dh_make_key_pair(small.get()));
    EXPECT_LT(ORV_LC_SYMBOL(BN_cmp)(small->priv_key, small->q), 0);
  }
  // A stored x is kept; y is recomputed.
  DhPtr dh = make_dh(kFfdhe2048, "02");
  // With x = 256 and g = 2 the public value is 2^256, which is below p and needs no reduction. The
  // stale value 5 must be overwritten.
  dh->priv_key = bn_from_hex("0100");
  dh->pub_key = bn_from_hex("05");
  ASSERT_TRUE(dh_make_key_pair(dh.get()));
  EXPECT_EQ("0100", bn_hex(dh->priv_key));
  EXPECT_EQ("01" + std::string(64, '0'), bn_hex(dh->pub_key));  // 2^256
  // Generation on a record without parameters fails the check.
  DhPtr empty(dh_key_create());
  EXPECT_EQ(0, dh_make_key_pair(empty.get()));
  EXPECT_EQ(std::vector<Err>({{5, 107, ""}}), take_errors());
}

TEST(DhSecret, OutputFormsAndRefusedPeers) {
  DhPtr dh = make_dh(kFfdhe2048, "02");
  dh->priv_key = bn_from_hex("64");  // x = 100: with peer 2 the secret is 2^100, far below p
  BnPtr two = hex_bn("02");
  Bytes minimal = derive(dh.get(), two.get(), false);
  Bytes padded = derive(dh.get(), two.get(), true);
  // 2^100 is 16 times 2^96, so the byte 10 is followed by twelve zero bytes, 13 bytes in all.
  EXPECT_EQ("10" + std::string(24, '0'), to_hex(minimal));
  ASSERT_EQ(256u, padded.size());
  // The padded form is as long as p: 243 zero bytes and then the same 13, which makes 486 + 2 + 24
  // = 512 hex digits.
  EXPECT_EQ(std::string(486, '0') + "10" + std::string(24, '0'), to_hex(padded));

  // No private value; a peer of p - 1, 1 or p.
  DhPtr no_x = make_dh(kFfdhe2048, "02");
  // The peer value 2 is fine here, so reason 103 can come only from the missing private value.
  EXPECT_EQ(-1, dh_shared_secret_padded(padded.data(), two.get(), no_x.get()));
  EXPECT_EQ(std::vector<Err>({{5, 103, ""}}), take_errors());
  BnPtr p_minus_1(bn_duplicate(dh->p));
  ASSERT_TRUE(bn_sub_u64(p_minus_1.get(), 1));
  // All three peers fall to the range flags before any exponentiation. dh_check_public_value
  // reports through flags and adds no record for them, so the single 101 comes from
  // dh_compute_shared_value.
  for (const BN_VALUE* peer : {static_cast<const BN_VALUE*>(p_minus_1.get()), bn_constant_one(),
                               static_cast<const BN_VALUE*>(dh->p)}) {
    EXPECT_EQ(-1, dh_shared_secret_minimal(padded.data(), peer, dh.get()));
    EXPECT_EQ(std::vector<Err>({{5, 101, ""}}), take_errors());
  }
  // A peer of small order: with p = 23, q = 11 a y of order 22 is refused by the q check, and a
  // result of 1 (y = 2, x = 11) by the result check.
  DhPtr sub = make_dh("17", "02", "0b");
  // x = 11 equals q, which dh_make_key_pair would not draw, so it is set directly. That makes 2^11
  // = 2048 = 89 * 23 + 1 reduce to 1, although peer 2 itself passes the q check.
  sub->priv_key = bn_from_hex("0b");
  Bytes out(1);
  BnPtr five = hex_bn("05");
  EXPECT_EQ(-1, dh_shared_secret_minimal(out.data(), five.get(), sub.get()));
  EXPECT_EQ(std::vector<Err>({{5, 101, ""}}), take_errors());
  EXPECT_EQ(-1, dh_shared_secret_minimal(out.data(), two.get(), sub.get()));
  EXPECT_EQ(std::vector<Err>({{5, 101, ""}}), take_errors());
}

TEST(DhParameters, SetAndGet) {
  DhPtr dh = make_dh("17", "05");
  // q alone may be set because p and g are already present. The new number passes to the record,
  // so the test does not free it.
  EXPECT_EQ(1, dh_set_parameters(dh.get(), nullptr, bn_from_hex("0b"), nullptr));
  EXPECT_EQ("0b", bn_hex(dh_get_subgroup_order(dh.get())));
  EXPECT_EQ("17", bn_hex(dh_get_prime(dh.get())));
  // 23 takes 5 bits, which round up to one byte.
  EXPECT_EQ(1, DH_size(dh.get()));
  EXPECT_EQ(5u, dh_prime_bits(dh.get()));
  DhPtr empty(dh_key_create());
  BnPtr g = hex_bn("02");
  // Refused because p would still be missing. Nothing is taken in that case, so g stays with its
  // BnPtr and is freed there; the refusal adds no error record.
  EXPECT_EQ(0, dh_set_parameters(empty.get(), nullptr, nullptr, g.get()));
  EXPECT_TRUE(take_errors().empty());
}

// ---- vectors

TEST(DhVectors, Rfc5114) {
  auto lines = read_rsp(test::nist_vector_path("asymmetric/DH/RFC5114.txt"));
  // Values stay in the map until a later line with the same key replaces them, so parameters given
  // once serve all records that follow.
  std::map<std::string, std::string> rec;
  int checked = 0;
  for (const RspLine& l : lines) {
    rec[l.key] = l.value;
    // Z closes a record; only then are all the values for one exchange at hand.
    if (l.key != "Z") continue;
    // Each record is run from both ends, with the roles of own and peer swapped, and both must
    // reach the same Z.
    for (auto [own, peer] : {std::pair{"CAVS", "IUT"}, {"IUT", "CAVS"}}) {
      DhPtr dh = make_dh(rec["P"], rec["G"], rec["Q"]);
      dh->priv_key = bn_from_hex(rec[std::string("Xstat") + own]);
      // The private value is already set, so this only computes the public value, which the next
      // line compares with the file's.
      ASSERT_TRUE(dh_make_key_pair(dh.get()));
      EXPECT_EQ(bn_hex(hex_bn(rec[std::string("Ystat") + own]).get()), bn_hex(dh->pub_key));
      BnPtr y = hex_bn(rec[std::string("Ystat") + peer]);
      EXPECT_EQ(to_hex(from_hex(rec["Z"])), to_hex(derive(dh.get(), y.get(), true))) << l.section;
    }
    ++checked;
  }
  // Without the count, a file that parsed to nothing would pass with no record checked.
  EXPECT_EQ(3, checked);
}

TEST(DhVectors, KasValidityZzOnly) {
  auto lines = read_rsp(
      test::nist_vector_path("asymmetric/DH/KASValidityTest_FFCStatic_NOKC_ZZOnly_init.fax"));
  std::map<std::string, std::string> rec;
  int checked = 0, passed = 0;
  for (const RspLine& l : lines) {
    rec[l.key] = l.value;
    if (l.key != "Result") continue;
    DhPtr dh = make_dh(rec["P"], rec["G"], rec["Q"]);
    int cavs_flags = -1, iut_flags = -1;
    // A completed check with any flag set means the record must fail. Both public values are
    // examined, the peer's first.
    bool ok = public_flags(dh.get(), rec["YstatCAVS"], &cavs_flags) == 1 && cavs_flags == 0 &&
              public_flags(dh.get(), rec["YstatIUT"], &iut_flags) == 1 && iut_flags == 0;
    dh->priv_key = bn_from_hex(rec["XstatIUT"]);
    ASSERT_TRUE(dh_make_key_pair(dh.get()));
    // The file's own public value must also belong to its private value. It was recomputed just
    // above, so a mismatched pair is caught here.
    ok = ok && ORV_LC_SYMBOL(BN_cmp)(dh->pub_key, hex_bn(rec["YstatIUT"]).get()) == 0;
    BnPtr peer = hex_bn(rec["YstatCAVS"]);
    // If the derivation is refused, derive returns no bytes, and the comparison with Z then fails
    // as it should.
    ok = ok && to_hex(derive(dh.get(), peer.get(), true)) == to_hex(from_hex(rec["Z"]));
    // Records whose result starts with P are the ones that must pass all the steps above.
    EXPECT_EQ(rec["Result"][0] == 'P', ok) << l.section << " " << rec["Result"];
    // Records that are meant to fail leave errors behind; draining them keeps them away from the
    // next test that inspects the queue.
    take_errors();
    ++checked;
    passed += ok;
  }
  // The counts fix both outcomes: 72 records, 48 of them accepted and 24 refused.
  EXPECT_EQ(72, checked);
  EXPECT_EQ(48, passed);
}

// ---- DHParameter and the key-encoding row

Bytes write_dh_params(const DH* dh) {
  CBB cbb;
  // EXPECT is used because the ASSERT macros work only in functions that return void.
  EXPECT_TRUE(cbb_init_growable(&cbb, 16));
  Bytes out;
  // The bytes are copied out before the cleanup releases the builder's buffer. If writing fails
  // the result stays empty.
  if (dh_params_write(&cbb, dh)) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

DhPtr parse_dh_params(const Bytes& der) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  return DhPtr(dh_params_parse(&cbs));
}

TEST(DhDer, ParameterLimits) {
  // p = 23, g = 5 with a private-value length.
  DhPtr ok = parse_dh_params(from_hex("300d020117020105020500ffffffff"));
  ASSERT_NE(ok, nullptr);
  // The length field holds 2^32 - 1, the largest value a 32-bit priv_length can take. DER puts a
  // zero byte in front of ffffffff, since the set top bit would otherwise make the INTEGER
  // negative, and writing the record again must restore it.
  EXPECT_EQ(0xffffffffu, ok->priv_length);
  EXPECT_EQ("300d020117020105020500ffffffff", to_hex(write_dh_params(ok.get())));
  // Each row lists the records expected at the end of the queue. The row with g = p expects two,
  // 107 from the parameter check and then the 104 that the other rows end with too.
  struct Case {
    const char* der;
    std::vector<Err> errors;
  } cases[] = {
      {"300b0201170201050205010000000000", {{5, 104, ""}}},  // length 2^32
      {"3006020117020117", {{5, 107, ""}, {5, 104, ""}}},    // g = p
      {"30090201170201050201", {{5, 104, ""}}},              // truncated
      {"300c020117020105020101020101", {{5, 104, ""}}},      // an element too many
      {"3006020117020205", {{5, 104, ""}}},                  // g not an INTEGER
  };
  for (const Case& c : cases) {
    Bytes der = from_hex(c.der);
    // Sets the outer length to the bytes really present, so each row is refused for its contents
    // and not for a wrong outer header. One length byte is enough because all the inputs are
    // short.
    der[1] = static_cast<uint8_t>(der.size() - 2);
    EXPECT_EQ(nullptr, parse_dh_params(der)) << c.der;
    std::vector<Err> errs = take_errors();
    // Big-number decoding records may come first.
    ASSERT_GE(errs.size(), c.errors.size()) << c.der;
    EXPECT_EQ(c.errors,
              std::vector<Err>(errs.end() - static_cast<long>(c.errors.size()), errs.end()))
        << c.der;
  }
  DhPtr no_g = make_dh("17", "");
  // The writer fails without g, and the helper turns that into an empty buffer. The comparison of
  // the records also fixes their order.
  EXPECT_TRUE(write_dh_params(no_g.get()).empty());
  EXPECT_EQ(std::vector<Err>({{5, 67, ""}, {5, 105, ""}}), take_errors());
}

TEST(DhDer, VectorPackageFiles) {
  const std::string dir = "asymmetric/DH/";
  Bytes params = read_file(dir + "dhp.der");
  ASSERT_FALSE(params.empty());
  DhPtr dh = parse_dh_params(params);
  ASSERT_NE(dh, nullptr);
  EXPECT_TRUE(take_errors().empty());
  // Writing must restore the file byte for byte, which holds only if the parser kept every field.
  EXPECT_EQ(to_hex(params), to_hex(write_dh_params(dh.get())));

  Bytes spki = read_file(dir + "dhpub.der");
  CBS_VIEW cbs;
  cbs_init_span(&cbs, spki.data(), spki.size());
  KeyPtr key(evp_parse_spki(&cbs));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(kEvpPkeyDh, key->type);
  // A 1024-bit p gives secrets of up to 128 bytes.
  EXPECT_EQ(1024, evp_pkey_bit_length(key.get()));
  EXPECT_EQ(128, evp_pkey_max_output_size(key.get()));
  CBB cbb;
  ASSERT_TRUE(cbb_init_growable(&cbb, 64));
  ASSERT_TRUE(key->codec->encode_public(&cbb, key.get()));
  // The public key makes the same round trip as the parameters, here through the key's codec.
  EXPECT_EQ(to_hex(spki), to_hex(Bytes(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb))));
  cbb_cleanup(&cbb);
  EXPECT_TRUE(take_errors().empty());

  // DH has no private decoder; X9.42 keys (dhpublicnumber) are not supported.
  for (auto [file, is_private] : {std::pair{"dhkey.der", true},
                                  {"dhkey_rfc5114_2.der", true},
                                  {"dhpub_rfc5114_2.der", false}}) {
    Bytes der = read_file(dir + file);
    ASSERT_FALSE(der.empty()) << file;
    cbs_init_span(&cbs, der.data(), der.size());
    EXPECT_EQ(nullptr, is_private ? evp_parse_pkcs8(&cbs) : evp_parse_spki(&cbs)) << file;
    // All three files are refused with the same single record from library 6, not from the DH
    // library, whose number is 5.
    EXPECT_EQ(std::vector<Err>({{6, 128, ""}}), take_errors()) << file;
  }
}

TEST(DhCodec, PublicKeysParametersAndComparisons) {
  // An SPKI whose y fails the public-value check, or without parameters, is refused.
  DhPtr dh = make_dh("17", "05");
  // 16 is 22, which is p - 1, so the value check finds it too large. Encoding does not look at
  // that, which gives a well-formed SPKI that only the decoder refuses.
  dh->pub_key = bn_from_hex("16");
  KeyPtr key(evp_pkey_allocate());
  // The key takes over the record, hence release() and not get().
  evp_pkey_assign_dh(key.get(), dh.release());
  CBB cbb;
  ASSERT_TRUE(cbb_init_growable(&cbb, 64));
  ASSERT_TRUE(key->codec->encode_public(&cbb, key.get()));
  Bytes der(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  EXPECT_EQ(nullptr, evp_parse_spki(&cbs));
  // Only the last record is compared, because the public-value refusal may follow others.
  EXPECT_EQ(Err({6, 102, ""}), take_errors().back());

  KeyPtr a(evp_pkey_allocate()), b(evp_pkey_allocate()), bare(evp_pkey_allocate());
  // The two records differ only in q, so the comparisons below show what q contributes.
  DhPtr da = make_dh("17", "05", "0b"), db = make_dh("17", "05");
  da->pub_key = bn_from_hex("04");
  db->pub_key = bn_from_hex("04");
  evp_pkey_assign_dh(a.get(), da.release());
  evp_pkey_assign_dh(b.get(), db.release());
  evp_pkey_assign_dh(bare.get(), dh_key_create());
  EXPECT_EQ(1, evp_pkey_compare_parameters(a.get(), b.get()));  // q is not compared
  EXPECT_EQ(1, dh_codec_compare_public(a.get(), b.get()));
  // A key without parameters gives -2, which is distinct from the 0 for values that differ.
  EXPECT_EQ(-2, evp_pkey_compare_parameters(a.get(), bare.get()));
  EXPECT_EQ(1, evp_pkey_parameters_missing(bare.get()));
  // The destination comes first. Copying from the bare key has to be tried before the call below
  // fills it.
  EXPECT_EQ(0, evp_pkey_copy_parameters(b.get(), bare.get()));
  EXPECT_EQ(std::vector<Err>({{6, 118, ""}}), take_errors());
  EXPECT_EQ(1, evp_pkey_copy_parameters(bare.get(), a.get()));
  // Copying carries q along, although the comparison of parameters ignores it.
  EXPECT_EQ("0b", bn_hex(static_cast<DH*>(bare->key)->q));
}

// ---- the key-operation method

KeyPtr dh_key_pair(const char* p_hex) {
  KeyPtr key(evp_pkey_allocate());
  DhPtr dh = make_dh(p_hex, "02");
  EXPECT_TRUE(dh_make_key_pair(dh.get()));
  evp_pkey_assign_dh(key.get(), dh.release());
  return key;
}

TEST(DhMethod, DeriveSizesPaddingAndPeers) {
  KeyPtr own = dh_key_pair(kFfdhe2048), peer = dh_key_pair(kFfdhe2048);
  CtxPtr ctx(evp_op_ctx_for_key(own.get(), nullptr));
  ASSERT_TRUE(evp_pkey_derive_start(ctx.get()));
  size_t len = 0;
  // Even a mere size query is refused while no peer is set.
  EXPECT_EQ(0, evp_pkey_derive_run(ctx.get(), nullptr, &len));
  EXPECT_EQ(std::vector<Err>({{6, 117, ""}}), take_errors());
  ASSERT_EQ(1, evp_pkey_derive_peer(ctx.get(), peer.get()));
  // With a null buffer the call only reports the size needed, here the full 256 bytes of p.
  ASSERT_TRUE(evp_pkey_derive_run(ctx.get(), nullptr, &len));
  EXPECT_EQ(256u, len);
  // One byte short of the modulus size is refused whatever the secret's real length, so callers
  // must provide the size that the query reported.
  Bytes out(255);
  len = out.size();
  EXPECT_EQ(0, evp_pkey_derive_run(ctx.get(), out.data(), &len));
  EXPECT_EQ(std::vector<Err>({{6, 100, ""}}), take_errors());
  out.resize(256);
  len = out.size();
  ASSERT_TRUE(evp_pkey_derive_run(ctx.get(), out.data(), &len));
  // The minimal form drops leading zero bytes, so it is now and then shorter than 256; the test
  // keeps only the len bytes written.
  Bytes minimal(out.begin(), out.begin() + static_cast<long>(len));
  ASSERT_EQ(1, kDhKeyOpMethod.ctrl_str(ctx.get(), "dh_pad", "1"));
  len = out.size();
  ASSERT_TRUE(evp_pkey_derive_run(ctx.get(), out.data(), &len));
  EXPECT_EQ(256u, len);
  // The padded secret must end in the minimal one, and this comparison holds for any number of
  // leading zeros.
  EXPECT_EQ(to_hex(minimal),
            to_hex(Bytes(out.end() - static_cast<long>(minimal.size()), out.end())));

  // The other side gets the same secret.
  CtxPtr back(evp_op_ctx_for_key(peer.get(), nullptr));
  ASSERT_TRUE(evp_pkey_derive_start(back.get()));
  ASSERT_EQ(1, evp_pkey_derive_peer(back.get(), own.get()));
  Bytes theirs(256);
  len = theirs.size();
  ASSERT_TRUE(evp_pkey_derive_run(back.get(), theirs.data(), &len));
  // Cut to the length reported, since this side also derives in the minimal form.
  theirs.resize(len);
  EXPECT_EQ(to_hex(minimal), to_hex(theirs));

  // A copy keeps pad only.
  auto* data = static_cast<DH_KEYOP_DATA*>(ctx->data);
  // Both fields get values other than their defaults, so the 2048 and 2 found in the copy show
  // that they were not carried over, while pad was.
  data->prime_len = 4096;
  data->generator = 5;
  CtxPtr dup(evp_op_ctx_duplicate(ctx.get()));
  ASSERT_NE(dup, nullptr);
  auto* copied = static_cast<DH_KEYOP_DATA*>(dup->data);
  EXPECT_EQ(1, copied->pad);
  EXPECT_EQ(2048, copied->prime_len);
  EXPECT_EQ(2, copied->generator);
}

TEST(DhMethod, ControlsAndTextControls) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyDh, nullptr));
  ASSERT_NE(ctx, nullptr);
  // The operation is set by hand because the text controls depend on it; dh_pad is refused for
  // that reason.
  ctx->operation = evp_op::kParamgen;
  auto* data = static_cast<DH_KEYOP_DATA*>(ctx->data);
  // Three outcomes are told apart: 1 for accepted, -2 without a record for an unknown name or a
  // number out of range, and 0 with record 114 for text that does not parse. Parsing skips leading
  // blanks, takes a plus sign and stops at the first character that is not a digit, so 4096x
  // counts as 4096. 2147483648 is 2^31, one more than an int holds.
  struct Case {
    const char* name;
    const char* value;
    int result;
    std::vector<Err> errors;
  } cases[] = {
      {"dh_paramgen_prime_len", "255", -2, {}},
      {"dh_paramgen_prime_len", "4096x", 1, {}},
      {"dh_paramgen_prime_len", " +300", 1, {}},
      {"dh_paramgen_prime_len", "abc", 0, {{6, 114, ""}}},
      {"dh_paramgen_prime_len", "-5", 0, {{6, 114, ""}}},
      {"dh_paramgen_prime_len", "2147483648", 0, {{6, 114, ""}}},
      {"dh_paramgen_generator", "1", -2, {}},
      {"dh_paramgen_generator", "5", 1, {}},
      {"dh_pad", "1", 0, {{6, 114, ""}}},  // derivation only
      {"dh_other", "1", -2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, kDhKeyOpMethod.ctrl_str(ctx.get(), c.name, c.value))
        << c.name << " '" << c.value << "'";
    EXPECT_EQ(c.errors, take_errors()) << c.name << " '" << c.value << "'";
  }
  // The last accepted length was 300, so the refused values after it changed nothing.
  EXPECT_EQ(300, data->prime_len);
  EXPECT_EQ(5, data->generator);
  EXPECT_EQ(1, evp_op_ctx_control(ctx.get(), -1, -1, evp_ctrl::kPeerKey, 0, nullptr));
  EXPECT_EQ(0, evp_op_ctx_control(ctx.get(), -1, -1, 4119, 0, nullptr));
  EXPECT_EQ(std::vector<Err>({{6, 101, ""}}), take_errors());

  // Key generation on a type-28 context without parameters fails the parameter check.
  CtxPtr gen(evp_op_ctx_for_type(kEvpPkeyDh, nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(gen.get()));
  EVP_PKEY* out = nullptr;
  EXPECT_EQ(0, evp_pkey_keygen_run(gen.get(), &out));
  EXPECT_EQ(std::vector<Err>({{5, 107, ""}}), take_errors());
  // With a key, the new key takes its parameters.
  KeyPtr params_key = dh_key_pair(kModp2048);
  CtxPtr gen2(evp_op_ctx_for_key(params_key.get(), nullptr));
  ASSERT_TRUE(evp_pkey_keygen_start(gen2.get()));
  // The generated key is handed out through out and is owned by the KeyPtr that follows.
  ASSERT_TRUE(evp_pkey_keygen_run(gen2.get(), &out));
  KeyPtr fresh(out);
  EXPECT_EQ(1, evp_pkey_compare_parameters(fresh.get(), params_key.get()));
  // Equal parameters with a different public value show that a new pair was drawn and the old one
  // was not copied.
  EXPECT_EQ(0, dh_codec_compare_public(fresh.get(), params_key.get()));
}

// ---- beside OpenSSL

TEST(DhOpenSsl, SecretsAndParameterDer) {
  for (const char* p_hex : {kFfdhe2048, kModp2048}) {
    Bytes p = from_hex(p_hex), g{2};
    // Both sides draw new random keys in each round, so several secrets are compared per group.
    for (int round = 0; round < 3; ++round) {
      DhPtr ours = make_dh(p_hex, "02");
      ASSERT_TRUE(dh_make_key_pair(ours.get()));
      Bytes x, y;
      ASSERT_TRUE(ref::dh_generate_key(p, g, &x, &y));
      BnPtr their_y(bn_from_bytes(y));
      for (bool padded : {false, true}) {
        // Our private value meets OpenSSL's public value here, and OpenSSL's private value meets
        // ours in the comparison, so the results agree only if both sides compute the same secret.
        Bytes mine = derive(ours.get(), their_y.get(), padded);
        // A failed derivation gives an empty buffer, which is caught here and not left to the
        // comparison.
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(to_hex(ref::dh_compute(p, g, x, bn_bytes(ours->pub_key), padded)), to_hex(mine))
            << padded;
      }
    }
    // Covers the encoding with no private-value length and with one of 256 bits; both must equal
    // OpenSSL's bytes.
    for (long length : {0L, 256L}) {
      DhPtr dh = make_dh(p_hex, "02");
      dh->priv_length = static_cast<uint32_t>(length);
      EXPECT_EQ(to_hex(ref::dh_params_der(p, g, length)), to_hex(write_dh_params(dh.get())));
    }
  }
}

}  // namespace
}  // namespace orv_lc::dsadh_test
