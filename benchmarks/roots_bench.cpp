// The root loader: reading a CA bundle into certificates (`load_platform_certificates`), and that
// plus making their trust anchors (what the first TLS configuration of a process pays), for the
// system's bundle, the system's default locations (the bundle and the certificate directory), and
// a bundle of 5,000 generated roots.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "orv_kestro_http_client/client/tls/roots.hpp"

namespace {

namespace roots = orv_kestro_http_client::client::tls::roots;
namespace fs = std::filesystem;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A bundle of `count` self-signed P-256 roots of distinct subjects, made in a library context of
// its own (the TLS library context leaves OpenSSL's default one without algorithms).
std::string generated_bundle(int count) {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx, "default");
    EVP_PKEY* key = EVP_PKEY_Q_keygen(ctx, nullptr, "EC", "P-256");
    if (provider == nullptr || key == nullptr) std::abort();
    BIO* out = BIO_new(BIO_s_mem());
    for (int i = 0; i < count; ++i) {
        X509* cert = X509_new_ex(ctx, nullptr);
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1);
        X509_NAME* name = X509_get_subject_name(cert);
        const std::string cn = "Generated Root " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"),
                                   -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
        X509_set_pubkey(cert, key);
        if (X509_sign(cert, key, EVP_sha256()) <= 0 || PEM_write_bio_X509(out, cert) != 1) std::abort();
        X509_free(cert);
    }
    char* text = nullptr;
    const long size = BIO_get_mem_data(out, &text);
    std::string bundle(text, static_cast<std::size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(ctx);
    return bundle;
}

struct Files {
    fs::path dir = fs::temp_directory_path() / ("roots-bench-" + std::to_string(::getpid()));
    fs::path large = dir / "5000.pem";
    Files() {
        fs::create_directories(dir);
        std::ofstream(large, std::ios::binary) << generated_bundle(5000);
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

orv_kestro_http_client::client::proxy::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Where the roots come from: 0 the system's bundle, 1 the default locations, 2 the 5,000 roots.
orv_kestro_http_client::client::proxy::EnvLookup source(std::int64_t which) {
    switch (which) {
        case 0:
            return env_of({{"SSL_CERT_FILE", kSystemBundle}});
        case 1:
            return env_of({});
        default:
            return env_of({{"SSL_CERT_FILE", files().large.string()}});
    }
}

void label(benchmark::State& state) {
    static const char* const names[] = {"system bundle", "default locations", "5,000 roots"};
    state.SetLabel(names[state.range(0)]);
}

void BM_Read(benchmark::State& state) {
    const auto env = source(state.range(0));
    std::size_t certs = 0;
    for (auto _ : state) {
        const roots::LoadedCertificates loaded = roots::load_platform_certificates(env);
        if (!loaded.errors.empty()) state.SkipWithError(roots::debug_errors(loaded.errors).c_str());
        certs = loaded.certs.size();
        benchmark::DoNotOptimize(loaded.certs.data());
    }
    state.counters["certs"] = static_cast<double>(certs);
    label(state);
}

void BM_ReadAndAnchor(benchmark::State& state) {
    const auto env = source(state.range(0));
    for (auto _ : state) {
        roots::NativeRootCertificates native(env);
        benchmark::DoNotOptimize(native.anchors().get());
    }
    label(state);
}

BENCHMARK(BM_Read)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndAnchor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
