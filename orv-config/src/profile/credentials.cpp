/*
 * Serves credentials from the selected profile in two stages: the provider chain is built once,
 * and that chain is then walked anew for each request. `provide_credentials` starts `request`,
 * which takes the built chain from the cell in the shared ProviderState, and `resolve` loads the
 * base credentials and hands them through the role steps, the output of one step being the input
 * of the next. `build` only gathers the inputs and leaves the cell empty, so the first request
 * pays for resolving the profile. Profiles without credentials are stored as a chain-less result,
 * while other build failures go through the cell as errors.
 */
#include "orv_config/profile/credentials.hpp"

#include "orv_config/environment/credentials.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/profile/credentials/repr.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "profile/error_taking_once_cell.hpp"

namespace orv_config::profile::credentials {

namespace asio = boost::asio;
namespace tracing = orv_kestro_types::tracing;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;

namespace detail {

/// The provider's fixed inputs.
struct Config {
    // Consulted only while the chain is built, to turn a `credential_source` name into a provider.
    exec::NamedProviderFactory factory;
    // Used to read the profile and build the chain, and again by `resolve` for the client
    // configuration of the role calls.
    provider_config::ProviderConfig provider_config;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Config").field("factory", factory).field("provider_config", provider_config).finish();
    }
};

/// The built form of the selected profile; no chain when the files define no credentials.
struct ChainProvider {
    // Kept beside the chain so that `resolve` can derive the client configuration from this object
    // alone.
    std::shared_ptr<const Config> config;
    // `resolve` answers a null pointer here with a not_loaded error.
    std::shared_ptr<const exec::ProviderChain> chain;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ChainProvider").field("config", config).field("chain", chain).finish();
    }
};

using Cell = ErrorTakingOnceCell<std::shared_ptr<const ChainProvider>, CredentialsError>;

// Shared between the provider object and the requests it starts. A request coroutine holds its own
// pointer, so the state outlives a provider destroyed during the call. The cell has a separate
// shared pointer because `get_or_init` takes one to keep itself alive.
struct ProviderState {
    std::shared_ptr<const Config> config;
    std::shared_ptr<Cell> inner_provider;
};

}  // namespace detail

