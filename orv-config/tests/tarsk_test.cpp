// The container credentials provider and the HTTP credentials operation beneath it: the address and
// token rules against a scripted resolver and a recording HTTP client, then the whole exchange
// against a scripted python3 endpoint on 127.0.0.1.
#include "orv_config/tarsk.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "orv_config/http_credential_provider.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "support.hpp"  // the transport tests' child-process pipes

namespace orv_config::tarsk {
namespace {

namespace dns = orv_kestro_runtime_api::client::dns;
using orv_config::provider_config::ProviderConfig;
using orv_credential_types::CredentialFeature;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;

constexpr std::string_view kCredentials =
    R"({"Code":"Success","AccessKeyId":"ASIAC","SecretAccessKey":"sk","Token":"st",)"
    R"("Expiration":"2024-01-02T03:04:05Z","AccountId":"123456789012"})";

/// Answers each name from its table and records every lookup.
class ScriptedResolver final : public dns::ResolveDns {
public:
    struct State {
        std::map<std::string, std::vector<std::string>, std::less<>> answers;
        std::vector<std::string> lookups;
    };
    explicit ScriptedResolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ScriptedResolver"); }
    boost::asio::awaitable<dns::DnsResult> resolve_dns(std::string_view name) const override {
        auto state = state_;
        std::string host(name);
        state->lookups.push_back(host);
        auto it = state->answers.find(host);
        if (it == state->answers.end())
            co_return std::unexpected(dns::ResolveDnsError(orv_kestro_types::box_message("no such host")));
        std::vector<boost::asio::ip::address> out;
        for (const auto& a : it->second) out.push_back(boost::asio::ip::make_address(a));
        co_return out;
    }

private:
    std::shared_ptr<State> state_;
};

/// Sets and clears process environment variables for one scope, then puts back what was there.
class ScopedProcessEnv {
public:
    explicit ScopedProcessEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ~ScopedProcessEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// No proxy variables: the tests that hand the provider a recording client expect it to be used.
const std::vector<std::pair<std::string, std::optional<std::string>>> kNoProxies = {
    {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
    {"all_proxy", std::nullopt},  {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};

std::string outcome(const orv_credential_types::CredentialsResult& r) {
    if (r) return "ok " + std::string(r->access_key_id());
    return orv_kestro_types::display_chain(r.error());
}

constexpr std::string_view kInvalidConfig = "the credentials provider was not properly configured: ";

TEST(TarskCredentialsProvider, EndpointRules) {
    struct Case {
        const char* name;
        Env::Map env;
        // The request the client saw ("GET <uri> host=<host header or ->"), or the error chain.
        std::string expected;
        std::vector<std::string> lookups = {};
    };
    const std::string disallowed =
        std::string(kInvalidConfig) +
        "invalid full URI for TARSK provider (URI did not refer to an allowed IP address): ";
    const std::string invalid_uri =
        std::string(kInvalidConfig) + "invalid full URI for TARSK provider (URI was invalid): ";
    const Case cases[] = {
        {"relative path and query on the container address",
         {{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds?a=1"}},
         "GET http://169.254.171.2/v2/creds?a=1 host=-"},
        {"relative wins and the full one is not looked at",
         {{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", "/c"},
          {"ORV_CONTAINER_CREDENTIALS_FULL_URI", "::nonsense::"}},
         "GET http://169.254.171.2/c host=-"},
        {"a complete URL as relative keeps only path and query",
         {{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", "http://evil.example:99/p?q"}},
         "GET http://169.254.171.2/p?q host=-"},
        {"https needs no lookup",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example/c"}},
         "GET https://creds.example/c host=-"},
        {"loopback literal with port",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.2:8080/creds"}},
         "GET http://127.0.0.2:8080/creds host=-"},
        {"user information stays out of the request",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:pwSECRET@127.0.0.2:8080/creds"}},
         "GET http://127.0.0.2:8080/creds host=-"},
        {"IPv6 loopback",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]/c"}},
         "GET http://[::1]/c host=-"},
        {"the container IPv6 address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:c0a7:e1::23]/c"}},
         "GET http://[fd00:c0a7:e1::23]/c host=-"},
        {"the second container IPv4 address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.171.23/"}},
         "GET http://169.254.171.23/ host=-"},
        {"a private address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/"}},
         disallowed + "http://10.0.0.1/"},
        {"another IPv6 address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00::1]/"}},
         disallowed + "http://[fd00::1]/"},
        {"a mapped loopback is not loopback",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://[::ffff:127.0.0.1]/"}},
         disallowed + "http://[::ffff:127.0.0.1]/"},
        {"a name is resolved once and the request goes to the checked address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.local:8080/c?x"}},
         "GET http://127.0.0.1:8080/c?x host=creds.local:8080",
         {"creds.local"}},
        {"a name resolving to IPv6 loopback first",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://both.local/c"}},
         "GET http://[::1]/c host=both.local",
         {"both.local"}},
        {"an allowed address then a public one",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://mixed.local/c"}},
         disallowed + "http://mixed.local/c",
         {"mixed.local"}},
        {"a name without addresses has nothing checked to connect to",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://empty.local/c"}},
         "an error occurred while loading credentials: the container credentials host resolved to no "
         "address: http://empty.local/c",
         {"empty.local"}},
        {"a failed lookup",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://unknown.local/c"}},
         std::string(kInvalidConfig) +
             "invalid full URI for TARSK provider (failed to perform DNS lookup while validating URI): "
             "http://unknown.local/c",
         {"unknown.local"}},
        {"only a path",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "/creds"}},
         std::string(kInvalidConfig) +
             "invalid full URI for TARSK provider (URI did not specify a host): /creds"},
        // A host and port without a scheme: refused before any lookup, whatever the host.
        {"a loopback address and port without a scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "127.0.0.1:8080"}},
         invalid_uri + "127.0.0.1:8080"},
        {"a loopback address without a scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "127.0.0.1"}},
         invalid_uri + "127.0.0.1"},
        {"IPv6 loopback and port without a scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "[::1]:8080"}},
         invalid_uri + "[::1]:8080"},
        {"a name for the local host and port without a scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "localhost:8080"}},
         invalid_uri + "localhost:8080"},
        // The base ends in "/": one byte more than a URI of the greatest length without a path.
        {"https with the longest host a URI may hold",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "https://" + std::string(65526, 'h')}},
         invalid_uri + "https://" + std::string(65526, 'h')},
        {"nothing configured", {}, "the credential provider was not enabled: TARSK provider not configured"},
    };
    const ScopedProcessEnv no_proxies(kNoProxies);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolver = std::make_shared<ScriptedResolver::State>();
        resolver->answers = {{"creds.local", {"127.0.0.1"}},
                             {"both.local", {"::1", "127.0.0.1"}},
                             {"mixed.local", {"127.0.0.1", "203.0.113.7"}},
                             {"empty.local", {}},
                             {"localhost", {"127.0.0.1", "::1"}}};
        FakeHttpClient http({ScriptedReply::response(200, std::string(kCredentials))});
        auto config =
            ProviderConfig()
                .with_env(Env::from_map(c.env))
                .with_fs(Fs::from_map({}))
                .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http));
        auto provider = TarskCredentialsProvider::builder()
                            .configure(config)
                            .dns(dns::SharedDnsResolver(ScriptedResolver(resolver)))
                            .build();
        auto r = block_on(provider.credentials());
        const auto& seen = http.state()->requests;
        if (c.expected.starts_with("GET ")) {
            ASSERT_TRUE(r) << outcome(r);
            ASSERT_EQ(seen.size(), 1u);
            std::string host = "-";
            for (const auto& [n, v] : seen[0].headers)
                if (n == "host") host = v;
            EXPECT_EQ(seen[0].method + " " + seen[0].uri + " host=" + host, c.expected);
        } else {
            EXPECT_EQ(outcome(r), c.expected);
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(resolver->lookups, c.lookups);
    }
}

