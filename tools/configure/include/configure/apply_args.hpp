// The edit request: the command kind and every value that can change the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "provider_config/config.hpp"

namespace configure {

enum class CommandKind { Edit, AddCluster, RemoveCluster };

enum class LogType { Term, File };

/// Every field is absent unless its option exists for the client kind and was given. Each switch
/// pair is one three-state value named after the pair's first flag.
struct ApplyArgs {
    std::optional<std::uint64_t> client_execution_timeout_in_seconds;
    std::optional<std::vector<std::string>> hsm_addresses;
    std::optional<std::string> server_client_cert_file;
    std::optional<std::string> server_client_key_file;
    std::optional<std::string> client_cert_hsm_tls_file;
    std::optional<std::string> client_key_hsm_tls_file;
    std::optional<std::string> hsm_ca_cert;
    std::optional<std::string> log_file;
    std::optional<std::string> cluster_id;
    std::optional<std::string> proxy_type;
    std::optional<std::vector<provider_config::ProxyEntry>> proxies;
    std::optional<std::uint32_t> initial_connection_max_retries;
    std::optional<provider_config::TextMap> aes_key_wrap_mapping;
    std::optional<bool> disable_key_availability_check;
    std::optional<bool> disable_key_availability_check_at_creation;
    std::optional<bool> disable_3des_key_reuse;
    std::optional<bool> disable_validate_key_at_init;
    std::optional<bool> not_use_static_object_handle;
    std::optional<LogType> log_type;
    std::optional<bool> disable_ecdh_without_kdf;
    std::optional<provider_config::ClusterRetryMode> default_retry_mode;
    std::optional<bool> disable_certificate_storage;
    std::optional<bool> disable_clear_key_extraction_in_software;
    std::optional<bool> enable_sdk3_compatibility_mode;
    std::optional<bool> disable_basic_constraints_validation;
    std::optional<bool> enable_validate_cluster_connection_at_init;
    std::optional<bool> disable_ecdsa_with_weak_hash_function;
    std::optional<bool> enable_ecdh_digest_kdf;
    std::optional<bool> enable_ephemeral_software_keys_for_tls;
    std::optional<bool> enable_standalone_mode_for_tls;
    std::optional<provider_config::LogInterval> log_rotation;
    std::optional<provider_config::LogLevel> log_level;
};

}  // namespace configure
