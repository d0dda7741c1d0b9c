// X25519, Ed25519 and Ed25519ph in the key-object layer: the key-encoding slots (SubjectPublicKeyInfo,
// PKCS #8, raw keys) and the Ed25519 and Ed25519ph method slots, with their error codes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/evp.h"
#include "vectors.hpp"

namespace orv_lc::c25519_test {
namespace {

// Drives the key-encoding slots through each key's codec table and the signing slots through the
// method tables, checking both the return value and the queued error code. Keys come from parsing,
// raw bytes or key generation; a signing test then wraps a private and a public-only key in one
// context each and passes signatures from the first to the second. The error queue is shared
// state: each test clears it on entry and take_error_codes empties it after reading, so an
// expectation sees only codes queued since the last read. Key and Ctx release their objects at
// scope exit.
struct KeyRelease {
  void operator()(EVP_PKEY* k) const { evp_pkey_release(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyRelease>;
struct OpCtxRelease {
  void operator()(EVP_KEY_OP_CTX* c) const { evp_op_ctx_release(c); }
};
using Ctx = std::unique_ptr<EVP_KEY_OP_CTX, OpCtxRelease>;

// A file that cannot be opened gives an empty vector, not an error, so callers must notice it from
// what they do with the bytes. The stream-buffer iterators copy every byte, including those that
// formatted reads would skip as whitespace.
Bytes read_vector_file(const std::string& name) {
  std::ifstream in(test::nist_vector_path(name), std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The view only borrows der, which must stay alive during the call. A refused encoding gives an
// empty Key, and unique_ptr does not call its deleter on null.
Key parse_pkcs8(const Bytes& der) {
  CBS_VIEW in;
  cbs_init_span(&in, der.data(), der.size());
  return Key(evp_parse_pkcs8(&in));
}

Key parse_spki(const Bytes& der) {
  CBS_VIEW in;
  cbs_init_span(&in, der.data(), der.size());
  return Key(evp_parse_spki(&in));
}

// The oldest and newest error codes, then the queue cleared.
std::pair<uint32_t, uint32_t> take_error_codes() {
  auto r = std::make_pair(err_peek_oldest_code(), err_peek_newest_code());
  err_clear_queue();
  return r;
}

// Runs one encoder slot into a growable buffer and reports its result through ok. On failure the
// returned vector is empty; the buffer is cleaned up either way.
Bytes encode(int (*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* key, int* ok) {
  CBB cbb;
  cbb_init_growable(&cbb, 64);
  *ok = slot(&cbb, key);
  Bytes out;
  // The bytes must be copied out before cbb_cleanup, since cbb_data points into the buffer that
  // the cleanup gives up.
  if (*ok) out.assign(cbb_data(&cbb), cbb_data(&cbb) + cbb_len(&cbb));
  cbb_cleanup(&cbb);
  return out;
}

// The PKCS #8 files give the public keys of the SubjectPublicKeyInfo files, and both encode back
// to the same bytes.
TEST(Curve25519Codec, VectorFilesThroughTheCodec) {
  err_clear_queue();
  for (const char* alg : {"Ed25519/ed25519", "X25519/x25519"}) {
    SCOPED_TRACE(alg);
    Bytes pkcs8 = read_vector_file(std::string("asymmetric/") + alg + "-pkcs8.der");
    Bytes spki = read_vector_file(std::string("asymmetric/") + alg + "-pub.der");
    Key priv = parse_pkcs8(pkcs8), pub = parse_spki(spki);
    ASSERT_TRUE(priv && pub);
    // This works across encodings: one key was read with its private half and the other from the
    // public file, and only the public halves are compared.
    EXPECT_EQ(priv->codec->compare_public(priv.get(), pub.get()), 1);
    uint8_t raw[32];
    size_t len = sizeof(raw);
    ASSERT_EQ(evp_pkey_raw_public_bytes(priv.get(), raw, &len), 1);
    // The key starts at byte 12 of the SubjectPublicKeyInfo: 2 bytes of outer header, 7 of
    // algorithm identifier, 2 of BIT STRING header and 1 for the unused-bits count, then 32 bytes
    // of key.
    EXPECT_EQ(to_hex(raw, 32), to_hex(spki.data() + 12, 32));
    int ok = 0;
    // ok needs no check here, because a failed slot leaves encode's result empty and an empty
    // string cannot equal the file that was parsed above.
    EXPECT_EQ(to_hex(encode(priv->codec->encode_private, priv.get(), &ok)), to_hex(pkcs8));
    EXPECT_EQ(to_hex(encode(pub->codec->encode_public, pub.get(), &ok)), to_hex(spki));
    // Version 1 with the public key reads back to the same key.
    Bytes v1 = encode(priv->codec->encode_private_with_public, priv.get(), &ok);
    ASSERT_EQ(ok, 1);
    Key again = parse_pkcs8(v1);
    ASSERT_TRUE(again);
    EXPECT_EQ(priv->codec->compare_public(priv.get(), again.get()), 1);
  }
  // Read once after both algorithms, so a code left behind by any successful step in the loop
  // fails here.
  EXPECT_EQ(take_error_codes().first, 0u);
}

TEST(Curve25519Codec, RefusedEncodings) {
  err_clear_queue();
  const std::string oid_ed = "06032b6570";
  // Lengths are in hex digits, two to a byte: 64 digits make a 32-byte key, 62 make 31 and 66 make
  // 33.
  const std::string key32(64, 'a'), key31(62, 'a'), key33(66, 'a');
  Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  uint8_t pub[32], priv64[64];
  ed25519_keypair_from_seed(pub, priv64, seed.data());
  uint8_t other[32];
  std::memcpy(other, pub, 32);
  // One flipped bit keeps the length right, so the refusal has to come from the value of the key,
  // not from its size.
  other[0] ^= 1;
  struct Case {
    const char* what;
    bool pkcs8;
    std::string der;
  };
  // The DER lengths in each row add up, so a row is refused for the defect it names and not for a
  // broken frame. For the 31-byte key: 7 bytes of algorithm, 2 of header, 1 for unused bits and 31
  // of key make 41, the 29 in its outer header. A new row needs its outer and inner lengths worked
  // out the same way.
  const Case cases[] = {
      {"NULL parameter", false, "302c3007" + oid_ed + "0500032100" + key32},
      {"31-byte key", false, "30293005" + oid_ed + "032000" + key31},
      {"33-byte key", false, "302b3005" + oid_ed + "032200" + key33},
      {"mismatched public key", true,
       "3051020101" + std::string("3005") + oid_ed + "04220420" + to_hex(seed) + "812100" +
           to_hex(other)},
      {"31-byte seed", true, "302d020100" + std::string("3005") + oid_ed + "0421041f" + key31},
      {"parameter in PKCS #8", true,
       "3030020100" + std::string("3007") + oid_ed + "050004220420" + to_hex(seed)},
  };
  for (const Case& c : cases) {
    Bytes der = from_hex(c.der);
    Key k = c.pkcs8 ? parse_pkcs8(der) : parse_spki(der);
    EXPECT_EQ(k, nullptr) << c.what;
    // Only the oldest code is pinned, which is the first cause; codes queued after it are not
    // constrained.
    EXPECT_EQ(take_error_codes().first, err_pack(6, 102)) << c.what;
  }
  // The matching public key in version 1 is accepted.
  Key good = parse_pkcs8(from_hex("3051020101" + std::string("3005") + oid_ed + "04220420" +
                                  to_hex(seed) + "812100" + to_hex(pub)));
  EXPECT_TRUE(good);
  // A public-only key has no PKCS #8 form (6, 130, without 105) but encodes its public key.
  for (int type : {948, 949}) {
    // The Ed25519 public key also serves for type 948, since an X25519 public value is just 32
    // bytes.
    Key k(evp_pkey_from_raw_public(type, pub, 32));
    ASSERT_TRUE(k);
    int ok = 1;
    encode(k->codec->encode_private, k.get(), &ok);
    EXPECT_EQ(ok, 0);
    // Comparing oldest and newest shows that no different code sits at either end of the queue, as
    // it would if a caller further out had added its own.
    EXPECT_EQ(take_error_codes(), std::make_pair(err_pack(6, 130), err_pack(6, 130))) << type;
    encode(k->codec->encode_private_with_public, k.get(), &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 130));
    encode(k->codec->encode_public, k.get(), &ok);
    EXPECT_EQ(ok, 1);
    uint8_t raw[32];
    size_t len = sizeof(raw);
    EXPECT_EQ(k->codec->get_raw_private(k.get(), raw, &len), 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 130));
  }
}

// Raw private keys: X25519 keeps the 32 bytes as given and derives the public value; Ed25519
// derives the public key from the seed and refuses a different one; short buffers fail (6, 100).
TEST(Curve25519Codec, RawPrivateKeys) {
  err_clear_queue();
  Rng rng(60);
  uint8_t raw[32], pub[32], want[32], priv64[64];
  rng.fill(raw, 32);
  raw[0] |= 7;  // unclamped bits stay as given
  for (int type : {948, 949, 997}) {
    Key k(evp_pkey_allocate());
    // The type has to be selected before anything else, because the following calls go through
    // k->codec.
    ASSERT_EQ(evp_pkey_select_type(k.get(), type), 1);
    ASSERT_EQ(k->codec->set_raw_private(k.get(), raw, 32, nullptr, 0), 1);
    // Type 948 is checked against the X25519 derivation; 949 and 997 share the Ed25519 derivation
    // from a seed.
    if (type == 948) {
      x25519_public_from_private(want, raw);
    } else {
      ed25519_keypair_from_seed(want, priv64, raw);
    }
    size_t len = 32;
    ASSERT_EQ(k->codec->get_raw_public(k.get(), pub, &len), 1);
    EXPECT_EQ(to_hex(pub), to_hex(want)) << type;
    uint8_t back[32];
    len = 32;
    ASSERT_EQ(k->codec->get_raw_private(k.get(), back, &len), 1);
    // The low three bits of raw[0] are set and X25519 clamping would clear them, so this fails if
    // the codec stored a clamped key.
    EXPECT_EQ(to_hex(back), to_hex(raw)) << type;
    // len is the capacity on entry and the size on return, so it is set again before a call that
    // depends on it. Here it is one byte short.
    len = 31;
    EXPECT_EQ(k->codec->get_raw_private(k.get(), back, &len), 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 100));
    // A null buffer makes the call a length query; starting from 0 shows that the capacity is not
    // consulted then.
    len = 0;
    EXPECT_EQ(k->codec->get_raw_public(k.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 32u);
    // A given public key must be the derived one.
    EXPECT_EQ(k->codec->set_raw_private(k.get(), raw, 32, want, 32), 1);
    // One flipped bit makes the supplied public key differ from the derived one. The refusal is
    // expected for all three types, X25519 included.
    want[5] ^= 0x10;
    EXPECT_EQ(k->codec->set_raw_private(k.get(), raw, 32, want, 32), 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 102));
    EXPECT_EQ(k->codec->set_raw_private(k.get(), raw, 31, nullptr, 0), 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 102));
    EXPECT_EQ(k->codec->bits(k.get()), 253);
    // An X25519 key yields a 32-byte shared secret, an Ed25519 or Ed25519ph key a 64-byte
    // signature.
    EXPECT_EQ(k->codec->max_output_size(k.get()), type == 948 ? 32 : 64);
  }
}

// ---- methods -------------------------------------------------------------------------------------

Key ed25519_private_key(int type) {
  // This is the secret key of RFC 8032 TEST 2, and the fixed signature in SignAndVerifyMessages
  // depends on it.
  Bytes seed = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Key k(evp_pkey_allocate());
  evp_pkey_select_type(k.get(), type);
  // No public key is passed, so the public half of the record is derived from the seed. The
  // signing tests read it from there to build their verifying key.
  k->codec->set_raw_private(k.get(), seed.data(), 32, nullptr, 0);
  return k;
}

TEST(Ed25519Method, SignAndVerifyMessages) {
  err_clear_queue();
  const EVP_KEY_OP_METHOD* m = evp_op_method_ed25519();
  ASSERT_NE(m->sign_message, nullptr);
  Key priv = ed25519_private_key(949);
  const auto* record = static_cast<const ED25519_KEY*>(priv->key);
  Key pub(evp_pkey_from_raw_public(949, record->public_key, 32));
  // Declared after the keys, so the contexts are released before the keys they were made for. vctx
  // holds no private half and serves for the refusals of signing below.
  Ctx sctx(evp_op_ctx_for_key(priv.get(), nullptr)), vctx(evp_op_ctx_for_key(pub.get(), nullptr));
  const uint8_t msg[] = {0x72};
  // One byte larger than a signature, so that the call with capacity 65 and the verification with
  // length 65 stay inside the array.
  uint8_t sig[65];
  size_t len = 0;
  // Length query, short buffer, signing, and RFC 8032 TEST 2's signature.
  EXPECT_EQ(m->sign_message(sctx.get(), nullptr, &len, msg, 1), 1);
  EXPECT_EQ(len, 64u);
  len = 63;
  EXPECT_EQ(m->sign_message(sctx.get(), sig, &len, msg, 1), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 100));
  // A refused call leaves len as the caller set it; the successful call below lowers it from 65 to
  // 64.
  EXPECT_EQ(len, 63u);
  len = 65;
  ASSERT_EQ(m->sign_message(sctx.get(), sig, &len, msg, 1), 1);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(
      to_hex(sig, 64),
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
      "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_EQ(m->verify_message(vctx.get(), sig, 64, msg, 1), 1);
  for (size_t bad_len : {size_t{63}, size_t{65}}) {
    EXPECT_EQ(m->verify_message(vctx.get(), sig, bad_len, msg, 1), 0);
    EXPECT_EQ(take_error_codes().first, err_pack(6, 131));
  }
  // The length is still 64, so this refusal comes from the signature check itself, yet it carries
  // the same code as a wrong length.
  sig[3] ^= 1;
  EXPECT_EQ(m->verify_message(vctx.get(), sig, 64, msg, 1), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 131));
  // A public-only key cannot sign, not even a length query.
  EXPECT_EQ(m->sign_message(vctx.get(), nullptr, &len, msg, 1), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 130));
  // A context without a key object refuses with (6, 117) and leaves the output alone.
  Ctx bare(evp_op_ctx_for_type(949, nullptr));
  len = 64;
  // The fill pattern lets the loop at the end show that neither refused call wrote into the
  // buffer.
  std::memset(sig, 0x5a, sizeof(sig));
  EXPECT_EQ(m->sign_message(bare.get(), sig, &len, msg, 1), 0);
  EXPECT_EQ(m->verify_message(bare.get(), sig, 64, msg, 1), 0);
  EXPECT_EQ(take_error_codes(), std::make_pair(err_pack(6, 117), err_pack(6, 117)));
  for (uint8_t b : sig) EXPECT_EQ(b, 0x5a);
}

// Wycheproof through the verify hook: valid rows verify, invalid ones fail with (6, 131).
TEST(Ed25519Method, Wycheproof) {
  err_clear_queue();
  const EVP_KEY_OP_METHOD* m = evp_op_method_ed25519();
  size_t n = test::for_each_wycheproof_test("ed25519_test.json", [&](const nlohmann::json& g,
                                                                     const nlohmann::json& t) {
    Bytes pk = from_hex(g["publicKey"]["pk"]), msg = from_hex(t["msg"]), sig = from_hex(t["sig"]);
    Key pub(evp_pkey_from_raw_public(949, pk.data(), pk.size()));
    ASSERT_TRUE(pub);
    Ctx ctx(evp_op_ctx_for_key(pub.get(), nullptr));
    bool valid = t["result"] == "valid";
    // The row's own signature length is passed on unchanged, so a signature that is too short or
    // too long must end in the same code as a wrong one.
    EXPECT_EQ(m->verify_message(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()),
              valid ? 1 : 0)
        << t["tcId"];
    EXPECT_EQ(take_error_codes().first, valid ? 0u : err_pack(6, 131)) << t["tcId"];
  });
  // Guards against a file that yields few or no rows, where the checks inside the lambda would
  // pass without having run.
  EXPECT_GT(n, 100u);
}

TEST(Ed25519Method, GeneratedKeysSignAndVerify) {
  err_clear_queue();
  const EVP_KEY_OP_METHOD* m = evp_op_method_ed25519();
  Key k(evp_pkey_allocate());
  Ctx gen(evp_op_ctx_for_type(949, nullptr));
  // k has no type yet and the context was made from a type alone, so key generation itself must
  // give k its type and its record.
  ASSERT_EQ(m->keygen(gen.get(), k.get()), 1);
  EXPECT_EQ(evp_pkey_type_id(k.get()), 949);
  const auto* record = static_cast<const ED25519_KEY*>(k->key);
  ASSERT_EQ(record->has_private, 1);
  // The record's public half is the one derived from its seed.
  uint8_t want[32], priv64[64];
  ed25519_keypair_from_seed(want, priv64, record->seed);
  EXPECT_EQ(to_hex(record->public_key, 32), to_hex(want));
  Key pub(evp_pkey_from_raw_public(949, record->public_key, 32));
  Ctx sctx(evp_op_ctx_for_key(k.get(), nullptr)), vctx(evp_op_ctx_for_key(pub.get(), nullptr));
  const uint8_t msg[] = "message";
  uint8_t sig[64];
  size_t len = 64;
  // sizeof counts the terminating zero, so 8 bytes are signed; verification must use the same
  // length.
  ASSERT_EQ(m->sign_message(sctx.get(), sig, &len, msg, sizeof(msg)), 1);
  EXPECT_EQ(m->verify_message(vctx.get(), sig, 64, msg, sizeof(msg)), 1);
  EXPECT_EQ(take_error_codes().first, 0u);
}

TEST(Ed25519phMethod, DigestsAndContexts) {
  err_clear_queue();
  const EVP_KEY_OP_METHOD* m = evp_op_method_ed25519ph();
  Key priv = ed25519_private_key(997);
  const auto* record = static_cast<const ED25519_KEY*>(priv->key);
  Key pub(evp_pkey_from_raw_public(997, record->public_key, 32));
  Ctx sctx(evp_op_ctx_for_key(priv.get(), nullptr)), vctx(evp_op_ctx_for_key(pub.get(), nullptr));
  uint8_t digest[65], sig[64], sig2[64];
  // The largest value is 64 * 3 = 192, so nothing wraps and all bytes differ. The extra byte at
  // index 64 would change the signature if it were hashed.
  for (int i = 0; i < 65; ++i) digest[i] = static_cast<uint8_t>(i * 3);
  size_t len = 64;
  // Digest 63 refused (6, 100) when signing, (6, 131) when verifying; 65 signs the first 64.
  EXPECT_EQ(m->sign(sctx.get(), sig, &len, digest, 63), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 100));
  ASSERT_EQ(m->sign(sctx.get(), sig, &len, digest, 65), 1);
  ASSERT_EQ(m->sign(sctx.get(), sig2, &len, digest, 64), 1);
  // Ed25519ph signatures are deterministic, so equal bytes prove that the 65th digest byte was
  // ignored.
  EXPECT_EQ(to_hex(sig), to_hex(sig2));
  // Checks the slot's output with the direct verify function, using an empty context string as
  // sctx has none set yet.
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, record->public_key, nullptr, 0), 1);
  EXPECT_EQ(m->verify(vctx.get(), sig, 64, digest, 65), 1);
  EXPECT_EQ(m->verify(vctx.get(), sig, 64, digest, 63), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 131));
  EXPECT_EQ(m->verify(vctx.get(), sig, 63, digest, 64), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 131));
  len = 0;
  EXPECT_EQ(m->sign(sctx.get(), nullptr, &len, digest, 64), 1);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(m->sign(vctx.get(), nullptr, &len, digest, 64), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 130));

  // Context strings: 255 bytes stored, 256 refused without an error; a signature made with a
  // context verifies only with it.
  uint8_t text[256];
  std::memset(text, 'c', sizeof(text));
  // RFC 8032 stores the context length in one octet, so 255 is the longest that fits. The string
  // is set with the command named kPeerKey and read back with kGetContextString.
  EVP_BYTE_SPAN span = {text, 256};
  EXPECT_EQ(m->ctrl(sctx.get(), evp_ctrl::kPeerKey, 0, &span), 0);
  EXPECT_EQ(take_error_codes().first, 0u);
  span.len = 255;
  ASSERT_EQ(m->ctrl(sctx.get(), evp_ctrl::kPeerKey, 0, &span), 1);
  EVP_BYTE_SPAN got = {nullptr, 0};
  ASSERT_EQ(m->ctrl(sctx.get(), evp_ctrl::kGetContextString, 0, &got), 1);
  EXPECT_EQ(got.len, 255u);
  len = 64;
  ASSERT_EQ(m->sign(sctx.get(), sig, &len, digest, 64), 1);
  // vctx has no context string yet, so the signature made with 255 bytes of context must fail. The
  // code it queues is discarded on the next line.
  EXPECT_EQ(m->verify(vctx.get(), sig, 64, digest, 64), 0);
  err_clear_queue();
  ASSERT_EQ(m->ctrl(vctx.get(), evp_ctrl::kPeerKey, 0, &span), 1);
  EXPECT_EQ(m->verify(vctx.get(), sig, 64, digest, 64), 1);
  // A duplicated context keeps the string.
  Ctx dup(evp_op_ctx_duplicate(vctx.get()));
  ASSERT_TRUE(dup);
  // The signature needs the context string, so success here proves that the string was carried
  // over.
  EXPECT_EQ(m->verify(dup.get(), sig, 64, digest, 64), 1);
  // A source without data is refused with (14, 67), and the destination keeps its own.
  void* const held = vctx->data;
  vctx->data = nullptr;
  void* const dup_data = dup->data;
  // The destination comes first and the source second. vctx has had its data taken away, so the
  // copy must fail before it touches dup.
  EXPECT_EQ(m->copy(dup.get(), vctx.get()), 0);
  EXPECT_EQ(take_error_codes(), std::make_pair(err_pack(14, 67), err_pack(14, 67)));
  EXPECT_EQ(dup->data, dup_data);
  // The record goes back so that the release of vctx at scope exit finds it. The checks since it
  // was detached are EXPECTs, because an ASSERT could return before this line.
  vctx->data = held;
  // Only SHA-512 as digest; unknown commands refused (6, 101).
  EXPECT_EQ(m->ctrl(sctx.get(), evp_ctrl::kSetDigest, 0, const_cast<EVP_MD*>(digest_sha512())), 1);
  EXPECT_EQ(m->ctrl(sctx.get(), evp_ctrl::kSetDigest, 0, const_cast<EVP_MD*>(digest_sha256())), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 101));
  EXPECT_EQ(m->ctrl(sctx.get(), 77, 0, nullptr), 0);
  EXPECT_EQ(take_error_codes().first, err_pack(6, 101));
}

}  // namespace
}  // namespace orv_lc::c25519_test
