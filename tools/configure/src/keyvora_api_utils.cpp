/*
 * Asks the DescribeClusters operation for one cluster and reduces the reply to the addresses of
 * its active HSMs, or to an error whose text the run prints. look_up in main_flow.cpp drives it in
 * a fixed order: a region, the shared configuration, the endpoint check, a client, the call, then
 * the two functions that narrow the reply. The SDK-backed classes convert replies and failures to
 * the tool's own types, so the caller handles no SDK type. The loaded SDK configuration is state
 * shared between calls: make_client needs it and release drops it.
 */
#include "configure/keyvora_api_utils.hpp"

#include <set>

#include "configure/validators.hpp"
#include "orv_config/default_provider/region.hpp"
#include "orv_config/loader.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client.hpp"
#include "orv_types/fs.hpp"

namespace configure::keyvora_api_utils {
namespace {

// Quotes a value for a debug text. Escaping keeps a newline or a quote inside the value from
// splitting the message or ending the quotes early: a"b comes out as "a\"b". Characters without a
// case, other control characters included, pass through unchanged.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// kind added without a name. The empty string is left for a value outside the listed ones.
const char* kind_name(ApiError::Kind kind) {
    switch (kind) {
        case ApiError::Kind::UserError:
            return "UserError";
        case ApiError::Kind::KeyvoraServiceError:
            return "KeyvoraServiceError";
        case ApiError::Kind::DescribeClustersFailure:
            return "DescribeClustersFailure";
        case ApiError::Kind::InternalError:
            return "InternalError";
        case ApiError::Kind::ResponseError:
            return "ResponseError";
        case ApiError::Kind::InvalidEndpointUri:
            return "InvalidEndpointUri";
        case ApiError::Kind::EndpointError:
            return "EndpointError";
        case ApiError::Kind::InvalidRequest:
            return "InvalidRequest";
        case ApiError::Kind::MissingHsms:
            return "MissingHsms";
        case ApiError::Kind::OperationTimeout:
            return "OperationTimeout";
        case ApiError::Kind::OutOfMemory:
            return "OutOfMemory";
    }
    return "";
}

const char* state_name(HsmState state) {
    switch (state) {
        case HsmState::Active:
            return "Active";
        case HsmState::CreateInProgress:
            return "CreateInProgress";
        case HsmState::Degraded:
            return "Degraded";
        case HsmState::Deleted:
            return "Deleted";
        case HsmState::DeleteInProgress:
            return "DeleteInProgress";
        case HsmState::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

bool is_unreserved_or_sub_delim(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters allowed in the given URI part, with percent-escapes checked.
bool uri_chars(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text before they are read: in "%4" the index is 0
            // and the size 2, so 0 + 2 >= 2 refuses it without reading past the end.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            // Skips the two digits; the loop's own increment then steps past the last of them.
            i += 2;
            continue;
        }
        if (!is_unreserved_or_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Checks [userinfo@]host[:port]. The parts are peeled off from the outside in, the user
// information first, because it may hold colons that would otherwise be taken for the port's.
bool valid_authority(std::string_view authority) {
    if (authority.empty()) return false;
    // The last '@' ends the user information. An earlier one stays inside it and is refused there,
    // since only ':' is allowed as an extra: a@b@host fails.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (!uri_chars(authority.substr(0, at), ":")) return false;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host holds colons of its own, so the port is looked for only after the closing
    // bracket: [::1]:443 gives the host [::1] and the port 443. Anything else after the bracket is
    // refused.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        if (!uri_chars(host.substr(1, host.size() - 2), ":")) return false;
    } else {
        // Without brackets the last colon starts the port. A bare ::1 splits into the host ":" and
        // the port "1", and the host is then refused because no colon is allowed in it.
        if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty() || !uri_chars(host, "")) return false;
    }
    for (char c : port)
        if (c < '0' || c > '9') return false;
    // The port may be absent or empty, as in "host:", since the loop over its digits then has
    // nothing to refuse.
    return port.size() <= 5;
}

}  // namespace

// Gives the text meant for the user. The kinds with wording of their own come first; the rest
// print text_ as it was given, so whoever builds such an error must supply a complete message.
std::string ApiError::display() const {
    switch (kind_) {
        case Kind::InvalidEndpointUri:
            return "Endpoint " + text_ +
                   " is an invalid URI. Please supply a valid endpoint argument to the script.";
        case Kind::EndpointError:
            return "Invalid endpoint or region: " + text_;
        case Kind::MissingHsms:
            return "There must be at least one non-deleted hsm in the cluster.";
        case Kind::OperationTimeout:
            return "Keyvora API call timed out.";
        case Kind::OutOfMemory:
            return std::string(kOutOfMemory);
        default:
            return text_;
    }
}

std::string ApiError::debug() const {
    // These kinds carry no text, so their name stands alone; the others print as
    // UserError("dispatch failure"). look_up puts this form in its retry message.
    if (kind_ == Kind::MissingHsms || kind_ == Kind::OperationTimeout || kind_ == Kind::OutOfMemory)
        return kind_name(kind_);
    return std::string(kind_name(kind_)) + "(" + debug_quoted(text_) + ")";
}

// Each kind reads just the fields that belong to it: api_ for a common error, count_ for several
// clusters, id_ and region_ for a missing one.
std::string LookupError::display() const {
    switch (kind_) {
        case Kind::CommonApiError:
            return "'" + api_->display() + "'";
        case Kind::MultipleClusters:
            return "Expected only one cluster but received " + std::to_string(count_) + ".";
        case Kind::NoSuchCluster:
            return "Unable to find '" + id_ + "' in '" + region_ + "'. Verify the cluster id and the region.";
    }
    return {};
}

std::string LookupError::debug() const {
    switch (kind_) {
        case Kind::CommonApiError:
            return "CommonApiError(" + api_->debug() + ")";
        case Kind::MultipleClusters:
            return "MultipleClusters(" + std::to_string(count_) + ")";
        case Kind::NoSuchCluster:
            return "NoSuchCluster(" + debug_quoted(id_) + ", " + debug_quoted(region_) + ")";
    }
    return {};
}

// No region found is not an error: look_up falls back to kDefaultRegion.
boost::asio::awaitable<std::optional<std::string>> UnavailableClusterService::default_region() {
    co_return std::nullopt;
}
// The result is a failure message, not a configuration, so an empty optional tells look_up to go
// on.
boost::asio::awaitable<std::optional<std::string>> UnavailableClusterService::load_shared_config() {
    co_return std::nullopt;
}

// The filter names a single id, which is why select_single_cluster treats more than one cluster in
// the reply as an error.
Filters cluster_id_filter(const std::string& cluster_id) { return Filters{{"clusterIds", {cluster_id}}}; }

// Takes the region before the cluster id, while no_such_cluster takes them the other way round.
// Both are strings, so the compiler would not notice a swap; the message would name the wrong one.
std::expected<Cluster, LookupError> select_single_cluster(std::vector<Cluster> clusters,
                                                          const std::string& region,
                                                          const std::string& cluster_id) {
    if (clusters.empty()) return std::unexpected(LookupError::no_such_cluster(cluster_id, region));
    if (clusters.size() > 1) return std::unexpected(LookupError::multiple_clusters(clusters.size()));
    return std::move(clusters.front());
}

std::expected<std::vector<std::string>, LookupError> active_hsm_addresses(Cluster cluster) {
    const auto missing = [] {
        return std::unexpected(LookupError::api(ApiError(ApiError::Kind::MissingHsms)));
    };
    if (!cluster.hsms) return missing();
    std::vector<std::string> addresses;
    std::set<std::string> seen;
    for (auto& hsm : *cluster.hsms) {
        // The state is optional, and an absent one compares unequal to Active, so an HSM without a
        // state is skipped too and logged as None.
        if (hsm.state != HsmState::Active) {
            ORV_WARN("configure::keyvora_api_utils",
                     "Ignoring HSM " +
                         (hsm.eni_ip ? "Some(" + debug_quoted(*hsm.eni_ip) + ")" : std::string("None")) +
                         " with state " +
                         (hsm.state ? std::string("Some(") +
                                          (*hsm.state == HsmState::Unknown
                                               ? "Unknown(UnknownVariantValue(" +
                                                     debug_quoted(hsm.unknown_state) + "))"
                                               : std::string(state_name(*hsm.state))) +
                                          ")"
                                    : "None"));
            continue;
        }
        // The address comes from outside: one the address option would refuse is no address.
        if (!hsm.eni_ip || !parse_hsm_address(*hsm.eni_ip)) continue;
        // The set takes a copy before the string is moved into the result; moving first would
        // leave the duplicate check with a moved-from value.
        if (seen.insert(*hsm.eni_ip).second) addresses.push_back(std::move(*hsm.eni_ip));
    }
    if (addresses.empty()) return missing();
    return addresses;
}

bool is_valid_endpoint_uri(std::string_view text) noexcept {
    if (text.empty()) return false;
    if (text == "*") return true;
    auto query = text.find_first_of("?#");
    std::string_view before_query = text.substr(0, query);
    // Everything after the first '?' or '#' is checked as one piece. A further '?' is allowed in
    // it but a '#' is not, so a query followed by a fragment is refused.
    if (query != std::string_view::npos && !uri_chars(text.substr(query + 1), ":@/?")) return false;
    if (text.front() == '/') return uri_chars(before_query, ":@/");  // a path
    auto scheme_end = before_query.find("://");
    if (scheme_end != std::string_view::npos) {
        auto scheme = before_query.substr(0, scheme_end);
        if (scheme.empty() ||
            !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
            return false;
        // What remains allowed after the exclusions is letters, digits, '+', '-' and '.'.
        for (char c : scheme)
            if (!is_unreserved_or_sub_delim(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                c == ')' || c == '*' || c == ',' || c == ';' || c == '=' || c == '_' || c == '~')
                return false;
        auto rest = before_query.substr(scheme_end + 3);
        auto slash = rest.find('/');
        if (!valid_authority(rest.substr(0, slash))) return false;
        return slash == std::string_view::npos || uri_chars(rest.substr(slash), ":@/");
    }
    return query == std::string_view::npos && valid_authority(before_query);  // an authority alone
}

namespace {

namespace sdk = orv_sdk_keyvorav2;
using sdk::operation::describe_clusters::SdkError;

// The kind chosen here decides whether the call is repeated: look_up retries once for
// InternalError and ResponseError and reports the others at once. Moving a failure to another kind
// therefore changes the retry as well as the message.
ApiError api_error_of(const SdkError& error) {
    using Kind = SdkError::Kind;
    switch (error.kind()) {
        case Kind::ConstructionFailure:
            return ApiError(ApiError::Kind::InvalidRequest, "failed to construct request");
        case Kind::TimeoutError:
            return ApiError(ApiError::Kind::OperationTimeout);
        case Kind::DispatchFailure: {
            const auto& connector = error.as_dispatch_failure()->source;
            // The timeout is tested first, so a connector error that also counts as user or I/O is
            // still reported as a timeout, as one of the whole call is.
            if (connector.is_timeout()) return ApiError(ApiError::Kind::OperationTimeout);
            if (connector.is_user()) return ApiError(ApiError::Kind::UserError, "dispatch failure");
            if (connector.is_io()) return ApiError(ApiError::Kind::EndpointError, "dispatch failure");
            return ApiError(ApiError::Kind::InternalError, "dispatch failure");
        }
        case Kind::ResponseError:
            return ApiError(ApiError::Kind::ResponseError, "response error");
        case Kind::ServiceError:
            return ApiError(ApiError::Kind::KeyvoraServiceError, error.as_service_error()->display());
    }
    return ApiError(ApiError::Kind::InternalError, "dispatch failure");
}

HsmState hsm_state_of(const sdk::types::HsmState& state) {
    using K = sdk::types::HsmState::Kind;
    switch (state.kind()) {
        case K::Active:
            return HsmState::Active;
        case K::CreateInProgress:
            return HsmState::CreateInProgress;
        case K::Degraded:
            return HsmState::Degraded;
        case K::Deleted:
            return HsmState::Deleted;
        case K::DeleteInProgress:
            return HsmState::DeleteInProgress;
        case K::Unknown:
            break;
    }
    return HsmState::Unknown;
}

DescribeClustersOutput output_of(sdk::types::DescribeClustersOutput out) {
    DescribeClustersOutput result;
    // An absent list must stay distinct from an empty one: look_up reports the first as an invalid
    // response, while the second becomes NoSuchCluster.
    if (!out.clusters) return result;
    result.clusters.emplace();
    for (auto& c : *out.clusters) {
        Cluster cluster;
        cluster.cluster_id = std::move(c.cluster_id);
        if (c.hsms) {
            cluster.hsms.emplace();
            for (auto& h : *c.hsms) {
                Hsm hsm;
                hsm.eni_ip = std::move(h.eni_ip);
                if (h.state) {
                    hsm.state = hsm_state_of(*h.state);
                    // The service's own word is kept for a state this tool does not know, so that
                    // the warning in active_hsm_addresses can show it.
                    if (*hsm.state == HsmState::Unknown) hsm.unknown_state = std::string(h.state->as_str());
                }
                cluster.hsms->push_back(std::move(hsm));
            }
        }
        result.clusters->push_back(std::move(cluster));
    }
    return result;
}

class SdkDescribeClusters final : public DescribeClustersApi {
public:
    SdkDescribeClusters(sdk::client::Client client, orv_kestro_async::sleep::SharedAsyncSleep sleep)
        : client_(std::move(client)), sleep_(std::move(sleep)) {}

    boost::asio::awaitable<std::expected<DescribeClustersOutput, LookupError>> describe_clusters(
        Filters filters, std::uint64_t timeout_secs) override {
        sdk::operation::describe_clusters::Filters wire(filters.begin(), filters.end());
        // The cap of 2^30 seconds, about 34 years, keeps a huge unsigned count from turning
        // negative or overflowing in the signed duration.
        auto deadline = sleep_.sleep(std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 1u << 30)));
        // The result has two layers: the outer one is empty when the deadline came first, the
        // inner one holds the SDK's output or its error. The outer layer must be tested before the
        // inner is touched.
        auto raced = co_await orv_kestro_async::timeout::race(
            sdk::operation::describe_clusters::DescribeClustersFluentBuilder::send(
                client_.describe_clusters().set_filters(std::move(wire))),
            std::move(deadline));
        if (!raced) co_return std::unexpected(LookupError::api(ApiError(ApiError::Kind::OperationTimeout)));
        if (!*raced) co_return std::unexpected(LookupError::api(api_error_of(raced->error())));
        co_return output_of(std::move(**raced));
    }

private:
    sdk::client::Client client_;
    orv_kestro_async::sleep::SharedAsyncSleep sleep_;
};

// load_shared_config must have succeeded before make_client is called, and make_client cannot be
// used after release unless the configuration is loaded again. default_region builds its own
// provider chain and needs neither.
class SdkClusterService final : public ClusterService {
public:
    explicit SdkClusterService(const orv_types::fs::WriteFaults* file_faults) : file_faults_(file_faults) {}

    bool available() const override { return true; }

    boost::asio::awaitable<std::optional<std::string>> default_region() override {
        const auto chain = orv_config::default_provider::region::DefaultRegionChain::Builder()
                               .configure(orv_config::provider_config::ProviderConfig())
                               .build();
        auto region = co_await chain.region().get();
        if (!region) co_return std::nullopt;
        co_return std::string(region->name());
    }

    boost::asio::awaitable<std::optional<std::string>> load_shared_config() override {
        auto loader =
            orv_config::loader::ConfigLoader().behavior_version(orv_kestro_types::BehaviorVersion::latest());
        if (file_faults_) loader = std::move(loader).fs(orv_types::fs::Fs().with_write_faults(*file_faults_));
        auto loaded = co_await std::move(loader).load();
        // Only an invalid retry setting stops the loader; its message is the run's one line.
        if (!loaded) co_return loaded.error().display();
        sdk_config_ = std::move(*loaded);
        co_return std::nullopt;
    }

    std::shared_ptr<DescribeClustersApi> make_client(const std::string& region,
                                                     const std::optional<std::string>& endpoint) override {
        // Dereferences the stored configuration without a check, relying on that order. The
        // region, and the endpoint if given, are set on top of it and so apply to this client
        // only.
        auto builder = sdk::config::Builder::from(*sdk_config_);
        builder.set_region(orv_types::region::Region(region));
        if (endpoint) builder.set_endpoint_url(*endpoint);
        return sdk_describe_clusters_api(sdk::client::Client::from_conf(std::move(builder).build()));
    }

    // The web-identity provider keeps its token service client, whose pool watches an idle
    // connection until the peer closes it; the run would wait for that.
    void release() override { sdk_config_.reset(); }

private:
    // Not owned, and null when no faults are wanted; it must stay valid until load_shared_config
    // has used it.
    const orv_types::fs::WriteFaults* file_faults_;
    // Empty until a load succeeds and after release. Resetting an empty optional does nothing, so
    // release may run twice, as it does when both find_addresses and the end of the run call it.
    std::optional<orv_types::sdk_config::SdkConfig> sdk_config_;
};

}  // namespace

std::unique_ptr<ClusterService> make_sdk_cluster_service(const orv_types::fs::WriteFaults* file_faults) {
    return std::make_unique<SdkClusterService>(file_faults);
}

// A caller may pass its own sleep to control the deadline of the call; without one the default is
// taken.
std::shared_ptr<DescribeClustersApi> sdk_describe_clusters_api(
    const orv_sdk_keyvorav2::client::Client& client,
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep) {
    if (!sleep) sleep = orv_kestro_async::sleep::default_async_sleep();
    // Every call needs a sleep for its deadline, so having none ends the run here. The next line
    // dereferences it and relies on fatal not returning.
    if (!sleep) orv_kestro_types::fatal("the run time has a timer");
    return std::make_shared<SdkDescribeClusters>(client, std::move(*sleep));
}

}  // namespace configure::keyvora_api_utils
