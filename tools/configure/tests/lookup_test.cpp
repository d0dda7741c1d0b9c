// The main flow's lookup step against a fake cluster service.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "configure/main_flow.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace configure {
namespace {

namespace fs = std::filesystem;
using namespace keyvora_api_utils;

using CallResult = std::expected<DescribeClustersOutput, LookupError>;

// Replies are scripted: each call takes the next entry of `replies`, in the order the test queued
// them, and is logged in `calls` with its arguments. A test can thus check both what was asked and
// how often.
struct FakeApi final : DescribeClustersApi {
    std::deque<CallResult> replies;
    std::vector<std::pair<Filters, std::uint64_t>> calls;
    boost::asio::awaitable<CallResult> describe_clusters(Filters filters,
                                                         std::uint64_t timeout_secs) override {
        calls.emplace_back(std::move(filters), timeout_secs);
        // The queue must not be empty here, since front() of an empty deque is undefined. A test
        // therefore queues one reply for each call it expects, retries included, and none where no
        // call should be made.
        CallResult r = std::move(replies.front());
        replies.pop_front();
        co_return r;
    }
};

// make_client hands out the same FakeApi however often it is asked, so the queue and the call log
// span the whole run. The test can fill them beforehand and read them afterwards through `api`.
struct FakeService final : ClusterService {
    std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
    // Left unset, the provider chain finds no region; the "no cluster" case below then sees the
    // run fall back to us-north-1.
    std::optional<std::string> chain_region;
    std::string built_region;
    std::optional<std::string> built_endpoint;
    bool loaded = false;
    // Unset means the load succeeds. A text here makes it fail, and the run prints that text as it
    // stands, without the quotes put around API errors.
    std::optional<std::string> load_error;
    bool available() const override { return true; }
    boost::asio::awaitable<std::optional<std::string>> default_region() override { co_return chain_region; }
    boost::asio::awaitable<std::optional<std::string>> load_shared_config() override {
        loaded = true;
        co_return load_error;
    }
    std::shared_ptr<DescribeClustersApi> make_client(const std::string& region,
                                                     const std::optional<std::string>& endpoint) override {
        built_region = region;
        built_endpoint = endpoint;
        return api;
    }
};

Hsm hsm(std::string ip, HsmState state) { return Hsm{std::move(ip), state}; }
// The id in the reply deliberately differs from the cluster-abc that the tests ask for. The first
// test finds cluster-abc in the written file, so the id saved comes from the command line and not
// from the reply.
CallResult one_cluster(std::vector<Hsm> hsms) {
    return DescribeClustersOutput{std::vector<Cluster>{Cluster{"cluster-other", std::move(hsms)}}};
}
CallResult api_error(ApiError::Kind kind, std::string text = {}) {
    return std::unexpected(LookupError::api(ApiError(kind, std::move(text))));
}

// Each test gets its own temporary directory. The configuration file in it does not exist until
// the test or the run writes it, which lets FinalFailures check that a failed run creates none.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/configure-lookup-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / "c.cfg").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the whole tool in-process and returns its exit code. The file option goes after the
    // test's own arguments, so that a subcommand such as remove-cluster stays directly behind the
    // program name.
    int run(std::vector<std::string> extra, const std::string& exe = "configure-pkcs11") {
        std::vector<std::string> args{exe};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-p", file_});
        // Only the error text starts afresh for each run. The replies and logged calls in
        // `service_` carry over, so a test that runs the tool more than once clears them itself.
        err_.str("");
        std::ostringstream out;
        return run_tool(RunContext{args, exe, &service_, &out, &err_});
    }
    // A missing file reads as an empty string, because nothing can be copied from a stream that
    // failed to open.
    std::string file() const {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::string file_;
    FakeService service_;
    std::ostringstream err_;
};

TEST_F(Lookup, AddressesInReplyOrderFirstOccurrenceKept) {
    service_.api->replies.push_back(
        one_cluster({hsm("10.0.0.3", HsmState::Active), hsm("10.0.0.1", HsmState::Degraded),
                     hsm("10.0.0.2", HsmState::Active), hsm("10.0.0.3", HsmState::Active),
                     Hsm{std::nullopt, HsmState::Active}}));
    ASSERT_EQ(
        run({"--cluster-id", "cluster-abc", "--region", "r1", "--endpoint", "https://k.example:8443/x"}), 0)
        << err_.str();
    // The skipped HSM leaves no trace on the error stream; its warning goes to tracing, as
    // ActiveHsmAddresses checks below.
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(service_.api->calls.size(), 1u);
    EXPECT_EQ(service_.api->calls[0].first, (Filters{{"clusterIds", {"cluster-abc"}}}));
    EXPECT_EQ(service_.api->calls[0].second, 10u);
    EXPECT_EQ(service_.built_region, "r1");
    EXPECT_EQ(service_.built_endpoint, "https://k.example:8443/x");
    auto text = file();
    auto first = text.find("10.0.0.3");
    auto second = text.find("10.0.0.2");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second);
    EXPECT_EQ(text.find("10.0.0.1"), std::string::npos);
    // The search resumes one character past the first match, so a second entry for the same
    // address would be found.
    EXPECT_EQ(text.find("10.0.0.3", first + 1), std::string::npos);
    EXPECT_NE(text.find("\"cluster_id\": \"cluster-abc\""), std::string::npos);
}

