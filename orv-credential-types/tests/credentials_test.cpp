/*
 * Tests what Credentials and Token show, share and leave behind: debug text with secrets redacted,
 * a record shared between copies whose feature lists stay separate, required builder fields, and
 * zeroed memory on release. The macro has to be defined before the spy header is included, because
 * that makes the header define the replacement operator new and delete for this binary. The
 * zeroing tests register watches with the spy, let the owner go, empty the watch list and then
 * inspect the bytes recorded at release.
 */
#define FREED_MEMORY_SPY_IMPLEMENTATION
#include "freed_memory_spy.hpp"

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/token.hpp"

#include <gtest/gtest.h>

namespace orv_credential_types {
namespace {

using namespace std::chrono;

// Offsets from the epoch may be negative: at(seconds(-1), milliseconds(500)) is half a second
// before it, which the raw debug form shows as tv_sec -1 and tv_nsec 500000000.
SystemTime at(seconds secs, nanoseconds extra = nanoseconds(0)) { return SystemTime{} + secs + extra; }

TEST(Credentials, DebugFormRedactsAndFormatsExpiry) {
    struct Case {
        const char* name;
        Credentials credentials;
        const char* expected;
    };
    Case cases[] = {
        {"no expiry, no account, token not shown",
         Credentials("AKID", "SECRET", "SESSION-TOKEN", std::nullopt, "test"),
         R"(Credentials { provider_name: "test", access_key_id: "AKID", secret_access_key: "** redacted **",)"
         R"( expires_after: "never" })"},
        {"fraction of the expiry dropped",
         Credentials("AKID", "SECRET", std::nullopt, at(seconds(1'500'000'000), milliseconds(750)), "test"),
         R"(Credentials { provider_name: "test", access_key_id: "AKID", secret_access_key: "** redacted **",)"
         R"( expires_after: "2017-07-14T02:40:00Z" })"},
        {"account id shown when present",
         Credentials::builder()
             .access_key_id("AKID")
             .secret_access_key("SECRET")
             .session_token("SESSION-TOKEN")
             .account_id("123456789012")
             .expiry(at(seconds(0)))
             .provider_name("Environment")
             .build(),
         R"(Credentials { provider_name: "Environment", access_key_id: "AKID", secret_access_key: "** )"
         R"(redacted **", expires_after: "1970-01-01T00:00:00Z", account_id: "123456789012" })"},
        {"expiry before the epoch printed raw",
         Credentials("AKID", "SECRET", std::nullopt, at(seconds(-1), milliseconds(500)), "test"),
         R"(Credentials { provider_name: "test", access_key_id: "AKID", secret_access_key: "** redacted **",)"
         R"( expires_after: SystemTime { tv_sec: -1, tv_nsec: 500000000 } })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.credentials.debug(), c.expected) << c.name;
        // The search is case-sensitive, so the field name secret_access_key does not match; a hit
        // could come only from the secret's value. The session token has other text and is covered
        // by the exact comparison above.
        EXPECT_EQ(c.credentials.debug().find("SECRET"), std::string::npos) << c.name;
    }
}

TEST(Credentials, DebugFormListsPropertiesAfterAccountId) {
    Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    creds.credential_features_mut().push_back(CredentialFeature::CredentialsEnvVars);
    creds.credential_features_mut().push_back(CredentialFeature::CredentialsProfile);
    // Both features sit in one list, and the list is one property, so a single property_0 appears
    // rather than one for each feature.
    EXPECT_EQ(
        creds.debug(),
        R"(Credentials { provider_name: "test", access_key_id: "AKID", secret_access_key: "** redacted **", )"
        R"(expires_after: "never", property_0: TypeErasedBox[Clone]:[CredentialsEnvVars, )"
        R"(CredentialsProfile] })");
}

TEST(Credentials, FeatureListIsCreatedOnceAndCopiedIndependently) {
    Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    // Null means that the list was never asked for. The first call of credential_features_mut
    // creates it empty.
    EXPECT_EQ(creds.credential_features(), nullptr);
    auto& first = creds.credential_features_mut();
    EXPECT_TRUE(first.empty());
    first.push_back(CredentialFeature::CredentialsImds);
    auto& second = creds.credential_features_mut();
    // Equal addresses show that the second call found the existing list instead of replacing it,
    // which would have lost the first feature.
    EXPECT_EQ(&first, &second);
    ASSERT_EQ(second.size(), 1u);

    Credentials copy = creds;
    EXPECT_TRUE(copy.shares_record_with(creds));
    // Changing the copy's list must leave the source alone: creds keeps its one feature while copy
    // ends with two, although both still point to the same record.
    copy.credential_features_mut().push_back(CredentialFeature::CredentialsProcess);
    EXPECT_EQ(creds.credential_features()->size(), 1u);
    EXPECT_EQ(*copy.credential_features(),
              (std::vector{CredentialFeature::CredentialsImds, CredentialFeature::CredentialsProcess}));
    // The shared record is not copied, only the properties.
    EXPECT_EQ(copy.secret_access_key().data(), creds.secret_access_key().data());
}

TEST(Credentials, AccessorsAndOptionalFields) {
    const auto built =
        Credentials::builder().access_key_id("A").secret_access_key("S").provider_name("p").build();
    EXPECT_EQ(built.access_key_id(), "A");
    EXPECT_EQ(built.secret_access_key(), "S");
    EXPECT_EQ(built.session_token(), std::nullopt);
    EXPECT_EQ(built.account_id(), std::nullopt);
    EXPECT_EQ(built.expiry(), std::nullopt);
    EXPECT_EQ(built.provider_name(), "p");
    EXPECT_EQ(built.property_count(), 0u);

    CredentialsBuilder builder;
    builder.set_session_token("first");
    // A setter called again replaces the earlier value, so build sees only the second token.
    builder.set_session_token("second");
    builder.set_access_key_id("A");
    builder.set_secret_access_key("S");
    builder.set_provider_name("p");
    EXPECT_EQ(std::move(builder).build().session_token(), "second");
}

TEST(Credentials, AreTheirOwnProviderAnsweringAtOnce) {
    Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    creds.credential_features_mut().push_back(CredentialFeature::CredentialsCode);
    // Going through the base reference tests the provider interface that shared handles use, not
    // the concrete type.
    const ProvideCredentials& provider = creds;
    auto answer = provider.provide_credentials();
    // take ends the process unless the value is ready, so readiness is asserted first.
    ASSERT_TRUE(answer.is_ready());
    auto result = answer.take();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->shares_record_with(creds));
    EXPECT_EQ(*result->credential_features(), std::vector{CredentialFeature::CredentialsCode});
    EXPECT_FALSE(provider.fallback_credentials().has_value());
    // The first take moved the value out and left the answer marked as taken, so a second one is
    // fatal. The death check runs in a child process, and this test carries on.
    EXPECT_DEATH(answer.take(), "cannot be called twice");
}

TEST(CredentialsDeathTest, BuildWithoutRequiredFieldEndsTheProcess) {
    struct Case {
        const char* message;
        // A plain function pointer is enough because the lambdas capture nothing. Each call makes
        // a fresh builder that lacks the field named in message.
        CredentialsBuilder (*make)();
    };
    const Case cases[] = {
        {"required field `access_key_id` missing",
         [] { return CredentialsBuilder().secret_access_key("S").provider_name("p"); }},
        {"required field `secret_access_key` missing",
         [] { return CredentialsBuilder().access_key_id("A").provider_name("p"); }},
        {"required field `provider_name` missing",
         [] { return CredentialsBuilder().access_key_id("A").secret_access_key("S"); }},
        // Fields are checked in order: the first missing one is named.
        {"required field `access_key_id` missing", [] { return CredentialsBuilder(); }},
    };
    for (const auto& c : cases) {
        // Both the making and the build run inside the death check, which matches message as a
        // pattern against the child's error output.
        EXPECT_DEATH(c.make().build(), c.message);
    }
}

// Secrets long enough to live on the heap, so the released block can be inspected.
constexpr std::string_view kKeyId = "AKIDEXAMPLEKEYID0123456789";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kSession = "IQoJb3JpZ2luX2VjEXAMPLESESSIONTOKEN0123456789";

TEST(Credentials, SecretsAreZeroedWhenTheLastCopyIsReleased) {
    using freed_memory_spy::Watch;
    // Declared outside the inner scope because the spy writes to them through pointers while the
    // credentials are being released, and the checks read them afterwards.
    Watch key, secret, session;
    {
        // Heap-held handles let the test drop the first one at a chosen moment while the second
        // stays alive.
        auto creds = std::make_unique<Credentials>(kKeyId, kSecret, kSession, std::nullopt, "test");
        auto copy = std::make_unique<Credentials>(*creds);
        // The spy compares start addresses, and data() is the start of a heap block only when the
        // text is too long for the string's inline buffer. The extra byte covers the terminator:
        // 26 characters here give 27 watched bytes.
        key = {creds->access_key_id().data(), kKeyId.size() + 1};
        secret = {creds->secret_access_key().data(), kSecret.size() + 1};
        session = {creds->session_token()->data(), kSession.size() + 1};
        freed_memory_spy::watches() = {&key, &secret, &session};
        // Dropping one of two handles must free none of the watched blocks; they go when copy is
        // destroyed at the end of this scope.
        creds.reset();
        EXPECT_FALSE(key.released || secret.released || session.released) << "a copy still holds the record";
        EXPECT_EQ(copy->secret_access_key(), kSecret);
    }
    // The list holds pointers to local watches, so it must be emptied before they go out of scope,
    // or a later delete would follow dangling pointers.
    freed_memory_spy::watches().clear();
    // all_zero also requires that the block was released, so a leaked secret fails here instead of
    // passing with no bytes recorded.
    EXPECT_TRUE(freed_memory_spy::all_zero(key));
    EXPECT_TRUE(freed_memory_spy::all_zero(secret));
    EXPECT_TRUE(freed_memory_spy::all_zero(session));
}

TEST(Token, TextIsRedactedAndZeroedOnRelease) {
    using freed_memory_spy::Watch;
    Watch token_text;
    {
        auto token = std::make_unique<Token>(kSession, std::nullopt);
        // Token has a single owner here, so its text is released as soon as the inner scope ends.
        token_text = {token->token().data(), kSession.size() + 1};
        freed_memory_spy::watches().push_back(&token_text);
        EXPECT_EQ(orv_kestro_types::debug::to_string(*token),
                  R"(Token { token: "** redacted **", expiration: "never" })");
    }
    freed_memory_spy::watches().clear();
    EXPECT_TRUE(freed_memory_spy::all_zero(token_text));
}

}  // namespace
}  // namespace orv_credential_types
