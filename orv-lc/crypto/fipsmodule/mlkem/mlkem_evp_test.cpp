// ML-KEM through key objects: the KEM key-operation slots, raw public keys, the Wycheproof vectors
// through the slots, and the flow of a TLS key exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "internal/bytestring.hpp"
#include "orv_lc/sha3.h"
#include "tests/vectors.hpp"

namespace orv_lc {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;
using KBytes = std::vector<uint8_t>;

// One parameter set: name selects the vector files and the test suffix, nid the set, and pk, sk
// and ct give the expected byte lengths. The lengths follow from the layout. For 512, pk is 2 *
// 384 + 32 = 800 and sk is 768 + 800 + 32 + 32 = 1632.
struct KemSet {
  const char* name;
  int nid;
  size_t pk, sk, ct;
};
// The nids must stay consecutive. The DER tests derive the last OID byte as nid - 987, and the
// thread test picks its set as 988 + t % 3.
const KemSet kKemSets[] = {
    {"512", 988, 800, 1632, 768}, {"768", 989, 1184, 2400, 1088}, {"1024", 990, 1568, 3168, 1568}};

class KemKeyTest : public ::testing::TestWithParam<KemSet> {};

// Runs the deterministic keygen slot in a fresh context, so a test can predict every byte of the
// key. The returned KeyPtr owns the key. The checks are EXPECT_* because ASSERT_* returns void and
// cannot be used in a function that returns a value.
KeyPtr kem_keygen_from_seed(int nid, const KBytes& seed) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  EXPECT_EQ(1, kem_keygen_ctx_set_params(ctx.get(), nid));
  EVP_PKEY* key = evp_pkey_allocate();
  size_t seed_len = seed.size();
  EXPECT_EQ(1, ctx->method->keygen_deterministic(ctx.get(), key, seed.data(), &seed_len));
  return KeyPtr(key);
}

// Asks twice: a null buffer reports the length, then the second call fills a buffer of exactly
// that size. Works for full keys and for public-only ones.
KBytes kem_raw_public(const EVP_PKEY* key) {
  size_t len = 0;
  EXPECT_EQ(1, evp_pkey_raw_public_bytes(key, nullptr, &len));
  KBytes out(len);
  EXPECT_EQ(1, evp_pkey_raw_public_bytes(key, out.data(), &len));
  return out;
}

