/*
 * Writes debug text for the service's value types and does the checked last step of two builders.
 * The debug_fmt methods pass their fields to a struct formatter in a fixed order and close it with
 * finish(). The build() methods are rvalue-qualified: they move the collected fields into the
 * finished value, or return a BuildError naming the first required field that is missing. Cluster
 * treats one field specially, so that a password which has been set is replaced by fixed text
 * before it reaches the formatter.
 */
#include "orv_sdk_keyvorav2/types.hpp"

namespace orv_sdk_keyvorav2::types {

void Certificates::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Certificates")
        .field("cluster_csr", cluster_csr)
        .field("hsm_certificate", hsm_certificate)
        .field("orv_hardware_certificate", orv_hardware_certificate)
        .field("manufacturer_hardware_certificate", manufacturer_hardware_certificate)
        .field("cluster_certificate", cluster_certificate)
        .finish();
}

void BackupRetentionPolicy::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("BackupRetentionPolicy").field("type", type).field("value", value).finish();
}

void Tag::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Tag").field("key", key).field("value", value).finish();
}

// Key is tested before value, so a builder holding neither reports `key`. Both tests come before
// the moves, so nothing has been taken out of the builder when an error is returned.
std::expected<Tag, BuildError> TagBuilder::build() && {
    if (!key)
        return std::unexpected(
            BuildError("key", "key was not specified but it is required when building Tag"));
    if (!value) {
        return std::unexpected(
            BuildError("value", "value was not specified but it is required when building Tag"));
    }
    return Tag{std::move(*key), std::move(*value)};
}

void Hsm::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Hsm")
        .field("availability_zone", availability_zone)
        .field("cluster_id", cluster_id)
        .field("subnet_id", subnet_id)
        .field("eni_id", eni_id)
        .field("eni_ip", eni_ip)
        .field("eni_ipv6", eni_ipv6)
        .field("hsm_id", hsm_id)
        .field("hsm_type", hsm_type)
        .field("state", state)
        .field("state_message", state_message)
        .finish();
}

// hsm_id is the one required field here; the others are handed over as they stand, set or not.
std::expected<Hsm, BuildError> HsmBuilder::build() && {
    if (!hsm_id) {
        return std::unexpected(
            BuildError("hsm_id", "hsm_id was not specified but it is required when building Hsm"));
    }
    // Values are matched by position, so this order has to follow the one Hsm expects; two swapped
    // fields of the same type would still compile.
    return Hsm{std::move(availability_zone),
               std::move(cluster_id),
               std::move(subnet_id),
               std::move(eni_id),
               std::move(eni_ip),
               std::move(eni_ipv6),
               std::move(*hsm_id),
               std::move(hsm_type),
               std::move(state),
               std::move(state_message)};
}

namespace {
// A field value that prints fixed text in place of a secret. It writes the quotes itself, so the
// output reads like an ordinary string field.
struct Redacted {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str("\"*** Sensitive Data Redacted ***\"");
    }
};
}  // namespace

void Cluster::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // Kept in a variable because the password branch below splits the chain of field calls.
    auto s = f.debug_struct("Cluster");
    s.field("backup_policy", backup_policy)
        .field("backup_retention_policy", backup_retention_policy)
        .field("cluster_id", cluster_id)
        .field("create_timestamp", create_timestamp)
        .field("hsms", hsms)
        .field("hsm_type", hsm_type)
        .field("hsm_type_rollback_expiration", hsm_type_rollback_expiration);
    // An unset password goes through unchanged, so the output still shows whether one was set.
    if (pre_co_password) {
        s.field("pre_co_password", Redacted{});
    } else {
        s.field("pre_co_password", pre_co_password);
    }
    s.field("security_group", security_group)
        .field("source_backup_id", source_backup_id)
        .field("state", state)
        .field("state_message", state_message)
        .field("subnet_mapping", subnet_mapping)
        .field("vpc_id", vpc_id)
        .field("network_type", network_type)
        .field("certificates", certificates)
        .field("tag_list", tag_list)
        .field("mode", mode)
        .finish();
}

void DescribeClustersOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("DescribeClustersOutput")
        .field("clusters", clusters)
        .field("next_token", next_token)
        .field("_request_id", _request_id)
        .finish();
}

}  // namespace orv_sdk_keyvorav2::types
