// Black-box tests: the built executables run under their installed names against files in a
// temporary directory; exit codes, standard error and the file's bytes are checked exactly.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_test_util/other_user.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int code = -1;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the run's peak resident set size
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/configure-cli-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    struct Invocation {
        std::string name;  // a name under the build directory, or a full path
        std::vector<std::string> args;
        /// Run as a user without privileges (when the test runs as root: "nobody").
        bool unprivileged = false;
        /// A limit on the size of the files the run writes, in bytes (RLIMIT_FSIZE), when not 0. The
        /// run starts with SIGXFSZ at its default action, as a shell starts it.
        rlim_t file_size_limit = 0;
    };

    // Starts every invocation at once and waits for all: the cases are independent, and a
    // sanitizer build starts slowly. `started`, when given, is called with the runs' process ids
    // once all are started, before they are waited for.
    std::vector<Result> run_all(const std::vector<Invocation>& invocations,
                                const std::function<void(const std::vector<pid_t>&)>& started = {}) {
        // Leak checking of a whole run is done in-process (configure_unit_test runs the main flow);
        // here it would only double the start-up cost of every sanitizer child.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
        const char* asan = std::getenv("ASAN_OPTIONS");
        env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                           "detect_leaks=0");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<pid_t> pids;
        std::vector<Result> results(invocations.size());
        for (std::size_t i = 0; i < invocations.size(); ++i) {
            const auto& inv = invocations[i];
            std::string bin = inv.name.find('/') == std::string::npos
                                  ? std::string(CONFIGURE_BIN_DIR) + "/" + inv.name
                                  : inv.name;
            fs::path out = dir_ / (".stdout" + std::to_string(i));
            fs::path err = dir_ / (".stderr" + std::to_string(i));
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> copies = inv.args;
            std::vector<char*> argv{bin.data()};
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            const bool drop = inv.unprivileged && ::geteuid() == 0;
            if (drop || inv.file_size_limit != 0) {
                // posix_spawn can neither change the user nor set a limit: fork, drop to the
                // unprivileged user or set the limit, exec.
                pid = ::fork();
                if (pid == 0) {
                    // The output files are opened before the limit applies.
                    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
                    if (drop && !orv_kestro_test_util::become_other_user()) ::_exit(126);
                    if (inv.file_size_limit != 0) {
                        const rlimit limit{inv.file_size_limit, inv.file_size_limit};
                        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                            std::signal(SIGXFSZ, SIG_DFL) == SIG_ERR)
                            ::_exit(126);
                    }
                    ::execve(bin.c_str(), argv.data(), envp.data());
                    ::_exit(127);
                }
            } else if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
                pid = -1;
            }
            posix_spawn_file_actions_destroy(&actions);
            pids.push_back(pid);
        }
        if (started) started(pids);
        for (std::size_t i = 0; i < invocations.size(); ++i) {
            if (pids[i] < 0) continue;
            int status = 0;
            rusage usage{};
            ::wait4(pids[i], &status, 0, &usage);
            results[i].max_rss_kib = usage.ru_maxrss;
            results[i].code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            fs::path out = dir_ / (".stdout" + std::to_string(i));
            fs::path err = dir_ / (".stderr" + std::to_string(i));
            results[i].out = slurp(out);
            results[i].err = slurp(err);
            fs::remove(out);
            fs::remove(err);
        }
        return results;
    }

    Result run(const std::string& name, const std::vector<std::string>& args) {
        return run_all({{name, args}}).front();
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A file that a run rewrites in place, alone in directory "d<index>" (mode 0646): with a second
    // name ("other.cfg"), or in a directory the unprivileged user may not write, the file theirs.
    std::string in_place_file(std::size_t index, const std::string& text, bool hard_link,
                              bool locked_directory) {
        const fs::path sub = dir_ / ("d" + std::to_string(index));
        fs::create_directory(sub);
        const std::string file = (sub / "keyvora.cfg").string();
        spill(file, text);
        ::chmod(file.c_str(), 0646);
        if (hard_link) fs::create_hard_link(file, sub / "other.cfg");
        if (locked_directory) {
            if (::geteuid() == 0) {
                const auto [uid, gid] = orv_kestro_test_util::other_user();
                EXPECT_EQ(::chown(file.c_str(), uid, gid), 0);
            }
            ::chmod(sub.c_str(), 0555);
        }
        return file;
    }

    // The run failed with the write error and left the file of `in_place_file` as it was: its text
    // under every name, its mode, nothing beside it. (Unlocks its directory.)
    static void expect_unwritten(const Result& result, const std::string& file, const std::string& text,
                                 bool hard_link) {
        const fs::path sub = fs::path(file).parent_path();
        EXPECT_EQ(result.code, 65);
        EXPECT_EQ(result.err, "Unable to write updated config to config file " + file + ".\n");
        EXPECT_EQ(slurp(file), text);
        if (hard_link) {
            EXPECT_EQ(slurp(sub / "other.cfg"), text);
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0646u);
        EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator{}), hard_link ? 2 : 1);
        ::chmod(sub.c_str(), 0755);
    }

    fs::path dir_;
};

// "-p FILE" goes right after a subcommand, else in front.
std::vector<std::string> with_path(std::vector<std::string> args, const std::string& file) {
    bool sub = !args.empty() && (args[0] == "add-cluster" || args[0] == "remove-cluster");
    args.insert(args.begin() + (sub ? 1 : 0), {"-p", file});
    return args;
}

