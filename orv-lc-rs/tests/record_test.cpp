/*
 * Tests the record encrypters and decrypters built by the TLS 1.3 and TLS 1.2 AEAD objects for
 * AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. Fixed key bytes and one fixed IV feed both
 * sides, so an encrypter and a decrypter of the same suite agree without a handshake. Some TLS 1.3
 * tests seal or open with the general aead functions instead, which lets them choose odd inner
 * plaintexts and spell out the additional data. Tests that open one sealed record repeatedly pass
 * a new copy each time, so no attempt depends on what an earlier one left in the buffer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orv_lc_rs/aead.hpp"
#include "orv_lc_rs/tls_provider/record.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;

// Gives 0x11, 0x22, 0x33 and so on; the cast wraps, so byte 14 is 0xff and byte 15 is 0x10. The
// result depends on the length alone, so separate calls for the same suite yield the same key.
std::vector<uint8_t> record_key_material(std::size_t len) {
    std::vector<uint8_t> key(len);
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(0x11 * (i + 1));
    return key;
}

// Twelve distinct bytes, so a wrong slice shows up at once: TLS 1.2 GCM takes only the first four,
// the other users take them all.
constexpr Iv kRecordIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Tls13Case {
    const char* name;
    const Tls13Aead* aead;
};
const Tls13Case kTls13Cases[] = {
    {"AES-128-GCM", &TLS13_AES_128_GCM},
    {"AES-256-GCM", &TLS13_AES_256_GCM},
    {"ChaCha20-Poly1305", &TLS13_CHACHA20_POLY1305},
};

// Seals an arbitrary TLS 1.3 inner plaintext with a general key, as a peer would.
std::vector<uint8_t> peer_tls13_record(const Tls13Aead& aead, std::span<const uint8_t> inner, uint64_t seq) {
    // The key is built through the general AEAD interface and not through make_encrypter, because
    // the encrypter would append a content type itself and could not produce the malformed inner
    // plaintexts.
    auto key = aead::aead_context_key_new(aead.algorithm(), record_key_material(aead.aead_key_length()));
    std::vector<uint8_t> buffer(inner.begin(), inner.end());
    // The length in the additional data is that of the ciphertext with its tag. Six inner bytes
    // give 22, so the additional data is 17 03 03 00 16.
    std::size_t len = inner.size() + aead::kTagLen;
    uint8_t ad[5] = {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // returns one.
    EXPECT_TRUE(aead::seal_with_trailing_tag(key->handle(), record_nonce(kRecordIv, seq), ad, buffer));
    return buffer;
}

std::unique_ptr<Tls13RecordDecrypter> tls13_decrypter(const Tls13Aead& aead) {
    // A new key buffer is filled for each call because building from it clears it, as
    // KeyBufferIsWipedWhenBuilt checks.
    auto key = AeadKeyBytes::from(record_key_material(aead.aead_key_length()));
    return aead.make_decrypter(key, kRecordIv);
}

std::unique_ptr<Tls13RecordEncrypter> tls13_encrypter(const Tls13Aead& aead) {
    auto key = AeadKeyBytes::from(record_key_material(aead.aead_key_length()));
    return aead.make_encrypter(key, kRecordIv);
}

TEST(Tls13Record, EmptyApplicationDataRecord) {
    for (const auto& c : kTls13Cases) {
        auto sealed = tls13_encrypter(*c.aead)->encrypt_record({kApplicationData, kTls13, {}}, 0);
        ASSERT_TRUE(sealed) << c.name;
        EXPECT_EQ(sealed->type, kApplicationData);
        EXPECT_EQ(sealed->version, kTls12);
        // The ciphertext follows kHeaderRoom reserved bytes. With no content it is 17 bytes: one
        // content type byte and the 16-byte tag.
        ASSERT_EQ(sealed->payload.size(), kHeaderRoom + 17) << c.name;
        // Opening with additional data 17 03 03 00 11 gives the one type byte.
        auto key =
            aead::aead_context_key_new(c.aead->algorithm(), record_key_material(c.aead->aead_key_length()));
        std::vector<uint8_t> body(sealed->payload.begin() + kHeaderRoom, sealed->payload.end());
        const uint8_t ad[] = {0x17, 0x03, 0x03, 0x00, 0x11};
        auto opened = aead::open_with_trailing_tag(key->handle(), record_nonce(kRecordIv, 0), ad, body);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(hex(*opened), "17");
    }
}

TEST(Tls13Record, InnerPlaintextRules) {
    // The expected result is either the content type with the content, or the exact error.
    struct Case {
        const char* name;
        std::vector<uint8_t> inner;
        std::expected<std::pair<ContentType, std::string>, TlsError> want;
    };
    // An inner plaintext of the greatest size: 16384 content bytes and the type in the last byte,
    // without padding.
    std::vector<uint8_t> max_inner(kMaxTls13InnerPlaintext, 'a');
    max_inner.back() = kApplicationData;
    // One byte more, ending in a non-zero byte. It therefore has a type and is refused for its
    // size alone.
    std::vector<uint8_t> over_inner(kMaxTls13InnerPlaintext + 1, 'a');
    // Shared by the rows whose inner plaintext holds no non-zero byte, and so no content type.
    auto illegal =
        std::unexpected(TlsError::peer_misbehaved(TlsError::Misbehaviour::IllegalTlsInnerPlaintext));
    // The type is the last non-zero byte. In the first row the three trailing zeros are dropped,
    // 22 becomes the type and "hi" is left as content.
    const Case cases[] = {
        {"padding after the type", {'h', 'i', 22, 0, 0, 0}, std::pair{kHandshake, std::string("hi")}},
        {"only zeros", {0, 0, 0}, illegal},
        {"empty", {}, illegal},
        {"unknown type passes", {'x', 99}, std::pair{ContentType{99}, std::string("x")}},
        {"16385 bytes", max_inner, std::pair{kApplicationData, std::string(kMaxPlaintext, 'a')}},
        {"16386 bytes", over_inner, std::unexpected(TlsError::peer_sent_oversized_record())},
    };
    for (const auto& tc : kTls13Cases) {
        // One decrypter opens each row at sequence number 7, so it must accept a repeated number
        // and carry nothing over from a refused record.
        auto decrypter = tls13_decrypter(*tc.aead);
        for (const auto& c : cases) {
            auto record = peer_tls13_record(*tc.aead, c.inner, 7);
            auto plain = decrypter->decrypt_record({kApplicationData, kTls12, record}, 7);
            if (!c.want) {
                ASSERT_FALSE(plain) << tc.name << " " << c.name;
                EXPECT_EQ(plain.error(), c.want.error()) << tc.name << " " << c.name;
                continue;
            }
            ASSERT_TRUE(plain) << tc.name << " " << c.name << " " << plain.error().display();
            EXPECT_EQ(plain->type, c.want->first) << c.name;
            EXPECT_EQ(plain->version, kTls13);
            EXPECT_EQ(std::string(plain->payload.begin(), plain->payload.end()), c.want->second) << c.name;
        }
        // One byte less than a tag. It must give the same error as a failed authentication.
        std::vector<uint8_t> short_payload(15);
        EXPECT_EQ(decrypter->decrypt_record({kApplicationData, kTls12, short_payload}, 0).error(),
                  TlsError::decrypt_error());
    }
}

// Any flipped bit of the payload or sequence number fails; the header is not authenticated by
// the received bytes but rebuilt from the payload length.
TEST(Tls13Record, TamperedRecordsFail) {
    for (const auto& c : kTls13Cases) {
        // The body is 25 bytes: eight of content, the type byte and the tag.
        auto sealed = tls13_encrypter(*c.aead)->encrypt_record({kHandshake, kTls13, bytes_of("finished")}, 0);
        std::vector<uint8_t> body(sealed->payload.begin() + kHeaderRoom, sealed->payload.end());
        auto decrypter = tls13_decrypter(*c.aead);
        // Steps through the 200 bits by three, so bits 0, 3, 6 up to 198 are flipped. That reaches
        // the content, the type byte and the tag.
        for (std::size_t bit = 0; bit < body.size() * 8; bit += 3) {
            auto copy = body;
            copy[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
            EXPECT_EQ(decrypter->decrypt_record({kApplicationData, kTls12, copy}, 0).error(),
                      TlsError::decrypt_error());
        }
        // One number differs from 0 in the lowest bit, the other in the highest. A nonce made from
        // only the low 32 bits would treat the second as 0 and open the record.
        for (uint64_t seq : {uint64_t{1}, uint64_t{1} << 63}) {
            auto copy = body;
            EXPECT_FALSE(decrypter->decrypt_record({kApplicationData, kTls12, copy}, seq));
        }
        // The intact body still opens after the failures above, and the type returned is the
        // sealed one, not the alert type given here.
        auto plain = decrypter->decrypt_record({kAlert, kTls13, body}, 0);  // outer type ignored
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->type, kHandshake);
    }
}

struct Tls12Case {
    const char* name;
    const Tls12Aead* aead;
};
const Tls12Case kTls12Cases[] = {
    {"AES-128-GCM", &TLS12_AES_128_GCM},
    {"AES-256-GCM", &TLS12_AES_256_GCM},
    {"ChaCha20-Poly1305", &TLS12_CHACHA20_POLY1305},
};

// The last byte is odd, so combining it with sequence number 1 by XOR gives e6, where addition
// would give e8.
const std::array<uint8_t, 8> kExplicit = {0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7};

std::unique_ptr<RecordEncrypter> tls12_encrypter(const Tls12Aead& aead) {
    auto key = AeadKeyBytes::from(record_key_material(aead.key_block_layout().key_len));
    // GCM takes a 4-byte fixed IV and an 8-byte explicit part. ChaCha20-Poly1305 takes all 12
    // bytes as fixed IV and an empty explicit part.
    if (aead.is_gcm()) return aead.make_encrypter(key, std::span(kRecordIv).first(4), kExplicit);
    return aead.make_encrypter(key, kRecordIv, {});
}

std::unique_ptr<RecordDecrypter> tls12_decrypter(const Tls12Aead& aead) {
    auto key = AeadKeyBytes::from(record_key_material(aead.key_block_layout().key_len));
    // Four bytes for GCM, twelve for ChaCha20-Poly1305. The explicit part is not passed, since a
    // GCM record carries it.
    return aead.make_decrypter(key, std::span(kRecordIv).first(aead.key_block_layout().fixed_iv_len));
}

// Returns a copy without the reserved header bytes, so each caller may alter its result while the
// sealed record stays intact.
std::vector<uint8_t> body_of(const OutboundOpaqueRecord& record) {
    return {record.payload.begin() + kHeaderRoom, record.payload.end()};
}

TEST(Tls12Record, RoundTripAndTampering) {
    for (const auto& c : kTls12Cases) {
        auto encrypter = tls12_encrypter(*c.aead);
        auto decrypter = tls12_decrypter(*c.aead);
        // The numbers must rise, because the GCM encrypters refuse one they have already used.
        for (uint64_t seq = 0; seq < 3; ++seq) {
            auto sealed =
                encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("hello record")}, seq);
            ASSERT_TRUE(sealed) << c.name;
            // The 12 content bytes become 36 with GCM (8 explicit nonce, 16 tag) and 28 with
            // ChaCha20-Poly1305 (tag only).
            EXPECT_EQ(sealed->payload.size(), kHeaderRoom + encrypter->encrypted_record_length(12));
            auto body = body_of(*sealed);
            auto plain = decrypter->decrypt_record({kApplicationData, kTls12, body}, seq);
            ASSERT_TRUE(plain) << c.name;
            EXPECT_EQ(std::string(plain->payload.begin(), plain->payload.end()), "hello record");

            // Payload bits, sequence number, type and version are all authenticated.
            for (std::size_t bit = 0; bit < body_of(*sealed).size() * 8; bit += 7) {
                auto copy = body_of(*sealed);
                // In a GCM record the first eight bytes are the explicit nonce, so bits 0, 7 up to
                // 63 change the nonce and the later ones the ciphertext or tag.
                copy[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
                EXPECT_EQ(decrypter->decrypt_record({kApplicationData, kTls12, copy}, seq).error(),
                          TlsError::decrypt_error());
            }
            auto copy = body_of(*sealed);
            // Flipping the low bit gives a different number each time: 0 becomes 1, 1 becomes 0, 2
            // becomes 3. With GCM the nonce comes from the record, so only the additional data can
            // reveal the change.
            EXPECT_FALSE(decrypter->decrypt_record({kApplicationData, kTls12, copy}, seq ^ 1));
            copy = body_of(*sealed);
            EXPECT_FALSE(decrypter->decrypt_record({kHandshake, kTls12, copy}, seq));
            copy = body_of(*sealed);
            EXPECT_FALSE(decrypter->decrypt_record({kApplicationData, 0x0302, copy}, seq));
        }
    }
}

TEST(Tls12Record, GcmExplicitNonceAndShortRecords) {
    auto encrypter = tls12_encrypter(TLS12_AES_128_GCM);
    auto first = encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("a")}, 0);
    auto second = encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("b")}, 1);
    // The sequence number is XORed into the end of the explicit part: 0 leaves it unchanged, 1
    // turns e7 into e6.
    EXPECT_EQ(hex(std::span(first->payload).subspan(kHeaderRoom, 8)), "e0e1e2e3e4e5e6e7");
    EXPECT_EQ(hex(std::span(second->payload).subspan(kHeaderRoom, 8)), "e0e1e2e3e4e5e6e6");

    auto decrypter = tls12_decrypter(TLS12_AES_128_GCM);
    // One byte short of the 8-byte explicit nonce plus the 16-byte tag.
    std::vector<uint8_t> record23(23);
    EXPECT_EQ(decrypter->decrypt_record({kApplicationData, kTls12, record23}, 0).error(),
              TlsError::decrypt_error());
    // ChaCha20-Poly1305 records have no explicit nonce, so the least length is the tag's 16 bytes.
    std::vector<uint8_t> record15(15);
    EXPECT_EQ(tls12_decrypter(TLS12_CHACHA20_POLY1305)
                  ->decrypt_record({kApplicationData, kTls12, record15}, 0)
                  .error(),
              TlsError::decrypt_error());
}

TEST(Tls12Record, PlaintextLimit) {
    for (const auto& c : kTls12Cases) {
        auto encrypter = tls12_encrypter(*c.aead);
        auto decrypter = tls12_decrypter(*c.aead);
        std::vector<uint8_t> at_limit(kMaxPlaintext, 'x'), over(kMaxPlaintext + 1, 'x');
        auto ok = encrypter->encrypt_record({kApplicationData, kTls12, at_limit}, 0);
        auto body = body_of(*ok);
        auto plain = decrypter->decrypt_record({kApplicationData, kTls12, body}, 0);
        ASSERT_TRUE(plain) << c.name;
        EXPECT_EQ(plain->payload.size(), kMaxPlaintext);
        // The encrypter seals 16385 bytes without complaint; the decrypter enforces the limit. The
        // record authenticates, so the error is the size error and not decrypt_error.
        auto big = encrypter->encrypt_record({kApplicationData, kTls12, over}, 1);
        body = body_of(*big);
        EXPECT_EQ(decrypter->decrypt_record({kApplicationData, kTls12, body}, 1).error(),
                  TlsError::peer_sent_oversized_record())
            << c.name;
    }
}

// The AES-GCM sealing keys accept each sequence number once; ChaCha20-Poly1305 does not check.
TEST(RecordEncrypters, RepeatedSequenceNumbers) {
    // Held by the common base type, so encrypters of both versions go through the same loop.
    std::vector<std::pair<std::string, std::unique_ptr<RecordEncrypter>>> encrypters;
    for (const auto& c : kTls13Cases)
        encrypters.emplace_back(std::string("1.3 ") + c.name, tls13_encrypter(*c.aead));
    for (const auto& c : kTls12Cases)
        encrypters.emplace_back(std::string("1.2 ") + c.name, tls12_encrypter(*c.aead));
    for (auto& [name, encrypter] : encrypters) {
        bool chacha = name.find("ChaCha") != std::string::npos;
        ASSERT_TRUE(encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("x")}, 0)) << name;
        ASSERT_TRUE(encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("x")}, 1)) << name;
        auto again = encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("x")}, 1);
        if (chacha) {
            EXPECT_TRUE(again) << name;
        } else {
            ASSERT_FALSE(again) << name;
            EXPECT_EQ(again.error(), TlsError::encrypt_error());
        }
        // Numbers may skip ahead, here from 1 to 5, and a refused repeat does not stop the key
        // from sealing later records.
        EXPECT_TRUE(encrypter->encrypt_record({kApplicationData, kTls12, bytes_of("x")}, 5)) << name;
    }
}

TEST(RecordEncrypters, LengthsLayoutsAndExports) {
    // The overhead on 100 bytes is 17 for TLS 1.3 (type and tag), 24 for TLS 1.2 GCM (explicit
    // nonce and tag) and 16 for TLS 1.2 ChaCha20-Poly1305.
    EXPECT_EQ(tls13_encrypter(TLS13_AES_128_GCM)->encrypted_record_length(100), 117u);
    EXPECT_EQ(tls12_encrypter(TLS12_AES_256_GCM)->encrypted_record_length(100), 124u);
    EXPECT_EQ(tls12_encrypter(TLS12_CHACHA20_POLY1305)->encrypted_record_length(100), 116u);
    // The fields are the key length, the fixed IV length and the explicit nonce length.
    EXPECT_EQ(TLS12_AES_128_GCM.key_block_layout(), (KeyBlockLayout{16, 4, 8}));
    EXPECT_EQ(TLS12_AES_256_GCM.key_block_layout(), (KeyBlockLayout{32, 4, 8}));
    EXPECT_EQ(TLS12_CHACHA20_POLY1305.key_block_layout(), (KeyBlockLayout{32, 12, 0}));
    EXPECT_EQ(TLS13_AES_256_GCM.aead_key_length(), 32u);

    auto key = AeadKeyBytes::from(record_key_material(32));
    auto exported = TLS12_AES_256_GCM.export_traffic_keys(key, std::span(kRecordIv).first(4), kExplicit);
    EXPECT_EQ(exported.kind, aead::AeadKind::Aes256Gcm);
    // The exported IV is the 4-byte fixed part followed by the 8-byte explicit part.
    EXPECT_EQ(hex(exported.iv), "01020304e0e1e2e3e4e5e6e7");
    // The exported kind follows the length of the key, not the object asked: 16 key bytes given to
    // the AES-256 suite come out as AES-128-GCM.
    auto key16 = AeadKeyBytes::from(record_key_material(16));
    EXPECT_EQ(TLS12_AES_256_GCM.export_traffic_keys(key16, std::span(kRecordIv).first(4), kExplicit).kind,
              aead::AeadKind::Aes128Gcm);
    EXPECT_EQ(TLS13_CHACHA20_POLY1305.export_traffic_keys(key, kRecordIv).kind,
              aead::AeadKind::ChaCha20Poly1305);

    for (const auto& c : kTls13Cases) EXPECT_FALSE(c.aead->is_validated());
    for (const auto& c : kTls12Cases) EXPECT_FALSE(c.aead->is_validated());
}

TEST(RecordEncrypters, KeyBufferIsWipedWhenBuilt) {
    auto key = AeadKeyBytes::from(record_key_material(32));
    auto encrypter = TLS13_AES_256_GCM.make_encrypter(key, kRecordIv);
    EXPECT_EQ(key.bytes, (std::array<uint8_t, 32>{}));
    // The buffer must be filled again, since building the encrypter cleared it.
    key = AeadKeyBytes::from(record_key_material(32));
    auto decrypter = TLS12_CHACHA20_POLY1305.make_decrypter(key, kRecordIv);
    EXPECT_EQ(key.bytes, (std::array<uint8_t, 32>{}));
}

}  // namespace
