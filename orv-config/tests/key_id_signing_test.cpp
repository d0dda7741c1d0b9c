// An access key id goes into the signature's `authorization` header as it came from its source. Each
// source passes a control byte through; signing with such a key id fails with an error value, as a
// session token that no header can carry does.
#include <gtest/gtest.h>

#include <functional>

#include "imds_fake.hpp"
#include "orv_config/credential_process.hpp"
#include "orv_config/environment/credentials.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/profile/credentials.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_config/web_identity_token.hpp"
#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_config::key_id_signing_test {
namespace {

namespace http = orv_kestro_runtime_api::http;
using orv_config::provider_config::ProviderConfig;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsResult;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_test_util::block_on;
using orv_types::env::Env;
using orv_types::fs::Fs;
using namespace std::chrono_literals;

// Shared by the signer and by the manual clocks of the metadata and token service cases. The
// replies expire at 2023-11-15T00:00:00Z, 6400 seconds later, so the credentials are still valid
// at this moment.
const auto kSignedAt = std::chrono::system_clock::time_point{} + 1700000000s;  // 2023-11-14T22:13:20Z

// Puts the scripted client into the handle type that `with_http_client` is given in the container
// and token service cases.
orv_kestro_runtime_api::client::http_client::SharedHttpClient shared(const FakeHttpClient& http) {
    return orv_kestro_runtime_api::client::http_client::SharedHttpClient(http);
}

/// Signs a request of the cluster service with the credentials, as an operation's signing step does.
orv_kestro_runtime_api::client::Fallible sign_with(const Credentials& credentials, http::Request& request) {
    namespace auth = orv_runtime::auth;
    // The fixed time source makes signing independent of the real date. The fixture is a named
    // local because its components are used by the signing call at the end.
    const auto fixture = testing_fixture::components([](auto& b) {
        b.set_time_source(
            orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::StaticTimeSource(kSignedAt)));
    });
    orv_kestro_types::config_bag::ConfigBag bag;
    // The signer gets its settings from the bag and not from arguments, so the signing config,
    // service name and region must all be stored before it is called.
    bag.interceptor_state().put(auth::SigV4OperationSigningConfig{});
    bag.interceptor_state().put(auth::SigningName{"keyvora"});
    bag.interceptor_state().put(auth::SigningRegion{"xx-test-1"});
    const auto identity = orv_credential_types::into_identity(credentials);
    // The request is changed in place through the reference, which lets the caller look at its
    // headers after a failure.
    return auth::sigv4::SigV4Signer().sign_http_request(request, identity, {}, fixture.components, bag);
}

