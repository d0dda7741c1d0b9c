/*
 * These tests check that a response body is measured against its announced length, first on the
 * body wrapper and the header parser alone, then through the interceptor that applies both to a
 * response. A mismatch does not show when the body is wrapped: it comes out as an error at the end
 * of reading, so the tests drain the body through `read_all` and compare the error text. The
 * interceptor tests go through `exchange`, which runs the two hooks in order over one request and
 * response before reading. An empty error text stands for a body that ended normally.
 */
#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/http/body/content_length_enforcement.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/body_stream.hpp"

namespace {

using namespace orv_kestro_runtime::client::http::body::content_length_enforcement;
using orv_kestro_test_util::block_on;
using orv_kestro_types::SdkBody;

struct ReadOutcome {
    std::size_t bytes = 0;
    std::string error;
};

// The body is a by-value parameter of the coroutine, so it lives in the coroutine frame and stays
// valid across every suspension.
ReadOutcome read_all(SdkBody body) {
    return block_on([](SdkBody b) -> boost::asio::awaitable<ReadOutcome> {
        ReadOutcome out;
        for (;;) {
            // Three results are possible: an error, a chunk, or success holding an empty optional,
            // which marks the end. The error must be ruled out before `*data` is looked at. Bytes
            // counted before an error are kept in the outcome.
            auto data = co_await orv_kestro_types::poll_data(b);
            if (!data) {
                out.error = data.error()->display();
                co_return out;
            }
            if (!*data) co_return out;
            out.bytes += (*data)->size();
        }
    }(std::move(body)));
}

// The length is judged only after all data has been passed on. With 100 announced and 150
// delivered, the reader still gets 150 bytes and then the error.
TEST(ContentLength, BodiesAreCheckedAtTheirEnd) {
    struct Case {
        std::size_t announced, delivered;
        const char* error;
    };
    const Case cases[] = {
        {100, 100, ""},
        {100, 60, "Invalid Content-Length: Expected 100 bytes but 60 bytes were received"},
        {100, 150, "Invalid Content-Length: Expected 100 bytes but 150 bytes were received"},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = read_all(
            enforce_content_length(SdkBody::from_string(std::string(c.delivered, 'x')), c.announced));
        EXPECT_EQ(outcome.bytes, c.delivered)
            << c.announced << "/" << c.delivered;  // a long body is not cut off
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(ContentLength, ARebuiltBodyCountsFromZero) {
    SdkBody body = enforce_content_length(SdkBody::from_text("abc"), 3);
    // The clone is taken before either body is read. If the two shared one count, reading the copy
    // would bring it to 6 bytes against 3 and fail.
    auto copy = body.try_clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_all(std::move(body)).error, "");
    EXPECT_EQ(read_all(std::move(*copy)).error, "");
}

TEST(ContentLength, HeaderValues) {
    EXPECT_EQ(*parse_content_length("+42"), 42U);
    EXPECT_EQ(*parse_content_length("007"), 7U);
    EXPECT_EQ(*parse_content_length("18446744073709551615"), 18446744073709551615ULL);
    // The value one above the largest 64-bit unsigned number is refused rather than wrapped, and
    // surrounding blanks are not trimmed.
    for (const char* bad : {"", "+", "-1", "4 2", " 42", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(parse_content_length(bad)) << '"' << bad << '"';
    }
}

}  // namespace

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace {

using orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut;
using orv_kestro_runtime_api::client::interceptors::BeforeTransmitView;
using orv_kestro_runtime_api::client::interceptors::context::ContextSlots;
using orv_kestro_runtime_api::http::Method;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_runtime_api::http::Response;
using orv_kestro_runtime_api::http::StatusCode;
using orv_kestro_runtime_api::http::Uri;
namespace fakes = orv_kestro_runtime_api::client::testing;

// Runs both hooks for one request/response pair and reads the response body to its end.
std::string exchange(Method method, std::uint16_t status, std::vector<std::string> lengths,
                     std::string body) {
    const EnforceContentLengthInterceptor interceptor;
    const auto rc = *fakes::complete_builder("test").build();
    orv_kestro_types::config_bag::ConfigBag bag;
    std::optional<Request> request(Request(std::move(method), *Uri::parse("https://example.com/")));
    std::optional<Response> response(
        Response(*StatusCode::try_from(status), SdkBody::from_string(std::move(body))));
    // Each entry is appended as its own header, so two entries give a repeated header and an empty
    // list gives none.
    for (const auto& l : lengths) EXPECT_TRUE(response->headers().append("Content-Length", l));
    // The slots hold pointers to the two optionals above, which therefore have to outlive the
    // slots and the view made from them.
    ContextSlots slots;
    slots.request = &request;
    slots.response = &response;
    EXPECT_TRUE(interceptor.read_before_transmit(BeforeTransmitView(slots), rc, bag));
    BeforeDeserializationViewMut view(slots);
    EXPECT_TRUE(interceptor.modify_before_deserialization(view, rc, bag));
    // The body is taken after the second hook, since a wrapper put in place by that hook would
    // otherwise be missed.
    return read_all(response->take_body()).error;
}

TEST(ContentLengthInterceptor, ChecksGetResponsesThatAnnounceALength) {
    const std::string mismatch = "Invalid Content-Length: Expected 100 bytes but 60 bytes were received";
    EXPECT_EQ(exchange(Method::get(), 200, {"100"}, std::string(60, 'x')), mismatch);
    EXPECT_EQ(exchange(Method::get(), 200, {"100"}, std::string(100, 'x')), "");
    // Other methods, no header, several headers, a malformed header: no check.
    EXPECT_EQ(exchange(Method::post(), 200, {"100"}, std::string(60, 'x')), "");
    // Method names are case-sensitive, so "get" is not GET and goes unchecked.
    EXPECT_EQ(exchange(*Method::from_name("get"), 200, {"100"}, std::string(60, 'x')), "");
    EXPECT_EQ(exchange(Method::get(), 200, {}, std::string(60, 'x')), "");
    EXPECT_EQ(exchange(Method::get(), 200, {"-1"}, std::string(60, 'x')), "");
    // Capturing starts only here, so the event looked for below must come from the repeated header
    // and not from the "-1" case.
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    EXPECT_EQ(exchange(Method::get(), 200, {"100", "100"}, std::string(60, 'x')), "");
    EXPECT_TRUE(events.contains(
        "could not parse content length from content-length header. This header will be ignored"));
}

TEST(ContentLengthInterceptor, BodilessStatusesNeverFail) {
    // A 304 or 204 announces the representation's length but carries no body.
    EXPECT_EQ(exchange(Method::get(), 304, {"100"}, ""), "");
    EXPECT_EQ(exchange(Method::get(), 204, {"100"}, ""), "");
    // Here the status is an ordinary 200, so only the request method tells that the empty body is
    // expected.
    EXPECT_EQ(exchange(Method::head(), 200, {"100"}, ""), "");
}

}  // namespace
