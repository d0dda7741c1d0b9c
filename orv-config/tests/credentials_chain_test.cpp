/*
 * Checks the order in which credential providers are asked, when a chain stops, and what it logs
 * on the way. The first tests join scripted providers with fixed answers and count the requests
 * that reach each; the later ones build the default chain over an in-memory file system and a
 * fixed environment map, so the machine's own files and variables play no part. Where the sequence
 * matters, captured events are reduced by chain_records to short lines and compared as a list. The
 * subscriber must be in scope before a request is awaited, since the providers run at that point
 * and not when the future is made.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "orv_config/default_provider/credentials.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config {
namespace {

using meta::credentials::chain::CredentialsProviderChain;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Event;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
using provider_config::ProviderConfig;

// Events are filtered by this target, so records that other modules emit during the same request
// do not disturb the expected lists.
constexpr std::string_view kChainTarget = "orv_config::meta::credentials::chain";

/// Answers with a fixed outcome, deferred, and counts how often it was asked.
class ScriptedProvider final : public orv_credential_types::ProvideCredentials {
public:
    // NotLoaded lets a chain go on to its next entry; the two failures end it, and so does Creds.
    enum class Answer { Creds, NotLoaded, ProviderFailure, InvalidConfig };
    // The fallback is independent of the answer, so a provider can report NotLoaded and still
    // offer fallback credentials.
    explicit ScriptedProvider(Answer answer, std::shared_ptr<const Credentials> fallback = nullptr)
        : answer_(answer), fallback_(std::move(fallback)), asked_(std::make_shared<std::atomic<int>>(0)) {}

    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override {
        // Hands the coroutine the answer and the shared counter instead of this object, so the
        // future does not depend on the provider staying alive.
        return orv_credential_types::ProvideCredentialsFuture::later(run(answer_, asked_));
    }
    // Returns a copy of the stored credentials and leaves the counter alone; only a request counts
    // as asking.
    std::optional<Credentials> fallback_credentials() const override {
        if (!fallback_) return std::nullopt;
        return *fallback_;
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ScriptedProvider"); }
    int asked() const { return *asked_; }

private:
    static boost::asio::awaitable<CredentialsResult> run(Answer answer,
                                                         std::shared_ptr<std::atomic<int>> asked) {
        // Counted in the coroutine's body, which starts when it is awaited. Counting in
        // provide_credentials() would hide whether the chain really ran the provider.
        ++*asked;
        switch (answer) {
            case Answer::Creds:
                co_return Credentials("AKID", "secret", std::nullopt, std::nullopt, "Scripted");
            case Answer::NotLoaded:
                co_return std::unexpected(CredentialsError::not_loaded("nothing here"));
            case Answer::ProviderFailure:
                co_return std::unexpected(CredentialsError::provider_error("it broke"));
            case Answer::InvalidConfig:
                co_return std::unexpected(CredentialsError::invalid_configuration("bad setup"));
        }
        // The switch returns for each enumerator; this line covers a value outside them, so the
        // coroutine cannot run off its end without a result.
        co_return std::unexpected(CredentialsError::unhandled("unreachable"));
    }
    Answer answer_;
    std::shared_ptr<const Credentials> fallback_;
    // Shared and atomic: copies of a provider add to one count, and the const request method can
    // raise it through the pointer.
    std::shared_ptr<std::atomic<int>> asked_;
};

using Answer = ScriptedProvider::Answer;

/// "LEVEL message provider" for each chain record.
std::vector<std::string> chain_records(const CapturingSubscriber& sub) {
    std::vector<std::string> out;
    for (const Event& e : sub.events()) {
        if (e.target != kChainTarget) continue;
        // A null pointer means that the event has no such field, and the line then ends in "-". An
        // ordinary line reads "DEBUG loaded credentials b".
        const std::string* provider = e.field("provider");
        out.push_back(std::string(orv_kestro_types::tracing::level_name(e.level)) + " " + e.message + " " +
                      (provider ? *provider : "-"));
    }
    return out;
}

TEST(CredentialsProviderChain, AsksInOrderUntilAnAnswerOrAFailure) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<int> asked;  // per provider after one request
        // Unset means that the request must succeed.
        std::optional<ProviderErrorKind> error;
        std::vector<std::string> records;
    };
    // In the second row "a" has nothing, so the chain goes on; "b" breaks, so it stops and "c"
    // keeps a count of 0 although it could have answered. The result is {1, 1, 0} with one DEBUG
    // and one WARN record. Each row needs three answers, because the loop below indexes three
    // providers.
    const Case cases[] = {
        {"the first credentials win",
         {Answer::NotLoaded, Answer::Creds, Answer::Creds},
         {1, 1, 0},
         std::nullopt,
         {"DEBUG provider in chain did not provide credentials a", "DEBUG loaded credentials b"}},
        {"a provider error stops the chain with one warning",
         {Answer::NotLoaded, Answer::ProviderFailure, Answer::Creds},
         {1, 1, 0},
         ProviderErrorKind::ProviderError,
         {"DEBUG provider in chain did not provide credentials a",
          "WARN provider failed to provide credentials b"}},
        {"so does invalid configuration",
         {Answer::InvalidConfig, Answer::Creds, Answer::Creds},
         {1, 0, 0},
         ProviderErrorKind::InvalidConfiguration,
         {"WARN provider failed to provide credentials a"}},
        {"nothing anywhere",
         {Answer::NotLoaded, Answer::NotLoaded, Answer::NotLoaded},
         {1, 1, 1},
         ProviderErrorKind::NotLoaded,
         {"DEBUG provider in chain did not provide credentials a",
          "DEBUG provider in chain did not provide credentials b",
          "DEBUG provider in chain did not provide credentials c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test keeps its own pointers to the providers, so their counters can be read after
        // the chain has used them.
        std::vector<std::shared_ptr<const ScriptedProvider>> fakes;
        for (Answer a : c.answers) fakes.push_back(std::make_shared<const ScriptedProvider>(a));
        auto chain =
            CredentialsProviderChain::first_try("a", fakes[0]).or_else("b", fakes[1]).or_else("c", fakes[2]);
        // Created anew for each case, so the records of one row cannot spill into the next.
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto result = block_on(chain.provide_credentials().get());
        for (std::size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(fakes[i]->asked(), c.asked[i]) << i;
        // Compares the full list in order, so an extra or repeated record fails as surely as a
        // missing one.
        EXPECT_EQ(chain_records(sub), c.records);
        if (!c.error) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->provider_name(), "Scripted");
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), *c.error);
        // When the entries run out, the chain gives its own message; the scripted "nothing here"
        // of the last provider must not show through.
        if (*c.error == ProviderErrorKind::NotLoaded) {
            EXPECT_EQ(orv_kestro_types::display_chain(result.error()),
                      "the credential provider was not enabled: no providers in chain provided credentials");
        } else {
            // The provider's own error, unchanged, and the warning shows it with its cause.
            const auto warns = sub.find("provider failed to provide credentials");
            // Guards the index below and also fixes that a failure is warned about once.
            ASSERT_EQ(warns.size(), 1u);
            EXPECT_EQ(*warns[0].field("error"),
                      orv_kestro_runtime_api::client::result::ErrorChainDisplay(result.error()).to_string());
        }
    }
}

TEST(CredentialsProviderChain, EachRequestStartsAtTheFirstEntryAndNothingRunsUntilAwaited) {
    auto first = std::make_shared<const ScriptedProvider>(Answer::NotLoaded);
    auto second = std::make_shared<const ScriptedProvider>(Answer::Creds);
    auto chain = CredentialsProviderChain::first_try("a", first).or_else("b", second);

    // Only makes the future. The count of 0 on the next line shows that no provider has started
    // yet.
    auto pending = chain.provide_credentials();
    EXPECT_EQ(first->asked(), 0);

    ASSERT_TRUE(block_on(std::move(pending).get()).has_value());
    // The second request goes through "a" again, although "b" answered the first one. Both counts
    // therefore reach 2; a chain that remembered its last successful entry would leave the first
    // at 1.
    ASSERT_TRUE(block_on(chain.provide_credentials().get()).has_value());
    EXPECT_EQ(first->asked(), 2);
    EXPECT_EQ(second->asked(), 2);

    // A chain of one entry ends with the same message as a longer one that found nothing.
    auto alone = CredentialsProviderChain::first_try("only", first);
    auto result = block_on(alone.provide_credentials().get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(result.error()),
              "the credential provider was not enabled: no providers in chain provided credentials");
}

// Entry "a" has no fallback and is passed over, "b" offers LATER, and "c" is not needed. The
// choice follows the order of the chain and does not depend on any answer to a request.
TEST(CredentialsProviderChain, FallbackIsTheFirstThatAnyProviderHas) {
    auto later = std::make_shared<const Credentials>("LATER", "s", std::nullopt, std::nullopt, "Scripted");
    auto last = std::make_shared<const Credentials>("LAST", "s", std::nullopt, std::nullopt, "Scripted");
    auto chain = CredentialsProviderChain::first_try("a", ScriptedProvider(Answer::NotLoaded))
                     .or_else("b", ScriptedProvider(Answer::NotLoaded, later))
                     .or_else("c", ScriptedProvider(Answer::NotLoaded, last));
    auto fallback = chain.fallback_credentials();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->access_key_id(), "LATER");
    // A provider that would answer a request still has no fallback unless it was given one, so
    // nothing is derived from its credentials.
    EXPECT_FALSE(
        CredentialsProviderChain::first_try("a", ScriptedProvider(Answer::Creds)).fallback_credentials());
}

// Takes the map by value because it adds an entry. emplace keeps an existing value, so a test that
// sets the metadata variable itself would not be overruled.
ProviderConfig empty_world(const Fs& fs, Env::Map env = {}) {
    // The metadata service is never asked here.
    env.emplace("ORV_BRENN_METADATA_DISABLED", "true");
    return ProviderConfig().with_fs(fs).with_env(Env::from_map(std::move(env)));
}

// Without a region the builder has to resolve one, which may read the profile file during the
// build; tests that count reads depend on this difference.
default_provider::credentials::DefaultCredentialsChain build_chain(const ProviderConfig& config,
                                                                   std::optional<std::string> region) {
    auto builder = default_provider::credentials::DefaultCredentialsChain::Builder().configure(config);
    if (region) builder.set_region(orv_types::region::Region(*region));
    return block_on(std::move(builder).build());
}

TEST(DefaultCredentialsChain, AnEmptyWorldAsksAllFiveInOrderEveryTime) {
    // No variables at all (so no HOME and no profile file is read) and an empty file system.
    Fs fs = Fs::from_map({});
    // Built once, outside the loop, so both requests go to the same chain object.
    const auto chain = build_chain(empty_world(fs), std::nullopt);
    const std::vector<std::string> expected = {
        "DEBUG provider in chain did not provide credentials Environment",
        "DEBUG provider in chain did not provide credentials Profile",
        "DEBUG provider in chain did not provide credentials WebIdentityToken",
        "DEBUG provider in chain did not provide credentials TarskContainer",
        "DEBUG provider in chain did not provide credentials BrennInstanceMetadata",
    };
    // The second round must give the same five records, which shows that the chain does not
    // remember a failed attempt and skip it.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        // A fresh subscriber for each request keeps the list to five entries instead of ten.
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto result = block_on(chain.provide_credentials().get());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ProviderErrorKind::NotLoaded);
        EXPECT_EQ(orv_kestro_types::display_chain(result.error()),
                  "the credential provider was not enabled: no providers in chain provided credentials");
        EXPECT_EQ(chain_records(sub), expected);
        // Each attempt ran inside its provider's span, all inside the chain's own span.
        const auto events = sub.find("provider in chain did not provide credentials");
        ASSERT_EQ(events.size(), 5u);
        // The record itself carries the chain's span alone, without a span for the provider it
        // speaks of.
        EXPECT_EQ(events[0].spans, std::vector<std::string>{"default_credentials_chain"});
        // Index 2 is WebIdentityToken, the third entry of the expected list.
        const auto web = sub.find("provider in chain did not provide credentials")[2];
        // The context holds the readable error chain followed by the debug form in brackets, so
        // both renderings are fixed here.
        EXPECT_EQ(
            *web.field("context"),
            "the credential provider was not enabled: $ORV_WEB_IDENTITY_TOKEN_FILE was not set "
            "(CredentialsNotLoaded(CredentialsNotLoaded { source: $ORV_WEB_IDENTITY_TOKEN_FILE was not set "
            "}))");
    }
    EXPECT_FALSE(chain.fallback_credentials().has_value());
}

TEST(DefaultCredentialsChain, EnvironmentKeysAnswerFirstAndNothingIsRead) {
    // The profile holds usable keys too, so a chain that asked in another order would return P
    // instead of E.
    Fs fs =
        Fs::from_map({{"/h/.orv/config", "[default]\norv_access_key_id = P\norv_secret_access_key = ps\n"}});
    // The region is given so that the build need not look for one in the profile file; otherwise
    // the read count below could not stay at 0.
    const auto chain = build_chain(
        empty_world(fs, {{"HOME", "/h"}, {"ORV_ACCESS_KEY_ID", "E"}, {"ORV_SECRET_ACCESS_KEY", "es"}}),
        "us-x");
    EXPECT_EQ(fs.map_fs()->reads(), 0u) << "building reads nothing";
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    auto result = block_on(chain.provide_credentials().get());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->access_key_id(), "E");
    EXPECT_EQ(result->provider_name(), "EnvironmentVariable");
    // One record is enough: the first entry answered, and the later ones left no trace.
    EXPECT_EQ(chain_records(sub), std::vector<std::string>{"DEBUG loaded credentials Environment"});
    EXPECT_EQ(fs.map_fs()->reads(), 0u) << "the profile files are not read";
}

TEST(DefaultCredentialsChain, ProfileKeysWhenTheEnvironmentHasNone) {
    Fs fs =
        Fs::from_map({{"/h/.orv/config", "[default]\norv_access_key_id = P\norv_secret_access_key = ps\n"}});
    // HOME makes the profile file reachable. The region is left out on purpose, so the build looks
    // into the same file that the provider reads later.
    const auto chain = build_chain(empty_world(fs, {{"HOME", "/h"}}), std::nullopt);
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    auto result = block_on(chain.provide_credentials().get());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->access_key_id(), "P");
    EXPECT_EQ(result->provider_name(), "ProfileFile");
    EXPECT_EQ(chain_records(sub),
              (std::vector<std::string>{"DEBUG provider in chain did not provide credentials "
                                        "Environment",
                                        "DEBUG loaded credentials Profile"}));
    // The region chain of the build and the profile provider share one parse.
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
}

TEST(DefaultCredentialsChain, AFailingProviderStopsTheChain) {
    // The web-identity provider is configured but its role is missing: the chain stops there.
    Fs fs = Fs::from_map({});
    // With no HOME there is no profile file to find, so the first two entries report NotLoaded and
    // the request reaches the web-identity entry.
    const auto chain = build_chain(empty_world(fs, {{"ORV_WEB_IDENTITY_TOKEN_FILE", "/t"}}), "us-x");
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    auto result = block_on(chain.provide_credentials().get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProviderErrorKind::InvalidConfiguration);
    // The container and metadata entries are absent from the list: a configuration error ends the
    // request, where a missing configuration would have let it go on.
    EXPECT_EQ(chain_records(sub), (std::vector<std::string>{
                                      "DEBUG provider in chain did not provide credentials Environment",
                                      "DEBUG provider in chain did not provide credentials Profile",
                                      "WARN provider failed to provide credentials WebIdentityToken",
                                  }));
}

TEST(DefaultCredentialsChain, TheRegionOverrideOrTheRegionChainReachesTheProviders) {
    Fs fs = Fs::from_map({});
    // ORV_REGION is set in both chains. The first must show "given", so an explicit region beats
    // the variable; the second has only the variable to go by.
    const auto given = build_chain(empty_world(fs, {{"ORV_REGION", "from-env"}}), "given");
    const auto resolved = build_chain(empty_world(fs, {{"ORV_REGION", "from-env"}}), std::nullopt);
    // The web-identity provider's token-service client carries the providers' region.
    auto region_of = [](const default_provider::credentials::DefaultCredentialsChain& chain) {
        // Reads the region from the provider's debug text. The index relies on the web-identity
        // provider being the third entry, so a change of order breaks this lookup.
        return orv_kestro_types::debug::to_string(*chain.provider_chain().providers()[2].provider);
    };
    // The search text includes the layout of the config's debug output, so a change of format
    // fails here even when the region is right; the full text is printed to tell the two apart.
    EXPECT_NE(
        region_of(given).find(
            "name: \"orv_sdk_quelt::config::Config\", items: [TypeErasedBox[Clone]:Set(Region(\"given\"))"),
        std::string::npos)
        << region_of(given);
    EXPECT_NE(region_of(resolved).find("name: \"orv_sdk_quelt::config::Config\", items: "
                                       "[TypeErasedBox[Clone]:Set(Region(\"from-env\"))"),
              std::string::npos)
        << region_of(resolved);
}

}  // namespace
}  // namespace orv_config
