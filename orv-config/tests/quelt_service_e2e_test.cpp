// Role chains and web identity through the default credentials chain, the token service client and
// the default HTTP client, against the scripted token service of tests/token_service.py on
// 127.0.0.1. The service recomputes each AssumeRole signature from the secret it expects for that
// hop and refuses what does not fit; the test sees every request with the service's verdict.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "orv_config/default_provider/credentials.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "support.hpp"

namespace orv_config::quelt_service_e2e_test {
namespace {

using orv_credential_types::CredentialFeature;
using orv_credential_types::CredentialsResult;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_http_client::test::Child;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
using namespace std::chrono_literals;

// The service clock for every test. In milliseconds since the epoch it is 1704110400123, the
// number that ends the session names expected below, and it lies one hour before the 13:00:00Z
// expiry in the scripted replies.
const auto kNow = std::chrono::system_clock::time_point{} + 1704110400s + 123ms;  // 2024-01-01T12:00:00.123Z

/// Hex of the text, "-" for an empty one (the service's command words).
std::string word(std::string_view text) {
    return text.empty() ? std::string("-") : orv_kestro_http_client::test::hex(text);
}

// Inverse of word(): "-" comes back as the empty string, anything else is decoded from hex.
std::string unword(std::string_view w) {
    return w == "-" ? std::string() : orv_kestro_http_client::test::unhex(w);
}

/// The keys an AssumeRole is expected to be signed with.
struct Signer {
    // The access key id and secret are compared by the service with what the request was signed
    // with. An absent token and an empty one look the same to it, since step() sends "-" for both.
    std::string key;
    std::string secret;
    std::optional<std::string> token;
};

// One scripted reply together with the signature the service must find on the request it answers.
// Steps are used up in the order they are sent, so a test lists them in the order it expects the
// calls.
struct Step {
    int status = 200;
    std::string body;
    std::optional<Signer> signer;  // absent: an unsigned AssumeRoleWithWebIdentity
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// Owns the scripted service process and speaks its line protocol: commands go out on its input,
// and "OK" and "REQ ..." lines come back on one shared output. Because the two kinds can
// interleave, both command() and requests() hand request lines to take(), which collects them in
// seen_.
class TokenService {
public:
    // One request as the service reported it, with the verdict of its signature check. Header
    // lookup is by exact name, and the tests ask in lower case.
    struct Seen {
        std::string verdict;
        std::string body;
        std::map<std::string, std::string> headers;
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string("<none>") : it->second;
        }
    };

    // The comma expression ignores SIGPIPE before the child is started. Without that, writing a
    // command to a service that has already exited would kill the whole test program instead of
    // letting command() report a failure.
    TokenService()
        : child_((::signal(SIGPIPE, SIG_IGN),
                  std::vector<std::string>{
                      orv_kestro_http_client::test::python(),
                      orv_kestro_http_client::test::source_path("orv-config/tests/token_service.py")})) {
        // The service announces its port as its first line. "PORT 8123", for example, leaves
        // "8123" after the five-character prefix. On failure url_ stays empty, and ADD_FAILURE is
        // used because the fatal ASSERT macros cannot be used in a constructor.
        auto line = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
        if (!line || !line->starts_with("PORT ")) {
            ADD_FAILURE() << "token service did not start";
            return;
        }
        url_ = "http://127.0.0.1:" + line->substr(5);
    }
    // Sent while child_ is still alive, since members are destroyed only after this body has run.
    ~TokenService() { child_.write_line("QUIT"); }

    const std::string& url() const { return url_; }

    // Queues one reply as "STEP status key secret token body name=value...". A step signed by kByC
    // sends its secret SC as 5343 and its missing token as "-". The call returns once the service
    // has acknowledged the step, so a request made afterwards finds it in place.
    void step(const Step& s) {
        std::string line = "STEP " + std::to_string(s.status);
        if (s.signer) {
            line += " " + word(s.signer->key) + " " + word(s.signer->secret) + " " +
                    word(s.signer->token.value_or(""));
        } else {
            // Three placeholders keep the body in the same position as in a signed step.
            line += " - - -";
        }
        // Hex keeps spaces and line breaks in the body from breaking up the one-line command.
        line += " " + word(s.body);
        for (const auto& [n, v] : s.headers) line += " " + n + "=" + orv_kestro_http_client::test::hex(v);
        command(line);
    }

