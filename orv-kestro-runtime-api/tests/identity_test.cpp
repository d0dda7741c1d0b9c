/*
 * Checks Identity, which holds one value of a caller's type together with an optional expiry and
 * typed properties. The type is erased on storage, so reading succeeds just with the exact type
 * and otherwise yields null. Copies refer to the same data, and the builder refuses to finish
 * without it.
 */
#include "orv_kestro_runtime_api/client/identity.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_runtime_api::client::identity {
namespace {

using orv_kestro_types::debug::to_string;

struct SessionToken {
    std::string value;
    // Prints fixed text instead of the member, so the token's value cannot reach debug output by
    // this route.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("SessionToken").field("value", "** redacted **").finish();
    }
};

TEST(Identity, DataIsReadBackOnlyAsItsOwnType) {
    const SystemTime expiry = SystemTime{} + std::chrono::seconds(100);
    const Identity identity(SessionToken{"abc"}, expiry);
    ASSERT_NE(identity.data<SessionToken>(), nullptr);
    EXPECT_EQ(identity.data<SessionToken>()->value, "abc");
    EXPECT_EQ(identity.data<std::string>(), nullptr);
    EXPECT_EQ(identity.expiration(), expiry);
    EXPECT_EQ(identity.property_count(), 0u);

    const Identity copy = identity;  // copies share the data
    // Equal addresses prove sharing, where equal contents would also fit a deep copy.
    EXPECT_EQ(copy.data<SessionToken>(), identity.data<SessionToken>());
    EXPECT_EQ(identity.shared_data<SessionToken>().get(), identity.data<SessionToken>());
}

TEST(Identity, DebugFormPrintsDataThroughItsOwnPrinter) {
    EXPECT_EQ(to_string(Identity(SessionToken{"abc"}, std::nullopt)),
              R"(Identity { data: SessionToken { value: "** redacted **" }, expiration: None })");
    // 1500 milliseconds split into 1 second and 500000000 nanoseconds.
    EXPECT_EQ(to_string(Identity(std::string("x"), SystemTime{} + std::chrono::milliseconds(1500))),
              R"(Identity { data: "x", expiration: Some(SystemTime { tv_sec: 1, tv_nsec: 500000000 }) })");
    const auto with_property = Identity::builder().data(std::string("x")).property(AccountId{"123"}).build();
    ASSERT_TRUE(with_property.has_value());
    EXPECT_EQ(
        to_string(*with_property),
        R"(Identity { data: "x", expiration: None, property_0: TypeErasedBox[!Clone]:AccountId { inner: )"
        R"("123" } })");
}

TEST(Identity, BuilderRequiresDataAndReplacesPropertiesByType) {
    const auto missing = Identity::builder().property(AccountId{"1"}).build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().missing_field(), "data");
    EXPECT_EQ(missing.error().debug(), R"(BuildError { kind: MissingRequiredField("data") })");

    // Properties are keyed by type, so the second AccountId replaces the first and the count stays
    // at 1.
    const auto built =
        Identity::builder().data(1).property(AccountId{"first"}).property(AccountId{"second"}).build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->property_count(), 1u);
    ASSERT_NE(built->property<AccountId>(), nullptr);
    EXPECT_EQ(built->property<AccountId>()->value, "second");
    EXPECT_EQ(built->property<std::string>(), nullptr);
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::identity
