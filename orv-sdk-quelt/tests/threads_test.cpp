// One service client shared by callers on strands of one io_context that four threads run: the
// whole call (identity cache, signing, retries, time-outs, the HTTP/1.1 connector) against a plain
// HTTP peer on loopback that records what arrives. Built to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_test_util/loopback.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_sdk_quelt/client.hpp"

namespace orv_sdk_quelt::threads_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kAssumeRoleOk =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
    "<SecretAccessKey>rolesecret</SecretAccessKey><SessionToken>roletoken</SessionToken>"
    "<Expiration>2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser>"
    "<AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:orv:quelt::123456789012:assumed-role/r/SESSION</Arn>"
    "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>";
const std::string kServerError =
    "<ErrorResponse><Error><Type>Receiver</Type><Code>InternalFailure</Code><Message>M</Message></Error>"
    "<RequestId>r</RequestId></ErrorResponse>";

/// A plain HTTP/1.1 peer on a loopback port the system picks, one thread per connection. It
/// answers 500 to the first request whose body names `fail_once`, and 200 with an AssumeRole reply
/// naming the request's session to every other one.
class LoopbackPeer {
public:
    struct Seen {
        std::string request_line;
        std::map<std::string, std::string> headers;
        std::string body;
    };

    explicit LoopbackPeer(std::string fail_once)
        : fail_once_(std::move(fail_once)), connections_("loopback peer") {
        connections_.start(
            [this](int fd, std::uint16_t) -> std::function<void()> { return [this, fd] { serve(fd); }; });
    }
    ~LoopbackPeer() { connections_.stop(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(connections_.port()); }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Requests on one connection until the client closes it (the socket stays open until stop()).
    void serve(int fd) {
        std::string in;
        char buf[4096];
        for (;;) {
            std::size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<std::size_t>(n));
            }
            Seen seen;
            std::size_t line_end = in.find("\r\n");
            seen.request_line = in.substr(0, line_end);
            for (std::size_t at = line_end + 2; at < head_end;) {
                const std::size_t end = in.find("\r\n", at);
                const std::string line = in.substr(at, end - at);
                const std::size_t colon = line.find(':');
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                seen.headers[name] = value;
                at = end + 2;
            }
            const std::size_t length =
                seen.headers.contains("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
            while (in.size() < head_end + 4 + length) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<std::size_t>(n));
            }
            seen.body = in.substr(head_end + 4, length);
            in.erase(0, head_end + 4 + length);
            bool fail = false;
            std::string session;
            if (const auto at = seen.body.find("RoleSessionName="); at != std::string::npos)
                session = seen.body.substr(at + 16, seen.body.find('&', at) - at - 16);
            {
                std::lock_guard lock(mutex_);
                if (session == fail_once_ && !failed_) fail = failed_ = true;
                seen_.push_back(std::move(seen));
            }
            std::string body = fail ? kServerError : kAssumeRoleOk;
            if (!fail) body.replace(body.find("SESSION"), 7, session);
            const std::string reply =
                std::string(fail ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK") +
                "\r\ncontent-type: text/xml\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    std::string fail_once_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    bool failed_ = false;
    orv_kestro_test_util::ConnectionThreads connections_;
};

/// Base credentials that take 20 ms on a timer of the caller's executor and count their loads.
class CountingCredentials final : public orv_credential_types::ProvideCredentials {
public:
    explicit CountingCredentials(std::shared_ptr<std::atomic<int>> loads) : loads_(std::move(loads)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("CountingCredentials");
    }
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override {
        return orv_credential_types::ProvideCredentialsFuture::later(load(loads_));
    }

private:
    static asio::awaitable<orv_credential_types::CredentialsResult> load(
        std::shared_ptr<std::atomic<int>> loads) {
        loads->fetch_add(1);
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return orv_credential_types::Credentials("TESTKEYID0001", "testsecret", std::string("basetoken"),
                                                    std::nullopt, "test");
    }
    std::shared_ptr<std::atomic<int>> loads_;
};

/// What the callers got, by caller.
struct Results {
    explicit Results(int callers) : got(static_cast<std::size_t>(callers)) {}
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::string> got;
};

// Caller i asks for session "s<i>" and records the ARN it got ("error" on a failure).
asio::awaitable<void> assume_role(const Client* client, int i, Results* results) {
    const std::string session = "s" + std::to_string(i);
    auto step = client->assume_role().role_arn("arn:r").role_session_name(session).send();
    auto out = co_await std::move(step);
    std::string text = "error";
    if (out && out->assumed_role_user) text = out->assumed_role_user->arn;
    std::lock_guard lock(results->mutex);
    results->got[static_cast<std::size_t>(i)] = text;
    if (++results->done == static_cast<int>(results->got.size())) results->cv.notify_all();
}

// Eight callers, each on a strand of its own, share one client on an io_context run by four
// threads. The peer sees one signed request per call plus the retry of the call it answered 500
// first; every caller gets the reply naming its own session; the base credentials load once.
TEST(QueltThreads, CallersOnFourThreadsShareOneClient) {
    constexpr int kCallers = 8;
    LoopbackPeer peer("s3");
    asio::io_context io;
    auto loads = std::make_shared<std::atomic<int>>(0);
    std::optional<Client> client;
    {
        config::Builder b;
        b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
        b.set_region(orv_types::region::Region("us-north-1"));
        b.set_endpoint_url(peer.url());
        b.set_credentials_provider(
            orv_credential_types::SharedCredentialsProvider(CountingCredentials(loads)));
        b.set_time_source(orv_kestro_async::time::default_time_source());
        b.set_sleep_impl(orv_kestro_async::sleep::default_async_sleep());
        orv_kestro_types::RetryConfig retry;
        retry.initial_backoff = 1ms;
        retry.max_backoff = 5ms;
        b.set_retry_config(retry);
        orv_kestro_types::timeout::TimeoutConfig timeouts;
        timeouts.operation_timeout = orv_kestro_types::timeout::TimeoutSetting::set(60s);
        timeouts.operation_attempt_timeout = orv_kestro_types::timeout::TimeoutSetting::set(30s);
        b.set_timeout_config(timeouts);
        client = Client::from_conf(std::move(b).build());
    }

    Results results(kCallers);
    for (int i = 0; i < kCallers; ++i)
        asio::co_spawn(asio::make_strand(io), assume_role(&*client, i, &results), asio::detached);
    // The pool keeps its idle connections watched, so the io_context does not run out of work: it
    // is stopped once every call has ended (or a generous bound has passed, which fails the test).
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    bool all_done;
    {
        std::unique_lock lock(results.mutex);
        all_done = results.cv.wait_for(lock, 60s, [&] { return results.done == kCallers; });
    }
    io.stop();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(all_done) << results.done << " of " << kCallers << " calls ended";
    client.reset();

    for (int i = 0; i < kCallers; ++i)
        EXPECT_EQ(results.got[i], "arn:orv:quelt::123456789012:assumed-role/r/s" + std::to_string(i));
    EXPECT_EQ(loads->load(), 1);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCallers + 1));
    std::map<std::string, int> per_session;
    for (const auto& s : seen) {
        EXPECT_EQ(s.request_line, "POST / HTTP/1.1");
        EXPECT_TRUE(s.headers.contains("authorization") &&
                    s.headers.at("authorization").starts_with("ORV4-HMAC-SHA256 Credential=TESTKEYID0001/"))
            << s.body;
        EXPECT_EQ(s.headers.contains("x-vlr-security-token") ? s.headers.at("x-vlr-security-token") : "",
                  "basetoken");
        const auto at = s.body.find("RoleSessionName=");
        ASSERT_NE(at, std::string::npos) << s.body;
        ++per_session[s.body.substr(at + 16)];
    }
    for (int i = 0; i < kCallers; ++i)
        EXPECT_EQ(per_session["s" + std::to_string(i)], i == 3 ? 2 : 1) << "s" << i;
}

}  // namespace
}  // namespace orv_sdk_quelt::threads_test
