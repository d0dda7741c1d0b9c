// ChaCha20-Poly1305: RFC 8439 known answers, Wycheproof, the one-pass routines against the
// portable composition at lengths that cross their steps, extra input, and the edge list.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher_extra/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "orv_lc/aead.h"

namespace orv_lc::aead_test {
namespace {

// Tests ChaCha20-Poly1305 sealing and opening at two levels: through the AEAD context, against
// published vectors and edge cases, and directly on the one-pass routines, whose output must equal
// CRYPTO_chacha_20 followed by a separate tag computation. Ctx owns a context for one scope, and
// seal and open size and fill the buffers so that tests can see what a failed call leaves behind.
// Random inputs come from fixed seeds, so a failing case can be repeated. Refused calls are
// followed by a check of the error pair from take_error.
struct Ctx {
  EVP_AEAD_CTX ctx;
  Ctx(const EVP_AEAD* aead, const Bytes& key, size_t tag_len = 0) {
    // Zeroed before init so that the destructor hands cleanup a defined object even when init
    // fails; ok keeps the result for the test to check. A tag_len of 0 selects the 16-byte tag.
    aead_ctx_zero_init(&ctx);
    ok = aead_ctx_init(&ctx, aead, key.data(), key.size(), tag_len);
  }
  ~Ctx() { aead_ctx_cleanup(&ctx); }
  int ok;
};

Bytes seal(const EVP_AEAD_CTX* ctx, const Bytes& nonce, const Bytes& pt, const Bytes& ad) {
  // Room for the longest tag, 16 bytes; the later resize drops what a shorter tag leaves, so 20
  // bytes with an 8-byte tag come back as 28. A failed seal returns an empty vector.
  Bytes out(pt.size() + 16);
  size_t len = 0;
  if (!aead_ctx_seal(ctx, out.data(), &len, out.size(), nonce.data(), nonce.size(), pt.data(),
                     pt.size(), ad.data(), ad.size())) {
    return {};
  }
  out.resize(len);
  return out;
}

bool open(const EVP_AEAD_CTX* ctx, const Bytes& nonce, const Bytes& ct, const Bytes& ad,
          Bytes* pt) {
  // The 0xaa fill makes a wipe visible: after a failure pt keeps the full size of ct, so a test
  // that compares it with zeros proves that open overwrote every byte. On success it shrinks to
  // the plaintext.
  pt->assign(ct.size(), 0xaa);
  size_t len = 0;
  const int ok =
      ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(ctx, pt->data(), &len, pt->size(), nonce.data(),
                                       nonce.size(), ct.data(), ct.size(), ad.data(), ad.size());
  if (ok) pt->resize(len);
  return ok == 1;
}

// RFC 8439 section 2.8.2.
TEST(Chacha20Poly1305, Rfc8439KnownAnswers) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Ctx c(aead_method_chacha20_poly1305(),
        from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  ASSERT_TRUE(c.ok);
  const Bytes nonce = from_hex("070000004041424344454647"),
              ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  // The last literal line is the 16-byte tag; the lines above it are the ciphertext, 32 + 32 + 32
  // + 18 = 114 bytes, so the text runs into a second, partial keystream block.
  EXPECT_EQ(to_hex(seal(&c.ctx, nonce, Bytes(text.begin(), text.end()), ad)),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  // Opening reverses it.
  Bytes pt;
  const Bytes sealed = seal(&c.ctx, nonce, Bytes(text.begin(), text.end()), ad);
  ASSERT_TRUE(open(&c.ctx, nonce, sealed, ad, &pt));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), text);
}

TEST(Chacha20Poly1305, Wycheproof) {
  size_t ran = test::for_each_wycheproof_test(
      "chacha20_poly1305_test.json", [](const nlohmann::json& g, const nlohmann::json& t) {
        const Bytes key = from_hex(t["key"]), iv = from_hex(t["iv"]), aad = from_hex(t["aad"]),
                    msg = from_hex(t["msg"]), ct = from_hex(t["ct"]), tag = from_hex(t["tag"]);
        const std::string result = t["result"];
        const int id = t["tcId"];
        const size_t tag_len = g["tagSize"].get<size_t>() / 8;
        Ctx c(aead_method_chacha20_poly1305(), key, tag_len);
        ASSERT_TRUE(c.ok) << id;
        Bytes sealed(msg.size() + tag_len);
        size_t len = 0;
        const int ok = aead_ctx_seal(&c.ctx, sealed.data(), &len, sealed.size(), iv.data(),
                                     iv.size(), msg.data(), msg.size(), aad.data(), aad.size());
        // Sealing ran above for every nonce length, and its result is judged here. A nonce that is
        // not 12 bytes must be refused in both directions with the same error pair, and nothing
        // after this branch applies to it.
        if (iv.size() != 12) {
          EXPECT_EQ(ok, 0) << id;
          EXPECT_EQ(take_error(), (ErrCode{30, 121})) << id;
          Bytes out(msg.size());
          EXPECT_FALSE(aead_ctx_open_gather(&c.ctx, out.data(), iv.data(), iv.size(), ct.data(),
                                            ct.size(), tag.data(), tag.size(), aad.data(),
                                            aad.size()));
          EXPECT_EQ(take_error(), (ErrCode{30, 121})) << id;
          return;
        }
        Bytes joined = ct;
        joined.insert(joined.end(), tag.begin(), tag.end());
        ASSERT_EQ(ok, 1) << id;
        // An invalid vector does not claim to be what sealing yields, so the comparison is limited
        // to valid ones; its sealing must still succeed.
        if (result == "valid") {
          EXPECT_EQ(to_hex(sealed), to_hex(joined)) << id;
        }
        Bytes pt;
        const bool opened = open(&c.ctx, iv, joined, aad, &pt);
        if (result == "invalid") {
          EXPECT_FALSE(opened) << id;
          EXPECT_EQ(take_error(), (ErrCode{30, 101})) << id;
          EXPECT_EQ(pt, Bytes(joined.size(), 0)) << id;
        } else {
          EXPECT_TRUE(opened) << id;
          EXPECT_EQ(to_hex(pt), to_hex(msg)) << id;
        }
      });
  // Without this a run that visited no vector would pass.
  EXPECT_GT(ran, 0u);
}

// The one-pass routines equal the portable composition at lengths crossing their steps, with and
// without 13-byte associated data, sealing and opening.
TEST(Chacha20Poly1305, OnePassMatchesComposition) {
  if (!cpu_can_run("sse41")) GTEST_SKIP() << "processor without SSE4.1";
  std::mt19937_64 rng(5);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
  // Many lengths sit one below, on and one above multiples of 64 such as 128, 192, 256 and 512,
  // where a block loop hands over to its remainder.
  for (size_t len : {0,   1,   63,  64,  65,  127, 128,  129,  191,  192, 193,
                     255, 256, 257, 511, 512, 513, 1000, 1350, 2049, 4111}) {
    for (size_t ad_len : {0, 1, 13, 16, 17, 40}) {
      const Bytes pt = random_bytes(rng, len), ad = random_bytes(rng, ad_len);
      Bytes want_ct(len);
      // The counter starts at 1 because RFC 8439 uses block 0 to derive the Poly1305 key.
      ORV_LC_SYMBOL(CRYPTO_chacha_20)(want_ct.data(), pt.data(), len, key.data(), nonce.data(), 1);
      uint8_t want_tag[16];
      chacha20_poly1305_compute_tag(want_tag, key.data(), nonce.data(), ad.data(), ad_len,
                                    want_ct.data(), len, nullptr, 0);
      // The block passes key and nonce in and brings the tag back in its first 16 bytes, so it is
      // changed by the call and each call gets a new one.
      chacha20_poly1305_asm_block block{};
      std::memcpy(block.key, key.data(), 32);
      std::memcpy(block.nonce, nonce.data(), 12);
      Bytes ct(len);
      chacha20_poly1305_seal_asm(ct.data(), pt.data(), len, ad.data(), ad_len, &block);
      // Confirms that the separate route for 13-byte associated data ran for that length and no
      // other; matching output alone would not show it.
      EXPECT_EQ(chacha20_poly1305_last_ad13(), ad_len == 13);
      ASSERT_EQ(to_hex(ct), to_hex(want_ct)) << len << "/" << ad_len;
      ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&block), 16), to_hex(want_tag, 16))
          << len << "/" << ad_len;
      chacha20_poly1305_asm_block oblock{};
      std::memcpy(oblock.key, key.data(), 32);
      std::memcpy(oblock.nonce, nonce.data(), 12);
      Bytes back(len);
      // Opening is given no expected tag: it decrypts and leaves the tag it computed in the block,
      // and comparing is left to the caller, here the assertion below.
      chacha20_poly1305_open_asm(back.data(), ct.data(), len, ad.data(), ad_len, &oblock);
      ASSERT_EQ(to_hex(back), to_hex(pt));
      ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&oblock), 16), to_hex(want_tag, 16));
      // In place: the tag must cover the ciphertext, not the plaintext written over it.
      chacha20_poly1305_asm_block iblock{};
      std::memcpy(iblock.key, key.data(), 32);
      std::memcpy(iblock.nonce, nonce.data(), 12);
      Bytes in_place = ct;
      chacha20_poly1305_open_asm(in_place.data(), in_place.data(), len, ad.data(), ad_len, &iblock);
      ASSERT_EQ(to_hex(in_place), to_hex(pt)) << len << "/" << ad_len;
      ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&iblock), 16), to_hex(want_tag, 16))
          << "in place " << len << "/" << ad_len;
    }
  }
}

