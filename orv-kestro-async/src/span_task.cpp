#include "orv_kestro_async/span_task.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution_context.hpp>

namespace orv_kestro_async::span_task {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;

SpanTaskExecutor::SpanTaskExecutor(asio::any_io_executor inner,
                                   std::shared_ptr<orv_kestro_types::tracing::SpanStack> spans) {
    auto task = std::make_shared<Task>();
    task->inner = asio::prefer(std::move(inner), execution::outstanding_work.untracked);
    task->spans = std::move(spans);
    // The work of an io_context or a thread pool is counted by its scheduler, which each of them
    // keeps as a service: the one a tracked executor of either counts on.
    asio::execution_context& context = asio::query(task->inner, execution::context);
    if (asio::has_service<asio::detail::scheduler>(context))
        task->scheduler = &asio::use_service<asio::detail::scheduler>(context);
    task_ = std::move(task);
}

void SpanTaskExecutor::count_work(bool started) const noexcept {
    if (task_->scheduler == nullptr) return;
    started ? task_->scheduler->work_started() : task_->scheduler->work_finished();
}

asio::any_io_executor SpanTaskExecutor::target() const {
    if (!never_blocking() && !continuation()) return task_->inner;
    asio::any_io_executor ex = task_->inner;
    if (never_blocking()) ex = asio::require(ex, execution::blocking.never);
    if (continuation()) ex = asio::prefer(ex, execution::relationship.continuation);
    return ex;
}

}  // namespace orv_kestro_async::span_task
