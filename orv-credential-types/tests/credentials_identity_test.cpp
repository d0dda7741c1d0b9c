/*
 * Checks how into_identity maps credentials onto an identity: the credentials become its data,
 * their expiry becomes its expiration, and the account id and features become properties. The
 * inputs come from make, and the table test looks properties up by type, then looks inside the
 * feature layer for the stored list.
 */
#include "orv_credential_types/credentials_identity.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/config_bag.hpp"

namespace orv_credential_types {
namespace {

using orv_kestro_runtime_api::client::identity::AccountId;
using orv_kestro_types::config_bag::FrozenLayer;
using F = CredentialFeature;

Credentials make(std::optional<std::string> account_id, std::optional<std::vector<F>> features,
                 std::optional<SystemTime> expiry = std::nullopt) {
    CredentialsBuilder b;
    b.set_access_key_id("AKID");
    b.set_secret_access_key("SECRET");
    b.set_provider_name("test");
    b.set_account_id(std::move(account_id));
    b.set_expiry(expiry);
    auto creds = std::move(b).build();
    // Asking for the mutable list creates it, so the call is skipped when features is absent. An
    // empty vector still creates a list, and that difference decides whether the identity gets a
    // feature layer.
    if (features) creds.credential_features_mut() = *features;
    return creds;
}

TEST(CredentialsIdentity, PropertiesFollowAccountIdAndFeatures) {
    struct Case {
        const char* name;
        Credentials credentials;
        std::size_t properties;
        std::optional<std::vector<F>> layer_features;  // absent: no feature layer
    };
    // An account id accounts for two properties: the AccountId itself and a feature layer, because
    // ResolvedAccountId is added to the features. Features without an account id give the layer
    // alone, so one property.
    Case cases[] = {
        {"neither features nor account id", make(std::nullopt, std::nullopt), 0, std::nullopt},
        {"account id only", make("123456789012", std::nullopt), 2, std::vector{F::ResolvedAccountId}},
        {"features and account id",
         make("123456789012", std::vector{F::CredentialsEnvVars, F::CredentialsProfile}), 2,
         std::vector{F::CredentialsEnvVars, F::CredentialsProfile, F::ResolvedAccountId}},
        {"features only", make(std::nullopt, std::vector{F::CredentialsImds}), 1,
         std::vector{F::CredentialsImds}},
        {"empty feature list still makes a layer", make(std::nullopt, std::vector<F>{}), 1, std::vector<F>{}},
    };
    for (const auto& c : cases) {
        const auto identity = into_identity(c.credentials);
        EXPECT_EQ(identity.property_count(), c.properties) << c.name;
        const auto* account = identity.property<AccountId>();
        EXPECT_EQ(account != nullptr, c.credentials.account_id().has_value()) << c.name;
        if (account != nullptr) {
            EXPECT_EQ(account->value, *c.credentials.account_id());
        }
        const auto* layer = identity.property<FrozenLayer>();
        ASSERT_EQ(layer != nullptr, c.layer_features.has_value()) << c.name;
        // Past this point layer_features holds a value, since the assertion above matched its
        // presence to that of the layer.
        if (layer == nullptr) continue;
        EXPECT_EQ(layer->layer().name(), "IdentityResolutionFeatureIdTracking");
        const auto* entry = layer->layer().entry<F>();
        // An empty list makes a layer with no entry stored in it, so the lookup gives null rather
        // than an empty vector.
        if (c.layer_features->empty()) {
            EXPECT_EQ(entry, nullptr) << c.name;
        } else {
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_EQ(*entry->value(), *c.layer_features) << c.name;
        }
    }
}

TEST(CredentialsIdentity, DataIsTheCredentialsAndExpirationTheirExpiry) {
    // This many seconds after the epoch is 2017-07-14T02:40:00Z, which the debug text below shows
    // in both forms.
    const SystemTime expiry = SystemTime{} + std::chrono::seconds(1'500'000'000);
    const auto creds = make(std::nullopt, std::nullopt, expiry);
    const auto identity = into_identity(creds);
    EXPECT_EQ(identity.expiration(), expiry);
    const auto* data = identity.data<Credentials>();
    ASSERT_NE(data, nullptr);
    // Sharing the record proves more than equal fields: the identity holds the same secrets, not a
    // second copy of them.
    EXPECT_TRUE(data->shares_record_with(creds));
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(identity),
        R"(Identity { data: Credentials { provider_name: "test", access_key_id: "AKID", secret_access_key: )"
        R"("** redacted **", expires_after: "2017-07-14T02:40:00Z" }, expiration: Some(SystemTime { tv_sec: )"
        R"(1500000000, tv_nsec: 0 }) })");
    EXPECT_EQ(into_identity(make(std::nullopt, std::nullopt)).expiration(), std::nullopt);
}

}  // namespace
}  // namespace orv_credential_types
