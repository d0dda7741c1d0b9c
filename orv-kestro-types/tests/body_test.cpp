/*
 * Checks how SdkBody behaves for in-memory, streaming and taken bodies when it is read by data
 * chunk, by trailers or by frame, and when it is cloned or mapped. ScriptedBody plays the stream:
 * it hands out prepared frames and counts polls, so tests can see when the stream was asked. run
 * drives each awaitable to its result before the test goes on, so the order of reads in a test is
 * the order the body sees. The last test covers CollectedBytes alone.
 */
#include "orv_kestro_types/body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "orv_kestro_types/body_stream.hpp"
#include "test_run.hpp"

namespace orv_kestro_types {
namespace {

using testing::run;
namespace asio = boost::asio;

HeaderMap trailer(std::string_view n, std::string v) {
    HeaderMap m;
    m.insert(*HeaderName::parse(n), *RawHeaderValue::from_bytes(std::move(v)));
    return m;
}

// A stream that hands out scripted frames, suspending once before each (a pending poll).
class ScriptedBody final : public StreamingBody {
public:
    explicit ScriptedBody(std::vector<Frame> frames, SizeHint hint = {})
        : frames_(std::move(frames)), hint_(hint) {}
    asio::awaitable<FrameResult> poll_frame() override {
        // Posting to the coroutine's own executor suspends it for a turn, so the body code is
        // tested with a read that does not complete at once.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++*polls_;
        // The end is reported without advancing next_, so polling past the end is allowed and
        // still counted.
        if (next_ == frames_.size()) co_return std::optional<Frame>{};
        co_return std::move(frames_[next_++]);
    }
    bool is_end_of_stream() const override { return next_ == frames_.size(); }
    SizeHint size_hint() const override { return hint_; }
    // Shared so that a test can keep the counter after the body has been moved into an SdkBody.
    std::shared_ptr<int> polls_ = std::make_shared<int>(0);

private:
    std::vector<Frame> frames_;
    std::size_t next_ = 0;
    SizeHint hint_;
};

// One data frame and then trailers: a short script that has both an end of data and something for
// a trailers read.
std::vector<Frame> frames_x_then_trailers() {
    std::vector<Frame> f;
    f.push_back(Frame::data(Bytes::copy_from("x")));
    f.push_back(Frame::trailers(trailer("t", "1")));
    return f;
}

std::string read_all(SdkBody& body) {
    auto collected = run(collect(body));
    EXPECT_TRUE(collected.has_value());
    return std::move(*collected).into_bytes().to_string();
}

TEST(SdkBody, InMemoryBodiesReadOnceWithoutEmptyChunks) {
    struct Case {
        const char* name;
        SdkBody body;
        std::string data;
    };
    // Two ways to be empty, an empty body and a zero-length buffer, must act alike.
    Case cases[] = {
        {"empty", SdkBody::empty(), ""},
        {"zero-length bytes", SdkBody::from_bytes(Bytes()), ""},
        {"text", SdkBody::from_text("abc"), "abc"},
        {"owned string", SdkBody::from_string("abc"), "abc"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty body is at its end before the first read.
        EXPECT_EQ(c.body.is_end_of_stream(), c.data.empty());
        EXPECT_EQ(c.body.size_hint(), SizeHint::exact(c.data.size()));
        EXPECT_EQ(c.body.content_length(), c.data.size());
        EXPECT_TRUE(c.body.is_retryable());
        ASSERT_NE(c.body.bytes(), nullptr);
        EXPECT_EQ(*c.body.bytes(), c.data);

        DataResult first = run(poll_data(c.body));
        ASSERT_TRUE(first.has_value());
        if (c.data.empty()) {
            EXPECT_FALSE(first->has_value());  // ready-end at once, never an empty chunk
        } else {
            ASSERT_TRUE(first->has_value());
            EXPECT_EQ(**first, c.data);
            DataResult second = run(poll_data(c.body));
            ASSERT_TRUE(second.has_value());
            EXPECT_FALSE(second->has_value());
        }
        EXPECT_TRUE(c.body.is_end_of_stream());
        // content_length tells what is left to read, so for "abc" it falls from 3 to 0.
        EXPECT_EQ(c.body.content_length(), 0u);
        TrailersResult trailers = run(poll_trailers(c.body));
        ASSERT_TRUE(trailers.has_value());
        EXPECT_FALSE(trailers->has_value());

        // A copy made after reading starts again from the whole contents.
        std::optional<SdkBody> copy = c.body.try_clone();
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(read_all(*copy), c.data);
    }
}

TEST(SdkBody, CopiesShareTheBufferAndTheRebuildFunction) {
    Bytes bytes(std::string("payload"));
    SdkBody body = SdkBody::from_bytes(bytes);
    std::optional<SdkBody> copy = body.try_clone();
    ASSERT_TRUE(copy);
    // The clone, and the chunk read from it, refer to the caller's buffer; no payload bytes are
    // copied.
    EXPECT_TRUE(copy->bytes()->shares_storage_with(bytes));
    DataResult chunk = run(poll_data(*copy));
    EXPECT_TRUE((*chunk)->shares_storage_with(bytes));
}

TEST(SdkBody, DebugForms) {
    EXPECT_EQ(SdkBody::from_text("abc").debug(), "SdkBody { inner: Once(Some(b\"abc\")), retryable: true }");
    EXPECT_EQ(SdkBody::empty().debug(), "SdkBody { inner: Once(None), retryable: true }");
    EXPECT_EQ(SdkBody::taken().debug(), "SdkBody { inner: Taken, retryable: false }");
    // A body made straight from a stream has no way to be rebuilt, so it is not retryable and
    // try_clone gives nothing.
    SdkBody stream = SdkBody::from_body(std::make_unique<ScriptedBody>(std::vector<Frame>{}));
    EXPECT_EQ(stream.debug(), "SdkBody { inner: BoxBody, retryable: false }");
    EXPECT_FALSE(stream.try_clone().has_value());
}

TEST(SdkBody, TakenBodyRefusesEveryRead) {
    SdkBody body = SdkBody::taken();
    // The size and end queries answer as for an empty body, while each of the three kinds of read
    // returns an error.
    EXPECT_TRUE(body.is_end_of_stream());
    EXPECT_EQ(body.content_length(), 0u);
    EXPECT_EQ(body.size_hint(), SizeHint::exact(0));
    EXPECT_FALSE(body.try_clone());
    EXPECT_EQ(body.bytes(), nullptr);
    DataResult data = run(poll_data(body));
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error()->display(), "A `Taken` body should never be polled");
    TrailersResult trailers = run(poll_trailers(body));
    ASSERT_FALSE(trailers.has_value());
    EXPECT_EQ(trailers.error()->display(), "A `Taken` body should never be polled for trailers");
    FrameResult frame = run(poll_frame(body));
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error()->display(), "A `Taken` body should never be polled");
}

TEST(SdkBody, DataReadKeepsTrailersForTheTrailersRead) {
    auto stream = std::make_unique<ScriptedBody>(frames_x_then_trailers());
    // Taken before the move below, which leaves the stream pointer empty.
    auto polls = stream->polls_;
    SdkBody body = SdkBody::from_body(std::move(stream));
    DataResult x = run(poll_data(body));
    ASSERT_TRUE(x && *x);
    EXPECT_EQ(**x, "x");
    DataResult end = run(poll_data(body));
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());  // the trailers frame ended the data
    // One poll gave "x" and one met the trailers, which the body now holds back for poll_trailers.
    EXPECT_EQ(*polls, 2);
    DataResult again = run(poll_data(body));
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(*polls, 2);  // data stays over without touching the stream