// Every length up to 2048 (so every chunk remainder and hash-step remainder of every path), with
// associated data of varying length: the one-pass routines give the composition's ciphertext and
// tag, sealing, opening and opening in place. Opening also hashes ciphertexts of all-one and
// all-zero bytes, which push the hash limbs to their extremes.
TEST(Chacha20Poly1305, OnePassMatchesCompositionAtEveryLength) {
  if (!cpu_can_run("sse41")) GTEST_SKIP() << "processor without SSE4.1";
  std::mt19937_64 rng(2048);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
  const Bytes pt_all = random_bytes(rng, 2048), ad_all = random_bytes(rng, 41);
  const auto composed_tag = [&](const Bytes& ad, const uint8_t* ct, size_t len) {
    uint8_t tag[16];
    chacha20_poly1305_compute_tag(tag, key.data(), nonce.data(), ad.data(), ad.size(), ct, len,
                                  nullptr, 0);
    return to_hex(tag, 16);
  };
  const auto fresh_block = [&] {
    chacha20_poly1305_asm_block block{};
    std::memcpy(block.key, key.data(), 32);
    std::memcpy(block.nonce, nonce.data(), 12);
    return block;
  };
  for (size_t len = 0; len <= 2048; ++len) {
    const Bytes pt(pt_all.begin(), pt_all.begin() + static_cast<long>(len));
    // The length modulo 41 gives 0 to 40 bytes of associated data. As 41 shares no factor with 16
    // or 64, the pairing shifts from block to block: length 64 goes with 23 bytes and 128 with 5.
    // The 13-byte case recurs at lengths 13, 54, 95 and so on.
    const Bytes ad(ad_all.begin(), ad_all.begin() + static_cast<long>(len % 41));
    Bytes want_ct(len);
    ORV_LC_SYMBOL(CRYPTO_chacha_20)(want_ct.data(), pt.data(), len, key.data(), nonce.data(), 1);
    const std::string want_tag = composed_tag(ad, want_ct.data(), len);

    chacha20_poly1305_asm_block sblock = fresh_block();
    Bytes ct(len);
    chacha20_poly1305_seal_asm(ct.data(), pt.data(), len, ad.data(), ad.size(), &sblock);
    ASSERT_EQ(to_hex(ct), to_hex(want_ct)) << "seal " << len;
    ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&sblock), 16), want_tag) << "seal " << len;

    for (const uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}}) {
      // These ciphertexts were never sealed, yet the routine can decrypt them since it is given no
      // tag to judge. The expected plaintext is the same keystream XOR, run over the fill bytes by
      // CRYPTO_chacha_20.
      const Bytes odd(len, fill);
      chacha20_poly1305_asm_block oblock = fresh_block();
      Bytes back(len);
      chacha20_poly1305_open_asm(back.data(), odd.data(), len, ad.data(), ad.size(), &oblock);
      Bytes want_back(len);
      ORV_LC_SYMBOL(CRYPTO_chacha_20)
      (want_back.data(), odd.data(), len, key.data(), nonce.data(), 1);
      ASSERT_EQ(to_hex(back), to_hex(want_back)) << "open " << int{fill} << " " << len;
      ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&oblock), 16), composed_tag(ad, odd.data(), len))
          << "open " << int{fill} << " " << len;
    }

    chacha20_poly1305_asm_block iblock = fresh_block();
    Bytes in_place = ct;
    chacha20_poly1305_open_asm(in_place.data(), in_place.data(), len, ad.data(), ad.size(),
                               &iblock);
    ASSERT_EQ(to_hex(in_place), to_hex(pt)) << "open in place " << len;
    ASSERT_EQ(to_hex(reinterpret_cast<uint8_t*>(&iblock), 16), want_tag) << "open in place " << len;
  }
}

