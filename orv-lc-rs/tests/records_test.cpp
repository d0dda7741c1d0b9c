// Records of an independent peer: two OpenSSL endpoints on the default provider talk once per
// suite in process, with their secrets logged. From the logged secrets the test derives the record
// keys with TlsHkdf or TlsPrf, opens every captured record of both directions with our decrypters,
// and reproduces the deterministic ones (TLS 1.3, TLS 1.2 ChaCha20-Poly1305) with our encrypters.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "openssl_reference.hpp"
#include "orv_lc_rs/tls_provider/hkdf.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/record.hpp"
#include "test_util.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::reference_context;
using orv_lc_rs::testing::unhex;
using Bytes = std::vector<uint8_t>;

// One record cut from a captured stream. The payload leaves out the 5-byte header and is still
// encrypted where the connection protected it.
struct Record {
    ContentType type;
    ProtocolVersion version;
    Bytes payload;
};

// Everything one connection put on the wire, headers included, with the secrets needed to open it.
struct Conversation {
    Bytes client_to_server;
    Bytes server_to_client;
    std::map<std::string, Bytes> secrets;  // keylog label -> secret
    Bytes client_random;
};

// The keylog callback receives only the SSL object and a line of text, so it finds its destination
// here. converse() sets the pointer before the handshake and resets it at the end, so
// conversations must run one at a time.
Conversation* g_conversation = nullptr;

// A line holds a label, the client random and a secret, the last two in hex. TLS 1.3 logs several
// lines for one connection; they repeat the same client random, so storing it again changes
// nothing.
void keylog(const SSL*, const char* line) {
    std::istringstream in(line);
    std::string label, random, secret;
    in >> label >> random >> secret;
    g_conversation->secrets[label] = unhex(secret);
    g_conversation->client_random = unhex(random);
}

// Moves whatever one endpoint has written to the other and keeps a copy. An empty memory BIO makes
// BIO_read return a value that is not positive, which ends the loop. The 4096-byte chunks ignore
// record boundaries, so records_of() has to find them again.
void pump(BIO* from, BIO* to, Bytes& captured) {
    uint8_t buffer[4096];
    int n;
    while ((n = BIO_read(from, buffer, sizeof buffer)) > 0) {
        captured.insert(captured.end(), buffer, buffer + n);
        BIO_write(to, buffer, n);
    }
}

// Splits a captured stream at its record headers. The stream must consist of whole records.
std::vector<Record> records_of(const Bytes& stream) {
    std::vector<Record> records;
    for (std::size_t at = 0; at + 5 <= stream.size();) {
        // The length is the big-endian pair at offsets 3 and 4. For the header 17 03 03 00 11 it
        // is 17, so the next record starts 22 bytes further on.
        std::size_t len = static_cast<std::size_t>(stream[at + 3] << 8 | stream[at + 4]);
        records.push_back({stream[at], static_cast<ProtocolVersion>(stream[at + 1] << 8 | stream[at + 2]),
                           Bytes(stream.begin() + at + 5, stream.begin() + at + 5 + len)});
        at += 5 + len;
    }
    return records;
}

struct SuiteCase {
    const char* name;
    uint16_t code;
    bool tls13;
    bool rsa;
    const Tls13Aead* aead13;
    const Tls12Aead* aead12;
    const TlsHkdf* hkdf;
    const TlsPrf* prf;
};

// Messages of several sizes each way: one byte, a full record and one that is split.
const std::size_t kMessageSizes[] = {1, 100, 16384, 20000};

