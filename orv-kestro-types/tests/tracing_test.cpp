#include "orv_kestro_types/tracing.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_types::tracing {
namespace {

TEST(Tracing, WithoutSubscriberArgumentsAreNotEvaluated) {
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    ORV_DEBUG("t", expensive(), field("f", expensive()));
    auto span = ORV_SPAN(Level::Debug, "t", "s", field("f", expensive()));
    EXPECT_EQ(evaluated, 0);
}

TEST(Tracing, CapturingSubscriberRecordsEventsFieldsAndSpans) {
    CapturingSubscriber capture(Level::Debug);
    {
        ScopedSubscriber guard(capture);
        ORV_TRACE("t", "too verbose");
        {
            auto span = ORV_SPAN(Level::Debug, "orv::x", "try_attempt", field("attempt", 2));
            ORV_DEBUG("orv::x", "inside", field("err", "boom"), field("n", 7), field("ok", false));
        }
        ORV_WARN("orv::y", std::string("outside"));
    }
    ORV_ERROR("t", "after the guard");

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Debug);
    EXPECT_EQ(events[0].target, "orv::x");
    EXPECT_EQ(events[0].message, "inside");
    EXPECT_EQ(events[0].fields, (std::vector<Field>{{"err", "boom"}, {"n", "7"}, {"ok", "false"}}));
    EXPECT_EQ(events[0].spans, std::vector<std::string>{"try_attempt"});
    EXPECT_TRUE(events[1].spans.empty());
    EXPECT_EQ(level_name(events[1].level), "WARN");
    EXPECT_EQ(capture.span_names(), std::vector<std::string>{"try_attempt"});
    EXPECT_FALSE(capture.contains("too verbose"));
    EXPECT_FALSE(capture.contains("after the guard"));
}

}  // namespace
}  // namespace orv_kestro_types::tracing
