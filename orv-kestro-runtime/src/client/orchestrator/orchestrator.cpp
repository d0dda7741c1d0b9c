/*
 * Runs one client operation from plugin configuration to a final output or error. invoke calls
 * invoke_with_stop_point, which builds the components and awaits operation_block; that runs
 * try_op, which serializes once and then loops over attempts, each an attempt_block around
 * try_attempt. These steps share one OrchestratorContext and one ConfigBag by reference: results
 * and failures are mostly stored in the context rather than returned, and interceptor hooks run
 * between the steps. The order matters, since later steps take what earlier ones stored. One time
 * limit can wrap each attempt and another the whole operation.
 */
#include "orv_kestro_runtime/client/orchestrator.hpp"

#include <utility>

#include "orv_kestro_async/span_task.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_runtime/client/interceptors.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::orchestrator {

namespace {

namespace asio = boost::asio;
namespace tracing = orv_kestro_types::tracing;
using interceptors::InterceptorSet;
using Runners = interceptors::Interceptors;
using orv_kestro_runtime_api::client::interceptors::SharedInterceptor;
using orv_kestro_runtime_api::client::retries::ShouldAttempt;
using orv_kestro_runtime_api::client::runtime_components::ComponentsBuildError;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder;
using orv_kestro_runtime_api::client::runtime_components::Tracked;
using orv_kestro_runtime_api::client::ser_de::SharedRequestSerializer;
using orv_kestro_runtime_api::client::ser_de::SharedResponseDeserializer;
using orv_kestro_types::timeout::TimeoutConfig;

constexpr std::string_view kOrchestratorTarget = "orv_kestro_runtime::client::orchestrator";

// The two error rules of a run: halting ends the current stage; record-and-continue goes on.
void halt(OrchestratorContext& ctx, OrchestratorError error) {
    ORV_DEBUG(kOrchestratorTarget, "encountered orchestrator error; halting");
    // This only records the failure. It cannot end the caller, so each use must be followed by its
    // own co_return or break.
    ctx.fail(std::move(error));
}
// Stores the error just as halt does; the difference is that the caller carries on, so the error
// is logged here in full.
void record_and_continue(OrchestratorContext& ctx, OrchestratorError error) {
    ORV_DEBUG(kOrchestratorTarget, "encountered orchestrator error; continuing",
              tracing::Field{"err", error.debug()});
    ctx.fail(std::move(error));
}
OrchestratorError other(std::string_view text) {
    return OrchestratorError::other(orv_kestro_types::box_message(std::string(text)));
}

// Drops the Tracked wrapper and keeps the builder's order, so that hooks can run from a builder
// before the components are built.
std::vector<SharedInterceptor> interceptors_of(const RuntimeComponentsBuilder& builder) {
    std::vector<SharedInterceptor> out;
    for (const Tracked<SharedInterceptor>& entry : builder.interceptors()) out.push_back(entry.value);
    return out;
}

// Races the work against the setting's sleep (made now, so the time-out counts from here).
template <class T>
asio::awaitable<std::expected<T, SdkError>> with_timeout(const MaybeTimeoutConfig& setting,
                                                         asio::awaitable<std::expected<T, SdkError>> work) {
    // Both a sleep implementation and a duration are needed for a limit; lacking either, the work
    // is awaited with no limit at all. The setting is held by reference across the wait, so the
    // caller must keep it alive until this finishes, as both callers do with a local.
    if (!setting.sleep_impl || !setting.timeout) co_return co_await std::move(work);
    auto sleep = setting.sleep_impl->sleep(*setting.timeout);
    auto raced = co_await orv_kestro_async::timeout::race(std::move(work), std::move(sleep));
    if (raced) co_return std::move(*raced);
    co_return std::unexpected(
        SdkError::timeout_error(std::make_unique<MaybeTimeoutError>(setting.timeout_kind, *setting.timeout)));
}

// Stops the current step sequence when a hook runner fails.
#define ORV_HALT_ON_HOOK(call)                                                         \
    do {                                                                               \
        if (auto hook_result = (call); !hook_result) {                                 \
            halt(ctx, OrchestratorError::interceptor(std::move(hook_result.error()))); \
            co_return;                                                                 \
        }                                                                              \
    } while (0)
// Has no co_return, so when one completion hook fails the next one still runs. Both macros expect
// a variable named ctx in scope.
#define ORV_CONTINUE_ON_HOOK(call)                                                                    \
    do {                                                                                              \
        if (auto hook_result = (call); !hook_result) {                                                \
            record_and_continue(ctx, OrchestratorError::interceptor(std::move(hook_result.error()))); \
        }                                                                                             \
    } while (0)

// Carries out a single attempt: auth, endpoint, signing, transmit, deserialization. It returns
// nothing; the outcome is whatever ctx holds at the end, and an early co_return means either that
// a failure was recorded or that the stop point was reached.
asio::awaitable<void> try_attempt(OrchestratorContext& ctx, ConfigBag& cfg, const RuntimeComponents& rc,
                                  const Runners& hooks, StopPoint stop_point) {
    ORV_HALT_ON_HOOK(hooks.read_before_attempt(ctx, rc, cfg));

    auto selection = co_await auth::orchestrate_auth(rc, cfg);
    if (!selection) {
        halt(ctx, OrchestratorError::other(std::move(selection.error())));
        co_return;
    }
    // The auth step may bring an endpoint with its selection. It is then applied and stored here
    // in the same way as orchestrate_endpoint would do it, and the resolver is not asked.
    if (selection->endpoint) {
        if (auto applied = endpoints::apply_endpoint(*selection->endpoint, ctx, cfg); !applied) {
            halt(ctx, OrchestratorError::other(std::move(applied.error())));
            co_return;
        }
        cfg.interceptor_state().put(std::move(*selection->endpoint));
    } else {
        auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "orchestrate_endpoint");
        // The identity is passed as a copy, not moved, because sign_request below needs it again.
        auto resolved = co_await endpoints::orchestrate_endpoint(selection->identity, ctx, rc, cfg);
        if (!resolved) {
            halt(ctx, OrchestratorError::other(std::move(resolved.error())));
            co_return;
        }
    }

