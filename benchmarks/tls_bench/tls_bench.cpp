// tls_bench: the TLS crypto provider as libssl drives it, through EVP in our library context
// ("ours"), beside OpenSSL's default provider in a context of its own ("openssl"), and the AEAD
// rows beside the bare ORV-LC AEAD context ("bare", as crypto_bench's AEAD rows run it), so the
// bridge's own cost shows. One line per row at the end: ours/openssl and ours/bare.
//
// Rows: TLS 1.3 record seal and open for the three AEADs at 16 KiB and 1 KiB (nonce at init,
// header as additional data, one update, final, tag); TLS 1.2 AES-128-GCM 16 KiB (13-byte
// additional data, one update over the whole record in place; the sealed record is copied into
// the work buffer before each open, on both sides); TLS13-KDF expand-label; TLS1-PRF of 48 bytes;
// TLS 1.2 handshakes over an in-process BIO pair against a server on the default provider, one
// group forced, where only the client's own calls are timed: our client (ssl_ctx_for over the
// record, in our context) beside the same client settings on the default provider. TLS 1.3
// handshakes of our client with our own server (ssl_ctx_for's server role), which alone has the
// hybrid group: X25519MLKEM768 beside X25519, our client's calls timed.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orv_lc/aead.h"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

OSSL_LIB_CTX* ours() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

// Made on first use and kept for the rest of the process. The provider is loaded into this context
// alone, so whatever is fetched through it runs on OpenSSL's own code and not on ours.
OSSL_LIB_CTX* reference() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    return ctx;
}

