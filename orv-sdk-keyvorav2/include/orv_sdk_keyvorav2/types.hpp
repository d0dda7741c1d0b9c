// The service's records and enumerations as the DescribeClusters reply carries them. Every member
// is optional unless a builder says otherwise; enumerations keep an unknown wire text verbatim.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_sdk_keyvorav2::types {

/// An enumeration value the client does not know, with the text as received.
struct UnknownVariantValue {
    // Owned copy of the received text, so it stays valid after the reply body is gone.
    std::string text;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("UnknownVariantValue").field(text).finish();
    }
    friend bool operator==(const UnknownVariantValue&, const UnknownVariantValue&) = default;
};

/// A service enumeration: `Traits::Kind` lists the named values and a last `Unknown`;
/// `Traits::kValues` pairs each named value's name with its wire text, in the same order.
template <class Traits>
class WireEnum {
public:
    using Kind = typename Traits::Kind;

    // A value built here from Kind::Unknown holds empty text, so its as_str() is an empty view;
    // from_str is what fills the text in.
    WireEnum(Kind kind) : kind_(kind) {}  // NOLINT: a named value converts implicitly

    /// Exact, case-sensitive; any other text is Unknown holding that text.
    static WireEnum from_str(std::string_view text) {
        // The index of the matching pair is cast straight to Kind, so row i of kValues has to
        // describe enumerator i. For ClusterState, "DEGRADED" matches at i = 2 and becomes
        // Kind::Degraded.
        for (std::size_t i = 0; i < std::size(Traits::kValues); ++i) {
            if (Traits::kValues[i].second == text) return WireEnum(static_cast<Kind>(i));
        }
        WireEnum out(Kind::Unknown);
        // Takes a copy because the caller's text may not outlive the call: read_enum passes a view
        // of a local string.
        out.unknown_ = UnknownVariantValue{std::string(text)};
        return out;
    }

    Kind kind() const noexcept { return kind_; }
    /// The wire text (the received text for Unknown).
    std::string_view as_str() const noexcept {
        // Unknown has no row in kValues: its number equals the array length, so using it as an
        // index would read past the end. For Unknown the view points into this object and must not
        // outlive it; for named values it points at static text.
        if (kind_ == Kind::Unknown) return unknown_.text;
        return Traits::kValues[static_cast<std::size_t>(kind_)].second;
    }
    /// `Degraded`, or `Unknown(UnknownVariantValue("x"))`.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        // Unknown is handled first here too, because the index in the other branch is valid for
        // named kinds only.
        if (kind_ == Kind::Unknown) {
            f.debug_tuple("Unknown").field(unknown_).finish();
        } else {
            f.write_str(Traits::kValues[static_cast<std::size_t>(kind_)].first);
        }
    }
    // Compares the kind and the held text, so two Unknown values are equal only when they hold the
    // same text.
    friend bool operator==(const WireEnum&, const WireEnum&) = default;
    // Looks at the kind alone: an Unknown value equals Kind::Unknown whatever text it holds.
    friend bool operator==(const WireEnum& a, Kind k) noexcept { return a.kind_ == k; }

private:
    Kind kind_;
    // Filled only by from_str when no row matches. It stays empty for named kinds, so the
    // defaulted equality comes down to the kind for them.
    UnknownVariantValue unknown_;
};

namespace detail {
using NameWire = std::pair<std::string_view, std::string_view>;
// A new state needs an enumerator before Unknown and a row at the same position in kValues. A row
// out of place still compiles, but from_str and as_str would then pair the wrong name and text.
struct ClusterStateTraits {
    enum class Kind {
        Active,
        CreateInProgress,
        Degraded,
        Deleted,
        DeleteInProgress,
        Initialized,
        InitializeInProgress,
        ModifyInProgress,
        RollbackInProgress,
        Uninitialized,
        UpdateInProgress,
        // Must stay last: its number, 11, is the length of kValues, so no index found by from_str
        // can produce it.
        Unknown
    };
    static constexpr NameWire kValues[] = {
        {"Active", "ACTIVE"},
        {"CreateInProgress", "CREATE_IN_PROGRESS"},
        {"Degraded", "DEGRADED"},
        {"Deleted", "DELETED"},
        {"DeleteInProgress", "DELETE_IN_PROGRESS"},
        {"Initialized", "INITIALIZED"},
        {"InitializeInProgress", "INITIALIZE_IN_PROGRESS"},
        {"ModifyInProgress", "MODIFY_IN_PROGRESS"},
        {"RollbackInProgress", "ROLLBACK_IN_PROGRESS"},
        {"Uninitialized", "UNINITIALIZED"},
        {"UpdateInProgress", "UPDATE_IN_PROGRESS"},
    };
};
// A separate, shorter set than the cluster states: "INITIALIZED" is a named value for a cluster
// but Unknown for an HSM.
struct HsmStateTraits {
    enum class Kind { Active, CreateInProgress, Degraded, Deleted, DeleteInProgress, Unknown };
    static constexpr NameWire kValues[] = {
        {"Active", "ACTIVE"},   {"CreateInProgress", "CREATE_IN_PROGRESS"}, {"Degraded", "DEGRADED"},
        {"Deleted", "DELETED"}, {"DeleteInProgress", "DELETE_IN_PROGRESS"},
    };
};
struct NetworkTypeTraits {
    enum class Kind { Dualstack, Ipv4, Unknown };
    static constexpr NameWire kValues[] = {{"Dualstack", "DUALSTACK"}, {"Ipv4", "IPV4"}};
};
struct ClusterModeTraits {
    enum class Kind { Fips, NonFips, Unknown };
    // The underscore is part of the match, so "NON_FIPS" gives NonFips while "NONFIPS" gives
    // Unknown.
    static constexpr NameWire kValues[] = {{"Fips", "FIPS"}, {"NonFips", "NON_FIPS"}};
};
struct BackupPolicyTraits {
    // With a single named value, any text other than exactly "DEFAULT" is kept as Unknown,
    // "default" included.
    enum class Kind { Default, Unknown };
    static constexpr NameWire kValues[] = {{"Default", "DEFAULT"}};
};
struct BackupRetentionTypeTraits {
    enum class Kind { Days, Unknown };
    static constexpr NameWire kValues[] = {{"Days", "DAYS"}};
};
}  // namespace detail

