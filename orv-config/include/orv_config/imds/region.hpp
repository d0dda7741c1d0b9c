// The instance-metadata region provider: asks the metadata service which region the instance runs
// in. It never fails: switched off, unreachable or answering badly, it logs and answers no region.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_config/imds/client.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_types/region.hpp"

namespace orv_config::imds::region {

inline constexpr std::string_view kRegionPath = "/latest/meta-data/placement/region";

class ImdsRegionProvider final : public orv_types::region::ProvideRegion {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// A client to use instead of building one.
        Builder imds_client(client::Client c) && {
            client_ = std::move(c);
            return std::move(*this);
        }
        /// Does no I/O.
        ImdsRegionProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<client::Client> client_;
    };

    static Builder builder() { return Builder(); }

    orv_types::region::ProvideRegionFuture region() const override;
    /// The lookup behind `region`, without its span.
    boost::asio::awaitable<std::optional<orv_types::region::Region>> load_region() const;

    /// ImdsRegionProvider { client: "IMDS client truncated for readability", env: Env(..) }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    ImdsRegionProvider(client::Client c, orv_types::env::Env env)
        : client_(std::move(c)), env_(std::move(env)) {}
    client::Client client_;
    orv_types::env::Env env_;
};

}  // namespace orv_config::imds::region
