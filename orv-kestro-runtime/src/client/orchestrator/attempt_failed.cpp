// What the standard retry strategy asks of the context: whether the attempt left an error. Kept in
// its own file so that a test may provide its own.
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"

namespace orv_kestro_runtime::client::retries::strategy {

bool attempt_failed(const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx) {
    return ctx.is_failed();
}

}  // namespace orv_kestro_runtime::client::retries::strategy
