/*
 * Checks how a ProviderConfig loads its profile files, when the parsed result is shared, and what
 * reaches the client configuration. The tests build configurations over a map file system and rely
 * on its read counter: a shared or stored result adds no read, a fresh load adds one. The first
 * profile() or try_profile() call fills a cell that clones share, with a success or a failure, and
 * modifiers that could change the parsed result swap in an empty cell. Single calls are driven by
 * block_on; where callers must overlap, they are all spawned on one io_context before it runs.
 */
#include "orv_config/provider_config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config.hpp"

namespace orv_config::provider_config {
namespace {

namespace asio = boost::asio;
using orv_kestro_test_util::block_on;
using orv_kestro_test_util::Spawned;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;

// Stands in where a configuration needs some HTTP client set but must not use it. Asking it for a
// connector is fatal, so a profile load that touched the client would stop the test.
struct NullHttpClient final : orv_kestro_runtime_api::client::http_client::HttpClient {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NullHttpClient"); }
    orv_kestro_runtime_api::client::http_client::SharedHttpConnector http_connector(
        const orv_kestro_runtime_api::client::http_client::HttpConnectorSettings&,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&) const override {
        orv_kestro_types::fatal("not used");
    }
};

constexpr const char* kConfigPath = "/h/.orv/config";

/// A configuration over a map file system with HOME=/h; `config` is the configuration file.
ProviderConfig config_with(const Fs& fs, Env::Map env = {{"HOME", "/h"}}) {
    return ProviderConfig().with_fs(fs).with_env(Env::from_map(std::move(env)));
}

// Drives the load to its end and returns the selected profile name. The "<failed>" marker keeps a
// failed load, which yields null sections, apart from a profile whose selected name really is the
// empty string.
std::string selected(const ProviderConfig& config) {
    const auto sections = block_on(config.profile());
    return sections ? sections->selected_profile() : "<failed>";
}

TEST(ProviderConfig, ConcurrentCallersShareOneLoad) {
    const Fs fs = Fs::from_map({{kConfigPath, "[default]\nregion = r\n"}});
    const ProviderConfig config = config_with(fs);
    asio::io_context io;
    std::vector<Spawned<std::shared_ptr<const EnvConfigSections>>> callers;
    // Each clone is a temporary that is gone before io.run() starts, so the coroutine from
    // profile() has to keep alive whatever it needs, including the cell it shares with the other
    // nine.
    for (int i = 0; i < 10; ++i) callers.emplace_back(io, config.clone().profile());
    io.run();
    for (auto& c : callers) {
        ASSERT_TRUE(c.done());
        // Compares pointers, not contents: ten separate loads of the same file would give equal
        // sections but fail here.
        EXPECT_EQ(c.get(), callers.front().get());  // the same shared sections
    }
    EXPECT_EQ(callers.front().get()->get("region"), "r");
    // One read for ten callers shows that the late ones waited for the first load instead of
    // starting their own.
    EXPECT_EQ(fs.map_fs()->reads_of(kConfigPath), 1u);
}

TEST(ProviderConfig, ACancelledLoadLeavesTheCellToTheNextCaller) {
    const Fs fs = Fs::from_map({{kConfigPath, "[default]\nregion = r\n"}});
    const ProviderConfig config = config_with(fs);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr first_error;
    bool first_done = false;
    // Spawned by hand rather than through Spawned, because the completion handler needs a
    // cancellation slot and must keep the exception for the checks below.
    asio::co_spawn(io, config.profile(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                       first_done = true;
                       first_error = e;
                   }));
    // Cancelled once it holds the gate, before its turn to read comes; the second caller waits at
    // the gate meanwhile.
    cancel.emit(asio::cancellation_type::terminal);
    // Both callers use the same cell, and this one is queued before io.run(), so it is already in
    // line when the first gives up. If cancellation left the cell locked or marked as filled, this
    // caller would hang or see a result that was never loaded.
    Spawned<std::shared_ptr<const EnvConfigSections>> second(io, config.profile());
    io.run();
    ASSERT_TRUE(first_done);
    ASSERT_TRUE(first_error);
    try {
        // An exception of another type is not caught here and fails the test, so the abort has to
        // arrive as a system_error.
        std::rethrow_exception(first_error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.get()->get("region"), "r");
    EXPECT_EQ(fs.map_fs()->reads_of(kConfigPath), 1u);  // only the second caller read
}

TEST(ProviderConfig, AFailedLoadWarnsOnceAndIsKept) {
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    const Fs fs = Fs::from_map({{kConfigPath, "[default\n"}});
    const ProviderConfig config = config_with(fs);
    // profile() reports a failure as null, while try_profile() below returns the error itself.
    // Both draw on the same stored outcome, so after eleven calls there is still one event and one
    // read.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(block_on(config.profile()), nullptr);
    const auto err = block_on(config.try_profile());
    ASSERT_FALSE(err.has_value());
    // The error's own text stays general; the path, the line number and the parser's message are
    // in the causes beneath it, which the logged field spells out.
    EXPECT_EQ(err.error().display(), "could not parse profile file");
    const auto events = sub.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "orv_config::provider_config");
    EXPECT_EQ(events[0].message, "failed to parse profile");
    EXPECT_EQ(*events[0].field("err"),
              "could not parse profile file: error parsing /h/.orv/config on line 1:\n  Profile definition "
              "must end "
              "with ']' (ParseError(EnvConfigParseError { location: Location { line_number: 1, path: "
              "\"/h/.orv/config\" }, message: \"Profile definition must end with ']'\" }))");
    EXPECT_EQ(fs.map_fs()->reads_of(kConfigPath), 1u);
}

TEST(ProviderConfig, UnreadableFilePathIsStoredAndNothingLaterIsRead) {
    const Fs fs = Fs::from_map({{kConfigPath, "[default]\n"}});
    ProfileSourceFiles files;
    // Order matters: the missing file comes first, so the default configuration file, which exists
    // and would parse, must never be reached.
    files.files.push_back(orv_runtime::env_config::source::ProfileSourceFile::file_path(
        orv_runtime::env_config::source::ProfileSourceKind::Credentials, "/nope"));
    files.files.push_back(orv_runtime::env_config::source::ProfileSourceFile::default_file(
        orv_runtime::env_config::source::ProfileSourceKind::Config));
    const ProviderConfig config = config_with(fs).with_profile_config(std::move(files), std::nullopt);
    for (int i = 0; i < 2; ++i) {
        const auto r = block_on(config.try_profile());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "could not read file `/nope`");
    }
    // This counts reads of any path. Going on to the default file after the failure, or trying
    // again in the second round, would push the total above 1.
    EXPECT_EQ(fs.map_fs()->reads(), 1u);
}

