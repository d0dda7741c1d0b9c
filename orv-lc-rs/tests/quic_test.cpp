/*
 * Checks QUIC key derivation, packet protection and header protection, first against the sample
 * packets of RFC 9001 and then by their rules on made-up input. A traffic secret is expanded into
 * key, IV and header key, which a suite turns into a packet key and a header key. Sealing comes
 * before header protection, because the mask is computed from a sample of the ciphertext;
 * receiving runs the other way round. The packet key encrypts the payload in place and returns the
 * tag separately, so the tests append it before opening.
 */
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
    // Output length in two bytes, then the length of the prefixed label. For "quic key" and 16
    // bytes the full label has 6 + 8 = 14 characters, so the head is 00 10 0e.
    uint8_t head[3] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                       static_cast<uint8_t>(full.size())};
    // The length byte of the empty context. It must be present even though no context bytes
    // follow, or the derived keys would differ.
    uint8_t zero = 0;
    // These are views of the locals above, which therefore have to live until the expansion is
    // done.
    std::span<const uint8_t> pieces[] = {head, bytes_of(full), {&zero, 1}};
    std::vector<uint8_t> out(len);
    EXPECT_TRUE(expander.expand_into(pieces, out));
    return out;
}

// Copies without a length check, so the caller must not pass more bytes than an Iv holds; a
// shorter input would leave zeros at the end.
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
    // Derivation has two levels: the initial secret gives the client's secret, and that secret is
    // in turn the key from which the packet key, IV and header key are expanded.
    auto client_secret = quic_label(*initial, "client in", 32);
    EXPECT_EQ(hex(client_secret), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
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
    // Building the packet key wipes the bytes it was built from, all 32 of the buffer although
    // this key fills only 16. A second key object therefore needs a fresh AeadKeyBytes.
    EXPECT_EQ(key_bytes.bytes, (std::array<uint8_t, 32>{}));
    auto hp_bytes = AeadKeyBytes::from(hp);
    QuicHeaderKey header_key = suite.header_key(hp_bytes);

    // The low two bits of c3 are 11, so the packet number takes 4 bytes, here 00000002. The length
    // field 449e is a two-byte varint for 1182 = 4 packet number bytes + 1162 payload + 16 tag.
    auto header = unhex("c300000001088394c8f03e5157080000449e00000002");
    std::vector<uint8_t> payload = unhex("060040f1010000ed0303ebf8fa56f129");
    // The rest is zeros instead of the real frame. GCM encrypts in counter mode, so the first 16
    // ciphertext bytes depend only on the first 16 plaintext bytes and still match the RFC; the
    // tag would not.
    payload.resize(1162);
    auto tag = packet.seal(2, header, payload);
    ASSERT_TRUE(tag);
    std::span<const uint8_t> sample = std::span(payload).first(16);  // packet number offset + 4
    EXPECT_EQ(hex(sample), "d1b1c98dd7689fb8ec11d242b123dc9b");

    // The first byte is worked on as a copy and has to be written back, while the packet number
    // span points into the header and changes it directly.
    uint8_t first = header[0];
    std::span<uint8_t> pn(header.data() + 18, 4);
    ASSERT_TRUE(header_key.protect(sample, first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header), "c000000001088394c8f03e5157080000449e7b9aec34");

    // And back.
    ASSERT_TRUE(header_key.unprotect(sample, first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header), "c300000001088394c8f03e5157080000449e00000002");
    // Opening expects the ciphertext with the tag directly behind it.
    std::vector<uint8_t> sealed = payload;
    sealed.insert(sealed.end(), tag->value.begin(), tag->value.end());
    // The additional data must be the header as it was before masking, and the packet number must
    // be the one used for sealing.
    auto opened = packet.open(2, unhex("c300000001088394c8f03e5157080000449e00000002"), sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(opened->first(16)), "060040f1010000ed0303ebf8fa56f129");
}

// RFC 9001 appendix A.2: the client's CRYPTO frame (its ClientHello), padded to 1162 bytes.
constexpr const char* kRfc9001ClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113"
    "02010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007"
    "000504616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71"
    "f50f1ce15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d0002010100"
    "1c00024001003900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f0883"
    "94c8f03e51570806048000ffff";

// The protected packet the RFC gives for it, all 1200 bytes.
constexpr const char* kRfc9001ProtectedClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