// The written layout of a one-block configuration with the given addresses: what every template
// becomes after an edit that sets the addresses.
std::string expected_template_file(const std::vector<std::string>& addresses, bool validate_option,
                                   const std::string& logging) {
    std::string text =
        "{\n  \"clusters\": [\n    {\n      \"type\": \"hsm1\",\n      \"cluster\": {\n"
        "        \"hsm_ca_file\": \"/opt/keyvora/etc/customerCA.crt\",\n        \"servers\": [\n";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        text += "          {\n            \"hostname\": \"" + addresses[i] +
                "\",\n            \"port\": 2223,\n            \"enable\": true\n          }";
        text += i + 1 < addresses.size() ? ",\n" : "\n";
    }
    text += "        ]";
    if (validate_option)
        text += ",\n        \"options\": {\n          \"validate_key_at_init\": false\n        }";
    text += "\n      }\n    }\n  ],\n  \"logging\": {\n" + logging + "\n  }\n}";
    return text;
}

std::string file_logging(const std::string& client) {
    return "    \"log_type\": \"file\",\n    \"log_file\": \"/opt/keyvora/run/" + client +
           ".log\",\n    \"log_level\": \"info\",\n    \"log_interval\": \"daily\"";
}
const std::string kTermLogging = "    \"log_type\": \"term\",\n    \"log_level\": \"error\"";

TEST_F(Cli, TemplatePlusAddressesForEveryKind) {
    struct Case {
        std::string name;
        bool validate_option;
        std::string logging;
    } cases[] = {
        {"configure-pkcs11", false, file_logging("keyvora-pkcs11")},
        {"configure-ksp", false, file_logging("keyvora-pkcs11")},
        {"configure-cli", false, file_logging("keyvora-cli")},
        {"configure-jce", true, file_logging("keyvora-jce")},
        {"configure-openssl-provider", true, kTermLogging},
        {"configure-dyn", true, kTermLogging},
    };
    std::vector<Invocation> invocations;
    for (const auto& c : cases)
        invocations.push_back({c.name, {"-p", path(c.name + ".cfg"), "-a", "10.0.0.1", "10.0.0.2"}});
    // The second round reads the written files and must write the same bytes again.
    for (int round = 0; round < 2; ++round) {
        auto results = run_all(invocations);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            EXPECT_EQ(results[i].code, 0) << c.name << results[i].err;
            EXPECT_EQ(results[i].err, "") << c.name;
            EXPECT_EQ(slurp(path(c.name + ".cfg")),
                      expected_template_file({"10.0.0.1", "10.0.0.2"}, c.validate_option, c.logging))
                << c.name << " round " << round;
        }
    }
}

TEST_F(Cli, OptionsOnlyKeepThePlaceholderServer) {
    std::string file = path("p.cfg");
    auto r = run("configure-dyn", {"-p", file, "--log-level", "warn"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected = expected_template_file({"%%HSM_IP_ADDRESS%%"}, true,
                                                  "    \"log_type\": \"term\",\n    \"log_level\": \"warn\"");
    EXPECT_EQ(slurp(file), expected);
}

const std::string kTwoClusters = R"({"clusters":[
 {"type":"hsm1","cluster":{"hsm_ca_file":"/ca","cluster_id":"cluster-a","servers":[]}},
 {"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[{"hostname":"h","port":1,"enable":false}]}}],
 "logging":{"log_type":"term"}})";

const std::string kOneCluster = R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[]}}],
"logging":{"log_type":"file","log_file":"/log"}})";

const std::string kNoLogging =
    R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[]}}]})";