    TrailersResult t = run(poll_trailers(body));
    ASSERT_TRUE(t && *t);
    EXPECT_EQ(**t, trailer("t", "1"));
    TrailersResult none = run(poll_trailers(body));  // buffer empty: the stream is asked again
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(*polls, 3);
}

TEST(SdkBody, TrailersReadWhileDataRemainsIsAnError) {
    SdkBody body = SdkBody::from_body(std::make_unique<ScriptedBody>(frames_x_then_trailers()));
    // The first frame is data, so the trailers read fails, and having taken that frame from the
    // stream it does not give it back.
    TrailersResult t = run(poll_trailers(body));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error()->display(), "Trailers polled while body still has data");
    TrailersResult next = run(poll_trailers(body));  // the data frame was dropped
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, trailer("t", "1"));
}

TEST(SdkBody, FrameReadGivesDataThenTrailersThenEnd) {
    SdkBody body = SdkBody::from_body(std::make_unique<ScriptedBody>(frames_x_then_trailers()));
    FrameResult a = run(poll_frame(body));
    ASSERT_TRUE(a && *a && (*a)->is_data());
    EXPECT_EQ(*(*a)->data_ref(), "x");
    FrameResult b = run(poll_frame(body));
    ASSERT_TRUE(b && *b && (*b)->is_trailers());
    EXPECT_EQ(*(*b)->trailers_ref(), trailer("t", "1"));
    FrameResult c = run(poll_frame(body));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->has_value());

    // An in-memory body gives its whole contents as one data frame and then the end, with no
    // trailers frame.
    SdkBody memory = SdkBody::from_text("abc");
    FrameResult d = run(poll_frame(memory));
    ASSERT_TRUE(d && *d && (*d)->is_data());
    EXPECT_EQ(*(*d)->data_ref(), "abc");
    FrameResult e = run(poll_frame(memory));
    EXPECT_FALSE(e->has_value());
}

