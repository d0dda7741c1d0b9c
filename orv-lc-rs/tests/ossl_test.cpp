// The provider bridge as libssl meets it: every algorithm in our library context against OpenSSL's
// default provider in a context of its own, through EVP the way libssl calls it. The process's
// default context holds only "null" from the start of the run.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fetch_log.hpp"
#include "openssl_reference.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "test_util.hpp"

namespace {

using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::reference_context;
namespace ossl = orv_lc_rs::tls_provider::ossl;
using Bytes = std::vector<uint8_t>;

// Built before any test runs, so that the default context never serves anything.
OSSL_LIB_CTX* const kOurs = ossl::tls_library_context();

OSSL_LIB_CTX* ours() { return kOurs; }

// A fixed seed and one generator per test make the random inputs the same in every run, whatever
// other tests run, so a failure can be repeated. `below(n)` gives 0 to n - 1 and needs n above
// zero, because it divides by n.
struct Rng {
    std::mt19937_64 engine{0x5eed};
    Bytes bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(engine());
        return b;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

std::string provider_of(const OSSL_PROVIDER* provider) {
    return provider ? OSSL_PROVIDER_get0_name(provider) : "";
}

// A null library context means the default one. A fetch that succeeded there would let code that
// forgot to pass our context work unnoticed with algorithms that are not ours. The last line
// checks that asking again returns the context built at start-up, not a second one.
TEST(OsslContext, DefaultContextServesNothing) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_EQ(md, nullptr);
    EVP_MD_free(md);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EXPECT_EQ(cipher, nullptr);
    EVP_CIPHER_free(cipher);
    ERR_clear_error();
    EXPECT_EQ(ossl::tls_library_context(), kOurs);
}

// The algorithm types differ but their accessors have the same shape, so one template serves them
// all. Each entry is written as provider/name: an algorithm from another provider would then
// appear as an extra entry even if its name were one of ours.
template <class T>
void collect_name(T* algorithm, void* arg, const char* (*name_of)(const T*),
                  const OSSL_PROVIDER* (*provider)(const T*)) {
    auto* names = static_cast<std::set<std::string>*>(arg);
    names->insert(provider_of(provider(algorithm)) + "/" + name_of(algorithm));
}

// The sets are compared as a whole, so an algorithm too many fails the test just as a missing one
// does. Each algorithm is listed under a single name, and its aliases do not appear: SHA256, for
// example, is listed as SHA2-256. The aliases are therefore fetched separately further down.
TEST(OsslContext, ListsExactlyOurAlgorithms) {
    std::set<std::string> digests, ciphers, macs, kdfs, rands;
    // libcrypto takes plain function pointers, so the lambdas capture nothing and receive their
    // set through `arg`.
    EVP_MD_do_all_provided(
        ours(),
        [](EVP_MD* md, void* arg) { collect_name<EVP_MD>(md, arg, EVP_MD_get0_name, EVP_MD_get0_provider); },
        &digests);
    EVP_CIPHER_do_all_provided(
        ours(),
        [](EVP_CIPHER* c, void* arg) {
            collect_name<EVP_CIPHER>(c, arg, EVP_CIPHER_get0_name, EVP_CIPHER_get0_provider);
        },
        &ciphers);
    EVP_MAC_do_all_provided(
        ours(),
        [](EVP_MAC* m, void* arg) {
            collect_name<EVP_MAC>(m, arg, EVP_MAC_get0_name, EVP_MAC_get0_provider);
        },
        &macs);
    EVP_KDF_do_all_provided(
        ours(),
        [](EVP_KDF* k, void* arg) {
            collect_name<EVP_KDF>(k, arg, EVP_KDF_get0_name, EVP_KDF_get0_provider);
        },
        &kdfs);
    EVP_RAND_do_all_provided(
        ours(),
        [](EVP_RAND* r, void* arg) {
            collect_name<EVP_RAND>(r, arg, EVP_RAND_get0_name, EVP_RAND_get0_provider);
        },
        &rands);
    EXPECT_EQ(digests, (std::set<std::string>{"orv-lc-rs/SHA1", "orv-lc-rs/SHA2-256", "orv-lc-rs/SHA2-384",
                                              "orv-lc-rs/SHA2-512"}));
    EXPECT_EQ(ciphers, (std::set<std::string>{"orv-lc-rs/AES-128-GCM", "orv-lc-rs/AES-256-GCM",
                                              "orv-lc-rs/ChaCha20-Poly1305"}));
    EXPECT_EQ(macs, (std::set<std::string>{"orv-lc-rs/HMAC"}));
    EXPECT_EQ(kdfs, (std::set<std::string>{"orv-lc-rs/TLS1-PRF", "orv-lc-rs/TLS13-KDF"}));
    EXPECT_EQ(rands, (std::set<std::string>{"orv-lc-rs/ORV-LC-RAND"}));

    // The names libssl fetches by.
    for (const char* name : {"id-aes128-GCM", "id-aes256-GCM", "ChaCha20-Poly1305"}) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(ours(), name, nullptr);
        EXPECT_NE(cipher, nullptr) << name;
        EVP_CIPHER_free(cipher);
    }
    for (const char* name : {"SHA256", "SHA384", "SHA512", "SHA2-256", "sha384", "SHA1"}) {
        EVP_MD* md = EVP_MD_fetch(ours(), name, nullptr);
        EXPECT_NE(md, nullptr) << name;
        EVP_MD_free(md);
    }
}

// ---- digests -----------------------------------------------------------------------------------

Bytes digest_with(EVP_MD* md, const std::vector<Bytes>& chunks, bool duplicate_midway) {
    // Hashes the chunks in order. With `duplicate_midway` the context is replaced on the way by a
    // copy of itself, which must not change the digest.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex2(ctx, md, nullptr), 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(EVP_DigestUpdate(ctx, chunks[i].data(), chunks[i].size()), 1);
        // The copy is made after the chunk with index size / 2: after the third of five, or after
        // the only one. The original is freed before the copy goes on, so a copy that still leaned
        // on the original's state would show up here.
        if (duplicate_midway && i == chunks.size() / 2) {
            EVP_MD_CTX* copy = EVP_MD_CTX_new();
            EXPECT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 1);
            EVP_MD_CTX_free(ctx);
            ctx = copy;
        }
    }
    // The buffer has room for the longest digest and is then cut to the length reported, so a
    // wrong length shows in the comparison as well.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    out.resize(len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Compares the descriptions first and then the digests. Callers size their buffers by the digest