// Every failure ends with one message and leaves the file exactly as it was.
TEST_F(Cli, FailuresLeaveTheFileUntouched) {
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> args;  // "-p FILE" is added in front
        int code;
        std::string err;  // exact; "~text": contains the text; "*": something was printed
    } cases[] = {
        {"configure-pkcs11",
         kTwoClusters,
         {"--hsm-ca-cert", "/x"},
         65,
         "Cannot apply command to config at FILE. Arguments are ambiguous as there are multiple cluster "
         "blocks present.\n"},
        {"configure-pkcs11",
         kTwoClusters,
         {"-a", "10.0.0.1"},
         65,
         "Cannot apply command to config at FILE. Arguments are ambiguous as there are multiple cluster "
         "blocks present.\n"},
        {"configure-pkcs11",
         kNoLogging,
         {"--hsm-ca-cert", "/x"},
         65,
         "Configure tool requires parameters log-type to be passed in.\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--log-type", "term", "--log-file", "/x"},
         65,
         "Configure tool requires parameters log-level to be passed in.\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--log-type", "file", "--log-level", "info", "--log-file", "rel"},
         65,
         "Configure tool requires parameters log-rotation to be passed in.\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--log-type", "file", "--log-level", "info", "--log-file", "rel", "--log-rotation", "daily"},
         65,
         "Config Validation Error: The log-file parameter must be an absolute path\n"},
        {"configure-pkcs11",
         kTwoClusters,
         {"--log-rotation", "daily"},
         65,
         "Config has conflicting values log-type and log-rotation in the JSON.\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--proxy-type", "bogus", "--proxies", "hsm-hostname=a,proxy-hostname=b"},
         65,
         "Config Validation Error: Invalid proxy type provided: bogus. The valid values are loose, "
         "passthrough, strict.\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--proxy-type", "strict", "--proxies", "hsm-hostname=a,proxy-hostname=b",
          "hsm-hostname=c,proxy-hostname=bad_h:80"},
         65,
         "Config Validation Error: Invalid hostname provided: bad_h. proxy-hostname has invalid value "
         "bad_h:80\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--proxy-type", "strict", "--proxies", "hsm-hostname=a_b,proxy-hostname=p"},
         65,
         "Config Validation Error: Hostname does not conform to IETF RFC 1123. hsm-hostname has invalid "
         "value a_b\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--proxy-type", "strict", "--proxies", "hsm-hostname=a"},
         64,
         "Unable to parse command line argument. Expected value not found\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=FOO"},
         64,
         "Unable to parse command line argument. Expected padding type key or value not found in: "
         "CKM_AES_KEY_WRAP=FOO\n"},
        // Every ',' splits the key-wrap mapping: an empty item is an item without '='.
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING,"},
         64,
         "Unable to parse command line argument. Expected value not found\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", ",CKM_AES_KEY_WRAP=NO_PADDING"},
         64,
         "Unable to parse command line argument. Expected value not found\n"},
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", ","},
         64,
         "Unable to parse command line argument. Expected value not found\n"},
        // Three items, the middle one empty: more than the two values the option takes.
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING,,CKM_AES_KEY_WRAP_PAD=NO_PADDING"},
         2,
         "~--aes-key-wrap-mapping"},
        {"configure-pkcs11",
         kOneCluster,
         {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP_PAD=NO_PADDING",
          "CKM_AES_KEY_WRAP=ZERO_PADDING"},
         2,
         "~--aes-key-wrap-mapping"},
        // A switch takes no value.
        {"configure-pkcs11",
         kOneCluster,
         {"--disable-key-availability-check=true"},
         2,
         "~--disable-key-availability-check"},
        {"configure-pkcs11",
         kOneCluster,
         {"--enable-key-availability-check="},
         2,
         "~--enable-key-availability-check"},
        {"configure-pkcs11",
         kOneCluster,
         {"--enable-certificate-storage=false"},
         2,
         "~--enable-certificate-storage"},
        {"configure-openssl-provider",
         kOneCluster,
         {"--enable-standalone-mode-for-tls=true"},
         2,
         "~--enable-standalone-mode-for-tls"},
        {"configure-jce",
         kOneCluster,
         {"-a", "10.0.0.1", "--disable-clear-key-extraction-in-software=true"},
         2,
         "~--disable-clear-key-extraction-in-software"},
        {"configure-pkcs11",
         kOneCluster,
         {"--cluster-id", "cluster-abc", "--region", "xx-test-1", "--endpoint", "http://[bad"},
         64,
         "'Endpoint http://[bad is an invalid URI. Please supply a valid endpoint argument to the "
         "script.'\n"},
        {"configure-cli",
         kOneCluster,
         {"add-cluster", "--cluster-id", "cluster-abc", "--region", "xx-test-1", "--endpoint", "a b"},
         64,
         "'Endpoint a b is an invalid URI. Please supply a valid endpoint argument to the script.'\n"},
        {"configure-pkcs11",
         "\xEF\xBB\xBF" + kOneCluster,
         {"-a", "10.0.0.1"},
         66,
         "Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig data "
         "structure.\n"},
        // The model's own fields keep their rules.
        {"configure-pkcs11",
         R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca\ud800","servers":[]}}]})",
         {"-a", "10.0.0.1"},
         66,
         "Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig data "
         "structure.\n"},
        {"configure-pkcs11",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":1e999,)"
         R"("enable":true}]}}]})",
         {"-a", "10.0.0.1"},
         66,
         "Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig data "
         "structure.\n"},
        {"configure-pkcs11", R"({"zz":1e999,"clusters":[],"x":01})", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11", kOneCluster + "\n// note\n", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11", kOneCluster + " {}", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11", "", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11", " \n", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11", R"({"clusters":[],"clusters":[]})", {"-a", "10.0.0.1"}, 66, "*"},
        {"configure-pkcs11",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":null,"servers":[]}}]})",
         {"-a", "10.0.0.1"},
         66,
         "*"},
        {"configure-pkcs11",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":65536,)"
         R"("enable":true}]}}]})",
         {"-a", "10.0.0.1"},
         66,
         "*"},
        {"configure-pkcs11",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":2223.0,)"
         R"("enable":true}]}}]})",
         {"-a", "10.0.0.1"},
         66,
         "*"},
        {"configure-pkcs11",
         R"({"clusters":[],"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         {"-a", "10.0.0.1"},
         66,
         "*"},
        {"configure-pkcs11", kOneCluster, {"-a", "10.0.0.1", "-a", "10.0.0.2"}, 2, "~-a"},
        {"configure-pkcs11", kOneCluster, {"--initial-connection-max-retries", "0x10"}, 2, "*"},
        {"configure-pkcs11", kOneCluster, {"--initial-connection-max-retries", " 7"}, 2, "*"},
        {"configure-pkcs11", kOneCluster, {"--initial-connection-max-retries", "4294967296"}, 2, "*"},
        {"configure-pkcs11",
         kOneCluster,
         {"--client-execution-timeout-in-seconds", "0"},
         2,
         "~Timeout cannot be 0 seconds"},
        {"configure-pkcs11",
         kOneCluster,
         {"--disable-key-availability-check", "--enable-key-availability-check"},
         2,
         "*"},
        {"configure-pkcs11",
         kOneCluster,
         {"--enable-key-availability-check", "--enable-key-availability-check"},
         2,
         "*"},
        {"configure-pkcs11", kOneCluster, {"--proxy-type", "strict"}, 2, "~--proxy-type requires --proxies"},
        {"configure-pkcs11", kOneCluster, {"--log-level", "TRACE"}, 2, "*"},
        {"configure-pkcs11", kOneCluster, {"--region", "r"}, 2, "*"},
        {"configure-cli",
         kOneCluster,
         {"add-cluster", "--cluster-id", "cluster-1", "-a", "10.0.0.1"},
         2,
         "~--cluster-id excludes -a"},
        {"configure-pkcs11", kOneCluster, {"-a", "fe80::1", "--cluster-id", "cluster-abc"}, 2, "*"},
        {"configure-pkcs11", kOneCluster, {"-a", "[fe80::1]"}, 2, "~Should be a valid HSM address"},
        {"configure-pkcs11", kOneCluster, {"-a", "10.0.0.1", "add-cluster"}, 2, "*"},
        {"configure-pkcs11", kOneCluster, {"--cluster-id", "Cluster-1"}, 2, "~Should be a valid cluster id"},
        {"configure-pkcs11", kOneCluster, {"--log-file", "/l\xff"}, 2, "~UTF-8"},
        {"configure-pkcs11", kOneCluster, {"--enable-standalone-mode-for-tls"}, 2, "*"},
        {"configure-dyn", kOneCluster, {"--enable-certificate-storage"}, 2, "*"},
    };
    std::vector<Invocation> invocations;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        files.push_back(path("f" + std::to_string(i) + ".cfg"));
        spill(files.back(), c.content);
        invocations.push_back({c.name, with_path(c.args, files.back())});
    }
    auto results = run_all(invocations);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& r = results[i];
        std::string what = c.name;
        for (const auto& a : c.args) what += " " + a.substr(0, 80);
        EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
        if (c.err == "*") {
            EXPECT_FALSE(r.err.empty()) << what;
        } else if (c.err.front() == '~') {
            EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << what << ": " << r.err;
        } else {
            std::string expected = c.err;
            if (auto pos = expected.find("FILE"); pos != std::string::npos)
                expected.replace(pos, 4, files[i]);
            EXPECT_EQ(r.err, expected) << what;
        }
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(slurp(files[i]), c.content) << what;
    }
    // No temporary file is left behind by any failure.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{})),
              std::size(cases));
}