TEST(SdkBody, StreamingLengthKnownOnlyFromExactHint) {
    auto body_with = [](SizeHint hint) {
        return SdkBody::from_body(std::make_unique<ScriptedBody>(std::vector<Frame>{}, hint));
    };
    EXPECT_EQ(body_with(SizeHint::exact(7)).content_length(), 7u);
    // Bounds 3 and 9 differ, so no length is certain; equal bounds, as in exact(7), give one.
    EXPECT_EQ(body_with(SizeHint{3, 9}).content_length(), std::nullopt);
    EXPECT_EQ(body_with(SizeHint{3, std::nullopt}).content_length(), std::nullopt);
    EXPECT_EQ(body_with(SizeHint{3, 9}).size_hint(), (SizeHint{3, 9}));
}

TEST(SdkBody, MapKeepingContentsMapsAFreshCopyEachTime) {
    auto calls = std::make_shared<int>(0);
    // Wraps the body in a stream that yields its bytes once (like a throughput guard would).
    SdkBody::MapFn wrap = [calls](SdkBody inner) {
        ++*calls;
        std::vector<Frame> frames;
        // The function is handed an in-memory body here, so bytes() is not null.
        frames.push_back(Frame::data(*inner.bytes()));
        return SdkBody::from_body(std::make_unique<ScriptedBody>(std::move(frames)));
    };
    SdkBody mapped = SdkBody::from_text("abc").map_keeping_contents(wrap);
    // Mapping runs the function at once; the two clones below run it once each, giving 3.
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(mapped.is_retryable());
    EXPECT_TRUE(mapped.is_streaming());
    ASSERT_NE(mapped.bytes(), nullptr);
    // bytes() still gives the original contents, though reads now go through the wrapping stream.
    EXPECT_EQ(*mapped.bytes(), "abc");
    EXPECT_EQ(read_all(mapped), "abc");
    // The mapped body is already drained, yet each clone reads in full because it is built from
    // fresh contents.
    for (int i = 0; i < 2; ++i) {
        std::optional<SdkBody> copy = mapped.try_clone();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->is_streaming());
        EXPECT_EQ(read_all(*copy), "abc");
    }
    EXPECT_EQ(*calls, 3);

    // A body that cannot be rebuilt is mapped once and stays that way.
    SdkBody stream = SdkBody::from_body(std::make_unique<ScriptedBody>(std::vector<Frame>{}));
    // Mapping, here with a function that returns its argument, does not make a stream retryable.
    SdkBody once = std::move(stream).map_keeping_contents([](SdkBody b) { return b; });
    EXPECT_FALSE(once.is_retryable());
    EXPECT_EQ(once.bytes(), nullptr);
}

TEST(SdkBody, CloneCarriesBufferedTrailers) {
    // A retryable body over a stream: the rebuild function makes a new stream each time.
    SdkBody body = SdkBody::from_text("ignored").map_keeping_contents(
        [](SdkBody) { return SdkBody::from_body(std::make_unique<ScriptedBody>(frames_x_then_trailers())); });
    run(poll_data(body));
    run(poll_data(body));  // trailers now buffered
    std::optional<SdkBody> copy = body.try_clone();
    ASSERT_TRUE(copy);
    // Without the carried trailers this would poll the clone's new stream, meet "x" first and
    // return an error.
    TrailersResult t = run(poll_trailers(*copy));
    ASSERT_TRUE(t && *t);
    EXPECT_EQ(**t, trailer("t", "1"));
}

TEST(CollectedBytes, JoinsChunksAndHandsOverASingleOne) {
    CollectedBytes one;
    Bytes only(std::string("solo"));
    one.push(only);
    // A single chunk is returned as it is, without a copy into a new buffer.
    EXPECT_TRUE(std::move(one).into_bytes().shares_storage_with(only));
    CollectedBytes many;
    for (std::string_view part : {"a", "", "bc", "d"}) many.push(Bytes::copy_from(part));
    // 1 + 0 + 2 + 1: the empty chunk adds nothing to the count or the result.
    EXPECT_EQ(many.remaining(), 4u);
    EXPECT_EQ(std::move(many).into_bytes(), "abcd");
}

}  // namespace
}  // namespace orv_kestro_types
