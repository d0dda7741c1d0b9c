// tls_bench: the TLS crypto provider as libssl drives it, through EVP in our library context
// ("ours"), beside OpenSSL's default provider in a context of its own ("openssl"), and the AEAD
// rows beside the bare ORV-LC AEAD context ("bare", as crypto_bench's AEAD rows run it), so the
// bridge's own cost shows. One line per row at the end: ours/openssl and ours/bare.
//
// Rows: TLS 1.3 record seal and open for the three AEADs at 16 KiB and 1 KiB (nonce at init,
// header as additional data, one update, final, tag); TLS 1.2 AES-128-GCM 16 KiB (13-byte
// additional data, one update over the whole record in place; the sealed record is copied into
// the work buffer before each open, on both sides); TLS13-KDF expand-label; TLS1-PRF of 48 bytes.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orv_lc/aead.h"
#include "orv_lc_rs/tls_provider/ossl.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

OSSL_LIB_CTX* ours() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

OSSL_LIB_CTX* reference() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    return ctx;
}

Bytes pattern(std::size_t len) {
    Bytes v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

void nonce_for(const Bytes& iv, uint64_t seq, uint8_t* out) {
    std::memcpy(out, iv.data(), 12);
    for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
}

struct Tls13Cipher {
    const char* label;
    const char* name;
    std::size_t key_len;
    const orv_lc::EVP_AEAD* (*bare)();
};

// One TLS 1.3 record per iteration, as libssl's record layer does it.
void tls13_record(benchmark::State& state, OSSL_LIB_CTX* libctx, const Tls13Cipher& c, std::size_t len,
                  bool seal) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, c.name, nullptr);
    const Bytes key = pattern(c.key_len), iv = pattern(12), plain = pattern(len);
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((len + 16) >> 8),
                               static_cast<uint8_t>(len + 16)};
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(enc, cipher, nullptr, key.data(), nullptr, 1);
    EVP_CipherInit_ex(dec, cipher, nullptr, key.data(), nullptr, 0);
    Bytes sealed(len + 16), out(len + 16);
    uint8_t nonce[12];
    int n = 0;
    uint64_t seq = 0;
    auto seal_one = [&](uint8_t* dst) {
        nonce_for(iv, seq++, nonce);
        EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, nonce, 1);
        EVP_CipherUpdate(enc, nullptr, &n, header, 5);
        EVP_CipherUpdate(enc, dst, &n, plain.data(), static_cast<int>(len));
        EVP_CipherFinal_ex(enc, dst + n, &n);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, dst + len);
    };
    seal_one(sealed.data());
    for (auto _ : state) {
        if (seal) {
            seal_one(out.data());
        } else {
            nonce_for(iv, 0, nonce);
            EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, nonce, 0);
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + len);
            EVP_CipherUpdate(dec, nullptr, &n, header, 5);
            EVP_CipherUpdate(dec, out.data(), &n, sealed.data(), static_cast<int>(len));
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The same record on a bare ORV-LC AEAD context.
void bare_record(benchmark::State& state, const Tls13Cipher& c, std::size_t len, bool seal) {
    const Bytes key = pattern(c.key_len), iv = pattern(12), plain = pattern(len);
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((len + 16) >> 8),
                               static_cast<uint8_t>(len + 16)};
    orv_lc::EVP_AEAD_CTX ctx;
    orv_lc::aead_ctx_zero_init(&ctx);
    orv_lc::aead_ctx_init(&ctx, c.bare(), key.data(), key.size(), 16);
    Bytes sealed(len + 16), out(len + 16);
    std::size_t out_len = 0;
    uint8_t nonce[12];
    nonce_for(iv, 0, nonce);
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
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(fixed.data()));
    EVP_CipherInit_ex(dec, cipher, nullptr, key.data(), nullptr, 0);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<uint8_t*>(fixed.data()));
    const std::size_t total = 8 + len + 16;
    Bytes record = pattern(total), work(total);
    uint64_t seq = 0;
    int n = 0;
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
        auto a = aad(seq++, 8 + len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_TLS1_AAD, 13, a.data());
        EVP_CipherUpdate(enc, buffer.data(), &n, buffer.data(), static_cast<int>(total));
    };
    seal_one(record);
    const uint64_t sealed_seq = 0;
    for (auto _ : state) {
        if (seal) {
            seal_one(work);
        } else {
            std::memcpy(work.data(), record.data(), total);
            auto a = aad(sealed_seq, total);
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
    Bytes key = pattern(32), context = pattern(32), random = pattern(64), out(tls13 ? 16 : 48);
    static int expand_only = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    static char sha256[] = "SHA256";
    static uint8_t prefix[] = {'t', 'l', 's', '1', '3', ' '}, label[] = {'k', 'e', 'y'};
    static uint8_t master[] = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0));
    if (tls13) {
        params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &expand_only));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, sizeof prefix));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label, sizeof label));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, context.data(), 0));
    } else {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, key.data(), key.size()));
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, master, sizeof master));
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, random.data(), random.size()));
    }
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

void register_rows() {
    static const Tls13Cipher ciphers[] = {
        {"AES-128-GCM", "id-aes128-GCM", 16, orv_lc::aead_method_aes128_gcm},
        {"AES-256-GCM", "id-aes256-GCM", 32, orv_lc::aead_method_aes256_gcm},
        {"ChaCha20-Poly1305", "ChaCha20-Poly1305", 32, orv_lc::aead_method_chacha20_poly1305},
    };
    for (const auto& c : ciphers) {
        for (bool seal : {true, false}) {
            for (std::size_t len : {std::size_t{16384}, std::size_t{1024}}) {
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
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
            std::string name = run.benchmark_name();
            std::size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string row = name.substr(0, slash), impl = name.substr(slash + 1);
            if (times_.find(row) == times_.end()) order_.push_back(row);
            double ns = run.cpu_accumulated_time / static_cast<double>(run.iterations) * 1e9;
            auto [it, fresh] = times_[row].emplace(impl, ns);
            if (!fresh && ns < it->second) it->second = ns;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %12s %12s %12s %12s %10s\n", "row", "ours (ns)", "openssl (ns)", "bare (ns)",
                    "ours/openssl", "ours/bare");
        for (const std::string& row : order_) {
            const auto& t = times_[row];
            auto mine = t.find("ours"), ref = t.find("openssl"), bare = t.find("bare");
            if (mine == t.end() || ref == t.end()) continue;
            if (bare != t.end()) {
                std::printf("%-36s %12.1f %12.1f %12.1f %12.3f %10.3f\n", row.c_str(), mine->second,
                            ref->second, bare->second, mine->second / ref->second,
                            mine->second / bare->second);
            } else {
                std::printf("%-36s %12.1f %12.1f %12s %12.3f %10s\n", row.c_str(), mine->second, ref->second,
                            "-", mine->second / ref->second, "-");
            }
        }
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    ours();  // our context first: the default context then holds only "null"
    register_rows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