TEST_F(Cli, HelpAndUsageStreams) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        bool help_on_stdout;
        std::string must_contain;
    } cases[] = {
        {"configure-pkcs11", {}, 2, false, "Populates the Keyvora Client config file with HSM IP address"},
        {"configure-pkcs11", {"-h"}, 0, true, "--disable-certificate-storage"},
        {"configure-cli", {"--help"}, 0, true, "--hsm-ca-cert"},
        {"configure-pkcs11", {"add-cluster"}, 2, false, "Adds a new cluster to the configuration"},
        {"configure-cli",
         {"remove-cluster"},
         2,
         false,
         "Removes all cluster entries with the given cluster id"},
        {"configure-dyn", {"add-cluster", "-a", "10.0.0.1"}, 2, false, "add-cluster"},
        {"configure-pkcs11", {"add-cluster", "--region", "r"}, 2, false, ""},
        {"configure-pkcs11", {"add-cluster", "-a", "10.0.0.1", "--region", "r"}, 2, false, ""},
    };
    std::vector<Invocation> invocations;
    for (const auto& c : cases) invocations.push_back({c.name, c.args});
    auto results = run_all(invocations);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& r = results[i];
        std::string what = c.name + (c.args.empty() ? "" : " " + c.args[0]);
        EXPECT_EQ(r.code, c.code) << what;
        const std::string& shown = c.help_on_stdout ? r.out : r.err;
        const std::string& quiet = c.help_on_stdout ? r.err : r.out;
        EXPECT_NE(shown.find(c.must_contain), std::string::npos) << what << ": " << shown;
        EXPECT_EQ(quiet, "") << what;
    }
    // Hidden options and subcommands stay out of the top-level help.
    auto help = run("configure-pkcs11", {"-h"}).out;
    EXPECT_EQ(help.find("add-cluster"), std::string::npos);
    EXPECT_EQ(help.find("--proxies"), std::string::npos);
    EXPECT_EQ(help.find("--initial-connection-max-retries"), std::string::npos);
}

TEST_F(Cli, EditsWriteTheExpectedBytes) {
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"configure-pkcs11",
         kOneCluster,
         {"--enable-key-availability-check", "--disable-basic-constraints-validation", "--default-retry-mode",
          "off", "--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP_PAD=ZERO_PADDING,CKM_AES_KEY_WRAP=NO_PADDING",
          "--initial-connection-max-retries", "+4294967295", "--client-execution-timeout-in-seconds", "030",
          "--enable-validate-cluster-connection-at-init"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "servers": [],
        "options": {
          "disable_key_availability_check": false,
          "client_execution_timeout_in_seconds": 30,
          "disable_basic_constraints_validation": true,
          "pkcs_aes_key_wrap_mapping": {
            "CKM_AES_KEY_WRAP": "NO_PADDING",
            "CKM_AES_KEY_WRAP_PAD": "ZERO_PADDING"
          },
          "initial_connection_max_retries": 4294967295
        },
        "retries": {
          "default": {
            "mode": "off"
          }
        }
      }
    }
  ],
  "options": {
    "validate_cluster_connection_at_init": true
  },
  "logging": {
    "log_type": "file",
    "log_file": "/log",
    "log_level": "info",
    "log_interval": "daily"
  }
})"},
        {"configure-cli",
         kTwoClusters,
         {"remove-cluster", "--cluster-id", "cluster-a"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "servers": [
          {
            "hostname": "h",
            "port": 1,
            "enable": false
          }
        ]
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "error"
  }
})"},
        {"configure-cli",
         kTwoClusters,
         {"remove-cluster"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "cluster_id": "cluster-a",
        "servers": []
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "error"
  }
})"},
        {"configure-cli",
         kNoLogging,
         {"add-cluster", "-a", "10.0.0.9", "10.0.0.9"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "servers": []
      }
    },
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "10.0.0.9",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "10.0.0.9",
            "port": 2223,
            "enable": true
          }
        ]
      }
    }
  ]
})"},
        // Unknown members are skipped whatever their well-formed value: numbers beyond any
        // floating-point range and unpaired surrogate escapes, at any depth, in servers too.
        {"configure-pkcs11",
         R"({"zz":1e999,"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","x":{"y":[-1E400,"\udc00"]},
          "servers":[{"hostname":"h","port":1,"enable":true,"big":1e999,"s":"\ud800","\ud83d":0}]}}],
          "s":"a\ud800b","logging":{"log_type":"term","log_level":"warn","zz":"\ud800"}})",
         {"-a", "10.0.0.7"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "servers": [
          {
            "hostname": "10.0.0.7",
            "port": 2223,
            "enable": true
          }
        ]
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "warn"
  }
})"},
        // Unknown members vanish, a repeated text-map key keeps the later value, map keys come out
        // sorted, and strings keep their escapes.
        {"configure-pkcs11",
         R"({"zz":{"deep":[1,2,{"a":null}]},"clusters":[{"type":"t\"\\\t\n\u0001/é",)"
         R"("cluster":{"hsm_ca_file":"c","servers":[],)"
         "\n"
         R"(          "network_data":{"translation_type":"x",)"
         R"("address_map":{"b":"1","a":"2","b":"3"}},"unknown":1,"unknown":2,)"
         "\n"
         R"(          "retries":{},"options":null}}],"logging":null})",
         {"--log-type", "term", "--log-level", "debug"},
         R"({
  "clusters": [
    {
      "type": "t\"\\\t\n\u0001/é",
      "cluster": {
        "hsm_ca_file": "c",
        "servers": [],
        "retries": {
          "default": null
        },
        "network_data": {
          "translation_type": "x",
          "address_map": {
            "a": "2",
            "b": "3"
          }
        }
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "debug"
  }
})"},
        {"configure-pkcs11",
         kOneCluster,
         {"--proxy-type", "loose", "--proxies", "proxy-hostname=:8080,hsm-hostname=fe80::1",
          "hsm-hostname=h,proxy-hostname=p"},
         R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "/ca",
        "servers": [],
        "proxy_hostnames": {
          "proxy_type": "loose",
          "proxy_map": [
            {
              "hsm_hostname": "fe80::1",
              "proxy_hostname": ":8080"
            },
            {
              "hsm_hostname": "h",
              "proxy_hostname": "p"
            }
          ]
        }
      }
    }
  ],
  "logging": {
    "log_type": "file",
    "log_file": "/log",
    "log_level": "info",
    "log_interval": "daily"
  }
})"},
    };
    std::vector<Invocation> invocations;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        files.push_back(path("e" + std::to_string(i) + ".cfg"));
        spill(files.back(), c.content);
        invocations.push_back({c.name, with_path(c.args, files.back())});
    }
    auto results = run_all(invocations);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string what = cases[i].name + " " + cases[i].args[0];
        EXPECT_EQ(results[i].code, 0) << what << ": " << results[i].err;
        EXPECT_EQ(results[i].err, "") << what;
        EXPECT_EQ(slurp(files[i]), cases[i].expected) << what;
    }
}