    /// Drops the steps not yet used and forgets the requests seen so far (one service serves the
    /// cases of a table in turn).
    void reset() {
        // The order matters: command() may still collect late request lines while it waits for the
        // OK, and clearing afterwards drops those too.
        command("RESET");
        seen_.clear();
    }

    /// The requests so far. Each is reported before it is answered, so every request of a finished
    /// call is already in the pipe.
    const std::vector<Seen>& requests() {
        while (auto line = child_.read_line(20ms)) take(*line);
        // The reference is to the live list, which later calls to step(), requests() or reset()
        // can extend or clear. Draining stops at the first 20 ms without a line.
        return seen_;
    }

private:
    // Sends one command and waits for its "OK". Request lines that arrive before it are kept
    // through take() rather than lost, so commands may be mixed freely with calls under test.
    void command(const std::string& line) {
        child_.write_line(line);
        for (;;) {
            auto reply = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
            if (!reply) {
                // The wait for each line is bounded, so a service that stops answering costs a
                // recorded failure and not a hang.
                ADD_FAILURE() << "token service did not take " << line;
                return;
            }
            if (*reply == "OK") return;
            take(*reply);
        }
    }

    // Parses "REQ verdict body name=value...", with verdict and body as words and header values as
    // hex. Lines of another kind are ignored.
    void take(const std::string& line) {
        if (!line.starts_with("REQ ")) return;
        // These are views into line, which outlives them here; whatever is kept is decoded into
        // owned strings below.
        std::vector<std::string_view> words;
        std::string_view rest(line);
        rest.remove_prefix(4);
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            // For the last word find() gives npos, and substr(0, npos) then takes all that
            // remains.
            words.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        Seen s;
        // at() throws if the verdict or the body is missing, so a malformed report cannot be read
        // past its end.
        s.verdict = unword(words.at(0));
        s.body = unword(words.at(1));
        for (std::size_t i = 2; i < words.size(); ++i) {
            // Splits at the first "=", which is enough because the hex value contains none. A
            // header name reported twice keeps its last value.
            const auto eq = words[i].find('=');
            s.headers[std::string(words[i].substr(0, eq))] =
                orv_kestro_http_client::test::unhex(words[i].substr(eq + 1));
        }
        seen_.push_back(std::move(s));
    }

    Child child_;
    std::string url_;
    std::vector<Seen> seen_;
};

/// One process's view of the service: its environment and files, a clock that stands still at
/// kNow, the real sleep, no HTTP client given (so the default one connects), and the default
/// credentials chain.
struct World {
    // Only a reference, so the TokenService must be declared before the World and outlive it.
    // Several Worlds may use one service in turn, but not at once, because each constructor resets
    // it.
    TokenService& service;

    World(TokenService& service, Env::Map env, orv_types::fs::MapFs::Map files)
        : service(service), loop_(std::make_unique<Loop>(Fs::from_map(std::move(files)))) {
        // Steps or requests left by an earlier case, for instance one that stopped early, must not
        // answer or be counted in this one.
        service.reset();
        // emplace() leaves an existing key alone, so a variable given by the test takes precedence
        // over these defaults.
        env.emplace("HOME", "/h");
        env.emplace("ORV_REGION", "us-north-1");
        // Points the token service client at the scripted service.
        env.emplace("ORV_ENDPOINT_URL_QUELT", service.url());
        env.emplace("ORV_BRENN_METADATA_DISABLED", "true");
        auto config = provider_config::ProviderConfig::init(loop_->clock.time_source(),
                                                            orv_kestro_async::sleep::default_async_sleep())
                          .with_fs(loop_->fs)
                          .with_env(Env::from_map(std::move(env)));
        // Building the chain is itself asynchronous and runs on the same loop that later serves
        // load(), so loop_ has to be complete before this line. The optional lets the chain be
        // added after the clock and files it is configured with.
        loop_->chain.emplace(
            run(default_provider::credentials::DefaultCredentialsChain::Builder().configure(config).build()));
    }

