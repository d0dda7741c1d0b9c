// The client configuration file's records. Field order is the order of the keys in the written file;
// every optional field keeps its absent state apart from every value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_config/logging.hpp"

namespace provider_config {

/// A JSON object of string values. Kept sorted by key so that the written file does not depend on
/// hashing: the same configuration always produces the same bytes.
using TextMap = std::map<std::string, std::string>;

enum class ProxyType { Passthrough, Strict, Loose };
enum class ClusterRetryMode { Off, Standard };

/// The file spelling of each enumerator ("passthrough", "strict", "loose" / "off", "standard").
std::string_view proxy_type_name(ProxyType type) noexcept;
std::string_view retry_mode_name(ClusterRetryMode mode) noexcept;
/// Exact, case-sensitive spellings; nullopt for anything else.
std::optional<ProxyType> proxy_type_from_name(std::string_view name) noexcept;
std::optional<ClusterRetryMode> retry_mode_from_name(std::string_view name) noexcept;

struct HsmDetails {
    std::string hostname;
    std::uint16_t port = 0;
    bool enable = false;
    bool operator==(const HsmDetails&) const = default;
};

struct ProxyEntry {
    std::string hsm_hostname;
    std::string proxy_hostname;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyHostnames {
    ProxyType proxy_type = ProxyType::Passthrough;
    std::vector<ProxyEntry> proxy_map;
    bool operator==(const ProxyHostnames&) const = default;
};

/// Address-translation data: only read and written back, never interpreted by the tool.
struct OldNetworkData {
    std::string translation_type;
    TextMap address_map;
    bool operator==(const OldNetworkData&) const = default;
};

struct RetryDetails {
    ClusterRetryMode mode = ClusterRetryMode::Standard;
    bool operator==(const RetryDetails&) const = default;
};

struct Retries {
    std::optional<RetryDetails> default_retry;  // JSON key "default"
    bool operator==(const Retries&) const = default;
};

struct Options {
    std::optional<std::string> cluster_info_file;
    std::optional<bool> disable_key_availability_check;
    std::optional<bool> validate_key_at_init;
    std::optional<bool> use_static_object_handle;
    std::optional<std::uint64_t> client_execution_timeout_in_seconds;
    std::optional<bool> check_key_availability_at_creation;
    std::optional<bool> triple_des_key_reuse;
    std::optional<bool> ecdh_without_kdf;
    std::optional<bool> clear_key_extraction;
    std::optional<bool> certificate_storage;
    std::optional<bool> sdk3_compatibility_mode;
    std::optional<bool> disable_basic_constraints_validation;
    std::optional<bool> enable_ecdsa_with_weak_hash;
    std::optional<bool> ecdh_digest_kdf;
    std::optional<TextMap> pkcs_aes_key_wrap_mapping;
    std::optional<bool> ephemeral_software_keys_for_tls;
    std::optional<bool> standalone_mode_for_tls;
    std::optional<std::uint32_t> initial_connection_max_retries;
    bool operator==(const Options&) const = default;
};

struct ClusterDetails {
    std::optional<std::string> client_cert_path;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> client_key_path;
    std::optional<std::string> client_cert_hsm_tls_path;
    std::optional<std::string> client_key_hsm_tls_path;
    std::string hsm_ca_file;
    std::optional<std::string> cluster_id;
    std::vector<HsmDetails> servers;
    std::optional<Options> options;
    std::optional<Retries> retries;
    std::optional<OldNetworkData> network_data;
    std::optional<ProxyHostnames> proxy_hostnames;
    bool operator==(const ClusterDetails&) const = default;
};

struct KeyvoraCluster {
    std::string type;
    ClusterDetails cluster;
    bool operator==(const KeyvoraCluster&) const = default;
};

struct GlobalOptions {
    std::optional<bool> validate_cluster_connection_at_init;
    bool operator==(const GlobalOptions&) const = default;
};

/// The document root.
struct KeyvoraConfig {
    std::vector<KeyvoraCluster> clusters;
    std::optional<GlobalOptions> options;
    std::optional<LogDetails> logging;
};

}  // namespace provider_config