    // Placed after the endpoint is applied and before signing, so these hooks see the target URI
    // and their edits are in the request that gets signed. Edits from modify_before_transmit
    // further down come after the signature.
    ORV_HALT_ON_HOOK(hooks.modify_before_signing(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.read_before_signing(ctx, rc, cfg));
    if (auto signed_ = auth::sign_request(selection->scheme_id, selection->identity, ctx, rc, cfg);
        !signed_) {
        halt(ctx, OrchestratorError::other(std::move(signed_.error())));
        co_return;
    }
    ORV_HALT_ON_HOOK(hooks.read_after_signing(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.modify_before_transmit(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.read_before_transmit(ctx, rc, cfg));

    // Leaves before take_request, so the signed request is still in the context that
    // invoke_with_stop_point hands back. The completion hooks and the retry decision still follow.
    if (stop_point == StopPoint::BeforeTransmit) {
        ORV_DEBUG(kOrchestratorTarget,
                  "ending orchestration early because the stop point is `BeforeTransmit`");
        co_return;
    }

    ctx.enter_transmit_phase();
    // Moves the request out of the context; from here on this local is the one to use, and it is
    // logged before connector.call consumes it.
    auto request = ctx.take_request();
    if (!request) orv_kestro_types::fatal("set during serialization");
    http::log_transmitted_request(*request, cfg);
    const auto client = rc.http_client();
    if (!client) {
        halt(ctx, other(kNoHttpClient));
        co_return;
    }
    const auto* timeouts = cfg.load<TimeoutConfig>();
    // apply_configuration puts the merged timeouts into the bag before any attempt runs, so a
    // missing entry is a programming error and not a failure to report to the caller.
    if (timeouts == nullptr) orv_kestro_types::fatal("timeout config must be set");
    // Only the connect and read limits go to the connector. The attempt and operation limits are
    // enforced by with_timeout around this code.
    const orv_kestro_runtime_api::client::http_client::HttpConnectorSettings settings{
        timeouts->connect_timeout.duration(), timeouts->read_timeout.duration()};
    const auto connector = client->http_connector(settings, rc);
    auto response =
        co_await stalled_stream_protection::guarded_transmit(cfg, rc, connector.call(std::move(*request)));
    if (!response) {
        halt(ctx, OrchestratorError::connector(std::move(response.error())));
        co_return;
    }
    // The reply of a sensitive operation never prints its body, wherever the response ends up
    // (the context, or an error that keeps it as the raw response).
    if (cfg.load<http::SensitiveOutput>() != nullptr)
        response->extensions().insert(orv_kestro_runtime_api::http::SensitiveBody{});
    // Must stay after the SensitiveBody mark is set, since this trace prints the response too.
    ORV_TRACE(kOrchestratorTarget, "received response from service", tracing::field("response", *response));
    ctx.set_response(std::move(*response));
    ctx.enter_before_deserialization_phase();

    ORV_HALT_ON_HOOK(hooks.read_after_transmit(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.modify_before_deserialization(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.read_before_deserialization(ctx, rc, cfg));

    ctx.enter_deserialization_phase();
    // Two layers of absence: an empty optional means the streaming deserializer gave no result,
    // while a filled one holds either the output or an error.
    std::optional<orv_kestro_runtime_api::client::interceptors::context::OutputOrError> outcome;
    {
        auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "deserialization");
        auto* received = ctx.response_mut();
        if (received == nullptr) orv_kestro_types::fatal("set during transmit");
        const auto* stored = cfg.load<SharedResponseDeserializer>();
        if (stored == nullptr) orv_kestro_types::fatal("a request deserializer must be in the config bag");
        // Copied out of the bag so that the later call, which may come after the wait in
        // read_body, does not rely on a pointer into it.
        const SharedResponseDeserializer deserializer = *stored;
        {
            auto streaming_span =
                ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "deserialize_streaming");
            // Tried first, while the body is still unread, so an output that streams need not be
            // held in memory. Reading the body up front would take that choice away.
            outcome = deserializer.deserialize_streaming(*received);
        }
        if (!outcome) {
            std::expected<void, BoxError> read;
            {
                auto read_span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "read_body");
                read = co_await http::read_body(*received);
            }
            if (!read) {
                // A failed read becomes the outcome instead of halting, so it is stored like a
                // deserialization error and read_after_deserialization still runs.
                outcome.emplace(std::unexpect, OrchestratorError::response(std::move(read.error())));
            } else {
                auto nonstreaming_span =
                    ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "deserialize_nonstreaming");
                http::log_response_body(*received, cfg);
                outcome = deserializer.deserialize_nonstreaming(*received);
            }
        }
    }
    // The optional is filled on each path by now, so *outcome here tests the inner result: output
    // or error.
    ORV_TRACE(kOrchestratorTarget, "",
              tracing::Field{"output_or_error",
                             *outcome ? "Ok(" + orv_kestro_types::debug::to_string(**outcome) + ")"
                                      : "Err(" + outcome->error().debug() + ")"});
    ctx.set_output_or_error(std::move(*outcome));
    ctx.enter_after_deserialization_phase();
    ORV_HALT_ON_HOOK(hooks.read_after_deserialization(ctx, rc, cfg));
}

// Wraps try_attempt with the hooks that must follow it even when it halted. Both run inside the
// awaitable given to with_timeout, so time spent in the completion hooks counts towards the
// attempt's limit.
asio::awaitable<std::expected<void, SdkError>> attempt_block(OrchestratorContext& ctx, ConfigBag& cfg,
                                                             const RuntimeComponents& rc,
                                                             const Runners& hooks, StopPoint stop_point,
                                                             std::uint32_t n) {
    ORV_DEBUG(kOrchestratorTarget, "beginning attempt #" + std::to_string(n));
    {
        auto span =
            ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "try_attempt", tracing::field("attempt", n));
        co_await try_attempt(ctx, cfg, rc, hooks, stop_point);
    }
    {
        auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "finally_attempt",
                             tracing::field("attempt", n));
        ORV_CONTINUE_ON_HOOK(hooks.modify_before_attempt_completion(ctx, rc, cfg));
        ORV_CONTINUE_ON_HOOK(hooks.read_after_attempt(ctx, rc, cfg));
    }
    // Always success: failures of the attempt itself are in ctx. That is why try_op can treat an
    // error from with_timeout as a time-out.
    co_return std::expected<void, SdkError>();
}