using ClusterState = WireEnum<detail::ClusterStateTraits>;
using HsmState = WireEnum<detail::HsmStateTraits>;
using NetworkType = WireEnum<detail::NetworkTypeTraits>;
using ClusterMode = WireEnum<detail::ClusterModeTraits>;
using BackupPolicy = WireEnum<detail::BackupPolicyTraits>;
using BackupRetentionType = WireEnum<detail::BackupRetentionTypeTraits>;

/// A required member missing at build time: "{field} was missing: {text}".
class BuildError final : public orv_kestro_types::ErrorBase<BuildError> {
public:
    BuildError(std::string field, std::string text) : field_(std::move(field)), text_(std::move(text)) {}
    const std::string& field() const noexcept { return field_; }
    std::string display() const override { return field_ + " was missing: " + text_; }

private:
    std::string field_;
    std::string text_;
};

// A certificate missing from the reply and one sent as null both end as nullopt, so a reader of
// this struct cannot tell the two apart.
struct Certificates {
    std::optional<std::string> cluster_csr;
    std::optional<std::string> hsm_certificate;
    std::optional<std::string> orv_hardware_certificate;
    std::optional<std::string> manufacturer_hardware_certificate;
    std::optional<std::string> cluster_certificate;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

struct BackupRetentionPolicy {
    std::optional<BackupRetentionType> type;
    // Kept as the text received; the reply reader does not turn it into a number, even when the
    // type is Days.
    std::optional<std::string> value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

// Both members are plain strings, so a missing one has to be caught in TagBuilder, where it can
// still be seen as absent.
struct Tag {
    std::string key;
    std::string value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

// Gathers the members in whatever order the JSON gives them. build() is callable on an rvalue
// only, so a caller has to write std::move and must treat the builder as used up afterwards.
struct TagBuilder {
    std::optional<std::string> key;
    std::optional<std::string> value;
    /// `key` is checked first, then `value`.
    std::expected<Tag, BuildError> build() &&;
};

struct Hsm {
    std::optional<std::string> availability_zone;
    std::optional<std::string> cluster_id;
    std::optional<std::string> subnet_id;
    std::optional<std::string> eni_id;
    std::optional<std::string> eni_ip;
    std::optional<std::string> eni_ipv6;
    // The one member here that is not optional. HsmBuilder holds it as optional, and parse_hsm
    // turns a failed build into an error for the whole reply.
    std::string hsm_id;
    std::optional<std::string> hsm_type;
    std::optional<HsmState> state;
    std::optional<std::string> state_message;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

// Mirrors Hsm member by member, differing in hsm_id alone; a member added to one has to be added
// to the other and to parse_hsm.
struct HsmBuilder {
    std::optional<std::string> availability_zone;
    std::optional<std::string> cluster_id;
    std::optional<std::string> subnet_id;
    std::optional<std::string> eni_id;
    std::optional<std::string> eni_ip;
    std::optional<std::string> eni_ipv6;
    std::optional<std::string> hsm_id;
    std::optional<std::string> hsm_type;
    std::optional<HsmState> state;
    std::optional<std::string> state_message;
    std::expected<Hsm, BuildError> build() &&;
};

// Has no required member, so parse_cluster fills it directly without a builder, and the JSON `{}`
// gives a cluster with every member absent.
struct Cluster {
    std::optional<BackupPolicy> backup_policy;
    std::optional<BackupRetentionPolicy> backup_retention_policy;
    std::optional<std::string> cluster_id;
    std::optional<orv_kestro_types::DateTime> create_timestamp;
    // Absent when the reply omits the list or sends null; an empty JSON array gives a present,
    // empty vector instead.
    std::optional<std::vector<Hsm>> hsms;
    std::optional<std::string> hsm_type;
    std::optional<orv_kestro_types::DateTime> hsm_type_rollback_expiration;
    // The redaction belongs to debug_fmt and not to the stored text, so print a cluster through
    // debug_fmt rather than copying this member into a log.
    std::optional<std::string> pre_co_password;
    std::optional<std::string> security_group;
    std::optional<std::string> source_backup_id;
    std::optional<ClusterState> state;
    std::optional<std::string> state_message;
    // Entries whose JSON value is null are dropped while reading, so a key found here has a string
    // that was really sent.
    std::optional<std::unordered_map<std::string, std::string>> subnet_mapping;
    std::optional<std::string> vpc_id;
    std::optional<NetworkType> network_type;
    std::optional<Certificates> certificates;
    std::optional<std::vector<Tag>> tag_list;
    std::optional<ClusterMode> mode;
    /// Shows a present `pre_co_password` as "*** Sensitive Data Redacted ***".
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

struct DescribeClustersOutput {
    std::optional<std::vector<Cluster>> clusters;
    std::optional<std::string> next_token;
    // Comes from the response headers and not from the JSON body; parse_describe_clusters_output
    // sets it once the body has been read.
    std::optional<std::string> _request_id;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

}  // namespace orv_sdk_keyvorav2::types