TEST(TarskCredentialsProvider, TheRefusedAddressIsNamedInTheWarning) {
    auto resolver = std::make_shared<ScriptedResolver::State>();
    resolver->answers = {{"mixed.local", {"127.0.0.1", "203.0.113.7", "10.1.1.1"}}};
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    auto provider = TarskCredentialsProvider::builder()
                        .configure(ProviderConfig().with_env(
                            Env::from_map({{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://mixed.local/"}})))
                        .dns(dns::SharedDnsResolver(ScriptedResolver(resolver)))
                        .build();
    for (int call = 0; call < 2; ++call) {
        auto r = block_on(provider.credentials());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ProviderErrorKind::InvalidConfiguration);
    }
    const auto warned =
        sub.find("HTTP credential provider cannot be used: Address does not resolve to an allowed IP.");
    ASSERT_EQ(warned.size(), 1u) << "the decision is kept";
    EXPECT_EQ(*warned[0].field("addr"), "203.0.113.7");
    EXPECT_EQ(warned[0].target, "orv_config::tarsk");
    EXPECT_EQ(resolver->lookups.size(), 1u);
}

// What the variable held is shown without the user information of its authority, whichever rule
// refused it; an "@" elsewhere stays.
TEST(TarskCredentialsProvider, ErrorTextsLeaveOutUserInformation) {
    struct Case {
        const char* name;
        Env::Map env;
        std::string expected;
    };
    const std::string full_uri = std::string(kInvalidConfig) + "invalid full URI for TARSK provider (";
    const Case cases[] = {
        {"a disallowed address",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:secret@10.0.0.1:8080/c?x"}},
         full_uri + "URI did not refer to an allowed IP address): http://10.0.0.1:8080/c?x"},
        {"a name without addresses",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:secret@empty.local/c"}},
         "an error occurred while loading credentials: the container credentials host resolved to no "
         "address: http://empty.local/c"},
        {"a failed lookup",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://secret@unknown.local/c"}},
         full_uri + "failed to perform DNS lookup while validating URI): http://unknown.local/c"},
        {"a public address behind a name",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:secret@public.local"}},
         full_uri + "URI did not refer to an allowed IP address): http://public.local"},
        {"a URI the parser refuses",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:secret@127.0.0.1:99999/c"}},
         full_uri + "URI was invalid): http://127.0.0.1:99999/c"},
        {"more than one at sign",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://us@er:sec@ret@10.0.0.1/c"}},
         full_uri + "URI was invalid): http://10.0.0.1/c"},
        {"an at sign in the path stays",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/a@b"}},
         full_uri + "URI did not refer to an allowed IP address): http://10.0.0.1/a@b"},
        // Texts the URI parser refuses but a lenient URL reader takes as carrying user information.
        {"white space before the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", " http://user:secret@localhost/creds"}},
         full_uri + "URI was invalid):  http://localhost/creds"},
        {"a tab before the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "\thttp://user:secret@localhost/creds"}},
         full_uri + "URI was invalid): \thttp://localhost/creds"},
        {"no slashes after the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http:user:secret@localhost/creds"}},
         full_uri + "URI was invalid): http:localhost/creds"},
        {"an upper-case scheme without slashes",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "HTTPS:user:secret@localhost/creds"}},
         full_uri + "URI was invalid): HTTPS:localhost/creds"},
        {"one slash after the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http:/user:secret@localhost/creds"}},
         full_uri + "URI was invalid): http:/localhost/creds"},
        {"backslashes after the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http:\\\\user:secret@localhost/creds"}},
         full_uri + "URI was invalid): http:\\\\localhost/creds"},
        {"three slashes after the scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http:///user:secret@localhost/creds"}},
         full_uri + "URI was invalid): http:///localhost/creds"},
        // A backslash does not end the authority: a command-line client sends "pw\\SECRET" as the
        // password. Everything up to the last "@" before the path could be user information.
        {"a backslash inside the user information",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:pw\\SECRET@localhost/creds"}},
         full_uri + "URI was invalid): http://localhost/creds"},
        {"an at sign after a backslash",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:secret@localhost\\a@b"}},
         full_uri + "URI was invalid): http://b"},
        {"a scheme that starts with a digit",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "1http://user:pwSECRET@localhost/creds"}},
         full_uri + "URI was invalid): 1http://localhost/creds"},
        {"no scheme at all",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "user:secret@localhost/creds"}},
         full_uri + "URI was invalid): localhost/creds"},
        {"a host and port without a scheme",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "user:secret@localhost:8080"}},
         full_uri + "URI was invalid): localhost:8080"},
        {"a relative URI the parser refuses",
         {{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", "//user:secret@host/a b"}},
         std::string(kInvalidConfig) +
             "invalid relative URI for TARSK provider (invalid uri character): //host/a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolver = std::make_shared<ScriptedResolver::State>();
        resolver->answers = {{"empty.local", {}}, {"public.local", {"203.0.113.7"}}};
        auto provider =
            TarskCredentialsProvider::builder()
                .configure(ProviderConfig().with_env(Env::from_map(c.env)).with_fs(Fs::from_map({})))
                .dns(dns::SharedDnsResolver(ScriptedResolver(resolver)))
                .build();
        for (int call = 0; call < 2; ++call) {
            auto r = block_on(provider.credentials());
            ASSERT_FALSE(r);
            EXPECT_EQ(outcome(r), c.expected);
            std::string debug = orv_kestro_types::debug::to_string(r.error());
            for (auto& ch : debug) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
        }
    }
    // The setup error keeps only the shown text, in its debug form as well.
    const auto error = TarskSetupError::invalid_full_uri(
        InvalidFullUriError(InvalidFullUriError::Kind::DisallowedIP), "http://user:secret@10.0.0.1/");
    EXPECT_EQ(
        error.debug(),
        R"(InvalidFullUri { err: InvalidFullUriError { kind: DisallowedIP }, uri: "http://10.0.0.1/" })");
}

TEST(TarskCredentialsProvider, AnEmptyAnswerFailsThatCallOnly) {
    const ScopedProcessEnv no_proxies(kNoProxies);
    auto resolver = std::make_shared<ScriptedResolver::State>();
    resolver->answers = {{"creds.local", {}}};
    FakeHttpClient http({ScriptedReply::response(200, std::string(kCredentials))});
    auto provider =
        TarskCredentialsProvider::builder()
            .configure(
                ProviderConfig()
                    .with_env(Env::from_map({{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.local/c"}}))
                    .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http)))
            .dns(dns::SharedDnsResolver(ScriptedResolver(resolver)))
            .build();
    auto first = block_on(provider.credentials());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ProviderErrorKind::ProviderError);
    resolver->answers["creds.local"] = {"127.0.0.1"};
    auto second = block_on(provider.credentials());
    ASSERT_TRUE(second) << outcome(second);
    EXPECT_EQ(resolver->lookups, (std::vector<std::string>{"creds.local", "creds.local"}));
    ASSERT_EQ(http.state()->requests.size(), 1u);
}

TEST(TarskCredentialsProvider, TokenRules) {
    struct Case {
        const char* name;
        Env::Map env;
        orv_types::fs::MapFs::Map files;
        // "auth=<value or ->", or the error chain.
        std::string expected;
    };
    const std::string bad_token = std::string(kInvalidConfig) +
                                  "`** redacted **` could not be used as a header value for the auth token. ";
    const std::string full = "http://127.0.0.1/c";
    const Case cases[] = {
        {"no token", {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}}, {}, "auth=-"},
        {"token variable",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}, {"ORV_CONTAINER_AUTHORIZATION_TOKEN", "Basic a b"}},
         {},
         "auth=Basic a b"},
        {"an empty token is sent as given",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}, {"ORV_CONTAINER_AUTHORIZATION_TOKEN", ""}},
         {},
         "auth="},
        {"the file wins over the variable",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full},
          {"ORV_CONTAINER_AUTHORIZATION_TOKEN", "var"},
          {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t"}},
         {{"/t", "file\ttoken"}},
         "auth=file\ttoken"},
        {"a file ending in a newline",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}, {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t"}},
         {{"/t", "secret\n"}},
         bad_token},
        {"a file that is not UTF-8",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}, {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t"}},
         {{"/t", "secret\xff"}},
         bad_token},
        {"a control byte in the variable",
         {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full}, {"ORV_CONTAINER_AUTHORIZATION_TOKEN", "secret\x01"}},
         {},
         bad_token},
        {"a missing file, even without a URI",
         {{"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/missing"}},
         {},
         "an error occurred while loading credentials: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpClient http({ScriptedReply::response(200, std::string(kCredentials))});
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto provider =
            TarskCredentialsProvider::builder()
                .configure(ProviderConfig()
                               .with_env(Env::from_map(c.env))
                               .with_fs(Fs::from_map(c.files))
                               .with_http_client(
                                   orv_kestro_runtime_api::client::http_client::SharedHttpClient(http)))
                .build();
        auto r = block_on(provider.credentials());
        if (c.expected.starts_with("auth=")) {
            ASSERT_TRUE(r) << outcome(r);
            ASSERT_EQ(http.state()->requests.size(), 1u);
            std::string auth = "-";
            for (const auto& [n, v] : http.state()->requests[0].headers)
                if (n == "authorization") auth = v;
            EXPECT_EQ("auth=" + auth, c.expected);
            continue;
        }
        ASSERT_FALSE(r);
        const std::string text = outcome(r);
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(orv_kestro_types::debug::to_string(r.error()).find("secret"), std::string::npos);
        if (c.expected == bad_token) {
            EXPECT_EQ(sub.find("invalid auth token").size(), 1u);
        } else {
            EXPECT_EQ(r.error().kind(), ProviderErrorKind::ProviderError);
        }
        EXPECT_TRUE(http.state()->requests.empty());
    }
}