// Does the work that happens once per operation (serialization, optional body loading, the retry
// strategy's first check) and then the attempt loop. As in try_attempt, failures are left in ctx.
asio::awaitable<void> try_op(OrchestratorContext& ctx, ConfigBag& cfg, const RuntimeComponents& rc,
                             const Runners& hooks, StopPoint stop_point) {
    auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "try_op");
    ORV_HALT_ON_HOOK(hooks.modify_before_serialization(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.read_before_serialization(ctx, rc, cfg));

    ctx.enter_serialization_phase();
    {
        auto serialization = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "serialization");
        const auto* stored = cfg.load<SharedRequestSerializer>();
        if (stored == nullptr) orv_kestro_types::fatal("request serializer must be in the config bag");
        // Copied because serialize_input is also given the bag by mutable reference, and the
        // serializer should not be used through a pointer into it.
        const SharedRequestSerializer serializer = *stored;
        // The input is moved out and can be taken only once, which is why serialization sits
        // outside the attempt loop and retries start from the saved request.
        auto input = ctx.take_input();
        if (!input) orv_kestro_types::fatal("input set at this point");
        auto request = serializer.serialize_input(std::move(*input), cfg);
        if (!request) {
            halt(ctx, OrchestratorError::other(std::move(request.error())));
            co_return;
        }
        ctx.set_request(std::move(*request));
    }

    // Only Requested triggers loading; with no entry, or with NotNeeded or Loaded, the body stays
    // as the serializer made it.
    if (const auto* loading = cfg.load<RequestBodyLoading>();
        loading && loading->kind() == RequestBodyLoading::Kind::Requested) {
        ORV_DEBUG(kOrchestratorTarget, "loading request body into memory");
        auto* request = ctx.request_mut();
        if (request == nullptr) orv_kestro_types::fatal("set above");
        orv_kestro_types::SdkBody body = request->take_body();
        auto collected = co_await orv_kestro_types::collect(body);
        if (!collected) {
            halt(ctx, OrchestratorError::other(std::move(collected.error())));
            co_return;
        }
        orv_kestro_types::Bytes bytes = std::move(*collected).into_bytes();
        // Fetched again after the wait rather than trusting the pointer taken before it.
        request = ctx.request_mut();
        if (request == nullptr) orv_kestro_types::fatal("set above");
        // The request gets its bytes from a copy of the handle, because the next line moves the
        // original into the bag, where later code can find the loaded body.
        request->body() = orv_kestro_types::SdkBody::from_bytes(bytes);
        cfg.interceptor_state().put(RequestBodyLoading::loaded(std::move(bytes)));
    }

    ctx.enter_before_transmit_phase();
    ORV_HALT_ON_HOOK(hooks.read_after_serialization(ctx, rc, cfg));
    ORV_HALT_ON_HOOK(hooks.modify_before_retry_loop(ctx, rc, cfg));

    const auto strategy = rc.retry_strategy();
    // The strategy is asked before anything is sent and can refuse the operation or delay it. An
    // error or a refusal halts here, so no attempt is made and no attempt hooks run.
    auto initial = strategy.should_attempt_initial_request(rc, cfg);
    if (!initial) {
        halt(ctx, OrchestratorError::other(std::move(initial.error())));
        co_return;
    }
    switch (initial->kind()) {
        case ShouldAttempt::Kind::Yes:
            ORV_DEBUG(kOrchestratorTarget, "retry strategy has OKed initial request");
            break;
        case ShouldAttempt::Kind::No:
            halt(ctx, other("the retry strategy indicates that an initial request shouldn't be made, but it "
                            "didn't specify why"));
            co_return;
        case ShouldAttempt::Kind::YesAfterDelay: {
            const auto sleep_impl = rc.sleep_impl();
            // A delay cannot be honoured without a sleep implementation, so the operation fails
            // instead of sending at once.
            if (!sleep_impl) {
                halt(ctx, other("the retry strategy requested a delay before sending the initial request, "
                                "but no 'async "
                                "sleep' implementation was set"));
                co_return;
            }
            ORV_DEBUG(kOrchestratorTarget, "retry strategy has OKed initial request after a " +
                                               orv_kestro_types::debug::duration_text(initial->delay()) +
                                               " delay");
            co_await sleep_impl->sleep(initial->delay());
            break;
        }
    }

    // Taken after the serialization hooks and modify_before_retry_loop, so that the edits they
    // made are part of what each pass rewinds to. Saving earlier would lose them.
    ctx.save_checkpoint();
    // Carries a retry delay from the end of one pass to the start of the next: the duration is for
    // the log, the sleep is what gets awaited.
    std::optional<std::pair<std::chrono::nanoseconds, orv_kestro_async::sleep::Sleep>> pending_delay;
    // The loop has no limit of its own; it ends through a break, so the number of attempts is up
    // to the retry strategy and the operation time-out.
    for (std::uint32_t n = 1;; ++n) {
        ORV_TRACE(kOrchestratorTarget,
                  "checking if context can be rewound for attempt #" + std::to_string(n));
        // Runs on each pass, the first included. If the context cannot be rewound the loop just
        // ends, with no new error recorded, and ctx keeps the result it has.
        if (ctx.rewind(cfg) ==
            orv_kestro_runtime_api::client::interceptors::context::RewindOutcome::CannotRewind) {
            ORV_DEBUG(kOrchestratorTarget,
                      "request cannot be retried since the request body cannot be cloned");
            break;
        }
        // Numbered from 1 and stored after the rewind, which is given the bag as well, so the
        // hooks and the strategy find the number of the current attempt.
        cfg.interceptor_state().put(RequestAttempts{n});
        if (pending_delay) {
            ORV_DEBUG(kOrchestratorTarget,
                      "delaying for " + orv_kestro_types::debug::duration_text(pending_delay->first));
            auto sleep = std::move(pending_delay->second);
            // Cleared before the wait so that a later pass without a delay does not find an old
            // one. The wait lies outside the attempt's limit but inside the operation's.
            pending_delay.reset();
            co_await std::move(sleep);
        }
        const auto attempt_timeout = MaybeTimeoutConfig::from_config(rc, cfg, TimeoutKind::OperationAttempt);
        ORV_TRACE(kOrchestratorTarget, "", tracing::field("attempt_timeout_config", attempt_timeout));
        // Each attempt gets the full limit afresh. With 2 s per attempt, 5 s for the operation and
        // no delays, attempts that hang end at 2 s and 4 s, and the third is cut off at 5 s by the
        // operation limit.
        auto attempt =
            co_await with_timeout(attempt_timeout, attempt_block(ctx, cfg, rc, hooks, stop_point, n));
        // Recorded without leaving the loop, so the strategy below sees the time-out in ctx and
        // may choose to retry.
        if (!attempt)
            record_and_continue(ctx, OrchestratorError::timeout(std::move(attempt.error()).into_source()));

        // Asked after successful attempts as well; No is the normal way out, and ctx then already
        // holds the final result.
        auto decision = strategy.should_attempt_retry(ctx, rc, cfg);
        if (!decision) {
            halt(ctx, OrchestratorError::other(std::move(decision.error())));
            break;
        }
        if (decision->kind() == ShouldAttempt::Kind::No) {
            ORV_DEBUG(kOrchestratorTarget,
                      "a retry is either unnecessary or not possible, exiting attempt loop");
            break;
        }
        // A plain Yes skips this block and goes straight into the next pass.
        if (decision->kind() == ShouldAttempt::Kind::YesAfterDelay) {
            const auto sleep_impl = rc.sleep_impl();
            // Without a sleep implementation the retry is given up, and this error is recorded in
            // ctx over the failed attempt.
            if (!sleep_impl) {
                halt(ctx, other("the retry strategy requested a delay before sending the retry request, but "
                                "no 'async "
                                "sleep' implementation was set"));
                break;
            }
            // Armed now: the delay counts from the decision, not from the next pass.
            pending_delay.emplace(decision->delay(), sleep_impl->sleep(decision->delay()));
        }
    }
}

