// The strand an HTTP/2 session's loops run on, when the session's execution context is an
// io_context: one of the io_context's own strands (the strand service keeps a fixed set, each made
// once and shared by the strands that hash to it), under the executor interface that an
// any_io_executor holds.
//
// Memory that runs out must not end the process where it cannot be reported, and the newer strand
// kind (`asio::strand`) can run out where it cannot: a strand whose making runs out of memory
// part way is destroyed half made (its destructor reads what was never set), and one that has more
// handlers to run reschedules itself from a destructor, through its inner executor, which
// allocates. This strand is made whole or not at all (std::bad_alloc), reschedules itself without
// memory (its state is the queued operation), and its copies, tracked forms and never-blocking
// forms fit the any_io_executor's own storage and need none either. A tracked copy counts as
// outstanding work of the io_context while it lives.
//
// An io_context being torn down destroys the handlers it still holds (the session's loops among
// them), and those may hand the strand more on their way out. A strand of this kind would keep
// those until its service is destroyed, after services they still use (a timer's); so once the
// io_context shuts down, the strand destroys what it is given at once, as the newer kind does.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

#include "orv_kestro_async/executor_properties.hpp"

namespace orv_kestro_http_client::client::session_strand {

// Whether an io_context has begun to shut down. Made after the strand service, so it shuts down
// before it (the later a service is made, the sooner it shuts down), and long before the
// scheduler, which destroys the handlers still queued.
class ShutdownWatch : public boost::asio::execution_context::service {
public:
    using key_type = ShutdownWatch;
    static inline boost::asio::execution_context::id id;
    explicit ShutdownWatch(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}
    bool shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

private:
    void shutdown() override { shut_down_.store(true, std::memory_order_release); }
    std::atomic<bool> shut_down_{false};
};

class IoStrand : public orv_kestro_async::executor_properties::PropertyBits<IoStrand> {
public:
    /// May throw std::bad_alloc (the strand service, the strand the new one hashes to, or the
    /// shutdown watch, made now).
    explicit IoStrand(boost::asio::io_context& io) : strand_(io) {
        (void)boost::asio::use_service<ShutdownWatch>(io);
    }
    IoStrand(const IoStrand& other) noexcept : PropertyBits(other), strand_(other.strand_) {
        if (tracked()) count_work(true);
    }
    IoStrand(IoStrand&& other) noexcept : PropertyBits(std::move(other)), strand_(other.strand_) {}
    IoStrand& operator=(const IoStrand&) = delete;
    IoStrand& operator=(IoStrand&&) = delete;
    ~IoStrand() {
        if (tracked()) count_work(false);
    }

    template <class F>
    void execute(F f) const {
        // The watch exists since the first strand of the io_context was made; `f` goes out of
        // scope here when the io_context shuts down.
        if (boost::asio::use_service<ShutdownWatch>(strand_.context()).shut_down()) return;
        if (!never_blocking()) {
            strand_.dispatch(std::move(f), std::allocator<void>());
        } else if (continuation()) {
            strand_.defer(std::move(f), std::allocator<void>());
        } else {
            strand_.post(std::move(f), std::allocator<void>());
        }
    }

    using PropertyBits::query;
    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
        return strand_.context();
    }

    friend bool operator==(const IoStrand& a, const IoStrand& b) noexcept {
        return a.strand_ == b.strand_ && a.runs_as(b);
    }
    friend bool operator!=(const IoStrand& a, const IoStrand& b) noexcept { return !(a == b); }

    /// The io_context's own executor, beneath the strand.
    boost::asio::io_context::executor_type get_inner_executor() const noexcept {
        return strand_.context().get_executor();
    }

private:
    friend class orv_kestro_async::executor_properties::PropertyBits<IoStrand>;

    void count_work(bool started) const noexcept {
        started ? strand_.on_work_started() : strand_.on_work_finished();
    }

    boost::asio::io_context::strand strand_;
};

// Within an any_io_executor's own storage, which holds a shared pointer and a pointer.
static_assert(sizeof(IoStrand) <= sizeof(std::shared_ptr<void>) + sizeof(void*));
static_assert(std::is_nothrow_copy_constructible_v<IoStrand> &&
              std::is_nothrow_move_constructible_v<IoStrand>);

}  // namespace orv_kestro_http_client::client::session_strand