namespace {

constexpr std::string_view kProfileTarget = "orv_config::profile::credentials";
// Given to a caller that finds a build error already handed to someone else.
constexpr std::string_view kTaken = "profile file credentials provider initialization error already taken";

using detail::ChainProvider;
using detail::Config;

// Sorts a build result into three outcomes: a chain is wrapped together with the config, an
// absence of credentials becomes a value with a null chain, and any other error becomes
// invalid_configuration with the display text of the cause.
std::expected<std::shared_ptr<const ChainProvider>, CredentialsError> chain_outcome(
    std::shared_ptr<const Config> config, std::expected<exec::ProviderChain, ProfileFileError> built) {
    if (built) {
        return std::make_shared<const ChainProvider>(
            ChainProvider{std::move(config), std::make_shared<const exec::ProviderChain>(std::move(*built))});
    }
    // These two errors mean that nothing is configured. Returned as a value, they stay in the cell
    // and each later request gets not_loaded again; returned as an error, the outcome would reach
    // one caller and the next would see the "already taken" text.
    if (built.error().as<ProfileFileError::NoProfilesDefined>() != nullptr ||
        built.error().as<ProfileFileError::ProfileDidNotContainCredentials>() != nullptr) {
        return std::make_shared<const ChainProvider>(ChainProvider{std::move(config), nullptr});
    }
    return std::unexpected(CredentialsError::invalid_configuration(
        "ProfileFile provider could not be built: " + built.error().display()));
}

// Runs as the cell's initialiser. It reads the profile sections, flattens them to a base and a
// list of roles, then creates the providers; the first stage that fails ends the build through
// `chain_outcome`.
asio::awaitable<std::expected<std::shared_ptr<const ChainProvider>, CredentialsError>> build_chain(
    std::shared_ptr<const Config> config) {
    auto sections = co_await config->provider_config.try_profile();
    // InvalidProfile is not among the errors counted as absence, so a profile that cannot be
    // loaded is reported as invalid_configuration and not as not_loaded.
    if (!sections) {
        co_return chain_outcome(
            config, std::unexpected(ProfileFileError(ProfileFileError::InvalidProfile{sections.error()})));
    }
    auto resolved = repr::resolve_profile_chain(**sections);
    if (!resolved) co_return chain_outcome(config, std::unexpected(std::move(resolved.error())));
    ORV_INFO(kProfileTarget, "constructed abstract provider from config file",
             tracing::field("chain", *resolved));
    co_return chain_outcome(config,
                            exec::build_provider_chain(config->provider_config, *resolved, config->factory));
}

// The span is opened after the provider has returned its future and lives in the coroutine frame
// until the await ends.
asio::awaitable<CredentialsResult> load_base(const exec::SharedProvider& base) {
    auto answer = base->provide_credentials();
    auto span = ORV_SPAN(tracing::Level::Debug, kProfileTarget, "load_base_credentials");
    co_return co_await std::move(answer).get();
}

// Takes `step` and `sdk_config` by reference, so the caller must keep both alive until the await
// ends; `resolve` does so by awaiting at once. `current` is the result of the previous step and is
// given up to this one.
asio::awaitable<CredentialsResult> load_role(const exec::AssumeRoleProvider& step, Credentials current,
                                             const orv_types::sdk_config::SdkConfig& sdk_config) {
    auto answer = step.credentials(std::move(current), sdk_config);
    auto span =
        ORV_SPAN(tracing::Level::Debug, kProfileTarget, "load_assume_role", tracing::field("provider", step));
    co_return co_await std::move(answer);
}

// Holds the provider by value so that the chain survives each suspension. With a base B and roles
// R1, R2 it loads B, calls R1 with B's credentials, calls R2 with R1's, and returns R2's. The
// credentials are not stored here, so the next request repeats the walk.
asio::awaitable<CredentialsResult> resolve(std::shared_ptr<const ChainProvider> provider) {
    if (!provider->chain)
        co_return std::unexpected(CredentialsError::not_loaded(orv_kestro_types::BoxError{}));
    const exec::ProviderChain& chain = *provider->chain;
    CredentialsResult base = co_await load_base(chain.base);
    if (!base) {
        // The error must be logged before the return below moves it into the provider_error that
        // wraps it.
        ORV_WARN(kProfileTarget, "failed to load base credentials",
                 tracing::field(
                     "error",
                     orv_kestro_runtime_api::client::result::ErrorChainDisplay(base.error()).to_string()));
        co_return std::unexpected(
            CredentialsError::provider_error(std::make_unique<CredentialsError>(std::move(base.error()))));
    }
    ORV_INFO(kProfileTarget, "loaded base credentials", tracing::field("creds", *base));
    Credentials current = std::move(*base);
    // Derived once for all role steps; `load_role` refers to it, so it has to outlive the loop.
    const orv_types::sdk_config::SdkConfig sdk_config = provider->config->provider_config.client_config();
    for (const auto& step : chain.chain) {
        // `current` is moved from here and refilled only on success. A failure returns at once, so
        // the emptied value is not read.
        CredentialsResult next = co_await load_role(step, std::move(current), sdk_config);
        if (!next) {
            ORV_WARN(kProfileTarget, "failed to load assume role credentials",
                     tracing::field("provider", step));
            co_return std::unexpected(CredentialsError::provider_error(
                std::make_unique<CredentialsError>(std::move(next.error()))));
        }
        ORV_INFO(kProfileTarget, "loaded assume role credentials", tracing::field("creds", *next));
        current = std::move(*next);
    }
    // Added after the loop so that the mark is on the credentials handed out, also when the chain
    // has no roles.
    current.credential_features_mut().push_back(orv_credential_types::CredentialFeature::CredentialsProfile);
    co_return current;
}

// Takes the state by value to keep it alive while suspended. The initialiser passed to the cell
// runs only if nothing is stored yet; otherwise the stored chain or error decides the result.
asio::awaitable<CredentialsResult> request(std::shared_ptr<detail::ProviderState> state) {
    auto config = state->config;
    // The call is made in its own statement: GCC 12 destroys temporaries passed by value to a
    // coroutine twice when the call stands inside a co_await expression.
    auto get = detail::Cell::get_or_init(
        state->inner_provider, [config] { return build_chain(config); },
        CredentialsError::unhandled(std::string(kTaken)));
    auto built = co_await std::move(get);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return co_await resolve(std::move(*built));
}

}  // namespace

// Consumes the builder. Without a given configuration a default one is used, and the profile files
// and profile name are put on top in either case.
ProfileFileCredentialsProvider ProfileFileCredentialsProvider::Builder::build() && {
    auto span = ORV_SPAN(tracing::Level::Debug, kProfileTarget, "build_profile_file_credentials_provider");
    provider_config::ProviderConfig config =
        (config_ ? std::move(*config_) : provider_config::ProviderConfig())
            .with_profile_config(std::move(profile_files_), std::move(profile_name_));
    // The names a profile may give in `credential_source` without custom providers. They are
    // created from `config` and so must be made before it is moved into the shared Config below.
    const exec::NamedProviders builtin{
        {"Environment",
         std::make_shared<const environment::credentials::EnvironmentVariableCredentialsProvider>(
             config.env())},
        {"BrennInstanceMetadata",
         std::make_shared<const imds::credentials::ImdsCredentialsProvider>(
             imds::credentials::ImdsCredentialsProvider::Builder().configure(config).build())},
        {"TarskContainer", std::make_shared<const tarsk::TarskCredentialsProvider>(
                               tarsk::TarskCredentialsProvider::Builder().configure(config).build())},
    };
    auto shared = std::make_shared<const Config>(
        Config{exec::NamedProviderFactory(builtin, custom_providers_), std::move(config)});
    return ProfileFileCredentialsProvider(std::make_shared<detail::ProviderState>(
        detail::ProviderState{std::move(shared), std::make_shared<detail::Cell>()}));
}

// Each call gets a request of its own over the same state: concurrent calls share one chain build
// but load their credentials separately.
orv_credential_types::ProvideCredentialsFuture ProfileFileCredentialsProvider::provide_credentials() const {
    return orv_credential_types::ProvideCredentialsFuture::later(request(state_));
}

void ProfileFileCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ProfileFileCredentialsProvider")
        .field("config", *state_->config)
        .field("inner_provider", *state_->inner_provider)
        .finish();
}

}  // namespace orv_config::profile::credentials