TEST_P(KemKeyTest, WycheproofThroughSlots) {
  const KemSet& set = GetParam();
  const std::string prefix = std::string("mlkem_") + set.name + "_";
  // The helper returns how many vectors it ran. Checking that count below keeps a missing or empty
  // file from passing as a success.
  size_t n = test::for_each_wycheproof_test(
      prefix + "keygen_seed_test.json", [&](const auto&, const auto& t) {
        KeyPtr key = kem_keygen_from_seed(set.nid, test::from_hex(t["seed"]));
        ASSERT_TRUE(key);
        // The secret half is read straight from the key record, because kem_raw_public yields just
        // the public half.
        auto* rec = static_cast<KEM_KEY_DATA*>(key->key);
        EXPECT_EQ(std::string(t["ek"]), test::to_hex(kem_raw_public(key.get())));
        EXPECT_EQ(std::string(t["dk"]), test::to_hex(rec->secret_key, set.sk));
      });
  EXPECT_GT(n, 0u);

  n = test::for_each_wycheproof_test(prefix + "encaps_test.json", [&](const auto&, const auto& t) {
    SCOPED_TRACE("tcId " + t["tcId"].dump());
    KBytes ek = test::from_hex(t["ek"]), m = test::from_hex(t["m"]);
    KeyPtr key(kem_public_key_from_raw(set.nid, ek.data(), ek.size()));
    // A public key of the wrong length never becomes a key object, so the vector ends here. Going
    // on would dereference a null key. take_errors also empties the queue, which the checks of
    // later vectors depend on.
    if (ek.size() != set.pk) {
      EXPECT_FALSE(key);
      EXPECT_EQ((std::vector<Err>{{6, 137, ""}}), take_errors());
      return;
    }
    ASSERT_TRUE(key);
    CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
    // Two different fill patterns let the rejection branch below prove that neither output was
    // written, and that they were not mixed up.
    KBytes ct(set.ct, 0xa5), ss(32, 0x5a);
    size_t ct_len = ct.size(), ss_len = ss.size(), m_len = m.size();
    int r = ctx->method->encapsulate_deterministic(ctx.get(), ct.data(), &ct_len, ss.data(),
                                                   &ss_len, m.data(), &m_len);
    if (t["result"] == "valid") {
      ASSERT_EQ(1, r);
      EXPECT_EQ(std::string(t["c"]), test::to_hex(ct));
      EXPECT_EQ(std::string(t["K"]), test::to_hex(ss));
    } else {
      // This ek has the right length but fails the check on its contents. The slot returns 0,
      // queues no error, and leaves both buffers and both lengths as they were.
      EXPECT_EQ(0, r);
      EXPECT_TRUE(take_errors().empty());
      EXPECT_EQ(KBytes(set.ct, 0xa5), ct);
      EXPECT_EQ(KBytes(32, 0x5a), ss);
      EXPECT_EQ(set.ct, ct_len);
      EXPECT_EQ(32u, ss_len);
    }
  });
  EXPECT_GT(n, 0u);

  n = test::for_each_wycheproof_test(prefix + "test.json", [&](const auto&, const auto& t) {
    SCOPED_TRACE("tcId " + t["tcId"].dump());
    KBytes seed = test::from_hex(t["seed"]), c = test::from_hex(t["c"]);
    if (seed.size() != 64) return;  // seed lengths: covered by kem_key_set_raw below
    KeyPtr key = kem_keygen_from_seed(set.nid, seed);
    CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
    KBytes ss(32, 0);
    size_t ss_len = 32;
    int r = evp_pkey_kem_decapsulate(ctx.get(), ss.data(), &ss_len, c.data(), c.size());
    if (t["result"] == "valid") {
      ASSERT_EQ(1, r);
      EXPECT_EQ(std::string(t["K"]), test::to_hex(ss));
    } else {
      // With seed lengths filtered out above, what remains invalid here is expected to be refused
      // for its ciphertext length, the same 137 that SlotEdges gets for a ciphertext one byte
      // short or long.
      EXPECT_EQ(0, r);
      EXPECT_EQ((std::vector<Err>{{6, 137, ""}}), take_errors());
    }
  });
  EXPECT_GT(n, 0u);
}

