/*
 * Tests sealing and opening with the AEAD keys: which key lengths and algorithms are accepted, how
 * TLS record keys police their nonce counters, and what is left in the buffer after a failure. The
 * helpers build repeatable keys and nonces, so two keys made separately from the same length can
 * seal and open for each other. Context keys take whatever nonce they are given, while TLS sealing
 * keys carry state from one seal to the next, which makes the order of calls in those tests
 * significant.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orv_lc_rs/aead.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::aead;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;

// Bytes count up from 0x40, so key_of(16) is the first half of key_of(32), which runs from 0x40 to
// 0x5f.
std::vector<uint8_t> key_of(std::size_t len) {
    std::vector<uint8_t> key(len);
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    return key;
}

constexpr std::array<uint8_t, kNonceLen> kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                                0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

// The IV with a counter XORed (TLS 1.3) or stored (TLS 1.2) in its last 8 bytes.
AeadNonce nonce_with(uint64_t counter, bool xor_iv) {
    // In the TLS 1.2 form the first four bytes are a fixed prefix; the zeros after it are all
    // overwritten by the counter.
    std::array<uint8_t, kNonceLen> n = xor_iv ? kIv : std::array<uint8_t, kNonceLen>{0, 0, 0, 1};
    for (int i = 0; i < 8; ++i) {
        // Big-endian: i = 0 takes the top byte and i = 7 the lowest. With counter 5 only the last
        // byte changes, from 0xab to 0xae in the XOR form, or to 0x05 in the stored form.
        auto b = static_cast<uint8_t>(counter >> (56 - 8 * i));
        n[4 + i] = xor_iv ? static_cast<uint8_t>(n[4 + i] ^ b) : b;
    }
    return AeadNonce(n);
}

TEST(AeadKeys, WrongLengthsAndKindsAreRefused) {
    // 24 bytes is a valid AES-192 length, so this shows that the length is checked against the
    // chosen algorithm and not against AES in general.
    EXPECT_FALSE(aead_context_key_new(AES_256_GCM, key_of(24)));
    EXPECT_FALSE(aead_context_key_new(CHACHA20_POLY1305, key_of(24)));
    EXPECT_FALSE(aead_context_key_new(AES_128_GCM, key_of(32)));
    EXPECT_TRUE(aead_context_key_new(AES_128_GCM, key_of(16)));
    for (auto protocol : {TlsRecordProtocol::Tls12, TlsRecordProtocol::Tls13}) {
        // The key has the right 32 bytes for ChaCha20-Poly1305, so it is the algorithm that is
        // refused for TLS record keys, not the length.
        EXPECT_FALSE(tls_record_key_for_sealing(CHACHA20_POLY1305, protocol, key_of(32)));
        EXPECT_FALSE(tls_record_key_for_opening(CHACHA20_POLY1305, protocol, key_of(32)));
        EXPECT_FALSE(tls_record_key_for_sealing(AES_256_GCM, protocol, key_of(16)));
        EXPECT_TRUE(tls_record_key_for_sealing(AES_256_GCM, protocol, key_of(32)));
    }
}

// Returns ciphertext followed by the tag. The additional data is always "ad", so whoever opens the
// result must pass the same bytes.
std::expected<std::vector<uint8_t>, Unspecified> seal(const AeadContextHandle& key, AeadNonce nonce,
                                                      std::string_view text) {
    std::vector<uint8_t> buffer(text.begin(), text.end());
    if (auto r = seal_with_trailing_tag(key, std::move(nonce), bytes_of("ad"), buffer); !r) {
        return std::unexpected(r.error());
    }
    return buffer;
}

// TLS 1.3 sealing keys take the mask from their first seal and then accept each counter once, in
// increasing order (gaps allowed); a refused seal produces nothing.
TEST(TlsRecordKey, Tls13SealingCounterRule) {
    for (const auto* alg : {&AES_128_GCM, &AES_256_GCM}) {
        auto key = tls_record_key_for_sealing(*alg, TlsRecordProtocol::Tls13, key_of(alg->key_len));
        ASSERT_TRUE(key);
        // Counter 0 makes the first nonce equal kIv itself, so the mask taken here is the IV and
        // the later nonces stand for 1, 2 and 3.
        EXPECT_TRUE(seal(key->handle(), nonce_with(0, true), "zero"));
        EXPECT_TRUE(seal(key->handle(), nonce_with(1, true), "one"));
        EXPECT_TRUE(seal(key->handle(), nonce_with(2, true), "two"));
        std::vector<uint8_t> buffer = {1, 2, 3, 4};
        // Called directly because the seal helper drops its buffer on failure, and the buffer is
        // what is examined here: 4 bytes of text plus a 16-byte tag make the 20 zeros.
        EXPECT_FALSE(seal_with_trailing_tag(key->handle(), nonce_with(1, true), {}, buffer));
        EXPECT_EQ(buffer, std::vector<uint8_t>(20, 0)) << "a refused seal leaves zeros, not ciphertext";
        // The refusal neither uses up a counter nor disables the key: the next higher value still
        // works.
        EXPECT_TRUE(seal(key->handle(), nonce_with(3, true), "three"));
    }
}

// The TLS 1.2 nonce holds the counter in the clear, so there is no mask to learn and the first
// counter may be 7.
TEST(TlsRecordKey, Tls12SealingCounterRule) {
    auto key = tls_record_key_for_sealing(AES_128_GCM, TlsRecordProtocol::Tls12, key_of(16));
    ASSERT_TRUE(key);
    for (uint64_t counter : {7u, 8u, 100u})
        EXPECT_TRUE(seal(key->handle(), nonce_with(counter, false), "x")) << counter;
    // After 100, a repeat and a lower value are refused, and so is the largest 64-bit value
    // although it is higher.
    for (uint64_t counter : {uint64_t{100}, uint64_t{99}, ~uint64_t{0}}) {
        EXPECT_FALSE(seal(key->handle(), nonce_with(counter, false), "x")) << counter;
    }
}

// Opening is never restricted: records open in any order and twice.
TEST(TlsRecordKey, OpeningKeysOpenInAnyOrder) {
    for (auto protocol : {TlsRecordProtocol::Tls12, TlsRecordProtocol::Tls13}) {
        // A context key does the sealing because it does not track nonces. The XOR nonce form
        // serves both protocols here, since an opening key puts no rule on the counter.
        auto plain = aead_context_key_new(AES_256_GCM, key_of(32));
        auto opening = tls_record_key_for_opening(AES_256_GCM, protocol, key_of(32));
        ASSERT_TRUE(plain && opening);
        std::vector<std::vector<uint8_t>> sealed;
        for (uint64_t c = 0; c < 3; ++c)
            sealed.push_back(*seal(plain->handle(), nonce_with(c, true), "record"));
        for (uint64_t c : {2u, 0u, 1u, 1u}) {
            // Opening works in place, so each attempt needs a fresh copy; record 1 is opened
            // twice.
            auto copy = sealed[c];
            auto opened =
                open_with_trailing_tag(opening->handle(), nonce_with(c, true), bytes_of("ad"), copy);
            ASSERT_TRUE(opened) << c;
            EXPECT_EQ(std::string(opened->begin(), opened->end()), "record");
        }
    }
}

// Every bit of ciphertext, tag, nonce and additional data is authenticated, and a failed open
// leaves zeros where the plaintext would be.
TEST(AeadOpen, TamperingFailsAndZeroesThePlaintext) {
    for (const auto* alg : {&AES_128_GCM, &AES_256_GCM, &CHACHA20_POLY1305}) {
        auto key = aead_context_key_new(*alg, key_of(alg->key_len));
        ASSERT_TRUE(key);
        auto sealed = *seal(key->handle(), nonce_with(5, true), "payload");
        ASSERT_EQ(sealed.size(), 7u + kTagLen);
        // The sealed text is 23 bytes, or 184 bits. A step of 5 touches every byte at least once
        // and, being odd, cycles through all eight bit positions.
        for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 5) {
            auto copy = sealed;
            copy[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            ASSERT_FALSE(open_with_trailing_tag(key->handle(), nonce_with(5, true), bytes_of("ad"), copy))
                << bit;
            EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + 7), std::vector<uint8_t>(7, 0));
        }
        auto copy = sealed;
        EXPECT_FALSE(open_with_trailing_tag(key->handle(), nonce_with(4, true), bytes_of("ad"), copy));
        copy = sealed;
        EXPECT_FALSE(open_with_trailing_tag(key->handle(), nonce_with(5, true), bytes_of("ae"), copy));
        // The unchanged copy must still open, which shows that the refusals above came from the
        // altered input and that failed opens do not spoil the key.
        copy = sealed;
        EXPECT_TRUE(open_with_trailing_tag(key->handle(), nonce_with(5, true), bytes_of("ad"), copy));
    }
}

TEST(AeadSeal, EmptyPlaintextIsTheTagAlone) {
    for (const auto* alg : {&AES_128_GCM, &AES_256_GCM, &CHACHA20_POLY1305}) {
        auto key = aead_context_key_new(*alg, key_of(alg->key_len));
        auto sealed = seal(key->handle(), nonce_with(0, true), "");
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), kTagLen);
        auto opened = open_with_trailing_tag(key->handle(), nonce_with(0, true), bytes_of("ad"), *sealed);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->empty());

        // The detached form gives the same ciphertext and tag.
        std::vector<uint8_t> text = {'a', 'b', 'c'};
        // Nonce 9 is used twice under one key on purpose: both forms must see identical input for
        // their outputs to be comparable.
        auto trailing = *seal(key->handle(), nonce_with(9, true), "abc");
        auto tag = seal_with_detached_tag(key->handle(), nonce_with(9, true), bytes_of("ad"), text);
        ASSERT_TRUE(tag);
        // The detached call encrypted `text` in place, so appending the tag rebuilds the trailing
        // layout of 3 + 16 bytes. The iterators come from two separate calls, so aead_tag_bytes
        // has to return a view of the same tag each time.
        text.insert(text.end(), aead_tag_bytes(*tag).begin(), aead_tag_bytes(*tag).end());
        EXPECT_EQ(hex(text), hex(trailing));
    }
}

}  // namespace