// and block sizes, so these have to agree just as the output does.
TEST(OsslDigest, MatchesDefaultProvider) {
    Rng rng;
    for (const char* name : {"SHA256", "SHA384", "SHA512", "SHA1"}) {
        EVP_MD* mine = EVP_MD_fetch(ours(), name, nullptr);
        EVP_MD* theirs = EVP_MD_fetch(reference_context(), name, nullptr);
        ASSERT_TRUE(mine && theirs) << name;
        EXPECT_EQ(EVP_MD_get_size(mine), EVP_MD_get_size(theirs)) << name;
        EXPECT_EQ(EVP_MD_get_block_size(mine), EVP_MD_get_block_size(theirs)) << name;
        EXPECT_EQ(EVP_MD_get_flags(mine), EVP_MD_get_flags(theirs)) << name;
        // Each round hashes 1 to 5 chunks of 0 to 299 bytes, so inputs end on and off block
        // boundaries and empty updates can occur.
        for (int round = 0; round < 40; ++round) {
            std::vector<Bytes> chunks;
            for (std::size_t i = 0, n = 1 + rng.below(5); i < n; ++i)
                chunks.push_back(rng.bytes(rng.below(300)));
            // Odd rounds duplicate our context halfway, while the reference hashes straight
            // through. Equal digests then show that the copy carried on correctly.
            bool dup = round % 2 == 1;
            ASSERT_EQ(hex(digest_with(mine, chunks, dup)), hex(digest_with(theirs, chunks, false))) << name;
        }
        EVP_MD_free(mine);
        EVP_MD_free(theirs);
    }
}

// ---- HMAC --------------------------------------------------------------------------------------

Bytes hmac_with(OSSL_LIB_CTX* libctx, const char* digest, const Bytes& key, const Bytes& message) {
    Bytes out(EVP_MAX_MD_SIZE);
    // `len` receives the real length of the tag, and the buffer is cut to it. EVP_Q_mac returns
    // null on failure, which the expectation reports.
    size_t len = 0;
    EXPECT_NE(EVP_Q_mac(libctx, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), message.data(),
                        message.size(), out.data(), out.size(), &len),
              nullptr);
    out.resize(len);
    return out;
}

// Runs random keys and messages against the reference, then follows one context through several
// messages, and ends with a digest that has to be refused.
TEST(OsslMac, HmacMatchesDefaultProvider) {
    Rng rng;
    for (const char* digest : {"SHA256", "SHA384", "SHA512"}) {
        for (int round = 0; round < 40; ++round) {
            // Keys of 0 to 199 bytes fall on both sides of the block size, 64 bytes for SHA-256
            // and 128 for the other two. HMAC hashes longer keys first, so both paths are taken.
            Bytes key = rng.bytes(rng.below(200)), message = rng.bytes(rng.below(500));
            ASSERT_EQ(hex(hmac_with(ours(), digest, key, message)),
                      hex(hmac_with(reference_context(), digest, key, message)))
                << digest;
        }
    }
    // A context keyed once serves several messages (EVP_MAC_init without a key re-arms it), and a
    // duplicate continues on its own.
    EVP_MAC* mac = EVP_MAC_fetch(ours(), "HMAC", nullptr);
    // The context is keyed once, below, and serves both texts of the loop. It holds its own
    // reference to the algorithm.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A length of 0 makes OpenSSL take the length of the string itself. The cast is needed because
    // the constructor also serves for output buffers.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA384"), 0),
        OSSL_PARAM_construct_end()};
    Bytes key = {1, 2, 3};
    ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_CTX_get_mac_size(ctx), 48u);
    for (const char* text : {"first", "second"}) {
        // A null key keeps the one set before and starts a new message. Without this call the
        // second text would be added to a context that has already been finished.
        ASSERT_EQ(EVP_MAC_init(ctx, nullptr, 0, nullptr), 1);
        EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
        // The copy is taken after the update and before the final. Both are then finished
        // separately and have to give the same tag, so finishing the original must not disturb the
        // copy.
        EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx);
        Bytes out(48), copied(48);
        size_t len = 0;
        ASSERT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
        ASSERT_EQ(EVP_MAC_final(copy, copied.data(), &len, copied.size()), 1);
        EVP_MAC_CTX_free(copy);
        Bytes message(text, text + std::strlen(text));
        // The reference computes each text from scratch with the full key, so anything left over
        // from the first message would spoil the second comparison.
        EXPECT_EQ(hex(out), hex(hmac_with(reference_context(), "SHA384", key, message)));
        EXPECT_EQ(out, copied);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // SHA-1 keys no HMAC of ours.
    Bytes out(64);
    size_t len = 0;
    // The refusal has to come as a null result and not as a tag.
    EXPECT_EQ(EVP_Q_mac(ours(), "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), key.data(),
                        key.size(), out.data(), out.size(), &len),
              nullptr);
    ERR_clear_error();
}

// The MAC as a signature over a raw key, the way libssl makes and checks a TLS 1.3 PSK binder:
// EVP_PKEY_new_raw_private_key_ex(ctx, "HMAC") and EVP_DigestSign, the final taken on a copy of
// the context unless asked for its length. The raw key comes back out unchanged.
Bytes hmac_signature(OSSL_LIB_CTX* libctx, const char* digest, const Bytes& key, const Bytes& message) {
    // The key is handed over as raw bytes and turned into an EVP_PKEY, which takes our key
    // management as well as our signature code. The result is empty when a step fails.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key_ex(libctx, "HMAC", nullptr, key.data(), key.size());
    EXPECT_NE(pkey, nullptr);
    if (pkey == nullptr) return {};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Bytes out;
    std::size_t len = 0;
    // The final call with a null buffer only asks for the length and leaves the context ready for
    // the real one. The three calls are chained, so a digest refused at init skips the rest and
    // leaves `out` empty.
    if (EVP_DigestSignInit_ex(md, nullptr, digest, libctx, nullptr, pkey, nullptr) == 1 &&
        EVP_DigestSignUpdate(md, message.data(), message.size()) == 1 &&
        EVP_DigestSignFinal(md, nullptr, &len) == 1) {
        out.resize(len);
        if (EVP_DigestSignFinal(md, out.data(), &len) != 1) len = 0;
        out.resize(len);
    }
    // The buffer is one byte longer than the key, so a key returned too long is noticed: for a
    // 3-byte key there is room for 4, and exactly 3 have to come back.
    Bytes raw(key.size() + 1);
    std::size_t raw_len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(pkey, raw.data(), &raw_len), 1);
    raw.resize(raw_len);
    EXPECT_EQ(raw, key);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return out;
}

