// Retry decision values: a retry strategy's answer before an attempt (ShouldAttempt), a retry
// classifier's verdict on a failed attempt (RetryAction) and why a retry is indicated (RetryReason).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_kestro_runtime_api::client::retries {

using orv_kestro_types::retry::ErrorKind;

/// Yes (attempt now), No (make no attempt) or YesAfterDelay (attempt after the delay).
class ShouldAttempt {
public:
    enum class Kind { Yes, No, YesAfterDelay };

    static constexpr ShouldAttempt yes() noexcept { return ShouldAttempt(Kind::Yes, {}); }
    static constexpr ShouldAttempt no() noexcept { return ShouldAttempt(Kind::No, {}); }
    static constexpr ShouldAttempt yes_after_delay(std::chrono::nanoseconds delay) noexcept {
        return ShouldAttempt(Kind::YesAfterDelay, delay);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The delay of YesAfterDelay; zero otherwise.
    constexpr std::chrono::nanoseconds delay() const noexcept { return delay_; }
    constexpr bool operator==(const ShouldAttempt&) const = default;

    /// Yes, No, YesAfterDelay(1.5s)
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    constexpr ShouldAttempt(Kind kind, std::chrono::nanoseconds delay) : kind_(kind), delay_(delay) {}
    Kind kind_;
    std::chrono::nanoseconds delay_;
};

/// Why a retry is indicated: a retryable error of some kind, maybe with a delay the failed attempt
/// asked for.
struct RetryReason {
    ErrorKind kind;
    std::optional<std::chrono::nanoseconds> retry_after;

    static RetryReason retryable_error(ErrorKind kind, std::optional<std::chrono::nanoseconds> retry_after = {}) {
        return RetryReason{kind, retry_after};
    }
    bool operator==(const RetryReason&) const = default;

    /// "transient error error" or "throttling error error after 2s".
    std::string display() const;
    /// RetryableError { kind: TransientError, retry_after: Some(2s) }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A retry classifier's verdict.
class RetryAction {
public:
    enum class Kind { NoActionIndicated, RetryIndicated, RetryForbidden };

    static RetryAction no_action_indicated() { return RetryAction(Kind::NoActionIndicated, {}); }
    static RetryAction retry_indicated(RetryReason reason) { return RetryAction(Kind::RetryIndicated, reason); }
    static RetryAction retry_forbidden() { return RetryAction(Kind::RetryForbidden, {}); }
    static RetryAction transient_error() { return retry_indicated(RetryReason::retryable_error(ErrorKind::TransientError)); }
    static RetryAction throttling_error() { return retry_indicated(RetryReason::retryable_error(ErrorKind::ThrottlingError)); }
    static RetryAction server_error() { return retry_indicated(RetryReason::retryable_error(ErrorKind::ServerError)); }
    static RetryAction client_error() { return retry_indicated(RetryReason::retryable_error(ErrorKind::ClientError)); }

    Kind kind() const noexcept { return kind_; }
    /// The reason of RetryIndicated.
    const std::optional<RetryReason>& reason() const noexcept { return reason_; }
    bool operator==(const RetryAction&) const = default;

    /// "no action indicated", "retry {reason}", "retry forbidden".
    std::string display() const;
    /// NoActionIndicated, RetryIndicated(RetryableError { ... }), RetryForbidden
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    RetryAction(Kind kind, std::optional<RetryReason> reason) : kind_(kind), reason_(reason) {}
    Kind kind_;
    std::optional<RetryReason> reason_;
};

}  // namespace orv_kestro_runtime_api::client::retries
