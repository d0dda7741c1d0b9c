// HMAC signing through digest signing, and HKDF through key-operation contexts: the RFC and
// Wycheproof vectors and the error cases of both methods.
#include <gtest/gtest.h>

#include <cstring>

#include "fipsmodule/evp/evp_test_util.hpp"
#include "orv_lc/hkdf.h"
#include "vectors.hpp"

namespace orv_lc {
namespace {

using evptest::bytes_of;
using evptest::CtxPtr;
using evptest::DigestCtx;
using evptest::Err;
using evptest::from_hex;
using evptest::KeyPtr;
using evptest::take_errors;
using evptest::to_hex;

// ---- HMAC

// How a message reaches the signer.
enum class Feed { kOneShot, kUpdates };

// Returns the tag, or an empty vector when set-up, an update or the final fails, so a failed run
// cannot equal a real tag. Both feeds have to give the same tag for the same key and message.
std::vector<uint8_t> hmac_sign(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                               Feed feed) {
  DigestCtx ctx;
  if (!evp_digest_sign_setup(ctx.get(), nullptr, md, nullptr, key)) return {};
  // The buffer holds the longest digest. len goes in as that capacity and comes back as the number
  // of bytes written, to which the vector is cut at the end.
  std::vector<uint8_t> tag(EVP_MAX_MD_SIZE);
  size_t len = tag.size();
  if (feed == Feed::kOneShot) {
    if (!evp_digest_sign_oneshot(ctx.get(), tag.data(), &len, msg.data(), msg.size())) return {};
  } else {
    // Uneven pieces, some empty.
    size_t at = 0;
    // The piece sizes run 0, 5, 40, 17, 57, 2 and so on, below 67. A 50-byte message is fed as 0,
    // 5, 40 and a last piece of 5, since std::min clips the 17. The zero step cannot stall the
    // loop, because the next step after it is 5. An empty message gets no update call at all and
    // goes straight to the final.
    for (size_t step = 0; at < msg.size(); step = (step * 7 + 5) % 67) {
      size_t n = std::min(step, msg.size() - at);
      if (!evp_digest_sign_update(ctx.get(), msg.data() + at, n)) return {};
      at += n;
    }
    if (!evp_digest_sign_final(ctx.get(), tag.data(), &len)) return {};
  }
  tag.resize(len);
  return tag;
}

// One digest with its vector files. The digest is held as a function pointer and fetched by a call
// where it is needed.
struct HmacFile {
  const char* rfc;  // RFC 4231 file of the vector package, or nullptr
  const char* wycheproof;
  const EVP_MD* (*md)();
};

// Both vector tests walk this table. Rows whose rfc is nullptr are skipped by the RFC test but
// still take part in the Wycheproof test, so wycheproof must be set in each row.
const HmacFile kHmacFiles[] = {
    {nullptr, "hmac_sha1_test.json", digest_sha1},
    {"HMAC/rfc-4231-sha224.txt", "hmac_sha224_test.json", digest_sha224},
    {"HMAC/rfc-4231-sha256.txt", "hmac_sha256_test.json", digest_sha256},
    {"HMAC/rfc-4231-sha384.txt", "hmac_sha384_test.json", digest_sha384},
    {"HMAC/rfc-4231-sha512.txt", "hmac_sha512_test.json", digest_sha512},
    {nullptr, "hmac_sha512_224_test.json", digest_sha512_224},
    {nullptr, "hmac_sha512_256_test.json", digest_sha512_256},
    {nullptr, "hmac_sha3_224_test.json", digest_sha3_224},
    {nullptr, "hmac_sha3_256_test.json", digest_sha3_256},
    {nullptr, "hmac_sha3_384_test.json", digest_sha3_384},
    {nullptr, "hmac_sha3_512_test.json", digest_sha3_512},
};

// Each record is signed twice: with an imported key in one shot, and with a generated key in
// uneven updates. A fault in either key source or in either feeding style therefore shows against
// the same expected tag.
TEST(EvpHmac, Rfc4231) {
  size_t checked = 0;
  for (const HmacFile& f : kHmacFiles) {
    if (f.rfc == nullptr) continue;
    for (const auto& r : evptest::read_kv_records(test::nist_vector_path(f.rfc))) {
      std::vector<uint8_t> key = from_hex(r.at("Key")), msg = from_hex(r.at("Msg"));
      const std::string& want = r.at("MD");
      KeyPtr raw = evptest::hmac_key_from_raw(key), generated = evptest::hmac_key_from_keygen(key);
      ASSERT_TRUE(raw && generated);
      EXPECT_EQ(to_hex(hmac_sign(raw.get(), f.md(), msg, Feed::kOneShot)), want) << f.rfc;
      EXPECT_EQ(to_hex(hmac_sign(generated.get(), f.md(), msg, Feed::kUpdates)), want) << f.rfc;
      ++checked;
    }
  }
  // The fixed total over the four RFC files catches a reader that silently yields too few records,
  // which the loop alone would pass.
  EXPECT_EQ(checked, 24u);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpHmac, WycheproofAllDigests) {
  size_t checked = 0;
  for (const HmacFile& f : kHmacFiles) {
    size_t n = test::for_each_wycheproof_test(f.wycheproof, [&](const auto& group, const auto& t) {
      std::vector<uint8_t> key = from_hex(t["key"]), msg = from_hex(t["msg"]);
      std::string want = t["tag"];
      // tagSize counts bits, so 128 stands for the first 16 bytes of the tag.
      size_t tag_bytes = group["tagSize"].template get<size_t>() / 8;
      // Two bits of the id choose the path, so four ids in a row cover each pairing: 1 is raw and
      // one-shot, 2 is generated and updates, 3 is raw and updates, 4 is generated and one-shot.
      int id = t["tcId"];
      // Alternate key sources and feeding styles over the file.
      KeyPtr pkey = id % 2 ? evptest::hmac_key_from_raw(key) : evptest::hmac_key_from_keygen(key);
      // A fatal assertion here leaves only the lambda, not the test, so a bad vector does not by
      // itself end the outer loop over the files.
      ASSERT_TRUE(pkey);
      std::vector<uint8_t> tag =
          hmac_sign(pkey.get(), f.md(), msg, id % 4 < 2 ? Feed::kOneShot : Feed::kUpdates);
      // The full length is checked before the cut below. It also turns the empty vector of a
      // failed signing into a failure here, which matters for invalid vectors: an empty tag would
      // differ from the expected one and pass.
      ASSERT_EQ(tag.size(), evp_md_output_size(f.md())) << f.wycheproof << " " << id;
      tag.resize(tag_bytes);
      // A result other than "valid" means that the listed tag must not come out. The signing
      // itself still has to succeed.
      if (t["result"] == "valid") {
        EXPECT_EQ(to_hex(tag), want) << f.wycheproof << " " << id;
      } else {
        EXPECT_NE(to_hex(tag), want) << f.wycheproof << " " << id;
      }
    });
    EXPECT_GT(n, 0u) << f.wycheproof;
    checked += n;
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

// Computes the expected tag with the one-shot HMAC function, so the digest signing path is not
// compared with itself. The length comes back through an unsigned int, unlike the size_t of the
// signing calls.
std::vector<uint8_t> reference_mac(const EVP_MD* md, const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_NE(hmac_oneshot(md, key.data(), key.size(), msg.data(), msg.size(), out.data(), &len),
            nullptr);
  out.resize(len);
  return out;
}

// Finals work on a copy: a second final after more data signs the longer prefix, and a copied
// digest context goes on on its own.
TEST(EvpHmac, RepeatedFinalsAndCopies) {
  // The key is 101 bytes long. That is above the 64-byte block of SHA-1 and SHA-256, where HMAC
  // hashes the key first, and below the 128 and 136 bytes of SHA-512 and SHA3-256, where it is
  // padded. The loop thus covers both ways of preparing a key.
  std::vector<uint8_t> key = bytes_of(
      "a key longer than one SHA-256 block, a key longer than one "
      "SHA-256 block, a key longer than one block");
  std::vector<uint8_t> part1 = bytes_of("first part, "), part2 = bytes_of("second part");
  std::vector<uint8_t> both = part1;
  both.insert(both.end(), part2.begin(), part2.end());
  for (const EVP_MD* md : {digest_sha256(), digest_sha1(), digest_sha512(), digest_sha3_256()}) {
    KeyPtr pkey = evptest::hmac_key_from_raw(key);
    DigestCtx ctx;
    EVP_KEY_OP_CTX* pctx = nullptr;
    ASSERT_TRUE(evp_digest_sign_setup(ctx.get(), &pctx, md, nullptr, pkey.get()));
    // The pointer handed out is the digest context's own key-operation context, so it is only
    // looked at here and not released.
    EXPECT_EQ(pctx, ctx.get()->pctx);
    EXPECT_EQ(evp_md_ctx_is_hmac_signing(ctx.get()), 1);
    uint8_t tag[EVP_MAX_MD_SIZE];
    size_t len = sizeof(tag);
    ASSERT_TRUE(evp_digest_sign_update(ctx.get(), part1.data(), part1.size()));
    ASSERT_TRUE(evp_digest_sign_final(ctx.get(), tag, &len));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + len), reference_mac(md, key, part1));

    // The copy is taken after a final and before the second part is added. Both contexts therefore
    // stand at the same prefix, and whatever one absorbs from here on must not show in the other.
    DigestCtx copy;
    ASSERT_TRUE(ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(copy.get(), ctx.get()));
    EXPECT_EQ(evp_md_ctx_is_hmac_signing(copy.get()), 1);
    ASSERT_TRUE(evp_digest_sign_update(ctx.get(), part2.data(), part2.size()));
    len = sizeof(tag);
    ASSERT_TRUE(evp_digest_sign_final(ctx.get(), tag, &len));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + len), reference_mac(md, key, both));

