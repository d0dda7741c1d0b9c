/*
 * Tests how parsed arguments change a configuration held in memory, without running the
 * executables. A configuration comes from JSON text, the built-in template or direct construction,
 * is changed in place by the apply functions, and is then compared by value or by the exact error
 * message. Some tests go on using one configuration, so their later steps depend on the earlier
 * ones.
 */
#include "configure/apply.hpp"

#include <gtest/gtest.h>

#include "configure/config_io.hpp"

namespace configure {
namespace {

using namespace provider_config;

// A parse failure is recorded but cannot end the calling test, since ASSERT macros need a void
// function; the test goes on with an empty configuration.
KeyvoraConfig read(const std::string& text) {
    auto config = read_config_text(text);
    EXPECT_TRUE(config) << text;
    return config ? *config : KeyvoraConfig{};
}

// The name matches the template that the add-cluster test reads, and the path is the one quoted in
// the ambiguity message.
const ApplyContext kContext{"configure-pkcs11", "/cfg"};

// Rows that break two rules fix the order of the checks. For a terminal, a missing level is
// reported before the forbidden file, and the file before the rotation; for a file, a missing
// rotation is reported before the relative path.
TEST(BuildLogDetails, ChecksInOrder) {
    // {} leaves an argument absent, while "" is a file that was given but is empty, so it reaches
    // the path check and fails as not absolute.
    auto args = [](std::optional<LogType> type, std::optional<std::string> file,
                   std::optional<LogLevel> level, std::optional<LogInterval> rotation) {
        ApplyArgs a;
        a.log_type = type;
        a.log_file = std::move(file);
        a.log_level = level;
        a.log_rotation = rotation;
        return a;
    };
    const auto T = LogType::Term;
    const auto F = LogType::File;
    struct Case {
        ApplyArgs args;
        std::string error;  // empty: success
    } cases[] = {
        {args({}, {}, LogLevel::Info, {}), "Configure tool requires parameters log-type to be passed in."},
        {args(T, "/x", {}, {}), "Configure tool requires parameters log-level to be passed in."},
        {args(T, "/x", LogLevel::Info, LogInterval::Daily),
         "Config has conflicting values log-type and log-file in the JSON."},
        {args(T, {}, LogLevel::Info, LogInterval::Daily),
         "Config has conflicting values log-type and log-rotation in the JSON."},
        {args(F, {}, LogLevel::Info, LogInterval::Daily),
         "Configure tool requires parameters log-file to be passed in."},
        {args(F, "rel", LogLevel::Info, {}),
         "Configure tool requires parameters log-rotation to be passed in."},
        {args(F, "rel", LogLevel::Info, LogInterval::Daily),
         "Config Validation Error: The log-file parameter must be an absolute path"},
        {args(F, "", LogLevel::Info, LogInterval::Daily),
         "Config Validation Error: The log-file parameter must be an absolute path"},
        {args(F, "/l", LogLevel::Info, LogInterval::Never), ""},
        {args(T, {}, LogLevel::Warn, {}), ""},
    };
    for (const auto& c : cases) {
        auto got = build_log_details(c.args);
        EXPECT_EQ(got ? std::string() : got.error().display(), c.error);
    }
}

// Each edit starts from the result of the one before: a lone level or rotation keeps the other
// fields of a file section, while switching to a terminal drops the path and interval.
TEST(ApplyLoggingArgs, UpdatesTheSectionItHas) {
    KeyvoraConfig config;
    config.logging = FileLogDetails{"/a", LogLevel::Info, LogInterval::Daily};
    ApplyArgs level;
    level.log_level = LogLevel::Debug;
    ASSERT_TRUE(apply_logging_args(config, level));
    EXPECT_EQ(config.logging, LogDetails(FileLogDetails{"/a", LogLevel::Debug, LogInterval::Daily}));

    ApplyArgs rotation;
    rotation.log_rotation = LogInterval::Hourly;
    ASSERT_TRUE(apply_logging_args(config, rotation));
    EXPECT_EQ(config.logging, LogDetails(FileLogDetails{"/a", LogLevel::Debug, LogInterval::Hourly}));

    ApplyArgs to_term;
    to_term.log_type = LogType::Term;
    to_term.log_level = LogLevel::Warn;
    ASSERT_TRUE(apply_logging_args(config, to_term));
    EXPECT_EQ(config.logging, LogDetails(TermLogDetails{LogLevel::Warn}));

    EXPECT_EQ(apply_logging_args(config, rotation).error().display(),
              "Config has conflicting values log-type and log-rotation in the JSON.");
    config.logging.reset();
    // Without a section even empty arguments fail, as there is no log type to start from.
    EXPECT_EQ(apply_logging_args(config, ApplyArgs{}).error().display(),
              "Configure tool requires parameters log-type to be passed in.");
}

TEST(ApplyCommand, EditWithSeveralBlocks) {
    auto config = read(R"({"clusters":[
        {"type":"a","cluster":{"hsm_ca_file":"c","servers":[]}},
        {"type":"b","cluster":{"hsm_ca_file":"c","servers":[],"options":{"cluster_info_file":"i"}}}],
        "logging":{"log_type":"term"}})");
    ApplyArgs args;
    args.disable_3des_key_reuse = true;
    args.default_retry_mode = ClusterRetryMode::Standard;
    ASSERT_TRUE(apply_command(config, CommandKind::Edit, args, kContext));
    // Both blocks get the option and the retry mode, and missing options and retries objects are
    // created. The disabling flag is stored inverted, as reuse false.
    for (const auto& block : config.clusters) {
        EXPECT_EQ(block.cluster.options->triple_des_key_reuse, false);
        EXPECT_EQ(block.cluster.retries->default_retry->mode, ClusterRetryMode::Standard);
    }
    // The edit merges into existing options instead of replacing them.
    EXPECT_EQ(config.clusters[1].cluster.options->cluster_info_file, "i");