// Plays both sides of an exchange. The holder generates a random key and sends its raw public
// bytes, the peer rebuilds a public-only key from them and encapsulates, and the holder
// decapsulates. The two secrets must agree.
TEST_P(KemKeyTest, KeyExchangeFlow) {
  const KemSet& set = GetParam();
  CtxPtr gen(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  ASSERT_EQ(1, kem_keygen_ctx_set_params(gen.get(), set.nid));
  ASSERT_EQ(1, evp_pkey_keygen_start(gen.get()));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(1, evp_pkey_keygen_run(gen.get(), &raw));
  KeyPtr mine(raw);
  KBytes pub = kem_raw_public(mine.get());
  ASSERT_EQ(set.pk, pub.size());

  KeyPtr peer(kem_public_key_from_raw(set.nid, pub.data(), pub.size()));
  ASSERT_TRUE(peer);
  // A result of 1 means the public halves are equal, so the raw bytes carried the whole public
  // key.
  EXPECT_EQ(1, mine->codec->compare_public(mine.get(), peer.get()));
  CtxPtr enc(evp_op_ctx_for_key(peer.get(), nullptr));
  size_t ct_len = 0, ss_len = 0;
  // Null buffers make this a size query: both lengths are reported and nothing is encapsulated.
  // The buffers below are sized from the answer.
  ASSERT_EQ(1, evp_pkey_kem_encapsulate(enc.get(), nullptr, &ct_len, nullptr, &ss_len));
  EXPECT_EQ(set.ct, ct_len);
  EXPECT_EQ(32u, ss_len);
  KBytes ct(ct_len), ss(ss_len);
  ASSERT_EQ(1, evp_pkey_kem_encapsulate(enc.get(), ct.data(), &ct_len, ss.data(), &ss_len));

  CtxPtr dec(evp_op_ctx_for_key(mine.get(), nullptr));
  KBytes out(32);
  size_t out_len = 32;
  ASSERT_EQ(1, evp_pkey_kem_decapsulate(dec.get(), out.data(), &out_len, ct.data(), ct.size()));
  EXPECT_EQ(ss, out);

  // A flipped ciphertext gives the rejection key SHAKE256(z || c).
  ct[0] ^= 1;
  // Decapsulation still returns 1 for a ciphertext of the right length that was altered. The
  // failure shows solely in the secret, so a caller cannot learn of it from the return value.
  ASSERT_EQ(1, evp_pkey_kem_decapsulate(dec.get(), out.data(), &out_len, ct.data(), ct.size()));
  const auto* rec = static_cast<const KEM_KEY_DATA*>(mine->key);
  // z is the last 32 bytes of the secret key, for example bytes 1600 to 1631 of the 1632 in the
  // 512 set. The altered ciphertext is appended to it, not the original one.
  KBytes j_in(rec->secret_key + set.sk - 32, rec->secret_key + set.sk);
  j_in.insert(j_in.end(), ct.begin(), ct.end());
  KBytes expected(32);
  shake256_oneshot(j_in.data(), j_in.size(), expected.data(), 32);
  EXPECT_EQ(expected, out);
  // A public-only key cannot decapsulate.
  out_len = 32;
  // The peer key was built from public bytes, so it has no secret half to work with and the call
  // fails with reason 120.
  CtxPtr peer_dec(evp_op_ctx_for_key(peer.get(), nullptr));
  EXPECT_EQ(0,
            evp_pkey_kem_decapsulate(peer_dec.get(), out.data(), &out_len, ct.data(), ct.size()));
  EXPECT_EQ((std::vector<Err>{{6, 120, ""}}), take_errors());
}

// Table of argument and length edges. Each row gives the return value and the exact error queue it
// must leave, so a call that fails for a different reason is caught too.
TEST_P(KemKeyTest, SlotEdges) {
  const KemSet& set = GetParam();
  KeyPtr key = kem_keygen_from_seed(set.nid, KBytes(64, 4));
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  CtxPtr bare(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
  // ct and ss are one byte larger than needed, so the rows that offer room to spare pass a true
  // capacity. The same extra byte makes ct serve as the overlong ciphertext. The 33-byte seed is
  // one more than the 32 that encapsulation takes.
  KBytes ct(set.ct + 1), ss(33), seed(33, 1);
  KBytes valid_ct(set.ct);
  {
    // A real ciphertext, so that the decapsulation rows differ from a good call in just the one
    // argument they test.
    size_t cl = set.ct, sl = 32;
    ASSERT_EQ(1, evp_pkey_kem_encapsulate(ctx.get(), valid_ct.data(), &cl, ss.data(), &sl));
  }
  // Shared by reference between the rows, which run in table order. A row whose outcome depends on
  // a length sets it first, and a new row should do the same instead of relying on what an earlier
  // call left.
  size_t cl = 0, sl = 0, dl = 0;
  struct Row {
    const char* name;
    // The call is stored here and runs in the loop at the end, after the queue has been emptied
    // for its row.
    std::function<int()> call;
    int result;
    std::vector<Err> errors;
  };
  const Row rows[] = {
      {"encapsulate, no set, no key",
       [&] { return evp_pkey_kem_encapsulate(bare.get(), nullptr, &cl, nullptr, &sl); },
       0,
       {{6, 124, ""}}},
      {"encapsulate slot without a context",
       [&] { return ctx->method->encapsulate(nullptr, nullptr, &cl, nullptr, &sl); },
       0,
       {{14, 67, ""}}},
      {"decapsulate slot without a context",
       [&] { return ctx->method->decapsulate(nullptr, ss.data(), &sl, valid_ct.data(), set.ct); },
       0,
       {{14, 67, ""}}},
      {"encapsulate, one buffer",
       [&] { return evp_pkey_kem_encapsulate(ctx.get(), ct.data(), &cl, nullptr, &sl); },
       0,
       {{6, 118, ""}}},
      {"encapsulate, ciphertext one byte short",
       [&] {
         cl = set.ct - 1, sl = 32;
         return evp_pkey_kem_encapsulate(ctx.get(), ct.data(), &cl, ss.data(), &sl);
       },
       0,
       {{6, 100, ""}}},
      {"encapsulate, room to spare",
       [&] {
         cl = set.ct + 1, sl = 33;
         int r = evp_pkey_kem_encapsulate(ctx.get(), ct.data(), &cl, ss.data(), &sl);
         // Folds the return value and the written-back lengths into one number. Capacities of
         // set.ct + 1 and 33 must shrink to set.ct and 32. The value -1 matches no row's expected
         // result, so a wrong length fails the row.
         return r == 1 && cl == set.ct && sl == 32 ? 1 : -1;
       },
       1,
       {}},
      {"deterministic size query",
       [&] {
         // With each buffer null, the slot reports three lengths at once: ciphertext, shared
         // secret and the 32-byte encapsulation seed.
         int r = ctx->method->encapsulate_deterministic(ctx.get(), nullptr, &cl, nullptr, &sl,
                                                        nullptr, &dl);
         return r == 1 && cl == set.ct && sl == 32 && dl == 32 ? 1 : -1;
       },
       1,
       {}},
      {"deterministic, seed of 33 bytes",
       [&] {
         cl = set.ct, sl = 32, dl = 33;
         return ctx->method->encapsulate_deterministic(ctx.get(), ct.data(), &cl, ss.data(), &sl,
                                                       seed.data(), &dl);
       },
       0,
       {{6, 133, ""}}},
      {"deterministic, seed without buffers",
       [&] {
         // A seed pointer turns this from a size query into a real call, and a real call needs
         // both output buffers.
         return ctx->method->encapsulate_deterministic(ctx.get(), nullptr, &cl, nullptr, &sl,
                                                       seed.data(), &dl);
       },
       0,
       {{6, 118, ""}}},
      {"deterministic, no seed length",
       [&] {
         return ctx->method->encapsulate_deterministic(ctx.get(), nullptr, &cl, nullptr, &sl,
                                                       nullptr, nullptr);
       },
       0,
       {{6, 67, ""}}},
      {"keygen seed size query",
       [&] {
         // Needs a context of its own, since ctx already holds a key and choosing a set on it is
         // refused, as a later row shows.
         CtxPtr g(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
         kem_keygen_ctx_set_params(g.get(), set.nid);
         // The keygen seed is 64 bytes, two 32-byte halves, against 32 for encapsulation.
         int r = g->method->keygen_deterministic(g.get(), nullptr, nullptr, &dl);
         return r == 1 && dl == 64 ? 1 : -1;
       },
       1,
       {}},
      {"keygen, seed of 63 bytes",
       [&] {
         dl = 63;
         return ctx->method->keygen_deterministic(ctx.get(), nullptr, seed.data(), &dl);
       },
       0,
       {{6, 133, ""}}},
      {"decapsulate size query",
       [&] {
         sl = 0;
         int r = evp_pkey_kem_decapsulate(ctx.get(), nullptr, &sl, nullptr, 0);
         return r == 1 && sl == 32 ? 1 : -1;
       },
       1,
       {}},
      {"decapsulate, ciphertext one byte short",
       [&] {
         sl = 32;
         return evp_pkey_kem_decapsulate(ctx.get(), ss.data(), &sl, valid_ct.data(), set.ct - 1);
       },
       0,
       {{6, 137, ""}}},
      {"decapsulate, ciphertext one byte long",
       [&] { return evp_pkey_kem_decapsulate(ctx.get(), ss.data(), &sl, ct.data(), set.ct + 1); },
       0,
       {{6, 137, ""}}},
      {"decapsulate, 31-byte secret",
       [&] {
         // A secret buffer that is too small gets the same reason, 137, as a wrong ciphertext
         // length. For encapsulation, a short buffer gives 100 instead.
         sl = 31;
         return evp_pkey_kem_decapsulate(ctx.get(), ss.data(), &sl, valid_ct.data(), set.ct);
       },
       0,
       {{6, 137, ""}}},
      {"decapsulate, 33-byte secret",
       [&] {
         sl = 33;
         // A larger buffer is accepted, and the length comes back as the 32 bytes written.
         int r = evp_pkey_kem_decapsulate(ctx.get(), ss.data(), &sl, valid_ct.data(), set.ct);
         return r == 1 && sl == 32 ? 1 : -1;
       },
       1,
       {}},
      {"set params on a context with a key",
       [&] { return kem_keygen_ctx_set_params(ctx.get(), set.nid); },
       0,
       {{6, 114, ""}}},
      {"raw public key one byte short",
       [&] {
         KBytes pub(set.pk - 1);
         // Maps the expected null key to 0 so that it fits the table's integer result. An
         // unexpected key becomes -1 and fails the row.
         return kem_public_key_from_raw(set.nid, pub.data(), pub.size()) == nullptr ? 0 : -1;
       },
       0,
       {{6, 137, ""}}},
      {"raw public key without bytes",
       [&] { return kem_public_key_from_raw(set.nid, nullptr, set.pk) == nullptr ? 0 : -1; },
       0,
       {{6, 67, ""}}},
  };
  for (const Row& row : rows) {
    // Drops anything left from setup or from the previous row, so the comparison below sees just
    // the errors of this call.
    take_errors();
    EXPECT_EQ(row.result, row.call()) << row.name;
    EXPECT_EQ(row.errors, take_errors()) << row.name;
  }
}

// DER helpers: a TLV with a short or long length, and a key through the encoder of `spki`.
std::string kem_tlv(uint8_t tag, const KBytes& body) {
  std::string out(1, static_cast<char>(tag));
  size_t n = body.size();
  // The short form holds lengths up to 127 in a single byte.
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    // Lengths 128 to 255 take a marker byte and one length byte, so 200 becomes 81 c8.
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    // Two length bytes, high byte first: 1632 is 0x0660 and becomes 82 06 60. This form ends at
    // 65535, far above the largest key built here.
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  out.append(body.begin(), body.end());
  return out;
}
KBytes kem_bytes(const std::string& s) { return KBytes(s.begin(), s.end()); }

// Returns the encoding, or an empty vector when the encoder refuses the key. Tests use the empty
// result as the sign of refusal.
KBytes kem_encode(const EVP_PKEY* key, bool spki) {
  CBB cbb;
  cbb_init_growable(&cbb, 64);
  int ok = spki ? key->codec->encode_public(&cbb, key) : key->codec->encode_private(&cbb, key);
  KBytes out;
  // The bytes must be copied out before cbb_cleanup, which releases the buffer they sit in.
  if (ok) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

// Parses from a view over der and returns a null KeyPtr when the parser refuses the input.
KeyPtr kem_parse(const KBytes& der, bool spki) {
  CBS_VIEW view;
  cbs_init_span(&view, der.data(), der.size());
  return KeyPtr(spki ? evp_parse_spki(&view) : evp_parse_pkcs8(&view));
}

TEST_P(KemKeyTest, SpkiAndPkcs8) {
  const KemSet& set = GetParam();
  KBytes seed(64);
  for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i + 100);
  KeyPtr key = kem_keygen_from_seed(set.nid, seed);
  const auto* rec = static_cast<const KEM_KEY_DATA*>(key->key);
  KBytes pub(rec->public_key, rec->public_key + set.pk);
  KBytes sk(rec->secret_key, rec->secret_key + set.sk);
  // The sets differ in the last byte alone: 988, 989 and 990 give 1, 2 and 3.
  KBytes oid = {
      0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, static_cast<uint8_t>(set.nid - 987)};
  std::string alg = kem_tlv(0x30, kem_bytes(kem_tlv(0x06, oid)));
  // Wraps raw key bytes as a public key structure. A BIT STRING body starts with the number of
  // unused bits, 0 here, so the key bytes follow one extra byte.
  auto spki_of = [&](const KBytes& bits) {
    KBytes b = {0};
    b.insert(b.end(), bits.begin(), bits.end());
    return kem_bytes(kem_tlv(0x30, kem_bytes(alg + kem_tlv(0x03, b))));
  };
  // Wraps an encoded private key behind a version and the algorithm. The explicit length 3 is
  // needed because the version ends in a zero byte, and a plain C string would stop before it.
  auto pkcs8_of = [&](const std::string& private_key) {
    return kem_bytes(kem_tlv(0x30, kem_bytes(std::string("\x02\x01\x00", 3) + alg +
                                             kem_tlv(0x04, kem_bytes(private_key)))));
  };
  // The two accepted private forms differ by tag: 0x80 marks the 64-byte seed, 0x04 the expanded
  // key.
  KBytes seed_form = pkcs8_of(kem_tlv(0x80, seed));
  KBytes expanded_form = pkcs8_of(kem_tlv(0x04, sk));

  // Each form parses, re-encodes, and parses again to the same key.
  KeyPtr from_spki = kem_parse(spki_of(pub), true);
  ASSERT_TRUE(from_spki);
  EXPECT_EQ(spki_of(pub), kem_encode(from_spki.get(), true));
  EXPECT_EQ(1, from_spki->codec->compare_public(from_spki.get(), key.get()));
  for (const KBytes& form : {seed_form, expanded_form}) {
    KeyPtr parsed = kem_parse(form, false);
    ASSERT_TRUE(parsed);
    KBytes again = kem_encode(parsed.get(), false);
    // Whichever form came in, the encoder writes the expanded one. A parsed seed is therefore not
    // written back as a seed.
    EXPECT_EQ(expanded_form, again);
    KeyPtr reparsed = kem_parse(again, false);
    ASSERT_TRUE(reparsed);
    const auto* r = static_cast<const KEM_KEY_DATA*>(reparsed->key);
    EXPECT_EQ(0, std::memcmp(r->secret_key, sk.data(), set.sk));
    EXPECT_EQ(1, reparsed->codec->compare_parameters(reparsed.get(), key.get()));
  }
  // The seed form also carries the public key; the expanded form decapsulates only.
  KeyPtr seeded = kem_parse(seed_form, false);
  EXPECT_EQ(pub, kem_encode(seeded.get(), true).size() > 0 ? pub : KBytes());
  KeyPtr expanded = kem_parse(expanded_form, false);
  EXPECT_TRUE(kem_encode(expanded.get(), true).empty());
  // The refused public encoding above may have queued errors. They are dropped so they do not
  // reach the table below.
  take_errors();

  KBytes short_pub(pub.begin(), pub.end() - 1), short_sk(sk.begin(), sk.end() - 1);
  struct Row {
    const char* name;
    KBytes der;
    bool spki;
    int reason;
  };
  // Reason 137 marks a well-formed structure around a key or seed of the wrong length. Reason 102
  // marks a wrong tag, trailing data or an algorithm identifier with parameters.
  const Row rows[] = {
      {"public key one byte short", spki_of(short_pub), true, 137},
      {"seed of 63 bytes", pkcs8_of(kem_tlv(0x80, KBytes(63, 1))), false, 137},
      {"expanded key one byte short", pkcs8_of(kem_tlv(0x04, short_sk)), false, 137},
      {"seed as a constructed [0]", pkcs8_of(kem_tlv(0xa0, seed)), false, 102},
      {"private key as a BIT STRING", pkcs8_of(kem_tlv(0x03, sk)), false, 102},
      {"both forms in a SEQUENCE", pkcs8_of(kem_tlv(0x30, kem_bytes(kem_tlv(0x04, seed)))), false,
       102},
      {"seed followed by more", pkcs8_of(kem_tlv(0x80, seed) + std::string("\x05\x00", 2)), false,
       102},
      {"parameters present",
       kem_bytes(kem_tlv(0x30, kem_bytes(kem_tlv(0x30, kem_bytes(kem_tlv(0x06, oid) +
                                                                 std::string("\x05\x00", 2))) +
                                         kem_tlv(0x03, KBytes(1 + set.pk, 0))))),
       true, 102},
  };
  for (const Row& row : rows) {
    take_errors();
    EXPECT_FALSE(kem_parse(row.der, row.spki)) << row.name;
    std::vector<Err> errors = take_errors();
    ASSERT_FALSE(errors.empty()) << row.name;
    // Just the first queued error is compared, so an outer parser layer may add its own entries
    // after it without breaking the row.
    EXPECT_EQ(6, errors.front().lib) << row.name;
    EXPECT_EQ(row.reason, errors.front().reason) << row.name;
  }
}

// Feeds the seed vectors through the PKCS#8 parser. The input carries the seed alone, so matching
// both ek and dk shows that parsing expands it into a full key.
TEST_P(KemKeyTest, WycheproofKeygenThroughPkcs8Seed) {
  const KemSet& set = GetParam();
  KBytes oid = {
      0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, static_cast<uint8_t>(set.nid - 987)};
  std::string alg = kem_tlv(0x30, kem_bytes(kem_tlv(0x06, oid)));
  size_t n = test::for_each_wycheproof_test(
      std::string("mlkem_") + set.name + "_keygen_seed_test.json", [&](const auto&, const auto& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump());
        std::string inner = kem_tlv(0x80, test::from_hex(t["seed"]));
        // The lengths nest from the inside out. A 64-byte seed becomes 66 bytes with its tag and
        // length, then 68 as an OCTET STRING. With 3 bytes of version and 13 of algorithm the
        // outer body is 84 bytes.
        KBytes der = kem_bytes(kem_tlv(0x30, kem_bytes(std::string("\x02\x01\x00", 3) + alg +
                                                       kem_tlv(0x04, kem_bytes(inner)))));
        KeyPtr key = kem_parse(der, false);
        ASSERT_TRUE(key);
        const auto* rec = static_cast<const KEM_KEY_DATA*>(key->key);
        EXPECT_EQ(std::string(t["ek"]), test::to_hex(kem_raw_public(key.get())));
        EXPECT_EQ(std::string(t["dk"]), test::to_hex(rec->secret_key, set.sk));
      });
  EXPECT_GT(n, 0u);
}

// The suffix becomes part of the test name, as in MlKem768, so a single set can be picked with a
// filter. GoogleTest accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sets, KemKeyTest, ::testing::ValuesIn(kKemSets),
                         [](const auto& info) { return std::string("MlKem") + info.param.name; });

// Sixteen threads are the first users of the three sets and of the KEM method in this process
// (run alone under ThreadSanitizer by tests/tsan.sh).
TEST(KemThreads, FirstUseOfTheThreeSets) {
  std::vector<std::thread> threads;
  // The element type is int because vector<bool> packs its elements into shared words, and threads
  // writing neighbouring flags would then race. Each thread writes its own slot.
  std::vector<int> ok(16, 0);
  for (int t = 0; t < 16; t++) {
    // t is captured by value because the loop changes it while threads run. ok is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &ok] {
      // The sets are spread over the threads: 988 gets six of them, 989 and 990 five each, so each
      // set has several competing first users.
      const int nid = 988 + t % 3;
      CtxPtr gen(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
      EVP_PKEY* raw = nullptr;
      if (!kem_keygen_ctx_set_params(gen.get(), nid) || !evp_pkey_keygen_start(gen.get()) ||
          !evp_pkey_keygen_run(gen.get(), &raw)) {
        // An early return leaves this slot at 0, and the comparison after the join reports it.
        return;
      }
      KeyPtr key(raw);
      CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
      // Sized for the largest ciphertext, that of the 1024 set. Encapsulation shortens ct_len for
      // the smaller sets, and decapsulation must get that value because it insists on the exact
      // length.
      KBytes ct(1568), ss(32), out(32);
      size_t ct_len = ct.size(), ss_len = 32, out_len = 32;
      if (!evp_pkey_kem_encapsulate(ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len) ||
          !evp_pkey_kem_decapsulate(ctx.get(), out.data(), &out_len, ct.data(), ct_len)) {
        return;
      }
      ok[t] = ss == out;
    });
  }
  // The results may be read just after each thread has been joined.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(16, 1), ok);
}

