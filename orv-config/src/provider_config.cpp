/*
 * Holds the settings that credential, region and token providers share, and loads the profile
 * files lazily on their behalf. The with_ methods consume a configuration and return the changed
 * one; those that alter what the profile is read from also swap in an empty cell. try_profile
 * fills the cell or reuses its result, profile does the same but drops the error, and
 * loaded_profile only looks at what is already there. client_config relies on that last,
 * non-loading view, so profile settings reach a client only if a load was awaited beforehand.
 */
#include "orv_config/provider_config.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_runtime/once_cell.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config.hpp"
#include "orv_runtime/env_config/parse.hpp"

namespace orv_config::provider_config {

namespace asio = boost::asio;

namespace detail {
/// The parsed profile, loaded once by one loader at a time.
struct ParsedProfileCell {
    // The cell stores the whole result, so a failed load is kept as well: later callers get the
    // same error and the files are not read again until fresh_cell replaces the cell.
    orv_kestro_runtime::once_cell::OnceCell<ProfileResult> value;
};
}  // namespace detail

namespace {

constexpr std::string_view kProviderConfigTarget = "orv_config::provider_config";

ProfileResult load_and_parse(const orv_types::env::Env& env, const orv_types::fs::Fs& fs,
                             const ProfileSourceFiles& files,
                             const std::optional<std::string>& name_override) {
    namespace ec = orv_runtime::env_config;
    // Wrapping the steps in a lambda brings its early returns to one place, so a load failure and
    // a parse failure both reach the warning below.
    ProfileResult result = [&]() -> ProfileResult {
        auto loaded = ec::source::load(env, fs, files);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // The override has to replace the loaded profile name before parsing, since the parser
        // consumes the loaded files together with that name.
        if (name_override) loaded->profile = *name_override;
        auto parsed = ec::parse::parse_profile_files(std::move(*loaded));
        if (!parsed) return std::unexpected(ProfileFileLoadError::parse_error(std::move(parsed.error())));
        return std::make_shared<const EnvConfigSections>(std::move(*parsed));
    }();
    if (!result) {
        // Callers of profile() receive only a null pointer, so this warning is where they can
        // learn the cause. It is logged once per load, not once per caller.
        ORV_WARN(kProviderConfigTarget, "failed to parse profile",
                 orv_kestro_types::tracing::field("err", ec::write_error_chain(result.error())));
    }
    return result;
}

}  // namespace

ProviderConfig::ProviderConfig()
    : time_source_(orv_kestro_async::time::default_time_source()),
      sleep_impl_(orv_kestro_async::sleep::default_async_sleep()),
      profile_files_(ProfileSourceFiles::default_files()),
      parsed_profile_(std::make_shared<detail::ParsedProfileCell>()) {}

ProviderConfig ProviderConfig::init(orv_kestro_async::time::SharedTimeSource time_source,
                                    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl) {
    ProviderConfig config;
    config.time_source_ = std::move(time_source);
    // A nullopt here replaces the default sleep set by the constructor, leaving the configuration
    // with no sleep implementation.
    config.sleep_impl_ = std::move(sleep_impl);
    return config;
}

// Installs a new cell instead of clearing the old one, so other holders of the old cell keep the
// result that matches their own settings. Any new setter that changes an input of load_and_parse
// must end with this call.
ProviderConfig&& ProviderConfig::fresh_cell() && {
    parsed_profile_ = std::make_shared<detail::ParsedProfileCell>();
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_fs(orv_types::fs::Fs fs) && {
    fs_ = std::move(fs);
    return std::move(*this).fresh_cell();
}

ProviderConfig ProviderConfig::with_env(orv_types::env::Env env) && {
    env_ = std::move(env);
    return std::move(*this).fresh_cell();
}

ProviderConfig ProviderConfig::with_profile_config(std::optional<ProfileSourceFiles> profile_files,
                                                   std::optional<std::string> profile_name) && {
    // With nothing to override, the existing cell is kept, so a profile that was already loaded is
    // reused instead of being read again.
    if (!profile_files && !profile_name) return std::move(*this);
    if (profile_files) profile_files_ = std::move(*profile_files);
    if (profile_name) profile_name_override_ = std::move(*profile_name);
    return std::move(*this).fresh_cell();
}

// The HTTP client, like the FIPS, dual-stack and region settings below, plays no part in reading
// the profile, so the cell stays as it is.
ProviderConfig ProviderConfig::with_http_client(
    orv_kestro_runtime_api::client::http_client::SharedHttpClient client) && {
    http_client_ = std::move(client);
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_use_fips(std::optional<bool> use_fips) && {
    use_fips_ = use_fips;
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_use_dual_stack(std::optional<bool> use_dual_stack) && {
    use_dual_stack_ = use_dual_stack;
    return std::move(*this);
}

ProviderConfig ProviderConfig::with_region(std::optional<orv_types::region::Region> region) && {
    region_ = std::move(region);
    return std::move(*this);
}

namespace {

/// The loading step of the cell. It holds its own copies of what it reads, so the configuration it
/// came from may be gone by the time it runs.
asio::awaitable<ProfileResult> load_once(std::shared_ptr<detail::ParsedProfileCell> cell,
                                         orv_types::env::Env env, orv_types::fs::Fs fs,
                                         ProfileSourceFiles files, std::optional<std::string> name_override) {
    // Capturing by reference works because the parameters live in this coroutine's frame, which
    // lasts until the load has been awaited below. The frame's shared_ptr likewise keeps the cell
    // alive.
    auto load = cell->value.get_or_init([&]() -> asio::awaitable<ProfileResult> {
        // One turn of the executor before the (blocking) read: callers arriving meanwhile queue at
        // the gate, and a caller cancelled by then gives the gate back with the cell still empty.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_return load_and_parse(env, fs, files, name_override);
    });
    const ProfileResult* value = co_await std::move(load);
    // The pointer refers to the value inside the cell, so the caller is given a copy; on success
    // that copies a shared_ptr, not the parsed sections.
    co_return *value;
}

asio::awaitable<std::shared_ptr<const EnvConfigSections>> sections_or_null(
    asio::awaitable<ProfileResult> load) {
    auto result = co_await std::move(load);
    if (!result) co_return nullptr;
    co_return std::move(*result);
}

}  // namespace

// This is a plain function that copies the members into load_once's frame. Were it a coroutine
// itself, it would read them through this only when awaited, when the configuration might be gone.
asio::awaitable<ProfileResult> ProviderConfig::try_profile() const {
    return load_once(parsed_profile_, env_, fs_, profile_files_, profile_name_override_);
}

asio::awaitable<std::shared_ptr<const EnvConfigSections>> ProviderConfig::profile() const {
    return sections_or_null(try_profile());
}

// Never starts a load. Null covers both a cell that is still empty and a load that failed; callers
// that need to tell them apart use try_profile.
std::shared_ptr<const EnvConfigSections> ProviderConfig::loaded_profile() const {
    const ProfileResult* value = parsed_profile_->value.get();
    if (value == nullptr) return nullptr;
    return *value ? **value : nullptr;
}

orv_types::sdk_config::SdkConfig ProviderConfig::client_config() const {
    auto sections = loaded_profile();
    // The service configuration is given empty sections instead of a null pointer, so the
    // environment can still supply settings when no profile is loaded.
    if (!sections) sections = std::make_shared<const EnvConfigSections>();
    auto builder = orv_types::sdk_config::SdkConfig::builder();
    builder.set_retry_config(retry_config_.value_or(orv_kestro_types::RetryConfig{}));
    builder.set_region(region_);
    builder.set_time_source(time_source_);
    builder.set_use_fips(use_fips_.value_or(false));
    builder.set_use_dual_stack(use_dual_stack_.value_or(false));
    builder.set_service_config(
        std::make_shared<const orv_runtime::env_config::EnvServiceConfig>(env_, std::move(sections)));
    builder.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
    builder.set_http_client(http_client_);
    builder.set_sleep_impl(sleep_impl_);
    return std::move(builder).build();
}

void ProviderConfig::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ProviderConfig")
        .field("env", env_)
        .field("fs", fs_)
        .field("time_source", time_source_)
        .field("http_client", http_client_)
        .field("retry_config", retry_config_)
        .field("sleep_impl", sleep_impl_)
        .field("region", region_)
        .field("use_fips", use_fips_)
        .field("use_dual_stack", use_dual_stack_)
        .field("profile_name_override", profile_name_override_)
        .finish();
}

}  // namespace orv_config::provider_config