    // Asks the chain for credentials once and blocks until the answer is there. Each call goes
    // through the same chain object, which is how tests see what is kept between calls.
    CredentialsResult load() { return run(loop_->chain->provide_credentials().get()); }

private:
    // Everything an unfinished call might refer to, in one heap object, so that run() can set it
    // all aside with a single pointer move. Members are destroyed in reverse order: the chain goes
    // first and the io_context last.
    struct Loop {
        explicit Loop(Fs files) : fs(std::move(files)) {}
        boost::asio::io_context io;  // outlives the clients and their connections
        orv_kestro_test_util::ManualClock clock{kNow};
        Fs fs;
        std::optional<default_provider::credentials::DefaultCredentialsChain> chain;
    };

    /// Runs the call on the loop until it finishes. One still under way after 20 s fails the test
    /// and ends it with an exception; the program goes on with its next test. The loop and all that
    /// the call may touch are set aside for the rest of the process, never run nor destroyed again,
    /// so that the unfinished call neither resumes nor is torn down after what it refers to.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        orv_kestro_test_util::Spawned<T> spawned(loop_->io, std::move(task));
        // Measured on the steady clock, since the manual clock given to the chain stands still and
        // would never reach a deadline.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!spawned.done() && std::chrono::steady_clock::now() < limit) {
            // An io_context that has run out of work stops, and run_for() would then return at
            // once without running anything until restart() is called.
            if (loop_->io.stopped()) loop_->io.restart();
            // Short slices return control to the loop condition, so completion and the deadline
            // are both checked about every 5 ms.
            loop_->io.run_for(5ms);
        }
        if (!spawned.done()) {
            // The vector is held by pointer so that no static destructor tears down its loops when
            // the program exits.
            static auto* const set_aside = new std::vector<std::unique_ptr<Loop>>();  // never freed
            // This leaves loop_ null, so the World must not be used again; the exception below
            // takes the test out before it could be.
            set_aside->push_back(std::move(loop_));
            throw std::runtime_error("the call did not finish within 20 s");
        }
        return std::move(spawned.get());
    }

    std::unique_ptr<Loop> loop_;
};

// A successful AssumeRole reply. The account appears only inside the role ARN, so a test that
// checks account_id() also checks that it was taken from there. Values are pasted in without XML
// escaping and must hold no markup.
std::string role_reply(std::string_view key, std::string_view secret, std::string_view token,
                       std::string_view account = "123456789012") {
    return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + std::string(key) +
           "</AccessKeyId><SecretAccessKey>" + std::string(secret) + "</SecretAccessKey><SessionToken>" +
           std::string(token) +
           "</SessionToken><Expiration>2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser>"
           "<AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:orv:quelt::" +
           std::string(account) +
           ":assumed-role/r/s</Arn></AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>";
}

// The web identity counterpart of role_reply(), with its own root element and an account of
// 555555555555 that no role chain reply uses.
const std::string kWebReply =
    "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ASIAW"
    "</AccessKeyId><SecretAccessKey>SW</SecretAccessKey><SessionToken>TW</SessionToken><Expiration>"
    "2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser><AssumedRoleId>AROA:w</AssumedRoleId>"
    "<Arn>arn:orv:quelt::555555555555:assumed-role/W/w</Arn></AssumedRoleUser>"
    "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";

// The default message "M" is what the failure table looks for after the error name, as in
// "ExpiredTokenException: M".
std::string error_reply(std::string_view code, std::string_view message = "M") {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>" + std::string(code) + "</Code><Message>" +
           std::string(message) + "</Message></Error><RequestId>r</RequestId></ErrorResponse>";
}

// A is reached through B and B through C, which alone has static keys. The calls therefore run the
// other way round from the file: C's keys assume B, then B's temporary keys assume A.
const std::string kAbc =
    "[profile A]\nrole_arn = arn:orv:iam::1:role/A\nsource_profile = B\n"
    "[profile B]\nrole_arn = arn:orv:iam::1:role/B\nsource_profile = C\n"
    "[profile C]\norv_access_key_id = KC\norv_secret_access_key = SC\n";
