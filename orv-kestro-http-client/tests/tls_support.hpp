// The test CA and its certificates (tests/certs.sh), made once per test process.
#pragma once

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

inline const TestCerts& test_certs() {
    static TestCerts certs;
    return certs;
}

}  // namespace orv_kestro_http_client::test