// The signature is compared with a plain HMAC from the reference context, which is what it has to
// equal. Keys have at least one byte here, and the expected sizes are the full digest lengths.
TEST(OsslMac, HmacSignatureOverRawKeyMatchesDefaultProvider) {
    Rng rng;
    for (const auto& [digest, size] : {std::pair{"SHA256", 32u}, {"SHA384", 48u}, {"SHA512", 64u}}) {
        for (int round = 0; round < 10; ++round) {
            Bytes key = rng.bytes(1 + rng.below(100)), message = rng.bytes(rng.below(300));
            Bytes mine = hmac_signature(ours(), digest, key, message);
            EXPECT_EQ(mine.size(), size) << digest;
            ASSERT_EQ(hex(mine), hex(hmac_with(reference_context(), digest, key, message))) << digest;
        }
    }
    // A digest we key no HMAC with fails at init, not with a wrong tag.
    EXPECT_TRUE(hmac_signature(ours(), "SHA1", {1, 2, 3}, {4}).empty());
    ERR_clear_error();
}

// ---- KDFs --------------------------------------------------------------------------------------

struct KdfResult {
    // `out` is empty whenever `ok` is false. A failed derivation can therefore not be taken for
    // output by a test that compares only the bytes.
    bool ok;
    Bytes out;
};

// Takes the parameters by value because it adds the terminating entry itself; the caller can go on
// extending its own list and use it again. The entries merely point at their data, which has to
// live until this function returns.
KdfResult kdf_with(OSSL_LIB_CTX* libctx, const char* name, std::vector<OSSL_PARAM> params, std::size_t len) {
    params.push_back(OSSL_PARAM_construct_end());
    EVP_KDF* kdf = EVP_KDF_fetch(libctx, name, nullptr);
    // The derivation context holds its own reference to the algorithm, so the fetched one can be
    // released at once.
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    KdfResult result{false, Bytes(len)};
    result.ok = EVP_KDF_derive(ctx, result.out.data(), len, params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    ERR_clear_error();
    if (!result.ok) result.out.clear();
    return result;
}

// The parameter keeps a pointer to `value` and makes no copy, so the bytes have to outlive the
// derivation; a temporary that ends before kdf_with runs would not do. The cast is there for the
// constructor's signature: a derivation only reads its inputs.
OSSL_PARAM octets(const char* key, const Bytes& value) {
    static uint8_t empty = 0;  // OpenSSL refuses a null pointer even for an empty string
    return OSSL_PARAM_construct_octet_string(key, value.empty() ? &empty : const_cast<uint8_t*>(value.data()),
                                             value.size());
}
// The length 0 lets OpenSSL measure the string, which therefore has to end in a zero byte.
OSSL_PARAM text(const char* key, const char* value) {
    return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0);
}

// As libssl drives it: extract with the previous stage's secret as salt (the "derived" step),
// extract without salt, expand-label with prefix, label and context; random values throughout.
TEST(OsslKdf, Tls13KdfMatchesDefaultProvider) {
    // Each round runs up to four derivations in both contexts: without an input key, without salt,
    // with salt, and an expansion. The reference is asserted to succeed each time. Ours needs no
    // such check, since a failure gives an empty output that cannot equal the reference's.
    Rng rng;
    // The mode parameters store the address of these integers, so the integers have to exist for
    // as long as the parameter lists are used.
    static int extract_only = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
    static int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // The prefix is six bytes long, including the space at its end, and carries no terminating
    // zero.
    const Bytes prefix = {'t', 'l', 's', '1', '3', ' '};
    const Bytes derived = {'d', 'e', 'r', 'i', 'v', 'e', 'd'};
    for (auto [digest, hash_len] : {std::pair{"SHA256", 32u}, std::pair{"SHA384", 48u}}) {
        for (int round = 0; round < 30; ++round) {
            // Round 0 uses a key of exactly the hash length; the others take 1 to 64 bytes.
            Bytes key = rng.bytes(round == 0 ? hash_len : 1 + rng.below(64));
            Bytes salt = rng.bytes(hash_len);
            // Every third round uses the fixed label "derived"; the others take 0 to 19 random
            // bytes, so an empty label can occur.
            Bytes label = round % 3 == 0 ? derived : rng.bytes(rng.below(20));
            std::vector<OSSL_PARAM> extract = {
                OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &extract_only),
                text(OSSL_KDF_PARAM_DIGEST, digest), octets(OSSL_KDF_PARAM_KEY, key),
                octets(OSSL_KDF_PARAM_PREFIX, prefix), octets(OSSL_KDF_PARAM_LABEL, label)};
            if (round == 1) {
                // libssl's early secret without a PSK: no input secret at all, so hash-length zeros.
                std::vector<OSSL_PARAM> keyless = extract;
                // Index 2 is the key, after the mode and the digest. If the order of the `extract`
                // list changes, this index has to change with it.
                keyless.erase(keyless.begin() + 2);
                auto keyless_ours = kdf_with(ours(), "TLS13-KDF", keyless, hash_len);
                auto keyless_ref = kdf_with(reference_context(), "TLS13-KDF", keyless, hash_len);
                ASSERT_TRUE(keyless_ref.ok);
                ASSERT_EQ(hex(keyless_ours.out), hex(keyless_ref.out)) << digest;
            }
            auto no_salt_ours = kdf_with(ours(), "TLS13-KDF", extract, hash_len);
            auto no_salt_ref = kdf_with(reference_context(), "TLS13-KDF", extract, hash_len);
            ASSERT_TRUE(no_salt_ref.ok);
            ASSERT_EQ(hex(no_salt_ours.out), hex(no_salt_ref.out)) << digest;
            // The salt is added to the same list, so the salted run differs from the one before it
            // in this single input.
            extract.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
            auto salted_ours = kdf_with(ours(), "TLS13-KDF", extract, hash_len);
            auto salted_ref = kdf_with(reference_context(), "TLS13-KDF", extract, hash_len);
            ASSERT_TRUE(salted_ref.ok);
            ASSERT_EQ(hex(salted_ours.out), hex(salted_ref.out)) << digest << " round " << round;

            // The context has 0 to hash_len bytes. The output takes 1 to 100, so the expansion has
            // to run over several blocks: 100 bytes need four blocks of SHA-256, since three give
            // only 96.
            Bytes context = rng.bytes(rng.below(hash_len + 1));
            std::size_t len = 1 + rng.below(100);
            // The random salt bytes serve here as the secret to expand, as they already have the
            // hash length.
            std::vector<OSSL_PARAM> expand = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &expand_only),
                                              text(OSSL_KDF_PARAM_DIGEST, digest),
                                              octets(OSSL_KDF_PARAM_KEY, salt),
                                              octets(OSSL_KDF_PARAM_PREFIX, prefix),
                                              octets(OSSL_KDF_PARAM_LABEL, label),
                                              octets(OSSL_KDF_PARAM_DATA, context)};
            auto expanded_ours = kdf_with(ours(), "TLS13-KDF", expand, len);
            auto expanded_ref = kdf_with(reference_context(), "TLS13-KDF", expand, len);
            ASSERT_TRUE(expanded_ref.ok);
            ASSERT_EQ(hex(expanded_ours.out), hex(expanded_ref.out)) << digest;
        }
    }
    // Both refuse an extract of the wrong length and a derivation without a key.
    Bytes key(32, 1);
    // An extract gives exactly one hash value, 32 bytes for SHA-256, so asking for 31 has to fail
    // and not return a shortened secret.
    std::vector<OSSL_PARAM> wrong_len = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &extract_only),
                                         text(OSSL_KDF_PARAM_DIGEST, "SHA256"),
                                         octets(OSSL_KDF_PARAM_KEY, key)};
    EXPECT_FALSE(kdf_with(ours(), "TLS13-KDF", wrong_len, 31).ok);
    EXPECT_FALSE(kdf_with(reference_context(), "TLS13-KDF", wrong_len, 31).ok);
    // The key is missing, and so are the label and the prefix. The reference is asked as well, to
    // show that refusing is the common behaviour and not a peculiarity of ours.
    std::vector<OSSL_PARAM> no_key = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &expand_only),
                                      text(OSSL_KDF_PARAM_DIGEST, "SHA256")};
    EXPECT_FALSE(kdf_with(ours(), "TLS13-KDF", no_key, 16).ok);
    EXPECT_FALSE(kdf_with(reference_context(), "TLS13-KDF", no_key, 16).ok);
}

