/*
 * Runs the registered interceptors for each hook of a client call and reduces their outcomes to
 * one HookResult. A public runner builds a view over the slots of the orchestrator context, then
 * hands the member list, the hook name and a lambda to `run`, which calls the hook on one
 * interceptor after another. A failure doesn't stop the loop, so the remaining enabled
 * interceptors still get their turn. The returned error carries the name of the interceptor that
 * failed last and the error kind of the hook.
 */
#include "orv_kestro_runtime/client/interceptors.hpp"

#include <string>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::interceptors {

namespace ctx = orv_kestro_runtime_api::client::interceptors::context;
using orv_kestro_runtime_api::client::interceptors::Intercept;
using orv_kestro_runtime_api::client::interceptors::InterceptorErrorKind;
using orv_kestro_runtime_api::client::result::ErrorChainDisplay;

namespace {

constexpr std::string_view kInterceptorsTarget = "orv_kestro_runtime::client::interceptors";

// Runs `call(interceptor)` on every enabled interceptor; keeps the last failure and logs the ones
// it replaces.
template <class Call>
HookResult run(const std::vector<SharedInterceptor>& list, std::string_view hook, InterceptorErrorKind kind,
               ConfigBag& cfg, Call&& call) {
    // The name is held as a view while the loop runs and becomes an owned string only when the
    // error is built. If this is still empty at the end, no hook failed.
    std::optional<std::pair<std::string_view, orv_kestro_types::BoxError>> kept;
    for (const SharedInterceptor& entry : list) {
        // Enablement is asked entry by entry, right before the call, with the same bag that
        // earlier hooks were handed. A null pointer means disabled and isn't counted as a failure.
        const Intercept* interceptor = entry.if_enabled(cfg);
        if (interceptor == nullptr) continue;
        auto result = call(*interceptor);
        if (result) continue;
        // The older error has to be logged before `emplace` destroys it. If A fails, B succeeds
        // and C fails, A's error chain goes to the debug log and C's error is returned.
        if (kept) {
            ORV_DEBUG(kInterceptorsTarget, std::string(kept->first) + "::" + std::string(hook) + ": " +
                                               ErrorChainDisplay(*kept->second).to_string());
        }
        kept.emplace(interceptor->name(), std::move(result.error()));
    }
    if (!kept) return {};
    return std::unexpected(InterceptorError(kind, std::string(kept->first), std::move(kept->second)));
}

}  // namespace

// The macro below can't produce this runner, as it takes the set being run and no
// RuntimeComponents. `set` only picks a word in the trace line; what runs depends on `list_` and
// on enablement.
HookResult Interceptors::read_before_execution(InterceptorSet set, OrchestratorContext& c,
                                               ConfigBag& cfg) const {
    ORV_TRACE(kInterceptorsTarget, std::string("running ") +
                                       (set == InterceptorSet::Client ? "client" : "operation") +
                                       " `read_before_execution` interceptors");
    const ctx::BeforeSerializationView view(c.slots());
    return run(list_, "read_before_execution", InterceptorErrorKind::ReadBeforeExecution, cfg,
               [&](const Intercept& i) { return i.read_before_execution(view, cfg); });
}

// Every other runner: the trace event, the hook's view made once and shared by every interceptor,
// and the common loop.
#define ORV_DEFINE_RUNNER(hook, Kind, View, constness)                                                 \
    HookResult Interceptors::hook(OrchestratorContext& c, const RuntimeComponents& rc, ConfigBag& cfg) \
        const {                                                                                        \
        ORV_TRACE(kInterceptorsTarget, "running `" #hook "` interceptors");                            \
        constness ctx::View view(c.slots());                                                           \
        return run(list_, #hook, InterceptorErrorKind::Kind, cfg,                                      \
                   [&](const Intercept& i) { return i.hook(view, rc, cfg); });                         \
    }
// These fill the macro's `constness` argument. ORV_MUT expands to nothing, which leaves the view
// non-const so that it can be passed to a hook that changes it.
#define ORV_CONST const
#define ORV_MUT
// The first argument becomes the method name, the interceptor member called and the text used in
// logs, so a new hook has to use one spelling for all three.
ORV_DEFINE_RUNNER(modify_before_serialization, ModifyBeforeSerialization, BeforeSerializationViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_before_serialization, ReadBeforeSerialization, BeforeSerializationView, ORV_CONST)
ORV_DEFINE_RUNNER(read_after_serialization, ReadAfterSerialization, BeforeTransmitView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_retry_loop, ModifyBeforeRetryLoop, BeforeTransmitViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_before_attempt, ReadBeforeAttempt, BeforeTransmitView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_signing, ModifyBeforeSigning, BeforeTransmitViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_before_signing, ReadBeforeSigning, BeforeTransmitView, ORV_CONST)
ORV_DEFINE_RUNNER(read_after_signing, ReadAfterSigning, BeforeTransmitView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_transmit, ModifyBeforeTransmit, BeforeTransmitViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_before_transmit, ReadBeforeTransmit, BeforeTransmitView, ORV_CONST)
ORV_DEFINE_RUNNER(read_after_transmit, ReadAfterTransmit, BeforeDeserializationView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_deserialization, ModifyBeforeDeserialization, BeforeDeserializationViewMut,
                  ORV_MUT)
ORV_DEFINE_RUNNER(read_before_deserialization, ReadBeforeDeserialization, BeforeDeserializationView,
                  ORV_CONST)
ORV_DEFINE_RUNNER(read_after_deserialization, ReadAfterDeserialization, AfterDeserializationView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_attempt_completion, ModifyBeforeAttemptCompletion, CompletionViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_after_attempt, ReadAfterAttempt, CompletionView, ORV_CONST)
ORV_DEFINE_RUNNER(modify_before_completion, ModifyBeforeCompletion, CompletionViewMut, ORV_MUT)
ORV_DEFINE_RUNNER(read_after_execution, ReadAfterExecution, CompletionView, ORV_CONST)
#undef ORV_DEFINE_RUNNER
#undef ORV_CONST
#undef ORV_MUT

}  // namespace orv_kestro_runtime::client::interceptors
