// Applying an edit request to the configuration in memory.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "configure/apply_args.hpp"
#include "configure/errors.hpp"
#include "provider_config/config.hpp"

namespace configure {

/// A proxy type without proxy entries: the command line never lets this through, so the run ends
/// with exit code 64 and no message.
struct MissingProxyEntries {};

using ApplyError = std::variant<ConfigError, MissingProxyEntries>;

/// Where an edit runs: the executable name chooses the template, the path names the file in messages.
struct ApplyContext {
    std::string exe_name;
    std::string config_path;
};

std::expected<void, ApplyError> apply_command(provider_config::KeyvoraConfig& config, CommandKind kind,
                                              ApplyArgs args, const ApplyContext& context);

void apply_cluster_args(provider_config::ClusterDetails& cluster, const ApplyArgs& args);
void remove_clusters_by_id(std::vector<provider_config::KeyvoraCluster>& clusters,
                           const std::optional<std::string>& id);
bool clusters_equal(const std::vector<provider_config::KeyvoraCluster>& a,
                    const std::vector<provider_config::KeyvoraCluster>& b);
/// Paths compared component by component: repeated and trailing separators and "." components
/// (other than a leading one) do not count.
bool paths_equal(std::string_view a, std::string_view b);

std::expected<provider_config::LogDetails, ConfigError> build_log_details(const ApplyArgs& args);
std::expected<void, ConfigError> apply_logging_args(provider_config::KeyvoraConfig& config,
                                                    const ApplyArgs& args);

}  // namespace configure
