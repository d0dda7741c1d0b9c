/*
 * Checks the SDK configuration by filling a builder, building it and reading the result back
 * through getters and debug text. Origins sit in a map keyed by setting name, beside the settings
 * themselves, so a setting can be present while its origin is unknown. The round trip through
 * to_builder separates what the copy owns from what it shares with the original.
 */
#include "orv_types/sdk_config.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_test_util/time.hpp"

namespace orv_types::sdk_config {
namespace {

using origin::Origin;
using origin::OriginScope;
using orv_kestro_types::debug::to_string;

TEST(SdkConfig, OriginsDefaultToUnknownAndLaterRecordsWin) {
    auto builder = SdkConfig::builder();
    builder.insert_origin("endpoint_url", Origin::environment_variable(OriginScope::Service));
    // The second insert under the same key replaces the first, so endpoint_url goes from
    // EnvironmentVariable(Service) to Programmatic(Shared), and is_client_config then answers
    // true.
    builder.insert_origin("endpoint_url", Origin::shared_programmatic());
    builder.insert_origin("token_provider", Origin::shared_programmatic());
    // build is called on an rvalue, so treat the builder as spent after this line.
    const auto config = std::move(builder).build();
    EXPECT_EQ(config.get_origin("endpoint_url"), Origin::shared_programmatic());
    EXPECT_TRUE(config.get_origin("endpoint_url").is_client_config());
    // No origin was inserted for region; the lookup answers unknown instead of failing.
    EXPECT_EQ(config.get_origin("region"), Origin::unknown());
    EXPECT_EQ(config.get_origin("Endpoint_Url"), Origin::unknown()) << "keys compare exactly";
}

TEST(SdkConfig, FreshBuilderHasNothingSet) {
    const auto config = SdkConfig::builder().build();
    // The whole text is compared, so adding, renaming or reordering a printed field breaks this
    // test. Unset settings print None, while the origins map prints as empty braces.
    EXPECT_EQ(
        to_string(config),
        "SdkConfig { app_name: None, auth_scheme_preference: None, identity_cache: None, "
        "credentials_provider: None, token_provider: None, region: None, account_id_endpoint_mode: None, "
        "endpoint_url: None, retry_config: None, sleep_impl: None, time_source: None, timeout_config: None, "
        "stalled_stream_protection_config: None, http_client: None, use_fips: None, use_dual_stack: None, "
        "behavior_version: None, service_config: None, config_origins: {}, disable_request_compression: "
        "None, "
        "request_min_compression_size_bytes: None, request_checksum_calculation: None, "
        "response_checksum_validation: None }");
}

TEST(SdkConfig, ToBuilderCopiesSettingsAndSharesHandles) {
    const orv_kestro_test_util::ManualClock clock;
    const orv_credential_types::Credentials creds("AKID", "SECRET", std::nullopt, std::nullopt, "test");
    // Kept in a local so that its inner pointer can be compared with the one the copy hands out.
    const orv_credential_types::SharedCredentialsProvider provider(creds);
    const auto original = SdkConfig::builder()
                              .app_name(*app_name::AppName::create("my-app"))
                              .region(region::Region(std::string("eu-west-1")))
                              .endpoint_url("http://localhost:4566")
                              .credentials_provider(provider)
                              .time_source(clock.time_source())
                              .use_fips(true)
                              .request_min_compression_size_bytes(10240)
                              .request_checksum_calculation(
                                  orv_kestro_types::checksum_config::RequestChecksumCalculation::WhenRequired)
                              .behavior_version(orv_kestro_types::BehaviorVersion::latest())
                              .build();
    auto builder = original.to_builder();
    // The insert comes after to_builder and touches only the builder, which lets the two origin
    // maps be told apart below.
    builder.insert_origin("endpoint_url", Origin::shared_programmatic());
    const auto copy = std::move(builder).build();

    EXPECT_EQ(copy.region()->name(), "eu-west-1");
    // Equal text at different addresses shows that the copy does not point into the original's
    // buffer.
    EXPECT_NE(copy.region()->name().data(), original.region()->name().data()) << "owned text is copied";
    EXPECT_EQ(copy.endpoint_url(), original.endpoint_url());
    EXPECT_EQ(copy.use_fips(), true);
    // Never set on the original: the round trip must keep it absent and not turn it into false.
    EXPECT_EQ(copy.use_dual_stack(), std::nullopt);
    EXPECT_EQ(copy.request_min_compression_size_bytes(), 10240u);
    ASSERT_TRUE(copy.credentials_provider().has_value());
    EXPECT_EQ(copy.credentials_provider()->inner(), provider.inner()) << "the provider object is shared";
    EXPECT_TRUE(copy.credentials_provider()->partition() == provider.partition());
    EXPECT_EQ(copy.get_origin("endpoint_url"), Origin::shared_programmatic());
    EXPECT_EQ(original.get_origin("endpoint_url"), Origin::unknown()) << "the original's map is untouched";

    const std::string text = to_string(copy);
    EXPECT_NE(text.find(R"(app_name: Some(AppName("my-app")))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(region: Some(Region("eu-west-1")))"), std::string::npos) << text;
    EXPECT_NE(text.find("request_checksum_calculation: Some(WhenRequired)"), std::string::npos) << text;
    // This pins what latest() means, so the expected text has to change whenever latest() moves to
    // another version.
    EXPECT_NE(text.find("behavior_version: Some(BehaviorVersion(V2026_01_12))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(config_origins: {"endpoint_url": Origin { inner: Programmatic(Shared) }})"),
              std::string::npos)
        << text;
    // "SECRET" is the second argument of the credentials above; the debug text must not reveal it
    // even though the provider is set.
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace orv_types::sdk_config
