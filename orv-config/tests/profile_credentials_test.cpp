/*
 * Checks how profile files are turned into credentials, from the resolution of a profile chain to
 * the provider that runs it. Sections are parsed, resolve_profile_chain picks a base source and a
 * list of roles, and build_provider_chain turns these into providers; the first request to a
 * provider triggers this work and keeps the outcome for later ones. A build error goes to one
 * caller, and later callers are told that it was taken. File read counters and captured trace
 * records show what ran, how often and in which order, and that secrets stay out of the records.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_config/environment/credentials.hpp"
#include "orv_config/profile/credentials.hpp"
#include "orv_config/profile/credentials/repr.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "profile/error_taking_once_cell.hpp"

namespace orv_config::profile::credentials {
namespace {

using orv_credential_types::CredentialFeature;
using orv_credential_types::CredentialsError;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
using provider_config::ProviderConfig;

constexpr std::string_view kProfileTarget = "orv_config::profile::credentials";

// Builds a provider configuration over the given files. The profile is selected through
// ORV_PROFILE, and nullopt leaves the default one. No region is set, so a role step ends with the
// Missing Region text in kRoleFailed.
ProviderConfig world(const Fs& fs, std::optional<std::string> profile = std::nullopt, Env::Map env = {}) {
    env.emplace("HOME", "/h");
    // The metadata service is never asked here.
    env.emplace("ORV_BRENN_METADATA_DISABLED", "true");
    if (profile) env.emplace("ORV_PROFILE", *profile);
    return ProviderConfig().with_fs(fs).with_env(Env::from_map(std::move(env)));
}

/// A short form of a resolved chain: the base kind with its key detail, then the roles' ARNs.
std::string summary(const repr::ProfileChain& chain) {
    namespace base = repr::base;
    std::string out = std::visit(
        [](const auto& b) -> std::string {
            using B = std::remove_cvref_t<decltype(b)>;
            if constexpr (std::is_same_v<B, base::NamedSource>) return "NamedSource(" + b.name + ")";
            if constexpr (std::is_same_v<B, base::AccessKey>)
                return "AccessKey(" + std::string(b.credentials.access_key_id()) + ")";
            if constexpr (std::is_same_v<B, base::WebIdentityTokenRole>)
                return "WebIdentityTokenRole(" + b.role_arn + ", " + b.web_identity_token_file + ")";
            if constexpr (std::is_same_v<B, base::Sso>)
                return "Sso(" + b.sso_session_name.value_or("-") + ", " + b.sso_region + ", " +
                       b.sso_start_url + ", " + b.sso_account_id.value_or("-") + ", " +
                       b.sso_role_name.value_or("-") + ")";
            if constexpr (std::is_same_v<B, base::CredentialProcess>)
                return "CredentialProcess(" + b.command_with_sensitive_args.display() + ")";
            if constexpr (std::is_same_v<B, base::LoginSession>)
                return "LoginSession(" + b.login_session_arn + ")";
            return "?";
        },
        chain.base.value());
    out += " [";
    // Roles are listed in the order they are assumed, nearest the base first. For A with source B
    // with source C that is [arn:B, arn:A], the reverse of the order in which the profiles are
    // read.
    for (std::size_t i = 0; i < chain.chain.size(); ++i) out += (i ? ", " : "") + chain.chain[i].role_arn;
    return out + "]";
}

// The prefix of an expected error tells how far a request got. This one means that parsing,
// resolving or building the chain failed, before any credentials were asked for.
constexpr const char* kProviderNotBuilt =
    "the credentials provider was not properly configured: ProfileFile provider could not be built: ";
constexpr const char* kBaseFailed = "an error occurred while loading credentials: ";
// The base source succeeded and the first role step failed, because without a region the client
// cannot send its request. Cases that end here thus also prove that the base was loaded.
constexpr const char* kRoleFailed =
    "an error occurred while loading credentials: an error occurred while loading credentials: dispatch "
    "failure: "
    "other: Invalid Configuration: Missing Region";

// Runs every case twice, once through resolve_profile_chain alone and once through the provider.
// The two can disagree: some chains resolve and are refused only when the provider is built, such
// as an unknown credential_source name, a login session or an SSO session without an account.
TEST(ProfileChainResolution, ResolvedAndThroughTheProvider) {
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> profile;
        std::string resolved;  // summary, or "error: <display>"
        std::string provided;  // "creds <akid>", or the error's display chain
    };
    const std::string abc =
        "[profile A]\nrole_arn = arn:A\nsource_profile = B\n"
        "[profile B]\nrole_arn = arn:B\nsource_profile = C\n"
        "[profile C]\norv_access_key_id = KC\norv_secret_access_key = sc\n";
    // The walk remembers the profiles it has loaded, A then B, and stops when B leads back to A.
    // Without that memory it would never end.
    const std::string loop =
        "[profile A]\nrole_arn = arn:A\nsource_profile = B\n[profile B]\nrole_arn = arn:B\nsource_profile = "
        "A\n";
    const std::string loop_error =
        "profile formed an infinite loop. first we loaded [\"A\", \"B\"], then attempted to reload A";
    // A profile that was named explicitly and does not exist is an error. An absent default
    // profile is different: it gives "No profiles were defined", and the provider only reports
    // itself as not enabled.
    const std::string missing_dev =
        "profile `dev` was not defined: could not find source profile dev referenced from the root profile";
    // A role profile may name itself as its source; that is no loop but a request for its own
    // static keys. With keys the result is AccessKey(KA) [arn:A]; without them it is this error.
    const std::string self_empty =
        "invalid credential source in `A`: could not load source profile: profile `A` did "
        "not contain credential information";
    // For the selected profile, static keys beside a role_arn do not count as a source; the
    // profile must name itself in source_profile for them to be used.
    const std::string neither =
        "invalid credential source in `A`: profile must contain `source_profile` or `credential_source` but "
        "neither "
        "were defined";
    // S is named twice because two steps add their context: loading S as a source fails, and the
    // cause is that S has a secret but no key id. Half a key pair is reported differently from
    // having no keys.
    const std::string second_hop =
        "invalid credential source in `S`: could not load source profile: invalid "
        "credential source in `S`: profile missing orv_access_key_id";
    // The name is not checked while resolving, so the chain comes out as NamedSource(Env) and this
    // error appears when the provider is built. Letter case does not matter, as ENVIRONMENT shows,
    // but a shortened name is not recognised.
    const std::string env_unknown = "profile referenced `Env` provider but that provider is not supported";
    const std::string sso_start =
        "profile `A` has invalid SSO config: `sso_start_url` can only be specified in the "
        "[sso-session] config when a session name is given";
    const std::string sso_missing = "sso-session named `s` (referenced by profile `A`) was not found";
    const std::string sso_pair =
        "profile `A` has invalid SSO config: if `sso_account_id` is set, then `sso_role_name` must also be "
        "set";
    const std::string sso_region = "profile `A` has invalid SSO config: `sso_region` was missing";
    const std::string token_config =
        "selected profile will resolve an access token instead of credentials since it doesn't have "
        "`sso_account_id` and `sso_role_name` set. Specify both `sso_account_id` and `sso_role_name` to let "
        "this "
        "profile resolve credentials.";
    // This text belongs to a build without the credentials-login feature, so the row depends on
    // how the library is configured.
    const std::string login =
        "this behavior requires the following build features to be enabled: credentials-login. In order to "
        "use an "
        "active login session, the `credentials-login` feature must be enabled.";
    const std::string web_no_role =
        "invalid credential source in `A`: `web_identity_token_file` was specified but `role_arn` was "
        "missing";

    // Several rows fix precedence inside a profile. credential_source and login_session beat
    // static keys; a web identity token with a role beats source_profile, whose target B does not
    // even exist in that row. On the second hop static keys win: S has keys, a role and a source
    // T, yet the chain ends at S and arn:S is not assumed, giving AccessKey(KS) [arn:A].
    const Case cases[] = {
        {"A -> B -> C with static keys", abc, "A", "AccessKey(KC) [arn:B, arn:A]", kRoleFailed},
        {"a loop", loop, "A", "error: " + loop_error, kProviderNotBuilt + loop_error},
        {"a missing selected profile", "[profile other]\nregion = x\n", "dev", "error: " + missing_dev,
         kProviderNotBuilt + missing_dev},
        {"a role whose source is itself and which holds no keys",
         "[profile A]\nrole_arn = arn:A\nsource_profile = A\n", "A", "error: " + self_empty,
         kProviderNotBuilt + self_empty},
        {"a role whose source is itself, with keys",
         "[profile A]\nrole_arn = arn:A\nsource_profile = A\norv_access_key_id = KA\norv_secret_access_key = "
         "s\n",
         "A", "AccessKey(KA) [arn:A]", kRoleFailed},
        {"a selected role with static keys but no source",
         "[profile A]\nrole_arn = arn:A\norv_access_key_id = KA\norv_secret_access_key = s\n", "A",
         "error: " + neither, kProviderNotBuilt + neither},
        {"both source_profile and credential_source",
         "[profile A]\nrole_arn = arn:A\nsource_profile = B\ncredential_source = Environment\n[profile B]\n",
         "A",
         "error: invalid credential source in `A`: profile contained both source_profile and "
         "credential_source. "
         "Only one or the other can be defined",
         kProviderNotBuilt +
             std::string("invalid credential source in `A`: profile contained both source_profile "
                         "and credential_source. Only one or the other can be defined")},
        {"a second hop with keys ends the chain there",
         "[profile A]\nrole_arn = arn:A\nsource_profile = S\n"
         "[profile S]\nrole_arn = arn:S\nsource_profile = T\norv_access_key_id = KS\norv_secret_access_key = "
         "s\n",
         "A", "AccessKey(KS) [arn:A]", kRoleFailed},
        {"a second hop holding only the secret",
         "[profile A]\nrole_arn = arn:A\nsource_profile = S\n[profile S]\norv_secret_access_key = s\n", "A",
         "error: " + second_hop, kProviderNotBuilt + second_hop},
        {"a source further down without credentials",
         "[profile A]\nrole_arn = arn:A\nsource_profile = S\n[profile S]\nregion = r\n", "A",
         "error: invalid credential source in `S`: could not load source profile: profile `S` did not "
         "contain "
         "credential information",
         kProviderNotBuilt +
             std::string("invalid credential source in `S`: could not load source profile: profile "
                         "`S` did not contain credential information")},
        {"credential_source in capitals names the environment provider",
         "[profile A]\nrole_arn = arn:A\ncredential_source = ENVIRONMENT\n", "A",
         "NamedSource(ENVIRONMENT) [arn:A]",
         kBaseFailed + std::string("the credential provider was not enabled: environment variable not set")},
        {"credential_source Env names no provider",
         "[profile A]\nrole_arn = arn:A\ncredential_source = Env\n", "A", "NamedSource(Env) [arn:A]",
         kProviderNotBuilt + env_unknown},
        {"credential_source wins over static keys",
         "[profile A]\ncredential_source = BrennInstanceMetadata\norv_access_key_id = "
         "K\norv_secret_access_key = s\n",
         "A", "NamedSource(BrennInstanceMetadata) []",
         kBaseFailed +
             std::string(
                 "the credential provider was not enabled: IMDS disabled by ORV_BRENN_METADATA_DISABLED env "
                 "var set to `true`")},
        {"web identity with a role ignores source_profile",
         "[profile A]\nrole_arn = arn:A\nweb_identity_token_file = /tok\nsource_profile = B\n", "A",
         "WebIdentityTokenRole(arn:A, /tok) []",
         kBaseFailed +
             std::string(
                 "an error occurred while loading credentials: No such file or directory (os error 2)")},
        {"web identity without a role", "[profile A]\nweb_identity_token_file = /tok\n", "A",
         "error: " + web_no_role, kProviderNotBuilt + web_no_role},
        {"single sign-on, legacy form",
         "[profile A]\nsso_account_id = 1\nsso_role_name = r\nsso_region = eu\nsso_start_url = https://s\n",
         "A", "Sso(-, eu, https://s, 1, r) []",
         // The older form reads the start URL's token cache file (SHA-1 of "https://s").
         kBaseFailed +
             std::string("an error occurred while loading credentials: failed to read "
                         "`/h/.orv/sso/cache/9ea3c043881f6bad486147713ae23b0b566d0360.json`: No such "
                         "file or directory (os error 2)")},
        {"single sign-on session with start URL in the profile",
         "[profile A]\nsso_session = s\nsso_start_url = https://x\n[sso-session s]\nsso_region = eu\n", "A",
         "error: " + sso_start, kProviderNotBuilt + sso_start},
        {"single sign-on session that does not exist", "[profile A]\nsso_session = s\n", "A",
         "error: " + sso_missing, kProviderNotBuilt + sso_missing},
        {"single sign-on account without role",
         "[profile A]\nsso_account_id = 1\nsso_region = eu\nsso_start_url = https://s\n", "A",
         "error: " + sso_pair, kProviderNotBuilt + sso_pair},
        {"single sign-on without a region", "[profile A]\nsso_start_url = https://s\n", "A",
         "error: " + sso_region, kProviderNotBuilt + sso_region},
        {"a session alone resolves a token, not credentials",
         "[profile A]\nsso_session = s\n[sso-session s]\nsso_region = eu\nsso_start_url = https://s\n", "A",
         "Sso(s, eu, https://s, -, -) []", kProviderNotBuilt + token_config},
        {"a login session",
         "[profile A]\nlogin_session = arn:login\norv_access_key_id = K\norv_secret_access_key = s\n", "A",
         "LoginSession(arn:login) []", kProviderNotBuilt + login},
        {"a credential process", "[profile A]\ncredential_process = /bin/get-creds --secret hunter2\n", "A",
         "CredentialProcess(/bin/get-creds ** arguments redacted **) []",
         kBaseFailed +
             std::string(
                 "an error occurred while loading credentials: Error retrieving credentials: external "
                 "process exited with code exit status: 127. Stderr: sh: 1: /bin/get-creds: not found\n")},
        {"no profiles at all", "[sso-session s]\nsso_region = eu\n", std::nullopt,
         "error: No profiles were defined", "the credential provider was not enabled"},
        {"an absent default while others exist", "[profile dev]\nregion = x\n", std::nullopt,
         "error: No profiles were defined", "the credential provider was not enabled"},
        {"a selected profile without credential keys", "[profile A]\nregion = x\n", "A",
         "error: profile `A` did not contain credential information",
         "the credential provider was not enabled"},
        {"static keys", "[default]\norv_access_key_id = KD\norv_secret_access_key = s\norv_account_id = 42\n",
         std::nullopt, "AccessKey(KD) []", "creds KD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fs fs = Fs::from_map({{"/h/.orv/config", c.config}});
        const ProviderConfig config = world(fs, c.profile);
        auto sections = block_on(config.try_profile());
        ASSERT_TRUE(sections.has_value());
        auto resolved = repr::resolve_profile_chain(**sections);
        EXPECT_EQ(resolved ? summary(*resolved) : "error: " + resolved.error().display(), c.resolved);

        const auto provider = ProfileFileCredentialsProvider::Builder().configure(config).build();
        // The credential process row really starts a shell here: 127 is the shell's status for a
        // command it cannot find, and the expected stderr text is worded as the system's sh prints
        // it.
        auto result = block_on(provider.provide_credentials().get());
        EXPECT_EQ(result ? "creds " + std::string(result->access_key_id())
                         : orv_kestro_types::display_chain(result.error()),
                  c.provided);
    }
}

TEST(ProfileChainResolution, StaticKeysAndTheChainsDebugForm) {
    const Fs fs = Fs::from_map(
        {{"/h/.orv/config",
          "[default]\norv_access_key_id = K\norv_secret_access_key = s\norv_account_id = 42\n"}});
    auto sections = block_on(world(fs).try_profile());
    auto resolved = repr::resolve_profile_chain(**sections);
    ASSERT_TRUE(resolved.has_value());
    const auto* key = resolved->base.as<repr::base::AccessKey>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->credentials.provider_name(), "ProfileFile");
    EXPECT_EQ(key->credentials.account_id(), std::optional<std::string_view>("42"));
    EXPECT_FALSE(key->credentials.session_token().has_value());
    EXPECT_FALSE(key->credentials.expiry().has_value());
    // This form also ends up in trace records: the secret is masked, an absent session token is
    // left out and a missing expiry reads "never".
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(*resolved),
        "ProfileChain { base: AccessKey(Credentials { provider_name: \"ProfileFile\", access_key_id: \"K\", "
        "secret_access_key: \"** redacted **\", expires_after: \"never\", account_id: \"42\" }), "
        "chain: [] }");
}

// Two requests go to one provider. The first resolves and builds the chain; the second must reuse
// it and only ask the base again.
TEST(ProfileFileCredentialsProvider, StaticKeysParsedOnceAndMarked) {
    const Fs fs =
        Fs::from_map({{"/h/.orv/config", "[default]\norv_access_key_id = K\norv_secret_access_key = s\n"}});
    const auto provider = ProfileFileCredentialsProvider::Builder().configure(world(fs)).build();
    EXPECT_EQ(fs.map_fs()->reads(), 0u) << "building reads nothing";
    std::vector<std::vector<std::string>> records;
    for (int request = 0; request < 2; ++request) {
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto result = block_on(provider.provide_credentials().get());
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->provider_name(), "ProfileFile");
        ASSERT_NE(result->credential_features(), nullptr);
        // The features mark the credentials as coming from a profile. Exactly one mark is
        // expected, so a step that adds another would change this list.
        EXPECT_EQ(*result->credential_features(),
                  std::vector<CredentialFeature>{CredentialFeature::CredentialsProfile});
        std::vector<std::string> messages;
        for (const auto& e : sub.events())
            if (e.target == kProfileTarget) messages.push_back(e.message);
        records.push_back(messages);
    }
    EXPECT_EQ(records[0], (std::vector<std::string>{"constructed abstract provider from config file",
                                                    "loaded base credentials"}));
    EXPECT_EQ(records[1], std::vector<std::string>{"loaded base credentials"});
    // Still one read of each file after both requests, so a changed file is not noticed by a
    // provider that has already built its chain.
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/credentials"), 1u);
}

// The build error is handed over to the first caller, so it is no longer there for the second.
// Later callers get a fixed substitute of another kind, Unhandled in place of
// InvalidConfiguration.
TEST(ProfileFileCredentialsProvider, AFailedBuildIsReportedOnceThenTaken) {
    const Fs fs = Fs::from_map({{"/h/.orv/config", "[default\norv_access_key_id = K\n"}});
    const auto provider = ProfileFileCredentialsProvider::Builder().configure(world(fs)).build();
    auto first = block_on(provider.provide_credentials().get());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), ProviderErrorKind::InvalidConfiguration);
    EXPECT_TRUE(
        orv_kestro_types::display_chain(first.error())
            .starts_with(std::string(kProviderNotBuilt) + "invalid profile: could not parse profile file: "))
        << orv_kestro_types::display_chain(first.error());
    for (int later = 0; later < 2; ++later) {
        auto again = block_on(provider.provide_credentials().get());
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind(), ProviderErrorKind::Unhandled);
        EXPECT_EQ(orv_kestro_types::display_chain(again.error()),
                  "unexpected credentials error: profile file credentials provider initialization error "
                  "already taken");
    }
    // The failed build is not repeated: the file was read once for three requests. A corrected
    // file would therefore not be picked up by this provider.
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
}

// Both requests are spawned before the context runs, so neither has a finished chain to start
// from; one of them builds it and the other waits for the result.
TEST(ProfileFileCredentialsProvider, ConcurrentFirstRequestsShareOneBuild) {
    const Fs fs =
        Fs::from_map({{"/h/.orv/config", "[default]\norv_access_key_id = K\norv_secret_access_key = s\n"}});
    const auto provider = ProfileFileCredentialsProvider::Builder().configure(world(fs)).build();
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    boost::asio::io_context io;
    orv_kestro_test_util::Spawned a(io, provider.provide_credentials().get());
    orv_kestro_test_util::Spawned b(io, provider.provide_credentials().get());
    io.run();
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_EQ(sub.find("constructed abstract provider from config file").size(), 1u);
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);

    // A failed build: the request that ran it gets the error, the one that waited "already taken".
    const Fs broken = Fs::from_map({{"/h/.orv/config", "[default\n"}});
    const auto failing = ProfileFileCredentialsProvider::Builder().configure(world(broken)).build();
    orv_kestro_test_util::Spawned c(io, failing.provide_credentials().get());
    orv_kestro_test_util::Spawned d(io, failing.provide_credentials().get());
    // The first run() ended because no work was left, which marks the context as stopped. Without
    // restart() the next run() would return at once and neither request would finish.
    io.restart();
    io.run();
    ASSERT_FALSE(c.get().has_value());
    ASSERT_FALSE(d.get().has_value());
    // The request spawned first is the one that runs the build, so it gets the real cause.
    // Spawning d before c would swap the expected kinds.
    EXPECT_EQ(c.get().error().kind(), ProviderErrorKind::InvalidConfiguration);
    EXPECT_EQ(d.get().error().kind(), ProviderErrorKind::Unhandled);
    EXPECT_EQ(broken.map_fs()->reads_of("/h/.orv/config"), 1u);
}

// The base keys of B load, then assuming arn:A fails for lack of a region. The request must fail
// as a whole: returning the credentials of KB would give the caller a different identity from the
// one the profile asks for.
TEST(ProfileFileCredentialsProvider, RoleStepFailureWarnsAndMarksNothing) {
    const Fs fs = Fs::from_map({{"/h/.orv/config",
                                 "[profile A]\nrole_arn = arn:A\nsource_profile = B\n"
                                 "[profile B]\norv_access_key_id = KB\norv_secret_access_key = s\n"}});
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    const auto provider = ProfileFileCredentialsProvider::Builder().configure(world(fs, "A")).build();
    auto result = block_on(provider.provide_credentials().get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ProviderErrorKind::ProviderError);
    std::vector<std::string> spans;
    for (const auto& name : sub.span_names())
        if (name == "build_profile_file_credentials_provider" || name == "load_base_credentials" ||
            name == "load_assume_role")
            spans.push_back(name);
    EXPECT_EQ(spans, (std::vector<std::string>{"build_profile_file_credentials_provider",
                                               "load_base_credentials", "load_assume_role"}));
    // Each record comes after its span has closed.
    const auto loaded = sub.find("loaded base credentials");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].spans.empty());
    EXPECT_EQ(*loaded[0].field("creds"),
              "Credentials { provider_name: \"ProfileFile\", access_key_id: \"KB\", "
              "secret_access_key: \"** redacted **\", expires_after: \"never\" }");
    const auto warns = sub.find("failed to load assume role credentials");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0]
                    .field("provider")
                    ->starts_with("AssumeRoleProvider { role_arn: \"arn:A\", external_id: None, "
                                  "session_name: None, time_source: "))
        << *warns[0].field("provider");
    const auto roles = sub.find("which will be used to assume a role");
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(*roles[0].field("role_arn"),
              "RoleArn { role_arn: \"arn:A\", external_id: None, session_name: None }");
}

// The arguments of a credential process may hold a secret, here hunter2. The chain is logged both
// as a field and inside a message, so each of the two forms has to use the shortened display. The
// result of the request is ignored, since only the records matter.
TEST(ProfileFileCredentialsProvider, TheCommandOfACredentialProcessIsNeverShownWhole) {
    const Fs fs =
        Fs::from_map({{"/h/.orv/config", "[default]\ncredential_process = get-creds --token hunter2\n"}});
    const auto provider = ProfileFileCredentialsProvider::Builder().configure(world(fs)).build();
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    (void)block_on(provider.provide_credentials().get());
    const auto constructed = sub.find("constructed abstract provider from config file");
    ASSERT_EQ(constructed.size(), 1u);
    EXPECT_EQ(
        *constructed[0].field("chain"),
        "ProfileChain { base: CredentialProcess { command_with_sensitive_args: \"get-creds ** arguments "
        "redacted **\", account_id: None }, chain: [] }");
    const auto first = sub.find(
        "first credentials will be loaded from CredentialProcess { command_with_sensitive_args: \"get-creds "
        "** "
        "arguments redacted **\", account_id: None }");
    ASSERT_EQ(first.size(), 1u);
    // Goes through every captured message and field, whatever the target, so a new trace record
    // that printed the raw command would fail here.
    for (const auto& e : sub.events()) {
        EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
        for (const auto& field : e.fields)
            EXPECT_EQ(field.value.find("hunter2"), std::string::npos) << field.value;
    }
    EXPECT_EQ(credential_process::CommandWithSensitiveArgs("single").display(), "single");
    // The three bytes are the UTF-8 form of U+2003, em space. The cut is made there too, not just
    // at an ASCII blank; otherwise the argument would be taken as part of the program name and
    // shown.
    EXPECT_EQ(credential_process::CommandWithSensitiveArgs("prog\xe2\x80\x83-x").display(),
              "prog ** arguments redacted **");
}

// The profile asks for "environment" in lower case while the custom provider is registered under
// two other spellings, so names must match without regard to case.
TEST(ProfileFileCredentialsProvider, CustomNamedProvidersWinOverBuiltIns) {
    const Fs fs = Fs::from_map({{"/h/.orv/config", "[default]\ncredential_source = environment\n"}});
    const orv_credential_types::Credentials custom("CUSTOM", "s", std::nullopt, std::nullopt, "Custom");
    for (const char* name : {"Environment", "ENVIRONMENT"}) {
        SCOPED_TRACE(name);
        // The environment also holds usable keys, so the built-in provider would answer ENV;
        // getting CUSTOM shows that the registered one took its place.
        const auto provider =
            ProfileFileCredentialsProvider::Builder()
                .configure(
                    world(fs, std::nullopt, {{"ORV_ACCESS_KEY_ID", "ENV"}, {"ORV_SECRET_ACCESS_KEY", "s"}}))
                .with_custom_provider(name, std::make_shared<const orv_credential_types::Credentials>(custom))
                .build();
        auto result = block_on(provider.provide_credentials().get());
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->access_key_id(), "CUSTOM");
    }
}

TEST(BuildProviderChain, SessionNamesAndExternalIds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // A clock moved by hand makes the generated names predictable. It starts at 1700000000.123 s,
    // that is 1700000000123 in milliseconds, the suffix expected of the base below.
    const orv_kestro_test_util::ManualClock clock(
        orv_kestro_test_util::SystemTime(seconds(1700000000) + milliseconds(123)));
    const Fs fs =
        Fs::from_map({{"/h/.orv/config",
                       "[profile A]\nrole_arn = arn:A\nsource_profile = B\nexternal_id = ext\n"
                       "[profile B]\nrole_arn = arn:B\nsource_profile = W\nrole_session_name = named\n"
                       "[profile W]\nrole_arn = arn:W\nweb_identity_token_file = /tok\n"}});
    const ProviderConfig config = ProviderConfig::init(clock.time_source(), clock.async_sleep())
                                      .with_fs(fs)
                                      .with_env(Env::from_map({{"HOME", "/h"}, {"ORV_PROFILE", "A"}}));
    auto sections = block_on(config.try_profile());
    auto resolved = repr::resolve_profile_chain(**sections);
    ASSERT_TRUE(resolved.has_value());
    const exec::NamedProviderFactory factory(exec::NamedProviders{});
    auto chain = exec::build_provider_chain(config, *resolved, factory);
    ASSERT_TRUE(chain.has_value());

    // The web-identity base's default session name is fixed when the chain is built.
    clock.advance(milliseconds(1000));
    // The clock now stands at 1700000001123, yet the name still ends in 0123. A name made on
    // demand would show the later time.
    EXPECT_NE(orv_kestro_types::debug::to_string(chain->base)
                  .find("session_name: \"web-identity-token-profile-1700000000123\""),
              std::string::npos)
        << orv_kestro_types::debug::to_string(chain->base);

    // Two role steps for three role_arn lines: W's role belongs to the web identity base. Index 0
    // is B, which is assumed first, and index 1 is A.
    ASSERT_EQ(chain->chain.size(), 2u);
    // The client has no region or credentials; that is enough because the requests are only built
    // and never sent.
    const orv_sdk_quelt::Client client(orv_types::sdk_config::SdkConfig::builder()
                                           .behavior_version(orv_kestro_types::BehaviorVersion::latest())
                                           .build());
    const auto b = chain->chain[0].request(client);
    EXPECT_EQ(b.input().role_arn, "arn:B");
    EXPECT_EQ(b.input().role_session_name, "named");
    EXPECT_FALSE(b.input().external_id.has_value()) << "absent, not empty";
    // A role without a session name gets a new default name at each call.
    const auto a1 = chain->chain[1].request(client);
    // The start of 1700000000123 plus the 1000 ms advance above gives 1700000001123 for a1; 7 ms
    // more gives 1700000001130 for a2.
    clock.advance(milliseconds(7));
    const auto a2 = chain->chain[1].request(client);
    EXPECT_EQ(a1.input().role_arn, "arn:A");
    EXPECT_EQ(a1.input().external_id, "ext");
    EXPECT_EQ(a1.input().role_session_name, "assume-role-from-profile-1700000001123");
    EXPECT_EQ(a2.input().role_session_name, "assume-role-from-profile-1700000001130");
}

// A cancelled first request must not spoil the cell: it may neither count as a result nor leave
// the cell marked as busy, or later requests would fail or wait forever.
TEST(ErrorTakingOnceCell, ACancelledInitialiserLeavesTheCellEmpty) {
    using Cell = ErrorTakingOnceCell<int, CredentialsError>;
    auto cell = std::make_shared<Cell>();
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    bool finished = false;
    bool cancelled = false;
    // An initialiser that does not finish within the test: it waits an hour, so the only way out
    // is cancellation.
    auto never = [&io]() -> boost::asio::awaitable<std::expected<int, CredentialsError>> {
        boost::asio::steady_timer timer(io, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return 1;
    };
    // Captures nothing and takes what it needs as parameters, because parameters are kept in the
    // coroutine's frame while captures stay in the lambda object. done stays false if the awaited
    // call ends with an exception.
    auto first = [](boost::asio::awaitable<std::expected<int, CredentialsError>> get,
                    bool& done) -> boost::asio::awaitable<void> {
        (void)co_await std::move(get);
        done = true;
    };
    auto get = Cell::get_or_init(cell, never, CredentialsError::unhandled("taken"));
    auto task = first(std::move(get), finished);
    // Binding the slot to the completion handler is what carries cancel.emit() into the coroutine
    // and on to the timer it waits for. The handler gets a non-null exception when the coroutine
    // was ended by one.
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr e) { cancelled = e != nullptr; }));
    // poll() runs what is ready and returns, which brings the task up to its timer. run() would
    // block for the hour.
    io.poll();
    // A coroutine started with co_spawn reacts by default to terminal cancellation only, so a
    // weaker type would be ignored.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(cell->is_set());

    // Uses the same cell with a new initialiser. A result of 7 shows that it really ran, and that
    // the cell gave neither a stored error nor the "taken" fallback.
    auto again = orv_kestro_test_util::block_on(Cell::get_or_init(
        cell, []() -> boost::asio::awaitable<std::expected<int, CredentialsError>> { co_return 7; },
        CredentialsError::unhandled("taken")));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 7);
}

}  // namespace
}  // namespace orv_config::profile::credentials
