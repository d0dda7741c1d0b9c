// The token provider chain, the profile token provider over the profile files, and the default
// token chain the loader installs.
#include <gtest/gtest.h>

#include <atomic>

#include "orv_config/default_provider/token.hpp"
#include "orv_config/meta/token.hpp"
#include "orv_config/profile/token.hpp"
#include "orv_credential_types/token.hpp"
#include "orv_kestro_test_util/run.hpp"

namespace orv_config::token_chain_test {
namespace {

using namespace std::chrono_literals;
using orv_credential_types::ProviderErrorKind;
using orv_credential_types::SharedTokenProvider;
using orv_credential_types::TokenError;
using orv_credential_types::TokenResult;
using orv_kestro_test_util::block_on;
using orv_kestro_types::display_chain;
using orv_types::env::Env;
using orv_types::fs::Fs;

// The tests ask token providers for access tokens over an in-memory file system and compare the
// outcome, flattened to one string, with a table. They first drive a chain of counting fakes, then
// the provider that finds a single sign-on session in the profile file, then the default chain
// built around that provider. Each case sets up its own files and provider, because a provider
// remembers how its first request went. The read counters of the map file system show when files
// are opened, so many checks are about the number of reads as well as the token.
constexpr std::string_view kConfig = "/h/.orv/config";
// The cache file of the session "corp"; its token stays valid by the real clock the profile
// configuration uses.
constexpr std::string_view kCorpCache = "/h/.orv/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json";
// The chain's own error, printed with its cause. It is expected both when every entry declined and
// when there are no entries; the reasons the entries gave do not appear in it.
constexpr std::string_view kNoProviders =
    "the access token provider was not enabled: no providers in chain provided tokens";
// What a profile provider answers from the second request on when its set-up failed: the real
// error goes to the first caller, and later callers get this text.
constexpr std::string_view kTaken =
    "unexpected access token providererror: profile file token provider initialization error already taken";

/// Answers with what `make` builds and counts the questions.
struct FakeTokenProvider final : orv_credential_types::ProvideToken {
    // Runs anew on each question, so one entry can be asked several times.
    std::function<TokenResult()> make;
    // Shared, so that the test can still read the count after the provider has been moved into the
    // chain, and so that the const provide_token can raise it.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FakeTokenProvider"); }
    // The answer is built during the call and the future is ready at once, so the count goes up
    // when the provider is asked, not when the result is awaited.
    orv_credential_types::ProvideTokenFuture provide_token() const override {
        ++*asked;
        return orv_credential_types::ProvideTokenFuture::ready(make());
    }
};

// Gives success and failure one comparable form, so a table needs a single expected string: a
// token "t" becomes "token t", an error becomes its message followed by its causes.
std::string outcome(const TokenResult& r) {
    return r ? "token " + std::string(r->token()) : display_chain(r.error());
}

// Separates the two kinds of failure: a not-loaded error lets the chain ask the next entry, while
// a provider error is returned at once, even if a later entry has a token.
TEST(TokenProviderChain, MovesOnOnlyPastProvidersWithNothingToOffer) {
    auto not_loaded = [] { return TokenResult(std::unexpect, TokenError::not_loaded("nothing here")); };
    auto failing = [] { return TokenResult(std::unexpect, TokenError::provider_error("broken")); };
    auto token = [] { return TokenResult(orv_credential_types::Token("t", std::nullopt)); };
    struct Case {
        const char* name;
        std::vector<std::function<TokenResult()>> entries;
        std::string outcome;
        // One count per entry in chain order; 0 means the chain stopped before that entry.
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"not loaded, then a token", {not_loaded, token}, "token t", {1, 1}},
        {"a failure ends the chain",
         {failing, token},
         "an error occurred while loading an access token: broken",
         {1, 0}},
        {"a token ends the chain", {token, failing}, "token t", {1, 0}},
        {"every entry declines", {not_loaded, not_loaded}, std::string(kNoProviders), {1, 1}},
        {"no entries", {}, std::string(kNoProviders), {}},
    };
    for (const auto& c : cases) {
        std::vector<meta::token::TokenProviderChain::Entry> entries;
        std::vector<std::shared_ptr<std::atomic<int>>> counters;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            FakeTokenProvider p;
            p.make = c.entries[i];
            // Take the counter before the provider is moved into the chain on the next line;
            // afterwards p no longer holds it.
            counters.push_back(p.asked);
            entries.emplace_back("p" + std::to_string(i), SharedTokenProvider(std::move(p)));
        }
        const meta::token::TokenProviderChain chain(std::move(entries));
        EXPECT_EQ(outcome(block_on(chain.provide_token().get())), c.outcome) << c.name;
        std::vector<int> asked;
        for (const auto& n : counters) asked.push_back(n->load());
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// The files and the provider configuration of one case. The config is built from fs, so fs has to
// stay declared before it. Both see the same map: a test writes files and reads the counters
// through fs while the provider works through config.
struct World {
    Fs fs;
    provider_config::ProviderConfig config;