// One conversation per suite. The client runs in `client_libctx` with `client_properties`; the
// server always on OpenSSL's default provider.
Conversation converse(const SuiteCase& suite, OSSL_LIB_CTX* client_libctx = reference_context(),
                      const char* client_properties = nullptr) {
    Conversation conversation;
    // Set before the handshake, since the secrets are logged while it runs.
    g_conversation = &conversation;
    // A TLS 1.2 suite name fixes the kind of server certificate. TLS 1.3 suites do not, and their
    // rows use the ECDSA one.
    const auto& identity =
        suite.rsa ? orv_lc_rs::testing::rsa_identity() : orv_lc_rs::testing::ecdsa_identity();
    SSL_CTX* server_ctx = SSL_CTX_new_ex(reference_context(), nullptr, TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new_ex(client_libctx, client_properties, TLS_client_method());
    EXPECT_EQ(SSL_CTX_use_certificate(server_ctx, identity.certificate), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx, identity.key), 1);
    // Each context is held to one protocol version and one suite, so the negotiation has a single
    // possible outcome. OpenSSL sets TLS 1.3 suites and older cipher lists through different
    // functions, hence the two branches.
    for (SSL_CTX* ctx : {server_ctx, client_ctx}) {
        if (suite.tls13) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx, suite.name), 1);
        } else {
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, suite.name), 1);
        }
    }
    // Both ends derive the same secrets, so logging on the client is enough.
    SSL_CTX_set_keylog_callback(client_ctx, keylog);
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO* client_in = BIO_new(BIO_s_mem());
    BIO* client_out = BIO_new(BIO_s_mem());
    BIO* server_in = BIO_new(BIO_s_mem());
    BIO* server_out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands the BIOs over to the SSL objects, so SSL_free releases them below and no
    // BIO is freed here.
    SSL_set_bio(client, client_in, client_out);
    SSL_set_bio(server, server_in, server_out);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    auto exchange = [&] {
        pump(client_out, server_in, conversation.client_to_server);
        pump(server_out, client_in, conversation.server_to_client);
    };
    // Each round lets both ends go as far as they can and then delivers what they wrote. A
    // handshake step that is waiting for input returns an error code, so the results are not
    // checked here; the limit of 20 rounds ends a handshake that cannot complete.
    for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
        SSL_do_handshake(client);
        SSL_do_handshake(server);
        exchange();
    }
    EXPECT_TRUE(SSL_is_init_finished(client) && SSL_is_init_finished(server)) << suite.name;
    if (!SSL_is_init_finished(client)) ERR_print_errors_fp(stderr);
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client)), suite.code);

    for (std::size_t size : kMessageSizes) {
        // The fill byte is the low byte of the size: 0x01, 0x64, 0x00 and 0x20 for the four sizes.
        Bytes message(size, static_cast<uint8_t>(size));
        for (auto [writer, reader] : {std::pair{client, server}, std::pair{server, client}}) {
            // The output BIO is in memory and grows as needed, so the whole message is accepted in
            // one call.
            EXPECT_EQ(SSL_write(writer, message.data(), static_cast<int>(size)), static_cast<int>(size));
            exchange();
            Bytes got(size);
            std::size_t read = 0;
            // SSL_read returns data from one record at a time. The 20000-byte message travels as
            // 16384 and 3616 bytes, so it takes more than one read.
            while (read < size) {
                int n = SSL_read(reader, got.data() + read, static_cast<int>(size - read));
                // A failed read ends the loop; the bytes still missing then show up in the
                // comparison below.
                if (n <= 0) break;
                read += static_cast<std::size_t>(n);
                exchange();
            }
            EXPECT_EQ(got, message);
        }
    }
    // Each end sends its close_notify, which becomes the last protected record of its direction
    // and is counted by the tests.
    SSL_shutdown(client);
    exchange();
    SSL_shutdown(server);
    exchange();
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    // Empties this thread's OpenSSL error queue, so errors left by this suite cannot be taken for
    // those of the next.
    ERR_clear_error();
    g_conversation = nullptr;
    return conversation;
}

// HKDF-Expand-Label(secret, label, "", len) through the suite's HKDF.
Bytes traffic_key(const TlsHkdf& hkdf, const Bytes& secret, std::string_view label, std::size_t len) {
    // The label goes into the HKDF info with the "tls13 " prefix, which counts towards its length.
    std::string full = "tls13 " + std::string(label);
    // For the label "key" and 16 bytes the info is 00 10, then 09, then "tls13 key", then 00: the
    // output length, the length of the label, the label and an empty context.
    uint8_t head[3] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                       static_cast<uint8_t>(full.size())};
    uint8_t zero = 0;
    std::span<const uint8_t> pieces[] = {head, bytes_of(full), {&zero, 1}};
    Bytes out(len);
    // The logged secret is already a pseudorandom key, so only the expand step is run.
    EXPECT_TRUE(hkdf.expander_from_prk(secret)->expand_into(pieces, out));
    return out;
}

struct Tls13Keys {
    std::unique_ptr<Tls13RecordDecrypter> decrypter;
    std::unique_ptr<Tls13RecordEncrypter> encrypter;
};

// Derives the key and the 12-byte IV that belong to one logged secret and builds both a decrypter
// and an encrypter from them.
Tls13Keys tls13_keys(const SuiteCase& suite, const Bytes& secret) {
    Bytes key = traffic_key(*suite.hkdf, secret, "key", suite.aead13->aead_key_length());
    Bytes iv_bytes = traffic_key(*suite.hkdf, secret, "iv", 12);
    Iv iv{};
    std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
    // Two buffers with the same key, because the first build clears the one it is given.
    auto for_decrypter = AeadKeyBytes::from(key);
    auto for_encrypter = AeadKeyBytes::from(key);
    return {suite.aead13->make_decrypter(for_decrypter, iv), suite.aead13->make_encrypter(for_encrypter, iv)};
}

