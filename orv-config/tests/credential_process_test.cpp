/*
 * Runs real child processes to check how a command's output becomes credentials, how its failures
 * read as text, and what becomes of the child when a call is cancelled. The provider tests mostly
 * start one shell-script fixture whose first argument picks the behaviour, wait for the result
 * with block_on, and compare credentials or the joined error chain. The two cancellation tests
 * step an io_context by hand instead, because they must act while the child is still running.
 * There a pid file links child and test, so the pid has to be read before the cancel and probed
 * after it.
 */
#include "orv_config/credential_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "process/child.hpp"
#include "support.hpp"  // source_path

namespace orv_config::credential_process {
namespace {

using orv_credential_types::CredentialFeature;
using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string credential_process_fixture() {
    return orv_kestro_http_client::test::source_path("orv-config/tests/fixtures/credential_process.sh");
}
// Passed as the last argument of each command that provider() builds, so finding this text in an
// event or a debug string shows that arguments leaked.
constexpr std::string_view kSecretArg = "hunter2";

// Builds a shell line of the form "script mode hunter2". The account is what the configuration
// supplies, not what the child prints.
CredentialProcessProvider provider(const std::string& mode,
                                   std::optional<std::string> account = std::nullopt) {
    return CredentialProcessProvider::Builder()
        .command(CommandWithSensitiveArgs(credential_process_fixture() + " " + mode + " " +
                                          std::string(kSecretArg)))
        .account_id(std::move(account))
        .build();
}

// Joins the error with its causes, so a comparison covers the whole chain. Success gives "ok",
// which lets the result be streamed into an assertion message either way.
std::string error_text(const orv_credential_types::CredentialsResult& r) {
    return r ? "ok" : orv_kestro_types::display_chain(r.error());
}

constexpr std::string_view kProviderError = "an error occurred while loading credentials: ";
constexpr std::string_view kParseError =
    "an error occurred while loading credentials: Error retrieving credentials from external process, could "
    "not "
    "parse response: ";

TEST(CredentialProcessProvider, VersionOneDocumentsBecomeCredentials) {
    struct Case {
        const char* mode;
        // Input to the provider; the three optionals below are expectations, and an unset one
        // requires the credentials to have no such value.
        std::optional<std::string> profile_account;
        std::optional<system_clock::time_point> expiry;
        std::optional<std::string_view> token;
        std::optional<std::string_view> account;
    };
    const auto at = system_clock::time_point(seconds(1704164645));  // 2024-01-02T03:04:05Z
    // The account rows fix the precedence: "v1" yields no account by itself, so the configured
    // 999988887777 shows through, while the "account" mode's 111122223333 beats the same
    // configured value. The offset row expects 01:04:05Z, two hours before the plain one.
    const Case cases[] = {
        {"v1", std::nullopt, at, "TOKEN", std::nullopt},
        {"v1-offset", std::nullopt, at - std::chrono::hours(2), "TOKEN", std::nullopt},
        {"v1", "999988887777", at, "TOKEN", "999988887777"},
        {"no-expiration", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"v-float", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"account", "999988887777", std::nullopt, std::nullopt, "111122223333"},
        // The metadata document's names mean nothing here.
        {"metadata-names", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto p = provider(c.mode, c.profile_account);
        auto r = block_on(p.provide_credentials().get());
        // Has to be an ASSERT: the lines below dereference the result, which holds no credentials
        // after a failure.
        ASSERT_TRUE(r) << error_text(r);
        EXPECT_EQ(r->access_key_id(), "AKID");
        EXPECT_EQ(r->secret_access_key(), "SECRET");
        EXPECT_EQ(r->session_token(), c.token);
        EXPECT_EQ(r->expiry(), c.expiry);
        EXPECT_EQ(r->account_id(), c.account);
        EXPECT_EQ(r->provider_name(), "CredentialProcess");
        ASSERT_NE(r->credential_features(), nullptr);
        EXPECT_EQ(*r->credential_features(),
                  std::vector<CredentialFeature>{CredentialFeature::CredentialsProcess});
    }
}

TEST(CredentialProcessProvider, FailuresAreProviderErrorsWithExactTexts) {
    // In the kill row the shell expands $$ to its own pid, so the shell itself dies by the signal
    // and the text names a signal, not an exit code. That row ends in "Stderr: " and is compared
    // exactly, which means that stderr must be empty.
    const std::pair<const char*, std::string> cases[] = {
        {"not-json", std::string(kParseError) +
                         "invalid JSON in response: Error at offset 0: unexpected token 'c'. Expected one of "
                         "'{', '[', '\"', 'null', 'true', 'false', <number>"},
        {"v2", std::string(kParseError) + "Invalid field in response: `version`. unknown version number: 2"},
        {"v-string", std::string(kParseError) + "Expected field `Version` in response but it was missing"},
        {"v-fraction", std::string(kParseError) + "Invalid field in response: `Version`. "},
        {"exit3", std::string(kProviderError) + "Error retrieving credentials: external process exited with "
                                                "code exit status: 3. Stderr: boom\n"},
        {"!kill -9 $$",
         std::string(kProviderError) +
             "Error retrieving credentials: external process exited with code signal: 9 (SIGKILL). Stderr: "},
        {"bad-utf8",
         std::string(kProviderError) +
             "Error retrieving credentials from external process: could not decode output as UTF-8: "
             "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad-utf8-stderr",
         std::string(kProviderError) +
             "Error retrieving credentials: external process exited with code exit status: 1. "
             "Stderr: could not decode stderr as UTF-8"},
    };
    for (const auto& [mode, expected] : cases) {
        SCOPED_TRACE(mode);
        // "!" marks a command of its own, run by the shell itself.
        auto p =
            mode[0] == '!'
                ? CredentialProcessProvider::Builder().command(CommandWithSensitiveArgs(mode + 1)).build()
                : provider(mode);
        auto r = block_on(p.provide_credentials().get());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), orv_credential_types::ProviderErrorKind::ProviderError);
        const std::string text = error_text(r);
        // An expected text ending in ". " is a prefix: some detail must follow, but its wording is
        // left open. Only the v-fraction row ends that way.
        if (expected.ends_with(". "))
            EXPECT_TRUE(text.starts_with(expected) && text.size() > expected.size()) << text;
        else
            EXPECT_EQ(text, expected);
    }
}

// A pipe holds a limited number of bytes, and a child writing to a full one blocks. Reading one
// pipe to its end before the other could leave parent and child waiting for each other, so a
// regression here may show as a hang and not as a failed check.
TEST(CredentialProcessProvider, BothPipesAreReadAtOnce) {
    auto p = provider("flood");
    auto r = block_on(p.provide_credentials().get());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->access_key_id(), "AKID");

