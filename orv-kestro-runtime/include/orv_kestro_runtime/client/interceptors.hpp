// Hook runners: one per interceptor hook. A runner calls the hook on every enabled interceptor of
// the operation, in registration order, and never stops early; the last failure is returned as an
// InterceptorError of the hook's kind naming the failing interceptor, earlier failures are only
// logged (debug). Hooks are synchronous calls.
#pragma once

#include <expected>
#include <vector>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"

namespace orv_kestro_runtime::client::interceptors {

using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::interceptors::InterceptorError;
using orv_kestro_runtime_api::client::interceptors::SharedInterceptor;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;

using HookResult = std::expected<void, InterceptorError>;

/// Which interceptor set a read_before_execution run covers.
enum class InterceptorSet { Client, Operation };

class Interceptors {
public:
    explicit Interceptors(std::vector<SharedInterceptor> list) : list_(std::move(list)) {}

    /// Trace "running client `read_before_execution` interceptors" (or "operation").
    HookResult read_before_execution(InterceptorSet set, OrchestratorContext& ctx, ConfigBag& cfg) const;

#define ORV_HOOK_RUNNER(hook) \
    HookResult hook(OrchestratorContext& ctx, const RuntimeComponents& rc, ConfigBag& cfg) const;
    ORV_HOOK_RUNNER(modify_before_serialization)
    ORV_HOOK_RUNNER(read_before_serialization)
    ORV_HOOK_RUNNER(read_after_serialization)
    ORV_HOOK_RUNNER(modify_before_retry_loop)
    ORV_HOOK_RUNNER(read_before_attempt)
    ORV_HOOK_RUNNER(modify_before_signing)
    ORV_HOOK_RUNNER(read_before_signing)
    ORV_HOOK_RUNNER(read_after_signing)
    ORV_HOOK_RUNNER(modify_before_transmit)
    ORV_HOOK_RUNNER(read_before_transmit)
    ORV_HOOK_RUNNER(read_after_transmit)
    ORV_HOOK_RUNNER(modify_before_deserialization)
    ORV_HOOK_RUNNER(read_before_deserialization)
    ORV_HOOK_RUNNER(read_after_deserialization)
    ORV_HOOK_RUNNER(modify_before_attempt_completion)
    ORV_HOOK_RUNNER(read_after_attempt)
    ORV_HOOK_RUNNER(modify_before_completion)
    ORV_HOOK_RUNNER(read_after_execution)
#undef ORV_HOOK_RUNNER

private:
    std::vector<SharedInterceptor> list_;
};

}  // namespace orv_kestro_runtime::client::interceptors
