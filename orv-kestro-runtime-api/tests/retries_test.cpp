/*
 * Pins the exact display and debug texts of retry decisions, and the debug texts of the answers on
 * whether to attempt a call.
 */
#include "orv_kestro_runtime_api/client/retries.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_runtime_api::client::retries {
namespace {

using namespace std::chrono_literals;

TEST(RetryValues, DisplayAndDebugTexts) {
    struct Case {
        RetryAction action;
        const char* display;
        const char* debug;
    };
    // The delay is optional: with one, the display ends in "after 2s" and the debug form has
    // Some(2s); without one, as in server_error(), the display has no such ending and the debug
    // form says None. A delay of 1500ms prints as 1.5s.
    const Case cases[] = {
        {RetryAction::retry_indicated(RetryReason::retryable_error(ErrorKind::TransientError, 2s)),
         "retry transient error error after 2s",
         "RetryIndicated(RetryableError { kind: TransientError, retry_after: Some(2s) })"},
        {RetryAction::retry_indicated(RetryReason::retryable_error(ErrorKind::ThrottlingError, 1500ms)),
         "retry throttling error error after 1.5s",
         "RetryIndicated(RetryableError { kind: ThrottlingError, retry_after: Some(1.5s) })"},
        {RetryAction::server_error(), "retry server error error",
         "RetryIndicated(RetryableError { kind: ServerError, retry_after: None })"},
        {RetryAction::no_action_indicated(), "no action indicated", "NoActionIndicated"},
        {RetryAction::retry_forbidden(), "retry forbidden", "RetryForbidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.action.display(), c.display);
        EXPECT_EQ(orv_kestro_types::debug::to_string(c.action), c.debug);
    }
    // The delay is printed as part of the value, and 250ms stays in milliseconds.
    EXPECT_EQ(orv_kestro_types::debug::to_string(ShouldAttempt::yes_after_delay(250ms)),
              "YesAfterDelay(250ms)");
    EXPECT_EQ(orv_kestro_types::debug::to_string(ShouldAttempt::no()), "No");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::retries
