#include "configure/config_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace configure {
namespace {

namespace fs = std::filesystem;
using namespace provider_config;

TEST(ReadConfigText, AcceptsAndRefuses) {
    const std::string block = R"({"type":"t","cluster":{"hsm_ca_file":"c","servers":[]}})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty list", R"({"clusters":[]})", true},
        {"trailing whitespace", "{\"clusters\":[]}\n \t\r\n", true},
        {"unknown keys twice", R"({"x":1,"x":{"y":[true]},"clusters":[]})", true},
        {"null options", R"({"clusters":[],"options":null})", true},
        {"port 0",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":0,"enable":true}]}}]})",
         true},
        {"max retries",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"options":{"initial_connection_max_retries":4294967295}}}]})",
         true},
        {"timeout 0 in file",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"options":{"client_execution_timeout_in_seconds":0}}}]})",
         true},
        {"bad logging dropped", R"({"clusters":[],"logging":{"log_type":"File"}})", true},
        {"no clusters", R"({})", false},
        {"empty", "", false},
        {"bom", "\xEF\xBB\xBF{\"clusters\":[]}", false},
        {"line comment", "{\"clusters\":[]} // c", false},
        {"block comment", "{/*c*/\"clusters\":[]}", false},
        {"second object", R"({"clusters":[]}{})", false},
        {"comma after", R"({"clusters":[]},)", false},
        {"clusters twice", R"({"clusters":[],"clusters":[]})", false},
        {"logging twice", R"({"clusters":[],"logging":null,"logging":null})", false},
        {"servers twice",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"servers":[]}}]})", false},
        {"null ca", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":null,"servers":[]}}]})", false},
        {"no servers", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c"}}]})", false},
        {"port too big",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":65536,"enable":true}]}}]})",
         false},
        {"port negative",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":-1,"enable":true}]}}]})",
         false},
        {"port float",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":2223.0,"enable":true}]}}]})",
         false},
        {"retries too big",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"options":{"initial_connection_max_retries":4294967296}}}]})",
         false},
        {"mode capital",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"retries":{"default":{"mode":"Off"}}}}]})",
         false},
        {"proxy type capital",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"proxy_hostnames":{"proxy_type":"Strict","proxy_map":[]}}}]})",
         false},
        {"null server", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[null]}}]})",
         false},
        {"null map value",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"network_data":{"translation_type":"x","address_map":{"a":null}}}}]})",
         false},
        {"string bool",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":1,"enable":"true"}]}}]})",
         false},
        {"array root", "[]", false},
        {"deep unknown", "{\"clusters\":[],\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
         false},
        {"deep logging",
         "{\"clusters\":[],\"logging\":" + std::string(1000, '[') + std::string(1000, ']') + "}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_config_text(c.text).has_value(), c.ok) << c.name;
    (void)block;
}

TEST(ReadConfigText, ModelValues) {
    auto config = read_config_text(R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],
        "options":{},"retries":{},"network_data":{"translation_type":"x","address_map":{"k":"1","k":"2"}}}}],
        "logging":{"log_type":"term","log_level":"WARN"}})");
    ASSERT_TRUE(config);
    const auto& cluster = config->clusters.at(0).cluster;
    EXPECT_EQ(cluster.options, Options{});
    EXPECT_EQ(cluster.retries, Retries{});
    EXPECT_EQ(cluster.network_data->address_map, (TextMap{{"k", "2"}}));
    EXPECT_EQ(config->logging, LogDetails(TermLogDetails{LogLevel::Warn}));
}

TEST(Templates, ChosenByContainedName) {
    auto log_of = [](const std::string& exe) {
        auto config = read_config_text(default_config_template(exe));
        EXPECT_TRUE(config) << exe;
        return config->logging;
    };
    auto file = [](const char* client) {
        return LogDetails(FileLogDetails{std::string("/opt/keyvora/run/") + client + ".log"});
    };
    EXPECT_EQ(log_of("configure-ksp"), file("keyvora-pkcs11"));
    EXPECT_EQ(log_of("configure-jce.old"), file("keyvora-jce"));
    EXPECT_EQ(log_of("CONFIGURE-JCE"), file("keyvora-pkcs11"));
    EXPECT_EQ(log_of("configure-dyn-configure-jce"), LogDetails(TermLogDetails{}));
    auto provider = read_config_text(default_config_template("configure-openssl-provider"));
    auto dyn = read_config_text(default_config_template("configure-dyn"));
    EXPECT_EQ(provider->clusters, dyn->clusters);
    EXPECT_EQ(provider->logging, dyn->logging);
}

TEST(WriteConfigPretty, EmptyRecordsAndNulls) {
    KeyvoraConfig config;
    config.options = GlobalOptions{};
    std::string out;
    ASSERT_TRUE(write_config_pretty(config, out));
    EXPECT_EQ(out, "{\n  \"clusters\": [],\n  \"options\": {}\n}");

    KeyvoraCluster block{"hsm1", {}};
    block.cluster.hsm_ca_file = "c";
    block.cluster.options = Options{};
    block.cluster.retries = Retries{};
    config = KeyvoraConfig{{block}, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_config_pretty(config, out));
    EXPECT_EQ(out, R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "c",
        "servers": [],
        "options": {},
        "retries": {
          "default": null
        }
      }
    }
  ]
})");
    config.clusters[0].type = "bad \xff utf-8";
    EXPECT_FALSE(write_config_pretty(config, out));
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/configure-writer-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(Writer, InterruptedWriteKeepsTheOldFile) {
    const fs::path file = dir_ / "c.cfg";
    const std::string old = "{\"clusters\":[]}";
    std::ofstream(file) << old;
    KeyvoraConfig config;
    config.options = GlobalOptions{true};
    bool called = false;
    WriteFaults faults{[&] {
        called = true;
        // The complete new text is in a temporary file beside the old one by now.
        std::size_t temps = 0;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != file)
                temps += slurp(entry.path()).find("validate_cluster_connection_at_init") != std::string::npos;
        EXPECT_EQ(temps, 1u);
        return false;
    }};
    auto result = write_config(file.string(), config, &faults);
    EXPECT_TRUE(called);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Unable to write updated config to config file " + file.string() + ".");
    EXPECT_EQ(slurp(file), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

    ASSERT_TRUE(write_config(file.string(), config));
    EXPECT_EQ(slurp(file),
              "{\n  \"clusters\": [],\n  \"options\": {\n    \"validate_cluster_connection_at_init\": true\n "
              " }\n}");
}

TEST_F(Writer, NewFileGetsCreationMode) {
    const fs::path file = dir_ / "new.cfg";
    mode_t old_mask = ::umask(027);
    auto result = write_config(file.string(), KeyvoraConfig{});
    ::umask(old_mask);
    ASSERT_TRUE(result);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Writer, NonRegularTargetsAreRefused) {
    auto result = write_config(dir_.string(), KeyvoraConfig{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Unable to write updated config to config file " + dir_.string() + ".");
}

}  // namespace
}  // namespace configure
