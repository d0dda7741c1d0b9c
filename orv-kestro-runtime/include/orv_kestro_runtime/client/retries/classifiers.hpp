// Running an operation's retry classifiers over an attempt's outcome, and the HTTP status-code
// classifier every service client registers.
#pragma once

#include <cstdint>
#include <vector>

#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"

namespace orv_kestro_runtime::client::retries::classifiers {

using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::retries::RetryAction;
using orv_kestro_runtime_api::client::retries::SharedRetryClassifier;

/// The last verdict other than "no action" wins; RetryForbidden ends the run at once.
RetryAction run_retry_classifiers(const std::vector<SharedRetryClassifier>& classifiers,
                                  const OrchestratorContext& ctx);

/// Retries (transient error) responses whose status is listed; 500, 502, 503, 504 by default.
class HttpStatusCodeClassifier final : public orv_kestro_runtime_api::client::retries::ClassifyRetry {
public:
    HttpStatusCodeClassifier() : codes_{500, 502, 503, 504} {}
    explicit HttpStatusCodeClassifier(std::vector<std::uint16_t> retryable_status_codes)
        : codes_(std::move(retryable_status_codes)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("HttpStatusCodeClassifier").field("retryable_status_codes", codes_).finish();
    }
    RetryAction classify_retry(const OrchestratorContext& ctx) const override;
    std::string_view name() const override { return "HTTP Status Code"; }
    orv_kestro_runtime_api::client::retries::RetryClassifierPriority priority() const override {
        return orv_kestro_runtime_api::client::retries::RetryClassifierPriority::
            http_status_code_classifier();
    }

private:
    std::vector<std::uint16_t> codes_;
};

}  // namespace orv_kestro_runtime::client::retries::classifiers
