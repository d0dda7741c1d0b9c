// The views of the operation's context that interceptor hooks receive. A view is a thin handle on
// the run's one OrchestratorContext (defined with the orchestrator): a read view offers only the
// read accessors, a mutable view also the `_mut` ones. The first view groups return the value
// itself, which the orchestrator guarantees is present at that point (reaching it absent ends the
// process with "`input` wasn't set in the underlying interceptor context. This is a bug." and the
// like); the completion views return every value as optional, since completion hooks also run
// after failures.
//
// The accessors are defined together with OrchestratorContext.
#pragma once

#include <expected>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::orchestrator {
class OrchestratorError;
}

namespace orv_kestro_runtime_api::client::interceptors::context {

using Input = orv_kestro_types::type_erasure::TypeErasedBox;
using Output = orv_kestro_types::type_erasure::TypeErasedBox;
using OutputOrError = std::expected<Output, orchestrator::OrchestratorError>;
using ::orv_kestro_runtime_api::http::Request;
using ::orv_kestro_runtime_api::http::Response;

class OrchestratorContext;

/// Hooks before serialization: the input.
class BeforeSerializationView {
public:
    explicit BeforeSerializationView(const OrchestratorContext* ctx) : ctx_(ctx) {}
    const Input& input() const;

protected:
    const OrchestratorContext* ctx_;
};
class BeforeSerializationViewMut : public BeforeSerializationView {
public:
    explicit BeforeSerializationViewMut(OrchestratorContext* ctx) : BeforeSerializationView(ctx), mut_(ctx) {}
    Input& input_mut();

private:
    OrchestratorContext* mut_;
};

/// Hooks from serialization to transmission: the request.
class BeforeTransmitView {
public:
    explicit BeforeTransmitView(const OrchestratorContext* ctx) : ctx_(ctx) {}
    const Request& request() const;

protected:
    const OrchestratorContext* ctx_;
};
class BeforeTransmitViewMut : public BeforeTransmitView {
public:
    explicit BeforeTransmitViewMut(OrchestratorContext* ctx) : BeforeTransmitView(ctx), mut_(ctx) {}
    Request& request_mut();

private:
    OrchestratorContext* mut_;
};

/// Hooks after transmission, before deserialization: the response.
class BeforeDeserializationView {
public:
    explicit BeforeDeserializationView(const OrchestratorContext* ctx) : ctx_(ctx) {}
    const Response& response() const;

protected:
    const OrchestratorContext* ctx_;
};
class BeforeDeserializationViewMut : public BeforeDeserializationView {
public:
    explicit BeforeDeserializationViewMut(OrchestratorContext* ctx) : BeforeDeserializationView(ctx), mut_(ctx) {}
    Response& response_mut();

private:
    OrchestratorContext* mut_;
};

/// read_after_deserialization: the response and the output-or-error.
class AfterDeserializationView {
public:
    explicit AfterDeserializationView(const OrchestratorContext* ctx) : ctx_(ctx) {}
    const Response& response() const;
    const OutputOrError& output_or_error() const;

private:
    const OrchestratorContext* ctx_;
};

/// Completion hooks: whatever exists.
class CompletionView {
public:
    explicit CompletionView(const OrchestratorContext* ctx) : ctx_(ctx) {}
    const Input* input() const;
    const Request* request() const;
    const Response* response() const;
    const OutputOrError* output_or_error() const;

protected:
    const OrchestratorContext* ctx_;
};
class CompletionViewMut : public CompletionView {
public:
    explicit CompletionViewMut(OrchestratorContext* ctx) : CompletionView(ctx), mut_(ctx) {}
    Input* input_mut();
    Request* request_mut();
    Response* response_mut();
    OutputOrError* output_or_error_mut();

private:
    OrchestratorContext* mut_;
};

}  // namespace orv_kestro_runtime_api::client::interceptors::context
