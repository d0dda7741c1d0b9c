// The views of the operation's context that interceptor hooks receive. A view is a thin handle on
// the run's context slots (input, request, response, output-or-error), which the orchestrator's
// context owns and hands to the views for one hook call. A read view offers only the read
// accessors, a mutable view also the `_mut` ones. The first four view groups return the value
// itself: the orchestrator runs those hooks only when it is present, so reaching it absent ends the
// process with "`request` wasn't set in the underlying interceptor context. This is a bug." (the
// accessor's name in backquotes). The completion views return every value as optional, since the
// completion hooks also run after failures.
#pragma once

#include <expected>
#include <optional>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::interceptors::context {

using Input = orv_kestro_types::type_erasure::TypeErasedBox;
using Output = orv_kestro_types::type_erasure::TypeErasedBox;
using OutputOrError = std::expected<Output, orchestrator::OrchestratorError>;
using ::orv_kestro_runtime_api::http::Request;
using ::orv_kestro_runtime_api::http::Response;

/// The run's context (its record, phases, checkpoint and rewind), defined with the orchestrator.
class OrchestratorContext;

/// The slots a view looks at; null or empty where the run has nothing yet.
struct ContextSlots {
    std::optional<Input>* input = nullptr;
    std::optional<Request>* request = nullptr;
    std::optional<Response>* response = nullptr;
    std::optional<OutputOrError>* output_or_error = nullptr;
    /// The whole context, for hooks that ask the retry classifiers about the attempt.
    const OrchestratorContext* context = nullptr;
};

namespace detail {
/// The value in the slot, or the end of the process naming the accessor.
template <class T>
T& present(std::optional<T>* slot, const char* message) {
    if (slot == nullptr || !slot->has_value()) orv_kestro_types::fatal(message);
    return **slot;
}
template <class T>
T* maybe(std::optional<T>* slot) {
    return slot != nullptr && slot->has_value() ? &**slot : nullptr;
}
}  // namespace detail

#define ORV_CTX_MISSING(name) "`" name "` wasn't set in the underlying interceptor context. This is a bug."

/// Hooks before serialization: the input.
class BeforeSerializationView {
public:
    explicit BeforeSerializationView(ContextSlots slots) : slots_(slots) {}
    const Input& input() const { return detail::present(slots_.input, ORV_CTX_MISSING("input")); }

protected:
    ContextSlots slots_;
};
class BeforeSerializationViewMut : public BeforeSerializationView {
public:
    using BeforeSerializationView::BeforeSerializationView;
    Input& input_mut() { return detail::present(slots_.input, ORV_CTX_MISSING("input_mut")); }
};

/// Hooks from serialization to transmission: the request.
class BeforeTransmitView {
public:
    explicit BeforeTransmitView(ContextSlots slots) : slots_(slots) {}
    const Request& request() const { return detail::present(slots_.request, ORV_CTX_MISSING("request")); }

protected:
    ContextSlots slots_;
};
class BeforeTransmitViewMut : public BeforeTransmitView {
public:
    using BeforeTransmitView::BeforeTransmitView;
    Request& request_mut() { return detail::present(slots_.request, ORV_CTX_MISSING("request_mut")); }
};

/// Hooks after transmission, before deserialization: the response.
class BeforeDeserializationView {
public:
    explicit BeforeDeserializationView(ContextSlots slots) : slots_(slots) {}
    const Response& response() const { return detail::present(slots_.response, ORV_CTX_MISSING("response")); }

protected:
    ContextSlots slots_;
};
class BeforeDeserializationViewMut : public BeforeDeserializationView {
public:
    using BeforeDeserializationView::BeforeDeserializationView;
    Response& response_mut() { return detail::present(slots_.response, ORV_CTX_MISSING("response_mut")); }
};

/// read_after_deserialization: the response and the output-or-error.
class AfterDeserializationView {
public:
    explicit AfterDeserializationView(ContextSlots slots) : slots_(slots) {}
    const Response& response() const { return detail::present(slots_.response, ORV_CTX_MISSING("response")); }
    const OutputOrError& output_or_error() const {
        return detail::present(slots_.output_or_error, ORV_CTX_MISSING("output_or_error"));
    }
    /// The whole context, read-only (what the retry classifiers judge an attempt by); null when the
    /// view was made from bare slots.
    const OrchestratorContext* context() const noexcept { return slots_.context; }

private:
    ContextSlots slots_;
};

/// Completion hooks: whatever exists.
class CompletionView {
public:
    explicit CompletionView(ContextSlots slots) : slots_(slots) {}
    const Input* input() const { return detail::maybe(slots_.input); }
    const Request* request() const { return detail::maybe(slots_.request); }
    const Response* response() const { return detail::maybe(slots_.response); }
    const OutputOrError* output_or_error() const { return detail::maybe(slots_.output_or_error); }

protected:
    ContextSlots slots_;
};
class CompletionViewMut : public CompletionView {
public:
    using CompletionView::CompletionView;
    Input* input_mut() { return detail::maybe(slots_.input); }
    Request* request_mut() { return detail::maybe(slots_.request); }
    Response* response_mut() { return detail::maybe(slots_.response); }
    OutputOrError* output_or_error_mut() { return detail::maybe(slots_.output_or_error); }
};

#undef ORV_CTX_MISSING

}  // namespace orv_kestro_runtime_api::client::interceptors::context