// The notice stays on the error stream even though the second call succeeds and the run exits with
// 0.
TEST_F(Lookup, OneRetryWithNoticeAfterUnreadableResponse) {
    service_.api->replies.push_back(api_error(ApiError::Kind::ResponseError, "response error"));
    service_.api->replies.push_back(one_cluster({hsm("10.0.0.1", HsmState::Active)}));
    ASSERT_EQ(run({"--cluster-id", "cluster-abc"}), 0);
    EXPECT_EQ(err_.str(),
              "DescribeClusters call failed with error: CommonApiError(ResponseError(\"response error\")). "
              "Retrying the "
              "call.\n");
    EXPECT_EQ(service_.api->calls.size(), 2u);
}

// Every case must exit with 64, print exactly its text, make exactly its number of calls and leave
// no file. The error's kind decides on a retry, not its text: "dispatch failure" is tried twice as
// an InternalError but once as an EndpointError. An absent cluster list is an invalid response,
// while an empty one means the cluster was not found; an absent HSM list counts as having no
// active HSM.
TEST_F(Lookup, FinalFailures) {
    struct Case {
        const char* name;
        std::vector<CallResult> replies;
        std::size_t calls;
        std::string err;
    } cases[] = {
        {"timeout is not retried",
         {api_error(ApiError::Kind::OperationTimeout)},
         1,
         "'Keyvora API call timed out.'\n"},
        {"second dispatch failure is final",
         {api_error(ApiError::Kind::InternalError, "dispatch failure"),
          api_error(ApiError::Kind::InternalError, "dispatch failure")},
         2,
         "DescribeClusters call failed with error: CommonApiError(InternalError(\"dispatch failure\")). "
         "Retrying the "
         "call.\n'dispatch failure'\n"},
        {"endpoint error",
         {api_error(ApiError::Kind::EndpointError, "dispatch failure")},
         1,
         "'Invalid endpoint or region: dispatch failure'\n"},
        {"service error", {api_error(ApiError::Kind::KeyvoraServiceError, "denied")}, 1, "'denied'\n"},
        {"no cluster list", {DescribeClustersOutput{}}, 1, "'Invalid DescribeClusters response.'\n"},
        {"no cluster",
         {DescribeClustersOutput{std::vector<Cluster>{}}},
         1,
         "Unable to find 'cluster-abc' in 'us-north-1'. Verify the cluster id and the region.\n"},
        {"two clusters",
         {DescribeClustersOutput{std::vector<Cluster>(2)}},
         1,
         "Expected only one cluster but received 2.\n"},
        {"no active hsm",
         {one_cluster({hsm("10.0.0.1", HsmState::Degraded), hsm("10.0.0.2", HsmState::Unknown)})},
         1,
         "'There must be at least one non-deleted hsm in the cluster.'\n"},
        {"no hsm list",
         {DescribeClustersOutput{std::vector<Cluster>{Cluster{}}}},
         1,
         "'There must be at least one non-deleted hsm in the cluster.'\n"},
    };
    for (auto& c : cases) {
        service_.api->calls.clear();
        // assign replaces the whole queue, so a reply left unused by one case cannot answer the
        // next.
        service_.api->replies.assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(run({"--cluster-id", "cluster-abc"}), 64) << c.name;
        EXPECT_EQ(err_.str(), c.err) << c.name;
        EXPECT_EQ(service_.api->calls.size(), c.calls) << c.name;
        EXPECT_FALSE(fs::exists(file_)) << c.name;
    }
}

