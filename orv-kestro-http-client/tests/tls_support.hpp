// The test CA and its certificates (tests/certs.sh), made once per test process, and OpenSSL as it
// comes, for reference.
#pragma once

#include <openssl/provider.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace orv_kestro_http_client::test {

class TestCerts {
public:
    TestCerts() : dir_(std::filesystem::temp_directory_path() / ("test-ca-" + std::to_string(::getpid()))) {
        const std::string command =
            "bash " + source_path("orv-kestro-http-client/tests/certs.sh") + " " + dir_.string();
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

}  // namespace orv_kestro_http_client::test