    // The provider returns only parsed credentials, so a second run goes straight to the shell
    // function to count the bytes: 4194304 on stderr and 921670 on stdout, with nothing cut off.
    auto out = block_on(process::run_shell_command(credential_process_fixture() + " flood"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->err.size(), 4u * 1024 * 1024);
    EXPECT_EQ(out->out.size(), 921600u + 70);
}

TEST(CredentialProcessProvider, EventsNeverShowTheArguments) {
    CapturingSubscriber sub;
    // Declared after the subscriber and therefore destroyed before it.
    ScopedSubscriber guard(sub);
    // Covers a plain success, a success without expiry and a failing exit. The order matters,
    // because the checks below pick events by index.
    for (const char* mode : {"v1", "no-expiration", "exit3"}) {
        auto p = provider(mode);
        (void)block_on(p.provide_credentials().get());
        EXPECT_EQ(orv_kestro_types::debug::to_string(p).find(kSecretArg), std::string::npos);
    }
    const std::string shown = credential_process_fixture() + " ** arguments redacted **";
    const auto loading = sub.find("loading credentials from external process");
    ASSERT_EQ(loading.size(), 3u);
    EXPECT_EQ(*loading[0].field("command"), shown);
    const auto executed = sub.find("executed command");
    ASSERT_EQ(executed.size(), 3u);
    // Index 2 is the exit3 run; a command that fails is still reported as executed, with its
    // status.
    EXPECT_EQ(*executed[2].field("command"), shown);
    EXPECT_EQ(*executed[2].field("status"), "exit status: 3");
    // Just one of the three runs qualifies: v1 has an expiry and exit3 gives no credentials at
    // all.
    EXPECT_EQ(sub.find("no expiration provided for credentials provider credentials. these credentials will "
                       "never be refreshed.")
                  .size(),
              1u);
    // The checks above look at known events; this loop searches the message and the field values
    // of everything captured, so a new event that shows the argument fails here too.
    for (const auto& e : sub.events()) {
        EXPECT_EQ(e.message.find(kSecretArg), std::string::npos) << e.message;
        for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kSecretArg), std::string::npos) << f.value;
    }
}

TEST(CommandWithSensitiveArgs, ShowsOnlyTheProgram) {
    // The program name ends at the first white space, including the non-ASCII one in the third
    // row. A first word like TOKEN=x may itself hold a secret, so it is hidden even when no
    // argument follows.
    const std::pair<const char*, const char*> cases[] = {
        {"/bin/get-creds", "/bin/get-creds"},
        {"get-creds --secret x", "get-creds ** arguments redacted **"},
        {"prog\xe2\x80\x83-x", "prog ** arguments redacted **"},
        {"TOKEN=x getcreds a", "** arguments redacted **"},
        {"TOKEN=x", "** arguments redacted **"},
    };
    for (const auto& [command, shown] : cases) {
        EXPECT_EQ(CommandWithSensitiveArgs(command).display(), shown);
        EXPECT_EQ(orv_kestro_types::debug::to_string(CommandWithSensitiveArgs(command)),
                  orv_kestro_types::debug::quoted(shown));
    }
}