TEST(KemKeyRecords, LookupsAndSeeds) {
  // The values lie right below and right above the valid range 988 to 990, plus 0, so an
  // off-by-one in a lookup shows.
  for (int nid : {985, 986, 987, 991, 0}) {
    EXPECT_EQ(nullptr, kem_params_by_nid(nid)) << nid;
    EXPECT_EQ(nullptr, kem_key_encoding_method_by_nid(nid)) << nid;
    CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyKem, nullptr));
    EXPECT_EQ(0, kem_keygen_ctx_set_params(ctx.get(), nid));
    EXPECT_EQ((std::vector<Err>{{6, 128, ""}}), take_errors());
  }
  const KEM_PARAMS* p = kem_params_by_nid(989);
  ASSERT_NE(nullptr, p);
  // The stored name ends in a space, and the comparison includes it.
  EXPECT_STREQ("MLKEM768 ", p->name);
  EXPECT_NE(nullptr, kem_key_encoding_method_by_nid(990));

  // One byte longer than a valid seed, so the 65-byte row passes a true length.
  KBytes seed(65, 7);
  struct Row {
    size_t len;
    bool preloaded;
    int result;
    std::vector<Err> errors;
  };
  // A seed must be exactly 64 bytes (reason 69 otherwise), and the record must not already hold a
  // public key (reason 66). The last row is the good case.
  const Row rows[] = {{63, false, 0, {{14, 69, ""}}},
                      {65, false, 0, {{14, 69, ""}}},
                      {64, true, 0, {{14, 66, ""}}},
                      {64, false, 1, {}}};
  KBytes first;
  for (const Row& row : rows) {
    KEM_KEY_DATA* rec = kem_key_new();
    rec->params = p;
    if (row.preloaded) kem_key_copy_public(rec, KBytes(p->public_key_len, 1).data());
    EXPECT_EQ(row.result, kem_key_set_raw(rec, seed.data(), row.len)) << row.len;
    EXPECT_EQ(row.errors, take_errors()) << row.len;
    if (row.result == 1) {
      KBytes again(rec->public_key, rec->public_key + p->public_key_len);
      // A second record filled from the same seed must match the first in both halves. These raw
      // records have no owning pointer here, so each one is freed by hand.
      KEM_KEY_DATA* twin = kem_key_new();
      twin->params = p;
      ASSERT_EQ(1, kem_key_set_raw(twin, seed.data(), 64));
      EXPECT_EQ(0, std::memcmp(twin->secret_key, rec->secret_key, p->secret_key_len));
      EXPECT_EQ(0, std::memcmp(twin->public_key, again.data(), again.size()));
      kem_key_free(twin);
    }
    kem_key_free(rec);
  }
  // A null record is reported as an error, not dereferenced.
  EXPECT_EQ(0, kem_key_set_raw(nullptr, seed.data(), 64));
  EXPECT_EQ((std::vector<Err>{{14, 67, ""}}), take_errors());
}

}  // namespace
}  // namespace orv_lc