// Which path seals: the matrix row names it; lengths at most 128 take the short SSE path.
TEST(Chacha20Poly1305, TakesTheExpectedPath) {
  // If the expectations lack one of these names, that check is skipped and the test passes without
  // proving a path there.
  const auto expect = expected_paths();
  Ctx c(aead_method_chacha20_poly1305(), Bytes(32, 1));
  seal(&c.ctx, Bytes(12), Bytes(1000), Bytes(13));
  if (expect.count("c20p")) {
    EXPECT_EQ(chacha20_poly1305_last_path(), expect.at("c20p"));
  }
  seal(&c.ctx, Bytes(12), Bytes(100), Bytes(13));
  if (expect.count("c20p_short")) {
    EXPECT_EQ(chacha20_poly1305_last_path(), expect.at("c20p_short"));
  }
}

// Extra input continues the keystream of the plaintext; the tag covers it as ciphertext.
TEST(Chacha20Poly1305, ExtraInputContinuesTheKeystream) {
  std::mt19937_64 rng(6);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), ad = random_bytes(rng, 7);
  Ctx c(aead_method_chacha20_poly1305(), key);
  for (size_t in_len : {0, 1, 63, 64, 127, 128, 200}) {
    for (size_t extra_len : {1, 5, 64, 70}) {
      const Bytes pt = random_bytes(rng, in_len), extra = random_bytes(rng, extra_len);
      // Sealing plaintext and extra input as one message gives the reference. With 63 and 5 bytes,
      // the extra input starts on the last byte of the first keystream block and crosses into the
      // next.
      Bytes whole = pt;
      whole.insert(whole.end(), extra.begin(), extra.end());
      const Bytes want = seal(&c.ctx, nonce, whole, ad);
      Bytes out(in_len), out_tag(extra_len + 16);
      size_t tag_len = 0;
      ASSERT_TRUE(aead_ctx_seal_scatter(&c.ctx, out.data(), out_tag.data(), &tag_len,
                                        out_tag.size(), nonce.data(), 12, pt.data(), in_len,
                                        extra.data(), extra_len, ad.data(), ad.size()));
      EXPECT_EQ(tag_len, extra_len + 16);
      Bytes got = out;
      got.insert(got.end(), out_tag.begin(), out_tag.end());
      EXPECT_EQ(to_hex(got), to_hex(want)) << in_len << "+" << extra_len;
    }
  }
  // 5 extra bytes and a 16-byte tag need 21 bytes of tag room.
  Bytes out(10), out_tag(21);
  size_t tag_len = 0;
  // The buffer has 21 bytes but only 20 are declared, so the refusal depends on the stated limit.
  // The same call with 21 then succeeds, which fixes the limit exactly. The temporary vectors live
  // until the end of the full expression, past the call.
  EXPECT_FALSE(aead_ctx_seal_scatter(&c.ctx, out.data(), out_tag.data(), &tag_len, 20, nonce.data(),
                                     12, Bytes(10).data(), 10, Bytes(5).data(), 5, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 103}));
  EXPECT_EQ(tag_len, 0u);
  EXPECT_EQ(out, Bytes(10, 0));
  EXPECT_TRUE(aead_ctx_seal_scatter(&c.ctx, out.data(), out_tag.data(), &tag_len, 21, nonce.data(),
                                    12, Bytes(10).data(), 10, Bytes(5).data(), 5, nullptr, 0));
}

