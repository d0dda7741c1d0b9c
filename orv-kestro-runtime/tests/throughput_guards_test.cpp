/*
 * Drives the download and upload throughput guards, and the interceptor that installs them, on a
 * clock moved by hand, so stalls of many seconds are tested without real waiting. A test spawns a
 * guarded read or call on the fixture's io_context, and run_until then alternates clock steps with
 * pumping until the coroutine has ended or a time limit is reached. Scripted bodies and calls play
 * the peer: paced, silent, or slow to react to cancellation. Download tests observe the outcome
 * through drain, which turns a body into a byte count and an error text. Upload tests look at the
 * connector result, and the body wrapper and the guard meet there only through a common
 * UploadThroughput.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/body_stream.hpp"

namespace {

using namespace orv_kestro_runtime::client::http::body::minimum_throughput;
using namespace orv_kestro_runtime::client::stalled_stream_protection;
using orv_kestro_runtime_api::client::http_client::ConnectorResult;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;
using orv_kestro_types::Bytes;
using orv_kestro_types::FrameResult;
using orv_kestro_types::SdkBody;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fakes = orv_kestro_runtime_api::client::testing;

const SystemTime t_start{seconds(1'700'000'000)};

// A peer that sends `chunks` chunks of `size` bytes, one every `interval` on the clock, then
// falls silent for good.
class PacedBody final : public orv_kestro_types::StreamingBody {
public:
    PacedBody(ManualClock clock, std::chrono::nanoseconds interval, int chunks, std::size_t size)
        : clock_(std::move(clock)), interval_(interval), chunks_(chunks), size_(size) {}
    boost::asio::awaitable<FrameResult> poll_frame() override {
        if (chunks_ == 0) {
            // Far longer than the limits given to run_until, so the end-of-body value below is not
            // reached in these tests and the read can end only through the guard.
            co_await clock_.sleep(std::chrono::hours(1000));
            co_return std::optional<orv_kestro_types::Frame>();
        }
        co_await clock_.sleep(interval_);
        --chunks_;
        co_return orv_kestro_types::Frame::data(Bytes(std::string(size_, 'x')));
    }

private:
    ManualClock clock_;
    std::chrono::nanoseconds interval_;
    int chunks_;
    std::size_t size_;
};

// The fixture's members outlive the locals of a test body, so a Spawned declared in a test is gone
// before the io_context it runs on.
struct Fixture : ::testing::Test {
    ManualClock clock{t_start};
    boost::asio::io_context io;
    void pump() {
        // An io_context that has run out of work stays stopped, and poll would then return without
        // running anything, so it is restarted before each round.
        io.restart();
        // Runs whatever is ready and returns without blocking; coroutines sleeping on the manual
        // clock stay suspended until the clock is advanced.
        io.poll();
    }
    // Moves the clock in 100 ms steps until `done` or `limit` passes; the time it took.
    template <class Done>
    std::chrono::nanoseconds run_until(Done done, std::chrono::nanoseconds limit) {
        const auto start = clock.now();
        // Pumping before the first step lets a freshly spawned coroutine start and begin its
        // sleeps at the current time, not one step late.
        pump();
        // The limit is tested before a step, so a limit that is not a multiple of 100 ms is
        // overshot by less than one step. Reaching the limit is not reported as such, which is why
        // callers check done() themselves afterwards.
        while (!done() && clock.now() - start < limit) {
            clock.advance(milliseconds(100));
            pump();
        }
        return clock.now() - start;
    }
};

// Reads to the end or to the first error, keeping the bytes counted so far in both cases; an empty
// text means a clean end. The body is taken by value so that it lives in the coroutine frame for
// as long as the read is suspended.
boost::asio::awaitable<std::pair<std::size_t, std::string>> drain(SdkBody body) {
    std::size_t bytes = 0;
    for (;;) {
        auto data = co_await orv_kestro_types::poll_data(body);
        if (!data) co_return std::pair(bytes, data.error()->display());
        // An empty optional is the end of the body; a chunk of zero bytes is not, and would just
        // add nothing to the count.
        if (!*data) co_return std::pair(bytes, std::string());
        bytes += (*data)->size();
    }
}

TEST_F(Fixture, ASilentPeerFailsTheDownloadAfterTheGracePeriod) {
    auto body =
        minimum_throughput_body(clock.time_source(), clock.async_sleep(),
                                SdkBody::from_body(std::make_unique<PacedBody>(clock, seconds(0), 0, 0)),
                                MinimumThroughputBodyOptions{});
    Spawned<std::pair<std::size_t, std::string>> read(io, drain(std::move(body)));
    const auto took = run_until([&] { return read.done(); }, seconds(30));
    ASSERT_TRUE(read.done());
    EXPECT_EQ(read.get().second,
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
    // The first complete window shows the stall after about a second; then the grace period runs.
    EXPECT_GE(took, seconds(5));
    // One second for the window plus five of grace makes 6 s; the remaining 500 ms leave room for
    // five clock steps.
    EXPECT_LE(took, milliseconds(6500));
}

TEST_F(Fixture, ASteadyPeerIsNeverCutOff) {
    auto body = minimum_throughput_body(
        clock.time_source(), clock.async_sleep(),
        SdkBody::from_body(std::make_unique<PacedBody>(clock, milliseconds(300), 40, 2)),
        MinimumThroughputBodyOptions{});
    Spawned<std::pair<std::size_t, std::string>> read(io, drain(std::move(body)));
    // Chunk 40 arrives at 40 x 300 ms = 12 s; one further step delivers it and leaves the peer
    // only just silent, too early for the guard to give up.
    run_until([&] { return read.done(); }, seconds(12) + milliseconds(100));
    // Forty chunks arrived in 12 s; then the peer fell silent and only then the read fails.
    EXPECT_FALSE(read.done());
    run_until([&] { return read.done(); }, seconds(30));
    ASSERT_TRUE(read.done());
    // The bytes delivered before the failure still count, as drain returns its total along with
    // the error.
    EXPECT_EQ(read.get().first, 80U);
}

TEST_F(Fixture, TheUploadGuardTimesOutACallWhoseBodyIsNotRead) {
    UploadThroughput throughput(seconds(1), clock.now());
    auto call = [](ManualClock c) -> boost::asio::awaitable<ConnectorResult> {
        // Much longer than the 30 s limit below, and its own result would be an io error, so a
        // timeout can only have come from the guard.
        co_await c.sleep(std::chrono::hours(1));
        co_return std::unexpected(orv_kestro_runtime_api::client::result::ConnectorError::io(nullptr));
    };
    Spawned<ConnectorResult> guarded(
        io, upload_stall_guard(call(clock), clock.time_source(), clock.async_sleep(), throughput,
                               MinimumThroughputBodyOptions{}));
    run_until([&] { return guarded.done(); }, seconds(30));
    ASSERT_TRUE(guarded.done());
    const auto& r = guarded.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout());
    EXPECT_EQ(r.error().source()->display(),
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
}

TEST_F(Fixture, TheUploadGuardLeavesACompletedUploadAlone) {
    UploadThroughput throughput(seconds(1), clock.now());
    // The body was sent completely: the wrapper marks the log complete.
    auto body = upload_logging_body(clock.time_source(), throughput, SdkBody::from_text("payload"));
    // Reads the wrapped body to its end before the guarded call starts; the manual clock does not
    // move meanwhile.
    orv_kestro_test_util::block_on(drain(std::move(body)));
    auto call = [](ManualClock c) -> boost::asio::awaitable<ConnectorResult> {
        // Longer than the 6.5 s within which a silent download must fail, yet within the 30 s
        // limit: a guard that ignored the completed upload would time out first.
        co_await c.sleep(seconds(20));
        co_return std::unexpected(orv_kestro_runtime_api::client::result::ConnectorError::io(nullptr));
    };
    Spawned<ConnectorResult> guarded(
        io, upload_stall_guard(call(clock), clock.time_source(), clock.async_sleep(), throughput,
                               MinimumThroughputBodyOptions{}));
    run_until([&] { return guarded.done(); }, seconds(30));
    ASSERT_TRUE(guarded.done());
    EXPECT_TRUE(guarded.get().error().is_io());  // the call's own result
}

// Waits an hour on the clock; cancelled, it still takes two more turns before it ends, like a peer
// whose data was already on its way. Counts those late endings.
boost::asio::awaitable<void> wait_answering_late(ManualClock clock, std::shared_ptr<int> late) {
    // By default a co_await throws once the coroutine has been cancelled. Without this line the
    // first post below would throw and the late ending would never be counted.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // A co_await is not allowed inside a catch handler, so the handler only sets a flag and the
    // extra turns are taken after it.
    bool cancelled = false;
    try {
        co_await clock.sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
        cancelled = true;
    }
    if (cancelled) {
        // Each post sends the coroutine to the back of the executor's queue. The two turns need no
        // clock movement, so a single pump can run them both.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        ++*late;
    }
    // The setting belongs to the whole chain of awaiting coroutines, not to this function alone,
    // so the default is put back for the callers.
    co_await boost::asio::this_coro::throw_if_cancelled(true);
}

class LateBody final : public orv_kestro_types::StreamingBody {
public:
    LateBody(ManualClock clock, std::shared_ptr<int> late)
        : clock_(std::move(clock)), late_(std::move(late)) {}
    boost::asio::awaitable<FrameResult> poll_frame() override {
        co_await wait_answering_late(clock_, late_);
        // A co_return is not a cancellation point, so the frame is produced even after the wait
        // was cancelled; this is the late answer the guard has to drop.
        co_return orv_kestro_types::Frame::data(Bytes(std::string("late")));
    }

private:
    ManualClock clock_;
    std::shared_ptr<int> late_;
};

// When a guard gives up on a stalled transfer, the read or call it guards has been cancelled and
// has ended (its late answer dropped) by the time the guard returns: nothing it guards runs on
// after the body or the connector behind it is gone.
TEST_F(Fixture, AGuardThatGivesUpWaitsForWhatItGuards) {
    const std::string stalled =
        "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed";
    auto late = std::make_shared<int>(0);
    auto body = minimum_throughput_body(clock.time_source(), clock.async_sleep(),
                                        SdkBody::from_body(std::make_unique<LateBody>(clock, late)),
                                        MinimumThroughputBodyOptions{});
    Spawned<std::pair<std::size_t, std::string>> read(io, drain(std::move(body)));
    run_until([&] { return read.done(); }, seconds(30));
    ASSERT_TRUE(read.done());
    // Zero bytes shows that the late frame was dropped: had it been passed on, its 4 bytes would
    // have been counted.
    EXPECT_EQ(read.get(), std::pair(std::size_t{0}, stalled));
    // The counter moves only on the cancelled path, so 1 means the read was cancelled once and ran
    // through both extra turns.
    EXPECT_EQ(*late, 1);

    // The clock has already advanced during the download half, so the upload log starts from the
    // present time and not from t_start.
    UploadThroughput throughput(seconds(1), clock.now());
    auto call = [](ManualClock c, std::shared_ptr<int> l) -> boost::asio::awaitable<ConnectorResult> {
        co_await wait_answering_late(std::move(c), std::move(l));
        co_return std::unexpected(orv_kestro_runtime_api::client::result::ConnectorError::io(nullptr));
    };
    Spawned<ConnectorResult> guarded(
        io, upload_stall_guard(call(clock, late), clock.time_source(), clock.async_sleep(), throughput,
                               MinimumThroughputBodyOptions{}));
    run_until([&] { return guarded.done(); }, seconds(30));
    ASSERT_TRUE(guarded.done());
    ASSERT_FALSE(guarded.get());
    EXPECT_TRUE(guarded.get().error().is_timeout());
    EXPECT_EQ(guarded.get().error().source()->display(), stalled);
    // The same counter serves both halves: one late ending from the download, one from the upload
    // call.
    EXPECT_EQ(*late, 2);
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(StalledStreamInterceptor, WrapsOnlyWhatTheConfigurationAsks) {
    const StalledStreamProtectionInterceptor interceptor;
    // These components carry no async sleep, which is what makes the first hook below fail.
    const auto bare = *fakes::complete_builder("test").build();
    orv_kestro_types::config_bag::ConfigBag bag;
    orv_kestro_types::config_bag::Layer layer("config");
    layer.put(StalledStreamProtectionConfig{});
    bag.push_frozen_layer(std::move(layer).freeze());
    std::optional<orv_kestro_runtime_api::http::Response> response(
        orv_kestro_runtime_api::http::Response(*orv_kestro_runtime_api::http::StatusCode::try_from(200)));
    orv_kestro_runtime_api::client::interceptors::context::ContextSlots slots;
    // The slots hold pointers to the locals, so response and request must outlive the views made
    // from them.
    slots.response = &response;
    orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut view(slots);
    const auto missing = interceptor.modify_before_deserialization(view, bare, bag);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error()->display(),
              "An async sleep implementation is required when stalled stream protection is enabled");

    // An empty request body is never wrapped and stores no upload log.
    std::optional<orv_kestro_runtime_api::http::Request> request(
        orv_kestro_runtime_api::http::Request(orv_kestro_runtime_api::http::Method::put(),
                                              *orv_kestro_runtime_api::http::Uri::parse("https://x/")));
    slots.request = &request;
    orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut transmit(slots);
    // Succeeds with the same components that failed above: with nothing to guard, the missing
    // sleep does not matter.
    EXPECT_TRUE(interceptor.modify_before_transmit(transmit, bare, bag));
    EXPECT_EQ(bag.load<UploadThroughput>(), nullptr);
    EXPECT_FALSE(request->body().is_streaming());
}

}  // namespace
