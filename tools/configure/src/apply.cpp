/*
 * Applies the parsed command-line values to a configuration held in memory; nothing here touches
 * the configuration file itself. apply_command picks one of three paths: dropping cluster blocks
 * by id, adding a block modelled on the client kind's template, or editing what is there. An
 * argument that was not given leaves the stored value alone, and optional parts of the
 * configuration come into being only when a value has to go into them. Changes are made in place
 * as the steps proceed, so an error can return with part of an edit already in the configuration,
 * which must then not be written.
 */
#include "configure/apply.hpp"

#include "configure/config_io.hpp"
#include "provider_config/address.hpp"

namespace configure {
namespace {

using namespace provider_config;

// Given to every server built from an address argument, since those arguments supply only the
// address.
constexpr std::uint16_t kHsmPort = 2223;

Options& default_options(ClusterDetails& c) {
    if (!c.options) c.options.emplace();
    return *c.options;
}
Retries& default_retries(ClusterDetails& c) {
    if (!c.retries) c.retries.emplace();
    return *c.retries;
}
// The mode set here is only a starting value for a new block; the one caller overwrites it at
// once.
RetryDetails& default_retry_details(Retries& r) {
    if (!r.default_retry) r.default_retry.emplace(RetryDetails{ClusterRetryMode::Standard});
    return *r.default_retry;
}
GlobalOptions& default_global_options(KeyvoraConfig& c) {
    if (!c.options) c.options.emplace();
    return *c.options;
}

// For arguments phrased as "disable" whose stored option is phrased as "enable":
// disable_3des_key_reuse = true is stored as triple_des_key_reuse = false. An argument not given
// stays absent instead of turning into a value.
std::optional<bool> negated(const std::optional<bool>& v) {
    if (!v) return std::nullopt;
    return !*v;
}

// The check comes before default_options, so an absent argument does not leave an empty options
// block behind in the cluster.
template <class T>
void set_option(ClusterDetails& c, std::optional<T> Options::*field, const std::optional<T>& value) {
    if (value) default_options(c).*field = *value;
}

// Check the sense of each pair before changing a line: disable_key_availability_check is stored as
// given, while its at-creation counterpart is stored inverted.
void apply_option_values(ClusterDetails& c, const ApplyArgs& a) {
    set_option(c, &Options::disable_key_availability_check, a.disable_key_availability_check);
    set_option(c, &Options::check_key_availability_at_creation,
               negated(a.disable_key_availability_check_at_creation));
    set_option(c, &Options::triple_des_key_reuse, negated(a.disable_3des_key_reuse));
    set_option(c, &Options::validate_key_at_init, negated(a.disable_validate_key_at_init));
    set_option(c, &Options::use_static_object_handle, negated(a.not_use_static_object_handle));
    set_option(c, &Options::client_execution_timeout_in_seconds, a.client_execution_timeout_in_seconds);
    set_option(c, &Options::ecdh_without_kdf, negated(a.disable_ecdh_without_kdf));
    if (a.default_retry_mode) default_retry_details(default_retries(c)).mode = *a.default_retry_mode;
    set_option(c, &Options::clear_key_extraction, negated(a.disable_clear_key_extraction_in_software));
    set_option(c, &Options::certificate_storage, negated(a.disable_certificate_storage));
    set_option(c, &Options::sdk3_compatibility_mode, a.enable_sdk3_compatibility_mode);
    set_option(c, &Options::disable_basic_constraints_validation, a.disable_basic_constraints_validation);
    set_option(c, &Options::enable_ecdsa_with_weak_hash, negated(a.disable_ecdsa_with_weak_hash_function));
    set_option(c, &Options::ecdh_digest_kdf, a.enable_ecdh_digest_kdf);
    set_option(c, &Options::pkcs_aes_key_wrap_mapping, a.aes_key_wrap_mapping);
    set_option(c, &Options::ephemeral_software_keys_for_tls, a.enable_ephemeral_software_keys_for_tls);
    set_option(c, &Options::standalone_mode_for_tls, a.enable_standalone_mode_for_tls);
    set_option(c, &Options::initial_connection_max_retries, a.initial_connection_max_retries);
}

// Without a proxy type the proxy entries are ignored. With one, every entry is checked before
// anything is stored, so a bad entry leaves this cluster's old proxies in place; a good list
// replaces them whole and is not merged.
std::expected<void, ApplyError> apply_proxies(ClusterDetails& c, const ApplyArgs& a) {
    if (!a.proxy_type) return {};
    auto type = parse_proxy_type(*a.proxy_type);
    if (!type) return std::unexpected(ConfigError::validation(type.error().display()));
    if (!a.proxies) return std::unexpected(MissingProxyEntries{});
    for (const auto& entry : *a.proxies) {
        if (!validate_hostname(entry.hsm_hostname))
            return std::unexpected(ConfigError::validation(
                std::string(kHostnameErrorText) + " hsm-hostname has invalid value " + entry.hsm_hostname));
        if (auto split = split_host_port(entry.proxy_hostname); !split)
            return std::unexpected(ConfigError::validation(
                split.error().display() + " proxy-hostname has invalid value " + entry.proxy_hostname));
    }
    c.proxy_hostnames = ProxyHostnames{*type, *a.proxies};
    return {};
}

bool has_cluster_values(const ApplyArgs& a) {
    return a.cluster_id || a.hsm_addresses || a.hsm_ca_cert || a.server_client_cert_file ||
           a.server_client_key_file || a.client_cert_hsm_tls_file || a.client_key_hsm_tls_file;
}

// Two absent values are equal, one absent value is not. The index comparison has to come first: it
// guarantees that std::get on b finds the same alternative as in a and cannot throw. Log files are
// compared by path components, so "/var//log/a" equals "/var/log/a".
bool logging_equal(const std::optional<LogDetails>& a, const std::optional<LogDetails>& b) {
    if (!a || !b) return !a && !b;
    if (a->index() != b->index()) return false;
    if (const auto* ta = std::get_if<TermLogDetails>(&*a)) return *ta == std::get<TermLogDetails>(*b);
    const auto& fa = std::get<FileLogDetails>(*a);
    const auto& fb = std::get<FileLogDetails>(*b);
    return paths_equal(fa.log_file, fb.log_file) && fa.log_level == fb.log_level &&
           fa.log_interval == fb.log_interval;
}

// Uses only the cluster arguments; option, proxy and logging arguments have no effect on this
// path.
std::expected<void, ApplyError> add_cluster(KeyvoraConfig& config, const ApplyArgs& args,
                                            const ApplyContext& context) {
    auto read = read_config_text(default_config_template(context.exe_name));
    if (!read) return std::unexpected(ConfigError::read_shape());
    const KeyvoraConfig& template_config = *read;
    // A configuration still equal to its template holds only a placeholder block, so the new
    // cluster fills that block instead of standing beside it. With a one-block template, the first
    // add that changes a value leaves one block, and the next add finds a difference and appends a
    // second.
    const bool untouched = clusters_equal(template_config.clusters, config.clusters) &&
                           template_config.options == config.options &&
                           logging_equal(template_config.logging, config.logging);
    if (untouched) {
        if (config.clusters.empty()) return std::unexpected(ConfigError(ConfigError::Kind::MissingValues));
        apply_cluster_args(config.clusters.front().cluster, args);
        return {};
    }
    if (template_config.clusters.empty())
        return std::unexpected(ConfigError(ConfigError::Kind::MissingValues));
    // A copy of the template's last block, so the new cluster starts from template values and
    // takes nothing from the clusters already configured.
    KeyvoraCluster block = template_config.clusters.back();
    apply_cluster_args(block.cluster, args);
    config.clusters.push_back(std::move(block));
    return {};
}

std::expected<void, ApplyError> edit(KeyvoraConfig& config, const ApplyArgs& args,
                                     const ApplyContext& context) {
    // Identity values such as an id or addresses fit one cluster only, so they are refused when
    // there are several blocks and also when there are none. Options and proxies are not
    // restricted this way and go to every block below.
    if (config.clusters.size() != 1 && has_cluster_values(args))
        return std::unexpected(ConfigError(ConfigError::Kind::AmbiguousClusterBlocks, context.config_path));
    for (auto& block : config.clusters) {
        apply_cluster_args(block.cluster, args);
        apply_option_values(block.cluster, args);
        if (auto proxies = apply_proxies(block.cluster, args); !proxies) return proxies;
    }
    if (args.enable_validate_cluster_connection_at_init)
        default_global_options(config).validate_cluster_connection_at_init =
            *args.enable_validate_cluster_connection_at_init;
    // Runs on every edit, with or without logging arguments, so its demand for a log type also
    // applies to an edit that only changes options.
    if (auto logging = apply_logging_args(config, args); !logging) return std::unexpected(logging.error());
    return {};
}

// Splits at '/', dropping the empty pieces that doubled or trailing slashes leave: "./a//b/."
// gives ".", "a", "b". A ".." is kept as an ordinary piece. The views point into `path`, which
// must outlive the result.
std::vector<std::string_view> path_components(std::string_view path, bool& rooted) {
    rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        // A leading "." of a relative path counts; every other "." and every empty piece does not.
        if (!part.empty() && (part != "." || (!rooted && parts.empty() && start == 0))) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

constexpr std::string_view kAbsolutePathMessage = "The log-file parameter must be an absolute path";

}  // namespace

// Compares text only, without resolving links or "..". The rooted flags are needed because "/a"
// and "a" split into the same pieces.
bool paths_equal(std::string_view a, std::string_view b) {
    bool rooted_a = false;
    bool rooted_b = false;
    auto pa = path_components(a, rooted_a);
    auto pb = path_components(b, rooted_b);
    return rooted_a == rooted_b && pa == pb;
}

void apply_cluster_args(ClusterDetails& c, const ApplyArgs& a) {
    if (a.cluster_id) c.cluster_id = *a.cluster_id;
    // A given list replaces all servers, so an empty one leaves the cluster with none.
    if (a.hsm_addresses) {
        c.servers.clear();
        for (const auto& address : *a.hsm_addresses) c.servers.push_back(HsmDetails{address, kHsmPort, true});
    }
    if (a.hsm_ca_cert) c.hsm_ca_file = *a.hsm_ca_cert;
    if (a.server_client_cert_file) c.client_cert_path = *a.server_client_cert_file;
    if (a.server_client_key_file) c.client_key_path = *a.server_client_key_file;
    if (a.client_cert_hsm_tls_file) c.client_cert_hsm_tls_path = *a.client_cert_hsm_tls_file;
    if (a.client_key_hsm_tls_file) c.client_key_hsm_tls_path = *a.client_key_hsm_tls_file;
}

// Removes every block with a matching id, not just the first; finding no match is not an error.
void remove_clusters_by_id(std::vector<KeyvoraCluster>& clusters, const std::optional<std::string>& id) {
    std::erase_if(clusters, [&id](const KeyvoraCluster& block) { return block.cluster.cluster_id == id; });
}

bool clusters_equal(const std::vector<KeyvoraCluster>& a, const std::vector<KeyvoraCluster>& b) {
    return a == b;
}

// Builds the settings from the arguments alone. The order of the checks decides which single error
// is reported when several apply: type, then level, then what the type itself needs or refuses.
std::expected<LogDetails, ConfigError> build_log_details(const ApplyArgs& a) {
    if (!a.log_type) return std::unexpected(ConfigError::required("log-type"));
    if (!a.log_level) return std::unexpected(ConfigError::required("log-level"));
    if (*a.log_type == LogType::Term) {
        if (a.log_file) return std::unexpected(ConfigError::conflicting("log-type", "log-file"));
        if (a.log_rotation) return std::unexpected(ConfigError::conflicting("log-type", "log-rotation"));
        return TermLogDetails{*a.log_level};
    }
    if (!a.log_file) return std::unexpected(ConfigError::required("log-file"));
    if (!a.log_rotation) return std::unexpected(ConfigError::required("log-rotation"));
    if (!is_absolute_log_path(*a.log_file))
        return std::unexpected(ConfigError::validation(std::string(kAbsolutePathMessage)));
    return FileLogDetails{*a.log_file, *a.log_level, *a.log_rotation};
}

std::expected<void, ConfigError> apply_logging_args(KeyvoraConfig& config, const ApplyArgs& a) {
    // A given type starts afresh and carries nothing over: switching to file logging needs level,
    // file and rotation again, even if the configuration already has them.
    if (a.log_type) {
        auto built = build_log_details(a);
        if (!built) return std::unexpected(built.error());
        config.logging = std::move(*built);
        return {};
    }
    if (!config.logging) return std::unexpected(ConfigError::required("log-type"));
    if (auto* term = std::get_if<TermLogDetails>(&*config.logging)) {
        if (a.log_file) return std::unexpected(ConfigError::conflicting("log-type", "log-file"));
        if (a.log_rotation) return std::unexpected(ConfigError::conflicting("log-type", "log-rotation"));
        if (a.log_level) term->log_level = *a.log_level;
        return {};
    }
    auto& file = std::get<FileLogDetails>(*config.logging);
    // Checked ahead of the assignments, so a refused path leaves level, file and rotation as they
    // were.
    if (a.log_file && !is_absolute_log_path(*a.log_file))
        return std::unexpected(ConfigError::validation(std::string(kAbsolutePathMessage)));
    if (a.log_level) file.log_level = *a.log_level;
    if (a.log_file) file.log_file = *a.log_file;
    if (a.log_rotation) file.log_interval = *a.log_rotation;
    return {};
}

std::expected<void, ApplyError> apply_command(KeyvoraConfig& config, CommandKind kind, ApplyArgs args,
                                              const ApplyContext& context) {
    switch (kind) {
        case CommandKind::RemoveCluster:
            remove_clusters_by_id(config.clusters, args.cluster_id);
            return {};
        case CommandKind::AddCluster:
            return add_cluster(config, args, context);
        case CommandKind::Edit:
            return edit(config, args, context);
    }
    return {};
}

}  // namespace configure
