// The operation retry classifiers every service client registers, bound to the operation's error
// type `E` (which answers `code()` and `retryable_error_kind()`): the service's error codes with the
// retry-after header, the modelled retryable marks, and transient failures of the orchestrator.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <vector>
#include <string_view>

#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"

namespace orv_sdk_keyvorav2::client_template {

namespace retries = orv_kestro_runtime_api::client::retries;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::orchestrator::OrchestratorError;
using orv_kestro_types::retry::ErrorKind;

// Decides whether a failed attempt is worth retrying, through three stateless classifiers that
// read the attempt's outcome from the orchestrator context. Two of them need the operation's own
// error, reached by a downcast to `E`: one compares its code with the string tables below and
// attaches the server's retry-after hint, the other takes the retryable kind the error reports
// about itself. The third looks only at the kind of orchestrator failure, so it can also judge
// attempts that ended without an operation error. An attempt with no outcome yet, or with a
// success, gets no indication from any of them.
inline constexpr std::array<std::string_view, 14> kThrottlingErrors = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "BrennThrottledException",
};
// Codes reported as transient rather than throttling errors. No code stands in both tables, so the
// order in which they are searched does not affect the result.
inline constexpr std::array<std::string_view, 2> kTransientErrors = {"RequestTimeout",
                                                                     "RequestTimeoutException"};

/// "x-vlr-retry-after" read as whole milliseconds: an optional '+', then decimal digits only.
std::optional<std::chrono::nanoseconds> parse_retry_after_millis(std::string_view value) noexcept;

namespace detail {
// The failure of the attempt, or null (no outcome yet, or a success).
inline const OrchestratorError* failure_of(const OrchestratorContext& ctx) {
    // Both the missing outcome and the success have to be ruled out before error() is read, since
    // error() is only meaningful on an outcome that holds no value.
    const auto* outcome = ctx.output_or_error();
    if (outcome == nullptr || outcome->has_value()) return nullptr;
    return &outcome->error();
}
// Null has three causes here: the attempt has not failed, the failure carries no operation error,
// or the carried error is not an `E`. Callers treat them alike, so a classifier bound to the wrong
// error type stays silent instead of failing.
template <class E>
const E* operation_error_of(const OrchestratorContext& ctx) {
    const auto* failure = failure_of(ctx);
    if (failure == nullptr) return nullptr;
    const auto* erased = failure->as_operation_error();
    return erased ? erased->template downcast_ref<E>() : nullptr;
}
}  // namespace detail

// Matches the service's error code against the two tables. The retry-after header only adds a
// delay to a match; it never causes a retry by itself.
template <class E>
class OrvErrorCodeClassifier final : public retries::ClassifyRetry {
public:
    // Prints the code tables, which are constants; the classifier has no members to show.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("OrvErrorCodeClassifier")
            .field("throttling_errors",
                   std::vector<std::string_view>(kThrottlingErrors.begin(), kThrottlingErrors.end()))
            .field("transient_errors",
                   std::vector<std::string_view>(kTransientErrors.begin(), kTransientErrors.end()))
            .field("_inner", std::string_view("PhantomData"))
            .finish();
    }
    std::string_view name() const override { return "ORV Error Code"; }
    retries::RetryClassifierPriority priority() const override {
        return retries::RetryClassifierPriority::custom(9);
    }
    retries::RetryAction classify_retry(const OrchestratorContext& ctx) const override {
        if (detail::failure_of(ctx) == nullptr) return retries::RetryAction::no_action_indicated();
        // Stays empty when there is no response or no such header; a matching code is then still
        // retried, just without a delay from the server.
        std::optional<std::chrono::nanoseconds> retry_after;
        if (const auto* response = ctx.response()) {
            if (auto header = response->headers().get("x-vlr-retry-after")) {
                retry_after = parse_retry_after_millis(*header);
            }
        }
        const E* error = detail::operation_error_of<E>(ctx);
        if (error == nullptr) return retries::RetryAction::no_action_indicated();
        // An error without a code gives no indication, even if the header was present and
        // readable.
        auto code = error->code();
        if (!code) return retries::RetryAction::no_action_indicated();
        // The comparison is exact, so case and suffixes matter. For example, code "SlowDown" with
        // header "1500" yields a ThrottlingError with a delay of 1500 ms, while "slowdown" matches
        // nothing.
        for (auto c : kThrottlingErrors) {
            if (*code == c) {
                return retries::RetryAction::retry_indicated(
                    retries::RetryReason::retryable_error(ErrorKind::ThrottlingError, retry_after));
            }
        }
        for (auto c : kTransientErrors) {
            if (*code == c) {
                return retries::RetryAction::retry_indicated(
                    retries::RetryReason::retryable_error(ErrorKind::TransientError, retry_after));
            }
        }
        return retries::RetryAction::no_action_indicated();
    }
};

// Relies on the error type's own retryable_error_kind() instead of its code, so it can indicate a
// retry for errors whose code is in neither table.
template <class E>
class ModeledAsRetryableClassifier final : public retries::ClassifyRetry {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("ModeledAsRetryableClassifier");
    }
    std::string_view name() const override { return "Errors Modeled As Retryable"; }
    retries::RetryClassifierPriority priority() const override {
        return retries::RetryClassifierPriority::modeled_as_retryable_classifier();
    }
    retries::RetryAction classify_retry(const OrchestratorContext& ctx) const override {
        const E* error = detail::operation_error_of<E>(ctx);
        if (error == nullptr) return retries::RetryAction::no_action_indicated();
        // The error's kind is passed on unchanged and without a delay, as the retry-after header
        // is not consulted here.
        if (auto kind = error->retryable_error_kind()) {
            return retries::RetryAction::retry_indicated(retries::RetryReason::retryable_error(*kind));
        }
        return retries::RetryAction::no_action_indicated();
    }
};

/// Time-outs, unreadable responses and transport failures of the time-out, I/O or a classified
/// other kind are transient; nothing else is judged.
template <class E>
class TransientErrorClassifier final : public retries::ClassifyRetry {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("TransientErrorClassifier");
    }
    std::string_view name() const override { return "Retryable Kestro Errors"; }
    retries::RetryClassifierPriority priority() const override {
        return retries::RetryClassifierPriority::transient_error_classifier();
    }
    retries::RetryAction classify_retry(const OrchestratorContext& ctx) const override {
        const auto* failure = detail::failure_of(ctx);
        if (failure == nullptr) return retries::RetryAction::no_action_indicated();
        // Operation errors fall to the default branch and are left to the two classifiers above.
        switch (failure->kind()) {
            case OrchestratorError::Kind::Timeout:
            case OrchestratorError::Kind::Response:
                return retries::RetryAction::transient_error();
            case OrchestratorError::Kind::Connector: {
                // The pointer is used without a check, which relies on as_connector() being
                // non-null whenever kind() is Connector.
                const auto* c = failure->as_connector();
                if (c->is_timeout() || c->is_io()) return retries::RetryAction::transient_error();
                // An "other" connector failure counts only if it carries an ErrorKind, which
                // becomes the retry reason. One without a kind falls through to no indication.
                if (c->is_other() && c->other_kind()) {
                    return retries::RetryAction::retry_indicated(
                        retries::RetryReason::retryable_error(*c->other_kind()));
                }
                return retries::RetryAction::no_action_indicated();
            }
            default:
                return retries::RetryAction::no_action_indicated();
        }
    }
};

}  // namespace orv_sdk_keyvorav2::client_template