    // The copy still holds only the first part; it takes other data of its own.
    ASSERT_TRUE(evp_digest_sign_update(copy.get(), part1.data(), part1.size()));
    len = sizeof(tag);
    ASSERT_TRUE(evp_digest_sign_final(copy.get(), tag, &len));
    std::vector<uint8_t> twice = part1;
    twice.insert(twice.end(), part1.begin(), part1.end());
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + len), reference_mac(md, key, twice));
  }
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

// The first block puts one properly set-up context through size queries and refused calls; the
// table then gives each failing call a fresh context. Errors are taken after each group, so an
// expected list holds just what that group queued.
TEST(EvpHmac, SigningErrors) {
  KeyPtr key = evptest::hmac_key_from_raw(bytes_of("key"));
  uint8_t tag[64];
  {
    DigestCtx ctx;
    ASSERT_TRUE(evp_digest_sign_setup(ctx.get(), nullptr, digest_sha256(), nullptr, key.get()));
    // With a null output the length is purely a result: it starts at 0 and still comes back as 32,
    // the SHA-256 tag size.
    size_t len = 0;
    ASSERT_EQ(evp_digest_sign_final(ctx.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 32u);
    len = 0;
    ASSERT_EQ(evp_digest_sign_oneshot(ctx.get(), nullptr, &len, tag, 5), 1);
    EXPECT_EQ(len, 32u);
    // One byte less than the tag needs, so the final must refuse instead of writing a shortened
    // tag.
    len = 31;
    EXPECT_EQ(evp_digest_sign_final(ctx.get(), tag, &len), 0);
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 100, ""}}));
    // HMAC contexts do not verify.
    EXPECT_EQ(evp_digest_verify_update(ctx.get(), tag, 1), 0);
    EXPECT_EQ(evp_digest_verify_final(ctx.get(), tag, 32), 0);
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 125, ""}, {6, 125, ""}}));
    // The signing context refuses key generation: it runs under the sign code.
    EVP_PKEY* none = nullptr;
    EXPECT_EQ(evp_pkey_keygen_run(ctx.get()->pctx, &none), 0);
    EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 126, ""}}));
  }
  // A call that must return 0 on a context without any set-up, and the exact errors it must leave.
  // A row that needs a set-up makes it within its own call.
  struct Row {
    const char* name;
    std::function<int(EVP_MD_CTX*)> call;
    std::vector<Err> errors;
  };
  const Row rows[] = {
      {"verify set-up with an HMAC key",
       [&](EVP_MD_CTX* c) {
         return evp_digest_verify_setup(c, nullptr, digest_sha256(), nullptr, key.get());
       },
       {{6, 125, ""}}},
      {"sign set-up without a digest",
       [&](EVP_MD_CTX* c) {
         return evp_digest_sign_setup(c, nullptr, nullptr, nullptr, key.get());
       },
       {{6, 119, ""}}},
      {"update without set-up",
       [&](EVP_MD_CTX* c) { return evp_digest_sign_update(c, tag, 1); },
       {{6, 125, ""}}},
      {"one-shot without a key-operation context",
       [&](EVP_MD_CTX* c) {
         // The capacity matches the 64-byte buffer, so the refusal comes from the absent
         // key-operation context and not from a short output.
         size_t len = 64;
         return evp_digest_sign_oneshot(c, tag, &len, tag, 1);
       },
       {{14, 67, ""}}},
      {"one-shot verify without a key-operation context",
       [&](EVP_MD_CTX* c) { return evp_digest_verify_oneshot(c, tag, 32, tag, 1); },
       {{14, 67, ""}}},
      {"sign set-up with a key type without a method",
       [&](EVP_MD_CTX* c) {
         // The key is allocated but no type is selected. This set-up fails without queueing an
         // error, unlike the other rows.
         KeyPtr untyped(evp_pkey_allocate());
         return evp_digest_sign_setup(c, nullptr, digest_sha256(), nullptr, untyped.get());
       },
       {}},
      {"sign set-up with a method without signing",
       [&](EVP_MD_CTX* c) {
         KeyPtr kem(evp_pkey_allocate());
         evp_pkey_select_type(kem.get(), kEvpPkeyKem);
         return evp_digest_sign_setup(c, nullptr, digest_sha256(), nullptr, kem.get());
       },
       {{6, 125, ""}}},
  };
  for (const Row& r : rows) {
    DigestCtx ctx;
    EXPECT_EQ(r.call(ctx.get()), 0) << r.name;
    EXPECT_EQ(take_errors(), r.errors) << r.name;
  }
}