TEST(ProviderConfig, ModifiersKeepOrReplaceTheParsedProfileCell) {
    const Fs fs = Fs::from_map({{kConfigPath, "[default]\nregion = r\n[profile dev]\nregion = d\n"}});
    // One modifier to apply to a clone whose profile is already loaded. `fresh` tells whether the
    // result must start with an empty cell and so read the file again.
    struct Case {
        const char* name;
        std::function<ProviderConfig(ProviderConfig)> apply;
        bool fresh;
    };
    const Case cases[] = {
        {"with_env",
         [](ProviderConfig c) {
             // The new environment holds the same HOME, yet the cell is still replaced: the
             // modifier does not compare old and new values. The with_fs case, which passes the
             // same file system, shows the same.
             return std::move(c).with_env(Env::from_slice({{"HOME", "/h"}}));
         },
         true},
        {"with_fs", [&](ProviderConfig c) { return std::move(c).with_fs(fs); }, true},
        {"with_profile_config, nothing",
         [](ProviderConfig c) { return std::move(c).with_profile_config({}, {}); }, false},
        {"with_profile_config, a name",
         [](ProviderConfig c) { return std::move(c).with_profile_config({}, std::string("dev")); }, true},
        {"with_profile_config, files",
         [](ProviderConfig c) {
             // Naming the default files explicitly counts as a change, unlike the earlier case
             // that passes neither files nor a name and keeps the cell.
             return std::move(c).with_profile_config(ProfileSourceFiles::default_files(), {});
         },
         true},
        {"with_http_client",
         [](ProviderConfig c) {
             return std::move(c).with_http_client(
                 orv_kestro_runtime_api::client::http_client::SharedHttpClient(NullHttpClient()));
         },
         false},
        {"with_use_fips", [](ProviderConfig c) { return std::move(c).with_use_fips(true); }, false},
        {"with_use_dual_stack", [](ProviderConfig c) { return std::move(c).with_use_dual_stack(false); },
         false},
        {"with_region",
         [](ProviderConfig c) {
             return std::move(c).with_region(orv_types::region::Region::from_static("x"));
         },
         false},
        {"clone", [](ProviderConfig c) { return c.clone(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProviderConfig original = config_with(fs);
        ASSERT_NE(block_on(original.profile()), nullptr);
        // The counter belongs to the file system shared by all cases, so it is compared with a
        // baseline taken after the original's load. In the first case the original brings it to 1
        // and the changed configuration to 2; the next case starts by raising it to 3.
        const std::size_t reads = fs.map_fs()->reads_of(kConfigPath);
        const ProviderConfig changed = c.apply(original.clone());
        // Checked before the next load, which would fill an empty cell and hide the difference.
        EXPECT_EQ(changed.loaded_profile() == nullptr, c.fresh);
        ASSERT_NE(block_on(changed.profile()), nullptr);
        EXPECT_EQ(fs.map_fs()->reads_of(kConfigPath), reads + (c.fresh ? 1 : 0));
        EXPECT_NE(original.loaded_profile(), nullptr);  // the original keeps its cell
    }
}

TEST(ProviderConfig, ProfileSelection) {
    const Fs fs = Fs::from_map({});
    // With no files at all the load still succeeds, so a missing default file is not an error,
    // unlike the explicitly named path tested above.
    EXPECT_EQ(selected(config_with(fs)), "default");
    EXPECT_EQ(selected(config_with(fs, {{"ORV_PROFILE", "dev"}})), "dev");
    // A variable that is set but empty counts as a choice and does not fall back to "default".
    EXPECT_EQ(selected(config_with(fs, {{"ORV_PROFILE", ""}})), "");
    // A name given in code wins over the environment variable.
    EXPECT_EQ(selected(config_with(fs, {{"ORV_PROFILE", "dev"}}).with_profile_config({}, std::string("ops"))),
              "ops");
}

TEST(ProviderConfig, ClientConfigDefaultsAndSections) {
    const Fs fs = Fs::from_map({{kConfigPath, "[default]\nmax_attempts = 7\n"}});
    const ProviderConfig config = config_with(fs);
    // client_config() does not trigger a load, so the 7 in the file has no effect yet and the
    // retry settings are the defaults with 3 attempts.
    auto sdk = config.client_config();  // before any load: empty sections, nothing read
    EXPECT_EQ(fs.map_fs()->reads(), 0u);
    EXPECT_EQ(sdk.retry_config(), orv_kestro_types::RetryConfig{});
    EXPECT_EQ(sdk.retry_config()->max_attempts, 3u);
    EXPECT_EQ(sdk.region(), std::nullopt);
    EXPECT_EQ(sdk.use_fips(), false);
    EXPECT_EQ(sdk.use_dual_stack(), false);
    EXPECT_EQ(sdk.behavior_version(), orv_kestro_types::BehaviorVersion::latest());
    EXPECT_FALSE(sdk.http_client().has_value());
    EXPECT_TRUE(sdk.sleep_impl().has_value());
    EXPECT_TRUE(sdk.time_source().has_value());
    EXPECT_FALSE(sdk.credentials_provider().has_value());
    EXPECT_FALSE(sdk.endpoint_url().has_value());
    EXPECT_TRUE(sdk.config_origins().empty());
    auto view =
        std::dynamic_pointer_cast<const orv_runtime::env_config::EnvServiceConfig>(sdk.service_config());
    ASSERT_NE(view, nullptr);
    // Before a load the service view still has sections, with the default name and no profiles, so
    // readers need not handle null.
    EXPECT_EQ(view->env_config_sections()->selected_profile(), "default");
    EXPECT_TRUE(view->env_config_sections()->profiles().empty());

    const auto loaded = block_on(config.profile());
    // Setting the region and FIPS keeps the cell, so this clone sees the sections loaded through
    // `config`.
    sdk = std::move(
              config.clone().with_region(orv_types::region::Region::from_static("eu-x")).with_use_fips(true))
              .client_config();
    view = std::dynamic_pointer_cast<const orv_runtime::env_config::EnvServiceConfig>(sdk.service_config());
    EXPECT_EQ(view->env_config_sections(), loaded);  // shared, not copied
    EXPECT_EQ(sdk.region()->name(), "eu-x");
    EXPECT_EQ(sdk.use_fips(), true);
    EXPECT_EQ(view->load_config({"Any", "max_attempts", "ORV_MAX_ATTEMPTS"}), "7");
}

TEST(ProviderConfig, DebugFormLeavesOutFilesAndProfiles) {
    const auto text = orv_kestro_types::debug::to_string(config_with(Fs::from_map({{"/x", "secret"}})));
    // The map file system prints its paths without their contents. The prefix stops at time_source
    // because that value is not pinned here.
    EXPECT_TRUE(text.starts_with(
        R"(ProviderConfig { env: Env(Fake({"HOME": "/h"})), fs: Fs(Fake(MapFs(["/x"]))), time_source: )"))
        << text;
    EXPECT_TRUE(text.ends_with(
        R"(retry_config: None, sleep_impl: Some(SharedAsyncSleep(TimerSleep)), region: None, use_fips: None,)"
        R"( use_dual_stack: None, profile_name_override: None })"))
        << text;
}

}  // namespace
}  // namespace orv_config::provider_config
