// The cluster lookup as the tool sees it: the one service call behind an interface, the reply shapes
// it reads, the helpers that turn a reply into HSM addresses, and the lookup's error values.
// The SDK's cluster service client implements ClusterService and DescribeClustersApi
// (`make_sdk_cluster_service`); UnavailableClusterService answers that the lookup is not available.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_types::fs {
struct WriteFaults;
}

namespace orv_sdk_keyvorav2::client {
class Client;
}

namespace configure::keyvora_api_utils {

class ApiError final : public orv_kestro_types::ErrorBase<ApiError> {
public:
    enum class Kind {
        UserError,
        KeyvoraServiceError,
        DescribeClustersFailure,
        InternalError,
        ResponseError,
        InvalidEndpointUri,
        EndpointError,
        InvalidRequest,
        MissingHsms,
        OperationTimeout,
        OutOfMemory,  // memory ran out somewhere in the lookup
    };
    explicit ApiError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string display() const override;
    /// Variant name with its text in parentheses and double quotes; bare name for the unit variants.
    std::string debug() const override;

private:
    Kind kind_;
    std::string text_;
};

class LookupError final : public orv_kestro_types::ErrorBase<LookupError> {
public:
    enum class Kind { CommonApiError, MultipleClusters, NoSuchCluster };
    static LookupError api(ApiError error) {
        return LookupError(Kind::CommonApiError, std::move(error), 0, {}, {});
    }
    static LookupError multiple_clusters(std::size_t count) {
        return LookupError(Kind::MultipleClusters, std::nullopt, count, {}, {});
    }
    static LookupError no_such_cluster(std::string id, std::string region) {
        return LookupError(Kind::NoSuchCluster, std::nullopt, 0, std::move(id), std::move(region));
    }
    Kind kind() const noexcept { return kind_; }
    const std::optional<ApiError>& api_error() const noexcept { return api_; }
    std::string display() const override;
    std::string debug() const override;

private:
    LookupError(Kind kind, std::optional<ApiError> api, std::size_t count, std::string id, std::string region)
        : kind_(kind), api_(std::move(api)), count_(count), id_(std::move(id)), region_(std::move(region)) {}
    Kind kind_;
    std::optional<ApiError> api_;
    std::size_t count_;
    std::string id_;
    std::string region_;
};

enum class HsmState { Active, CreateInProgress, Degraded, Deleted, DeleteInProgress, Unknown };

struct Hsm {
    std::optional<std::string> eni_ip;
    std::optional<HsmState> state;
    std::string unknown_state;  // the service's text of an Unknown state
};

struct Cluster {
    std::optional<std::string> cluster_id;
    std::optional<std::vector<Hsm>> hsms;
};

struct DescribeClustersOutput {
    std::optional<std::vector<Cluster>> clusters;
};

using Filters = std::map<std::string, std::vector<std::string>>;

/// The one service operation the tool calls.
class DescribeClustersApi {
public:
    virtual ~DescribeClustersApi() = default;
    /// One DescribeClusters request with the filters, allowed at most `timeout_secs` seconds in all
    /// (the SDK's own retries included); an expired deadline gives CommonApiError(OperationTimeout).
    virtual boost::asio::awaitable<std::expected<DescribeClustersOutput, LookupError>> describe_clusters(
        Filters filters, std::uint64_t timeout_secs) = 0;
};

/// What the lookup needs from the SDK before the call: the region chain, the shared configuration
/// and a client built for one region and optional endpoint.
class ClusterService {
public:
    virtual ~ClusterService() = default;
    /// False when the service client is not part of this build.
    virtual bool available() const = 0;
    /// The default region chain's answer (environment, profile, instance metadata), asked once.
    virtual boost::asio::awaitable<std::optional<std::string>> default_region() = 0;
    /// Loads the shared SDK configuration (environment and profile files); an invalid setting that
    /// stops the load gives its one-line message, which the tool prints as it stands (exit 64).
    virtual boost::asio::awaitable<std::optional<std::string>> load_shared_config() = 0;
    /// Builds the client from the loaded configuration with the region and endpoint set.
    virtual std::shared_ptr<DescribeClustersApi> make_client(const std::string& region,
                                                             const std::optional<std::string>& endpoint) = 0;
    /// Called once the lookup is over: drops the loaded configuration and what it keeps (credential
    /// providers with their clients and idle connections), so that nothing holds the run open.
    virtual void release() {}
};

/// The build without the SDK's cluster service client.
class UnavailableClusterService final : public ClusterService {
public:
    bool available() const override { return false; }
    boost::asio::awaitable<std::optional<std::string>> default_region() override;
    boost::asio::awaitable<std::optional<std::string>> load_shared_config() override;
    std::shared_ptr<DescribeClustersApi> make_client(const std::string&,
                                                     const std::optional<std::string>&) override {
        return nullptr;
    }
};

/// The lookup over the SDK: the default region chain, the shared configuration loader and the
/// Keyvora V2 client. `file_faults` (tests only) are the fault points of the files the SDK writes
/// and reads locked (the sign-on token cache); they must outlive the service.
std::unique_ptr<ClusterService> make_sdk_cluster_service(
    const orv_types::fs::WriteFaults* file_faults = nullptr);
/// One DescribeClusters call of `client` under a deadline on `sleep` (the run time's timer when
/// none; the loser of the race is cancelled), its failures mapped to ApiError.
std::shared_ptr<DescribeClustersApi> sdk_describe_clusters_api(
    const orv_sdk_keyvorav2::client::Client& client,
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep = std::nullopt);

inline constexpr std::string_view kLookupUnavailable = "Cluster lookup is not available in this build.";
/// Used when neither --region nor the default region chain gives a region.
inline constexpr std::string_view kDefaultRegion = "us-north-1";
inline constexpr std::uint64_t kCallTimeoutSecs = 10;
/// The text of a lack of memory: the operating system's, as a read of a file that cannot be held
/// gives it.
inline constexpr std::string_view kOutOfMemory = "Cannot allocate memory (os error 12)";

Filters cluster_id_filter(const std::string& cluster_id);
std::expected<Cluster, LookupError> select_single_cluster(std::vector<Cluster> clusters,
                                                          const std::string& region,
                                                          const std::string& cluster_id);
/// Addresses of the active HSMs that have one, in list order, each address once. An address that
/// the address option would refuse counts as absent.
std::expected<std::vector<std::string>, LookupError> active_hsm_addresses(Cluster cluster);
/// True when the text is an HTTP request target: an absolute URI, an authority alone, or a path.
bool is_valid_endpoint_uri(std::string_view text) noexcept;

}  // namespace configure::keyvora_api_utils
