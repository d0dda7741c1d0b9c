/*
 * Supplies the endpoint side of the service: checked parameters and the URL chosen for them. The
 * builder validates the region and fills in defaults, then the resulting Params go to the shared
 * standard rules together with this service's host names and a partition resolver. The partition
 * table comes from one cell shared by the whole process.
 */
#include "orv_sdk_keyvorav2/config/endpoint.hpp"

#include "orv_sdk_keyvorav2/client_template/endpoint_rules.hpp"

namespace orv_sdk_keyvorav2::config::endpoint {
namespace {

endpoint_lib::PartitionTableCell& partition_cell() {
    // Built on first use, and only once even when several threads arrive together.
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
        // Only a region that was set is checked; an absent one passes and is left to the rules.
        // The diagnostics are dropped because the returned error carries its own text.
        if (!endpoint_lib::is_valid_host_label(*region_, true, ignored))
            return std::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
    // Unset flags become false, while region and endpoint stay optional.
    return Params{region_, use_dual_stack_.value_or(false), use_fips_.value_or(false), endpoint_};
}

std::expected<std::string, std::string> resolve_endpoint_rules(
    const Params& params, endpoint_lib::EndpointDiagnostics& diagnostics,
    const endpoint_lib::PartitionResolver& partitions) {
    auto resolved = client_template::standard_endpoint_rules(params, diagnostics, partitions, kKeyvoraHosts);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Passes on the URL alone; the rest of the resolved endpoint is dropped.
    return resolved->url();
}

endpoint_lib::PartitionTable load_partitions() { return partition_cell().get(); }

}  // namespace orv_sdk_keyvorav2::config::endpoint