TEST_F(Lookup, RegionFromChainAndInvalidEndpoint) {
    service_.chain_region = "chain-1";
    service_.api->replies.push_back(DescribeClustersOutput{std::vector<Cluster>{}});
    EXPECT_EQ(run({"--cluster-id", "cluster-abc"}), 64);
    EXPECT_EQ(err_.str(),
              "Unable to find 'cluster-abc' in 'chain-1'. Verify the cluster id and the region.\n");

    // Dropping the first run's call lets the check below speak for the second run alone. No reply
    // is queued for it, because a malformed endpoint has to end the run before any request.
    service_.api->calls.clear();
    EXPECT_EQ(run({"--cluster-id", "cluster-abc", "--endpoint", "http://bad host"}), 64);
    EXPECT_EQ(err_.str(),
              "'Endpoint http://bad host is an invalid URI. Please supply a valid endpoint argument to the "
              "script.'\n");
    EXPECT_TRUE(service_.loaded);
    EXPECT_TRUE(service_.api->calls.empty());
}

// An invalid retry setting stops the shared configuration's load: its message is the one line,
// exit 64, no call and no change to the file.
TEST_F(Lookup, InvalidSharedConfigurationStopsBeforeTheCall) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the run starts. The compact form matters: a rewrite would come out indented, as in the
    // remove-cluster test, and fail the comparison at the end.
    std::ofstream(file_) << R"({"clusters":[]})";
    service_.load_error = "failed to parse max attempts. source: global profile (`dev`) key: `max_attempts`";
    EXPECT_EQ(run({"--cluster-id", "cluster-abc"}), 64);
    EXPECT_EQ(err_.str(),
              "failed to parse max attempts. source: global profile (`dev`) key: `max_attempts`\n");
    EXPECT_TRUE(service_.api->calls.empty());
    EXPECT_EQ(file(), R"({"clusters":[]})");
}

// No reply is queued, so the removal has to work from the file alone. Taking out the only entry
// leaves an empty list, not a missing key.
TEST_F(Lookup, RemoveClusterNeverLooksUp) {
    std::ofstream(file_)
        << R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","cluster_id":"cluster-abc",)"
           R"("servers":[]}}]})";
    ASSERT_EQ(run({"remove-cluster", "--cluster-id", "cluster-abc"}, "configure-cli"), 0) << err_.str();
    EXPECT_TRUE(service_.api->calls.empty());
    EXPECT_EQ(file(), "{\n  \"clusters\": []\n}");
}

// A service that leaves work on the run's event loop, as the SDK's pooled connections do (an idle
// one is watched until its peer closes it: here a timer of 30 s), and runs out of memory at one
// step of the lookup.
struct LeavingService final : ClusterService {
    // Names the coroutine that throws std::bad_alloc; None lets the lookup succeed.
    enum class Step { Region, Load, Call, None };
    struct Api final : DescribeClustersApi {
        bool fail = false;
        boost::asio::awaitable<CallResult> describe_clusters(Filters, std::uint64_t) override {
            if (fail) throw std::bad_alloc();
            co_return one_cluster({hsm("10.0.0.1", HsmState::Active)});
        }
    };
    Step step = Step::None;
    bool release_drops_the_work = false;
    bool released = false;
    // Becomes true only if the timer runs its full 30 s. The handler holds its own reference, so
    // its write does not depend on this object still being there.
    std::shared_ptr<bool> waited_out = std::make_shared<bool>(false);
    // Weak, so that the pending handler alone keeps the timer alive once default_region has ended.
    // After that handler has run or been destroyed, lock() gives null and release() has nothing to
    // cancel.
    std::weak_ptr<boost::asio::steady_timer> work;