// The body of the whole operation, run under the operation time-out. Unlike attempt_block it
// returns an error for a failed operation, so its caller cannot tell from the type alone whether
// that error is a time-out.
asio::awaitable<std::expected<void, SdkError>> operation_block(OrchestratorContext& ctx, ConfigBag& cfg,
                                                               const RuntimeComponents& rc,
                                                               const Runners& hooks, StopPoint stop_point) {
    // apply_configuration may already have recorded a failed read_before_execution hook. Nothing
    // is serialized or sent then, but the completion hooks below still run.
    if (!ctx.is_failed()) co_await try_op(ctx, cfg, rc, hooks, stop_point);
    {
        auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "finally_op");
        ORV_CONTINUE_ON_HOOK(hooks.modify_before_completion(ctx, rc, cfg));
        ORV_CONTINUE_ON_HOOK(hooks.read_after_execution(ctx, rc, cfg));
    }
    // Checked after the completion hooks, because a failure in one of them also fails an operation
    // that had succeeded so far.
    if (ctx.is_failed()) {
        // finalize consumes the context, so it must not be used after this. On success it is left
        // whole for invoke_with_stop_point to return.
        auto finalized = std::move(ctx).finalize();
        if (finalized) orv_kestro_types::fatal("it is failed");
        co_return std::unexpected(std::move(finalized.error()));
    }
    co_return std::expected<void, SdkError>();
}