// Opens one direction's TLS 1.3 records: handshake keys first, application keys from the first
// record the handshake keys do not open. Returns how many records each key opened.
std::pair<int, int> open_tls13_direction(const SuiteCase& suite, const std::vector<Record>& records,
                                         const Bytes& handshake_secret, const Bytes& traffic_secret) {
    // Index 0 holds the handshake keys and index 1 the application keys; stage selects between
    // them.
    Tls13Keys keys[2] = {tls13_keys(suite, handshake_secret), tls13_keys(suite, traffic_secret)};
    int stage = 0;
    uint64_t seq = 0;
    int opened[2] = {0, 0};
    for (const auto& record : records) {
        if (record.type != kApplicationData) continue;  // hellos and the compatibility change_cipher_spec
        // The decrypter works on a copy, since the captured bytes are needed again for a second
        // attempt and for the comparison with our own sealed record.
        Bytes payload = record.payload;
        auto plain = keys[stage].decrypter->decrypt_record({record.type, record.version, payload}, seq);
        // A record that the handshake keys do not open is taken as the first one under the
        // application keys. It is tried again from the captured bytes at sequence number 0,
        // because numbering restarts with each key. The switch happens once; a failure at stage 1
        // is an error.
        if (!plain && stage == 0) {
            stage = 1;
            seq = 0;
            payload = record.payload;
            plain = keys[stage].decrypter->decrypt_record({record.type, record.version, payload}, seq);
        }
        EXPECT_TRUE(plain) << suite.name << " stage " << stage << " seq " << seq;
        if (!plain) return {opened[0], opened[1]};
        // Our encrypter makes the same record from the same inner plaintext.
        Bytes content(plain->payload.begin(), plain->payload.end());
        // The content type comes from the decrypted record, as the outer header says application
        // data for each of these. Same key, nonce, type and content must give the same bytes.
        auto sealed = keys[stage].encrypter->encrypt_record({plain->type, kTls12, content}, seq);
        EXPECT_TRUE(sealed);
        EXPECT_EQ(hex(std::span(sealed->payload).subspan(kHeaderRoom)), hex(record.payload))
            << suite.name << " stage " << stage << " seq " << seq;
        ++opened[stage];
        ++seq;
    }
    return {opened[0], opened[1]};
}

// Finds the server random needed for the TLS 1.2 key block. Without a ServerHello the result is
// empty, which the caller's check for 32 bytes reports.
Bytes server_random_of(const std::vector<Record>& server_records) {
    for (const auto& record : server_records) {
        // The first handshake record starts with the ServerHello: type, length, version, random.
        if (record.type == kHandshake && record.payload.size() >= 38 && record.payload[0] == 2) {
            // One type byte, three length bytes and two version bytes come first, so the 32 random
            // bytes are at offsets 6 to 37.
            return Bytes(record.payload.begin() + 6, record.payload.begin() + 38);
        }
    }
    return {};
}

// Opens one direction's TLS 1.2 records after its change_cipher_spec; returns how many opened.
int open_tls12_direction(const SuiteCase& suite, const std::vector<Record>& records, const Bytes& key,
                         const Bytes& iv) {
    auto key_bytes = AeadKeyBytes::from(key);
    auto decrypter = suite.aead12->make_decrypter(key_bytes, iv);
    std::unique_ptr<RecordEncrypter> encrypter;
    // A GCM record contains explicit nonce bytes picked by its sender, so only the
    // ChaCha20-Poly1305 records, whose nonce follows from the IV and the sequence number, are
    // sealed again for comparison.
    if (!suite.aead12->is_gcm()) {
        auto for_encrypter = AeadKeyBytes::from(key);
        encrypter = suite.aead12->make_encrypter(for_encrypter, iv, {});
    }
    bool protected_now = false;
    uint64_t seq = 0;
    int opened = 0;
    for (const auto& record : records) {
        if (!protected_now) {
            // The change_cipher_spec itself is skipped too. The record after it is the first
            // protected one and has sequence number 0.
            protected_now = record.type == kChangeCipherSpec;
            continue;
        }
        Bytes payload = record.payload;
        auto plain = decrypter->decrypt_record({record.type, record.version, payload}, seq);
        EXPECT_TRUE(plain) << suite.name << " seq " << seq;
        if (!plain) return opened;
        // The first protected record must be Finished: a 4-byte handshake header and 12 bytes of
        // verify data.
        if (seq == 0) {
            EXPECT_EQ(plain->type, kHandshake);
            EXPECT_EQ(plain->payload.size(), 16u) << "Finished";
        }
        if (encrypter) {
            Bytes content(plain->payload.begin(), plain->payload.end());
            auto sealed = encrypter->encrypt_record({record.type, record.version, content}, seq);
            EXPECT_EQ(hex(std::span(sealed->payload).subspan(kHeaderRoom)), hex(record.payload))
                << suite.name;
        }
        ++opened;
        ++seq;
    }
    return opened;
}