// The PRF receives its seed in several parameters of the same name and has to join them in the
// order given. Lists of 1 to 5 seeds, each of 0 to 69 bytes, would expose one that is skipped,
// overwritten or moved.
TEST(OsslKdf, Tls1PrfJoinsSeedsLikeDefaultProvider) {
    Rng rng;
    for (const char* digest : {"SHA256", "SHA384"}) {
        for (int round = 0; round < 30; ++round) {
            Bytes secret = rng.bytes(1 + rng.below(80));
            std::vector<Bytes> seeds;
            for (std::size_t i = 0, n = 1 + rng.below(5); i < n; ++i)
                seeds.push_back(rng.bytes(rng.below(70)));
            std::vector<OSSL_PARAM> params = {text(OSSL_KDF_PARAM_DIGEST, digest),
                                              octets(OSSL_KDF_PARAM_SECRET, secret)};
            // The loop variable is a reference on purpose: the parameter points at the bytes of
            // the seed, and a copy would be gone before the derivation runs.
            for (const auto& seed : seeds) params.push_back(octets(OSSL_KDF_PARAM_SEED, seed));
            // Round 0 asks for 48 bytes, the length of a TLS 1.2 master secret. The others ask for
            // 1 to 200 and so end in the middle of a block as well as on its edge.
            std::size_t len = round == 0 ? 48 : 1 + rng.below(200);
            auto mine = kdf_with(ours(), "TLS1-PRF", params, len);
            auto ref = kdf_with(reference_context(), "TLS1-PRF", params, len);
            ASSERT_TRUE(mine.ok && ref.ok);
            ASSERT_EQ(hex(mine.out), hex(ref.out)) << digest;
        }
    }
    // Refusals, never a fatal end: empty secret, unknown digest, empty output.
    Bytes empty, seed = {1, 2, 3}, secret = {9};
    EXPECT_FALSE(kdf_with(ours(), "TLS1-PRF",
                          {text(OSSL_KDF_PARAM_DIGEST, "SHA256"), octets(OSSL_KDF_PARAM_SECRET, empty),
                           octets(OSSL_KDF_PARAM_SEED, seed)},
                          48)
                     .ok);
    // The secret and the seed are usable in this call, so the unsupported digest name is the only
    // reason left to refuse.
    EXPECT_FALSE(kdf_with(ours(), "TLS1-PRF",
                          {text(OSSL_KDF_PARAM_DIGEST, "MD5-SHA1"), octets(OSSL_KDF_PARAM_SECRET, secret),
                           octets(OSSL_KDF_PARAM_SEED, seed)},
                          48)
                     .ok);
}

// ---- ciphers -----------------------------------------------------------------------------------

struct CipherCase {
    const char* ours;  // the name libssl fetches
    const char* reference;
    std::size_t key_len;
    bool gcm;
};
const CipherCase kCipherCases[] = {
    {"id-aes128-GCM", "AES-128-GCM", 16, true},
    {"id-aes256-GCM", "AES-256-GCM", 32, true},
    {"ChaCha20-Poly1305", "ChaCha20-Poly1305", 32, false},
};

// Owns our cipher and the reference one and frees both at the end of the scope. A copy would free
// them twice, so each test keeps a single local pair. A failed fetch leaves a null pointer, which
// the free functions accept.
struct CipherPair {
    EVP_CIPHER* mine;
    EVP_CIPHER* theirs;
    explicit CipherPair(const CipherCase& c)
        : mine(EVP_CIPHER_fetch(ours(), c.ours, nullptr)),
          theirs(EVP_CIPHER_fetch(reference_context(), c.reference, nullptr)) {}
    ~CipherPair() {
        EVP_CIPHER_free(mine);
        EVP_CIPHER_free(theirs);
    }
};

// A caller picks buffer sizes and call patterns from these values without looking at the provider
// behind them, so ours have to equal the reference's one by one.
TEST(OsslCipher, DescriptionsMatchDefaultProvider) {
    for (const auto& c : kCipherCases) {
        CipherPair pair(c);
        ASSERT_TRUE(pair.mine && pair.theirs) << c.ours;
        EXPECT_EQ(EVP_CIPHER_get_mode(pair.mine), EVP_CIPHER_get_mode(pair.theirs)) << c.ours;
        EXPECT_EQ(EVP_CIPHER_get_flags(pair.mine), EVP_CIPHER_get_flags(pair.theirs)) << c.ours;
        EXPECT_EQ(EVP_CIPHER_get_key_length(pair.mine), EVP_CIPHER_get_key_length(pair.theirs)) << c.ours;
        EXPECT_EQ(EVP_CIPHER_get_iv_length(pair.mine), EVP_CIPHER_get_iv_length(pair.theirs)) << c.ours;
        EXPECT_EQ(EVP_CIPHER_get_block_size(pair.mine), EVP_CIPHER_get_block_size(pair.theirs)) << c.ours;
    }
}

