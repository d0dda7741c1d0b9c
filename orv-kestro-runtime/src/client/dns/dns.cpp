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

// The lookup's result, handed from the pool thread to the waiting coroutine.
struct Handoff {
    explicit Handoff(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    std::mutex mutex;
    std::optional<LookupResult> result;
    asio::steady_timer timer;
};

asio::awaitable<DnsResult> resolve(std::string name, BlockingDnsResolver::Lookup lookup) {
    boost::system::error_code literal_error;
    const auto literal = asio::ip::make_address(name, literal_error);
    if (!literal_error) co_return std::vector<asio::ip::address>{literal};

    auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
    // The job counts as outstanding work of the caller's executor until it has handed the result
    // over, so the caller's run time stays alive for the hand-over even when the caller stopped waiting.
    auto caller = asio::prefer(handoff->timer.get_executor(), asio::execution::outstanding_work.tracked);
    asio::post(
        blocking_pool(), [handoff, caller, name = std::move(name), lookup = std::move(lookup)]() mutable {
            LookupResult result = lookup ? lookup(name) : system_lookup(name);
            {
                std::lock_guard lock(handoff->mutex);
                handoff->result = std::move(result);
            }
            // Wake the waiter on its own executor (pulling the expiry in also covers a wait not yet begun).
            // The hand-off moves along, so the pool thread never holds the last reference: the timer must
            // die on the caller's side, never here after the caller's run time is gone.
            asio::post(caller, [handoff = std::move(handoff)] {
                handoff->timer.expires_at(asio::steady_timer::time_point::min());
            });
        });
    boost::system::error_code ec;
    co_await handoff->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(handoff->mutex);
    if (!handoff->result) throw boost::system::system_error(asio::error::operation_aborted);
    if (!*handoff->result) co_return std::unexpected(ResolveDnsError(std::move(handoff->result->error())));
    co_return std::move(**handoff->result);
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