const Signer kByC{"KC", "SC", std::nullopt};
// Must equal the keys that the scripted reply to the first hop hands out, because the second hop
// is signed with them.
const Signer kByB{"ASIAB", "SB", "TB"};
// The exact form body of the first hop, with ":" as %3A and "/" as %2F. The fixed clock makes the
// session name, and so the whole body, predictable.
const std::string kHopB =
    "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FB"
    "&RoleSessionName=assume-role-from-profile-1704110400123";
const std::string kHopA =
    "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FA"
    "&RoleSessionName=assume-role-from-profile-1704110400123";

// Selects profile A, with the config file placed under the HOME that World sets.
World role_chain_world(TokenService& service) {
    return World(service, {{"ORV_PROFILE", "A"}}, {{"/h/.orv/config", kAbc}});
}
// The token file ends in a line break on purpose; the web identity test checks that it reaches the
// service.
World web_identity_env_world(TokenService& service) {
    return World(service,
                 {{"ORV_ROLE_ARN", "arn:orv:iam::1:role/W"}, {"ORV_WEB_IDENTITY_TOKEN_FILE", "/tok"}},
                 {{"/tok", "eyJ.tok\n"}});
}

// Credentials may carry no feature list at all, which counts as not having the feature.
bool has_feature(const orv_credential_types::Credentials& c, CredentialFeature f) {
    const auto* features = c.credential_features();
    return features != nullptr && std::find(features->begin(), features->end(), f) != features->end();
}

TEST(QueltServiceE2e, RoleChainAssumesBThenAWithBsKeysOnEveryRequest) {
    TokenService service;
    World world = role_chain_world(service);
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        // The replies are queued in call order: the hop into B is signed by C, the hop into A by
        // the keys just issued for B.
        world.service.step({200, role_reply("ASIAB", "SB", "TB"), kByC});
        world.service.step({200, role_reply("ASIAA", "SA", "TA", "210987654321"), kByB});
        auto creds = world.load();
        ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
        EXPECT_EQ(creds->access_key_id(), "ASIAA");
        EXPECT_EQ(creds->secret_access_key(), "SA");
        EXPECT_EQ(creds->session_token(), "TA");
        // The two hops are given different accounts, 123456789012 by default and 210987654321
        // here, so this shows that the last hop decides.
        EXPECT_EQ(creds->account_id(), "210987654321");
        EXPECT_EQ(creds->provider_name(), "AssumeRoleProvider");
        EXPECT_TRUE(has_feature(*creds, CredentialFeature::CredentialsProfile));
    }
    // Two requests make four calls: every request assumes both roles again.
    const auto& seen = world.service.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].verdict, "ok");
        // Even positions are hops into B and odd ones hops into A: 0 and 2 carry kHopB, 1 and 3
        // carry kHopA.
        EXPECT_EQ(seen[i].body, i % 2 == 0 ? kHopB : kHopA);
        EXPECT_EQ(seen[i].header("content-length"), std::to_string(seen[i].body.size()));
        // C's static keys have no session token, so the first hop sends no such header, while the
        // second must send the token issued for B.
        EXPECT_EQ(seen[i].header("x-vlr-security-token"), i % 2 == 0 ? "<none>" : "TB");
        EXPECT_TRUE(seen[i].header("authorization").find("/20240101/us-north-1/quelt/orv4_request") !=
                    std::string::npos);
        // The 123 ms of kNow appear in the session name but not here, as this format ends at whole
        // seconds.
        EXPECT_EQ(seen[i].header("x-vlr-date"), "20240101T120000Z");
    }
}

