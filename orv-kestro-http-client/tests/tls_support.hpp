// The test CA and its certificates (tests/certs.sh), made once per test process, and OpenSSL as it
// comes, for reference.
#pragma once

#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace orv_kestro_http_client::test {

/// A loopback address of this process's own, from its process id (below 2^22): 127.128.0.0 to
/// 127.191.255.255. A peer that must listen at fixed ports (80, 443) listens there, so that another
/// copy of the tests on the machine does the same on an address of its own.
inline std::string own_loopback_address() {
    const auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(128 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
           std::to_string(pid & 255);
}

class TestCerts {
public:
    /// In a directory of its own; the leaves also name own_loopback_address().
    TestCerts() : dir_(make_temp_directory("test-ca-")) {
        const std::string command = "bash " + source_path("orv-kestro-http-client/tests/certs.sh") + " " +
                                    dir_.string() + " " + own_loopback_address();
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "certs.sh failed";
    }
    ~TestCerts() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

/// OpenSSL's default provider in a library context of the tests' own: libssl as it comes, which the
/// tests compare with and make their certificates with.
inline OSSL_LIB_CTX* openssl_default_context() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) std::abort();
        return c;
    }();
    return ctx;
}

inline const TestCerts& test_certs() {
    static TestCerts certs;
    return certs;
}

/// Gives a server context the test CA's P-256 leaf and its key.
inline bool use_p256_leaf(SSL_CTX* ctx) {
    return SSL_CTX_use_certificate_chain_file(ctx, test_certs().path("p256.pem").c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, test_certs().path("p256.key").c_str(), SSL_FILETYPE_PEM) == 1;
}

}  // namespace orv_kestro_http_client::test