TEST_F(Cli, AddClusterFillsAnUntouchedTemplate) {
    std::string file = path("t.cfg");
    ASSERT_EQ(run("configure-pkcs11", {"-p", file, "--log-level", "info"}).code, 0);  // the template, written
    auto r = run("configure-pkcs11", {"add-cluster", "-p", file, "-a", "10.1.1.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(file), expected_template_file({"10.1.1.1"}, false, file_logging("keyvora-pkcs11")));
    // Now it differs from the template: the next add-cluster appends a copy of the template block.
    ASSERT_EQ(run("configure-pkcs11", {"add-cluster", "-p", file, "-a", "10.2.2.2"}).code, 0);
    EXPECT_NE(slurp(file).find("\"hostname\": \"10.2.2.2\""), std::string::npos);
    EXPECT_NE(slurp(file).find("\"hostname\": \"10.1.1.1\""), std::string::npos);
}

TEST_F(Cli, FileSystemCases) {
    // A missing directory: the template is read, the write fails and names the path.
    std::string missing = path("no/such/dir.cfg");
    auto r = run("configure-pkcs11", {"-p", missing, "-a", "10.0.0.1"});
    EXPECT_EQ(r.code, 65);
    EXPECT_EQ(r.err, "Unable to find config file " + missing + "\n");

    // A directory as the path is read and fails as content.
    r = run("configure-pkcs11", {"-p", dir_.string(), "-a", "10.0.0.1"});
    EXPECT_EQ(r.code, 66);
    EXPECT_EQ(r.err,
              "Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig "
              "data structure.\n");

    // A plain file as a directory on the path.
    spill(path("plain"), "x");
    r = run("configure-pkcs11", {"-p", path("plain/x.cfg"), "-a", "10.0.0.1"});
    EXPECT_EQ(r.code, 66);
    EXPECT_EQ(r.err, "Unable to parse JSON in the config file.\n");

    // Mode bits survive the replacement.
    std::string file = path("mode.cfg");
    spill(file, kOneCluster);
    ::chmod(file.c_str(), 0640);
    ASSERT_EQ(run("configure-pkcs11", {"-p", file, "-a", "10.0.0.1"}).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link to an existing file: the file is replaced and the link stays a link.
    std::string target = path("real.cfg");
    spill(target, kOneCluster);
    std::string link = path("link.cfg");
    fs::create_symlink(target, link);
    ASSERT_EQ(run("configure-pkcs11", {"-p", link, "-a", "10.0.0.3"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(slurp(target).find("10.0.0.3"), std::string::npos);

    // A dangling link is followed: the file it names is created and the link stays a link.
    std::string dangling = path("dangling.cfg");
    std::string nowhere = path("nowhere.cfg");
    fs::create_symlink(nowhere, dangling);
    ASSERT_EQ(run("configure-pkcs11", {"-p", dangling, "-a", "10.0.0.4"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_NE(slurp(nowhere).find("10.0.0.4"), std::string::npos);
}

// The file is read through a buffer of 8192 bytes and never held whole: a run on a large file of
// zeros fails at its first byte, and one on a config followed by many megabytes of blanks, or whose
// unknown member holds a long string, number or run of escapes (checked as they go by, never
// stored), or whose logging section holds a level after many megabytes of zeros, a terminal
// section's path or a relative one (held as far as a level goes, and not at all), or a level given
// again and again (held once), ends as the run on the small file of the same meaning does, each in
// about the memory of a run on a small file. A pipe (named as the run sees it) shows how much of a
// file of zeros is read. A file held for an in-place write is read through the same buffer from the
// descriptor that the write then uses.
TEST_F(Cli, LargeFilesAreReadThroughABuffer) {
    constexpr std::uintmax_t kLarge = std::uintmax_t{64} << 20;
    constexpr long kSlackKib = kLarge / 1024 / 4;
    const std::string small = path("small.cfg");
    spill(small, kOneCluster);
    const std::string term = R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[]}}],)"
                             R"("logging":{"log_type":"term")";
    const std::string small_term = path("small-term.cfg");
    spill(small_term, term + "}}");
    const std::string no_logging = path("no-logging.cfg");  // an edit without a section fails
    spill(no_logging, kNoLogging);
    const std::string logging =
        R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[]}}],)"
        R"("logging":{)";
    // `head`, then `piece` repeated to at least kLarge bytes, then `tail`.
    const auto large = [&](const std::string& name, const std::string& head, const std::string& piece,
                           const std::string& tail) {
        std::ofstream out(path(name), std::ios::binary);
        out << head;
        std::string block;
        while (block.size() < (1 << 20)) block += piece;
        for (std::uintmax_t n = 0; n < kLarge; n += block.size()) out << block;
        out << tail;
        return path(name);
    };
    // kOneCluster with an unknown member first.
    const std::string rest = "," + kOneCluster.substr(1);
    // kOneCluster's logging section with a level (its default, info) after the zeros.
    const std::string level = kOneCluster.substr(0, kOneCluster.size() - 2) + R"(,"log_level":")";
    struct Case {
        const char* name;
        std::string file;
        bool edits;                         // else fails as a read, or as the run on `like` does
        const std::string* like = nullptr;  // the small file whose run it matches (else `small`)
    } cases[] = {
        {"zeros", path("zeros.cfg"), false},
        {"blanks", large("blanks.cfg", kOneCluster, std::string(63, ' ') + "\n", ""), true},
        {"unknown string", large("string.cfg", R"({"x":")", "abcdefg\xc3\xa9", "\"" + rest), true},
        {"unknown number", large("number.cfg", R"({"x":-1)", "1234567890", ".5e-7" + rest), true},
        {"unknown escapes", large("escapes.cfg", R"({"x":")", "\\u00e9", "\"" + rest), true},
        {"log_level", large("level.cfg", level, "0", "3\"}}"), true},
        {"log_file of a terminal section", large("term.cfg", term + R"(,"log_file":"/)", "log", "\"}}"), true,
         &small_term},
        {"a relative log_file before a terminal kind",
         large("relative-term.cfg", logging + R"("log_file":")", "log/", R"(","log_type":"term"}})"), true,
         &small_term},
        {"a relative log_file",
         large("relative.cfg", logging + R"("log_type":"file","log_file":")", "log/", "\"}}"), false,
         &no_logging},
        {"log_level again and again", large("levels.cfg", term, R"(,"log_level":"3")", "}}"), false,
         &no_logging},
    };
    spill(cases[0].file, "");
    fs::resize_file(cases[0].file, kLarge);  // sparse
    std::vector<std::uintmax_t> sizes;
    for (const auto& c : cases) sizes.push_back(fs::file_size(c.file));

    const std::size_t piped_size = 65536;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // the runs inherit its reading end
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(piped_size));
    const ssize_t written = ::write(fds[1], std::string(piped_size, '\0').data(), piped_size);
    ::close(fds[1]);
    ASSERT_EQ(written, static_cast<ssize_t>(piped_size));
    const std::string piped = "/proc/self/fd/" + std::to_string(fds[0]);
    const std::string held = in_place_file(0, kOneCluster + std::string(3 * 8192 + 100, '\n'), true, false);

    std::vector<Invocation> runs{{"configure-pkcs11", {"-p", small, "-a", "10.0.0.1"}},
                                 {"configure-pkcs11", {"-p", piped, "-a", "10.0.0.1"}},
                                 {"configure-pkcs11", {"-p", held, "-a", "10.0.0.1"}},
                                 {"configure-pkcs11", {"-p", small_term, "-a", "10.0.0.1"}},
                                 {"configure-pkcs11", {"-p", no_logging, "-a", "10.0.0.1"}}};
    constexpr std::size_t kFirstCase = 5;
    for (const auto& c : cases) runs.push_back({"configure-pkcs11", {"-p", c.file, "-a", "10.0.0.1"}});
    const auto results = run_all(runs);
    int left = -1;
    EXPECT_EQ(::ioctl(fds[0], FIONREAD, &left), 0);
    ::close(fds[0]);
    const std::string read_shape =
        "Unable to read config JSON. Caused by: Config does not satisfy the required KeyvoraConfig data "
        "structure.\n";
    const Result& baseline = results[0];
    ASSERT_EQ(baseline.code, 0) << baseline.err;
    ASSERT_EQ(results[3].code, 0) << results[3].err;
    ASSERT_EQ(results[4].code, 65) << results[4].err;

    EXPECT_EQ(results[1].code, 66);
    EXPECT_EQ(results[1].err, read_shape);
    EXPECT_LE(piped_size - static_cast<std::size_t>(left), 8192u);

    EXPECT_EQ(results[2].code, 0) << results[2].err;
    EXPECT_EQ(slurp(held), slurp(small));
    EXPECT_EQ(slurp(fs::path(held).parent_path() / "other.cfg"), slurp(small));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Result& r = results[kFirstCase + i];
        if (c.edits) {
            EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
            EXPECT_EQ(slurp(c.file), slurp(c.like ? *c.like : small)) << c.name;
        } else {
            const Result* like = c.like == &no_logging ? &results[4] : nullptr;
            EXPECT_EQ(r.code, like ? like->code : 66) << c.name;
            EXPECT_EQ(r.err, like ? like->err : read_shape) << c.name;
            EXPECT_EQ(fs::file_size(c.file), sizes[i]) << c.name;
        }
        EXPECT_LT(r.max_rss_kib, baseline.max_rss_kib + kSlackKib) << c.name;
    }
}

