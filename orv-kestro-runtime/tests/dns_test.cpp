#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_kestro_runtime/client/dns.hpp"
#include "orv_kestro_test_util/run.hpp"

namespace {

using orv_kestro_runtime::client::dns::BlockingDnsResolver;
using orv_kestro_runtime_api::client::dns::DnsResult;
namespace asio = boost::asio;

std::vector<std::string> texts(const DnsResult& r) {
    std::vector<std::string> out;
    for (const auto& a : *r) out.push_back(a.to_string());
    return out;
}

TEST(BlockingDnsResolver, AddressLiteralsNeedNoLookup) {
    std::atomic<int> lookups{0};
    const BlockingDnsResolver resolver([&](const std::string&) -> BlockingDnsResolver::Lookup::result_type {
        ++lookups;
        return std::vector<asio::ip::address>{};
    });
    std::string name = "127.0.0.1";
    auto pending = resolver.resolve_dns(name);
    name = "overwritten";  // the name was copied
    EXPECT_EQ(texts(orv_kestro_test_util::block_on(std::move(pending))),
              std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(texts(orv_kestro_test_util::block_on(resolver.resolve_dns("::1"))),
              std::vector<std::string>{"::1"});
    EXPECT_EQ(lookups.load(), 0);
}

TEST(BlockingDnsResolver, NamesAreLookedUpOnThePoolInOrder) {
    const auto caller = std::this_thread::get_id();
    std::thread::id lookup_thread;
    const BlockingDnsResolver resolver(
        [&](const std::string& name) -> BlockingDnsResolver::Lookup::result_type {
            lookup_thread = std::this_thread::get_id();
            if (name == "missing.example")
                return std::unexpected(orv_kestro_types::box_message("Name or service not known"));
            return std::vector<asio::ip::address>{
                asio::ip::make_address("10.0.0.2"), asio::ip::make_address("fe80::1"),
                asio::ip::make_address("10.0.0.1"), asio::ip::make_address("10.0.0.2")};
        });
    const auto found = orv_kestro_test_util::block_on(resolver.resolve_dns("service.example"));
    EXPECT_EQ(texts(found), (std::vector<std::string>{"10.0.0.2", "fe80::1", "10.0.0.1", "10.0.0.2"}));
    EXPECT_NE(lookup_thread, caller);
    const auto missing = orv_kestro_test_util::block_on(resolver.resolve_dns("missing.example"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "failed to perform DNS lookup");
    EXPECT_EQ(missing.error().source()->display(), "Name or service not known");
}

TEST(BlockingDnsResolver, TheSystemResolverAnswersLocalhost) {
    const auto found = orv_kestro_test_util::block_on(BlockingDnsResolver().resolve_dns("localhost"));
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->empty());
    for (const auto& a : *found) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

// Says when the pool's job, which holds the last copy of the lookup, has finished and let it go.
struct JobGone {
    std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
    ~JobGone() { gone->set_value(); }
};

// A lookup blocked until `released`; `job_gone` is ready once the pool is done with it (the
// resolver made from it must be gone by then).
BlockingDnsResolver::Lookup blocked_lookup(std::shared_future<void> released, std::future<void>& job_gone) {
    auto sentinel = std::make_shared<JobGone>();
    job_gone = sentinel->gone->get_future();
    return [sentinel, released](const std::string&) -> BlockingDnsResolver::Lookup::result_type {
        released.wait();
        return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")};
    };
}

TEST(BlockingDnsResolver, TheCallersWaitIsCancellableAndHoldsNoWork) {
    std::promise<void> release;
    std::future<void> job_gone;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    {
        const BlockingDnsResolver resolver(blocked_lookup(release.get_future().share(), job_gone));
        asio::co_spawn(io, resolver.resolve_dns("slow.example"),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, DnsResult) {
                           outcome = e;
                           done = true;
                       }));
    }
    io.poll();
    EXPECT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(done);  // while the lookup is still blocked
    EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);
    // The abandoned lookup keeps nothing of the run time busy: run() would return at once.
    EXPECT_TRUE(io.stopped());
    io.restart();
    io.run();
    release.set_value();
    job_gone.wait();  // the discarded result went to nobody
    io.restart();
    EXPECT_EQ(io.run(), 0u);
}

// The run time goes away while a lookup is in flight: the pool thread finishing the lookup later
// must touch none of it (the sanitizer build checks).
TEST(BlockingDnsResolver, ARunTimeDestroyedDuringALookupIsNotTouched) {
    std::promise<void> release;
    std::future<void> job_gone;
    bool done = false;
    {
        const BlockingDnsResolver resolver(blocked_lookup(release.get_future().share(), job_gone));
        asio::io_context io;
        asio::co_spawn(io, resolver.resolve_dns("slow.example"),
                       [&](std::exception_ptr, DnsResult) { done = true; });
        io.poll();
    }
    release.set_value();
    job_gone.wait();
    EXPECT_FALSE(done);
}

}  // namespace