    // A CA file is set for a single block, so with two present the edit is refused.
    ApplyArgs ca;
    ca.hsm_ca_cert = "/new";
    auto failed = apply_command(config, CommandKind::Edit, ca, kContext);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<ConfigError>(failed.error()).display(),
              "Cannot apply command to config at /cfg. Arguments are ambiguous as there are multiple cluster "
              "blocks present.");
}

TEST(ApplyCommand, EditWithoutBlocksStillSetsGlobalsAndLogging) {
    auto config = read(R"({"clusters":[],"logging":{"log_type":"term"}})");
    ApplyArgs args;
    args.enable_validate_cluster_connection_at_init = false;
    // A per-block option with no block to hold it is neither an error nor a reason to create one.
    args.disable_key_availability_check = true;
    ASSERT_TRUE(apply_command(config, CommandKind::Edit, args, kContext));
    EXPECT_EQ(config.options, GlobalOptions{false});
    EXPECT_TRUE(config.clusters.empty());
}

TEST(ApplyCommand, ProxyTypeWithoutEntriesIsAGuardExit) {
    auto config = read(R"({"clusters":[{"type":"a","cluster":{"hsm_ca_file":"c","servers":[]}}],)"
                       R"("logging":{"log_type":"term"}})");
    ApplyArgs args;
    args.proxy_type = "strict";
    auto result = apply_command(config, CommandKind::Edit, args, kContext);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<MissingProxyEntries>(result.error()));
}

TEST(ApplyCommand, AddClusterRecognisesTheTemplate) {
    // The template read back, with an equivalent log path spelling: still the untouched template.
    auto config = read(default_config_template("configure-pkcs11"));
    // A doubled slash, an inner "." and a trailing slash do not make the template count as edited.
    // If they did, the first add-cluster would append a second block instead of filling this one.
    std::get<FileLogDetails>(*config.logging).log_file = "/opt//keyvora/./run/keyvora-pkcs11.log/";
    ApplyArgs args;
    args.cluster_id = "cluster-x";
    args.hsm_addresses = std::vector<std::string>{"10.0.0.1"};
    ASSERT_TRUE(apply_command(config, CommandKind::AddCluster, args, kContext));
    ASSERT_EQ(config.clusters.size(), 1u);
    EXPECT_EQ(config.clusters[0].cluster.cluster_id, "cluster-x");
    EXPECT_EQ(config.clusters[0].cluster.servers, (std::vector<HsmDetails>{{"10.0.0.1", 2223, true}}));

    // Now it differs: the same id is appended again as a copy of the template's block.
    ASSERT_TRUE(apply_command(config, CommandKind::AddCluster, args, kContext));
    // An id already in the list is not refused, so two blocks may share one.
    ASSERT_EQ(config.clusters.size(), 2u);
    EXPECT_EQ(config.clusters[1].cluster.cluster_id, "cluster-x");
    EXPECT_EQ(config.clusters[1].cluster.hsm_ca_file, "/opt/keyvora/etc/customerCA.crt");
}

// Paths compare by component and ".." is not resolved, since "/a/../b" can differ from "/b" when
// "/a" is a symbolic link. A leading "." counts as a component, an inner one does not.
TEST(PathsEqual, ComponentRule) {
    EXPECT_TRUE(paths_equal("/a/b", "/a//b/"));
    EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
    EXPECT_TRUE(paths_equal("./a", "./a/"));
    EXPECT_FALSE(paths_equal("./a", "a"));
    EXPECT_FALSE(paths_equal("/a", "a"));
    EXPECT_FALSE(paths_equal("/a/../b", "/b"));
}

TEST(RemoveClustersById, AbsentIdMatchesAbsentId) {
    auto config = read(R"({"clusters":[
        {"type":"a","cluster":{"hsm_ca_file":"c","servers":[],"cluster_id":"cluster-1"}},
        {"type":"b","cluster":{"hsm_ca_file":"c","servers":[]}},
        {"type":"c","cluster":{"hsm_ca_file":"c","servers":[],"cluster_id":"cluster-1"}}]})");
    // Removal edits the list in place, so each case starts from a fresh copy.
    auto copy = config.clusters;
    remove_clusters_by_id(copy, std::string("cluster-1"));
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].type, "b");
    copy = config.clusters;
    // An absent id is matched like a value of its own: only the block without cluster_id goes,
    // leaving two.
    remove_clusters_by_id(copy, std::nullopt);
    EXPECT_EQ(copy.size(), 2u);
    copy = config.clusters;
    remove_clusters_by_id(copy, std::string("cluster-9"));
    EXPECT_EQ(copy, config.clusters);
}

}  // namespace
}  // namespace configure