TEST(EvpHmac, KeyGeneration) {
  // Runs a whole key generation, with the given controls between start and run, and returns the
  // resulting key bytes as text. The controls have to come after the start and before the run to
  // affect the key.
  auto generate = [](const std::function<void(EVP_KEY_OP_CTX*)>& controls) {
    CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
    EXPECT_TRUE(evp_pkey_keygen_start(ctx.get()));
    controls(ctx.get());
    // Starting from null makes the run supply the key object, which this lambda then owns and
    // releases after reading it back.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(evp_pkey_keygen_run(ctx.get(), &key), 1);
    uint8_t out[64];
    size_t len = sizeof(out);
    EXPECT_EQ(key->codec->get_raw_private(key, out, &len), 1);
    EXPECT_EQ(key->type, kEvpPkeyHmac);
    evp_pkey_release(key);
    return std::string(out, out + len);
  };
  // Generation without a key control succeeds and gives an empty key; it does not fail and does
  // not make up random bytes.
  EXPECT_EQ(generate([](EVP_KEY_OP_CTX*) {}), "");
  EXPECT_EQ(generate([](EVP_KEY_OP_CTX* c) {
              EXPECT_EQ(c->method->ctrl_str(c, "key", "plain text"), 1);
            }),
            "plain text");
  EXPECT_EQ(generate([](EVP_KEY_OP_CTX* c) {
              // The digits mix upper and lower case on purpose: 70 6C 61 69 6e reads as "plain".
              EXPECT_EQ(c->method->ctrl_str(c, "hexkey", "706C61696e"), 1);
            }),
            "plain");
  // A second command replaces the key; an empty one empties it.
  EXPECT_EQ(generate([](EVP_KEY_OP_CTX* c) {
              EXPECT_EQ(c->method->ctrl_str(c, "key", "one"), 1);
              // The numeric control reaches the same stored key as the text command. Length 0 with
              // a null pointer counts as a valid empty key, so "one" is gone afterwards.
              EXPECT_EQ(evp_op_ctx_control(c, 855, 4, 4118, 0, nullptr), 1);
            }),
            "");
  EXPECT_EQ(generate([](EVP_KEY_OP_CTX* c) {
              // A good key is set first, then each refused command must leave it in place. The
              // refusals differ: -2 for the oversized length and for an unknown name, 0 for an odd
              // digit count, for non-hex digits and for a null value. None of them queues an
              // error.
              EXPECT_EQ(c->method->ctrl_str(c, "key", "kept"), 1);
              std::vector<uint8_t> big(32768, 'x');
              EXPECT_EQ(evp_op_ctx_control(c, 855, 4, 4118, 32768, big.data()), -2);
              EXPECT_EQ(c->method->ctrl_str(c, "hexkey", "abc"), 0);
              EXPECT_EQ(c->method->ctrl_str(c, "hexkey", "zz"), 0);
              EXPECT_EQ(c->method->ctrl_str(c, "key", nullptr), 0);
              EXPECT_EQ(c->method->ctrl_str(c, "other", "x"), -2);
            }),
            "kept");
  EXPECT_EQ(take_errors(), std::vector<Err>{});

  // The key generation slot itself.
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHmac, nullptr));
  // The slot is called directly, past the generic run, so that the null destination reaches the
  // method's own check.
  EXPECT_EQ(ctx->method->keygen(ctx.get(), nullptr), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{14, 67, ""}}));
  EXPECT_EQ(hmac_key_set_bytes(nullptr, nullptr), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{14, 67, ""}}));
}

