// ML-DSA through key objects: the PQDSA records and raw-key setters, the key-operation slots, the
// codec row (SubjectPublicKeyInfo, PKCS #8), digest signing, and the Wycheproof vectors through
// all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "fipsmodule/mldsa/internal.hpp"
#include "fipsmodule/mldsa/mldsa_test_util.hpp"
#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "tests/vectors.hpp"

namespace orv_lc {
namespace {

using evptest::CtxPtr;
using evptest::DigestCtx;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;
using mldsa_test::Bytes;
using mldsa_test::kMldsaEntries;
using mldsa_test::MldsaEntry;

// The parameter is one entry of `kMldsaEntries`, supplied by the instantiation near the end, so
// each TEST_P runs once per parameter set. The fixture holds no state: a test builds its own keys
// and can run alone or in any order.
class PqdsaKeyTest : public ::testing::TestWithParam<MldsaEntry> {};

// Expected error list with a single entry. It is compared with the whole list from
// `take_errors()`, so a second, unexpected error fails the check as surely as a missing one.
std::vector<Err> errs(int lib, int reason) { return {{lib, reason, ""}}; }

// The view points into the storage of `b`, so `b` has to stay alive and unchanged while the view
// is in use. This is why callers keep their bytes in named variables.
CBS_VIEW view_of(const Bytes& b) {
  CBS_VIEW v;
  cbs_init_span(&v, b.data(), b.size());
  return v;
}

// An empty ML-DSA key object of the set.
KeyPtr empty_key(int nid) {
  // EXPECT is used here and in the helpers below because gtest's ASSERT macros return without a
  // value and so cannot stand in a function that returns one.
  KeyPtr key(evp_pkey_allocate());
  EXPECT_EQ(1, evp_pkey_pqdsa_set_params(key.get(), nid));
  return key;
}

// Unchecked cast: it holds only for keys that went through `evp_pkey_pqdsa_set_params`. The HMAC
// key in `SlotContracts` must not be passed here.
PQDSA_KEY* record(const EVP_PKEY* key) { return static_cast<PQDSA_KEY*>(key->key); }

// The setter derives the whole pair, so the returned key holds public key, private key and seed.
// The seed must be 32 bytes long; other lengths are refused with reason 137.
KeyPtr key_from_seed(int nid, const Bytes& seed) {
  KeyPtr key = empty_key(nid);
  CBS_VIEW v = view_of(seed);
  EXPECT_EQ(1, pqdsa_key_set_private_from_seed(record(key.get()), &v));
  return key;
}

// A null pointer becomes an empty vector whatever `len` says, so an absent buffer compares equal
// to `Bytes()`.
Bytes buffer(const uint8_t* p, size_t len) { return p == nullptr ? Bytes() : Bytes(p, p + len); }

// The key's three buffers as they stand (empty for an absent one).
struct Snapshot {
  // These are copies, so a snapshot stays valid after the key is changed or freed, and the
  // defaulted comparison covers all three buffers at once.
  Bytes pk, sk, seed;
  bool operator==(const Snapshot&) const = default;
};
// The record keeps bare pointers, so the lengths come from its parameters. The key must therefore
// already have its set, as `empty_key` arranges.
Snapshot snapshot(const EVP_PKEY* key) {
  const PQDSA_KEY* r = record(key);
  return {buffer(r->public_key, r->params->public_key_len),
          buffer(r->private_key, r->params->private_key_len),
          buffer(r->seed, r->params->keygen_seed_len)};
}

// The first call, with no output buffer, only reports the length; the second passes that length
// back as the capacity and fills the buffer.
Bytes raw_public(const EVP_PKEY* key) {
  size_t len = 0;
  EXPECT_EQ(1, evp_pkey_raw_public_bytes(key, nullptr, &len));
  Bytes out(len);
  EXPECT_EQ(1, evp_pkey_raw_public_bytes(key, out.data(), &len));
  return out;
}

// Returns the slot's result unchecked, because callers also use it for signatures that must be
// refused. They have to collect the error that a refusal leaves behind.
int verify_message(EVP_PKEY* key, const Bytes& sig, const Bytes& msg) {
  CtxPtr ctx(evp_op_ctx_for_key(key, nullptr));
  return pqdsa_keyop_verify_message(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// `len` goes in as the capacity and comes out as the length written. The capacity has to equal the
// signature length exactly, as `SlotContracts` shows.
Bytes sign_message(EVP_PKEY* key, const Bytes& msg) {
  CtxPtr ctx(evp_op_ctx_for_key(key, nullptr));
  Bytes sig(record(key)->params->signature_len);
  size_t len = sig.size();
  EXPECT_EQ(1, pqdsa_keyop_sign_message(ctx.get(), sig.data(), &len, msg.data(), msg.size()));
  EXPECT_EQ(sig.size(), len);
  return sig;
}

TEST_P(PqdsaKeyTest, WycheproofVerifyThroughKeyObjects) {
  const MldsaEntry& e = GetParam();
  // Counts the vectors that get as far as the verify slot, so the test cannot pass with every
  // vector leaving through one of the early returns.
  size_t through_slot = 0;
  test::for_each_wycheproof_test(
      e.file("verify_test"), [&](const nlohmann::json& g, const nlohmann::json& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump());
        Bytes pk = test::from_hex(g["publicKey"]), der = test::from_hex(g["publicKeyDer"]);
        CBS_VIEW der_view = view_of(der);
        KeyPtr parsed(evp_parse_spki(&der_view));
        KeyPtr raw = empty_key(e.nid);
        CBS_VIEW raw_view = view_of(pk);
        int raw_ok = pqdsa_key_set_public_raw(record(raw.get()), &raw_view);
        // Both routes have already run at this point, and each must refuse the key with one error
        // of its own, hence two equal entries in the expected list.
        if (pk.size() != e.sizes->public_key_len) {
          EXPECT_EQ(nullptr, parsed);
          EXPECT_EQ(0, raw_ok);
          EXPECT_EQ((std::vector<Err>{{6, 137, ""}, {6, 137, ""}}), take_errors());
          return;
        }
        ASSERT_NE(nullptr, parsed);
        ASSERT_EQ(1, raw_ok);
        EXPECT_EQ(pk, raw_public(parsed.get()));
        // The verify slot has no parameter for a context string, so vectors that carry one stop
        // here. Their public keys have still been checked through both routes above.
        if (t.contains("ctx")) return;
        Bytes sig = test::from_hex(t["sig"]), msg = test::from_hex(t["msg"]);
        bool valid = t["result"] == "valid";
        // The parsed key and the raw one must give the same verdict. A rejected signature returns
        // 0 with reason 131, and an accepted one leaves no error.
        for (EVP_PKEY* key : {parsed.get(), raw.get()}) {
          EXPECT_EQ(valid ? 1 : 0, verify_message(key, sig, msg));
          EXPECT_EQ(valid ? std::vector<Err>{} : errs(6, 131), take_errors());
        }
        through_slot++;
      });
  EXPECT_GT(through_slot, 0u);
}

// PrivateKeyInfo { 0, { OID of the set }, OCTET STRING { [0] seed } } for seeds below 64 bytes.
Bytes pkcs8_of_seed(const MldsaEntry& e, const Bytes& seed) {
  // Tag 0x80 is the primitive [0] that marks the seed form. All lengths here are single bytes: a
  // 32-byte seed gives an inner part of 34 bytes and a body of 18 + 34 = 52 (0x34), well under the
  // short-form limit of 127.
  Bytes inner = {0x80, static_cast<uint8_t>(seed.size())};
  inner.insert(inner.end(), seed.begin(), seed.end());
  // Version 0, then an 11-byte AlgorithmIdentifier holding just the 9-byte OID, with no
  // parameters, then the OCTET STRING header. The last OID byte follows the nid: 994 gives 0x11,
  // 995 gives 0x12 and 996 gives 0x13.
  Bytes body = {0x02, 0x01,
                0x00, 0x30,
                0x0b, 0x06,
                0x09, 0x60,
                0x86, 0x48,
                0x01, 0x65,
                0x03, 0x04,
                0x03, static_cast<uint8_t>(0x11 + (e.nid - 994)),
                0x04, static_cast<uint8_t>(inner.size())};
  body.insert(body.end(), inner.begin(), inner.end());
  Bytes der = {0x30, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

TEST_P(PqdsaKeyTest, WycheproofSeedsAndPkcs8) {
  const MldsaEntry& e = GetParam();
  size_t refused = 0;
  // The callback runs once per test while the seed belongs to the group, so remembering the
  // previous seed skips the repeats. Only neighbours are compared: a seed that came back later
  // would be checked again.
  std::string last_seed;
  test::for_each_wycheproof_test(
      e.file("sign_seed_test"), [&](const nlohmann::json& g, const nlohmann::json&) {
        if (g["privateSeed"].get<std::string>() == last_seed) return;  // one check per group
        last_seed = g["privateSeed"].get<std::string>();
        SCOPED_TRACE(last_seed);
        Bytes seed = test::from_hex(g["privateSeed"]);
        // The file gives no PKCS #8 form for seeds of a wrong length (nor for a few groups of
        // valid ones): built here the same way.
        Bytes der = seed.size() == 32 && g.contains("privateKeyPkcs8")
                        ? test::from_hex(g["privateKeyPkcs8"])
                        : pkcs8_of_seed(e, seed);
        KeyPtr key = empty_key(e.nid);
        CBS_VIEW v = view_of(seed), der_view = view_of(der);
        KeyPtr parsed(evp_parse_pkcs8(&der_view));
        // The raw setter is called only now, but the parser has already run and left its error.
        // With the setter's own, that makes two equal entries.
        if (seed.size() != 32) {
          EXPECT_EQ(0, pqdsa_key_set_private_from_seed(record(key.get()), &v));
          EXPECT_EQ(nullptr, parsed);
          EXPECT_EQ((std::vector<Err>{{6, 137, ""}, {6, 137, ""}}), take_errors());
          refused++;
          return;
        }
        ASSERT_EQ(1, pqdsa_key_set_private_from_seed(record(key.get()), &v));
        ASSERT_NE(nullptr, parsed);
        EXPECT_EQ(std::string(g["publicKey"]), test::to_hex(raw_public(key.get())));
        EXPECT_EQ(std::string(g["publicKey"]), test::to_hex(raw_public(parsed.get())));
        EXPECT_EQ(seed, snapshot(parsed.get()).seed);
        // The seed form is what encodes back.
        CBB out;
        ASSERT_EQ(1, cbb_init_growable(&out, 64));
        // Parsing and encoding again must give the same bytes, so the encoder has to choose the
        // seed form although the key also holds the expanded private key. The output is copied for
        // the comparison before `cbb_cleanup` releases it.
        ASSERT_EQ(1, parsed->codec->encode_private(&out, parsed.get()));
        EXPECT_EQ(der, Bytes(cbb_data(&out), cbb_data(&out) + cbb_len(&out)));
        cbb_cleanup(&out);
      });
  EXPECT_EQ(3u, refused);  // seeds of 0, 31 and 33 bytes
}

TEST_P(PqdsaKeyTest, WycheproofExpandedKeys) {
  const MldsaEntry& e = GetParam();
  size_t out_of_range = 0, wrong_length = 0;
  std::string last_key;
  test::for_each_wycheproof_test(
      e.file("sign_noseed_test"), [&](const nlohmann::json& g, const nlohmann::json& t) {
        if (g["privateKey"].get<std::string>() == last_key) return;
        last_key = g["privateKey"].get<std::string>();
        SCOPED_TRACE("tcId " + t["tcId"].dump());
        Bytes sk = test::from_hex(g["privateKey"]);
        KeyPtr key = empty_key(e.nid);
        CBS_VIEW v = view_of(sk);
        int ok = pqdsa_key_set_private_raw(record(key.get()), &v);
        // Length is sorted out before the vector's verdict is read, since a key of the wrong
        // length has a reason of its own (137) and must not be counted among the range failures
        // (102).
        if (sk.size() != e.sizes->private_key_len) {
          EXPECT_EQ(0, ok);
          EXPECT_EQ(errs(6, 137), take_errors());
          wrong_length++;
          return;
        }
        // Only the comment text tells a bad key from a test that is invalid for some other reason.
        // The latter still has a usable key and goes on to the checks below, where the import must
        // have succeeded.
        if (t["result"] == "invalid" &&
            t["comment"].get<std::string>().find("out of range") != std::string::npos) {
          EXPECT_EQ(0, ok);
          EXPECT_EQ(errs(6, 102), take_errors());
          out_of_range++;
          return;
        }
        ASSERT_EQ(1, ok);
        // The import was given the private key alone, so the public key compared here was derived
        // from it.
        EXPECT_EQ(std::string(g["publicKey"]), test::to_hex(raw_public(key.get())));
        EXPECT_EQ(Bytes(), snapshot(key.get()).seed);
        // PKCS #8 needs the seed, which this key does not have.
        CBB out;
        ASSERT_EQ(1, cbb_init_growable(&out, 64));
        // The encoder fails, but the growable buffer was already set up and still has to be
        // cleaned up.
        EXPECT_EQ(0, key->codec->encode_private(&out, key.get()));
        cbb_cleanup(&out);
        EXPECT_EQ(errs(6, 130), take_errors());
      });
  EXPECT_EQ(2u, out_of_range);  // s1 and s2
  EXPECT_EQ(2u, wrong_length);
}

TEST_P(PqdsaKeyTest, RecordsAndSetters) {
  const MldsaEntry& e = GetParam();
  const PQDSA_PARAMS* p = pqdsa_params_by_nid(e.nid);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(std::string("MLDSA") + e.name, p->name);
  EXPECT_EQ(e.sizes->public_key_len, p->public_key_len);
  EXPECT_EQ(e.sizes->private_key_len, p->private_key_len);
  EXPECT_EQ(e.sizes->signature_len, p->signature_len);
  EXPECT_EQ(32u, p->keygen_seed_len);
  EXPECT_EQ(9u, p->oid_len);
  EXPECT_EQ(0x11 + (e.nid - 994), p->oid[8]);

  KeyPtr empty = empty_key(e.nid);
  EXPECT_EQ(kEvpPkeyPqdsa, empty->type);
  // Compares pointers, not contents: looking up a nid has to give the same record that the key
  // refers to.
  EXPECT_EQ(p, record(empty.get())->params);
  EXPECT_EQ((Snapshot{}), snapshot(empty.get()));
  // Both sizes come from the parameters, so they are available before the key holds any bytes. For
  // ML-DSA-44, with its 1312-byte public key, the first is 8 * 1312 = 10496 bits.
  EXPECT_EQ(static_cast<int>(8 * p->public_key_len), empty->codec->bits(empty.get()));
  EXPECT_EQ(static_cast<int>(p->signature_len), empty->codec->max_output_size(empty.get()));

  const Bytes seed_a(32, 0xa1), seed_b(32, 0xb2);
  KeyPtr a = key_from_seed(e.nid, seed_a);
  KeyPtr b = key_from_seed(e.nid, seed_b);
  const Snapshot before = snapshot(a.get());
  EXPECT_EQ(seed_a, before.seed);

  // Each refused call leaves the key as it was.
  Bytes sk_b = snapshot(b.get()).sk, sk_a_new_k = before.sk;
  // An encoded private key starts with rho in bytes 0 to 31, K in 32 to 63 and tr in 64 to 127,
  // with s1 from byte 128. Index 32 is thus the first byte of K, and index 128, used further down,
  // the first of s1.
  sk_a_new_k[32] ^= 0xff;  // K takes no part in the consistency test
  struct Refusal {
    const char* what;
    std::function<int(PQDSA_KEY*)> call;
    int reason;
  };
  // All of these calls act on key `a`, which already holds a full pair. A setter that replaced a
  // buffer before it had finished checking its input would show up in the snapshot comparison of
  // the loop.
  const Refusal refusals[] = {
      {"31-byte seed",
       [](PQDSA_KEY* r) {
         Bytes s(31, 1);
         CBS_VIEW v = view_of(s);
         return pqdsa_key_set_private_from_seed(r, &v);
       },
       137},
      {"33-byte seed",
       [](PQDSA_KEY* r) {
         Bytes s(33, 1);
         CBS_VIEW v = view_of(s);
         return pqdsa_key_set_private_from_seed(r, &v);
       },
       137},
      {"short public key",
       [&](PQDSA_KEY* r) {
         Bytes s(p->public_key_len - 1, 1);
         CBS_VIEW v = view_of(s);
         return pqdsa_key_set_public_raw(r, &v);
       },
       137},
      {"long private key",
       [&](PQDSA_KEY* r) {
         Bytes s = sk_b;
         s.push_back(0);
         CBS_VIEW v = view_of(s);
         return pqdsa_key_set_private_raw(r, &v);
       },
       137},
      {"private key out of range",
       [&](PQDSA_KEY* r) {
         Bytes s = sk_b;
         s[128] |= 0x07;  // the first eta field of s1 to 7 (eta 2) or above 8 (eta 4)
         // With eta 4 a field has 4 bits and 0 to 8 are valid, so setting the low three bits could
         // leave a legal 7. Setting all four gives 15. With eta 2 a field has 3 bits and 0 to 4
         // are valid, so 7 is already out of range.
         if (e.eta == 4) s[128] |= 0x0f;
         CBS_VIEW v = view_of(s);
         return pqdsa_key_set_private_raw(r, &v);
       },
       102},
      {"seed and private key of two pairs",
       [&](PQDSA_KEY* r) {
         // Seed and private key are each well formed by themselves, so the refusal can come only
         // from comparing the two.
         CBS_VIEW s = view_of(seed_a), k = view_of(sk_b);
         return pqdsa_key_set_seed_and_private(r, &s, &k);
       },
       102},
      {"seed of 31 bytes with a private key",
       [&](PQDSA_KEY* r) {
         // The private key matches the seed the test began with, so the length of the seed is the
         // only fault, and it must be reported as 137, not as a mismatch (102).
         Bytes short_seed(31, 0xa1);
         CBS_VIEW s = view_of(short_seed), k = view_of(before.sk);
         return pqdsa_key_set_seed_and_private(r, &s, &k);
       },
       137},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(0, r.call(record(a.get())));
    EXPECT_EQ(errs(6, r.reason), take_errors());
    EXPECT_EQ(before, snapshot(a.get()));
  }

  // Only the public keys are compared: a private key with another K is accepted with the seed.
  KeyPtr c = empty_key(e.nid);
  CBS_VIEW s = view_of(seed_a), k = view_of(sk_a_new_k);
  ASSERT_EQ(1, pqdsa_key_set_seed_and_private(record(c.get()), &s, &k));
  // The key keeps the private key it was given, changed K included, and not the one that the seed
  // would expand to.
  EXPECT_EQ((Snapshot{before.pk, sk_a_new_k, seed_a}), snapshot(c.get()));
  // An expanded key alone has no seed.
  KeyPtr d = empty_key(e.nid);
  CBS_VIEW sk_view = view_of(before.sk);
  ASSERT_EQ(1, pqdsa_key_set_private_raw(record(d.get()), &sk_view));
  EXPECT_EQ((Snapshot{before.pk, before.sk, {}}), snapshot(d.get()));
  // `a` holds a seed and `d` does not, yet they compare equal because only the public halves
  // count. A difference, as with `b`, gives 0 and leaves no error, which the last line of the test
  // confirms.
  EXPECT_EQ(1, a->codec->compare_public(a.get(), d.get()));
  EXPECT_EQ(0, a->codec->compare_public(a.get(), b.get()));
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

// DER element of the tag with definite length.
Bytes der(uint8_t tag, const Bytes& content) {
  // Lengths up to 127 take one byte, up to 255 the form 0x81 n, and larger ones 0x82 with two
  // bytes, high byte first: 2560 is 0x0a00 and becomes 82 0a 00. Content must stay below 65536
  // bytes, since the higher bits of the length would be dropped.
  Bytes out = {tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Empty parts add nothing, which is how absent algorithm parameters vanish from the encodings
// built below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The private-key forms of PKCS #8 and the SubjectPublicKeyInfo parameters.
TEST_P(PqdsaKeyTest, EncodedForms) {
  const MldsaEntry& e = GetParam();
  const Bytes seed(32, 0x2c), other_seed(32, 0x2d);
  // The temporary key lives until the end of the full expression, and the snapshot copies its
  // buffers, so nothing here points into a freed key.
  const Snapshot mine = snapshot(key_from_seed(e.nid, seed).get());
  const Snapshot other = snapshot(key_from_seed(e.nid, other_seed).get());
  const Bytes oid = der(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03,
                               static_cast<uint8_t>(0x11 + (e.nid - 994))});
  // `private_key` is the already encoded inner element, which gets wrapped in the outer OCTET
  // STRING. `params` is placed after the OID inside the AlgorithmIdentifier; empty means no
  // parameters at all, which differs from an encoded NULL.
  auto pkcs8 = [&](const Bytes& private_key, const Bytes& params) {
    return der(0x30,
               cat({{0x02, 0x01, 0x00}, der(0x30, cat({oid, params})), der(0x04, private_key)}));
  };
  struct Form {
    const char* what;
    Bytes der;
    int reason;  // 0: accepted
    Snapshot want;
  };
  // The inner tag selects the form: 0x80 for a seed, 0x04 for an expanded key, 0x30 for a SEQUENCE
  // of both. A component of the wrong length expects 137; a wrong structure, or halves that do not
  // match, expects 102. Tag 0xa0 is [0] with the constructed bit set, so it does not count as the
  // seed form.
  const Form forms[] = {
      {"seed", pkcs8(der(0x80, seed), {}), 0, mine},
      {"expanded key", pkcs8(der(0x04, mine.sk), {}), 0, {mine.pk, mine.sk, {}}},
      {"seed and expanded key", pkcs8(der(0x30, cat({der(0x04, seed), der(0x04, mine.sk)})), {}), 0,
       mine},
      {"seed and the expanded key of another pair",
       pkcs8(der(0x30, cat({der(0x04, seed), der(0x04, other.sk)})), {}),
       102,
       {}},
      {"31-byte seed beside an expanded key",
       pkcs8(der(0x30, cat({der(0x04, Bytes(31, 0x2c)), der(0x04, mine.sk)})), {}),
       137,
       {}},
      {"seed only inside the SEQUENCE", pkcs8(der(0x30, der(0x04, seed)), {}), 102, {}},
      {"constructed [0]", pkcs8(der(0xa0, seed), {}), 102, {}},
      {"expanded key one byte short",
       pkcs8(der(0x04, Bytes(mine.sk.begin(), mine.sk.end() - 1)), {}),
       137,
       {}},
      {"trailing element", pkcs8(cat({der(0x80, seed), {0x05, 0x00}}), {}), 102, {}},
      {"NULL parameters", pkcs8(der(0x80, seed), {0x05, 0x00}), 102, {}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    CBS_VIEW v = view_of(f.der);
    KeyPtr key(evp_parse_pkcs8(&v));
    if (f.reason != 0) {
      EXPECT_EQ(nullptr, key);
      EXPECT_EQ(errs(6, f.reason), take_errors());
      continue;
    }
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(f.want, snapshot(key.get()));
    EXPECT_EQ(take_errors(), std::vector<Err>{});
  }
  // SubjectPublicKeyInfo: what the key encodes parses back; parameters are refused.
  KeyPtr key = key_from_seed(e.nid, seed);
  CBB out;
  ASSERT_EQ(1, cbb_init_growable(&out, 64));
  ASSERT_EQ(1, key->codec->encode_public(&out, key.get()));
  Bytes spki(cbb_data(&out), cbb_data(&out) + cbb_len(&out));
  cbb_cleanup(&out);
  // The expected bytes are built by hand, so the encoder is not checked merely against its own
  // parser. The 0x00 before the key is the count of unused bits that opens a BIT STRING.
  EXPECT_EQ(spki, der(0x30, cat({der(0x30, oid), der(0x03, cat({{0x00}, mine.pk}))})));
  CBS_VIEW v = view_of(spki);
  KeyPtr parsed(evp_parse_spki(&v));
  ASSERT_NE(nullptr, parsed);
  EXPECT_EQ((Snapshot{mine.pk, {}, {}}), snapshot(parsed.get()));
  Bytes with_null =
      der(0x30, cat({der(0x30, cat({oid, {0x05, 0x00}})), der(0x03, cat({{0x00}, mine.pk}))}));
  v = view_of(with_null);
  // Wrapping the result in a temporary `KeyPtr` frees the key if the parser returns one after all.
  EXPECT_EQ(nullptr, KeyPtr(evp_parse_spki(&v)));
  EXPECT_EQ(errs(6, 102), take_errors());
  // Raw getters: a length query, a buffer one byte short, a public-only key's private half.
  size_t len = 0;
  EXPECT_EQ(1, key->codec->get_raw_private(key.get(), nullptr, &len));
  EXPECT_EQ(e.sizes->private_key_len, len);
  Bytes buf(len - 1);
  len = buf.size();
  EXPECT_EQ(0, key->codec->get_raw_private(key.get(), buf.data(), &len));
  EXPECT_EQ(errs(6, 100), take_errors());
  len = buf.size();
  // The buffer is still one byte short, yet the expected reason is 130 and not 100: the missing
  // private key has to be noticed before the size of the buffer.
  EXPECT_EQ(0, parsed->codec->get_raw_private(parsed.get(), buf.data(), &len));
  EXPECT_EQ(errs(6, 130), take_errors());
  EXPECT_EQ(0, key->codec->get_raw_private(key.get(), buf.data(), nullptr));
  EXPECT_EQ(errs(14, 67), take_errors());
}

TEST(PqdsaRecords, Lookups) {
  // 993 and 997 lie directly on either side of the valid range 994 to 996, so they catch a bounds
  // test that is off by one.
  for (int nid : {0, 993, 997, 988}) {
    EXPECT_EQ(nullptr, pqdsa_params_by_nid(nid)) << nid;
    KeyPtr key(evp_pkey_allocate());
    EXPECT_EQ(0, evp_pkey_pqdsa_set_params(key.get(), nid));
    EXPECT_EQ(errs(6, 128), take_errors());
  }
  // Keys of two sets never compare equal (and are not read past the shorter key).
  KeyPtr small = key_from_seed(994, Bytes(32, 1)), large = key_from_seed(996, Bytes(32, 1));
  // The larger key is on the left, so a comparison that used its length on both buffers would
  // overrun the smaller one. The sets have to be compared before the bytes.
  EXPECT_EQ(0, large->codec->compare_public(large.get(), small.get()));
}

// The key-operation slots: length query, exact lengths, key checks, representatives.
TEST_P(PqdsaKeyTest, SlotContracts) {
  const MldsaEntry& e = GetParam();
  const size_t n = e.sizes->signature_len;
  KeyPtr key = key_from_seed(e.nid, Bytes(32, 0x5e));
  KeyPtr public_only = empty_key(e.nid);
  Bytes pk = raw_public(key.get());
  CBS_VIEW pk_view = view_of(pk);
  ASSERT_EQ(1, pqdsa_key_set_public_raw(record(public_only.get()), &pk_view));
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  CtxPtr pub_ctx(evp_op_ctx_for_key(public_only.get(), nullptr));
  const Bytes msg = {'h', 'i'}, mu(64, 0x3d);

  // A length query needs no private key.
  size_t len = 0;
  EXPECT_EQ(1, pqdsa_keyop_sign_message(pub_ctx.get(), nullptr, &len, msg.data(), msg.size()));
  EXPECT_EQ(n, len);
  // Cleared so that the second query must write the length itself instead of inheriting the first
  // one's result.
  len = 0;
  EXPECT_EQ(1, pqdsa_keyop_sign(pub_ctx.get(), nullptr, &len, mu.data(), mu.size()));
  EXPECT_EQ(n, len);

  // One byte longer than a signature, so the case that announces `n + 1` bytes of room really has
  // them.
  Bytes sig(n + 1);
  struct SignCase {
    const char* what;
    EVP_KEY_OP_CTX* ctx;
    size_t len;
    bool with_mu;
    size_t mu_len;
    std::vector<Err> errors;
  };
  // `mu_len` matters only where `with_mu` is set. The slots want exact sizes, so room for one byte
  // too many is refused just like one too few, and mu has to be exactly 64 bytes.
  const SignCase sign_cases[] = {
      {"one byte more room", ctx.get(), n + 1, false, 0, errs(6, 100)},
      {"one byte less room", ctx.get(), n - 1, false, 0, errs(6, 100)},
      {"public key only", pub_ctx.get(), n, false, 0, errs(6, 120)},
      {"mu of 63 bytes", ctx.get(), n, true, 63, errs(6, 133)},
      {"mu of 65 bytes", ctx.get(), n, true, 65, errs(6, 133)},
      {"message", ctx.get(), n, false, 0, {}},
      {"mu of 64 bytes", ctx.get(), n, true, 64, {}},
  };
  for (const SignCase& c : sign_cases) {
    SCOPED_TRACE(c.what);
    // The slot reads the capacity from `len` and writes the result there, so it is loaded again
    // for each case.
    len = c.len;
    int r = c.with_mu ? pqdsa_keyop_sign(c.ctx, sig.data(), &len, mu.data(), c.mu_len)
                      : pqdsa_keyop_sign_message(c.ctx, sig.data(), &len, msg.data(), msg.size());
    EXPECT_EQ(c.errors.empty() ? 1 : 0, r);
    EXPECT_EQ(c.errors, take_errors());
    if (r == 1) {
      EXPECT_EQ(n, len);
      const Bytes& signed_bytes = c.with_mu ? mu : msg;
      Bytes s(sig.begin(), sig.begin() + n);
      // Verification goes through the public-only key, which shows that the signature depends on
      // nothing but the public half. The copy `s` drops the spare byte, because `verify_message`
      // passes on the whole vector.
      EXPECT_EQ(1, c.with_mu ? pqdsa_keyop_verify(pub_ctx.get(), s.data(), n, mu.data(), 64)
                             : verify_message(public_only.get(), s, signed_bytes));
    }
  }
  EXPECT_EQ(0, pqdsa_keyop_sign_message(ctx.get(), sig.data(), nullptr, msg.data(), msg.size()));
  EXPECT_EQ(errs(14, 67), take_errors());

  Bytes good = sign_message(key.get(), msg);
  struct VerifyCase {
    const char* what;
    const uint8_t* sig;
    size_t sig_len;
    bool with_mu;
    size_t mu_len;
    std::vector<Err> errors;
  };
  // The overlong case points at `sig` because `good` ends after `n` bytes, and announcing one more
  // there would run past its end. The mu case fails since `mu` is a fixed pattern and not the
  // value derived from `msg`.
  const VerifyCase verify_cases[] = {
      {"no signature", nullptr, n, false, 0, errs(6, 118)},
      {"one byte short", good.data(), n - 1, false, 0, errs(6, 131)},
      {"one byte long", sig.data(), n + 1, false, 0, errs(6, 131)},
      {"mu of 63 bytes", good.data(), n, true, 63, errs(6, 133)},
      {"mu of 65 bytes", good.data(), n, true, 65, errs(6, 133)},
      {"signature of the message against a mu", good.data(), n, true, 64, errs(6, 131)},
      {"valid", good.data(), n, false, 0, {}},
  };
  for (const VerifyCase& c : verify_cases) {
    SCOPED_TRACE(c.what);
    int r = c.with_mu ? pqdsa_keyop_verify(pub_ctx.get(), c.sig, c.sig_len, mu.data(), c.mu_len)
                      : pqdsa_keyop_verify_message(pub_ctx.get(), c.sig, c.sig_len, msg.data(),
                                                   msg.size());
    EXPECT_EQ(c.errors.empty() ? 1 : 0, r);
    EXPECT_EQ(c.errors, take_errors());
  }

  // A context naming the set but holding a key of another type, or no key at all.
  KeyPtr hmac = evptest::hmac_key_from_raw({1, 2, 3});
  // The two contexts below are built by hand on the stack and merely borrow the key and the data.
  // `foreign` names a set, so only the type of its key can be refused (126), while `keyless` names
  // none and expects 124.
  PQDSA_OP_DATA data{pqdsa_params_by_nid(e.nid)};
  EVP_KEY_OP_CTX foreign{};
  foreign.key = hmac.get();
  foreign.data = &data;
  len = n;
  EXPECT_EQ(0, pqdsa_keyop_sign_message(&foreign, sig.data(), &len, msg.data(), msg.size()));
  EXPECT_EQ(errs(6, 126), take_errors());
  EXPECT_EQ(0, pqdsa_keyop_verify_message(&foreign, good.data(), n, msg.data(), msg.size()));
  EXPECT_EQ(errs(6, 126), take_errors());
  EVP_KEY_OP_CTX keyless{};
  PQDSA_OP_DATA no_set{};
  keyless.data = &no_set;
  EXPECT_EQ(0, pqdsa_keyop_sign_message(&keyless, sig.data(), &len, msg.data(), msg.size()));
  EXPECT_EQ(errs(6, 124), take_errors());
  EXPECT_EQ(0, pqdsa_keyop_verify_message(&keyless, good.data(), n, msg.data(), msg.size()));
  EXPECT_EQ(errs(6, 124), take_errors());
}

TEST_P(PqdsaKeyTest, KeyGenerationSlot) {
  const MldsaEntry& e = GetParam();
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyPqdsa, nullptr));
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, evp_pkey_keygen_start(ctx.get()));
  EVP_PKEY* out = nullptr;
  // The context was made from the type alone and has no key to take a parameter set from, so the
  // run must fail until a set is chosen.
  EXPECT_EQ(0, evp_pkey_keygen_run(ctx.get(), &out));
  EXPECT_EQ(errs(6, 124), take_errors());
  EXPECT_EQ(0, pqdsa_keyop_keygen(nullptr, nullptr));
  EXPECT_EQ(errs(14, 67), take_errors());

  // Writes the set straight into the operation data. The refused run leaves the context started,
  // so it can run again without another `evp_pkey_keygen_start`.
  static_cast<PQDSA_OP_DATA*>(ctx->data)->params = pqdsa_params_by_nid(e.nid);
  ASSERT_EQ(1, evp_pkey_keygen_run(ctx.get(), &out));
  KeyPtr key(out);
  EXPECT_EQ(kEvpPkeyPqdsa, key->type);
  Snapshot made = snapshot(key.get());
  ASSERT_EQ(32u, made.seed.size());
  // The kept seed reproduces the pair, and the pair signs and verifies.
  KeyPtr again = key_from_seed(e.nid, made.seed);
  EXPECT_EQ(made, snapshot(again.get()));
  Bytes msg = {7};
  EXPECT_EQ(1, verify_message(again.get(), sign_message(key.get(), msg), msg));
  // A context made from that key generates another key of the same set.
  CtxPtr from_key(evp_op_ctx_for_key(key.get(), nullptr));
  // No set is written this time: it has to come from the key in the context. The new pair must
  // still come from a fresh seed, which the unequal public keys show.
  ASSERT_EQ(1, evp_pkey_keygen_start(from_key.get()));
  EVP_PKEY* second = nullptr;
  ASSERT_EQ(1, evp_pkey_keygen_run(from_key.get(), &second));
  KeyPtr second_key(second);
  EXPECT_EQ(record(key.get())->params, record(second_key.get())->params);
  EXPECT_NE(made.pk, snapshot(second_key.get()).pk);
}

TEST_P(PqdsaKeyTest, DigestSigning) {
  const MldsaEntry& e = GetParam();
  KeyPtr key = key_from_seed(e.nid, Bytes(32, 0x71));
  const Bytes msg = evptest::bytes_of("a whole message");
  Bytes one_shot(e.sizes->signature_len);
  {
    DigestCtx sign;
    ASSERT_EQ(1, evp_digest_sign_setup(sign.get(), nullptr, nullptr, nullptr, key.get()));
    // The algorithm signs whole messages only, so feeding data piecewise is refused with 125. The
    // refusal must leave the context usable, because the one-shot calls below continue with it.
    EXPECT_EQ(0, evp_digest_sign_update(sign.get(), msg.data(), msg.size()));
    EXPECT_EQ(errs(6, 125), take_errors());
    size_t len = 0;
    ASSERT_EQ(1, evp_digest_sign_oneshot(sign.get(), nullptr, &len, msg.data(), msg.size()));
    EXPECT_EQ(one_shot.size(), len);
    ASSERT_EQ(1,
              evp_digest_sign_oneshot(sign.get(), one_shot.data(), &len, msg.data(), msg.size()));
  }
  Bytes by_slot = sign_message(key.get(), msg);
  // Key and message are the same and both signatures verify below, so the difference shows that
  // fresh randomness goes into each signature.
  EXPECT_NE(one_shot, by_slot);
  // Checking both signatures here ties the interfaces together: one made through the slot must
  // verify through the digest calls as well.
  for (const Bytes& sig : {one_shot, by_slot}) {
    DigestCtx verify;
    ASSERT_EQ(1, evp_digest_verify_setup(verify.get(), nullptr, nullptr, nullptr, key.get()));
    EXPECT_EQ(0, evp_digest_verify_update(verify.get(), msg.data(), msg.size()));
    EXPECT_EQ(errs(6, 125), take_errors());
    EXPECT_EQ(
        1, evp_digest_verify_oneshot(verify.get(), sig.data(), sig.size(), msg.data(), msg.size()));
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_EQ(0, evp_digest_verify_oneshot(verify.get(), sig.data(), sig.size(), other.data(),
                                           other.size()));
    EXPECT_EQ(errs(6, 131), take_errors());
  }
}

// Signing that gives up reports (6, 68) with a zeroed signature and length.
TEST_P(PqdsaKeyTest, GivingUpThroughTheSlot) {
  const MldsaEntry& e = GetParam();
  KeyPtr key = key_from_seed(e.nid, Bytes(32, 0x09));
  CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
  bool gave_up = false;
  // With a single attempt allowed, signing gives up as soon as the first candidate is rejected.
  // ML-DSA needs about four to five attempts on average, so a hundred messages are ample to hit
  // such a case.
  mldsa_set_attempt_limit_for_testing(1);
  for (uint8_t m = 0; m < 100 && !gave_up; m++) {
    // Filled with a nonzero pattern so that the zeroing on failure can be told from a buffer that
    // was never touched.
    Bytes sig(e.sizes->signature_len, 0xa5);
    size_t len = sig.size();
    if (pqdsa_keyop_sign_message(ctx.get(), sig.data(), &len, &m, 1) == 1) continue;
    gave_up = true;
    EXPECT_EQ(errs(6, 68), take_errors());
    EXPECT_EQ(0u, len);
    EXPECT_EQ(Bytes(sig.size(), 0), sig);
  }
  // The limit must not stay at one for the tests that follow in this process. The loop uses only
  // EXPECT, which does not return early, so this line is reached even after a failed check.
  mldsa_set_attempt_limit_for_testing(0);
  EXPECT_TRUE(gave_up);
}

// The lambda turns each entry into the suffix of its test name. gtest wants these suffixes unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, PqdsaKeyTest, ::testing::ValuesIn(kMldsaEntries),
                         [](const auto& info) { return std::string("MLDSA") + info.param.name; });

// Sixteen threads as the first users of the three sets' records and the method (alone in their
// process under tests/tsan.sh).
TEST(MldsaThreads, FirstUseOfTheThreeSets) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element. The type is int because `std::vector<bool>` packs
  // several flags into one word, and writing neighbouring ones from different threads would be a
  // data race.
  std::vector<int> ok(16, 0);
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([t, &ok] {
      // The nids take turns: thread 0 gets 994, thread 1 gets 995, thread 2 gets 996, thread 3
      // gets 994 again. Each set thus has at least five threads competing for its first use.
      const int nid = 994 + t % 3;
      CtxPtr gen(evp_op_ctx_for_type(kEvpPkeyPqdsa, nullptr));
      // A thread that fails just returns and leaves its element at 0, which the comparison after
      // the joins reports.
      if (gen == nullptr || !evp_pkey_keygen_start(gen.get())) return;
      static_cast<PQDSA_OP_DATA*>(gen->data)->params = pqdsa_params_by_nid(nid);
      EVP_PKEY* raw = nullptr;
      if (!evp_pkey_keygen_run(gen.get(), &raw)) return;
      KeyPtr key(raw);
      const uint8_t msg[] = {static_cast<uint8_t>(t)};
      CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
      Bytes sig(record(key.get())->params->signature_len);
      size_t len = sig.size();
      ok[t] = pqdsa_keyop_sign_message(ctx.get(), sig.data(), &len, msg, 1) == 1 &&
              pqdsa_keyop_verify_message(ctx.get(), sig.data(), len, msg, 1) == 1;
    });
  }
  // Joining comes before `ok` is read, so all the writes are finished and visible by then.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(16, 1), ok);
}

// One key signing from eight threads at once; each thread has its own context.
TEST(MldsaThreads, OneKeyFromEightThreads) {
  KeyPtr key = key_from_seed(995, Bytes(32, 0x88));
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    // The key is captured by reference and shared, so the contexts are also created from it
    // concurrently. It outlives the threads because they are joined before the test returns.
    threads.emplace_back([t, &ok, &key] {
      CtxPtr ctx(evp_op_ctx_for_key(key.get(), nullptr));
      // Signature length of the set with nid 995, the one used for the shared key. The slot
      // accepts only this exact capacity.
      Bytes sig(3309);
      int good = 1;
      for (uint8_t round = 0; round < 4; round++) {
        const uint8_t msg[] = {static_cast<uint8_t>(t), round};
        size_t len = sig.size();
        // The right side is 1 only if both signing and verifying succeed, so a single failed round
        // leaves `good` at 0 for the rest. Verification is skipped when signing fails.
        good &= pqdsa_keyop_sign_message(ctx.get(), sig.data(), &len, msg, 2) == 1 &&
                pqdsa_keyop_verify_message(ctx.get(), sig.data(), len, msg, 2) == 1;
      }
      ok[t] = good;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(8, 1), ok);
}

}  // namespace
}  // namespace orv_lc
