/*
 * Keeps the state of one request as it moves through the orchestrator: input, request, response,
 * outcome, current phase and a cloned request checkpoint. The phase methods record progress, and
 * entering the transmit stage also refreshes the checkpoint. Before each attempt rewind() is meant
 * to run: its first call only marks the start, and later calls restore the request from the
 * checkpoint. Failures are stored by fail() and do not change the phase, because finalize() uses
 * the phase to decide which SDK error the caller receives.
 */
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::client::interceptors::context {

namespace {

constexpr std::string_view kOrchestratorContextTarget =
    "orv_kestro_runtime_api::client::interceptors::context";

// The outcome is tested first because reading the value of a failed result, or the error of a
// successful one, is undefined behaviour.
std::string outcome_debug(const OutputOrError& value) {
    if (value) return "Ok(" + orv_kestro_types::debug::to_string(*value) + ")";
    return "Err(" + value.error().debug() + ")";
}

}  // namespace

void debug_fmt(orv_kestro_types::debug::Formatter& f, RewindOutcome outcome) {
    switch (outcome) {
        case RewindOutcome::CannotRewind:
            f.write_str("CannotRewind");
            return;
        case RewindOutcome::NothingToRewind:
            f.write_str("NothingToRewind");
            return;
        case RewindOutcome::Rewound:
            f.write_str("Rewound");
            return;
    }
}

// ---- phases and checkpoints ------------------------------------------------------------------

void OrchestratorContext::enter_serialization_phase() {
    // The phase is stored without comparing it to the current one, so the caller has to keep the
    // sequence.
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'serialization' phase");
    phase_ = OrchestratorPhase::Serialization;
}

// Needs a request, and ends in fatal() without one. The checkpoint is replaced here, so a later
// rewind returns to the request as it stood on entry to this phase.
void OrchestratorContext::enter_before_transmit_phase() {
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'before transmit' phase");
    if (!request_) orv_kestro_types::fatal("checked above");
    checkpoint_ = request_->try_clone();
    phase_ = OrchestratorPhase::BeforeTransmit;
}

void OrchestratorContext::enter_transmit_phase() {
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'transmit' phase");
    phase_ = OrchestratorPhase::Transmit;
}

void OrchestratorContext::enter_before_deserialization_phase() {
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'before deserialization' phase");
    phase_ = OrchestratorPhase::BeforeDeserialization;
}

void OrchestratorContext::enter_deserialization_phase() {
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'deserialization' phase");
    phase_ = OrchestratorPhase::Deserialization;
}

void OrchestratorContext::enter_after_deserialization_phase() {
    ORV_DEBUG(kOrchestratorContextTarget, "entering 'after deserialization' phase");
    phase_ = OrchestratorPhase::AfterDeserialization;
}

// Replaces an older checkpoint even when the new clone fails. An empty checkpoint makes a later
// rewind() answer CannotRewind.
void OrchestratorContext::save_checkpoint() {
    ORV_TRACE(kOrchestratorContextTarget, "saving request checkpoint...");
    checkpoint_ = request_ ? request_->try_clone() : std::nullopt;
    if (checkpoint_) {
        ORV_TRACE(kOrchestratorContextTarget, "successfully saved request checkpoint");
    } else {
        ORV_TRACE(kOrchestratorContextTarget,
                  "failed to save request checkpoint: request body could not be cloned");
    }
}

RewindOutcome OrchestratorContext::rewind(const ConfigBag&) {
    // The first attempt has nothing to undo, so it reports NothingToRewind even if no checkpoint
    // exists.
    if (!attempt_started_) {
        attempt_started_ = true;
        return RewindOutcome::NothingToRewind;
    }
    if (!checkpoint_) return RewindOutcome::CannotRewind;
    // Clones the checkpoint instead of moving it out, so the same checkpoint can serve a third or
    // later attempt.
    auto restored = checkpoint_->try_clone();
    if (!restored)
        orv_kestro_types::fatal(
            "if the request wasn't cloneable, then we should have already returned from this method.");
    phase_ = OrchestratorPhase::BeforeTransmit;
    request_ = std::move(restored);
    // The previous attempt's response and outcome must go, or finalize() could pair a new failure
    // with an old response.
    response_.reset();
    output_or_error_.reset();
    return RewindOutcome::Rewound;
}

// ---- failure and result ----------------------------------------------------------------------

void OrchestratorContext::fail(OrchestratorError error) {
    if (!is_failed()) {
        ORV_TRACE(kOrchestratorContextTarget,
                  "orchestrator is transitioning to the 'failure' phase from the '" +
                      std::string(orchestrator::phase_name(phase_)) + "' phase");
    }
    // The newest error wins. Exchange hands back the old content so that a displaced error can be
    // logged; a displaced output is dropped without a log entry.
    std::optional<OutputOrError> previous =
        std::exchange(output_or_error_, OutputOrError(std::unexpect, std::move(error)));
    if (previous && !previous->has_value()) {
        ORV_ERROR(kOrchestratorContextTarget,
                  "orchestrator context received an error but one was already present; Throwing away "
                  "previous error: " +
                      previous->error().debug());
    }
}

// Consumes the context and requires an outcome to be set. On success the response is taken and
// discarded; on failure it travels with the error, and phase_ selects the conversion. A plain
// error in the Serialization phase, for example, becomes a construction failure.
std::expected<Output, SdkError> OrchestratorContext::finalize() && {
    if (!output_or_error_)
        orv_kestro_types::fatal("output_or_error must always be set before finalize is called.");
    OutputOrError outcome = std::move(*output_or_error_);
    output_or_error_.reset();
    std::optional<Response> response = take_response();
    if (outcome) return std::move(*outcome);
    return std::unexpected(std::move(outcome.error()).into_sdk_error(phase_, std::move(response)));
}

void OrchestratorContext::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // The outcome is rendered to text beforehand and passed as Raw. It prints as Ok(...), Err(...)
    // or None, without a Some(...) wrapper.
    f.debug_struct("OrchestratorContext")
        .field("phase", phase_)
        .field("input", input_)
        .field("request", request_)
        .field("response", response_)
        .field("output_or_error", output_or_error_
                                      ? orv_kestro_types::debug::Raw{outcome_debug(*output_or_error_)}
                                      : orv_kestro_types::debug::Raw{"None"})
        .field("attempt_started", attempt_started_)
        .field("request_checkpoint", checkpoint_)
        .finish();
}

}  // namespace orv_kestro_runtime_api::client::interceptors::context
