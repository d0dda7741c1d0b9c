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

TEST(BlockingDnsResolver, TheCallersWaitIsCancellable) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    const BlockingDnsResolver resolver([&](const std::string&) -> BlockingDnsResolver::Lookup::result_type {
        released.wait();
        finished.set_value();
        return std::vector<asio::ip::address>{};
    });
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    bool done = false;
    asio::co_spawn(io, resolver.resolve_dns("slow.example"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, DnsResult) {
                       outcome = e;
                       done = true;
                   }));
    io.poll();
    EXPECT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(done);  // while the lookup is still blocked
    EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);
    release.set_value();
    finished.get_future().wait();
    io.restart();
    io.run();  // the discarded result is delivered to nobody
}

}  // namespace