// Repeatable filler for keys, nonces and data: 7, 38, 69 and so on, modulo 256. Both sides of a
// row thus work on identical input from run to run.
Bytes pattern(std::size_t len) {
    Bytes v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// Builds the TLS 1.3 record nonce: the sequence number, as eight big-endian bytes, is XORed into
// the last eight of the twelve IV bytes. With pattern(12) the last IV byte is 92, so sequence 1
// changes it to 93 and leaves the other eleven alone.
void nonce_for(const Bytes& iv, uint64_t seq, uint8_t* out) {
    std::memcpy(out, iv.data(), 12);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
}

// One AEAD under its three names: label for the printed row, name for the EVP fetch, and bare for
// the function that returns the ORV-LC method. key_len has to suit both implementations, since the
// same key bytes go to each.
struct Tls13Cipher {
    const char* label;
    const char* name;
    std::size_t key_len;
    const orv_lc::EVP_AEAD* (*bare)();
};

// One TLS 1.3 record per iteration, as libssl's record layer does it.
void tls13_record(benchmark::State& state, OSSL_LIB_CTX* libctx, const Tls13Cipher& c, std::size_t len,
                  bool seal) {
    // The library context decides whose code runs. The rest of the function is identical for ours
    // and openssl, so a difference between the rows comes from the provider.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, c.name, nullptr);
    const Bytes key = pattern(c.key_len), iv = pattern(12), plain = pattern(len);
    // The record header doubles as the additional data: type 23, version 3.3, then the length
    // including the 16-byte tag. For 16 KiB that is 16,400, or 0x4010, giving the bytes 0x40 and
    // 0x10.
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((len + 16) >> 8),
                               static_cast<uint8_t>(len + 16)};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // The key is set once per direction, before the loop. Later calls pass null for cipher and key
    // and change the nonce alone, so key expansion is not part of a record's time.
    EVP_CipherInit_ex(enc, cipher, nullptr, key.data(), nullptr, 1);
    EVP_CipherInit_ex(dec, cipher, nullptr, key.data(), nullptr, 0);
    Bytes sealed(len + 16), out(len + 16);
    uint8_t nonce[12];
    int n = 0;
    uint64_t seq = 0;
    // The order is fixed by the AEAD interface: nonce, additional data, plaintext, final, and then
    // the tag, which does not exist until final has run. dst needs len + 16 bytes.
    auto seal_one = [&](uint8_t* dst) {
        nonce_for(iv, seq++, nonce);
        EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, nonce, 1);
        // A null output pointer marks these five bytes as additional data: authenticated, but not
        // encrypted.
        EVP_CipherUpdate(enc, nullptr, &n, header, 5);
        EVP_CipherUpdate(enc, dst, &n, plain.data(), static_cast<int>(len));
        EVP_CipherFinal_ex(enc, dst + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, dst + len);
    };
    // Seals the record that the open rows read, under sequence 0. The counter then stands at 1, so
    // a seal loop goes on with 1, 2, 3 and never repeats a nonce under this key.
    seal_one(sealed.data());
    for (auto _ : state) {
        if (seal) {
            seal_one(out.data());
        } else {
            // Every open reads the same record, so its nonce is rebuilt from sequence 0 each time;
            // any other number would make the tag check fail.
            nonce_for(iv, 0, nonce);
            EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, nonce, 0);
            // The expected tag is handed over before final, because final is the call that
            // compares it.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + len);
            EVP_CipherUpdate(dec, nullptr, &n, header, 5);
            EVP_CipherUpdate(dec, out.data(), &n, sealed.data(), static_cast<int>(len));
            // The plaintext is already in out at this point, but only a return of 1 says that the
            // tag matched.
            if (EVP_CipherFinal_ex(dec, out.data() + n, &n) != 1) {
                state.SkipWithError("open failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    // Counts plaintext alone, without header or tag, as the other record benchmarks do, so their
    // byte rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The same record on a bare ORV-LC AEAD context.
void bare_record(benchmark::State& state, const Tls13Cipher& c, std::size_t len, bool seal) {
    // Uses the same key, IV, plaintext and header as tls13_record, so the two differ in the
    // interface they go through and not in their input.
    const Bytes key = pattern(c.key_len), iv = pattern(12), plain = pattern(len);
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((len + 16) >> 8),
                               static_cast<uint8_t>(len + 16)};
    orv_lc::EVP_AEAD_CTX ctx;
    // Zeroed before init, so that the context is in a defined state whatever init does, and the
    // cleanup at the end has something valid to work on.
    orv_lc::aead_ctx_zero_init(&ctx);
    orv_lc::aead_ctx_init(&ctx, c.bare(), key.data(), key.size(), 16);
    Bytes sealed(len + 16), out(len + 16);
    std::size_t out_len = 0;
    uint8_t nonce[12];
    // The nonce is made once, ahead of the loop, so these rows time the AEAD call by itself, while
    // the EVP rows also derive a nonce for each record.
    nonce_for(iv, 0, nonce);
    // This interface writes ciphertext and tag in one piece, which is why sealed has len + 16
    // bytes and open is given the whole of it.
    orv_lc::aead_ctx_seal(&ctx, sealed.data(), &out_len, sealed.size(), nonce, 12, plain.data(), len, header,
                          5);
    for (auto _ : state) {
        if (seal) {
            orv_lc::aead_ctx_seal(&ctx, out.data(), &out_len, out.size(), nonce, 12, plain.data(), len,
                                  header, 5);
        } else if (!ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&ctx, out.data(), &out_len, out.size(), nonce, 12,
                                                     sealed.data(), sealed.size(), header, 5)) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    orv_lc::aead_ctx_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// TLS 1.2 AES-128-GCM: the record announced by its additional data, then one update in place.
void tls12_record(benchmark::State& state, OSSL_LIB_CTX* libctx, std::size_t len, bool seal) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, "AES-128-GCM", nullptr);
    const Bytes key = pattern(16), fixed = pattern(4);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(enc, cipher, nullptr, key.data(), nullptr, 1);
    // Sets the four nonce bytes that stay the same for the connection. The other eight travel at
    // the front of each record, so both directions need the same fixed part for an open to
    // succeed.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(fixed.data()));
    EVP_CipherInit_ex(dec, cipher, nullptr, key.data(), nullptr, 0);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(fixed.data()));
    // Eight bytes of explicit nonce, the payload and a 16-byte tag: 16,408 bytes for a 16 KiB
    // record. The buffers must hold all of it, because the update works in place.
    const std::size_t total = 8 + len + 16;
    Bytes record = pattern(total), work(total);
    uint64_t seq = 0;
    int n = 0;
    // Lays out the 13 bytes that TLS 1.2 authenticates: the big-endian sequence number, type 23,
    // version 3.3 and a two-byte length. The length is passed in because sealing and opening
    // announce different ones.
    auto aad = [&](uint64_t s, std::size_t announced) {
        uint8_t a[13];
        for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
        a[8] = 23;
        a[9] = 3;
        a[10] = 3;
        a[11] = static_cast<uint8_t>(announced >> 8);
        a[12] = static_cast<uint8_t>(announced);
        return std::vector<uint8_t>(a, a + 13);
    };
    auto seal_one = [&](Bytes& buffer) {
        // A seal announces nonce plus payload, 16,392 for 16 KiB, while an open announces the full
        // 16,408. OpenSSL's GCM code subtracts 8 in the first case and 24 in the second, so both
        // authenticate the same 16,384.
        auto a = aad(seq++, 8 + len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_TLS1_AAD, 13, a.data());
        // With the additional data announced beforehand, this one call fills in the explicit
        // nonce, encrypts the payload and appends the tag, all within buffer.
        EVP_CipherUpdate(enc, buffer.data(), &n, buffer.data(), static_cast<int>(total));
    };
    // Sequence 0 goes to the record that the open loop replays, which is why sealed_seq is 0.
    seal_one(record);
    const uint64_t sealed_seq = 0;
    for (auto _ : state) {
        if (seal) {
            seal_one(work);
        } else {
            // Opening decrypts in place and so destroys the sealed bytes; without a new copy the
            // second iteration would fail its tag check.
            std::memcpy(work.data(), record.data(), total);
            auto a = aad(sealed_seq, total);
            // The additional data belongs to one record, so it is announced again before each
            // update, even though its bytes do not change here.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_TLS1_AAD, 13, a.data());
            if (EVP_CipherUpdate(dec, work.data(), &n, work.data(), static_cast<int>(total)) != 1) {
                state.SkipWithError("open failed");
                break;
            }
        }
        benchmark::DoNotOptimize(work.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void kdf_row(benchmark::State& state, OSSL_LIB_CTX* libctx, bool tls13) {
    EVP_KDF* kdf = EVP_KDF_fetch(libctx, tls13 ? "TLS13-KDF" : "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The output sizes match what TLS asks for: 16 bytes is an AES-128 key, 48 bytes the TLS 1.2
    // master secret.
    Bytes key = pattern(32), context = pattern(32), random = pattern(64), out(tls13 ? 16 : 48);
    // An OSSL_PARAM stores a pointer to its value and copies nothing, so each buffer named below
    // must stay alive and in place until the last derive.
    static int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    static char sha256[] = "SHA256";
    // Prefix and label are passed separately; TLS13-KDF itself joins them as "tls13 key" when it
    // builds the expand-label input.
    static uint8_t prefix[] = {'t', 'l', 's', '1', '3', ' '}, label[] = {'k', 'e', 'y'};
    static uint8_t master[] = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    std::vector<OSSL_PARAM> params;
    // A length of 0 for a string parameter tells OpenSSL to measure the text itself.
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0));
    if (tls13) {
        params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &expand_only));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, sizeof prefix));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label, sizeof label));
        // Length 0 passes an empty context, as TLS 1.3 does when it derives a traffic key.
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, context.data(), 0));
    } else {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, key.data(), key.size()));
        // TLS1-PRF joins repeated seed parameters in the order given: the 13 bytes of "master
        // secret" and then 64 random bytes, a seed of 77 bytes in all.
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, master, sizeof master));
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, random.data(), random.size()));
    }
    // OpenSSL reads the array up to this end marker, having no other way to learn its length.
    params.push_back(OSSL_PARAM_construct_end());
    // libssl makes a fresh context for every derivation.
    for (auto _ : state) {
        EVP_KDF_CTX* fresh = EVP_KDF_CTX_new(kdf);
        if (EVP_KDF_derive(fresh, out.data(), out.size(), params.data()) != 1) {
            state.SkipWithError("derive failed");
            EVP_KDF_CTX_free(fresh);
            break;
        }
        EVP_KDF_CTX_free(fresh);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

// ---- handshakes -------------------------------------------------------------------------------

struct HandshakeRow {
    // Names the row in the output and is also the key under which handshake_row keeps the server
    // identity, so two rows with different keys need different labels.
    const char* label;
    const char* group;      // the one group both sides allow
    const char* key_type;   // "RSA" or "EC"
    const char* key_param;  // bits or curve
    // A TLS 1.3 suite name when our_server is set, else a TLS 1.2 cipher name; OpenSSL takes the
    // two kinds through separate calls.
    const char* suite;
    bool our_server = false;  // TLS 1.3 with our own server, else TLS 1.2 with the default provider's
};

// A server identity on the default provider: the key and a self-signed certificate for
// "localhost", signed with SHA-256.
struct ServerIdentity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// The key type decides how key_param is read: "2048" becomes a number of bits for RSA, while
// "P-256" is passed on as a curve name for EC.
ServerIdentity make_identity(const HandshakeRow& row) {
    ServerIdentity id;
    id.key =
        std::strcmp(row.key_type, "RSA") == 0
            ? EVP_PKEY_Q_keygen(reference(), nullptr, "RSA", static_cast<size_t>(std::atoi(row.key_param)))
            : EVP_PKEY_Q_keygen(reference(), nullptr, "EC", row.key_param);
    X509* cert = X509_new_ex(reference(), nullptr);
    // X.509 numbers its versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a minute in the past and lasts a day, so the certificate is already valid when the
    // client verifies it moments later.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, id.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed and lets the client use it as
    // its own trust anchor. It has to be set before signing, since the signature covers it.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The signing context is tied to the reference library context, so the signature is made by
    // the default provider whichever client the row measures.
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", reference(), nullptr, id.key, nullptr);
    X509_sign_ctx(cert, md);
    EVP_MD_CTX_free(md);
    id.certificate = cert;
    return id;
}

// Our client's context, or the same settings on the default provider.
SSL_CTX* client_context(bool our_provider, const HandshakeRow& row, X509* anchor) {
    using namespace orv_lc_rs::tls_provider;
    SSL_CTX* ctx = nullptr;
    if (our_provider) {
        // Failure is passed on as a null pointer, which the caller turns into a skipped row. On
        // success the caller owns the context and frees it.
        auto made = ossl::ssl_ctx_for(default_crypto_provider(), ossl::SslRole::Client);
        if (!made) return nullptr;
        ctx = *made;
    } else {
        ctx = SSL_CTX_new_ex(reference(), nullptr, TLS_client_method());
        // Sets a lower bound only, so this client still offers TLS 1.3; the server's own limit is
        // what brings a handshake down to TLS 1.2.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_ciphersuites(
            ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
        SSL_CTX_set_cipher_list(ctx,
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
        SSL_CTX_set1_sigalgs_list(
            ctx,
            "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
            "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
            "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256");
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        // Verification is on, so the client's measured time includes checking the server's
        // certificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // Runs for both kinds of client and replaces the default list with the row's single group. The
    // server gets the same one, so no other group can be negotiated.
    SSL_CTX_set1_groups_list(ctx, row.group);
    // The store takes its own reference to the certificate, so the identity keeps its reference
    // and can serve later runs.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor);
    return ctx;
}

// One full handshake per iteration; the time is the client's calls only.
void handshake_row(benchmark::State& state, bool our_provider, const HandshakeRow& row) {
    // Identities outlive the call because the library may run a benchmark function several times
    // to settle the iteration count, and RSA key generation is slow. The ours and openssl rows of
    // one label also share an identity, so both clients verify the same certificate.
    static std::map<std::string, ServerIdentity> identities;
    auto found = identities.find(row.label);
    if (found == identities.end()) found = identities.emplace(row.label, make_identity(row)).first;
    const ServerIdentity& id = found->second;

    SSL_CTX* server_ctx = nullptr;
    if (row.our_server) {
        using namespace orv_lc_rs::tls_provider;
        auto made = ossl::ssl_ctx_for(default_crypto_provider(), ossl::SslRole::Server);
        if (!made) {
            state.SkipWithError("no server context");
            return;
        }
        server_ctx = *made;
        SSL_CTX_set_ciphersuites(server_ctx, row.suite);
    } else {
        server_ctx = SSL_CTX_new_ex(reference(), nullptr, TLS_server_method());
        // Capping the server at TLS 1.2 fixes the version, since the client would otherwise agree
        // on TLS 1.3 with it.
        SSL_CTX_set_max_proto_version(server_ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(server_ctx, row.suite);
    }
    if (SSL_CTX_use_certificate(server_ctx, id.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(server_ctx, id.key) != 1) {
        state.SkipWithError("server identity refused");
        SSL_CTX_free(server_ctx);
        return;
    }
    SSL_CTX_set1_groups_list(server_ctx, row.group);
    // Tickets and the session cache are both off, in keeping with a full handshake in each
    // iteration.
    SSL_CTX_set_options(server_ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX* client_ctx = client_context(our_provider, row, id.certificate);
    if (client_ctx == nullptr) {
        state.SkipWithError("no client context");
        SSL_CTX_free(server_ctx);
        return;
    }
    for (auto _ : state) {
        SSL* client = SSL_new(client_ctx);
        SSL* server = SSL_new(server_ctx);
        // Makes verification also compare the certificate's name with "localhost", the common name
        // that make_identity writes.
        SSL_set1_host(client, "localhost");
        BIO *client_bio = nullptr, *server_bio = nullptr;
        // The pair is two linked memory buffers: what one side writes the other reads, with no
        // socket in between. A size of 0 selects OpenSSL's default buffer size.
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        // Passing one BIO for both reading and writing hands over a single reference, so SSL_free
        // releases it and the BIOs need no freeing of their own.
        SSL_set_bio(client, client_bio, client_bio);
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        std::chrono::nanoseconds client_time{0};
        bool done = false;
        // Each call goes as far as it can before it needs the peer's next message. A TLS 1.2
        // handshake takes three rounds: hello and server flight, key exchange and the server's
        // finish, then the client's finish. The limit of 20 ends a handshake that cannot complete.
        for (int round = 0; round < 20 && !done; ++round) {
            auto start = std::chrono::steady_clock::now();
            int client_rc = SSL_do_handshake(client);
            client_time += std::chrono::steady_clock::now() - start;
            int server_rc = SSL_do_handshake(server);
            // Calling a side that has already finished returns 1 again, so both results can be
            // tested in the same round.
            done = client_rc == 1 && server_rc == 1;
        }
        // A finished handshake counts only if the certificate verified and the expected version
        // was agreed; otherwise the row could show the time of a different protocol.
        bool agreed = done && SSL_get_verify_result(client) == X509_V_OK &&
                      SSL_version(client) == (row.our_server ? TLS1_3_VERSION : TLS1_2_VERSION);
        SSL_free(client);
        SSL_free(server);
        if (!agreed) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Replaces the library's own clock reading with the client's share, in seconds. It takes
        // effect because the handshake rows are registered with UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(client_time).count());
    }
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
}

void register_rows() {
    // Static because the lambdas below keep pointers to these entries and run long after this
    // function has returned.
    static const Tls13Cipher ciphers[] = {
        {"AES-128-GCM", "id-aes128-GCM", 16, orv_lc::aead_method_aes128_gcm},
        {"AES-256-GCM", "id-aes256-GCM", 32, orv_lc::aead_method_aes256_gcm},
        {"ChaCha20-Poly1305", "ChaCha20-Poly1305", 32, orv_lc::aead_method_chacha20_poly1305},
    };
    for (const auto& c : ciphers) {
        for (bool seal : {true, false}) {
            for (std::size_t len : {std::size_t{16384}, std::size_t{1024}}) {
                // The text after the last slash names the implementation, and the reporter splits
                // there. "TLS1.3 AES-128-GCM seal/16KiB/ours" is thus the ours column of the row
                // "TLS1.3 AES-128-GCM seal/16KiB".
                std::string row = std::string("TLS1.3 ") + c.label + (seal ? " seal/" : " open/") +
                                  (len == 16384 ? "16KiB" : "1KiB");
                const Tls13Cipher* cp = &c;
                benchmark::RegisterBenchmark((row + "/ours").c_str(), [cp, len, seal](benchmark::State& s) {
                    tls13_record(s, ours(), *cp, len, seal);
                });
                benchmark::RegisterBenchmark(
                    (row + "/openssl").c_str(),
                    [cp, len, seal](benchmark::State& s) { tls13_record(s, reference(), *cp, len, seal); });
                benchmark::RegisterBenchmark((row + "/bare").c_str(), [cp, len, seal](benchmark::State& s) {
                    bare_record(s, *cp, len, seal);
                });
            }
        }
    }
    for (bool seal : {true, false}) {
        std::string row = std::string("TLS1.2 AES-128-GCM") + (seal ? " seal" : " open") + "/16KiB";
        benchmark::RegisterBenchmark((row + "/ours").c_str(),
                                     [seal](benchmark::State& s) { tls12_record(s, ours(), 16384, seal); });
        benchmark::RegisterBenchmark((row + "/openssl").c_str(), [seal](benchmark::State& s) {
            tls12_record(s, reference(), 16384, seal);
        });
    }
    benchmark::RegisterBenchmark("TLS13-KDF expand-label/16B/ours",
                                 [](benchmark::State& s) { kdf_row(s, ours(), true); });
    benchmark::RegisterBenchmark("TLS13-KDF expand-label/16B/openssl",
                                 [](benchmark::State& s) { kdf_row(s, reference(), true); });
    benchmark::RegisterBenchmark("TLS1-PRF SHA-256/48B/ours",
                                 [](benchmark::State& s) { kdf_row(s, ours(), false); });
    benchmark::RegisterBenchmark("TLS1-PRF SHA-256/48B/openssl",
                                 [](benchmark::State& s) { kdf_row(s, reference(), false); });
    // Each entry pairs a group with a key type, and the suite has to match the key: ECDHE-RSA for
    // an RSA certificate, ECDHE-ECDSA for an EC one.
    static const HandshakeRow handshakes[] = {
        {"X25519+RSA-2048", "X25519", "RSA", "2048", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"P-256+ECDSA-P-256", "P-256", "EC", "P-256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"P-384+ECDSA-P-384", "P-384", "EC", "P-384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    };
    for (const auto& h : handshakes) {
        std::string row = std::string("TLS1.2 handshake client ") + h.label;
        const HandshakeRow* hp = &h;
        for (bool mine : {true, false}) {
            // Both variants differ in the client alone; the server and its identity are the same
            // for the two. UseManualTime adds "/manual_time" to the name, which the reporter
            // strips again.
            benchmark::RegisterBenchmark((row + (mine ? "/ours" : "/openssl")).c_str(),
                                         [hp, mine](benchmark::State& s) { handshake_row(s, mine, *hp); })
                ->UseManualTime();
        }
    }
    // Only our own server has the hybrid group, so these rows have no default-provider side.
    static const HandshakeRow own_server_handshakes[] = {
        {"X25519MLKEM768+ECDSA-P-256", "X25519MLKEM768", "EC", "P-256", "TLS_AES_128_GCM_SHA256", true},
        {"X25519+ECDSA-P-256", "X25519", "EC", "P-256", "TLS_AES_128_GCM_SHA256", true},
    };
    for (const auto& h : own_server_handshakes) {
        std::string row = std::string("TLS1.3 handshake client ") + h.label;
        const HandshakeRow* hp = &h;
        benchmark::RegisterBenchmark((row + "/ours").c_str(), [hp](benchmark::State& s) {
            handshake_row(s, true, *hp);
        })->UseManualTime();
    }
}

// Prints the usual console lines as runs come in and gathers one time per row and implementation,
// from which Finalize prints the table of ratios once all runs are over.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Leaves out aggregates such as means, which would otherwise mix with the single runs,
            // as well as runs that failed or did no iterations and so have no usable time.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
            std::string name = run.benchmark_name();
            // Manually timed rows (the handshakes' client time) count their manual time.
            const std::string manual = "/manual_time";
            bool manual_time = name.size() > manual.size() && name.ends_with(manual);
            if (manual_time) name.resize(name.size() - manual.size());
            // Searches from the end because row names hold slashes themselves: "TLS1-PRF
            // SHA-256/48B/ours" must give the row "TLS1-PRF SHA-256/48B".
            std::size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string row = name.substr(0, slash), impl = name.substr(slash + 1);
            // Has to come before times_[row] below, which creates the entry; afterwards no row
            // would look new and order_ would stay empty.
            if (times_.find(row) == times_.end()) order_.push_back(row);
            double seconds = manual_time ? run.real_accumulated_time : run.cpu_accumulated_time;
            // The accumulated time covers the whole run, so 0.5 s over 250,000 iterations becomes
            // 2,000 ns for each.
            double ns = seconds / static_cast<double>(run.iterations) * 1e9;
            auto [it, fresh] = times_[row].emplace(impl, ns);
            // With repetitions the fastest one is kept, the one least disturbed by other work:
            // 2,100 ns followed by 2,000 ns leaves 2,000.
            if (!fresh && ns < it->second) it->second = ns;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %12s %12s %12s %12s %10s\n", "row", "ours (ns)", "openssl (ns)", "bare (ns)",
                    "ours/openssl", "ours/bare");
        for (const std::string& row : order_) {
            const auto& t = times_[row];
            auto mine = t.find("ours"), ref = t.find("openssl"), bare = t.find("bare");
            // A filter can leave a row without its ours run, and then there is nothing to compare
            // and no line is printed.
            if (mine == t.end()) continue;
            // The case of the handshakes with our own server, which have no openssl run: the time
            // is printed, with dashes in place of the other columns.
            if (ref == t.end()) {
                std::printf("%-44s %12.1f %12s %12s %12s %10s\n", row.c_str(), mine->second, "-", "-", "-",
                            "-");
            } else if (bare != t.end()) {
                std::printf("%-44s %12.1f %12.1f %12.1f %12.3f %10.3f\n", row.c_str(), mine->second,
                            ref->second, bare->second, mine->second / ref->second,
                            mine->second / bare->second);
            } else {
                std::printf("%-44s %12.1f %12.1f %12s %12.3f %10s\n", row.c_str(), mine->second, ref->second,
                            "-", mine->second / ref->second, "-");
            }
        }
    }

private:
    // Rows in the order they were first seen, since the map below would sort them by name.
    std::vector<std::string> order_;
    // Row, then implementation ("ours", "openssl" or "bare"), to the lowest nanoseconds per
    // iteration seen.
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    ours();  // our context first: the default context then holds only "null"
    register_rows();
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
