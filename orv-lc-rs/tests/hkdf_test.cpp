/*
 * Checks the TLS 1.3 HKDF key schedule, the limits of the expander and of Prk, and the TLS 1.2
 * PRF. Helpers build the HkdfLabel pieces, run an expansion and return bytes or hex, so that one
 * step's output can be compared and then decoded as the next step's salt or key. The schedule test
 * has to run in protocol order, since each secret is derived from the one before and from a
 * transcript hash that grows message by message. The PRF is compared with OpenSSL on random
 * inputs. A scripted key exchange then drives the paths that take a secret from an exchange, both
 * when it succeeds and when it fails.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <random>
#include <string>
#include <vector>

#include "orv_lc_rs/hkdf.hpp"
#include "orv_lc_rs/tls_provider/hash.hpp"
#include "orv_lc_rs/tls_provider/hkdf.hpp"
#include "openssl_reference.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::unhex;

// HKDF-Expand-Label as the TLS client hands it over: the HkdfLabel structure in pieces.
struct ExpandLabel {
    // Big-endian output length: 32 is stored as 0x00, 0x20, and 16 as 0x00, 0x10.
    uint8_t length[2];
    // Counts the six bytes of the "tls13 " prefix as well, so "derived" with its 7 characters
    // gives 13.
    uint8_t label_len;
    std::string label;
    uint8_t context_len;
    std::vector<uint8_t> context;
    // These spans point into the object's own members. A copied or moved ExpandLabel would still
    // refer to the old object, so build it in place and keep it alive while the pieces are in use.
    std::span<const uint8_t> pieces_storage[5];

    // The lengths are narrowed without a check: out_len has to fit in 16 bits, the prefixed label
    // in 255 bytes and the context in 255 bytes. The test's longest context is a 32-byte hash.
    ExpandLabel(std::size_t out_len, std::string_view l, std::span<const uint8_t> ctx)
        : length{static_cast<uint8_t>(out_len >> 8), static_cast<uint8_t>(out_len)},
          label_len(static_cast<uint8_t>(6 + l.size())),
          label("tls13 " + std::string(l)),
          context_len(static_cast<uint8_t>(ctx.size())),
          context(ctx.begin(), ctx.end()) {
        // The spans are set in the body because by then all the members they point to have been
        // constructed. Their order is the wire order: length, label length, label, context length,
        // context.
        pieces_storage[0] = {length, 2};
        pieces_storage[1] = {&label_len, 1};
        pieces_storage[2] = bytes_of(label);
        pieces_storage[3] = {&context_len, 1};
        // Points at the member copy, not at ctx, whose bytes may belong to a temporary of the
        // caller.
        pieces_storage[4] = context;
    }
    // Returns a view of the stored spans, valid only as long as this object.
    hkdf::InfoPieces pieces() const { return pieces_storage; }
};

// For outputs whose length is not the hash length, such as 16-byte keys and 12-byte IVs. The
// length is used twice, as the size of the buffer and inside the info, so asking for another
// length changes the bytes themselves and does not just cut them shorter.
std::vector<uint8_t> expand_label(const TlsHkdfExpander& expander, std::string_view label,
                                  std::span<const uint8_t> context, std::size_t len) {
    std::vector<uint8_t> out(len);
    ExpandLabel info(len, label, context);
    EXPECT_TRUE(expander.expand_into(info.pieces(), out));
    return out;
}

// Derives a secret of the hash's own length, 32 bytes for SHA-256, with a transcript hash as
// context. The result is hex for direct comparison, so callers pass it through unhex before using
// it as a salt or PRK.
std::string derive_secret(const TlsHkdfExpander& expander, std::string_view label,
                          std::span<const uint8_t> hash) {
    ExpandLabel info(expander.output_length(), label, hash);
    return hex(expander.expand_full(info.pieces()).as_bytes());
}

// RFC 8448 section 3's handshake messages, client and server, as hashed into the transcript.
constexpr const char* kRfc8448ClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302"
    "010000910000000b0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103"
    "010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529a"
    "af2c002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d"
    "00020101001c00024001";
constexpr const char* kRfc8448ServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e0033"
    "0024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
constexpr const char* kRfc8448EncryptedExtensions =
    "080000240022000a00140012001d00170018001901000101010201030104001c0002400100000000";
constexpr const char* kRfc8448Certificate =
    "0b0001b9000001b50001b0308201ac30820115a003020102020102300d06092a864886f70d01010b0500300e310c30"
    "0a06035504031303727361301e170d3136303733303031323335395a170d3236303733303031323335395a300e31"
    "0c300a0603550403130372736130819f300d06092a864886f70d010101050003818d0030818902818100b4bb498f"
    "8279303d980836399b36c6988c0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19eaa"
    "6af98c7ced43120998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e22a5fda430846748030530ef0461c8c"
    "a9d9efbfae8ea6d1d03e2bd193eff0ab9a8002c47428a6d35a8d88d79f7f1e3f0203010001a31a301830090603551d"
    "1304023000300b0603551d0f0404030205a0300d06092a864886f70d01010b05000381810085aad2a0e5b9276b908c"
    "65f73a7267170618a54c5f8a7b337d2df7a594365417f2eae8f8a58c8f8172f9319cf36b7fd6c55b80f21a03015156"
    "726096fd335e5e67f2dbf102702e608ccae6bec1fc63a42a99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0a8b2f7"
    "59409ba3eac9d91d402dcc0cc8f8961229ac9187b42b4de10000";
constexpr const char* kRfc8448CertificateVerify =
    "0f000084080400805a747c5d88fa9bd2e55ab085a61015b7211f824cd484145ab3ff52f1fda8477b0b7abc90db78e2"
    "d33a5c141a078653fa6bef780c5ea248eeaaa785c4f394cab6d30bbe8d4859ee511f602957b15411ac027671459e46"
    "445c9ea58c181e818e95b8c3fb0bf3278409d3be152a3da5043e063dda65cdf5aea20d53dfacd42f74f3";
constexpr const char* kRfc8448ServerFinished =
    "140000209b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";

// Hashes the messages as one continuous stream, so their order in the list matters and the
// boundaries between them leave no trace in the result.
std::vector<uint8_t> transcript_hash(std::initializer_list<const char*> messages) {
    auto stream = digest::DigestStream::create(digest::SHA256);
    EXPECT_TRUE(stream);
    for (const char* message : messages) stream->update(unhex(message));
    // finish is called on an rvalue, which spends the stream; nothing may be added to it
    // afterwards.
    auto out = std::move(*stream).finish();
    // The digest is a local object, so its bytes are copied out before it goes away.
    return {out.as_bytes().begin(), out.as_bytes().end()};
}

// RFC 8448 section 3 (simple 1-RTT handshake): early, handshake and master secrets, the handshake
// and application traffic secrets and their keys and IVs, over transcript hashes of the RFC's messages.
TEST(TlsHkdf, Rfc8448SimpleHandshakeSchedule) {
    const TlsHkdf& hkdf = TLS13_HKDF_SHA256;
    // The "derived" steps take the hash of an empty transcript as context, which is a 32-byte
    // value and not an empty context.
    auto empty_hash = TLS_HASH_SHA256.hash_all({});

    // The early secret is made twice, by extraction here and from its known PRK next. If only the
    // extracted one gives a wrong "derived" value, the trouble is in extraction and not in
    // expansion.
    auto early = hkdf.extract_zero_secret(std::nullopt);
    auto early_direct =
        hkdf.expander_from_prk(unhex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
    std::string derived = derive_secret(*early, "derived", empty_hash.as_bytes());
    EXPECT_EQ(derived, "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
    EXPECT_EQ(derive_secret(*early_direct, "derived", empty_hash.as_bytes()), derived);

    // The X25519 shared secret of the RFC's trace. It goes in as the input secret, while the value
    // derived from the early secret is the salt; swapping the two would give another handshake
    // secret.
    auto shared = unhex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8");
    auto handshake = hkdf.extract_secret(unhex(derived), shared);
    // The handshake traffic secrets cover the two hello messages and nothing later.
    auto hello_hash = transcript_hash({kRfc8448ClientHello, kRfc8448ServerHello});
    EXPECT_EQ(hex(hello_hash), "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    std::string c_hs = derive_secret(*handshake, "c hs traffic", hello_hash);
    std::string s_hs = derive_secret(*handshake, "s hs traffic", hello_hash);
    EXPECT_EQ(c_hs, "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(s_hs, "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

    // A traffic secret is used directly as a PRK, with no extraction step between. Key and IV then
    // differ by label and length alone, both with an empty context.
    auto s_hs_expander = hkdf.expander_from_prk(unhex(s_hs));
    EXPECT_EQ(hex(expand_label(*s_hs_expander, "key", {}, 16)), "3fce516009c21727d0f2e4e86ee403bc");
    EXPECT_EQ(hex(expand_label(*s_hs_expander, "iv", {}, 12)), "5d313eb2671276ee13000b30");
    auto c_hs_expander = hkdf.expander_from_prk(unhex(c_hs));
    EXPECT_EQ(hex(expand_label(*c_hs_expander, "key", {}, 16)), "dbfaa693d1762c5b666af5d950258d01");
    EXPECT_EQ(hex(expand_label(*c_hs_expander, "iv", {}, 12)), "5bd3c71b836e0b76bb73265f");

    // The same label and empty-transcript hash as before, now under the handshake secret; the
    // result is the salt for the master secret.
    std::string derived2 = derive_secret(*handshake, "derived", empty_hash.as_bytes());
    EXPECT_EQ(derived2, "43de77e0c77713859a944db9db2590b53190a65b3ee2e4f12dd7a0bb7ce254b4");
    // No further key material enters at this stage, so only the salt ties the master secret to the
    // handshake.
    auto master = hkdf.extract_zero_secret(unhex(derived2));
    // The application traffic secrets hash the transcript up to the server's Finished, whose own
    // verify data is the HMAC under the server's finished key over the transcript before it.
    auto finished_key = expand_label(*s_hs_expander, "finished", {}, 32);
    // Stops short of Finished, because that message carries a MAC over this hash and cannot cover
    // itself.
    auto before_finished =
        transcript_hash({kRfc8448ClientHello, kRfc8448ServerHello, kRfc8448EncryptedExtensions,
                         kRfc8448Certificate, kRfc8448CertificateVerify});
    // The four bytes in front are the handshake header: type 0x14 for Finished and the three-byte
    // length 0x000020, which is the 32 bytes of the HMAC.
    EXPECT_EQ("14000020" + hex(hkdf.sign_hmac(finished_key, before_finished).as_bytes()),
              kRfc8448ServerFinished);
    auto server_finished_hash =
        transcript_hash({kRfc8448ClientHello, kRfc8448ServerHello, kRfc8448EncryptedExtensions,
                         kRfc8448Certificate, kRfc8448CertificateVerify, kRfc8448ServerFinished});
    EXPECT_EQ(hex(server_finished_hash), "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
    // The master secret, in both forms.
    auto master_direct =
        hkdf.expander_from_prk(unhex("18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919"));
    std::string c_ap = derive_secret(*master, "c ap traffic", server_finished_hash);
    std::string s_ap = derive_secret(*master, "s ap traffic", server_finished_hash);
    EXPECT_EQ(c_ap, "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
    EXPECT_EQ(s_ap, "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
    // The PRK written out above must lead to the same secret as the chain of extractions.
    EXPECT_EQ(derive_secret(*master_direct, "c ap traffic", server_finished_hash), c_ap);
    auto c_ap_expander = hkdf.expander_from_prk(unhex(c_ap));
    EXPECT_EQ(hex(expand_label(*c_ap_expander, "key", {}, 16)), "17422dda596ed5d9acd890e3c63f5051");
    EXPECT_EQ(hex(expand_label(*c_ap_expander, "iv", {}, 12)), "5b78923dee08579033e523d9");
    auto s_ap_expander = hkdf.expander_from_prk(unhex(s_ap));
    EXPECT_EQ(hex(expand_label(*s_ap_expander, "key", {}, 16)), "9f02283b6c9c07efc26bb9f2ac92e356");
    EXPECT_EQ(hex(expand_label(*s_ap_expander, "iv", {}, 12)), "cf782b88dd83549aadf1e984");
    auto handshake_direct =
        hkdf.expander_from_prk(unhex("1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac"));
    // The same cross-check for the handshake secret, started from its PRK rather than from the
    // shared secret.
    EXPECT_EQ(derive_secret(*handshake_direct, "c hs traffic", hello_hash), c_hs);
}

TEST(TlsHkdfExpander, OutputLimitIs255Blocks) {
    struct Case {
        const TlsHkdf* hkdf;
        // HKDF numbers its blocks with one byte starting at 1, which allows 255 blocks: 255 * 32 =
        // 8160 bytes for SHA-256 and 255 * 48 = 12240 for SHA-384.
        std::size_t limit;
    };
    for (auto [hkdf, limit] : {Case{&TLS13_HKDF_SHA256, 8160}, Case{&TLS13_HKDF_SHA384, 12240}}) {
        auto expander = hkdf->extract_secret(std::nullopt, bytes_of("secret"));
        std::vector<uint8_t> out(limit);
        EXPECT_TRUE(expander->expand_into({}, out)) << limit;
        // One byte past the limit, filled with a pattern so that even a partial write would show.
        std::vector<uint8_t> too_long(limit + 1, 0xee);
        EXPECT_EQ(expander->expand_into({}, too_long), std::unexpected(OutputLengthError{})) << limit;
        // A refused expansion writes nothing.
        EXPECT_EQ(too_long, std::vector<uint8_t>(limit + 1, 0xee));
    }
}

// Info pieces are joined in a fixed 80-byte buffer up to 80 bytes and on the heap beyond; both
// must give what one joined info gives, and the extract-and-expand form what the direct form gives.
TEST(TlsHkdfExpander, JoinedInfoAndBothKeyForms) {
    // One byte more than the fixed buffer holds, so that a prefix of this array can reach either
    // path.
    std::vector<uint8_t> info(81);
    // The step of 7 gives 81 different byte values (1, 8, 15 and so on), so a piece that is lost,
    // repeated or out of place changes the info.
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i * 7 + 1);
    auto salt = bytes_of("a salt");
    auto secret = bytes_of("an input secret");
    for (const TlsHkdf* hkdf : {&TLS13_HKDF_SHA256, &TLS13_HKDF_SHA384}) {
        auto extracted = hkdf->extract_secret(salt, secret);
        // HKDF-Extract(salt, secret) = HMAC(salt, secret).
        auto direct = hkdf->expander_from_prk(hkdf->sign_hmac(salt, secret).as_bytes());
        // 80 is the last length joined in the fixed buffer and 81 the first on the heap; 0 and 1
        // make some or all of the pieces empty.
        for (std::size_t total : {0u, 1u, 80u, 81u}) {
            std::span<const uint8_t> whole(info.data(), total);
            // The third piece takes the remainder: 80 splits into 26, 26 and 28, while 1 splits
            // into 0, 0 and 1.
            std::span<const uint8_t> split[] = {whole.first(total / 3), whole.subspan(total / 3, total / 3),
                                                whole.subspan(2 * (total / 3))};
            std::span<const uint8_t> joined[] = {whole};
            // 100 bytes need four SHA-256 blocks or three SHA-384 blocks, the last one cut to 4
            // bytes in both cases.
            std::vector<uint8_t> a(100), b(100), c(100);
            ASSERT_TRUE(extracted->expand_into(split, a));
            ASSERT_TRUE(extracted->expand_into(joined, b));
            ASSERT_TRUE(direct->expand_into(split, c));
            EXPECT_EQ(a, b) << total;
            EXPECT_EQ(a, c) << total;
            // HKDF output for a given info does not depend on the length asked for, so the
            // full-length form must equal the first 32 or 48 bytes of the longer output.
            EXPECT_EQ(hex(extracted->expand_full(split).as_bytes()),
                      hex(std::span(a).first(hkdf->hkdf_algorithm->output_len)));
        }
        // An empty list expands over empty info.
        std::vector<uint8_t> none(32), empty_piece(32);
        std::span<const uint8_t> one_empty[] = {std::span<const uint8_t>{}};
        ASSERT_TRUE(extracted->expand_into({}, none));
        ASSERT_TRUE(extracted->expand_into(one_empty, empty_piece));
        EXPECT_EQ(none, empty_piece);
    }
}

// The limit is 64 bytes whatever the digest: the refused key is used with SHA-256, whose output is
// only 32 bytes. Going over it ends the process rather than returning an error.
TEST(PrkDeathTest, DirectKeyAbove64BytesIsFatal) {
    std::vector<uint8_t> key(65, 1);
    EXPECT_DEATH(hkdf::Prk::from_bytes(digest::SHA256, key), "Prk length limit exceeded\\.");
    // 64 bytes are fine.
    key.resize(64);
    // A 64-byte key is accepted although it is longer than the 48-byte output of SHA-384.
    auto prk = hkdf::Prk::from_bytes(digest::SHA384, key);
    std::vector<uint8_t> out(48);
    EXPECT_TRUE(prk.expand({}, 48, out));
    EXPECT_FALSE(prk.expand({}, 47, out));  // the span must be the requested length
}

// Computes the reference value. The PRF works on label and seed joined together, and OpenSSL
// concatenates repeated seed parameters in the order given, so the label has to come first.
std::vector<uint8_t> openssl_tls1_prf(const char* digest, std::span<const uint8_t> secret,
                                      std::span<const uint8_t> label, std::span<const uint8_t> seed,
                                      std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(orv_lc_rs::testing::reference_context(), "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped right away.
    EVP_KDF_free(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                          seed.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<uint8_t> out(len);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    return out;
}

// TLS 1.2 PRF against OpenSSL's TLS1-PRF (default provider) on random secrets, labels and seeds,
// every output length from 1 to 300.
TEST(TlsPrf, MatchesOpenSslOnRandomInputs) {
    // A fixed seed, so a failing case comes up again on the next run.
    std::mt19937 rng(2026);
    // Both bounds are included: label and seed may come out empty, while the secret has at least
    // one byte.
    auto random_bytes = [&](std::size_t min, std::size_t max) {
        std::vector<uint8_t> v(std::uniform_int_distribution<std::size_t>(min, max)(rng));
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    for (auto [prf, name] :
         {std::pair{&TLS12_PRF_SHA256, "SHA256"}, std::pair{&TLS12_PRF_SHA384, "SHA384"}}) {
        // 300 bytes go past nine SHA-256 blocks and six SHA-384 blocks (288 bytes each), so every
        // way of cutting the last block is met.
        for (std::size_t len = 1; len <= 300; ++len) {
            auto secret = random_bytes(1, 100);
            auto label = random_bytes(0, 30);
            auto seed = random_bytes(0, 80);
            std::vector<uint8_t> ours(len);
            prf->derive_from_secret(ours, secret, label, seed);
            ASSERT_EQ(hex(ours), hex(openssl_tls1_prf(name, secret, label, seed, len))) << name << " " << len;
        }
    }
}

// An exchange that fails (or succeeds with a fixed secret) without any key material.
class ScriptedExchange final : public EphemeralKeyExchange {
public:
    // seen is borrowed and must outlive the exchange, which the function under test takes over.
    explicit ScriptedExchange(std::expected<std::vector<uint8_t>, TlsError> outcome, ProtocolVersion* seen)
        : outcome_(std::move(outcome)), seen_(seen) {}
    // Ignores the peer's share. The secret is moved out, so one exchange can hand it over once.
    std::expected<SharedSecret, TlsError> complete(std::span<const uint8_t>) override {
        if (!outcome_) return std::unexpected(outcome_.error());
        return SharedSecret(std::move(*outcome_));
    }
    std::expected<SharedSecret, TlsError> complete_for_tls_version(std::span<const uint8_t> peer,
                                                                   ProtocolVersion version) override {
        *seen_ = version;
        return complete(peer);
    }
    std::span<const uint8_t> pub_key() const override { return {}; }
    NamedGroup group() const override { return 0x001d; }

private:
    std::expected<std::vector<uint8_t>, TlsError> outcome_;
    ProtocolVersion* seen_;
};

TEST(TlsPrf, DeriveFromKeyExchange) {
    auto secret = unhex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ProtocolVersion seen = 0;
    std::array<uint8_t, 48> out{};
    // The empty peer share is enough because ScriptedExchange does not read it; the recorded
    // version shows that the PRF asked for TLS 1.2.
    auto ok = TLS12_PRF_SHA256.derive_from_kx(out, std::make_unique<ScriptedExchange>(secret, &seen), {},
                                              bytes_of("master secret"), bytes_of("seed"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(seen, kTls12);
    std::array<uint8_t, 48> want{};
    // The expected value comes from the direct form, which the test above compares with OpenSSL.
    TLS12_PRF_SHA256.derive_from_secret(want, secret, bytes_of("master secret"), bytes_of("seed"));
    EXPECT_EQ(out, want);

    // A known fill, so that the comparison at the end shows a failed exchange leaves the output
    // alone.
    std::array<uint8_t, 48> untouched;
    untouched.fill(0x5a);
    auto failed = TLS12_PRF_SHA384.derive_from_kx(
        untouched,
        std::make_unique<ScriptedExchange>(
            std::unexpected(TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare)), &seen),
        {}, bytes_of("master secret"), bytes_of("seed"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare));
    std::array<uint8_t, 48> filled;
    filled.fill(0x5a);
    EXPECT_EQ(untouched, filled);
}

TEST(TlsHkdf, ExtractFromKeyExchange) {
    // Shared secret and salt are those of the handshake step in the RFC 8448 test, so the expander
    // must lead to the same client traffic secret.
    auto secret = unhex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8");
    auto salt = unhex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
    ProtocolVersion seen = 0;
    auto expander =
        TLS13_HKDF_SHA256.extract_kx_secret(salt, std::make_unique<ScriptedExchange>(secret, &seen), {});
    ASSERT_TRUE(expander);
    EXPECT_EQ(seen, kTls13);
    auto hello_hash = transcript_hash({kRfc8448ClientHello, kRfc8448ServerHello});
    EXPECT_EQ(hex(hello_hash), "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    EXPECT_EQ(derive_secret(**expander, "c hs traffic", hello_hash),
              "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");

    // A general error must come through with its own text, not turned into a key-share error.
    auto failed = TLS13_HKDF_SHA256.extract_kx_secret(
        salt, std::make_unique<ScriptedExchange>(std::unexpected(TlsError::general("encaps failed")), &seen),
        {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "encaps failed");
}

}  // namespace