// The whole client Initial of appendix A.2, byte for byte: the padded frame sealed under the
// client's Initial keys with the unprotected header as additional data, the tag appended, then the
// header protected with the sample that starts 4 bytes after the packet number's offset; and
// opened again the way the server does it.
TEST(QuicKeys, Rfc9001ProtectedClientInitialByteForByte) {
    // Starts from the client secret that the previous test derived and checked.
    auto client = TLS13_HKDF_SHA256.expander_from_prk(
        unhex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9"));
    auto key = AeadKeyBytes::from(quic_label(*client, "quic key", 16));
    auto hp = AeadKeyBytes::from(quic_label(*client, "quic hp", 16));
    QuicPacketKey packet = QUIC_AES_128_GCM_SHA256.packet_key(key, iv_of(quic_label(*client, "quic iv", 12)));
    QuicHeaderKey header_key = QUIC_AES_128_GCM_SHA256.header_key(hp);

    // First byte 1, version 4, connection id length 1 and id 8, empty source id 1, empty token 1,
    // length field 2: 18 bytes come before the packet number.
    const std::size_t pn_offset = 18;
    std::vector<uint8_t> wire = unhex("c300000001088394c8f03e5157080000449e00000002");
    const std::size_t header_len = wire.size();
    std::vector<uint8_t> frame = unhex(kRfc9001ClientCrypto);
    // Frame type 1, offset 1, length 2 and 241 bytes of data (40f1 is the varint for 0xf1) make
    // 245.
    ASSERT_EQ(frame.size(), 245u);
    // The added zero bytes are valid PADDING frames. They bring the packet to 22 + 1162 + 16 =
    // 1200 bytes.
    frame.resize(1162);
    wire.insert(wire.end(), frame.begin(), frame.end());
    // Taken after the insert above, which may move the buffer. The insert of the tag below may
    // move it again, so this span must not be used after that.
    std::span<uint8_t> payload(wire.data() + header_len, frame.size());
    auto tag = packet.seal(2, std::span(wire).first(header_len), payload);
    ASSERT_TRUE(tag);
    wire.insert(wire.end(), tag->value.begin(), tag->value.end());
    ASSERT_EQ(wire.size(), 1200u);
    // Covers bytes 22 to 37, the start of the ciphertext. It does not overlap the packet number at
    // 18 to 21, so masking leaves the sample intact and the receiver can compute the same mask.
    auto sample = std::span<const uint8_t>(wire).subspan(pn_offset + 4, 16);
    ASSERT_TRUE(header_key.protect(sample, wire[0], std::span(wire).subspan(pn_offset, 4)));
    EXPECT_EQ(hex(wire), kRfc9001ProtectedClientInitial);

    // The server's side: unmask the header, then open the payload under the restored header.
    std::vector<uint8_t> received = unhex(kRfc9001ProtectedClientInitial);
    uint8_t first = received[0];
    // The receiver does not know the packet number's length yet, so the sample position assumes
    // the full 4 bytes: 18 + 4 = 22.
    auto received_sample =
        std::vector<uint8_t>(received.begin() + pn_offset + 4, received.begin() + pn_offset + 20);
    ASSERT_TRUE(header_key.unprotect(received_sample, first, std::span(received).subspan(pn_offset, 4)));
    // Needed before opening: the restored header is the additional data, and with the masked first
    // byte authentication would fail.
    received[0] = first;
    EXPECT_EQ(hex(std::span(received).first(header_len)), "c300000001088394c8f03e5157080000449e00000002");
    auto opened =
        packet.open(2, std::span(received).first(header_len), std::span(received).subspan(header_len));
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(*opened), hex(frame));
}