// A TLS 1.3 record direction as libssl drives it: key once, then per record the nonce at init,
// the tag before the data when opening, the 5-byte header as additional data, one data update,
// final, and the tag after sealing.
class Tls13Direction {
public:
    Tls13Direction(const EVP_CIPHER* cipher, const Bytes& key, bool sealing)
        : ctx_(EVP_CIPHER_CTX_new()), sealing_(sealing) {
        // Set up in three steps: the cipher has to be there before the IV length can be set, and
        // the key follows once the length is known. No nonce is given here, as each record brings
        // its own.
        EXPECT_EQ(EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, sealing), 1);
        EXPECT_GT(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 0);
        EXPECT_EQ(EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, sealing), 1);
    }
    ~Tls13Direction() { EVP_CIPHER_CTX_free(ctx_); }

    // Seals `data` (ciphertext then tag), or opens it (the last 16 bytes being the tag).
    bool run(const Bytes& nonce, const Bytes& header, Bytes& data) {
        // Only the nonce is passed; cipher and key stay from the constructor. Each record has to
        // begin with this call.
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), sealing_) != 1) return false;
        // When opening, the tag is split off: 19 bytes of input hold 3 bytes of ciphertext. The
        // input needs at least 16 bytes, or the subtraction would wrap around.
        std::size_t len = sealing_ ? data.size() : data.size() - 16;
        if (!sealing_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, data.data() + len) <= 0)
            return false;
        int outl = 0;
        // A null output marks the bytes as additional data: they are authenticated but not
        // encrypted.
        if (EVP_CipherUpdate(ctx_, nullptr, &outl, header.data(), static_cast<int>(header.size())) != 1)
            return false;
        Bytes out(len);
        bool ok = EVP_CipherUpdate(ctx_, out.data(), &outl, data.data(), static_cast<int>(len)) == 1;
        int finl = 0;
        ok = ok && EVP_CipherFinal_ex(ctx_, out.data() + outl, &finl) == 1;
        // The output is handed back even after a failure, so that the tests can check that no
        // plaintext is left in it. The earlier returns leave `data` as it was.
        if (!ok) {
            data = out;
            return false;
        }
        if (sealing_) {
            Bytes tag(16);
            // The tag exists only after the final call, and it is added behind the ciphertext,
            // where the opening side looks for it.
            if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) <= 0) return false;
            out.insert(out.end(), tag.begin(), tag.end());
        }
        data = out;
        return true;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool sealing_;
};

// XORs the sequence number, most significant byte first, into the last 8 of the 12 IV bytes. For
// sequence 3 only the last byte changes, by XOR with 3; from 256 on the byte before it changes
// too.
Bytes nonce_for(const Bytes& iv, uint64_t seq) {
    Bytes nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    return nonce;
}

// Both sides seal the same record and have to agree byte for byte, and each then opens what the
// other has made. The four contexts live through all 25 records, so state left over from one
// record would spoil the next.
TEST(OsslCipher, Tls13RecordsMatchDefaultProviderBothWays) {
    Rng rng;
    for (const auto& c : kCipherCases) {
        CipherPair pair(c);
        Bytes key = rng.bytes(c.key_len), iv = rng.bytes(12);
        Tls13Direction our_seal(pair.mine, key, true), their_seal(pair.theirs, key, true);
        Tls13Direction our_open(pair.mine, key, false), their_open(pair.theirs, key, false);
        for (uint64_t seq = 0; seq < 25; ++seq) {
            // The first record has 1 byte, the last up to 16400, and the others up to 2999, which
            // covers both short inputs and long runs of blocks.
            Bytes plain = rng.bytes(seq == 0 ? 1 : rng.below(seq == 24 ? 16401 : 3000));
            // The length in the header counts the tag as well: 1 byte of plaintext gives 17. The
            // largest value, 16416, still fits into the two bytes.
            uint16_t len = static_cast<uint16_t>(plain.size() + 16);
            Bytes header = {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
            Bytes mine = plain, theirs = plain;
            ASSERT_TRUE(our_seal.run(nonce_for(iv, seq), header, mine)) << c.ours << " " << seq;
            ASSERT_TRUE(their_seal.run(nonce_for(iv, seq), header, theirs)) << c.ours;
            ASSERT_EQ(hex(mine), hex(theirs)) << c.ours << " " << seq;
            // The inputs are crossed over: ours opens the reference's record and the reference
            // opens ours.
            Bytes opened_here = theirs, opened_there = mine;
            ASSERT_TRUE(our_open.run(nonce_for(iv, seq), header, opened_here)) << c.ours << " " << seq;
            ASSERT_TRUE(their_open.run(nonce_for(iv, seq), header, opened_there)) << c.ours;
            EXPECT_EQ(opened_here, plain);
            EXPECT_EQ(opened_there, plain);
            // A flipped tag bit fails and leaves zeros.
            Bytes tampered = mine;
            tampered.back() ^= 1;
            // The refusal must not spoil the context either, since the next round opens a genuine
            // record with the same one.
            EXPECT_FALSE(our_open.run(nonce_for(iv, seq), header, tampered));
            EXPECT_EQ(tampered, Bytes(plain.size(), 0));
        }
        // Our AES-GCM sealing side holds to increasing record counters: a repeated nonce is refused.
        // (ChaCha20-Poly1305 keys do not count.)
        Bytes again = {1, 2, 3};
        // 19 is the 3 bytes of plaintext plus the 16 of the tag.
        Bytes header = {23, 3, 3, 0, 19};
        // Records 0 to 24 are already sealed, so sequence 3 goes backwards and AES-GCM has to
        // refuse it.
        EXPECT_EQ(our_seal.run(nonce_for(iv, 3), header, again), !c.gcm) << c.ours;
        if (c.gcm) {
            // The zeros also show where the refusal happens: had the nonce already been refused at
            // init, `run` would have returned early and `again` would still hold 1, 2, 3.
            EXPECT_EQ(again, Bytes(3, 0));
        }
    }
}

// A TLS 1.2 record direction as libssl drives it: key (and ChaCha20-Poly1305's IV) at init, the
// AES-GCM fixed IV through its control, then per record the 13-byte additional data and one update
// over the whole record in place.
class Tls12Direction {
public:
    Tls12Direction(const EVP_CIPHER* cipher, const CipherCase& c, const Bytes& key, const Bytes& iv,
                   bool sealing)
        : ctx_(EVP_CIPHER_CTX_new()), gcm_(c.gcm), sealing_(sealing) {
        // AES-GCM gets no IV here, because only 4 bytes of it are fixed and the rest belongs to
        // each record. ChaCha20-Poly1305 takes all 12 bytes at once.
        EXPECT_EQ(EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), gcm_ ? nullptr : iv.data(), sealing),
                  1);
        // The fixed part is the first 4 bytes of `iv`. The control comes after the init, which has
        // chosen the cipher that it applies to.
        if (gcm_) {
            EXPECT_GT(
                EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(iv.data())), 0);
        }
    }
    ~Tls12Direction() { EVP_CIPHER_CTX_free(ctx_); }

    // Sealing: `record` is the plaintext; it becomes explicit nonce (AES-GCM), ciphertext and tag.
    // Opening: the reverse. Returns the control's pad, or -1 on failure.
    int run(uint64_t seq, uint8_t type, Bytes& record) {
        // The 8 bytes that AES-GCM sends in front of the ciphertext are the variable part of its
        // 12-byte nonce, next to the 4 fixed ones.
        std::size_t explicit_len = gcm_ ? 8 : 0;
        Bytes buffer;
        // The buffer is laid out as the finished record, with room for nonce and tag around the
        // plaintext: 100 bytes become 124 for AES-GCM and 116 for ChaCha20-Poly1305.
        if (sealing_) {
            buffer.resize(explicit_len);
            buffer.insert(buffer.end(), record.begin(), record.end());
            buffer.resize(buffer.size() + 16);
        } else {
            buffer = record;
        }
        // The announced length differs by direction: sealing counts the explicit nonce and the
        // plaintext without the tag, opening counts the whole record. For 100 bytes under AES-GCM
        // that is 108 and 124.
        std::size_t announced = sealing_ ? explicit_len + record.size() : record.size();
        uint8_t aad[13];
        // The sequence number fills the first 8 bytes, most significant first, followed by the
        // type, the version bytes 3 and 3, and the length.
        for (int i = 0; i < 8; ++i) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
        aad[8] = type;
        aad[9] = 3;
        aad[10] = 3;
        aad[11] = static_cast<uint8_t>(announced >> 8);
        aad[12] = static_cast<uint8_t>(announced);
        // The control returns how many bytes the record grows by at its end, which is the 16 of
        // the tag; zero or less means that the announcement was refused.
        int pad = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_TLS1_AAD, 13, aad);
        if (pad <= 0) return -1;
        int outl = 0;
        if (EVP_CipherUpdate(ctx_, buffer.data(), &outl, buffer.data(), static_cast<int>(buffer.size())) !=
            1) {
            // The buffer was worked on in place, so it is copied back after a failure too. That
            // lets the tests see whether it was wiped.
            record = buffer;
            return -1;
        }
        if (sealing_) {
            EXPECT_EQ(static_cast<std::size_t>(outl), buffer.size());
            record = buffer;
        } else {
            // The plaintext lies behind the explicit nonce, and `outl` counts only the plaintext,
            // without nonce and tag.
            record.assign(buffer.begin() + explicit_len, buffer.begin() + explicit_len + outl);
        }
        return pad;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool gcm_;
    bool sealing_;
};