#undef ORV_HALT_ON_HOOK
#undef ORV_CONTINUE_ON_HOOK

}  // namespace

void RequestBodyLoading::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    switch (kind_) {
        case Kind::NotNeeded:
            f.write_str("NotNeeded");
            return;
        case Kind::Requested:
            f.write_str("Requested");
            return;
        case Kind::Loaded:
            // Prints the number of bytes and not the bytes, which keeps the request body out of
            // debug output.
            f.debug_tuple("Loaded").field(bytes_.size()).finish();
            return;
    }
}

void debug_fmt(orv_kestro_types::debug::Formatter& f, TimeoutKind kind) {
    f.write_str(kind == TimeoutKind::Operation ? "Operation" : "OperationAttempt");
}

// The duration shown is the configured limit handed over by with_timeout, not a measured elapsed
// time.
std::string MaybeTimeoutError::display() const {
    return std::string(kind_ == TimeoutKind::Operation ? "operation timeout (all attempts including retries)"
                                                       : "operation attempt timeout (single attempt)") +
           " occurred after " + orv_kestro_types::debug::duration_text(duration_);
}

std::string MaybeTimeoutError::debug() const {
    return "MaybeTimeoutError { kind: " + orv_kestro_types::debug::to_string(kind_) +
           ", duration: " + orv_kestro_types::debug::duration_text(duration_) + " }";
}

