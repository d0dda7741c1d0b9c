#include <gtest/gtest.h>

#include <vector>

#include "orv_lc_rs/tls_provider/hkdf.hpp"
#include "orv_lc_rs/tls_provider/quic.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::unhex;

// HKDF-Expand-Label with an empty context, as QUIC derives its keys (RFC 9001 section 5.1).
std::vector<uint8_t> quic_label(const TlsHkdfExpander& expander, std::string_view label, std::size_t len) {
    std::string full = "tls13 " + std::string(label);
    uint8_t head[3] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                       static_cast<uint8_t>(full.size())};
    uint8_t zero = 0;
    std::span<const uint8_t> pieces[] = {head, bytes_of(full), {&zero, 1}};
    std::vector<uint8_t> out(len);
    EXPECT_TRUE(expander.expand_into(pieces, out));
    return out;
}

Iv iv_of(std::span<const uint8_t> bytes) {
    Iv iv{};
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    return iv;
}

// RFC 9001 appendix A.2: keys from the initial salt and connection id, the start of the sealed
// client Initial (its first 16 bytes are the header-protection sample) and the protected header.
TEST(QuicKeys, Rfc9001ClientInitial) {
    auto salt = unhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    auto cid = unhex("8394c8f03e515708");
    auto initial = TLS13_HKDF_SHA256.extract_secret(salt, cid);
    auto client_secret = quic_label(*initial, "client in", 32);
    EXPECT_EQ(hex(client_secret), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
    auto client = TLS13_HKDF_SHA256.expander_from_prk(client_secret);
    auto key = quic_label(*client, "quic key", 16);
    auto iv = quic_label(*client, "quic iv", 12);
    auto hp = quic_label(*client, "quic hp", 16);
    EXPECT_EQ(hex(key), "1f369613dd76d5467730efcbe3b1a22d");
    EXPECT_EQ(hex(iv), "fa044b2f42a3fd3b46fb255c");
    EXPECT_EQ(hex(hp), "9f50449e04a0e810283a1e9933adedd2");

    const auto& suite = QUIC_AES_128_GCM_SHA256;
    auto key_bytes = AeadKeyBytes::from(key);
    QuicPacketKey packet = suite.packet_key(key_bytes, iv_of(iv));
    EXPECT_EQ(key_bytes.bytes, (std::array<uint8_t, 32>{}));
    auto hp_bytes = AeadKeyBytes::from(hp);
    QuicHeaderKey header_key = suite.header_key(hp_bytes);

    auto header = unhex("c300000001088394c8f03e5157080000449e00000002");
    std::vector<uint8_t> payload = unhex("060040f1010000ed0303ebf8fa56f129");
    payload.resize(1162);
    auto tag = packet.seal(2, header, payload);
    ASSERT_TRUE(tag);
    std::span<const uint8_t> sample = std::span(payload).first(16);  // packet number offset + 4
    EXPECT_EQ(hex(sample), "d1b1c98dd7689fb8ec11d242b123dc9b");

    uint8_t first = header[0];
    std::span<uint8_t> pn(header.data() + 18, 4);
    ASSERT_TRUE(header_key.protect(sample, first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header), "c000000001088394c8f03e5157080000449e7b9aec34");

    // And back.
    ASSERT_TRUE(header_key.unprotect(sample, first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header), "c300000001088394c8f03e5157080000449e00000002");
    std::vector<uint8_t> sealed = payload;
    sealed.insert(sealed.end(), tag->value.begin(), tag->value.end());
    auto opened = packet.open(2, unhex("c300000001088394c8f03e5157080000449e00000002"), sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(opened->first(16)), "060040f1010000ed0303ebf8fa56f129");
}

// RFC 9001 appendix A.5: a short-header packet under ChaCha20-Poly1305, byte for byte.
TEST(QuicKeys, Rfc9001ChaCha20ShortHeader) {
    auto secret = unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
    auto expander = TLS13_HKDF_SHA256.expander_from_prk(secret);
    auto key = quic_label(*expander, "quic key", 32);
    auto iv = quic_label(*expander, "quic iv", 12);
    auto hp = quic_label(*expander, "quic hp", 32);
    EXPECT_EQ(hex(key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(hex(iv), "e0459b3474bdd0e44a41c144");
    EXPECT_EQ(hex(hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");

    const auto& suite = QUIC_CHACHA20_POLY1305_SHA256;
    auto key_bytes = AeadKeyBytes::from(key);
    QuicPacketKey packet = suite.packet_key(key_bytes, iv_of(iv));
    auto hp_bytes = AeadKeyBytes::from(hp);
    QuicHeaderKey header_key = suite.header_key(hp_bytes);

    auto header = unhex("4200bff4");
    std::vector<uint8_t> payload = {0x01};
    auto tag = packet.seal(654360564, header, payload);
    ASSERT_TRUE(tag);
    payload.insert(payload.end(), tag->value.begin(), tag->value.end());
    EXPECT_EQ(hex(payload), "655e5cd55c41f69080575d7999c25a5bfb");

    uint8_t first = header[0];
    std::span<uint8_t> pn(header.data() + 1, 3);
    ASSERT_TRUE(header_key.protect(std::span(payload).subspan(1, 16), first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header) + hex(payload), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

std::unique_ptr<QuicHeaderKey> header_key_for(const QuicSuiteKeys& suite) {
    std::vector<uint8_t> material(suite.header_algorithm->key_len, 0x3c);
    auto bytes = AeadKeyBytes::from(material);
    return std::make_unique<QuicHeaderKey>(suite.header_key(bytes));
}

TEST(QuicHeaderKey, MaskRules) {
    const std::vector<uint8_t> sample = unhex("000102030405060708090a0b0c0d0e0f");
    for (const auto* suite :
         {&QUIC_AES_128_GCM_SHA256, &QUIC_AES_256_GCM_SHA384, &QUIC_CHACHA20_POLY1305_SHA256}) {
        auto key = header_key_for(*suite);
        EXPECT_EQ(key->sample_length(), 16u);

        // Bad sample or field lengths change nothing.
        for (std::size_t len : {15u, 17u}) {
            uint8_t first = 0xc3;
            std::vector<uint8_t> pn = {1, 2, 3, 4};
            std::vector<uint8_t> bad_sample(len, 7);
            auto r = key->protect(bad_sample, first, pn);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "sample of invalid length");
            EXPECT_EQ(first, 0xc3);
            EXPECT_EQ(pn, (std::vector<uint8_t>{1, 2, 3, 4}));
        }
        uint8_t first = 0xc3;
        std::vector<uint8_t> pn5 = {1, 2, 3, 4, 5};
        auto r = key->unprotect(sample, first, pn5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "packet number too long");
        EXPECT_EQ(first, 0xc3);
        EXPECT_EQ(pn5, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

        // No packet number field: only the first byte changes.
        uint8_t only_first = 0x40;
        ASSERT_TRUE(key->protect(sample, only_first, {}));

        // A 2-byte packet number (low bits 01) in a 4-byte field: only 2 bytes change.
        uint8_t short_first = 0x41;
        std::vector<uint8_t> field = {0xaa, 0xbb, 0xcc, 0xdd};
        ASSERT_TRUE(key->protect(sample, short_first, field));
        EXPECT_EQ(field[2], 0xcc);
        EXPECT_EQ(field[3], 0xdd);

        // Protect then unprotect restores long and short headers.
        for (uint8_t start : {uint8_t{0xc3}, uint8_t{0xc0}, uint8_t{0x43}, uint8_t{0x5e}}) {
            uint8_t b = start;
            std::vector<uint8_t> number = {9, 8, 7, 6};
            ASSERT_TRUE(key->protect(sample, b, number));
            ASSERT_TRUE(key->unprotect(sample, b, number));
            EXPECT_EQ(b, start);
            EXPECT_EQ(number, (std::vector<uint8_t>{9, 8, 7, 6}));
            // The protected bits only: 0x0f with a long header, 0x1f with a short one.
            uint8_t masked = start;
            ASSERT_TRUE(key->protect(sample, masked, number));
            EXPECT_EQ(masked & ((start & 0x80) ? 0xf0 : 0xe0), start & ((start & 0x80) ? 0xf0 : 0xe0));
            ASSERT_TRUE(key->unprotect(sample, masked, number));
        }
    }
}

TEST(QuicPacketKey, SealOpenAndPaths) {
    for (const auto* suite :
         {&QUIC_AES_128_GCM_SHA256, &QUIC_AES_256_GCM_SHA384, &QUIC_CHACHA20_POLY1305_SHA256}) {
        std::vector<uint8_t> material(suite->key_length(), 0x21);
        auto bytes = AeadKeyBytes::from(material);
        QuicPacketKey key = suite->packet_key(bytes, Iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        EXPECT_EQ(key.tag_length(), 16u);
        EXPECT_EQ(key.confidentiality_limit(), suite->confidentiality_limit);
        EXPECT_EQ(key.integrity_limit(), suite->integrity_limit);
        auto header = bytes_of("header");

        std::vector<uint8_t> a = {'p', 'i', 'n', 'g'}, b = a;
        auto tag_a = key.seal(77, header, a);
        auto tag_b = key.seal_for_path(0, 77, header, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(tag_a->value, tag_b->value);
        std::vector<uint8_t> c = {'p', 'i', 'n', 'g'};
        auto tag_c = key.seal_for_path(1, 77, header, c);
        EXPECT_NE(c, a);

        a.insert(a.end(), tag_a->value.begin(), tag_a->value.end());
        auto opened = key.open(77, header, a);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), "ping");
        c.insert(c.end(), tag_c->value.begin(), tag_c->value.end());
        EXPECT_TRUE(key.open_for_path(1, 77, header, c));

        std::vector<uint8_t> short_payload(15);
        EXPECT_EQ(key.open(0, header, short_payload).error(), TlsError::decrypt_error());
        EXPECT_FALSE(suite->is_validated());
    }
    EXPECT_EQ(QUIC_AES_256_GCM_SHA384.key_length(), 32u);
    EXPECT_EQ(QUIC_AES_128_GCM_SHA256.confidentiality_limit, uint64_t{1} << 23);
    EXPECT_EQ(QUIC_CHACHA20_POLY1305_SHA256.integrity_limit, uint64_t{1} << 36);
}

}  // namespace
