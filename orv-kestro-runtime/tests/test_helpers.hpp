// Shared by the orchestrator tests: running an operation over the fakes and reading its outcome.
#pragma once

#include <string>
#include <vector>

#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::testing {

using namespace orv_kestro_runtime::test_support;
using orv_kestro_runtime::client::orchestrator::SdkError;
using Kind = SdkError::Kind;
using namespace std::chrono_literals;

// Joins the lists in the order given, keeping duplicates; an empty list adds nothing. A test can
// spell out a whole run this way: for two attempts, kBeforeLoop, kAttempt twice and kCompletion
// give 5 + 12 + 12 + 2 = 31 names.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hook names in calling order, for the part of an operation that runs once before the first
// attempt. Order counts, since comparing vectors compares position by position.
inline const std::vector<std::string> kBeforeLoop = {"read_before_execution", "modify_before_serialization",
                                                     "read_before_serialization", "read_after_serialization",
                                                     "modify_before_retry_loop"};
// The hooks of one full attempt, to be repeated for each retry. An attempt that ends early does
// not match this list as a whole.
inline const std::vector<std::string> kAttempt = {"read_before_attempt",
                                                  "modify_before_signing",
                                                  "read_before_signing",
                                                  "read_after_signing",
                                                  "modify_before_transmit",
                                                  "read_before_transmit",
                                                  "read_after_transmit",
                                                  "modify_before_deserialization",
                                                  "read_before_deserialization",
                                                  "read_after_deserialization",
                                                  "modify_before_attempt_completion",
                                                  "read_after_attempt"};
// Closes the sequence once per operation, after the last attempt, however many attempts there
// were.
inline const std::vector<std::string> kCompletion = {"modify_before_completion", "read_after_execution"};

/// The display texts of the error and its causes, joined by ": ".
inline std::string chain(const orv_kestro_types::Error& e) { return orv_kestro_types::display_chain(e); }

}  // namespace orv_kestro_runtime::testing
