// The endpoint partition table: partitions (id, region pattern, exact regions with overrides,
// outputs), its JSON reader, the region lookup and the diagnostics record of one resolution. Every
// service client uses these pieces with its own once-loaded table (`PartitionTableCell`).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"

namespace re2 {
class RE2;
}

namespace orv_sdk_keyvorav2::endpoint_lib {

using orv_kestro_types::BoxError;

/// The last diagnostic message of one endpoint resolution; recording replaces the previous one.
class EndpointDiagnostics {
public:
    void report(std::string message) { last_ = std::move(message); }
    const std::optional<std::string>& last() const noexcept { return last_; }
    /// The last message as an owned error, or null.
    BoxError take_source() {
        if (!last_) return nullptr;
        auto out = orv_kestro_types::box_message(std::move(*last_));
        last_.reset();
        return out;
    }

private:
    std::optional<std::string> last_;
};

/// A host label (or, with `allow_subdomains`, dot-separated labels, empty ones failing): 1 to 63
/// bytes, no leading '-', only Unicode letters and digits and '-'.
bool is_valid_host_label(std::string_view label, bool allow_subdomains, EndpointDiagnostics& diagnostics);

struct PartitionOutput {
    std::string name;
    std::string dns_suffix;
    std::string dual_stack_dns_suffix;
    bool supports_fips = false;
    bool supports_dual_stack = false;
    std::string implicit_global_region;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const PartitionOutput&, const PartitionOutput&) = default;
};

struct PartitionOutputOverride {
    std::optional<std::string> name;
    std::optional<std::string> dns_suffix;
    std::optional<std::string> dual_stack_dns_suffix;
    std::optional<bool> supports_fips;
    std::optional<bool> supports_dual_stack;
    std::optional<std::string> implicit_global_region;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A region's resolved outputs; the texts refer into the table.
struct ResolvedPartition {
    std::string_view name;
    std::string_view dns_suffix;
    std::string_view dual_stack_dns_suffix;
    bool supports_fips = false;
    bool supports_dual_stack = false;
    std::string_view implicit_global_region;
};

/// A compiled region pattern (RE2 syntax over the name's bytes), shared by every copy of the table.
/// Matching takes time linear in the region's length and uses no recursion.
class RegionPattern {
public:
    /// Nothing when RE2 refuses the pattern, when it is over 4,096 bytes, when a count is above 1000
    /// or has a leading zero, or when its compiled form would need more than 1 MiB.
    static std::optional<RegionPattern> compile(std::string_view pattern);
    /// Whether the pattern matches anywhere in `region`.
    bool search(std::string_view region) const;

private:
    explicit RegionPattern(std::shared_ptr<const re2::RE2> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const re2::RE2> compiled_;
};

struct PartitionMetadata {
    std::string id;
    std::string region_regex_text;
    RegionPattern region_regex;
    std::map<std::string, PartitionOutputOverride, std::less<>> regions;
    PartitionOutput outputs;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

class PartitionResolver {
public:
    PartitionResolver() = default;
    explicit PartitionResolver(std::vector<PartitionMetadata> partitions)
        : partitions_(std::move(partitions)) {}
    const std::vector<PartitionMetadata>& partitions() const noexcept { return partitions_; }

    /// Exact region name in any partition first, then the first matching pattern, then the "orv"
    /// partition; without one, "no ORV partition!" is recorded and nothing returned.
    std::optional<ResolvedPartition> resolve_partition(std::string_view region,
                                                       EndpointDiagnostics& diagnostics) const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::vector<PartitionMetadata> partitions_;
};

/// A reader failure: its message and, for the outputs of a partition, the specific cause.
class PartitionParseError final : public orv_kestro_types::ErrorBase<PartitionParseError> {
public:
    explicit PartitionParseError(std::string message, BoxError source = nullptr)
        : message_(std::move(message)), source_(std::move(source)) {}
    const std::string& message() const noexcept { return message_; }
    std::string display() const override { return message_; }
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    std::string message_;
    BoxError source_;
};

std::expected<PartitionResolver, PartitionParseError> parse_partitions_json(std::string_view document);

/// The built-in partition document.
std::string_view builtin_partitions_json() noexcept;

/// Why no table could be loaded from the file named by KESTRO_CLIENT_SDK_CUSTOM_PARTITION:
/// "should be able to read a custom partition JSON" or "valid JSON", with the cause's text kept so
/// every endpoint resolution can report it again.
class PartitionLoadError final : public orv_kestro_types::ErrorBase<PartitionLoadError> {
public:
    PartitionLoadError(std::string message, std::string cause)
        : message_(std::move(message)),
          cause_(std::move(cause)),
          source_(orv_kestro_types::box_message(cause_)) {}
    PartitionLoadError(const PartitionLoadError& other) : PartitionLoadError(other.message_, other.cause_) {}
    PartitionLoadError& operator=(const PartitionLoadError& other) {
        if (this != &other) *this = PartitionLoadError(other);
        return *this;
    }
    PartitionLoadError(PartitionLoadError&&) noexcept = default;
    PartitionLoadError& operator=(PartitionLoadError&&) noexcept = default;
    std::string display() const override { return message_; }
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string message_;
    std::string cause_;
    BoxError source_;
};

using PartitionTable = std::expected<PartitionResolver, PartitionLoadError>;

/// Reads the table named by KESTRO_CLIENT_SDK_CUSTOM_PARTITION (or the built-in document when the
/// variable is unset or not text); debug events go to `log_target`. Never ends the process.
PartitionTable load_partitions(const orv_types::env::Env& env, const orv_types::fs::Fs& fs,
                               std::string_view log_target);

/// One client's process-wide table: loaded once, on first use, from the real environment and
/// file system; every caller gets a copy.
/// Thread safety: distinct objects: safe. Shared objects: safe; the first callers on several
/// threads wait for one load (`std::call_once`), and the table is copied out.
class PartitionTableCell {
public:
    explicit PartitionTableCell(std::string_view log_target) : log_target_(log_target) {}
    PartitionTable get();

private:
    std::string_view log_target_;
    std::once_flag once_;
    std::optional<PartitionTable> table_;
};

}  // namespace orv_sdk_keyvorav2::endpoint_lib