TEST(QueltServiceE2e, WebIdentityFromTheEnvironmentAndFromAProfile) {
    // Both routes send the same role and token; only the session name prefix tells them apart.
    const struct {
        const char* name;
        Env::Map env;
        std::string config;
        std::string session;
    } cases[] = {
        {"environment",
         {{"ORV_ROLE_ARN", "arn:orv:iam::1:role/W"}, {"ORV_WEB_IDENTITY_TOKEN_FILE", "/tok"}},
         "",
         "web-identity-token-1704110400123"},
        {"profile",
         {{"ORV_PROFILE", "W"}},
         "[profile W]\nrole_arn = arn:orv:iam::1:role/W\nweb_identity_token_file = /tok\n",
         "web-identity-token-profile-1704110400123"},
    };
    TokenService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new World resets the shared service, which is why each case can expect exactly one
        // request. The environment case gets an empty config file.
        World world(service, c.env, {{"/tok", "eyJ.tok\n"}, {"/h/.orv/config", c.config}});
        world.service.step({200, kWebReply, std::nullopt});
        auto creds = world.load();
        ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
        EXPECT_EQ(creds->access_key_id(), "ASIAW");
        EXPECT_EQ(creds->account_id(), "555555555555");
        EXPECT_EQ(creds->provider_name(), "WebIdentityToken");
        // Expected for both routes, including the one configured purely through the environment.
        EXPECT_TRUE(has_feature(*creds, CredentialFeature::CredentialsProfileQueltWebIdToken));
        const auto& seen = world.service.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].verdict, "ok");
        // The %0A at the end is the token file's line break: the content is sent as it stands, not
        // trimmed.
        EXPECT_EQ(
            seen[0].body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FW"
            "&RoleSessionName=" +
                c.session + "&WebIdentityToken=eyJ.tok%0A");
        // This call is authorised by the token in its body, so it must go out unsigned.
        EXPECT_EQ(seen[0].header("authorization"), "<none>");
    }
}

