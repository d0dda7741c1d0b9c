/*
 * Asks a list of credentials providers in order and returns the first answer that settles the
 * matter: credentials, or an error other than "not loaded". The default chain is such a list,
 * built in a coroutine because the region has to be found first; that region then goes into the
 * configuration shared by the providers that take one. Tracing spans surround both the whole
 * default chain and the single attempts.
 */
#include <boost/asio/awaitable.hpp>

#include "orv_config/default_provider/credentials.hpp"
#include "orv_config/environment/credentials.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config {

namespace asio = boost::asio;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_credential_types::ProvideCredentialsFuture;
using orv_kestro_runtime_api::client::result::ErrorChainDisplay;
namespace tracing = orv_kestro_types::tracing;

namespace meta::credentials::chain {

namespace {

constexpr std::string_view kChainTarget = "orv_config::meta::credentials::chain";

/// One provider's answer, awaited inside its span (closed before the caller logs the outcome).
asio::awaitable<CredentialsResult> attempt(const CredentialsProviderChain::Entry& entry) {
    // The provider is called before the span opens, so the span covers the awaiting of the answer.
    // It stays open until the answer has arrived.
    auto answer = entry.provider->provide_credentials();
    auto span = ORV_SPAN(tracing::Level::Debug, kChainTarget, "credentials_provider_chain",
                         tracing::field("provider", entry.name));
    co_return co_await std::move(answer).get();
}

// Owns its copy of the entries, so the chain object may go while the call runs and the references
// passed to `attempt` stay valid. An empty list goes straight to the final "not loaded" error.
asio::awaitable<CredentialsResult> ask_each(std::vector<CredentialsProviderChain::Entry> providers) {
    for (const auto& entry : providers) {
        CredentialsResult result = co_await attempt(entry);
        if (result) {
            ORV_DEBUG(kChainTarget, "loaded credentials", tracing::field("provider", entry.name));
            co_return result;
        }
        // "Not loaded" is the one error that moves on to the next provider. If "Environment" has
        // nothing and "Profile" fails in another way, the profile's error is returned and
        // "WebIdentityToken" is not asked.
        if (result.error().kind() == orv_credential_types::ProviderErrorKind::NotLoaded) {
            ORV_DEBUG(kChainTarget, "provider in chain did not provide credentials",
                      tracing::field("provider", entry.name),
                      tracing::field("context", ErrorChainDisplay(result.error()).to_string()));
            continue;
        }
        ORV_WARN(kChainTarget, "provider failed to provide credentials",
                 tracing::field("provider", entry.name),
                 tracing::field("error", ErrorChainDisplay(result.error()).to_string()));
        co_return result;
    }
    co_return std::unexpected(CredentialsError::not_loaded("no providers in chain provided credentials"));
}

}  // namespace

ProvideCredentialsFuture CredentialsProviderChain::provide_credentials() const {
    return ProvideCredentialsFuture::later(ask_each(providers_));
}

// Separate from the walk above: it awaits nothing and takes the first provider, in chain order,
// that has fallback credentials.
std::optional<Credentials> CredentialsProviderChain::fallback_credentials() const {
    for (const auto& entry : providers_)
        if (auto creds = entry.provider->fallback_credentials()) return creds;
    return std::nullopt;
}

}  // namespace meta::credentials::chain

namespace default_provider::credentials {

namespace {

constexpr std::string_view kDefaultChainTarget = "orv_config::default_provider::credentials";

asio::awaitable<CredentialsResult> in_chain_span(ProvideCredentialsFuture inner) {
    auto span = ORV_SPAN(tracing::Level::Debug, kDefaultChainTarget, "default_credentials_chain");
    co_return co_await std::move(inner).get();
}

}  // namespace

// The configuration is used twice: by the region chain, set up here, and by the providers, set up
// in `run`. The region chain is moved out and back because its `configure` consumes it.
DefaultCredentialsChain::Builder DefaultCredentialsChain::Builder::configure(
    const provider_config::ProviderConfig& config) && {
    region_chain_ = std::move(region_chain_).configure(config);
    config_ = config.clone();
    return std::move(*this);
}

// An empty argument removes an earlier override, so `run` goes back to the region chain.
void DefaultCredentialsChain::Builder::set_region(std::optional<orv_types::region::Region> region) {
    if (region) {
        region_override_ = std::make_shared<const orv_types::region::Region>(std::move(*region));
    } else {
        region_override_.reset();
    }
}

asio::awaitable<DefaultCredentialsChain> DefaultCredentialsChain::Builder::run(Builder self) {
    std::optional<orv_types::region::Region> region;
    // An override replaces the region chain outright: if it yields no region, the chain is not
    // tried after it.
    if (self.region_override_) {
        region = co_await self.region_override_->region().get();
    } else {
        const auto chain = std::move(self.region_chain_).build();
        region = co_await chain.region().get();
    }
    // Without a call to `configure`, a default configuration is used. A region that was not found
    // is passed on as empty and does not stop the build.
    provider_config::ProviderConfig config =
        (self.config_ ? std::move(*self.config_) : provider_config::ProviderConfig())
            .with_region(std::move(region));

    // The order is the priority: credentials in the environment win over a profile, and instance
    // metadata is asked last. The names are what the log lines show for each provider.
    auto chain =
        meta::credentials::chain::CredentialsProviderChain::first_try(
            "Environment", environment::credentials::EnvironmentVariableCredentialsProvider(config.env()))
            .or_else("Profile", std::move(self.profile_file_).configure(config).build())
            .or_else("WebIdentityToken", std::move(self.web_identity_).configure(config).build())
            .or_else("TarskContainer", std::move(self.tarsk_).configure(config).build())
            .or_else("BrennInstanceMetadata", std::move(self.imds_).configure(config).build());
    co_return DefaultCredentialsChain(std::move(chain));
}

ProvideCredentialsFuture DefaultCredentialsChain::provide_credentials() const {
    return ProvideCredentialsFuture::later(in_chain_span(provider_chain_.provide_credentials()));
}

}  // namespace default_provider::credentials

}  // namespace orv_config