// AES-GCM records from the two providers cannot be compared as bytes, because their explicit
// nonces are chosen at random. Opening each other's records is the test instead, and it covers
// nonce, layout and tag together.
TEST(OsslCipher, Tls12RecordsOpenAcrossProvidersBothWays) {
    Rng rng;
    for (const auto& c : kCipherCases) {
        CipherPair pair(c);
        Bytes key = rng.bytes(c.key_len), iv = rng.bytes(12);
        Tls12Direction our_seal(pair.mine, c, key, iv, true), their_seal(pair.theirs, c, key, iv, true);
        Tls12Direction our_open(pair.mine, c, key, iv, false), their_open(pair.theirs, c, key, iv, false);
        for (uint64_t seq = 0; seq < 20; ++seq) {
            // Sizes run from 0 to 1999, and up to 16384 in the last round, the largest plaintext
            // that a TLS record may carry.
            Bytes plain = rng.bytes(rng.below(seq == 19 ? 16385 : 2000));
            // The first record is a handshake record (22), the rest application data (23), so the
            // type has to be taken from each announcement and not remembered.
            uint8_t type = seq == 0 ? 22 : 23;
            Bytes mine = plain, theirs = plain;
            ASSERT_EQ(our_seal.run(seq, type, mine), 16) << c.ours;
            ASSERT_EQ(their_seal.run(seq, type, theirs), 16) << c.ours;
            if (!c.gcm) {
                EXPECT_EQ(hex(mine), hex(theirs)) << "ChaCha20-Poly1305 records are deterministic";
            }
            // Crossed over as in the TLS 1.3 test, so that neither side opens only its own work.
            Bytes opened_here = theirs, opened_there = mine;
            ASSERT_EQ(our_open.run(seq, type, opened_here), 16) << c.ours << " " << seq;
            ASSERT_EQ(their_open.run(seq, type, opened_there), 16) << c.ours << " " << seq;
            EXPECT_EQ(opened_here, plain);
            EXPECT_EQ(opened_there, plain);
            // The type is authenticated; a refused record leaves zeros.
            Bytes wrong_type = mine;
            // The record is genuine but is announced with type 21, so only the additional data can
            // make it fail.
            EXPECT_EQ(our_open.run(seq, 21, wrong_type), -1);
            EXPECT_EQ(wrong_type, Bytes(mine.size(), 0));
        }
        if (c.gcm) {
            // Explicit nonces: random bytes XOR the sequence number, so consecutive records differ in
            // the last byte of the explicit nonce exactly as their sequence numbers do.
            Bytes a = {1}, b = {2};
            our_seal.run(20, 23, a);
            our_seal.run(21, 23, b);
            // 20 and 21 differ only in their lowest byte, so the first 7 bytes of the explicit
            // nonces have to be equal and the last ones differ by 20 XOR 21, which is 1.
            EXPECT_EQ(hex(Bytes(a.begin(), a.begin() + 7)), hex(Bytes(b.begin(), b.begin() + 7)));
            EXPECT_EQ(a[7] ^ b[7], 20 ^ 21);
        }
    }
}

