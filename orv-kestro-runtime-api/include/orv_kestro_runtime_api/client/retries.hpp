// Retry decision values, classifiers and strategy. Values: a retry strategy's answer before an attempt
// (ShouldAttempt), a retry classifier's verdict on a failed attempt (RetryAction) and why a retry is
// indicated (RetryReason).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/client/common.hpp"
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

    static RetryReason retryable_error(ErrorKind kind,
                                       std::optional<std::chrono::nanoseconds> retry_after = {}) {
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
    static RetryAction retry_indicated(RetryReason reason) {
        return RetryAction(Kind::RetryIndicated, reason);
    }
    static RetryAction retry_forbidden() { return RetryAction(Kind::RetryForbidden, {}); }
    static RetryAction transient_error() {
        return retry_indicated(RetryReason::retryable_error(ErrorKind::TransientError));
    }
    static RetryAction throttling_error() {
        return retry_indicated(RetryReason::retryable_error(ErrorKind::ThrottlingError));
    }
    static RetryAction server_error() {
        return retry_indicated(RetryReason::retryable_error(ErrorKind::ServerError));
    }
    static RetryAction client_error() {
        return retry_indicated(RetryReason::retryable_error(ErrorKind::ClientError));
    }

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

// ---- Retry classifiers and the retry strategy -------------------------------------------------

/// Where a classifier runs among the others: lower values first. Three named levels (HTTP status
/// code 0, modeled-as-retryable 10, transient error 20) or any signed 8-bit value.
class RetryClassifierPriority {
public:
    static constexpr RetryClassifierPriority http_status_code_classifier() {
        return {Kind::HttpStatusCode, 0};
    }
    static constexpr RetryClassifierPriority modeled_as_retryable_classifier() {
        return {Kind::ModeledAsRetryable, 10};
    }
    static constexpr RetryClassifierPriority transient_error_classifier() {
        return {Kind::TransientError, 20};
    }
    static constexpr RetryClassifierPriority custom(std::int8_t value) { return {Kind::Other, value}; }

    constexpr std::int8_t value() const noexcept { return value_; }
    friend constexpr bool operator==(RetryClassifierPriority a, RetryClassifierPriority b) noexcept {
        return a.value_ == b.value_;
    }
    friend constexpr auto operator<=>(RetryClassifierPriority a, RetryClassifierPriority b) noexcept {
        return a.value_ <=> b.value_;
    }
    /// HttpStatusCodeClassifier, ModeledAsRetryableClassifier, TransientErrorClassifier, Other(5)
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    enum class Kind : std::uint8_t { HttpStatusCode, ModeledAsRetryable, TransientError, Other };
    constexpr RetryClassifierPriority(Kind kind, std::int8_t value) : kind_(kind), value_(value) {}
    Kind kind_;
    std::int8_t value_;
};

class ClassifyRetry {
public:
    virtual ~ClassifyRetry() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// The verdict on the attempt recorded in the context.
    virtual RetryAction classify_retry(const interceptors::context::OrchestratorContext& ctx) const = 0;
    virtual std::string_view name() const = 0;
    virtual RetryClassifierPriority priority() const = 0;
};

class SharedRetryClassifier final : public ClassifyRetry {
public:
    explicit SharedRetryClassifier(std::shared_ptr<const ClassifyRetry> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, ClassifyRetry> &&
        (!std::same_as<T, SharedRetryClassifier>)explicit SharedRetryClassifier(T classifier)
        : inner_(std::make_shared<const T>(std::move(classifier))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedRetryClassifier").field(*inner_).finish();
    }
    RetryAction classify_retry(const interceptors::context::OrchestratorContext& ctx) const override {
        return inner_->classify_retry(ctx);
    }
    std::string_view name() const override { return inner_->name(); }
    RetryClassifierPriority priority() const override { return inner_->priority(); }

private:
    std::shared_ptr<const ClassifyRetry> inner_;
};

class RetryStrategy {
public:
    virtual ~RetryStrategy() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Asked once, before the first attempt.
    virtual std::expected<ShouldAttempt, BoxError> should_attempt_initial_request(
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const = 0;
    /// Asked after each failed attempt.
    virtual std::expected<ShouldAttempt, BoxError> should_attempt_retry(
        const interceptors::context::OrchestratorContext& ctx,
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const = 0;
};

class SharedRetryStrategy final : public RetryStrategy {
public:
    explicit SharedRetryStrategy(std::shared_ptr<const RetryStrategy> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, RetryStrategy> &&
        (!std::same_as<T, SharedRetryStrategy>)explicit SharedRetryStrategy(T strategy)
        : inner_(std::make_shared<const T>(std::move(strategy))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedRetryStrategy").field(*inner_).finish();
    }
    std::expected<ShouldAttempt, BoxError> should_attempt_initial_request(
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const override {
        return inner_->should_attempt_initial_request(components, cfg);
    }
    std::expected<ShouldAttempt, BoxError> should_attempt_retry(
        const interceptors::context::OrchestratorContext& ctx,
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const override {
        return inner_->should_attempt_retry(ctx, components, cfg);
    }

private:
    std::shared_ptr<const RetryStrategy> inner_;
};

}  // namespace orv_kestro_runtime_api::client::retries