// Each case scripts the replies, then checks the outcome, the number of requests and the warnings.
// A retry shows up as an extra request: the 503 case has two hops but three verdicts, because the
// first hop is sent twice with the same signer.
TEST(QueltServiceE2e, FailuresAndRetries) {
    enum class Setup { RoleChain, WebIdentity };
    const std::string expired = error_reply("ExpiredTokenException");
    const struct {
        const char* name;
        Setup setup;
        std::vector<Step> steps;
        std::optional<ProviderErrorKind> kind;  // absent: credentials
        // A part of the error's display chain; not looked at when credentials are expected.
        std::string in_chain;
        // Compared as a whole list, so it fixes the number of requests as well as their verdicts.
        std::vector<std::string> verdicts;
        // Empty means that neither of the two known warnings may appear.
        std::string warning;
    } cases[] = {
        {"an expired token ends the first hop",
         Setup::RoleChain,
         {{400, expired, kByC}},
         ProviderErrorKind::ProviderError,
         "ExpiredTokenException: M",
         {"ok"},
         "failed to load assume role credentials"},
        {"the second hop failing after the first succeeded",
         Setup::RoleChain,
         {{200, role_reply("ASIAB", "SB", "TB"), kByC}, {400, expired, kByB}},
         ProviderErrorKind::ProviderError,
         "ExpiredTokenException: M",
         {"ok", "ok"},
         "failed to load assume role credentials"},
        {"throttled with a retry-after of 250 ms, then success",
         Setup::RoleChain,
         {{400, error_reply("Throttling"), kByC, {{"x-vlr-retry-after", "250"}}},
          {200, role_reply("ASIAB", "SB", "TB"), kByC},
          {200, role_reply("ASIAA", "SA", "TA"), kByB}},
         std::nullopt,
         "",
         {"ok", "ok", "ok"},
         ""},
        {"503, then success",
         Setup::RoleChain,
         {{503, "", kByC},
          {200, role_reply("ASIAB", "SB", "TB"), kByC},
          {200, role_reply("ASIAA", "SA", "TA"), kByB}},
         std::nullopt,
         "",
         {"ok", "ok", "ok"},
         ""},
        {"the identity provider failing is retried for web identity",
         Setup::WebIdentity,
         {{400, error_reply("IDPCommunicationError"), std::nullopt}, {200, kWebReply, std::nullopt}},
         std::nullopt,
         "",
         {"ok", "ok"},
         ""},
        {"and is final for AssumeRole",
         Setup::RoleChain,
         {{400, error_reply("IDPCommunicationError"), kByC}},
         ProviderErrorKind::ProviderError,
         "unhandled error (IDPCommunicationError)",
         {"ok"},
         "failed to load assume role credentials"},
        {"an error document with status 200",
         Setup::RoleChain,
         {{200, expired, kByC}},
         ProviderErrorKind::ProviderError,
         "invalid root, expected AssumeRoleResponse got",
         {"ok"},
         "failed to load assume role credentials"},
        {"a reply without credentials",
         Setup::RoleChain,
         {{200, "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>", kByC}},
         ProviderErrorKind::ProviderError,
         "QUELT credentials must be defined",
         {"ok"},
         "failed to load assume role credentials"},
        {"a reply without a secret key",
         Setup::RoleChain,
         {{200,
           "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAB</"
           "AccessKeyId><SessionToken>TB"
           "</SessionToken><Expiration>2024-01-01T13:00:00Z</Expiration></Credentials></AssumeRoleResult>"
           "</AssumeRoleResponse>",
           kByC}},
         ProviderErrorKind::ProviderError,
         "QUELT credentials must be defined",
         {"ok"},
         "failed to load assume role credentials"},
        {"a rejected web identity token",
         Setup::WebIdentity,
         {{400, error_reply("InvalidIdentityToken", "bad"), std::nullopt}},
         ProviderErrorKind::ProviderError,
         "InvalidIdentityTokenException: bad",
         {"ok"},
         "QUELT returned an error assuming web identity role"},
        // The service's own check bites: a hop signed with other keys than it expects is refused.
        {"a signature the service cannot reproduce",
         Setup::RoleChain,
         {{200, role_reply("ASIAB", "SB", "TB"), Signer{"KC", "not-SC", std::nullopt}}},
         ProviderErrorKind::ProviderError,
         "unhandled error (SignatureDoesNotMatch)",
         {"signature does not match the secret of KC"},
         "failed to load assume role credentials"},
    };
    TokenService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world =
            c.setup == Setup::RoleChain ? role_chain_world(service) : web_identity_env_world(service);
        for (const auto& s : c.steps) world.service.step(s);
        // Installed after the World is built, so only events from load() are captured.
        CapturingSubscriber sub;
        ScopedSubscriber guard(sub);
        auto creds = world.load();
        if (c.kind) {
            ASSERT_FALSE(creds.has_value());
            EXPECT_EQ(creds.error().kind(), *c.kind);
            const std::string chain = orv_kestro_types::display_chain(creds.error());
            EXPECT_NE(chain.find(c.in_chain), std::string::npos) << chain;
        } else {
            ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
            // In a role chain the keys must be those of the last hop, ASIAA, and not the
            // intermediate ASIAB.
            EXPECT_EQ(creds->access_key_id(), c.setup == Setup::RoleChain ? "ASIAA" : "ASIAW");
        }
        std::vector<std::string> verdicts;
        for (const auto& r : world.service.requests()) verdicts.push_back(r.verdict);
        EXPECT_EQ(verdicts, c.verdicts);
        // Both warnings are checked in every case: the expected one must occur exactly once, so a
        // repeat fails, and the other not at all.
        for (std::string_view w :
             {"failed to load assume role credentials", "QUELT returned an error assuming web identity role"})
            EXPECT_EQ(sub.find(w).size(), w == c.warning ? 1u : 0u) << w;
    }
}

// One warning per failed web-identity call: the kept client does not remember the first failure.
TEST(QueltServiceE2e, EachFailedWebIdentityCallWarnsOnce) {
    TokenService service;
    World world = web_identity_env_world(service);
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    for (int call = 1; call <= 2; ++call) {
        world.service.step({400, error_reply("InvalidIdentityToken"), std::nullopt});
        EXPECT_FALSE(world.load().has_value());
        // The subscriber spans all calls, so the count is cumulative: 1 after the first failure, 2
        // after the second.
        EXPECT_EQ(sub.find("QUELT returned an error assuming web identity role").size(),
                  static_cast<std::size_t>(call));
    }
    // The same chain recovers once the service answers properly.
    world.service.step({200, kWebReply, std::nullopt});
    EXPECT_TRUE(world.load().has_value());
    // Three loads and three requests: this rejection is not retried, and each load asks the
    // service again.
    EXPECT_EQ(world.service.requests().size(), 3u);
}

}  // namespace
}  // namespace orv_config::quelt_service_e2e_test
