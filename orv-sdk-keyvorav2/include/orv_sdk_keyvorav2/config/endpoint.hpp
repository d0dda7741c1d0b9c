// The service's endpoint parameters and rules: an explicit endpoint wins; otherwise the region's
// partition gives the host's DNS suffix.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

namespace orv_sdk_keyvorav2::config::endpoint {

using orv_kestro_types::BoxError;

/// The host label that opens every URL the rules make.
inline constexpr std::string_view kEndpointPrefix = "keyvorav2";
/// The DNS suffix of the partitions named "orv" and "orv-us-gov".
inline constexpr std::string_view kMainDnsSuffix = ".orvcloud.example";
inline constexpr std::string_view kEndpointLogTarget = "orv_sdk_keyvorav2::endpoint_lib";

/// Params { region: .., use_dual_stack: .., use_fips: .., endpoint: .. }
struct Params {
    std::optional<std::string> region;
    bool use_dual_stack = false;
    bool use_fips = false;
    std::optional<std::string> endpoint;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

class InvalidParams final : public orv_kestro_types::ErrorBase<InvalidParams> {
public:
    enum class Kind { MissingField, InvalidValue };
    static InvalidParams missing(std::string field) {
        return InvalidParams(Kind::MissingField, std::move(field), {});
    }
    static InvalidParams invalid_value(std::string field, std::string message) {
        return InvalidParams(Kind::InvalidValue, std::move(field), std::move(message));
    }
    Kind kind() const noexcept { return kind_; }
    const std::string& field() const noexcept { return field_; }
    std::string display() const override;

private:
    InvalidParams(Kind kind, std::string field, std::string message)
        : kind_(kind), field_(std::move(field)), message_(std::move(message)) {}
    Kind kind_;
    std::string field_;
    std::string message_;
};

class ParamsBuilder {
public:
    ParamsBuilder& region(std::optional<std::string> v) {
        region_ = std::move(v);
        return *this;
    }
    ParamsBuilder& use_dual_stack(std::optional<bool> v) {
        use_dual_stack_ = v;
        return *this;
    }
    ParamsBuilder& use_fips(std::optional<bool> v) {
        use_fips_ = v;
        return *this;
    }
    ParamsBuilder& endpoint(std::optional<std::string> v) {
        endpoint_ = std::move(v);
        return *this;
    }
    /// Switches default to false; a set region must be a valid host label (dots allowed).
    std::expected<Params, InvalidParams> build() const;

private:
    std::optional<std::string> region_;
    std::optional<bool> use_dual_stack_;
    std::optional<bool> use_fips_;
    std::optional<std::string> endpoint_;
};

/// The rules: the endpoint URL or the rule's message.
std::expected<std::string, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions);

/// The process-wide table of this client, loaded on first use.
endpoint_lib::PartitionTable load_partitions();

/// The service's resolver over its own copy of the partition table. A table that could not be
/// loaded (an unreadable or invalid replacement file) fails every resolution with the load error
/// as cause: nothing resolves, not even an explicit endpoint, so the broken replacement file is
/// reported on every call instead of being silently ignored.
using DefaultResolver = client_template::TableResolver<Params, &resolve_endpoint_rules, &load_partitions>;

}  // namespace orv_sdk_keyvorav2::config::endpoint
