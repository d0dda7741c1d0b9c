// Setting values read from the environment and profile files, and the retry error kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_kestro_types::retry {

// Standard is the mode a default RetryConfig starts with. Parsing yields one of these two values
// or a RetryModeParseError, so no third "unknown" state has to be handled.
enum class RetryMode : std::uint8_t { Standard = 0, Adaptive = 1 };
/// "Standard" or "Adaptive".
std::string_view name(RetryMode mode) noexcept;
inline void debug_fmt(debug::Formatter& f, RetryMode mode) { f.write_str(name(mode)); }

class RetryModeParseError final : public ErrorBase<RetryModeParseError> {
public:
    // The argument is the rejected input, not a finished sentence: input() hands it back
    // unchanged, and debug() prints it under the label "message".
    explicit RetryModeParseError(std::string message) : message_(std::move(message)) {}
    /// The trimmed input.
    const std::string& input() const noexcept { return message_; }
    std::string display() const override;
    std::string debug() const override { return "RetryModeParseError { message: \"" + message_ + "\" }"; }

private:
    std::string message_;
};

/// Surrounding white space removed, then "standard" or "adaptive" in any ASCII case.
std::expected<RetryMode, RetryModeParseError> parse_retry_mode(std::string_view text);

}  // namespace orv_kestro_types::retry

namespace orv_kestro_types::checksum_config {

// Kept as a separate type from the response enum, though the enumerators match, so that the
// compiler rejects a request setting passed where a response setting is expected.
enum class RequestChecksumCalculation : std::uint8_t { WhenSupported = 0, WhenRequired = 1 };
enum class ResponseChecksumValidation : std::uint8_t { WhenSupported = 0, WhenRequired = 1 };

class UnknownRequestChecksumCalculationError final
    : public ErrorBase<UnknownRequestChecksumCalculationError> {
public:
    // Takes ownership of the text, so the error stays valid after the string_view given to the
    // parser has gone.
    explicit UnknownRequestChecksumCalculationError(std::string value) : value_(std::move(value)) {}
    const std::string& value() const noexcept { return value_; }
    std::string display() const override;

private:
    std::string value_;
};

class UnknownResponseChecksumValidationError final
    : public ErrorBase<UnknownResponseChecksumValidationError> {
public:
    explicit UnknownResponseChecksumValidationError(std::string value) : value_(std::move(value)) {}
    const std::string& value() const noexcept { return value_; }
    std::string display() const override;

private:
    std::string value_;
};

/// Not trimmed: "when_supported" or "when_required" in any ASCII case.
std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
parse_request_checksum_calculation(std::string_view text);
// Fails with its own error type, so a caller can tell a bad response setting from a bad request
// setting by type alone.
std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
parse_response_checksum_validation(std::string_view text);

}  // namespace orv_kestro_types::checksum_config

namespace orv_kestro_types::behavior_version {

/// The tag that selects the SDK's defaults; ordered oldest to newest.
class BehaviorVersion {
public:
    // Declaration order is the comparison order, so entries must stay oldest first.
    enum class Version : std::uint8_t { V2023_11_09, V2024_03_28, V2025_01_17, V2025_08_07, V2026_01_12 };

    constexpr explicit BehaviorVersion(Version v) noexcept : version_(v) {}
    // Names the newest enumerator by hand; adding a later version does not move it until this line
    // changes too.
    static constexpr BehaviorVersion latest() noexcept { return BehaviorVersion(Version::V2026_01_12); }
    constexpr Version version() const noexcept { return version_; }
    // The bound is inclusive: V2025_01_17 (2) is at least V2024_03_28 (1) and at least itself, but
    // not at least V2025_08_07 (3).
    constexpr bool is_at_least(BehaviorVersion other) const noexcept { return version_ >= other.version_; }
    /// Prints "BehaviorVersion(V2024_03_28)".
    void debug_fmt(debug::Formatter& f) const;

    // Compares version_, the sole member, so it agrees with is_at_least; defaulting it also
    // supplies == and !=.
    friend constexpr auto operator<=>(BehaviorVersion, BehaviorVersion) = default;

private:
    // Has no default value, and the class has no default constructor, so each holder must choose a
    // version explicitly.
    Version version_;
};

}  // namespace orv_kestro_types::behavior_version

namespace orv_kestro_types {
using behavior_version::BehaviorVersion;
using retry::ErrorKind;
using retry::RetryMode;
}  // namespace orv_kestro_types