// Makes the test directory reachable for the unprivileged user and returns a copy of the executable
// inside it (the build tree may lie where that user cannot go).
std::string share_with_unprivileged(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::path exe = dir / "configure-pkcs11";
    if (!fs::exists(exe)) fs::copy_file(std::string(CONFIGURE_BIN_DIR) + "/configure", exe);
    return exe.string();
}

TEST_F(Cli, PermissionDenied) {
    // Run as a user without privileges: root is never denied access.
    const std::string exe = share_with_unprivileged(dir_);
    std::string file = path("locked.cfg");
    spill(file, kOneCluster);
    ::chmod(file.c_str(), 0444);
    auto r = run_all({{exe, {"-p", file, "-a", "10.0.0.1"}, true}}).front();
    EXPECT_EQ(r.code, 65);
    EXPECT_EQ(r.err, "Unable to access config file " + file + ".\n");
    EXPECT_EQ(slurp(file), kOneCluster);
    ::chmod(file.c_str(), 0);
    r = run_all({{exe, {"-p", file, "-a", "10.0.0.1"}, true}}).front();
    EXPECT_EQ(r.code, 66);
    EXPECT_EQ(r.err, "Unable to access config file " + file + ".\n");
}

// A file that may be written but not replaced is rewritten in place, so no edit that a plain
// rewrite of the file allows is refused; where the directory allows it the file is still replaced
// (a new inode). Runs as a user without privileges.
TEST_F(Cli, WritableFileThatCannotBeReplaced) {
    const bool root = ::geteuid() == 0;
    const auto [user, group] = orv_kestro_test_util::other_user();
    const std::string exe = share_with_unprivileged(dir_);

    // The bytes the edit must produce, made by an ordinary run.
    std::string reference = path("reference.cfg");
    spill(reference, kOneCluster);
    ASSERT_EQ(run("configure-pkcs11", {"-p", reference, "-a", "10.0.0.5"}).code, 0);
    const std::string edited = slurp(reference);

    struct Case {
        std::string name;
        mode_t dir_mode;
        bool dir_of_user;   // else root's (the tests' own user when not run as root)
        bool file_of_user;  // else root's
        mode_t file_mode;
        int code;
        bool replaced;  // a new file took the old one's place
    } cases[] = {
        {"directory not writable", 0555, false, true, 0640, 0, false},
        {"root's directory not writable for others", 0755, false, true, 0600, 0, false},
        {"sticky directory, another user's file", 01777, false, false, 0666, 0, false},
        {"other user's file in a writable directory", 0755, true, false, 0646, 0, false},
        {"writable directory", 0755, true, true, 0640, 0, true},
        {"file not writable", 0555, false, true, 0440, 65, false},
    };
    std::vector<Invocation> invocations;
    std::vector<std::string> files;
    std::vector<std::size_t> ran;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (!root && (!c.file_of_user || (c.dir_mode == 0755 && !c.dir_of_user))) continue;  // needs root
        fs::path sub = dir_ / ("d" + std::to_string(i));
        fs::create_directory(sub);
        std::string file = (sub / "keyvora.cfg").string();
        spill(file, kOneCluster);
        ::chmod(file.c_str(), c.file_mode);
        if (root && c.file_of_user) {
            ASSERT_EQ(::chown(file.c_str(), user, group), 0);
        }
        if (root && c.dir_of_user) {
            ASSERT_EQ(::chown(sub.c_str(), user, group), 0);
        }
        ::chmod(sub.c_str(), c.dir_mode);
        files.push_back(file);
        ran.push_back(i);
        invocations.push_back({exe, {"-p", file, "-a", "10.0.0.5"}, true});
    }
    std::vector<struct stat> before(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) ASSERT_EQ(::stat(files[k].c_str(), &before[k]), 0);
    auto results = run_all(invocations);
    for (std::size_t k = 0; k < files.size(); ++k) {
        const auto& c = cases[ran[k]];
        const auto& r = results[k];
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        struct stat after {};
        ASSERT_EQ(::stat(files[k].c_str(), &after), 0);
        if (c.code == 0) {
            EXPECT_EQ(r.err, "") << c.name;
            EXPECT_EQ(slurp(files[k]), edited) << c.name;
        } else {
            EXPECT_EQ(r.err, "Unable to access config file " + files[k] + ".\n") << c.name;
            EXPECT_EQ(slurp(files[k]), kOneCluster) << c.name;
        }
        EXPECT_EQ(after.st_ino != before[k].st_ino, c.replaced) << c.name;
        EXPECT_EQ(after.st_uid, before[k].st_uid) << c.name;
        EXPECT_EQ(after.st_gid, before[k].st_gid) << c.name;
        EXPECT_EQ(after.st_mode & 07777, c.file_mode) << c.name;
        // Nothing is left behind beside the file.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(fs::path(files[k]).parent_path()), fs::directory_iterator{}),
            1)
            << c.name;
    }
    for (std::size_t k = 0; k < files.size(); ++k) ::chmod(fs::path(files[k]).parent_path().c_str(), 0755);
}

