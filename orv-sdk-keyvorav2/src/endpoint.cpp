#include "orv_sdk_keyvorav2/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_keyvorav2::config::endpoint {
namespace {

endpoint_lib::PartitionTableCell& partition_cell() {
    static endpoint_lib::PartitionTableCell cell(kEndpointLogTarget);
    return cell;
}

constexpr client_template::ServiceHosts kKeyvoraHosts{.label = kEndpointPrefix,
                                                      .main_dns_suffix = kMainDnsSuffix};

}  // namespace

void Params::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Params")
        .field("region", region)
        .field("use_dual_stack", use_dual_stack)
        .field("use_fips", use_fips)
        .field("endpoint", endpoint)
        .finish();
}

std::string InvalidParams::display() const {
    if (kind_ == Kind::MissingField) return "a required field was missing: `" + field_ + "`";
    return "invalid value for field: `" + field_ + "` - " + message_;
}

std::expected<Params, InvalidParams> ParamsBuilder::build() const {
    if (region_) {
        endpoint_lib::EndpointDiagnostics ignored;
        if (!endpoint_lib::is_valid_host_label(*region_, true, ignored))
            return std::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
    return Params{region_, use_dual_stack_.value_or(false), use_fips_.value_or(false), endpoint_};
}

std::expected<std::string, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    auto resolved = client_template::standard_endpoint_rules(params, diagnostics, partitions, kKeyvoraHosts);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return resolved->url();
}

DefaultResolver::DefaultResolver() : partitions_(load_partitions()) {}

std::expected<orv_kestro_types::endpoint::Endpoint, BoxError> DefaultResolver::resolve_endpoint(
    const Params& params) const {
    // Without a table nothing resolves, not even an explicit endpoint: the broken replacement file
    // is reported on every call instead of being silently ignored.
    return client_template::resolve_over_table(
        partitions_, params,
        [](const Params& p, endpoint_lib::EndpointDiagnostics& d, const endpoint_lib::PartitionResolver& r) {
            return client_template::standard_endpoint_rules(p, d, r, kKeyvoraHosts);
        });
}

void DefaultResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    client_template::debug_resolver(f, partitions_);
}

endpoint_lib::PartitionTable load_partitions() { return partition_cell().get(); }

}  // namespace orv_sdk_keyvorav2::config::endpoint