// libcrypto passes one parameter at a time, but a caller may pass several in one array, under
// names that begin alike ("tag" and "taglen", "tlsaad" and "tlsaadpad"): each is answered.
TEST(OsslCipher, SeveralParametersInOneCall) {
    // Three parts per cipher, each with a fresh context: reading several values after sealing,
    // giving several before opening, and setting up a TLS 1.2 record. The outputs are checked too,
    // since a parameter mistaken for its neighbour could still be reported as a success.
    Rng rng;
    for (const auto& c : kCipherCases) {
        CipherPair pair(c);
        Bytes key = rng.bytes(c.key_len), nonce = rng.bytes(12), data = rng.bytes(50);
        // 66 is the 50 bytes of data plus the 16 of the tag.
        Bytes header = {23, 3, 3, 0, 66};
        // The default provider's tag for the same message.
        Bytes their_tag(16), sealed(data.size());
        int outl = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, pair.theirs, nullptr, key.data(), nonce.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &outl, header.data(), 5), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, sealed.data(), &outl, data.data(), 50), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, sealed.data() + outl, &outl), 1);
        ASSERT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, their_tag.data()), 0);
        EVP_CIPHER_CTX_free(ctx);

        ctx = EVP_CIPHER_CTX_new();
        Bytes mine(data.size());
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, pair.mine, nullptr, key.data(), nonce.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &outl, header.data(), 5), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, mine.data(), &outl, data.data(), 50), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, mine.data() + outl, &outl), 1);
        // The variables start at 0, so a parameter that was passed over in silence fails the
        // checks below.
        std::size_t taglen = 0, keylen = 0, ivlen = 0;
        Bytes tag(16);
        // The tag stands before the tag length on purpose: a lookup that matched only the
        // beginning of the name could answer one with the other.
        OSSL_PARAM asked[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, &taglen),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keylen),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_IVLEN, &ivlen),
            OSSL_PARAM_construct_end(),
        };
        ASSERT_EQ(EVP_CIPHER_CTX_get_params(ctx, asked), 1) << c.ours;
        EXPECT_EQ(taglen, 16u);
        EXPECT_EQ(keylen, c.key_len);
        EXPECT_EQ(ivlen, 12u);
        EXPECT_EQ(hex(mine), hex(sealed)) << c.ours;
        EXPECT_EQ(hex(tag), hex(their_tag)) << c.ours;
        EVP_CIPHER_CTX_free(ctx);

        // Opening: IV length, tag and key length checked and taken in one call; a wrong key length
        // anywhere in the array refuses it.
        ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, pair.mine, nullptr, key.data(), nonce.data()), 1);
        // Only the key length is wrong in the refused array, and it stands behind a correct IV
        // length, so the check has to look at every entry and not stop at the first.
        std::size_t twelve = 12, wrong_keylen = c.key_len + 1, right_keylen = c.key_len;
        OSSL_PARAM refused[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &twelve),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &wrong_keylen),
            OSSL_PARAM_construct_end(),
        };
        EXPECT_EQ(EVP_CIPHER_CTX_set_params(ctx, refused), 0) << c.ours;
        // The same context is used again after the refusal, with no new init. The opening that
        // follows succeeds only if the refused call left key and nonce untouched.
        OSSL_PARAM given[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &twelve),
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, their_tag.data(), 16),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &right_keylen),
            OSSL_PARAM_construct_end(),
        };
        ASSERT_EQ(EVP_CIPHER_CTX_set_params(ctx, given), 1) << c.ours;
        Bytes opened(data.size());
        ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &outl, header.data(), 5), 1);
        ASSERT_EQ(EVP_DecryptUpdate(ctx, opened.data(), &outl, sealed.data(), 50), 1);
        EXPECT_EQ(EVP_DecryptFinal_ex(ctx, opened.data() + outl, &outl), 1) << c.ours;
        EXPECT_EQ(opened, data);
        EVP_CIPHER_CTX_free(ctx);

        // TLS 1.2: the fixed IV and the record's additional data in one call, then the padding and
        // the tag length in one question.
        ctx = EVP_CIPHER_CTX_new();
        // As in Tls12Direction, AES-GCM starts without an IV and gets its fixed part from the
        // parameters below.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, pair.mine, nullptr, key.data(), c.gcm ? nullptr : nonce.data()), 1);
        std::size_t explicit_len = c.gcm ? 8 : 0;
        // Sequence number 5, type 23, version bytes 3 and 3, and a length of 28 for AES-GCM or 20
        // for ChaCha20-Poly1305: the explicit nonce, if there is one, plus 20 bytes of plaintext.
        uint8_t aad[13] = {0, 0, 0, 0, 0, 0, 0, 5, 23, 3, 3, 0, static_cast<uint8_t>(explicit_len + 20)};
        OSSL_PARAM record[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(),
                                              c.gcm ? 4 : 12),
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, sizeof aad),
            OSSL_PARAM_construct_end(),
        };
        ASSERT_EQ(EVP_CIPHER_CTX_set_params(ctx, record), 1) << c.ours;
        std::size_t pad = 0;
        taglen = 0;
        // The padding question refers to the record announced just before, so it can only be asked
        // after the additional data is set.
        OSSL_PARAM padding[] = {
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, &pad),
            OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, &taglen),
            OSSL_PARAM_construct_end(),
        };
        ASSERT_EQ(EVP_CIPHER_CTX_get_params(ctx, padding), 1) << c.ours;
        EXPECT_EQ(pad, 16u);
        EXPECT_EQ(taglen, 16u);
        // Explicit nonce, 20 bytes of plaintext and the tag, which makes 44 bytes for AES-GCM and
        // 36 for ChaCha20-Poly1305. This has to agree with the length in `aad`, or the update is
        // refused.
        Bytes whole(explicit_len + 20 + 16, 0x5a);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, whole.data(), &outl, whole.data(), static_cast<int>(whole.size())),
                  1)
            << c.ours;
        EXPECT_EQ(outl, static_cast<int>(whole.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
}

// Our ciphers support the call order that libssl uses and refuse others, each time with a zeroed
// output. The buffers are filled with 0xff beforehand, so that zeros can only come from the
// refusal itself. The first cipher case, AES-128-GCM, stands for all of them here.
TEST(OsslCipher, OtherCallPatternsFail) {
    CipherPair pair(kCipherCases[0]);
    Bytes key(16, 7), nonce(12, 9), data(40, 'd');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, pair.mine, nullptr, key.data(), nonce.data()), 1);
    Bytes out(40);
    int outl = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &outl, data.data(), 40), 1);
    // A second data update on the same nonce.
    Bytes second(40, 0xff);
    // A second piece is refused, since the whole message has to come in a single data update.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, second.data(), &outl, data.data(), 40), 0);
    EXPECT_EQ(second, Bytes(40, 0));
    EVP_CIPHER_CTX_free(ctx);

    // Opening without a tag set first.
    ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, pair.mine, nullptr, key.data(), nonce.data()), 1);
    Bytes opened(40, 0xff);
    // `out` holds the ciphertext of the first part under the same key and nonce, so the missing
    // tag is what is wrong. The update itself fails, before the final call: no plaintext is handed
    // out that has not been checked.
    EXPECT_EQ(EVP_DecryptUpdate(ctx, opened.data(), &outl, out.data(), 40), 0);
    EXPECT_EQ(opened, Bytes(40, 0));
    EVP_CIPHER_CTX_free(ctx);

    // A TLS 1.2 record whose length disagrees with its additional data.
    ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, pair.mine, nullptr, key.data(), nullptr), 1);
    ASSERT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, 4, nonce.data()), 0);
    // Announces 18 bytes, the explicit nonce and 10 of plaintext. A buffer of 34 bytes would agree
    // with that once the tag is added.
    uint8_t aad[13] = {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, 0, 8 + 10};
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, 13, aad), 16);
    // One byte too many: 35 instead of the 34 announced.
    Bytes record(8 + 11 + 16, 0xff);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, record.data(), &outl, record.data(), static_cast<int>(record.size())),
              0);
    EXPECT_EQ(record, Bytes(record.size(), 0));
    // A record shorter than its overhead is refused at the announcement.
    uint8_t short_aad[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0, 7};
    // 7 bytes cannot even hold the 8 of the explicit nonce. A refused control may return 0 or a
    // negative number, and the check allows both.
    EXPECT_LE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, 13, short_aad), 0);
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
}

