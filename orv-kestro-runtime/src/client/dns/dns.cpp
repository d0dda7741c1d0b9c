#include "orv_kestro_runtime/client/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orv_kestro_runtime::client::dns {

namespace {

namespace asio = boost::asio;
using orv_kestro_runtime_api::client::dns::DnsResult;
using orv_kestro_runtime_api::client::dns::ResolveDnsError;
using LookupResult = std::expected<std::vector<asio::ip::address>, orv_kestro_types::BoxError>;

// The pool for blocking work, started on first use and kept for the life of the process.
asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(8);
    return *pool;
}

// The lookup's result, handed from the pool thread to the waiting coroutine. The waiter's executor
// and timer are known here only while the waiter waits: it clears them (under the mutex) when it
// goes, whether it was woken, cancelled, or destroyed with its io_context, and the pool thread
// posts the wake-up only while they are set, holding the mutex. The job holds no tracked work, so
// an abandoned lookup keeps nobody's run() going, and it never touches a run time that is gone.
struct Handoff {
    std::mutex mutex;
    std::optional<LookupResult> result;
    std::optional<asio::any_io_executor> waiter;
    asio::steady_timer* timer = nullptr;
};

// Registers the waiter with the hand-off for as long as it lives.
class Waiting {
public:
    Waiting(std::shared_ptr<Handoff> handoff, asio::steady_timer& timer) : handoff_(std::move(handoff)) {
        std::lock_guard lock(handoff_->mutex);
        handoff_->waiter = asio::prefer(timer.get_executor(), asio::execution::outstanding_work.untracked);
        handoff_->timer = &timer;
    }
    ~Waiting() {
        std::lock_guard lock(handoff_->mutex);
        handoff_->waiter.reset();
        handoff_->timer = nullptr;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::shared_ptr<Handoff> handoff_;
};

// On the pool: runs the lookup, stores its result and wakes the waiter if it still waits.
void run_lookup(const std::shared_ptr<Handoff>& handoff, const std::string& name,
                const BlockingDnsResolver::Lookup& lookup) {
    LookupResult result = lookup ? lookup(name) : system_lookup(name);
    std::lock_guard lock(handoff->mutex);
    handoff->result = std::move(result);
    if (!handoff->waiter) return;
    // The wake-up runs on the waiter's executor, where the timer lives; it finds the timer again
    // under the mutex, since the waiter may have gone in the meantime. Pulling the expiry in also
    // covers a wait not yet begun.
    asio::post(*handoff->waiter, [handoff] {
        std::lock_guard relock(handoff->mutex);
        if (handoff->timer != nullptr) handoff->timer->expires_at(asio::steady_timer::time_point::min());
    });
}

asio::awaitable<DnsResult> resolve(std::string name, BlockingDnsResolver::Lookup lookup) {
    boost::system::error_code literal_error;
    const auto literal = asio::ip::make_address(name, literal_error);
    if (!literal_error) co_return std::vector<asio::ip::address>{literal};

    auto handoff = std::make_shared<Handoff>();
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    const Waiting waiting(handoff, timer);
    asio::post(blocking_pool(), [handoff, name = std::move(name), lookup = std::move(lookup)] {
        run_lookup(handoff, name, lookup);
    });
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<LookupResult> result;
    {
        std::lock_guard lock(handoff->mutex);
        result = std::move(handoff->result);
    }
    if (!result) throw boost::system::system_error(asio::error::operation_aborted);
    if (!*result) co_return std::unexpected(ResolveDnsError(std::move(result->error())));
    co_return std::move(**result);
}

}  // namespace

BlockingDnsResolver::BlockingDnsResolver() = default;

asio::awaitable<DnsResult> BlockingDnsResolver::resolve_dns(std::string_view name) const {
    return resolve(std::string(name), lookup_);
}

LookupResult system_lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &list);
    if (rc != 0) {
        return std::unexpected(orv_kestro_types::box_message(
            std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
    }
    std::vector<asio::ip::address> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
            out.emplace_back(asio::ip::address_v4(bytes));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace orv_kestro_runtime::client::dns
