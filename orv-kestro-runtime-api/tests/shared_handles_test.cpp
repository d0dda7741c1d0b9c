/*
 * Tests the shared handles that wrap user-supplied components, along with two neighbours, the
 * deferred signer channel and the response deserializer handle. The handle cases check that copies
 * share a single object, that the last copy releases it, and that calls and results pass through a
 * handle unchanged, even when one handle wraps another. The identity resolver handle also carries
 * a cache partition, so its tests follow that value through copying. Small local types with fixed
 * answers make a forwarded result easy to recognise.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace orv_kestro_runtime_api::client::testing {
namespace {

/// A strategy that counts its live instances and answers a fixed decision.
struct CountedStrategy final : retries::RetryStrategy {
    // The parameter hides the member of the same name and is empty once moved from, so the count
    // must be raised through `this->live`.
    explicit CountedStrategy(std::shared_ptr<int> live) : live(std::move(live)) { ++*this->live; }
    // Copies have to count too, since the destructor lowers the count for each instance. Declaring
    // this constructor also means there is no implicit move, so moving a strategy comes here and
    // the sums still balance.
    CountedStrategy(const CountedStrategy& o) : live(o.live) { ++*live; }
    ~CountedStrategy() override { --*live; }
    std::shared_ptr<int> live;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("CountedStrategy"); }
    std::expected<retries::ShouldAttempt, BoxError> should_attempt_initial_request(
        const RuntimeComponents&, const ConfigBag&) const override {
        // A delay of three seconds is distinctive enough to prove that the answer came from this
        // strategy and passed the handles unaltered.
        return retries::ShouldAttempt::yes_after_delay(std::chrono::seconds(3));
    }
    std::expected<retries::ShouldAttempt, BoxError> should_attempt_retry(
        const interceptors::context::OrchestratorContext&, const RuntimeComponents&,
        const ConfigBag&) const override {
        return std::unexpected(orv_kestro_types::box_message("no more"));
    }
};

// Follows the live count: 1 once the temporary strategy is gone and only the wrapped one remains,
// still 1 after the first of two handles is dropped, and 0 when the block ends.
TEST(SharedHandles, CopiesShareTheObjectAndTheLastReleasesIt) {
    auto live = std::make_shared<int>(0);
    {
        // Wrapped in an optional so that `reset` can drop the first handle before the block ends.
        std::optional<retries::SharedRetryStrategy> first{
            retries::SharedRetryStrategy(CountedStrategy(live))};
        EXPECT_EQ(*live, 1);
        // Copies the handle and not the strategy; a copied strategy would bring the count to 2.
        retries::SharedRetryStrategy second = *first;
        first.reset();
        EXPECT_EQ(*live, 1);  // still held by the copy
        (void)second;
    }
    EXPECT_EQ(*live, 0);  // released exactly once
}

// Wraps a handle in a second handle and checks that the debug text, a decision and an error all
// come through both layers.
TEST(SharedHandles, ForwardThroughNestingAndReturnResultsUnchanged) {
    auto live = std::make_shared<int>(0);
    retries::SharedRetryStrategy inner(CountedStrategy{live});
    // Goes through a shared pointer because building a handle directly from another handle would
    // simply copy it and give no nesting.
    retries::SharedRetryStrategy outer(std::make_shared<retries::SharedRetryStrategy>(inner));
    EXPECT_EQ(debug::to_string(outer), "SharedRetryStrategy(SharedRetryStrategy(CountedStrategy))");
    auto components = complete_builder("c").build();
    ASSERT_TRUE(components.has_value());
    ConfigBag cfg;
    auto initial = outer.should_attempt_initial_request(*components, cfg);
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(*initial, retries::ShouldAttempt::yes_after_delay(std::chrono::seconds(3)));
    auto retry = outer.should_attempt_retry(
        *reinterpret_cast<const interceptors::context::OrchestratorContext*>(&cfg), *components, cfg);
    ASSERT_FALSE(retry.has_value());
    EXPECT_EQ(retry.error()->display(), "no more");
}

// Names its own cache partition, unlike the fake resolver, so the handle has to adopt that one and
// not draw a new one.
struct PartitionedResolver final : identity::ResolveIdentity {
    explicit PartitionedResolver(identity::IdentityCachePartition p) : p(p) {}
    identity::IdentityCachePartition p;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("PartitionedResolver"); }
    boost::asio::awaitable<identity::IdentityResult> resolve_identity(const RuntimeComponents&,
                                                                      const ConfigBag&) const override {
        co_return std::unexpected(orv_kestro_types::box_message("none"));
    }
    std::optional<identity::IdentityCachePartition> cache_partition() const override { return p; }
};

// A resolver without a partition gets a new one when its handle is made, a copy of the handle
// keeps it, and a resolver that states a partition has it used as it is.
TEST(SharedIdentityResolver, KeepsTheResolversPartitionOrDrawsANewOne) {
    const auto a = identity::SharedIdentityResolver(FakeIdentityResolver());
    const auto b = identity::SharedIdentityResolver(FakeIdentityResolver());
    EXPECT_NE(a.partition(), b.partition());
    // Partitions are numbered upwards by one, so this holds only while nothing else draws a
    // partition between the making of `a` and `b`.
    EXPECT_EQ(a.partition().value() + 1, b.partition().value());
    const auto copy = a;
    EXPECT_EQ(copy.partition(), a.partition());

    const auto own = identity::IdentityCachePartition::make();
    const auto c = identity::SharedIdentityResolver(PartitionedResolver(own));
    EXPECT_EQ(c.partition(), own);
    EXPECT_EQ(debug::to_string(c),
              "SharedIdentityResolver { inner: PartitionedResolver, cache_partition: "
              "IdentityCachePartition(" +
                  std::to_string(own.value()) + ") }");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::testing

#include "orv_kestro_runtime_api/client/deferred_signer.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"

namespace orv_kestro_runtime_api::client::testing {
namespace {

// Uses a move-only payload, so the value itself must travel: 1 reaches the receiver, and 2 comes
// back in the error after the receiver is gone.
TEST(DeferredSigner, DeliversUntilTheReceiverIsGoneThenGivesTheSignerBack) {
    auto [sender, receiver] = deferred_signer::deferred_signer<std::unique_ptr<int>>();
    // Before anything is sent, trying to receive gives an empty result.
    EXPECT_FALSE(receiver.try_recv().has_value());
    ASSERT_TRUE(sender.send(std::make_unique<int>(1)).has_value());
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 1);
    { auto gone = std::move(receiver); }
    // The receiver was moved into a local that has just gone out of scope, so nobody can take the
    // value and sending must fail.
    auto refused = sender.send(std::make_unique<int>(2));
    ASSERT_FALSE(refused.has_value());
    // The error holds the unsent pointer, so the sender gets ownership back and the value isn't
    // lost.
    EXPECT_EQ(*refused.error(), 2);
}

// Turns status 200 into the string "ok" and any other status into an error. It leaves the
// streaming slot at its default, which lets the test tell the two slots apart.
struct EchoDeserializer final : ser_de::DeserializeResponse {
    void debug_fmt(debug::Formatter& f) const override { f.write_str("EchoDeserializer"); }
    ser_de::OutputOrError deserialize_nonstreaming(const http::Response& response) const override {
        if (response.status().as_u16() == 200)
            return orv_kestro_types::type_erasure::TypeErasedBox(std::string("ok"));
        return std::unexpected(orchestrator::OrchestratorError::other("bad status"));
    }
};

// Calls both slots through the handle: the default streaming answer is empty, 200 gives the typed
// output, and 500 gives an error whose kind is still Other.
TEST(SharedResponseDeserializer, ForwardsBothSlotsUnchanged) {
    ser_de::SharedResponseDeserializer shared(EchoDeserializer{});
    EXPECT_EQ(debug::to_string(shared), "SharedResponseDeserializer(EchoDeserializer)");
    http::Response ok(http::StatusCode::try_from(200).value(), {});
    EXPECT_FALSE(shared.deserialize_streaming(ok).has_value());  // not overridden: read the body first
    auto output = shared.deserialize_nonstreaming(ok);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output->downcast_ref<std::string>(), "ok");
    http::Response bad(http::StatusCode::try_from(500).value(), {});
    auto error = shared.deserialize_nonstreaming(bad);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().kind(), orchestrator::OrchestratorError::Kind::Other);
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::testing
