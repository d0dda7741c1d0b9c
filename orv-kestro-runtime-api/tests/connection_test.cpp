/*
 * Tests connection metadata and the slot through which a caller gets hold of it. Metadata comes
 * from a builder and carries a poison function, which the tests observe through a counter. The
 * capture tests put a retriever into one copy of the slot and read it through another. Log events
 * are collected by a subscriber that is active for the length of the test.
 */
#include "orv_kestro_runtime_api/client/connection.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::client::connection {
namespace {

// The poison function keeps the raw pointer, so the counter must outlive every call to poison() on
// the result or its copies.
ConnectionMetadata metadata(int* poisoned, std::optional<SocketAddr> remote = {}) {
    return ConnectionMetadata::builder()
        .proxied(false)
        .remote_addr(std::move(remote))
        .poison_fn([poisoned] { ++*poisoned; })
        .build();
}

TEST(ConnectionMetadata, AddressesMayStayAbsent) {
    int poisoned = 0;
    EXPECT_EQ(metadata(&poisoned).debug(),
              "KestroConnection { is_proxied: false, remote_addr: None, local_addr: None }");
    // Both address families are used because an IPv6 address prints in brackets before its port
    // and an IPv4 address does not.
    ConnectionMetadata m = ConnectionMetadata::builder()
                               .proxied(true)
                               .remote_addr(SocketAddr{"2001:db8::1", 443})
                               .local_addr(SocketAddr{"192.0.2.7", 50000})
                               .poison_fn([] {})
                               .build();
    EXPECT_EQ(m.debug(),
              "KestroConnection { is_proxied: true, remote_addr: Some([2001:db8::1]:443), local_addr: "
              "Some(192.0.2.7:50000) }");
}

TEST(ConnectionMetadataDeathTest, BuildNeedsProxiedFlagAndPoisonFunction) {
    // Each builder leaves out exactly one required piece, so the message shows which check ended
    // the process.
    EXPECT_DEATH(ConnectionMetadata::builder().poison_fn([] {}).build(),
                 "is_proxied should be set for ConnectionMetadata");
    EXPECT_DEATH(ConnectionMetadata::builder().proxied(true).build(),
                 "poison_fn should be set for ConnectionMetadata");
}

TEST(ConnectionMetadata, PoisonRunsTheSharedFunctionEveryTime) {
    // Declared before the scope that refers to it, so that it is destroyed after the scope has
    // ended.
    orv_kestro_types::tracing::CapturingSubscriber capture;
    orv_kestro_types::tracing::ScopedSubscriber scope(capture);
    int poisoned = 0;
    ConnectionMetadata m = metadata(&poisoned);
    // A copy must reach the same poison function as the original, so one call on each brings the
    // counter to 2.
    ConnectionMetadata copy = m;
    m.poison();
    copy.poison();
    EXPECT_EQ(poisoned, 2);
    auto events =
        capture.find("Connection encountered an issue and should not be re-used. Marking it for closure");
    // Ends the test here if the count is wrong, since events[0] is read next.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, orv_kestro_types::tracing::Level::Info);
    EXPECT_NE(events[0].field("see_for_more_info"), nullptr);
}

TEST(CaptureKestroConnection, GetCallsTheLatestLoader) {
    orv_kestro_types::tracing::CapturingSubscriber capture;
    orv_kestro_types::tracing::ScopedSubscriber scope(capture);
    CaptureKestroConnection capture_slot;
    // An empty slot gives no connection and logs that no loader was set, rather than failing.
    EXPECT_FALSE(capture_slot.get().has_value());
    EXPECT_EQ(capture.find("no loader was set on the CaptureKestroConnection").size(), 1u);
    int poisoned = 0, first_calls = 0;
    CaptureKestroConnection shared = capture_slot;  // copies share the slot
    shared.set_connection_retriever([&] {
        ++first_calls;
        return std::optional<ConnectionMetadata>{};
    });
    EXPECT_FALSE(capture_slot.get().has_value());  // a loader that knows no connection
    EXPECT_EQ(first_calls, 1);
    // The second retriever replaces the first, which is why first_calls is still 1 after the next
    // get().
    shared.set_connection_retriever([&] {
        return std::optional(metadata(&poisoned, SocketAddr{"127.0.0.1", 8443}));
    });
    std::optional<ConnectionMetadata> got = capture_slot.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(first_calls, 1);
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(got->remote_addr(), (SocketAddr{"127.0.0.1", 8443}));
    // Poisoning the metadata that came through the slot must reach the function given by the
    // retriever.
    got->poison();
    EXPECT_EQ(poisoned, 1);
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::connection