    explicit World(Fs files)
        : fs(std::move(files)),
          config(provider_config::ProviderConfig().with_fs(fs).with_env(
              Env::from_slice({{"HOME", "/h"}, {"ORV_BRENN_METADATA_DISABLED", "true"}}))) {}

    // Builds a new provider on each call, with no memory of earlier requests. A test about a
    // second request has to keep the provider it got.
    profile::token::ProfileFileTokenProvider profile_provider() const {
        return profile::token::ProfileFileTokenProvider::Builder().configure(config).build();
    }
    // Passing nullopt leaves the region to be resolved while the chain is built, which can read
    // the profile file; a given region is used as it is.
    default_provider::token::DefaultTokenChain default_chain(
        std::optional<orv_types::region::Region> region) const {
        auto builder = default_provider::token::DefaultTokenChain::builder().configure(config);
        builder.set_region(std::move(region));
        return block_on(std::move(builder).build());
    }
};

// It carries no refresh token or client registration, so the stored token has to be served as it
// is.
const std::string kCorpToken = R"({"accessToken":"corp-token","expiresAt":"2200-01-01T00:00:00Z"})";
// Begins with a section header, so the text it is appended to must end in a newline. The name
// "corp" also decides the cache file; renaming the session means changing kCorpCache too.
const std::string kSsoSession =
    "[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = us-west-9\n";

TEST(ProfileFileTokenProvider, FindsTheSessionThroughTheProfileChain) {
    struct Case {
        const char* name;
        std::string config;
        // The outcomes of two requests to one provider: first is matched as a prefix, second in
        // full.
        std::string first, second;
    };
    const Case cases[] = {
        {"the profile's own session", "[default]\nsso_session = corp\n" + kSsoSession, "token corp-token",
         "token corp-token"},
        {"a role assumed from a source profile with a session",
         "[default]\nrole_arn = arn:r\nsource_profile = base\n[profile base]\nsso_session = corp\n" +
             kSsoSession,
         "token corp-token", "token corp-token"},
        {"static keys: nothing to offer, then already taken",
         "[default]\norv_access_key_id = K\norv_secret_access_key = s\n",
         "the access token provider was not enabled: no sso-session configured in profile file",
         std::string(kTaken)},
        {"the older form without a session",
         "[default]\nsso_start_url = https://corp.example/start\nsso_region = us-west-9\nsso_account_id = 1\n"
         "sso_role_name = r\n",
         "the access token provider was not enabled: no sso-session configured in profile file",
         std::string(kTaken)},
        {"a chain that cannot be resolved", "[default]\nsource_profile = missing\nrole_arn = arn:r\n",
         "the access token provider was not properly configured: ", std::string(kTaken)},
        {"a broken file", "[default\nsso_session = corp\n",
         "the access token provider was not properly configured: could not parse profile file: ",
         std::string(kTaken)},
    };
    for (const auto& c : cases) {
        // The cached token is present in every case, so a failure comes from the configuration and
        // not from a missing cache file.
        World world(Fs::from_map({{std::string(kConfig), c.config}, {std::string(kCorpCache), kCorpToken}}));
        const auto provider = world.profile_provider();
        const std::string first = outcome(block_on(provider.provide_token().get()));
        // A prefix is compared because two of the cases end in details of the resolver or parser
        // that the table leaves open.
        EXPECT_EQ(first.substr(0, c.first.size()), c.first) << c.name << ": " << first;
        // Correcting the files later changes nothing for this provider.
        world.fs.map_fs()->write(kConfig, "[default]\nsso_session = corp\n" + kSsoSession);
        EXPECT_EQ(outcome(block_on(provider.provide_token().get())), c.second) << c.name;
        // One read for both requests, although the file was rewritten in between: success and
        // failure of the set-up are both remembered.
        EXPECT_EQ(world.fs.map_fs()->reads_of(kConfig), 1u) << c.name;
    }
}

// Two requests that overlap before the provider has been set up must share one set-up and one
// token load.
TEST(ProfileFileTokenProvider, ConcurrentFirstRequestsBuildOneProvider) {
    World world(Fs::from_map({{std::string(kConfig), "[default]\nsso_session = corp\n" + kSsoSession},
                              {std::string(kCorpCache), kCorpToken}}));
    const auto provider = world.profile_provider();
    boost::asio::io_context io;
    // Both requests are created before run() drives them, so neither can rely on a finished result
    // of the other.
    orv_kestro_test_util::Spawned first(io, provider.provide_token().get());
    orv_kestro_test_util::Spawned second(io, provider.provide_token().get());
    io.run();
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(outcome(first.get()), "token corp-token");
    EXPECT_EQ(outcome(second.get()), "token corp-token");
    EXPECT_EQ(world.fs.map_fs()->reads_of(kConfig), 1u);
    // The count for the cache file shows that the token itself is also loaded once, beyond the
    // shared parsing of the profile.
    EXPECT_EQ(world.fs.map_fs()->reads_of(kCorpCache), 1u);
}

// The entries and the region are checked through the debug form of the chain, so a change to that
// form breaks this test too.
TEST(DefaultTokenChain, OneProfileEntryAndTheRegionItIsGiven) {
    World world(Fs::from_map(
        {{std::string(kConfig), "[default]\norv_access_key_id = K\norv_secret_access_key = s\n"}}));
    // A known region: the region chain does not run, so nothing is read while building.
    const auto chain = world.default_chain(orv_types::region::Region("eu-9"));
    // Counts reads of any file, so it also shows that the profile provider puts off its set-up
    // until a token is asked for.
    EXPECT_EQ(world.fs.map_fs()->reads(), 0u);
    const std::string text = orv_kestro_types::debug::to_string(chain);
    EXPECT_TRUE(
        text.starts_with("DefaultTokenChain { provider_chain: TokenProviderChain { providers: [(\"Profile\", "
                         "SharedTokenProvider(ProfileFileTokenProvider { "))
        << text;
    EXPECT_NE(text.find("region: Some(Region(\"eu-9\"))"), std::string::npos) << text;
    // The static-key profile: the chain moves past its only entry; the second request is final.
    EXPECT_EQ(outcome(block_on(chain.provide_token().get())), kNoProviders);
    auto second = block_on(chain.provide_token().get());
    ASSERT_FALSE(second);
    // The first error was of the not-loaded kind and was replaced by the chain's own text. This
    // one is Unhandled, which ends the chain, so the entry's own message comes through.
    EXPECT_EQ(second.error().kind(), ProviderErrorKind::Unhandled);
    EXPECT_EQ(display_chain(second.error()), kTaken);

    // Without a region the region chain runs (and finds the profile's).
    World other(Fs::from_map({{std::string(kConfig), "[default]\nregion = ap-9\n"}}));
    const auto resolved = other.default_chain(std::nullopt);
    // A lower bound, as the test does not fix how often the region lookup opens the file.
    EXPECT_GE(other.fs.map_fs()->reads_of(kConfig), 1u);
    EXPECT_NE(orv_kestro_types::debug::to_string(resolved).find("region: Some(Region(\"ap-9\"))"),
              std::string::npos);
}

}  // namespace
}  // namespace orv_config::token_chain_test
