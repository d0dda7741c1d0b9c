/*
 * Finds a region by asking a list of providers in order and stopping at the first that has one.
 * The default chain asks the environment, then the profile files, then IMDS, so an earlier source
 * hides a later one. Providers return futures; the environment answers at once, while the chain
 * and the profile lookup run as coroutines that own copies of what they need. Having no region is
 * an empty optional, not an error, and this lets the chain move on.
 */
#include <boost/asio/awaitable.hpp>

#include "orv_config/default_provider/region.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config {

namespace asio = boost::asio;
using orv_types::region::ProvideRegionFuture;
using orv_types::region::Region;

namespace meta::region {

namespace {

// The vector is copied into the frame, and its shared pointers keep the providers alive even if
// the chain is destroyed while an answer is pending.
asio::awaitable<std::optional<Region>> ask_in_order(
    std::vector<std::shared_ptr<const ProvideRegion>> providers) {
    for (const auto& provider : providers) {
        auto answer = provider->region();
        auto span =
            ORV_SPAN(orv_kestro_types::tracing::Level::Debug, "orv_config::meta::region",
                     "region_provider_chain", orv_kestro_types::tracing::field("provider", *provider));
        std::optional<Region> region = co_await std::move(answer).get();
        // Returning here means that later providers are not asked, which spares the slower sources
        // when an early one answers.
        if (region) co_return region;
    }
    co_return std::nullopt;
}

}  // namespace

ProvideRegionFuture RegionProviderChain::region() const {
    return ProvideRegionFuture::later(ask_in_order(providers_));
}

void RegionProviderChain::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("RegionProviderChain").field("providers", providers_).finish();
}

RegionProviderChain RegionProviderChain::from_default_chain() {
    return first_try(default_provider::region::DefaultRegionChain::Builder().build());
}

}  // namespace meta::region

namespace environment::region {

ProvideRegionFuture EnvironmentVariableRegionProvider::region() const {
    if (auto r = env_.get("ORV_REGION")) return ProvideRegionFuture::ready(Region(std::move(*r)));
    // Consulted only when ORV_REGION is absent, so ORV_REGION wins if both are set.
    if (auto r = env_.get("ORV_DEFAULT_REGION")) return ProvideRegionFuture::ready(Region(std::move(*r)));
    return ProvideRegionFuture::ready(std::nullopt);
}

}  // namespace environment::region

namespace profile::region {

namespace {

asio::awaitable<std::optional<Region>> profile_region(provider_config::ProviderConfig config) {
    const auto sections = co_await config.profile();
    // A profile that failed to load counts as having no region, so the chain goes on to its next
    // provider.
    if (!sections) co_return std::nullopt;
    co_return region_from_profile_chain(*sections);
}

}  // namespace

// Follows source_profile links from the selected profile until one sets a region. If "a" has no
// region and names "b", which sets "r1", the result is "r1"; a region on "a" itself would win. The
// views point into sections, which must outlive the call, while the returned Region owns its text.
std::optional<Region> region_from_profile_chain(const provider_config::EnvConfigSections& sections) {
    if (sections.profiles().empty()) return std::nullopt;
    std::vector<std::string_view> visited;
    std::string_view current = sections.selected_profile();
    for (;;) {
        const auto* profile = sections.get_profile(current);
        if (profile == nullptr) return std::nullopt;
        for (const auto seen : visited)
            if (seen == current) return std::nullopt;
        // Recording names ends longer cycles: for a to b to a, the third pass finds "a" already
        // visited and returns nothing. A profile naming itself is stopped below without another
        // pass.
        visited.push_back(profile->name());
        if (const auto region = profile->get("region")) return Region(std::string(*region));
        const auto source = profile->get("source_profile");
        if (!source || *source == current) return std::nullopt;
        current = *source;
    }
}

ProfileFileRegionProvider ProfileFileRegionProvider::Builder::build() && {
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();
    return ProfileFileRegionProvider(
        std::move(config).with_profile_config(std::move(profile_files_), std::move(profile_name_)));
}

ProvideRegionFuture ProfileFileRegionProvider::region() const {
    // The coroutine gets its own configuration because it may run after this provider is gone.
    return ProvideRegionFuture::later(profile_region(provider_config_.clone()));
}

}  // namespace profile::region

namespace default_provider::region {

// Overwrites the environment and passes the same configuration to the profile and IMDS builders,
// so that all three sources agree on their settings.
DefaultRegionChain::Builder DefaultRegionChain::Builder::configure(
    const provider_config::ProviderConfig& config) && {
    env_ = config.env();
    profile_file_ = std::move(profile_file_).configure(config);
    imds_ = std::move(imds_).configure(config);
    return std::move(*this);
}

DefaultRegionChain DefaultRegionChain::Builder::build() && {
    // The order of these calls is the precedence of the sources: environment, profile files, IMDS.
    return DefaultRegionChain(meta::region::RegionProviderChain::first_try(
                                  environment::region::EnvironmentVariableRegionProvider(env_))
                                  .or_else(std::move(profile_file_).build())
                                  .or_else(std::move(imds_).build()));
}

}  // namespace default_provider::region

}  // namespace orv_config
