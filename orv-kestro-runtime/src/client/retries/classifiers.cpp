/*
 * Asks a list of classifiers about an attempt and folds their answers into one RetryAction. A
 * later indication replaces an earlier one, while a forbidding verdict ends the walk at once and
 * becomes the result. HttpStatusCodeClassifier is one such classifier and judges by the numeric
 * response status alone.
 */
#include "orv_kestro_runtime/client/retries/classifiers.hpp"

#include <algorithm>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries::classifiers {

namespace {
constexpr std::string_view kClassifiersTarget = "orv_kestro_runtime::client::retries::classifiers";
}

RetryAction run_retry_classifiers(const std::vector<SharedRetryClassifier>& classifiers,
                                  const OrchestratorContext& ctx) {
    RetryAction result = RetryAction::no_action_indicated();
    for (const auto& classifier : classifiers) {
        RetryAction verdict = classifier.classify_retry(ctx);
        // An abstaining classifier leaves the result so far in place: a transient error followed
        // by no indication still yields the transient error.
        if (verdict.kind() == RetryAction::Kind::NoActionIndicated) continue;
        ORV_TRACE(kClassifiersTarget, "Classifier '" + std::string(classifier.name()) +
                                          "' set the result of classification to '" + verdict.display() +
                                          "'");
        if (verdict.kind() == RetryAction::Kind::RetryForbidden) {
            ORV_TRACE(
                kClassifiersTarget,
                "retry classification ending early because a `RetryAction::RetryForbidden` was emitted");
            return verdict;
        }
        result = std::move(verdict);
    }
    return result;
}

RetryAction HttpStatusCodeClassifier::classify_retry(const OrchestratorContext& ctx) const {
    const auto* response = ctx.response();
    // Without a response there is no status to compare, so this classifier abstains and leaves the
    // decision to the others.
    if (response == nullptr) return RetryAction::no_action_indicated();
    const auto status = response->status().as_u16();
    if (std::find(codes_.begin(), codes_.end(), status) != codes_.end())
        return RetryAction::transient_error();
    return RetryAction::no_action_indicated();
}

}  // namespace orv_kestro_runtime::client::retries::classifiers