// Each TLS 1.2 cipher appears with an ECDSA and with an RSA certificate. The hash of the key
// derivation is the one the suite prescribes: SHA-384 with AES-256-GCM, SHA-256 with the others.
const SuiteCase kSuites[] = {
    {"TLS_AES_256_GCM_SHA384", 0x1302, true, false, &TLS13_AES_256_GCM, nullptr, &TLS13_HKDF_SHA384, nullptr},
    {"TLS_AES_128_GCM_SHA256", 0x1301, true, false, &TLS13_AES_128_GCM, nullptr, &TLS13_HKDF_SHA256, nullptr},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, true, false, &TLS13_CHACHA20_POLY1305, nullptr,
     &TLS13_HKDF_SHA256, nullptr},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B, false, false, nullptr, &TLS12_AES_128_GCM, nullptr,
     &TLS12_PRF_SHA256},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C, false, false, nullptr, &TLS12_AES_256_GCM, nullptr,
     &TLS12_PRF_SHA384},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9, false, false, nullptr, &TLS12_CHACHA20_POLY1305, nullptr,
     &TLS12_PRF_SHA256},
    {"ECDHE-RSA-AES128-GCM-SHA256", 0xC02F, false, true, nullptr, &TLS12_AES_128_GCM, nullptr,
     &TLS12_PRF_SHA256},
    {"ECDHE-RSA-AES256-GCM-SHA384", 0xC030, false, true, nullptr, &TLS12_AES_256_GCM, nullptr,
     &TLS12_PRF_SHA384},
    {"ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8, false, true, nullptr, &TLS12_CHACHA20_POLY1305, nullptr,
     &TLS12_PRF_SHA256},
};

TEST(IndependentRecords, EverySuiteBothDirections) {
    for (const auto& suite : kSuites) {
        Conversation conversation = converse(suite);
        auto client_records = records_of(conversation.client_to_server);
        auto server_records = records_of(conversation.server_to_client);
        // Per direction: the handshake (1.3: the encrypted flight; 1.2: Finished), the messages
        // (the largest split in two), and close_notify.
        const int least = 1 + 5 + 1;
        if (suite.tls13) {
            auto& s = conversation.secrets;
            ASSERT_TRUE(s.count("CLIENT_HANDSHAKE_TRAFFIC_SECRET") && s.count("SERVER_TRAFFIC_SECRET_0"))
                << suite.name;
            // A direction is opened with the secrets of its sender, so the client's records need
            // the CLIENT secrets and the server's the SERVER ones.
            auto client = open_tls13_direction(suite, client_records, s["CLIENT_HANDSHAKE_TRAFFIC_SECRET"],
                                               s["CLIENT_TRAFFIC_SECRET_0"]);
            auto server = open_tls13_direction(suite, server_records, s["SERVER_HANDSHAKE_TRAFFIC_SECRET"],
                                               s["SERVER_TRAFFIC_SECRET_0"]);
            // At least one record must open under the handshake keys. Otherwise the first record
            // would have moved straight to the application keys and the handshake secret would be
            // untested.
            EXPECT_GE(client.first, 1) << suite.name;
            EXPECT_GE(server.first, 1) << suite.name;
            // A lower bound and not an exact count, since an endpoint may send further records
            // such as session tickets.
            EXPECT_GE(client.first + client.second, least) << suite.name;
            EXPECT_GE(server.first + server.second, least) << suite.name;
        } else {
            // For TLS 1.2 the keylog label CLIENT_RANDOM carries the 48-byte master secret.
            Bytes master = conversation.secrets["CLIENT_RANDOM"];
            ASSERT_EQ(master.size(), 48u) << suite.name;
            Bytes seed = server_random_of(server_records);
            ASSERT_EQ(seed.size(), 32u);
            // Key expansion takes the server random first and the client random second. The other
            // order would give different keys, and no record would open.
            seed.insert(seed.end(), conversation.client_random.begin(), conversation.client_random.end());
            KeyBlockLayout layout = suite.aead12->key_block_layout();
            // The block holds the client key, server key, client IV and server IV in that order,
            // with no MAC keys because these suites are AEADs. AES-128-GCM needs 40 bytes: keys at
            // 0 and 16, IVs at 32 and 36.
            Bytes block(2 * layout.key_len + 2 * layout.fixed_iv_len);
            suite.prf->derive_from_secret(block, master, bytes_of("key expansion"), seed);
            auto at = [&](std::size_t offset, std::size_t len) {
                return Bytes(block.begin() + offset, block.begin() + offset + len);
            };
            Bytes client_key = at(0, layout.key_len), server_key = at(layout.key_len, layout.key_len);
            Bytes client_iv = at(2 * layout.key_len, layout.fixed_iv_len);
            Bytes server_iv = at(2 * layout.key_len + layout.fixed_iv_len, layout.fixed_iv_len);
            EXPECT_GE(open_tls12_direction(suite, client_records, client_key, client_iv), least)
                << suite.name;
            EXPECT_GE(open_tls12_direction(suite, server_records, server_key, server_iv), least)
                << suite.name;
        }
    }
}

