/*
 * Exercises the shared provider handles from construction to IdentityResult, using small providers
 * that answer at once, later or with an error. Immediate answers are driven by block_on, while the
 * delayed one runs on an io_context polled by hand against a ManualClock, so no real time passes.
 * The fixture supplies the components and bag that resolve_identity takes as arguments. Further
 * tests cover the cache partition of each handle and the token variant.
 */
#include "orv_credential_types/shared_provider.hpp"

#include <gtest/gtest.h>

#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_credential_types {
namespace {

using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;

/// Answers after one second of the manual clock.
struct SlowProvider final : ProvideCredentials {
    // The provider keeps its own copy of the clock, and the pending test relies on copies sharing
    // one time, since it advances the copy it kept.
    explicit SlowProvider(ManualClock clock) : clock(std::move(clock)) {}
    ManualClock clock;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SlowProvider"); }
    ProvideCredentialsFuture provide_credentials() const override {
        return ProvideCredentialsFuture::later(answer(clock));
    }
    // Static, with the clock taken by value, so the coroutine owns what it needs and does not
    // depend on the provider object staying alive.
    static boost::asio::awaitable<CredentialsResult> answer(ManualClock clock) {
        co_await clock.sleep(std::chrono::seconds(1));
        co_return Credentials("SLOW", "SECRET", std::nullopt, std::nullopt, "slow");
    }
};

struct NotConfigured final : ProvideCredentials {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NotConfigured"); }
    ProvideCredentialsFuture provide_credentials() const override {
        return ProvideCredentialsFuture::ready(std::unexpected(CredentialsError::not_loaded("no env vars")));
    }
};

TEST(SharedCredentialsProvider, ResolvesIdentityFromReadyCredentials) {
    const auto fixture = testing_fixture::components();
    Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    creds.credential_features_mut().push_back(CredentialFeature::CredentialsCode);
    // Credentials are themselves a provider, so they can be wrapped directly without a separate
    // provider type.
    const SharedCredentialsProvider provider(creds);
    auto result = orv_kestro_test_util::block_on(provider.resolve_identity(fixture.components, fixture.bag));
    ASSERT_TRUE(result.has_value());
    const auto* data = result->data<Credentials>();
    ASSERT_NE(data, nullptr);
    // The identity refers to the same record as creds, so resolving passed the secrets on without
    // duplicating them.
    EXPECT_TRUE(data->shares_record_with(creds));
    EXPECT_EQ(result->property_count(), 1u);  // the feature layer
    EXPECT_FALSE(provider.fallback_identity(fixture.bag).has_value());
    EXPECT_EQ(provider.cache_location(),
              orv_kestro_runtime_api::client::identity::IdentityCacheLocation::RuntimeComponents);
}

TEST(SharedCredentialsProvider, PassesTheProviderErrorThrough) {
    const auto fixture = testing_fixture::components();
    const SharedCredentialsProvider provider(NotConfigured{});
    auto result = orv_kestro_test_util::block_on(provider.resolve_identity(fixture.components, fixture.bag));
    ASSERT_FALSE(result.has_value());
    // The identity result carries a type-erased error; the downcast shows that the provider's own
    // error arrived with its kind and text, not wrapped in another.
    const auto* error = result.error()->downcast<CredentialsError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ProviderErrorKind::NotLoaded);
    EXPECT_EQ(error->display(), "the credential provider was not enabled");
}

TEST(SharedCredentialsProvider, PendingAnswerStaysPendingUntilItsOperationCompletes) {
    const auto fixture = testing_fixture::components();
    ManualClock clock;
    const SharedCredentialsProvider provider(SlowProvider{clock});
    // Declared before resolving, so the context is destroyed after the operation that runs on it.
    boost::asio::io_context io;
    Spawned<orv_kestro_runtime_api::client::identity::IdentityResult> resolving(
        io, provider.resolve_identity(fixture.components, fixture.bag));
    // poll runs only what is ready and returns without waiting, which takes the coroutine as far
    // as its sleep.
    io.poll();
    EXPECT_FALSE(resolving.done());
    // One millisecond short of the provider's one-second sleep, so the answer must still be
    // pending; the next step of 1 ms reaches 1000 ms and completes it.
    clock.advance(std::chrono::milliseconds(999));
    io.poll();
    EXPECT_FALSE(resolving.done());
    clock.advance(std::chrono::milliseconds(1));
    // Advancing the clock is not enough by itself: the context must be polled again for the woken
    // coroutine to run to its end.
    io.poll();
    ASSERT_TRUE(resolving.done());
    auto& identity = resolving.get();
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->data<Credentials>()->access_key_id(), "SLOW");
}

TEST(SharedCredentialsProvider, EachHandleHasItsOwnPartitionAndPrintsIt) {
    const Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    const SharedCredentialsProvider a(creds);
    // Built from the same credentials as a, yet it gets a different partition: the partition
    // belongs to the handle's construction, not to the provider's content. Copying a handle keeps
    // the partition.
    const SharedCredentialsProvider b(creds);
    EXPECT_FALSE(a.partition() == b.partition());
    const SharedCredentialsProvider copy = a;
    EXPECT_TRUE(copy.partition() == a.partition());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What the partition prints after its opening bracket is left unchecked.
    EXPECT_EQ(orv_kestro_types::debug::to_string(SharedCredentialsProvider(NotConfigured{}))
                  .rfind("SharedCredentialsProvider(NotConfigured, IdentityCachePartition(", 0),
              0u);
}

struct FixedToken final : ProvideToken {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FixedToken"); }
    ProvideTokenFuture provide_token() const override {
        // The expiry is 60 seconds after the epoch, a fixed value that the test can compare
        // exactly; resolving does not reject it for being in the past.
        return ProvideTokenFuture::ready(Token("access-token", SystemTime{} + std::chrono::seconds(60)));
    }
};

TEST(SharedTokenProvider, IdentityCarriesTheTokenAndItsExpiry) {
    const auto fixture = testing_fixture::components();
    const SharedTokenProvider provider(FixedToken{});
    auto result = orv_kestro_test_util::block_on(provider.resolve_identity(fixture.components, fixture.bag));
    ASSERT_TRUE(result.has_value());
    ASSERT_NE(result->data<Token>(), nullptr);
    EXPECT_EQ(result->data<Token>()->token(), "access-token");
    // The expiration is read from the token before it is moved into the identity, so both must
    // arrive intact.
    EXPECT_EQ(result->expiration(), SystemTime{} + std::chrono::seconds(60));
}

}  // namespace
}  // namespace orv_credential_types