// Runs the work until `pid_file` holds the child's pid, then returns that pid.
pid_t wait_for_pid(boost::asio::io_context& io, const std::filesystem::path& pid_file) {
    // 500 rounds of 10 ms give the child about five seconds. The context is run here because the
    // spawned coroutine, and with it the start of the child, makes no progress otherwise.
    for (int i = 0; i < 500; ++i) {
        io.run_for(std::chrono::milliseconds(10));
        std::ifstream in(pid_file);
        pid_t pid = 0;
        // A file that is missing or still empty fails the extraction, and the next round tries
        // again.
        if (in >> pid && pid > 0) return pid;
    }
    // Callers must stop on 0: kill with pid 0 addresses the test's own process group, not a child.
    return 0;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-process-XXXXXX").string();
        // mkdtemp fills in the X characters inside tmpl and returns a pointer into it, so the path
        // is copied out before tmpl goes away.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(CredentialProcessProvider, ACancelledCallEndsAndReapsTheChild) {
    // The identity cache's load time-out cancels the call the same way.
    TempDir dir;
    const auto pid_file = dir.path / "pid";
    // Time moves only when the test advances it, so a slow start of the child cannot trigger the
    // time-out early.
    orv_kestro_test_util::ManualClock clock;
    boost::asio::io_context io;
    // exec replaces the shell with the script, so the script runs under the pid of the started
    // child and not as a grandchild.
    auto p = CredentialProcessProvider::Builder()
                 .command(CommandWithSensitiveArgs("exec " + credential_process_fixture() + " forever " +
                                                   pid_file.string()))
                 .build();
    orv_kestro_test_util::Spawned raced(
        io, orv_kestro_async::timeout::race(p.provide_credentials().get(), clock.sleep(seconds(5))));
    const pid_t pid = wait_for_pid(io, pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "the child is running";
    clock.advance(seconds(5));
    // Returns once no work is left, so the clean-up that follows the time-out has finished before
    // the checks below.
    io.run();
    ASSERT_TRUE(raced.done());
    EXPECT_FALSE(raced.get().has_value()) << "timed out";
    // A zombie still answers signal 0, so -1 with ESRCH shows that the child was waited for as
    // well as ended.
    EXPECT_EQ(::kill(pid, 0), -1) << "not even a zombie is left";
    EXPECT_EQ(errno, ESRCH);
}

// The grace period is cut to 100 ms here, which keeps the wait between the polite signal and the
// kill short.
TEST(ShellCommand, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    TempDir dir;
    const auto pid_file = dir.path / "pid";
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        process::run_shell_command("exec " + credential_process_fixture() + " stubborn " + pid_file.string(),
                                   std::chrono::milliseconds(100)),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
            finished = true;
            failure = e;
        }));
    const pid_t pid = wait_for_pid(io, pid_file);
    ASSERT_GT(pid, 0);
    // A coroutine started with co_spawn reacts by default to terminal cancellation only; a weaker
    // type would leave the child running and io.run() waiting.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        // Rethrown to reach the error code. An exception of another type escapes the catch, and
        // the test framework reports it as a failure.
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ShellCommand, ExitStatusForms) {
    // Signal 40 is shown by number alone, without a name in brackets, and the core-dump flag adds
    // its own suffix.
    const std::pair<process::ExitStatus, const char*> cases[] = {
        {{process::ExitStatus::Kind::Exited, 0, false}, "exit status: 0"},
        {{process::ExitStatus::Kind::Signaled, 9, false}, "signal: 9 (SIGKILL)"},
        {{process::ExitStatus::Kind::Signaled, 11, true}, "signal: 11 (SIGSEGV) (core dumped)"},
        {{process::ExitStatus::Kind::Signaled, 40, false}, "signal: 40"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status.display(), text);
    // SIGPIPE is at its default in the child even when the tool ignores it. The test program's own
    // disposition is put back as it was: its fixtures ignore SIGPIPE so that a write to a peer that
    // went fails a test instead of ending the program.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    // An ignored signal stays ignored across fork and exec. If the child inherited that state, the
    // shell would survive its own kill and report a normal exit.
    auto out = block_on(process::run_shell_command("kill -PIPE $$"));
    ::signal(SIGPIPE, previous);
    // Comes after the disposition is restored, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.display(), "signal: 13 (SIGPIPE)");
}

}  // namespace
}  // namespace orv_config::credential_process