// libssl itself on our algorithms: a client context holding OpenSSL's default provider for what
// this provider does not serve yet (signatures and certificate keys) and ours, preferred for every
// fetch, with our generator. Each suite completes its handshake with an OpenSSL server on the
// default provider and carries data both ways, so libssl's own calls into our key exchange,
// digests, HMAC, TLS13-KDF, TLS1-PRF and both cipher modes are exercised as a connection makes them.
TEST(IndependentRecords, LibsslRunsOnOurAlgorithms) {
    // Built once, on first use, and shared by the fetch checks and all the conversations.
    static OSSL_LIB_CTX* mixed = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // The built-in provider has to be registered under its name before it can be loaded by
        // that name.
        OSSL_PROVIDER_add_builtin(
            ctx, orv_lc_rs::tls_provider::ossl::kProviderName,
            reinterpret_cast<OSSL_provider_init_fn*>(orv_lc_rs::tls_provider::ossl::provider_init));
        // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one,
        // so the default provider is loaded by hand as well.
        OSSL_PROVIDER_load(ctx, "default");
        OSSL_PROVIDER_load(ctx, orv_lc_rs::tls_provider::ossl::kProviderName);
        // The generator types must be chosen before the context first draws random bytes, because
        // its generators are created then.
        RAND_set_DRBG_type(ctx, orv_lc_rs::tls_provider::ossl::kRandName, nullptr, nullptr, nullptr);
        RAND_set_seed_source_type(ctx, orv_lc_rs::tls_provider::ossl::kRandName, nullptr);
        return ctx;
    }();
    // The question mark makes the property a preference. Algorithms that our provider lacks still
    // come from the default one, where a strict "provider=" would make their fetch fail.
    const char* prefer_ours = "?provider=orv-lc-rs";
    // The fetches come before the handshakes because a preference can fall back silently: the
    // conversations would also succeed on the default provider alone. Checking the provider's name
    // shows that ours is picked.
    for (const char* name : {"id-aes128-GCM", "id-aes256-GCM", "ChaCha20-Poly1305"}) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(mixed, name, prefer_ours);
        ASSERT_NE(cipher, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cipher)), "orv-lc-rs") << name;
        EVP_CIPHER_free(cipher);
    }
    for (const char* name : {"TLS13-KDF", "TLS1-PRF"}) {
        EVP_KDF* kdf = EVP_KDF_fetch(mixed, name, prefer_ours);
        ASSERT_NE(kdf, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_KDF_get0_provider(kdf)), "orv-lc-rs") << name;
        EVP_KDF_free(kdf);
    }
    for (const char* name : {"X25519", "ECDH"}) {
        EVP_KEYEXCH* exchange = EVP_KEYEXCH_fetch(mixed, name, prefer_ours);
        ASSERT_NE(exchange, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_KEYEXCH_get0_provider(exchange)), "orv-lc-rs") << name;
        EVP_KEYEXCH_free(exchange);
    }
    for (const auto& suite : kSuites) {
        // converse() checks the handshake, the negotiated suite and every message both ways.
        Conversation conversation = converse(suite, mixed, prefer_ours);
        // A logged secret shows that the client, running on the mixed context, got as far as
        // deriving its keys.
        EXPECT_FALSE(conversation.secrets.empty()) << suite.name;
    }
}

}  // namespace
