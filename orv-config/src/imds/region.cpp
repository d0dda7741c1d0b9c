/*
 * Asks the instance metadata service for the region, giving an empty result instead of an error
 * when the service is switched off or the request fails, so that only the log tells the two apart.
 * region() passes a copy of the provider to a coroutine in its own task, which opens a debug span
 * and awaits load_region(). The switch is read again on each load, before a request is made.
 */
#include "orv_config/imds/region.hpp"

#include "imds/disabled.hpp"
#include "orv_kestro_async/span_task.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::imds::region {

namespace asio = boost::asio;
using orv_types::region::Region;

namespace {

constexpr std::string_view kImdsRegionTarget = "orv_config::imds::region";

// Takes the provider by value so that the coroutine frame owns it: the future from region() may be
// awaited after the original provider is gone.
asio::awaitable<std::optional<Region>> load_in_span(ImdsRegionProvider provider) {
    auto span = ORV_SPAN(orv_kestro_types::tracing::Level::Debug, kImdsRegionTarget, "imds_load_region");
    co_return co_await provider.load_region();
}

}  // namespace

ImdsRegionProvider ImdsRegionProvider::Builder::build() && {
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();
    // A client set on the builder is used as it is; the configuration then supplies just the
    // environment in which load_region() looks up the switch.
    client::Client c = client_ ? std::move(*client_) : client::Client::builder().configure(config).build();
    return ImdsRegionProvider(std::move(c), config.env());
}

asio::awaitable<std::optional<Region>> ImdsRegionProvider::load_region() const {
    // Copies keep the lookup independent of this provider's lifetime.
    const client::Client c = client_;
    if (disabled::imds_disabled(env_)) {
        ORV_DEBUG(kImdsRegionTarget, "not using IMDS to load region, IMDS is disabled");
        co_return std::nullopt;
    }
    auto request = c.get(std::string(kRegionPath));
    auto got = co_await std::move(request);
    if (!got) {
        ORV_WARN(kImdsRegionTarget, "failed to load region from IMDS",
                 orv_kestro_types::tracing::field("err", orv_kestro_types::display_chain(got.error())));
        co_return std::nullopt;
    }
    ORV_DEBUG(kImdsRegionTarget, "loaded region from IMDS",
              orv_kestro_types::tracing::field("region", got->as_str()));
    co_return Region(std::move(*got).into_string());
}

orv_types::region::ProvideRegionFuture ImdsRegionProvider::region() const {
    return orv_types::region::ProvideRegionFuture::later(
        orv_kestro_async::span_task::in_own_task(load_in_span(*this)));
}

void ImdsRegionProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ImdsRegionProvider")
        .field("client", "IMDS client truncated for readability")
        .field("env", env_)
        .finish();
}

}  // namespace orv_config::imds::region