// ---- randomness and libssl -----------------------------------------------------------------

TEST(OsslRand, DrawsAndDiffersAfterFork) {
    // A forked child inherits the memory of its parent, the generator's state included. If the
    // state were simply carried on, both would draw the same bytes next, and that is what the
    // comparison of `child` with `parent_after` would catch.
    Bytes parent_before(32), parent_after(32), child(32);
    // The draw before the fork makes sure that the generator is already running and has a state to
    // inherit. 256 is the strength asked for, in bits.
    ASSERT_EQ(RAND_bytes_ex(ours(), parent_before.data(), parent_before.size(), 256), 1);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through the pipe and its exit code, since a failed assertion there would
    // not reach the parent. It leaves by _exit, so the exit handlers and the buffered output that
    // it shares with the test runner are not run twice.
    if (pid == 0) {
        Bytes drawn(32);
        int ok = RAND_bytes_ex(ours(), drawn.data(), drawn.size(), 256);
        ssize_t written = ok == 1 ? write(pipe_fds[1], drawn.data(), drawn.size()) : 0;
        _exit(written == 32 ? 0 : 1);
    }
    ASSERT_EQ(RAND_bytes_ex(ours(), parent_after.data(), parent_after.size(), 256), 1);
    int status = 0;
    // Waiting before reading cannot block the two on each other, because 32 bytes fit into the
    // pipe's buffer and the child can finish without a reader.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read(pipe_fds[0], child.data(), child.size()), 32);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_NE(child, parent_after);
    EXPECT_NE(child, parent_before);
    EXPECT_NE(parent_before, parent_after);
    Bytes priv(64);
    // Private random bytes come from a generator of their own in the library context, so that one
    // is tried separately.
    EXPECT_EQ(RAND_priv_bytes_ex(ours(), priv.data(), priv.size(), 256), 1);
}

// libssl builds its context from ours: it draws at once and fetches every algorithm it knows of.
// Every fetch on our context is logged; the refused ones show what libssl would still need, and
// none of them may be one that we serve. Starting a handshake asks for more (the key share).
TEST(OsslSsl, ContextBuildsAndRefusedFetchesAreListed) {
    // The log has to be running before the SSL_CTX is built, because much of the fetching happens
    // in its construction.
    orv_lc_rs::testing::watch_fetches(ours());
    SSL_CTX* ctx = SSL_CTX_new_ex(ours(), nullptr, TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    // SSL_set_bio takes over both memory BIOs, so SSL_free releases them. With no peer behind
    // them, the handshake can get no further than its first message.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_connect(ssl);  // fails without key exchange; what it fetched is what counts here
    auto fetches = orv_lc_rs::testing::take_fetches();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();

    std::set<std::string> served, refused;
    // The sets drop repeats and sort the lines, so the printed lists can be compared between runs.
    for (const auto& f : fetches) (f.found ? served : refused).insert(f.operation + " " + f.name);
    for (const auto& line : served) std::cout << "served:  " << line << "\n";
    for (const auto& line : refused) std::cout << "refused: " << line << "\n";
    // The TLS 1.3 suites' algorithms are among the served fetches.
    for (const char* needed : {"CIPHER id-aes128-GCM", "CIPHER id-aes256-GCM", "CIPHER ChaCha20-Poly1305",
                               "DIGEST SHA256", "DIGEST SHA384"}) {
        EXPECT_TRUE(served.count(needed)) << needed;
    }
    // libcrypto's certificate code takes a SHA-1 fingerprint of every certificate read in our context.
    orv_lc_rs::testing::watch_fetches(ours());
    unsigned char* der = nullptr;
    // The shared certificate is encoded and parsed again, which gives a second object that belongs
    // to our context and whose fetches therefore reach the log.
    int der_len = i2d_X509(orv_lc_rs::testing::ecdsa_identity().certificate, &der);
    X509* cert = X509_new_ex(ours(), nullptr);
    const unsigned char* p = der;
    ASSERT_NE(d2i_X509(&cert, &p, der_len), nullptr);
    // Asking for the extension flags makes libcrypto examine the extensions and cache what it
    // finds, and the fingerprint is computed in that step.
    X509_get_extension_flags(cert);
    X509_free(cert);
    OPENSSL_free(der);
    bool sha1_for_certificate = false;
    for (const auto& f : orv_lc_rs::testing::take_fetches()) {
        sha1_for_certificate |= f.operation == "DIGEST" && f.name == "SHA1" && f.found;
    }
    EXPECT_TRUE(sha1_for_certificate);

    // A refused name is never one of ours under another spelling.
    for (const auto& f : fetches) {
        // Each refused digest or cipher name is fetched once more by itself. If that succeeds, we
        // do serve the algorithm and the earlier refusal had another cause. Other operations are
        // not tried again and pass with `ours_by_name` false.
        if (f.found) continue;
        const char* op = f.operation.c_str();
        bool ours_by_name = false;
        if (std::string(op) == "DIGEST") {
            EVP_MD* md = EVP_MD_fetch(ours(), f.name.c_str(), nullptr);
            ours_by_name = md != nullptr;
            EVP_MD_free(md);
        } else if (std::string(op) == "CIPHER") {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(ours(), f.name.c_str(), nullptr);
            ours_by_name = cipher != nullptr;
            EVP_CIPHER_free(cipher);
        }
        EXPECT_FALSE(ours_by_name) << f.name;
    }
    ERR_clear_error();
}

}  // namespace