TEST(TarskCredentialsProvider, TheTokenFileIsReadOnEveryCallAndTheUriOnce) {
    Fs fs = Fs::from_map({{"/t", "tok\n"}});
    FakeHttpClient http({ScriptedReply::response(200, std::string(kCredentials))});
    auto provider =
        TarskCredentialsProvider::builder()
            .configure(
                ProviderConfig()
                    .with_env(Env::from_map({{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/c"},
                                             {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t"}}))
                    .with_fs(fs)
                    .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http)))
            .build();
    EXPECT_EQ(block_on(provider.credentials()).error().kind(), ProviderErrorKind::InvalidConfiguration);
    EXPECT_EQ(block_on(provider.credentials()).error().kind(), ProviderErrorKind::InvalidConfiguration);
    ASSERT_TRUE(fs.write("/t", "tok"));
    auto r = block_on(provider.credentials());
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(http.state()->requests.at(0).headers.size() > 0, true);

    // An empty relative variable is refused on this and every later call.
    auto refused = TarskCredentialsProvider::builder()
                       .configure(ProviderConfig().with_env(
                           Env::from_map({{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", ""}})))
                       .build();
    for (int call = 0; call < 2; ++call) {
        const std::string text = outcome(block_on(refused.credentials()));
        EXPECT_TRUE(
            text.starts_with(std::string(kInvalidConfig) + "invalid relative URI for TARSK provider ("))
            << text;
        EXPECT_TRUE(text.ends_with("): ")) << text;
    }
}

// ---- against a python3 endpoint ----------------------------------------------------------------

/// The scripted endpoint (tests/container_endpoint.py), started and stopped by the test.
class Endpoint {
public:
    struct Seen {
        std::string request_line;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [n, v] : headers)
                if (n == name) return v;
            return std::nullopt;
        }
    };

    Endpoint()
        : child_(std::vector<std::string>{
              orv_kestro_http_client::test::python(),
              orv_kestro_http_client::test::source_path("orv-config/tests/container_endpoint.py")}) {
        auto line = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
        if (!line || !line->starts_with("PORT ")) {
            ADD_FAILURE() << "endpoint did not start";
            return;
        }
        port_ = std::stoi(line->substr(5));
    }
    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    void reply(std::uint16_t status, std::string_view body, int times = 1,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        using orv_kestro_http_client::test::hex;
        for (int i = 0; i < times; ++i) {
            std::string line = "REPLY " + std::to_string(status) + " 0 " + (body.empty() ? "-" : hex(body));
            for (const auto& [n, v] : headers) line += " " + hex(n) + "=" + hex(v);
            command(line);
        }
    }
    /// From now on the endpoint answers 401 to a request without exactly this authorization value.
    void require_token(std::string_view value) {
        command("TOKEN " + orv_kestro_http_client::test::hex(value));
    }
    const std::vector<Seen>& requests() {
        while (auto line = child_.read_line(std::chrono::milliseconds(0))) take(*line);
        return seen_;
    }

private:
    void command(const std::string& line) {
        child_.write_line(line);
        for (;;) {
            auto ack = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
            if (!ack) return ADD_FAILURE() << "endpoint did not take " << line, void();
            if (*ack == "OK") return;
            take(*ack);
        }
    }
    void take(const std::string& line) {
        if (!line.starts_with("REQ ")) return;
        const std::string head = orv_kestro_http_client::test::unhex(std::string_view(line).substr(4));
        Seen s;
        std::size_t start = 0;
        for (bool first = true;; first = false) {
            const std::size_t end = head.find("\r\n", start);
            const std::string one = head.substr(start, end - start);
            if (first) {
                s.request_line = one;
            } else if (const auto colon = one.find(':'); colon != std::string::npos) {
                std::string name = one.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = one.substr(colon + 1);
                if (value.starts_with(' ')) value.erase(0, 1);
                s.headers.emplace_back(std::move(name), std::move(value));
            }
            if (end == std::string::npos) break;
            start = end + 2;
        }
        seen_.push_back(std::move(s));
    }

    orv_kestro_http_client::test::Child child_;
    int port_ = 0;
    std::vector<Seen> seen_;
};

/// Retry back-off completes at once (and is counted); the connect and read time-outs run on the
/// real timer, far beyond what these exchanges take.
class BackoffSleep final : public orv_kestro_async::sleep::AsyncSleep {
public:
    explicit BackoffSleep(std::shared_ptr<int> backoffs) : backoffs_(std::move(backoffs)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("BackoffSleep"); }
    orv_kestro_async::sleep::Sleep sleep(std::chrono::nanoseconds d) const override {
        if (d == std::chrono::seconds(2) || d == std::chrono::seconds(5))
            return orv_kestro_async::sleep::TimerSleep().sleep(d);
        ++*backoffs_;
        return done();
    }

private:
    static orv_kestro_async::sleep::Sleep done() { co_return; }
    std::shared_ptr<int> backoffs_;
};

/// Runs the call to its end. The client keeps its idle connection watched in the pool, so the
/// io_context never runs out of work on its own; the provider (and its connections) must go before
/// the io_context does.
orv_credential_types::CredentialsResult run_call(
    boost::asio::io_context& io, boost::asio::awaitable<orv_credential_types::CredentialsResult> call) {
    orv_kestro_test_util::Spawned<orv_credential_types::CredentialsResult> spawned(io, std::move(call));
    if (!orv_kestro_http_client::test::run_until(io, [&] { return spawned.done(); }))
        return std::unexpected(orv_credential_types::CredentialsError::unhandled("the call did not end"));
    return std::move(spawned.get());
}

ProviderConfig endpoint_config(Env::Map env, std::shared_ptr<int> backoffs) {
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep;
    if (backoffs) sleep = orv_kestro_async::sleep::SharedAsyncSleep(BackoffSleep(backoffs));
    return ProviderConfig::init(
               orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::SystemTimeSource()), sleep)
        .with_env(Env::from_map(std::move(env)))
        .with_fs(Fs::from_map({{"/token", "Bearer \xc3\xa9t\xc3\xa9\t=="}}));
}

TEST(HttpCredentialProvider, TheEndpointSeesTheRequestAndAnswersCredentials) {
    boost::asio::io_context io;
    Endpoint endpoint;
    endpoint.reply(200, kCredentials);
    auto backoffs = std::make_shared<int>(0);
    auto provider = TarskCredentialsProvider::builder()
                        .configure(endpoint_config(
                            {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/v1/creds?id=7")},
                             {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/token"}},
                            backoffs))
                        .build();
    auto r = run_call(io, provider.provide_credentials().get());
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->access_key_id(), "ASIAC");
    EXPECT_EQ(r->secret_access_key(), "sk");
    EXPECT_EQ(r->session_token(), std::optional<std::string_view>("st"));
    EXPECT_EQ(r->account_id(), std::optional<std::string_view>("123456789012"));
    EXPECT_EQ(r->expiry(), std::chrono::system_clock::time_point(std::chrono::seconds(1704164645)));
    EXPECT_EQ(r->provider_name(), "TarskContainer");
    ASSERT_NE(r->credential_features(), nullptr);
    EXPECT_EQ(*r->credential_features(), std::vector<CredentialFeature>{CredentialFeature::CredentialsHttp});

    const auto& seen = endpoint.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /v1/creds?id=7 HTTP/1.1");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer \xc3\xa9t\xc3\xa9\t==");
    EXPECT_EQ(*backoffs, 0);
}

// The endpoint the provider keeps for an accepted URI leaves out its user information, and so does
// the provider's debug form; the request still goes to its host and path, without any
// credentials. The variable is in the real environment, which the debug form does not show.
TEST(TarskCredentialsProvider, UserInformationIsNeitherSentNorShown) {
    boost::asio::io_context io;
    Endpoint endpoint;
    endpoint.reply(200, kCredentials);
    const std::string authority = "127.0.0.1:" + std::to_string(endpoint.port());
    auto vars = kNoProxies;
    vars.insert(vars.end(),
                {{"ORV_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt},
                 {"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://user:pwSECRET@" + authority + "/v1/creds"},
                 {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::nullopt},
                 {"ORV_CONTAINER_AUTHORIZATION_TOKEN", std::nullopt}});
    const ScopedProcessEnv env(vars);
    auto provider =
        TarskCredentialsProvider::builder()
            .configure(ProviderConfig::init(
                orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::SystemTimeSource()),
                std::nullopt))
            .build();
    auto r = run_call(io, provider.provide_credentials().get());
    ASSERT_TRUE(r) << outcome(r);

    const auto& seen = endpoint.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /v1/creds HTTP/1.1");
    EXPECT_EQ(seen[0].header("host"), authority);
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);

    const std::string debug = orv_kestro_types::debug::to_string(provider);
    EXPECT_EQ(debug.find("SECRET"), std::string::npos) << debug;
    EXPECT_NE(debug.find("StaticUriEndpointResolver { endpoint: \"http://" + authority + "/\" }"),
              std::string::npos)
        << debug;
}

TEST(HttpCredentialProvider, ResponsesAndRetries) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        int script;  // how many times the reply is scripted
        bool sleep;  // whether retries are possible
        std::size_t requests;
        ProviderErrorKind kind;
        std::string text;
    };
    const std::string provider_error = "an error occurred while loading credentials: ";
    const Case cases[] = {
        {"404 fails at once", 404, "{}", 1, true, 1, ProviderErrorKind::ProviderError,
         provider_error + "Non-success status from HTTP credential provider: StatusCode(404)"},
        {"503 is retried to the end", 503, "", 3, true, 3, ProviderErrorKind::ProviderError,
         provider_error + "Non-success status from HTTP credential provider: StatusCode(503)"},
        {"an unreadable 200 is retried", 200, "x", 3, true, 3, ProviderErrorKind::Unhandled,
         "unexpected credentials error: invalid JSON in response: "},
        {"a 200 that is not UTF-8 is retried", 200, "{\"\xff\"}", 3, true, 3, ProviderErrorKind::Unhandled,
         "unexpected credentials error: invalid utf-8 sequence of 1 bytes from index 2"},
        {"an error document is not retried", 200, R"({"Code":"AccessDenied","Message":"no role"})", 1, true,
         1, ProviderErrorKind::ProviderError,
         provider_error + "failed to load credentials [AccessDenied]: no role"},
        {"without a sleep one attempt", 503, "", 1, false, 1, ProviderErrorKind::ProviderError,
         provider_error + "Non-success status from HTTP credential provider: StatusCode(503)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Endpoint endpoint;
        endpoint.reply(c.status, c.body, c.script);
        auto backoffs = c.sleep ? std::make_shared<int>(0) : nullptr;
        auto provider = TarskCredentialsProvider::builder()
                            .configure(endpoint_config(
                                {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url("/c")}}, backoffs))
                            .build();
        auto r = run_call(io, provider.credentials());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        const std::string text = outcome(r);
        if (c.text.ends_with(": "))
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        else
            EXPECT_EQ(text, c.text);
        EXPECT_EQ(endpoint.requests().size(), c.requests);
        if (backoffs) {
            EXPECT_EQ(*backoffs, static_cast<int>(c.requests) - 1);
        }
    }
}

// The proxy decision is made on the host as written: a NO_PROXY entry naming it (or "*", or the
// address written in the URI) sends the request, with its token, straight to the endpoint, whether
// the provider makes its own HTTP client or is handed one by the caller (a default client, which
// takes its proxies from the same environment). The proxy that must not be used is a second
// endpoint that records whatever reaches it; the endpoint answers only the expected token. Each
// provider is called twice, and a host name is looked up once, by the provider's check: no client
// looks it up again, so the connections go only to the checked address.
TEST(TarskCredentialsProvider, NoProxyEntriesKeepTheTokenAwayFromTheProxy) {
    struct Case {
        const char* name;
        bool callers_client;
        std::optional<std::string> no_proxy;
        std::string host;  // as written in the full URI
        // The host in the request line the proxy saw; empty when nothing may reach the proxy.
        std::string proxied_as;
    };
    const Case cases[] = {
        {"the host name", false, "localhost", "localhost", ""},
        {"'*' and a host name", false, "*", "localhost", ""},
        {"'*' and an address", false, "*", "127.0.0.1", ""},
        {"an address entry and that address", false, "127.0.0.1", "127.0.0.1", ""},
        {"no entry: the proxy gets the request, by name", false, std::nullopt, "localhost", "localhost"},
        {"the caller's client and the host name", true, "localhost", "localhost", ""},
        {"the caller's client and a domain entry", true, "example.com, .localhost", "localhost", ""},
        {"the caller's client, '*' and a host name", true, "*", "localhost", ""},
        {"the caller's client, an address entry and that address", true, "127.0.0.1", "127.0.0.1", ""},
        {"the caller's client, no entry: the proxy gets the checked address", true, std::nullopt, "localhost",
         "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Endpoint endpoint;
        Endpoint proxy;
        endpoint.require_token("Bearer tok");
        endpoint.reply(200, kCredentials, 2);
        const ScopedProcessEnv env({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                                    {"http_proxy", std::nullopt},
                                    {"ALL_PROXY", std::nullopt},
                                    {"all_proxy", std::nullopt},
                                    {"REQUEST_METHOD", std::nullopt},
                                    {"NO_PROXY", c.no_proxy},
                                    {"no_proxy", std::nullopt}});
        auto resolver = std::make_shared<ScriptedResolver::State>();
        resolver->answers = {{"localhost", {"127.0.0.1"}}};
        // The caller's client resolves no name (every lookup is recorded and fails), only the
        // address literal that a default client hands its resolver as well.
        auto client_resolver = std::make_shared<ScriptedResolver::State>();
        client_resolver->answers = {{"127.0.0.1", {"127.0.0.1"}}};
        const std::string authority = c.host + ":" + std::to_string(endpoint.port());
        const std::string full = "http://" + authority + "/creds";
        auto config = endpoint_config({{"ORV_CONTAINER_CREDENTIALS_FULL_URI", full},
                                       {"ORV_CONTAINER_AUTHORIZATION_TOKEN", "Bearer tok"}},
                                      nullptr);
        if (c.callers_client)
            config = std::move(config).with_http_client(
                orv_kestro_http_client::client::caching::new_default_http_client(
                    4, dns::SharedDnsResolver(ScriptedResolver(client_resolver))));
        auto provider = TarskCredentialsProvider::builder()
                            .configure(config)
                            .dns(dns::SharedDnsResolver(ScriptedResolver(resolver)))
                            .build();
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            auto r = run_call(io, provider.credentials());
            if (c.proxied_as.empty()) {
                EXPECT_TRUE(r) << outcome(r);
            } else {
                EXPECT_FALSE(r);
            }
        }
        const auto& at_proxy = proxy.requests();
        const auto& at_endpoint = endpoint.requests();
        if (c.proxied_as.empty()) {
            EXPECT_TRUE(at_proxy.empty()) << at_proxy.front().request_line;
            EXPECT_EQ(at_endpoint.size(), 2u);
            for (const auto& seen : at_endpoint) {
                EXPECT_EQ(seen.request_line, "GET /creds HTTP/1.1");
                EXPECT_EQ(seen.header("host"), authority);
                EXPECT_EQ(seen.header("authorization"), "Bearer tok");
            }
        } else {
            EXPECT_TRUE(at_endpoint.empty());
            EXPECT_EQ(at_proxy.size(), 2u);
            for (const auto& seen : at_proxy) {
                EXPECT_EQ(seen.request_line, "GET http://" + c.proxied_as + ":" +
                                                 std::to_string(endpoint.port()) + "/creds HTTP/1.1");
                EXPECT_EQ(seen.header("host"), authority);
            }
        }
        EXPECT_EQ(resolver->lookups,
                  c.host == "localhost" ? std::vector<std::string>{"localhost"} : std::vector<std::string>{});
        for (const auto& name : client_resolver->lookups) EXPECT_EQ(name, "127.0.0.1");
    }
}

TEST(HttpProviderAuth, NeverShowsTheValue) {
    using orv_config::http_credential_provider::HttpProviderAuth;
    auto value = orv_kestro_runtime_api::http::HeaderValue::from_text("secret");
    ASSERT_TRUE(value);
    EXPECT_EQ(orv_kestro_types::debug::to_string(HttpProviderAuth{std::move(*value)}),
              R"(HttpProviderAuth { auth: Some("** redacted **") })");
    EXPECT_EQ(orv_kestro_types::debug::to_string(HttpProviderAuth{}), "HttpProviderAuth { auth: None }");
}

}  // namespace
}  // namespace orv_config::tarsk