// Starts with no limit and fills it in only if the bag has a TimeoutConfig and the components have
// a sleep implementation. With either missing, the early returns leave timeout unset and
// with_timeout then lets the work run freely.
MaybeTimeoutConfig MaybeTimeoutConfig::from_config(const RuntimeComponents& rc, const ConfigBag& cfg,
                                                   TimeoutKind kind) {
    MaybeTimeoutConfig out;
    out.timeout_kind = kind;
    const auto* timeouts = cfg.load<TimeoutConfig>();
    if (timeouts == nullptr) return out;
    out.sleep_impl = rc.sleep_impl();
    if (!out.sleep_impl) return out;
    // The kind picks the field, and the same kind is kept in the result so that a time-out error
    // can name which limit ran out.
    out.timeout =
        (kind == TimeoutKind::Operation ? timeouts->operation_timeout : timeouts->operation_attempt_timeout)
            .duration();
    return out;
}

void MaybeTimeoutConfig::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("MaybeTimeoutConfig")
        .field("sleep_impl", sleep_impl)
        .field("timeout", timeout)
        .field("timeout_kind", timeout_kind)
        .finish();
}

// Applies the client plugins, then the operation plugins, and merges both into the components for
// the run. A returned error means construction failed and the operation never starts; hook
// failures are not returned but left in ctx.
std::expected<RuntimeComponents, BoxError> apply_configuration(OrchestratorContext& ctx, ConfigBag& cfg,
                                                               const RuntimePlugins& plugins) {
    auto span = ORV_SPAN(tracing::Level::Debug, kOrchestratorTarget, "apply_configuration");
    auto read_before_execution = [&](const RuntimeComponentsBuilder& builder, InterceptorSet set) {
        // Runs from a temporary runner over one builder, since the merged components do not exist
        // yet. A failure does not stop configuration, so the operation's interceptors still get
        // their call after a client one has failed.
        if (auto r = Runners(interceptors_of(builder)).read_before_execution(set, ctx, cfg); !r) {
            ORV_DEBUG(kOrchestratorTarget, "encountered orchestrator error; continuing",
                      tracing::Field{"err", r.error().debug()});
            ctx.fail(OrchestratorError::interceptor(std::move(r.error())));
        }
    };
    auto client = plugins.apply_client_configuration(cfg);
    if (!client) return std::unexpected(std::move(client.error()));
    // Called before the operation plugins touch the bag, so client interceptors see the
    // configuration with only the client part applied.
    read_before_execution(*client, InterceptorSet::Client);
    auto operation = plugins.apply_operation_configuration(cfg);
    if (!operation) return std::unexpected(std::move(operation.error()));
    read_before_execution(*operation, InterceptorSet::Operation);

    RuntimeComponentsBuilder merged("merged orchestrator components");
    merged.merge_from(*client).merge_from(*operation);
    auto built = std::move(merged).build();
    if (!built) return std::unexpected(std::make_unique<ComponentsBuildError>(built.error()));

    // Combines the timeout settings from the bag and stores the result back, because from_config
    // and try_attempt later read them with a plain load. This must precede validation, which is
    // meant to see the final configuration.
    const TimeoutConfig timeouts = cfg.load_merged<TimeoutConfig>();
    ORV_DEBUG(kOrchestratorTarget,
              "timeout settings for this operation: " + orv_kestro_types::debug::to_string(timeouts));
    cfg.interceptor_state().put(timeouts);
    if (auto valid = built->validate_final_config(cfg); !valid)
        return std::unexpected(std::move(valid.error()));
    return std::move(*built);
}

