/*
 * Checks that a value put into a type-erased box or error comes back out only as its own type, and
 * that cloning, debug text and cause lookup still reach it. The small structs supply the debug_fmt
 * text the box tests compare, and Leaf inside Wrapper forms a two-link cause chain. A downcast
 * consumes its box or error and returns it as the error value on a mismatch, while downcast_ref
 * and downcast_mut look at the value in place.
 */
#include "orv_kestro_types/type_erasure.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_types::type_erasure {
namespace {

struct Meters {
    int v;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("Meters").field(v).finish(); }
};
struct Feet {  // same layout as Meters, another type
    int v;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("Feet").field(v).finish(); }
};
// The unique_ptr member rules out copying, so the box has to take and return this value by moves
// alone. Formatting dereferences p, so p must not be null then.
struct MoveOnly {
    std::unique_ptr<int> p;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("MoveOnly").field(*p).finish(); }
};

TEST(TypeErasedBox, CloneOnlyWhenMadeWithClone) {
    TypeErasedBox plain(Meters{3});
    EXPECT_FALSE(plain.try_clone().has_value());
    // The bracketed tag tells whether the box can clone; the part after the colon is the held
    // value's own debug_fmt output.
    EXPECT_EQ(debug::to_string(plain), "TypeErasedBox[!Clone]:Meters(3)");

    auto cloneable = TypeErasedBox::new_with_clone(Meters{4});
    auto copy = cloneable.try_clone();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(debug::to_string(*copy), "TypeErasedBox[Clone]:Meters(4)");
    EXPECT_TRUE(copy->try_clone().has_value());  // the copy is cloneable again
    copy->downcast_mut<Meters>()->v = 9;
    EXPECT_EQ(cloneable.downcast_ref<Meters>()->v, 4);  // copies are independent
}

TEST(TypeErasedBox, DowncastMismatchGivesTheBoxBackUnchanged) {
    auto box = TypeErasedBox::new_with_clone(Meters{5});
    EXPECT_EQ(box.downcast_ref<Feet>(), nullptr);  // same layout, other type
    auto wrong = std::move(box).downcast<Feet>();
    ASSERT_FALSE(wrong.has_value());
    // The failed downcast moved the box into the error, so the value survives; the next two checks
    // show that its text and its ability to clone came through as well.
    TypeErasedBox back = std::move(wrong.error());
    EXPECT_EQ(debug::to_string(back), "TypeErasedBox[Clone]:Meters(5)");
    EXPECT_TRUE(back.try_clone().has_value());
    auto right = std::move(back).downcast<Meters>();
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->v, 5);
}

TEST(TypeErasedBox, HoldsMoveOnlyValuesAndTexts) {
    TypeErasedBox box(MoveOnly{std::make_unique<int>(7)});
    auto value = std::move(box).downcast<MoveOnly>();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value->p, 7);

    TypeErasedBox text(std::string("a\"b"));
    EXPECT_EQ(debug::to_string(text), "TypeErasedBox[!Clone]:\"a\\\"b\"");
}

class Leaf final : public ErrorBase<Leaf> {
public:
    std::string display() const override { return "leaf"; }
};
class Wrapper final : public ErrorBase<Wrapper> {
public:
    explicit Wrapper(BoxError cause) : cause_(std::move(cause)) {}
    std::string display() const override { return "wrapper"; }
    std::string debug() const override { return "Wrapper { .. }"; }
    // The pointer is lent: Wrapper keeps ownership, so it is valid only while the Wrapper lives.
    const Error* source() const noexcept override { return cause_.get(); }

private:
    BoxError cause_;
};

TEST(TypeErasedError, ShowsTheHeldErrorAndItsCause) {
    TypeErasedError with_cause(Wrapper(std::make_unique<Leaf>()));
    EXPECT_EQ(with_cause.display(), "wrapper");
    ASSERT_NE(with_cause.source(), nullptr);
    EXPECT_EQ(with_cause.source()->display(), "leaf");  // the held error's cause, not the held error
    EXPECT_EQ(with_cause.debug(), "TypeErasedError:Wrapper { .. }");
    EXPECT_EQ(display_chain(with_cause), "wrapper: leaf");

    TypeErasedError without(Leaf{});
    EXPECT_EQ(without.source(), nullptr);
    EXPECT_EQ(without.downcast_ref<Wrapper>(), nullptr);
    // Leaf is not a Wrapper, so the erased error itself comes back and can still be downcast to
    // its real type.
    auto back = std::move(without).downcast<Wrapper>();
    ASSERT_FALSE(back.has_value());
    EXPECT_TRUE(std::move(back.error()).downcast<Leaf>().has_value());
}

}  // namespace
}  // namespace orv_kestro_types::type_erasure
