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

ReadOutcome read_all(SdkBody body) {
    return block_on([](SdkBody b) -> boost::asio::awaitable<ReadOutcome> {
        ReadOutcome out;
        for (;;) {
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
        const auto outcome = read_all(enforce_content_length(SdkBody::from_string(std::string(c.delivered, 'x')), c.announced));
        EXPECT_EQ(outcome.bytes, c.delivered) << c.announced << "/" << c.delivered;  // a long body is not cut off
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(ContentLength, ARebuiltBodyCountsFromZero) {
    SdkBody body = enforce_content_length(SdkBody::from_text("abc"), 3);
    auto copy = body.try_clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_all(std::move(body)).error, "");
    EXPECT_EQ(read_all(std::move(*copy)).error, "");
}

TEST(ContentLength, HeaderValues) {
    EXPECT_EQ(*parse_content_length("+42"), 42U);
    EXPECT_EQ(*parse_content_length("007"), 7U);
    EXPECT_EQ(*parse_content_length("18446744073709551615"), 18446744073709551615ULL);
    for (const char* bad : {"", "+", "-1", "4 2", " 42", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(parse_content_length(bad)) << '"' << bad << '"';
    }
}

}  // namespace
