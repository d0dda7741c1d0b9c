/*
 * Checks how the web identity token provider turns its settings into a result, using an in-memory
 * file system and environment so that nothing leaves the process. No region is ever configured, so
 * even a complete setting ends in an error, and that particular error proves that the token
 * service client was reached. One test walks a table of environments, and two more use the file
 * system's read counts to show which files are read and when. The last test turns to the service
 * client itself, checking that secrets stay out of debug output and that calls fail without a
 * region.
 */
#include <gtest/gtest.h>

#include "orv_config/web_identity_token.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::web_identity_token {
namespace {

using orv_credential_types::ProviderErrorKind;
using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;

// Without a region the token service client cannot resolve its endpoint: the call fails before
// anything is sent.
constexpr std::string_view kNoRegion =
    "an error occurred while loading credentials: dispatch failure: other: Invalid Configuration: Missing "
    "Region";

// `env` is taken by value and moved into the configuration. The caller keeps its own `fs` and can
// still ask it for read counts afterwards.
WebIdentityTokenCredentialsProvider from_env(Env::Map env, const Fs& fs) {
    return WebIdentityTokenCredentialsProvider::Builder()
        .configure(provider_config::ProviderConfig().with_fs(fs).with_env(Env::from_map(std::move(env))))
        .build();
}

TEST(WebIdentityTokenCredentialsProvider, EnvironmentSource) {
    // The byte 0xff can never occur in UTF-8, so "/bad" can be read as a file but not accepted as
    // text.
    const Fs fs = Fs::from_map({{"/token", "eyJ.token\n"}, {"/bad", "tok\xff"}, {"/empty", ""}});
    struct Case {
        const char* name;
        Env::Map env;
        // Every row must set this, since the check below dereferences it without testing.
        std::optional<ProviderErrorKind> kind;
        std::string chain;
        // Either 0 or 1: the details of a warning are inspected only when exactly one is expected.
        std::size_t warnings;
    };
    // The first two rows give the same error with and without a role, which fixes the order: the
    // token file variable is checked before the role. The rows that expect a warning are those
    // whose token got as far as the service call.
    const Case cases[] = {
        {"nothing set",
         {},
         ProviderErrorKind::NotLoaded,
         "the credential provider was not enabled: $ORV_WEB_IDENTITY_TOKEN_FILE was not set",
         0},
        {"only the role: the token file is read first",
         {{"ORV_ROLE_ARN", "arn:r"}},
         ProviderErrorKind::NotLoaded,
         "the credential provider was not enabled: $ORV_WEB_IDENTITY_TOKEN_FILE was not set",
         0},
        {"the token file without a role",
         {{"ORV_WEB_IDENTITY_TOKEN_FILE", "/token"}},
         ProviderErrorKind::InvalidConfiguration,
         "the credentials provider was not properly configured: ORV_ROLE_ARN environment variable must be "
         "set",
         0},
        {"an empty token-file path is a path that cannot be read",
         {{"ORV_WEB_IDENTITY_TOKEN_FILE", ""}, {"ORV_ROLE_ARN", "arn:r"}},
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: No such file or directory (os error 2)",
         0},
        {"a token that is not UTF-8 is refused before any call",
         {{"ORV_WEB_IDENTITY_TOKEN_FILE", "/bad"}, {"ORV_ROLE_ARN", "arn:r"}},
         ProviderErrorKind::Unhandled,
         "unexpected credentials error: WebIdentityToken was not valid UTF-8",
         0},
        {"a complete setting reaches the token service (one warning)",
         {{"ORV_WEB_IDENTITY_TOKEN_FILE", "/token"},
          {"ORV_ROLE_ARN", "arn:r"},
          {"ORV_ROLE_SESSION_NAME", ""}},
         ProviderErrorKind::ProviderError,
         std::string(kNoRegion),
         1},
        {"an empty token file is sent as it is",
         {{"ORV_WEB_IDENTITY_TOKEN_FILE", "/empty"}, {"ORV_ROLE_ARN", "arn:r"}},
         ProviderErrorKind::ProviderError,
         std::string(kNoRegion),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto provider = from_env(c.env, fs);
        // A fresh subscriber for each row keeps one row's warnings out of the next row's count.
        // The guard is declared after it and so is destroyed first, ending the capture while the
        // subscriber still exists.
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto result = block_on(provider.provide_credentials().get());
        // Must stop the test, because reading error() from a result that holds a value is
        // undefined. It also skips the remaining rows.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.kind);
        EXPECT_EQ(orv_kestro_types::display_chain(result.error()), c.chain);
        const auto warnings = sub.find("QUELT returned an error assuming web identity role");
        // An assertion rather than an expectation, as warnings[0] is read next and must exist.
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings == 1) {
            EXPECT_EQ(warnings[0].target, "orv_config::web_identity_token");
            // The logged error is the service's own, without the "an error occurred while loading
            // credentials" text that the provider's error puts in front. Only the start of the
            // debug form in parentheses is compared, leaving its inner layout free to change.
            EXPECT_TRUE(warnings[0].field("error")->starts_with(
                "dispatch failure: other: Invalid Configuration: Missing Region (DispatchFailure("))
                << *warnings[0].field("error");
        }
        EXPECT_FALSE(provider.fallback_credentials().has_value());
    }
}

TEST(WebIdentityTokenCredentialsProvider, StaticSourceNeverReadsTheEnvironmentAndIsNeverNotLoaded) {
    const Fs fs = Fs::from_map({});
    // configure() comes after static_configuration() and brings an environment naming another
    // token file, so the test would notice if the later call displaced the static values.
    const auto provider = WebIdentityTokenCredentialsProvider::Builder()
                              .static_configuration(StaticConfiguration{"/missing", "arn:r", "s"})
                              .configure(provider_config::ProviderConfig().with_fs(fs).with_env(
                                  Env::from_map({{"ORV_WEB_IDENTITY_TOKEN_FILE", "/elsewhere"}})))
                              .build();
    auto result = block_on(provider.provide_credentials().get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProviderErrorKind::ProviderError);
    // A failed read is counted too, so 1 shows that the static path was tried although the file
    // does not exist.
    EXPECT_EQ(fs.map_fs()->reads_of("/missing"), 1u);
    EXPECT_EQ(fs.map_fs()->reads_of("/elsewhere"), 0u);
}

TEST(WebIdentityTokenCredentialsProvider, BuildingAndCreatingTheFutureReadNothing) {
    const Fs fs = Fs::from_map({{"/token", "t"}});
    const auto provider =
        from_env({{"ORV_WEB_IDENTITY_TOKEN_FILE", "/token"}, {"ORV_ROLE_ARN", "arn:r"}}, fs);
    auto pending = provider.provide_credentials();
    // reads() covers all paths, so zero means that neither build() nor provide_credentials()
    // touched a file. The read happens once the future is run.
    EXPECT_EQ(fs.map_fs()->reads(), 0u);
    (void)block_on(std::move(pending).get());
    EXPECT_EQ(fs.map_fs()->reads_of("/token"), 1u);
}

TEST(QueltClientSurface, SecretsPrintRedactedAndACallWithoutRegionFailsBeforeSending) {
    const orv_sdk_quelt::Client client(orv_types::sdk_config::SdkConfig::builder()
                                           .behavior_version(orv_kestro_types::BehaviorVersion::latest())
                                           .build());
    auto request =
        client.assume_role_with_web_identity().role_arn("arn:r").role_session_name("s").web_identity_token(
            "eyJ.secret-token");
    // Taken before send(), which consumes the request. The two checks belong together: the first
    // shows the token is not printed, the second that its field is still listed with a
    // placeholder.
    const std::string input = orv_kestro_types::debug::to_string(request.input());
    EXPECT_EQ(input.find("secret-token"), std::string::npos) << input;
    EXPECT_NE(input.find("web_identity_token: \"*** Sensitive Data Redacted ***\""), std::string::npos)
        << input;
    const orv_sdk_quelt::types::Credentials record{
        "ASIA", orv_kestro_types::WipingText("hidden"), orv_kestro_types::WipingText("hidden"), {}};
    // The whole record is replaced, not just its secret fields, so even the access key id "ASIA"
    // is not printed.
    EXPECT_EQ(orv_kestro_types::debug::to_string(record), "*** Sensitive Data Redacted ***");

    auto sent = block_on(std::move(request).send());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(sent.error()),
              "dispatch failure: other: Invalid Configuration: Missing Region");
    // A second operation fails the same way. Here the kind of error is checked through its
    // accessor instead of its text.
    auto role = block_on(client.assume_role().role_arn("arn:r").role_session_name("s").send());
    ASSERT_FALSE(role.has_value());
    EXPECT_NE(role.error().as_dispatch_failure(), nullptr);
}

}  // namespace
}  // namespace orv_config::web_identity_token
