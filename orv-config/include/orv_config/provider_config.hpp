// ProviderConfig: what every credential, token and region provider is built from. It carries the
// environment and file-system handles, the clock and sleep, the settings for service clients that
// providers create, the profile selection, and one shared cell holding the parsed profile files.
// Copies share that cell, so the files are read and parsed at most once per cell.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_runtime/env_config/section.hpp"
#include "orv_runtime/env_config/source.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"
#include "orv_types/region.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::provider_config {

using orv_runtime::env_config::section::EnvConfigSections;
using orv_runtime::env_config::source::ProfileFileLoadError;
using orv_runtime::env_config::source::ProfileSourceFiles;

/// The parsed profile files (shared, read-only), or why they could not be loaded.
using ProfileResult = std::expected<std::shared_ptr<const EnvConfigSections>, ProfileFileLoadError>;

namespace detail {
struct ParsedProfileCell;
}

/// Thread safety: distinct objects: safe, also copies, whose shared parsed-profile cell
/// (`once_cell::OnceCell`) serves them on any thread at once. Shared objects: the const members
/// are safe; the `with_*` modifiers change the object and are unsafe while another thread uses it.
class ProviderConfig {
public:
    /// The real environment and file system, the wall clock, the run time's timer sleep, no region,
    /// no overrides, the default profile files and an empty parsed-profile cell.
    ProviderConfig();
    /// Every field at its default but the clock and the sleep.
    static ProviderConfig init(orv_kestro_async::time::SharedTimeSource time_source,
                               std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl);

    /// Copies share the handles and the parsed-profile cell.
    ProviderConfig clone() const { return *this; }

    // Each of these takes the configuration and returns it. Replacing the environment, the file
    // system or the profile selection installs a fresh cell; the others keep it.
    ProviderConfig with_fs(orv_types::fs::Fs fs) &&;
    ProviderConfig with_env(orv_types::env::Env env) &&;
    /// Unchanged when both are absent; otherwise replaces what is given (fresh cell).
    ProviderConfig with_profile_config(std::optional<ProfileSourceFiles> profile_files,
                                       std::optional<std::string> profile_name) &&;
    ProviderConfig with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient client) &&;
    ProviderConfig with_use_fips(std::optional<bool> use_fips) &&;
    ProviderConfig with_use_dual_stack(std::optional<bool> use_dual_stack) &&;
    ProviderConfig with_region(std::optional<orv_types::region::Region> region) &&;

    /// The parsed profile files, loading them on first use (one loader at a time; the others wait
    /// and then share its result). A failed load is warned about once and stored. The awaitable holds
    /// its own copies, so it may outlive this configuration.
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    boost::asio::awaitable<ProfileResult> try_profile() const;
    /// As try_profile, with a failure as null.
    boost::asio::awaitable<std::shared_ptr<const EnvConfigSections>> profile() const;
    /// The parsed sections when the cell already holds them, else null. Never loads.
    std::shared_ptr<const EnvConfigSections> loaded_profile() const;

    /// The shared configuration for service clients that providers create. Never waits or loads.
    orv_types::sdk_config::SdkConfig client_config() const;

    const orv_types::env::Env& env() const noexcept { return env_; }
    const orv_types::fs::Fs& fs() const noexcept { return fs_; }
    const orv_kestro_async::time::SharedTimeSource& time_source() const noexcept { return time_source_; }
    const std::optional<orv_kestro_runtime_api::client::http_client::SharedHttpClient>& http_client()
        const noexcept {
        return http_client_;
    }
    const std::optional<orv_kestro_types::RetryConfig>& retry_config() const noexcept {
        return retry_config_;
    }
    const std::optional<orv_kestro_async::sleep::SharedAsyncSleep>& sleep_impl() const noexcept {
        return sleep_impl_;
    }
    const std::optional<orv_types::region::Region>& region() const noexcept { return region_; }
    std::optional<bool> use_fips() const noexcept { return use_fips_; }
    std::optional<bool> use_dual_stack() const noexcept { return use_dual_stack_; }
    const std::optional<std::string>& profile_name_override() const noexcept {
        return profile_name_override_;
    }
    const ProfileSourceFiles& profile_files() const noexcept { return profile_files_; }

    /// ProviderConfig { env, fs, time_source, http_client, retry_config, sleep_impl, region, use_fips,
    /// use_dual_stack, profile_name_override } (never the profile files or the parsed profiles).
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    ProviderConfig&& fresh_cell() &&;

    orv_types::env::Env env_;
    orv_types::fs::Fs fs_;
    orv_kestro_async::time::SharedTimeSource time_source_;
    std::optional<orv_kestro_runtime_api::client::http_client::SharedHttpClient> http_client_;
    std::optional<orv_kestro_types::RetryConfig> retry_config_;
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl_;
    std::optional<orv_types::region::Region> region_;
    std::optional<bool> use_fips_;
    std::optional<bool> use_dual_stack_;
    std::optional<std::string> profile_name_override_;
    ProfileSourceFiles profile_files_;
    std::shared_ptr<detail::ParsedProfileCell> parsed_profile_;
};

}  // namespace orv_config::provider_config