// A write cut short by a file size limit fails with the write error and leaves the file as it was,
// whether it was being replaced or rewritten in place (two hard links, or a directory the user may
// not write), with nothing left beside it; also when the old text is longer than the limit, so that
// writing all of it back would be cut short too.
TEST_F(Cli, WriteCutShortLeavesTheFileAsItWas) {
    const std::string exe = share_with_unprivileged(dir_);
    std::vector<std::string> args = {"-a"};
    for (int i = 1; i <= 30; ++i) args.push_back("10.0.0." + std::to_string(i));  // > 2 KiB written
    // About 7 KiB: a member the reader skips (and the writer leaves out) in front of the cluster.
    const std::string long_old = R"({"notes":")" + std::string(7000, 'x') + "\"," + kOneCluster.substr(1);
    struct Case {
        std::string name;
        bool hard_link;
        bool locked_directory;  // not writable by the user who runs the tool
        std::string old;
    } cases[] = {
        {"one name: replaced", false, false, kOneCluster},
        {"two hard links: in place", true, false, kOneCluster},
        {"directory not writable: in place", false, true, kOneCluster},
        {"two hard links, old text past the limit: in place", true, false, long_old},
        {"directory not writable, old text past the limit: in place", false, true, long_old},
    };
    std::vector<Invocation> invocations;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string file = in_place_file(i, c.old, c.hard_link, c.locked_directory);
        files.push_back(file);
        auto with_file = args;
        with_file.insert(with_file.begin(), {"-p", file});
        invocations.push_back({exe, with_file, c.locked_directory, 1024});
    }
    const auto results = run_all(invocations);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_unwritten(results[i], files[i], cases[i].old, cases[i].hard_link);
    }
}

