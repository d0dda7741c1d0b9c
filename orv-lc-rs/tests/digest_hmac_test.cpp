/*
 * Checks the hash, HMAC, random and error types against published test values and exact strings.
 * Hashing is covered both in one call and as a running state that is fed, copied and finished,
 * where finishing consumes the object but finish_copy does not. The HMAC test drives one table of
 * cases through both SHA-256 and SHA-384. The remaining tests pin printed names, the
 * validated-mode answers and the random source.
 */
#include <gtest/gtest.h>

#include <string>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/digest.hpp"
#include "orv_lc_rs/error.hpp"
#include "orv_lc_rs/hmac.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/hash.hpp"
#include "orv_lc_rs/tls_provider/random.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::unhex;
namespace debug = orv_kestro_types::debug;

TEST(TlsHash, EmptyInputGivesTheStandardDigests) {
    EXPECT_EQ(hex(TLS_HASH_SHA256.hash_all({}).as_bytes()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(
        hex(TLS_HASH_SHA384.hash_all({}).as_bytes()),
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    EXPECT_EQ(TLS_HASH_SHA256.output_length(), 32u);
    EXPECT_EQ(TLS_HASH_SHA384.output_length(), 48u);
    // 4 and 5 are the TLS HashAlgorithm code points of sha256 and sha384.
    EXPECT_EQ(TLS_HASH_SHA256.tls_hash_code(), 4);
    EXPECT_EQ(TLS_HASH_SHA384.tls_hash_code(), 5);
}

// A transcript hash asked for its value mid-way keeps running; copies evolve on their own.
TEST(TlsHashContext, FinishCopyAndDuplicateLeaveIndependentStates) {
    for (const TlsHash* hash : {&TLS_HASH_SHA256, &TLS_HASH_SHA384}) {
        TlsHashContext ctx = hash->begin();
        ctx.update(bytes_of("abc"));
        // Takes the digest of "abc" without ending `ctx`, which goes on to take "def". The
        // duplicate must be made before that update, or it would start from "abcdef".
        auto early = ctx.finish_copy();
        TlsHashContext copy = ctx.duplicate();
        ctx.update(bytes_of("def"));
        ctx.update({});  // feeding nothing changes nothing
        copy.update(bytes_of("xyz"));

        // Compared only after `ctx` has moved on, so a result that merely pointed into the running
        // state would show up here.
        EXPECT_EQ(hex(early.as_bytes()), hex(hash->hash_all(bytes_of("abc")).as_bytes()));
        // finish is called on an rvalue: it consumes the context, which must not be used
        // afterwards. The copy still finishes with its own "xyz".
        EXPECT_EQ(hex(std::move(ctx).finish().as_bytes()),
                  hex(hash->hash_all(bytes_of("abcdef")).as_bytes()));
        EXPECT_EQ(hex(std::move(copy).finish().as_bytes()),
                  hex(hash->hash_all(bytes_of("abcxyz")).as_bytes()));
    }
}

// The count is in bytes, not calls: 2 + 0 + 1 = 3. The digest must be that of "abc", however the
// input was split.
TEST(DigestStream, CountsBytesAndIgnoresEmptyUpdates) {
    auto stream = digest::DigestStream::create(digest::SHA512);
    ASSERT_TRUE(stream);
    stream->update(bytes_of("ab"));
    stream->update({});
    stream->update(bytes_of("c"));
    EXPECT_EQ(stream->count(), 3u);
    EXPECT_EQ(hex(std::move(*stream).finish().as_bytes()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(DigestAlgorithmId, NamesAndDescriptions) {
    EXPECT_EQ(digest::digest_for_id(digest::DigestAlgorithmId::SHA1), orv_lc::digest_sha1());
    // SHA-512/256 starts from its own initial values, so it is not SHA-512 cut to 32 bytes and
    // needs its own lookup result.
    EXPECT_EQ(digest::digest_for_id(digest::DigestAlgorithmId::SHA512_256), orv_lc::digest_sha512_256());
    EXPECT_EQ(debug::to_string(digest::DigestAlgorithmId::SHA3_384), "SHA3_384");
    EXPECT_EQ(debug::to_string(digest::SHA384), "SHA384");
    EXPECT_EQ(digest::SHA256, digest::SHA256);
    EXPECT_FALSE(digest::SHA256 == digest::SHA384);
}

// The strings are compared exactly, so rewording one in the library fails here. KeyError is
// checked through display(), the others through their debug form.
TEST(Errors, DebugAndDisplayForms) {
    EXPECT_EQ(debug::to_string(Unspecified{}), "Unspecified");
    EXPECT_EQ(KeyError::invalid_encoding().display(), "InvalidEncoding");
    EXPECT_EQ(KeyError::too_large().display(), "TooLarge");
    EXPECT_EQ(debug::to_string(SystemRandom{}), "SystemRandom(())");
    EXPECT_EQ(debug::to_string(kRandomSource), "OrvLcRs");
}

TEST(ValidatedMode, EveryAnswerIsFalse) {
    // Asked twice so that a first call cannot change what the second one answers.
    for (int i = 0; i < 2; ++i) {
        auto status = validated_mode_status();
        // An assertion rather than an expectation, because error() may be read only when the
        // status holds no value.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "FIPS mode not enabled!");
    }
    EXPECT_FALSE(TLS_HASH_SHA256.is_validated());
    EXPECT_FALSE(kRandomSource.fips());
}

TEST(Random, FillsTheWholeBuffer) {
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_TRUE(kRandomSource.fill(a));
    ASSERT_TRUE(SystemRandom{}.fill(b));
    // Two independent 64-byte outputs agree by chance once in 2^512 tries, so these comparisons do
    // not make the test flaky. The second one catches a fill that reports success but writes
    // nothing.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<uint8_t, 64>{}));
}

// Key and data are hex text and own their storage, because several are built at run time; the
// expected tags are literals. `truncate` counts bytes, and 0 means that the full tag is compared.
struct Rfc4231Case {
    const char* name;
    std::string key_hex;
    std::string data_hex;
    const char* sha256;
    const char* sha384;
    std::size_t truncate = 0;  // case 5 compares the first 16 bytes only
};

// RFC 4231 section 4, all seven cases (case 4 below the table).
TEST(HmacKey, Rfc4231) {
    // 262 hex digits make 131 bytes of 0xaa. That is longer than the block of SHA-256 (64 bytes)
    // and of SHA-384 (128 bytes), so in cases 6 and 7 both must hash the key first.
    const std::string key131(131 * 2, 'a');
    // Two hex digits make one byte: in case 3, 40 digits give a 20-byte key of 0xaa and 100 digits
    // give 50 bytes of 0xdd.
    const Rfc4231Case cases[] = {
        {"1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", hex(bytes_of("Hi There")),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"2", hex(bytes_of("Jefe")), hex(bytes_of("what do ya want for nothing?")),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"3", std::string(40, 'a'), std::string(100, 'd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27"},
        {"5", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", hex(bytes_of("Test With Truncation")),
         "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897", 16},
        {"6", key131, hex(bytes_of("Test Using Larger Than Block-Size Key - Hash Key First")),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"7", key131,
         hex(bytes_of(
             "This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm.")),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
    };
    for (const auto& c : cases) {
        auto key = unhex(c.key_hex);
        auto data = unhex(c.data_hex);
        for (auto [alg, want] :
             {std::pair{&digest::SHA256, c.sha256}, std::pair{&digest::SHA384, c.sha384}}) {
            auto hmac_key = hmac::HmacKey::create(*alg, key);
            ASSERT_TRUE(hmac_key) << c.name;
            auto tag = hmac_key->sign(data);
            // The length is checked before any truncation: even in case 5 the key yields a full
            // tag, and only the text compared is shortened.
            EXPECT_EQ(tag.len, alg->output_len) << c.name;
            std::string got = hex(tag.as_bytes());
            // Two hex digits per byte: 16 bytes leave 32 characters, the length of the expected
            // strings in case 5.
            if (c.truncate) got.resize(c.truncate * 2);
            EXPECT_EQ(got, want) << "case " << c.name << " " << debug::to_string(*alg);
            // Signing must leave the key as it was, so that one key can serve many messages.
            EXPECT_EQ(hex(hmac_key->sign(data).as_bytes()), hex(tag.as_bytes())) << "signing twice";
        }
    }
    // Case 4 has a 25-byte key, 0x01 to 0x19, and 50 bytes of 0xcd as data. Each create result is
    // dereferenced unchecked, so a refused key would not be reported as a normal test failure.
    auto key4 = unhex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    std::vector<uint8_t> data4(50, 0xcd);
    EXPECT_EQ(hex(hmac::HmacKey::create(digest::SHA256, key4)->sign(data4).as_bytes()),
              "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    EXPECT_EQ(
        hex(hmac::HmacKey::create(digest::SHA384, key4)->sign(data4).as_bytes()),
        "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb");
}

}  // namespace
