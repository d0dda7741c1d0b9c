// The one per-operation record the orchestrator's steps and every interceptor share: the input,
// the serialized request, the response, the output or error, the phase, and a saved copy of the
// request from which every retry starts again. The hooks see it through the views of context.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"

namespace orv_kestro_runtime_api::client::interceptors::context {

using orchestrator::OrchestratorError;
using orchestrator::OrchestratorPhase;
using orchestrator::SdkError;

/// What a rewind did: the request could not be restored, there was nothing to restore yet (the
/// first attempt), or the request was restored from the checkpoint.
enum class RewindOutcome : std::uint8_t { CannotRewind = 0, NothingToRewind = 1, Rewound = 2 };
void debug_fmt(orv_kestro_types::debug::Formatter& f, RewindOutcome outcome);

class OrchestratorContext {
public:
    /// Phase BeforeSerialization, holding only the input.
    explicit OrchestratorContext(Input input) : input_(std::move(input)) {}
    OrchestratorContext(OrchestratorContext&&) noexcept = default;
    OrchestratorContext& operator=(OrchestratorContext&&) noexcept = default;

    const Input* input() const noexcept { return input_ ? &*input_ : nullptr; }
    Input* input_mut() noexcept { return input_ ? &*input_ : nullptr; }
    std::optional<Input> take_input() { return std::exchange(input_, std::nullopt); }

    const Request* request() const noexcept { return request_ ? &*request_ : nullptr; }
    Request* request_mut() noexcept { return request_ ? &*request_ : nullptr; }
    void set_request(Request request) { request_ = std::move(request); }
    std::optional<Request> take_request() { return std::exchange(request_, std::nullopt); }

    const Response* response() const noexcept { return response_ ? &*response_ : nullptr; }
    Response* response_mut() noexcept { return response_ ? &*response_ : nullptr; }
    void set_response(Response response) { response_ = std::move(response); }
    std::optional<Response> take_response() { return std::exchange(response_, std::nullopt); }

    const OutputOrError* output_or_error() const noexcept {
        return output_or_error_ ? &*output_or_error_ : nullptr;
    }
    OutputOrError* output_or_error_mut() noexcept { return output_or_error_ ? &*output_or_error_ : nullptr; }
    /// Stores the outcome, releasing what was there; no event.
    void set_output_or_error(OutputOrError value) { output_or_error_ = std::move(value); }
    /// True when the outcome slot holds an error.
    bool is_failed() const noexcept { return output_or_error_ && !output_or_error_->has_value(); }

    /// The slots the hook views look at, for the length of one hook runner call.
    ContextSlots slots() noexcept {
        return ContextSlots{&input_, &request_, &response_, &output_or_error_, this};
    }

    OrchestratorPhase phase() const noexcept { return phase_; }
    /// Whether the first rewind (the start of the first attempt) has happened.
    bool attempt_started() const noexcept { return attempt_started_; }
    const Request* request_checkpoint() const noexcept { return checkpoint_ ? &*checkpoint_ : nullptr; }

    void enter_serialization_phase();
    /// Also takes a checkpoint of the request (none when its body cannot be cloned).
    void enter_before_transmit_phase();
    void enter_transmit_phase();
    void enter_before_deserialization_phase();
    void enter_deserialization_phase();
    void enter_after_deserialization_phase();

    /// Replaces the checkpoint with a clone of the current request.
    void save_checkpoint();
    /// Called at the top of every attempt; restores the request from the checkpoint from the
    /// second call on. The bag is not used.
    RewindOutcome rewind(const ConfigBag& cfg);

    /// Records an error; the newest error wins, a replaced one is reported at error level. The
    /// phase stays as it was.
    void fail(OrchestratorError error);

    /// The output, or the envelope the recorded error maps to by the phase and the response.
    /// The outcome must be set ("output_or_error must always be set before finalize is called.").
    std::expected<Output, SdkError> finalize() &&;

    /// OrchestratorContext { phase: .., input: .., request: .., response: .., ... }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::optional<Input> input_;
    std::optional<OutputOrError> output_or_error_;
    std::optional<Request> request_;
    std::optional<Response> response_;
    OrchestratorPhase phase_ = OrchestratorPhase::BeforeSerialization;
    bool attempt_started_ = false;
    std::optional<Request> checkpoint_;
};

}  // namespace orv_kestro_runtime_api::client::interceptors::context