// RFC 9001 appendix A.5: a short-header packet under ChaCha20-Poly1305, byte for byte.
TEST(QuicKeys, Rfc9001ChaCha20ShortHeader) {
    auto secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    auto expander = TLS13_HKDF_SHA256.expander_from_prk(secret);
    // ChaCha20 takes 32 bytes for the packet key and for the header key, where AES-128 took 16.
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

    // A short header without a connection id. The low bits 10 of 0x42 announce a 3-byte packet
    // number, 00bff4.
    auto header = unhex("4200bff4");
    std::vector<uint8_t> payload = {0x01};
    // The full number is 0x2700bff4. The header carries only its low three bytes, but the nonce is
    // made from all of it.
    auto tag = packet.seal(654360564, header, payload);
    ASSERT_TRUE(tag);
    payload.insert(payload.end(), tag->value.begin(), tag->value.end());
    EXPECT_EQ(hex(payload), "655e5cd55c41f69080575d7999c25a5bfb");

    uint8_t first = header[0];
    std::span<uint8_t> pn(header.data() + 1, 3);
    // The packet number starts at byte 1, so the sample starts at byte 5 of the packet. The header
    // has 4 bytes, which makes that payload offset 1, and 16 bytes from there end exactly at the
    // end of the 17-byte payload.
    ASSERT_TRUE(header_key.protect(std::span(payload).subspan(1, 16), first, pn));
    header[0] = first;
    EXPECT_EQ(hex(header) + hex(payload), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

// Builds a header key from a fixed byte pattern, sized by the suite's header algorithm. The mask
// rules below hold for any key, so no published vector is needed.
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
            // One byte too few and one too many: the length must be exactly 16, and the check has
            // to come before anything is masked.
            uint8_t first = 0xc3;
            std::vector<uint8_t> pn = {1, 2, 3, 4};
            std::vector<uint8_t> bad_sample(len, 7);
            auto r = key->protect(bad_sample, first, pn);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "sample of invalid length");
            EXPECT_EQ(first, 0xc3);
            EXPECT_EQ(pn, (std::vector<uint8_t>{1, 2, 3, 4}));
        }
        // A QUIC packet number has at most 4 bytes, so a field of 5 is refused even with a good
        // sample.
        uint8_t first = 0xc3;
        std::vector<uint8_t> pn5 = {1, 2, 3, 4, 5};
        auto r = key->unprotect(sample, first, pn5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "packet number too long");
        EXPECT_EQ(first, 0xc3);
        EXPECT_EQ(pn5, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

        // No packet number field: only the first byte changes.
        uint8_t only_first = 0x40;
        // The low bits 00 of 0x40 announce a one-byte number, yet an empty field is accepted.
        ASSERT_TRUE(key->protect(sample, only_first, {}));

        // A 2-byte packet number (low bits 01) in a 4-byte field: only 2 bytes change.
        uint8_t short_first = 0x41;
        std::vector<uint8_t> field = {0xaa, 0xbb, 0xcc, 0xdd};
        ASSERT_TRUE(key->protect(sample, short_first, field));
        EXPECT_EQ(field[2], 0xcc);
        EXPECT_EQ(field[3], 0xdd);

        // Protect then unprotect restores long and short headers.
        for (uint8_t start : {uint8_t{0xc3}, uint8_t{0xc0}, uint8_t{0x43}, uint8_t{0x5e}}) {
            // The start values cover different number lengths: 0xc3 and 0x43 mask 4 bytes, 0xc0
            // masks 1 and 0x5e masks 3.
            uint8_t b = start;
            std::vector<uint8_t> number = {9, 8, 7, 6};
            ASSERT_TRUE(key->protect(sample, b, number));
            ASSERT_TRUE(key->unprotect(sample, b, number));
            EXPECT_EQ(b, start);
            EXPECT_EQ(number, (std::vector<uint8_t>{9, 8, 7, 6}));
            // The protected bits only: 0x0f with a long header, 0x1f with a short one.
            uint8_t masked = start;
            ASSERT_TRUE(key->protect(sample, masked, number));
            // The bits that tell a receiver the header form have to stay readable. For example
            // 0xc3 must keep 0xc0 in its upper four bits, and 0x5e must keep 0x40 in its upper
            // three.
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

        // Both buffers start equal because sealing overwrites its input, and the two ways of
        // sealing are compared on the same plaintext.
        std::vector<uint8_t> a = {'p', 'i', 'n', 'g'}, b = a;
        auto tag_a = key.seal(77, header, a);
        // Path 0 must give the same ciphertext and tag as the call without a path.
        auto tag_b = key.seal_for_path(0, 77, header, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(tag_a->value, tag_b->value);
        std::vector<uint8_t> c = {'p', 'i', 'n', 'g'};
        // Packet number 77 is used again on path 1. The different ciphertext shows that the path
        // id enters the nonce, so equal numbers on two paths do not share one.
        auto tag_c = key.seal_for_path(1, 77, header, c);
        EXPECT_NE(c, a);

        a.insert(a.end(), tag_a->value.begin(), tag_a->value.end());
        auto opened = key.open(77, header, a);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), "ping");
        c.insert(c.end(), tag_c->value.begin(), tag_c->value.end());
        EXPECT_TRUE(key.open_for_path(1, 77, header, c));

        // One byte less than a tag. This must end in the ordinary decryption error rather than a
        // negative plaintext length.
        std::vector<uint8_t> short_payload(15);
        EXPECT_EQ(key.open(0, header, short_payload).error(), TlsError::decrypt_error());
        EXPECT_FALSE(suite->is_validated());
    }
    EXPECT_EQ(QUIC_AES_256_GCM_SHA384.key_length(), 32u);
    // 2^23 = 8388608 packets, half of the 2^24 limit that the TLS suites carry for records.
    EXPECT_EQ(QUIC_AES_128_GCM_SHA256.confidentiality_limit, uint64_t{1} << 23);
    EXPECT_EQ(QUIC_CHACHA20_POLY1305_SHA256.integrity_limit, uint64_t{1} << 36);
}

}  // namespace