// ---- HKDF

struct HkdfCase {
  // The tests fill this struct by position, so the order of digest, input key, salt, info and size
  // must stay as it is.
  const EVP_MD* md;
  std::vector<uint8_t> ikm, salt, info;
  size_t size;
};

// Sets the inputs either through the byte controls or through the hex text controls.
bool set_hkdf_inputs(EVP_KEY_OP_CTX* ctx, const HkdfCase& c, int mode,
                     const std::vector<uint8_t>& key, bool text) {
  // The key is a parameter of its own, apart from c.ikm, because the expand-only run passes the
  // pseudorandom key in its place.
  const EVP_KEY_OP_METHOD* m = ctx->method;
  if (!evp_pkey_derive_start(ctx)) return false;
  if (text) {
    // The array is indexed by the numeric mode, so its order has to match modes 0, 1 and 2 of the
    // byte controls, and mode must lie in that range.
    const char* modes[] = {"EXTRACT_AND_EXPAND", "EXTRACT_ONLY", "EXPAND_ONLY"};
    // Only a result of exactly 1 counts as success. A plain truth test would let the -2 of an
    // unknown command pass. A digest other than the three named first is sent as SHA512.
    return m->ctrl_str(ctx, "mode", modes[mode]) == 1 &&
           m->ctrl_str(ctx, "md",
                       c.md == digest_sha1()     ? "SHA1"
                       : c.md == digest_sha256() ? "SHA256"
                       : c.md == digest_sha384() ? "SHA384"
                                                 : "SHA512") == 1 &&
           m->ctrl_str(ctx, "hexkey", to_hex(key).c_str()) == 1 &&
           m->ctrl_str(ctx, "hexsalt", to_hex(c.salt).c_str()) == 1 &&
           m->ctrl_str(ctx, "hexinfo", to_hex(c.info).c_str()) == 1;
  }
  // The const_cast is there only because the control takes a plain void pointer. Empty salt or
  // info must be accepted too, even when data() of an empty vector is null.
  return hkdf_ctx_set_mode(ctx, mode) == 1 &&
         evp_op_ctx_control(ctx, -1, 256, 4111, 0, const_cast<EVP_MD*>(c.md)) == 1 &&
         hkdf_ctx_set_key(ctx, key.data(), key.size()) == 1 &&
         hkdf_ctx_set_salt(ctx, c.salt.data(), c.salt.size()) == 1 &&
         hkdf_ctx_add_info(ctx, c.info.data(), c.info.size()) == 1;
}