// A file's lock that another process keeps (through a read-only descriptor, as any user who may
// read the file can) is not waited for without end. A run takes the exclusive lock of a file it
// rewrites in place before it reads it, so any lock stops it (here a shared one): after a few
// seconds it fails with the write error and leaves the file as it was. A run that replaces the file
// waits as long for its shared lock, which an exclusive lock stops, then reads the file without it
// and lands its edit.
TEST_F(Cli, InPlaceWriteGivesUpOnALockHeldElsewhere) {
    const std::string exe = share_with_unprivileged(dir_);
    const std::string reference = path("reference.cfg");
    spill(reference, kOneCluster);
    ASSERT_EQ(run("configure-pkcs11", {"-p", reference, "-a", "10.0.0.5"}).code, 0);
    const std::string edited = slurp(reference);
    struct Case {
        std::string name;
        bool hard_link;
        bool locked_directory;  // not writable by the user who runs the tool
        int lock;               // the lock held elsewhere
        bool lands;             // the run writes its edit in spite of the lock
    } cases[] = {
        {"two hard links", true, false, LOCK_SH, false},
        {"directory not writable", false, true, LOCK_SH, false},
        {"one name, replaced: an exclusive lock", false, false, LOCK_EX, true},
    };
    std::vector<Invocation> invocations;
    std::vector<std::string> files;
    std::vector<std::unique_ptr<orv_kestro_test_util::FileLockHolder>> locks;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string file = in_place_file(i, kOneCluster, c.hard_link, c.locked_directory);
        locks.push_back(std::make_unique<orv_kestro_test_util::FileLockHolder>(file, c.lock));
        ASSERT_TRUE(locks.back()->held()) << c.name;
        files.push_back(file);
        invocations.push_back({exe, {"-p", file, "-a", "10.0.0.5"}, c.locked_directory});
    }
    const auto results = run_all(invocations);
    for (auto& lock : locks) lock->release();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].lands) {
            expect_unwritten(results[i], files[i], kOneCluster, cases[i].hard_link);
            continue;
        }
        EXPECT_EQ(results[i].code, 0) << results[i].err;
        EXPECT_EQ(results[i].err, "");
        EXPECT_EQ(slurp(files[i]), edited);
        struct stat st {};
        ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0646u);
    }
}

// Whether process `pid` has the file `file` open for reading and writing.
bool has_open_for_writing(pid_t pid, const fs::path& file) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return false;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_dev != target.st_dev ||
            st.st_ino != target.st_ino)
            continue;
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:") && (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) == O_RDWR)
                return true;
    }
    return false;
}

// Two runs that edit one hard-linked file at once take turns: each reads the file only once it
// holds the lock, so the second reads the first one's text and both edits land. The file's lock is
// held elsewhere until both runs wait for it (they have the file open for their in-place write).
TEST_F(Cli, TwoRunsOnAHardLinkedFileBothLandTheirEdits) {
    const std::string reference = path("reference.cfg");
    spill(reference, kOneCluster);
    ASSERT_EQ(run("configure-pkcs11", {"-p", reference, "--enable-certificate-storage"}).code, 0);
    ASSERT_EQ(run("configure-pkcs11", {"-p", reference, "--disable-key-availability-check"}).code, 0);
    const std::string both = slurp(reference);

    const std::string file = in_place_file(0, kOneCluster, true, false);
    orv_kestro_test_util::FileLockHolder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.held());
    bool waited = false;
    const auto results =
        run_all({{"configure-pkcs11", {"-p", file, "--enable-certificate-storage"}},
                 {"configure-pkcs11", {"-p", file, "--disable-key-availability-check"}}},
                [&](const std::vector<pid_t>& pids) {
                    // A generous bound; each run waits up to 3 s once it is there.
                    for (int i = 0; i < 60'000 && !waited; ++i) {
                        waited = has_open_for_writing(pids[0], file) && has_open_for_writing(pids[1], file);
                        if (!waited) ::usleep(500);
                    }
                    holder.release();
                });
    EXPECT_TRUE(waited);
    for (const auto& r : results) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(slurp(file), both);
    EXPECT_EQ(slurp(fs::path(file).parent_path() / "other.cfg"), both);
}

TEST_F(Cli, OtherNamesClassifyByTheirOwnRules) {
    // Copies under other names: the name, not the file, selects the kind.
    std::string jce = path("my-configure-jce");
    fs::copy_file(std::string(CONFIGURE_BIN_DIR) + "/configure", jce);
    std::string file = path("j.cfg");
    auto r = run(jce, {"-p", file, "--enable-clear-key-extraction-in-software"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "WARNING: You have configured a JCE option on an SDK that does not appear to be JCE. This "
        "configuration "
        "option will only affect the JCE SDK. This flag may be removed in subsequent releases of non-JCE "
        "configurators.\n");
    EXPECT_NE(slurp(file).find("\"clear_key_extraction\": true"), std::string::npos);
    EXPECT_NE(slurp(file).find("keyvora-jce.log"), std::string::npos);  // the JCE template

    fs::remove(file);
    r = run("configure-jce", {"-p", file, "--enable-clear-key-extraction-in-software"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");

    std::string plain = path("configure");
    fs::copy_file(std::string(CONFIGURE_BIN_DIR) + "/configure", plain);
    r = run(plain, {"-p", path("n.cfg"), "--enable-certificate-storage"});
    EXPECT_EQ(r.code, 2);  // no kind-specific options
}

}  // namespace
