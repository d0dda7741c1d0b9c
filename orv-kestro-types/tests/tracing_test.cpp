#include "orv_kestro_types/tracing.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// Two tasks taking turns on one thread, each holding a span across its turns: events carry the
// running task's spans only, a span ends in the stack it was entered in even when another is
// current, and a new task starts with a copy of the spans current where it was made.
TEST(Tracing, EachTaskHasItsOwnSpanStack) {
    CapturingSubscriber capture;
    ScopedSubscriber guard(capture);
    auto outer = ORV_SPAN(Level::Debug, "t", "caller");
    const auto first = SpanStack::copy_of_current();
    const auto second = SpanStack::copy_of_current();
    std::optional<Span> in_first, in_second;
    {
        CurrentSpanStack running(*first);
        in_first.emplace(ORV_SPAN(Level::Debug, "t", "first_op"));
    }
    {
        CurrentSpanStack running(*second);
        in_second.emplace(ORV_SPAN(Level::Debug, "t", "second_op"));
        ORV_DEBUG("t", "second runs");
    }
    {
        CurrentSpanStack running(*first);
        ORV_DEBUG("t", "first runs");
    }
    in_first.reset();  // left while neither task runs
    {
        CurrentSpanStack running(*first);
        ORV_DEBUG("t", "first again");
    }
    ORV_DEBUG("t", "the thread itself");
    using Names = std::vector<std::string>;
    EXPECT_EQ(capture.find("second runs")[0].spans, (Names{"caller", "second_op"}));
    EXPECT_EQ(capture.find("first runs")[0].spans, (Names{"caller", "first_op"}));
    EXPECT_EQ(capture.find("first again")[0].spans, Names{"caller"});
    EXPECT_EQ(capture.find("the thread itself")[0].spans, Names{"caller"});
    EXPECT_EQ(second->names(), (Names{"caller", "second_op"}));
}

// A subscriber that takes the warnings of one target only: the events and spans of every other
// target, at its level or above, are not built (their arguments are not evaluated), whether the
// target is a constant or a text the caller chose.
TEST(Tracing, EventsOfTargetsTheSubscriberRefusesAreNotBuilt) {
    class OneTarget final : public CapturingSubscriber {
    public:
        OneTarget() : CapturingSubscriber(Level::Warn) {}
        bool takes(Level level, std::string_view target) const noexcept override {
            return level == Level::Warn && target == "wanted";
        }
    } capture;
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    ScopedSubscriber guard(capture);
    for (const std::string_view target : {"wanted", "other", "wanted::inner"}) {
        ORV_WARN(target, "warned " + expensive(), field("f", expensive()));
        ORV_ERROR(target, "failed " + expensive());
        auto span = ORV_SPAN(Level::Warn, target, "span " + expensive());
        ORV_DEBUG(target, "below " + expensive());
    }
    EXPECT_EQ(evaluated, 3);  // the warning's message and field, and its span's name
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "wanted");
    EXPECT_EQ(events[0].message, "warned x");
    EXPECT_EQ(events[0].spans, std::vector<std::string>{});
    EXPECT_EQ(capture.span_names(), std::vector<std::string>{"span x"});
}

}  // namespace
}  // namespace orv_kestro_types::tracing