// The output in mode 0, and through mode 1 then mode 2 on the pseudorandom key; empty when a run
// fails. Both ways must agree.
std::vector<uint8_t> hkdf_via_contexts(const HkdfCase& c, bool text) {
  std::vector<uint8_t> okm(c.size);
  CtxPtr whole(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  size_t len = c.size;
  // The early return keeps a refused size from reaching the split runs below. A refused vector
  // thus leaves a single error, which the Wycheproof test relies on.
  if (!set_hkdf_inputs(whole.get(), c, 0, c.ikm, text) ||
      !evp_pkey_derive_run(whole.get(), okm.data(), &len)) {
    return {};
  }
  EXPECT_EQ(len, c.size);

  CtxPtr extract(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  std::vector<uint8_t> prk(EVP_MAX_MD_SIZE);
  // The query starts with length 0 and a null output, and must report the digest size, since
  // extraction has a fixed output length.
  size_t prk_len = 0;
  EXPECT_TRUE(set_hkdf_inputs(extract.get(), c, 1, c.ikm, text));
  EXPECT_EQ(evp_pkey_derive_run(extract.get(), nullptr, &prk_len), 1);
  EXPECT_EQ(prk_len, evp_md_output_size(c.md));
  prk_len = prk.size();
  EXPECT_EQ(evp_pkey_derive_run(extract.get(), prk.data(), &prk_len), 1);
  // The cut matters: the pseudorandom key is used as the key of the expansion, and trailing zero
  // bytes from the larger buffer would be taken as part of it.
  prk.resize(prk_len);

  CtxPtr expand(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  std::vector<uint8_t> okm2(c.size);
  len = c.size;
  // The salt is set here as well, though the expand step of HKDF has no salt. That the output
  // still equals the one-pass output shows that it has no effect.
  EXPECT_TRUE(set_hkdf_inputs(expand.get(), c, 2, prk, text));
  EXPECT_EQ(evp_pkey_derive_run(expand.get(), okm2.data(), &len), 1);
  EXPECT_EQ(okm2, okm);
  return okm;
}

// Names other than "SHA-1" fall through to SHA-256. A vector file for a further hash needs its own
// branch here, or it would be run with the wrong digest.
const EVP_MD* hkdf_md_by_rfc_name(const std::string& name) {
  return name == "SHA-1" ? digest_sha1() : digest_sha256();
}

TEST(EvpHkdf, Rfc5869) {
  size_t checked = 0;
  for (const char* file : {"KDF/rfc-5869-HKDF-SHA256.txt", "KDF/rfc-5869-HKDF-SHA1.txt"}) {
    for (const auto& r : evptest::read_kv_records(test::nist_vector_path(file))) {
      HkdfCase c{hkdf_md_by_rfc_name(r.at("Hash")), from_hex(r.at("IKM")), from_hex(r.at("salt")),
                 from_hex(r.at("info")), std::stoul(r.at("L"))};
      for (bool text : {false, true}) {
        EXPECT_EQ(to_hex(hkdf_via_contexts(c, text)), r.at("OKM")) << file << " " << r.at("COUNT");
      }
      ++checked;
    }
  }
  // RFC 5869 has seven test cases, three with SHA-256 and four with SHA-1. Each counts once,
  // though it runs with byte controls and again with text controls.
  EXPECT_EQ(checked, 7u);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpHkdf, WycheproofAllDigests) {
  struct File {
    const char* name;
    const EVP_MD* md;
  };
  const File files[] = {{"hkdf_sha1_test.json", digest_sha1()},
                        {"hkdf_sha256_test.json", digest_sha256()},
                        {"hkdf_sha384_test.json", digest_sha384()},
                        {"hkdf_sha512_test.json", digest_sha512()}};
  for (const File& f : files) {
    size_t n = test::for_each_wycheproof_test(f.name, [&](const auto&, const auto& t) {
      HkdfCase c{f.md, from_hex(t["ikm"]), from_hex(t["salt"]), from_hex(t["info"]),
                 t["size"].template get<size_t>()};
      int id = t["tcId"];
      for (bool text : {false, true}) {
        std::vector<uint8_t> okm = hkdf_via_contexts(c, text);
        // Errors are taken after each run, so that one vector's errors cannot be counted against
        // the next. For SHA-256 the largest valid size is 255 * 32 = 8160 bytes.
        if (t["result"] == "valid") {
          EXPECT_EQ(to_hex(okm), t["okm"].template get<std::string>()) << f.name << " " << id;
          EXPECT_EQ(take_errors(), std::vector<Err>{}) << f.name << " " << id;
        } else {
          // Only sizes above 255 blocks are invalid: refused by the expansion.
          EXPECT_GT(c.size, 255 * evp_md_output_size(f.md)) << f.name << " " << id;
          EXPECT_TRUE(okm.empty()) << f.name << " " << id;
          EXPECT_EQ(take_errors(), (std::vector<Err>{{31, 100, ""}})) << f.name << " " << id;
        }
      }
    });
    EXPECT_GT(n, 50u) << f.name;
  }
}

// Applies the controls in the order given, where a name may appear more than once, and derives
// size bytes. No mode is set, so the context's default is used. The result is empty when the
// derivation fails.
std::vector<uint8_t> derive_text(const std::vector<std::pair<const char*, const char*>>& controls,
                                 size_t size) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
  EXPECT_TRUE(evp_pkey_derive_start(ctx.get()));
  for (const auto& [name, value] : controls) {
    EXPECT_EQ(ctx->method->ctrl_str(ctx.get(), name, value), 1) << name;
  }
  std::vector<uint8_t> out(size);
  if (!evp_pkey_derive_run(ctx.get(), out.data(), &size)) return {};
  return out;
}

TEST(EvpHkdf, TextControlsAgree) {
  std::vector<uint8_t> plain =
      derive_text({{"md", "SHA256"}, {"key", "secret"}, {"salt", "salt"}, {"info", "abcd"}}, 40);
  // Without this check two failed derivations would both be empty and compare as equal below.
  ASSERT_EQ(plain.size(), 40u);
  // The same inputs in other spellings: the digest name in lower case, the hex forms of "secret"
  // and "salt", and the info split into "ab" and 6364, which is "cd". It also shows that text and
  // hex info add to one another.
  EXPECT_EQ(derive_text({{"md", "sha256"},
                         {"hexkey", "736563726574"},
                         {"hexsalt", "73616c74"},
                         {"info", "ab"},
                         {"hexinfo", "6364"}},
                        40),
            plain);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

TEST(EvpHkdf, DeriveSizesAndErrors) {
  uint8_t key[3] = {1, 2, 3};
  uint8_t out[64];
  // Builds a started context that may lack the digest or the key, so a row can leave out exactly
  // the input whose absence it tests.
  auto started = [&](int mode, bool digest, bool with_key) {
    CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
    EXPECT_TRUE(evp_pkey_derive_start(ctx.get()));
    EXPECT_TRUE(hkdf_ctx_set_mode(ctx.get(), mode));
    if (digest) {
      EXPECT_TRUE(evp_op_ctx_control(ctx.get(), -1, 256, 4111, 0, (void*)digest_sha256()));
    }
    if (with_key) {
      EXPECT_TRUE(hkdf_ctx_set_key(ctx.get(), key, sizeof(key)));
    }
    return ctx;
  };
  // len is the length passed in and len_after the one expected back. After a refusal the two are
  // equal: a failed run leaves the caller's length alone.
  struct Row {
    const char* name;
    int mode;
    bool digest, key;
    bool null_out;
    size_t len;
    int result;
    size_t len_after;
    std::vector<Err> errors;
  };
  // In a size query extraction answers 32 whatever came in, while the expanding modes hand back
  // the caller's 5 or 7, as their output length is the caller's choice.
  const Row rows[] = {
      {"extract size query", 1, true, true, true, 5, 1, 32, {}},
      {"extract-and-expand size query", 0, true, true, true, 5, 1, 5, {}},
      {"expand size query", 2, true, true, true, 7, 1, 7, {}},
      {"extract into 31 bytes", 1, true, true, false, 31, 0, 31, {{6, 100, ""}}},
      {"extract", 1, true, true, false, 64, 1, 32, {}},
      {"no digest", 0, false, true, false, 16, 0, 16, {{6, 118, ""}}},
      {"no key", 0, true, false, false, 16, 0, 16, {{6, 120, ""}}},
      {"more than 255 blocks",
       2,
       true,
       true,
       false,
       255 * 32 + 1,
       0,
       255 * 32 + 1,
       {{31, 100, ""}}},
  };
  std::vector<uint8_t> big(255 * 32 + 1);
  for (const Row& r : rows) {
    CtxPtr ctx = started(r.mode, r.digest, r.key);
    size_t len = r.len;
    // Only the row with 8161 bytes exceeds the 64-byte buffer and takes the big one, so the length
    // passed never claims more room than there is.
    uint8_t* dst = r.null_out ? nullptr : (r.len > sizeof(out) ? big.data() : out);
    EXPECT_EQ(evp_pkey_derive_run(ctx.get(), dst, &len), r.result) << r.name;
    EXPECT_EQ(len, r.len_after) << r.name;
    EXPECT_EQ(take_errors(), r.errors) << r.name;
  }

  // The context starts complete and valid, so each refusal below is due to the one value being
  // set. Modes 3 and -1 lie just outside the range 0 to 2; a null digest and the extendable-output
  // SHAKE128 are refused with the same error.
  CtxPtr ctx = started(0, true, true);
  EXPECT_EQ(hkdf_ctx_set_mode(ctx.get(), 3), 0);
  EXPECT_EQ(hkdf_ctx_set_mode(ctx.get(), -1), 0);
  EXPECT_EQ(evp_op_ctx_control(ctx.get(), -1, 256, 4111, 0, nullptr), 0);
  EXPECT_EQ(evp_op_ctx_control(ctx.get(), -1, 256, 4111, 0, (void*)digest_shake128()), 0);
  EXPECT_EQ(take_errors(),
            (std::vector<Err>{{6, 114, ""}, {6, 114, ""}, {6, 114, ""}, {6, 114, ""}}));
  const EVP_KEY_OP_METHOD* m = ctx->method;
  // "EXTRACT" is only the beginning of a mode name, so names must match in full. Bad values give 0
  // and an unknown command -2, both without an error; the unknown digest name further down does
  // queue one.
  EXPECT_EQ(m->ctrl_str(ctx.get(), "mode", "EXTRACT"), 0);
  EXPECT_EQ(m->ctrl_str(ctx.get(), "hexsalt", "0"), 0);
  EXPECT_EQ(m->ctrl_str(ctx.get(), "label", "x"), -2);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
  EXPECT_EQ(m->ctrl_str(ctx.get(), "md", "SHA-1000"), 0);
  EXPECT_EQ(take_errors(), (std::vector<Err>{{6, 111, ""}}));
}

// Info controls append; a duplicate carries mode, digest, key, salt (empty here) and info, and
// goes on on its own.
TEST(EvpHkdf, InfoAppendsAndDuplicates) {
  std::vector<uint8_t> ab = bytes_of("ab"), cd = bytes_of("cd"), abcd = bytes_of("abcd");
  uint8_t key[4] = {9, 8, 7, 6};
  // Mode and salt are left unset, so the tests on these contexts also cover the defaults: extract
  // and expand, with an empty salt.
  auto fresh = [&]() {
    CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyHkdf, nullptr));
    EXPECT_TRUE(evp_pkey_derive_start(ctx.get()) &&
                evp_op_ctx_control(ctx.get(), -1, 256, 4111, 0, (void*)digest_sha384()) &&
                hkdf_ctx_set_key(ctx.get(), key, sizeof(key)));
    return ctx;
  };
  auto derive = [](EVP_KEY_OP_CTX* ctx) {
    // 50 bytes are two more than one SHA-384 output of 48, so the expansion has to run into a
    // second block.
    std::vector<uint8_t> out(50);
    size_t len = out.size();
    EXPECT_EQ(evp_pkey_derive_run(ctx, out.data(), &len), 1);
    return out;
  };
  CtxPtr split = fresh(), joined = fresh();
  ASSERT_TRUE(hkdf_ctx_add_info(split.get(), ab.data(), ab.size()));
  // Duplicated between the two additions: the copy holds "ab", and the "cd" added to the original
  // next must not reach it.
  CtxPtr dup(evp_op_ctx_duplicate(split.get()));
  ASSERT_TRUE(dup);
  ASSERT_TRUE(hkdf_ctx_add_info(split.get(), cd.data(), cd.size()));
  ASSERT_TRUE(hkdf_ctx_add_info(joined.get(), abcd.data(), abcd.size()));
  EXPECT_EQ(derive(split.get()), derive(joined.get()));

  // The expected output comes from the one-shot function with a null salt and "ab" as info,
  // independent of any context. It is compared after the original has already derived its own
  // output.
  std::vector<uint8_t> want(50);
  ASSERT_TRUE(hkdf(want.data(), want.size(), digest_sha384(), key, sizeof(key), nullptr, 0,
                   ab.data(), ab.size()));
  EXPECT_EQ(derive(dup.get()), want);
  EXPECT_EQ(take_errors(), std::vector<Err>{});
}

}  // namespace
}  // namespace orv_lc