TEST(Chacha20Poly1305, EdgeCases) {
  const Bytes key(32, 7), nonce(12, 9);
  {  // tag lengths: 17 refused, 0 means 16, 8 gives 8-byte tags and demands them
    EVP_AEAD_CTX ctx;
    aead_ctx_zero_init(&ctx);
    EXPECT_FALSE(aead_ctx_init(&ctx, aead_method_chacha20_poly1305(), key.data(), 32, 17));
    EXPECT_EQ(take_error(), (ErrCode{30, 117}));
    EXPECT_EQ(ctx.aead, nullptr);
    Ctx c0(aead_method_chacha20_poly1305(), key, 0);
    EXPECT_EQ(c0.ctx.tag_len, 16);
    Ctx c8(aead_method_chacha20_poly1305(), key, 8);
    const Bytes sealed8 = seal(&c8.ctx, nonce, Bytes(20, 1), {});
    EXPECT_EQ(sealed8.size(), 28u);
    Bytes pt;
    EXPECT_TRUE(open(&c8.ctx, nonce, sealed8, {}, &pt));
    Bytes tag8(sealed8.end() - 8, sealed8.end()), tag16(16, 0);
    Bytes out(20);
    EXPECT_FALSE(aead_ctx_open_gather(&c8.ctx, out.data(), nonce.data(), 12, sealed8.data(), 20,
                                      tag16.data(), 16, nullptr, 0));
    EXPECT_EQ(take_error(), (ErrCode{30, 101}));
    // The 8-byte tag is the prefix of the 16-byte one.
    Ctx c16(aead_method_chacha20_poly1305(), key, 16);
    const Bytes sealed16 = seal(&c16.ctx, nonce, Bytes(20, 1), {});
    EXPECT_EQ(to_hex(Bytes(sealed16.begin(), sealed16.begin() + 28)), to_hex(sealed8));
  }
  Ctx c(aead_method_chacha20_poly1305(), key);
  // Empty plaintext: only a tag, with and without 13 bytes of associated data.
  EXPECT_EQ(seal(&c.ctx, nonce, {}, {}).size(), 16u);
  const Bytes ad13(13, 3);
  const Bytes sealed_ad = seal(&c.ctx, nonce, {}, ad13);
  uint8_t want_tag[16];
  // With no plaintext the sealed bytes are the tag alone, so they can be compared directly with a
  // tag computed over the associated data and a null, zero-length ciphertext.
  chacha20_poly1305_compute_tag(want_tag, key.data(), nonce.data(), ad13.data(), 13, nullptr, 0,
                                nullptr, 0);
  EXPECT_EQ(to_hex(sealed_ad), to_hex(want_tag, 16));
  // 11-byte nonces are refused by seal and open.
  Bytes out(40, 0x55);
  // out starts as 0x55 and out_len as 99 so that the checks below show both were overwritten: a
  // refused seal clears all 40 bytes of the output and sets the length to 0.
  size_t out_len = 99;
  EXPECT_FALSE(aead_ctx_seal(&c.ctx, out.data(), &out_len, out.size(), nonce.data(), 11,
                             Bytes(4).data(), 4, nullptr, 0));
  EXPECT_EQ(take_error(), (ErrCode{30, 121}));
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(out, Bytes(40, 0));
  const Bytes sealed = seal(&c.ctx, nonce, Bytes(24, 5), Bytes(10, 6));
  Bytes pt;
  EXPECT_FALSE(open(&c.ctx, Bytes(11), sealed, Bytes(10, 6), &pt));
  EXPECT_EQ(take_error(), (ErrCode{30, 121}));
  // One flipped bit anywhere (ciphertext, tag, associated data) fails and zeroes the output.
  for (size_t bit = 0; bit < 8 * (sealed.size() + 10); bit += 13) {
    Bytes ct = sealed, ad(10, 6);
    if (bit < 8 * ct.size()) {
      ct[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    } else {
      // Bit 325 gives b = 5, so ad[0] is XORed with 0x20.
      const size_t b = bit - 8 * ct.size();
      ad[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    EXPECT_FALSE(open(&c.ctx, nonce, ct, ad, &pt)) << bit;
    EXPECT_EQ(take_error(), (ErrCode{30, 101})) << bit;
    EXPECT_EQ(pt, Bytes(ct.size(), 0)) << bit;
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