asio::awaitable<std::expected<OrchestratorContext, SdkError>> invoke_with_stop_point(
    std::string_view /*service_name*/, std::string_view /*operation_name*/, Input input,
    const RuntimePlugins& plugins, StopPoint stop_point) {
    ConfigBag cfg;
    OrchestratorContext ctx(std::move(input));
    auto rc = apply_configuration(ctx, cfg, plugins);
    // Returns before operation_block, so the completion hooks do not run when configuration fails.
    if (!rc) co_return std::unexpected(SdkError::construction_failure(std::move(rc.error())));
    ORV_TRACE(kOrchestratorTarget, "", tracing::field("runtime_components", *rc));
    const auto operation_timeout = MaybeTimeoutConfig::from_config(*rc, cfg, TimeoutKind::Operation);
    ORV_TRACE(kOrchestratorTarget, "", tracing::field("operation_timeout_config", operation_timeout));
    // These hooks, like cfg, ctx and rc, live in this coroutine and are passed down by reference,
    // so the run has to be awaited to its end before this function returns.
    const Runners hooks(rc->interceptors());
    // The run holds its spans across its waits: it runs as a task of its own, starting with the
    // caller's spans, so operations interleaved on one thread never label or leave each other's.
    auto result = co_await orv_kestro_async::span_task::in_own_task(
        with_timeout(operation_timeout, operation_block(ctx, cfg, *rc, hooks, stop_point)));
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Hands back the context rather than an output, so that a caller that stopped before transmit
    // can still get at the request.
    co_return std::move(ctx);
}

// The ordinary entry point: runs with no stop point and lets finalize turn the finished context
// into the output or an error.
asio::awaitable<std::expected<Output, SdkError>> invoke(std::string_view service_name,
                                                        std::string_view operation_name, Input input,
                                                        const RuntimePlugins& plugins) {
    auto ctx = co_await invoke_with_stop_point(service_name, operation_name, std::move(input), plugins,
                                               StopPoint::None);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    co_return std::move(*ctx).finalize();
}

}  // namespace orv_kestro_runtime::client::orchestrator