TEST(AccessKeyIdWithAControlByte, EverySourceEndsInASigningError) {
    // `key_id` is what the source must deliver, byte for byte. `load` builds its provider and
    // fakes anew inside the lambda, so no state passes from one source to the next.
    struct Case {
        const char* source;
        std::string key_id;
        std::function<CredentialsResult()> load;
    };
    // The control bytes in these C++ literals are written as octal escapes where a letter follows.
    // An octal escape ends after three digits, so `\001CONTAINER` is byte 1 and then "C", whereas
    // a hexadecimal escape would swallow the "C" as another digit. The same holds for `\177FILE`,
    // which is byte 127 and then "F".
    const Case cases[] = {
        {"given to the signer directly", "AKID\001",
         [] { return CredentialsResult(Credentials("AKID\001", "secret", "token", std::nullopt, "test")); }},
        {"environment", "AKID\nENV",
         [] {
             const environment::credentials::EnvironmentVariableCredentialsProvider provider(
                 Env::from_map({{"ORV_ACCESS_KEY_ID", "AKID\nENV"}, {"ORV_SECRET_ACCESS_KEY", "secret"}}));
             // The object returned by `provide_credentials()` is a temporary that lives until the
             // end of this full expression. `block_on` finishes within it, and the provider
             // outlives both, so nothing is left running when the lambda returns.
             return block_on(provider.provide_credentials().get());
         }},
        {"credentials file", "AKID\177FILE",
         [] {
             // The literal puts the real byte 127 into the file. A newline would not do here,
             // since the profile format is read line by line and the value would end there.
             const Fs fs = Fs::from_map(
                 {{"/h/.orv/credentials",
                   "[default]\norv_access_key_id = AKID\177FILE\norv_secret_access_key = secret\n"}});
             const auto provider =
                 profile::credentials::ProfileFileCredentialsProvider::Builder()
                     .configure(ProviderConfig().with_fs(fs).with_env(Env::from_map({{"HOME", "/h"}})))
                     .build();
             return block_on(provider.provide_credentials().get());
         }},
        {"credential_process output", "AKID\rPROCESS",
         [] {
             // The JSON is an argument to `%s` and not the format itself, so `printf` leaves `\r`
             // as two characters and the JSON parser turns it into byte 13. As a format string, it
             // would put a bare carriage return inside a JSON string, which JSON does not allow.
             const auto provider = credential_process::CredentialProcessProvider::Builder()
                                       .command(credential_process::CommandWithSensitiveArgs(
                                           R"(printf '%s' '{"Version":1,"AccessKeyId":"AKID\rPROCESS",)"
                                           R"("SecretAccessKey":"secret"}')"))
                                       .build();
             return block_on(provider.provide_credentials().get());
         }},
        {"container endpoint reply", "AKID\001CONTAINER",
         [] {
             FakeHttpClient http({ScriptedReply::response(
                 200, R"({"Code":"Success","AccessKeyId":"AKID\u0001CONTAINER","SecretAccessKey":"secret",)"
                      R"("Token":"token",)"
                      R"("Expiration":"2023-11-15T00:00:00Z"})")});
             const auto provider =
                 tarsk::TarskCredentialsProvider::builder()
                     .configure(ProviderConfig()
                                    .with_env(Env::from_map(
                                        {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/creds"}}))
                                    .with_fs(Fs::from_map({}))
                                    .with_http_client(shared(http)))
                     .build();
             return block_on(provider.provide_credentials().get());
         }},
        {"metadata service reply", "AKID\nMETA",
         [] {
             const orv_kestro_test_util::ManualClock clock(kSignedAt);
             imds::testing_fake::FakeImds imds;
             // The lookup takes two steps: the first path answers with the role name, and that
             // name appended to the same path gives the credentials document. Changing "role-a" in
             // one place only would break the second step.
             imds.on(std::string(imds::credentials::kProfilePath),
                     imds::testing_fake::FakeReply::text("role-a"))
                 .on(std::string(imds::credentials::kProfilePath) + "role-a",
                     imds::testing_fake::FakeReply::text(
                         R"({"Code":"Success","AccessKeyId":"AKID\nMETA","SecretAccessKey":"secret",)"
                         R"("Token":"token","Expiration":"2023-11-15T00:00:00Z"})"));
             const auto provider = imds::credentials::ImdsCredentialsProvider::builder()
                                       .configure(imds::testing_fake::config_over(imds, clock))
                                       .build();
             // Runs with the manual clock that the configuration was built over, instead of the
             // plain `block_on` of the other cases.
             return imds::testing_fake::drive(clock, provider.provide_credentials().get());
         }},
        {"token service reply", "ASIA\rQUELT",
         [] {
             const orv_kestro_test_util::ManualClock clock(kSignedAt);
             // Built from the manual clock, so the clock has to be declared first.
             orv_kestro_test_util::InstantSleep sleep(clock);
             // `&#13;` is the XML character reference for a carriage return. A literal one would
             // be normalised to a newline by an XML parser and would no longer match the expected
             // `ASIA\rQUELT`.
             FakeHttpClient http({ScriptedReply::response(
                 200,
                 "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                 "<AccessKeyId>ASIA&#13;QUELT</AccessKeyId><SecretAccessKey>secret</SecretAccessKey>"
                 "<SessionToken>token</SessionToken><Expiration>2023-11-15T00:00:00Z</Expiration>"
                 "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>")});
             // The token file is read from the in-memory file system, so the path in the
             // environment must equal the key "/tok" in the map.
             const auto provider =
                 web_identity_token::WebIdentityTokenCredentialsProvider::Builder()
                     .configure(ProviderConfig::init(clock.time_source(), sleep.async_sleep())
                                    .with_fs(Fs::from_map({{"/tok", "eyJ.tok"}}))
                                    .with_env(Env::from_map({{"ORV_WEB_IDENTITY_TOKEN_FILE", "/tok"},
                                                             {"ORV_ROLE_ARN", "arn:orv:iam::1:role/W"}}))
                                    .with_http_client(shared(http))
                                    .with_region(orv_types::region::Region("xx-test-1")))
                     .build();
             return block_on(provider.provide_credentials().get());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto loaded = c.load();
        // The fatal checks end the whole test at the first source that breaks them, because they
        // return from the test body and not just from this round of the loop.
        ASSERT_TRUE(loaded) << orv_kestro_types::display_chain(loaded.error());
        // Without this, a source that dropped or replaced the byte would show up only as a
        // puzzling signing result further down.
        ASSERT_EQ(loaded->access_key_id(), c.key_id) << "the source passes the byte through";
        // A new request for each source, so that a header found below can only come from this
        // signing attempt.
        http::Request request(http::Method::post(), *http::Uri::parse("https://keyvora.xx-test-1.example/"),
                              orv_kestro_types::SdkBody::from_text("{}"));
        const auto signed_ = sign_with(*loaded, request);
        // Must hold before the error is dereferenced in the next check.
        ASSERT_FALSE(signed_);
        // The same text is expected for every source. It names the header value as the cause but
        // does not repeat the key id.
        EXPECT_EQ(orv_kestro_types::display_chain(*signed_.error()),
                  "failed to create canonical request: invalid header value: failed to parse header value");
        // A failed signing must leave neither header behind. The second check matters for the four
        // sources that supply a session token: the direct one, the container, the metadata service
        // and the token service.
        EXPECT_FALSE(request.headers().contains_key("authorization"));
        EXPECT_FALSE(request.headers().contains_key("x-vlr-security-token"));
    }
}

}  // namespace
}  // namespace orv_config::key_id_signing_test