    bool available() const override { return true; }
    boost::asio::awaitable<std::optional<std::string>> default_region() override {
        // Built on the executor of the running coroutine, so the wait counts as outstanding work
        // of the run's own event loop and would keep a loop that runs until idle busy for 30 s.
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                 std::chrono::seconds(30));
        // Capturing the timer in its own handler keeps it alive until the wait ends. A cancelled
        // wait arrives with an error code and stores false; only a real expiry stores true.
        timer->async_wait(
            [timer, waited_out = waited_out](boost::system::error_code ec) { *waited_out = !ec; });
        work = timer;
        // Thrown after the timer is started, so even the earliest failure leaves work behind on
        // the loop.
        if (step == Step::Region) throw std::bad_alloc();
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::string>> load_shared_config() override {
        if (step == Step::Load) throw std::bad_alloc();
        co_return std::nullopt;
    }
    std::shared_ptr<DescribeClustersApi> make_client(const std::string&,
                                                     const std::optional<std::string>&) override {
        auto api = std::make_shared<Api>();
        api->fail = step == Step::Call;
        return api;
    }
    // With `release_drops_the_work` unset the timer stays pending, which stands for work that
    // outlives the release.
    void release() override {
        released = true;
        if (auto timer = work.lock(); timer && release_drops_the_work) timer->cancel();
    }
};

// Memory that runs out anywhere in the lookup fails it as a failed lookup does, with the memory
// text; whatever ends the main flow ends the run at once: the service is released and the work it
// leaves behind, dropped by the release or not, is not waited for.
TEST(LookupEnd, MemoryRunningOutOrTheEndOfTheFlowEndsTheRun) {
    using Step = LeavingService::Step;
    // Failures are tried both with and without the release cancelling the timer. The last case is
    // a successful lookup whose timer is still pending: it too must end at once, with exit code 0
    // and no error text.
    const struct {
        Step step;
        bool drops;
        int code;
        std::string err;
    } cases[] = {
        {Step::Region, true, 64, "'Cannot allocate memory (os error 12)'\n"},
        {Step::Load, false, 64, "'Cannot allocate memory (os error 12)'\n"},
        {Step::Call, true, 64, "'Cannot allocate memory (os error 12)'\n"},
        {Step::None, false, 0, ""},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/configure-lookup-end-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path dir = tmpl;
        LeavingService service;
        service.step = c.step;
        service.release_drops_the_work = c.drops;
        const std::vector<std::string> args{"configure-pkcs11", "--cluster-id", "cluster-abc", "-p",
                                            (dir / "c.cfg").string()};
        std::ostringstream out, err;
        EXPECT_EQ(run_tool(RunContext{args, "configure-pkcs11", &service, &out, &err}), c.code) << err.str();
        EXPECT_EQ(err.str(), c.err);
        EXPECT_TRUE(service.released);
        EXPECT_FALSE(*service.waited_out) << "the run waited for the work left behind";
        EXPECT_EQ(fs::exists(dir / "c.cfg"), c.code == 0);
        fs::remove_all(dir);
    }
}

// The repeated active address is dropped silently: the single event expected is the one for the
// degraded HSM.
TEST(ActiveHsmAddresses, SkipsInactiveWithAWarning) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber scope(events);
    auto addresses = active_hsm_addresses(Cluster{
        std::nullopt, std::vector<Hsm>{hsm("10.0.0.1", HsmState::Active), hsm("10.0.0.1", HsmState::Active),
                                       hsm("10.0.0.2", HsmState::Degraded)}});
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_TRUE(events.contains("Ignoring HSM Some(\"10.0.0.2\") with state Some(Degraded)"));
    EXPECT_EQ(events.events().size(), 1u);
}

// Only the syntax is judged, so a bare host with port, a path alone and "*" pass beside full URIs.
// Refused are an empty text, a missing host or scheme name, a space or quote, and a port that is
// not a number.
TEST(EndpointUri, RequestTargetForms) {
    for (std::string ok : {"https://keyvora.example", "http://127.0.0.1:8080/path?q=1", "keyvora.example:443",
                           "/relative/path", "*", "http://[::1]:80"})
        EXPECT_TRUE(is_valid_endpoint_uri(ok)) << ok;
    for (std::string bad : {"", "http://", "http://bad host", "a b", "http://h:port", "://x", "h\"x"})
        EXPECT_FALSE(is_valid_endpoint_uri(bad)) << bad;
}

}  // namespace
}  // namespace configure
